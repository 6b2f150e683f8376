// What the service's transport costs, beside anchors measured in the same run:
// - the owner check of a new connection (one socket-diagnostics lookup), beside what opening
//   and accepting a loopback connection costs anyway (goal: the check under 50 us);
// - a whole request on a new connection each time (the check included), for scale;
// - position saves on one kept-alive connection, as the page's fetch makes them, beside the
//   same statements written to SQLite directly (goal: median under 2 ms, p99 under 5 ms);
// - the same saves while a 10,000-lesson course is re-scanned again and again beside them
//   (goal: p99 under 150 ms), with each re-scan's time as the anchor.
// Percentiles are reported as counters (p50_ms, p99_ms) over every save of a run.
//
//   build/bench/transport_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/service/server.hpp"
#include "app/shell/startup.hpp"
#include "common/peer_owner.hpp"
#include "scanner/scan.hpp"
#include "store/db.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;

struct Listener {
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
    }
    ~Listener() { ::close(fd); }
    int connect_client() const {
        int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        return client;
    }
    int fd;
    sockaddr_in address{};
};

// Anchor: a loopback connection opened, accepted and closed, which every new connection costs.
void BM_ConnectAcceptClose(benchmark::State& state) {
    Listener listener;
    for (auto _ : state) {
        int client = listener.connect_client();
        int accepted = ::accept(listener.fd, nullptr, nullptr);
        ::close(accepted);
        ::close(client);
    }
}
BENCHMARK(BM_ConnectAcceptClose)->Unit(benchmark::kMicrosecond);

// The owner check the service adds to every accepted connection.
void BM_PeerOwnerCheck(benchmark::State& state) {
    Listener listener;
    int client = listener.connect_client();
    int accepted = ::accept(listener.fd, nullptr, nullptr);
    for (auto _ : state) {
        bool same = common::peer_is_same_user(accepted);
        if (!same) state.SkipWithError("own connection not recognised");
        benchmark::DoNotOptimize(same);
    }
    ::close(accepted);
    ::close(client);
}
BENCHMARK(BM_PeerOwnerCheck)->Unit(benchmark::kMicrosecond);

// The service of this process on a free loopback port, with one course of one lesson.
struct Service {
    Service() {
        data = fs::temp_directory_path() / ("dz-transport-bench-" + std::to_string(::getpid()));
        fs::create_directories(data);
        ::setenv("DRAVIK_ZUDEV_DATA", data.c_str(), 1);
        store::init_db();
        course = store::uid();
        lesson = store::uid();
        store::Operation op;
        op.prepare("INSERT INTO courses (id, title, root_path, added_at) VALUES (?1, 'Course', '/nowhere', ?2)")
            .bind(1, course)
            .bind(2, store::now())
            .run();
        op.prepare("INSERT INTO lessons (id, course_id, title, raw_name, rel_path, kind, ext) "
                   "VALUES (?1, ?2, 'Lesson', 'a.mp4', 'a.mp4', 'video', '.mp4')")
            .bind(1, lesson)
            .bind(2, course)
            .run();
        op.commit();
        port = ntohs(Listener().address.sin_port);  // a port that was free a moment ago
        std::thread([p = port] { app::service::run_server(p); }).detach();
        if (!app::shell::wait_ready(port, 20)) throw std::runtime_error("service did not start");
    }
    fs::path data;
    std::string course, lesson;
    int port = 0;
};

Service& service() {
    static Service* running = new Service;  // serves until the process ends
    return *running;
}

void report_percentiles(benchmark::State& state, std::vector<double>& millis) {
    if (millis.empty()) return;
    std::sort(millis.begin(), millis.end());
    auto at = [&](double q) { return millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * millis.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
}

// A whole request on a new connection each time: the owner check is one part of it.
void BM_RequestOnNewConnection(benchmark::State& state) {
    Service& svc = service();
    for (auto _ : state) {
        httplib::Client client("127.0.0.1", svc.port);
        auto res = client.Get("/api/courses");
        if (!res) state.SkipWithError("no answer");
    }
}
BENCHMARK(BM_RequestOnNewConnection)->Unit(benchmark::kMicrosecond);

// Position saves on one kept-alive connection, as the page's fetch sends them. Browsers and
// curl turn Nagle's algorithm off on their side as well; a client that leaves it on holds a
// request's body back until the service acknowledges its header.
void BM_PositionSaveKeptAlive(benchmark::State& state) {
    Service& svc = service();
    httplib::Client client("127.0.0.1", svc.port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const std::string path = "/api/lesson/" + svc.lesson + "/position";
    std::vector<double> millis;
    double position = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto res = client.Post(path, "{\"position\": " + std::to_string(position += 1.5) + "}", "application/json");
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!res || res->status != 200) state.SkipWithError("save refused");
    }
    report_percentiles(state, millis);
}
BENCHMARK(BM_PositionSaveKeptAlive)->Unit(benchmark::kMillisecond)->Iterations(1000);

