/*
 * Turns a path typed or pasted into the page into a usable one. clean_path trims white space and
 * surrounding quotes; expand_path then passes the result through expand_user and absolute.
 */
#include "app/service/request_paths.hpp"

#include "common/paths.hpp"
#include "common/text.hpp"

namespace app::service {

std::string clean_path(const std::string& text) {
    std::string path = common::text::trim(text);
    // Double quotes first: a copy-as-path puts them around the path.
    std::size_t begin = 0, end = path.size();
    while (begin < end && path[begin] == '"') ++begin;
    while (end > begin && path[end - 1] == '"') --end;
    // Single quotes come off second. For example, " \"'a b'\" " yields "a b".
    path = path.substr(begin, end - begin);
    begin = 0;
    end = path.size();
    while (begin < end && path[begin] == '\'') ++begin;
    while (end > begin && path[end - 1] == '\'') --end;
    return common::text::trim(path.substr(begin, end - begin));
}

std::string clean_path(const json& value) {
    // False-like values give an empty string instead of an error.
    if (!truthy(value)) return {};
    if (!value.is_string()) throw BadRequest("path is not text");
    return clean_path(value.get<std::string>());
}

std::string expand_path(const std::string& cleaned) {
    return common::paths::absolute(common::paths::expand_user(cleaned));
}

}  // namespace app::service
