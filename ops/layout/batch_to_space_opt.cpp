// Batch-to-space and depth-to-space on 8- and 16-bit croutons by the block
// kernels and by whole-slot copies through the block tables; short-depth
// depth to space into croutons and into flat rows; the depth spreading of
// D2sConvPad. The vector paths serve outputs of exactly the mapped shape
// with chunk-aligned depth starts; every other operand goes to the
// reference bodies, which check it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/space_depth.h"
#include "ops/layout/batch_to_space.h"
#include "ops/layout/batch_to_space_opt.h"
#include "ops/common/crouton_grid.h"
#include "ops/layout/depth_to_space.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"
#include "ops/common/value_tensor.h"

namespace {

// Moves depth or batch blocks into space, picking a path per call from the element type, block
// size, shapes and pads. The entry points read the block operand first, then use CroutonGrid for
// the pads and block tables, and hand the kernels one descriptor per batch. Operands a fast path
// cannot take go to an element-wise body, so a new fast path must test its own preconditions
// before it writes. D2sConvPad stands apart: it fills the whole output, then copies channel groups
// over the fill.
constexpr char kLogFile[] = "batch_to_space_opt";

using trisk::ops_int::CroutonGrid;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// Decided at compile time, so the kernel code is not instantiated for types that lack block
// tables. The generic Tensor is answered first, before any member of T::layout is named.
template <class T>
constexpr bool vector_type() {
  if constexpr (std::is_same_v<T, Tensor>) {
    return false;
  } else {
    return T::layout::is_indirect && (T::element_size == 1 || T::element_size == 2);
  }
}

int32_t trunc_to_int(float v) {
  // Only NaN differs from itself; it has to leave before the cast, which is undefined for it.
  if (!(v == v)) return 0;
  // As a float this constant is 2^31, one past INT32_MAX, so everything the cast cannot hold
  // saturates here or on the next line. -2.7 truncates to -2.
  if (v >= 2147483647.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Element (0, 0, 0, 0) of a scalar operand as a real value.
bool scalar_of(Tensor const& t, float& v) {
  // Leaves v untouched on failure, so callers must test the result before they use it.
  if (trisk::ops_int::count_of(dims_of(t)) == 0 || !trisk::ops_int::holds_elements(t)) return false;
  trisk::InterfaceRef r;
  v = r.read_float(trisk::ops_int::element_at(t, 0, 0, 0, 0, &r));
  return true;
}

// bh and bw of the int32 block operand, each through float and back.
bool int_blocks(Int32Tensor const& b, int32_t& bh, int32_t& bw) {
  if (trisk::ops_int::count_of(dims_of(b)) < 2 || !trisk::ops_int::storage_covers_dims(b)) return false;
  // Elements 0 and 1 of the flat data, whatever the shape holds them in.
  long i0[4] = {0, 0, 0, 0};
  int32_t const* p = b.element_ptr(4, i0);
  // The trip through float rounds large values: 16777217 becomes 16777216, and INT32_MAX becomes
  // 2^31 and saturates back to INT32_MAX.
  bh = trunc_to_int(static_cast<float>(p[0]));
  bw = trunc_to_int(static_cast<float>(p[1]));
  return true;
}

// The output shape the mapping makes, exactly.
bool exactly_mapped(dims4 const& eo, dims4 const& ei, int32_t bh, int32_t bw, bool b2s) {
  // Keeps zero out of the modulo and division below, and negative values out of the unsigned
  // casts.
  if (bh < 1 || bw < 1) return false;
  // 64-bit factors keep prod and the extent products from wrapping, so a wrapped product cannot
  // match an output extent by chance.
  const uint64_t h = uint32_t(bh), w = uint32_t(bw), prod = h * w;
  if (b2s) {
    // With a 2 x 2 block, 8x4x4x32 must become 2x8x8x32.
    return ei[0] % prod == 0 && eo[0] == ei[0] / prod && eo[1] == ei[1] * h && eo[2] == ei[2] * w && eo[3] == ei[3];
  }
  // With a 2 x 2 block, 1x4x4x128 must become 1x8x8x32.
  return ei[3] % prod == 0 && eo[0] == ei[0] && eo[1] == ei[1] * h && eo[2] == ei[2] * w && eo[3] == ei[3] / prod;
}

template <class T>
bool has_storage(T const& out, T const& in) {
  return trisk::ops_int::storage_covers_dims(in) && trisk::ops_int::storage_covers_dims(out);
}

// Output slot (b, oh, ow, chunk k) from its input slot, for the whole output:
// the 32 channels of a column are one run in 8-bit croutons and every
// depth_step-th element in 16-bit ones.
template <class T>
void x2s_slots(T& out, T const& in, dims4 const& eo, uint32_t bh, uint32_t bw, bool b2s) {
  using E = typename T::element_type;
  constexpr unsigned step = T::layout::depth_step;
  for (unsigned b = 0; b < eo[0]; ++b)
    for (unsigned oh = 0; oh < eo[1]; ++oh)
      for (unsigned ow = 0; ow < eo[2]; ++ow) {
        // Position inside the block, row by row: oh 3 and ow 2 with a 2 x 2 block give p = 1 * 2 +
        // 0 = 2.
        const uint32_t p = (oh % bh) * bw + ow % bw;
        for (unsigned c0 = 0; c0 < eo[3]; c0 += 32) {
          // The last chunk may be short: 40 channels are copied as 32 and then 8.
          const unsigned n = std::min(32u, eo[3] - c0);
          long io[4] = {long(b), long(oh), long(ow), long(c0)};
          // The same p selects an input batch or a channel group. For p 2, batch to space with 2
          // output batches reads batch 5 for b 1, while depth to space with 32 output channels
          // starts at channel 64. The latter stays on a chunk start only because the caller has
          // required eo[3] to be a multiple of 32.
          long ii[4] = {long(b2s ? p * eo[0] + b : b), long(oh / bh), long(ow / bw), long(b2s ? c0 : p * eo[3] + c0)};
          E* d = out.element_ptr(4, io);
          E const* s = in.element_ptr(4, ii);
          if constexpr (step == 1) {
            std::memcpy(d, s, n * sizeof(E));
          } else {
            // The elements between the steps belong to other columns, so a plain run copy would
            // overwrite them.
            for (unsigned c = 0; c < n; ++c) d[c * step] = s[c * step];
          }
        }
      }
}

// True when the first row and column sit at a block's corner; whole blocks of padding before them
// still count as zero.
template <class T>
bool start_is_zero(CroutonGrid<T> const& g) {
  return g.pad[1] % 8 == 0 && g.pad[2] % CroutonGrid<T>::cols == 0;
}

}  // namespace

// Tries the paths in order: the reference for unsuitable types or operands, a kernel for the block
// sizes it serves, then the slot copy for the rest. The order matters because the kernels and the
// slot copy do no shape checks themselves.
template <class T>
int x2s_opt_impl_v(T& out, T const& in, Int32Tensor const& block, Tensor const& mode_t) {
  float mv;
  if (!scalar_of(mode_t, mv)) {
    OPLOG_ERROR("x2s_opt without a mode value");
    return -1;
  }
  // Truncated before the test, so a mode of 0.5 or NaN means depth to space, and -1 means batch to
  // space.
  const bool b2s = trunc_to_int(mv) != 0;
  if constexpr (!vector_type<T>()) {
    return b2s ? batch_to_space_ref_impl(out, in, block) : depth_to_space_ref_impl(out, in, block);
  } else {
    const dims4 ei = dims_of(in), eo = dims_of(out);
    int32_t bh = 0, bw = 0;
    // A failed read is not reported here: it is remembered and sends the call to the reference,
    // which reads the operand itself.
    const bool blocks_read = int_blocks(block, bh, bw);
    // Channel groups of the input start at p * eo[3]. With 16 output channels, group 1 would start
    // at channel 16, in the middle of a chunk, which a whole-slot copy cannot address.
    if (!b2s && eo[3] % 32 != 0) return depth_to_space_ref_impl(out, in, block);
    const CroutonGrid<T> gi(in), go(out);
    // Depth starts on a chunk: a slot is one block's column.
    const bool addressable = gi.pad[3] % 32 == 0 && go.pad[3] % 32 == 0;
    // The storage test comes last, once the shapes are known to fit. Every path after this point
    // relies on all four conditions.
    if (!blocks_read || !exactly_mapped(eo, ei, bh, bw, b2s) || !addressable || !has_storage(out, in))
      return b2s ? batch_to_space_ref_impl(out, in, block) : depth_to_space_ref_impl(out, in, block);

    // The kernels start at the first element of each table's first block.
    const bool kernel_ok = gi.block_aligned() && go.block_aligned();
    // Distance in table entries from the input block of one block position to that of the next.
    // Batch to space skips eo[0] whole batches, while depth to space skips the depth blocks of one
    // channel group.
    const int32_t S = static_cast<int32_t>(b2s ? gi.per_batch * eo[0] : go.depth_blocks);
    // The product is taken in 64 bits, so it cannot wrap before it is compared with the output
    // extent.
    const uint32_t ow = std::min<uint64_t>(uint64_t{ei[2]} * uint32_t(bw), eo[2]);
    const uint32_t oh = std::min<uint64_t>(uint64_t{ei[1]} * uint32_t(bh), eo[1]);
    // Runs the kernel once per output batch. In batch to space only the first eo[0] input batches
    // get a descriptor of their own; the kernel is given S to reach the others.
    auto per_batch = [&](auto kernel) {
      for (unsigned b = 0; b < eo[0]; ++b) {
        const CroutonBatchDesc di = gi.desc(b, ei[2], ei[1], ei[3]);
        const CroutonBatchDesc dout = go.desc(b, ow, oh, eo[3]);
        kernel(&dout, &di);
      }
      return 0;
    };
    constexpr bool b8 = T::element_size == 1;
    if (bw == 2) {
      // At width 2 only height 2 has a kernel, for both element sizes. Any other height, or a
      // table that does not start on a block, goes on to the slot copy.
      if (bh == 2 && kernel_ok) {
        return per_batch([&](CroutonBatchDesc const* d, CroutonBatchDesc const* s) {
          if constexpr (b8) {
            batch2space2x2_b(d, s, S);
          } else {
            batch2space2x2_h(d, s, S);
          }
        });
      }
      // Logs only; the path taken does not depend on it.
      if (!start_is_zero(gi) && zeltodsp_log_level() > 0)
        zeltodsp_log(1, "%s:505:WARNING:FIXME: x2s has start!=0\n", kLogFile);
    } else if constexpr (b8) {
      // The general kernel reads from the first element of the input's
      // first block: a start inside it goes to the slot loop instead.
      if (bw == 3 && kernel_ok) {
        return per_batch([&](CroutonBatchDesc const* d, CroutonBatchDesc const* s) {
          batch2spaceNx3_b(d, s, 8, S, bh, 3, 0);
        });
      }
      // Widths 1 and 4 are left to the slot copy on purpose of this test, and width 2 was taken by
      // the branch above.
      if (bw != 1 && bw != 4 && bw != 3 && kernel_ok) {
        return per_batch([&](CroutonBatchDesc const* d, CroutonBatchDesc const* s) {
          batch2space_b(d, s, 8, S, bh, bw, 0);
        });
      }
    }
    // Serves what no kernel took: 16-bit blocks other than 2 x 2, 8-bit widths 1 and 4, and starts
    // inside a block. It looks up each slot through element_ptr, so the pads need no handling
    // here.
    x2s_slots(out, in, eo, uint32_t(bh), uint32_t(bw), b2s);
    return 0;
  }
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class T>
[[gnu::used]] int x2s_opt_impl(T& out, T const& in, Int32Tensor const& block, Tensor const& mode_t) {
  return x2s_opt_impl_v<trisk::value_tensor_t<T>>(out, in, block, mode_t);
}

template <class T>
int d2s_shortd_impl_v(T& out, T const& in, Int32Tensor const& block) {
  if constexpr (!vector_type<T>()) {
    return depth_to_space_ref_impl(out, in, block);
  } else {
    const dims4 ei = dims_of(in), eo = dims_of(out);
    int32_t bh = 0, bw = 0;
    // At most 32 input channels means that all the groups of a column lie in a single chunk, which
    // the 16-bit loop below relies on when it indexes from channel 0.
    if (!int_blocks(block, bh, bw) || bh != bw || ei[3] > 32 || !exactly_mapped(eo, ei, bh, bw, false) ||
        !has_storage(out, in))
      return depth_to_space_ref_impl(out, in, block);
    const CroutonGrid<T> gi(in), go(out);
    // With no height, width or depth pad, channel 0 is the first slot of its chunk, so writing 32
    // slots from there stays inside that chunk.
    const bool zero_starts = gi.pad[1] == 0 && gi.pad[2] == 0 && gi.pad[3] == 0 && go.pad[1] == 0 &&
                             go.pad[2] == 0 && go.pad[3] == 0;
    if (!zero_starts) return depth_to_space_ref_impl(out, in, block);
    if constexpr (T::element_size == 1) {
      // A 3 x 3 block within 32 input channels leaves at most 3 output channels, 27 of the 32.
      if (!(bh == 2 || bh == 4 || (bh == 3 && eo[3] <= 3))) return depth_to_space_ref_impl(out, in, block);
      for (unsigned b = 0; b < ei[0]; ++b) {
        const CroutonBatchDesc di = gi.desc(b, ei[2], ei[1], ei[3]);
        const CroutonBatchDesc dout = go.desc(b, eo[2], eo[1], eo[3]);
        d2s_shortd_crouton_u8(&dout, &di, 8, bh, 0, 0);
      }
    } else {
      if (bh != 2) return depth_to_space_ref_impl(out, in, block);
      // Four channel groups of one input column become the column pairs of
      // two output rows; the rest of the output's first chunk is zero.
      using E = typename T::element_type;
      constexpr unsigned step = T::layout::depth_step;
      const unsigned od = eo[3];
      for (unsigned b = 0; b < eo[0]; ++b)
        for (unsigned h = 0; h < eo[1]; ++h)
          for (unsigned w = 0; w < eo[2]; ++w) {
            long io[4] = {long(b), long(h), long(w), 0}, ii[4] = {long(b), long(h / 2), long(w / 2), 0};
            E* d = out.element_ptr(4, io);
            E const* s = in.element_ptr(4, ii);
            // Channel group of this output pixel: row 3, column 4 gives 1 * 2 + 0 = 2.
            const unsigned g = (h % 2) * 2 + w % 2;
            // With 3 output channels, group 2 takes input channels 6, 7 and 8, and slots 3 to 31
            // get a stored zero. The comparison comes first, so nothing is read for the padding
            // slots.
            for (unsigned c = 0; c < 32; ++c) d[c * step] = c < od ? s[(g * od + c) * step] : E{};
          }
    }
    return 0;
  }
}
template <class T>
[[gnu::used]] int d2s_shortd_impl(T& out, T const& in, Int32Tensor const& block) {
  return d2s_shortd_impl_v<trisk::value_tensor_t<T>>(out, in, block);
}

// Unlike the crouton form, this one carries its own element-wise fallback, so it needs the block
// sizes on every path and fails at once if they cannot be read.
template <class TOut, class TIn>
int d2s_shortd_flatout_impl_v(TOut& out, TIn const& in, Int32Tensor const& block, trisk::OsS oss) {
  const dims4 ei = dims_of(in), eo = dims_of(out);
  int32_t bh = 0, bw = 0;
  if (!int_blocks(block, bh, bw)) {
    OPLOG_ERROR("d2s.shortD.flatout block operand holds fewer than two values");
    return -1;
  }
  if constexpr (!std::is_same_v<TIn, Tensor>) {
    constexpr bool b8 = TIn::element_size == 1;
    const CroutonGrid<TIn> gi(in);
    const int32_t od = static_cast<int32_t>(eo[3]);
    // Stands for both block sizes, because size_served also requires bh == bw.
    const int32_t k = bh;
    // The sizes the kernels serve, from one depth chunk of the input.
    const bool size_served = bh == bw && (((k == 2 || (k == 3 && b8) || k == 4) && od >= 1 && od <= 4) ||
                                          (k == 8 && od == 1 && ei[2] >= (b8 ? 16u : 8u)));
    // The batch pad counts here as well, so all four pads must be zero before the tables are
    // handed to a kernel.
    const bool served = size_served && gi.pad[0] == 0 && gi.pad[1] == 0 && gi.pad[2] == 0 &&
                        gi.pad[3] == 0 && exactly_mapped(eo, ei, bh, bw, false) &&
                        trisk::ops_int::storage_covers_dims(in) && trisk::ops_int::storage_covers_dims(out);
    if (served) {
      using E = typename TOut::element_type;
      E* data = static_cast<E*>(out.raw_data());
      // Elements from one output batch to the next in the flat data: 8 rows of 8 columns with 2
      // channels put batch 1 at element 128.
      const uint64_t per_batch = uint64_t{eo[1]} * eo[2] * eo[3];
      int32_t first = 0, end = static_cast<int32_t>(ei[1]);
      const unsigned N = oss.slice_count(), t = oss.slice_number();
      // Only these 8-bit sizes are split. Every other served case does all its rows, whatever the
      // slice number.
      if (b8 && (k == 2 || k == 4) && N > 1) {
        if (t >= N) return 0;  // no part of this split
        // Rounds down, and the last slice takes the remainder: 10 input rows in 4 slices give rows
        // 0-1, 2-3, 4-5 and 6-9. With 3 rows in 4 slices, the first three are empty and the last
        // does all 3.
        const int32_t part = static_cast<int32_t>(ei[1] / N);
        first = static_cast<int32_t>(t) * part;
        end = t == N - 1 ? static_cast<int32_t>(ei[1]) : first + part;
      }
      for (unsigned b = 0; b < ei[0]; ++b) {
        const CroutonBatchDesc di = gi.desc(b, ei[2], ei[1], ei[3]);
        if constexpr (b8) {
          // An empty slice must write nothing, yet still returns success.
          if (end > first)
            d2s_shortd_flatout_u8(reinterpret_cast<uint8_t*>(data + b * per_batch), &di, 8, int32_t(eo[1]),
                                  int32_t(eo[2]), od, k, first, end);
        } else {
          d2s_shortd_flatout_u16(reinterpret_cast<uint16_t*>(data + b * per_batch), &di, 8, int32_t(eo[1]),
                                 int32_t(eo[2]), od, k);
        }
      }
      return 0;
    }
  }
  if (zeltodsp_log_level() > 0) zeltodsp_log(1, "%s:1314:WARNING:d2s.shortD.flatout using reference codes\n", kLogFile);
  // Both sizes divide in the loop below, so zero has to be refused first.
  if (bh < 1 || bw < 1) {
    OPLOG_ERROR("d2s.shortD.flatout block %dx%d below 1", static_cast<int>(bh), static_cast<int>(bw));
    return -1;
  }
  if (ei[0] == 0) return 0;
  // The loop has no bounds tests of its own, so the shapes must be accepted before it starts.
  if (!depth_to_space_output_fits(kLogFile, out, in, bh, bw)) return -1;
  const trisk::ops_int::ElementMove<TOut, TIn> move(out, in);
  const uint32_t h = uint32_t(bh), w = uint32_t(bw);
  // Driven by the output, so each of its elements is written once. With a 2 x 2 block and 3 output
  // channels, channel 1 at row 1, column 0 comes from input channel (1 * 2 + 0) * 3 + 1 = 7.
  for (unsigned b = 0; b < ei[0]; ++b)
    for (unsigned oh = 0; oh < eo[1]; ++oh)
      for (unsigned ow = 0; ow < eo[2]; ++ow)
        for (unsigned c = 0; c < eo[3]; ++c)
          move(out, b, oh, ow, c, in, b, oh / h, ow / w, ((oh % h) * w + ow % w) * eo[3] + c);
  return 0;
}
template <class TOut, class TIn>
[[gnu::used]] int d2s_shortd_flatout_impl(TOut& out, TIn const& in, Int32Tensor const& block, trisk::OsS oss) {
  // Output and input are mapped separately, since one is flat and the other may be a crouton.
  return d2s_shortd_flatout_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, in, block, oss);
}

// Spreads the input's channel groups so that each starts a 32-channel chunk. With 64 channels in 4
// groups, input channels 16 to 31 land on output channels 32 to 47.
int d2s_convpad(Tensor& out, Tensor const& in, Tensor const& groups, Tensor const& fill) {
  float v, g_real;
  if (!scalar_of(fill, v) || !scalar_of(groups, g_real)) {
    OPLOG_ERROR("D2sConvPad without a group count or a fill value");
    return -1;
  }
  const int32_t bs = trunc_to_int(g_real);
  const dims4 ei = dims_of(in), eo = dims_of(out);
  // Channels per group, guarded because the division runs before bs is checked. The last group
  // starts at 32 * (bs - 1), so 4 groups of 16 need at least 96 + 16 = 112 output channels.
  const uint32_t g = bs > 0 ? ei[3] / uint32_t(bs) : 0;
  // The groups must land inside the output, one per chunk.
  if (bs <= 0 || g > 32 || uint64_t{eo[3]} < 32 * uint64_t(bs - 1) + g || eo[0] < ei[0] || eo[1] < ei[1] ||
      eo[2] < ei[2]) {
    OPLOG_ERROR("D2sConvPad cannot spread %d groups of input %ux%ux%ux%u into output %ux%ux%ux%u",
                static_cast<int>(bs), ei[0], ei[1], ei[2], ei[3], eo[0], eo[1], eo[2], eo[3]);
    return -1;
  }
  if (!trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("D2sConvPad tensor without storage for its extent");
    return -1;
  }
  // Has to run before the copy, which it would otherwise erase. Writing through write_float stores
  // the fill in the output's own element type.
  trisk::ops_int::for_each_element(eo, [&](unsigned b, unsigned h, unsigned w, unsigned c) {
    trisk::InterfaceRef r;
    void* p = trisk::ops_int::element_at(out, b, h, w, c, &r);
    r.write_float(p, v);
  });
  // What the copy does not reach keeps the fill: the tail of each chunk after its g channels, and
  // batches, rows and columns beyond the input's.
  const trisk::ops_int::ElementMove<Tensor, Tensor> move(out, in);
  for (unsigned b = 0; b < ei[0]; ++b)
    for (unsigned h = 0; h < ei[1]; ++h)
      for (unsigned w = 0; w < ei[2]; ++w)
        for (uint32_t k = 0; k < uint32_t(bs); ++k)
          for (uint32_t d = 0; d < g; ++d) move(out, b, h, w, 32 * k + d, in, b, h, w, k * g + d);
  return 0;
}

// Instantiated by name so that other files can link to them; the remaining types are instantiated
// through the registrations below.
template int x2s_opt_impl(QUint8CroutonTensor&, QUint8CroutonTensor const&, Int32Tensor const&, Tensor const&);
template int x2s_opt_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, Int32Tensor const&, Tensor const&);
template int d2s_shortd_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, Int32Tensor const&);
template int d2s_shortd_flatout_impl(QuantUint8Tensor&, QUint8CroutonTensor const&, Int32Tensor const&, trisk::OsS);

