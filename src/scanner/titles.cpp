#include "scanner/titles.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/paths.hpp"
#include "common/text.hpp"

namespace scanner {

namespace text = common::text;

const std::set<std::string, std::less<>> VIDEO_EXTS = {
    ".3gp", ".avi", ".flv", ".m4v", ".mkv", ".mov", ".mp4", ".mpeg", ".mpg", ".ts", ".webm", ".wmv",
};

const std::set<std::string, std::less<>> RESOURCE_EXTS = {
    ".7z",  ".aep", ".csv", ".doc",  ".docx", ".epub",   ".gif", ".jpeg", ".jpg",
    ".key", ".md",  ".pdf", ".png",  ".ppt",  ".pptx",   ".prproj", ".psd", ".rar",
    ".rtf", ".srt", ".txt", ".vtt",  ".xls",  ".xlsx",   ".zip",
};

namespace {

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Full Unicode lowercase of a whole run. Almost every name is ASCII, where the mapping is the
// plain one and ICU is not needed.
std::u32string lower_run(std::u32string_view run) {
    if (std::all_of(run.begin(), run.end(), [](char32_t c) { return c < 0x80; })) {
        std::u32string out(run);
        for (char32_t& c : out)
            if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
        return out;
    }
    return text::lower(run);
}

std::string lower_utf8(std::string_view s) {
    return is_ascii(s) ? text::ascii_lower(s) : text::lower(s);
}

bool is_digit(char32_t c) {
    if (c < 0x80) return c >= U'0' && c <= U'9';
    return text::decimal_digit_value(c).has_value();
}

int digit_value(char32_t c) {
    if (c < 0x80) return static_cast<int>(c - U'0');
    return *text::decimal_digit_value(c);
}

// Reads the run of decimal digits starting at `i` (which must be a digit) into `number`;
// returns where the run ends.
std::size_t read_number(std::u32string_view s, std::size_t i, BigNumber& number) {
    number.digits.clear();
    for (; i < s.size() && is_digit(s[i]); ++i) {
        int d = digit_value(s[i]);
        if (d == 0 && number.digits.empty()) continue;
        number.digits.push_back(static_cast<char>('0' + d));
    }
    if (number.digits.empty()) number.digits = "0";
    return i;
}

// --- the site watermark: (?:[ _\-]+(?:www\.)?[a-z0-9\-]+\.(?:com|net|org|io|co|tv|me))+\s*$,
// case-insensitive.

// Simple case folding into a to z: ASCII capitals and the four other letters that fold there.
char32_t fold(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + (U'a' - U'A');
    switch (c) {
        case 0x212A: return U'k';  // Kelvin sign
        case 0x0130: return U'i';  // capital I with dot above
        case 0x0131: return U'i';  // dotless i
        case 0x017F: return U's';  // long s
        default: return c;
    }
}

bool is_mark_separator(char32_t c) { return c == U' ' || c == U'_' || c == U'-'; }

bool is_label_char(char32_t c) {
    char32_t f = fold(c);
    return (f >= U'a' && f <= U'z') || (f >= U'0' && f <= U'9') || f == U'-';
}

bool folded_equals(std::u32string_view s, std::size_t at, std::u32string_view literal) {
    if (at + literal.size() > s.size()) return false;
    for (std::size_t k = 0; k < literal.size(); ++k)
        if (fold(s[at + k]) != literal[k]) return false;
    return true;
}

constexpr std::array<std::u32string_view, 7> SITE_ENDINGS = {U"com", U"net", U"org", U"io",
                                                             U"co",  U"tv",  U"me"};

// Where the watermark starts, or npos. A regular-expression search would take the leftmost
// start from which the pattern reaches the end of the text; since the pattern ends in \s*$,
// every match runs to the end, so only the set of such starts matters and it can be decided
// for all positions at once, from the right:
//   good(i):  s[i..] is white space only, or a run of marks followed by white space only
//   ending(q): s[q] is a dot followed by a listed ending, then good
//   label(p): a label run starts at p and is followed by ending
//   site(k):  label(k), or "www." at k followed by label
//   marks(i): a separator run starts at i and is followed by site
std::size_t watermark_start(std::u32string_view s) {
    if (s.find(U'.') == std::u32string_view::npos) return std::u32string_view::npos;
    const std::size_t n = s.size();
    enum : std::uint8_t { GOOD = 1, LABEL = 2, MARKS = 4 };
    std::vector<std::uint8_t> flags(n + 1, 0);
    flags[n] = GOOD;
    bool all_space = true;
    auto has = [&](std::size_t i, std::uint8_t f) { return i <= n && (flags[i] & f) != 0; };
    auto ending = [&](std::size_t q) {
        if (q >= n || s[q] != U'.') return false;
        for (auto e : SITE_ENDINGS)
            if (folded_equals(s, q + 1, e) && has(q + 1 + e.size(), GOOD)) return true;
        return false;
    };
    auto site = [&](std::size_t k) {
        return has(k, LABEL) || (folded_equals(s, k, U"www.") && has(k + 4, LABEL));
    };
    std::size_t start = std::u32string_view::npos;
    for (std::size_t i = n; i-- > 0;) {
        std::uint8_t f = 0;
        all_space = all_space && text::is_space(s[i]);
        if (is_label_char(s[i]) && (ending(i + 1) || has(i + 1, LABEL))) f |= LABEL;
        if (is_mark_separator(s[i]) && (site(i + 1) || has(i + 1, MARKS))) f |= MARKS;
        if (all_space || (f & MARKS)) f |= GOOD;
        flags[i] = f;
        if (f & MARKS) start = i;
    }
    return start;
}

// --- the index: ^\s*\d+\s*[-._)\]:]+\s*|^\s*\d{1,2}\s+(?=\D)

bool is_index_punct(char32_t c) {
    return c == U'-' || c == U'.' || c == U'_' || c == U')' || c == U']' || c == U':';
}

std::size_t skip_spaces(std::u32string_view s, std::size_t i) {
    while (i < s.size() && text::is_space(s[i])) ++i;
    return i;
}

// Length of the index match at the start, 0 when there is none. White space, digits and the
// punctuation are disjoint classes, so every greedy run of the first alternative is final; in
// the second, \s+ gives back its last character when the look-ahead meets a digit or the end.
std::size_t index_length(std::u32string_view s) {
    const std::size_t digits_start = skip_spaces(s, 0);
    std::size_t digits_end = digits_start;
    while (digits_end < s.size() && is_digit(s[digits_end])) ++digits_end;
    if (digits_end == digits_start) return 0;

    std::size_t i = skip_spaces(s, digits_end);
    std::size_t punct_end = i;
    while (punct_end < s.size() && is_index_punct(s[punct_end])) ++punct_end;
    if (punct_end > i) return skip_spaces(s, punct_end);

    if (digits_end - digits_start > 2) return 0;
    const std::size_t spaces = i - digits_end;
    if (spaces == 0) return 0;
    if (i < s.size() && !is_digit(s[i])) return i;
    if (spaces >= 2) return i - 1;
    return 0;
}

bool is_title_trim(char32_t c) {
    return c == U' ' || c == U'-' || c == 0x2013 || c == 0x2014 || c == U'_' || c == U'.' ||
           c == U'\t';
}

bool is_suffix_trim(char32_t c) { return c == U' ' || c == U'-' || c == 0x2013 || c == 0x2014; }

template <typename Pred>
std::u32string_view trim_by(std::u32string_view s, Pred pred) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && pred(s[begin])) ++begin;
    while (end > begin && pred(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

bool starts_with(std::u32string_view s, std::u32string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<std::string> lesson_kind(std::string_view ext) {
    std::string lowered = lower_utf8(ext);
    if (VIDEO_EXTS.contains(lowered)) return "video";
    if (RESOURCE_EXTS.contains(lowered)) return "resource";
    return std::nullopt;
}

std::string lower_ext(std::string_view name) {
    return lower_utf8(common::paths::split_ext(name).ext);
}

bool is_junk(std::string_view name) {
    if (name.empty() || name.front() == '.') return true;
    const std::string lowered = lower_utf8(name);
    static constexpr std::array<std::string_view, 3> names = {"thumbs.db", "desktop.ini", "__macosx"};
    static constexpr std::array<std::string_view, 8> endings = {
        ".url", ".lnk", ".html", ".htm", ".webloc", ".part", ".tmp", ".ds_store"};
    if (std::find(names.begin(), names.end(), lowered) != names.end()) return true;
    return std::any_of(endings.begin(), endings.end(),
                       [&](std::string_view e) { return lowered.ends_with(e); });
}

int compare(const BigNumber& a, const BigNumber& b) {
    if (a.digits.size() != b.digits.size()) return a.digits.size() < b.digits.size() ? -1 : 1;
    int c = a.digits.compare(b.digits);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::optional<BigNumber> leading_number(std::string_view name) {
    const std::u32string s = text::decode(name);
    const std::size_t i = skip_spaces(s, 0);
    if (i == s.size() || !is_digit(s[i])) return std::nullopt;
    BigNumber number;
    read_number(s, i, number);
    return number;
}

NaturalKey natural_key(std::string_view name) {
    const std::u32string s = text::decode(name);
    NaturalKey key;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        while (i < s.size() && !is_digit(s[i])) ++i;
        key.emplace_back(lower_run(std::u32string_view(s).substr(start, i - start)));
        if (i == s.size()) break;
        BigNumber number;
        i = read_number(s, i, number);
        key.emplace_back(std::move(number));
    }
    return key;
}

int compare(const NaturalKey& a, const NaturalKey& b) {
    const std::size_t common_size = std::min(a.size(), b.size());
    for (std::size_t k = 0; k < common_size; ++k) {
        // Keys from natural_key alternate alike, so the kinds always agree; should they not,
        // order text before number to stay a strict weak order.
        if (a[k].index() != b[k].index()) return a[k].index() < b[k].index() ? -1 : 1;
        int c;
        if (const auto* ta = std::get_if<std::u32string>(&a[k])) {
            const auto& tb = std::get<std::u32string>(b[k]);
            int raw = ta->compare(tb);
            c = raw < 0 ? -1 : (raw > 0 ? 1 : 0);
        } else {
            c = compare(std::get<BigNumber>(a[k]), std::get<BigNumber>(b[k]));
        }
        if (c != 0) return c;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::string clean_title(std::string_view name) {
    const std::u32string original = text::decode(name);
    std::u32string_view s = original;

    if (std::size_t mark = watermark_start(s); mark != std::u32string_view::npos) s = s.substr(0, mark);
    s.remove_prefix(index_length(s));

    // Underscores are spaces; every run of white space becomes one space.
    std::u32string collapsed;
    collapsed.reserve(s.size());
    bool in_space = false;
    for (char32_t c : s) {
        if (c == U'_' || text::is_space(c)) {
            if (!in_space) collapsed.push_back(U' ');
            in_space = true;
        } else {
            collapsed.push_back(c);
            in_space = false;
        }
    }

    std::u32string_view title = trim_by(collapsed, is_title_trim);
    if (!title.empty()) return text::encode(title);
    return text::encode(text::trim(original));
}

std::string strip_module_suffix(std::string_view lesson_title, std::string_view section_title) {
    static constexpr std::u32string_view separator = U" - ";
    if (section_title.empty()) return std::string(lesson_title);
    const std::u32string lesson = text::decode(lesson_title);
    const std::size_t split = lesson.rfind(separator);
    if (split == std::u32string::npos || split == 0) return std::string(lesson_title);

    const std::u32string_view head = std::u32string_view(lesson).substr(0, split);
    const std::u32string tail = lower_run(std::u32string_view(lesson).substr(split + separator.size()));
    const std::u32string section = lower_run(text::decode(section_title));
    const std::size_t probe = std::min<std::size_t>(8, section.size());
    if (probe >= 4 && (starts_with(tail, std::u32string_view(section).substr(0, probe)) ||
                       starts_with(section, std::u32string_view(tail).substr(0, probe))))
        return text::encode(trim_by(head, is_suffix_trim));
    return std::string(lesson_title);
}

std::string course_title_from_path(std::string_view path, common::Os os) {
    const std::string normal = common::paths::normalize(path, os);
    std::string_view last = common::paths::last_component(normal, os);
    // A drive prefix ("C:" or "C:name") is not part of the last component.
    if (common::is_windows(os) && last.data() == normal.data() && normal.size() >= 2 && normal[1] == ':')
        last.remove_prefix(2);
    std::string title = clean_title(last);
    return title.empty() ? "Untitled course" : title;
}

}  // namespace scanner
