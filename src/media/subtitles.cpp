#include "media/subtitles.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/text.hpp"

namespace media {

namespace {

// ---- Encodings ----

// A code point as UTF-8; one that UTF-8 cannot carry (a lone surrogate) becomes U+FFFD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    common::text::append_utf8(out, cp);
}

// Windows-1252's letters in 0x80..0x9F; its five unassigned bytes read as the C1 controls of
// the same value (as browsers do), which the text cleaning then drops.
constexpr std::array<char16_t, 32> CP1252_HIGH = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string cp1252_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 && c <= 0x9F) append_utf8(out, CP1252_HIGH[c - 0x80]);
        else append_utf8(out, c);
    }
    return out;
}

std::string utf16_to_utf8(std::string_view bytes, bool little_endian) {
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](std::size_t i) -> char16_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
    };
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const char16_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        append_utf8(out, u);  // a lone surrogate becomes U+FFFD
    }
    return out;
}

// ---- Lines and small text helpers ----

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(begin, i - begin));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        begin = i + 1;
    }
    if (begin < text.size()) lines.push_back(text.substr(begin));
    return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(s[i]) != lower(prefix[i])) return false;
    return true;
}

bool equals_nocase(std::string_view a, std::string_view b) { return a.size() == b.size() && starts_with_nocase(a, b); }

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Digits as a number; nothing when empty, not all digits, or longer than `max_digits`.
std::optional<std::int64_t> read_digits(std::string_view s, std::size_t max_digits) {
    if (s.empty() || s.size() > max_digits || !all_digits(s)) return std::nullopt;
    std::int64_t n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            parts.push_back(s.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    return parts;
}

// ---- Markup ----

// Named and numeric character references that subtitle files use.
std::optional<std::pair<char32_t, std::size_t>> read_reference(std::string_view s) {
    // s starts with '&'
    const std::size_t semi = s.find(';');
    if (semi == std::string_view::npos || semi < 2 || semi > 10) return std::nullopt;
    const std::string_view name = s.substr(1, semi - 1);
    static constexpr std::pair<std::string_view, char32_t> NAMED[] = {
        {"amp", U'&'},     {"lt", U'<'},      {"gt", U'>'},      {"quot", U'"'},
        {"apos", U'\''},   {"nbsp", U' '},    {"lrm", 0x200E},   {"rlm", 0x200F}};
    for (auto [known, cp] : NAMED)
        if (name == known) return std::pair{cp, semi + 1};
    if (name[0] != '#') return std::nullopt;
    char32_t cp = 0;
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        int v = -1;
        if (is_digit(c)) v = c - '0';
        else if (hex && lower(c) >= 'a' && lower(c) <= 'f') v = lower(c) - 'a' + 10;
        if (v < 0) return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
        if (cp > 0x10FFFF) return std::nullopt;
    }
    return std::pair{cp, semi + 1};
}

// An HTML-like tag starts with "<" and a letter, "/" or digit (WebVTT's inline timestamps).
bool opens_tag(std::string_view s, std::size_t i) {
    if (s[i] != '<' || i + 1 >= s.size()) return false;
    const char next = s[i + 1];
    return next == '/' || is_digit(next) || (lower(next) >= 'a' && lower(next) <= 'z');
}

// Whether an ASS override block switches drawing mode on ("\p1") or off ("\p0"); drawing
// commands are shapes, not words.
std::optional<bool> drawing_switch(std::string_view block) {
    std::optional<bool> drawing;
    for (std::size_t i = 0; i + 2 < block.size(); ++i) {
        if (block[i] != '\\' || block[i + 1] != 'p' || !is_digit(block[i + 2])) continue;
        drawing = block[i + 2] != '0';
    }
    return drawing;
}

