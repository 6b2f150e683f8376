#include "app/service/server.hpp"

namespace app::service {

void add_library_routes(Router&) {}

}  // namespace app::service
