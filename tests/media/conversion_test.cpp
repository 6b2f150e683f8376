#include "media/conversion.hpp"

#include <algorithm>

#include "common/process.hpp"
#include "media/tools.hpp"
#include "support/support.hpp"

namespace {

using dz::test::TempDir;

// The value after `flag` in the arguments, or "" when the flag is absent.
std::string after(const std::vector<std::string>& args, const std::string& flag) {
    auto found = std::find(args.begin(), args.end(), flag);
    return found == args.end() || found + 1 == args.end() ? "" : *(found + 1);
}

bool has(const std::vector<std::string>& args, const std::string& value) {
    return std::find(args.begin(), args.end(), value) != args.end();
}

TEST(ConversionPlan, CopiesOnlyWhatEveryEnginePlays) {
    struct Case {
        const char *video, *audio;
        bool copy_video, copy_audio;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"h264", "aac", true, true},
             {"h264", "mp3", true, true},
             {"h264", "ac3", true, false},
             // Copied sound would begin at the key frame before the moment, the converted picture
             // at the moment itself.
             {"hevc", "aac", false, false},
             {"mpeg4", "mp3", false, false},
             {"", "mp3", false, true},
             {"mpeg2video", "mp2", false, false},
             {"wmv2", "wmav2", false, false},
             {"h264", "", true, false},
         }) {
        auto plan = media::plan_conversion(store::MediaFacts{.container = "any", .video_codec = c.video, .audio_codec = c.audio});
        EXPECT_EQ(plan.copy_video, c.copy_video) << c.video;
        EXPECT_EQ(plan.copy_audio, c.copy_audio) << c.audio;
    }
    auto unknown = media::plan_conversion(std::nullopt);
    EXPECT_FALSE(unknown.copy_video || unknown.copy_audio) << "a file not measured is converted whole";
}

TEST(StreamStart, CopiesFromANearKeyFrameElseConvertsFromTheMomentItself) {
    const media::ConversionPlan copy_both{.copy_video = true, .copy_audio = true};
    const media::ConversionPlan convert_both{};
    struct Case {
        media::ConversionPlan plan;
        double at, keyframe, start;
        bool copy_video;
    };
    for (const auto& c : std::initializer_list<Case>{
             {copy_both, 0, 0, 0, true},
             {copy_both, 12.4, 12.0, 12.0, true},   // within reach: the key frame
             {copy_both, 12.0, 12.005, 12.005, true},  // stored a few milliseconds late
             {copy_both, 12.6, 12.0, 12.6, false},  // too far back: converted from the moment
             {copy_both, 30, 20, 30, false},
             {convert_both, 30, 20, 30, false},
         }) {
        auto begins = media::stream_start(c.plan, c.at, c.keyframe);
        EXPECT_DOUBLE_EQ(begins.start, c.start) << c.at;
        EXPECT_EQ(begins.plan.copy_video, c.copy_video) << c.at;
        // Sound is copied only beside a copied picture.
        if (!begins.plan.copy_video) {
            EXPECT_FALSE(begins.plan.copy_audio) << c.at;
        }
    }
}

