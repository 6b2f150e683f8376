// The course tree, lesson records, course edits and deletion, and playback state.
#include <cmath>
#include <set>

#include "store_fixture.hpp"

namespace {

using namespace dz::test;

// Ids in the order the store returned them, so each comparison below checks the order as well as
// which rows are present.
std::vector<std::string> ids_of(const std::vector<store::LessonEntry>& lessons) {
    std::vector<std::string> ids;
    for (const auto& l : lessons) ids.push_back(l.id);
    return ids;
}
std::vector<std::string> ids_of(const std::vector<store::SectionNode>& sections) {
    std::vector<std::string> ids;
    for (const auto& s : sections) ids.push_back(s.id);
    return ids;
}
using Ids = std::vector<std::string>;

// Every test starts from an empty store holding rows written directly. This includes states no
// operation makes: a section under a missing parent, and a lesson pointing at a section that does
// not exist.
class CourseTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_store();
        // Course "c" keeps the CourseRow defaults, so its last lesson is null and it is not
        // archived.
        insert(CourseRow{.id = "c"});
        // top: "b" (sort 2), "a" (sort 1, retitled), "h" hidden (sort 3) holding visible "hs";
        // "orphan" names a parent that does not exist.
        insert(SectionRow{.id = "b", .course_id = "c", .sort_order = 2});
        // "a" has both a scanned and a custom title, so the tree shows which one wins.
        insert(SectionRow{.id = "a", .course_id = "c", .title = "Scanned", .custom_title = "Mine", .sort_order = 1});
        insert(SectionRow{.id = "h", .course_id = "c", .sort_order = 3, .hidden = 1});
        insert(SectionRow{.id = "hs", .course_id = "c", .parent_id = "h", .depth = 1});
        // "a2" is inserted before "a1" but has the larger sort order, so the expected order a1, a2
        // proves that children are sorted by sort_order and not by insertion.
        insert(SectionRow{.id = "a2", .course_id = "c", .parent_id = "a", .sort_order = 5, .depth = 1});
        insert(SectionRow{.id = "a1", .course_id = "c", .parent_id = "a", .sort_order = 4, .depth = 1});
        // The parent "gone" has no row, so this section is reachable from no top-level section.
        insert(SectionRow{.id = "orphan", .course_id = "c", .parent_id = "gone", .manual = 1});
        // "r2" is written before "r1" for the same reason as a2 and a1. "r1" carries an empty, not
        // null, custom title.
        insert(LessonRow{.id = "r2", .course_id = "c", .sort_order = 2});
        insert(LessonRow{.id = "r1", .course_id = "c", .custom_title = "", .sort_order = 1});
        // Section "nowhere" does not exist, yet the tests expect "stray" among the root lessons.
        // "orphan_l" is the opposite case: its section exists but is unreachable, so it is missing
        // from the tree in both modes.
        insert(LessonRow{.id = "stray", .course_id = "c", .section_id = "nowhere", .sort_order = 3});
        insert(LessonRow{.id = "a_l2", .course_id = "c", .section_id = "a", .sort_order = 2});
        insert(LessonRow{.id = "a_l1", .course_id = "c", .section_id = "a", .custom_title = "Renamed", .sort_order = 1});
        // Hidden inside a visible section, so this lesson appears only when hidden items are asked
        // for.
        insert(LessonRow{.id = "a_hid", .course_id = "c", .section_id = "a", .sort_order = 3, .hidden = 1});
        insert(LessonRow{.id = "h_l", .course_id = "c", .section_id = "h"});
        insert(LessonRow{.id = "hs_l", .course_id = "c", .section_id = "hs"});
        insert(LessonRow{.id = "orphan_l", .course_id = "c", .section_id = "orphan"});
        // Another course's rows never show.
        insert(SectionRow{.id = "other_s", .course_id = "other"});
        // These rows have default sort orders of 0, which would sort ahead of course "c"'s rows if
        // the course filter were missing.
        insert(LessonRow{.id = "other_l", .course_id = "other"});
    }
};

