// Starting work on threads of its own. The starter is a value so that tests can hand in one that
// fails, as the system does when it cannot make another thread.
#pragma once

#include <functional>

namespace common {

// Runs `task` on a new thread that does not keep the process alive; throws (std::system_error)
// when no thread can be made.
using ThreadStarter = std::function<void(std::function<void()> task)>;
void start_detached_thread(std::function<void()> task);

}  // namespace common
