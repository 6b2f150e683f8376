// Videos the page's engine cannot play as they are, converted on the fly (media/conversion.hpp):
// GET /media/play/<lesson_id>?t=SECONDS streams fragmented MP4 from that moment on, and
// GET /media/play/<lesson_id>/start?t=SECONDS tells where such a stream really begins (a copied
// picture begins at a key frame), which is the page's offset from the stream's clock to the
// lesson's.
#pragma once

#include "app/service/server.hpp"

namespace app::service {

void add_converted_stream_routes(Router& router);

}  // namespace app::service