// Sections a (sort 1) and b (sort 2) remain. "h" and everything under it drop out even though "hs"
// itself is visible, and "orphan" drops out with its lesson. The root lessons come by sort order
// 1, 2, 3.
TEST_F(CourseTreeTest, VisibleTreeLeavesOutHiddenBranchesAndOrphans) {
    auto tree = store::get_course_tree("c");
    EXPECT_EQ(ids_of(tree.root_lessons), (Ids{"r1", "r2", "stray"}));
    ASSERT_EQ(ids_of(tree.sections), (Ids{"a", "b"}));
    const auto& a = tree.sections[0];
    EXPECT_EQ(a.title, "Mine");
    EXPECT_EQ(a.custom_title, "Mine");
    EXPECT_EQ(ids_of(a.children), (Ids{"a1", "a2"}));
    EXPECT_EQ(ids_of(a.lessons), (Ids{"a_l1", "a_l2"}));
    EXPECT_EQ(a.lessons[0].title, "Renamed");
    EXPECT_EQ(tree.root_lessons[0].title, "Lesson") << "an empty custom title shows the scanned one";
}

// Passing true keeps hidden rows and reports their flag. "h" comes third because of its sort order
// 3, and "a_hid" follows a_l1 and a_l2 for the same reason.
TEST_F(CourseTreeTest, HiddenItemsShownWithTheirFlags) {
    auto tree = store::get_course_tree("c", true);
    ASSERT_EQ(ids_of(tree.sections), (Ids{"a", "b", "h"}));
    const auto& h = tree.sections[2];
    EXPECT_EQ(h.hidden, 1);
    EXPECT_EQ(ids_of(h.lessons), (Ids{"h_l"}));
    ASSERT_EQ(ids_of(h.children), (Ids{"hs"}));
    EXPECT_EQ(ids_of(h.children[0].lessons), (Ids{"hs_l"}));
    EXPECT_EQ(ids_of(tree.sections[0].lessons), (Ids{"a_l1", "a_l2", "a_hid"}));
    EXPECT_EQ(tree.sections[0].lessons[2].hidden, 1);
    // A section below a missing parent is out of reach in both modes, with its lessons.
    EXPECT_EQ(ids_of(tree.root_lessons), (Ids{"r1", "r2", "stray"}));
}

TEST_F(CourseTreeTest, LessonsFollowTheDatabaseOrderOfSortOrders) {
    // A null sort order comes first, as the database orders it; equal ones keep their order.
    exec("UPDATE lessons SET sort_order = NULL WHERE id = 'stray'");
    // NULL sorts first, -1.5 sorts ahead of r1's 1, and the tree therefore gives stray, r2, r1.
    exec("UPDATE lessons SET sort_order = -1.5 WHERE id = 'r2'");
    auto tree = store::get_course_tree("c");
    EXPECT_EQ(ids_of(tree.root_lessons), (Ids{"stray", "r2", "r1"}));
}

// Even with hidden rows included, an id that has no course row and no other rows yields two empty
// lists rather than a failure.
TEST_F(CourseTreeTest, UnknownCourseGivesAnEmptyTree) {
    auto tree = store::get_course_tree("nope", true);
    EXPECT_TRUE(tree.sections.empty());
    EXPECT_TRUE(tree.root_lessons.empty());
}

// update_course reports false when there is nothing to change or when the course is missing. For
// an existing course with a non-empty change it reports true, even when the stored value is
// already the same.
TEST(UpdateCourse, OnlyExistingCoursesAndNonEmptyChanges) {
    fresh_store();
    insert(CourseRow{.id = "c", .last_lesson_id = "l", .archived = 1});
    EXPECT_FALSE(store::update_course("c", {})) << "nothing accepted to change";
    EXPECT_TRUE(store::update_course("c", {.archived = 1})) << "same value still names a course";
    EXPECT_FALSE(store::update_course("nope", {.title = "x"}));

    store::CourseUpdate change;
    change.title = "New";
    // An empty string is a real value here: notes are expected to come back as "", not as absent.
    change.notes = "";
    change.sort_order = 7.5;
    // The field holds an empty optional instead of being left unset, and the test expects the
    // stored "l" to become null.
    change.last_lesson_id = std::optional<std::string>{};
    change.cover_lesson_id = "cover";
    EXPECT_TRUE(store::update_course("c", change));
    auto course = store::get_course("c");
    ASSERT_TRUE(course);
    EXPECT_EQ(course->title, "New");
    EXPECT_EQ(course->notes, "");
    EXPECT_EQ(course->sort_order, 7.5);
    EXPECT_EQ(course->last_lesson_id, std::nullopt);
    EXPECT_EQ(course->cover_lesson_id, "cover");
    // Archived is not part of the change, so the 1 written at insert time survives.
    EXPECT_EQ(course->archived, 1);
}

