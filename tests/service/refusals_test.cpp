// Requests refused for what the client sent, across the routes: a body that is not an object, a
// member of the wrong type. Every one answers 400 with the JSON error body, and changes nothing.
#include "service/service_fixture.hpp"
#include "store/db.hpp"
#include "store/store.hpp"

namespace {

using namespace dz::test;

// Every test starts from a fresh store holding one course: section "Part", lesson "Intro" and one
// note on it. Durations are already measured, so the background prober cannot change the tree
// during the test.
class Refusals : public ::testing::Test {
protected:
    void SetUp() override {
        service_port();
        fresh_store();
        video_at(folder / "Part" / "Intro.mp4");
        course = add_course(folder.string())["id"];
        auto tree = course_tree(course);
        section = tree["sections"][0]["id"];
        lesson_id = lesson_titled(tree, "Intro")["id"];
        note = post("/api/lesson/" + lesson_id + "/notes", {{"body", "kept"}}).body()["note"]["id"];
        wait_for_durations(course);
    }

    // Declared before `folder`, because members are initialised in declaration order and `folder`
    // is built from `dir`.
    TempDir dir;
    fs::path folder = dir / "Course";
    std::string course, section, lesson_id, note;
};

TEST_F(Refusals, ClientTypeErrorsAnswer400WithTheirMessage) {
    // Passing true includes removed items (as the road test shows), so a refusal that only hid
    // something would still show up here.
    const json before = course_tree(course, true);
    const json notes_before = lesson(lesson_id)["notes"];
    const std::size_t courses_before = store::list_courses().size();
    struct Case {
        std::string path, body, message;
    };
    const std::string c = "/api/course/" + course, l = "/api/lesson/" + lesson_id;
    // Each message names the offending member or the whole body. Every case must answer exactly
    // {"error": message} with a JSON content type and nothing else.
    for (const auto& [path, body, message] : std::vector<Case>{
             {"/api/courses", "[1]", "request body is not an object"},
             {"/api/courses", R"({"path": 5})", "path is not text"},
             {"/api/courses", R"({"path": ")" + folder.string() + R"(", "title": [1]})", "title is not text"},
             {c, R"({"notes": {"a": 1}})", "notes is not text"},
             {c, "true", "request body is not an object"},
             {c + "/section", R"({"title": 5})", "title is not text"},
             {c + "/section", R"({"parent_id": 5})", "parent_id must be a section id or null"},
             {c + "/order-lessons", R"({"ids": "x"})", "ids must be a list"},
             {c + "/order-sections", R"({"ids": {"a": 1}})", "ids must be a list"},
             {c + "/add-videos", R"({"paths": 7})", "paths must be a list"},
             {"/api/section/" + section + "/rename", R"({"title": true})", "title is not text"},
             {l + "/rename", R"({"title": 3})", "title is not text"},
             {l + "/notes", R"({"body": ["text"]})", "body is not text"},
             {"/api/note/" + note, R"({"body": 3})", "body is not text"},
             {"/api/create-paths", R"({"name": 7, "paths": ["/x.mp4"]})", "name is not text"},
             {"/api/create-paths", "\"text\"", "request body is not an object"},
             {"/api/youtube", R"({"urls": ["x"], "name": {"a": 1}})", "name is not text"},
         }) {
        auto answer = post_raw(path, body);
        EXPECT_EQ(answer.status, 400) << path << " " << body;
        EXPECT_EQ(answer.content_type, "application/json") << path << " " << body;
        EXPECT_EQ(answer.body(), json({{"error", message}})) << path << " " << body;
    }
    // All three snapshots must match after every case, proving that no refused request wrote
    // anything.
    EXPECT_EQ(course_tree(course, true), before);
    EXPECT_EQ(lesson(lesson_id)["notes"], notes_before);
    EXPECT_EQ(store::list_courses().size(), courses_before);
}

// Renaming the notes table makes the lesson's read fail inside the store. The table is renamed
// back before any check, so the last lookup runs against a working store.
TEST_F(Refusals, FailuresOfTheServiceStillAnswer500Plain) {
    // A store that cannot read a lesson's notes is the service's failure, not the client's.
    auto set_notes_table = [](const char* from, const char* to) {
        store::Operation op;
        op.exec(std::string("ALTER TABLE ") + from + " RENAME TO " + to);
        // Commits the rename so the service's own store operations see it.
        op.commit();
    };
    set_notes_table("notes", "notes_aside");
    auto answer = get("/api/lesson/" + lesson_id);
    set_notes_table("notes_aside", "notes");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.text, "500 Internal Server Error\n") << "the plain page, not the JSON error";
    // The note survived the rename round trip.
    EXPECT_EQ(lesson(lesson_id)["notes"].size(), 1u);
}

}  // namespace
