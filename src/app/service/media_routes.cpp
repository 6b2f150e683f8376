#include "app/service/server.hpp"

namespace app::service {

void add_media_routes(Router&) {}

}  // namespace app::service
