/*
 * Implements the shared test helpers: temporary folders and environment overrides that destructors
 * undo, whole-file reads and writes, small videos made by ffmpeg, and the service running in this
 * process. fresh_store first calls process_data_dir, which creates one data folder per process and
 * exports it as DRAVIK_ZUDEV_DATA before the database is opened, then empties the tables and
 * caches. service_port resets the store, picks a port and starts the server on a detached thread,
 * all once per process. client connects to that port.
 */
#include "support/support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/service/server.hpp"
#include "common/platform.hpp"
#include "app/shell/startup.hpp"
#include "common/process.hpp"
#include "store/db.hpp"

namespace dz::test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "dz-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the name of the created folder.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Adding owner permissions first lets remove_all delete folders a test made read-only. Errors
    // are ignored so the destructor cannot throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

namespace {
void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}
}  // namespace

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value)
    : name_(name), old_(common::env(name)) {
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

namespace {

const fs::path& process_data_dir() {
    // Lives for the whole process; the folder is left for the system's temporary cleaner.
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "dz-data-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        ::setenv("DRAVIK_ZUDEV_DATA", pattern.c_str(), 1);
        return fs::path(pattern);
    }();
    return dir;
}

}  // namespace

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // sin_port is zero, so bind takes any free port and getsockname reports which one. The result
    // is 0 if either call fails. The socket closes before returning, so another process may take
    // the port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

void fresh_store() {
    // Must come first so DRAVIK_ZUDEV_DATA is set before init_db opens the database.
    process_data_dir();
    store::init_db();
    {
        store::Operation op;
        for (const char* table : {"courses", "sections", "lessons", "notes", "prefs", "learning_days",
                                  "learning_completions", "learning_reports", "transcript_lines", "transcript_sources"})
            op.exec(std::string("DELETE FROM ") + table);
        // All deletes run in one operation and are committed together.
        op.commit();
    }
    std::error_code ignored;
    // Thumbnails are removed file by file, which keeps the folder, while the transcripts folder
    // goes whole. Ignored error codes make missing folders harmless.
    for (const auto& entry : fs::directory_iterator(store::thumbs_dir(), ignored)) fs::remove(entry.path(), ignored);
    fs::remove_all(store::transcripts_dir(), ignored);
}

void make_video(const fs::path& path, double seconds) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // Uses a generated test pattern and a 440 Hz tone. -t limits the length, and -shortest stops
    // at the shorter stream.
    auto result = common::run_process(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=22050", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset",
         "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path.string()},
        {.timeout_seconds = 60.0, .capture_output = true});
    if (result.exit_code != 0) throw std::runtime_error("ffmpeg could not make " + path.string() + ": " + result.err);
}

void make_video_with_subtitles(const fs::path& path, const std::string& srt, const std::string& codec,
                               const std::string& language, double seconds) {
    // Holds the intermediate files, which are deleted when the function returns.
    const TempDir work;
    make_video(work / "plain.mp4", seconds);
    write_file(work / "track.srt", srt);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // Video and audio are copied unchanged; only the subtitle stream is encoded with codec, and
    // its language tag is set on the first subtitle stream.
    auto result = common::run_process(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", (work / "plain.mp4").string(), "-i", (work / "track.srt").string(),
         "-map", "0", "-map", "1", "-c:v", "copy", "-c:a", "copy", "-c:s", codec, "-metadata:s:s:0",
         "language=" + language, path.string()},
        {.timeout_seconds = 60.0, .capture_output = true});
    if (result.exit_code != 0) throw std::runtime_error("ffmpeg could not make " + path.string() + ": " + result.err);
}

int service_port() {
    static const int port = [] {
        fresh_store();
        // Any free port but 8086, which belongs to the server-mode test.
        int chosen = 0;
        while (chosen == 0 || chosen == 8086) chosen = free_port();
        // Detached, so the server runs until the process exits.
        std::thread([chosen] { app::service::run_server(chosen); }).detach();
        if (!app::shell::wait_ready(chosen, 20)) throw std::runtime_error("service did not start");
        return chosen;
    }();
    return port;
}

httplib::Client client() {
    httplib::Client c("127.0.0.1", service_port());
    // Sets a 60-second read timeout.
    c.set_read_timeout(60, 0);
    return c;
}

}  // namespace dz::test
