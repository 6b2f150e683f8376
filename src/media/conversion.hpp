// A video the page's engine cannot play as it is, converted on the fly into fragmented MP4 that
// every browser plays: the streams the engine plays are copied, the others are converted to
// H.264 and AAC. The arguments are built by pure functions so that the rules can be read and
// tested without running anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/media_facts.hpp"

namespace media {

// Codecs (ffprobe's names) that every engine the page runs in plays inside MP4.
bool engine_plays_video(std::string_view codec);
bool engine_plays_audio(std::string_view codec);

// What a conversion does with each stream: the picture is copied when the engine plays it, the
// sound when the engine plays it and the picture is copied too (or there is none). Nothing known
// of the file converts both, which plays whatever the file holds.
struct ConversionPlan {
    bool copy_video = false;
    bool copy_audio = false;
};
ConversionPlan plan_conversion(const std::optional<store::MediaFacts>& facts);

// Where a stream asked for at `at` begins, and how. A copied picture can only begin at a key
// frame; the page's engine cannot seek inside a stream it receives as it is made, so a key
// frame `keyframe` more than KEYFRAME_REACH seconds before `at` would show the learner the wrong
// moment: the picture (and the sound beside it) is then converted, and the stream begins at `at`.
inline constexpr double KEYFRAME_REACH = 0.5;
struct StreamStart {
    ConversionPlan plan;
    double start = 0;
};
StreamStart stream_start(const ConversionPlan& plan, double at, double keyframe);

// The ffmpeg arguments that write the file from `start` seconds on as fragmented MP4 to
// standard output. A copied picture stream can only begin at a key frame, so `start` must be one
// then (keyframe_at_or_before), and the stream begins exactly there; a converted one begins
// exactly at `start`.
std::vector<std::string> conversion_args(const std::string& ffmpeg, const std::string& file, double start,
                                         const ConversionPlan& plan);

// The ffprobe arguments that read the first picture packet at or before `at` seconds of the
// file's own clock, and the file's start on that clock.
std::vector<std::string> keyframe_probe_args(const std::string& ffprobe, const std::string& file, double at);
// Their answer read as {key frame time, file start}; nothing when it names no packet.
struct KeyframeAnswer {
    double keyframe = 0;
    double file_start = 0;
};
std::optional<KeyframeAnswer> read_keyframe_answer(std::string_view output);

// Where a conversion that copies the picture must begin so that it shows `at`: the last key
// frame at or before it, in seconds from the file's start. `at` itself when it cannot be told.
double keyframe_at_or_before(const std::string& file, double at);

// Seconds as ffmpeg reads them: plain decimal with millisecond precision, "12.345".
std::string seconds_text(double seconds);

}  // namespace media
