// Re-scan merges driven by the real scanner over real folders that change between two scans.
#include "scanner/scan.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dz::test;
using common::Os;

// Scans a real folder with the chosen platform's path rules and creates a course named "Course"
// from the result.
std::string add_course(const TempDir& root, Os os) {
    auto scan = scanner::scan(root.str(), os);
    return store::create_course("Course", root.str(), scan.sections, scan.lessons);
}

// A second scan of the same folder with the same rules, merged into the existing course; the merge
// reports success as a bool.
bool rescan(const std::string& course, const TempDir& root, Os os) {
    auto scan = scanner::scan(root.str(), os);
    return store::rescan_course(course, scan.sections, scan.lessons, os);
}

TEST(RescanFolder, FilesKeptRenamedRemovedAndAdded) {
    fresh_store();
    TempDir root;
    write_file(root / "01 Intro/01 Welcome.mp4");
    write_file(root / "01 Intro/02 Setup.mp4");
    write_file(root / "01 Intro/slides.pdf");
    write_file(root / "02 Basics/1 Boxes.mp4");
    write_file(root / "README.txt");
    auto course = add_course(root, Os::Linux);
    auto welcome = lesson_id(course, "01 Intro/01 Welcome.mp4");
    auto setup = lesson_id(course, "01 Intro/02 Setup.mp4");
    auto boxes = lesson_id(course, "02 Basics/1 Boxes.mp4");
    auto intro = section_id(course, "01 Intro");
    ASSERT_FALSE(welcome.empty() || setup.empty() || boxes.empty() || intro.empty());
    // Before any progress is saved, the cover is the first video in the scan, Welcome.
    EXPECT_EQ(store::get_course(course)->cover_lesson_id, welcome);
    // Setup gets a timed note and Welcome an untimed one, so the notes that outlive the rescan can
    // be told apart; Welcome's position is saved last, so it becomes the course's last lesson.
    store::set_position(setup, 75);
    store::add_note(course, setup, "about setup", 12.0);
    store::add_note(course, welcome, "about welcome");
    store::set_position(welcome, 20);
    for (const auto& id : {welcome, setup, boxes}) make_thumb(id);

    fs::rename(root / "01 Intro/02 Setup.mp4", root / "01 Intro/02 Setup and tools.mp4");
    fs::remove(root / "02 Basics/1 Boxes.mp4");
    write_file(root / "01 Intro/03 Extra.mp4");
    // On Linux, renaming "02 Basics" to "02 BASICS" yields a different key, so the old section
    // disappears and a new one is made.
    fs::rename(root / "02 Basics", root / "02 BASICS");
    write_file(root / "02 BASICS/2 Grids.mp4");
    ASSERT_TRUE(rescan(course, root, Os::Linux));

    // Lessons are matched by relative path, so Welcome keeps its id, position and note across the
    // rescan.
    EXPECT_EQ(lesson_id(course, "01 Intro/01 Welcome.mp4"), welcome);
    EXPECT_EQ(store::get_lesson(welcome)->position, 20);
    EXPECT_EQ(store::list_notes(course, welcome).size(), 1u);
    EXPECT_EQ(section_id(course, "01 Intro"), intro);
    // A renamed file is a vanished one plus a new one.
    auto renamed = lesson_id(course, "01 Intro/02 Setup and tools.mp4");
    ASSERT_FALSE(renamed.empty());
    EXPECT_NE(renamed, setup);
    EXPECT_EQ(store::get_lesson(renamed)->position, 0);
    EXPECT_FALSE(store::get_lesson(setup));
    EXPECT_TRUE(store::list_notes(course, setup).empty());
    // Vanished lessons lose their thumbnails along with their notes, while kept lessons keep
    // theirs.
    EXPECT_FALSE(thumb_exists(setup));
    EXPECT_FALSE(thumb_exists(boxes));
    EXPECT_TRUE(thumb_exists(welcome));
    EXPECT_FALSE(lesson_id(course, "01 Intro/03 Extra.mp4").empty());
    EXPECT_FALSE(lesson_id(course, "02 BASICS/2 Grids.mp4").empty());
    EXPECT_EQ(section_id(course, "02 Basics"), "");
    EXPECT_EQ(store::get_course(course)->last_lesson_id, welcome);
    // The four videos are Welcome, "Setup and tools", Extra and Grids; the PDF and the README are
    // not counted.
    EXPECT_EQ(store::get_course(course)->video_total, 4);
}

// A case-sensitive folder holding names that differ only in letter case, scanned by the
// Windows rules: the twins share a key, and the merge still succeeds every time.
TEST(RescanFolder, CaseTwinsOnACaseSensitiveDiskWithTheWindowsKey) {
    // lesson_id is given backslash paths here because the Windows rules build the keys.
    fresh_store();
    TempDir root;
    write_file(root / "Intro/a.mp4");
    auto course = add_course(root, Os::Windows);
    auto original = lesson_id(course, "Intro\\a.mp4");
    ASSERT_FALSE(original.empty());
    store::set_position(original, 33);

    write_file(root / "Intro/A.mp4");
    // The second rescan shows that a merge with both twins present succeeds again and keeps each
    // lesson's id; the original, lower-case file keeps its position.
    ASSERT_TRUE(rescan(course, root, Os::Windows));
    ASSERT_TRUE(rescan(course, root, Os::Windows));
    EXPECT_EQ(lesson_id(course, "Intro\\a.mp4"), original);
    EXPECT_EQ(store::get_lesson(original)->position, 33);
    auto twin = lesson_id(course, "Intro\\A.mp4");
    ASSERT_FALSE(twin.empty());
    EXPECT_NE(twin, original);
    EXPECT_EQ(store::get_lesson(twin)->position, 0);

    // Once the twin is deleted, the original still keeps its id.
    fs::remove(root / "Intro/A.mp4");
    ASSERT_TRUE(rescan(course, root, Os::Windows));
    EXPECT_EQ(lesson_id(course, "Intro\\a.mp4"), original);
    // The folder's case changes: on Windows that is the same folder.
    fs::rename(root / "Intro", root / "INTRO");
    ASSERT_TRUE(rescan(course, root, Os::Windows));
    EXPECT_EQ(lesson_id(course, "INTRO\\a.mp4"), original);
    EXPECT_EQ(store::get_lesson(original)->position, 33);
    // After the folder's case changes, only the original lesson remains, stored under the new
    // path.
    EXPECT_EQ(number("SELECT COUNT(*) FROM lessons"), 1);
}

}  // namespace
