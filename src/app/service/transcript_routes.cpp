// A lesson's transcript for the player's panel, and the subtitle tracks taken out of its video
// for the captions menu.
#include "app/service/file_answers.hpp"
#include "app/service/server.hpp"
#include "media/subtitle_tracks.hpp"
#include "store/db.hpp"
#include "store/store.hpp"

namespace app::service {

namespace {

// What the captions menu calls a track that came out of the video file.
std::string track_label(const media::KeptTrack& track, std::size_t number, std::size_t count) {
    std::string label = "Embedded subtitles";
    if (!track.language.empty()) return label + " (" + track.language + ")";
    return count > 1 ? label + " " + std::to_string(number) : label;
}

// GET /api/lesson/<lesson_id>/transcript: every line with its start and end in seconds, and
// the tracks of the video that the captions menu can offer besides the files next to it.
void api_transcript(Call& call) {
    const std::string& lesson_id = call.param();
    if (!store::get_lesson(lesson_id)) return send_plain(call.res, 404);
    json lines = json::array();
    for (const auto& line : store::get_transcript(lesson_id))
        lines.push_back({{"start", line.start}, {"end", line.end}, {"text", line.text}});
    json tracks = json::array();
    const auto kept = media::kept_tracks(lesson_id);
    for (std::size_t i = 0; i < kept.size(); ++i)
        tracks.push_back({{"url", "/media/track/" + kept[i].file_name()},
                          {"label", track_label(kept[i], i + 1, kept.size())},
                          {"lang", kept[i].language}});
    send_json(call.res, json{{"lesson_id", lesson_id}, {"lines", std::move(lines)}, {"tracks", std::move(tracks)}});
}

// GET /media/track/<file name>: a kept track as WebVTT. The name is read as a kept track's and
// the file name rebuilt from it, so nothing but the transcripts folder's own files is served,
// and only while its lesson exists.
void media_track(Call& call) {
    const auto track = media::read_kept_track_name(call.param());
    if (!track || !store::get_lesson(track->lesson_id)) return send_plain(call.res, 404);
    if (!serve_from_folder(call.http, call.res, store::transcripts_dir(), track->file_name(),
                           {.ranges = true, .content_type = "text/vtt; charset=utf-8"}))
        return send_plain(call.res, 404);
}

}  // namespace

void add_transcript_routes(Router& router) {
    router.get("/api/lesson/<lesson_id>/transcript", api_transcript);
    router.get("/media/track/<file_name>", media_track);
}

}  // namespace app::service
