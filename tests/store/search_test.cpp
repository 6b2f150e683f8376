// The library search: what it finds, that it never finds what is gone or hidden, that typed
// text is only ever words, and that an older database gets its index built.
#include "store_fixture.hpp"

namespace {

using namespace dz::test;

using Strings = std::vector<std::string>;

// Runs a search that caps each kind of hit at 20 and, unless asked otherwise, leaves hidden items
// out.
store::SearchResults find(const std::string& text, bool show_hidden = false) {
    return store::search({.text = text, .limit = 20, .show_hidden = show_hidden});
}

Strings lesson_ids(const std::vector<store::SearchHit>& hits) {
    Strings out;
    // A hit without a lesson id shows as "-" so the comparison still lines up.
    for (const auto& hit : hits) out.push_back(hit.lesson_id.value_or("-"));
    return out;
}

// Every test starts from one course, "Python Fundamentals", with sections Basics and Advanced and
// three lessons whose titles none of the tests' search words match except where they mean to.
class SearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_store();
        course = create(scan_of({"Basics/01 Intro.mp4", "Basics/02 Variables.mp4", "Advanced/03 Closures.mp4"}),
                        "Python Fundamentals");
        intro = lesson_id(course, "Basics/01 Intro.mp4");
        variables = lesson_id(course, "Basics/02 Variables.mp4");
        closures = lesson_id(course, "Advanced/03 Closures.mp4");
        basics = section_id(course, "Basics");
        advanced = section_id(course, "Advanced");
    }
    std::string course, intro, variables, closures, basics, advanced;
};

TEST_F(SearchTest, FindsEveryKindWithWhatOpensIt) {
    auto note = store::add_note(course, variables, "Remember the walrus operator", 42.5);
    store::replace_transcript(closures, {{0, 4, "welcome back"}, {61.25, 65, "a closure captures the walrus"}});

    auto courses = find("python").courses;
    ASSERT_EQ(courses.size(), 1u);
    EXPECT_EQ(courses[0].course_id, course);
    EXPECT_EQ(courses[0].snippet, "Python Fundamentals");
    // Highlights are half-open [start, end) ranges; "Python" covers 0 to 6 of the title used as
    // the snippet.
    EXPECT_EQ(courses[0].highlights, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 6}}));

    auto sections = find("advanced").sections;
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].section_id, advanced);

    auto walrus = find("walrus");
    ASSERT_EQ(walrus.notes.size(), 1u);
    const auto& n = walrus.notes[0];
    EXPECT_EQ(n.note_id, note.id);
    EXPECT_EQ(n.lesson_id, variables);
    // A note hit carries the note's own time and the titles of its course, section and lesson, so
    // that the player can open it at 42.5 s.
    EXPECT_EQ(n.time, 42.5);
    EXPECT_EQ(n.course_title, "Python Fundamentals");
    EXPECT_EQ(n.section_title, "Basics");
    EXPECT_EQ(n.lesson_title, "02 Variables");
    ASSERT_EQ(walrus.transcripts.size(), 1u);
    const auto& t = walrus.transcripts[0];
    EXPECT_EQ(t.lesson_id, closures);
    EXPECT_EQ(t.time, 61.25);
    EXPECT_EQ(t.section_title, "Advanced");
    EXPECT_EQ(t.snippet, "a closure captures the walrus");
    // The transcript hit starts at the line's start time, 61.25; in "a closure captures the
    // walrus" the word starts after 2 + 8 + 9 + 4 = 23 characters, giving 23 to 29.
    EXPECT_EQ(t.highlights, (std::vector<std::pair<std::size_t, std::size_t>>{{23, 29}}));
    EXPECT_TRUE(walrus.lessons.empty());
    EXPECT_TRUE(walrus.ready);
}

