/*
 * Decides a file answer from the file's status and the request's headers, then streams it in
 * chunks. serve_file opens and fstats the file, gathers the deciding headers into a FileAsk and
 * asks plan_file_answer for status, headers and byte span. plan_file_answer builds the ETag and
 * Last-Modified, answers 304 for a current copy and 416 for an impossible range, and otherwise
 * gives the span for 200 or 206. The body is read with pread into the thread's reused buffer as
 * the connection asks for it. serve_from_folder resolves real paths and checks containment before
 * handing the file to serve_file.
 */
#include "app/service/file_answers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace app::service {

namespace {

// The service's own table comes first; it makes ".ts" video and ".js" a script whatever the
// system's registrations say.
const std::map<std::string, std::string, std::less<>> OWN_TYPES = {
    {".mp4", "video/mp4"},        {".m4v", "video/mp4"},        {".mov", "video/quicktime"},
    {".webm", "video/webm"},      {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"},
    {".mpg", "video/mpeg"},       {".mpeg", "video/mpeg"},      {".wmv", "video/x-ms-wmv"},
    {".flv", "video/x-flv"},      {".3gp", "video/3gpp"},       {".ts", "video/mp2t"},
    {".css", "text/css"},         {".js", "text/javascript"},   {".jpg", "image/jpeg"},
};

// Usual standard types for the rest.
const std::map<std::string, std::string, std::less<>> STANDARD_TYPES = {
    {".html", "text/html"},        {".htm", "text/html"},          {".txt", "text/plain"},
    {".md", "text/markdown"},      {".csv", "text/csv"},           {".vtt", "text/vtt"},
    {".srt", "application/x-subrip"}, {".json", "application/json"}, {".mjs", "text/javascript"},
    {".svg", "image/svg+xml"},     {".png", "image/png"},          {".gif", "image/gif"},
    {".jpeg", "image/jpeg"},       {".webp", "image/webp"},        {".ico", "image/vnd.microsoft.icon"},
    {".pdf", "application/pdf"},   {".zip", "application/zip"},    {".7z", "application/x-7z-compressed"},
    {".rar", "application/vnd.rar"}, {".epub", "application/epub+zip"}, {".rtf", "application/rtf"},
    {".doc", "application/msword"}, {".xls", "application/vnd.ms-excel"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".woff", "font/woff"},        {".woff2", "font/woff2"},       {".wasm", "application/wasm"},
    {".mp3", "audio/mpeg"},        {".m4a", "audio/mp4"},          {".wav", "audio/wav"},
};

// HTTP dates use English names whatever the process's locale (the window's toolkit sets the
// user's locale, which strftime and strptime would follow).
constexpr const char* DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon, both when writing dates and when parsing them back.
constexpr const char* MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Formats the UTC fields by hand. For example, t = 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAY_NAMES[utc.tm_wday], utc.tm_mday,
                  MONTH_NAMES[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buffer;
}

// Accepts only the fixed "Day, DD Mon YYYY HH:MM:SS GMT" shape. %n records how much was read, so
// any trailing text fails the length check. The day name is read but not compared with the date.
std::optional<std::time_t> parse_http_date(const std::string& text) {
    char day[4] = {}, month[4] = {};
    std::tm parsed{};
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%3[A-Za-z], %d %3[A-Za-z] %d %d:%d:%d GMT%n", day, &parsed.tm_mday, month,
                    &parsed.tm_year, &parsed.tm_hour, &parsed.tm_min, &parsed.tm_sec, &consumed) != 7 ||
        consumed != static_cast<int>(text.size()))
        return std::nullopt;
    int month_index = 0;
    while (month_index < 12 && std::string_view(MONTH_NAMES[month_index]) != month) ++month_index;
    if (month_index == 12) return std::nullopt;
    parsed.tm_mon = month_index;
    // tm_year counts from 1900, and timegm reads the fields as UTC, matching the GMT suffix.
    parsed.tm_year -= 1900;
    return timegm(&parsed);
}

struct ByteRange {
    std::uint64_t first, last;  // inclusive
};

enum class RangeAsk { None, Satisfiable, Unsatisfiable };

