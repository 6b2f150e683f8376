/*
 * Checks the media tool helpers in three layers. Pure text rules are run on fixed inputs: reading
 * ffprobe numbers and JSON, reading ffmpeg's Duration line, formatting the seek time, and naming
 * the temporary picture. The installed ffmpeg and ffprobe then measure and grab from generated
 * clips. Last, shell scripts set through DRAVIK_FFMPEG, DRAVIK_FFPROBE or PATH, each in a fresh
 * process because lookup is cached, pin down the search order, the ffprobe-then-ffmpeg duration
 * fallback, the time-outs, the exact ffmpeg arguments, and placement through a temporary file and
 * rename.
 */
#include "media/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/process.hpp"
#include "support/fresh_process.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- Text rules ----

TEST(ProbeNumber, OrdinaryDecimalsOnly) {
    // One raw ffprobe output and the number expected from it, or nullopt where the text is
    // refused.
    struct Case {
        const char* output;
        std::optional<double> value;
    };
    // Surrounding whitespace is trimmed and blank output reads as 0.0, so "  3723.5 \r\n" gives
    // 3723.5. Text that is not one finite decimal is refused: words, hex, an overflowing exponent,
    // or two lines.
    for (const auto& c : std::initializer_list<Case>{
             {"12.5\n", 12.5},
             {"  3723.5 \r\n", 3723.5},
             {"1e3", 1000.0},
             {"2.5E-1", 0.25},
             {".5", 0.5},
             {"7.", 7.0},
             {"", 0.0},
             {" \n", 0.0},
             {"0", 0.0},
             {"N/A", std::nullopt},
             {"nan", std::nullopt},
             {"inf", std::nullopt},
             {"0x10", std::nullopt},
             {"1e999", std::nullopt},  // not finite
             {"12.5\n13.0", std::nullopt},
         })
        EXPECT_EQ(media::read_probe_number(c.output), c.value) << c.output;
}

TEST(FfmpegDuration, FirstDurationLine) {
    struct Case {
        const char* report;
        std::optional<double> seconds;
    };
    // Only the first Duration line that parses counts, and it must have hours, minutes and
    // seconds. 01:02:03.50 gives 3600 + 120 + 3.5 = 3723.5, while "00:07" has too few fields and
    // is refused.
    for (const auto& c : std::initializer_list<Case>{
             {"Input #0, mov\n  Duration: 01:02:03.50, start: 0.000000, bitrate: 5 kb/s\n", 3723.5},
             {"Duration:00:00:07, start", 7.0},
             {"Duration: 00:00:00.00, start", 0.0},
             {"Duration: 00:01:00.25\nDuration: 00:09:00.00", 60.25},
             {"Duration: N/A, bitrate: N/A", std::nullopt},
             {"Duration: N/A, bitrate: N/A\nDuration: 00:00:05.00", 5.0},  // the first one that reads
             {"Duration:\t00:00:07., start", 7.0},
             {"Duration: 00:07, start", std::nullopt},
             {"", std::nullopt},
         })
        EXPECT_EQ(media::read_ffmpeg_duration(c.report), c.seconds) << c.report;
}

TEST(SeekText, TenthOfTheDurationButNeverBeforeTwoSeconds) {
    struct Case {
        double at;
        const char* text;
    };
    // Values below 2.0, including negative ones, become "2.0"; others are printed in full. Whole
    // numbers get ".0" and no exponent is ever used, so 1e16 prints every digit. 20.5 * 0.1 as a
    // double prints as 2.0500000000000003.
    for (const auto& c : std::initializer_list<Case>{
             {0.0, "2.0"},
             {1.5, "2.0"},
             {-3.0, "2.0"},
             {2.0, "2.0"},
             {61.25, "61.25"},
             {300 * 0.1, "30.0"},
             {20.5 * 0.1, "2.0500000000000003"},
             {1e16, "10000000000000000.0"},  // never an exponent
         })
        EXPECT_EQ(media::seek_text(c.at), c.text) << c.at;
}

