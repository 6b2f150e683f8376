// Text rules for file and folder names: which files are lessons, which entries are junk,
// natural order, title cleaning and the module-suffix strip. Pure functions of their input.
//
// Names are taken as bytes. Bytes that are not UTF-8 read as U+FFFD, so every title given
// back is valid UTF-8 whatever the name held.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/platform.hpp"

namespace scanner {

extern const std::set<std::string, std::less<>> VIDEO_EXTS;
extern const std::set<std::string, std::less<>> RESOURCE_EXTS;

// "video", "resource", or nothing for an extension (with its dot, any case).
std::optional<std::string> lesson_kind(std::string_view ext);

// The extension of a file name (from the last dot, dot included) in lowercase; empty when the
// name has none.
std::string lower_ext(std::string_view name);

// Entries to ignore: hidden names, system clutter, links and pages saved by browsers, partial
// downloads. Files and folders alike.
bool is_junk(std::string_view name);

// An unbounded whole number, kept as its decimal digits without leading zeros ("0" for zero),
// so that runs of any length compare by value.
struct BigNumber {
    std::string digits;
    friend bool operator==(const BigNumber&, const BigNumber&) = default;
};
int compare(const BigNumber& a, const BigNumber& b);  // <0, 0, >0

// The number a name starts with (after optional white space), in any script's digits.
std::optional<BigNumber> leading_number(std::string_view name);

// Text runs (lowercased, as code points) and number runs, alternating, starting and ending
// with text.
using KeyPart = std::variant<std::u32string, BigNumber>;
using NaturalKey = std::vector<KeyPart>;
NaturalKey natural_key(std::string_view name);
int compare(const NaturalKey& a, const NaturalKey& b);  // <0, 0, >0

// The order of entries in a folder: names that begin with a number (leading_number) first, by
// that number, then by the natural key of the whole name; other names after them, by natural
// key. Given as bytes whose plain byte order is that order, so that a sort computes each key
// once and compares cheaply.
std::string entry_sort_key(std::string_view name);
// The same key appended to `out`, so that many keys can share one buffer.
void append_entry_sort_key(std::string& out, std::string_view name);

// A folder name, or a file name without its extension, as a display title: site watermark,
// index and underscores gone, white space collapsed. Falls back to the trimmed name when the
// cleaning leaves nothing.
std::string clean_title(std::string_view name);
// Drops a trailing " - <module name>" that repeats the title of the lesson's own section.
std::string strip_module_suffix(std::string_view lesson_title, std::string_view section_title);
// The default title of a course made from a folder: its cleaned last component, never empty.
std::string course_title_from_path(std::string_view path, common::Os os = common::host_os());

}  // namespace scanner
