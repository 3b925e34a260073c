// Float16 short-height layout utilities: flat channels spread over a 2 x 2
// crouton patch (from float32 or float16), convolution weight rows in the
// matching arrangement, a crouton tensor copied into VTCM block by block by
// DMA, and the three dimension-2 filter positions reversed.
//
// The operand limits the layouts rely on are measured first: an operand
// outside them is refused (status 10, a log line) before anything is written.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/os/dma_manager.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"

namespace {

constexpr const char* kLogFile = "fp16_short_height";
constexpr GraphStatus kRefused = 10;

using trisk::ops_int::dims_of;
using trisk::ops_int::element_at;
using trisk::ops_int::storage_covers_dims;

// Block k of a crouton's table, or null past its end.
template <class C>
uint8_t* block(C& t, uint32_t k) {
  if (k >= t.blocktab_len()) return nullptr;
  return static_cast<uint8_t*>(t.blocktab_ptr()[k]);
}

void prefetch_table(void* const* table, uint64_t bytes) {
  auto const* p = reinterpret_cast<char const*>(table);
  for (uint64_t i = 0; i < bytes; i += 64) __builtin_prefetch(p + i);
}

// The groups of 128 channels a cast reads, each with an output block.
template <class C>
bool cast_fits(C& out, uint32_t D, uint64_t in_bytes, uint32_t elem) {
  const uint32_t groups = (D + 127) / 128;
  if (uint64_t{groups} * 128 * elem > in_bytes) {
    OPLOG_ERROR("d2s cast reads %u groups of 128 channels, the input holds %llu bytes", groups,
                static_cast<unsigned long long>(in_bytes));
    return false;
  }
  for (uint32_t k = 0; k < groups; ++k) {
    if (block(out, k) == nullptr) {
      OPLOG_ERROR("d2s cast needs %u output blocks, the output has %u", groups, out.blocktab_len());
      return false;
    }
  }
  return true;
}

template <class C>
void prefetch_out(C& out) {
  Shape<4> const& s = *out.shape_ptr();
  const uint64_t bytes =
      uint64_t{4} * (s.max_dims[3] / 32) * (s.max_dims[2] / 4) * (s.max_dims[1] / 8);
  prefetch_table(out.blocktab_ptr(), bytes);
}

// Two vectors of 32 channels into one column-pair vector: the first in the
// even 16-bit lanes (column 0), the second in the odd ones (column 1).
inline void interleave(uint16_t* dst, uint16_t const* a, uint16_t const* b) {
  for (int i = 0; i < 32; ++i) {
    dst[2 * i] = a[i];
    dst[2 * i + 1] = b[i];
  }
}

}  // namespace

GraphStatus fp32_d2s_flat_input_cast(F16CroutonTensor_TCM& out, PlainFloatTensor_TCM const& in) {
  prefetch_out(out);
  const uint32_t D = in.dim(3);
  if (D == 0) return 0;
  if (!cast_fits(out, D, in.total_storage_bytes(), 4)) return kRefused;
  auto const* src = static_cast<float const*>(const_cast<PlainFloatTensor_TCM&>(in).raw_data());
  using namespace trisk::ops_int;
  for (uint32_t k = 0; k < (D + 127) / 128; ++k) {
    uint16_t h[128];
    // x * 1.0 to qf32, then to float16 rounding to nearest.
    for (int i = 0; i < 128; ++i) h[i] = fp16::narrow(qf32_decode(qf32_encode(src[128 * k + i] * 1.0f)));
    uint8_t* b = block(out, k);
    interleave(reinterpret_cast<uint16_t*>(b), h, h + 32);
    interleave(reinterpret_cast<uint16_t*>(b + 256), h + 64, h + 96);
  }
  return 0;
}

GraphStatus fp16_d2s_flat_to_crouton(F16CroutonTensor_TCM& out, PlainFloat16Tensor_TCM const& in) {
  prefetch_out(out);
  const uint32_t D = in.dim(3);
  if (D == 0) return 0;
  if (!cast_fits(out, D, in.total_storage_bytes(), 2)) return kRefused;
  auto const* src = static_cast<uint16_t const*>(const_cast<PlainFloat16Tensor_TCM&>(in).raw_data());
  for (uint32_t k = 0; k < (D + 127) / 128; ++k) {
    uint16_t const* g = src + size_t{128} * k;
    uint8_t* b = block(out, k);
    interleave(reinterpret_cast<uint16_t*>(b), g, g + 32);
    interleave(reinterpret_cast<uint16_t*>(b + 256), g + 64, g + 96);
  }
  return 0;
}

GraphStatus d2s_conv_weights(PlainFloat16Tensor& out, PlainFloat16Tensor const& in) {
  const uint32_t W = out.dim(2), H = out.dim(1), Dout = out.dim(3), Din = in.dim(3);
  if (W == 0) return 0;
  const uint64_t chunks = (W + 31) / 32;
  // The highest row written is (H + 1) W + W - 1; the input is read up to
  // row 128 chunks - 1.
  const uint64_t out_rows = (uint64_t{H} + 2) * W;
  if (W % 32 != 0 || Din > Dout || chunks * 128 * Din * 2 > in.total_storage_bytes() ||
      out_rows * Dout * 2 > out.total_storage_bytes()) {
    OPLOG_ERROR("d2s_conv_weights: W %u, H %u, depth %u into %u exceed the weight tensors", W, H, Din, Dout);
    return kRefused;
  }
  auto const* src = static_cast<uint16_t const*>(const_cast<PlainFloat16Tensor&>(in).raw_data());
  auto* dst = static_cast<uint16_t*>(out.raw_data());
  const uint64_t base[4] = {0, W, uint64_t{W} * H, (uint64_t{H} + 1) * W};
  for (uint64_t c = 0; c < chunks; ++c)
    for (int q = 0; q < 4; ++q)
      for (uint32_t j = 0; j < 32; ++j)
        std::memcpy(dst + (base[q] + 32 * c + j) * Dout, src + (128 * c + 32 * q + j) * Din, size_t{Din} * 2);
  return 0;
}

