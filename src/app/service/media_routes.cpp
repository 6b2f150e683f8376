// The media the front end plays and shows: a lesson's file and its thumbnail.
#include "app/service/converted_stream.hpp"
#include "app/service/lesson_files.hpp"
#include "app/service/file_answers.hpp"
#include "app/service/server.hpp"
#include "media/thumbnails.hpp"

namespace app::service {

namespace {

// GET /media/video/<lesson_id>: the lesson's file, streamed with ranges and validators.
void media_video(Call& call) {
    auto file = safe_lesson_file(call.param());
    if (!file || !serve_file(call.http, call.res, *file)) return send_plain(call.res, 404);
}

// GET /media/thumb/<lesson_id>: the lesson's picture, made first when it is missing.
void media_thumb(Call& call) {
    auto thumb = media::ensure_thumb(call.param());
    if (!thumb || !serve_file(call.http, call.res, *thumb, {.ranges = true, .content_type = "image/jpeg"}))
        return send_plain(call.res, 404);
}

}  // namespace

void add_media_routes(Router& router) {
    router.get("/media/video/<lesson_id>", media_video);
    router.get("/media/thumb/<lesson_id>", media_thumb);
    add_converted_stream_routes(router);
}

}  // namespace app::service
