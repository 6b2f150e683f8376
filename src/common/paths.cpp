/*
 * Works on path text only; the disk is touched only by current_dir and by the home folder lookups.
 * normalize splits a path into components, folds "." and "..", and rebuilds it with the system's
 * separator. absolute joins a relative path onto current_dir before normalising it. A Windows
 * drive prefix is recognised only as an ASCII letter followed by ":".
 */
#include "common/paths.hpp"

#include <unistd.h>

#include <vector>

namespace common::paths {

// A backslash is an ordinary name byte on every system except Windows.
bool is_separator(char c, Os os) { return c == '/' || (os == Os::Windows && c == '\\'); }

namespace {

// "C:" at the start of a Windows path.
bool has_drive(std::string_view p) {
    return p.size() >= 2 && p[1] == ':' &&
           ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

}  // namespace

// On Windows, "C:\x" and "\x" are absolute, while the drive-relative "C:x" is not.
bool is_absolute(std::string_view path, Os os) {
    if (os != Os::Windows) return !path.empty() && path[0] == '/';
    if (has_drive(path)) return path.size() >= 3 && is_separator(path[2], os);
    return !path.empty() && is_separator(path[0], os);
}

std::string normalize(std::string_view path, Os os) {
    const char sep = path_separator(os);
    std::string prefix;
    std::string_view rest = path;
    // The drive is held apart as the prefix, so ".." never removes it.
    if (os == Os::Windows && has_drive(rest)) {
        prefix.assign(rest.substr(0, 2));
        rest.remove_prefix(2);
    }
    const bool rooted = !rest.empty() && is_separator(rest[0], os);
    if (rooted) prefix.push_back(sep);

    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_separator(rest[i], os)) ++i;
        std::size_t start = i;
        while (i < rest.size() && !is_separator(rest[i], os)) ++i;
        std::string_view part = rest.substr(start, i - start);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // ".." removes a real component. At the root of a rooted path it is dropped, so
            // "/../a" gives "/a". In a relative path it is kept when nothing can be removed, so
            // "a/../../b" gives "../b".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = prefix;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out.push_back(sep);
        out.append(parts[k]);
    }
    // A path that folds away completely, such as "a/..", gives ".". "C:" alone stays "C:".
    return out.empty() ? std::string(".") : out;
}

std::string current_dir() {
    // Any getcwd failure doubles the buffer; once it passes 1 MiB the function gives "/".
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (buffer.size() > (1u << 20)) return "/";
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}

std::string absolute(std::string_view path, Os os) {
    if (is_absolute(path, os)) return normalize(path, os);
    return normalize(join(current_dir(), path, os), os);
}

std::string expand_user(std::string_view path, Os os) {
    // Only a leading "~" is expanded, and the user name runs up to the first separator.
    if (path.empty() || path[0] != '~') return std::string(path);
    std::size_t end = 1;
    while (end < path.size() && !is_separator(path[end], os)) ++end;
    std::string user(path.substr(1, end - 1));
    std::string home;
    if (user.empty()) {
        home = home_dir();
    } else if (auto found = home_dir_of(user)) {
        home = *found;
    } else {
        return std::string(path);
    }
    // "~/x" on a home of "/" must not give "//x".
    while (home.size() > 1 && is_separator(home.back(), os)) home.pop_back();
    std::string rest(path.substr(end));
    // With a home of "/", "~/x" gives "/x", and "~" alone gives "/".
    if (home.size() == 1 && is_separator(home[0], os) && !rest.empty()) return rest;
    return home + rest;
}

std::string join(std::string_view folder, std::string_view name, Os os) {
    // An absolute name replaces the folder. Because the folder is not empty, reading out.back() is
    // valid.
    if (is_absolute(name, os) || folder.empty()) return std::string(name);
    std::string out(folder);
    if (!is_separator(out.back(), os)) out.push_back(path_separator(os));
    out.append(name);
    return out;
}

// A trailing separator gives an empty last component: "a/b/" yields "".
std::string_view last_component(std::string_view path, Os os) {
    std::size_t i = path.size();
    while (i > 0 && !is_separator(path[i - 1], os)) --i;
    return path.substr(i);
}

std::string_view parent(std::string_view path, Os os) {
    std::size_t i = path.size();
    while (i > 0 && !is_separator(path[i - 1], os)) --i;
    // A path without a separator has no parent. Separators at the end of the parent are dropped,
    // but a lone root is kept: "/a" gives "/", and "a//b" gives "a".
    if (i == 0) return {};
    std::size_t end = i;
    while (end > 1 && is_separator(path[end - 1], os)) --end;
    return path.substr(0, end);
}

NameParts split_ext(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {name, {}};
    // When every dot up to the last one is a leading dot, as in ".mp4" or "...", there is no
    // extension. "a.b.c" splits into "a.b" and ".c".
    std::size_t first_non_dot = name.find_first_not_of('.');
    if (first_non_dot == std::string_view::npos || first_non_dot > dot) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace common::paths
