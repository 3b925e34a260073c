#include "tests/ops/common/op_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "dtype.h"
#include "engine/graph/graph.h"
#include "engine/graph/graph_registry.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/tensor/tensor_types.h"
#include "engine/tensor/weight_layouts.h"
#include "kernels/include/sarn_conventions.h"
#include "tests/support/graph_writer.h"
#include "tests/support/platform_reset.h"

namespace {

using Index = TensorSclrDT<DType::Int32>;

// Copies the elements of any tensor, (b, h, w, d) in order, into graph output #index.
GraphStatus test_store_elements(Tensor const& in, Index const& index, Zunt::gX g) {
  Graph* graph = g.graph();
  const int k = index.value();
  if (!graph || k < 0 || static_cast<unsigned>(k) >= graph->num_outputs()) return ops_int_test::kStoreMismatch;
  Tensor* out = graph->get_input_output_tensor(k, false);
  const unsigned esize = dtype_info_size(DType_info(in.get_dtype_intfc().dtype));
  // Five dims for a 5-D tensor, the fifth innermost.
  unsigned e[5] = {1, 1, 1, 1, 1};
  auto [dims, rank] = in.get_dims();
  for (unsigned i = 0; i < rank && i < 5; ++i) e[i] = dims[i];
  const uint64_t bytes = uint64_t{esize} * e[0] * e[1] * e[2] * e[3] * e[4];
  if (!out || !out->raw_data() || out->total_storage_bytes() < bytes) return ops_int_test::kStoreMismatch;
  // What the op queued on the graph's DMA ring lands before it is read, as a
  // graph's own wait would see to.
  if (runtime_graph2::dma_wait_for(g, runtime_graph2::dma_last_operation_id(g)) != 0) return ops_int_test::kStoreMismatch;
  auto* dst = static_cast<uint8_t*>(out->raw_data());
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned d = 0; d < e[3]; ++d)
          for (unsigned f = 0; f < e[4]; ++f) {
            long idx[8] = {static_cast<long>(b), static_cast<long>(h), static_cast<long>(w), static_cast<long>(d),
                           static_cast<long>(f)};
            std::memcpy(dst, in.element_addr(in.rank(), idx, nullptr), esize);
            dst += esize;
          }
  return 0;
}

}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::OpTestStore", &test_store_elements>);

