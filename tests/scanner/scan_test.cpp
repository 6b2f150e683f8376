/*
 * Checks scanner::scan, which walks a course folder and returns flat lists of section records for
 * folders and lesson records for files. Each test builds a tree under a TempDir, scans it and
 * compares the records, flattened into pipe-joined rows by the helpers below. The expected rows
 * fix entry order, which entries count as junk, how linked folders and loops are handled, the
 * depth limit, how root spellings are normalised, and how unreadable folders and names that are
 * not UTF-8 are treated. One test changes the working directory and restores it, and one forks a
 * child when run as root.
 */
#include "scanner/scan.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "support/support.hpp"

namespace {

using dz::test::TempDir;
using dz::test::write_file;
namespace fs = std::filesystem;

// Prints an id as its number, or "null" when there is none, which is how top-level sections and
// files at the root appear in the rows.
std::string opt(const std::optional<int>& v) { return v ? std::to_string(*v) : "null"; }

// One row per record, so that a mismatch shows the whole list.
std::vector<std::string> section_rows(const scanner::ScanResult& r) {
    std::vector<std::string> rows;
    // Row fields in order: temporary id, parent's id, cleaned title, path relative to the root,
    // depth (0 for top-level folders) and position among the parent's entries.
    for (const auto& s : r.sections)
        rows.push_back(std::to_string(s.tmp) + "|" + opt(s.parent) + "|" + s.title + "|" + s.rel_path +
                       "|" + std::to_string(s.depth) + "|" + std::to_string(s.sort_order));
    return rows;
}

std::vector<std::string> lesson_rows(const scanner::ScanResult& r) {
    std::vector<std::string> rows;
    // Row fields: owning section's id (null for files directly in the root), raw file name,
    // cleaned title, relative path, kind, lowercased extension and position among the folder's
    // entries.
    for (const auto& l : r.lessons)
        rows.push_back(opt(l.section_tmp) + "|" + l.raw_name + "|" + l.title + "|" + l.rel_path + "|" +
                       l.kind + "|" + l.ext + "|" + std::to_string(l.sort_order));
    return rows;
}

// Raw names only, for tests that check order or membership and nothing else.
std::vector<std::string> lesson_names(const scanner::ScanResult& r) {
    std::vector<std::string> names;
    for (const auto& l : r.lessons) names.push_back(l.raw_name);
    return names;
}

// The order in which the platform lists a folder, which equal keys must keep.
std::vector<std::string> listing_order(const fs::path& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(dir);
    return names;
}

TEST(Scan, WorkedExampleWithALinkedFolder) {
    TempDir tmp;
    const fs::path root = tmp / "Web Course";
    write_file(root / "01 - Getting Started" / "01 Welcome - Getting Started.mp4");
    write_file(root / "01 - Getting Started" / "02 Setup.mp4");
    write_file(root / "01 - Getting Started" / "slides.pdf");
    write_file(root / "01 - Getting Started" / ".DS_Store");
    write_file(root / "01 - Getting Started" / "._02 Setup.mp4");
    write_file(root / "02 - Layout" / "1. Boxes.mkv");
    write_file(root / "02 - Layout" / "2. Grids - Layout Mastery.MKV");
    fs::create_directories(root / "Bonus");
    fs::create_directory_symlink("../02 - Layout", root / "Bonus" / "Layout link");
    write_file(root / "README.txt");
    write_file(root / "course.url");
    write_file(root / "extras.exe");

    const auto result = scanner::scan(root.string());

    EXPECT_EQ(section_rows(result), (std::vector<std::string>{
                                        "1|null|Getting Started|01 - Getting Started|0|1",
                                        "2|null|Layout|02 - Layout|0|2",
                                        "3|null|Bonus|Bonus|0|3",
                                        "4|3|Layout link|Bonus/Layout link|1|1",
                                    }));
    EXPECT_EQ(lesson_rows(result),
              (std::vector<std::string>{
                  "1|01 Welcome - Getting Started.mp4|Welcome|01 - Getting Started/01 Welcome - Getting Started.mp4|video|.mp4|1",
                  "1|02 Setup.mp4|Setup|01 - Getting Started/02 Setup.mp4|video|.mp4|2",
                  "1|slides.pdf|slides|01 - Getting Started/slides.pdf|resource|.pdf|3",
                  "2|1. Boxes.mkv|Boxes|02 - Layout/1. Boxes.mkv|video|.mkv|1",
                  "2|2. Grids - Layout Mastery.MKV|Grids|02 - Layout/2. Grids - Layout Mastery.MKV|video|.mkv|2",
                  "null|README.txt|README|README.txt|resource|.txt|5",
              }));
}

// "A Link" sorts before "B Real", so the folder is first reached through the link: the clip's path
// goes through the link, and the real folder remains as an empty section.
TEST(Scan, LinkReachedFirstInEntryOrderReceivesTheContents) {
    TempDir tmp;
    write_file(tmp / "B Real" / "clip.mp4");
    fs::create_directory_symlink("B Real", tmp / "A Link");

    const auto result = scanner::scan(tmp.str());

    EXPECT_EQ(section_rows(result), (std::vector<std::string>{"1|null|A Link|A Link|0|1",
                                                              "2|null|B Real|B Real|0|2"}));
    EXPECT_EQ(lesson_rows(result), (std::vector<std::string>{"1|clip.mp4|clip|A Link/clip.mp4|video|.mp4|1"}));
}

// Folders and files share one run of positions in natural order: "1 Intro" and "01 Welcome" tie on
// the number 1 and are split by their text, then 2 Basics is 3, 10 Advanced is 4, appendix.pdf is
// 5 and Bonus is 6.
TEST(Scan, EntryOrderMixesFoldersAndFiles) {
    TempDir tmp;
    fs::create_directories(tmp / "10 Advanced");
    fs::create_directories(tmp / "2 Basics");
    write_file(tmp / "appendix.pdf");
    fs::create_directories(tmp / "Bonus");
    write_file(tmp / "1 Intro.mp4");
    write_file(tmp / "01 Welcome.mp4");

    const auto result = scanner::scan(tmp.str());

    EXPECT_EQ(section_rows(result), (std::vector<std::string>{"1|null|Basics|2 Basics|0|3",
                                                              "2|null|Advanced|10 Advanced|0|4",
                                                              "3|null|Bonus|Bonus|0|6"}));
    EXPECT_EQ(lesson_rows(result),
              (std::vector<std::string>{"null|1 Intro.mp4|Intro|1 Intro.mp4|video|.mp4|1",
                                        "null|01 Welcome.mp4|Welcome|01 Welcome.mp4|video|.mp4|2",
                                        "null|appendix.pdf|appendix|appendix.pdf|resource|.pdf|5"}));
}

TEST(Scan, EqualKeysKeepListingOrder) {
    TempDir tmp;
    // All four names have equal natural keys (same lowercased text, number 9), so only the listing
    // order can decide between them.
    for (const char* name : {"Lesson 9.mp4", "lesson 09.mp4", "LESSON 9.mp4", "lesson 009.mp4"})
        write_file(tmp / name);

    EXPECT_EQ(lesson_names(scanner::scan(tmp.str())), listing_order(tmp.path()));
}

// In S, the .url file, the hidden file, Thumbs.db and the .part file take no position, while
// c.docm and notes.docm are unknown kinds that are not listed but still take 2 and 5. Folders that
// are junk are left out entirely, yet a folder holding only junk is still a section.
TEST(Scan, JunkTakesNoPositionAndUnknownKindsDo) {
    TempDir tmp;
    for (const char* name : {"a.url", ".hidden.mp4", "Thumbs.db", "b.mp4", "c.docm", "d.pdf",
                             "e.part", "f.MKV", "notes.docm"})
        write_file(tmp / "S" / name);
    write_file(tmp / "__MACOSX" / "b.mp4");
    write_file(tmp / "cache.tmp" / "b.mp4");
    write_file(tmp / "Only Junk" / ".DS_Store");
    write_file(tmp / "Only Junk" / "setup.exe");

    const auto result = scanner::scan(tmp.str());

    EXPECT_EQ(section_rows(result), (std::vector<std::string>{"1|null|Only Junk|Only Junk|0|1",
                                                              "2|null|S|S|0|2"}));
    EXPECT_EQ(lesson_rows(result), (std::vector<std::string>{"2|b.mp4|b|S/b.mp4|video|.mp4|1",
                                                             "2|d.pdf|d|S/d.pdf|resource|.pdf|3",
                                                             "2|f.MKV|f|S/f.MKV|video|.mkv|4"}));
}

// The folder at depth 16 (L17) is still recorded as a section, but nothing inside it is read:
// neither a17.mp4 nor L18. Section ids follow scan order, so a16.mp4 belongs to id 16.
TEST(Scan, NineteenLevelChainStopsAtTheDepthLimit) {
    TempDir tmp;
    fs::path folder = tmp.path();
    for (int level = 1; level <= 19; ++level) {
        folder /= "L" + std::to_string(level);
        write_file(folder / ("a" + std::to_string(level) + ".mp4"));  // before the next folder
    }

    const auto result = scanner::scan(tmp.str());

    ASSERT_EQ(result.sections.size(), 17u);
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(result.sections[i].depth, i);
        EXPECT_EQ(result.sections[i].title, "L" + std::to_string(i + 1));
    }
    ASSERT_EQ(result.lessons.size(), 16u);
    EXPECT_EQ(result.lessons.back().raw_name, "a16.mp4");
    EXPECT_EQ(result.lessons.back().section_tmp, 16);
}

