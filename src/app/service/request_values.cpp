#include "app/service/request_values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/text.hpp"

namespace app::service {

std::optional<std::string> text_or_nothing(const json& value, const char* what) {
    if (!truthy(value)) return std::nullopt;
    if (!value.is_string()) throw BadRequest(std::string(what) + " is not text");
    return value.get<std::string>();
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parts of a decimal literal, or nothing when the text is not one.
struct Literal {
    bool negative = false;
    std::string_view integer, fraction;
    long long exponent = 0;  // clamped; only its size matters past the range of a double
};

std::optional<Literal> read_literal(std::string_view s) {
    Literal literal;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) literal.negative = s[i++] == '-';
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    literal.integer = s.substr(start, i - start);
    if (i < s.size() && s[i] == '.') {
        start = ++i;
        while (i < s.size() && is_digit(s[i])) ++i;
        literal.fraction = s.substr(start, i - start);
    }
    if (literal.integer.empty() && literal.fraction.empty()) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative_exponent = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
        if (i == s.size() || !is_digit(s[i])) return std::nullopt;
        for (; i < s.size() && is_digit(s[i]); ++i)
            literal.exponent = std::min(literal.exponent * 10 + (s[i] - '0'), 1'000'000'000LL);
        if (negative_exponent) literal.exponent = -literal.exponent;
    }
    if (i != s.size()) return std::nullopt;
    return literal;
}

// Whether a literal that does not fit a double is too large (rather than too small): the
// position of its first significant digit decides.
bool overflows(const Literal& literal) {
    std::size_t lead = literal.integer.find_first_not_of('0');
    if (lead != std::string_view::npos)
        return literal.exponent + static_cast<long long>(literal.integer.size() - lead) > 0;
    std::size_t zeros = literal.fraction.find_first_not_of('0');
    if (zeros == std::string_view::npos) return false;  // zero itself
    return literal.exponent - static_cast<long long>(zeros) > 0;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
    const std::string trimmed = common::text::trim(text);
    auto literal = read_literal(trimmed);
    if (!literal) return std::nullopt;
    // from_chars takes no "+" and ignores the locale, which a GTK window may have changed.
    std::string_view digits = trimmed;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range) {
        if (overflows(*literal)) return std::nullopt;
        return 0.0;  // too small to tell from zero
    }
    if (error != std::errc{} || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<double> seconds_value(const json& value) {
    double seconds;
    switch (value.type()) {
        case json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: seconds = value.get<double>(); break;
        case json::value_t::string: return parse_decimal(value.get_ref<const std::string&>());
        default: return std::nullopt;
    }
    if (!std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

}  // namespace app::service
