// The library listing, its figures, the filter counts and the resume point.
#include "store_fixture.hpp"

namespace {

using namespace dz::test;

// A course of `total` videos of which the first `done` are completed.
void course_with_videos(const std::string& id, int total, int done, int archived = 0) {
    // Inserts the course row first, then adds every lesson inside one operation that is committed
    // at the end.
    insert(CourseRow{.id = id, .archived = archived});
    store::Operation op;
    auto st = op.prepare("INSERT INTO lessons (id, course_id, rel_path, kind, completed, sort_order) "
                         "VALUES (?1, ?2, ?1, 'video', ?3, ?4)");
    for (int i = 0; i < total; ++i) {
        // The one compiled statement is reset before each row so that it can be bound and run
        // again.
        st.reset();
        // Parameter 1 is both the id and the rel_path, so lesson 0 of course "c8_1" has the id and
        // path "c8_1-0". Only the first `done` lessons are completed, and sort_order follows i.
        st.bind(1, id + "-" + std::to_string(i)).bind(2, id).bind(3, i < done ? 1 : 0).bind(4, i).run();
    }
    // An operation that is not committed is rolled back, so without this line none of the lessons
    // would remain.
    op.commit();
}

TEST(Library, EmptyLibrary) {
    fresh_store();
    EXPECT_TRUE(store::list_courses().empty());
    auto c = store::counts();
    // All four counts are summed, so a nonzero value in any one of them fails the test.
    EXPECT_EQ(c.all + c.in_progress + c.completed + c.archived, 0);
    EXPECT_FALSE(store::get_course("nope"));
}

TEST(Library, PercentRoundsHalvesToEven) {
    fresh_store();
    struct Case {
        int total, done;
        std::int64_t percent;
    };
    // Worked cases: 1 of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and gives 38, 1 of 200 is 0.5 and
    // gives 0, and 199 of 200 is 99.5 and gives 100. In each case the half goes to the even
    // neighbour. The case 2 of 3 is 66.67 and gives 67.
    for (auto [total, done, percent] : {Case{8, 1, 12}, Case{8, 3, 38}, Case{200, 1, 0}, Case{200, 199, 100},
                                        Case{3, 2, 67}, Case{4, 4, 100}, Case{5, 0, 0}}) {
        // The id is built from total and done, as in "c8_1", so that each case gets its own course
        // in the one store.
        std::string id = "c" + std::to_string(total) + "_" + std::to_string(done);
        course_with_videos(id, total, done);
        auto course = store::get_course(id);
        ASSERT_TRUE(course);
        EXPECT_EQ(course->percent, percent) << done << " of " << total;
        EXPECT_EQ(course->video_total, total);
        EXPECT_EQ(course->video_done, done);
    }
}

TEST(Library, CountsByProgress) {
    fresh_store();
    course_with_videos("almost", 200, 199);   // 100 percent yet in progress
    course_with_videos("done", 2, 2);
    course_with_videos("fresh", 3, 0);
    course_with_videos("shelved", 2, 1, 1);
    course_with_videos("shelved_done", 1, 1, 1);
    insert(CourseRow{.id = "resources"});
    insert(LessonRow{.id = "pdf", .course_id = "resources", .kind = "resource", .completed = 1});
    insert(CourseRow{.id = "all_hidden"});
    insert(LessonRow{.id = "hid", .course_id = "all_hidden", .completed = 1, .hidden = 1});

    // Trace: the archived courses "shelved" and "shelved_done" give archived 2, and the other five
    // give all 5. Only "almost" (199 of 200) is in progress, and only "done" is completed. "fresh"
    // has nothing done. "resources" has no videos, and the only video of "all_hidden" is hidden,
    // so neither of them counts as completed.
    auto c = store::counts();
    EXPECT_EQ(c.all, 5);
    EXPECT_EQ(c.in_progress, 1);
    EXPECT_EQ(c.completed, 1);
    EXPECT_EQ(c.archived, 2);
    // The percent rounds to 100, but the course still counts as in progress in the counts above.
    EXPECT_EQ(store::get_course("almost")->percent, 100);
    auto resources = store::get_course("resources");
    EXPECT_EQ(resources->video_total, 0);
    EXPECT_EQ(resources->percent, 0);
}

TEST(Library, WatchedTimeOfVisibleVideos) {
    fresh_store();
    insert(CourseRow{.id = "c"});
    insert(SectionRow{.id = "hidden", .course_id = "c", .hidden = 1});
    insert(SectionRow{.id = "under_hidden", .course_id = "c", .parent_id = "hidden"});
    insert(LessonRow{.id = "done", .course_id = "c", .duration = 600, .position = 30, .completed = 1});
    insert(LessonRow{.id = "partial", .course_id = "c", .duration = 600, .position = 120});
    insert(LessonRow{.id = "past_end", .course_id = "c", .duration = 600, .position = 700});
    insert(LessonRow{.id = "unmeasured", .course_id = "c", .duration = std::nullopt, .position = 50, .completed = 1});
    insert(LessonRow{.id = "no_position", .course_id = "c", .duration = 100, .position = std::nullopt});
    // Counted: only the lesson's own section is consulted.
    insert(LessonRow{.id = "deep", .course_id = "c", .section_id = "under_hidden", .duration = 10, .position = 5});
    // Not counted.
    insert(LessonRow{.id = "in_hidden", .course_id = "c", .section_id = "hidden", .duration = 1000, .completed = 1});
    insert(LessonRow{.id = "hidden_l", .course_id = "c", .duration = 1000, .completed = 1, .hidden = 1});
    insert(LessonRow{.id = "pdf", .course_id = "c", .kind = "resource", .duration = 1000, .completed = 1});

    auto course = store::get_course("c");
    ASSERT_TRUE(course);
    // The six counted videos are done, partial, past_end, unmeasured, no_position and deep. The
    // pdf resource, the hidden lesson and the lesson in the hidden section are left out.
    EXPECT_EQ(course->video_total, 6);
    EXPECT_EQ(course->video_done, 2);
    // The unmeasured lesson has a NULL duration and adds nothing to the total.
    EXPECT_DOUBLE_EQ(course->total_seconds, 600 * 3 + 100 + 10);
    // A completed video counts its full duration even when its position is 30. The position 700 is
    // capped at the 600 duration. The unmeasured lesson adds nothing, and neither does a NULL
    // position.
    EXPECT_DOUBLE_EQ(course->watched_seconds, 600 + 120 + 600 + 5);
    auto listed = store::list_courses();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_DOUBLE_EQ(listed[0].total_seconds, course->total_seconds);
    EXPECT_DOUBLE_EQ(listed[0].watched_seconds, course->watched_seconds);
}

TEST(Library, ListingOrderAndViews) {
    fresh_store();
    insert(CourseRow{.id = "old_top", .sort_order = -2, .added_at = "2024-01-01T00:00:00+00:00"});
    insert(CourseRow{.id = "new_top", .sort_order = -2, .added_at = "2024-01-01T00:00:00.000001+00:00"});
    insert(CourseRow{.id = "later", .sort_order = 5});
    insert(CourseRow{.id = "first", .sort_order = -3});
    insert(CourseRow{.id = "shelved", .archived = 1});
    insert(LessonRow{.id = "v", .course_id = "shelved"});

    auto ids = [](const std::vector<store::CourseSummary>& courses) {
        std::vector<std::string> out;
        for (const auto& c : courses) out.push_back(c.id);
        return out;
    };
    using Ids = std::vector<std::string>;
    // Each view other than "archived", including an unknown name, lists the four unarchived
    // courses. They are ordered by ascending sort_order, and at the tie of -2 the later added_at
    // comes first.
    for (auto view : {"all", "in_progress", "completed", "whatever"})
        EXPECT_EQ(ids(store::list_courses(view)), (Ids{"first", "new_top", "old_top", "later"})) << view;
    auto archived = store::list_courses("archived");
    ASSERT_EQ(ids(archived), (Ids{"shelved"}));
    // The single-course read below still finds the resume point for the same archived course.
    EXPECT_EQ(archived[0].resume, std::nullopt) << "the archived view gives no resume point";
    auto shelved = store::get_course("shelved");
    ASSERT_TRUE(shelved->resume);
    EXPECT_EQ(shelved->resume->lesson_id, "v");
}

// Rows of several courses interleaved, as edits and re-scans leave them: every course's figures
// and resume point from the listing match the single-course read and the filter counts.
TEST(Library, ListingAgreesWithSingleCourseReads) {
    fresh_store();
    for (auto id : {"a", "b", "c"}) insert(CourseRow{.id = id});
    insert(SectionRow{.id = "a_hidden", .course_id = "a", .sort_order = 0, .hidden = 1});
    insert(SectionRow{.id = "b_late", .course_id = "b", .sort_order = 9});
    insert(SectionRow{.id = "b_unordered", .course_id = "b"});
    // Gives b_unordered a NULL section place, which the resume order puts before b_late's 9.
    exec("UPDATE sections SET sort_order = NULL WHERE id = 'b_unordered'");
    // Sixteen lessons in all: course a gets ids 0, 4, 8 and 12, course b gets two per round, and
    // course c gets ids 2, 6, 10 and 14.
    int n = 0;
    for (int round = 0; round < 4; ++round) {
        for (auto course : {"a", "b", "c", "b"}) {
            const int i = n++;
            std::string id = std::string(course) + std::to_string(i);
            std::optional<std::string> section;
            if (std::string(course) == "a" && round % 2 == 0) section = "a_hidden";
            if (std::string(course) == "b") section = round % 2 ? "b_late" : "b_unordered";
            insert(LessonRow{.id = id, .course_id = course, .section_id = section, .duration = 100.0 + i,
                             .position = 7.0 * i, .completed = i % 3 == 0, .sort_order = 20.0 - i});
        }
    }
    // Sets the last lesson of course c, which makes its resume point c2 whatever the lesson order.
    store::update_course("c", {.last_lesson_id = std::optional<std::string>{"c2"}});

    auto listed = store::list_courses();
    ASSERT_EQ(listed.size(), 3u);
    std::int64_t in_progress = 0;
    for (const auto& entry : listed) {
        auto single = store::get_course(entry.id);
        ASSERT_TRUE(single);
        EXPECT_EQ(entry.video_total, single->video_total) << entry.id;
        EXPECT_EQ(entry.video_done, single->video_done) << entry.id;
        EXPECT_DOUBLE_EQ(entry.total_seconds, single->total_seconds) << entry.id;
        EXPECT_DOUBLE_EQ(entry.watched_seconds, single->watched_seconds) << entry.id;
        ASSERT_TRUE(entry.resume && single->resume) << entry.id;
        EXPECT_EQ(entry.resume->lesson_id, single->resume->lesson_id) << entry.id;
        if (entry.video_done > 0 && entry.video_done < entry.video_total) ++in_progress;
    }
    // Of the 16 lessons, a0 and a8 sit in the hidden section, which leaves 14.
    EXPECT_EQ(listed[0].video_total + listed[1].video_total + listed[2].video_total, 14);
    EXPECT_EQ(store::counts().in_progress, in_progress);
    // b's unfinished lessons in b_unordered are b1 (sort 19) and b11 (sort 9). Lesson order then
    // picks b11.
    EXPECT_EQ(store::get_course("b")->resume->lesson_id, "b11") << "a null section place comes first";
    EXPECT_EQ(store::get_course("c")->resume->lesson_id, "c2");
}

class ResumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_store();
        insert(CourseRow{.id = "c"});
        insert(SectionRow{.id = "top1", .course_id = "c", .sort_order = 1});
        insert(SectionRow{.id = "top2", .course_id = "c", .sort_order = 2});
        insert(SectionRow{.id = "sub1", .course_id = "c", .parent_id = "top2", .sort_order = 1, .depth = 1});
        insert(SectionRow{.id = "hidden", .course_id = "c", .sort_order = 0, .hidden = 1});
        insert(LessonRow{.id = "top2_a", .course_id = "c", .section_id = "top2", .sort_order = 0});
        insert(LessonRow{.id = "top1_c", .course_id = "c", .section_id = "top1", .sort_order = 3});
        insert(LessonRow{.id = "sub1_a", .course_id = "c", .section_id = "sub1", .sort_order = 1});
        insert(LessonRow{.id = "in_hidden", .course_id = "c", .section_id = "hidden", .duration = 90,
                         .position = 12});
    }
    // The listing sums the whole library in one sweep while a single course is read through
    // its index; both must name the same lesson.
    std::optional<std::string> resume_id() {
        auto course = store::get_course("c");
        auto listed = store::list_courses();
        EXPECT_EQ(listed.size(), 1u);
        // A summary without a resume point maps to nullopt, so the listing and the single course
        // also agree when neither has one.
        auto id_of = [](const store::CourseSummary& c) -> std::optional<std::string> {
            if (!c.resume) return std::nullopt;
            return c.resume->lesson_id;
        };
        if (!listed.empty()) {
            EXPECT_EQ(id_of(listed[0]), id_of(*course)) << "listing and single course disagree";
        }
        // The single-course value is returned. Any disagreement with the listing has already
        // failed the check above.
        return id_of(*course);
    }
};