std::string clean_text(std::string_view text, bool ass) {
    std::string out;
    out.reserve(text.size());
    bool drawing = false;
    bool pending_space = false;
    auto put_space = [&] { pending_space = !out.empty(); };
    auto put = [&](std::string_view piece) {
        if (drawing) return;
        if (pending_space) out += ' ';
        pending_space = false;
        out += piece;
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '{') {
            const std::size_t close = text.find('}', i);
            // In ASS every brace block is an override or a comment; elsewhere only "{\...}" is
            // the override tag that SubRip files carry over from ASS.
            if (close != std::string_view::npos && (ass || (i + 1 < text.size() && text[i + 1] == '\\'))) {
                if (auto d = drawing_switch(text.substr(i, close - i))) drawing = *d;
                i = close + 1;
                continue;
            }
        }
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == 'N' || text[i + 1] == 'n' || text[i + 1] == 'h')) {
            put_space();
            i += 2;
            continue;
        }
        if (opens_tag(text, i)) {
            const std::size_t close = text.find('>', i);
            if (close != std::string_view::npos) {
                // A line break tag must not join the words on either side of it.
                if (starts_with_nocase(text.substr(i + 1), "br")) put_space();
                i = close + 1;
                continue;
            }
        }
        if (c == '&') {
            if (auto ref = read_reference(text.substr(i))) {
                std::string piece;
                append_utf8(piece, ref->first);
                if (ref->first == U' ' || ref->first < 0x20) put_space();
                else put(piece);
                i += ref->second;
                continue;
            }
        }
        const auto uc = static_cast<unsigned char>(c);
        if (uc < 0x20 || uc == 0x7F) {
            put_space();
            ++i;
            continue;
        }
        // C1 controls (U+0080..U+009F, two bytes in UTF-8) are left overs of a wrong encoding.
        if (uc == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            i += 2;
            continue;
        }
        if (c == ' ') {
            put_space();
            ++i;
            continue;
        }
        put(text.substr(i, 1));
        ++i;
    }
    return out;
}

// ---- Formats ----

struct Timing {
    double start;
    double end;
};

// "start --> end [settings]": the settings of WebVTT (and the coordinates some SubRip files
// carry) after the end time are ignored.
std::optional<Timing> read_timing_line(std::string_view line) {
    const std::size_t arrow = line.find("-->");
    if (arrow == std::string_view::npos) return std::nullopt;
    auto start = read_cue_time(trim(line.substr(0, arrow)));
    std::string_view rest = trim(line.substr(arrow + 3));
    std::size_t stop = 0;
    while (stop < rest.size() && !is_blank(rest[stop])) ++stop;
    auto end = read_cue_time(rest.substr(0, stop));
    if (!start || !end) return std::nullopt;
    return Timing{*start, *end};
}

void add_cue(std::vector<SubtitleCue>& cues, Timing timing, std::string text) {
    if (text.empty()) return;
    cues.push_back({timing.start, std::max(timing.start, timing.end), std::move(text)});
}

// SubRip and WebVTT share their cue shape: an optional identifier, a timing line, text lines
// up to a blank line. A timing line also ends the cue before it, so a file that lost its blank
// lines still parses; the cue number that then sits at the end of the text is dropped.
// Headers and WebVTT's NOTE, STYLE and REGION blocks have no timing line and are skipped.
std::vector<SubtitleCue> parse_timed_blocks(const std::vector<std::string_view>& lines) {
    std::vector<SubtitleCue> cues;
    std::optional<Timing> timing;
    std::vector<std::string_view> text;
    auto finish = [&] {
        if (!timing) return;
        std::string joined;
        for (auto line : text) {
            if (!joined.empty()) joined += '\n';
            joined += line;
        }
        add_cue(cues, *timing, clean_text(joined, false));
        timing.reset();
        text.clear();
    };
    for (auto line : lines) {
        if (auto next = read_timing_line(line)) {
            if (timing && !text.empty() && all_digits(trim(text.back()))) text.pop_back();
            finish();
            timing = next;
        } else if (timing) {
            if (trim(line).empty()) finish();
            else text.push_back(line);
        }
    }
    finish();
    return cues;
}

