#include "common/filenames.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <optional>

#include "support/support.hpp"

namespace dz::test {
namespace {

using common::Os;
using common::filenames::safe_filename;
using common::filenames::safe_name;

TEST(SafeName, MakesNamesEverySystemAccepts) {
    const std::string letters79(79, 'a');
    struct Case {
        std::optional<std::string> name;
        std::string safe;
    };
    for (const auto& [name, safe] : std::initializer_list<Case>{
             {"A/B: Intro?", "A_B_ Intro_"},
             {"con", "_con"},
             {"CON.txt", "_CON.txt"},
             {"lpt9.mp4", "_lpt9.mp4"},
             {"Clock$", "_Clock$"},
             {"com10", "com10"},
             {"lpt0", "lpt0"},
             {"console", "console"},
             {"...", "New course"},
             {" . . ", "New course"},
             {std::nullopt, "New course"},
             {"", "New course"},
             {letters79 + " b", letters79},        // the cut leaves a blank that the second trim takes
             {"\tTabbed\n", "_Tabbed_"},           // replaced before trimming, so they stay
             {"a\x01" "b", "a_b"},
             {"\u00a0 Spaced \u3000", "Spaced"},   // white space beyond ASCII is trimmed too
             {"Ends with dots. . .", "Ends with dots"},
             {std::string(100, 'x'), std::string(80, 'x')},
             {"Caf\u00e9 " + std::string(90, 'e'), "Caf\u00e9 " + std::string(75, 'e')},  // code points, not bytes
         })
        EXPECT_EQ(safe_name(name), safe) << name.value_or("(missing)");
    EXPECT_EQ(safe_name("abcdef", 3), "abc");
}

TEST(SafeFilename, KeepsACleanExtension) {
    const std::string letters(100, 'v');
    struct Case {
        std::optional<std::string> name;
        std::string safe;
    };
    for (const auto& [name, safe] : std::initializer_list<Case>{
             {"video.MP4", "video.MP4"},
             {"a..mp4", "a.mp4"},
             {"con.mp4", "_con.mp4"},
             {"aux.tar.mp4", "_aux.tar.mp4"},
             {" .mp4", "New course.mp4"},
             {"...mp4", "...mp4"},                            // only dots before the last dot: no extension
             {".hidden", ".hidden"},                          // a leading dot starts no extension
             {"._a.mp4", "._a.mp4"},
             {letters + ".mp4", std::string(86, 'v') + ".mp4"},  // 90 code points in all
             {"clip.m*p?4", "clip.mp4"},                        // removed from the extension, not replaced
             {"clip.abcdefghijklmnop", "clip.abcdefghijk"},     // extension cut to 12, dot included
             {"what?.mp4", "what_.mp4"},
             {"folder/inner.mp4", "inner.mp4"},
             {"trailing.", "trailing"},
             {std::nullopt, "New course"},
         })
        EXPECT_EQ(safe_filename(name), safe) << name.value_or("(missing)");
}

// One name may hold 255 bytes on Linux and macOS and 255 UTF-16 units on Windows: a cut by
// code points alone can still make a name the file system refuses.
TEST(SafeName, FitsOneNameOfEachFileSystem) {
    std::string emoji80, cjk88;
    for (int i = 0; i < 80; ++i) emoji80 += "\U0001F600";  // four bytes, two UTF-16 units each
    for (int i = 0; i < 88; ++i) cjk88 += "\u6f22";         // three bytes, one UTF-16 unit each
    auto repeat = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    struct Case {
        std::string made;
        Os os;
        std::string expected;
    };
    for (const auto& [made, os, expected] : std::initializer_list<Case>{
             // 254 bytes at most, one kept for a "_" in front of a reserved device name.
             {safe_name(emoji80, 80, Os::Linux), Os::Linux, repeat("\U0001F600", 63)},
             {safe_name(emoji80, 80, Os::MacOS), Os::MacOS, repeat("\U0001F600", 63)},
             {safe_name(emoji80, 80, Os::Windows), Os::Windows, emoji80},
             {safe_filename(cjk88 + ".mp4", 90, Os::Linux), Os::Linux, repeat("\u6f22", 83) + ".mp4"},
             {safe_filename(cjk88 + ".mp4", 90, Os::Windows), Os::Windows, repeat("\u6f22", 86) + ".mp4"},
             {safe_name("con." + repeat("\u00e9", 200), 300, Os::Linux), Os::Linux,
              "_con." + repeat("\u00e9", 125)},
         }) {
        EXPECT_EQ(made, expected);
        EXPECT_LE(common::filenames::name_units(made, os), common::filenames::MAX_NAME_UNITS);
    }
}

TEST(UniquePath, TheCounterStillFitsALongName) {
    const TempDir folder;
    std::string cjk88;
    for (int i = 0; i < 88; ++i) cjk88 += "\u6f22";
    const std::string name = safe_filename(cjk88 + ".mp4", 90, Os::Linux);
    write_file(folder / name);
    const std::string next = common::filenames::unique_path(folder.str(), name, Os::Linux);
    EXPECT_LE(next.size(), 255u);
    EXPECT_EQ(next.substr(next.size() - 8), " (1).mp4");
    write_file(folder / next, "made");  // the file system takes it
    EXPECT_EQ(read_file(folder / next), "made");
}

TEST(UniquePath, CountsPastEveryTakenName) {
    const TempDir folder;
    EXPECT_EQ(common::filenames::unique_path(folder.str(), "intro.mp4"), "intro.mp4");
    write_file(folder / "intro.mp4");
    write_file(folder / "intro (1).mp4");
    fs::create_symlink(folder / "nowhere", folder / "intro (2).mp4");  // a dangling link is an entry too
    EXPECT_EQ(common::filenames::unique_path(folder.str(), "intro.mp4"), "intro (3).mp4");
    write_file(folder / "notes");
    EXPECT_EQ(common::filenames::unique_path(folder.str(), "notes"), "notes (1)");
}

}  // namespace
}  // namespace dz::test
