/*
 * Checks how a lesson's transcript reaches the client. A subtitle track inside an imported video
 * becomes the transcript lines and also a WebVTT caption track. A subtitle file beside a video
 * becomes lines only, and a lesson with neither answers an empty list. Transcripts appear only
 * after background work that follows the import, so transcript_when_made polls until lines arrive.
 * The second test covers the track route, which serves a file from the transcripts folder only
 * when its name is a kept track of a lesson that exists.
 */
#include <unistd.h>

#include <filesystem>

#include "service/service_fixture.hpp"
#include "store/db.hpp"
#include "support/lesson_rows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dz::test;

// The transcript once the background work after the import has made one (a while at most).
json transcript_when_made(const std::string& lesson_id) {
    json answer;
    // Polls at most 600 times, 50 ms apart, about 30 seconds. On timeout it returns the last,
    // empty answer, so the caller's assertions fail instead of waiting forever.
    for (int i = 0; i < 600; ++i) {
        answer = get_json("/api/lesson/" + lesson_id + "/transcript");
        if (!answer["lines"].empty()) break;
        usleep(50'000);
    }
    return answer;
}

class TranscriptRoutes : public ::testing::Test {
protected:
    // Every test begins with an empty store and the service running against it.
    void SetUp() override { rows::fresh_store_with_service(); }
    TempDir dir;
    fs::path root = dir / "course";
};

TEST_F(TranscriptRoutes, AnImportedVideosTrackBecomesItsTranscriptAndACaption) {
    // The first cue runs from 0.5 to 1.2 s, so its length is 0.7. The bold tag is expected to be
    // stripped from the text.
    make_video_with_subtitles(root / "01 Welcome.mkv",
                              "1\n00:00:00,500 --> 00:00:01,200\nClosures capture <b>variables</b>\n\n"
                              "2\n00:00:01,300 --> 00:00:01,900\nby reference\n");
    video_at(root / "02 Plain.mp4");
    video_at(root / "03 Beside.mp4");
    // The .srt shares the video's stem, which is what ties it to that lesson.
    write_file(root / "03 Beside.srt", "1\n00:00:01,000 --> 00:00:02,000\nFrom the file beside\n");
    const json course = add_course(root.string());
    const json tree = course_tree(course["id"]);
    // The lesson title drops the number prefix and the extension of 01 Welcome.mkv.
    const std::string welcome = lesson_titled(tree, "Welcome")["id"];

    const json answer = transcript_when_made(welcome);
    EXPECT_EQ(answer["lesson_id"], welcome);
    ASSERT_EQ(answer["lines"].size(), 2u) << answer.dump();
    EXPECT_EQ(answer["lines"][0]["text"], "Closures capture variables");
    EXPECT_NEAR(answer["lines"][0]["start"].get<double>(), 0.5, 0.1);
    EXPECT_NEAR(answer["lines"][0]["end"].get<double>() - answer["lines"][0]["start"].get<double>(), 0.7, 0.01);
    EXPECT_EQ(answer["lines"][1]["text"], "by reference");

    // The track also goes to the captions menu, as WebVTT.
    ASSERT_EQ(answer["tracks"].size(), 1u);
    EXPECT_EQ(answer["tracks"][0]["lang"], "eng");
    EXPECT_EQ(answer["tracks"][0]["label"], "Embedded subtitles (eng)");
    // The track URL from the answer is fetched exactly as given.
    const Answer vtt = get(answer["tracks"][0]["url"]);
    EXPECT_EQ(vtt.status, 200);
    EXPECT_EQ(vtt.content_type, "text/vtt; charset=utf-8");
    EXPECT_EQ(vtt.text.substr(0, 6), "WEBVTT");
    EXPECT_NE(vtt.text.find("by reference"), std::string::npos);

    const json beside = transcript_when_made(lesson_titled(tree, "Beside")["id"]);
    ASSERT_EQ(beside["lines"].size(), 1u);
    EXPECT_EQ(beside["lines"][0], (json{{"start", 1.0}, {"end", 2.0}, {"text", "From the file beside"}}));
    // A subtitle file beside the video gives lines but no caption track.
    EXPECT_EQ(beside["tracks"], json::array());

    // A lesson without subtitles answers an empty list; an unknown lesson is not found.
    EXPECT_EQ(get_json("/api/lesson/" + lesson_titled(tree, "Plain")["id"].get<std::string>() + "/transcript")["lines"],
              json::array());
    // A fresh uid names no lesson.
    EXPECT_EQ(get("/api/lesson/" + store::uid() + "/transcript").status, 404);
}

TEST_F(TranscriptRoutes, TrackRouteServesOnlyKeptTracksOfExistingLessons) {
    fs::create_directories(store::transcripts_dir());
    const std::string course = rows::add_course(root.string());
    const std::string lesson = rows::add_lesson(course, "a.mkv");
    // A kept track is named after its lesson, a track index and .vtt.
    write_file(fs::path(store::transcripts_dir()) / (lesson + ".2.vtt"), "WEBVTT\n");
    write_file(fs::path(store::transcripts_dir()) / "orphan.2.vtt", "WEBVTT\n");
    write_file(fs::path(store::transcripts_dir()) / (lesson + ".3.tmp"), "partial");
    EXPECT_EQ(get("/media/track/" + lesson + ".2.vtt").status, 200);
    // Each of these names must answer 404: a track index the lesson lacks, a file of no lesson, a
    // temporary file, encoded parent-folder steps, a trailing NUL, and the database's own file
    // name.
    for (const std::string& name : std::vector<std::string>{"orphan.2.vtt", lesson + ".3.tmp", lesson + ".3.vtt", "..%2Fdraviklearn.db",
                                   "%2E%2E%2F" + lesson + ".2.vtt", lesson + ".2.vtt%00", "draviklearn.db"})
        EXPECT_EQ(get("/media/track/" + name).status, 404) << name;
}

}  // namespace