TEST_F(SearchTest, RenamesAndEditsReplaceTheOldText) {
    // A custom title takes the scanned title's place in the index, and clearing it puts the
    // scanned title back.
    ASSERT_TRUE(store::rename_lesson(intro, std::string("Getting started")));
    EXPECT_EQ(lesson_ids(find("started").lessons), Strings{intro});
    EXPECT_TRUE(find("intro").lessons.empty()) << "the old title is no longer found";
    ASSERT_TRUE(store::rename_lesson(intro, std::nullopt));
    EXPECT_EQ(lesson_ids(find("intro").lessons), Strings{intro}) << "clearing the custom title brings it back";
    EXPECT_TRUE(find("started").lessons.empty());

    ASSERT_TRUE(store::rename_section(basics, std::string("Groundwork")));
    EXPECT_EQ(find("groundwork").sections.size(), 1u);
    EXPECT_TRUE(find("basics").sections.empty());

    store::CourseUpdate retitle;
    retitle.title = "Snake Charming";
    ASSERT_TRUE(store::update_course(course, retitle));
    EXPECT_TRUE(find("python").courses.empty());
    EXPECT_EQ(find("snake").courses.size(), 1u);
    EXPECT_EQ(find("snake").courses[0].course_title, "Snake Charming");

    auto note = store::add_note(course, intro, "first draft");
    // An edited note is found only by its new text, and a deleted note is not found at all.
    ASSERT_TRUE(store::update_note(note.id, "second thoughts"));
    EXPECT_TRUE(find("draft").notes.empty());
    EXPECT_EQ(find("thoughts").notes.size(), 1u);
    ASSERT_TRUE(store::delete_note(note.id));
    EXPECT_TRUE(find("thoughts").notes.empty());
}

TEST_F(SearchTest, NothingFoundOnceGone) {
    store::add_note(course, closures, "zebra note");
    store::replace_transcript(closures, {{3, 4, "zebra line"}});
    // The added lesson is titled "Zebra lesson", which makes it the only lesson hit; the two notes
    // and the two transcripts are spread over both lessons.
    auto added = store::add_manual_lesson(course, std::nullopt, "/outside/zebra.mp4", "Zebra lesson", "video", ".mp4");
    store::add_note(course, added, "zebra in an added lesson");
    store::replace_transcript(added, {{1, 2, "zebra spoken in an added lesson"}});
    auto before = find("zebra");
    EXPECT_EQ(before.lessons.size(), 1u);
    EXPECT_EQ(before.notes.size(), 2u);
    EXPECT_EQ(before.transcripts.size(), 2u);

    // Removing the added lesson takes its notes and transcript lines out of the results, leaving
    // only the closures hits.
    ASSERT_TRUE(store::remove_lesson(added));
    auto after_removal = find("zebra");
    EXPECT_TRUE(after_removal.lessons.empty());
    EXPECT_EQ(lesson_ids(after_removal.notes), Strings{closures});
    EXPECT_EQ(lesson_ids(after_removal.transcripts), Strings{closures});

    // A re-scan where the lesson's file is gone.
    auto rescan = scan_of({"Basics/01 Intro.mp4", "Basics/02 Variables.mp4"});
    ASSERT_TRUE(store::rescan_course(course, rescan.sections, rescan.lessons));
    EXPECT_TRUE(find("closures").lessons.empty());
    EXPECT_TRUE(find("advanced").sections.empty());
    EXPECT_TRUE(find("zebra").notes.empty());
    EXPECT_TRUE(find("zebra").transcripts.empty());
    EXPECT_EQ(lesson_ids(find("variables").lessons), Strings{variables}) << "kept lessons stay found";

    ASSERT_TRUE(store::delete_course(course));
    EXPECT_TRUE(find("python").courses.empty());
    EXPECT_TRUE(find("variables").lessons.empty());
    EXPECT_TRUE(find("basics").sections.empty());
    // Deleting the course leaves no rows in search_docs or lesson_fts.
    EXPECT_EQ(number("SELECT COUNT(*) FROM search_docs"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM lesson_fts"), 0);
}

TEST_F(SearchTest, HiddenItemsOnlyWhenAskedFor) {
    store::replace_transcript(intro, {{5, 6, "hidden treasure"}});
    store::add_note(course, intro, "treasure map", 5.0);
    // Hiding a lesson also hides its notes and transcript lines, unless show_hidden is passed.
    ASSERT_TRUE(store::set_lesson_hidden(intro, true));
    EXPECT_TRUE(find("intro").lessons.empty());
    EXPECT_TRUE(find("treasure").notes.empty());
    EXPECT_TRUE(find("treasure").transcripts.empty());
    EXPECT_EQ(lesson_ids(find("intro", true).lessons), Strings{intro});
    EXPECT_EQ(find("treasure", true).transcripts.size(), 1u);
    ASSERT_TRUE(store::set_lesson_hidden(intro, false));
    EXPECT_EQ(lesson_ids(find("intro").lessons), Strings{intro});

    // A hidden section hides what it holds, also below nested sections.
    auto nested = create(scan_of({"Outer/Inner/deep lesson.mp4"}), "Nested");
    ASSERT_TRUE(store::set_section_hidden(section_id(nested, "Outer"), true));
    EXPECT_TRUE(find("deep").lessons.empty());
    EXPECT_TRUE(find("inner").sections.empty());
    EXPECT_TRUE(find("outer").sections.empty());
    EXPECT_EQ(find("deep", true).lessons.size(), 1u);
    EXPECT_EQ(find("inner", true).sections.size(), 1u);
}

TEST_F(SearchTest, AccentsAndCaseNeverStopAMatch) {
    // Matching ignores both accents and letter case, in the typed words and in the stored text
    // alike.
    auto cafe = create(scan_of({"Le Café.mp4"}), "ÉCOLE de Cuisine");
    store::replace_transcript(lesson_id(cafe, "Le Café.mp4"), {{1, 2, "Crème brûlée, naïvement"}});
    EXPECT_EQ(find("cafe").lessons.size(), 1u);
    EXPECT_EQ(find("CAFÉ").lessons.size(), 1u);
    EXPECT_EQ(find("école").courses.size(), 1u);
    EXPECT_EQ(find("ecole cuisine").courses.size(), 1u);
    auto brulee = find("creme brulee").transcripts;
    ASSERT_EQ(brulee.size(), 1u);
    EXPECT_EQ(brulee[0].snippet, "Crème brûlée, naïvement");
    // Highlights refer to the original accented text: "Crème" covers 0 to 5, and "brûlée" covers 6
    // to 12 after the space.
    EXPECT_EQ(brulee[0].highlights, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 5}, {6, 12}}));
    // Without a trailing space the last word acts as a prefix, so "naiv" matches "naïvement"; with
    // the space it must match a whole word.
    EXPECT_EQ(find("naiv").transcripts.size(), 1u) << "the last word matches as a prefix while typed";
    EXPECT_TRUE(find("naiv ").transcripts.empty()) << "a finished word matches whole";
}

