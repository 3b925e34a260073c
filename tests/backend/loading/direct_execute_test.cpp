// Direct execution of a loaded graph for callers in the backend's process:
// the interface tensors as core records, outputs of one and two batch
// sequences, the refusals, and the profile events the run leaves at each level.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "backend/loading/direct_execute.h"
#include "backend/objects/pexil_graph.h"
#include "backend/objects/state_tables.h"
#include "backend/profiling/execute_profile_data.h"
#include "backend/profiling/profile_objects.h"
#include "backend/router/router.h"
#include "gpe_interface.h"
#include "tests/backend/loading/load_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace direct_execute_test {
namespace {

using namespace load_test;
using zelto::ZeltoTensor;
using zelto::pexil::ExecuteProfileData;
using zelto::pexil::ProfileObject;

constexpr uint64_t kContext = 61, kGraph = 4;
constexpr uint32_t kElems = 1 * 2 * 3 * 4;
constexpr uint32_t kOpSlots = 128;  // room for six 208-byte linting records

uint32_t word(const std::vector<uint8_t>& v, size_t at) {
  uint32_t x;
  std::memcpy(&x, v.data() + at, 4);
  return x;
}
uint64_t word64(const std::vector<uint8_t>& v, size_t at) {
  uint64_t x;
  std::memcpy(&x, v.data() + at, 8);
  return x;
}

ZeltoTensor tensorOf(uint32_t* dims, uint32_t rank, void* data, uint32_t bytes, uint32_t dataType = 0x0232) {
  ZeltoTensor t{};
  t.version = 2;
  t.dataType = dataType;
  t.rank = rank;
  t.dimensions = dims;
  t.clientBufData = data;
  t.clientBufDataSize = bytes;
  return t;
}

TEST(DirectRecords, ShapesSizesAndTypes) {
  uint32_t d2[] = {3, 5}, d4[] = {2, 3, 4, 5}, d6[] = {1, 2, 3, 4, 5, 6};
  uint8_t data[4];
  const ZeltoTensor tensors[] = {tensorOf(d2, 2, data, 60), tensorOf(d4, 4, data, 480, 0x0108),
                                 tensorOf(d6, 6, data, 721, 0x0164), tensorOf(nullptr, 0, data, 4)};
  std::vector<ormand_nn_tensordef> r;
  ASSERT_TRUE(zelto::pexil::makeDirectTensorRecords(tensors, 4, 2, r, "input"));
  ASSERT_EQ(r.size(), 4u);
  const std::vector<uint32_t> dims[] = {{1, 1, 3, 5}, {2, 3, 4, 5}, {1, 2, 3, 4, 5, 6}, {1, 1, 1, 1}};
  const uint32_t ranks[] = {4, 4, 6, 4}, sizes[] = {30, 240, 360, 2}, types[] = {4, 1, 0, 4};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::vector<uint32_t>(r[i].dims, r[i].dims + dims[i].size()), dims[i]) << i;
    for (size_t k = dims[i].size(); k < 8; ++k) EXPECT_EQ(r[i].dims[k], 0u) << i;
    EXPECT_EQ(r[i].rank, ranks[i]) << i;
    EXPECT_EQ(r[i].data, data) << i;
    EXPECT_EQ(r[i].dataLen, sizes[i]) << i;  // per sequence: integer division
    EXPECT_EQ(r[i].data_valid_len, 0u) << i;
    EXPECT_EQ(r[i].data_type, types[i]) << i;
  }
}

TEST(DirectRecords, RefusesWhatNoRecordCanHold) {
  uint32_t d9[] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  uint8_t data[4];
  ZeltoTensor handle = tensorOf(d9, 4, data, 4);
  handle.memType = 1;
  const ZeltoTensor cases[] = {handle, tensorOf(d9, 9, data, 4), tensorOf(nullptr, 3, data, 4)};
  for (const ZeltoTensor& t : cases) {
    zp_test::OrmandLogCapture log(5);
    std::vector<ormand_nn_tensordef> r;
    EXPECT_FALSE(zelto::pexil::makeDirectTensorRecords(&t, 1, 1, r, "output"));
    EXPECT_EQ(log.texts().size(), 1u);
  }
}

struct Aligned {
  explicit Aligned(size_t n) : bytes(n + 256, 0) {}
  float* data() {
    return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(bytes.data()) + 127) & ~uintptr_t{127});
  }
  std::vector<uint8_t> bytes;
};

