/*
 * Checks transcript extraction. Text subtitle streams are picked out of ffprobe JSON, only the
 * file names this system writes for kept tracks read back as names, and subtitle files are paired
 * with videos by name. Real videos with subtitles are then scanned into a course and
 * make_transcripts fills the store's transcripts. A subtitle file beside the video takes
 * precedence over the first text track inside it. Tracks are kept in transcripts_dir, unchanged
 * files are not processed again, and tracks are dropped when the video changes or the course is
 * deleted.
 */
#include "media/transcripts.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "common/process.hpp"
#include "media/subtitle_tracks.hpp"
#include "media/tools.hpp"
#include "scanner/scan.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/lesson_rows.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using media::KeptTrack;
using media::SubtitleTrack;

// ---- Which tracks are text ----

TEST(TextTracks, PictureSubtitlesAreLeftOut) {
    // subrip, mov_text, ass and webvtt are kept. The picture codecs, the unknown codec, entries
    // lacking a subtitle type or a valid index, and non-object entries are all left out.
    const std::string probe = R"({"programs": [], "streams": [
        {"index": 2, "codec_name": "subrip", "codec_type": "subtitle", "tags": {"language": "eng"}},
        {"index": 3, "codec_name": "hdmv_pgs_subtitle", "codec_type": "subtitle", "tags": {"language": "eng"}},
        {"index": 4, "codec_name": "dvd_subtitle", "codec_type": "subtitle"},
        {"index": 5, "codec_name": "dvb_subtitle", "codec_type": "subtitle"},
        {"index": 6, "codec_name": "mov_text", "codec_type": "subtitle", "tags": {"language": "und"}},
        {"index": 7, "codec_name": "ass", "codec_type": "subtitle", "tags": {"language": "../x"}},
        {"index": 8, "codec_name": "webvtt", "codec_type": "subtitle", "tags": {"language": "fr"}},
        {"index": 9, "codec_name": "some_future_codec", "codec_type": "subtitle"},
        {"index": -1, "codec_name": "subrip"},
        {"codec_name": "subrip"},
        "junk"
    ]})";
    // The languages "und" and "../x" come back empty, while "eng" and "fr" are kept as given.
    EXPECT_EQ(media::read_text_tracks(probe), (std::vector<SubtitleTrack>{
                                                  {2, "subrip", "eng"}, {6, "mov_text", ""}, {7, "ass", ""}, {8, "webvtt", "fr"}}));
    // An empty object gives an empty list; text that is not JSON, or a streams field that is not
    // an array, gives nullopt.
    EXPECT_EQ(media::read_text_tracks("{}"), std::vector<SubtitleTrack>{});
    EXPECT_EQ(media::read_text_tracks("not json"), std::nullopt);
    EXPECT_EQ(media::read_text_tracks(R"({"streams": 3})"), std::nullopt);
}

// A kept track's name comes back from the captions menu in a request: only names this system
// writes may read as one.
TEST(KeptTrackName, OnlyTheNamesItWrites) {
    struct Case {
        const char* name;
        std::optional<KeptTrack> track;
    };
    // Accepted names have the form <lesson id>.<track index>[.<lowercase language>].vtt. Leading
    // zeros, upper case, extra parts, path characters, an empty id, a missing index and an index
    // of 99999 are refused.
    for (const auto& c : std::initializer_list<Case>{
             {"abc123.2.vtt", KeptTrack{"abc123", 2, ""}},
             {"abc123.0.eng.vtt", KeptTrack{"abc123", 0, "eng"}},
             {"abc123.2.vtt.tmp", std::nullopt},
             {"abc123.02.vtt", std::nullopt},
             {"abc123.2.ENG.vtt", std::nullopt},
             {"abc123.2.en.x.vtt", std::nullopt},
             {"..%2F.2.vtt", std::nullopt},
             {"../abc.2.vtt", std::nullopt},
             {".2.vtt", std::nullopt},
             {"abc123.vtt", std::nullopt},
             {"abc123.99999.vtt", std::nullopt},
         }) {
        EXPECT_EQ(media::read_kept_track_name(c.name), c.track) << c.name;
        if (c.track) {
            // Each accepted name is rebuilt exactly by file_name, so reading and writing agree.
            EXPECT_EQ(c.track->file_name(), c.name);
        }
    }
}

