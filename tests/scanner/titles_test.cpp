/*
 * Table-driven checks of the name helpers the scanner relies on: title cleaning, removal of a
 * module suffix, course titles from paths, junk filtering, extension kinds and natural ordering
 * keys. Most tests feed a list of input and expected pairs through one helper and stream the input
 * on failure, so a failing row names itself. The expectations pin edge cases of Unicode handling:
 * digits of other scripts, white space outside ASCII, case folding and lowercasing, and invalid
 * UTF-8 bytes. The last test requires every title produced from malformed bytes to be valid UTF-8.
 */
#include "scanner/titles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace {

using scanner::BigNumber;
using scanner::NaturalKey;

struct TitleCase {
    std::string name, title;
};

void expect_titles(std::initializer_list<TitleCase> cases) {
    // The name is streamed so that a failing row is identified by its input.
    for (const auto& [name, title] : cases) EXPECT_EQ(scanner::clean_title(name), title) << name;
}

TEST(CleanTitle, RemovesTheIndex) {
    // The rows fix when a leading number is taken as an index. With separator punctuation after
    // it, the number goes whatever its length ("2019 - Recap"). With only white space after it,
    // the number stays if it has three or more digits ("100 Days Plan"), or if a single space
    // leads into another digit ("12 3D Basics" against "12  3D Basics"). A lone number is kept as
    // the title.
    expect_titles({
        {"01 - Welcome to the Course", "Welcome to the Course"},
        {"3) Variables", "Variables"},
        {"04: Intro", "Intro"},
        {"04 ]Intro", "Intro"},
        {"12_intro_to_loops", "intro to loops"},
        {"02 Installing Tools", "Installing Tools"},
        {"2019 Recap", "2019 Recap"},
        {"2019 - Recap", "Recap"},
        {"100 Days Plan", "100 Days Plan"},
        {"12 3D Basics", "12 3D Basics"},
        {"12  3D Basics", "3D Basics"},
        {"1.2 Arrays", "2 Arrays"},
        {"_01 Intro", "01 Intro"},
        {"[04] Intro", "[04] Intro"},
        {"05", "05"},
        {"7 ", "7"},
        {"  07 - Intro", "Intro"},
        {"01\tIntro", "Intro"},
        {"01 - - Intro", "Intro"},
    });
}

TEST(CleanTitle, IndexDigitsOfAnyScript) {
    // Decimal digits of any script count as index digits, with the same length rule as ASCII.
    // Superscripts and circled numbers are not digits.
    expect_titles({
        {"\u0660\u0663 - Intro", "Intro"},            // Arabic-Indic zero three
        {"\u0966\u0967 Intro", "Intro"},              // Devanagari zero one, bare index
        {"\uFF11\uFF12. Intro", "Intro"},             // full-width one two
        {"\u0661\u0662\u0663 Intro", "\u0661\u0662\u0663 Intro"},  // three digits, no punctuation
        {"1\u00B2 Intro", "1\u00B2 Intro"},           // superscript two is not a digit
        {"\u2460 Intro", "\u2460 Intro"},             // nor is circled one
        {"12\u3000\u3000" "3D", "3D"},                // ideographic spaces are white space
    });
}

TEST(CleanTitle, RemovesTrailingWatermarks) {
    expect_titles({
        {"08 Closures - www.example.net", "Closures"},
        {"08 Closures [www.example.net]", "Closures [www.example.net]"},
        {"Routing_example.org_example.net", "Routing"},
        {"Lesson-1-example.com", "Lesson"},
        {"Intro - sub.example.com", "Intro - sub.example.com"},
        {"Intro - example.com - Chapter 2", "Intro - example.com - Chapter 2"},
        {"Site.co Review", "Site.co Review"},
        {"Zudev Widgets.io", "Zudev"},
        {"09 Hooks - EXAMPLE.COM  ", "Hooks"},
        {"09_Event-Loop_Internals - www.example.net ", "Event-Loop Internals"},
        {"Intro - example.cool", "Intro - example.cool"},
        {"Intro - example.com\n", "Intro"},
        {"Intro - example.com\u00A0\u2003", "Intro"},
        {"Intro - example.co.me", "Intro - example.co.me"},  // a label holds no dot
        {"Intro - example.co_example.me", "Intro"},
        {"Intro\u00A0example.com", "Intro example.com"},      // no-break space is no separator
        {"Intro - exa\u0661ple.com", "Intro - exa\u0661ple.com"},  // 0 to 9 only in a label
        {"Intro - ex\u00E4mple.com", "Intro - ex\u00E4mple.com"},
    });
}

