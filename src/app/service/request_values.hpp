// Typed values read out of request bodies: text fields, numbers of seconds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/service/http.hpp"

namespace app::service {

// A member that must be text or count as false: the text, or nothing when it counts as false.
// A true-like value of another type is refused with BadRequest, before anything is stored.
std::optional<std::string> text_or_nothing(const json& value, const char* what);

// A number of seconds: a number as it is, true 1, false 0, a text read as a decimal number with
// white space around it. Nothing for every other value, and for values that are not finite
// ("nan", "inf", 1e999), which would otherwise reach the database and leave the answers.
std::optional<double> seconds_value(const json& value);

// A decimal number written as text: optional sign, digits with an optional fraction, optional
// exponent; white space at both ends allowed. Nothing for anything else or a non-finite value.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace app::service
