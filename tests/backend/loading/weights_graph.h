#pragma once
// A runnable graph whose weights are its own tail: the sample graph's
// interface (inputs a and b, outputs y and z, float32 of 1x2x3x4) computing
//
//   y = a + w        output 0, w a constant in a weights pool
//   z = a * b        output 1
//
// The stream carries const extents, so a core may map the weights pool onto
// the tail in place (no copy) rather than copy it: the graph then reads its
// serialized bytes on every run. Its other form keeps w in a replaceable
// weights pool instead (its bytes inline, no const extents), which a graph
// patch may overwrite.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "backend/objects/state_tables.h"
#include "engine/graph/graph.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/support/graph_writer.h"
#include "tests/support/tensor_writer.h"

namespace load_test {

constexpr uint32_t kWeightsElems = 1 * 2 * 3 * 4;

// The constant w: small integers, so every sum is exact.
inline std::vector<float> weightsGraphConstant() {
  std::vector<float> w(kWeightsElems);
  for (uint32_t i = 0; i < kWeightsElems; ++i) w[i] = static_cast<float>(int(i) * 3 - 20);
  return w;
}

// Where w lies.
enum class WeightsPlace {
  tail,         // a weights pool the const-extent tail fills
  replaceable,  // the graph's one replaceable weights pool, its bytes inline
};

// The replaceable form: its checksum (a patch names it) and its pool's size.
constexpr uint32_t kWeightsGraphChecksum = 0x3C5A0E17u;
constexpr uint32_t kReplaceablePoolBytes = 2048;

inline std::vector<uint8_t> writeWeightsGraph(const std::vector<float>& constant = weightsGraphConstant(),
                                              WeightsPlace place = WeightsPlace::tail) {
  using zp_test::BlockRef;
  using zp_test::GraphWriter;
  if (constant.size() != kWeightsElems) throw std::invalid_argument("one float per element");
  constexpr uint32_t kAuxEnd = 0xFA0000FAu, kTrailer = 0xBEEFF00Du;
  constexpr uint32_t kDdrPool = 2, kWeightsPool = 3, kWeightsClass = 15, kReplaceable = 0x800;
  constexpr uint32_t kSlot = 256;  // one tensor (96 bytes), rounded to a pool block
  constexpr uint32_t kMarkPos = 0x7A5E0001u, kMarkSize = 0x7A5E0002u;
  constexpr uint16_t kConstExtents = 0x414B;
  const bool tail = place == WeightsPlace::tail;

  GraphWriter w;
  if (tail) {
    // The tail's place and size are known at the end: marked words, set then.
    w.pickle_header({.const_extent_pos = kMarkPos, .vtcm_256 = 32, .weights_64 = kMarkSize});
    w.aux_record(kConstExtents, {});
  } else {
    w.pickle_header({.vtcm_256 = 32});
    w.aux_record(GraphWriter::aux_tag('G', 'c', true), {kWeightsGraphChecksum});
  }
  w.word(kAuxEnd);
  if (tail) {
    w.allocator_section(0, {{4096, 2048, 1, {}}, {4 * kSlot, 256, 0, {}}, {kSlot, 256, kWeightsClass, {}}}, false);
  } else {
    std::vector<uint8_t> pool(kReplaceablePoolBytes, 0);
    std::memcpy(pool.data(), constant.data(), constant.size() * 4);
    w.allocator_section(0, {{4096, 2048, 1, {}},
                            {4 * kSlot, 256, 0, {}},
                            {kReplaceablePoolBytes, 2048, kWeightsClass | kReplaceable, pool}});
  }

  const std::vector<zp_test::ShapeDim> dims = {{1}, {2}, {3}, {4}};
  uint32_t shape = 0;
  auto flat = [&](BlockRef storage) {
    const uint32_t t = w.tensor_record("ff");
    if (shape == 0) {
      shape = zp_test::write_shape(w, dims);
    } else {
      w.object_ref(shape);
    }
    zp_test::block_ref_plain(w, storage);
    return t;
  };
  w.word(2);
  flat({});
  flat({});
  w.word(2);
  flat({});
  flat({});
  w.checkpoint_section({0, 0, 0});

  constexpr uint32_t kOps = 10;
  w.runlist_header(kOps, kOps, 0);
  uint64_t id = 0x2000;
  auto op = [&](const char* sig) {
    w.runlist_attributes(false);
    w.op_record(sig, ++id);
  };
  op("Const");
  const uint32_t c = flat({kWeightsPool, 0});
  const auto [sel0, sel1, unread] = io_selectors(w, op);
  uint32_t offset = 0;
  auto nextSlot = [&] {
    BlockRef r{kDdrPool, offset};
    offset += kSlot;
    return r;
  };
  op("*Input@ff.s4*3.");
  w.typical_op_inputs({sel0, unread, unread});
  const uint32_t la = flat(nextSlot());
  op("*Input@ff.s4*3.");
  w.typical_op_inputs({sel1, unread, unread});
  const uint32_t lb = flat(nextSlot());
  op("Add@ff*3");
  w.typical_op_inputs({la, c});
  const uint32_t y = flat(nextSlot());
  op("Mul@ff*3");
  w.typical_op_inputs({la, lb});
  const uint32_t z = flat(nextSlot());
  op("*Output@ff.s4*2.");
  w.typical_op_inputs({y, unread, sel0});
  op("*Output@ff.s4*2.");
  w.typical_op_inputs({z, unread, sel1});
  w.word(0);
  w.word(kTrailer);
  if (!tail) return w.bytes();

  // The tail: a const-extent descriptor (one extent, the weights pool all in
  // it), then the pool's bytes from the extent's offset.
  zp_test::CeDescriptor d;
  d.extents = {{8, 0, 0, kSlot / 64}};
  d.mempools = {{kWeightsPool, 1, 0, kSlot / 64}};
  // The data follow the descriptor, whose length does not depend on the offset.
  const uint32_t dataUnits = static_cast<uint32_t>((zp_test::const_extent_words(d).size() * 4 + 63) / 64);
  d.extents = {{8, 0, dataUnits, kSlot / 64}};
  d.mempools = {{kWeightsPool, 1, 0, kSlot / 64}};
  const std::vector<uint32_t> descriptor = zp_test::const_extent_words(d);
  const size_t tailAt = w.word_count();
  w.words(descriptor);
  while (w.size() < tailAt * 4 + dataUnits * 64) w.word(0);
  std::vector<uint8_t> pool(kSlot, 0);
  std::memcpy(pool.data(), constant.data(), constant.size() * 4);
  w.block(pool.data(), pool.size());
  const uint32_t tailUnits = static_cast<uint32_t>((w.size() - tailAt * 4 + 63) / 64);
  for (size_t i = 0; i < tailAt; ++i) {
    if (w.word_at(i) == kMarkPos) w.set_word(i, static_cast<uint32_t>(tailAt));
    if (w.word_at(i) == kMarkSize) w.set_word(i, tailUnits);
  }
  return w.bytes();
}

// y = a + w and z = a * b, from the tensors' host views and the constant.
inline bool ranWithWeights(const exec_test::CoreData& c, const std::vector<float>& w) {
  for (uint32_t i = 0; i < exec_test::kElems; ++i)
    if (c.y[i] != c.a[i] + w[i] || c.z[i] != c.a[i] * c.b[i]) return false;
  return true;
}

// The graph of `graphId` in `contextId` runs right with the constant w.
inline void expectRunsWithWeights(uint64_t contextId, uint64_t graphId, const std::vector<float>& w,
                                  const char* when) {
  exec_test::ExecBuffers b(contextId, graphId);
  EXPECT_EQ(b.runByRemoteCall(), 0) << when;
  EXPECT_TRUE(ranWithWeights(*b.cores[0], w)) << when;
}

// The address of the pool w lies in (either form) in the loaded graph's memory plan.
inline uint64_t weightsPoolAddress(uint64_t contextId, uint64_t graphId) {
  std::shared_ptr<zelto::pexil::LoadedGraph> loaded = zelto::pexil::getLoadedGraphTable().findFirst(contextId, graphId);
  if (!loaded) return 0;
  auto* g = static_cast<Graph*>(reinterpret_cast<OrmandNNGraph*>(uintptr_t{loaded->coreGraphHandle}));
  fa::RuntimeAllocator* a = g->runtime_allocator();
  return a && a->mempools().size() >= 3 ? a->mempools()[2].address : 0;
}

// A weights VA written in a message before its place is known, then set by
// replaceVaMark.
constexpr uint64_t kVaMark = 0x5EED0000CAFEull;

// Sets the one 8-byte word of `bytes` [0, n) that holds kVaMark to `address`;
// false when there is not exactly one.
inline bool replaceVaMark(uint8_t* bytes, size_t n, uint64_t address) {
  size_t found = n, count = 0;
  for (size_t i = 0; i + 8 <= n; ++i) {
    uint64_t v;
    std::memcpy(&v, bytes + i, 8);
    if (v == kVaMark) found = i, ++count;
  }
  if (count != 1) return false;
  std::memcpy(bytes + found, &address, 8);
  return true;
}

// Where `pickle` lies in [bytes, bytes + n): its offset, or n.
inline size_t offsetOf(const uint8_t* bytes, size_t n, const std::vector<uint8_t>& pickle) {
  for (size_t i = 0; i + pickle.size() <= n; ++i)
    if (std::memcmp(bytes + i, pickle.data(), pickle.size()) == 0) return i;
  return n;
}

}  // namespace load_test
