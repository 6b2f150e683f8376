#include "app/service/server.hpp"

namespace app::service {

void add_organizer_routes(Router&) {}

}  // namespace app::service
