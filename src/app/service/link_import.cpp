#include "app/service/server.hpp"

namespace app::service {

void add_link_import_routes(Router&) {}

}  // namespace app::service
