/*
 * Checks the path containment test and the timed file copy in common::files. The containment cases
 * run as a table: each row pairs a root and a target under one system's rules and states whether
 * the target should count as inside. Relative paths are then checked against the working folder.
 * The copy test builds a source file of known content, mode and times in a temporary folder,
 * copies it, and compares the copy's bytes and metadata. It then tries the refused cases: an
 * existing target, a missing source and a folder used as the source.
 */
#include "common/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <initializer_list>

#include "common/paths.hpp"
#include "support/support.hpp"

namespace {

using common::Os;
using common::files::contains;

// ---- Containment ----

TEST(Contains, PlainTextOnNormalisedPaths) {
    // Each row names the system whose rules apply and the expected answer; when a row fails, its
    // root and target are printed beside the failure.
    struct Case {
        const char* root;
        const char* target;
        Os os;
        bool inside;
    };
    // The rows cover a shared name prefix (web against web-extra), trailing and doubled
    // separators, dot segments that leave or re-enter the root, a parent of the root, and letter
    // case. Linux and macOS rows treat a case difference as outside. Windows rows match regardless
    // of letter case and slash style, but never across drives.
    for (const auto& c : std::initializer_list<Case>{
             {"/courses/web", "/courses/web", Os::Linux, true},
             {"/courses/web", "/courses/web/a.mp4", Os::Linux, true},
             {"/courses/web", "/courses/web-extra/a.mp4", Os::Linux, false},
             {"/courses/web/", "/courses/web/part/a.mp4", Os::Linux, true},
             {"/courses/web//", "/courses/web", Os::Linux, true},
             {"/courses/web", "/courses/web/../secret.mp4", Os::Linux, false},
             {"/courses/web", "/courses/other/../web/./a.mp4", Os::Linux, true},
             {"/courses/web", "/courses", Os::Linux, false},
             {"/", "/anything/at/all", Os::Linux, true},
             {"/courses/Web", "/courses/web/a.mp4", Os::Linux, false},
             {"/courses/Web", "/courses/web/a.mp4", Os::MacOS, false},
             {"C:\\Courses\\Web", "c:/courses/web/A.mp4", Os::Windows, true},
             {"C:\\Courses\\Web\\", "C:\\Courses\\Web", Os::Windows, true},
             {"C:\\Courses\\Web", "C:\\Courses\\Web-extra\\a.mp4", Os::Windows, false},
             {"C:\\", "c:\\any\\file.mp4", Os::Windows, true},
             {"D:\\Courses", "C:\\Courses\\a.mp4", Os::Windows, false},
             {"C:\\Kurse\\\xC3\x9C" "bung", "c:\\kurse\\\xC3\xBC" "bung\\a.mp4", Os::Windows, true},
         })
        EXPECT_EQ(contains(c.root, c.target, c.os), c.inside) << c.root << " / " << c.target;
}

// A relative root or target is resolved against current_dir, so "." and the absolute working
// folder name the same root, and "../x.mp4" lands one level above it.
TEST(Contains, RelativePathsAreTakenFromTheWorkingFolder) {
    const std::string here = common::paths::current_dir();
    EXPECT_TRUE(contains(".", here + "/x.mp4"));
    EXPECT_TRUE(contains(here, "x.mp4"));
    EXPECT_FALSE(contains(here, "../x.mp4"));
}

// ---- Copies ----

TEST(CopyFileWithTimes, KeepsContentPermissionsAndTimes) {
    const dz::test::TempDir dir;
    std::string content;
    // Appends numbered lines until the text reaches 3 << 20 bytes (3,145,728), so the copy carries
    // megabytes rather than a handful of bytes.
    for (int i = 0; content.size() < (3u << 20); ++i) content += "frame " + std::to_string(i) + "\n";
    dz::test::write_file(dir / "source.mp4", content);
    ASSERT_EQ(::chmod((dir / "source.mp4").c_str(), 0640), 0);
    // utimensat takes the access time first and the modification time second; the distinct
    // nanosecond parts show whether sub-second precision survives the copy.
    const timespec times[2] = {{1'000'000'000, 250'000'000}, {1'234'567'890, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "source.mp4").c_str(), times, 0), 0);

    ASSERT_TRUE(common::files::copy_file_with_times((dir / "source.mp4").string(), (dir / "copy.mp4").string()));
    struct stat copied{};
    ASSERT_EQ(::stat((dir / "copy.mp4").c_str(), &copied), 0);  // before reading it moves the access time
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits, so 0640 must come back exactly.
    EXPECT_EQ(copied.st_mode & 07777, 0640u);
    EXPECT_EQ(copied.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(copied.st_mtim.tv_nsec, times[1].tv_nsec);
    EXPECT_EQ(copied.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(dz::test::read_file(dir / "copy.mp4"), content);

    using Outcome = common::files::CopyResult::Outcome;
    // A second copy onto the target that now exists must fail with EEXIST rather than replace it.
    const auto onto_existing =
        common::files::copy_file_with_times((dir / "source.mp4").string(), (dir / "copy.mp4").string());
    EXPECT_EQ(onto_existing.outcome, Outcome::Failed);
    EXPECT_EQ(onto_existing.error, EEXIST);
    EXPECT_EQ(dz::test::read_file(dir / "copy.mp4"), content) << "an existing target is never overwritten nor removed";
    // A missing source and a folder given as the source both report SourceUnreadable, and neither
    // leaves a target file, as the final check confirms.
    EXPECT_EQ(common::files::copy_file_with_times((dir / "missing.mp4").string(), (dir / "other.mp4").string()).outcome,
              Outcome::SourceUnreadable);
    EXPECT_EQ(common::files::copy_file_with_times(dir.str(), (dir / "other.mp4").string()).outcome,
              Outcome::SourceUnreadable);
    EXPECT_FALSE(std::filesystem::exists(dir / "other.mp4"));
}

}  // namespace
