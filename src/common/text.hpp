// Unicode text rules shared by every module: the whitespace set, UTF-8 handling, trimming,
// code-point lengths and lowercasing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common::text {

// Exactly the 29 code points that count as white space throughout the program.
bool is_space(char32_t c);

// One code point read from UTF-8. An invalid or truncated sequence reads as U+FFFD with a
// length of one byte, so text that is not UTF-8 (a Linux file name is bytes) never breaks a rule.
struct Decoded {
    char32_t code_point;
    std::size_t length;
    bool valid;
};
Decoded decode_at(std::string_view utf8, std::size_t pos);

std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view bytes);
// The same text with every undecodable byte shown as U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Trimming by the white-space set; bytes that are not UTF-8 are never trimmed.
std::string trim(std::string_view utf8);
std::u32string trim(std::u32string_view text);

// Lengths and cuts count code points, not bytes.
std::size_t length(std::string_view utf8);
std::string cut(std::string_view utf8, std::size_t max_code_points);
// The longest head of at most `max_bytes` bytes that ends between two code points, for limits
// that count bytes; a sequence is never split.
std::string cut_bytes(std::string_view utf8, std::size_t max_bytes);

// Full Unicode lowercase mapping (one code point may become two; Greek capital sigma becomes
// final sigma at the end of a word), independent of the locale.
std::u32string lower(std::u32string_view text);
std::string lower(std::string_view utf8);
// Lowercase of ASCII letters only, for extensions and fixed names.
std::string ascii_lower(std::string_view text);

// The decimal value of a code point of general category Nd (any script), else nothing.
std::optional<int> decimal_digit_value(char32_t c);

}  // namespace common::text
