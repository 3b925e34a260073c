// Serialized graphs whose tensors cannot be held are refused through the
// interface, with the real runtime allocator and its pools: shapes whose
// storage size or element count passes 32 bits (however the 64-bit product
// would wrap), and block references that start past the end of their pool.
// The registry is left as it was; the sanitizer build checks that nothing is
// read or written outside the blob on the way.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/graph/graph_registry.h"
#include "tests/engine/api/api_fixture.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/tensor_writer.h"

namespace api_test {
namespace load_refusal_test {
namespace {

using zp_test::BlockRef;
using zp_test::GraphWriter;
using zp_test::SampleGraph;
using zp_test::ShapeDim;

constexpr uint32_t k2_30 = 1u << 30;
constexpr uint32_t k2_31 = 1u << 31;
constexpr uint32_t kDdrPool = 2;
constexpr uint32_t kId = 0x4321;

struct TensorCase {
  std::string name;
  std::string code;
  bool quantized;  // the record carries an interface object first
  bool blocked;    // storage is a block table (one reference per block given)
  std::vector<ShapeDim> dims;
  std::vector<BlockRef> storage;
};

// The sample over tensors of 8 KiB: a DDR pool of 32 KiB, room for a few blocks.
SampleGraph sample() {
  SampleGraph g;
  g.dims = {4, 16, 32};
  return g;
}

SampleGraph with_tensor(TensorCase const& c) {
  SampleGraph g = sample();
  g.const_tensor = [c](GraphWriter& w) {
    w.tensor_record(c.code);
    if (c.quantized) zp_test::write_interface(w, 0, 1.0f);
    zp_test::write_shape(w, c.dims);
    if (c.blocked) {
      // The allocator's block list (a pool select per block), then the word
      // the reader skips.
      zp_test::BlockList list;
      for (BlockRef const& r : c.storage) list.long_select(r.pool, r.offset);
      w.words(list.words()).word(0);
    } else {
      zp_test::block_ref_plain(w, c.storage.at(0));
    }
  };
  return g;
}

class LoadRefusal : public ApiTest {
 protected:
  // Loads the case with an explicit id and with an automatic one: both are
  // refused with a status and no graph; the explicit id is left unknown to
  // the registry, the automatic one stays reserved (and nothing more).
  void expect_refused(TensorCase const& c) {
    SCOPED_TRACE(c.name);
    zp_test::LogCapture log;
    const size_t before = trisk::graph_registry_size();
    OrmandNNGraph* h = reinterpret_cast<OrmandNNGraph*>(uintptr_t{0x5a5a5a50});
    EXPECT_NE(load(with_tensor(c), &h, {}, {}, kId), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(trisk::graph_registry_size(), before);
    EXPECT_FALSE(trisk::graph_registry_contains(kId));

    h = reinterpret_cast<OrmandNNGraph*>(uintptr_t{0x5a5a5a50});
    const unsigned next = trisk::graph_registry_get_avail_id(0);
    EXPECT_NE(load(with_tensor(c), &h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(trisk::graph_registry_size(), before + 1);
    EXPECT_TRUE(trisk::graph_registry_contains(next + 1)) << "the id the load took stays reserved";
    EXPECT_EQ(trisk::graph_registry_find_graph(next + 1), nullptr);
    trisk::graph_registry_delete_graph(next + 1);
  }
};

// The same tensors, small enough: the sample with them loads and runs.
TEST_F(LoadRefusal, TheTensorsOfTheCasesLoadWhenTheyFit) {
  const std::vector<TensorCase> fits = {
      {"flat 32-bit", "ff", false, false, {{1}, {2}, {3}, {4}}, {{kDdrPool, 0}}},
      {"flat 64-bit", "fl", false, false, {{1}, {2}, {3}, {4}}, {{kDdrPool, 0}}},
      {"flat 5-D", "f5f", false, false, {{1}, {2}, {3}, {4}, {2}}, {{kDdrPool, 0}}},
      {"flat 6-D", "f6i", false, false, {{1}, {2}, {1}, {3}, {2}, {2}}, {{kDdrPool, 0}}},
      {"crouton 32-bit", "ci", false, true, {{1}, {8}, {2}, {32}}, {{kDdrPool, 0}}},
      {"deep crouton", "a;4H", true, true, {{1}, {1}, {4}, {32}}, {{kDdrPool, 0}}},
      {"the last byte of the pool", "fi", false, false, {{1}, {1}, {1}, {1}},
       {{kDdrPool, zp_test::sample_ddr_pool_bytes(sample()) - 4}}},
  };
  for (auto const& c : fits) {
    SCOPED_TRACE(c.name);
    OrmandNNGraph* h = nullptr;
    ASSERT_EQ(load(with_tensor(c), &h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ormand_nn_delete(env, h), 0);
  }
}

// Storage sizes whose 64-bit product of element size and max dims wraps to
// 0 (or a small value), and sizes that merely pass 4 GiB.
TEST_F(LoadRefusal, ShapesWhoseStorageOverflowsAreRefused) {
  const std::vector<TensorCase> cases = {
      {"Flat_32 2^31 x 2^31: 2^64 bytes", "ff", false, false, {{1}, {1}, {k2_31}, {k2_31}}, {{kDdrPool, 0}}},
      {"Flat_32 2^31 x 2^31 leading", "ff", false, false, {{k2_31}, {k2_31}, {1}, {1}}, {{kDdrPool, 0}}},
      {"Flat_64 2^31 x 2^30: 2^64 bytes", "fl", false, false, {{1}, {k2_31}, {k2_30}, {1}}, {{kDdrPool, 0}}},
      {"Flat_64 2^32-1 x 2^32-1", "fl", false, false, {{1}, {0xFFFFFFFFu}, {0xFFFFFFFFu}, {1}}, {{kDdrPool, 0}}},
      {"Flat_32 2^30 x 4: 2^32 bytes", "ff", false, false, {{1}, {1}, {k2_30}, {4}}, {{kDdrPool, 0}}},
      {"Flat5D_32 2^31 x 2^31", "f5f", false, false, {{1}, {k2_31}, {k2_31}, {1}, {1}}, {{kDdrPool, 0}}},
      {"Flat5D_32 2^16 x 2^16 x 2^16 x 2^14: 2^64 bytes", "f5f", false, false,
       {{1u << 16}, {1u << 16}, {1u << 16}, {1u << 14}, {1}}, {{kDdrPool, 0}}},
      {"Flat6D_32 2^16 x 2^16 x 2^16 x 2^14", "f6i", false, false,
       {{1}, {1u << 16}, {1u << 16}, {1}, {1u << 16}, {1u << 14}}, {{kDdrPool, 0}}},
      {"Flat6D_32 2^31 x 2^31 x 2^2", "f6i", false, false, {{k2_31}, {1}, {k2_31}, {1}, {1}, {4}}, {{kDdrPool, 0}}},
      {"Crouton_32 2^31 rows, columns and batches", "ci", false, true, {{k2_31}, {k2_31}, {k2_31}, {32}},
       {{kDdrPool, 0}}},
      {"Crouton_32 2^32 bytes in 2^21 blocks", "ci", false, true, {{1u << 14}, {1u << 10}, {2}, {32}},
       {{kDdrPool, 0}}},
      {"deep crouton 2^31 columns, depth 2^31", "a;4H", true, true, {{1}, {1}, {k2_31}, {k2_31}}, {{kDdrPool, 0}}},
      {"deep crouton 2^32 - 32 deep, 2^30 batches", "a;4H", true, true, {{k2_30}, {1}, {4}, {0xFFFFFFE0u}},
       {{kDdrPool, 0}}},
  };
  for (auto const& c : cases) expect_refused(c);
}

// A reference whose offset is at or past the end of its pool used to map to
// null ("bad offset") and load.
TEST_F(LoadRefusal, BlockReferencesPastTheirPoolAreRefused) {
  const uint32_t pool = zp_test::sample_ddr_pool_bytes(sample());
  const std::vector<TensorCase> cases = {
      {"at the pool's end", "fi", false, false, {{1}, {1}, {1}, {1}}, {{kDdrPool, pool}}},
      {"a pool's length past it", "fi", false, false, {{1}, {1}, {1}, {1}}, {{kDdrPool, 2 * pool}}},
      {"offset 2^31", "fi", false, false, {{1}, {1}, {1}, {1}}, {{kDdrPool, k2_31}}},
      {"offset 2^32 - 1", "fi", false, false, {{1}, {1}, {1}, {1}}, {{kDdrPool, 0xFFFFFFFFu}}},
      {"an empty tensor past the end", "ff", false, false, {{0}, {1}, {1}, {1}}, {{kDdrPool, pool + 256}}},
      {"overhanging the end", "ff", false, false, {{1}, {1}, {1}, {2}}, {{kDdrPool, pool - 4}}},
      {"a crouton block past the end", "ci", false, true, {{1}, {8}, {2}, {32}}, {{kDdrPool, pool}}},
  };
  for (auto const& c : cases) expect_refused(c);
}

// Pool 0 is the null reference: the sum's storage named it (with any
// offset) and the graph loaded; the add's kernel then stored through null.
// The loader refuses such a tensor, once for every op; the next sound graph
// loads and runs.
TEST_F(LoadRefusal, AnOpTensorWithoutStorageIsRefused) {
  for (uint32_t offset : {0u, 256u, k2_31, 0xFFFFFF00u}) {
    SCOPED_TRACE(offset);
    SampleGraph g = sample();
    g.sum_pool = 0;
    g.sum_offset = offset;
    zp_test::LogCapture log;
    OrmandNNGraph* h = reinterpret_cast<OrmandNNGraph*>(uintptr_t{0x5a5a5a50});
    EXPECT_NE(load(g, &h, {}, {}, kId), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(trisk::graph_registry_contains(kId));
    EXPECT_TRUE(log.contains("op 6 of run list 0: its output 0 has no storage")) << [&] {
      std::string all;
      for (auto const& m : log.messages()) all += m.text;
      return all;
    }();
  }
  // An unread constant without storage is no op's operand: it loads.
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(with_tensor({"unread", "ff", false, false, {{1}, {2}, {3}, {4}}, {{0, 0}}}), &h), 0);
  EXPECT_EQ(ormand_nn_delete(env, h), 0);
  h = nullptr;
  ASSERT_EQ(load(sample(), &h), 0);
  const uint32_t n = zp_test::sample_tensor_bytes(sample()) / 4;
  std::vector<float> a(n, 1.5f), b(n, -0.25f), y(n, 0), z(n, 0);
  auto rec = [](std::vector<float>& v) {
    ormand_nn_tensordef t{};
    t.rank = 4;
    t.data = v.data();
    t.dataLen = static_cast<uint32_t>(v.size() * 4);
    return t;
  };
  ormand_nn_tensordef in[2] = {rec(a), rec(b)}, out[2] = {rec(y), rec(z)};
  ASSERT_EQ(ormand_nn_execute(env, h, in, 2, out, 2), 0);
  EXPECT_EQ(y, std::vector<float>(n, 1.25f));
  EXPECT_EQ(z, std::vector<float>(n, -0.375f));
  EXPECT_EQ(ormand_nn_delete(env, h), 0);
}

// The sample graph's DDR pool size word set past what the process heap
// holds: the load answers its error status with no graph, and the
// sample as written loads and runs afterwards.
TEST_F(LoadRefusal, APoolPastTheHeapIsRefusedAndTheNextLoadRuns) {
  std::vector<uint8_t> bytes = zp_test::write_sample_graph();
  // The allocator section's pool records: VTCM {4096, 2048, 1}, DDR {size, 256, 0}.
  const uint32_t ddr = zp_test::sample_ddr_pool_bytes({});
  const uint32_t want[6] = {4096, 2048, 1, ddr, 256, 0};
  size_t at = 0;
  for (size_t i = 0; i + sizeof want <= bytes.size(); i += 4)
    if (std::memcmp(bytes.data() + i, want, sizeof want) == 0) {
      at = i + 12;
      break;
    }
  ASSERT_NE(at, 0u) << "the pool records were found";
  for (uint32_t size : {1260000000u, (1u << 30) - 255, 1u << 31, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bad = bytes;
    std::memcpy(bad.data() + at, &size, 4);
    zp_test::LogCapture log;
    const size_t before = trisk::graph_registry_size();
    OrmandNNGraph* h = reinterpret_cast<OrmandNNGraph*>(uintptr_t{0x5a5a5a50});
    EXPECT_NE(load(bad, &h, {}, {}, kId), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(trisk::graph_registry_size(), before);
    EXPECT_TRUE(log.contains("pool 2 of " + std::to_string(size) + " bytes brings the pools to"));
  }
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(bytes, &h), 0);
  const uint32_t n = zp_test::sample_tensor_bytes({}) / 4;
  std::vector<float> a(n), b(n), y(n, 0), z(n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    a[i] = 0.5f * static_cast<float>(i) - 2.0f;
    b[i] = 3.0f - 0.25f * static_cast<float>(i);
  }
  auto rec = [](std::vector<float>& v) {
    ormand_nn_tensordef t{};
    t.rank = 4;
    t.data = v.data();
    t.dataLen = static_cast<uint32_t>(v.size() * 4);
    return t;
  };
  ormand_nn_tensordef in[2] = {rec(a), rec(b)}, out[2] = {rec(y), rec(z)};
  ASSERT_EQ(ormand_nn_execute(env, h, in, 2, out, 2), 0);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(y[i], a[i] + b[i]) << i;
    EXPECT_EQ(z[i], a[i] * b[i]) << i;
  }
  EXPECT_EQ(ormand_nn_delete(env, h), 0);
}

// A checkpoint counter that no op brings back to zero: the first op waits on
// it for ever, so the graph is not loaded.
TEST_F(LoadRefusal, ACheckpointNothingBringsToZeroIsRefused) {
  zp_test::LogCapture log;
  SampleGraph g = sample();
  g.checkpoints = {0x100, 0, 0};
  OrmandNNGraph* h = nullptr;
  EXPECT_EQ(load(g, &h, {}, {}, kId), 95);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(trisk::graph_registry_size(), 0u);
  EXPECT_TRUE(log.contains("waits on checkpoint 0 (init=256)"));
}

}  // namespace
}  // namespace load_refusal_test
}  // namespace api_test
