#include "app/service/server.hpp"

namespace app::service {

void add_managed_library_routes(Router&) {}

}  // namespace app::service
