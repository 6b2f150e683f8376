// The organizer routes over HTTP: id lists, section references, outside files, rename, remove
// and restore.
#include "service/service_fixture.hpp"

namespace {

using namespace dz::test;

// Builds a course with Alpha and Beta in "Part one", Gamma in "Part two" and Delta at the top
// level, then keeps every lesson id by title and both section ids.
class OrganizerRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        service_port();
        fresh_store();
        video_at(folder / "Part one" / "Alpha.mp4");
        video_at(folder / "Part one" / "Beta.mp4");
        video_at(folder / "Part two" / "Gamma.mp4");
        video_at(folder / "Delta.mp4");
        id = add_course(folder.string())["id"];
        base = "/api/course/" + id;
        auto tree = course_tree(id);
        for (const char* title : {"Alpha", "Beta", "Gamma", "Delta"}) lessons[title] = lesson_titled(tree, title)["id"];
        part_one = tree["sections"][0]["id"];
        part_two = tree["sections"][1]["id"];
    }
    json tree(bool hidden = false) { return course_tree(id, hidden); }
    // Looks in the tree with hidden items included, so removed lessons can still be found.
    json entry(const std::string& title) { return lesson_titled(tree(true), title); }

    TempDir dir;
    fs::path folder = dir / "Course";
    std::string id, base, part_one, part_two;
    std::map<std::string, std::string> lessons;
};

// Worked example: 0, "" and null are dropped, leaving Alpha at position 0, 5 at 1 and Beta at 2;
// both lessons move to part_two, which then holds Gamma as well.
TEST_F(OrganizerRoutes, OrderLessonsCountsPositionsAfterDroppingFalseLikeIds) {
    json ids = json::array({0, "", nullptr, lessons["Alpha"], 5, lessons["Beta"], false, json::array()});
    ASSERT_EQ(post(base + "/order-lessons", {{"ids", ids}, {"section_id", part_two}}).body(), (json{{"ok", true}}));
    auto moved = tree();
    auto second = moved["sections"][1];
    ASSERT_EQ(second["lessons"].size(), 3u);
    EXPECT_EQ(entry("Alpha")["sort_order"], 0);
    EXPECT_EQ(entry("Beta")["sort_order"], 2);
    EXPECT_EQ(entry("Alpha")["section_id"], part_two);
    EXPECT_TRUE(moved["sections"][0]["lessons"].empty());

    // A false-like section is the top level.
    for (const json& top : {json(nullptr), json(false), json(""), json(0)}) {
        ASSERT_EQ(post(base + "/order-lessons", {{"ids", json::array({lessons["Gamma"]})}, {"section_id", top}}).status, 200);
        EXPECT_TRUE(entry("Gamma")["section_id"].is_null()) << top;
        ASSERT_EQ(post(base + "/order-lessons", {{"ids", json::array({lessons["Gamma"]})}, {"section_id", part_two}}).status, 200);
    }
}

TEST_F(OrganizerRoutes, OrderingNeverAnswers404) {
    // Waits until the background durations are in, so they cannot change the tree between the two
    // snapshots compared below.
    wait_for_durations(id);
    const json before = tree(true);
    const std::string other = "/api/course/0123456789abcdef0123456789abcdef";
    // Unknown courses and a missing body all answer ok and leave the tree as it was.
    EXPECT_EQ(post(other + "/order-lessons", {{"ids", json::array({lessons["Alpha"]})}}).body(), (json{{"ok", true}}));
    EXPECT_EQ(post(other + "/order-sections", {{"ids", json::array({part_two})}}).body(), (json{{"ok", true}}));
    EXPECT_EQ(post(base + "/order-lessons").status, 200);
    EXPECT_EQ(tree(true), before);
}

TEST_F(OrganizerRoutes, OrderSections) {
    // The null is dropped before positions are counted, so part_one gets 1 and not 2.
    ASSERT_EQ(post(base + "/order-sections", {{"ids", json::array({part_two, nullptr, part_one})}}).status, 200);
    auto sections = tree()["sections"];
    EXPECT_EQ(sections[0]["id"], part_two);
    EXPECT_EQ(sections[1]["id"], part_one);
    EXPECT_EQ(sections[1]["sort_order"], 1);
}

