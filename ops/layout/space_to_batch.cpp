// Space to batch: the reference over every flat type (requantized for the
// quantized ones, copied for the float ones, by value for generic tensors)
// and the crouton form, which picks a kernel by block and input origin.
// Both check the block, the input's divisibility and that the output keeps
// the reads inside the input before anything is written.
#include "ops/layout/space_to_batch.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/space_depth.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

namespace {

constexpr char kLogFile[] = "space_to_batch";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

bool ref_block(Tensor const& block, int32_t& bh, int32_t& bw) {
  if (!trisk::ops_int::holds_depth(block, 2)) {
    OPLOG_ERROR("space to batch block operand holds fewer than two values");
    return false;
  }
  trisk::InterfaceRef r0, r1;
  void const* p0 = trisk::ops_int::element_at(block, 0, 0, 0, 0, &r0);
  void const* p1 = trisk::ops_int::element_at(block, 0, 0, 0, 1, &r1);
  bh = trisk::ops_int::truncated_int(r0.read_float(p0));
  bw = trisk::ops_int::truncated_int(r1.read_float(p1));
  return true;
}

bool opt_block(Int32Tensor const& block, int32_t& bh, int32_t& bw) {
  auto const* p = static_cast<int32_t const*>(const_cast<Int32Tensor&>(block).raw_data());
  if (p == nullptr || trisk::ops_int::count_of(dims_of(block)) < 2 || !trisk::ops_int::storage_covers_dims(block)) {
    OPLOG_ERROR("space to batch block operand holds fewer than two values");
    return false;
  }
  bh = trisk::ops_int::truncated_int(static_cast<float>(p[0]));
  bw = trisk::ops_int::truncated_int(static_cast<float>(p[1]));
  return true;
}

// The block and divisibility checks in order, then the output's shape. The
// loops run over the output's batches, rows and columns and the input's
// depth, reading the input at oh bh + kh, ow bw + kw, so an output may have
// fewer batches, rows or columns than (bh bw B, H / bh, W / bw) and more
// channels than D; more batches, rows or columns would read past the input
// and fewer channels write past the output, and are refused. `kernel_rows`:
// rows and columns past the map are no reads (the 8-bit 2 x 2 kernel limits
// itself to them).
bool checks(dims4 const& i, dims4 const& o, int32_t bh, int32_t bw, bool kernel_rows = false) {
  if (bh < 1 || bw < 1) {
    zeltodsp_log(0, "%s:59::ERROR:Block size must be greater than 1.\n", kLogFile);
    return false;
  }
  if (i[1] % uint32_t(bh) != 0) {
    zeltodsp_log(0, "%s:62::ERROR:Input height after padded %d must be divisible by block height %d.\n", kLogFile,
                 static_cast<int>(i[1]), static_cast<int>(bh));
    return false;
  }
  if (i[2] % uint32_t(bw) != 0) {
    zeltodsp_log(0, "%s:65::ERROR:Input width after padded %d must be divisible by block width %d.\n", kLogFile,
                 static_cast<int>(i[2]), static_cast<int>(bw));
    return false;
  }
  const uint64_t ob = uint64_t(uint32_t(bh)) * uint32_t(bw) * i[0];
  if (o[0] > ob || o[3] < i[3] || (!kernel_rows && (o[1] > i[1] / uint32_t(bh) || o[2] > i[2] / uint32_t(bw)))) {
    OPLOG_ERROR("space to batch output %ux%ux%ux%u reaches past the %ux%ux%ux%u of the block", o[0], o[1], o[2], o[3],
                static_cast<unsigned>(ob), i[1] / uint32_t(bh), i[2] / uint32_t(bw), i[3]);
    return false;
  }
  return true;
}

bool storage_there(Tensor const& out, Tensor const& in) {
  if (trisk::ops_int::storage_covers_dims(in) && trisk::ops_int::storage_covers_dims(out)) return true;
  OPLOG_ERROR("space to batch tensor without storage for its extent");
  return false;
}

template <class T>
int reference(T& out, T const& in, int32_t bh, int32_t bw) {
  const dims4 ei = dims_of(in), eo = dims_of(out);
  if (!checks(ei, eo, bh, bw) || !storage_there(out, in)) return -1;
  if (zeltodsp_log_level() > 0) zeltodsp_log(1, "%s:68:WARNING:SpaceToBatch uses reference codes\n", kLogFile);
  const trisk::ops_int::ElementMove<T, T> move(out, in);
  const uint32_t B = ei[0];
  for (unsigned ob = 0; ob < eo[0]; ++ob) {
    const uint32_t b = ob % B, s = ob / B, kh = s / uint32_t(bw), kw = s % uint32_t(bw);
    for (unsigned oh = 0; oh < eo[1]; ++oh)
      for (unsigned ow = 0; ow < eo[2]; ++ow)
        for (unsigned c = 0; c < ei[3]; ++c) move(out, ob, oh, ow, c, in, b, kh + oh * bh, kw + ow * bw, c);
  }
  return 0;
}

// The input's origin inside its first block, packed for the kernels.
template <class T>
uint32_t origin_code(trisk::ops_int::CroutonGrid<T> const& g) {
  constexpr uint32_t cols = T::element_size == 1 ? 8 : 4;
  return g.pad[2] % cols + cols * (g.pad[1] % 8);
}

}  // namespace

