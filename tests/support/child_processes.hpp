// The processes this test process started, as /proc shows them: how tests prove that a child
// was killed and reaped.
#pragma once

#include <string>
#include <vector>

namespace dz::test {

struct ChildProcess {
    int pid = 0;
    char state = '?';     // 'Z' for a child that ended and was not yet reaped
    std::string cmdline;  // its arguments, each ended by a NUL
};

std::vector<ChildProcess> child_processes();

}  // namespace dz::test
