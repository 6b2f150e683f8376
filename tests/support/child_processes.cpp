/*
 * Lists this process's direct children by reading the stat line of every /proc entry and keeping
 * those whose parent pid is ours. Each one comes with its one-letter state and raw command line,
 * so a test can see a child that is still running, one that ended but was not reaped ('Z'), or one
 * that is gone.
 */
#include "support/child_processes.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace dz::test {

std::vector<ChildProcess> child_processes() {
    namespace fs = std::filesystem;
    std::vector<ChildProcess> children;
    const std::string me = std::to_string(::getpid());
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the name may hold blanks, so read after its closing ")".
        auto close = line.rfind(')');
        // The state follows ") ", so close + 2 must still lie within the line; a shorter or
        // cut-off line is skipped.
        if (close == std::string::npos || close + 2 > line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid != me || state.empty()) continue;
        std::ifstream cmdline_file(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
        children.push_back({std::stoi(entry.path().filename().string()), state[0], std::move(cmdline)});
    }
    return children;
}

}  // namespace dz::test
