#include "app/service/tree_json.hpp"

#include "app/service/http.hpp"
#include "app/service/records_json.hpp"

namespace app::service {
namespace {

using nlohmann::json;

void append_lessons(std::string& out, const std::vector<store::LessonEntry>& lessons) {
    out += '[';
    for (std::size_t i = 0; i < lessons.size(); ++i) {
        if (i > 0) out += ',';
        out += dump_json(json(lessons[i]));
    }
    out += ']';
}

// Writes `object` without its closing brace, so that more members can follow; tells whether it
// had members of its own.
bool open_object(std::string& out, const json& object) {
    std::string text = dump_json(object);
    text.pop_back();
    out += text;
    return text.size() > 1;
}

void append_sections(std::string& out, const std::vector<store::SectionNode>& sections) {
    out += '[';
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (i > 0) out += ',';
        const auto& section = sections[i];
        open_object(out, store::section_fields(section));
        out += ",\"lessons\":";
        append_lessons(out, section.lessons);
        out += ",\"children\":";
        append_sections(out, section.children);
        out += '}';
    }
    out += ']';
}

// Room for the answer, so that it is written once rather than copied as it grows. A lesson takes
// about 350 bytes; memory set aside and never written costs nothing.
std::size_t room_for(const std::vector<store::SectionNode>& sections, const std::vector<store::LessonEntry>& lessons) {
    std::size_t room = 512 * lessons.size();
    for (const auto& section : sections) room += 512 + room_for(section.children, section.lessons);
    return room;
}

}  // namespace

std::string tree_answer(const json& head, const store::CourseTree& tree) {
    std::string out;
    out.reserve(4096 + room_for(tree.sections, tree.root_lessons));
    if (open_object(out, head)) out += ',';
    out += "\"root_lessons\":";
    append_lessons(out, tree.root_lessons);
    out += ",\"sections\":";
    append_sections(out, tree.sections);
    out += '}';
    return out;
}

}  // namespace app::service
