// The organizer's edits: ordering and moving, renaming, hiding and restoring, removing, and
// adding sections and outside files.
#include "store_fixture.hpp"

namespace {

using namespace dz::test;

// Reads one column of one row by pasting the table, id and column name into the SQL text; a NULL
// value comes back as nullopt, as the section_id checks show.
std::optional<std::string> column(const std::string& table, const std::string& id, const std::string& name) {
    return cell("SELECT " + name + " FROM " + table + " WHERE id = '" + id + "'");
}

// Two courses are built so that the tests can show ids from the other course being passed over;
// course has sections S1 and S2 plus the top-level lesson top, while other has the single
// top-level lesson x.
class OrganizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_store();
        course = create(scan_of({"S1/a.mp4", "S1/b.mp4", "S2/c.mp4", "top.mp4"}));
        other = create(scan_of({"x.mp4"}));
        a = lesson_id(course, "S1/a.mp4");
        b = lesson_id(course, "S1/b.mp4");
        c = lesson_id(course, "S2/c.mp4");
        top = lesson_id(course, "top.mp4");
        x = lesson_id(other, "x.mp4");
        s1 = section_id(course, "S1");
        s2 = section_id(course, "S2");
    }
    std::string course, other, a, b, c, top, x, s1, s2;
};

// Each listed id's index becomes its sort_order, so b (index 2) gets 2.0 and a, listed at 0 and 4,
// ends at 4.0; x belongs to the other course and is not moved into s2, and "nope" is simply
// skipped.
TEST_F(OrganizerTest, OrderLessonsMovesAndNumbersOnlyThisCoursesLessons) {
    EXPECT_TRUE(store::order_lessons(course, s2, {a, x, b, "nope", a}));
    EXPECT_EQ(column("lessons", b, "sort_order"), "2.0") << "an id of another course uses up its place";
    EXPECT_EQ(column("lessons", a, "sort_order"), "4.0") << "the last occurrence wins";
    EXPECT_EQ(column("lessons", a, "section_id"), s2);
    EXPECT_EQ(column("lessons", x, "sort_order"), "1.0");
    EXPECT_EQ(column("lessons", x, "section_id"), std::nullopt);
    EXPECT_EQ(column("lessons", c, "section_id"), s2) << "unlisted lessons stay";

    // A snapshot of every lesson's id, order and section, used to show that an empty list changes
    // no row.
    auto before = cell("SELECT group_concat(id || sort_order || ifnull(section_id, '-')) FROM lessons");
    EXPECT_TRUE(store::order_lessons(course, s1, {}));
    EXPECT_EQ(cell("SELECT group_concat(id || sort_order || ifnull(section_id, '-')) FROM lessons"), before);

    // A nullopt section moves lessons to the top level; top keeps its own sort_order and so stays
    // after the reordered c and a.
    EXPECT_TRUE(store::order_lessons(course, std::nullopt, {c, a}));
    auto tree = store::get_course_tree(course);
    ASSERT_EQ(tree.root_lessons.size(), 3u);
    EXPECT_EQ(tree.root_lessons[0].id, c);
    EXPECT_EQ(tree.root_lessons[1].id, a);
    EXPECT_EQ(tree.root_lessons[2].id, top);
}

TEST_F(OrganizerTest, OrderSectionsKeepsParents) {
    // Sub is created under s1 so the test can show that reordering renumbers sort_order only and
    // leaves parent_id alone.
    auto sub = store::add_section(course, "Sub", s1).id;
    // The id looked up in the other course is not one of this course's sections; the call still
    // succeeds, and the listed sections are numbered 0, 1 and 2 by position.
    EXPECT_TRUE(store::order_sections(course, {sub, s2, s1, section_id(other, "nothing")}));
    EXPECT_EQ(column("sections", sub, "sort_order"), "0.0");
    EXPECT_EQ(column("sections", sub, "parent_id"), s1);
    EXPECT_EQ(column("sections", s2, "sort_order"), "1.0");
    EXPECT_EQ(column("sections", s1, "sort_order"), "2.0");
}

