#include "tests/support/watchdog.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zp_test {

int run_with_abort_after(std::function<int()> const& run, std::function<void()> const& abort,
                         std::chrono::milliseconds limit) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watch([&] {
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, limit, [&] { return done; })) abort();
  });
  const int status = run();
  {
    // Notified under the mutex, so the thread checker sees the hand-off.
    std::lock_guard<std::mutex> l(m);
    done = true;
    cv.notify_one();
  }
  watch.join();
  return status;
}

}  // namespace zp_test
