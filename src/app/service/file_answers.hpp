// File answers: content types by extension, and streaming a file from disk with validators,
// conditional requests and byte ranges.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/service/http.hpp"

namespace app::service {

// The content type of a served file by its extension, compared without regard to case.
std::string content_type_for(std::string_view path);

struct FileOptions {
    bool ranges = true;                 // honour Range and If-Range
    std::string content_type;           // empty: by extension
};

// The request headers that decide a file answer, each the first value sent, or nothing.
struct FileAsk {
    std::optional<std::string> range, if_range, if_none_match, if_modified_since;
};

// What a file answer is, before anything is written: its status, its headers other than the
// framing ones (Content-Type, Content-Length, connection), and the part of the file it carries.
struct FileAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    bool has_body = false;  // 200 and 206 carry bytes start..start+length of the file
    std::uint64_t start = 0, length = 0;
};

// The file answer's rules in one place, for the framework's answers and the connection's own
// media answers alike: validators, conditional requests and byte ranges for the file whose
// status is `info` and whose name (for its content type) is `path`.
FileAnswer plan_file_answer(const FileAsk& ask, const struct stat& info, const FileOptions& options,
                            std::string_view path);

// Bytes a file answer reads and writes at a time.
inline constexpr std::size_t FILE_CHUNK = 256 * 1024;
// The calling thread's buffer of FILE_CHUNK bytes for file answers. One per connection thread,
// reused by every chunk of every answer: a fresh block of this size would be mapped and faulted
// in page by page each time.
std::vector<char>& file_chunk_buffer();

// Answers the file at `path` (which must name a regular file): 200 with the whole file, 206 with
// one requested range, 416 for a range past its end, 304 when the client's copy is current.
// The file is read in chunks as the connection takes them, never whole. False when the file
// cannot be opened (nothing is answered then).
bool serve_file(const httplib::Request& req, httplib::Response& res, const std::string& path,
                const FileOptions& options = {});

// Answers the file at `relative` inside `folder`, never anything outside it, whether the path
// climbs out with ".." or a link inside points elsewhere. False when there is no such file.
bool serve_from_folder(const httplib::Request& req, httplib::Response& res, const std::string& folder,
                       const std::string& relative, const FileOptions& options = {});

}  // namespace app::service