TEST(CleanTitle, WatermarkIgnoresCaseByUnicodeFolding) {
    // The Kelvin sign, dotted capital I, dotless i and long s fold onto ASCII letters when
    // matching the domain; Ö has no ASCII fold, so that domain is not matched.
    expect_titles({
        {"Intro - \u212Aitchen.com", "Intro"},     // Kelvin sign
        {"Intro - example.\u0130o", "Intro"},      // capital I with dot above
        {"Intro - example.\u0131o", "Intro"},      // dotless i
        {"Intro - cla\u017F\u017F.com", "Intro"},  // long s
        {"Intro - WWW.Example.Tv", "Intro"},
        {"Intro - example.c\u00D6m", "Intro - example.c\u00D6m"},
    });
}

TEST(CleanTitle, CollapsesAndTrims) {
    // Runs of white space of any kind, including line separators, ideographic and no-break spaces,
    // and underscores collapse to one space. Dots and dashes are trimmed from both ends.
    expect_titles({
        {"Week 3 \u2013 Recap \u2014", "Week 3 \u2013 Recap"},
        {"Intro  to\tthe CLI", "Intro to the CLI"},
        {"Intro\u2028to\u3000\u3000the_\u00A0CLI", "Intro to the CLI"},
        {"..Intro..", "Intro"},
        {"Intro \u00D6SSZE", "Intro \u00D6SSZE"},  // letter case is kept
    });
}

TEST(CleanTitle, FallsBackToTheTrimmedName) {
    // When removing the index or watermark would leave nothing usable, the name trimmed only of
    // white space is returned ("- example.tv", "01-"). Empty and all-blank names give an empty
    // title.
    expect_titles({
        {"01 - example.com", "01"},
        {"- example.tv", "- example.tv"},
        {"01-", "01-"},
        {"\t- example.tv\u3000", "- example.tv"},
        {"___", "___"},
        {"   ", ""},
        {"", ""},
    });
}

TEST(CleanTitle, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    // Bad bytes become U+FFFD before cleaning. A replacement character in front of "01" therefore
    // stops the index from being removed.
    expect_titles({
        {"01 Caf\xE9", "Caf\uFFFD"},
        {"\xFF" "01 Intro", "\uFFFD" "01 Intro"},
        {"02 Setup\xC3 - example.com", "Setup\uFFFD"},
    });
}

TEST(StripModuleSuffix, DropsASuffixRepeatingTheSection) {
    struct Case {
        std::string lesson, section, result;
    };
    // Each row gives a lesson title, the title of its holding section and the expected result. An
    // empty section title, or a lesson that is only the suffix, leaves the title unchanged. A dash
    // left before the removed suffix is trimmed as well ("Welcome –").
    for (const auto& [lesson, section, result] : std::initializer_list<Case>{
             {"Welcome - Getting Started", "Getting Started", "Welcome"},
             {"Grids - Layout Mastery", "Layout", "Grids"},
             {"Exporting - Advanced Editing", "Advanced Tricks", "Exporting"},
             {"Chapter 1 - In", "Introduction", "Chapter 1"},
             {"Color - Grading - Module Two", "module two extras", "Color - Grading"},
             {"Color - Grading - Module Two", "Module 2", "Color - Grading - Module Two"},
             {"Tips - Map", "Map", "Tips - Map"},
             {"Intro", "Intro", "Intro"},
             {"Welcome - Getting Started", "", "Welcome - Getting Started"},
             {" - Getting Started", "Getting Started", " - Getting Started"},
             {"Welcome \u2013 - Getting Started", "Getting Started", "Welcome"},
             {"Tips - \u0130stanbul", "\u0130stanbul Walks", "Tips"},  // compared lowercased
             {"Tips - \u03A3\u039F\u03A6\u0399\u0391", "\u03C3\u03BF\u03C6\u03B9\u03B1 notes", "Tips"},
         })
        EXPECT_EQ(scanner::strip_module_suffix(lesson, section), result) << lesson << " / " << section;
}

