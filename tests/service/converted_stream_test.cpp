// The converted stream of a video the page cannot play as it is: what it answers, what it
// refuses, and the ffmpeg children behind it, which must never outlive their request or grow
// past the service's bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "service_fixture.hpp"
#include "support/child_processes.hpp"
#include "support/lesson_rows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dz::test;
using namespace dz::test::rows;
using Clock = std::chrono::steady_clock;

// Converting ffmpeg children of this process that still run (a killed one not yet reaped is a
// zombie and does not count).
std::set<int> running_conversions() {
    std::set<int> found;
    for (const auto& child : child_processes())
        if (child.state != 'Z' && child.cmdline.find("pipe:1") != std::string::npos) found.insert(child.pid);
    return found;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds within = std::chrono::seconds(15)) {
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A client that asks for a stream and then reads only when told: a player whose buffer is full,
// or one that goes away.
class StreamClient {
public:
    explicit StreamClient(const std::string& path) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(service_port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service_port()) + "\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error("send");
        timeval wait{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~StreamClient() { close(); }
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // Reads until at least `bytes` arrived in all; what arrived so far.
    const std::string& read_at_least(std::size_t bytes) {
        char buffer[65536];
        while (received_.size() < bytes) {
            ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            received_.append(buffer, static_cast<std::size_t>(got));
        }
        return received_;
    }
    // Reads until the service ends the answer; whether it did within the time-out.
    bool ends() {
        char buffer[65536];
        for (int i = 0; i < 100000; ++i) {
            ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
            if (got < 0) return false;
        }
        return false;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::string received_;
};

// A 20-second H.264 video with AC3 sound in Matroska, a key frame every second, stored without
// loss so that its stream (some 16 MB) is far larger than what sockets and pipes hold (a few MB
// on loopback): a reader that stops reading holds ffmpeg up. Made once per process.
const fs::path& sample_video() {
    static const TempDir cache;
    static const fs::path made = [] {
        fs::path path = cache / "sample.mkv";
        auto result = common::run_process(
            {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=48000", "-t", "20", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0",
             "-g", "25", "-c:a", "ac3", path.string()},
            {.timeout_seconds = 120.0});
        if (result.exit_code != 0) throw std::runtime_error("ffmpeg could not make the sample: " + result.err);
        return path;
    }();
    return made;
}

class ConvertedStream : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_store_with_service();
        course = rows::add_course(root.string());
        for (const char* name : {"a.mkv", "b.mkv", "c.mkv"}) {
            fs::create_directories(root);
            fs::copy_file(sample_video(), root / name);
            lessons.push_back(add_lesson(course, name));
        }
        write_file(root / "notes.txt", "text");
        resource = add_lesson(course, "notes.txt", {.kind = "resource"});
    }
    void TearDown() override {
        // No test leaves a conversion behind for the next one.
        EXPECT_TRUE(eventually([] { return running_conversions().empty(); }));
    }
    TempDir dir;
    fs::path root = dir / "course";
    std::string course, resource;
    std::vector<std::string> lessons;
};

TEST_F(ConvertedStream, FragmentedMp4FromTheKeyFrameBeforeTheMomentAsked) {
    // The picture is copied, so the stream begins at the key frame at or before the moment; one
    // too far back would show the wrong moment, so the picture is converted from the moment.
    auto near_keyframe = get_json("/media/play/" + lessons[0] + "/start?t=7.3");
    EXPECT_NEAR(near_keyframe.value("start", -1.0), 7.0, 0.01) << near_keyframe;
    EXPECT_NEAR(near_keyframe.value("duration", 0.0), 20.0, 0.1) << near_keyframe;
    auto far_from_keyframe = get_json("/media/play/" + lessons[0] + "/start?t=7.75");
    EXPECT_NEAR(far_from_keyframe.value("start", -1.0), 7.75, 0.001) << far_from_keyframe;

    auto answer = get("/media/play/" + lessons[0] + "?t=7.3");
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.content_type, "video/mp4");
    ASSERT_GT(answer.text.size(), 1000u);
    EXPECT_EQ(answer.text.substr(4, 4), "ftyp");
    EXPECT_NE(answer.text.find("moov"), std::string::npos);
    EXPECT_NE(answer.text.find("moof"), std::string::npos) << "fragments follow the header";
    EXPECT_EQ(answer.text.find("mdat") != std::string::npos && answer.text.find("mdat") < answer.text.find("moof"), false)
        << "no plain MP4 with one media box";

    // Read back: H.264 and AAC (the AC3 sound converted), from 7 s to the end.
    write_file(dir / "out.mp4", answer.text);
    auto probed = common::run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration",
                                       "-of", "csv=p=0", (dir / "out.mp4").string()},
                                      {.timeout_seconds = 30.0});
    EXPECT_NE(probed.out.find("h264"), std::string::npos) << probed.out;
    EXPECT_NE(probed.out.find("aac"), std::string::npos) << probed.out;
    EXPECT_NE(probed.out.find("\n13."), std::string::npos) << probed.out;

    // The page's order: the start asked first, then the stream from the start it was given.
    auto start = get_json("/media/play/" + lessons[0] + "/start?t=12.2");
    ASSERT_NEAR(start.value("start", -1.0), 12.0, 0.01) << start;
    auto followed = get("/media/play/" + lessons[0] + "?t=" + start["start"].dump());
    ASSERT_EQ(followed.status, 200);
    write_file(dir / "followed.mp4", followed.text);
    probed = common::run_process({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                  (dir / "followed.mp4").string()},
                                 {.timeout_seconds = 30.0});
    EXPECT_EQ(probed.out.rfind("8.", 0), 0u) << probed.out;
}

