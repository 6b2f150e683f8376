// The outside programs ffmpeg and ffprobe: finding them, measuring a video's duration and
// grabbing one frame of it as a small JPEG. Nothing here fails towards the caller: a duration
// that cannot be measured is 0.0, a picture that cannot be made is false.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/platform.hpp"
#include "common/process.hpp"
#include "store/media_facts.hpp"

namespace media {

// The ffmpeg to start: DRAVIK_FFMPEG, else ffmpeg on PATH, else the bare name "ffmpeg".
// Resolved once per process; never empty.
const std::string& ffmpeg_bin();
// The ffprobe to start: DRAVIK_FFPROBE, else ffprobe on PATH, else "" (there is none).
// Resolved once per process.
const std::string& ffprobe_bin();

// What ffmpeg_bin and ffprobe_bin would choose from the environment as it is now, without
// remembering it (locate_ffmpeg also makes a found file executable outside Windows).
std::string locate_ffmpeg(common::Os os = common::host_os());
std::string locate_ffprobe(common::Os os = common::host_os());

// True when `program` (a path, or a bare name looked up on PATH) names a file that can be run.
bool tool_available(const std::string& program, common::Os os = common::host_os());

// Whether the programs that measure durations and make pictures can be run; without ffmpeg
// there are no pictures, and without both there are no durations.
struct MediaTools {
    bool ffmpeg = false;
    bool ffprobe = false;
};
MediaTools media_tools();

// The programs that a series of measurements found missing: a program that cannot be started
// (or, started through a launcher, ends with the shell's "command not found" status 127) is not
// tried again for the rest of the series.
struct MissingTools {
    bool ffprobe = false;
    bool ffmpeg = false;
    bool all() const { return ffprobe && ffmpeg; }
};
// Whether a run shows its program missing, as above.
bool was_not_found(const common::RunResult& run);

// The video's duration in seconds by ffprobe, else by the Duration line of ffmpeg's report;
// 0.0 when neither gives one. Each program may run for up to 30 seconds.
double probe_duration(const std::string& video_path);
// The same within a series: programs marked missing are skipped, and one found missing now is
// marked.
double probe_duration(const std::string& video_path, MissingTools& missing);

// A video's duration and, when ffprobe describes the file, its container, codecs and chapters.
struct Measurement {
    double seconds = 0.0;
    std::optional<store::MediaFacts> facts;
};

// One ffprobe run for both (ffmpeg's report gives the duration alone when ffprobe cannot),
// within a series as probe_duration is.
Measurement measure_video(const std::string& video_path, MissingTools& missing);

// Grabs one frame `at` seconds in (never earlier than 2 s) as a JPEG 640 pixels wide and puts
// it at `thumb_path` atomically. True when the thumbnail now exists with new content; on
// failure an existing thumbnail is left as it was and no temporary file remains.
bool make_thumbnail(const std::string& video_path, const std::string& thumb_path, double at = 0.0);

// ---- The text rules behind the operations above ----

// ffprobe's answer read as a number: nothing when it is not an ordinary finite decimal.
std::optional<double> read_probe_number(std::string_view output);
// ffprobe's JSON description of a file read as a measurement; an answer that is a bare number
// is a duration without facts. The first picture stream that is not a cover picture, and the
// first sound stream, count.
Measurement read_probe_answer(std::string_view output);

// Seconds from the first "Duration: H:M:S[.f]" in ffmpeg's report, or nothing.
std::optional<double> read_ffmpeg_duration(std::string_view report);
// The seek point for `at` (2.0 when `at` is 0 or below 2) as the shortest decimal text that
// reads back as the same number, with a digit after the point: "2.0", "61.25".
std::string seek_text(double at);
// The file ffmpeg writes before the rename: "<thumb without extension>.<pid>.tmp.jpg".
std::string thumbnail_temp_path(std::string_view thumb_path, long pid, common::Os os = common::host_os());

}  // namespace media
