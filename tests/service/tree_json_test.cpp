/*
 * Checks that tree_answer writes a course tree answer record by record from a head object and a
 * store::CourseTree. Its text must parse back to the same JSON as the whole document, built from
 * the head plus sections and root_lessons and written with dump_json.
 */
#include "app/service/tree_json.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "app/service/http.hpp"
#include "app/service/records_json.hpp"

namespace {

using nlohmann::json;

// Every field is fixed apart from id, section and title, so the trees differ only where the test
// sets them.
store::LessonEntry lesson(const std::string& id, std::optional<std::string> section_id) {
    return {.id = id, .course_id = "c", .section_id = std::move(section_id), .title = "Lesson " + id,
            .rel_path = id + ".mp4", .kind = "video", .ext = ".mp4", .duration = 61.5, .sort_order = 2};
}

store::SectionNode section(const std::string& id, std::optional<std::string> parent) {
    return {.id = id, .course_id = "c", .parent_id = std::move(parent), .title = "Part " + id, .rel_path = id};
}

// The answer written record by record reads back as the same document the tree makes whole,
// whatever the head holds and however deep the sections go.
TEST(TreeAnswer, ReadsBackAsTheTreeMadeWhole) {
    // This tree covers the optional and nested cases. It has sections three levels deep under s1
    // and an empty section, s5. Its root lessons include one with a custom title, a bad title and
    // no ext, and one section has no rel_path.
    store::CourseTree tree;
    tree.root_lessons = {lesson("r1", std::nullopt), lesson("r2", std::nullopt)};
    tree.root_lessons[1].custom_title = "Mine";
    tree.root_lessons[1].title = "bad \xff byte";  // not UTF-8: replaced, as in every answer
    tree.root_lessons[1].ext = std::nullopt;
    auto outer = section("s1", std::nullopt);
    outer.lessons = {lesson("a", "s1")};
    auto middle = section("s2", "s1");
    middle.custom_title = "Renamed";
    middle.rel_path = std::nullopt;
    auto inner = section("s3", "s2");
    inner.lessons = {lesson("b", "s3"), lesson("c", "s3")};
    middle.children = {inner, section("s4", "s2")};
    outer.children = {middle};
    tree.sections = {outer, section("s5", std::nullopt)};

    const store::CourseTree empty;
    // Two trees times three heads gives six comparisons. Both sides are parsed, so only content
    // has to agree, not spacing.
    for (const store::CourseTree* shape : {&std::as_const(tree), &empty}) {
        for (const json& head : {json{{"course", {{"id", "c"}, {"title", "T"}}}}, json{{"added", 2}}, json::object()}) {
            json whole = head;
            whole["sections"] = shape->sections;
            whole["root_lessons"] = shape->root_lessons;
            const std::string text = app::service::tree_answer(head, *shape);
            EXPECT_EQ(json::parse(text), json::parse(app::service::dump_json(whole))) << text;
        }
    }
}

}  // namespace