TEST(SearchQuery, TypedTextBecomesQuotedWords) {
    struct Case { std::string typed, expression; };
    // Each word becomes a double-quoted phrase so that operators and column syntax are read as
    // plain text; only a last word not followed by a separator gets the prefix star, so "NEAR(a
    // b)", which ends in ")", has none.
    for (const auto& [typed, expression] : std::initializer_list<Case>{
             {"", ""},
             {"   ", ""},
             {"hello", "\"hello\"*"},
             {"hello ", "\"hello\""},
             {"Hello World", "\"Hello\" \"World\"*"},
             {"\"unterminated", "\"unterminated\"*"},
             {"a AND b", "\"a\" \"AND\" \"b\"*"},
             {"NEAR(a b)", "\"NEAR\" \"a\" \"b\""},
             {"-minus *star col:umn", "\"minus\" \"star\" \"col\" \"umn\"*"},
             {"^{}[]()\"'*:-+", ""},
             {"Café—crème", "\"Café\" \"crème\"*"},
             {"don't", "\"don\" \"t\"*"},
             {"x\xff\xfey", "\"x\" \"y\"*"},
         })
        EXPECT_EQ(store::match_expression(typed), expression) << typed;
}

TEST_F(SearchTest, HostileTextNeverFails) {
    // A note made of operator words shows that such words are searched as ordinary text.
    store::add_note(course, intro, "near and or not", 1.0);
    for (const char* typed : {"\"", "\"\"", "*", "**", "-", "NEAR", "NEAR(", "AND", "OR NOT", "a:", ":", "(", ")",
                              "col:", "title:intro", "{a b}", "^", "intro*\"", "NOT intro", "\x01\x02",
                              "\xff\xfe", "'; DROP TABLE lessons; --", "near and or not"}) {
        store::SearchResults results;
        // Every input must return results without throwing.
        EXPECT_NO_THROW(results = find(typed)) << typed;
    }
    EXPECT_EQ(find("01:intro").lessons.size(), 1u) << "a colon separates words";
    EXPECT_EQ(find("near and or not").notes.size(), 1u) << "operators are words";
    // The lessons table still has its three rows after the text that looks like SQL.
    EXPECT_EQ(number("SELECT COUNT(*) FROM lessons"), 3);
}

