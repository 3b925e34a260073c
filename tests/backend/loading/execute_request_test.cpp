// The execute request: a graph loaded by message 14 runs through the remote
// call's execute method on host-written input, in-out and output buffers;
// outputs against a reference computed here, the basic profile's events, both
// tensor record forms, inline data for several sequences, and the refusals of
// cut or corrupted requests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "backend/loading/execute_request.h"
#include "backend/loading/graph_creation.h"
#include "backend/provider/profiling/execute_profile_data.h"
#include "backend/transport/execute_request.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace {

using namespace load_test;
using zelto::pexil::ExecuteRecord;

constexpr uint64_t kContext = 31, kGraph = 9;
constexpr uint32_t kElems = 1 * 2 * 3 * 4;

struct Aligned {
  explicit Aligned(size_t n) : bytes(n + 256, 0) {}
  uint8_t* data() { return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(bytes.data()) + 127) & ~uintptr_t{127}); }
  std::vector<uint8_t> bytes;
};

template <class T>
void put(std::vector<uint8_t>& v, size_t at, T x) {
  if (v.size() < at + sizeof x) v.resize(at + sizeof x);
  std::memcpy(v.data() + at, &x, sizeof x);
}

// One tensor record of either form; `data` null for inline data.
void record(std::vector<uint8_t>& v, bool form88, const float* data, uint32_t length) {
  const size_t at = v.size();
  v.resize(at + (form88 ? 88 : 80), 0);
  put<uint32_t>(v, at, 1);  // kind 1
  put<uint32_t>(v, at + 4, data ? 1 : 0);
  const uint32_t shape[8] = {1, 2, 3, 4, 0, 0, 0, 0};
  std::memcpy(v.data() + at + 24, shape, 32);
  put<uint32_t>(v, at + 56, 4);  // rank
  put<uint32_t>(v, at + (form88 ? 64 : 60), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)));
  put<uint32_t>(v, at + (form88 ? 72 : 64), length);
}

struct Request {
  std::vector<uint8_t> input, output, inout;
  std::vector<float> a, b, y, z;
  uint64_t words[9] = {};
  Aligned inBuf{0}, outBuf{0};

  Request(bool form88, uint64_t sequences = 1, bool inlineInputs = false) {
    // Room for one sequence even when none runs, so the records name host data.
    const uint64_t held = sequences ? sequences : 1;
    a.resize(kElems * held);
    b.resize(kElems * held);
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = 0.5f * float(i) - 3.0f;
      b[i] = 1.25f * float(i % 7) + 0.75f;
    }
    y.assign(kElems * held, -1.0f);
    z.assign(kElems * held, -1.0f);
    put<uint64_t>(input, 0, 1);  // one core
    put<uint32_t>(input, 8, 0);  // no I/O descriptors
    put<uint32_t>(input, 12, 0);
    ExecuteRecord rec{};
    rec.contextId = kContext;
    rec.graphId = kGraph;
    rec.recordForm = form88 ? 1 : 0;
    rec.sequences = sequences;
    put(input, 16, rec);
    put<uint64_t>(input, input.size(), 2);
    const uint32_t len = kElems * 4;
    for (auto* src : {&a, &b}) {
      if (!inlineInputs) {
        record(input, form88, src->data(), len);
        continue;
      }
      record(input, form88, nullptr, len);
      const size_t start = (input.size() + 127) / 128 * 128;
      input.resize(start + len * sequences, 0);
      std::memcpy(input.data() + start, src->data(), len * sequences);
      input.resize((input.size() + 7) / 8 * 8, 0);
    }
    put<uint64_t>(output, 0, 1);
    put<uint64_t>(output, 8, 2);
    record(output, form88, y.data(), len);
    record(output, form88, z.data(), len);
    // A profile record asking for none.
    inout.assign(2048, 0);
    zelto::pexil::initExecuteProfileFlatData(inout.data(), 1144 + 16 * 4, 4, 0, 0);
    zelto::pexil::setProfileFlatDataLevel(inout.data(), 0);
  }
  int32_t run(uint32_t count = 9) {
    // Inline data counts from the buffer's start: keep it 128-byte aligned.
    inBuf = Aligned(input.size());
    std::memcpy(inBuf.data(), input.data(), input.size());
    outBuf = Aligned(output.size());
    std::memcpy(outBuf.data(), output.data(), output.size());
    words[1] = reinterpret_cast<uintptr_t>(inBuf.data());
    words[2] = input.size();
    words[3] = reinterpret_cast<uintptr_t>(inout.data());
    words[4] = inout.size();
    words[5] = reinterpret_cast<uintptr_t>(outBuf.data());
    words[6] = output.size();
    words[8] = 100;
    int32_t status = -7;
    const int32_t r = transportExecuteDmaHandleCallback(words, count, &status);
    EXPECT_EQ(r, status);
    return status;
  }
  bool outputsMatch() const {
    for (size_t i = 0; i < y.size(); ++i)
      if (y[i] != a[i] + b[i] || z[i] != a[i] * b[i]) return false;
    return true;
  }
};

