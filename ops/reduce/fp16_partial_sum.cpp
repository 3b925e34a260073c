// Float16 partial sums over rows and columns per batch and channel (flat
// reference, crouton by blocks), and their variadic sum.
#include <algorithm>
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/variadic_op.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"

namespace {

// Sums float16 elements over the rows and columns of each batch and channel into a float [B, 1, 1,
// D] tensor, and adds several float tensors of equal shape into one. Flat inputs take a plain loop
// in storage order; crouton inputs are walked block by block, with a fall back to element
// addressing when the grid is padded. The variadic sum passes each operand and each running total
// through qf32. Every kernel checks shapes and storage first and returns 2 before it writes
// anything.
constexpr char kLogFile[] = "fp16_partial_sum";

namespace f16 = trisk::ops_int::fp16;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// A single value through a qf32 word.
inline float via_qf32(float x) { return trisk::ops_int::qf32_decode(trisk::ops_int::qf32_encode(x)); }

// The partial sums [B, 1, 1, D] of an input B x H x W x D.
template <class O>
bool sums_fit(O const& out, dims4 const& e) {
  // The data pointer is tested only when the output has elements, so an output of zero batches or
  // channels may have none.
  const dims4 o = dims_of(out);
  return o[0] == e[0] && o[1] == 1 && o[2] == 1 && o[3] == e[3] && trisk::ops_int::storage_covers_dims(out) &&
         (trisk::ops_int::count_of(o) == 0 || const_cast<O&>(out).raw_data() != nullptr);
}

inline void warn_reference() {
  if (zeltodsp_log_level() > 0) OPLOG_WARN("PartialSum_Tile uses reference codes");
}

template <class I>
float element_value(I const& in, unsigned b, unsigned h, unsigned w, unsigned d) {
  return f16::value(*static_cast<uint16_t const*>(trisk::ops_int::element_at(in, b, h, w, d, nullptr)));
}

}  // namespace

template <class O, class I>
GraphStatus partial_sum_ref_tile(O& out, I const& in) {
  const dims4 e = dims_of(in);
  if (!sums_fit(out, e) || !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("partial_sum_ref_tile: the output does not hold %u x %u partial sums", e[0], e[3]);
    return 2;
  }
  warn_reference();
  if (trisk::ops_int::count_of(e) == 0) return 0;
  float* o = static_cast<float*>(out.raw_data());
  uint16_t const* x = static_cast<uint16_t const*>(const_cast<I&>(in).raw_data());
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned c = 0; c < e[3]; ++c) {
      // The total stays in single precision and is stored as a float, so no float16 rounding
      // enters: 4096 ones give 4096.
      float s = 0.0f;
      for (unsigned h = 0; h < e[1]; ++h)
        for (unsigned w = 0; w < e[2]; ++w) s += f16::value(x[((uint64_t{b} * e[1] + h) * e[2] + w) * e[3] + c]);
      o[uint64_t{b} * e[3] + c] = s;
    }
  return 0;
}