namespace ops_int_test {

namespace {

constexpr uint32_t kAuxEnd = 0xFA0000FAu;
constexpr uint32_t kTrailer = 0xBEEFF00Du;
constexpr uint32_t kTcmPool = 1, kDdrPool = 2, kWeightsPool = 3;
constexpr uint32_t kTcmBytes = 64 * 1024;

uint32_t round_to(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }

char layout_letter(std::string const& tag) { return tag[0]; }

uint32_t storage_bytes(std::string const& tag, std::vector<uint32_t> const& dims) {
  uint32_t n = element_bytes(tag);
  for (uint32_t d : padded_dims(tag, dims)) n *= d;
  return n;
}

// The dims with the leading pads added: what the padded extents cover.
std::vector<uint32_t> with_pads(OpTensor const& t) {
  if (t.pad.empty()) return t.dims;
  return {t.dims[0] + t.pad[0], t.dims[1] + t.pad[1], t.dims[2] + t.pad[2], t.dims[3] + t.pad[3]};
}

// The batched 16-bit format's 8-bit blocks are 4x1 croutons: four columns
// per channel in each half row.
bool is_batched(std::string const& tag) { return tag == "cHB" || tag == "CHB"; }

uint32_t block_byte(std::string const& tag, unsigned es, uint32_t r, uint32_t c, uint32_t k) {
  if (is_batched(tag)) return 256 * r + 128 * (c / 4) + 4 * k + c % 4;
  return sarn::crouton_byte_offset(es, r, c, k);
}

// Shapes are values of their records, not pool bytes.
bool is_shape(std::string const& tag) { return tag.size() == 2 && tag[0] == 's' && tag[1] >= '1' && tag[1] <= '5'; }
bool in_pool(OpTensor const& t) { return t.constant && !is_shape(t.tag) && t.tag != "nf" && t.tag != "ni"; }

// A layout-only operand ("ycB", "ycI") is a tensor of its layout: written
// with a concrete tag of that layout ("cB", "ci").
std::vector<OpTensor> concrete(std::vector<OpTensor> v) {
  for (auto& t : v) {
    if (t.tag.size() < 3 || t.tag[0] != 'y') continue;
    t.tag.erase(0, 1);
    if (t.tag.back() == 'I') t.tag.back() = 'i';
    if (t.tag.back() == 'L') t.tag.back() = 'l';
  }
  return v;
}

// The shape record's dims: every dim of the tensor, padded extents and
// leading pads for croutons.
std::vector<zp_test::ShapeDim> shape_dims(OpTensor const& t) {
  auto p = padded_dims(t.tag, with_pads(t));
  std::vector<zp_test::ShapeDim> dims;
  for (size_t i = 0; i < t.dims.size(); ++i) dims.push_back({t.dims[i], p[i], t.pad.empty() ? 0 : t.pad[i]});
  return dims;
}

// The caller's records of the graph inputs: every non-constant input, of
// its own rank.
void input_defs(std::vector<OpTensor> const& inputs, std::vector<std::vector<uint8_t>>& bytes,
                std::vector<ormand_nn_tensordef>& defs) {
  for (auto const& t : inputs) {
    if (t.constant) continue;
    bytes.push_back(t.elements);
    bytes.back().resize(std::max<size_t>(storage_bytes(t.tag, t.dims), 1));
  }
  size_t k = 0;
  for (auto const& t : inputs) {
    if (t.constant) continue;
    ormand_nn_tensordef d{};
    d.rank = static_cast<uint32_t>(t.dims.size());
    d.data = bytes[k].data();
    d.dataLen = static_cast<uint32_t>(bytes[k].size());
    defs.push_back(d);
    ++k;
  }
}

}  // namespace

unsigned element_bytes(std::string const& tag) {
  if (tag.size() == 3 && (tag[0] == 'x' || tag[0] == 'X') && tag[2] == 'f') return 2;  // the bfloat16 weights
  switch (tag.back()) {
    case 'B':
    case 'b':
      return 1;
    case 'H':
    case 'h':
    case 'e':
    case 'g':
    case 'w':  // the flat 16-bit weights
      return 2;
    case 'l':
      return 8;
    default:
      return 4;
  }
}

bool is_h1wide(std::string const& tag) { return tag.size() == 3 && (tag[0] == 'w' || tag[0] == 'W') && tag[1] == '1'; }
unsigned deep_columns(std::string const& tag) {
  return tag.size() == 4 && (tag[0] == 'a' || tag[0] == 'A') && tag[1] == ';' ? static_cast<unsigned>(tag[2] - '0') : 0;
}
bool is_crouton(std::string const& tag) {
  return layout_letter(tag) == 'c' || layout_letter(tag) == 'C' || is_h1wide(tag) || deep_columns(tag) != 0;
}
bool is_quantized(std::string const& tag) {
  const char c = tag.back();
  return c == 'B' || c == 'b' || c == 'H' || c == 'h' || c == 's';
}

std::vector<uint32_t> padded_dims(std::string const& tag, std::vector<uint32_t> const& dims) {
  if (!is_crouton(tag)) return dims;
  if (is_h1wide(tag)) return {dims[0], dims[1], round_to(dims[2], 32), round_to(dims[3], 32)};
  if (const unsigned c = deep_columns(tag)) return {dims[0], dims[1], round_to(dims[2], c), round_to(dims[3], 32)};
  const uint32_t cols = sarn::crouton_block_columns(element_bytes(tag));
  return {dims[0], round_to(dims[1], 8), round_to(dims[2], cols), round_to(dims[3], 32)};
}

std::vector<uint8_t> crouton_blocks(std::string const& tag, std::vector<uint32_t> const& dims,
                                    std::vector<uint8_t> const& elements, std::vector<uint32_t> const& pad,
                                    uint8_t fill) {
  const unsigned es = element_bytes(tag);
  const std::vector<uint32_t> lead = pad.empty() ? std::vector<uint32_t>{0, 0, 0, 0} : pad;
  auto p = padded_dims(tag, {dims[0] + lead[0], dims[1] + lead[1], dims[2] + lead[2], dims[3] + lead[3]});
  std::vector<uint8_t> blocks(es * p[0] * p[1] * p[2] * p[3], fill);
  size_t i = 0;
  for (uint32_t b = 0; b < dims[0]; ++b)
    for (uint32_t h = 0; h < dims[1]; ++h)
      for (uint32_t w = 0; w < dims[2]; ++w)
        for (uint32_t d = 0; d < dims[3]; ++d, i += es) {
          const uint32_t pb = b + lead[0], ph = h + lead[1], pw = w + lead[2], pd = d + lead[3];
          if (const unsigned c = deep_columns(tag)) {
            // Blocks of one row x c columns x the whole depth; chunks of 32 channels.
            const uint32_t blk = (pb * p[1] + ph) * (p[2] / c) + pw / c;
            const uint32_t off = ((pd / 32) * c * 32 + ((pw % c) / 2) * 64 + (pd % 32) * 2 + pw % 2) * 2;
            std::memcpy(&blocks[blk * c * p[3] * 2 + off], &elements[i], es);
            continue;
          }
          if (is_h1wide(tag)) {
            // Blocks of one row x 32 columns; column pairs interleaved per channel.
            const uint32_t blk = ((pb * p[1] + ph) * (p[2] / 32) + pw / 32) * (p[3] / 32) + pd / 32;
            const uint32_t off = (((pw % 32) / 2) * 64 + (pd % 32) * 2 + pw % 2) * 2;
            std::memcpy(&blocks[blk * 2048 + off], &elements[i], es);
            continue;
          }
          const uint32_t blk = sarn::crouton_block_index(es, p[1], p[2], p[3], pb, ph, pw, pd);
          const uint32_t cols = sarn::crouton_block_columns(es);
          std::memcpy(&blocks[blk * 2048 + block_byte(tag, es, ph % 8, pw % cols, pd % 32)], &elements[i], es);
        }
  return blocks;
}

namespace {

template <class L>
uint32_t weight_index(std::vector<uint32_t> const& d, uint32_t h, uint32_t w, uint32_t c, uint32_t k) {
  Shape<4> s{};
  for (unsigned i = 0; i < 4; ++i) s.dims[i] = s.max_dims[i] = d.at(i);
  const long idx[4] = {long(h), long(w), long(c), long(k)};
  return L::element_index(s, idx);
}

}  // namespace

std::vector<uint8_t> weight_storage(std::string const& tag, std::vector<uint32_t> const& dims,
                                    std::vector<uint8_t> const& elements) {
  if (tag.size() != 3 || (tag[0] != 'x' && tag[0] != 'X')) throw std::invalid_argument("not a weight tag: " + tag);
  uint32_t (*index)(std::vector<uint32_t> const&, uint32_t, uint32_t, uint32_t, uint32_t) = nullptr;
  const std::string kind = tag.substr(1);
  if (kind == "wb") index = &weight_index<Ldefs::Weights_8>;
  if (kind == "sb") index = &weight_index<Ldefs::shuffledWeights_8>;
  if (kind == "pb") index = &weight_index<Ldefs::packedWeights_8>;
  if (kind == "db") index = &weight_index<Ldefs::deepWeights_8>;
  if (kind == "we" || kind == "wf") index = &weight_index<Ldefs::Weights_F16>;
  if (kind == "pe" || kind == "pf") index = &weight_index<Ldefs::packedWeights_F16>;
  if (index == nullptr) throw std::invalid_argument("unknown weight tag: " + tag);
  const unsigned es = element_bytes(tag);
  std::vector<uint8_t> st(size_t{es} * dims.at(0) * dims.at(1) * dims.at(2) * dims.at(3), 0);
  size_t i = 0;
  for (uint32_t h = 0; h < dims[0]; ++h)
    for (uint32_t w = 0; w < dims[1]; ++w)
      for (uint32_t c = 0; c < dims[2]; ++c)
        for (uint32_t k = 0; k < dims[3]; ++k, i += es) {
          const size_t at = size_t{es} * index(dims, h, w, c, k);
          if (at + es > st.size() || i + es > elements.size()) throw std::invalid_argument("weight element outside");
          std::memcpy(&st[at], &elements[i], es);
        }
  return st;
}

namespace {

// One tensor record: type, quantization, shape, then its storage (a block
// list of pool selects for croutons, one block reference otherwise).
uint32_t tensor_record(zp_test::GraphWriter& w, OpTensor const& t, zp_test::BlockRef storage) {
  using namespace zp_test;
  const uint32_t n = w.tensor_record(t.tag);
  if (is_quantized(t.tag)) write_interface(w, t.offset, t.step);
  write_shape(w, shape_dims(t));
  if (is_crouton(t.tag)) {
    // The block list: one pool select per block, then the word the reader skips.
    BlockList list;
    const unsigned deep = deep_columns(t.tag);
    const uint32_t block = deep != 0 ? deep * padded_dims(t.tag, with_pads(t))[3] * 2 : 2048;
    const uint32_t nblocks = block == 0 ? 0 : storage_bytes(t.tag, with_pads(t)) / block;
    for (uint32_t k = 0; k < nblocks; ++k) list.short_select(storage.pool, storage.offset + block * k);
    w.words(list.words());
    w.word(0);
  } else {
    block_ref_plain(w, storage);
  }
  return n;
}

// The graph's inputs (the non-constant tensors, in order), its one output of
// bytes and the checkpoint section; the inputs' record numbers by position.
// With `graph_outputs` given, those are the graph's outputs instead.
std::vector<uint32_t> graph_io_section(zp_test::GraphWriter& w, std::vector<OpTensor> const& inputs,
                                       uint32_t out_elements, std::vector<OpTensor> const& graph_outputs = {}) {
  std::vector<uint32_t> refs(inputs.size());
  uint32_t n_graph_in = 0;
  for (auto const& t : inputs) n_graph_in += t.constant ? 0 : 1;
  w.word(n_graph_in);
  for (size_t i = 0; i < inputs.size(); ++i)
    if (!inputs[i].constant) refs[i] = tensor_record(w, inputs[i], {});
  if (!graph_outputs.empty()) {
    w.word(static_cast<uint32_t>(graph_outputs.size()));
    for (auto const& t : graph_outputs) tensor_record(w, t, {});
  } else {
    w.word(1);
    OpTensor bytes_out;
    bytes_out.tag = "fB";
    bytes_out.dims = {1, 1, 1, std::max<uint32_t>(out_elements, 1)};
    tensor_record(w, bytes_out, {});
  }
  w.checkpoint_section({0, 0, 0});
  return refs;
}

// The weights pool: each pooled constant's storage bytes, 2048-aligned (at
// least one block); `offsets` gets each input's place by position.
std::vector<uint8_t> weights_pool(std::vector<OpTensor> const& inputs, std::vector<uint32_t>& offsets) {
  std::vector<uint8_t> weights;
  offsets.clear();
  for (auto const& t : inputs) {
    offsets.push_back(static_cast<uint32_t>(weights.size()));
    if (!in_pool(t)) continue;
    std::vector<uint8_t> bytes =
        is_crouton(t.tag) ? crouton_blocks(t.tag, t.dims, t.elements, t.pad, t.pad_fill) : t.elements;
    bytes.resize(round_to(std::max<uint32_t>(storage_bytes(t.tag, with_pads(t)), 1), 2048));
    weights.insert(weights.end(), bytes.begin(), bytes.end());
  }
  if (weights.empty()) weights.resize(2048);
  return weights;
}

// Op records of the run list, ids counting from 0x2000.
struct OpList {
  zp_test::GraphWriter& w;
  uint64_t id = 0x2000;
  void op(std::string const& sig) {
    w.runlist_attributes(false);
    w.op_record(sig, ++id);
  }
};

// The "Const" ops: the store's index scalar (its record number returned),
// then one per constant input (shapes and scalars as the values of their
// records, the rest in the weights pool), their record numbers into refs.
uint32_t const_section(OpList& list, std::vector<OpTensor> const& inputs, std::vector<uint32_t>& refs,
                       std::vector<uint32_t> const& offsets) {
  zp_test::GraphWriter& w = list.w;
  list.op("Const");
  const uint32_t idx0 = w.scalar_tensor("ni", 0);
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i].constant) continue;
    list.op("Const");
    auto const& t = inputs[i];
    if (is_shape(t.tag)) {
      refs[i] = w.shape_tensor(t.dims);  // a shape constant: its dims are its value
    } else if (t.tag == "nf" || t.tag == "ni") {
      uint32_t bits = 0;
      std::memcpy(&bits, t.elements.data(), std::min<size_t>(4, t.elements.size()));
      refs[i] = w.scalar_tensor(t.tag, bits);
    } else {
      refs[i] = tensor_record(w, t, {kWeightsPool, offsets[i]});
    }
  }
  return idx0;
}

}  // namespace