TEST_F(OrganizerTest, RenameSetsOrClearsTheCustomTitle) {
    struct Case {
        std::optional<std::string> given, stored;
    };
    // The cases trim ordinary and ideographic whitespace, and a blank, empty or absent title
    // stores NULL, which clears the custom title for both lessons and sections.
    for (const auto& [given, stored] : std::vector<Case>{
             {"  My title\u3000", "My title"}, {" \t ", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}}) {
        EXPECT_TRUE(store::rename_lesson(a, given));
        EXPECT_EQ(column("lessons", a, "custom_title"), stored) << given.value_or("null");
        EXPECT_TRUE(store::rename_section(s1, given));
        EXPECT_EQ(column("sections", s1, "custom_title"), stored);
    }
    // Renaming writes only custom_title; the scanned title column stays as it was.
    EXPECT_EQ(column("lessons", a, "title"), "a") << "the scanned title is never changed";
    EXPECT_EQ(store::get_lesson(a)->title, "a");
    EXPECT_TRUE(store::rename_lesson(a, "a")) << "true also when nothing changes";
    EXPECT_FALSE(store::rename_lesson("nope", "x"));
    EXPECT_FALSE(store::rename_section("nope", "x"));
}

TEST_F(OrganizerTest, HideAndRestoreTouchOnlyThatRow) {
    // Hiding a section does not cascade to its lessons' own hidden flags; the tree simply leaves
    // the hidden section out, so two sections become one.
    EXPECT_TRUE(store::set_section_hidden(s1, true));
    EXPECT_EQ(column("lessons", a, "hidden"), "0");
    EXPECT_EQ(store::get_course_tree(course).sections.size(), 1u);
    EXPECT_TRUE(store::set_section_hidden(s1, false));
    EXPECT_EQ(store::get_course_tree(course).sections.size(), 2u);
    EXPECT_TRUE(store::set_lesson_hidden(a, true));
    EXPECT_EQ(column("lessons", a, "hidden"), "1");
    EXPECT_TRUE(store::set_lesson_hidden(a, false));
    EXPECT_EQ(column("lessons", a, "hidden"), "0");
    EXPECT_FALSE(store::set_section_hidden("nope", true));
    EXPECT_FALSE(store::set_lesson_hidden("nope", true));
}

TEST_F(OrganizerTest, RemovingAScannedLessonHidesItWithItsHistory) {
    // Position, completion, a note and a thumbnail are set up so the test can show that removing a
    // scanned lesson keeps every one of them.
    store::set_position(a, 40);
    store::set_completed(a, true);
    store::add_note(course, a, "n");
    make_thumb(a);
    // A scanned lesson is only marked hidden, so unhiding it brings back its position 40,
    // completion and note.
    EXPECT_TRUE(store::remove_lesson(a));
    EXPECT_EQ(column("lessons", a, "hidden"), "1");
    EXPECT_TRUE(thumb_exists(a));
    EXPECT_TRUE(store::set_lesson_hidden(a, false));
    auto lesson = store::get_lesson(a);
    EXPECT_EQ(lesson->position, 40);
    EXPECT_EQ(lesson->completed, 1);
    EXPECT_EQ(store::list_notes(course, a).size(), 1u);
}

TEST_F(OrganizerTest, RemovingAnAddedLessonDeletesItNotesAndThumbnail) {
    // A manually added lesson, as opposed to a scanned one, is deleted outright together with its
    // notes and thumbnail.
    auto added = store::add_manual_lesson(course, s1, "/outside/v.mp4", "V", "video", ".mp4");
    store::add_note(course, added, "n");
    make_thumb(added);
    store::set_position(added, 5);
    EXPECT_TRUE(store::remove_lesson(added));
    EXPECT_FALSE(store::get_lesson(added));
    EXPECT_EQ(number("SELECT COUNT(*) FROM notes"), 0);
    EXPECT_FALSE(thumb_exists(added));
    // set_position made the added lesson the course's last lesson, and the course row still names
    // it after removal; the assertion message leaves skipping it to the resume rule.
    EXPECT_EQ(store::get_course(course)->last_lesson_id, added) << "the resume rule passes over it";
    EXPECT_FALSE(store::remove_lesson(added));
}

