// The lesson, progress and note routes over HTTP.
#include <chrono>
#include <thread>

#include "app/service/request_values.hpp"
#include "common/text.hpp"
#include "service/service_fixture.hpp"

namespace {

using namespace dz::test;

// Each test gets a course built from a temporary folder that holds one video and one PDF, and
// keeps the ids of both lessons, looked up by title.
class LessonRoutes : public ::testing::Test {
protected:
    // The files are written before add_course, because the course is built from what the folder
    // holds at that moment; the lessons are then found by the titles "Intro" and "Slides", which
    // the test expects to come from the file names.
    void SetUp() override {
        service_port();
        fresh_store();
        video_at(folder / "Intro.mp4");
        write_file(folder / "Slides.pdf", "%PDF");
        course = add_course(folder.string());
        auto tree = course_tree(course["id"]);
        intro = lesson_titled(tree, "Intro")["id"];
        slides = lesson_titled(tree, "Slides")["id"];
    }
    // Reads the stored position back through the lesson answer, so the tests check what was kept
    // rather than what the POST answered.
    double position_of(const std::string& id) { return lesson(id)["position"].get<double>(); }

    TempDir dir;
    // folder is declared after dir because its initialiser reads dir, and members are initialised
    // in declaration order.
    fs::path folder = dir / "Course";
    json course;
    std::string intro, slides;
    // Thirty-two hex characters that the tests expect to match no lesson or note, used to reach
    // the 404 branches.
    const std::string missing = "0123456789abcdef0123456789abcdef";
};

TEST_F(LessonRoutes, AVideoLessonTellsItsCodecsOnceMeasured) {
    // The course's prober measures in the background; the answer says null until then.
    json media;
    // Polls up to 200 times at 100 ms, so about 20 seconds, until media turns non-null; the sleep
    // is skipped on the pass that finds it.
    for (int i = 0; i < 200 && media.is_null(); ++i) {
        media = lesson(intro)["media"];
        if (media.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(media.is_object()) << media.dump();
    EXPECT_EQ(media["video_codec"], "h264");
    EXPECT_EQ(media["audio_codec"], "aac");
    EXPECT_EQ(media["chapters"], json::array());
    // The PDF lesson is expected to have null media.
    EXPECT_TRUE(lesson(slides)["media"].is_null());
}

// The table is the spec for parse_decimal: blanks, including non-breaking and ideographic spaces,
// are trimmed; a leading sign and a dot with digits on only one side are allowed; underflow such
// as 1e-400 becomes 0. Hex, inner spaces, NaN and infinity in any case, and overflow such as 1e999
// or -1e400 all give nullopt.
TEST(ParseDecimal, WhatCountsAsANumber) {
    struct Case { const char* text; std::optional<double> value; };
    for (auto [text, value] : std::initializer_list<Case>{
             {"12.5", 12.5}, {" 12.5\n", 12.5}, {"\u00a0-3\u3000", -3.0}, {"+.5", 0.5}, {"5.", 5.0},
             {"1e3", 1000.0}, {"007", 7.0}, {"1e-400", 0.0},
             {"", std::nullopt}, {"abc", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt},
             {"0x10", std::nullopt}, {"1 2", std::nullopt}, {"nan", std::nullopt}, {"-NaN", std::nullopt},
             {"inf", std::nullopt}, {"Infinity", std::nullopt}, {"-INFINITY", std::nullopt},
             {"1e999", std::nullopt}, {"-1e400", std::nullopt},
         })
        EXPECT_EQ(app::service::parse_decimal(text), value) << text;
}

TEST_F(LessonRoutes, LessonAnswerHidesPathsAndTracksTheFile) {
    auto answer = lesson(intro);
    // Absolute paths must not appear in the answer; only rel_path is kept.
    for (const char* hidden : {"abs_path", "root_path", "abs_override"}) EXPECT_FALSE(answer.contains(hidden)) << hidden;
    for (const char* kept : {"id", "course_id", "section_id", "title", "raw_name", "rel_path", "kind", "ext", "duration",
                             "position", "completed", "completed_at", "sort_order", "hidden", "manual", "custom_title"})
        EXPECT_TRUE(answer.contains(kept)) << kept;
    EXPECT_EQ(answer["online"], true);
    EXPECT_EQ(answer["notes"], json::array());
    // Also searches the raw response text, so that no other field leaks the folder either.
    EXPECT_EQ(get("/api/lesson/" + intro).text.find(folder.string()), std::string::npos) << "no path anywhere";

    // Moving the file away and back flips online, so it is worked out from the file on each
    // request and not stored when the course was added.
    fs::rename(folder / "Intro.mp4", dir / "elsewhere.mp4");
    EXPECT_EQ(lesson(intro)["online"], false);
    fs::rename(dir / "elsewhere.mp4", folder / "Intro.mp4");
    EXPECT_EQ(lesson(intro)["online"], true);

    auto missing_answer = get("/api/lesson/" + missing);
    EXPECT_EQ(missing_answer.status, 404);
    // is_discarded means the 404 body is not JSON at all.
    EXPECT_TRUE(missing_answer.body().is_discarded()) << "a bare 404";
}

// Negative values clamp to 0, a numeric string is trimmed and parsed, true counts as 1, and a
// missing or null position counts as 0; 700 is stored as sent, so there is no upper cap.
TEST_F(LessonRoutes, PositionConversions) {
    const std::string path = "/api/lesson/" + intro + "/position";
    struct Case { json body; double stored; };
    for (const auto& [body, stored] : std::vector<Case>{
             {{{"position", 12.5}}, 12.5},
             {{{"position", -5}}, 0},
             {{{"position", " 42.25 "}}, 42.25},
             {{{"position", true}}, 1},
             {{{"position", 700}}, 700},
             {json::object(), 0},
             {{{"position", 3}}, 3},
             {{{"position", nullptr}}, 0},
         }) {
        // Every accepted body gets exactly {"ok": true} as its answer.
        ASSERT_EQ(post(path, body).body(), (json{{"ok", true}})) << body;
        EXPECT_EQ(position_of(intro), stored) << body;
    }
    // A body not declared as JSON counts as empty: position 0.
    ASSERT_EQ(post(path, {{"position", 9}}).status, 200);
    EXPECT_EQ(post_raw(path, R"({"position": 30})", "text/plain").status, 200);
    EXPECT_EQ(position_of(intro), 0);
}

TEST_F(LessonRoutes, BadPositionsChangeNothing) {
    const std::string path = "/api/lesson/" + intro + "/position";
    // A known position goes in first, so the check after the loop shows that none of the eleven
    // refused bodies changed it.
    ASSERT_EQ(post(path, {{"position", 30}}).status, 200);
    for (const char* body :
         {R"({"position": "abc"})", R"({"position": [3]})", R"({"position": {"a": 1}})", R"({"position": "nan"})",
          R"({"position": "NaN"})", R"({"position": "inf"})", R"({"position": "-Infinity"})", R"({"position": "INFINITY"})",
          R"({"position": "1e999"})", R"({"position": 1e999})", R"({"position": -1E+999})"}) {
        auto answer = post_raw(path, body);
        EXPECT_EQ(answer.status, 400) << body;
        // Every refusal here, from a text word to a JSON number too large for a double, gets the
        // same 400 message.
        EXPECT_EQ(answer.error(), "bad position") << body;
    }
    EXPECT_EQ(position_of(intro), 30);
    EXPECT_EQ(post(path, {{"position", "zzz"}}).status, 400) << "refused before the lesson is looked up";
    // An unknown lesson with a valid position gets 404.
    EXPECT_EQ(post("/api/lesson/" + missing + "/position", {{"position", 5}}).status, 404);
}

TEST_F(LessonRoutes, AnyPositionMakesTheLessonTheLastOne) {
    // An empty body is accepted, and the post records slides as the course's last lesson.
    ASSERT_EQ(post("/api/lesson/" + slides + "/position").status, 200);
    EXPECT_EQ(course_tree(course["id"])["course"]["last_lesson_id"], slides);
}

// With a JSON content type, 0, null, an empty array and an empty string mean not completed, while
// any non-empty string, "false" and "0" included, and any non-zero number mean completed. An empty
// body, or one sent as text/plain, defaults to completed. application/merge-patch+json is read as
// JSON, since its "" gives 0.
TEST_F(LessonRoutes, CompletionTruthiness) {
    const std::string path = "/api/lesson/" + intro + "/complete";
    struct Case { std::string body; std::string type; int completed; };
    for (const auto& [body, type, completed] : std::vector<Case>{
             {"", "application/json", 1},
             {R"({"completed": 0})", "application/json", 0},
             {R"({"completed": "false"})", "application/json", 1},
             {R"({"completed": null})", "application/json", 0},
             {R"({"completed": "0"})", "application/json", 1},
             {R"({"completed": []})", "application/json", 0},
             {R"({"completed": false})", "text/plain", 1},
             {R"({"completed": ""})", "application/merge-patch+json", 0},
             {R"({"completed": 2})", "application/json", 1},
         }) {
        ASSERT_EQ(post_raw(path, body, type).status, 200) << body;
        auto state = lesson(intro);
        EXPECT_EQ(state["completed"], completed) << body << " as " << type;
        // completed_at is a string only while completed is 1, so unmarking clears it.
        EXPECT_EQ(state["completed_at"].is_string(), completed == 1) << body;
    }
    EXPECT_EQ(post("/api/lesson/" + missing + "/complete").status, 404);
}

// Note bodies are trimmed and cut to 5000 characters; t stays a number when it is a number, a
// boolean or a string that parses as a finite decimal, and becomes null otherwise, as does a
// missing t.
TEST_F(LessonRoutes, NotesTextAndTime) {
    const std::string path = "/api/lesson/" + intro + "/notes";
    // 5000 characters outside the basic plane; the body comes back whole, so the 5000 limit counts
    // characters rather than bytes or UTF-16 units.
    const std::u32string astral(5000, U'\U0001D11E');
    const std::string long_astral = common::text::encode(astral);
    struct Case { json body; std::string stored; json t; };
    // The last case shows the order of steps: the leading space is trimmed first, leaving 4999 b,
    // two spaces and c; the cut to 5000 then keeps 4999 b and one space, and that trailing space
    // is not trimmed again.
    for (const auto& [body, stored, t] : std::vector<Case>{
             {{{"body", "  first  "}, {"t", 12.5}}, "first", 12.5},
             {{{"body", "x"}, {"t", "abc"}}, "x", nullptr},
             {{{"body", "x"}, {"t", false}}, "x", 0},
             {{{"body", "x"}, {"t", true}}, "x", 1},
             {{{"body", "x"}, {"t", " 7.5 "}}, "x", 7.5},
             {{{"body", "x"}, {"t", -3}}, "x", -3},
             {{{"body", "x"}, {"t", ""}}, "x", nullptr},
             {{{"body", "x"}, {"t", json::array({1})}}, "x", nullptr},
             {{{"body", "x"}, {"t", "NaN"}}, "x", nullptr},
             {{{"body", "x"}, {"t", "-inf"}}, "x", nullptr},
             {{{"body", "x"}, {"t", "1e999"}}, "x", nullptr},
             {{{"body", std::string(6000, 'a')}}, std::string(5000, 'a'), nullptr},
             {{{"body", long_astral}}, long_astral, nullptr},
             {{{"body", " " + std::string(4999, 'b') + "  c"}}, std::string(4999, 'b') + " ", nullptr},
         }) {
        auto answer = post(path, body);
        ASSERT_EQ(answer.status, 200) << body.dump().substr(0, 80);
        auto note = answer.body()["note"];
        EXPECT_EQ(note["body"], stored) << body.dump().substr(0, 80);
        EXPECT_EQ(note["t"], t) << body.dump().substr(0, 80);
        EXPECT_EQ(note["lesson_id"], intro);
        EXPECT_EQ(note["course_id"], course["id"]);
    }
    // Fourteen cases were accepted, and each added one note.
    EXPECT_EQ(lesson(intro)["notes"].size(), 14u);
}

TEST_F(LessonRoutes, NoteRefusals) {
    const std::string path = "/api/lesson/" + intro + "/notes";
    // Text that is only blanks, a line separator and a tab included, counts as empty, the same as
    // a missing, null or "" body.
    for (const json& body : {json::object(), json{{"body", " \u2028\t "}}, json{{"body", nullptr}}, json{{"body", ""}}}) {
        auto answer = post(path, body);
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_EQ(answer.error(), "Empty note") << body;
    }
    // Bodies that are not text are refused with 400, without the "Empty note" check.
    EXPECT_EQ(post(path, {{"body", 5}}).status, 400);
    EXPECT_EQ(post(path, {{"body", json::array({"text"})}}).status, 400);
    // The lesson is checked before the body, so an empty body on an unknown lesson gets 404 rather
    // than 400.
    EXPECT_EQ(post("/api/lesson/" + missing + "/notes", json::object()).status, 404) << "the lesson comes first";
    EXPECT_TRUE(lesson(intro)["notes"].empty());
}

TEST_F(LessonRoutes, EditAndDeleteNotes) {
    auto note = post("/api/lesson/" + slides + "/notes", {{"body", "pinned"}, {"t", 4}}).body()["note"];
    const std::string note_path = "/api/note/" + note["id"].get<std::string>();
    EXPECT_EQ(post(note_path, {{"body", "  changed  "}, {"t", 99}}).body(), (json{{"ok", true}}));
    auto listed = lesson(slides)["notes"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["body"], "changed");
    // Editing ignores t: the note keeps 4 though 99 was sent.
    EXPECT_EQ(listed[0]["t"], 4) << "a note's time cannot be changed";
    // A 5001-character edit is accepted and cut to 5000, the same as when a note is added.
    EXPECT_EQ(post(note_path, {{"body", std::string(5001, 'z')}}).status, 200);
    EXPECT_EQ(lesson(slides)["notes"][0]["body"], std::string(5000, 'z'));

    EXPECT_EQ(post(note_path, {{"body", "  "}}).error(), "Empty note");
    EXPECT_EQ(post(note_path, {{"body", 3}}).status, 400);
    // For edits the order is the other way round from adding: an empty body on an unknown note
    // gets 400 before the note is looked up.
    EXPECT_EQ(post("/api/note/" + missing, {{"body", ""}}).status, 400) << "the text is tested first";
    EXPECT_EQ(post("/api/note/" + missing, {{"body", "text"}}).status, 404);

    EXPECT_EQ(post(note_path + "/delete").body(), (json{{"ok", true}}));
    // The second delete finds nothing and gets 404.
    EXPECT_EQ(post(note_path + "/delete").status, 404);
    EXPECT_TRUE(lesson(slides)["notes"].empty());
}

TEST_F(LessonRoutes, RevealAndOpenHandTheFileToTheDesktop) {
    // The fake opener records what it was given; each argument is followed by a newline in what it
    // reports.
    FakeOpener opener;
    EXPECT_EQ(post("/api/lesson/" + intro + "/reveal").body(), (json{{"ok", true}}));
    // Reveal hands over the folder that holds the file, while open hands over the file itself.
    EXPECT_EQ(opener.arguments(), folder.string() + "\n");
    // The record is cleared, so the next check sees only the open call.
    opener.forget();
    EXPECT_EQ(post("/api/lesson/" + slides + "/open").body(), (json{{"ok", true}}));
    EXPECT_EQ(opener.arguments(), (folder / "Slides.pdf").string() + "\n");

    fs::remove(folder / "Slides.pdf");
    // With the PDF gone, both actions on that lesson and on the unknown id give the same 404 "File
    // not found".
    for (const std::string& id : {slides, missing})
        for (const char* action : {"/reveal", "/open"}) {
            auto answer = post("/api/lesson/" + id + action);
            EXPECT_EQ(answer.status, 404) << action;
            EXPECT_EQ(answer.error(), "File not found") << action;
        }
}

TEST_F(LessonRoutes, RevealWithoutAnOpener) {
    TempDir empty;
    // With an empty PATH there is no program to hand the file to, so both routes give 500, each
    // with its own message.
    ScopedEnv path("PATH", empty.str());
    auto reveal = post("/api/lesson/" + intro + "/reveal");
    EXPECT_EQ(reveal.status, 500);
    EXPECT_EQ(reveal.error(), "Couldn't reveal the file");
    auto open = post("/api/lesson/" + intro + "/open");
    EXPECT_EQ(open.status, 500);
    EXPECT_EQ(open.error(), "Couldn't open the file");
}

TEST_F(LessonRoutes, GetOnAPostRouteIs405) {
    // The position route takes only POST; a GET gets 405 rather than 404.
    EXPECT_EQ(get("/api/lesson/" + intro + "/position").status, 405);
}

}  // namespace