namespace {

template <class T>
using x2s = trisk::op<"q::x2s_opt", &x2s_opt_impl<T>, 4>;
template <class T>
using shortd = trisk::op<"q::d2s.shortD", &d2s_shortd_impl<T>, 4>;
template <class TOut, class TIn>
using shortd_flat = trisk::op<"q::d2s.shortD.flatout", &d2s_shortd_flatout_impl<TOut, TIn>, 4>;

}  // namespace

// The generic, flat and float crouton types of x2s and shortd are listed too, though they resolve
// to the reference bodies at compile time. Each flatout pair keeps its output and input in the
// same memory class.
ZP_REGISTER_OPS(x2s<Tensor>, x2s<PlainFloatTensor>, x2s<PlainFloatTensor_TCM>, x2s<QuantUint8Tensor>,
                x2s<QuantUint8Tensor_TCM>, x2s<QuantUint16Tensor>, x2s<QuantUint16Tensor_TCM>,
                x2s<PlainFloat16Tensor>, x2s<PlainFloat16Tensor_TCM>, x2s<PlainBFloat16Tensor>,
                x2s<PlainBFloat16Tensor_TCM>, x2s<FloatCroutonTensor>, x2s<FloatCroutonTensor_TCM>,
                x2s<QUint8CroutonTensor>, x2s<QUint8CroutonTensor_TCM>, x2s<QUint16CroutonTensor>,
                x2s<QUint16CroutonTensor_TCM>, x2s<F16CroutonTensor>, x2s<F16CroutonTensor_TCM>,
                x2s<BFloat16CroutonTensor>, x2s<BFloat16CroutonTensor_TCM>, shortd<Tensor>, shortd<PlainFloatTensor>,
                shortd<PlainFloatTensor_TCM>, shortd<QuantUint8Tensor>, shortd<QuantUint8Tensor_TCM>,
                shortd<QuantUint16Tensor>, shortd<QuantUint16Tensor_TCM>, shortd<PlainFloat16Tensor>,
                shortd<PlainFloat16Tensor_TCM>, shortd<PlainBFloat16Tensor>, shortd<PlainBFloat16Tensor_TCM>,
                shortd<QUint8CroutonTensor>, shortd<QUint8CroutonTensor_TCM>, shortd<QUint16CroutonTensor>,
                shortd<QUint16CroutonTensor_TCM>, shortd<F16CroutonTensor>, shortd<F16CroutonTensor_TCM>,
                shortd<BFloat16CroutonTensor>, shortd<BFloat16CroutonTensor_TCM>,
                shortd_flat<QuantUint8Tensor, QUint8CroutonTensor>,
                shortd_flat<QuantUint8Tensor_TCM, QUint8CroutonTensor_TCM>, shortd_flat<Tensor, Tensor>,
                shortd_flat<QuantUint16Tensor, QUint16CroutonTensor>,
                shortd_flat<QuantUint16Tensor_TCM, QUint16CroutonTensor_TCM>,
                shortd_flat<PlainFloat16Tensor, F16CroutonTensor>,
                shortd_flat<PlainFloat16Tensor_TCM, F16CroutonTensor_TCM>,
                shortd_flat<PlainBFloat16Tensor, BFloat16CroutonTensor>,
                shortd_flat<PlainBFloat16Tensor_TCM, BFloat16CroutonTensor_TCM>,
                trisk::op<"q::D2sConvPad", &d2s_convpad, 4>);