// The page's rule: same section, a subtitle extension, the video's name or its name and a tag.
TEST(PairedSubtitles, SameNameOrNameWithATag) {
    // Builds an entry whose id equals its path and whose ext is the path's extension including the
    // dot.
    auto entry = [](std::string rel_path, std::string kind = "resource") {
        store::LessonEntry e;
        e.id = rel_path;
        e.rel_path = rel_path;
        e.kind = std::move(kind);
        e.ext = std::string(fs::path(rel_path).extension());
        return e;
    };
    const auto video = entry("part/01 Intro.mp4", "video");
    const auto tagged_video = entry("part/01 Intro.en.mkv", "video");
    const std::vector<store::LessonEntry> siblings = {
        video,
        entry("part/01 Intro.en.vtt"),
        entry("part/01 Intro.srt"),
        entry("part/01 Introduction.srt"),
        entry("part/01 Intro.en.forced.srt"),
        entry("part/01 Intro.txt"),
        entry("part/01 Intro.pdf"),
        entry("part/01 Intro.mkv", "video"),
        tagged_video,
    };
    auto found = [&](const store::LessonEntry& of) {
        std::vector<std::string> paths;
        for (const auto& sub : media::paired_subtitles(of, siblings)) paths.push_back(sub.rel_path);
        return paths;
    };
    // For "01 Intro.mp4", a pair has the same stem or the stem plus tags, with a subtitle
    // extension. The .txt and .pdf files, the other videos and "01 Introduction.srt" are not
    // paired.
    EXPECT_EQ(found(video),
              (std::vector<std::string>{"part/01 Intro.en.vtt", "part/01 Intro.srt", "part/01 Intro.en.forced.srt"}));
    // The tagged video's stem is "01 Intro.en", so only names starting with it pair, and "01
    // Intro.srt" no longer does.
    EXPECT_EQ(found(tagged_video), (std::vector<std::string>{"part/01 Intro.en.vtt", "part/01 Intro.en.forced.srt"}));
    // A "manual:" video pairs with nothing, even when a matching name exists.
    EXPECT_TRUE(media::paired_subtitles(entry("manual:x.mp4", "video"), {entry("manual:x.srt")}).empty());
}

// ---- Real videos ----

const char* const SRT = "1\n00:00:00,500 --> 00:00:01,200\nHello from inside\n\n2\n00:00:01,300 --> 00:00:01,900\n<i>second</i> line\n";

// Returns the stored transcript's lines as text only, in order.
std::vector<std::string> texts(const std::string& lesson_id) {
    std::vector<std::string> out;
    for (const auto& line : store::get_transcript(lesson_id)) out.push_back(line.text);
    return out;
}

