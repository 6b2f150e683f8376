// File and folder names that Windows, macOS and Linux all accept, written as functions of the
// system so that each system's limits are testable anywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform.hpp"

namespace common::filenames {

// What a name that cleans down to nothing becomes.
inline constexpr const char* DEFAULT_NAME = "New course";

// How long one file or folder name may be, in the units each file system counts: bytes of
// UTF-8 on Linux and macOS, UTF-16 units on Windows; 255 of them on all three.
inline constexpr std::size_t MAX_NAME_UNITS = 255;
std::size_t name_units(std::string_view utf8, Os os = host_os());

// A folder or base name that Windows, macOS and Linux all accept: reserved characters and
// control characters become "_", blanks are trimmed, the length is cut to `limit` code points
// and to what one name may hold on `os`, trailing dots and blanks go, reserved device names get
// a "_" in front. Never empty.
std::string safe_name(const std::optional<std::string>& name, std::size_t limit = 80, Os os = host_os());
// The same for a file name, keeping a cleaned extension of at most 12 code points.
std::string safe_filename(const std::optional<std::string>& name, std::size_t limit = 90, Os os = host_os());

// "base (n).ext", the base shortened so that the whole still fits one name on `os`.
std::string numbered_name(std::string_view base, int counter, std::string_view ext, Os os = host_os());
// A file name that names no entry of the folder yet: the name itself, else "base (n).ext", with
// the base shortened where the counter would make the name too long for `os`.
std::string unique_path(const std::string& folder, const std::string& name, Os os = host_os());

}  // namespace common::filenames