TEST_F(OrganizerTest, RemovingAnAddedSectionMovesItsContentUp) {
    // This builds the chain s1, then holder, then inner, so inner sits at depth 2, and moves a and
    // b into holder at orders 0 and 1 with b hidden.
    auto holder = store::add_section(course, "Holder", s1).id;
    auto inner = store::add_section(course, "Inner", holder).id;
    store::order_lessons(course, holder, {a, b});
    store::set_lesson_hidden(b, true);
    EXPECT_EQ(column("sections", inner, "depth"), "2");

    // Removing an added section hands its lessons and child sections to its parent s1; b keeps its
    // hidden flag and its sort_order of 1.0.
    EXPECT_TRUE(store::remove_section(holder));
    EXPECT_EQ(number("SELECT COUNT(*) FROM sections WHERE id = '" + holder + "'"), 0);
    EXPECT_EQ(column("lessons", a, "section_id"), s1);
    EXPECT_EQ(column("lessons", b, "section_id"), s1);
    EXPECT_EQ(column("lessons", b, "hidden"), "1");
    EXPECT_EQ(column("lessons", b, "sort_order"), "1.0");
    EXPECT_EQ(column("sections", inner, "parent_id"), s1);
    // Inner now hangs directly under the top-level s1 but keeps the depth 2 stored when it was
    // created.
    EXPECT_EQ(column("sections", inner, "depth"), "2") << "depth is not recomputed";
    EXPECT_FALSE(store::remove_section(holder));

    auto top_level = store::add_section(course, "Top", std::nullopt).id;
    auto under = store::add_section(course, "Under", top_level).id;
    store::order_lessons(course, top_level, {c});
    // When the removed section is at the top level, its parent is NULL, so its lesson and its
    // child section both move to the top level.
    EXPECT_TRUE(store::remove_section(top_level));
    EXPECT_EQ(column("lessons", c, "section_id"), std::nullopt);
    EXPECT_EQ(column("sections", under, "parent_id"), std::nullopt);
}

TEST_F(OrganizerTest, RemovingAScannedSectionOnlyHidesIt) {
    // A scanned section is only hidden: its lessons keep their own hidden flag and their
    // section_id, and the tree shows just s2.
    EXPECT_TRUE(store::remove_section(s1));
    EXPECT_EQ(column("sections", s1, "hidden"), "1");
    EXPECT_EQ(column("lessons", a, "hidden"), "0");
    EXPECT_EQ(column("lessons", a, "section_id"), s1);
    auto tree = store::get_course_tree(course);
    ASSERT_EQ(tree.sections.size(), 1u);
    EXPECT_EQ(tree.sections[0].id, s2);
    EXPECT_FALSE(store::remove_section("nope"));
}