TEST_F(ResumeTest, FirstUnfinishedVisibleVideoBySectionThenLessonOrder) {
    // Depth is ignored: sub-section order 1 with lesson 1 beats top-level order 1 with lesson 3.
    EXPECT_EQ(resume_id(), "sub1_a");
    insert(LessonRow{.id = "root", .course_id = "c", .sort_order = 99});
    EXPECT_EQ(resume_id(), "root") << "a lesson without a section counts as -1";
    insert(LessonRow{.id = "orphan", .course_id = "c", .section_id = "gone", .sort_order = 50});
    // orphan and root both count as section -1, and lesson order 50 beats 99.
    EXPECT_EQ(resume_id(), "orphan") << "a lesson whose section row is missing counts as -1 too";
    store::set_completed("orphan", true);
    store::set_completed("root", true);
    store::set_completed("sub1_a", true);
    // With the three completed, top1_c at (1, 3) comes before top2_a at (2, 0).
    EXPECT_EQ(resume_id(), "top1_c");
    insert(LessonRow{.id = "res", .course_id = "c", .kind = "resource", .sort_order = -5});
    insert(LessonRow{.id = "hid", .course_id = "c", .sort_order = -5, .hidden = 1});
    insert(LessonRow{.id = "null_done", .course_id = "c", .sort_order = -5});
    exec("UPDATE lessons SET completed = NULL WHERE id = 'null_done'");
    // None of the three new lessons at -5 is picked: a resource, a hidden lesson and a lesson with
    // completed set to NULL.
    EXPECT_EQ(resume_id(), "top1_c");
    for (auto id : {"top1_c", "top2_a"}) store::set_completed(id, true);
    EXPECT_EQ(resume_id(), std::nullopt);
}

