// Requests built to exhaust the service: overlong titles, deeply nested and oversized JSON,
// and range lists on answers that are not media. Each gets a bounded answer and the service
// goes on serving.
#include "service/service_fixture.hpp"
#include "store/store.hpp"

namespace {

using namespace dz::test;

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

class HostileBodies : public ::testing::Test {
protected:
    void SetUp() override {
        service_port();
        fresh_store();
        video_at(folder / "Part" / "Alpha.mp4");
        id = add_course(folder.string())["id"];
        const json tree = course_tree(id);
        section = tree["sections"][0]["id"];
        lesson = lesson_titled(tree, "Alpha")["id"];
    }

    TempDir dir;
    fs::path folder = dir / "Course";
    std::string id, section, lesson;
};

// Every title the service stores is cut to its first MAX_TITLE_LENGTH code points; characters
// of four bytes are never split.
TEST_F(HostileBodies, StoredTitlesAreCut) {
    const std::string long_title = repeat("\U0001F600", 300) + "!";
    const std::string stored = repeat("\U0001F600", store::MAX_TITLE_LENGTH);
    const std::string base = "/api/course/" + id;
    struct Case {
        const char* what;
        std::string path;
        json body;
        std::function<json()> stored_title;
    };
    auto course_title = [&] { return course_tree(id)["course"]["title"]; };
    const std::vector<Case> cases{
        {"course added from a folder", "/api/courses", {{"path", folder.string()}, {"title", long_title}},
         [] { return json(store::list_courses().front().title); }},
        {"course edit", base, {{"title", long_title}}, course_title},
        {"section rename", "/api/section/" + section + "/rename", {{"title", long_title}},
         [&] { return course_tree(id)["sections"][0]["title"]; }},
        {"lesson rename", "/api/lesson/" + lesson + "/rename", {{"title", long_title}},
         [&] { return json(all_lessons(course_tree(id))[0]["title"]); }},
        {"new section", base + "/section", {{"title", long_title}},
         [&] { return course_tree(id)["sections"].back()["title"]; }},
    };
    for (const auto& c : cases) {
        auto answer = post(c.path, c.body);
        EXPECT_EQ(answer.status, 200) << c.what << ": " << answer.text;
        EXPECT_EQ(c.stored_title(), stored) << c.what;
    }
    // A title of exactly the limit is kept whole.
    ASSERT_EQ(post(base, {{"title", stored}}).status, 200);
    EXPECT_EQ(course_title(), stored);
}

TEST_F(HostileBodies, DeepNestingCountsAsUnparsable) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string base = "/api/course/" + id;
    // The body object is one level; its member adds the rest.
    auto rename_with = [&](std::size_t depth) {
        return post_raw("/api/lesson/" + lesson + "/rename", "{\"title\": \"Renamed\", \"x\": " + nested(depth - 1) + "}");
    };
    ASSERT_EQ(rename_with(64).status, 200);
    EXPECT_EQ(lesson_titled(course_tree(id), "Renamed")["id"], lesson) << "64 levels still parse";
    // One level more reads as the empty object: the custom title is cleared.
    ASSERT_EQ(rename_with(65).status, 200);
    EXPECT_EQ(lesson_titled(course_tree(id), "Alpha")["id"], lesson);
    // Brackets inside texts are not levels.
    ASSERT_EQ(post(base, {{"title", std::string(500, '[')}}).status, 200);
    EXPECT_EQ(course_tree(id)["course"]["title"], std::string(store::MAX_TITLE_LENGTH, '['));

    wait_for_durations(id);
    const json before = course_tree(id);
    for (std::size_t depth : {std::size_t{1000}, std::size_t{1u << 20}}) {
        auto answer = post_raw(base + "/order-lessons", std::string(depth, '['));
        EXPECT_EQ(answer.status, 200) << depth;
        EXPECT_EQ(answer.body(), (json{{"ok", true}}));
    }
    EXPECT_EQ(course_tree(id), before);
}

TEST_F(HostileBodies, OversizedJsonBodiesAre413) {
    const std::string base = "/api/course/" + id;
    // A title in two MiB less a little is read; past two MiB the body is refused unread.
    const std::string fits = "{\"title\": \"" + std::string((2u << 20) - 64, 't') + "\"}";
    EXPECT_EQ(post_raw(base, fits).status, 200);
    wait_for_durations(id);
    const json before = course_tree(id);
    const std::string too_large = "{\"title\": \"" + std::string(2u << 20, 'x') + "\"}";
    EXPECT_EQ(post_raw(base, too_large).status, 413);
    EXPECT_EQ(post_raw(base + "/order-lessons", std::string(8u << 20, '[')).status, 413);
    EXPECT_EQ(course_tree(id), before);
}

// Only the media routes serve parts of a file; every other answer is whole, whatever ranges
// the request lists.
TEST_F(HostileBodies, RangesOnlyOnMediaRoutes) {
    wait_for_durations(id);
    std::string many = "bytes=0-";
    for (int i = 1; i < 2000; ++i) many += ",0-";
    for (const std::string& path : std::vector<std::string>{"/", "/static/app.css", "/api/courses", "/api/course/" + id}) {
        const auto whole = client().Get(path);
        ASSERT_TRUE(whole);
        for (const std::string& range : std::vector<std::string>{"bytes=0-9", many}) {
            auto answer = client().Get(path, {{"Range", range}});
            ASSERT_TRUE(answer) << path;
            EXPECT_EQ(answer->status, 200) << path << " " << range.substr(0, 20);
            EXPECT_FALSE(answer->has_header("Content-Range")) << path;
            EXPECT_EQ(answer->body, whole->body) << path;
        }
    }
    auto video = client().Get("/media/video/" + lesson, {{"Range", "bytes=0-9"}});
    ASSERT_TRUE(video);
    EXPECT_EQ(video->status, 206);
    EXPECT_EQ(video->body.size(), 10u);
}

}  // namespace
