#include "app/service/server.hpp"

namespace app::service {

void add_lesson_routes(Router&) {}

}  // namespace app::service