TEST(CourseTitle, CleansTheLastComponent) {
    using common::Os;
    struct Case {
        std::string path;
        Os os;
        std::string title;
    };
    // The title comes from the last component after repeated separators and dot segments are
    // resolved. A root, a blank component or a bare drive gives "Untitled course", and under
    // Windows rules both slash kinds separate components.
    for (const auto& [path, os, title] : std::initializer_list<Case>{
             {"/courses/03 - Data Modeling/", Os::Linux, "Data Modeling"},
             {"/courses//x/../04_Intro_to_Go/.", Os::Linux, "Intro to Go"},
             {"/", Os::Linux, "Untitled course"},
             {"/courses/   ", Os::Linux, "Untitled course"},
             {"C:\\", Os::Windows, "Untitled course"},
             {"C:\\Courses\\02_Basics\\", Os::Windows, "Basics"},
             {"D:/Courses/React - www.example.com", Os::Windows, "React"},
         })
        EXPECT_EQ(scanner::course_title_from_path(path, os), title) << path;
}

TEST(JunkFilter, HiddenSystemAndPartialEntries) {
    // Junk covers empty and dot-leading names, known system files matched with case folding (the
    // Kelvin-sign spelling included), shortcut and web-page extensions, partial downloads and
    // temporary files.
    for (std::string name : {"", ".hidden", "._02 Setup.mp4", ".DS_Store", ".git", "Thumbs.db",
                             "DESKTOP.INI", "des\u212Atop.ini", "__MACOSX", "course.url",
                             "Shortcut.LNK", "index.html", "page.HTM", "site.webloc",
                             "video.mp4.part", "cache.tmp", "copy.ds_store"})
        EXPECT_TRUE(scanner::is_junk(name)) << name;
    // Only the whole name or the final extension decides, so "thumbs.db.bak", "page.html5", a bare
    // "tmp" and a name ending in ".txt" are kept.
    for (std::string name : {"html basics", "Intro.mp4", "thumbs.db.bak", "page.html5", "tmp",
                             "Desktop", "a.b\xFF.url.txt"})
        EXPECT_FALSE(scanner::is_junk(name)) << name;
}

TEST(LessonKind, ByLowercasedExtension) {
    struct Case {
        std::string name, ext;
        std::optional<std::string> kind;
    };
    // The extension runs from the last dot and is lowercased. A name whose only dot is its first
    // character has no extension, and a trailing dot gives ".". Extensions that are not listed
    // have no kind.
    for (const auto& [name, ext, kind] : std::initializer_list<Case>{
             {"Intro.MP4", ".mp4", "video"},
             {"stream.ts", ".ts", "video"},
             {"a.b.Mkv", ".mkv", "video"},
             {"deck.PPTX", ".pptx", "resource"},
             {"notes.docm", ".docm", std::nullopt},
             {"archive.tar.gz", ".gz", std::nullopt},
             {"ends.", ".", std::nullopt},
             {".mp4", "", std::nullopt},
             {"README", "", std::nullopt},
         }) {
        EXPECT_EQ(scanner::lower_ext(name), ext) << name;
        EXPECT_EQ(scanner::lesson_kind(scanner::lower_ext(name)), kind) << name;
    }
    // The list sizes are pinned, so adding or removing an extension means updating these counts.
    EXPECT_EQ(scanner::VIDEO_EXTS.size(), 12u);
    EXPECT_EQ(scanner::RESOURCE_EXTS.size(), 25u);
    for (const auto& ext : scanner::VIDEO_EXTS) EXPECT_FALSE(scanner::RESOURCE_EXTS.contains(ext)) << ext;
}

// Expected numbers are written as canonical ASCII digits without leading zeros.
BigNumber big(std::string digits) { return BigNumber{std::move(digits)}; }

TEST(LeadingNumber, DigitsAtTheStartAfterWhiteSpace) {
    struct Case {
        std::string name;
        std::optional<BigNumber> number;
    };
    for (const auto& [name, number] : std::initializer_list<Case>{
             {" 07 Intro", big("7")},
             {"2019 Recap", big("2019")},
             {"\u0663Intro", big("3")},
             {"\uFF11\uFF12 Intro", big("12")},
             {"\u3000000", big("0")},
             {"Intro 7", std::nullopt},
             {"_01 Intro", std::nullopt},
             {"\u00B2 Intro", std::nullopt},
             {"", std::nullopt},
         })
        EXPECT_EQ(scanner::leading_number(name), number) << name;
}

