/*
 * Tests the process helpers in common: run_process and its line-by-line form, the streaming
 * OutputStream, spawn_detached, PATH lookup and per-system candidate lists. Many checks read Linux
 * /proc. Sets of child pids taken before and after a call must match, which shows every child was
 * reaped. The /proc/self/fd listing must match too, which shows no descriptor leaked. Time-out and
 * stop tests have a shell start a background sleep that writes its pid to a file, then poll that
 * pid until it is gone or a zombie, to show the kill also reached what the child started.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/child_processes.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using common::run_process;
using Clock = std::chrono::steady_clock;

// Processes whose parent is this process, zombies included.
std::set<int> children_of_this_process() {
    // Keeps only the pids, so comparing the sets taken before and after a call shows whether any
    // child, zombie or not, was left behind.
    std::set<int> children;
    for (const auto& child : dz::test::child_processes()) children.insert(child.pid);
    return children;
}

// The entries of /proc/self/fd are named by this process's open descriptor numbers.
std::set<std::string> open_descriptors() {
    std::set<std::string> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.insert(entry.path().filename().string());
    return fds;
}

// True once the process is gone or only a zombie (a killed orphan the system has yet to reap).
bool ended(int pid) {
    // A stat file that cannot be read means the process no longer exists.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter follows the closing parenthesis of the command name and one space. rfind is
    // used because the name itself may contain ')'. For "123 (sleep) Z 1" the ')' is at 10 and the
    // state at 12.
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Polls every 20 ms until the limit and checks once more afterwards, so a condition that turns
// true right at the deadline still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds within = std::chrono::seconds(10)) {
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

int read_pid(const fs::path& file) {
    std::string text = dz::test::read_file(file);
    // An empty file, as when the shell has not written yet, gives -1 instead of letting stoi
    // throw.
    return text.empty() ? -1 : std::stoi(text);
}

TEST(RunProcess, ReportsExitCodeAndOutputs) {
    // The two pipes are kept apart, and exit_code carries the program's own status.
    auto run = run_process({"sh", "-c", "printf out; printf err >&2; exit 3"});
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.out, "out");
    EXPECT_EQ(run.err, "err");

    // A program ended by a signal still counts as started but reports exit_code -1.
    auto killed = run_process({"sh", "-c", "kill -9 $$"});
    EXPECT_TRUE(killed.started);
    EXPECT_EQ(killed.exit_code, -1);
}

TEST(RunProcess, ProgramThatCannotStart) {
    // An unknown name, a missing path, an empty argument list and an empty program name all report
    // started false and exit_code -1.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"dz-no-such-program-anywhere"}, {"/nonexistent/dir/prog"}, {}, {""}}) {
        auto run = run_process(argv);
        EXPECT_FALSE(run.started);
        EXPECT_EQ(run.exit_code, -1);
    }
    // A file that is not executable cannot start either.
    dz::test::TempDir dir;
    dz::test::write_file(dir / "plain", "#!/bin/sh\n");
    EXPECT_FALSE(run_process({(dir / "plain").string()}).started);
}

TEST(RunProcess, ArgumentsReachTheProgramUnchanged) {
    // No shell in between: quotes, blanks and metacharacters are plain bytes.
    auto run = run_process({"printf", "%s|", "a b", "$HOME", "'q'", "; rm -rf /", "*"});
    // printf repeats its format for each argument, so every argument comes back followed by "|"
    // exactly as given: "$HOME" is not expanded and "*" is not globbed.
    EXPECT_EQ(run.out, "a b|$HOME|'q'|; rm -rf /|*|");
}

TEST(RunProcess, LargeOutputsOnBothPipesDoNotDeadlock) {
    // Standard error is filled first, far past a pipe's buffer, while standard output waits;
    // a reader that took one pipe after the other would hang here.
    auto run = run_process({"sh", "-c", "head -c 3000000 /dev/zero >&2; head -c 5000000 /dev/zero; "
                                        "head -c 1000000 /dev/zero >&2"},
                           {.timeout_seconds = 60.0});
    // 3,000,000 plus 1,000,000 bytes arrive on standard error and 5,000,000 on standard output,
    // and each total is counted exactly.
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.size(), 5000000u);
    EXPECT_EQ(run.err.size(), 4000000u);
}

TEST(RunProcess, DiscardedOutputNeitherBlocksNorArrives) {
    // With capture off, 5,000,000 bytes on each stream still let the program finish, and its exit
    // code 7 still comes back.
    auto run = run_process({"sh", "-c", "head -c 5000000 /dev/zero; head -c 5000000 /dev/zero >&2; exit 7"},
                           {.timeout_seconds = 60.0, .capture_output = false});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 7);
    EXPECT_TRUE(run.out.empty());
    EXPECT_TRUE(run.err.empty());
}

TEST(RunProcess, StandardInputIsEmpty) {
    // A program that reads its input must not wait on this process's terminal.
    auto run = run_process({"cat"}, {.timeout_seconds = 10.0});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
}

TEST(RunProcess, InheritsTheEnvironment) {
    ::setenv("DZ_PROCESS_TEST_VALUE", "inherited value", 1);
    // The variable is removed right after the run so it cannot reach later tests.
    auto run = run_process({"sh", "-c", "printf %s \"$DZ_PROCESS_TEST_VALUE\""});
    ::unsetenv("DZ_PROCESS_TEST_VALUE");
    EXPECT_EQ(run.out, "inherited value");
}

TEST(RunProcess, TimeOutKillsAndReapsTheChildAndWhatItStarted) {
    dz::test::TempDir dir;
    const auto grandchild_file = dir / "grandchild";
    struct Case {
        const char* name;
        std::string script;
        bool capture;
    };
    for (const auto& c : {
             // $! is the background sleep's pid, written to the file so the test can watch the
             // grandchild after the shell is killed; wait keeps the shell alive past the time-out.
             Case{"captured", "sleep 60 & echo $! > '" + grandchild_file.string() + "'; wait", true},
             Case{"discarded", "sleep 60 & echo $! > '" + grandchild_file.string() + "'; wait", false},
             // The outputs close long before the program ends.
             Case{"outputs closed", "exec >&- 2>&-; sleep 60 & echo $! > '" + grandchild_file.string() + "'; wait",
                  true},
         }) {
        // Removing the file first keeps the previous case's pid from being read as this one's.
        fs::remove(grandchild_file);
        auto before = children_of_this_process();
        auto start = Clock::now();
        auto run = run_process({"sh", "-c", c.script}, {.timeout_seconds = 0.5, .capture_output = c.capture});
        auto took = Clock::now() - start;
        EXPECT_TRUE(run.started) << c.name;
        EXPECT_TRUE(run.timed_out) << c.name;
        EXPECT_EQ(run.exit_code, -1) << c.name;
        // Twenty seconds bounds the run: with a 0.5 second time-out, the kill must not wait for
        // the 60 second sleep.
        EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
        // The child is reaped before run_process returns: nothing new is left, not even a zombie.
        EXPECT_EQ(children_of_this_process(), before) << c.name;
        int grandchild = read_pid(grandchild_file);
        ASSERT_GT(grandchild, 0) << c.name;
        // The grandchild belongs to the killed shell, not to this process, so it only has to end.
        EXPECT_TRUE(eventually([&] { return ended(grandchild); })) << c.name;
    }
}

TEST(RunProcess, FastProgramIsNotCutShortByItsTimeOut) {
    auto run = run_process({"sh", "-c", "printf done"}, {.timeout_seconds = 30.0});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "done");
}

TEST(RunProcess, LeavesNoDescriptorOrZombieBehind) {
    auto fds_before = open_descriptors();
    auto children_before = children_of_this_process();
    // Covers a normal exit, output on both pipes, discarded output, time-outs with and without
    // capture, a failed start and the line reader, so a leak on any of these paths shows up in one
    // of the two comparisons.
    run_process({"true"});
    run_process({"sh", "-c", "echo x; echo y >&2"});
    run_process({"sh", "-c", "echo x"}, {.capture_output = false});
    run_process({"sleep", "5"}, {.timeout_seconds = 0.1});
    run_process({"sleep", "5"}, {.timeout_seconds = 0.1, .capture_output = false});
    run_process({"dz-no-such-program-anywhere"});
    common::run_process_lines({"sh", "-c", "echo a; echo b"}, [](const std::string&) {});
    EXPECT_EQ(open_descriptors(), fds_before);
    EXPECT_EQ(children_of_this_process(), children_before);
}

TEST(RunProcess, ChildGetsOnlyTheStandardDescriptors) {
    // A descriptor this process opened without close-on-exec (as a library might) stays here.
    int leaky = ::open("/dev/null", O_RDONLY);
    // The number is at least 3, past the standard three, so finding it in the child would prove it
    // was inherited.
    ASSERT_GE(leaky, 3);
    // test -e exits 1 when the path is missing, and inside the child /proc/self/fd lists the
    // child's own descriptors, so exit code 1 shows the descriptor was not passed on.
    auto run = run_process({"test", "-e", "/proc/self/fd/" + std::to_string(leaky)});
    ::close(leaky);
    EXPECT_EQ(run.exit_code, 1);
}

TEST(RunProcess, ChildStartsWithDefaultSignalHandling) {
    // This process ignores SIGPIPE (a server commonly does); the child must not inherit that.
    struct sigaction ignore{}, previous{};
    // previous keeps the earlier handling so it can be put back right after the run.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    auto run = run_process({"sh", "-c", "grep SigIgn /proc/self/status"});
    ::sigaction(SIGPIPE, &previous, nullptr);
    // SIGPIPE is signal 13: bit 12 of the ignored mask.
    auto mask = std::stoull(run.out.substr(run.out.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << 12), 0u) << run.out;
}

TEST(RunProcessLines, DeliversEachLineAsItArrives) {
    std::vector<std::string> lines;
    // Lines are split on "\n" with a trailing "\r" dropped, an empty line is kept, and a last line
    // without a newline is still delivered. Delivered lines do not also land in run.out, while
    // standard error is still collected.
    auto run = common::run_process_lines({"sh", "-c", "printf 'one\\r\\ntwo\\n\\nlast'; printf problem >&2"},
                                          [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "last"}));
    EXPECT_EQ(run.err, "problem");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exit_code, 0);
}

TEST(RunProcessLines, TimeOutStillApplies) {
    std::vector<std::string> lines;
    // The run is cut short after 0.5 seconds, yet the line printed before that still arrives.
    auto run = common::run_process_lines({"sh", "-c", "echo first; sleep 60"},
                                          [&](const std::string& line) { lines.push_back(line); },
                                          {.timeout_seconds = 0.5});
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(lines, std::vector<std::string>{"first"});
}

// Reads an OutputStream to its end (10 seconds at most); what it gave.
std::string read_all(common::OutputStream& stream) {
    // The 10 second cap keeps a stream that never ends from hanging the test.
    std::string text;
    char buffer[4096];
    for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
        std::size_t got = 0;
        // A Waiting result sets got to 0, so appending it adds nothing; only Ended stops the loop.
        auto read = stream.read_some(buffer, sizeof buffer, 100, got);
        if (read == common::OutputStream::Read::Ended) break;
        text.append(buffer, got);
    }
    return text;
}

TEST(OutputStream, HandsOutTheOutputAsItComesThenEnds) {
    // The 0.3 second pause splits the output into two pieces, so the first can be read while the
    // program is still running.
    auto stream = common::OutputStream::start({"sh", "-c", "printf first; sleep 0.3; printf second; echo err >&2"});
    ASSERT_TRUE(stream);
    char buffer[64];
    std::size_t got = 0;
    EXPECT_EQ(stream->read_some(buffer, sizeof buffer, 5000, got), common::OutputStream::Read::Data);
    EXPECT_EQ(std::string(buffer, got), "first") << "the first piece arrives before the program ends";
    // A short wait with nothing new returns Waiting with got at 0, which tells a pause apart from
    // the end.
    EXPECT_EQ(stream->read_some(buffer, sizeof buffer, 10, got), common::OutputStream::Read::Waiting);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(read_all(*stream), "second") << "standard error is not mixed in";
    // A program that cannot start yields an empty result instead of a stream.
    EXPECT_FALSE(common::OutputStream::start({"/no/such/program"}));
}

TEST(OutputStream, StopFromAnotherThreadAndDestructionEndTheChildAndWhatItStarted) {
    dz::test::TempDir dir;
    const auto grandchild_file = dir / "grandchild";
    // The loop prints forever, so the stream ends only when the child is killed, either by stop or
    // by destruction.
    const std::string script = "sleep 60 & echo $! > '" + grandchild_file.string() + "'; while :; do echo tick; sleep 0.05; done";
    // Each pass tests one way of ending: true calls stop from another thread before destroying the
    // stream, false only destroys it.
    for (bool by_stop : {true, false}) {
        fs::remove(grandchild_file);
        const auto before = children_of_this_process();
        auto stream = common::OutputStream::start({"sh", "-c", script});
        ASSERT_TRUE(stream);
        const int pid = stream->pid();
        // Waits for the pid file so the grandchild is known to be running before the stream is
        // ended.
        ASSERT_TRUE(eventually([&] { return fs::exists(grandchild_file) && read_pid(grandchild_file) > 0; }));
        const int grandchild = read_pid(grandchild_file);
        if (by_stop) {
            // stop runs on a separate thread and is joined at once, so it has to work from a
            // thread other than the reader's.
            std::thread([&] { stream->stop(); }).join();
            EXPECT_TRUE(stream->stopped());
            auto start = Clock::now();
            read_all(*stream);
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the output closes with the child";
            // A killed process closes its files a moment before it shows as ended.
            EXPECT_TRUE(eventually([&] { return ended(pid); }));
        }
        // Destroying the stream has to end the child if it still runs and reap it.
        stream.reset();
        EXPECT_EQ(children_of_this_process(), before) << "reaped on destruction, not even a zombie is left";
        EXPECT_TRUE(eventually([&] { return ended(grandchild); })) << (by_stop ? "stop" : "destruction");
    }
}

TEST(SpawnDetached, StartsInItsOwnSessionAndIsReaped) {
    dz::test::TempDir dir;
    const auto info = dir / "info";
    // The program reports its pid and session, then ends at once.
    ASSERT_TRUE(common::spawn_detached(
        {"sh", "-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > '" + info.string() + ".part'; mv '" +
                         info.string() + ".part' '" + info.string() + "'"}));
    ASSERT_TRUE(eventually([&] { return fs::exists(info); }));
    std::istringstream fields(dz::test::read_file(info));
    int pid = 0, session = 0;
    fields >> pid >> session;
    EXPECT_EQ(session, pid);
    // Nobody waits for it, yet it does not stay behind as a zombie of this process.
    EXPECT_TRUE(eventually([&] { return children_of_this_process().count(pid) == 0; }));

    // An unknown program and an empty argument list both report false.
    EXPECT_FALSE(common::spawn_detached({"dz-no-such-program-anywhere"}));
    EXPECT_FALSE(common::spawn_detached({}));
}

TEST(FindOnPath, FindsExecutablesOnly) {
    dz::test::TempDir dir;
    dz::test::write_file(dir / "first" / "tool", "#!/bin/sh\n");
    dz::test::write_file(dir / "second" / "tool", "#!/bin/sh\n");
    // owner_all gives read, write and execute to the owner only.
    fs::permissions(dir / "second" / "tool", fs::perms::owner_all);
    // "first/tool" is not executable (running as root would bypass only the read and write bits).
    fs::permissions(dir / "first" / "tool", fs::perms::owner_read | fs::perms::owner_write);
    // PATH is saved and restored by hand, and every lookup runs before it is restored.
    const std::string saved = common::env("PATH").value_or("");
    ::setenv("PATH", ((dir / "first").string() + ":" + (dir / "second").string()).c_str(), 1);
    auto found = common::find_on_path("tool");
    auto missing = common::find_on_path("dz-no-such-program-anywhere");
    // A name containing a slash yields nothing here.
    auto with_slash = common::find_on_path("second/tool");
    ::setenv("PATH", saved.c_str(), 1);
    // The tool in the first PATH folder cannot be executed, so the search goes on and picks the
    // second folder's copy.
    EXPECT_EQ(found, (dir / "second" / "tool").string());
    EXPECT_FALSE(missing);
    EXPECT_FALSE(with_slash);
}

TEST(PathCandidates, FollowTheSystemsSearchRules) {
    using common::Os;
    struct Case {
        const char* program;
        const char* search_path;
        Os os;
        std::vector<std::string> expected;
    };
    // On Linux an empty PATH entry becomes "./" and a trailing separator is not doubled. On
    // Windows entries split on ';', and each folder is tried with .COM, .EXE, .BAT and .CMD in
    // that order.
    for (const auto& c : std::initializer_list<Case>{
             {"ffmpeg", "/usr/bin::/opt/x/", Os::Linux, {"/usr/bin/ffmpeg", "./ffmpeg", "/opt/x/ffmpeg"}},
             {"ffmpeg", "/a:/b", Os::MacOS, {"/a/ffmpeg", "/b/ffmpeg"}},
             {"ffmpeg", "C:\\bin;D:\\tools\\", Os::Windows,
              {"C:\\bin\\ffmpeg.COM", "C:\\bin\\ffmpeg.EXE", "C:\\bin\\ffmpeg.BAT", "C:\\bin\\ffmpeg.CMD",
               "D:\\tools\\ffmpeg.COM", "D:\\tools\\ffmpeg.EXE", "D:\\tools\\ffmpeg.BAT", "D:\\tools\\ffmpeg.CMD"}},
             // A name that already carries one of the suffixes is tried as it is.
             {"ffmpeg.exe", "C:\\bin", Os::Windows, {"C:\\bin\\ffmpeg.exe"}},
         })
        EXPECT_EQ(common::path_candidates(c.program, c.search_path, c.os), c.expected) << c.search_path;
}

TEST(NoWindowFlag, OnlyWindowsGetsOne) {
    // Only Windows gets a nonzero flag; Linux and macOS get 0.
    EXPECT_EQ(common::no_window_flag(common::Os::Windows), 134217728ul);
    EXPECT_EQ(common::no_window_flag(common::Os::Linux), 0ul);
    EXPECT_EQ(common::no_window_flag(common::Os::MacOS), 0ul);
}

}  // namespace
