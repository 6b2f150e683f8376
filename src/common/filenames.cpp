/*
 * Turns arbitrary text into file and folder names that all three systems accept, and measures
 * length in the units of the target system: UTF-16 units on Windows and UTF-8 bytes elsewhere.
 * Every edit works on decoded code points, and the result is encoded back to UTF-8 at the end.
 * safe_filename cleans the extension by itself and passes the base to the shared cleaner with the
 * extension's units taken out of the budget. unique_path checks the folder with lstat and tries "
 * (n)" names from numbered_name until one is free.
 */
#include "common/filenames.hpp"

#include <sys/stat.h>

#include <set>

#include "common/paths.hpp"
#include "common/text.hpp"

namespace common::filenames {

namespace {

// Covers control characters below 0x20 and the nine characters that Windows forbids in names.
bool is_reserved_char(char32_t c) {
    return c < 0x20 || std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos;
}

// Expects the part before the first dot, already lowered. The sets com1..com9 and lpt1..lpt9 are
// built once, on the first call.
bool is_reserved_device_name(const std::u32string& lowered) {
    static const std::set<std::u32string> names = [] {
        std::set<std::u32string> all{U"aux", U"con", U"nul", U"prn", U"clock$"};
        for (char32_t digit = U'1'; digit <= U'9'; ++digit) {
            all.insert(std::u32string(U"com") + digit);
            all.insert(std::u32string(U"lpt") + digit);
        }
        return all;
    }();
    return names.count(lowered) > 0;
}

void drop_trailing_dots_and_blanks(std::u32string& name) {
    while (!name.empty() && (name.back() == U'.' || name.back() == U' ')) name.pop_back();
}

}  // namespace

namespace {

// For example, U+1F600 counts 2 on Windows and 4 elsewhere, and "é" counts 1 and 2.
std::size_t units_of(char32_t c, Os os) {
    if (is_windows(os)) return c >= 0x10000 ? 2 : 1;  // a surrogate pair past the BMP
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Cuts the name to its longest head that one name on `os` can hold in `budget` units.
void fit_units(std::u32string& name, std::size_t budget, Os os) {
    // Cuts only between code points, so no surrogate pair or UTF-8 sequence is split. With a
    // budget of 4 on Linux, "aéé" runs 1, 3, 5 and is cut to "aé".
    std::size_t used = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        used += units_of(name[i], os);
        if (used > budget) {
            name.resize(i);
            return;
        }
    }
}

// safe_name within `budget` units on `os`.
std::string safe_name_within(const std::optional<std::string>& name, std::size_t limit, std::size_t budget,
                             Os os) {
    std::u32string safe = text::decode(name.value_or(""));
    // Replaced before trimming, so a tab or line break at either end stays visible as "_".
    for (char32_t& c : safe)
        if (is_reserved_char(c)) c = U'_';
    safe = text::trim(safe);
    // The limit counts code points, while the unit budget below counts the system's units.
    if (safe.size() > limit) safe.resize(limit);
    // One unit is kept for the "_" that a reserved device name gets in front.
    fit_units(safe, budget > 0 ? budget - 1 : 0, os);
    // Trimmed again because the cut can leave a blank at the new end.
    safe = text::trim(safe);
    drop_trailing_dots_and_blanks(safe);
    // "Nul.txt" checks "nul" and becomes "_Nul.txt".
    if (is_reserved_device_name(text::lower(std::u32string_view(safe).substr(0, safe.find(U'.')))))
        safe.insert(safe.begin(), U'_');
    if (safe.empty()) return DEFAULT_NAME;
    return text::encode(safe);
}

}  // namespace

std::size_t name_units(std::string_view utf8, Os os) {
    std::size_t units = 0;
    for (char32_t c : text::decode(utf8)) units += units_of(c, os);
    return units;
}

std::string safe_name(const std::optional<std::string>& name, std::size_t limit, Os os) {
    return safe_name_within(name, limit, MAX_NAME_UNITS, os);
}

std::string safe_filename(const std::optional<std::string>& name, std::size_t limit, Os os) {
    const std::string whole = name.value_or("");
    const auto [base, ext] = paths::split_ext(paths::last_component(whole));
    std::u32string clean_ext;
    for (char32_t c : text::decode(ext))
        if (!is_reserved_char(c)) clean_ext.push_back(c);
    // Twelve code points, the dot included.
    if (clean_ext.size() > 12) clean_ext.resize(12);
    // With a limit of 90 and ".mp4", the base may keep 86 code points.
    const std::size_t base_limit = limit > clean_ext.size() ? limit - clean_ext.size() : 0;
    // Twelve code points take at most 48 units, so this subtraction cannot go below zero.
    const std::size_t base_budget = MAX_NAME_UNITS - name_units(text::encode(clean_ext), os);
    std::u32string safe = text::decode(safe_name_within(std::string(base), base_limit, base_budget, os)) + clean_ext;
    // Runs again because an extension of just "." would leave the name ending in a dot, so "a."
    // becomes "a".
    drop_trailing_dots_and_blanks(safe);
    return text::encode(safe);
}

namespace {

// Uses lstat, so a link whose target is missing still counts as a taken name.
bool entry_exists(const std::string& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

// With counter 3 and ".mp4", the suffix " (3).mp4" is 8 units, so the head keeps at most 247.
std::string numbered_name(std::string_view base, int counter, std::string_view ext, Os os) {
    const std::string suffix = " (" + std::to_string(counter) + ")" + std::string(ext);
    const std::size_t suffix_units = name_units(suffix, os);
    std::u32string head = text::decode(base);
    fit_units(head, MAX_NAME_UNITS > suffix_units ? MAX_NAME_UNITS - suffix_units : 0, os);
    return text::encode(head) + suffix;
}

// Returns only the name, not the joined path. The loop stops at the first free counter.
std::string unique_path(const std::string& folder, const std::string& name, Os os) {
    if (!entry_exists(paths::join(folder, name))) return name;
    const auto [base, ext] = paths::split_ext(name);
    for (int counter = 1;; ++counter) {
        std::string candidate = numbered_name(base, counter, ext, os);
        if (!entry_exists(paths::join(folder, candidate))) return candidate;
    }
}

}  // namespace common::filenames