TEST(ThumbnailTempPath, ProcessIdBeforeTheEnding) {
    using common::Os;
    // The pid goes before the ending: an existing ".jpg" is moved after it, and a path with no
    // ending gets ".jpg" added.
    EXPECT_EQ(media::thumbnail_temp_path("/d/thumbs/L.jpg", 4242), "/d/thumbs/L.4242.tmp.jpg");
    EXPECT_EQ(media::thumbnail_temp_path("/d/thumbs/L", 4242), "/d/thumbs/L.4242.tmp.jpg");
    // A dot in a folder name is not taken as the file's ending.
    EXPECT_EQ(media::thumbnail_temp_path("/d.x/thumbs/L", 7), "/d.x/thumbs/L.7.tmp.jpg");
    // With Os::Windows, backslashes are the folder separators.
    EXPECT_EQ(media::thumbnail_temp_path("C:\\d\\L.jpg", 7, Os::Windows), "C:\\d\\L.7.tmp.jpg");
}

// ---- With the real programs ----

TEST(RealFfmpeg, MeasuresAndGrabs) {
    dz::test::TempDir dir;
    dz::test::make_video(dir / "clip.mp4", 3.0);
    // Uses the installed ffprobe and ffmpeg; the clip is 3 seconds long, with 0.2 s allowed either
    // way.
    EXPECT_NEAR(media::probe_duration((dir / "clip.mp4").string()), 3.0, 0.2);

    fs::create_directory(dir / "thumbs");
    const auto thumb = dir / "thumbs" / "L.jpg";
    // A seek of 0.0 grabs from the start. Afterwards the picture must be the only file, so the
    // temporary file was renamed onto it.
    ASSERT_TRUE(media::make_thumbnail((dir / "clip.mp4").string(), thumb.string(), 0.0));
    // Exactly the picture, a JPEG, and no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "thumbs"), fs::directory_iterator()), 1);
    EXPECT_EQ(dz::test::read_file(thumb).substr(0, 2), "\xFF\xD8");

    // A file that is not a video: no duration, no picture, nothing left behind.
    dz::test::write_file(dir / "notes.mp4", "not a video");
    // A file that is not a video measures 0.0 rather than raising an error.
    EXPECT_EQ(media::probe_duration((dir / "notes.mp4").string()), 0.0);
    EXPECT_FALSE(media::make_thumbnail((dir / "notes.mp4").string(), (dir / "thumbs" / "N.jpg").string()));
    // Still one entry: neither N.jpg nor a temporary file was created.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "thumbs"), fs::directory_iterator()), 1);
}

TEST(ProbeAnswer, ContainerCodecsAndChapters) {
    // Seconds come from format.duration. video_codec is the first video stream not marked
    // attached_pic, audio_codec is the first audio stream, and each chapter keeps its start time
    // and its title tag.
    const auto measured = media::read_probe_answer(R"({
        "chapters": [
            {"start_time": "0.000000", "end_time": "61.500000", "tags": {"title": "Welcome"}},
            {"start_time": "61.500000", "end_time": "120.000000"}
        ],
        "streams": [
            {"codec_name": "mjpeg", "codec_type": "video", "disposition": {"attached_pic": 1}},
            {"codec_name": "ac3", "codec_type": "audio", "disposition": {"attached_pic": 0}},
            {"codec_name": "hevc", "codec_type": "video", "disposition": {"attached_pic": 0}},
            {"codec_name": "aac", "codec_type": "audio"},
            {"codec_name": "subrip", "codec_type": "subtitle"}
        ],
        "format": {"format_name": "matroska,webm", "duration": "120.000000"}
    })");
    EXPECT_EQ(measured.seconds, 120.0);
    ASSERT_TRUE(measured.facts);
    EXPECT_EQ(measured.facts->container, "matroska,webm");
    EXPECT_EQ(measured.facts->video_codec, "hevc");  // the cover picture is not the video
    // ac3 comes before aac, so the first audio stream wins.
    EXPECT_EQ(measured.facts->audio_codec, "ac3");
    ASSERT_EQ(measured.facts->chapters.size(), 2u);
    EXPECT_EQ(measured.facts->chapters[0].title, "Welcome");
    EXPECT_EQ(measured.facts->chapters[1].start, 61.5);
    // A chapter with no tags gets an empty title.
    EXPECT_EQ(measured.facts->chapters[1].title, "");

    // A bare number is a duration alone; anything else measures nothing.
    EXPECT_EQ(media::read_probe_answer("12.5\n").seconds, 12.5);
    EXPECT_FALSE(media::read_probe_answer("12.5\n").facts);
    // Each of these measures 0.0: empty text, N/A, a JSON array, a non-numeric duration beside a
    // wrongly typed streams field, and chapters that are not objects.
    for (const char* odd : {"", "N/A", "[]", R"({"format": {"duration": "N/A"}, "streams": 7})", R"({"chapters": [1, null]})"})
        EXPECT_EQ(media::read_probe_answer(odd).seconds, 0.0) << odd;
}

