#include "app/service/server.hpp"

namespace app::service {

void add_picker_routes(Router&) {}

}  // namespace app::service