// Ids that are not an array, and section or parent ids that are neither text nor false-like, are
// refused with a message; the unchanged tree proves nothing was partly applied.
TEST_F(OrganizerRoutes, WrongShapesAreRefusedAndChangeNothing) {
    wait_for_durations(id);
    const json before = tree(true);
    struct Case { std::string path; json body; };
    for (const auto& [path, body] : std::vector<Case>{
             {base + "/order-lessons", {{"ids", lessons["Alpha"]}}},
             {base + "/order-lessons", {{"ids", 5}}},
             {base + "/order-lessons", {{"ids", json::object({{"a", lessons["Alpha"]}})}}},
             {base + "/order-lessons", {{"ids", json::array({lessons["Alpha"]})}, {"section_id", 5}}},
             {base + "/order-lessons", {{"ids", json::array({lessons["Alpha"]})}, {"section_id", true}}},
             {base + "/order-lessons", {{"ids", json::array({lessons["Alpha"]})}, {"section_id", json::array({part_two})}}},
             {base + "/order-sections", {{"ids", "x"}}},
             {base + "/section", {{"parent_id", 7}}},
             {base + "/section", {{"title", "New"}, {"parent_id", json::object({{"id", part_one}})}}},
             {base + "/add-videos", {{"paths", (folder / "Delta.mp4").string()}}},
             {base + "/add-videos", {{"paths", json::array({(folder / "Delta.mp4").string()})}, {"section_id", 1}}},
         }) {
        auto answer = post(path, body);
        EXPECT_EQ(answer.status, 400) << path << " " << body;
        EXPECT_FALSE(answer.error().empty()) << path << " " << body;
    }
    EXPECT_EQ(tree(true), before);
}

TEST_F(OrganizerRoutes, AddSection) {
    // Without a body the section gets the default title, is placed after the existing sections,
    // and the answer holds only its id and title.
    auto first = post(base + "/section");
    ASSERT_EQ(first.status, 200);
    auto made = first.body()["section"];
    EXPECT_EQ(made["title"], "New section");
    EXPECT_EQ(made.size(), 2u) << "id and title";
    // A title of spaces is trimmed to empty, and a parent id nests the new section one level down.
    auto blank = post(base + "/section", {{"title", "   "}, {"parent_id", made["id"]}}).body()["section"];
    EXPECT_EQ(blank["title"], "");
    auto sections = tree()["sections"];
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[2]["id"], made["id"]);
    EXPECT_EQ(sections[2]["children"][0]["id"], blank["id"]);
    EXPECT_EQ(sections[2]["children"][0]["depth"], 1);

    // Titles that are not text are refused and nothing is added.
    EXPECT_EQ(post(base + "/section", {{"title", 5}}).status, 400);
    EXPECT_EQ(post(base + "/section", {{"title", json::array({"x"})}}).status, 400);
    EXPECT_EQ(tree()["sections"].size(), 3u);
    // No course: 404 before the body is read, whatever it holds.
    EXPECT_EQ(post_raw("/api/course/0123456789abcdef0123456789abcdef/section", "[1]").status, 404);
}

TEST_F(OrganizerRoutes, AddOutsideFiles) {
    TempDir outside;
    video_at(outside / "03 - Bonus Talk.MP4");
    video_at(outside / ".hidden clip.mp4");
    write_file(outside / "Cheat sheet.pdf");
    write_file(outside / "readme.xyz");
    write_file(outside / ".mp4");
    ScopedEnv home("HOME", outside.str());
    // The quoted path is accepted, "~" is expanded through HOME, and the PDF becomes a resource;
    // the folder, the missing file, the unknown extension, the bare ".mp4" name, the blank entry
    // and the number are all skipped.
    json paths = json::array({"\"" + (outside / "03 - Bonus Talk.MP4").string() + "\"",
                  "~/.hidden clip.mp4",
                  (outside / "Cheat sheet.pdf").string(),
                  outside.str(),
                  (outside / "gone.mp4").string(),
                  (outside / "readme.xyz").string(),
                  (outside / ".mp4").string(),
                  "   ",
                  7});
    auto answer = post(base + "/add-videos", {{"paths", paths}, {"section_id", part_one}});
    ASSERT_EQ(answer.status, 200);
    auto body = answer.body();
    EXPECT_EQ(body["added"], 3);
    auto added = body["sections"][0]["lessons"];
    // Alpha and Beta already lie in part_one, so the three additions take indexes 2 to 4; ".MP4"
    // is stored as ".mp4".
    ASSERT_EQ(added.size(), 5u);
    EXPECT_EQ(added[2]["kind"], "video");
    EXPECT_EQ(added[2]["ext"], ".mp4");
    EXPECT_EQ(added[2]["manual"], 1);
    EXPECT_GT(added[2]["sort_order"], added[1]["sort_order"]) << "after the lessons already there";
    EXPECT_EQ(added[4]["kind"], "resource");
    EXPECT_EQ(added[4]["title"], "Cheat sheet");

    // The file stays where it lies and the lesson plays it.
    auto played = lesson(added[2]["id"]);
    EXPECT_EQ(played["online"], true);
    EXPECT_EQ(played["raw_name"], "03 - Bonus Talk.MP4");

    // A folder and a missing file add nothing, and neither does a request without a body.
    auto none = post(base + "/add-videos", {{"paths", json::array({outside.str(), (outside / "gone.mp4").string()})}});
    EXPECT_EQ(none.body()["added"], 0);
    EXPECT_EQ(post(base + "/add-videos").body()["added"], 0);
}