TEST(RealFfmpeg, MeasuresCodecsAndChapters) {
    dz::test::TempDir dir;
    // FFMETADATA chapters in milliseconds; the second starts at 1500 / 1000 = 1.5 s.
    dz::test::write_file(dir / "chapters.txt",
                         ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=Opening\n"
                         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=3000\ntitle=Second part\n");
    const auto clip = dir / "clip.mkv";
    // A 3-second Matroska clip built from lavfi test sources, with metadata and chapters mapped
    // from input 2 (the chapters file), mpeg4 video and mp3 audio.
    auto made = common::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-i",
                                     (dir / "chapters.txt").string(), "-map_metadata", "2", "-map_chapters", "2", "-t",
                                     "3", "-c:v", "mpeg4", "-c:a", "libmp3lame", clip.string()},
                                    {.timeout_seconds = 60.0, .capture_output = true});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    media::MissingTools missing;
    const auto measured = media::measure_video(clip.string(), missing);
    EXPECT_NEAR(measured.seconds, 3.0, 0.2);
    ASSERT_TRUE(measured.facts);
    // ffprobe reports Matroska under this combined format name.
    EXPECT_EQ(measured.facts->container, "matroska,webm");
    EXPECT_EQ(measured.facts->video_codec, "mpeg4");
    EXPECT_EQ(measured.facts->audio_codec, "mp3");
    ASSERT_EQ(measured.facts->chapters.size(), 2u);
    EXPECT_EQ(measured.facts->chapters[1].title, "Second part");
    EXPECT_NEAR(measured.facts->chapters[1].start, 1.5, 0.01);
}

// ---- With stand-in programs, in a fresh process each ----

// ffmpeg and ffprobe are looked up once per process, so every case that sets them runs in a
// fresh copy of this test program.
using dz::test::in_fresh_process;

// A stand-in program: a shell script with a plain PATH of its own.
fs::path fake_program(const fs::path& path, const std::string& script) {
    // The fixed PATH lets sleep, cat and similar tools resolve even after a test has emptied the
    // process's PATH.
    dz::test::write_file(path, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + script + "\n");
    // Mode 744: the owner may run it, and everyone may read it.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return path;
}

// A PATH that holds no ffmpeg and no ffprobe.
void empty_search_path(const dz::test::TempDir& dir) {
    fs::create_directories(dir / "empty-bin");
    ::setenv("PATH", (dir / "empty-bin").string().c_str(), 1);
}

// Returns the permission bits as octal text, for example "755".
std::string mode_of(const fs::path& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    char text[8];
    // Masking with 07777 drops the file-type bits and keeps permissions plus setuid, setgid and
    // sticky.
    std::snprintf(text, sizeof text, "%o", info.st_mode & 07777);
    return text;
}

TEST(FindPrograms, EnvironmentThenPathThenBareName) {
    in_fresh_process([] {
        dz::test::TempDir dir;
        auto ffmpeg = fake_program(dir / "bin" / "ffmpeg", "exit 0");
        auto ffprobe = fake_program(dir / "bin" / "ffprobe", "exit 0");
        // An empty variable counts as unset: the search path decides.
        ::setenv("DRAVIK_FFMPEG", "", 1);
        ::setenv("DRAVIK_FFPROBE", "", 1);
        ::setenv("PATH", (dir / "bin").string().c_str(), 1);
        // Found through PATH under dir/bin.
        EXPECT_EQ(media::locate_ffmpeg(), ffmpeg.string());
        EXPECT_EQ(media::locate_ffprobe(), ffprobe.string());

        // A configured path is taken as it stands, even when nothing is there.
        ::setenv("DRAVIK_FFMPEG", "/nonexistent/ffmpeg", 1);
        ::setenv("DRAVIK_FFPROBE", "/nonexistent/ffprobe", 1);
        // The configured path is returned without checking that a file exists there.
        EXPECT_EQ(media::locate_ffmpeg(), "/nonexistent/ffmpeg");
        EXPECT_EQ(media::locate_ffprobe(), "/nonexistent/ffprobe");

        ::unsetenv("DRAVIK_FFMPEG");
        ::unsetenv("DRAVIK_FFPROBE");
        empty_search_path(dir);
        // With nothing on PATH, ffmpeg falls back to its bare name while ffprobe gives an empty
        // string.
        EXPECT_EQ(media::locate_ffmpeg(), "ffmpeg");
        EXPECT_EQ(media::locate_ffprobe(), "");
    });
}

