// Host threads calling the skeleton at once: configuration switching the CRC
// words on and off while run calls with right and wrong CRC words go on.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/test_debug.h"
#include "tests/support/skel_client.h"

namespace skel_threads_test {
namespace {

using zp_test::Marshalled;
using zp_test::SkelClient;

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define ZP_UNDER_VALGRIND (RUNNING_ON_VALGRIND != 0)
#else
#define ZP_UNDER_VALGRIND false
#endif

TEST(SkelThreads, EightThreadsCallConfigAndRunTogether) {
  static SkelClient* client = new SkelClient;  // stays loaded, as in a host process
  static bool loaded = client->load(ZP_SKEL_PATH) == 0;
  ASSERT_TRUE(loaded);
  const int rounds = ZP_UNDER_VALGRIND ? 20 : 400;
  std::atomic<int> unexpected{0}, crcRefused{0}, handled{0};
  zp_platform::debug_capture_begin();  // the refusals log
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> inout(48, static_cast<uint8_t>(t)), output(32, 0);
      for (int i = 0; i < rounds; ++i) {
        if (t % 2 == 0) {
          std::vector<uint8_t> msg = {1, 0, 0, 0, static_cast<uint8_t>((i + t / 2) % 2)};
          Marshalled m = client->configCall(&msg, nullptr, 0);
          auto r = client->send(m);
          if (r.rc != 0 || r.status != 0) ++unexpected;
        } else {
          Marshalled m = client->runCall({8, 0, 0, 0, 200, 0, 0, 0}, inout.data(), 48, 48, output.data(), 0, 32);
          if (i % 3 == 0) m.setIn32(20, 0xBAD);
          auto r = client->send(m);
          if (r.rc != 0) ++unexpected;
          if (r.status == 12) {
            ++crcRefused;
            if (i % 3 != 0) ++unexpected;  // a right crcTx is never refused
          } else if (r.status == 1000) {
            ++handled;
          } else {
            ++unexpected;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  zp_platform::debug_capture_end();
  std::vector<uint8_t> on = {1, 0, 0, 0, 1};
  Marshalled restore = client->configCall(&on, nullptr, 0);
  EXPECT_EQ(client->send(restore).status, 0u);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(crcRefused.load() + handled.load(), 4 * rounds);
}

}  // namespace
}  // namespace skel_threads_test