TEST(UpdateCourse, TextIsStoredAsGiven) {
    fresh_store();
    insert(CourseRow{.id = "c"});
    // The quotes and commas in this title would rewrite other columns if the text reached the
    // statement as SQL. The test expects the title back unchanged and archived still 0.
    const std::string odd = "x', archived = 1, title = 'y";
    EXPECT_TRUE(store::update_course("c", {.title = odd}));
    EXPECT_EQ(store::get_course("c")->title, odd);
    EXPECT_EQ(store::get_course("c")->archived, 0);
}

// Course "keep" has a lesson, a note and a thumbnail of its own, so the test also shows that
// deletion is limited to the course's id.
TEST(DeleteCourse, RemovesEveryRowOfTheCourseAndThumbnails) {
    fresh_store();
    insert(CourseRow{.id = "c"});
    insert(CourseRow{.id = "keep"});
    insert(SectionRow{.id = "s", .course_id = "c"});
    insert(LessonRow{.id = "l1", .course_id = "c", .section_id = "s"});
    insert(LessonRow{.id = "l2", .course_id = "c", .manual = 1});
    insert(LessonRow{.id = "k", .course_id = "keep"});
    store::add_note("c", "l1", "note");
    store::add_note("keep", "k", "note");
    for (auto id : {"l1", "l2", "k"}) make_thumb(id);

    EXPECT_TRUE(store::delete_course("c"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM courses"), 1);
    // The whole table is counted, which is valid only because course "c" alone had a section.
    EXPECT_EQ(number("SELECT COUNT(*) FROM sections"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM lessons WHERE course_id = 'c'"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM notes WHERE course_id = 'c'"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM notes"), 1);
    EXPECT_FALSE(thumb_exists("l1"));
    EXPECT_FALSE(thumb_exists("l2"));
    EXPECT_TRUE(thumb_exists("k"));
}

// delete_course answers false when there is no course row, but lessons and sections carrying that
// course id are still removed.
TEST(DeleteCourse, WithoutCourseRowStillClearsStrayRows) {
    fresh_store();
    insert(LessonRow{.id = "l", .course_id = "ghost"});
    insert(SectionRow{.id = "s", .course_id = "ghost"});
    EXPECT_FALSE(store::delete_course("ghost"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM lessons") + number("SELECT COUNT(*) FROM sections"), 0);
}

TEST(GetLesson, RecordAndFilePath) {
    fresh_store();
    insert(CourseRow{.id = "c", .root_path = "/courses/web"});
    insert(LessonRow{.id = "l", .course_id = "c", .title = "Scanned", .custom_title = "Mine",
                     .rel_path = "01 Intro/a.mp4"});
    insert(LessonRow{.id = "m", .course_id = "c", .manual = 1, .abs_override = "/elsewhere/x.mp4"});
    insert(LessonRow{.id = "orphan", .course_id = "gone", .abs_override = ""});
    insert(LessonRow{.id = "orphan_added", .course_id = "gone", .abs_override = "/x/y.mkv"});

    auto lesson = store::get_lesson("l");
    ASSERT_TRUE(lesson);
    EXPECT_EQ(lesson->title, "Mine");
    EXPECT_EQ(lesson->custom_title, "Mine");
    // insert(LessonRow) writes the id into raw_name as well, which is why "l" is expected here.
    EXPECT_EQ(lesson->raw_name, "l");
    EXPECT_EQ(lesson->root_path, "/courses/web");
    // abs_path is root_path joined with rel_path, using "/" on the default platform.
    EXPECT_EQ(lesson->abs_path, "/courses/web/01 Intro/a.mp4");
    EXPECT_EQ(store::lesson_abs_path("m"), "/elsewhere/x.mp4");

    exec("UPDATE courses SET root_path = 'D:\\Courses\\Web' WHERE id = 'c'");
    exec("UPDATE lessons SET rel_path = '01 Intro\\a.mp4' WHERE id = 'l'");
    // With Os::Windows the join uses a backslash: "D:\Courses\Web" plus "01 Intro\a.mp4" gives
    // "D:\Courses\Web\01 Intro\a.mp4".
    EXPECT_EQ(store::lesson_abs_path("l", common::Os::Windows), "D:\\Courses\\Web\\01 Intro\\a.mp4");

    auto orphan = store::get_lesson("orphan");
    ASSERT_TRUE(orphan);
    // The course row is missing and the override is empty, so the lesson is returned with neither
    // a root nor a path.
    EXPECT_EQ(orphan->root_path, std::nullopt);
    EXPECT_EQ(orphan->abs_path, std::nullopt);
    // A non-empty override gives the path even when the lesson's course does not exist.
    EXPECT_EQ(store::lesson_abs_path("orphan_added"), "/x/y.mkv");
    EXPECT_FALSE(store::get_lesson("nope"));
    EXPECT_EQ(store::lesson_abs_path("nope"), std::nullopt);
}

// The lesson's duration is 600 and it is already completed, so the test also shows that the
// position is not capped at the duration and that completion stays as it was.
TEST(PlaybackState, PositionIsClampedBelowAndMarksTheLastLesson) {
    fresh_store();
    insert(CourseRow{.id = "c"});
    insert(LessonRow{.id = "l", .course_id = "c", .duration = 600, .completed = 1});
    struct Case {
        double given, stored;
    };
    // Each case overwrites the last one: -5 and NaN are stored as 0, while 700 and 12.5 are kept
    // as given.
    for (auto [given, stored] : {Case{-5, 0}, Case{NAN, 0}, Case{700, 700}, Case{12.5, 12.5}}) {
        EXPECT_TRUE(store::set_position("l", given));
        EXPECT_EQ(store::get_lesson("l")->position, stored) << given;
    }
    EXPECT_EQ(store::get_course("c")->last_lesson_id, "l");
    EXPECT_EQ(store::get_lesson("l")->completed, 1) << "completion is not touched";
    // An unknown id reports false and leaves the course's last lesson as it was.
    EXPECT_FALSE(store::set_position("nope", 3));
    EXPECT_EQ(store::get_course("c")->last_lesson_id, "l");
}

TEST(PlaybackState, CompletionStampsAndClears) {
    fresh_store();
    insert(CourseRow{.id = "c"});
    insert(LessonRow{.id = "l", .course_id = "c", .position = 42});
    EXPECT_TRUE(store::set_completed("l", true));
    auto first = store::get_lesson("l")->completed_at;
    ASSERT_TRUE(first);
    EXPECT_TRUE(store::set_completed("l", true));
    auto second = store::get_lesson("l")->completed_at;
    // Two calls in a row must give strictly increasing stamps.
    EXPECT_GT(*second, *first) << "marking again moves the stamp";
    EXPECT_TRUE(store::set_completed("l", false));
    auto lesson = store::get_lesson("l");
    EXPECT_EQ(lesson->completed, 0);
    EXPECT_EQ(lesson->completed_at, std::nullopt);
    EXPECT_EQ(lesson->position, 42);
    // The course never had a last lesson, so neither the marking nor the clearing sets one.
    EXPECT_EQ(store::get_course("c")->last_lesson_id, std::nullopt);
    EXPECT_FALSE(store::set_completed("nope", true));
}

// Lessons with duration 0 or null count as unmeasured whether they are hidden or added by hand. A
// measured video, a resource and another course's lesson do not count.
TEST(PlaybackState, DurationsAndVideosToMeasure) {
    fresh_store();
    insert(CourseRow{.id = "c"});
    insert(LessonRow{.id = "zero", .course_id = "c"});
    insert(LessonRow{.id = "null", .course_id = "c", .duration = std::nullopt});
    insert(LessonRow{.id = "hidden", .course_id = "c", .hidden = 1});
    insert(LessonRow{.id = "added", .course_id = "c", .manual = 1, .abs_override = "/x.mp4"});
    insert(LessonRow{.id = "measured", .course_id = "c", .duration = 10});
    insert(LessonRow{.id = "pdf", .course_id = "c", .kind = "resource"});
    insert(LessonRow{.id = "other", .course_id = "d"});

    auto listed = [] {
        std::set<std::string> ids;
        for (const auto& v : store::videos_missing_duration("c")) ids.insert(v.id);
        return ids;
    };
    EXPECT_EQ(listed(), (std::set<std::string>{"zero", "null", "hidden", "added"}));
    // Added lessons carry their abs_override, so their file can be found without a course root.
    auto added = store::videos_missing_duration("c");
    for (const auto& v : added) {
        if (v.id == "added") {
            EXPECT_EQ(v.abs_override, "/x.mp4");
        }
    }

    store::set_duration("zero", 61.5);
    // Setting nullopt stores 0 rather than null, as the query below checks, so "measured" goes
    // back on the list. The call for "nope" has no effect that any check can see.
    store::set_duration("measured", std::nullopt);
    store::set_duration("nope", 5);
    EXPECT_EQ(store::get_lesson("zero")->duration, 61.5);
    EXPECT_EQ(number("SELECT duration IS NOT NULL AND duration = 0 FROM lessons WHERE id = 'measured'"), 1);
    EXPECT_EQ(listed(), (std::set<std::string>{"null", "hidden", "added", "measured"}));
}

}  // namespace