// One "bytes=" range; anything else (several ranges, other units, malformed text) is ignored
// and the whole file is sent, which a client must accept.
RangeAsk parse_range(const std::string& header, std::uint64_t size, ByteRange& out) {
    const std::string unit = "bytes=";
    if (header.compare(0, unit.size(), unit) != 0) return RangeAsk::None;
    std::string wanted = common::text::trim(header.substr(unit.size()));
    if (wanted.find(',') != std::string::npos) return RangeAsk::None;
    auto dash = wanted.find('-');
    if (dash == std::string::npos) return RangeAsk::None;
    auto number = [](const std::string& digits, std::uint64_t& value) {
        // Nineteen digits at most keep stoull within 64 bits, since the largest 19-digit number is
        // below 2^64. Signs, spaces and empty text are refused.
        if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        value = std::stoull(digits);
        return true;
    };
    std::string first_text = common::text::trim(wanted.substr(0, dash));
    std::string last_text = common::text::trim(wanted.substr(dash + 1));
    std::uint64_t first = 0, last = 0;
    // Suffix form. With size 1000, "bytes=-200" gives {800, 999}, and "bytes=-5000" is clamped to
    // {0, 999}. "-0", or any suffix on an empty file, is unsatisfiable.
    if (first_text.empty()) {  // suffix: the last N bytes
        if (!number(last_text, last)) return RangeAsk::None;
        if (last == 0 || size == 0) return RangeAsk::Unsatisfiable;
        out = {size - std::min(last, size), size - 1};
        return RangeAsk::Satisfiable;
    }
    if (!number(first_text, first)) return RangeAsk::None;
    // Open end. With size 1000, "bytes=500-" gives {500, 999}.
    if (last_text.empty()) {
        last = size == 0 ? 0 : size - 1;
    } else if (!number(last_text, last) || last < first) {
        return RangeAsk::None;
    }
    // A start at or past the end is a 416. With size 1000, "bytes=1000-" fails, and so does every
    // start on an empty file.
    if (first >= size) return RangeAsk::Unsatisfiable;
    // The end is clamped to the file. With size 1000, "bytes=0-5000" gives {0, 999}.
    out = {first, std::min(last, size - 1)};
    return RangeAsk::Satisfiable;
}

// "*" matches any current file. Each listed tag loses its W/ prefix, so W/"x" matches our strong
// "x".
bool etag_matches(const std::string& header, const std::string& etag) {
    if (common::text::trim(header) == "*") return true;
    // A list of tags; weak comparison, as conditional GET allows.
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t comma = header.find(',', at);
        std::string tag = common::text::trim(header.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (tag.rfind("W/", 0) == 0) tag = tag.substr(2);
        if (tag == etag) return true;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return false;
}

}  // namespace

// The extension is lowercased first, so ".TS" finds video/mp2t. The service's table wins over the
// standard one, and an unknown extension gets application/octet-stream.
std::string content_type_for(std::string_view path) {
    auto ext = common::text::ascii_lower(common::paths::split_ext(common::paths::last_component(path)).ext);
    if (auto own = OWN_TYPES.find(ext); own != OWN_TYPES.end()) return own->second;
    if (auto standard = STANDARD_TYPES.find(ext); standard != STANDARD_TYPES.end()) return standard->second;
    return "application/octet-stream";
}

// Allocated once per thread on first use, then reused.
std::vector<char>& file_chunk_buffer() {
    thread_local std::vector<char> buffer(FILE_CHUNK);
    return buffer;
}

