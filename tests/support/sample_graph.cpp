#include "tests/support/sample_graph.h"

#include <stdexcept>
#include <string>

#include "tests/support/graph_writer.h"
#include "tests/support/tensor_writer.h"

namespace zp_test {

namespace {

constexpr uint32_t kAuxEnd = 0xFA0000FAu;
constexpr uint32_t kTrailer = 0xBEEFF00Du;
constexpr uint32_t kDdrPool = 2;  // pool 1 is the graph's VTCM
constexpr const char* kAdd = "Add@ff*3";  // q::Add
constexpr const char* kMul = "Mul@ff*3";  // q::Mul

uint32_t round256(uint32_t n) { return (n + 255) & ~255u; }

uint32_t element_bytes(const std::string& code) {
  if (code == "ff") return 4;
  if (code == "fB" || code == "fb") return 1;
  if (code == "fH" || code == "fh") return 2;
  throw std::invalid_argument("the sample's tensors are ff, fB, fb, fH or fh");
}

// The four dims with their padded extents.
std::vector<ShapeDim> shape_dims(SampleGraph const& g) {
  std::vector<ShapeDim> dims(4 - g.dims.size(), ShapeDim{1});
  for (uint32_t d : g.dims) dims.push_back({d});
  for (size_t i = 0; i < g.max_dims.size() && i < 4; ++i) dims[i].max_dim = g.max_dims[i];
  return dims;
}

}  // namespace

uint32_t sample_tensor_bytes(SampleGraph const& g) {
  uint32_t n = element_bytes(g.tensor_code);
  for (ShapeDim const& d : shape_dims(g)) n *= d.max();
  return n;
}

uint32_t sample_ddr_pool_bytes(SampleGraph const& g) {
  // DDR tensors: the two loaded inputs and one result per output.
  if (g.passthrough) return round256(sample_tensor_bytes(g)) * 2;
  return round256(sample_tensor_bytes(g)) * (3 + (g.outputs == 2 ? 1 : 0));
}

std::vector<uint8_t> write_sample_graph(SampleGraph const& g) { return sample_graph_writer(g).bytes(); }

GraphWriter sample_graph_writer(SampleGraph const& g) {
  if (g.dims.empty() || g.dims.size() > 4) throw std::invalid_argument("the sample's rank is 1 to 4");
  if (g.outputs > 2) throw std::invalid_argument("the sample has at most two outputs");
  const unsigned n_out = g.outputs;
  const std::string code = g.tensor_code;
  const bool quantized = code != "ff";
  if (quantized && !g.passthrough) throw std::invalid_argument("only a passthrough sample has quantized tensors");
  const bool mul = n_out == 2 && !g.passthrough;
  const std::string input_sig = "*Input@" + code + ".s4*3.";
  const std::string output_sig = "*Output@" + code + ".s4*2.";
  const uint32_t slot = round256(sample_tensor_bytes(g));
  const uint32_t ddr = sample_ddr_pool_bytes(g);

  GraphWriter w;
  w.pickle_header({.vtcm_256 = g.vtcm_256, .mem_sizes_256 = g.mem_sizes_256, .mem_sizes_after_version = true});
  for (uint16_t tag : g.aux_tags) w.aux_record(tag, {});
  w.word(kAuxEnd);
  w.allocator_section(0, {{4096, 2048, 1, {}}, {ddr, 256, 0, {}}});

  // Flat tensors have four dims; the sample's are the trailing ones.
  const std::vector<ShapeDim> dims = shape_dims(g);
  uint32_t shape = 0;
  uint32_t interface = 0;
  auto flat = [&](BlockRef storage) {
    uint32_t t = w.tensor_record(code);
    if (quantized) {
      if (interface == 0) {
        interface = write_interface(w, 0, 1.0f);
      } else {
        w.object_ref(interface);
      }
    }
    if (shape == 0) {
      shape = write_shape(w, dims);
    } else {
      w.object_ref(shape);
    }
    block_ref_plain(w, storage);
    return t;
  };
  // Graph inputs and outputs: storage comes with each execution.
  w.word(2);
  flat({});
  flat({});
  w.word(n_out);
  for (unsigned i = 0; i < n_out; ++i) flat({});
  w.checkpoint_section(g.checkpoints);

  const uint32_t n_ops = 3 + 2 + (g.passthrough ? 0 : 1) + (mul ? 1 : 0) + n_out + (g.const_tensor ? 1 : 0);
  w.runlist_header(n_ops, n_ops, 0);
  uint64_t id = 0x1000;
  auto op = [&](std::string const& sig) {
    w.runlist_attributes(false);
    w.op_record(sig, ++id);
  };
  if (g.const_tensor) {
    op("Const");
    g.const_tensor(w);
  }
  // Selectors (x, x, kind 0, index) of graph inputs and outputs, and the
  // shape operand the input and output ops do not read.
  const auto [sel0, sel1, unread] = io_selectors(w, op);
  uint32_t offset = 0;
  auto next_slot = [&] {
    BlockRef r{kDdrPool, offset};
    offset += slot;
    return r;
  };
  op(input_sig);
  w.typical_op_inputs({sel0, unread, unread});
  const uint32_t la = flat(next_slot());
  op(input_sig);
  w.typical_op_inputs({sel1, unread, unread});
  const uint32_t lb = flat(next_slot());
  uint32_t y = la;
  uint32_t z = lb;
  if (!g.passthrough) {
    op(kAdd);
    w.typical_op_inputs({la, lb});
    y = flat(g.sum_pool >= 0 ? BlockRef{static_cast<uint32_t>(g.sum_pool), g.sum_offset} : next_slot());
  }
  if (mul) {
    op(kMul);
    w.typical_op_inputs({la, lb});
    z = flat(next_slot());
  }
  if (n_out > 0) {
    op(output_sig);
    w.typical_op_inputs({y, unread, sel0});
  }
  if (n_out == 2) {
    op(output_sig);
    w.typical_op_inputs({z, unread, sel1});
  }
  w.word(0);  // read and ignored by the pointer fix-up
  w.word(kTrailer);
  return w;
}

}  // namespace zp_test
