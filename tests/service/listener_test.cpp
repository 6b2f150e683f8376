// How connections reach the service: only its owner's get in, one copy per port, bursts of
// connections on a busy machine are all answered, a connection without a thread is closed, and
// a kept connection serves request after request.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "app/service/listener.hpp"
#include "common/process.hpp"
#include "service/service_fixture.hpp"

namespace {

using namespace dz::test;
using app::service::ListenError;
using app::service::LoopbackServer;

std::string service_url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(service_port()) + path;
}

struct CurlAnswer {
    std::string status;  // "000" when no answer came
    std::string body;
};

// curl in a process of its own, optionally as the unprivileged "nobody".
CurlAnswer curl(const std::vector<std::string>& args, bool as_nobody) {
    std::vector<std::string> argv;
    if (as_nobody) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const char* part : {"curl", "-q", "-s", "-w", "\n%{http_code}"}) argv.emplace_back(part);
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = common::run_process(argv, {.timeout_seconds = 30.0, .capture_output = true});
    const auto cut = result.out.rfind('\n');
    if (cut == std::string::npos) return {result.out, ""};
    return {result.out.substr(cut + 1), result.out.substr(0, cut)};
}

std::string only_lesson_id(const std::string& course_id) {
    auto lessons = all_lessons(course_tree(course_id));
    EXPECT_EQ(lessons.size(), 1u);
    return lessons.empty() ? "" : lessons[0]["id"].get<std::string>();
}

TEST(OwnerOnly, AnotherAccountIsRefusedAndChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another account (nobody) needs root; run the suite as root";
    service_port();
    fresh_store();
    TempDir dir;
    video_at(dir / "course" / "01 intro.mp4");
    const std::string add_body = json{{"path", (dir / "course").string()}}.dump();
    const std::vector<std::string> add_request{"-X", "POST", "-H", "Content-Type: application/json",
                                               "--data", add_body, service_url("/api/courses")};

    auto refused_add = curl(add_request, true);
    EXPECT_EQ(refused_add.status, "403");
    EXPECT_EQ(refused_add.body, "403 Forbidden\n");
    EXPECT_TRUE(get_json("/api/courses")["courses"].empty());

    auto added = curl(add_request, false);
    ASSERT_EQ(added.status, "200") << added.body;
    const std::string course = json::parse(added.body)["course"]["id"];
    const std::string video_url = service_url("/media/video/" + only_lesson_id(course));
    const auto video_size = fs::file_size(dir / "course" / "01 intro.mp4");

    auto refused_video = curl({video_url}, true);
    EXPECT_EQ(refused_video.status, "403");
    EXPECT_EQ(refused_video.body, "403 Forbidden\n");
    auto video = curl({video_url}, false);
    EXPECT_EQ(video.status, "200");
    EXPECT_EQ(video.body.size(), video_size);
}

TEST(Listener, SecondCopyCannotListenOnTheSamePort) {
    LoopbackServer first;
    const int port = first.listen_on_loopback(0);
    LoopbackServer second;
    try {
        second.listen_on_loopback(port);
        ADD_FAILURE() << "a second listener shared port " << port;
    } catch (const ListenError& refused) {
        EXPECT_NE(std::string(refused.what()).find("already in use"), std::string::npos) << refused.what();
    }
}

// Keeps every core spinning while it lives (and at most a minute, whatever happens).
class BusyCores {
public:
    BusyCores() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
            spinners_.emplace_back([this, until] {
                while (!stop_ && std::chrono::steady_clock::now() < until) {
                }
            });
    }
    ~BusyCores() {
        stop_ = true;
        for (auto& spinner : spinners_) spinner.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> spinners_;
};

// A connected loopback socket to the port, or -1.
int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes, waiting at most `seconds` for each part.
std::string read_to_end(int fd, int seconds) {
    std::string received;
    char chunk[4096];
    pollfd entry{fd, POLLIN, 0};
    while (::poll(&entry, 1, seconds * 1000) > 0) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
    }
    return received;
}