std::vector<uint8_t> write_op_graph(std::string const& signature, std::vector<OpTensor> const& inputs,
                                    OpTensor const& output, bool variadic) {
  return write_op_graph(signature, inputs, std::vector<OpTensor>{output}, 0, variadic);
}

std::vector<uint8_t> write_op_graph(std::string const& signature, std::vector<OpTensor> const& given,
                                    std::vector<OpTensor> const& outputs, unsigned stored, bool variadic) {
  return write_op_graph(signature, given, outputs, stored, variadic, {});
}

std::vector<uint8_t> write_op_graph_to_outputs(std::string const& signature, std::vector<OpTensor> const& inputs,
                                               std::vector<OpTensor> const& graph_outputs) {
  return write_op_graph(signature, inputs, std::vector<OpTensor>{OpTensor{}}, 0, false, graph_outputs);
}

std::vector<uint8_t> write_op_graph(std::string const& signature, std::vector<OpTensor> const& given,
                                    std::vector<OpTensor> const& outputs, unsigned stored, bool variadic,
                                    std::vector<OpTensor> const& graph_outputs) {
  const std::vector<OpTensor> inputs = concrete(given);
  OpTensor const& output = outputs.at(stored);
  using namespace zp_test;
  // Pool bytes: constants in the weights pool, the op's output in DDR, VTCM unused.
  std::vector<uint32_t> const_offsets;
  const std::vector<uint8_t> weights = weights_pool(inputs, const_offsets);
  // An op without outputs (an output of no tag) is run without the store.
  const bool has_output = !output.tag.empty();
  const uint32_t out_elements = has_output ? output.count() * element_bytes(output.tag) : 0;
  // Every output in the DDR pool, one after the other.
  std::vector<uint32_t> out_offsets;
  uint32_t out_bytes = 0;
  for (auto const& o : outputs) {
    out_offsets.push_back(out_bytes);
    if (!o.tag.empty()) out_bytes += round_to(std::max<uint32_t>(storage_bytes(o.tag, with_pads(o)), 1), 2048);
  }
  if (out_bytes == 0) out_bytes = 2048;

  GraphWriter w;
  w.pickle_header({.vtcm_256 = kTcmBytes / 256});
  w.word(kAuxEnd);
  w.allocator_section(0, {{kTcmBytes, 2048, 1, {}}, {out_bytes, 2048, 0, {}},
                          {static_cast<uint32_t>(weights.size()), 2048, 15, weights}});

  auto record = [&](OpTensor const& t, BlockRef storage) { return tensor_record(w, t, storage); };

  std::vector<uint32_t> refs = graph_io_section(w, inputs, out_elements, graph_outputs);

  uint32_t n_consts = 0;
  for (auto const& t : inputs) n_consts += t.constant ? 1 : 0;
  const uint32_t n_ops = 1 + n_consts + (has_output ? 2 : 1);
  w.runlist_header(n_ops, n_ops, 0);
  OpList list{w};
  auto op = [&](std::string const& sig) { list.op(sig); };
  const uint32_t idx0 = const_section(list, inputs, refs, const_offsets);
  op(signature);
  std::vector<uint32_t> operands;
  for (size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i].operand) operands.push_back(refs[i]);
  if (variadic) {
    // The count word gives every output the record lists (none for an op without outputs).
    w.variadic_op_inputs(operands, has_output ? static_cast<uint32_t>(outputs.size()) : 0);
  } else {
    w.typical_op_inputs(operands);
  }
  if (has_output) {
    uint32_t y = 0;
    for (size_t k = 0; k < outputs.size(); ++k) {
      const uint32_t n = record(outputs[k], {kDdrPool, out_offsets[k]});
      if (k == stored) y = n;
    }
    op("OpTestStore@t.ni.");
    w.typical_op_inputs({y, idx0});
  }
  w.word(0);
  w.word(kTrailer);
  return w.bytes();
}