template <class TOut, class TIn>
GraphStatus zero_to_vtcm(TOut& out, TIn const& in, Zunt::gX graph) {
  Shape<4> const& s = *in.shape_ptr();
  const uint64_t n = uint64_t{s.max_dims[0]} * (s.max_dims[1] / 8) * (s.max_dims[2] / 4) * (s.max_dims[3] / 32);
  if (n > in.blocktab_len() || n > out.blocktab_len()) {
    OPLOG_ERROR("zero_to_vtcm copies %llu blocks, the tables hold %u and %u", static_cast<unsigned long long>(n),
                in.blocktab_len(), out.blocktab_len());
    return kRefused;
  }
  void* const* ti = in.blocktab_ptr();
  void* const* to = out.blocktab_ptr();
  for (uint64_t i = 0; i < n; ++i) {
    if (ti[i] == nullptr || to[i] == nullptr) {
      OPLOG_ERROR("zero_to_vtcm block %u has no memory", static_cast<unsigned>(i));
      return kRefused;
    }
  }
  if (n == 0) return 0;
  trisk::DMA_Manager& m = graph.graph()->dma_manager;
  for (uint64_t i = 0; i < n; ++i) {
    auto* d = static_cast<trisk::PortableDMA2D*>(m.new_dma_desc());
    trisk::dma::fill_1d(d, trisk::dma::addr32(to[i]), trisk::dma::addr32(ti[i]), 0x800);
    // A reused ring slot keeps the words of its last transfer: clear them all.
    d->mode = 0;
    d->roi = 0;
    d->stride = 0;
    d->reserved = 0;
    m.link(d);
  }
  // The next op reads the blocks without a wait of its own.
  if (m.wait_for(m.last) != 0) {
    OPLOG_ERROR("zero_to_vtcm: the DMA engine failed a block copy");
    return kRefused;
  }
  return 0;
}

GraphStatus swap_depth_filters(Tensor& out, Tensor const& in) {
  const unsigned r = out.rank();
  const auto dims = out.get_dims();
  const uint32_t A = r >= 1 ? dims.first[0] : 1, B = r >= 2 ? dims.first[1] : 1, Z = r >= 4 ? dims.first[3] : 1;
  if (A == 0) return 0;
  const auto eo = dims_of(out), ei = dims_of(in);
  if (r < 3 || r > 4 || in.rank() != r || eo[2] < 3 || ei[0] < A || ei[1] < B || ei[2] < 3 || ei[3] < Z ||
      !storage_covers_dims(out) || !storage_covers_dims(in)) {
    OPLOG_ERROR("Swap_depth_filters needs rank 3 or 4 and three positions in dimension 2 of both tensors");
    return kRefused;
  }
  for (uint32_t a = 0; a < A; ++a)
    for (uint32_t b = 0; b < B; ++b)
      for (uint32_t z = 0; z < Z; ++z)
        for (uint32_t p = 0; p < 3; ++p) {
          trisk::InterfaceRef ri, ro;
          const float v = ri.read_float(element_at(in, a, b, 2 - p, z, &ri));
          ro.write_float(element_at(out, a, b, p, z, &ro), v);
        }
  return 0;
}

namespace {

using trisk::op;
using ca1 = op<"q::fp32_d2s_flat_input_cast", &fp32_d2s_flat_input_cast, 0x4>;
using ca2 = op<"q::fp16_d2s_flat_to_crouton", &fp16_d2s_flat_to_crouton, 0x4>;
using dw = op<"q::d2s_conv_weights", &d2s_conv_weights, 0x4>;
// The copy lands in VTCM from a DDR crouton: the rows' lost texts name two
// different tags (a same-tag pair keeps its "*2" text).
using zv1 = op<"q::zero_to_vtcm.fp16", &zero_to_vtcm<F16CroutonTensor_TCM, F16CroutonTensor>, 0x4>;
using zv2 = op<"q::zero_to_vtcm.fp16", &zero_to_vtcm<BFloat16CroutonTensor_TCM, BFloat16CroutonTensor>, 0x4>;
using sw = op<"q::Swap_depth_filters", &swap_depth_filters, 0x4>;

static_assert(dw::signature.view() == "d2s_conv_weights@fe*2");
static_assert(sw::signature.view() == "Swap_depth_filters@t*2");
static_assert(ca1::signature.view() == "fp32_d2s_flat_input_cast@Ce.Ff");
static_assert(zv1::signature.view() == "zero_to_vtcm.fp16@Ce.ce.");

}  // namespace

template GraphStatus zero_to_vtcm<F16CroutonTensor, F16CroutonTensor>(F16CroutonTensor&, F16CroutonTensor const&,
                                                                     Zunt::gX);

ZP_REGISTER_OPS(ca1, ca2, dw, zv1, zv2, sw);
