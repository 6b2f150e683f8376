/*
 * Finds ffmpeg and ffprobe once per process, runs them through common::run_process with a timeout
 * and reads what they print. measure_video asks ffprobe for JSON first and falls back to the
 * Duration line that ffmpeg writes to standard error. A MissingTools value passed by the caller is
 * shared across a series, so a program found missing is not started again. make_thumbnail has
 * ffmpeg write a frame to a file named after the process id, then renames it into place, and
 * TempFile removes anything left behind. Numbers are read with from_chars, so the locale never
 * changes how a decimal point is read.
 */
#include "media/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/limits.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace media {

// The status a shell (or a launcher script) ends with when the program it was to run is missing.
constexpr int COMMAND_NOT_FOUND = 127;

// A program counts as missing when it could not be started at all, or when a shell or launcher
// started for it ends with 127.
bool was_not_found(const common::RunResult& run) { return !run.started || run.exit_code == COMMAND_NOT_FOUND; }

namespace {

using common::limits::PROBE_TIMEOUT_SECONDS;
using common::limits::THUMBNAIL_TIMEOUT_SECONDS;
// The lower bound for the seek point, applied to every request in seek_text.
constexpr double EARLIEST_SEEK_SECONDS = 2.0;

// make_thumbnail decides success from this file, not from ffmpeg's exit status: the output must
// exist, be a regular file and hold at least one byte.
bool is_nonempty_file(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}


// not_found is set from this run. A run that did not start or timed out gives an empty Measurement
// with seconds 0.0, which makes measure_video fall back to ffmpeg.
Measurement probe_with_ffprobe(const std::string& ffprobe, const std::string& video_path, bool& not_found) {
    auto run = common::run_process(
        {ffprobe, "-v", "error", "-show_entries",
         "format=duration,format_name:stream=codec_type,codec_name:stream_disposition=attached_pic:"
         "chapter=start_time,end_time:chapter_tags=title",
         "-of", "json", video_path},
        {.timeout_seconds = PROBE_TIMEOUT_SECONDS, .capture_output = true});
    not_found = was_not_found(run);
    if (!run.started || run.timed_out) return {};
    return read_probe_answer(run.out);
}

// Returns 0.0 when the run did not start, timed out, or printed no readable Duration.
double probe_with_ffmpeg(const std::string& video_path, bool& not_found) {
    // ffmpeg with an input and no output ends with an error status; its description of the
    // input on standard error is what counts.
    auto run = common::run_process({ffmpeg_bin(), "-i", video_path},
                           {.timeout_seconds = PROBE_TIMEOUT_SECONDS, .capture_output = true});
    not_found = was_not_found(run);
    if (!run.started || run.timed_out) return 0.0;
    return read_ffmpeg_duration(run.err).value_or(0.0);
}

// Counts the leading ASCII digits only: "12a" gives 2 and "a12" gives 0.
std::size_t count_digits(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    return n;
}

// Unsigned decimal text as a finite number, read the same in every locale.
std::optional<double> read_decimal(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars must consume the whole text; any trailing character such as a space or a comma
    // makes the value unreadable.
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Removes the temporary file whatever happened before.
struct TempFile {
    // After a successful rename nothing is left at this path, and the unlink in the destructor
    // finds nothing to remove.
    std::string path;
    ~TempFile() { ::unlink(path.c_str()); }
};

}  // namespace

// The order is DRAVIK_FFMPEG, then PATH, then the bare name, so the result is never empty. The
// chmod applies to a configured path as well, and its result is ignored.
std::string locate_ffmpeg(common::Os os) {
    std::string chosen;
    if (auto configured = common::env_nonempty("DRAVIK_FFMPEG")) {
        chosen = *configured;
    } else if (auto found = common::find_on_path("ffmpeg", os)) {
        chosen = *found;
    } else {
        // No packaged static build is carried: the system's own program search decides.
        chosen = "ffmpeg";
    }
    // A shipped binary may have lost its execute bits in unpacking.
    if (!common::is_windows(os) && common::files::is_regular_file(chosen)) ::chmod(chosen.c_str(), 0755);
    return chosen;
}

// An empty result means there is no ffprobe. measure_video then marks it missing without trying to
// start it.
std::string locate_ffprobe(common::Os os) {
    if (auto configured = common::env_nonempty("DRAVIK_FFPROBE")) return *configured;
    return common::find_on_path("ffprobe", os).value_or("");
}

// Resolved once; kept in storage that is never destroyed, because background probers may
// still read it while the process exits.
const std::string& ffmpeg_bin() {
    // A function-local static is initialised once even when several threads arrive together, so
    // the environment is read a single time.
    static const std::string& value = *new std::string(locate_ffmpeg());
    return value;
}

const std::string& ffprobe_bin() {
    static const std::string& value = *new std::string(locate_ffprobe());
    return value;
}

// Blank output reads as 0.0 (unknown), not as nothing. Example: "+12.5e-1" loses its sign, then
// has 2 integer digits, a point, 1 fraction digit and a one-digit exponent, so the scan ends at 7
// = size and gives 1.25. "0x1p3" stops after its "0" and is refused.
std::optional<double> read_probe_number(std::string_view output) {
    const std::string text = common::text::trim(output);
    if (text.empty()) return 0.0;
    // Decimal forms only: "nan", "inf" and hexadecimal forms are not durations.
    std::string_view rest = text;
    const bool negative = rest.front() == '-';
    if (rest.front() == '+' || rest.front() == '-') rest.remove_prefix(1);
    const std::size_t integer_digits = count_digits(rest);
    std::size_t length = integer_digits;
    std::size_t fraction_digits = 0;
    if (length < rest.size() && rest[length] == '.') {
        fraction_digits = count_digits(rest.substr(length + 1));
        length += 1 + fraction_digits;
    }
    if (integer_digits + fraction_digits == 0) return std::nullopt;
    if (length < rest.size() && (rest[length] == 'e' || rest[length] == 'E')) {
        std::size_t at = length + 1;
        if (at < rest.size() && (rest[at] == '+' || rest[at] == '-')) ++at;
        const std::size_t exponent_digits = count_digits(rest.substr(at));
        if (exponent_digits == 0) return std::nullopt;
        length = at + exponent_digits;
    }
    if (length != rest.size()) return std::nullopt;
    auto value = read_decimal(rest);
    if (!value) return std::nullopt;
    // The sign was stripped before from_chars, so it is applied here; "-0" gives -0.0.
    return negative ? -*value : *value;
}

std::optional<double> read_ffmpeg_duration(std::string_view report) {
    // The first "Duration:" followed by H:M:S with an optional fraction; one reading N/A is
    // passed over.
    constexpr std::string_view label = "Duration:";
    // Each "Duration:" is tried in turn. "Duration: N/A" has no leading digits, so it fails and
    // the search moves on to the next occurrence.
    for (std::size_t at = report.find(label); at != std::string_view::npos; at = report.find(label, at + 1)) {
        std::string_view rest = report.substr(at + label.size());
        while (!rest.empty() && std::string_view(" \t\n\r\f\v").find(rest.front()) != std::string_view::npos)
            rest.remove_prefix(1);
        double parts[3];
        bool matched = true;
        for (int i = 0; i < 3 && matched; ++i) {
            std::size_t digits = count_digits(rest);
            std::size_t length = digits;
            // Seconds may carry a fraction; a point without digits after it is not part of it.
            if (i == 2 && length < rest.size() && rest[length] == '.' && count_digits(rest.substr(length + 1)) > 0)
                length += 1 + count_digits(rest.substr(length + 1));
            auto value = digits > 0 ? read_decimal(rest.substr(0, length)) : std::nullopt;
            // Hours and minutes must each be followed by ':'. Their values are not bounded, so
            // "1:75:3" is read too.
            matched = value.has_value() && (i == 2 || (length < rest.size() && rest[length] == ':'));
            if (!matched) break;
            parts[i] = *value;
            rest.remove_prefix(i == 2 ? length : length + 1);
        }
        // Example: "Duration: 00:01:02.50," gives 0·3600 + 1·60 + 2.5 = 62.5.
        if (matched) return parts[0] * 3600 + parts[1] * 60 + parts[2];
    }
    return std::nullopt;
}

// An empty name is false, which covers ffprobe_bin's "none found". A slash, or on Windows a
// backslash or colon, makes the name a path that is checked directly. A bare name is looked up on
// PATH instead.
bool tool_available(const std::string& program, common::Os os) {
    if (program.empty()) return false;
    const bool is_path = program.find('/') != std::string::npos ||
                         (common::is_windows(os) && program.find_first_of("\\:") != std::string::npos);
    if (!is_path) return common::find_on_path(program, os).has_value();
    return common::files::is_regular_file(program) && (common::is_windows(os) || ::access(program.c_str(), X_OK) == 0);
}

// A one-off measurement: its MissingTools lives only for this call.
double probe_duration(const std::string& video_path) {
    MissingTools missing;
    return probe_duration(video_path, missing);
}

double probe_duration(const std::string& video_path, MissingTools& missing) {
    return measure_video(video_path, missing).seconds;
}

Measurement measure_video(const std::string& video_path, MissingTools& missing) {
    const std::string& ffprobe = ffprobe_bin();
    if (ffprobe.empty()) missing.ffprobe = true;
    if (!missing.ffprobe) {
        Measurement measured = probe_with_ffprobe(ffprobe, video_path, missing.ffprobe);
        // A zero duration from ffprobe drops the whole answer, facts included, in favour of
        // ffmpeg's report, whose measurement never carries facts.
        if (measured.seconds != 0.0) return measured;
    }
    if (missing.ffmpeg) return {};
    return {.seconds = probe_with_ffmpeg(video_path, missing.ffmpeg), .facts = std::nullopt};
}

Measurement read_probe_answer(std::string_view output) {
    using nlohmann::json;
    // Parsing without exceptions gives a discarded value on bad JSON. That value is not an object,
    // so the text is then tried as a bare number.
    const json answer = json::parse(output, nullptr, false);
    if (!answer.is_object())
        return {.seconds = read_probe_number(output.empty() ? std::string_view("0") : output).value_or(0.0), .facts = std::nullopt};
    // ffprobe writes numbers as text; anything unreadable counts as unknown.
    auto number = [](const json& value) {
        return value.is_string() ? read_probe_number(value.get<std::string>()).value_or(0.0) : 0.0;
    };
    auto text = [](const json& object, const char* key) {
        auto found = object.find(key);
        return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    Measurement measured;
    store::MediaFacts facts;
    if (auto format = answer.find("format"); format != answer.end() && format->is_object()) {
        measured.seconds = number(format->value("duration", json()));
        facts.container = text(*format, "format_name");
    }
    for (const json& stream : answer.value("streams", json::array())) {
        if (!stream.is_object()) continue;
        const std::string type = text(stream, "codec_type");
        const json disposition = stream.value("disposition", json::object());
        const bool cover = disposition.is_object() && disposition.value("attached_pic", 0) == 1;
        // Only the first non-cover video stream and the first audio stream count. A stream without
        // codec_name leaves the field empty, so a later stream of that type can still fill it.
        if (type == "video" && !cover && facts.video_codec.empty()) facts.video_codec = text(stream, "codec_name");
        if (type == "audio" && facts.audio_codec.empty()) facts.audio_codec = text(stream, "codec_name");
    }
    for (const json& chapter : answer.value("chapters", json::array())) {
        if (!chapter.is_object()) continue;
        const json tags = chapter.value("tags", json::object());
        // Chapter times that are missing or unreadable become 0.0.
        facts.chapters.push_back({.start = number(chapter.value("start_time", json())),
                                  .end = number(chapter.value("end_time", json())),
                                  .title = tags.is_object() ? text(tags, "title") : std::string()});
    }
    measured.facts = std::move(facts);
    return measured;
}

std::string seek_text(double at) {
    // Examples: 0 and 1.5 both become 2.0, while 61.25 stays 61.25. Since std::max returns its
    // first argument when the comparison fails, NaN also becomes 2.0.
    double seek = at == 0.0 ? EARLIEST_SEEK_SECONDS : std::max(EARLIEST_SEEK_SECONDS, at);
    // Fixed notation keeps exponents away from ffmpeg; without a precision it is the shortest
    // text that reads back as the same number.
    char buffer[400];
    // 400 bytes is enough for the longest fixed-notation double, which has about 309 integer
    // digits.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seek, std::chars_format::fixed);
    std::string text = error == std::errc{} ? std::string(buffer, end) : std::to_string(seek);
    // A whole number prints without a point ("2"), so ".0" is added to give "2.0".
    if (std::isfinite(seek) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

// Example: "/data/thumbs/abc.jpg" with pid 4242 gives "/data/thumbs/abc.4242.tmp.jpg". Keeping the
// folder part puts the temporary file beside the target, which the rename relies on.
std::string thumbnail_temp_path(std::string_view thumb_path, long pid, common::Os os) {
    std::string_view name = common::paths::last_component(thumb_path, os);
    std::string_view folder_part = thumb_path.substr(0, thumb_path.size() - name.size());
    std::string_view base = common::paths::split_ext(name).base;
    return std::string(folder_part) + std::string(base) + "." + std::to_string(pid) + ".tmp.jpg";
}

bool make_thumbnail(const std::string& video_path, const std::string& thumb_path, double at) {
    TempFile temp{thumbnail_temp_path(thumb_path, static_cast<long>(::getpid()))};
    // Placing -ss before -i seeks in the input before decoding. -y lets ffmpeg overwrite a
    // leftover file with the same name. scale=640:-2 keeps the aspect ratio with an even height,
    // and -q:v 4 sets the JPEG quality.
    auto run = common::run_process({ffmpeg_bin(), "-y", "-ss", seek_text(at), "-i", video_path, "-frames:v", "1", "-vf",
                            "scale=640:-2", "-q:v", "4", temp.path},
                           {.timeout_seconds = THUMBNAIL_TIMEOUT_SECONDS, .capture_output = false});
    if (!run.started || run.timed_out) return false;
    if (!is_nonempty_file(temp.path)) return false;
    // Same folder, so the rename is atomic: a reader sees the old picture or the whole new one.
    return std::rename(temp.path.c_str(), thumb_path.c_str()) == 0;
}

// Checks whether both programs can be run, as tool_available judges it for the current platform.
MediaTools media_tools() { return {.ffmpeg = tool_available(ffmpeg_bin()), .ffprobe = tool_available(ffprobe_bin())}; }

}  // namespace media
