// The library and course routes over HTTP, against real folders and real videos.
#include <unistd.h>

#include "app/service/request_paths.hpp"
#include "common/paths.hpp"
#include "common/platform.hpp"
#include "scanner/titles.hpp"
#include "service/service_fixture.hpp"

namespace {

using namespace dz::test;

// Builds "Web Course" with a "Basics" subfolder of two videos and a PDF, plus one video at the
// top; each test adds its own courses from it.
class LibraryRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        service_port();
        fresh_store();
        video_at(folder / "Basics" / "Intro.mp4");
        video_at(folder / "Basics" / "Setup.mp4");
        write_file(folder / "Basics" / "slides.pdf");
        video_at(folder / "Wrap up.mp4");
    }
    // value("counts", json()) gives null instead of throwing when the listing has no counts.
    json counts() { return get_json("/api/courses").value("counts", json()); }

    TempDir dir;
    fs::path folder = dir / "Web Course";
};

TEST(CleanPath, QuotesAndBlanks) {
    struct Case { const char* given; const char* cleaned; };
    // Blanks go first, then one kind of outer quote, then blanks again, so ' /a/b ' loses its
    // inner spaces too; single quotes outside double ones shield the double ones, and quotes
    // inside the path stay.
    for (auto [given, cleaned] : std::initializer_list<Case>{
             {"  /a/b  ", "/a/b"},
             {"\"/a/b\"", "/a/b"},
             {"\"\"/a/b\"", "/a/b"},
             {"  ' /a/b '  ", "/a/b"},
             {"'\"/a/b\"'", "\"/a/b\""},        // single quotes outside double ones: only they go
             {"\u00a0\"/a/'b'\"\u3000", "/a/'b"},
             {"/a/\"b\"/c", "/a/\"b\"/c"},       // quotes inside stay
         })
        EXPECT_EQ(app::service::clean_path(std::string(given)), cleaned) << given;
    // Null and 0 give an empty path.
    EXPECT_EQ(app::service::clean_path(nlohmann::json(nullptr)), "");
    EXPECT_EQ(app::service::clean_path(nlohmann::json(0)), "");
    // A non-zero number throws, unlike null and 0.
    EXPECT_THROW(app::service::clean_path(nlohmann::json(5)), std::exception);
}

TEST(ExpandPath, HomeAbsoluteAndNormalised) {
    const std::string home = common::home_dir();
    // A leading ~ becomes the home folder, and doubled slashes and .. are folded away.
    EXPECT_EQ(app::service::expand_path("~/x//y/../z"), common::paths::normalize(home + "/x/z"));
    EXPECT_EQ(app::service::expand_path("/a/./b/"), "/a/b");
    // A relative path is taken against the current directory.
    EXPECT_EQ(app::service::expand_path("rel"), common::paths::current_dir() + "/rel");
}

// Each refusal is a 400 with its own message, and afterwards the count of all courses is still 0,
// so none of them added anything. The quoted case keeps its inner double quotes, so the path does
// not exist; papers holds files but no video.
TEST_F(LibraryRoutes, AddRefusalsLeaveNothing) {
    TempDir papers;
    write_file(papers / "notes.pdf");
    write_file(papers / "code.zip");
    struct Case { json body; int status; std::string message; };
    for (const auto& [body, status, message] : std::vector<Case>{
             {json::object(), 400, "No folder given"},
             {{{"path", nullptr}}, 400, "No folder given"},
             {{{"path", false}}, 400, "No folder given"},
             {{{"path", "  \"\"  "}}, 400, "No folder given"},
             {{{"path", (dir / "missing").string()}}, 400, "That folder doesn't exist or isn't reachable"},
             {{{"path", (folder / "Wrap up.mp4").string()}}, 400, "That folder doesn't exist or isn't reachable"},
             {{{"path", "'\"" + folder.string() + "\"'"}}, 400, "That folder doesn't exist or isn't reachable"},
             {{{"path", papers.str()}}, 400, "No videos found in that folder"},
             {{{"path", 5}}, 400, "path is not text"},
             {{{"path", json::array({folder.string()})}}, 400, "path is not text"},
             {{{"path", folder.string()}, {"title", 7}}, 400, "title is not text"},
             {{{"path", folder.string()}, {"title", json::object({{"a", 1}})}}, 400, "title is not text"},
         }) {
        auto answer = post("/api/courses", body);
        EXPECT_EQ(answer.status, status) << body;
        EXPECT_EQ(answer.error(), message) << body;
    }
    EXPECT_EQ(counts()["all"], 0);
}

TEST_F(LibraryRoutes, UnreadableFolderHasNoVideos) {
    // As root, the permission change would not stop the folder being read, so the test is skipped.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    // A folder that cannot be listed reads as one with no videos, not as one that does not exist.
    fs::permissions(folder, fs::perms::none);
    EXPECT_EQ(post("/api/courses", {{"path", folder.string()}}).error(), "No videos found in that folder");
    // Gives the owner full access to the folder again.
    fs::permissions(folder, fs::perms::owner_all);
}