TEST_F(OrganizerRoutes, AddOutsideFilesTargetsAndLimits) {
    TempDir outside;
    video_at(outside / "Last.mp4");
    video_at(outside / "Beyond.mp4");
    // Blank and non-text entries do not count toward the 500; the 500th path is the last one read.
    json paths = json::array();
    // Even indexes give numbers and odd ones blanks, so none of the 50 entries counts.
    for (int i = 0; i < 50; ++i) paths.push_back(i % 2 ? json(" ") : json(i));
    for (int i = 0; i < 499; ++i) paths.push_back((outside / ("none" + std::to_string(i) + ".mp4")).string());
    // Last is the 500th path read, so it is added; Beyond, the 501st, is never read and the answer
    // reports 1.
    paths.push_back((outside / "Last.mp4").string());
    paths.push_back((outside / "Beyond.mp4").string());
    const std::string stray = "fedcba9876543210fedcba9876543210";
    auto answer = post(base + "/add-videos", {{"paths", paths}, {"section_id", stray}});
    EXPECT_EQ(answer.body()["added"], 1);
    // A section that names nothing is kept, and the tree shows the lesson at the top level.
    auto last = lesson_titled(tree(), "Last");
    EXPECT_EQ(last["section_id"], stray);
    // Delta and Last are the two top-level lessons.
    EXPECT_EQ(tree()["root_lessons"].size(), 2u);

    // The answer's tree shows hidden items only for hidden=1.
    ASSERT_EQ(post("/api/lesson/" + lessons["Delta"] + "/remove").status, 200);
    for (auto [query, count] : std::initializer_list<std::pair<const char*, std::size_t>>{{"", 1u}, {"?hidden=1", 2u}})
        EXPECT_EQ(post(base + "/add-videos" + query).body()["root_lessons"].size(), count) << query;

    // No course: 404 before any path is read.
    EXPECT_EQ(post_raw("/api/course/0123456789abcdef0123456789abcdef/add-videos", "[1]").status, 404);
}

TEST_F(OrganizerRoutes, RenameRemoveRestore) {
    const std::string alpha = lessons["Alpha"];
    // The title is trimmed before it is stored.
    EXPECT_EQ(post("/api/lesson/" + alpha + "/rename", {{"title", "  First  "}}).body(), (json{{"ok", true}}));
    EXPECT_EQ(entry("First")["custom_title"], "First");
    // A null title clears the custom title, and the lesson shows its scanned title again.
    EXPECT_EQ(post("/api/lesson/" + alpha + "/rename", {{"title", nullptr}}).status, 200);
    EXPECT_TRUE(entry("Alpha")["custom_title"].is_null());
    EXPECT_EQ(post("/api/lesson/" + alpha + "/rename", {{"title", 3}}).status, 400);
    EXPECT_EQ(post("/api/section/" + part_one + "/rename", {{"title", "Start"}}).status, 200);
    EXPECT_EQ(tree()["sections"][0]["title"], "Start");
    EXPECT_EQ(post("/api/section/" + part_one + "/rename", {{"title", true}}).status, 400);
    EXPECT_EQ(tree()["sections"][0]["title"], "Start");

    // A scanned lesson is hidden, and comes back with its progress.
    ASSERT_EQ(post("/api/lesson/" + alpha + "/complete").status, 200);
    EXPECT_EQ(post("/api/lesson/" + alpha + "/remove").body(), (json{{"ok", true}}));
    EXPECT_EQ(entry("Alpha")["hidden"], 1);
    EXPECT_EQ(post("/api/lesson/" + alpha + "/restore").body(), (json{{"ok", true}}));
    EXPECT_EQ(entry("Alpha")["hidden"], 0);
    EXPECT_EQ(entry("Alpha")["completed"], 1);

    // A manual section is deleted and its lessons move up.
    const std::string added = post(base + "/section", {{"title", "Extra"}}).body()["section"]["id"];
    ASSERT_EQ(post(base + "/order-lessons", {{"ids", json::array({lessons["Delta"]})}, {"section_id", added}}).status, 200);
    EXPECT_EQ(post("/api/section/" + added + "/remove").status, 200);
    EXPECT_TRUE(entry("Delta")["section_id"].is_null());
    // A scanned section is hidden rather than deleted, so restore brings it back.
    EXPECT_EQ(post("/api/section/" + part_two + "/remove").status, 200);
    EXPECT_EQ(tree()["sections"].size(), 1u);
    EXPECT_EQ(post("/api/section/" + part_two + "/restore").status, 200);
    EXPECT_EQ(tree()["sections"].size(), 2u);

    const std::string nothing = "0123456789abcdef0123456789abcdef";
    for (const char* kind : {"/api/lesson/", "/api/section/"}) {
        EXPECT_EQ(post(kind + nothing + "/rename", {{"title", "x"}}).status, 404) << kind;
        EXPECT_EQ(post(kind + nothing + "/remove").status, 404) << kind;
        // Restoring an unknown id answers ok, while rename and remove answer 404.
        EXPECT_EQ(post(kind + nothing + "/restore").body(), (json{{"ok", true}})) << kind;
    }
}

}  // namespace