OpRunner::OpRunner() {
  zp_test::reset_platform();
  trisk::graph_registry_delete_all();
  EXPECT_EQ(ormand_nn_open("&ormnn_workers=0", &env_), 0);
}

OpRunner::~OpRunner() {
  trisk::graph_registry_delete_all();
  ormand_nn_close(env_);
  zp_test::reset_platform();
}

OpRunner::Result OpRunner::run(std::string const& signature, std::vector<OpTensor> const& inputs,
                               OpTensor const& output) {
  return run(signature, inputs, std::vector<OpTensor>{output}, 0);
}

OpRunner::Result OpRunner::run(std::string const& signature, std::vector<OpTensor> const& inputs,
                               std::vector<OpTensor> const& outputs, unsigned stored) {
  Result r;
  OpTensor const& output = outputs.at(stored);
  std::vector<uint8_t> blob = write_op_graph(signature, inputs, outputs, stored, variadic);
  OrmandNNGraph* graph = nullptr;
  r.load = ormand_nn_deserialize_graph(env_, &graph, 0, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 0,
                                       nullptr, 0);
  if (r.load != 0) return r;
  std::vector<std::vector<uint8_t>> in_bytes;
  std::vector<ormand_nn_tensordef> in_defs;
  input_defs(concrete(inputs), in_bytes, in_defs);
  const uint32_t out_elements = output.tag.empty() ? 0 : output.count() * element_bytes(output.tag);
  r.elements.assign(std::max<uint32_t>(out_elements, 1), 0xEE);
  ormand_nn_tensordef out{};
  out.data = r.elements.data();
  out.dataLen = static_cast<uint32_t>(r.elements.size());
  r.status = ormand_nn_execute(env_, graph, in_defs.data(), static_cast<uint32_t>(in_defs.size()), &out, 1);
  r.elements.resize(out_elements);
  return r;
}

