/*
 * Lists a video's text subtitle tracks with ffprobe, takes them out with a single ffmpeg run into
 * temporary files, then renames those files into the transcripts folder under names that
 * read_kept_track_name parses back. The id, stream and language checks here keep every written
 * name within that parser's grammar, so kept_tracks can find a lesson's files by name alone. A
 * process-wide semaphore limits how many extractions run at once, and TempFiles removes whatever a
 * run leaves behind.
 */
#include "media/subtitle_tracks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <semaphore>

#include <nlohmann/json.hpp>

#include "common/limits.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "media/tools.hpp"
#include "store/db.hpp"
#include "store/transcript_sources.hpp"

namespace media {

namespace {

using common::limits::TRACK_EXTRACT_PERMITS;

// Bounds the ffmpeg extraction runs of the whole process. Never destroyed: detached probers
// may still hold a permit while the process exits.
std::counting_semaphore<TRACK_EXTRACT_PERMITS>& extract_permits() {
    // A function-local static reference, so the semaphore is built once, on first use, even when
    // several threads call this at the same moment. It starts with every permit free.
    static auto& sem = *new std::counting_semaphore<TRACK_EXTRACT_PERMITS>(TRACK_EXTRACT_PERMITS);
    return sem;
}

// Holds one extraction permit for its scope. Copying is deleted so that each acquire is matched by
// exactly one release.
class Permit {
public:
    Permit() { extract_permits().acquire(); }
    ~Permit() { extract_permits().release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
};

// Accepts only ASCII letters and digits, so an id can hold neither the '.' that separates name
// parts nor a path separator. An empty id is rejected.
bool is_plain_id(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// Two or three lowercase ASCII letters. "und" is the ISO 639 code for an undetermined language, so
// it is treated as no language at all.
bool is_language_code(std::string_view code) {
    return (code.size() == 2 || code.size() == 3) && code != "und" &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// At most four digits and no leading zero, so each number has exactly one spelling. For example,
// "0" reads as 0 but "07" is rejected. The 9999 ceiling matches the index range that
// read_text_tracks accepts.
std::optional<int> read_stream_number(std::string_view text) {
    if (text.empty() || text.size() > 4 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// A zero-byte output counts as failure, like a missing file.
bool is_nonempty_file(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// Removes the temporary files of a run whatever happened.
struct TempFiles {
    std::vector<std::string> paths;
    // After a successful rename the temporary path no longer exists, and the failing unlink is
    // ignored.
    ~TempFiles() {
        for (const auto& path : paths) ::unlink(path.c_str());
    }
};

}  // namespace

bool is_text_subtitle_codec(std::string_view codec) {
    // A list of what is known to be text, rather than of what is known to be pictures: a codec
    // added to ffmpeg later is left alone until it is known to convert.
    static constexpr std::string_view TEXT[] = {"subrip", "srt", "webvtt", "ass", "ssa", "mov_text", "text"};
    return std::find(std::begin(TEXT), std::end(TEXT), codec) != std::end(TEXT);
}

std::optional<std::vector<SubtitleTrack>> read_text_tracks(std::string_view ffprobe_json) {
    // Without exceptions, a parse error yields a discarded value, which is not an object and so
    // gives nothing.
    const auto doc = nlohmann::json::parse(ffprobe_json, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    std::vector<SubtitleTrack> tracks;
    const auto streams = doc.find("streams");
    if (streams == doc.end()) return tracks;  // ffprobe leaves the list out when there is no stream
    if (!streams->is_array()) return std::nullopt;
    for (const auto& stream : *streams) {
        if (!stream.is_object()) continue;
        const auto index = stream.find("index");
        const auto codec = stream.find("codec_name");
        if (index == stream.end() || !index->is_number_integer() || codec == stream.end() || !codec->is_string()) continue;
        // A stream with no codec_type is still taken; only one that names another type is skipped.
        if (const auto type = stream.find("codec_type"); type != stream.end() && *type != "subtitle") continue;
        const auto n = index->get<long long>();
        // Out-of-range indexes are dropped here so that the int cast is exact and the stream
        // number fits the four digits a kept file name allows.
        if (n < 0 || n > 9999 || !is_text_subtitle_codec(codec->get<std::string>())) continue;
        std::string language;
        if (const auto tags = stream.find("tags"); tags != stream.end() && tags->is_object()) {
            const auto lang = tags->find("language");
            // A language tag that fails the check leaves the language as "", the same as no tag.
            if (lang != tags->end() && lang->is_string() && is_language_code(lang->get<std::string>())) language = *lang;
        }
        tracks.push_back({static_cast<int>(n), codec->get<std::string>(), language});
    }
    return tracks;
}

std::optional<std::vector<SubtitleTrack>> list_text_tracks(const std::string& video_path, MissingTools& missing) {
    if (missing.ffprobe || ffprobe_bin().empty()) return std::nullopt;
    auto run = common::run_process({ffprobe_bin(), "-v", "error", "-select_streams", "s", "-show_entries",
                                    "stream=index,codec_name,codec_type:stream_tags=language", "-of", "json", video_path},
                                   {.timeout_seconds = common::limits::PROBE_TIMEOUT_SECONDS, .capture_output = true});
    // Marked before any return, so later calls that share `missing` do not start ffprobe again.
    if (was_not_found(run)) missing.ffprobe = true;
    // A failed run gives nothing rather than an empty list, so the caller does not mistake it for
    // a file with no tracks.
    if (!run.started || run.timed_out || run.exit_code != 0) return std::nullopt;
    return read_text_tracks(run.out);
}

std::string KeptTrack::file_name() const {
    // For example, lesson "abc", stream 2 and language "eng" give "abc.2.eng.vtt"; without a
    // language the name is "abc.2.vtt".
    return lesson_id + "." + std::to_string(stream) + (language.empty() ? "" : "." + language) + ".vtt";
}

std::optional<KeptTrack> read_kept_track_name(std::string_view file_name) {
    if (!file_name.ends_with(".vtt")) return std::nullopt;
    file_name.remove_suffix(4);
    std::vector<std::string_view> parts;
    // Splits on every dot, so "abc.2.eng.vtt" becomes {"abc","2","eng"}. A name with extra dots
    // gives too many parts and is rejected.
    for (std::size_t begin = 0;;) {
        const std::size_t dot = file_name.find('.', begin);
        parts.push_back(file_name.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin));
        if (dot == std::string_view::npos) break;
        begin = dot + 1;
    }
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    const auto stream = read_stream_number(parts[1]);
    if (!is_plain_id(parts[0]) || !stream) return std::nullopt;
    if (parts.size() == 3 && !is_language_code(parts[2])) return std::nullopt;
    return KeptTrack{std::string(parts[0]), *stream, parts.size() == 3 ? std::string(parts[2]) : ""};
}

std::vector<KeptTrack> kept_tracks(const std::string& lesson_id) {
    std::vector<KeptTrack> kept;
    if (!is_plain_id(lesson_id)) return kept;
    std::error_code error;
    // A missing folder or an error partway through ends the scan quietly and keeps what was found
    // so far.
    for (std::filesystem::directory_iterator it(store::transcripts_dir(), error), end; !error && it != end;
         it.increment(error)) {
        auto track = read_kept_track_name(it->path().filename().string());
        if (track && track->lesson_id == lesson_id) kept.push_back(std::move(*track));
    }
    // Directory order is unspecified, so the result is sorted by stream number.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.stream < b.stream; });
    return kept;
}

Extraction extract_tracks(const std::string& video_path, const std::string& lesson_id,
                          const std::vector<SubtitleTrack>& tracks) {
    if (!is_plain_id(lesson_id) || tracks.empty()) return Extraction::Failed;
    const std::string& dir = store::transcripts_dir();
    std::error_code error;
    // Any error is ignored here; if the folder is not there, ffmpeg fails to write and the result
    // is Failed.
    std::filesystem::create_directories(dir, error);
    // The words of the user's courses are theirs alone, like the rest of the data folder.
    ::chmod(dir.c_str(), 0700);

    // Every track in one run, so a long video is read once however many tracks it has.
    // The file's own times (-copyts): the player's clock is the file's, and a video whose
    // first frame is not at 0 would otherwise have every line shifted by that much.
    std::vector<std::string> argv = {ffmpeg_bin(), "-nostdin", "-v", "error", "-y", "-copyts", "-i", video_path};
    std::vector<KeptTrack> kept;
    TempFiles temps;
    // The process id in temporary names keeps two processes that extract the same lesson from
    // writing the same temporary file.
    const std::string pid = std::to_string(static_cast<long>(::getpid()));
    for (const auto& track : tracks) {
        // kept[i] and temps.paths[i] describe the same track; the rename loop below pairs them by
        // index.
        kept.push_back({lesson_id, track.stream, track.language});
        temps.paths.push_back(common::paths::join(dir, lesson_id + "." + std::to_string(track.stream) + "." + pid + ".tmp"));
        for (const std::string& arg : {std::string("-map"), "0:" + std::to_string(track.stream), std::string("-c:s"),
                                       std::string("webvtt"), std::string("-f"), std::string("webvtt"), temps.paths.back()})
            argv.push_back(arg);
    }
    {
        // The permit covers only the ffmpeg run and is released at the end of this block, before
        // the checks and renames.
        Permit permit;
        auto run = common::run_process(argv, {.timeout_seconds = common::limits::TRACK_EXTRACT_TIMEOUT_SECONDS,
                                              .capture_output = false});
        if (was_not_found(run)) return Extraction::NoProgram;
        if (run.timed_out || run.exit_code != 0) return Extraction::Failed;
    }
    // Every output must exist and be non-empty; otherwise TempFiles removes them all.
    for (const auto& temp : temps.paths)
        if (!is_nonempty_file(temp)) return Extraction::Failed;

    // Old files for the lesson are removed only after every new output has passed the check above.
    store::remove_kept_tracks({lesson_id});
    for (std::size_t i = 0; i < kept.size(); ++i) {
        ::chmod(temps.paths[i].c_str(), 0600);
        // Same folder, so each kept file appears whole.
        if (std::rename(temps.paths[i].c_str(), common::paths::join(dir, kept[i].file_name()).c_str()) != 0)
            return Extraction::Failed;
    }
    return Extraction::Kept;
}

}  // namespace media