TEST_F(ConvertedStream, RefusesWhatCannotBeStreamed) {
    struct Case {
        std::string path;
        int status;
    };
    const std::string a = "/media/play/" + lessons[0];
    for (const auto& c : std::initializer_list<Case>{
             {"/media/play/no-such-lesson", 404},
             {"/media/play/no-such-lesson/start", 404},
             {"/media/play/" + resource, 404},
             {a + "?t=abc", 400},
             {a + "?t=-1", 400},
             {a + "?t=nan", 400},
             {a + "?t=inf", 400},
             {a + "?t=1e999", 400},
             {a + "?t=", 400},
             {a + "/start?t=-0.5", 400},
         }) {
        auto answer = get(c.path);
        EXPECT_EQ(answer.status, c.status) << c.path << ": " << answer.text;
        if (c.status == 400) {
            EXPECT_FALSE(answer.error().empty()) << c.path;
        }
    }
    // Past the end: the stream begins at the end, where there is nothing more to show.
    auto late = get_json(a + "/start?t=3600");
    EXPECT_NEAR(late.value("start", -1.0), 20.0, 1.01) << late;
    EXPECT_LE(late.value("start", 99.0), 20.01) << late;
}

TEST_F(ConvertedStream, ClientThatGoesAwayEndsItsFfmpeg) {
    StreamClient player("/media/play/" + lessons[0]);
    ASSERT_NE(player.read_at_least(4096).find("ftyp"), std::string::npos);
    // It stops reading: ffmpeg waits for it, still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(running_conversions().size(), 1u);
    player.close();
    EXPECT_TRUE(eventually([] { return running_conversions().empty(); })) << "ffmpeg outlived its client";
}

TEST_F(ConvertedStream, OnePerLessonAndTwoInAll) {
    StreamClient first_a("/media/play/" + lessons[0]);
    ASSERT_FALSE(first_a.read_at_least(4096).empty());
    const auto first_a_child = running_conversions();
    ASSERT_EQ(first_a_child.size(), 1u);

    // A seek: the same lesson again replaces the old stream, which is cut short.
    StreamClient second_a("/media/play/" + lessons[0] + "?t=5");
    ASSERT_FALSE(second_a.read_at_least(4096).empty());
    EXPECT_TRUE(first_a.ends()) << "the replaced stream was left open";
    EXPECT_TRUE(eventually([&] { return running_conversions().size() == 1 && running_conversions() != first_a_child; }));
    const auto second_a_child = running_conversions();

    StreamClient b("/media/play/" + lessons[1]);
    ASSERT_FALSE(b.read_at_least(4096).empty());
    EXPECT_EQ(running_conversions().size(), 2u);

    // A third lesson: the oldest stream gives way to the one just asked for.
    StreamClient c("/media/play/" + lessons[2]);
    ASSERT_NE(c.read_at_least(4096).find("ftyp"), std::string::npos);
    EXPECT_TRUE(second_a.ends()) << "the oldest stream was left open";
    EXPECT_TRUE(eventually([&] {
        auto now = running_conversions();
        return now.size() == 2 && !now.contains(*second_a_child.begin());
    }));
    EXPECT_LE(running_conversions().size(), 2u);
}

}  // namespace
