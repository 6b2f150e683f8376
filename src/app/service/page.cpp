// GET /: the one page of the front end, rendered from templates/index.html.
#include <fstream>
#include <sstream>

#include "app/service/formats.hpp"
#include "app/service/server.hpp"
#include "common/paths.hpp"
#include "common/platform.hpp"

namespace app::service {

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// JSON to stand inside a <script type="application/json"> block: no "<" of it can close the
// block or open a comment there.
std::string json_for_script_block(const json& value) {
    std::string text = dump_json(value);
    replace_all(text, "<", "\\u003c");
    return text;
}

// The template's variables, written {{ version }}, {{ is_windows }} and {{ formats }}.
std::string render_index() {
    std::ifstream file(common::paths::join(template_dir(), "index.html"), std::ios::binary);
    if (!file) throw HandlerFailure("page template missing");
    std::ostringstream content;
    content << file.rdbuf();
    std::string page = content.str();
    const std::string is_windows = common::is_windows() ? "true" : "false";
    for (const char* form : {"{{ version }}", "{{version}}"}) replace_all(page, form, APP_VERSION);
    for (const char* form : {"{{ is_windows }}", "{{is_windows}}"}) replace_all(page, form, is_windows);
    const std::string formats = json_for_script_block(formats_json());
    for (const char* form : {"{{ formats }}", "{{formats}}"}) replace_all(page, form, formats);
    return page;
}

void index(Call& call) {
    call.res.set_header("Cache-Control", "no-cache");
    call.res.set_content(render_index(), "text/html; charset=utf-8");
}

}  // namespace

void add_page_routes(Router& router) { router.get("/", index); }

}  // namespace app::service
