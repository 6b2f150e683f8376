// Paths typed or pasted by the user: quotes and blanks around them removed, "~" expanded,
// made absolute and normalised.
#pragma once

#include <string>

#include "app/service/http.hpp"

namespace app::service {

// A missing or false-like value gives ""; text is trimmed and loses the double quotes, then the
// single quotes, at its ends. A true-like value that is not text is refused with BadRequest.
std::string clean_path(const json& value);
std::string clean_path(const std::string& text);

// After cleaning: "~" and "~user" expanded, made absolute against the current folder and
// normalised lexically; links are not resolved.
std::string expand_path(const std::string& cleaned);

}  // namespace app::service