TEST(FindPrograms, ResolvedOncePerProcess) {
    in_fresh_process([] {
        dz::test::TempDir dir;
        auto ffmpeg = fake_program(dir / "bin" / "ffmpeg", "exit 0");
        ::unsetenv("DRAVIK_FFMPEG");
        ::unsetenv("DRAVIK_FFPROBE");
        empty_search_path(dir);
        // ffprobe_bin is resolved while PATH is empty, so its empty answer is the one remembered.
        EXPECT_EQ(media::ffprobe_bin(), "");  // no ffprobe is also remembered
        ::setenv("PATH", (dir / "bin").string().c_str(), 1);
        // This first call resolves through PATH and fixes the answer for the rest of the process.
        EXPECT_EQ(media::ffmpeg_bin(), ffmpeg.string());
        fake_program(dir / "other" / "ffmpeg", "exit 0");
        fake_program(dir / "other" / "ffprobe", "exit 0");
        ::setenv("PATH", (dir / "other").string().c_str(), 1);
        ::setenv("DRAVIK_FFMPEG", "/elsewhere/ffmpeg", 1);
        // The new PATH and DRAVIK_FFMPEG make no difference, because both answers were already
        // remembered.
        EXPECT_EQ(media::ffmpeg_bin(), ffmpeg.string());
        EXPECT_EQ(media::ffprobe_bin(), "");
    });
}

TEST(FindPrograms, ConfiguredFileIsMadeExecutable) {
    in_fresh_process([] {
        dz::test::TempDir dir;
        auto ffmpeg = fake_program(dir / "ffmpeg", "exit 0");
        // Mode 600: not executable until ffmpeg_bin resolves it.
        fs::permissions(ffmpeg, fs::perms::owner_read | fs::perms::owner_write);
        ::setenv("DRAVIK_FFMPEG", ffmpeg.c_str(), 1);
        EXPECT_EQ(media::ffmpeg_bin(), ffmpeg.string());
        // Resolving the configured file set its mode to 755.
        EXPECT_EQ(mode_of(ffmpeg), "755");
    });
}

TEST(ProbeDuration, FfprobeAnswerComesFirst) {
    in_fresh_process([] {
        dz::test::TempDir dir;
        ::setenv("DRAVIK_FFPROBE", fake_program(dir / "ffprobe", "printf '12.5\\n'").c_str(), 1);
        ::setenv("DRAVIK_FFMPEG", fake_program(dir / "ffmpeg", "touch '" + (dir / "ffmpeg-ran").string() + "'").c_str(),
                 1);
        // ffprobe's 12.5 is used directly; the missing marker file proves ffmpeg was never
        // started.
        EXPECT_EQ(media::probe_duration("/any/video.mp4"), 12.5);
        EXPECT_FALSE(fs::exists(dir / "ffmpeg-ran"));
    });
}

