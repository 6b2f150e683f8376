// Path text rules, written as functions of the system so that the Windows forms are testable
// anywhere. Paths are byte strings: nothing here assumes they are UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "common/platform.hpp"

namespace common::paths {

bool is_separator(char c, Os os = host_os());
bool is_absolute(std::string_view path, Os os = host_os());

// Folds "." and ".." components and doubled separators, drops trailing separators, resolves
// no link. On Windows "/" becomes "\". The empty path becomes ".".
std::string normalize(std::string_view path, Os os = host_os());
// Normalised absolute form, a relative path taken against the current working folder.
std::string absolute(std::string_view path, Os os = host_os());

// A leading "~" becomes the home folder, "~name" that user's home folder (unchanged when no
// such user exists).
std::string expand_user(std::string_view path, Os os = host_os());

std::string join(std::string_view folder, std::string_view name, Os os = host_os());
// The last component and everything before it, as the separator splits them.
std::string_view last_component(std::string_view path, Os os = host_os());
std::string_view parent(std::string_view path, Os os = host_os());

// The extension runs from the last dot of the last component, dot included. Leading dots do
// not start one, so ".mp4" and "..." have none; "a." has the extension ".".
struct NameParts {
    std::string_view base;
    std::string_view ext;
};
NameParts split_ext(std::string_view name);

std::string current_dir();

}  // namespace common::paths