TEST_F(LibraryRoutes, AddTakesPastedFormsOfThePath) {
    // Double quotes, blanks around single quotes, and a trailing /Basics/..// all resolve to the
    // same root_path.
    for (const std::string& pasted : {"\"" + folder.string() + "\"", "  ' " + folder.string() + " '  ",
                                      folder.string() + "/Basics/..//"}) {
        auto course = add_course(pasted);
        EXPECT_EQ(course["root_path"], folder.string()) << pasted;
    }
    // The same folder three times makes three courses.
    auto courses = get_json("/api/courses")["courses"];
    ASSERT_EQ(courses.size(), 3u);
    // Three courses with distinct ids.
    EXPECT_NE(courses[0]["id"], courses[1]["id"]);
}

TEST_F(LibraryRoutes, AddExpandsTheHomeFolder) {
    // HOME points at dir, so ~/Web Course names the fixture folder.
    ScopedEnv home("HOME", dir.str());
    auto course = add_course("~/Web Course");
    EXPECT_EQ(course["root_path"], folder.string());
}

TEST_F(LibraryRoutes, AddTitles) {
    // A given title is trimmed, an em space included.
    EXPECT_EQ(add_course(folder.string(), {{"title", "  My course \u2003"}})["title"], "My course");
    const std::string from_folder = scanner::course_title_from_path(folder.string());
    // A blank, null or missing title falls back to the title taken from the folder path.
    EXPECT_EQ(add_course(folder.string(), {{"title", " \t "}})["title"], from_folder);
    EXPECT_EQ(add_course(folder.string(), {{"title", nullptr}})["title"], from_folder);
    auto course = add_course(folder.string());
    EXPECT_EQ(course["title"], from_folder);
    // Only the three videos count; the PDF does not.
    EXPECT_EQ(course["video_total"], 3);
    EXPECT_EQ(course["percent"], 0);
}

TEST_F(LibraryRoutes, ListingByViewWithTheSameCounts) {
    auto active = add_course(folder.string());
    auto archived = add_course(folder.string());
    // Archiving the second course leaves one active and one archived course.
    ASSERT_EQ(post("/api/course/" + archived["id"].get<std::string>(), {{"archived", true}}).status, 200);

    const json counts_all = get_json("/api/courses")["counts"];
    EXPECT_EQ(counts_all["all"], 1);
    EXPECT_EQ(counts_all["archived"], 1);
    struct Case { std::string query; json id; };
    // Only the lower-case "archived" picks the archived list; an empty, unknown or capitalised
    // view lists the active courses, and the counts are the same in every view.
    for (const auto& [query, id] : std::vector<Case>{{"", active["id"]},
                                                     {"?view=", active["id"]},
                                                     {"?view=all", active["id"]},
                                                     {"?view=Archived", active["id"]},
                                                     {"?view=archived", archived["id"]}}) {
        auto listing = get_json("/api/courses" + query);
        ASSERT_EQ(listing["courses"].size(), 1u) << query;
        EXPECT_EQ(listing["courses"][0]["id"], id) << query;
        EXPECT_EQ(listing["counts"], counts_all) << query;
    }
}

// The tree holds one section, Basics, with its two videos and the PDF, plus the top-level video as
// a root lesson.
TEST_F(LibraryRoutes, OpenShowsHiddenItemsOnlyForHidden1) {
    const std::string id = add_course(folder.string())["id"];
    auto tree = course_tree(id);
    EXPECT_EQ(tree["course"]["id"], id);
    ASSERT_EQ(tree["sections"].size(), 1u);
    EXPECT_EQ(tree["sections"][0]["title"], "Basics");
    EXPECT_EQ(tree["sections"][0]["lessons"].size(), 3u);
    EXPECT_EQ(tree["root_lessons"].size(), 1u);

    const std::string section = tree["sections"][0]["id"];
    // Removing a section hides it rather than deleting it, since hidden=1 brings it back with
    // hidden set to 1.
    ASSERT_EQ(post("/api/section/" + section + "/remove").status, 200);
    // Only the exact value 1 shows hidden items; true, 0, 01 and "1 " do not.
    for (const char* query : {"", "?hidden=true", "?hidden=0", "?hidden=01", "?hidden=1%20"})
        EXPECT_TRUE(get_json("/api/course/" + id + query)["sections"].empty()) << query;
    auto with_hidden = get_json("/api/course/" + id + "?hidden=1");
    ASSERT_EQ(with_hidden["sections"].size(), 1u);
    EXPECT_EQ(with_hidden["sections"][0]["hidden"], 1);

    EXPECT_EQ(get("/api/course/0123456789abcdef0123456789abcdef").status, 404);
}