TEST_F(OrganizerTest, AddSectionTitleDepthAndOrder) {
    // Raising s2 to 12 shows that a new section takes the course's highest sort_order plus one,
    // here 13, whatever its parent.
    exec("UPDATE sections SET sort_order = 12 WHERE id = '" + s2 + "'");
    auto plain = store::add_section(course, "  Extras ", std::nullopt);
    EXPECT_EQ(plain.title, "Extras");
    EXPECT_EQ(column("sections", plain.id, "sort_order"), "13.0");
    EXPECT_EQ(column("sections", plain.id, "depth"), "0");
    EXPECT_EQ(column("sections", plain.id, "manual"), "1");
    EXPECT_EQ(column("sections", plain.id, "rel_path"), std::nullopt);
    EXPECT_EQ(column("sections", plain.id, "custom_title"), std::nullopt);

    // The title is trimmed after the default is chosen, so whitespace alone stores "", while
    // nullopt or "" gives "New section"; these three sections take orders 14, 15 and 16.
    EXPECT_EQ(store::add_section(course, "   ", std::nullopt).title, "");
    EXPECT_EQ(store::add_section(course, std::nullopt, std::nullopt).title, "New section");
    EXPECT_EQ(store::add_section(course, "", std::nullopt).title, "New section");

    // A child's depth is its parent's depth plus one; its order, 17, still continues the
    // course-wide count.
    auto child = store::add_section(course, "Child", plain.id).id;
    EXPECT_EQ(column("sections", child, "depth"), "1");
    EXPECT_EQ(column("sections", child, "sort_order"), "17.0");
    // A parent id that matches no section is stored as given, and the depth falls back to 0.
    auto orphan = store::add_section(course, "Orphan", std::string("missing")).id;
    EXPECT_EQ(column("sections", orphan, "parent_id"), "missing");
    EXPECT_EQ(column("sections", orphan, "depth"), "0");

    auto first = store::add_section(other, "First", std::nullopt).id;
    EXPECT_EQ(column("sections", first, "sort_order"), "0.0") << "a course without sections starts at 0";
    // A parent in another course still gives the depth.
    auto across = store::add_section(course, "Across", first).id;
    EXPECT_EQ(column("sections", across, "depth"), "1");
}

// Raising top to 3 shows that a manual lesson takes the highest sort_order within its target
// section plus one; at the top level that is 4.
TEST_F(OrganizerTest, AddManualLesson) {
    exec("UPDATE lessons SET sort_order = 3 WHERE id = '" + top + "'");
    store::add_manual_lesson(course, s2, "/o/hidden.mp4", "H", "video", ".mp4");
    auto id = store::add_manual_lesson(course, std::nullopt, "/outside/My Clip.MKV", "My Clip", "video", ".mkv");
    auto lesson = store::get_lesson(id);
    ASSERT_TRUE(lesson);
    EXPECT_EQ(lesson->sort_order, 4);
    EXPECT_EQ(lesson->section_id, std::nullopt);
    EXPECT_EQ(lesson->title, "My Clip");
    // The caller's title is stored as given, raw_name is the file name taken from the path with
    // its case kept, and rel_path is "manual:" followed by the new id, so it cannot clash with a
    // scanned path.
    EXPECT_EQ(lesson->raw_name, "My Clip.MKV");
    EXPECT_EQ(lesson->rel_path, "manual:" + id);
    EXPECT_EQ(lesson->kind, "video");
    EXPECT_EQ(lesson->ext, ".mkv");
    EXPECT_EQ(lesson->manual, 1);
    EXPECT_EQ(lesson->hidden, 0);
    EXPECT_EQ(lesson->abs_override, "/outside/My Clip.MKV");
    EXPECT_EQ(lesson->abs_path, "/outside/My Clip.MKV");
    EXPECT_EQ(column("lessons", id, "duration"), "0.0");

    // In a section with no lessons, the first manual lesson starts at order 0.
    auto empty_section = store::add_section(course, "Empty", std::nullopt).id;
    auto into = store::add_manual_lesson(course, empty_section, "/o/a.pdf", "A", "resource", ".pdf");
    EXPECT_EQ(store::get_lesson(into)->sort_order, 0);
    // The same file twice makes two lessons; a hidden lesson counts for the order.
    store::set_lesson_hidden(into, true);
    auto again = store::add_manual_lesson(course, empty_section, "/o/a.pdf", "A", "resource", ".pdf");
    EXPECT_NE(again, into);
    EXPECT_EQ(store::get_lesson(again)->sort_order, 1);
    // A section id of no section is stored; the tree shows the lesson at the top level.
    auto lost = store::add_manual_lesson(course, std::string("missing"), "/o/b.mp4", "B", "video", ".mp4");
    EXPECT_EQ(store::get_lesson(lost)->section_id, "missing");
    bool at_top = false;
    // Scans the top-level list of the tree, because a lesson whose section is missing is shown
    // there.
    for (const auto& l : store::get_course_tree(course).root_lessons) at_top = at_top || l.id == lost;
    EXPECT_TRUE(at_top);
}

}  // namespace