class Direct : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(send(executeGraphMessage(kContext, kGraph, "direct")), 0u);
  }
  // The suite's graph goes with it: left loaded, it would keep its context id
  // (another suite's) and, after a run, the cached VTCM every later graph of
  // the process waits for.
  static void TearDownTestSuite() {
    EXPECT_EQ(zelto::pexil::destroyGraph(kGraph, kContext), 0u);
    bundle()->contextRegistry->remove(kContext);
  }

  // A direct run keeps the graph's VTCM cached, as the remote road does
  // until its release step: the test gives it back, as that step would.
  void TearDown() override {
    if (!loaded || loaded->envHandle == 0) return;
    auto* core = reinterpret_cast<OrmandNNGraph*>(uintptr_t{loaded->coreGraphHandle});
    EXPECT_EQ(gpe_cached_release_explicit(loaded->envHandle, core), 0);
  }

  void SetUp() override {
    loaded = zelto::pexil::getLoadedGraphTable().findFirst(kContext, kGraph);
    ASSERT_TRUE(loaded);
    graph = std::make_unique<zelto::pexil::object::PexilGraph>("direct", loaded->coreGraphHandle, 0);
  }

  // Runs S sequences of fresh inputs; the outputs are checked by the caller.
  uint64_t run(uint64_t sequences, ProfileObject* handle = nullptr, ExecuteProfileData* profile = nullptr,
               uint32_t level = 0, bool memoryHandle = false) {
    const uint32_t n = kElems * static_cast<uint32_t>(sequences ? sequences : 1);
    a = std::make_unique<Aligned>(4 * n);
    b = std::make_unique<Aligned>(4 * n);
    y = std::make_unique<Aligned>(4 * n);
    z = std::make_unique<Aligned>(4 * n);
    for (uint32_t i = 0; i < n; ++i) {
      a->data()[i] = 0.5f * float(i) - 3.0f;
      b->data()[i] = 1.25f * float(i % 7) + 0.75f;
      y->data()[i] = z->data()[i] = -1.0f;
    }
    const uint32_t bytes = 4 * n;
    ZeltoTensor in[] = {tensorOf(dims, 4, a->data(), bytes), tensorOf(dims, 4, b->data(), bytes)};
    ZeltoTensor out[] = {tensorOf(dims, 4, y->data(), bytes), tensorOf(dims, 4, z->data(), bytes)};
    if (memoryHandle) out[1].memType = 1;
    return router.executeGraphNonRpc(*graph, sequences, in, 2, out, 2, handle, profile, level,
                                     loaded->envHandle);
  }

  bool outputsComputed(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
      if (y->data()[i] != a->data()[i] + b->data()[i] || z->data()[i] != a->data()[i] * b->data()[i]) return false;
    return true;
  }
  bool outputsUntouched(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
      if (y->data()[i] != -1.0f || z->data()[i] != -1.0f) return false;
    return true;
  }

  uint32_t dims[4] = {1, 2, 3, 4};
  RouterOrmand router;
  std::shared_ptr<zelto::pexil::LoadedGraph> loaded;
  std::unique_ptr<zelto::pexil::object::PexilGraph> graph;
  std::unique_ptr<Aligned> a, b, y, z;
};

TEST_F(Direct, WithoutAProfileHandleTheExecutionResultIsReturned) {
  EXPECT_EQ(run(1), 0u);
  EXPECT_TRUE(outputsComputed(kElems));
}

TEST_F(Direct, TwoSequencesRunOnSuccessiveHalves) {
  EXPECT_EQ(run(2), 0u);
  EXPECT_TRUE(outputsComputed(2 * kElems));
}

TEST_F(Direct, RefusalsComeBeforeTheExecution) {
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(run(0), 1004u);
  EXPECT_TRUE(log.contains("no batch sequences"));
  EXPECT_TRUE(outputsUntouched(kElems));
  EXPECT_EQ(run(1, nullptr, nullptr, 0, true), 1004u);
  EXPECT_TRUE(log.contains("output tensor 1 names a memory handle"));
  EXPECT_TRUE(outputsUntouched(kElems));
}