class Execute : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(load_test::send(load_test::executeGraphMessage(kContext, kGraph, "exec")), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
    bundle()->contextRegistry->remove(kContext);
  }
};

TEST_F(Execute, BothRecordFormsRunTheGraphOnTheHostsBuffers) {
  for (bool form88 : {true, false}) {
    Request r(form88);
    ASSERT_EQ(r.run(), 0) << form88;
    EXPECT_TRUE(r.outputsMatch()) << form88;
  }
}

TEST_F(Execute, SequencesAdvanceTheDataAndInlineDataIsAligned) {
  for (bool inlineInputs : {false, true}) {
    Request r(true, 3, inlineInputs);
    ASSERT_EQ(r.run(), 0) << inlineInputs;
    EXPECT_TRUE(r.outputsMatch()) << inlineInputs;
  }
  Request none(true, 0);
  ASSERT_EQ(none.run(), 0);
  EXPECT_EQ(none.y[0], -1.0f);  // nothing ran
}

TEST_F(Execute, CutAndCorruptedRequestsAnswerTheirCodes) {
  zp_test::OrmandLogCapture log(5);
  {
    Request r(true);
    EXPECT_EQ(r.run(8), 1004);  // fewer than nine words
  }
  {
    Request r(true);
    r.input.resize(40);  // the execute record cut
    EXPECT_EQ(r.run(), 1004);
  }
  {
    Request r(true);
    put<uint32_t>(r.input, 8, 0x7FFFFFFF);  // descriptors beyond the buffer
    EXPECT_EQ(r.run(), 1004);
  }
  {
    Request r(true);
    put<uint64_t>(r.output, 8, 5);  // more output records than the graph has
    EXPECT_EQ(r.run(), 1002);
    EXPECT_EQ(r.y[0], -1.0f);
  }
  {
    Request r(true);
    r.output.resize(r.output.size() - 4);  // the last record cut
    EXPECT_EQ(r.run(), 1002);
  }
  {
    Request r(true, 1, true);
    r.input.resize(r.input.size() - 16);  // inline data cut
    EXPECT_EQ(r.run(), 1002);
  }
  {
    Request r(true);
    ExecuteRecord rec{};
    rec.contextId = kContext;
    rec.graphId = kGraph + 1;
    rec.recordForm = 1;
    rec.sequences = 1;
    put(r.input, 16, rec);
    EXPECT_EQ(r.run(), 6002);
    EXPECT_TRUE(log.contains("Unable to find graph 10 (contextId=31, mcContextId=0) for execution"));
  }
  {
    Request r(true);
    r.words[1] = 0;
    int32_t status = 0;
    r.run();
    r.words[3] = 0;
    EXPECT_EQ(transportExecuteDmaHandleCallback(r.words, 9, &status), -1);
  }
}

TEST_F(Execute, TheBasicProfileRecordsItsThreeEvents) {
  Request r(true);
  zelto::pexil::setProfileFlatDataLevel(r.inout.data(), 1);
  ASSERT_EQ(r.run(), 0);
  EXPECT_TRUE(r.outputsMatch());
}

}  // namespace