// ASS/SSA: the [Events] section's Dialogue lines, read by the section's Format line (the text
// field is the last one and may hold commas).
std::vector<SubtitleCue> parse_ass(const std::vector<std::string_view>& lines) {
    std::vector<SubtitleCue> cues;
    bool in_events = false;
    std::vector<std::string> format = {"layer", "start", "end", "style", "name", "marginl", "marginr", "marginv", "effect", "text"};
    for (auto raw : lines) {
        const std::string_view line = trim(raw);
        if (!line.empty() && line.front() == '[') {
            in_events = equals_nocase(line, "[events]");
            continue;
        }
        if (!in_events) continue;
        if (starts_with_nocase(line, "format:")) {
            format.clear();
            for (auto field : split(line.substr(7), ',')) {
                std::string name;
                for (char c : trim(field)) name += lower(c);
                format.push_back(name);
            }
            continue;
        }
        if (!starts_with_nocase(line, "dialogue:") || format.empty()) continue;
        std::string_view rest = line.substr(9);
        std::vector<std::string_view> fields;
        while (fields.size() + 1 < format.size()) {
            const std::size_t comma = rest.find(',');
            if (comma == std::string_view::npos) break;
            fields.push_back(trim(rest.substr(0, comma)));
            rest = rest.substr(comma + 1);
        }
        fields.push_back(rest);
        if (fields.size() != format.size()) continue;
        std::optional<double> start, end;
        std::string_view text;
        bool has_text = false;
        for (std::size_t i = 0; i < format.size(); ++i) {
            if (format[i] == "start") start = read_ass_time(fields[i]);
            else if (format[i] == "end") end = read_ass_time(fields[i]);
            else if (format[i] == "text") text = fields[i], has_text = true;
        }
        if (!start || !end || !has_text) continue;
        add_cue(cues, Timing{*start, *end}, clean_text(text, true));
    }
    return cues;
}

std::optional<SubtitleFormat> sniff_format(const std::vector<std::string_view>& lines) {
    for (auto line : lines) {
        const std::string_view t = trim(line);
        if (t.empty()) continue;
        if (t.substr(0, 6) == "WEBVTT") return SubtitleFormat::WebVtt;
        break;
    }
    for (auto line : lines) {
        const std::string_view t = trim(line);
        if (equals_nocase(t, "[script info]") || equals_nocase(t, "[events]")) return SubtitleFormat::Ass;
        if (read_timing_line(t)) break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<SubtitleFormat> subtitle_format_of(std::string_view ext) {
    if (equals_nocase(ext, ".srt")) return SubtitleFormat::SubRip;
    if (equals_nocase(ext, ".vtt")) return SubtitleFormat::WebVtt;
    if (equals_nocase(ext, ".ass") || equals_nocase(ext, ".ssa")) return SubtitleFormat::Ass;
    return std::nullopt;
}

std::string subtitle_text_utf8(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    else if (bytes.substr(0, 2) == "\xFF\xFE") return utf16_to_utf8(bytes.substr(2), true);
    else if (bytes.substr(0, 2) == "\xFE\xFF") return utf16_to_utf8(bytes.substr(2), false);
    if (common::text::is_valid_utf8(bytes)) return std::string(bytes);
    return cp1252_to_utf8(bytes);
}

std::vector<SubtitleCue> parse_subtitles(std::string_view bytes, std::optional<SubtitleFormat> hint) {
    const std::string text = subtitle_text_utf8(bytes);
    const auto lines = split_lines(text);
    const auto format = sniff_format(lines).value_or(hint.value_or(SubtitleFormat::SubRip));
    auto cues = format == SubtitleFormat::Ass ? parse_ass(lines) : parse_timed_blocks(lines);
    // ASS files list their events in any order; a transcript reads in time order.
    std::stable_sort(cues.begin(), cues.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    return cues;
}

std::optional<double> read_cue_time(std::string_view text) {
    text = trim(text);
    const std::size_t mark = text.find_first_of(",.");
    const std::string_view clock = text.substr(0, mark);
    std::optional<double> fraction = 0.0;
    if (mark != std::string_view::npos) {
        const std::string_view digits = text.substr(mark + 1);
        auto value = read_digits(digits, 9);
        if (!value) return std::nullopt;
        double scale = 1;
        for (std::size_t i = 0; i < digits.size(); ++i) scale *= 10;
        fraction = static_cast<double>(*value) / scale;
    }
    const auto parts = split(clock, ':');
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    std::optional<std::int64_t> hours = 0;
    if (parts.size() == 3) hours = read_digits(parts[0], 6);
    const auto minutes = read_digits(parts[parts.size() - 2], 2);
    const auto seconds = read_digits(parts.back(), 2);
    if (!hours || !minutes || !seconds) return std::nullopt;
    return static_cast<double>(*hours * 3600 + *minutes * 60 + *seconds) + *fraction;
}

std::optional<double> read_ass_time(std::string_view text) {
    text = trim(text);
    const auto parts = split(text, ':');
    if (parts.size() != 3) return std::nullopt;
    return read_cue_time(text);
}

std::string plain_cue_text(std::string_view text) { return clean_text(text, false); }

}  // namespace media