OpRunner::OutputsResult OpRunner::run_to_outputs(std::string const& signature, std::vector<OpTensor> const& inputs,
                                                 std::vector<OpTensor> const& graph_outputs, uint8_t canary) {
  OutputsResult r;
  std::vector<uint8_t> blob = write_op_graph_to_outputs(signature, inputs, graph_outputs);
  OrmandNNGraph* graph = nullptr;
  r.load = ormand_nn_deserialize_graph(env_, &graph, 0, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 0,
                                       nullptr, 0);
  if (r.load != 0) return r;
  std::vector<std::vector<uint8_t>> in_bytes;
  std::vector<ormand_nn_tensordef> in_defs;
  input_defs(concrete(inputs), in_bytes, in_defs);
  std::vector<ormand_nn_tensordef> out_defs(graph_outputs.size());
  r.outputs.resize(graph_outputs.size());
  for (size_t k = 0; k < graph_outputs.size(); ++k) {
    r.outputs[k].assign(std::max<uint32_t>(graph_outputs[k].count() * element_bytes(graph_outputs[k].tag), 1), canary);
    out_defs[k].data = r.outputs[k].data();
    out_defs[k].dataLen = static_cast<uint32_t>(r.outputs[k].size());
  }
  r.status = ormand_nn_execute(env_, graph, in_defs.data(), static_cast<uint32_t>(in_defs.size()), out_defs.data(),
                               static_cast<uint32_t>(out_defs.size()));
  return r;
}

