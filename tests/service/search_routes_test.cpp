// The search over HTTP: the answer's shape, what opens a hit, and typed text that never fails.
#include "service/service_fixture.hpp"
#include "store/store.hpp"

namespace {

using namespace dz::test;

// Each test starts with one course, Quokka Course, holding two videos, and only the Intro lesson
// gets a transcript. The word quokka therefore hits the course title and one transcript line, but
// no lesson title.
class SearchRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        service_port();
        fresh_store();
        video_at(folder / "Intro.mp4");
        video_at(folder / "Hidden Gem.mp4");
        course = add_course(folder.string())["id"];
        auto tree = course_tree(course);
        intro = lesson_titled(tree, "Intro")["id"];
        gem = lesson_titled(tree, "Hidden Gem")["id"];
        // Lines are start, end and text in seconds. Only the second holds quokka, so it is the
        // single transcript hit, found at 17.5.
        store::replace_transcript(intro, {{0, 2, "hello there"}, {17.5, 20, "the quokka is a marsupial"}});
    }
    // The query is appended as written, so callers must percent-encode it; get_json also expects
    // status 200.
    static json search(const std::string& query) { return get_json("/api/search?" + query); }

    // dir must stay declared before folder: members are initialised in declaration order, and
    // folder is built from dir.
    TempDir dir;
    fs::path folder = dir / "Quokka Course";
    std::string course, intro, gem;
};

TEST_F(SearchRoutes, AnswersEveryKindWithWhatOpensIt) {
    auto note = post("/api/lesson/" + intro + "/notes", {{"body", "quokka fact"}, {"t", 3}});
    ASSERT_EQ(note.status, 200) << note.text;
    auto answer = search("q=quokka");
    EXPECT_EQ(answer["query"], "quokka");
    EXPECT_EQ(answer["ready"], true);
    ASSERT_EQ(answer["courses"].size(), 1u);
    EXPECT_EQ(answer["courses"][0]["course_id"], course);
    EXPECT_EQ(answer["courses"][0]["snippet"], "Quokka Course");
    // Highlights are start and end offsets into the snippet. Quokka runs from 0 up to 6, and the
    // match ignores case.
    EXPECT_EQ(answer["courses"][0]["highlights"], json::parse("[[0, 6]]"));
    EXPECT_EQ(answer["courses"][0]["archived"], false);
    ASSERT_EQ(answer["notes"].size(), 1u);
    EXPECT_EQ(answer["notes"][0]["lesson_id"], intro);
    EXPECT_EQ(answer["notes"][0]["time"], 3);
    EXPECT_TRUE(answer["notes"][0]["note_id"].is_string());
    ASSERT_EQ(answer["transcripts"].size(), 1u);
    const auto& line = answer["transcripts"][0];
    EXPECT_EQ(line["lesson_id"], intro);
    EXPECT_EQ(line["course_id"], course);
    EXPECT_EQ(line["course_title"], "Quokka Course");
    EXPECT_EQ(line["lesson_title"], "Intro");
    EXPECT_EQ(line["time"], 17.5);
    EXPECT_EQ(line["snippet"], "the quokka is a marsupial");
    // "the " takes offsets 0 to 3, so quokka covers 4 up to 10.
    EXPECT_EQ(line["highlights"], json::parse("[[4, 10]]"));
    // Neither Intro nor Hidden Gem contains the word.
    EXPECT_TRUE(answer["lessons"].empty());
}

TEST_F(SearchRoutes, HiddenLessonsOnlyWithTheCourseViewsHiddenSwitch) {
    // Removing a lesson hides it, so a search for gem lists it only when hidden=1 is given.
    ASSERT_EQ(post("/api/lesson/" + gem + "/remove").status, 200);
    EXPECT_TRUE(search("q=gem")["lessons"].empty());
    ASSERT_EQ(search("q=gem&hidden=1")["lessons"].size(), 1u);
}

TEST_F(SearchRoutes, TypedTextNeverFails) {
    // Percent-encoded queries made of quotes, operator words, brackets, a column prefix, a NUL and
    // raw non-UTF-8 bytes. Each must answer 200 with every kind still an array.
    for (const char* q : {"%22", "%22%22", "*", "-", "NEAR", "NEAR(quokka", "AND", "OR", "NOT", "(", ")", "a:b",
                          "quokka%22*", "%7B%7D", "%5E", "%00", "%FF%FE", "%E2%80%94", "col%3Aquokka"}) {
        auto answer = get(std::string("/api/search?q=") + q);
        EXPECT_EQ(answer.status, 200) << q << ": " << answer.text;
        auto body = answer.body();
        for (const char* kind : {"courses", "lessons", "notes", "transcripts"})
            EXPECT_TRUE(body[kind].is_array()) << q << " " << kind;
    }
    auto empty = search("q=");
    // An empty q answers every kind empty, sections included, which the loop above does not check.
    for (const char* kind : {"courses", "sections", "lessons", "notes", "transcripts"}) EXPECT_TRUE(empty[kind].empty());
    EXPECT_TRUE(search("")["courses"].empty());
    // NOT is taken as one more word that must match. No transcript line holds it, so the quokka
    // line drops out.
    EXPECT_EQ(search("q=NOT%20quokka")["transcripts"].size(), 0u) << "every word must match, NOT included";
}

// The gem lesson gets 150 matching lines, and Intro already has one, so 151 hits exist. No limit
// gives 20, while 0 and -3 are raised to 1. Text falls back to 20, and 1000 is cut to 100.
TEST_F(SearchRoutes, LimitIsKeptInRange) {
    std::vector<store::TranscriptLine> lines;
    for (int i = 0; i < 150; ++i) lines.push_back({double(i), double(i + 1), "quokka line " + std::to_string(i)});
    store::replace_transcript(gem, lines);
    struct Case { const char* limit; std::size_t hits; };
    for (auto [limit, hits] : std::initializer_list<Case>{
             {"", 20}, {"&limit=5", 5}, {"&limit=0", 1}, {"&limit=-3", 1}, {"&limit=abc", 20}, {"&limit=1000", 100}})
        EXPECT_EQ(search(std::string("q=quokka") + limit)["transcripts"].size(), hits) << limit;
}

}  // namespace
