#include "media/conversion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/limits.hpp"
#include "common/process.hpp"
#include "media/tools.hpp"

namespace media {

namespace {

using common::limits::PROBE_TIMEOUT_SECONDS;

// Fragments of at most this long, in microseconds: the first picture reaches the page after one
// fragment's worth of the file, not after a whole group of pictures (ten seconds in some files).
constexpr const char* FRAGMENT_MICROSECONDS = "500000";

// More than ffmpeg's 3/23 s step back, less than any distance between two key frames.
constexpr double COPY_SEEK_LEAD = 0.2;
// How far after the moment asked for a key frame may lie and still be taken as its start.
constexpr double KEYFRAME_SLACK = 0.05;

std::optional<double> number_in(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return read_probe_number(found->get<std::string>());
}

}  // namespace

bool engine_plays_video(std::string_view codec) { return codec == "h264"; }

bool engine_plays_audio(std::string_view codec) { return codec == "aac" || codec == "mp3"; }

ConversionPlan plan_conversion(const std::optional<store::MediaFacts>& facts) {
    if (!facts) return {};
    const bool copy_video = engine_plays_video(facts->video_codec);
    // A copied stream begins where ffmpeg's seek lands (the picture's key frame), a converted one
    // exactly at the moment asked for. Sound is copied only beside a copied picture (or none), so
    // that both begin together and the stream's clock starts where the page expects it to.
    const bool copy_audio = engine_plays_audio(facts->audio_codec) && (copy_video || facts->video_codec.empty());
    return {.copy_video = copy_video, .copy_audio = copy_audio};
}

StreamStart stream_start(const ConversionPlan& plan, double at, double keyframe) {
    if (!plan.copy_video || at <= 0) return {plan, std::max(0.0, at)};
    if (keyframe <= at + KEYFRAME_SLACK && at - keyframe <= KEYFRAME_REACH) return {plan, std::max(0.0, keyframe)};
    return {ConversionPlan{.copy_video = false, .copy_audio = false}, at};
}

std::string seconds_text(double seconds) {
    // Rounded up, so that a key frame's time is never read as a moment before it.
    const double millis = std::ceil(std::max(0.0, seconds) * 1000.0 - 1e-6);
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", millis / 1000.0);
    return text;
}

std::vector<std::string> conversion_args(const std::string& ffmpeg, const std::string& file, double start,
                                         const ConversionPlan& plan) {
    std::vector<std::string> args = {ffmpeg, "-nostdin", "-hide_banner", "-v", "error"};
    // Before the input: a seek in the file, not the decoding of everything before `start`.
    // ffmpeg seeks a little (3/23 s) before the time it is given in files whose pictures come
    // out of order, which from a key frame's own time lands on the key frame before it; a copy
    // is therefore asked for a moment after its key frame, and still begins there.
    if (start > 0) args.insert(args.end(), {"-ss", seconds_text(plan.copy_video ? start + COPY_SEEK_LEAD : start)});
    // The first picture stream that is not a cover picture, and the first sound stream, if any.
    args.insert(args.end(), {"-i", file, "-map", "0:V:0?", "-map", "0:a:0?", "-sn", "-dn"});
    if (plan.copy_video) {
        args.insert(args.end(), {"-c:v", "copy"});
    } else {
        // The fastest preset keeps up with playback for full-HD sources on a small machine; a
        // key frame every two seconds lets each fragment start with one. 4:2:0 is the only
        // chroma layout every engine decodes in H.264.
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt",
                                 "yuv420p", "-force_key_frames", "expr:gte(t,n_forced*2)"});
    }
    if (plan.copy_audio) args.insert(args.end(), {"-c:a", "copy"});
    else args.insert(args.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "160k"});
    args.insert(args.end(), {"-movflags", "frag_keyframe+empty_moov+default_base_moof", "-frag_duration",
                             FRAGMENT_MICROSECONDS, "-f", "mp4", "pipe:1"});
    return args;
}

std::vector<std::string> keyframe_probe_args(const std::string& ffprobe, const std::string& file, double at) {
    return {ffprobe, "-v", "error", "-read_intervals", seconds_text(at) + "%+#1", "-select_streams", "V:0",
            "-show_entries", "packet=pts_time,dts_time,flags:format=start_time", "-of", "json", file};
}

std::optional<KeyframeAnswer> read_keyframe_answer(std::string_view output) {
    const auto answer = nlohmann::json::parse(output, nullptr, false);
    if (!answer.is_object()) return std::nullopt;
    const auto packets = answer.value("packets", nlohmann::json::array());
    if (!packets.is_array() || packets.empty() || !packets[0].is_object()) return std::nullopt;
    auto time = number_in(packets[0], "pts_time");
    if (!time) time = number_in(packets[0], "dts_time");
    if (!time) return std::nullopt;
    KeyframeAnswer read{.keyframe = *time, .file_start = 0};
    if (auto format = answer.find("format"); format != answer.end() && format->is_object())
        read.file_start = number_in(*format, "start_time").value_or(0.0);
    return read;
}

double keyframe_at_or_before(const std::string& file, double at) {
    const std::string& ffprobe = ffprobe_bin();
    if (at <= 0 || ffprobe.empty()) return std::max(0.0, at);
    auto ask = [&](double on_file_clock) {
        auto result = common::run_process(keyframe_probe_args(ffprobe, file, on_file_clock),
                                          {.timeout_seconds = PROBE_TIMEOUT_SECONDS, .capture_output = true});
        return result.exit_code == 0 ? read_keyframe_answer(result.out) : std::nullopt;
    };
    // Asked a moment later: a key frame stored a few milliseconds after a round time (Matroska
    // keeps milliseconds) is the one a learner seeking to that time wants.
    auto found = ask(at + KEYFRAME_SLACK);
    // The interval is read on the file's own clock, which starts later than 0 in some
    // containers (MPEG-TS): ask again once that start is known.
    if (found && found->file_start > 0.0005) found = ask(at + KEYFRAME_SLACK + found->file_start);
    if (!found) return at;
    // A demuxer that lands past `at` still starts the copy there, so that is where it begins.
    const double keyframe = found->keyframe - found->file_start;
    return keyframe >= 0 ? keyframe : at;
}

}  // namespace media