TEST(ProbeDuration, FfmpegDecidesWhenFfprobeHasNoNumber) {
    in_fresh_process([] {
        dz::test::TempDir dir;
        // ffprobe's answer is switched between runs through a file.
        auto answer = dir / "answer";
        ::setenv("DRAVIK_FFPROBE", fake_program(dir / "ffprobe", "cat '" + answer.string() + "'").c_str(), 1);
        ::setenv("DRAVIK_FFMPEG",
                 fake_program(dir / "ffmpeg",
                              // The path arrives as one argument, blanks and all.
                              "[ \"$1\" = -i ] && [ \"$2\" = '/any/my video.mp4' ] || exit 0\n"
                              "echo 'Input #0, mov,mp4' >&2\n"
                              "echo '  Duration: 01:02:03.50, start: 0.000000, bitrate: 1 kb/s' >&2\n"
                              "exit 1")
                     .c_str(),
                 1);
        // Each printed answer is either not a number or zero, and each time the duration comes
        // instead from ffmpeg's stderr report: 01:02:03.50 = 3723.5. That report is read even
        // though the script exits with 1. The script gives no report unless it receives exactly -i
        // and the path containing the space.
        for (const char* printed : {"N/A\n", "0\n", "", "0.000000\n", "garbage"}) {
            dz::test::write_file(answer, printed);
            EXPECT_EQ(media::probe_duration("/any/my video.mp4"), 3723.5) << printed;
        }
    });
}

TEST(ProbeDuration, NothingMeasurableGivesZero) {
    in_fresh_process([] {
        dz::test::TempDir dir;
        ::setenv("DRAVIK_FFPROBE", fake_program(dir / "ffprobe", "echo N/A").c_str(), 1);
        ::setenv("DRAVIK_FFMPEG", fake_program(dir / "ffmpeg", "echo '  Duration: N/A, bitrate: N/A' >&2").c_str(), 1);
        EXPECT_EQ(media::probe_duration("/any/video.mp4"), 0.0);
    });
    in_fresh_process([] {
        // Neither program can be started at all.
        ::setenv("DRAVIK_FFPROBE", "/nonexistent/ffprobe", 1);
        ::setenv("DRAVIK_FFMPEG", "/nonexistent/ffmpeg", 1);
        // When neither program can be started, probing gives 0.0 and making a picture gives false,
        // with no exception.
        EXPECT_EQ(media::probe_duration("/any/video.mp4"), 0.0);
        EXPECT_FALSE(media::make_thumbnail("/any/video.mp4", "/nonexistent/thumbs/L.jpg", 0.0));
    });
}

TEST(MediaTools, HangingProgramsAreKilledAtTheirTimeOuts) {
    in_fresh_process([] {
        dz::test::TempDir dir;
        // Each stand-in notes its pid, then hangs (exec keeps the pid for the sleep).
        ::setenv("DRAVIK_FFPROBE",
                 fake_program(dir / "ffprobe", "echo $$ > '" + (dir / "ffprobe.pid").string() + "'; exec sleep 300")
                     .c_str(),
                 1);
        ::setenv("DRAVIK_FFMPEG",
                 fake_program(dir / "ffmpeg",
                              "if [ \"$1\" = -i ]; then echo 'Duration: 00:00:09.00, start' >&2; exit 1; fi\n"
                              "echo $$ > '" + (dir / "ffmpeg.pid").string() + "'; exec sleep 300")
                     .c_str(),
                 1);
        fs::create_directory(dir / "thumbs");
        // Both time-outs (30 s for ffprobe, 20 s for ffmpeg) run side by side.
        double seconds = -1;
        Clock::duration probe_took{};
        // The probe runs on another thread so both time-outs elapse together, keeping the test
        // near 30 s instead of 50.
        std::thread probe([&] {
            auto start = Clock::now();
            seconds = media::probe_duration("/any/video.mp4");
            probe_took = Clock::now() - start;
        });
        auto start = Clock::now();
        bool made = media::make_thumbnail("/any/video.mp4", (dir / "thumbs" / "L.jpg").string(), 0.0);
        auto thumb_took = Clock::now() - start;
        probe.join();

        EXPECT_EQ(seconds, 9.0);  // ffmpeg's report after ffprobe was cut off
        // Lower bounds sit just below each limit and upper bounds leave room for a slow machine.
        EXPECT_GE(probe_took, std::chrono::seconds(29));
        EXPECT_LT(probe_took, std::chrono::seconds(45));
        EXPECT_FALSE(made);
        EXPECT_GE(thumb_took, std::chrono::seconds(19));
        EXPECT_LT(thumb_took, std::chrono::seconds(35));
        // Nothing is left behind after ffmpeg is killed mid-run.
        EXPECT_TRUE(fs::is_empty(dir / "thumbs"));
        for (const char* name : {"ffprobe.pid", "ffmpeg.pid"}) {
            int pid = std::stoi(dz::test::read_file(dir / name));
            // The stand-in was this process's own child, killed and reaped: gone entirely.
            EXPECT_NE(::kill(pid, 0), 0) << name << " still running";
        }
    });
}

