// One user's whole road through the API: add a folder, list, open, play, save positions,
// complete, take notes, re-scan after a rename, organise, archive and remove.
#include "service/service_fixture.hpp"

namespace {

using namespace dz::test;

TEST(Road, FromAFolderToRemoval) {
    service_port();
    fresh_store();
    TempDir dir;
    const fs::path folder = dir / "Web Course";
    video_at(folder / "Getting started" / "Welcome.mp4");
    video_at(folder / "Getting started" / "Install.mp4");
    video_at(folder / "Deep dive" / "Details.mp4");
    write_file(folder / "Getting started" / "Checklist.pdf", "%PDF");

    // Add and list.
    const json added = add_course(folder.string());
    const std::string id = added["id"];
    EXPECT_EQ(added["video_total"], 3);
    auto listing = get_json("/api/courses");
    ASSERT_EQ(listing["courses"].size(), 1u);
    EXPECT_EQ(listing["counts"], (json{{"all", 1}, {"in_progress", 0}, {"completed", 0}, {"archived", 0}}));

    // Open the course and a lesson, and play part of it.
    json tree = course_tree(id);
    const std::string welcome = lesson_titled(tree, "Welcome")["id"];
    const std::string install = lesson_titled(tree, "Install")["id"];
    const std::string details = lesson_titled(tree, "Details")["id"];
    EXPECT_EQ(lesson(welcome)["online"], true);
    {
        auto c = client();
        auto range = c.Get(("/media/video/" + welcome).c_str(), {{"Range", "bytes=0-99"}});
        ASSERT_TRUE(range);
        EXPECT_EQ(range->status, 206);
        EXPECT_EQ(range->body.size(), 100u);
    }

    // Positions and completion move the resume point and the percent.
    ASSERT_EQ(post("/api/lesson/" + welcome + "/position", {{"position", 1.5}}).status, 200);
    auto course = course_tree(id)["course"];
    EXPECT_EQ(course["resume"]["lesson_id"], welcome);
    EXPECT_EQ(course["resume"]["position"], 1.5);
    ASSERT_EQ(post("/api/lesson/" + welcome + "/complete").status, 200);
    ASSERT_EQ(post("/api/lesson/" + install + "/position", {{"position", "0.5"}}).status, 200);
    course = course_tree(id)["course"];
    EXPECT_EQ(course["video_done"], 1);
    EXPECT_EQ(course["percent"], 33);
    EXPECT_EQ(course["resume"]["lesson_id"], install);
    EXPECT_EQ(get_json("/api/courses")["counts"]["in_progress"], 1);

    // Notes on the lesson being watched.
    ASSERT_EQ(post("/api/lesson/" + install + "/notes", {{"body", "later"}}).status, 200);
    ASSERT_EQ(post("/api/lesson/" + install + "/notes", {{"body", "at one"}, {"t", 1}}).status, 200);
    auto notes = lesson(install)["notes"];
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0]["body"], "at one");

    // The prober measures the videos behind the user's back.
    wait_for_durations(id);
    EXPECT_NEAR(course_tree(id)["course"]["total_seconds"].get<double>(), 6.0, 0.5);

    // A file renamed on disk: the re-scan keeps what is still there and takes in the new name.
    fs::rename(folder / "Deep dive" / "Details.mp4", folder / "Deep dive" / "More details.mp4");
    auto rescanned = post("/api/course/" + id + "/rescan");
    ASSERT_EQ(rescanned.status, 200);
    tree = rescanned.body();
    EXPECT_EQ(lesson_titled(tree, "Welcome")["id"], welcome);
    EXPECT_EQ(lesson_titled(tree, "Welcome")["completed"], 1);
    EXPECT_EQ(lesson(install)["notes"].size(), 2u);
    EXPECT_NE(lesson_titled(tree, "More details")["id"], details);
    EXPECT_EQ(get("/api/lesson/" + details).status, 404);

    // Organise: a new section, a lesson moved into it and renamed, the checklist hidden.
    const std::string extra = post("/api/course/" + id + "/section", {{"title", "Extras"}}).body()["section"]["id"];
    ASSERT_EQ(post("/api/course/" + id + "/order-lessons",
                   {{"ids", json::array({install})}, {"section_id", extra}})
                  .status,
              200);
    ASSERT_EQ(post("/api/lesson/" + install + "/rename", {{"title", "Installing"}}).status, 200);
    ASSERT_EQ(post("/api/lesson/" + lesson_titled(tree, "Checklist")["id"].get<std::string>() + "/remove").status, 200);
    tree = course_tree(id);
    EXPECT_EQ(tree["sections"].back()["title"], "Extras");
    EXPECT_EQ(tree["sections"].back()["lessons"][0]["title"], "Installing");
    EXPECT_EQ(all_lessons(tree).size(), 3u);
    EXPECT_EQ(all_lessons(course_tree(id, true)).size(), 4u);

    // Archive, then remove; the folder stays on disk.
    ASSERT_EQ(post("/api/course/" + id, {{"archived", 1}}).status, 200);
    EXPECT_TRUE(get_json("/api/courses")["courses"].empty());
    EXPECT_EQ(get_json("/api/courses?view=archived")["courses"][0]["id"], id);
    EXPECT_EQ(post("/api/course/" + id + "/delete").status, 200);
    EXPECT_EQ(get("/api/course/" + id).status, 404);
    EXPECT_EQ(get("/api/lesson/" + welcome).status, 404);
    EXPECT_TRUE(fs::exists(folder / "Getting started" / "Welcome.mp4"));
}

}  // namespace
