// The learning record over HTTP: watched time arrives with position saves and is counted once
// per report, completions once per lesson and day, and the record answers by day and course.
#include "service/service_fixture.hpp"
#include "store/learning_record.hpp"

namespace {

using namespace dz::test;

// Lesson ids are looked up by the titles "Intro" and "Next", which the course gets from the files
// "01 Intro.mp4" and "02 Next.mp4".
class LearningRecord : public ::testing::Test {
protected:
    void SetUp() override {
        service_port();
        fresh_store();
        video_at(folder / "01 Intro.mp4");
        video_at(folder / "02 Next.mp4");
        course = add_course(folder.string());
        auto tree = course_tree(course["id"]);
        intro = lesson_titled(tree, "Intro")["id"];
        next = lesson_titled(tree, "Next")["id"];
    }
    // `watched` is the list of reports sent with a position save. Each report is an object with an
    // id, a day and a number of seconds.
    Answer save(const std::string& lesson_id, double position, const json& watched) {
        return post("/api/lesson/" + lesson_id + "/position", {{"position", position}, {"watched", watched}});
    }
    // The record holds days on or after `from`, inclusive: asking from 2026-03-10 leaves only that
    // day.
    json record(const std::string& from = "2026-01-01") { return get_json("/api/learning?from=" + from); }

    TempDir dir;
    fs::path folder = dir / "Course";
    json course;
    std::string intro, next;
};

// Worked through: r1 (4.5 s) arrives twice but counts once, and r2 adds 5, so 2026-03-09 has 9.5.
// r3 gives 2026-03-10 3 s. The course total is 12.5, and last_watched is the later day. The intro
// position is 10, from the second save.
TEST_F(LearningRecord, WatchedTimeIsCountedOncePerReportAndDay) {
    ASSERT_EQ(save(intro, 5, json::array({{{"id", "r1"}, {"day", "2026-03-09"}, {"seconds", 4.5}}})).status, 200);
    // The same report again (a retried save, or two saves in flight), and a new one beside it.
    ASSERT_EQ(save(intro, 10, json::array({{{"id", "r1"}, {"day", "2026-03-09"}, {"seconds", 4.5}},
                                           {{"id", "r2"}, {"day", "2026-03-09"}, {"seconds", 5}}})).status, 200);
    // Playback that went on past midnight reports the new day apart.
    ASSERT_EQ(save(next, 3, json::array({{{"id", "r3"}, {"day", "2026-03-10"}, {"seconds", 3}}})).status, 200);
    // A save without watched time (a seek, a pause) adds nothing.
    ASSERT_EQ(post("/api/lesson/" + next + "/position", {{"position", 40}}).status, 200);

    const json answer = record();
    EXPECT_EQ(answer["days"], json::parse(R"([{"day":"2026-03-09","seconds":9.5,"lessons":0},
                                               {"day":"2026-03-10","seconds":3.0,"lessons":0}])"));
    ASSERT_EQ(answer["courses"].size(), 1u);
    EXPECT_EQ(answer["courses"][0]["course_id"], course["id"]);
    EXPECT_EQ(answer["courses"][0]["seconds"], 12.5);
    EXPECT_EQ(answer["courses"][0]["last_watched"], "2026-03-10");
    EXPECT_EQ(record("2026-03-10")["days"].size(), 1u);
    EXPECT_EQ(lesson(intro)["position"], 10.0);
}

// Traced: intro is completed twice on 04-01 and counts once. next is completed and taken back the
// same day, so it adds nothing there. Its completion on 04-02 counts on that day. Each day ends
// with one lesson.
TEST_F(LearningRecord, ACompletionCountsOncePerLessonAndDayAndCanBeTakenBack) {
    auto complete = [&](const std::string& id, bool completed, const std::string& day) {
        return post("/api/lesson/" + id + "/complete", {{"completed", completed}, {"day", day}}).status;
    };
    ASSERT_EQ(complete(intro, true, "2026-04-01"), 200);
    ASSERT_EQ(complete(intro, true, "2026-04-01"), 200);  // already complete: no new completion
    ASSERT_EQ(complete(next, true, "2026-04-01"), 200);
    ASSERT_EQ(complete(next, false, "2026-04-01"), 200);  // a slip, taken back the same day
    ASSERT_EQ(complete(next, true, "2026-04-02"), 200);
    EXPECT_EQ(record()["days"], json::parse(R"([{"day":"2026-04-01","seconds":0.0,"lessons":1},
                                                 {"day":"2026-04-02","seconds":0.0,"lessons":1}])"));
    // Completion without a day counts on this computer's today.
    ASSERT_EQ(post("/api/lesson/" + intro + "/complete", {{"completed", false}}).status, 200);
    ASSERT_EQ(post("/api/lesson/" + intro + "/complete", {{"completed", true}}).status, 200);
    EXPECT_EQ(record(store::local_today())["days"][0]["lessons"], 1);
}

// Each refused report stands for one rule: a list of objects, an id present, a real calendar date
// in YYYY-MM-DD form, and seconds that are a non-negative number below a bound. The id may not
// contain a space and may not run to 65 characters. The position of 7 sent with each refusal is
// not saved either, so a refused report fails the whole save.
TEST_F(LearningRecord, MalformedReportsAreRefusedAndChangeNothing) {
    const json bad[] = {
        json("r1"),
        json::array({json("r1")}),
        json::array({{{"day", "2026-03-09"}, {"seconds", 4}}}),
        json::array({{{"id", "r1"}, {"day", "2026-02-30"}, {"seconds", 4}}}),
        json::array({{{"id", "r1"}, {"day", "9 March"}, {"seconds", 4}}}),
        json::array({{{"id", "r1"}, {"day", "2026-03-09"}, {"seconds", -1}}}),
        json::array({{{"id", "r1"}, {"day", "2026-03-09"}, {"seconds", "4"}}}),
        json::array({{{"id", "r1"}, {"day", "2026-03-09"}, {"seconds", 1e9}}}),
        json::array({{{"id", "a b"}, {"day", "2026-03-09"}, {"seconds", 4}}}),
        json::array({{{"id", std::string(65, 'a')}, {"day", "2026-03-09"}, {"seconds", 4}}}),
    };
    for (const json& watched : bad) {
        auto answer = save(intro, 7, watched);
        EXPECT_EQ(answer.status, 400) << watched.dump();
        EXPECT_FALSE(answer.error().empty()) << watched.dump();
    }
    EXPECT_EQ(lesson(intro)["position"], 0.0);
    EXPECT_EQ(record()["days"], json::array());
    EXPECT_EQ(get("/api/learning?from=yesterday").status, 400);
    // An unknown lesson answers 404 even with an empty report list.
    EXPECT_EQ(save("0123456789abcdef0123456789abcdef", 1, json::array()).status, 404);
}

// The leap-year rule is applied in full: 2024 and 2000 have a February 29, while 2026 and 1900 do
// not. Month and day must be two digits each, within their ranges, and joined by dashes, with
// nothing after them.
TEST(LearningDays, WhatCountsAsADay) {
    for (const char* day : {"2026-12-16", "2024-02-29", "2000-02-29", "1970-01-01"}) EXPECT_TRUE(store::is_day(day)) << day;
    for (const char* day : {"2026-02-29", "1900-02-29", "2026-13-01", "2026-00-10", "2026-01-00", "2026-1-01",
                            "2026-01-011", "20260101", "", "abcd-ef-gh"})
        EXPECT_FALSE(store::is_day(day)) << day;
}

}  // namespace