TEST(MakeThumbnail, ArgumentsAndAtomicPlacement) {
    in_fresh_process([] {
        dz::test::TempDir dir;
        // Notes its arguments one per line, then writes a picture to the last one.
        ::setenv("DRAVIK_FFMPEG",
                 fake_program(dir / "ffmpeg", "for a in \"$@\"; do echo \"$a\"; done > '" + (dir / "args").string() +
                                                   "'\nfor last in \"$@\"; do :; done\nprintf 'new picture' > \"$last\"")
                     .c_str(),
                 1);
        fs::create_directory(dir / "thumbs");
        const auto thumb = dir / "thumbs" / "L.jpg";
        dz::test::write_file(thumb, "old picture");
        // The seek 20.5 * 0.1 is passed on as the text "2.0500000000000003", the same text
        // seek_text gives.
        ASSERT_TRUE(media::make_thumbnail("/videos/my clip.mp4", thumb.string(), 20.5 * 0.1));
        EXPECT_EQ(dz::test::read_file(thumb), "new picture");
        // The old picture was replaced and no temporary file remains.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "thumbs"), fs::directory_iterator()), 1);
        // The temporary name is built from this process's pid, the way thumbnail_temp_path forms
        // it.
        const std::string temp = (dir / "thumbs" / ("L." + std::to_string(::getpid()) + ".tmp.jpg")).string();
        // The exact arguments: -y to overwrite, -ss before -i, one frame, scaled to width 640 with
        // an even height that keeps the aspect ratio, quality 4, written to the temporary path.
        // The video path with a blank arrives as one argument.
        EXPECT_EQ(dz::test::read_file(dir / "args"), "-y\n-ss\n2.0500000000000003\n-i\n/videos/my clip.mp4\n"
                                                     "-frames:v\n1\n-vf\nscale=640:-2\n-q:v\n4\n" + temp + "\n");
    });
}

TEST(MakeThumbnail, EmptyOutputFailsAndLeavesNothing) {
    in_fresh_process([] {
        dz::test::TempDir dir;
        ::setenv("DRAVIK_FFMPEG", fake_program(dir / "ffmpeg", "for last in \"$@\"; do :; done\n: > \"$last\"").c_str(),
                 1);
        fs::create_directory(dir / "thumbs");
        // No picture yet: still none afterwards.
        EXPECT_FALSE(media::make_thumbnail("/videos/clip.mp4", (dir / "thumbs" / "A.jpg").string(), 0.0));
        EXPECT_TRUE(fs::is_empty(dir / "thumbs"));
        // An existing picture is left as it was.
        dz::test::write_file(dir / "thumbs" / "B.jpg", "old picture");
        EXPECT_FALSE(media::make_thumbnail("/videos/clip.mp4", (dir / "thumbs" / "B.jpg").string(), 0.0));
        EXPECT_EQ(dz::test::read_file(dir / "thumbs" / "B.jpg"), "old picture");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "thumbs"), fs::directory_iterator()), 1);
    });
}

TEST(MakeThumbnail, FailedRenameRemovesTheTemporaryFile) {
    in_fresh_process([] {
        dz::test::TempDir dir;
        ::setenv("DRAVIK_FFMPEG",
                 fake_program(dir / "ffmpeg", "for last in \"$@\"; do :; done\nprintf picture > \"$last\"").c_str(), 1);
        // The target is a folder that is not empty, so renaming the finished picture onto it
        // fails.
        fs::create_directories(dir / "thumbs" / "L.jpg" / "occupied");  // a folder in the way
        EXPECT_FALSE(media::make_thumbnail("/videos/clip.mp4", (dir / "thumbs" / "L.jpg").string(), 0.0));
        // Only the L.jpg folder remains: the temporary picture was deleted after the failed
        // rename.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "thumbs"), fs::directory_iterator()), 1);
    });
}

}  // namespace