// Both links lead to folders already on the current path, so each becomes an empty section and
// a.mp4 is listed only once; "self" precedes "up" in natural order.
TEST(Scan, LinksBackUpTheTreeBecomeEmptySections) {
    TempDir tmp;
    write_file(tmp / "A" / "a.mp4");
    fs::create_directory_symlink("..", tmp / "A" / "up");
    fs::create_directory_symlink(".", tmp / "A" / "self");

    const auto result = scanner::scan(tmp.str());

    EXPECT_EQ(section_rows(result), (std::vector<std::string>{"1|null|A|A|0|1",
                                                              "2|1|self|A/self|1|2",
                                                              "3|1|up|A/up|1|3"}));
    EXPECT_EQ(lesson_names(result), (std::vector<std::string>{"a.mp4"}));
}

TEST(Scan, BrokenLinkNamedAsVideoIsAVideoLesson) {
    TempDir tmp;
    // A dangling link is classed by its own name.
    fs::create_symlink(tmp / "nowhere.mp4", tmp / "gone.mp4");
    fs::create_symlink("loop.mp4", tmp / "loop.mp4");  // its status call fails: left out

    EXPECT_EQ(lesson_rows(scanner::scan(tmp.str())),
              (std::vector<std::string>{"null|gone.mp4|gone|gone.mp4|video|.mp4|1"}));
}