TEST_F(ResumeTest, LastLessonFirstUnlessItIsHidden) {
    // The last lesson counts even when completed or inside a hidden section.
    store::set_completed("in_hidden", true);
    // The checks that follow expect these calls to leave in_hidden as the course's last lesson,
    // with position 12.
    store::set_position("in_hidden", 12);
    auto course = store::get_course("c");
    ASSERT_TRUE(course->resume);
    EXPECT_EQ(course->resume->lesson_id, "in_hidden");
    EXPECT_EQ(course->resume->position, 12);
    EXPECT_EQ(course->resume->duration, 90);
    EXPECT_EQ(store::list_courses()[0].resume->lesson_id, "in_hidden");

    exec("UPDATE lessons SET custom_title = 'Shown' WHERE id = 'in_hidden'");
    // The resume title uses custom_title when it is set.
    EXPECT_EQ(store::get_course("c")->resume->title, "Shown");

    exec("UPDATE lessons SET hidden = 1 WHERE id = 'in_hidden'");
    // Once the last lesson is hidden, the ordered pick applies again.
    EXPECT_EQ(resume_id(), "sub1_a");
    store::update_course("c", {.last_lesson_id = std::optional<std::string>{"gone"}});
    // A last_lesson_id that names no row also falls back to the ordered pick.
    EXPECT_EQ(resume_id(), "sub1_a");
}

}  // namespace