// Returns 0 when stat fails. An unchanged inode means the file was not written again.
ino_t inode_of(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class Transcripts : public ::testing::Test {
protected:
    void SetUp() override {
        dz::test::rows::fresh_store_with_service();
        fs::create_directories(root);
    }

    // Searches only the course's root lessons; an unknown path records a failure and returns an
    // empty id.
    std::string id_of(const std::string& rel_path) {
        for (const auto& lesson : store::get_course_tree(course, true).root_lessons)
            if (lesson.rel_path == rel_path) return lesson.id;
        ADD_FAILURE() << "no lesson " << rel_path;
        return "";
    }

    dz::test::TempDir dir;
    // The course lives in a subfolder, so plain.mp4 in dir is never scanned as a lesson.
    fs::path root = dir / "course";
    std::string course;
};

TEST_F(Transcripts, FromTheFileBesideOrTheFirstTextTrackInside) {
    const fs::path plain = dir / "plain.mp4";
    dz::test::make_video(plain, 2.0);
    dz::test::make_video_with_subtitles(root / "01 Embedded.mkv", SRT);
    dz::test::make_video_with_subtitles(root / "02 Mov text.mp4", SRT, "mov_text", "fra");
    // 03 is a copy of 02, so it has a track inside and also a subtitle file beside it.
    fs::copy_file(root / "02 Mov text.mp4", root / "03 Beside.mp4");
    dz::test::write_file(root / "03 Beside.srt", "1\n00:00:00,000 --> 00:00:01,000\nThe file beside wins\n");
    fs::copy_file(plain, root / "04 Nothing.mp4");
    auto scan = scanner::scan(root.string());
    course = store::create_course("Course", root.string(), scan.sections, scan.lessons);

    media::make_transcripts(course);

    const std::vector<std::string> inside = {"Hello from inside", "second line"};
    const auto embedded = id_of("01 Embedded.mkv");
    // The italic tags in the SRT are removed from the stored text.
    EXPECT_EQ(texts(embedded), inside);
    const auto lines = store::get_transcript(embedded);
    ASSERT_EQ(lines.size(), 2u);
    // Muxing may move the track by the audio's priming delay (a few hundredths of a second).
    EXPECT_NEAR(lines[0].start, 0.5, 0.1);
    // The line's length, 1.2 - 0.5 = 0.7 s, survives even if the start shifts.
    EXPECT_NEAR(lines[0].end - lines[0].start, 0.7, 0.01);
    EXPECT_EQ(texts(id_of("02 Mov text.mp4")), inside);
    EXPECT_EQ(texts(id_of("03 Beside.mp4")), std::vector<std::string>{"The file beside wins"});
    EXPECT_TRUE(texts(id_of("04 Nothing.mp4")).empty());

    // Tracks are kept for the captions menu, owner-only, whether or not a file lies beside.
    const auto kept = media::kept_tracks(embedded);
    // A single kept track for the embedded video, stored under its stream index 2.
    ASSERT_EQ(kept, (std::vector<KeptTrack>{{embedded, 2, "eng"}}));
    const fs::path kept_file = fs::path(store::transcripts_dir()) / kept[0].file_name();
    // Mode 600: only the owner may read or write the kept track.
    EXPECT_EQ(fs::status(kept_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(dz::test::read_file(kept_file).substr(0, 6), "WEBVTT");
    EXPECT_EQ(media::kept_tracks(id_of("03 Beside.mp4")).size(), 1u);
    EXPECT_TRUE(media::kept_tracks(id_of("04 Nothing.mp4")).empty());

    // Unchanged files are not taken apart again; a changed file beside is read again.
    const ino_t before = inode_of(kept_file);
    dz::test::write_file(root / "03 Beside.srt", "1\n00:00:00,000 --> 00:00:01,000\nEdited\n");
    media::make_transcripts(course);
    // The same inode shows the unchanged video's track was not extracted again.
    EXPECT_EQ(inode_of(kept_file), before);
    EXPECT_EQ(texts(id_of("03 Beside.mp4")), std::vector<std::string>{"Edited"});

    // Without the file beside, the track inside the video is the transcript.
    fs::remove(root / "03 Beside.srt");
    media::make_transcripts(course);
    // With the file beside removed, the copied mov_text track now supplies the transcript.
    EXPECT_EQ(texts(id_of("03 Beside.mp4")), inside);

    // Deleting the course removes its kept tracks.
    ASSERT_TRUE(store::delete_course(course));
    EXPECT_FALSE(fs::exists(kept_file));
}

TEST_F(Transcripts, AVideoReplacedByOneWithoutTracksLosesThem) {
    const fs::path plain = dir / "plain.mp4";
    dz::test::make_video(plain, 2.0);
    dz::test::make_video_with_subtitles(root / "lesson.mkv", SRT);
    auto scan = scanner::scan(root.string());
    course = store::create_course("Course", root.string(), scan.sections, scan.lessons);
    media::make_transcripts(course);
    const auto lesson = id_of("lesson.mkv");
    ASSERT_EQ(texts(lesson).size(), 2u);

    // Another video under the same name (a re-download without subtitles).
    auto remux = common::run_process({media::ffmpeg_bin(), "-nostdin", "-v", "error", "-y", "-i", plain.string(), "-c",
                                      "copy", (root / "lesson.mkv").string()},
                                     {.timeout_seconds = 60});
    ASSERT_EQ(remux.exit_code, 0) << remux.err;
    media::make_transcripts(course);
    // The old transcript and kept tracks are removed instead of surviving from the earlier video.
    EXPECT_TRUE(texts(lesson).empty());
    EXPECT_TRUE(media::kept_tracks(lesson).empty());
}

}  // namespace
