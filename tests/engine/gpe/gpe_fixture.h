#pragma once
// An environment over freshly reset platform stand-ins, the three-subgraph
// chain sample, and buffers whose composed result holds only in chain order.
#include <gtest/gtest.h>

#include <vector>

#include "engine/gpe/gpe_internal.h"
#include "engine/graph/graph_registry.h"
#include "engine/os/blob_framing.h"
#include "tests/support/gpe_writer.h"
#include "tests/support/graph_writer.h"
#include "tests/support/platform_reset.h"

namespace gpe_test {

class GpeTest : public ::testing::Test {
 protected:
  GpeTest() {
    zp_test::reset_platform();
    trisk::graph_registry_delete_all();
    EXPECT_EQ(ormand_nn_open("&ormnn_workers=0", &env), 0);
  }
  ~GpeTest() override {
    EXPECT_EQ(trisk::gpe::GpeRegistry::instance().size(), 0u) << "every program was deleted";
    trisk::graph_registry_delete_all();
    ormand_nn_close(env);
    zp_test::reset_platform();
  }
  int load(std::vector<uint8_t> const& blob, OrmandNNGraph** out, std::vector<ormand_nn_tagged_arg> const& args = {},
           uint32_t id = 0) {
    return gpe_deserialize_graph(env, out, id, blob.data(), static_cast<int32_t>(blob.size()), nullptr, 0,
                                 args.empty() ? nullptr : args.data(), static_cast<int32_t>(args.size()),
                                 intermediate.data());
  }
  uint64_t env = 0;
  std::vector<uint8_t> intermediate = std::vector<uint8_t>(4096);
};

inline ormand_nn_tensordef record(void* data, uint32_t len, uint32_t rank) {
  ormand_nn_tensordef t{};
  t.rank = rank;
  t.data = data;
  t.dataLen = len;
  return t;
}

// Inputs A and B and outputs O0..O2 of the chain sample, and its reference.
struct ChainBuffers {
  explicit ChainBuffers(unsigned n, float seed = 1.0f) : n(n), a(n), b(n), o0(n + 4, -3.0f), o1(n + 4, -3.0f), o2(n + 4, -3.0f) {
    for (unsigned i = 0; i < n; ++i) {
      a[i] = seed + 0.25f * static_cast<float>(i);
      b[i] = 0.5f - 0.125f * static_cast<float>(i) * seed;
    }
  }
  std::vector<ormand_nn_tensordef> inputs() { return {record(a.data(), 4 * n, 4), record(b.data(), 4 * n, 4)}; }
  // Ranked: node 30 reads output 0 back as an input, whose rank the queue checks.
  std::vector<ormand_nn_tensordef> outputs() {
    return {record(o0.data(), 4 * n, 4), record(o1.data(), 4 * n, 4), record(o2.data(), 4 * n, 4)};
  }
  // The composed reference; true when every output matches and nothing was
  // written past a tensor.
  bool right() const {
    for (unsigned i = 0; i < n; ++i) {
      const float i0 = a[i] + b[i], i1 = a[i] * b[i];
      const float r0 = i0 + i1, i2 = i0 * i1;
      if (o0[i] != r0 || o1[i] != r0 + i2 || o2[i] != r0 * i2) return false;
    }
    return o0[n] == -3.0f && o1[n] == -3.0f && o2[n] == -3.0f;
  }
  unsigned n;
  std::vector<float> a, b, o0, o1, o2;
};

// A pickle whose weights start at byte `offset` and whose const extent holds
// `weight_bytes` bytes (none: no const-extent record), as the weight-offset
// reader sees it.
inline std::vector<uint8_t> weighted_pickle(uint32_t offset, uint32_t weight_bytes) {
  auto make = [&](uint32_t pad_words) {
    zp_test::PickleSpec s;
    if (weight_bytes) s.aux.push_back({0x414B, {}});
    s.aux.push_back({zp_test::GraphWriter::aux_tag('P', 'd', true), std::vector<uint32_t>(pad_words, 0)});
    s.weights.assign(weight_bytes ? weight_bytes : 64, 0x5A);
    s.auto_extent = weight_bytes != 0;
    return zp_test::pickle(s);
  };
  if (!weight_bytes) return make(0);
  std::vector<uint64_t> co, cs;
  uint32_t off = 0, size = 0;
  std::vector<uint8_t> p = make(0);
  EXPECT_EQ(ZELTO_getWeightOffset(off, size, p.data(), p.size(), co, cs), 0u);
  p = make((offset - off) / 4);
  EXPECT_EQ(ZELTO_getWeightOffset(off, size, p.data(), p.size(), co, cs), 0u);
  EXPECT_EQ(off, offset);
  EXPECT_EQ(size, weight_bytes);
  return p;
}

// A GPE blob of one node section whose nodes name the pickles in order, the
// first being the root; with `leading` each pickle is cut to its weight offset.
inline std::vector<uint8_t> program_of_pickles(std::vector<std::vector<uint8_t>> const& pickles) {
  zp_test::GpeBlobSpec spec;
  spec.root_id = 1;
  zp_test::GpeSectionSpec nodes{.type_slot = 0};
  std::vector<uint8_t> all;
  for (size_t i = 0; i < pickles.size(); ++i) {
    zp_test::GpeNodeSpec n{.id = static_cast<uint32_t>(i + 1)};
    n.pickle = i == 0 ? 0 : -1;
    n.pickle_length = pickles[i].size();
    n.next_id = i + 1 < pickles.size() ? static_cast<uint32_t>(i + 2) : 0xFFFFFFFFu;
    nodes.nodes.push_back(n);
    all.insert(all.end(), pickles[i].begin(), pickles[i].end());
  }
  spec.sections = {nodes};
  spec.pickles = {all};
  return zp_test::write_gpe_blob(spec);
}

}  // namespace gpe_test