// Relative spellings resolve against the working directory, hence the chdir into tmp. It is
// restored afterwards so that later tests see the original directory.
TEST(Scan, RootSpellingsGiveTheSameLists) {
    TempDir tmp;
    write_file(tmp / "Course" / "01 Part" / "01 a.mp4");
    write_file(tmp / "Course" / "b.pdf");
    // Two separate scans of the canonical spelling give the baseline that every other spelling
    // must match.
    const auto expected_sections = section_rows(scanner::scan((tmp / "Course").string()));
    const auto expected_lessons = lesson_rows(scanner::scan((tmp / "Course").string()));
    ASSERT_EQ(expected_lessons.size(), 2u);

    const std::string cwd = fs::current_path().string();
    ASSERT_EQ(chdir(tmp.str().c_str()), 0);
    for (const std::string& root : std::vector<std::string>{"Course", "Course/", "./Course//", "Course/01 Part/..",
                             tmp.str() + "/Course/", tmp.str() + "//Course/."}) {
        const auto result = scanner::scan(root);
        EXPECT_EQ(section_rows(result), expected_sections) << root;
        EXPECT_EQ(lesson_rows(result), expected_lessons) << root;
    }
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// A missing path and a regular file given as root both yield empty lists rather than an error.
TEST(Scan, UnreadableRootsGiveEmptyLists) {
    TempDir tmp;
    write_file(tmp / "file.mp4");
    for (fs::path root : {tmp / "missing", tmp / "file.mp4"}) {
        const auto result = scanner::scan(root.string());
        EXPECT_TRUE(result.sections.empty() && result.lessons.empty()) << root;
    }
}

// Runs `check` in a child process without the superuser's rights when the tests run as root,
// so that permission bits bind; true when the check held.
template <typename Check>
bool holds_as_ordinary_user(Check check) {
    // Ordinary users get no bypass of permission bits, so the check runs in this process.
    if (geteuid() != 0) return check();
    const pid_t child = fork();
    if (child == 0) {
        // The group is dropped first, because after setuid the process could no longer change its
        // group.
        const bool dropped = setgid(65534) == 0 && setuid(65534) == 0;
        // _exit ends the child without running the parent's exit handlers. The status is 0 only
        // when both drops succeeded and the check held.
        _exit(dropped && check() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child that was killed by a signal, or that exited non-zero, counts as a failed check.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Scan, FolderThatCannotBeOpenedIsAnEmptySection) {
    TempDir tmp;
    write_file(tmp / "Locked" / "a.mp4");
    write_file(tmp / "Open" / "b.mp4");
    // The root and Open are made readable and traversable by others, so the dropped user can still
    // reach them.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(tmp / "Open", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // With no permission bits, opening Locked fails. The check still expects two sections, so
    // Locked appears as a section with no lessons.
    fs::permissions(tmp / "Locked", fs::perms::none);

    EXPECT_TRUE(holds_as_ordinary_user([&] {
        const auto result = scanner::scan(tmp.str());
        return result.sections.size() == 2 && lesson_names(result) == std::vector<std::string>{"b.mp4"};
    }));
    // Owner rights are restored so that TempDir can delete the folder afterwards.
    fs::permissions(tmp / "Locked", fs::perms::owner_all);
}

// A file at the root has no holding section, and the file in Deeper is compared against "Deeper".
// Only the file whose direct folder is titled "Getting Started" is shortened to "Intro".
TEST(Scan, ModuleSuffixOnlyAgainstTheHoldingFolder) {
    TempDir tmp;
    write_file(tmp / "Intro - Getting Started.mp4");
    write_file(tmp / "01 Getting Started" / "Intro - Getting Started.mp4");
    write_file(tmp / "01 Getting Started" / "Deeper" / "Intro - Getting Started.mp4");

    const auto result = scanner::scan(tmp.str());

    std::map<std::string, std::string> titles;
    for (const auto& l : result.lessons) titles[l.rel_path] = l.title;
    EXPECT_EQ(titles, (std::map<std::string, std::string>{
                          {"Intro - Getting Started.mp4", "Intro - Getting Started"},
                          {"01 Getting Started/Intro - Getting Started.mp4", "Intro"},
                          {"01 Getting Started/Deeper/Intro - Getting Started.mp4", "Intro - Getting Started"},
                      }));
}

TEST(Scan, NamesThatAreNotUtf8KeepTheirBytes) {
    TempDir tmp;
    const std::string folder = "S\xFE" "ction";
    const std::string file = "01 Caf\xE9 - S\xFE" "ction.mp4";
    // The folder and file names contain bytes that are not valid UTF-8.
    write_file(tmp / folder / file, "data");

    const auto result = scanner::scan(tmp.str());

    ASSERT_EQ(result.sections.size(), 1u);
    ASSERT_EQ(result.lessons.size(), 1u);
    const auto& lesson = result.lessons[0];
    // Paths and raw names keep the original bytes so that the file can still be opened, as the
    // read_file check below confirms; only titles replace bad bytes with U+FFFD.
    EXPECT_EQ(result.sections[0].rel_path, folder);
    EXPECT_EQ(result.sections[0].title, "S\uFFFD" "ction");
    EXPECT_EQ(lesson.raw_name, file);
    EXPECT_EQ(lesson.rel_path, folder + "/" + file);
    EXPECT_EQ(lesson.title, "Caf\uFFFD");  // the suffix matched the section's title
    EXPECT_TRUE(common::text::is_valid_utf8(lesson.title));
    EXPECT_EQ(dz::test::read_file(tmp.path() / lesson.rel_path), "data");
}

TEST(Scan, WindowsRulesShapePathsAndFoldFolderKeys) {
    TempDir tmp;
    write_file(tmp / "Data" / "x.mp4");
    write_file(tmp / "data" / "y.mp4");
    write_file(tmp / "Sub" / "Inner" / "z.mp4");

    // On Linux, "Data" and "data" are distinct folders and all three files are lessons. Creating
    // both requires a case-sensitive file system.
    const auto linux_result = scanner::scan(tmp.str(), common::Os::Linux);
    EXPECT_EQ(linux_result.lessons.size(), 3u);

    // Two folders whose real paths differ only in letter case are one folder on Windows: the
    // one listed second stays empty.
    const auto windows = scanner::scan(tmp.str(), common::Os::Windows);
    ASSERT_EQ(windows.sections.size(), 4u);
    ASSERT_EQ(windows.lessons.size(), 2u);
    EXPECT_EQ(windows.lessons[0].section_tmp, 1);
    // Windows rules join relative paths with backslashes.
    EXPECT_EQ(windows.lessons[1].rel_path, "Sub\\Inner\\z.mp4");
    EXPECT_EQ(windows.sections[3].rel_path, "Sub\\Inner");
}

}  // namespace
