#pragma once
// Runs a call that a damaged input can keep waiting forever (a graph whose
// main list waits on a checkpoint nothing counts down) and, as a host would,
// asks for an abort when it has not returned within the limit.
#include <chrono>
#include <functional>

namespace zp_test {

// run()'s result; abort() is called at most once, from another thread, while
// run() has not returned after `limit`.
int run_with_abort_after(std::function<int()> const& run, std::function<void()> const& abort,
                         std::chrono::milliseconds limit);

}  // namespace zp_test
