#include "backend/transport/message_dispatch.h"

#include <gtest/gtest.h>

#include "tests/support/ormand_log_capture.h"

namespace {

int g_starts = 0;
bool g_initialized = false;

bool start() {
  ++g_starts;
  return g_initialized;
}

// Every message first has the provider started; one that finds no Bundle is refused.
TEST(MessageDispatch, ProviderStartsBeforeEveryMessage) {
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(TransportDspCallBack(0, nullptr, 0, nullptr, 0, nullptr, 0), 1000u);  // no provider in this image
  setProviderStart(&start);
  g_initialized = false;
  EXPECT_EQ(TransportDspCallBack(0, nullptr, 0, nullptr, 0, nullptr, 0), 1100u);
  EXPECT_TRUE(log.contains(" <E> Provider initialization failed on skel\n"));
  g_initialized = true;
  EXPECT_EQ(TransportDspCallBack(0, nullptr, 0, nullptr, 0, nullptr, 0), 1000u);
  EXPECT_EQ(g_starts, 2);
  setProviderStart(nullptr);
}

}  // namespace