template <class T>
S2bKernel s2b_opt_kernel(T const& out, T const& in, int32_t bh, int32_t bw) {
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  // The kernels write the output from the origin of its block grid and move
  // whole 32-channel groups.
  if (go.pad[1] != 0 || go.pad[2] != 0 || go.pad[3] % 32 != 0 || gi.pad[3] % 32 != 0) return S2bKernel::reference;
  const uint32_t code = origin_code(gi), pw = gi.pad[2];
  if constexpr (T::element_size == 1) {
    if (bh == 2 && bw == 2 && (pw % 8 >= 4 || code == 0)) return S2bKernel::b_2x2;
    return S2bKernel::b_general;
  } else {
    if (bh == 2 && bw == 2) return code == 0 || pw % 4 == 3 ? S2bKernel::h_2x2 : S2bKernel::h_general;
    if (bh == bw && code == 0) {
      if (bh == 4) return S2bKernel::h_4x4_00;
      if (bh == 8) return S2bKernel::h_8x8_00;
      if (bh == 16) return S2bKernel::h_16x16_00;
      if (bh == 24) return S2bKernel::h_24x24_00;
    }
    return S2bKernel::h_general;
  }
}

template <class T>
int s2b_ref_impl(T& out, T const& in, Tensor const& block, Tensor const& paddings) {
  (void)paddings;
  int32_t bh, bw;
  if (!ref_block(block, bh, bw)) return -1;
  return reference(out, in, bh, bw);
}

