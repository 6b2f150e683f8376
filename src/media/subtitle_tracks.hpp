// The text subtitle tracks inside video files: which there are (ffprobe), and taking them out
// as WebVTT files kept in the data folder per lesson (ffmpeg). Picture subtitles (Blu-ray PGS,
// DVD VobSub, DVB) cannot become text and are left alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/tools.hpp"

namespace media {

struct SubtitleTrack {
    int stream = 0;        // the stream's index in the file, as ffmpeg's "-map 0:<stream>" names it
    std::string codec;     // ffprobe's codec name: "subrip", "ass", "mov_text", ...
    std::string language;  // a plain two- or three-letter code, or "" when the file says none
    bool operator==(const SubtitleTrack&) const = default;
};

// True for the subtitle codecs that carry text ffmpeg can write as WebVTT.
bool is_text_subtitle_codec(std::string_view codec);

// The text subtitle tracks in ffprobe's JSON description of a file's streams, in file order;
// nothing when the description cannot be read.
std::optional<std::vector<SubtitleTrack>> read_text_tracks(std::string_view ffprobe_json);

// The text subtitle tracks of a video by ffprobe; nothing when ffprobe is missing, fails or
// runs out of time (the caller tries again later rather than taking that as "no tracks").
// Within a series, an ffprobe marked missing is not started, and one found missing now is marked.
std::optional<std::vector<SubtitleTrack>> list_text_tracks(const std::string& video_path, MissingTools& missing);

// A track kept for a lesson: "<lesson id>.<stream>.vtt", or "<lesson id>.<stream>.<language>.vtt".
struct KeptTrack {
    std::string lesson_id;
    int stream = 0;
    std::string language;
    std::string file_name() const;
    bool operator==(const KeptTrack&) const = default;
};
// The kept track a file name stands for; nothing for any other name (so a name taken from a
// request can never reach outside the folder).
std::optional<KeptTrack> read_kept_track_name(std::string_view file_name);

// The tracks kept for the lesson, in stream order.
std::vector<KeptTrack> kept_tracks(const std::string& lesson_id);

// How taking tracks out of a video ended: kept; failed on this file (ffmpeg ended with an error
// or ran out of time, and would again); or ffmpeg could not be started at all.
enum class Extraction { Kept, Failed, NoProgram };

// Takes these tracks out of the video in one ffmpeg run (under the extraction permits, at most
// two at a time), as owner-only WebVTT files that replace whatever was kept for the lesson.
// When it is not Kept, the kept tracks are left as they were.
Extraction extract_tracks(const std::string& video_path, const std::string& lesson_id,
                          const std::vector<SubtitleTrack>& tracks);

}  // namespace media