// archived follows the same truthiness as lesson completion: "false", "0", [0] and 0.5 archive the
// course, while 0, false, null and an empty object do not.
TEST_F(LibraryRoutes, EditTruthinessAndTypes) {
    const std::string id = add_course(folder.string())["id"];
    const std::string path = "/api/course/" + id;
    struct Case { json body; json archived; };
    for (const auto& [body, archived] : std::vector<Case>{
             {{{"archived", "false"}}, 1},
             {{{"archived", 0}}, 0},
             {{{"archived", "0"}}, 1},
             {{{"archived", false}}, 0},
             {{{"archived", json::array({0})}}, 1},
             {{{"archived", nullptr}}, 0},
             {{{"archived", 0.5}}, 1},
             {{{"archived", json::object()}}, 0},
         }) {
        auto answer = post(path, body);
        ASSERT_EQ(answer.status, 200) << body;
        EXPECT_EQ(answer.body()["course"]["archived"], archived) << body;
    }

    // Unknown keys such as other are ignored, and title and notes are trimmed.
    auto edited = post(path, {{"title", "  New name  "}, {"notes", "  keep this  "}, {"other", 5}}).body()["course"];
    EXPECT_EQ(edited["title"], "New name");
    EXPECT_EQ(edited["notes"], "keep this");
    // Null notes and a false title are both stored as empty text.
    EXPECT_EQ(post(path, {{"notes", nullptr}}).body()["course"]["notes"], "");
    EXPECT_EQ(post(path, {{"title", false}}).body()["course"]["title"], "");

    // Nothing to change, or a value of the wrong type: refused, and nothing changes.
    ASSERT_EQ(post(path, {{"title", "Kept"}}).status, 200);
    // A body with none of the fields changed above, an empty body included, gets 404 rather than
    // 400; so does one holding only sort_order and cover_lesson_id.
    EXPECT_EQ(post(path, json::object()).status, 404);
    EXPECT_EQ(post_raw(path, "").status, 404);
    EXPECT_EQ(post(path, {{"sort_order", 5}, {"cover_lesson_id", nullptr}}).status, 404);
    // One field of the wrong type refuses the whole body, so archived true beside a numeric title
    // is not applied, as the final read shows.
    EXPECT_EQ(post(path, {{"title", 5}, {"archived", true}}).status, 400);
    EXPECT_EQ(post(path, {{"title", "x"}, {"notes", json::array({"a"})}}).status, 400);
    // A JSON array as the body gets 400.
    EXPECT_EQ(post_raw(path, "[1]").status, 400);
    auto course = course_tree(id)["course"];
    EXPECT_EQ(course["title"], "Kept");
    EXPECT_EQ(course["archived"], 0);

    EXPECT_EQ(post("/api/course/0123456789abcdef0123456789abcdef", {{"title", "x"}}).status, 404);
}

TEST_F(LibraryRoutes, RescanOfAMissingFolderChangesNothing) {
    const std::string id = add_course(folder.string())["id"];
    wait_for_durations(id);  // the prober must not change the tree between the two reads
    // The tree is read before the folder moves and compared after the refused rescan.
    const json before = course_tree(id);
    fs::rename(folder, dir / "Moved away");
    auto answer = post("/api/course/" + id + "/rescan");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.error(), "Course folder not found. Has it moved or is the drive disconnected?");
    EXPECT_EQ(course_tree(id)["sections"], before["sections"]);

    // folder-status reports the stored root_path even while the folder is offline.
    auto status = get_json("/api/course/" + id + "/folder-status");
    EXPECT_EQ(status, (json{{"online", false}, {"root_path", folder.string()}}));
    fs::rename(dir / "Moved away", folder);
    EXPECT_EQ(get_json("/api/course/" + id + "/folder-status")["online"], true);
}

TEST_F(LibraryRoutes, RescanTakesInChangesAndNeedsNoVideos) {
    const std::string id = add_course(folder.string())["id"];
    write_file(folder / "Basics" / "extra.pdf");
    // The rescan answers with the whole tree, in which the new PDF is a fourth lesson in Basics.
    auto answer = post("/api/course/" + id + "/rescan?hidden=1");
    ASSERT_EQ(answer.status, 200);
    auto body = answer.body();
    EXPECT_EQ(body["course"]["id"], id);
    EXPECT_EQ(body["sections"][0]["lessons"].size(), 4u);

    // A folder that now holds no video is merged all the same.
    fs::remove_all(folder / "Basics");
    fs::remove(folder / "Wrap up.mp4");
    answer = post("/api/course/" + id + "/rescan");
    ASSERT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body()["root_lessons"].empty());
    EXPECT_TRUE(answer.body()["sections"].empty());
}

TEST_F(LibraryRoutes, RemoveTwiceAndFilesStay) {
    const std::string id = add_course(folder.string())["id"];
    // Deleting removes the course but leaves its files on disk; afterwards every route for that id
    // gets 404.
    EXPECT_EQ(post("/api/course/" + id + "/delete").body(), (json{{"ok", true}}));
    EXPECT_EQ(post("/api/course/" + id + "/delete").status, 404);
    EXPECT_TRUE(fs::exists(folder / "Basics" / "Intro.mp4"));
    for (const char* suffix : {"", "/folder-status"}) EXPECT_EQ(get("/api/course/" + id + suffix).status, 404);
    EXPECT_EQ(post("/api/course/" + id + "/rescan").status, 404);
}

}  // namespace