// Saves on a kept-alive connection while another thread re-scans a 10,000-lesson course over
// and over (scan and store merge, as the re-scan route runs them, without the prober). The
// re-scan's median time is reported beside the saves' percentiles.
void BM_PositionSaveDuringRescan(benchmark::State& state) {
    Service& svc = service();
    const fs::path tree = svc.data / "big-course";
    if (!fs::exists(tree)) {
        for (int section = 1; section <= 100; ++section) {
            const fs::path folder = tree / ("Section " + std::to_string(section));
            fs::create_directories(folder);
            for (int lesson = 1; lesson <= 100; ++lesson)
                std::ofstream(folder / (std::to_string(lesson) + " - Lesson " + std::to_string(lesson) + ".mp4"));
        }
    }
    auto first = scanner::scan(tree.string());
    const std::string big = store::create_course("Big", tree.string(), first.sections, first.lessons);

    std::atomic<bool> done{false};
    std::vector<double> rescans;
    std::thread rescanning([&] {
        while (!done) {
            const auto start = std::chrono::steady_clock::now();
            auto scanned = scanner::scan(tree.string());
            store::rescan_course(big, scanned.sections, scanned.lessons);
            rescans.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    });

    httplib::Client client("127.0.0.1", svc.port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const std::string path = "/api/lesson/" + svc.lesson + "/position";
    std::vector<double> millis;
    double position = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto res = client.Post(path, "{\"position\": " + std::to_string(position += 1.5) + "}", "application/json");
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!res || res->status != 200) state.SkipWithError("save refused");
        // A player saves every few seconds; this keeps the saves spread over many re-scans.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
    rescanning.join();
    report_percentiles(state, millis);
    if (!rescans.empty()) {
        std::sort(rescans.begin(), rescans.end());
        state.counters["rescan_p50_ms"] = rescans[rescans.size() / 2];
        state.counters["rescans"] = static_cast<double>(rescans.size());
    }
    store::delete_course(big);
}
BENCHMARK(BM_PositionSaveDuringRescan)->Unit(benchmark::kMillisecond)->Iterations(400);

// Anchor: the same statements of a save written to the same database directly, on an open
// connection with the store's settings.
void BM_PositionSaveSqliteDirect(benchmark::State& state) {
    Service& svc = service();
    sqlite3* db = nullptr;
    sqlite3_open((svc.data / "draviklearn.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_stmt *find = nullptr, *lesson = nullptr, *course = nullptr;
    sqlite3_prepare_v2(db, "SELECT course_id FROM lessons WHERE id = ?1", -1, &find, nullptr);
    sqlite3_prepare_v2(db, "UPDATE lessons SET position = ?1 WHERE id = ?2", -1, &lesson, nullptr);
    sqlite3_prepare_v2(db, "UPDATE courses SET last_lesson_id = ?1 WHERE id = ?2", -1, &course, nullptr);
    std::vector<double> millis;
    double position = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_text(find, 1, svc.lesson.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(find) != SQLITE_ROW) {
            state.SkipWithError("lesson missing");
            break;
        }
        const std::string course_id = reinterpret_cast<const char*>(sqlite3_column_text(find, 0));
        sqlite3_reset(find);
        sqlite3_bind_double(lesson, 1, position += 1.5);
        sqlite3_bind_text(lesson, 2, svc.lesson.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(lesson);
        sqlite3_reset(lesson);
        sqlite3_bind_text(course, 1, svc.lesson.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(course, 2, course_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(course);
        sqlite3_reset(course);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    report_percentiles(state, millis);
    for (auto* statement : {find, lesson, course}) sqlite3_finalize(statement);
    sqlite3_close(db);
}
BENCHMARK(BM_PositionSaveSqliteDirect)->Unit(benchmark::kMillisecond)->Iterations(1000);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(service().data, ignored);
    std::_Exit(0);  // the service thread is cut off where it is, as when the program ends
}
