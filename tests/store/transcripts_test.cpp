// Transcript lines: stored per lesson in time order, found by the text index whatever the case
// and accents, and gone with their lesson.
#include "store/transcript_sources.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dz::test;

std::vector<std::string> texts(const std::vector<store::TranscriptLine>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.text);
    return out;
}
using Texts = std::vector<std::string>;

// Lesson ids whose lines match an FTS5 expression, through the text index.
Texts matching(const std::string& expression) {
    store::Operation op;
    auto rows = op.prepare(
        "SELECT t.lesson_id || ':' || t.start AS hit FROM transcript_fts JOIN transcript_lines t ON t.id = "
        "transcript_fts.rowid WHERE transcript_fts MATCH ?1 ORDER BY t.lesson_id, t.start");
    rows.bind(1, expression);
    Texts hits;
    while (rows.step()) hits.push_back(rows.text("hit"));
    op.commit();
    return hits;
}

TEST(Transcripts, ReplaceGivesLinesInTimeOrder) {
    fresh_store();
    EXPECT_TRUE(store::get_transcript("l").empty());
    store::replace_transcript("l", {{12.5, 14, "second"}, {1.25, 3.5, "first"}, {20, 21, "third"}});
    store::replace_transcript("other", {{0, 1, "elsewhere"}});
    auto lines = store::get_transcript("l");
    EXPECT_EQ(texts(lines), (Texts{"first", "second", "third"}));
    EXPECT_EQ(lines[0].start, 1.25);
    EXPECT_EQ(lines[0].end, 3.5);

    store::replace_transcript("l", {{5, 6, "new only"}});
    EXPECT_EQ(texts(store::get_transcript("l")), (Texts{"new only"}));
    EXPECT_EQ(matching("second"), Texts{}) << "replaced lines leave the index";
    EXPECT_EQ(matching("new"), (Texts{"l:5.0"}));

    store::replace_transcript("l", {});
    EXPECT_TRUE(store::get_transcript("l").empty());
    EXPECT_EQ(matching("new"), Texts{});
    EXPECT_EQ(texts(store::get_transcript("other")), (Texts{"elsewhere"}));
}

TEST(Transcripts, IndexIgnoresCaseAndAccents) {
    fresh_store();
    store::replace_transcript("l", {{1, 2, "Le Café de Flore"}, {3, 4, "ÉCOLE NAÏVE"}, {5, 6, "nothing here"}});
    struct Case { const char* query; Texts hits; };
    for (const auto& [query, hits] : std::initializer_list<Case>{
             {"cafe", {"l:1.0"}},
             {"CAFÉ", {"l:1.0"}},
             {"ecole naive", {"l:3.0"}},
             {"école", {"l:3.0"}},
             {"caf*", {"l:1.0"}},
         })
        EXPECT_EQ(matching(query), hits) << query;
}

TEST(Transcripts, LinesGoWithTheirLesson) {
    fresh_store();
    auto course = create(scan_of({"a.mp4", "b.mp4", "c.mp4"}));
    const auto a = lesson_id(course, "a.mp4"), b = lesson_id(course, "b.mp4"), c = lesson_id(course, "c.mp4");
    for (const auto& id : {a, b, c}) store::replace_transcript(id, {{0, 1, "spoken words"}});

    // A re-scan keeps the lines of lessons still there and drops those of vanished ones.
    auto rescan = scan_of({"a.mp4", "c.mp4"});
    ASSERT_TRUE(store::rescan_course(course, rescan.sections, rescan.lessons));
    EXPECT_EQ(store::get_transcript(a).size(), 1u);
    EXPECT_TRUE(store::get_transcript(b).empty());

    // An added lesson removed for good takes its lines along.
    auto added = store::add_manual_lesson(course, std::nullopt, "/outside/v.mp4", "V", "video", ".mp4");
    store::replace_transcript(added, {{0, 1, "spoken words"}});
    ASSERT_TRUE(store::remove_lesson(added));
    EXPECT_TRUE(store::get_transcript(added).empty());

    // A scanned lesson is only hidden and keeps them.
    ASSERT_TRUE(store::remove_lesson(c));
    EXPECT_EQ(store::get_transcript(c).size(), 1u);

    ASSERT_TRUE(store::delete_course(course));
    EXPECT_TRUE(store::get_transcript(a).empty());
    EXPECT_TRUE(store::get_transcript(c).empty());
    EXPECT_EQ(matching("spoken"), Texts{});
    EXPECT_EQ(number("SELECT COUNT(*) FROM transcript_lines"), 0);
}

// A pass stores many videos at once; a lesson removed meanwhile keeps nothing and is named.
TEST(Transcripts, UpdatesOfManyVideosInOneGoNameTheLessonsGone) {
    fresh_store();
    auto course = create(scan_of({"a.mp4", "b.mp4"}));
    const auto a = lesson_id(course, "a.mp4"), b = lesson_id(course, "b.mp4");
    const std::string gone = store::uid();
    store::replace_transcript(gone, {{0, 1, "left from before"}});
    store::replace_transcript(b, {{0, 1, "kept as it was"}});
    const store::TranscriptSource from_file{"video|1|2", "file|a.srt|3|4"}, none{"video|5|6", "none"};

    const auto removed = store::store_transcript_updates({
        {a, std::vector<store::TranscriptLine>{{2, 3, "new words"}}, from_file},
        {gone, std::vector<store::TranscriptLine>{{0, 1, "never stored"}}, from_file},
        {b, std::nullopt, none},  // what it was made from changed, its lines did not
    });

    EXPECT_EQ(removed, std::vector<std::string>{gone});
    EXPECT_EQ(texts(store::get_transcript(a)), (Texts{"new words"}));
    EXPECT_EQ(texts(store::get_transcript(b)), (Texts{"kept as it was"}));
    EXPECT_TRUE(store::get_transcript(gone).empty());
    const auto sources = store::transcript_sources(course);
    EXPECT_EQ(sources, (std::map<std::string, store::TranscriptSource>{{a, from_file}, {b, none}}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM transcript_sources"), 2);
    EXPECT_TRUE(store::store_transcript_updates({}).empty());
}

}  // namespace