std::vector<uint8_t> write_chain_graph(std::vector<OpTensor> const& given, std::vector<ChainOp> const& ops,
                                       int stored) {
  using namespace zp_test;
  const std::vector<OpTensor> inputs = concrete(given);
  const size_t kept = stored < 0 ? ops.size() - 1 : static_cast<size_t>(stored);
  std::vector<uint32_t> const_offsets;
  const std::vector<uint8_t> weights = weights_pool(inputs, const_offsets);
  // Each op's output in its own part of the DDR pool.
  std::vector<std::vector<uint32_t>> out_offsets;
  uint32_t ddr = 0;
  for (auto const& op : ops) {
    std::vector<OpTensor const*> all = {&op.output};
    for (auto const& t : op.more_outputs) all.push_back(&t);
    out_offsets.emplace_back();
    if (op.output.tag.empty()) continue;  // an op without outputs
    for (OpTensor const* t : all) {
      out_offsets.back().push_back(ddr);
      ddr += round_to(std::max<uint32_t>(storage_bytes(t->tag, with_pads(*t)), 1), 2048);
    }
  }
  OpTensor const& last = ops.at(kept).output;
  const uint32_t out_elements = last.count() * element_bytes(last.tag);

  GraphWriter w;
  w.pickle_header({.vtcm_256 = kTcmBytes / 256});
  w.word(kAuxEnd);
  w.allocator_section(0, {{kTcmBytes, 2048, 1, {}}, {std::max<uint32_t>(ddr, 2048), 2048, 0, {}},
                          {static_cast<uint32_t>(weights.size()), 2048, 15, weights}});
  auto record = [&](OpTensor const& t, BlockRef storage) { return tensor_record(w, t, storage); };
  std::vector<uint32_t> refs = graph_io_section(w, inputs, out_elements);
  uint32_t n_consts = 0;
  for (auto const& t : inputs) n_consts += t.constant ? 1 : 0;
  const uint32_t n_ops = 1 + n_consts + static_cast<uint32_t>(ops.size()) + 1;
  w.runlist_header(n_ops, n_ops, 0);
  OpList list{w};
  auto op = [&](std::string const& sig) { list.op(sig); };
  const uint32_t idx0 = const_section(list, inputs, refs, const_offsets);
  // The records of every op's outputs, its output first.
  std::vector<std::vector<uint32_t>> outs;
  for (size_t k = 0; k < ops.size(); ++k) {
    op(ops[k].signature);
    std::vector<uint32_t> r;
    for (int o : ops[k].operands) {
      if (o >= 0) {
        r.push_back(refs.at(static_cast<size_t>(o)));
      } else {
        const int n = -o - 1;
        r.push_back(outs.at(static_cast<size_t>(n % kChainOutputStride)).at(static_cast<size_t>(n / kChainOutputStride)));
      }
    }
    if (ops[k].variadic) {
      w.variadic_op_inputs(r, static_cast<uint32_t>(1 + ops[k].more_outputs.size()));
    } else {
      w.typical_op_inputs(r);
    }
    if (ops[k].output.tag.empty()) {
      outs.push_back({0u});  // nothing to name
      continue;
    }
    const size_t area = ops[k].area_of >= 0 ? static_cast<size_t>(ops[k].area_of) : k;
    outs.push_back({record(ops[k].output, {kDdrPool, out_offsets.at(area)[0]})});
    for (size_t j = 0; j < ops[k].more_outputs.size(); ++j)
      outs.back().push_back(record(ops[k].more_outputs[j], {kDdrPool, out_offsets[k][j + 1]}));
  }
  op("OpTestStore@t.ni.");
  w.typical_op_inputs({outs.at(kept)[0], idx0});
  w.word(0);
  w.word(kTrailer);
  return w.bytes();
}

