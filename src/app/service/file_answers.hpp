// File answers: content types by extension, and streaming a file from disk with validators,
// conditional requests and byte ranges.
#pragma once

#include <string>
#include <string_view>

#include "app/service/http.hpp"

namespace app::service {

// The content type of a served file by its extension, compared without regard to case.
std::string content_type_for(std::string_view path);

struct FileOptions {
    bool ranges = true;                 // honour Range and If-Range
    std::string content_type;           // empty: by extension
};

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
