#include "scanner/titles.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>
#include <unordered_map>

#include <unicode/uchar.h>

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

// `s` equals `lower` (lowercase ASCII) when ASCII capitals are lowered.
bool ascii_iequals(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The lowercase of a name as far as comparisons with ASCII texts can tell: of the code points
// beyond ASCII only the Kelvin sign lowers to an ASCII letter (k); capital I with dot above
// lowers to i and a combining dot, and every other one to code points beyond ASCII, for which
// one placeholder byte stands. ASCII capitals are left to the comparison.
std::string ascii_part_of_lowercase(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto d = text::decode_at(name, i);
        i += d.length;
        if (d.code_point < 0x80) out.push_back(static_cast<char>(d.code_point));
        else if (d.code_point == 0x212A) out.push_back('k');
        else if (d.code_point == 0x0130) out.append("i\x80");
        else out.push_back('\x80');
    }
    return out;
}

// Reusable buffers: a scan runs these rules on every entry of a tree, and fresh buffers per
// call would cost more than the rules themselves. One set per thread, since scans run in
// several request threads at once.
struct Scratch {
    std::u32string name, other, work, lowered, lowered_other;
    std::string work_bytes;
    std::vector<std::uint8_t> flags;
};
Scratch& scratch() {
    thread_local Scratch buffers;
    return buffers;
}

// Decodes into `out`; bytes that are not UTF-8 read as U+FFFD.
void decode_into(std::string_view s, std::u32string& out) {
    out.resize(s.size());  // never more code points than bytes
    char32_t* next = out.data();
    for (std::size_t i = 0; i < s.size();) {
        const auto byte = static_cast<unsigned char>(s[i]);
        if (byte < 0x80) {
            *next++ = byte;
            ++i;
            continue;
        }
        const auto d = text::decode_at(s, i);
        *next++ = d.code_point;
        i += d.length;
    }
    out.resize(static_cast<std::size_t>(next - out.data()));
}