OpRunner::Result OpRunner::run_chain(std::vector<OpTensor> const& inputs, std::vector<ChainOp> const& ops,
                                     int stored) {
  Result r;
  std::vector<uint8_t> blob = write_chain_graph(inputs, ops, stored);
  OrmandNNGraph* graph = nullptr;
  r.load = ormand_nn_deserialize_graph(env_, &graph, 0, blob.data(), static_cast<uint32_t>(blob.size()), nullptr, 0,
                                       nullptr, 0);
  if (r.load != 0) return r;
  std::vector<std::vector<uint8_t>> in_bytes;
  std::vector<ormand_nn_tensordef> in_defs;
  input_defs(concrete(inputs), in_bytes, in_defs);
  OpTensor const& last = ops.at(stored < 0 ? ops.size() - 1 : static_cast<size_t>(stored)).output;
  const uint32_t out_elements = last.count() * element_bytes(last.tag);
  r.elements.assign(std::max<uint32_t>(out_elements, 1), 0xEE);
  ormand_nn_tensordef out{};
  out.data = r.elements.data();
  out.dataLen = static_cast<uint32_t>(r.elements.size());
  r.status = ormand_nn_execute(env_, graph, in_defs.data(), static_cast<uint32_t>(in_defs.size()), &out, 1);
  r.elements.resize(out_elements);
  return r;
}

}  // namespace ops_int_test