bool send_all(int fd, const std::string& data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

TEST(Listener, HundredsOfSimultaneousConnectionsOnABusyMachineAreAllAnswered) {
    constexpr int CONNECTIONS = 400;
    service_port();
    fresh_store();
    BusyCores busy;
    // Every connection is opened before any request is sent, so all of them wait in the accept
    // queue or on their threads at the same time.
    std::vector<int> sockets;
    for (int i = 0; i < CONNECTIONS; ++i) sockets.push_back(connect_to(service_port()));
    const std::string request = "GET /api/courses HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    int answered = 0;
    for (int fd : sockets)
        if (fd >= 0) send_all(fd, request);
    for (int fd : sockets) {
        if (fd < 0) continue;
        if (read_to_end(fd, 30).rfind("HTTP/1.1 200 OK\r\n", 0) == 0) ++answered;
        ::close(fd);
    }
    EXPECT_EQ(answered, CONNECTIONS);
}

TEST(Listener, ConnectionWithoutAThreadIsClosedAndAcceptingGoesOn) {
    std::atomic<int> starts{0};
    LoopbackServer server([&starts](std::function<void()> task) {
        if (starts++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        common::start_detached_thread(std::move(task));
    });
    server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    const int port = server.listen_on_loopback(0);
    std::thread accepting([&server] { server.serve_connections(); });

    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    int lost = connect_to(port);
    ASSERT_GE(lost, 0);
    send_all(lost, request);
    EXPECT_EQ(read_to_end(lost, 10), "");
    ::close(lost);

    int served = connect_to(port);
    ASSERT_GE(served, 0);
    send_all(served, request);
    const std::string answer = read_to_end(served, 10);
    ::close(served);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with("pong")) << answer;

    server.stop_accepting();
    accepting.join();
}

// A thread whose connection ended serves the next new connection, but a connection held open
// (a long stream, a dialog) keeps its thread: a new connection beside it gets another one.
TEST(Listener, EndedConnectionsThreadServesTheNextAndAHeldOneKeepsItsOwn) {
    std::atomic<int> starts{0};
    std::atomic<bool> release{false};
    auto server = std::make_unique<LoopbackServer>([&starts](std::function<void()> task) {
        ++starts;
        common::start_detached_thread(std::move(task));
    });
    server->Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    server->Get("/hold", [&release](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.set_content("held", "text/plain");
    });
    const int port = server->listen_on_loopback(0);
    std::thread accepting([&server] { server->serve_connections(); });
    auto ask = [port](const std::string& path) {
        int fd = connect_to(port);
        if (fd < 0) return std::string();
        send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        std::string answer = read_to_end(fd, 10);
        ::close(fd);
        return answer;
    };

    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(ask("/ping").ends_with("pong"));
        // The thread goes back to waiting just after the answer is out.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(starts, 5);

    const int before = starts;
    std::string held;
    std::thread holder([&] { held = ask("/hold"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the held request is in its handler
    EXPECT_TRUE(ask("/ping").ends_with("pong"));
    EXPECT_FALSE(release);  // answered while the other connection still held its thread
    release = true;
    holder.join();
    EXPECT_TRUE(held.ends_with("held")) << held;
    EXPECT_GE(starts, before + 1);

    server->stop_accepting();
    accepting.join();
    // Idle threads end with the server rather than outliving it.
    server.reset();
}

TEST(Listener, KeptConnectionServesEveryRangeRequestOfAPlayer) {
    service_port();
    fresh_store();
    TempDir dir;
    video_at(dir / "course" / "01 intro.mp4");
    const std::string content = read_file(dir / "course" / "01 intro.mp4");
    const std::string lesson = only_lesson_id(add_course((dir / "course").string())["id"]);

    auto http = client();
    http.set_keep_alive(true);
    int connections = 0;
    http.set_socket_options([&connections](socket_t) { ++connections; });
    for (std::size_t i = 0; i < 50; ++i) {
        const std::size_t first = i * 97 % (content.size() - 100);
        auto res = http.Get("/media/video/" + lesson,
                            {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + 99)}});
        ASSERT_TRUE(res) << "request " << i;
        EXPECT_EQ(res->status, 206);
        EXPECT_EQ(res->body, content.substr(first, 100));
    }
    EXPECT_EQ(connections, 1);
}

TEST(Listener, PipelinedRequestsAreEachAnswered) {
    service_port();
    int fd = connect_to(service_port());
    ASSERT_GE(fd, 0);
    // Both requests arrive in one segment; the second must not be lost with the first's reading.
    send_all(fd, "GET /api/courses HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                 "GET /no-such-page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string answers = read_to_end(fd, 10);
    ::close(fd);
    EXPECT_EQ(answers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answers;
    EXPECT_NE(answers.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << answers;
}

}  // namespace