template <class O, class I>
GraphStatus partial_sum_tile(O& out, I const& in) {
  const dims4 e = dims_of(in);
  if (!sums_fit(out, e) || !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("partial_sum_tile: the output does not hold %u x %u partial sums", e[0], e[3]);
    return 2;
  }
  if (trisk::ops_int::count_of(e) == 0) return 0;
  float* o = static_cast<float*>(out.raw_data());
  const trisk::ops_int::CroutonGrid<I> g(in);
  // The block walk below computes offsets from unpadded coordinates, so a pad on rows, columns or
  // channels would shift every element inside its block. Such inputs are read one element at a
  // time instead.
  if (g.pad[1] != 0 || g.pad[2] != 0 || g.pad[3] != 0) {
    warn_reference();
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned c = 0; c < e[3]; ++c) {
        float s = 0.0f;
        for (unsigned h = 0; h < e[1]; ++h)
          for (unsigned w = 0; w < e[2]; ++w) s += element_value(in, b, h, w, c);
        o[uint64_t{b} * e[3] + c] = s;
      }
    return 0;
  }
  float acc[32];
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned d0 = 0; d0 < e[3]; d0 += 32) {
      // With 70 channels the chunks start at 0, 32 and 64, and the last one has n = 6. Its other
      // lanes stay zero and are not copied, since a batch owns just e[3] floats of the output.
      const unsigned n = std::min(32u, e[3] - d0);
      std::fill(acc, acc + 32, 0.0f);
      // Row blocks of 8, column groups of 4, the valid rows and columns only.
      for (unsigned hb = 0; hb < e[1]; hb += 8)
        for (unsigned wg = 0; wg < e[2]; wg += 4) {
          uint16_t const* blk = static_cast<uint16_t const*>(*g.entry(b, hb, wg, d0));
          const unsigned rows = std::min(8u, e[1] - hb), cols = std::min(4u, e[2] - wg);
          for (unsigned r = 0; r < rows; ++r)
            for (unsigned c = 0; c < cols; ++c) {
              // A row takes 128 halves, two column pairs of 64, and the two columns of a pair
              // alternate per channel, hence the step of 2 below. Row 3, column 3, channel 5 lies
              // at 3 * 128 + 64 + 1 + 2 * 5 = 459.
              uint16_t const* line = blk + r * 128 + (c / 2) * 64 + c % 2;
              for (unsigned j = 0; j < n; ++j) acc[j] += f16::value(line[2 * j]);
            }
        }
      std::copy(acc, acc + n, o + uint64_t{b} * e[3] + d0);
    }
  return 0;
}

template <class O, class I>
GraphStatus partial_sum_reduce_impl(O& out, I const& first, Vector<I const*> const& more) {
  const dims4 e = dims_of(first);
  bool ok = dims_of(out) == e && trisk::ops_int::storage_covers_dims(out) &&
            trisk::ops_int::storage_covers_dims(first);
  // The null test comes first in the chain, so a missing operand is rejected before its shape is
  // read.
  for (auto const* p : more) ok = ok && p != nullptr && dims_of(*p) == e && trisk::ops_int::storage_covers_dims(*p);
  if (!ok) {
    OPLOG_ERROR("partial_sum_reduce_impl: the partial sums differ in shape from the output");
    return 2;
  }
  const uint64_t n = trisk::ops_int::count_of(e);
  if (n == 0) return 0;
  float* o = static_cast<float*>(out.raw_data());
  float const* f = static_cast<float const*>(const_cast<I&>(first).raw_data());
  for (uint64_t i = 0; i < n; ++i) {
    float s = via_qf32(f[i]);
    // Operands are added strictly in list order, with a qf32 pass on the operand and another on
    // the new total. Regrouping the additions or dropping a pass can change the result's last
    // bits.
    for (auto const* p : more) s = via_qf32(s + via_qf32(static_cast<float const*>(const_cast<I*>(p)->raw_data())[i]));
    o[i] = s;
  }
  return 0;
}

#define ZP_PS(NAME, IMPL, FN, O, I) trisk::op_as<NAME, IMPL, &FN<O, I>>
// The plain name over the all-DDR placement, the ".tcm" name over every
// placement with at least one operand in VTCM: the candidates the execute
// functions and operand types allow.
#define ZP_PS_ALL(FN, I, IT)                                                                                \
  ZP_PS("q::PartialSum_Tile", "PartialSum_Tile", FN, PlainFloatTensor, I),                                  \
      ZP_PS("q::PartialSum_Tile.tcm", "PartialSum_Tile.tcm", FN, PlainFloatTensor_TCM, I),                  \
      ZP_PS("q::PartialSum_Tile.tcm", "PartialSum_Tile.tcm", FN, PlainFloatTensor, IT),                     \
      ZP_PS("q::PartialSum_Tile.tcm", "PartialSum_Tile.tcm", FN, PlainFloatTensor_TCM, IT)
// Both names carry both kernels: crouton inputs are bound to the block walk, flat ones to the
// reference loop.
ZP_REGISTER_OPS(ZP_PS_ALL(partial_sum_tile, F16CroutonTensor, F16CroutonTensor_TCM),
                ZP_PS_ALL(partial_sum_ref_tile, PlainFloat16Tensor, PlainFloat16Tensor_TCM),
                trisk::op<"q::PartialSum_TileReduce", &partial_sum_reduce_impl<PlainFloatTensor, PlainFloatTensor>,
                          0x4>);
#undef ZP_PS_ALL
#undef ZP_PS