// A registered profile handle at `level` and an execute record with N op slots.
struct Profiled {
  explicit Profiled(uint32_t level, uint32_t recordLevel) : record(1144 + 16 * kOpSlots, 0) {
    EXPECT_EQ(zelto::pexil::createProfile(&handle, 0, level), 0u);
    EXPECT_EQ(zelto::pexil::initExecuteProfileFlatData(record.data(), static_cast<uint32_t>(record.size()), kOpSlots, 0,
                                                       0),
              0u);
    EXPECT_EQ(zelto::pexil::setProfileFlatDataLevel(record.data(), recordLevel), 0u);
    std::memset(record.data() + 32, 0xff, 8);  // the execute-time slot
  }
  ~Profiled() { zelto::pexil::freeProfile(&handle); }
  uint64_t prepare(uint32_t& level) {
    return RouterOrmand::prepareExecuteProfiling(handle, &holder, record.data(), static_cast<uint32_t>(record.size()),
                                                 level);
  }
  ProfileObject* handle = nullptr;
  ExecuteProfileData holder;
  std::vector<uint8_t> record;
};

TEST_F(Direct, PerOpLevelsWriteOpRecordsAndTheExecuteTime) {
  for (uint32_t want : {2u, 7001u}) {
    Profiled p(want, want);
    uint32_t level = 0;
    ASSERT_EQ(p.prepare(level), 0u);
    ASSERT_EQ(level, want);
    zp_test::OrmandLogCapture log(5);
    ASSERT_EQ(run(1, p.handle, &p.holder, level), 0u) << want << ::testing::PrintToString(log.texts());
    EXPECT_TRUE(outputsComputed(kElems));
    EXPECT_NE(word64(p.record, 32), ~uint64_t{0}) << want;
    const uint32_t records = word(p.record, 16);
    EXPECT_GT(records, 0u) << want;
    EXPECT_LE(records, kOpSlots) << want;
  }
}

// A profiling step that fails after a good execution: 6006, and the outputs
// the execution wrote stay. A registered profile handle without the request's
// execute record: the basic level has nowhere to put the execute time (event
// 3004), the detailed level its per-op yield events.
TEST_F(Direct, AProfilingStepThatFailsAfterAGoodExecutionIs6006) {
  const struct {
    uint32_t level;
    const char* line;
  } cases[] = {
      {1, " <E> fail to set event value for execute accel time\n"},
      {2, " <E> Fail to set event value for yield events\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.level);
    Profiled p(c.level, c.level);
    uint32_t level = 0;
    ASSERT_EQ(p.prepare(level), 0u);
    zp_test::OrmandLogCapture log(1);
    EXPECT_EQ(run(1, p.handle, nullptr, level), 6006u);
    EXPECT_TRUE(log.contains(c.line)) << testing::PrintToString(log.texts());
    EXPECT_TRUE(outputsComputed(kElems));
    EXPECT_EQ(word64(p.record, 32), ~uint64_t{0}) << "no execute time after the failed step";
  }
}

TEST_F(Direct, OtherLevelsWriteOnlyTheRunEvents) {
  Profiled p(5, 1);
  uint32_t level = 0;
  ASSERT_EQ(p.prepare(level), 0u);
  EXPECT_EQ(level, 1u);  // level 5 is not a per-op level
  ASSERT_EQ(run(1, p.handle, &p.holder, 5), 0u);
  EXPECT_TRUE(outputsComputed(kElems));
  EXPECT_NE(word64(p.record, 32), ~uint64_t{0});
  EXPECT_EQ(word(p.record, 16), 0u);  // no op records
}

TEST(DirectProfiling, PrepareAndTheExecuteEvent) {
  uint32_t level = 9;
  ExecuteProfileData holder;
  EXPECT_EQ(RouterOrmand::prepareExecuteProfiling(nullptr, &holder, nullptr, 0, level), 0u);
  EXPECT_EQ(level, 1u);
  {
    Profiled p(7001, 7001);
    EXPECT_EQ(p.prepare(level), 0u);
    EXPECT_EQ(level, 7001u);
  }
  {
    Profiled p(2, 2);
    zp_test::OrmandLogCapture log(5);
    level = 9;
    EXPECT_EQ(RouterOrmand::prepareExecuteProfiling(p.handle, &p.holder, p.record.data(), 1144, level), 6000u);
    EXPECT_EQ(level, 1u);
    EXPECT_TRUE(log.contains(" <E> Fail to set profile pointer\n"));
    // The execute record has no slot for event 8001.
    ASSERT_EQ(p.prepare(level), 0u);
    EXPECT_EQ(RouterOrmand::recordExecuteEvent(&p.holder, 5), 6006u);
  }
}

TEST(DirectProfiling, InfoLogIsEmptyOnThisTarget) {
  EXPECT_TRUE(RouterOrmand::getInfoLog(nullptr, 0).empty());
}

}  // namespace
}  // namespace direct_execute_test