// The crouton form checks what the reference checks (the kernels check
// nothing) before any kernel runs.
template <class T>
int s2b_opt_impl(T& out, T const& in, Int32Tensor const& block, Tensor const& paddings) {
  if constexpr (!trisk::ops_int::is_crouton_tensor<T>()) {
    return s2b_ref_impl<T>(out, in, block, paddings);
  } else {
    int32_t bh, bw;
    if (!opt_block(block, bh, bw)) return -1;
    const dims4 ei = dims_of(in), eo = dims_of(out);
    S2bKernel k = bh > 0 && bw > 0 ? s2b_opt_kernel(out, in, bh, bw) : S2bKernel::reference;
    if (!checks(ei, eo, bh, bw, k == S2bKernel::b_2x2) || !storage_there(out, in)) return -1;
    // The kernels write all bh bw B output batches of the input's depth over
    // the output's rows and columns; the 8-bit 2 x 2 kernel limits itself to
    // H / 2 rows and W / 2 columns of a larger output. Other outputs take the
    // reference.
    const uint32_t oh = ei[1] / uint32_t(bh), ow = ei[2] / uint32_t(bw);
    const bool whole = eo[0] == uint64_t(uint32_t(bh)) * uint32_t(bw) * ei[0] && eo[3] == ei[3];
    const bool extents = (eo[1] == oh && eo[2] == ow) || (k == S2bKernel::b_2x2 && eo[1] >= oh && eo[2] >= ow);
    if (!whole || !extents) k = S2bKernel::reference;
    if (k == S2bKernel::reference) return reference(out, in, bh, bw);
    const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
    const uint32_t code = origin_code(gi);
    const int32_t stride = int32_t(go.per_batch * ei[0]);
    for (unsigned b = 0; b < ei[0]; ++b) {
      const CroutonBatchDesc di = gi.desc(b, ei[2], ei[1], ei[3]);
      CroutonBatchDesc dout = go.desc(b, eo[2], eo[1], eo[3]);
      switch (k) {
        case S2bKernel::b_2x2: {
          const uint32_t h2 = (ei[1] + 1) / 2, w2 = (ei[2] + 1) / 2;
          dout.height = h2 < eo[1] ? h2 : eo[1];
          dout.width = w2 < eo[2] ? w2 : eo[2];
          space2x2tobatch_b(&dout, &di, stride, code);
          break;
        }
        case S2bKernel::b_general:
          spaceTobatch_b(&dout, &di, 8, stride, code, bh, bw);
          break;
        case S2bKernel::h_2x2:
          space2x2tobatch_h(&dout, &di, stride, code);
          break;
        case S2bKernel::h_4x4_00:
          space4x4tobatch_h_00(&dout, &di, stride);
          break;
        case S2bKernel::h_8x8_00:
          space8x8tobatch_h_00(&dout, &di, stride);
          break;
        case S2bKernel::h_16x16_00:
          space16x16tobatch_h_00(&dout, &di, stride);
          break;
        case S2bKernel::h_24x24_00:
          space24x24tobatch_h_00(&dout, &di, stride);
          break;
        default:
          spacetobatch_h(&dout, &di, stride, code, bh, bw);
          break;
      }
    }
    return 0;
  }
}

namespace {

template <class T>
using ref = trisk::op<"q::SpaceToBatch", &s2b_ref_impl<T>, 4>;
template <class T>
using opt = trisk::op<"q::SpaceToBatch.opt", &s2b_opt_impl<T>, 4>;

}  // namespace

ZP_REGISTER_OPS(ref<Tensor>, ref<PlainFloatTensor>, ref<PlainFloat16Tensor>, ref<PlainBFloat16Tensor>,
                ref<QuantUint8Tensor>, ref<QuantUint8Tensor_TCM>, ref<QuantUint16Tensor>, ref<QuantUint16Tensor_TCM>,
                opt<Tensor>, opt<QuantUint8Tensor>, opt<QuantUint8Tensor_TCM>, opt<QuantUint16Tensor>,
                opt<QuantUint16Tensor_TCM>, opt<PlainFloat16Tensor>, opt<PlainFloat16Tensor_TCM>,
                opt<PlainBFloat16Tensor>, opt<PlainBFloat16Tensor_TCM>, opt<QUint8CroutonTensor>,
                opt<QUint8CroutonTensor_TCM>, opt<QUint16CroutonTensor>, opt<QUint16CroutonTensor_TCM>,
                opt<F16CroutonTensor>, opt<F16CroutonTensor_TCM>, opt<BFloat16CroutonTensor>,
                opt<BFloat16CroutonTensor_TCM>);

// The forms the tests call directly.
template int s2b_ref_impl(QuantUint8Tensor&, QuantUint8Tensor const&, Tensor const&, Tensor const&);
template int s2b_opt_impl(QUint8CroutonTensor&, QUint8CroutonTensor const&, Int32Tensor const&, Tensor const&);
template int s2b_opt_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, Int32Tensor const&, Tensor const&);
template S2bKernel s2b_opt_kernel(QUint8CroutonTensor const&, QUint8CroutonTensor const&, int32_t, int32_t);
template S2bKernel s2b_opt_kernel(QUint16CroutonTensor const&, QUint16CroutonTensor const&, int32_t, int32_t);
