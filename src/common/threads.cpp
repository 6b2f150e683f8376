/*
 * Starts a task on a thread detached at once, never joined.
 */
#include "common/threads.hpp"

#include <thread>

namespace common {

void start_detached_thread(std::function<void()> task) { std::thread(std::move(task)).detach(); }

}  // namespace common
