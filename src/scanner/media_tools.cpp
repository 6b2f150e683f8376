#include "scanner/media_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <regex>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "scanner/process.hpp"

namespace scanner {

namespace {

constexpr double PROBE_TIMEOUT_SECONDS = 30.0;
constexpr double THUMBNAIL_TIMEOUT_SECONDS = 20.0;
constexpr double EARLIEST_SEEK_SECONDS = 2.0;

bool is_regular_file(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_nonempty_file(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

double probe_with_ffprobe(const std::string& ffprobe, const std::string& video_path) {
    auto run = run_process({ffprobe, "-v", "error", "-show_entries", "format=duration", "-of",
                            "default=noprint_wrappers=1:nokey=1", video_path},
                           {.timeout_seconds = PROBE_TIMEOUT_SECONDS, .capture_output = true});
    if (!run.started || run.timed_out) return 0.0;
    return read_probe_number(run.out.empty() ? std::string_view("0") : std::string_view(run.out)).value_or(0.0);
}

double probe_with_ffmpeg(const std::string& video_path) {
    // ffmpeg with an input and no output ends with an error status; its description of the
    // input on standard error is what counts.
    auto run = run_process({ffmpeg_bin(), "-i", video_path},
                           {.timeout_seconds = PROBE_TIMEOUT_SECONDS, .capture_output = true});
    if (!run.started || run.timed_out) return 0.0;
    return read_ffmpeg_duration(run.err).value_or(0.0);
}

// Removes the temporary file whatever happened before.
struct TempFile {
    std::string path;
    ~TempFile() { ::unlink(path.c_str()); }
};

}  // namespace

std::string locate_ffmpeg(common::Os os) {
    std::string chosen;
    if (auto configured = common::env_nonempty("DRAVIK_FFMPEG")) {
        chosen = *configured;
    } else if (auto found = find_on_path("ffmpeg", os)) {
        chosen = *found;
    } else {
        // No packaged static build is carried: the system's own program search decides.
        chosen = "ffmpeg";
    }
    // A shipped binary may have lost its execute bits in unpacking.
    if (!common::is_windows(os) && is_regular_file(chosen)) ::chmod(chosen.c_str(), 0755);
    return chosen;
}

std::string locate_ffprobe(common::Os os) {
    if (auto configured = common::env_nonempty("DRAVIK_FFPROBE")) return *configured;
    return find_on_path("ffprobe", os).value_or("");
}

// Resolved once; kept in storage that is never destroyed, because background probers may
// still read it while the process exits.
const std::string& ffmpeg_bin() {
    static const std::string& value = *new std::string(locate_ffmpeg());
    return value;
}

const std::string& ffprobe_bin() {
    static const std::string& value = *new std::string(locate_ffprobe());
    return value;
}

std::optional<double> read_probe_number(std::string_view output) {
    std::string text = common::text::trim(output);
    if (text.empty()) return 0.0;
    // Decimal forms only: no "nan", "inf" or hexadecimal forms, which strtod would take. Never
    // destroyed: a prober may still read a result while the process ends.
    static const std::regex& decimal = *new std::regex(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
    if (!std::regex_match(text, decimal)) return std::nullopt;
    double value = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<double> read_ffmpeg_duration(std::string_view report) {
    // Never destroyed, like the decimal form above.
    static const std::regex& duration = *new std::regex(R"(Duration:\s*(\d+):(\d+):(\d+(?:\.\d+)?))");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(report.begin(), report.end(), match, duration)) return std::nullopt;
    double hours = std::strtod(match[1].str().c_str(), nullptr);
    double minutes = std::strtod(match[2].str().c_str(), nullptr);
    double seconds = std::strtod(match[3].str().c_str(), nullptr);
    return hours * 3600 + minutes * 60 + seconds;
}

double probe_duration(const std::string& video_path) {
    const std::string& ffprobe = ffprobe_bin();
    if (!ffprobe.empty()) {
        double seconds = probe_with_ffprobe(ffprobe, video_path);
        if (seconds != 0.0) return seconds;
    }
    return probe_with_ffmpeg(video_path);
}

std::string seek_text(double at) {
    double seek = at == 0.0 ? EARLIEST_SEEK_SECONDS : std::max(EARLIEST_SEEK_SECONDS, at);
    // Fixed notation keeps exponents away from ffmpeg; without a precision it is the shortest
    // text that reads back as the same number.
    char buffer[400];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seek, std::chars_format::fixed);
    std::string text = error == std::errc{} ? std::string(buffer, end) : std::to_string(seek);
    if (std::isfinite(seek) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string thumbnail_temp_path(std::string_view thumb_path, long pid, common::Os os) {
    std::string_view name = common::paths::last_component(thumb_path, os);
    std::string_view folder_part = thumb_path.substr(0, thumb_path.size() - name.size());
    std::string_view base = common::paths::split_ext(name).base;
    return std::string(folder_part) + std::string(base) + "." + std::to_string(pid) + ".tmp.jpg";
}

bool make_thumbnail(const std::string& video_path, const std::string& thumb_path, double at) {
    TempFile temp{thumbnail_temp_path(thumb_path, static_cast<long>(::getpid()))};
    auto run = run_process({ffmpeg_bin(), "-y", "-ss", seek_text(at), "-i", video_path, "-frames:v", "1", "-vf",
                            "scale=640:-2", "-q:v", "4", temp.path},
                           {.timeout_seconds = THUMBNAIL_TIMEOUT_SECONDS, .capture_output = false});
    if (!run.started || run.timed_out) return false;
    if (!is_nonempty_file(temp.path)) return false;
    // Same folder, so the rename is atomic: a reader sees the old picture or the whole new one.
    return std::rename(temp.path.c_str(), thumb_path.c_str()) == 0;
}

}  // namespace scanner
