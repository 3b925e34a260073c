/*
 * Turns a list of constants and a list of ops into one graph blob, then loads and executes that
 * blob. The writer first lays out storage, giving each constant that needs it an offset in the
 * weights image and each op output an offset in the DDR pool, because the allocator section
 * precedes the records that use those offsets. Constant records follow, then the ops in list
 * order, then a store op that hands the chosen output to graph output 0. The runner writes a fresh
 * blob for each call and returns the load result, the execute status and the output's bytes.
 */
#include "tests/ops/int/op_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/graph/graph_registry.h"
#include "tests/support/graph_writer.h"
#include "tests/support/platform_reset.h"
#include "tests/support/tensor_writer.h"

namespace ops_int_test {

namespace {

constexpr uint32_t kAuxEnd = 0xFA0000FAu;
constexpr uint32_t kTrailer = 0xBEEFF00Du;
// Pool numbers count from 1 in the order the allocator section lists them: TCM, DDR, weights.
// Reordering that list means changing these too.
constexpr uint32_t kDdrPool = 2, kWeightsPool = 3;
constexpr uint32_t kTcmBytes = 64 * 1024;

// Rounds n up to a multiple of m: 2049 with m = 2048 gives 4096, and 0 stays 0. The sum is 32-bit,
// so n must stay clear of the top of the range.
uint32_t round_to(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }

uint32_t storage_bytes(OpTensor const& t) {
  auto p = padded_dims(t.tag, t.dims);
  return element_bytes(t.tag) * p[0] * p[1] * p[2] * p[3];
}

// These constants carry their value in their own record, so they take no room in the weights pool.
bool is_record_value(OpTensor const& t) { return t.tag == "s4" || t.tag == "nf" || t.tag == "ni"; }

}  // namespace

std::vector<uint8_t> write_chain_graph(std::vector<OpTensor> const& constants, std::vector<ChainOp> const& ops,
                                       unsigned stored) {
  using namespace zp_test;
  std::vector<uint8_t> weights;
  std::vector<uint32_t> const_offsets;
  for (auto const& t : constants) {
    // Pushed before the skip below, so that const_offsets[i] belongs to constants[i] even for
    // record values.
    const_offsets.push_back(static_cast<uint32_t>(weights.size()));
    if (is_record_value(t)) continue;
    std::vector<uint8_t> bytes = is_crouton(t.tag) ? crouton_blocks(t.tag, t.dims, t.elements) : t.elements;
    // The tail of the last block is zero-filled, and a tensor without elements still takes 2048
    // bytes, so every stored constant starts on a block boundary.
    bytes.resize(round_to(std::max<uint32_t>(storage_bytes(t), 1), 2048));
    weights.insert(weights.end(), bytes.begin(), bytes.end());
  }
  if (weights.empty()) weights.resize(2048);
  std::vector<uint32_t> out_offsets;
  uint32_t out_bytes = 0;
  for (auto const& o : ops) {
    out_offsets.push_back(out_bytes);
    // Each output has its own range, so a later op or the final store can still read an earlier
    // result.
    out_bytes += round_to(std::max<uint32_t>(storage_bytes(o.output), 1), 2048);
  }
  if (out_bytes == 0) out_bytes = 2048;
  OpTensor const& final_out = ops.at(stored).output;

  GraphWriter w;
  w.pickle_header({.vtcm_256 = kTcmBytes / 256});
  w.word(kAuxEnd);
  w.allocator_section(0, {{kTcmBytes, 2048, 1, {}}, {out_bytes, 2048, 0, {}},
                          {static_cast<uint32_t>(weights.size()), 2048, 15, weights}});
  auto record = [&](OpTensor const& t, BlockRef storage) {
    const uint32_t n = w.tensor_record(t.tag);
    if (is_quantized(t.tag)) write_interface(w, t.offset, t.step);
    auto p = padded_dims(t.tag, t.dims);
    std::vector<ShapeDim> dims;
    for (unsigned i = 0; i < 4; ++i) dims.push_back({t.dims[i], p[i], 0});
    write_shape(w, dims);
    if (is_crouton(t.tag)) {
      BlockList list;
      const uint32_t nblocks = storage_bytes(t) / 2048;
      // A crouton tensor is written as one reference per 2048-byte block, the blocks lying one
      // after another: 4096 bytes at offset 2048 become references to 2048 and 4096.
      for (uint32_t k = 0; k < nblocks; ++k) list.short_select(storage.pool, storage.offset + 2048 * k);
      w.words(list.words());
      w.word(0);
    } else {
      block_ref_plain(w, storage);
    }
    return n;
  };
  // No graph inputs; one output of bytes.
  w.word(0);
  w.word(1);
  OpTensor bytes_out;
  bytes_out.tag = "fB";
  // The graph output is declared as flat bytes whatever the stored tensor's type; 10 elements of 2
  // bytes make a depth of 20.
  bytes_out.dims = {1, 1, 1, std::max<uint32_t>(final_out.count() * element_bytes(final_out.tag), 1)};
  record(bytes_out, {});
  w.checkpoint_section({0, 0, 0});

  // The index constant, the constants, the ops and the final store. This must match the number of
  // op() calls below.
  const uint32_t n_ops = 1 + static_cast<uint32_t>(constants.size() + ops.size()) + 1;
  w.runlist_header(n_ops, n_ops, 0);
  uint64_t id = 0x3000;
  auto op = [&](std::string const& sig) {
    w.runlist_attributes(false);
    w.op_record(sig, ++id);
  };
  op("Const");
  const uint32_t idx0 = w.scalar_tensor("ni", 0);
  std::vector<uint32_t> const_refs;
  for (size_t i = 0; i < constants.size(); ++i) {
    op("Const");
    auto const& t = constants[i];
    if (t.tag == "s4") {
      const_refs.push_back(w.shape_tensor(t.dims));
    } else if (t.tag == "nf" || t.tag == "ni") {
      uint32_t bits = 0;
      // A value shorter than four bytes leaves the remaining bytes of the word zero.
      std::memcpy(&bits, t.elements.data(), std::min<size_t>(4, t.elements.size()));
      const_refs.push_back(w.scalar_tensor(t.tag, bits));
    } else {
      const_refs.push_back(record(t, {kWeightsPool, const_offsets[i]}));
    }
  }
  std::vector<uint32_t> out_refs;
  for (size_t j = 0; j < ops.size(); ++j) {
    std::vector<uint32_t> refs;
    // Output references are decoded by -k - 1, so -1 is op 0 and -3 is op 2. out_refs holds just
    // the ops already written, so at() throws if an op names itself or a later one.
    for (int k : ops[j].inputs) refs.push_back(k >= 0 ? const_refs.at(k) : out_refs.at(-k - 1));
    op(ops[j].signature);
    if (ops[j].variadic) {
      w.variadic_op_inputs(refs, 1);
    } else {
      w.typical_op_inputs(refs);
    }
    out_refs.push_back(record(ops[j].output, {kDdrPool, out_offsets[j]}));
  }
  op("OpTestStore@t.ni.");
  w.typical_op_inputs({out_refs.at(stored), idx0});
  w.word(0);
  w.word(kTrailer);
  return w.bytes();
}

ChainRunner::ChainRunner() {
  zp_test::reset_platform();
  trisk::graph_registry_delete_all();
  EXPECT_EQ(ormand_nn_open("&ormnn_workers=0", &env_), 0);
}

ChainRunner::~ChainRunner() {
  // Graphs go before the environment they were loaded through is closed.
  trisk::graph_registry_delete_all();
  ormand_nn_close(env_);
  zp_test::reset_platform();
}

OpRunner::Result ChainRunner::run(std::vector<OpTensor> const& constants, std::vector<ChainOp> const& ops,
                                  unsigned stored) {
  OpRunner::Result r;
  std::vector<uint8_t> blob = write_chain_graph(constants, ops, stored);
  OrmandNNGraph* graph = nullptr;
  r.load = ormand_nn_deserialize_graph(env_, &graph, 0, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 0,
                                       nullptr, 0);
  // On a failed load nothing is executed and the element bytes stay empty.
  if (r.load != 0) return r;
  OpTensor const& output = ops.at(stored).output;
  const uint32_t n = output.count() * element_bytes(output.tag);
  // Prefilled so that bytes the graph leaves unwritten show up in a comparison. An empty output
  // still gets a one-byte buffer, which the resize after execution drops again.
  r.elements.assign(std::max<uint32_t>(n, 1), 0xEE);
  ormand_nn_tensordef out{};
  out.data = r.elements.data();
  out.dataLen = static_cast<uint32_t>(r.elements.size());
  r.status = ormand_nn_execute(env_, graph, nullptr, 0, &out, 1);
  r.elements.resize(n);
  return r;
}

}  // namespace ops_int_test
