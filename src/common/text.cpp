/*
 * UTF-8 and UTF-32 helpers built around one decoder. decode_at reads a single code point and turns
 * any malformed or truncated sequence into U+FFFD one byte long. decode, is_valid_utf8, trim,
 * length, cut and cut_bytes all walk a string through it, so they agree on where each code point
 * begins. encode and append_utf8 go the other way, and lowercasing and digit values hand non-ASCII
 * work to ICU.
 */
#include "common/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

namespace common::text {

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Example: C3 A9 gives need 1 and cp 0x03, then (0x03 << 6) | 0x29 = 0xE9 with length 2. Lead
// bytes C0, C1 and F5 or above are rejected outright.
Decoded decode_at(std::string_view s, std::size_t pos) {
    const Decoded bad{0xFFFD, 1, false};
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    char32_t cp;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; cp = b0 & 0x1F; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { need = 2; cp = b0 & 0x0F; min = 0x800; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { need = 3; cp = b0 & 0x07; min = 0x10000; }
    else return bad;
    // The last continuation byte sits at pos + need, which must still lie inside the string.
    if (pos + need >= s.size()) return bad;
    for (std::size_t i = 1; i <= need; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return bad;
        cp = (cp << 6) | (b & 0x3F);
    }
    // This rejects overlong forms (E0 80 80 decodes to 0, below the 0x800 minimum), values past
    // U+10FFFF and UTF-16 surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
    return {cp, need + 1, true};
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        out.push_back(d.code_point);
        i += d.length;
    }
    return out;
}

// Example: U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    // Valid input is copied as it stands, skipping the decode and encode round trip.
    if (is_valid_utf8(s)) return std::string(s);
    return encode(decode(s));
}

std::string trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto d = decode_at(s, begin);
        if (!d.valid || !is_space(d.code_point)) break;
        begin += d.length;
    }
    // Walk forward remembering where the last non-space code point ends.
    std::size_t end = begin;
    // An invalid byte counts as content, so it and everything before it are kept.
    for (std::size_t i = begin; i < s.size();) {
        auto d = decode_at(s, i);
        i += d.length;
        if (!d.valid || !is_space(d.code_point)) end = i;
    }
    // Example: "  a  " gives begin 2 and end 3, so the result is "a".
    return std::string(s.substr(begin, end - begin));
}

std::u32string trim(std::u32string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && is_space(s[begin])) ++begin;
    while (end > begin && is_space(s[end - 1])) --end;
    return std::u32string(s.substr(begin, end - begin));
}

std::size_t length(std::string_view s) {
    std::size_t n = 0;
    // Each invalid byte counts as one code point, because decode_at reads it as U+FFFD of length
    // one.
    for (std::size_t i = 0; i < s.size(); ++n) i += decode_at(s, i).length;
    return n;
}

std::string cut(std::string_view s, std::size_t max_code_points) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < s.size() && n < max_code_points; ++n) i += decode_at(s, i).length;
    return std::string(s.substr(0, i));
}

std::string cut_bytes(std::string_view s, std::size_t max_bytes) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t next = i + decode_at(s, i).length;
        // Example: "aé" (3 bytes) with max_bytes 2 stops before the two-byte é and gives "a".
        if (next > max_bytes) break;
        i = next;
    }
    return std::string(s.substr(0, i));
}

std::u32string lower(std::u32string_view text) {
    if (text.empty()) return {};
    // ICU works on UTF-16; the root locale gives the language-independent mapping.
    std::vector<UChar> utf16(text.size() * 2 + 1);
    int32_t utf16_len = 0;
    UErrorCode status = U_ZERO_ERROR;
    // Each code point needs at most two UTF-16 units, hence twice the input size plus one.
    u_strFromUTF32(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_len,
                   reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()),
                   &status);
    // On any ICU failure the text comes back unchanged rather than partly lowered.
    if (U_FAILURE(status)) return std::u32string(text);
    // Full lowercasing can make the text longer, so this leaves room for three units per input
    // unit.
    std::vector<UChar> lowered(static_cast<std::size_t>(utf16_len) * 3 + 1);
    status = U_ZERO_ERROR;
    int32_t lowered_len = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                       utf16.data(), utf16_len, "", &status);
    if (U_FAILURE(status)) return std::u32string(text);
    // Code points never outnumber UTF-16 units, so lowered_len gives enough room.
    std::u32string out(static_cast<std::size_t>(lowered_len), U'\0');
    int32_t out_len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), &out_len,
                 lowered.data(), lowered_len, &status);
    if (U_FAILURE(status)) return std::u32string(text);
    out.resize(static_cast<std::size_t>(out_len));
    return out;
}

std::string lower(std::string_view utf8) { return encode(lower(decode(utf8))); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<int> decimal_digit_value(char32_t c) {
    // ASCII digits are answered without asking ICU.
    if (c < 0x80) {
        if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
        return std::nullopt;
    }
    // Only category Nd counts, and a negative value from ICU also means no digit.
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    int value = u_charDigitValue(static_cast<UChar32>(c));
    if (value < 0) return std::nullopt;
    return value;
}

}  // namespace common::text