TEST(SearchSnippet, MatchedWordsAsUtf16Ranges) {
    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Case { std::string text, typed, snippet; Ranges ranges; };
    for (const auto& [text, typed, snippet, ranges] : std::initializer_list<Case>{
             // The emoji takes two UTF-16 units.
             {"😀 Café and cafeteria", "cafe ", "😀 Café and cafeteria", {{3, 7}}},
             {"😀 Café and cafeteria", "cafe", "😀 Café and cafeteria", {{3, 7}, {12, 21}}},
             {"ÉCOLE école Ecole", "ecole ", "ÉCOLE école Ecole", {{0, 5}, {6, 11}, {12, 17}}},
             {"<b>bold</b> text", "b", "<b>bold</b> text", {{1, 2}, {3, 7}, {9, 10}}},
             {"nothing here", "absent", "nothing here", {}},
         }) {
        auto marked = store::mark_words(text, store::typed_words(typed));
        EXPECT_EQ(marked.text, snippet) << text << " / " << typed;
        EXPECT_EQ(marked.highlights, ranges) << text << " / " << typed;
    }
    // A long text is cut around its first match.
    std::string long_text;
    for (int i = 0; i < 100; ++i) long_text += "word" + std::to_string(i) + " ";
    // Passing 6 here gives a six-word window around the first match; the leading "…" counts as one
    // unit, and the four words of 7 units each before it put "word50" at 29 to 35.
    auto cut = store::mark_words(long_text, store::typed_words("word50 "), 6);
    EXPECT_EQ(cut.text, "…word46 word47 word48 word49 word50 word51…");
    EXPECT_EQ(cut.highlights, (Ranges{{29, 35}}));
}

TEST_F(SearchTest, HitsOfACourseStayTogether) {
    // Mixed holds the strongest hit, the title with "walrus" four times, and the fixture course
    // has no walrus lessons, so four lesson hits come back.
    auto other = create(scan_of({"walrus one.mp4", "walrus two walrus walrus.mp4"}), "Other");
    auto mixed = create(scan_of({"walrus walrus walrus walrus.mp4", "walrus misc.mp4"}), "Mixed");
    auto hits = find("walrus").lessons;
    ASSERT_EQ(hits.size(), 4u);
    Strings courses;
    for (const auto& hit : hits) courses.push_back(hit.course_id);
    // The best hit comes first and its course's other hit right after it.
    EXPECT_EQ(courses, (Strings{mixed, mixed, other, other}));
}

TEST_F(SearchTest, ARareWordWeighsMoreThanACommonOne) {
    // "alpha" appears in 2 titles and "beta" in 32, so the title with alpha twice must outrank the
    // title with beta twice.
    std::vector<std::string> files{"alpha beta beta.mp4", "alpha alpha beta.mp4"};
    for (int i = 0; i < 30; ++i) files.push_back("beta filler " + std::to_string(i) + ".mp4");
    auto words = create(scan_of(files), "Greek");
    const Strings rare_twice_first{lesson_id(words, "alpha alpha beta.mp4"), lesson_id(words, "alpha beta beta.mp4")};
    // Also while the common word is still being typed, when it is not counted.
    for (const char* typed : {"alpha beta ", "beta alpha ", "alpha bet"})
        EXPECT_EQ(lesson_ids(find(typed).lessons), rare_twice_first) << typed;
}