std::string encode(std::u32string_view s) {
    std::size_t bytes = 0;
    for (char32_t c : s) bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    std::string out(bytes, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    for (char32_t c : s) {
        if (c < 0x80) {
            *p++ = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<unsigned char>(0xC0 | (c >> 6));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *p++ = static_cast<unsigned char>(0xE0 | (c >> 12));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            *p++ = static_cast<unsigned char>(0xF0 | (c >> 18));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The white-space set, with the ASCII part decided here.
inline bool is_space(char32_t c) {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    return text::is_space(c);
}

// Names that are all ASCII are worked on as bytes, the others as decoded code points; the
// rules below are written once for both.
template <typename C>
using View = std::basic_string_view<C>;
inline char32_t cp(char c) { return static_cast<unsigned char>(c); }
inline char32_t cp(char32_t c) { return c; }

// Final-sigma context: a cased letter before, and none after, skipping case-ignorable code
// points on the way (they may be cased as well; being ignorable comes first).
bool has_cased_letter(std::u32string_view run, std::size_t from, int step) {
    for (std::size_t i = from; i < run.size(); i += static_cast<std::size_t>(step)) {
        const auto c = static_cast<UChar32>(run[i]);
        if (u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE)) continue;
        return u_hasBinaryProperty(c, UCHAR_CASED);
    }
    return false;
}

// Full Unicode lowercase of a whole run into `out`. Outside the root locale's special cases
// the full mapping of a code point is its simple one: only capital I with dot above becomes
// two code points, and only capital sigma depends on its context (final sigma, where the end
// of the run counts as the end of a word).
void lower_into(std::u32string_view run, std::u32string& out) {
    if (std::all_of(run.begin(), run.end(), [](char32_t c) { return c < 0x80; })) {
        out.resize(run.size());
        char32_t* p = out.data();
        for (char32_t c : run) *p++ = c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c;
        return;
    }
    out.resize(2 * run.size());
    char32_t* p = out.data();
    for (std::size_t i = 0; i < run.size(); ++i) {
        const char32_t c = run[i];
        if (c < 0x80) {
            *p++ = c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c;
        } else if (c == 0x0130) {
            *p++ = U'i';
            *p++ = 0x0307;
        } else if (c == 0x03A3) {
            const bool final = has_cased_letter(run, i - 1, -1) && !has_cased_letter(run, i + 1, 1);
            *p++ = final ? 0x03C2 : 0x03C3;
        } else {
            *p++ = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
        }
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
}

std::u32string lower_run(std::u32string_view run) {
    std::u32string out;
    lower_into(run, out);
    return out;
}

std::string lower_utf8(std::string_view s) {
    if (is_ascii(s)) return text::ascii_lower(s);
    Scratch& buffers = scratch();
    decode_into(s, buffers.other);
    lower_into(buffers.other, buffers.lowered_other);
    return encode(buffers.lowered_other);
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

template <typename C>
bool folded_equals(View<C> s, std::size_t at, std::u32string_view literal) {
    if (at + literal.size() > s.size()) return false;
    for (std::size_t k = 0; k < literal.size(); ++k)
        if (fold(cp(s[at + k])) != literal[k]) return false;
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
template <typename C>
std::size_t watermark_start(View<C> s) {
    // Any match ends in a dot and a listed ending, then white space only: most names fail
    // that and need no further look.
    std::size_t end = s.size();
    while (end > 0 && is_space(cp(s[end - 1]))) --end;
    const bool ends_in_site = std::any_of(SITE_ENDINGS.begin(), SITE_ENDINGS.end(), [&](auto e) {
        return end > e.size() && cp(s[end - e.size() - 1]) == U'.' && folded_equals(s, end - e.size(), e);
    });
    if (!ends_in_site) return View<C>::npos;
    const std::size_t n = s.size();
    enum : std::uint8_t { GOOD = 1, LABEL = 2, MARKS = 4 };
    std::vector<std::uint8_t>& flags = scratch().flags;
    flags.assign(n + 1, 0);
    flags[n] = GOOD;
    bool all_space = true;
    auto has = [&](std::size_t i, std::uint8_t f) { return i <= n && (flags[i] & f) != 0; };
    auto ending = [&](std::size_t q) {
        if (q >= n || cp(s[q]) != U'.') return false;
        for (auto e : SITE_ENDINGS)
            if (folded_equals(s, q + 1, e) && has(q + 1 + e.size(), GOOD)) return true;
        return false;
    };
    auto site = [&](std::size_t k) {
        return has(k, LABEL) || (folded_equals(s, k, U"www.") && has(k + 4, LABEL));
    };
    std::size_t start = View<C>::npos;
    for (std::size_t i = n; i-- > 0;) {
        std::uint8_t f = 0;
        const char32_t c = cp(s[i]);
        all_space = all_space && is_space(c);
        if (is_label_char(c) && (ending(i + 1) || has(i + 1, LABEL))) f |= LABEL;
        if (is_mark_separator(c) && (site(i + 1) || has(i + 1, MARKS))) f |= MARKS;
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

template <typename C>
std::size_t skip_spaces(View<C> s, std::size_t i) {
    while (i < s.size() && is_space(cp(s[i]))) ++i;
    return i;
}

// Length of the index match at the start, 0 when there is none. White space, digits and the
// punctuation are disjoint classes, so every greedy run of the first alternative is final; in
// the second, \s+ gives back its last character when the look-ahead meets a digit or the end.
template <typename C>
std::size_t index_length(View<C> s) {
    const std::size_t digits_start = skip_spaces(s, 0);
    std::size_t digits_end = digits_start;
    while (digits_end < s.size() && is_digit(cp(s[digits_end]))) ++digits_end;
    if (digits_end == digits_start) return 0;

    std::size_t i = skip_spaces(s, digits_end);
    std::size_t punct_end = i;
    while (punct_end < s.size() && is_index_punct(cp(s[punct_end]))) ++punct_end;
    if (punct_end > i) return skip_spaces(s, punct_end);

    if (digits_end - digits_start > 2) return 0;
    const std::size_t spaces = i - digits_end;
    if (spaces == 0) return 0;
    if (i < s.size() && !is_digit(cp(s[i]))) return i;
    if (spaces >= 2) return i - 1;
    return 0;
}

// --- entry order as bytes. A text run is its lowercased code points, each plus one in the
// UTF-8 form (whose byte order is code-point order), then a zero byte, so a run that ends
// first sorts first. A number is the count of its digits (four bytes, high first) and then
// its digits without leading zeros, so a longer number sorts after a shorter one.

template <typename C>
std::size_t append_number_bytes(std::string& out, View<C> s, std::size_t i) {
    const std::size_t length_at = out.size();
    out.append(4, '\0');
    const std::size_t digits_at = out.size();
    for (; i < s.size() && is_digit(cp(s[i])); ++i) {
        const int d = digit_value(cp(s[i]));
        if (d == 0 && out.size() == digits_at) continue;
        out.push_back(static_cast<char>('0' + d));
    }
    if (out.size() == digits_at) out.push_back('0');
    const std::size_t count = out.size() - digits_at;
    for (int k = 0; k < 4; ++k)
        out[length_at + static_cast<std::size_t>(k)] = static_cast<char>((count >> (8 * (3 - k))) & 0xFF);
    return i;
}

template <typename C>
void append_text_bytes(std::string& out, View<C> run) {
    if (std::all_of(run.begin(), run.end(), [](C c) { return cp(c) < 0x7F; })) {
        const std::size_t at = out.size();
        out.resize(at + run.size() + 1);  // the zero byte at the end ends the run
        char* p = out.data() + at;
        for (C c : run) {
            const char32_t x = cp(c);
            *p++ = static_cast<char>((x >= U'A' && x <= U'Z' ? x + (U'a' - U'A') : x) + 1);
        }
        return;
    }
    Scratch& buffers = scratch();
    if constexpr (std::is_same_v<C, char32_t>) {
        lower_into(run, buffers.lowered);
    } else {
        buffers.other.assign(run.begin(), run.end());  // ASCII: bytes are code points
        lower_into(buffers.other, buffers.lowered);
    }
    for (char32_t c : buffers.lowered) {
        if (c + 1 < 0x80) out.push_back(static_cast<char>(c + 1));
        else text::append_utf8(out, c + 1);
    }
    out.push_back('\0');
}

template <typename C>
void append_entry_sort_key_of(std::string& key, View<C> s) {
    const std::size_t first = skip_spaces(s, 0);
    const bool numbered = first < s.size() && is_digit(cp(s[first]));
    key.push_back(numbered ? '\0' : '\1');
    if (numbered) append_number_bytes(key, s, first);
    for (std::size_t i = 0;;) {
        const std::size_t start = i;
        while (i < s.size() && !is_digit(cp(s[i]))) ++i;
        append_text_bytes(key, s.substr(start, i - start));
        if (i == s.size()) break;
        i = append_number_bytes(key, s, i);
    }
}

bool is_title_trim(char32_t c) {
    return c == U' ' || c == U'-' || c == 0x2013 || c == 0x2014 || c == U'_' || c == U'.' ||
           c == U'\t';
}

bool is_suffix_trim(char32_t c) { return c == U' ' || c == U'-' || c == 0x2013 || c == 0x2014; }

template <typename C, typename Pred>
View<C> trim_by(View<C> s, Pred pred) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && pred(cp(s[begin]))) ++begin;
    while (end > begin && pred(cp(s[end - 1]))) --end;
    return s.substr(begin, end - begin);
}

std::string to_utf8(View<char> ascii) { return std::string(ascii); }
std::string to_utf8(View<char32_t> text) { return encode(text); }

template <typename C>
std::basic_string<C>& work_buffer();
template <>
std::basic_string<char>& work_buffer<char>() { return scratch().work_bytes; }
template <>
std::basic_string<char32_t>& work_buffer<char32_t>() { return scratch().work; }

template <typename C>
std::string clean_title_of(const View<C> original) {
    View<C> s = original;
    if (std::size_t mark = watermark_start(s); mark != View<C>::npos) s = s.substr(0, mark);
    s.remove_prefix(index_length(s));

    // Underscores are spaces; every run of white space becomes one space.
    std::basic_string<C>& collapsed = work_buffer<C>();
    collapsed.resize(s.size());
    C* next = collapsed.data();
    bool in_space = false;
    for (C c : s) {
        if (cp(c) == U'_' || is_space(cp(c))) {
            if (!in_space) *next++ = static_cast<C>(' ');
            in_space = true;
        } else {
            *next++ = c;
            in_space = false;
        }
    }
    collapsed.resize(static_cast<std::size_t>(next - collapsed.data()));

    const View<C> title = trim_by(View<C>(collapsed), is_title_trim);
    if (!title.empty()) return to_utf8(title);
    return to_utf8(trim_by(original, [](char32_t c) { return is_space(c); }));
}

bool starts_with(std::u32string_view s, std::u32string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<std::string> lesson_kind(std::string_view ext) {
    // One hash look-up instead of two tree searches: this runs for every file of a scan.
    static const std::unordered_map<std::string_view, std::string_view> kinds = [] {
        std::unordered_map<std::string_view, std::string_view> table;
        for (const auto& e : VIDEO_EXTS) table.emplace(e, "video");
        for (const auto& e : RESOURCE_EXTS) table.emplace(e, "resource");
        return table;
    }();
    // Listed extensions have at most seven characters of at most three bytes each as written.
    if (ext.size() > 21) return std::nullopt;
    const std::string lowered = lower_utf8(ext);
    const auto found = kinds.find(lowered);
    if (found == kinds.end()) return std::nullopt;
    return std::string(found->second);
}

std::string lower_ext(std::string_view name) {
    return lower_utf8(common::paths::split_ext(name).ext);
}

bool is_junk(std::string_view name) {
    if (name.empty() || name.front() == '.') return true;
    static constexpr std::array<std::string_view, 3> names = {"thumbs.db", "desktop.ini", "__macosx"};
    static constexpr std::array<std::string_view, 8> endings = {
        ".url", ".lnk", ".html", ".htm", ".webloc", ".part", ".tmp", ".ds_store"};
    constexpr std::size_t longest = 11;  // "desktop.ini"

    std::string folded;
    std::string_view subject = name;  // what the comparisons look at
    bool may_be_named = true;
    if (name.size() > longest && is_ascii(name.substr(name.size() - longest))) {
        // Only the last bytes can meet an ending, and a name with more code points than any
        // junk name is none of them.
        subject = name.substr(name.size() - longest);
        may_be_named = false;
    } else if (!is_ascii(name)) {
        folded = ascii_part_of_lowercase(name);
        subject = folded;
    }
    auto equals = [&](std::string_view n) { return ascii_iequals(subject, n); };
    auto ends_with = [&](std::string_view e) {
        return subject.size() >= e.size() && ascii_iequals(subject.substr(subject.size() - e.size()), e);
    };
    return (may_be_named && std::any_of(names.begin(), names.end(), equals)) ||
           std::any_of(endings.begin(), endings.end(), ends_with);
}

int compare(const BigNumber& a, const BigNumber& b) {
    if (a.digits.size() != b.digits.size()) return a.digits.size() < b.digits.size() ? -1 : 1;
    int c = a.digits.compare(b.digits);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::optional<BigNumber> leading_number(std::string_view name) {
    std::u32string& s = scratch().name;
    decode_into(name, s);
    const std::size_t i = skip_spaces(std::u32string_view(s), 0);
    if (i == s.size() || !is_digit(s[i])) return std::nullopt;
    BigNumber number;
    read_number(s, i, number);
    return number;
}

NaturalKey natural_key(std::string_view name) {
    std::u32string& s = scratch().name;
    decode_into(name, s);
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

std::string entry_sort_key(std::string_view name) {
    std::string key;
    append_entry_sort_key(key, name);
    return key;
}

void append_entry_sort_key(std::string& key, std::string_view name) {
    if (is_ascii(name)) return append_entry_sort_key_of(key, name);
    std::u32string& s = scratch().name;
    decode_into(name, s);
    append_entry_sort_key_of(key, std::u32string_view(s));
}

std::string clean_title(std::string_view name) {
    if (is_ascii(name)) return clean_title_of(name);
    std::u32string& s = scratch().name;
    decode_into(name, s);
    return clean_title_of(std::u32string_view(s));
}

std::string strip_module_suffix(std::string_view lesson_title, std::string_view section_title) {
    if (section_title.empty() || lesson_title.find(" - ") == std::string_view::npos)
        return std::string(lesson_title);
    static constexpr std::u32string_view separator = U" - ";
    Scratch& buffers = scratch();
    std::u32string& lesson = buffers.name;
    decode_into(lesson_title, lesson);
    const std::size_t split = lesson.rfind(separator);
    if (split == std::u32string::npos || split == 0) return std::string(lesson_title);

    const std::u32string_view head = std::u32string_view(lesson).substr(0, split);
    std::u32string& tail = buffers.lowered;
    lower_into(std::u32string_view(lesson).substr(split + separator.size()), tail);
    decode_into(section_title, buffers.other);
    std::u32string& section = buffers.lowered_other;
    lower_into(buffers.other, section);
    const std::size_t probe = std::min<std::size_t>(8, section.size());
    if (probe >= 4 && (starts_with(tail, std::u32string_view(section).substr(0, probe)) ||
                       starts_with(section, std::u32string_view(tail).substr(0, probe))))
        return encode(trim_by(head, is_suffix_trim));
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