TEST(NaturalKey, AlternatesLowercasedTextAndNumbers) {
    using P = scanner::KeyPart;
    // Keys alternate text and number parts and always begin and end with a text part, which may be
    // empty. So "10" has empty text on both sides, and "" is a single empty text part.
    EXPECT_EQ(scanner::natural_key("Lesson 10"), (NaturalKey{P{U"lesson "}, P{big("10")}, P{U""}}));
    EXPECT_EQ(scanner::natural_key("10"), (NaturalKey{P{U""}, P{big("10")}, P{U""}}));
    EXPECT_EQ(scanner::natural_key("rev2.13b"),
              (NaturalKey{P{U"rev"}, P{big("2")}, P{U"."}, P{big("13")}, P{U"b"}}));
    EXPECT_EQ(scanner::natural_key(""), (NaturalKey{P{U""}}));
    EXPECT_EQ(scanner::natural_key("Module 1\u00B2"),
              (NaturalKey{P{U"module "}, P{big("1")}, P{U"\u00B2"}}));
    // Each text run is lowered as a whole: a capital sigma ending a run becomes final sigma,
    // a dotted capital I becomes i and a combining dot.
    EXPECT_EQ(scanner::natural_key("\u039F\u0394\u039F\u03A32\u03A3\u0391"),
              (NaturalKey{P{U"\u03BF\u03B4\u03BF\u03C2"}, P{big("2")}, P{U"\u03C3\u03B1"}}));
    EXPECT_EQ(scanner::natural_key("\u0130"), (NaturalKey{P{U"i\u0307"}}));
}

std::vector<std::string> sorted_naturally(std::vector<std::string> names) {
    // Stable sort with compare below zero, so names with equal keys keep their input order.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return scanner::compare(scanner::natural_key(a), scanner::natural_key(b)) < 0;
    });
    return names;
}

TEST(NaturalKey, OrdersTheWayAPersonCounts) {
    // "Lesson 1.2" precedes "Lesson 1.10" because the parts compare as 1 = 1, "." = "." and then 2
    // < 10. The superscript two sorts after "a" because text parts compare by code point.
    EXPECT_EQ(sorted_naturally({"Lesson 10", "lesson 2", "Lesson 1.10", "Lesson 9", "Lesson 1.2"}),
              (std::vector<std::string>{"Lesson 1.2", "Lesson 1.10", "lesson 2", "Lesson 9", "Lesson 10"}));
    EXPECT_EQ(sorted_naturally({"b10", "a9", "b9a"}), (std::vector<std::string>{"a9", "b9a", "b10"}));
    EXPECT_EQ(sorted_naturally({"Module 1\u00B2", "Module 1", "Module 1a"}),
              (std::vector<std::string>{"Module 1", "Module 1a", "Module 1\u00B2"}));
}

TEST(NaturalKey, EqualKeysAndUnboundedNumbers) {
    auto cmp = [](std::string a, std::string b) {
        return scanner::compare(scanner::natural_key(a), scanner::natural_key(b));
    };
    // Numbers compare by value with no fixed width: 1 followed by 29 zeros (30 digits) beats 29
    // nines, which exceeds any 64-bit integer, and leading zeros are ignored.
    EXPECT_EQ(cmp("a9", "a09"), 0);
    EXPECT_EQ(cmp("a9", "A9"), 0);
    EXPECT_EQ(cmp("Intro", "intro"), 0);
    EXPECT_EQ(cmp("\u0661\u0662", "12"), 0);
    const std::string thirty = "1" + std::string(29, '0');
    const std::string twenty_nine = std::string(29, '9');
    EXPECT_GT(cmp(thirty, twenty_nine), 0);
    EXPECT_LT(cmp(twenty_nine, thirty), 0);
    EXPECT_EQ(cmp(std::string(29, '0') + "1", "1"), 0);
    EXPECT_LT(cmp(thirty, thirty + "1"), 0);
    EXPECT_LT(cmp("intro", "intro2"), 0);  // the shorter key first
    EXPECT_GT(cmp("a\U0001F600", "a\uFFFD"), 0);  // texts by code point, not by UTF-16 unit
}

TEST(Titles, EveryResultIsValidUtf8) {
    // Malformed and truncated byte sequences must come out as valid UTF-8 from both title helpers;
    // the path-based helper is called without an explicit platform.
    for (std::string name : {"\xFF\xFE", "a\xC3", "\xE2\x82", "01 - \xF0\x9F\x98 - x.com", "\xED\xA0\x80"}) {
        EXPECT_TRUE(common::text::is_valid_utf8(scanner::clean_title(name))) << name;
        EXPECT_TRUE(common::text::is_valid_utf8(scanner::course_title_from_path("/c/" + name))) << name;
    }
}

}  // namespace