// A word still being typed that is already a common whole word is looked up as that word where
// it alone fills the window of candidates; each kind decides for itself, and a longer word that
// only begins with it is still found wherever the whole word is not that common.
TEST_F(SearchTest, AWordBeingTypedFindsLongerWordsUnlessItsOwnRowsFillTheWindow) {
    // 1200 transcript lines hold "walrus" as a whole word and one line holds "walruses"; the
    // lesson titles hold only "Walruses", so the two kinds reach different decisions.
    std::vector<store::TranscriptLine> lines;
    for (int i = 0; i < 1200; ++i) lines.push_back({i * 2.0, i * 2.0 + 1, "the walrus said " + std::to_string(i)});
    lines.push_back({5000, 5001, "walruses everywhere"});
    store::replace_transcript(closures, lines);
    auto zoo = create(scan_of({"Walruses.mp4", "Seals.mp4"}), "Zoo");

    for (const char* typed : {"walrus", "walru", "WALRUS"}) {
        const auto found = find(typed);
        // For lessons, the prefix still finds "Walruses"; for transcripts, all 20 results come
        // from the lines with the whole word.
        EXPECT_EQ(lesson_ids(found.lessons), Strings{lesson_id(zoo, "Walruses.mp4")}) << typed;
        EXPECT_EQ(found.transcripts.size(), 20u) << typed;
    }
    // Whole words typed: the longer word is no longer a match anywhere.
    const auto whole = find("walrus ");
    EXPECT_TRUE(whole.lessons.empty());
    EXPECT_EQ(whole.transcripts.size(), 20u);
    for (const auto& hit : whole.transcripts) EXPECT_EQ(hit.snippet.find("walruses"), std::string::npos);
    // The longer word alone, still being typed, is found where it is.
    EXPECT_EQ(find("walruse").transcripts.size(), 1u);
}

TEST_F(SearchTest, AnOlderDatabaseGetsItsIndexBuilt) {
    // This note is added before the index is cleared, so only the build can make it findable.
    store::add_note(course, intro, "forgotten note", 3.0);
    // As a version without the index left it: rows, and no index entries.
    exec("DELETE FROM course_fts; DELETE FROM section_fts; DELETE FROM lesson_fts; DELETE FROM note_fts; "
         "DELETE FROM search_docs; UPDATE search_index_state SET built = 0");
    EXPECT_FALSE(find("python").ready);
    EXPECT_FALSE(store::search_index_ready());

    // Changes made meanwhile are indexed by the triggers, and the build does not index them twice.
    ASSERT_TRUE(store::rename_lesson(variables, std::string("Names and values")));
    store::add_note(course, closures, "written during the build");
    // The rename and the note written before this call must be indexed by triggers, and the build
    // must not index them a second time.
    store::build_search_index(2);
    EXPECT_TRUE(store::search_index_ready());
    auto results = find("python");
    EXPECT_TRUE(results.ready);
    EXPECT_EQ(results.courses.size(), 1u);
    EXPECT_EQ(lesson_ids(find("values").lessons), Strings{variables});
    // After the rename, only the custom title is indexed, so the old title finds nothing.
    EXPECT_TRUE(find("variables").lessons.empty());
    EXPECT_EQ(find("forgotten").notes.size(), 1u);
    EXPECT_EQ(find("written").notes.size(), 1u);
    // One course, two sections, three lessons and two notes give 8 search documents, each indexed
    // once.
    EXPECT_EQ(number("SELECT COUNT(*) FROM search_docs"), 1 + 2 + 3 + 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM note_fts"), 2);
}

}  // namespace

namespace {

using namespace dz::test;

TEST(SearchRanking, AVisibleHitBehindManyHiddenOnesIsStillFound) {
    fresh_store();
    std::vector<std::string> files;
    // 150 hidden titles with "otter" twice would outrank the visible one, so hidden rows must be
    // left out before the limit of 5 is applied.
    for (int i = 0; i < 150; ++i) files.push_back("hidden/otter otter " + std::to_string(i) + ".mp4");
    files.push_back("shown/otter among many other words here.mp4");
    auto course = create(scan_of(files));
    exec("UPDATE lessons SET hidden = 1 WHERE rel_path LIKE 'hidden/%'");
    auto hits = store::search({.text = "otter", .limit = 5}).lessons;
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].lesson_id, lesson_id(course, "shown/otter among many other words here.mp4"));
    // With hidden rows included, the limit of 5 caps the results.
    EXPECT_EQ(store::search({.text = "otter", .limit = 5, .show_hidden = true}).lessons.size(), 5u);
}

}  // namespace
