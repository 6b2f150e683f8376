// Walking a course folder into two flat lists: one record per folder below the root and one per
// file that is a video or a resource, tied together by temporary numbers.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/platform.hpp"

namespace scanner {

struct ScannedSection {
    int tmp = 0;                 // 1, 2, 3... in list order; unique within one scan
    std::optional<int> parent;   // tmp of the enclosing folder's section; none directly in the root
    std::string title;           // cleaned folder name (valid UTF-8)
    std::string rel_path;        // names as listed on disk (exact bytes), joined by the separator
    int depth = 0;               // 0 directly in the root
    int sort_order = 0;          // 1-based position among the folder's entries that are not junk
};

struct ScannedLesson {
    std::optional<int> section_tmp;  // none for a file directly in the root
    std::string raw_name;            // the name as listed, extension included (exact bytes)
    std::string title;               // cleaned, module suffix stripped (valid UTF-8)
    std::string rel_path;
    std::string kind;                // "video" or "resource"
    std::string ext;                 // lowercase, with its dot
    int sort_order = 0;
};

struct ScanResult {
    std::vector<ScannedSection> sections;
    std::vector<ScannedLesson> lessons;
};

// Never fails: whatever cannot be read is left out. `os` decides the separator of rel_path and
// how folder keys of the cycle guard fold case.
ScanResult scan(const std::string& root, common::Os os = common::host_os());

}  // namespace scanner