TEST(ConversionArgs, SeekCopyOrConvertAndFragmentedOutput) {
    struct Case {
        media::ConversionPlan plan;
        double start;
        const char *seek, *video, *audio;
    };
    for (const auto& c : std::initializer_list<Case>{
             {{.copy_video = true, .copy_audio = true}, 0, "", "copy", "copy"},
             // A copy is asked for a moment after its key frame, so that ffmpeg lands on it.
             {{.copy_video = true, .copy_audio = false}, 10, "10.200", "copy", "aac"},
             {{.copy_video = false, .copy_audio = true}, 61.2504, "61.251", "libx264", "copy"},
             {{.copy_video = false, .copy_audio = false}, 0.0001, "0.001", "libx264", "aac"},
         }) {
        auto args = media::conversion_args("/usr/bin/ffmpeg", "/v/a -b.mkv", c.start, c.plan);
        EXPECT_EQ(args.front(), "/usr/bin/ffmpeg");
        EXPECT_EQ(after(args, "-ss"), c.seek) << c.start;
        // The seek comes before the input: a jump in the file, not a decode from its start.
        if (*c.seek) {
            EXPECT_LT(std::find(args.begin(), args.end(), "-ss"), std::find(args.begin(), args.end(), "-i"));
        }
        EXPECT_EQ(after(args, "-i"), "/v/a -b.mkv") << "the path is one argument, never split";
        EXPECT_EQ(after(args, "-c:v"), c.video);
        EXPECT_EQ(after(args, "-c:a"), c.audio);
        EXPECT_EQ(has(args, "yuv420p"), !c.plan.copy_video);
        EXPECT_EQ(after(args, "-movflags"), "frag_keyframe+empty_moov+default_base_moof");
        EXPECT_EQ(after(args, "-f"), "mp4");
        EXPECT_EQ(args.back(), "pipe:1");
    }
}

TEST(KeyframeAnswer, ReadsTheFirstPacketAndTheFileStart) {
    auto read = media::read_keyframe_answer(
        R"({"packets":[{"pts_time":"11.400000","dts_time":"11.300000","flags":"K_"}],"format":{"start_time":"1.400000"}})");
    ASSERT_TRUE(read);
    EXPECT_DOUBLE_EQ(read->keyframe, 11.4);
    EXPECT_DOUBLE_EQ(read->file_start, 1.4);
    auto dts_only = media::read_keyframe_answer(R"({"packets":[{"pts_time":"N/A","dts_time":"4.0"}]})");
    ASSERT_TRUE(dts_only);
    EXPECT_DOUBLE_EQ(dts_only->keyframe, 4.0);
    EXPECT_DOUBLE_EQ(dts_only->file_start, 0.0);
    for (const char* nothing : {"", "{}", R"({"packets":[]})", R"({"packets":[{"pts_time":"N/A"}]})", "[1]"})
        EXPECT_FALSE(media::read_keyframe_answer(nothing)) << nothing;
}

// A real file with a key frame every 3 seconds: a copy must begin at the one before the moment
// asked for, and the arguments must make fragmented MP4 that ffprobe reads back.
TEST(Conversion, RealFileStartsAtTheKeyFrameAndConverts) {
    const TempDir dir;
    const auto source = dir / "gop.mkv";
    auto made = common::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "12", "-c:v",
                                     "libx264", "-preset", "ultrafast", "-g", "30", "-c:a", "ac3", source.string()},
                                    {.timeout_seconds = 60.0});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_NEAR(media::keyframe_at_or_before(source.string(), 7.5), 6.0, 0.01);
    EXPECT_NEAR(media::keyframe_at_or_before(source.string(), 3.0), 3.0, 0.01);
    EXPECT_DOUBLE_EQ(media::keyframe_at_or_before(source.string(), 0), 0.0);

    auto plan = media::plan_conversion(store::MediaFacts{.container = "matroska,webm", .video_codec = "h264", .audio_codec = "ac3"});
    auto converted = common::run_process(media::conversion_args("ffmpeg", source.string(), 6.0, plan), {.timeout_seconds = 60.0});
    ASSERT_EQ(converted.exit_code, 0) << converted.err;
    ASSERT_GT(converted.out.size(), 8u);
    EXPECT_EQ(converted.out.substr(4, 4), "ftyp");
    const auto output = dir / "out.mp4";
    dz::test::write_file(output, converted.out);
    auto probed = common::run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                                       "csv=p=0", output.string()}, {.timeout_seconds = 30.0});
    EXPECT_NE(probed.out.find("h264"), std::string::npos) << probed.out;
    EXPECT_NE(probed.out.find("aac"), std::string::npos) << probed.out;
    // From the key frame at 6 s to the end at 12 s, not from an earlier key frame.
    EXPECT_NEAR(media::probe_duration(output.string()), 6.0, 0.1);
}

}  // namespace