FileAnswer plan_file_answer(const FileAsk& ask, const struct stat& info, const FileOptions& options,
                            std::string_view path) {
    FileAnswer answer;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    char tag[80];
    // Quoted hex of the size and the mtime in nanoseconds, so any change of size or mtime changes
    // the tag. A file of 255 bytes modified at 1 s, 0 ns gets "ff-3b9aca00".
    std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ull +
                      static_cast<unsigned long long>(info.st_mtim.tv_nsec));
    const std::string etag = tag;
    const std::string last_modified = http_date(info.st_mtim.tv_sec);
    answer.content_type = options.content_type.empty() ? content_type_for(path) : options.content_type;

    // These validators go out on every answer, 304 and 416 included.
    answer.headers = {{"ETag", etag}, {"Last-Modified", last_modified}, {"Cache-Control", "no-cache"}};
    if (options.ranges) answer.headers.emplace_back("Accept-Ranges", "bytes");

    bool not_modified = false;
    // If-None-Match takes precedence. If-Modified-Since is read only when it is absent and is
    // compared in whole seconds, the resolution of HTTP dates.
    if (ask.if_none_match) {
        not_modified = etag_matches(*ask.if_none_match, etag);
    } else if (ask.if_modified_since) {
        auto since = parse_http_date(*ask.if_modified_since);
        // An unparseable date never yields 304.
        not_modified = since && info.st_mtim.tv_sec <= *since;
    }
    if (not_modified) {
        answer.status = 304;
        return answer;
    }

    // Defaults to the whole file. For an empty file the span is {0, 0}, but the length below comes
    // from size, so it stays 0.
    ByteRange range{0, size == 0 ? 0 : size - 1};
    bool partial = false;
    if (options.ranges && ask.range) {
        // The range holds only while the client's copy is the current one.
        const bool range_applies =
            !ask.if_range || common::text::trim(*ask.if_range) == etag || common::text::trim(*ask.if_range) == last_modified;
        if (range_applies) {
            switch (parse_range(*ask.range, size, range)) {
                case RangeAsk::Unsatisfiable:
                    answer.status = 416;
                    // A 416 carries no body, only the total size.
                    answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                    return answer;
                case RangeAsk::Satisfiable: partial = true; break;
                case RangeAsk::None: break;
            }
        }
    }

    answer.has_body = true;
    answer.start = partial ? range.first : 0;
    // Inclusive bounds, so {800, 999} carries 200 bytes.
    answer.length = partial ? range.last - range.first + 1 : size;
    if (partial) {
        answer.status = 206;
        answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                         std::to_string(range.last) + "/" + std::to_string(size));
    } else {
        answer.status = 200;
    }
    return answer;
}

bool serve_file(const httplib::Request& req, httplib::Response& res, const std::string& path,
                const FileOptions& options) {
    // Shared so that the provider lambda keeps the descriptor for as long as the body streams,
    // after this function has returned.
    auto file = std::make_shared<common::files::Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info{};
    // Directories and other non-regular files are refused before anything is set on the response.
    if (file->fd < 0 || fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;

    auto header = [&req](const char* name) {
        return req.has_header(name) ? std::optional(req.get_header_value(name)) : std::nullopt;
    };
    const FileAsk ask{header("Range"), header("If-Range"), header("If-None-Match"), header("If-Modified-Since")};
    const FileAnswer answer = plan_file_answer(ask, info, options, path);
    // The framework applies ranges on its own; this answer decides them itself.
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (!answer.has_body) return true;
    // The provider's offset counts from the answer's start, so start + offset is the position in
    // the file. pread leaves no shared file position between calls.
    res.set_content_provider(
        static_cast<std::size_t>(answer.length), answer.content_type,
        [file, start = answer.start](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
            std::vector<char>& buffer = file_chunk_buffer();
            // The framework may ask for more than the buffer holds, so each read is capped at
            // FILE_CHUNK.
            ssize_t got =
                ::pread(file->fd, buffer.data(), std::min(want, FILE_CHUNK), static_cast<off_t>(start + offset));
            if (got <= 0) return false;  // the file shrank or failed: end the answer early
            return sink.write(buffer.data(), static_cast<std::size_t>(got));
        });
    return true;
}

namespace {

// Plain prefix text is not enough: root "/a/b" must not contain "/a/bc", so the next character has
// to be '/'. A root that already ends in '/', such as "/", accepts any path with that prefix.
bool within(const std::string& root, const std::string& path) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            (root.back() == '/' || path[root.size()] == '/'));
}

}  // namespace

bool serve_from_folder(const httplib::Request& req, httplib::Response& res, const std::string& folder,
                       const std::string& relative, const FileOptions& options) {
    // A NUL would cut the path when it is passed to the system, so such paths are refused
    // outright, as are empty ones.
    if (relative.empty() || relative.find('\0') != std::string::npos) return false;
    auto root = common::files::real_path(folder);
    // Both sides are resolved, ".." and links included, so the containment check sees where the
    // file really is. That resolved path is also the one that gets served.
    auto target = common::files::real_path(folder + "/" + relative);
    struct stat info{};
    if (!root || !target || !within(*root, *target) || ::stat(target->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    return serve_file(req, res, *target, options);
}

}  // namespace app::service
