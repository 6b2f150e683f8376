// The file extensions the page needs to know, given to it by the service so that the page keeps
// no copy: which files can be lessons (the scanner's VIDEO_EXTS and RESOURCE_EXTS) and which
// resources the page shows in place, and how.
#pragma once

#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace app::service {

// Resource extensions by the view the page shows them in: "pdf" in a frame, "picture" as an
// image, "text" as plain text. Every other resource opens in the system's application.
extern const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> RESOURCE_VIEWS;

// Resources the player offers as subtitles of the video with the same base name.
extern const std::set<std::string, std::less<>> SUBTITLE_EXTS;

// {"video": [...], "resource": [...], "subtitle": [...],
//  "views": {"pdf": [...], "picture": [...], "text": [...]}}, each list in sorted order.
nlohmann::json formats_json();

}  // namespace app::service
