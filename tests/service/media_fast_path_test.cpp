// The player's file requests answered on the connection itself: which requests are taken, that
// the answers are byte for byte the library's, and that a connection mixes them with the
// library's requests.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/service/listener.hpp"
#include "app/service/media_fast_path.hpp"
#include "app/service/server.hpp"
#include "service/service_fixture.hpp"
#include "support/lesson_rows.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dz::test::rows;
using app::service::DirectVerdict;
using app::service::HeadVerdict;
using app::service::LoopbackServer;
using app::service::read_media_head;

const std::string ID = "0123456789abcdef0123456789ABCDEF";
const std::string GET = "GET /media/video/" + ID + " HTTP/1.1\r\n";

TEST(MediaHead, WhichRequestsTheConnectionAnswers) {
    struct Case {
        std::string name, bytes;
        HeadVerdict verdict;
    };
    const std::string host = "Host: 127.0.0.1:8086\r\n";
    for (const auto& c : std::vector<Case>{
             {"plain GET", GET + host + "\r\n", HeadVerdict::Media},
             {"HEAD", "HEAD /media/video/" + ID + " HTTP/1.1\r\n" + host + "\r\n", HeadVerdict::Media},
             {"a player's head", GET + "Host: localhost\r\nUser-Agent: x\r\nAccept: */*\r\nRange: bytes=0-\r\n"
                                       "If-Range: \"1-2\"\r\nConnection: keep-alive\r\n\r\n", HeadVerdict::Media},
             {"names in any case, value without blank", GET + "host:127.0.0.1\r\nRANGE:bytes=1-2\r\n\r\n",
              HeadVerdict::Media},
             {"Connection: close", GET + host + "Connection: close\r\n\r\n", HeadVerdict::Media},
             // Not yet all there: the connection waits for the rest.
             {"first bytes", "GE", HeadVerdict::Incomplete},
             {"request line cut", "GET /media/vid", HeadVerdict::Incomplete},
             {"headers cut", GET + "Host: 127.0", HeadVerdict::Incomplete},
             {"blank line cut", GET + host + "\r", HeadVerdict::Incomplete},
             // Other requests go to the library as soon as the first bytes show it.
             {"another path", "GET /api/courses HTTP/1.1\r\n", HeadVerdict::Library},
             {"another path, cut", "POST /a", HeadVerdict::Library},
             {"thumbnail", "GET /media/thumb/" + ID + " HTTP/1.1\r\n" + host + "\r\n", HeadVerdict::Library},
             {"POST of the media path", "POST /media/video/" + ID + " HTTP/1.1\r\n" + host + "\r\n",
              HeadVerdict::Library},
             {"lower-case method", "get /media/video/" + ID + " HTTP/1.1\r\n" + host + "\r\n", HeadVerdict::Library},
             {"HTTP/1.0", "GET /media/video/" + ID + " HTTP/1.0\r\n" + host + "\r\n", HeadVerdict::Library},
             {"query", "GET /media/video/" + ID + "?t=1 HTTP/1.1\r\n" + host + "\r\n", HeadVerdict::Library},
             {"escaped id", "GET /media/video/%30123 HTTP/1.1\r\n" + host + "\r\n", HeadVerdict::Library},
             {"no id", "GET /media/video/ HTTP/1.1\r\n" + host + "\r\n", HeadVerdict::Library},
             {"deeper path", "GET /media/video/" + ID + "/x HTTP/1.1\r\n" + host + "\r\n", HeadVerdict::Library},
             {"absolute target", "GET http://127.0.0.1/media/video/" + ID + " HTTP/1.1\r\n\r\n", HeadVerdict::Library},
             {"id far too long", "GET /media/video/" + std::string(65, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
              HeadVerdict::Library},
             // The guard's refusals and bodies are the library's.
             {"no Host", GET + "\r\n", HeadVerdict::Library},
             {"foreign Host", GET + "Host: evil.example\r\n\r\n", HeadVerdict::Library},
             {"two Hosts", GET + host + host + "\r\n", HeadVerdict::Library},
             {"Content-Length", GET + host + "Content-Length: 0\r\n\r\n", HeadVerdict::Library},
             {"Transfer-Encoding", GET + host + "Transfer-Encoding: chunked\r\n\r\n", HeadVerdict::Library},
             {"Expect", GET + host + "Expect: 100-continue\r\n\r\n", HeadVerdict::Library},
             {"Upgrade", GET + host + "Upgrade: websocket\r\n\r\n", HeadVerdict::Library},
             // Anything the library might read otherwise.
             {"open range", GET + host + "Range: bytes=10-\r\n\r\n", HeadVerdict::Media},
             {"suffix range", GET + host + "Range: bytes=-10\r\n\r\n", HeadVerdict::Media},
             {"list of ranges", GET + host + "Range: bytes=0-1,3-4\r\n\r\n", HeadVerdict::Library},
             {"range without numbers", GET + host + "Range: bytes=-\r\n\r\n", HeadVerdict::Library},
             {"first past last", GET + host + "Range: bytes=9-5\r\n\r\n", HeadVerdict::Library},
             {"19 digits", GET + host + "Range: bytes=1000000000000000000-\r\n\r\n", HeadVerdict::Library},
             {"other unit", GET + host + "Range: items=0-1\r\n\r\n", HeadVerdict::Library},
             {"blank in range", GET + host + "Range: bytes= 0-1\r\n\r\n", HeadVerdict::Library},
             {"two Ranges", GET + host + "Range: bytes=0-1\r\nRange: bytes=2-3\r\n\r\n", HeadVerdict::Library},
             {"empty Range", GET + host + "Range:\r\n\r\n", HeadVerdict::Library},
             {"folded line", GET + host + "Range: bytes=0-1\r\n ,2-3\r\n\r\n", HeadVerdict::Library},
             {"bare LF", GET + host + "Range: bytes=0-1\n\r\n", HeadVerdict::Library},
             {"bare LF, cut", "GET /media/video/" + ID + " HTTP/1.1\nHost", HeadVerdict::Library},
             {"trailing blank", GET + host + "Range: bytes=0-1 \r\n\r\n", HeadVerdict::Library},
             {"control character", GET + host + "X-A: a\x01z\r\n\r\n", HeadVerdict::Library},
             {"byte outside ASCII", GET + host + "X-A: \xc3\xa9\r\n\r\n", HeadVerdict::Library},
             {"no colon", GET + host + "Range bytes=0-1\r\n\r\n", HeadVerdict::Library},
             {"blank before colon", GET + host + "Range : bytes=0-1\r\n\r\n", HeadVerdict::Library},
             {"other Connection", GET + host + "Connection: Upgrade\r\n\r\n", HeadVerdict::Library},
         }) {
        EXPECT_EQ(read_media_head(c.bytes, 8192).verdict, c.verdict) << c.name;
    }

    // What a taken head carries, and where it ends when the next request follows at once.
    const std::string head = "HEAD /media/video/" + ID + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=5-\r\n"
                             "If-None-Match: \"a\"\r\nConnection: close\r\n\r\n";
    const auto taken = read_media_head(head + "GET /api/courses HTTP/1.1\r\n", 8192);
    ASSERT_EQ(taken.verdict, HeadVerdict::Media);
    EXPECT_TRUE(taken.request.head);
    EXPECT_EQ(taken.request.lesson_id, ID);
    EXPECT_EQ(taken.request.ask.range, "bytes=5-");
    EXPECT_EQ(taken.request.ask.if_none_match, "\"a\"");
    EXPECT_FALSE(taken.request.ask.if_range);
    EXPECT_TRUE(taken.request.close);
    EXPECT_EQ(taken.request.length, head.size());

    // A head that cannot fit the connection's buffer is the library's, whole or not.
    const std::string long_head = GET + host + "X-Pad: " + std::string(200, 'p') + "\r\n\r\n";
    EXPECT_EQ(read_media_head(long_head, long_head.size()).verdict, HeadVerdict::Media);
    EXPECT_EQ(read_media_head(long_head, long_head.size() - 1).verdict, HeadVerdict::Library);
    EXPECT_EQ(read_media_head(long_head.substr(0, 100), 100).verdict, HeadVerdict::Library);
}

// ---- Answers on the wire ----

// The service on a port of its own, with or without the direct answers; counts them.
class TestService {
public:
    explicit TestService(bool direct) {
        port_ = server_.listen_on_loopback(0);
        app::service::configure_service(server_, port_, direct);
        if (direct)
            server_.set_direct_answerer([this](std::string_view waiting, int socket,
                                               const app::service::ConnectionTerms& terms) {
                auto verdict = app::service::answer_media_request(waiting, socket, terms);
                if (verdict.kind == DirectVerdict::Answered) ++direct_answers_;
                return verdict;
            });
        accepting_ = std::thread([this] { server_.serve_connections(); });
    }
    ~TestService() {
        server_.stop_accepting();
        accepting_.join();
    }
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;
    int port() const { return port_; }
    // The count of direct answers once it reached `expected` (or after a few seconds): an
    // answer is counted just after its last byte was sent, so the client may read it first.
    int direct_answers(int expected) const {
        for (int i = 0; i < 500 && direct_answers_ < expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return direct_answers_;
    }

private:
    std::atomic<int> direct_answers_{0};
    LoopbackServer server_;
    int port_ = 0;
    std::thread accepting_;
};

// A client socket on the port; closes with the object.
class Connection {
public:
    explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool send(const std::string& data) {
        return fd_ >= 0 && ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    // One whole answer: its head, then as many bytes as its Content-Length says (none for the
    // answer to a HEAD). Empty when the connection ended or nothing came within 10 s.
    std::string answer(bool to_head = false) {
        std::size_t head_end;
        while ((head_end = received_.find("\r\n\r\n")) == std::string::npos)
            if (!receive()) return "";
        head_end += 4;
        std::size_t body = 0;
        const std::string head = received_.substr(0, head_end);
        if (auto at = head.find("\r\nContent-Length: "); at != std::string::npos && !to_head)
            body = std::stoul(head.substr(at + 18));
        while (received_.size() < head_end + body)
            if (!receive()) return "";
        std::string whole = received_.substr(0, head_end + body);
        received_.erase(0, head_end + body);
        return whole;
    }
    // Whether the service closed the connection (within 10 s) with nothing more sent.
    bool closed() { return received_.empty() && !receive() && received_.empty(); }

private:
    bool receive() {
        pollfd entry{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&entry, 1, 10'000) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        received_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int fd_;
    std::string received_;
};

class DirectMedia : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_store_with_service();
        for (std::size_t i = 0; i < 300'000; ++i) content += static_cast<char>('a' + i * 7 % 26);
        dz::test::write_file(root / "01 a.mp4", content);
        dz::test::write_file(root / "notes.pdf", "%PDF");
        // Long enough to be sent as a download rather than as a player's range.
        dz::test::write_file(root / "02 long.mp4", std::string(17u << 20, 'L') + "end");
        course = add_course(root.string());
        video = add_lesson(course, "01 a.mp4");
        pdf = add_lesson(course, "notes.pdf", {.kind = "resource"});
        long_video = add_lesson(course, "02 long.mp4");
    }
    std::string get(const std::string& id, const std::string& headers = "", const std::string& method = "GET") {
        return method + " /media/video/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    }
    dz::test::TempDir dir;
    fs::path root = dir / "course";
    std::string content, course, video, pdf, long_video;
};

// Every answer the connection gives itself is the library's answer to the same request, byte
// for byte, on a kept connection and on one the client closes.
TEST_F(DirectMedia, AnswersAreTheLibrarysByteForByte) {
    TestService direct(true), library(false);
    Connection probe(library.port());
    ASSERT_TRUE(probe.send(get(video)));
    const std::string first = probe.answer();
    auto header = [&first](const std::string& name) {
        const auto at = first.find("\r\n" + name + ": ");
        return first.substr(at + name.size() + 4, first.find("\r\n", at + 2) - at - name.size() - 4);
    };
    const std::string etag = header("ETag"), modified = header("Last-Modified");
    ASSERT_FALSE(etag.empty());

    auto escaped = [](char c) {
        char text[3];
        std::snprintf(text, sizeof text, "%02X", static_cast<unsigned char>(c));
        return std::string(text);
    };
    struct Case {
        std::string name, request;
        bool taken;  // answered by the connection itself
    };
    const std::vector<Case> cases{
        {"whole file", get(video), true},
        {"range", get(video, "Range: bytes=100-199\r\n"), true},
        {"range over several chunks", get(video, "Range: bytes=1-290000\r\n"), true},
        {"open range", get(video, "Range: bytes=299990-\r\n"), true},
        {"suffix range", get(video, "Range: bytes=-10\r\n"), true},
        {"range past the end", get(video, "Range: bytes=300000-\r\n"), true},
        // Range texts the library itself refuses or reads otherwise are left to it.
        {"several ranges", get(video, "Range: bytes=0-1,5-6\r\n"), false},
        {"other unit", get(video, "Range: items=0-1\r\n"), false},
        {"first after last", get(video, "Range: bytes=9-5\r\n"), false},
        {"huge number", get(video, "Range: bytes=0-99999999999999999999\r\n"), false},
        {"If-Range with the tag", get(video, "Range: bytes=0-9\r\nIf-Range: " + etag + "\r\n"), true},
        {"If-Range with the date", get(video, "Range: bytes=0-9\r\nIf-Range: " + modified + "\r\n"), true},
        {"stale If-Range", get(video, "Range: bytes=0-9\r\nIf-Range: \"old\"\r\n"), true},
        {"If-None-Match current", get(video, "If-None-Match: W/" + etag + "\r\n"), true},
        {"If-None-Match with a range", get(video, "If-None-Match: " + etag + "\r\nRange: bytes=0-9\r\n"), true},
        {"If-None-Match other", get(video, "If-None-Match: \"x\", \"y\"\r\n"), true},
        {"If-Modified-Since", get(video, "If-Modified-Since: " + modified + "\r\n"), true},
        {"HEAD", get(video, "", "HEAD"), true},
        {"HEAD of a range", get(video, "Range: bytes=10-19\r\n", "HEAD"), true},
        {"resource's type", get(pdf, "Range: bytes=1-2\r\n"), true},
        {"long file", get(long_video), true},
        {"long open range", get(long_video, "Range: bytes=5-\r\n"), true},
        {"no such lesson", get(store::uid(), "Accept-Encoding: gzip\r\n"), false},
        {"foreign host", "GET /media/video/" + video + " HTTP/1.1\r\nHost: example.com\r\n\r\n", false},
        {"escaped id", "GET /media/video/%" + escaped(video[0]) + video.substr(1) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=3-5\r\n\r\n", false},
    };
    // Each case on a connection of its own that the client asks to close: the connection ends
    // only once the answer's count is taken, so each case's count is exact.
    int taken = 0;
    for (bool close : {true, false}) {
        Connection kept_ours(direct.port()), kept_theirs(library.port());
        for (const auto& c : cases) {
            std::string request = c.request;
            if (close) request.insert(request.size() - 2, "Connection: close\r\n");
            const std::string name = c.name + (close ? ", closing" : "");
            const int before = direct.direct_answers(0);
            Connection own_ours(direct.port()), own_theirs(library.port());
            Connection& ours = close ? own_ours : kept_ours;
            Connection& theirs = close ? own_theirs : kept_theirs;
            ASSERT_TRUE(ours.send(request) && theirs.send(request)) << name;
            const bool head = request.starts_with("HEAD");
            const std::string expected = theirs.answer(head);
            ASSERT_FALSE(expected.empty()) << name;
            const std::string got = ours.answer(head);
            // Heads compared as text, bodies only for equality: a failure shows what differs.
            const std::size_t head_end = expected.find("\r\n\r\n");
            EXPECT_EQ(got.substr(0, head_end), expected.substr(0, head_end)) << name;
            EXPECT_TRUE(got == expected) << name << ": bodies differ";
            if (close) {
                EXPECT_TRUE(ours.closed()) << name;
                EXPECT_EQ(direct.direct_answers(0) - before, c.taken ? 1 : 0) << name;
            }
            taken += c.taken ? 1 : 0;
        }
    }
    EXPECT_EQ(direct.direct_answers(taken), taken);
}

// One kept connection carries the player's ranges, the page's calls and requests that arrive in
// pieces or together, each answered in order.
TEST_F(DirectMedia, OneConnectionMixesMediaAndOtherRequests) {
    TestService service(true);
    Connection connection(service.port());
    auto expect_range = [&](const std::string& answer, std::size_t first, std::size_t count) {
        EXPECT_EQ(answer.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << answer.substr(0, 200);
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + content.substr(first, count))) << answer.substr(0, 200);
    };
    auto range = [&](std::size_t first, std::size_t count) {
        return get(video, "Range: bytes=" + std::to_string(first) + "-" + std::to_string(first + count - 1) + "\r\n");
    };

    ASSERT_TRUE(connection.send(range(0, 100)));
    expect_range(connection.answer(), 0, 100);
    ASSERT_TRUE(connection.send("GET /api/courses HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string listing = connection.answer();
    EXPECT_EQ(listing.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << listing;
    EXPECT_NE(listing.find(course), std::string::npos);
    // A request with a body, read by the library, leaves the connection at the next request.
    const std::string body = R"({"position": 12})";
    ASSERT_TRUE(connection.send("POST /api/lesson/" + video + "/position HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body));
    EXPECT_EQ(connection.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

    // A head in three writes, with pauses between them.
    const std::string split = range(5000, 70000);
    for (const std::string& piece : {split.substr(0, 3), split.substr(3, 30), split.substr(33)}) {
        ASSERT_TRUE(connection.send(piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    expect_range(connection.answer(), 5000, 70000);

    // Three requests in one write: a range, the page's listing and another range.
    ASSERT_TRUE(connection.send(range(7, 3) + "GET /api/courses HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + range(299990, 10)));
    expect_range(connection.answer(), 7, 3);
    EXPECT_EQ(connection.answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    expect_range(connection.answer(), 299990, 10);

    EXPECT_EQ(service.direct_answers(4), 4);
    // The library's requests were answered on the same connection: the position was stored.
    EXPECT_EQ(dz::test::get_json("/api/lesson/" + video)["lesson"]["position"], 12);
}

}  // namespace
