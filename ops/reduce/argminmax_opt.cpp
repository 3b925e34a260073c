// The fast arg-min/max forms of unsigned 8- and 16-bit quantized tensors:
// any-axis, depth and short-depth, over the search kernels. They compare
// codes, which for a positive step is the order of the real values. What the
// kernels cannot address (crouton start offsets, indices wider than the
// kernels' index fields, an axis without elements) takes the element walk.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/search_sort.h"
#include "ops/common/nn_axis.h"
#include "ops/reduce/argminmax.h"

namespace {

// Finds the index of the largest or smallest code along one axis and writes it to an output whose
// extent there is 1. argminmax_opt reads the axis from a tensor and sends axes 0 to 2 to the
// strided or block kernels and axis 3 to depth_search, which argminmax_depth_opt calls directly.
// The short-depth form writes byte indices into a crouton output instead of 32-bit ones. Each
// entry checks shape and storage before it searches, because the helpers below index raw memory
// without checks of their own.
constexpr char kLogFile[] = "argminmax_opt";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// Crouton tensors are told apart by their storage, a table of block pointers; the other types here
// are indexed as one flat array.
template <class T>
constexpr bool is_crouton_v = std::is_same_v<typename T::storage_type, void**>;

// The kernels' index field: 24 bits for bytes, 16 for halfwords.
template <class T>
constexpr uint64_t kDepthLimit = T::element_size == 1 ? (uint64_t{1} << 24) : (uint64_t{1} << 16);

// With a nonzero pad the first element does not sit at the start of a block. The depth forms test
// this before they hand whole blocks to a kernel.
template <class T>
bool has_start_offsets(T const& t) {
  auto const* s = t.shape_ptr();
  return s->pad[0] != 0 || s->pad[1] != 0 || s->pad[2] != 0 || s->pad[3] != 0;
}

// The output must be the keep-dims shape of the input: -1 after the line.
bool keep_dims_fit(dims4 const& out, dims4 const& in, unsigned axis, char const* word) {
  // The output is not resized here, unlike in the reference form, which calls set_dims first. For
  // an input of 1x8x8x20 and axis 3 the output must already be 1x8x8x1.
  const dims4 k = trisk::argminmax_detail::keep_dims(in, axis);
  if (out == k) return true;
  OPLOG_ERROR("%s: output %ux%ux%ux%u is not the keep-dims shape %ux%ux%ux%u", word, out[0], out[1], out[2], out[3],
              k[0], k[1], k[2], k[3]);
  return false;
}

// The element walk over codes: strictly better moves the index, so ties keep
// the first; write(position, index) for every position outside the axis.
template <class Policy, class TIn, class W>
void code_walk(TIn const& in, unsigned axis, W&& write) {
  // Goes through element_ptr for each element, so it works for flat and crouton inputs alike, at
  // the price of an address computation per read. The codes 3, 9, 9, 1 give index 1 for the
  // maximum and 3 for the minimum. An axis without elements gives 0.
  const dims4 e = dims_of(in);
  const unsigned n = e[axis];
  trisk::argminmax_detail::for_each_outside(e, axis, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    long c[4] = {long(b), long(h), long(w), long(d)};
    uint32_t index = 0;
    if (n != 0) {
      uint32_t best = *in.element_ptr(4, c);
      for (unsigned i = 1; i < n; ++i) {
        c[axis] = i;
        const uint32_t v = *in.element_ptr(4, c);
        // The comma keeps both assignments under the condition; best and index must move together.
        if (Policy::direction != 0 ? v > best : v < best) best = v, index = i;
      }
    }
    write(b, h, w, d, index);
  });
}

// Into a flat 32-bit output of the keep-dims shape.
template <class Policy, class TOut, class TIn>
void code_walk_flat(TOut& out, TIn const& in, unsigned axis) {
  // The row-major index uses the output's extents, not the input's. The searched axis has extent 1
  // and coordinate 0 there, so it adds nothing to the index.
  const dims4 o = dims_of(out);
  auto* dst = static_cast<int32_t*>(out.raw_data());
  code_walk<Policy>(in, axis, [&](unsigned b, unsigned h, unsigned w, unsigned d, uint32_t index) {
    dst[((b * o[1] + h) * o[2] + w) * o[3] + d] = static_cast<int32_t>(index);
  });
}

// Runs one search per column, side by side: count is the number of steps along the axis, columns
// the number of neighbouring results written to dst. The parameter in serves only to deduce the
// tensor type, which fixes the element size.
template <class TIn>
void strided_kernel(TIn const& in, typename TIn::element_type const* start, int32_t count, int32_t columns,
                    int32_t stride_elements, int32_t* dst, int32_t direction) {
  // The kernels take the stride between axis steps in bytes.
  const int32_t stride = stride_elements * static_cast<int32_t>(TIn::element_size);
  (void)in;
  // Chosen at compile time, because start has a different pointer type for each element size.
  if constexpr (TIn::element_size == 1) {
    sarn_argminmax_strided_1(start, count, columns, stride, dst, direction);
  } else {
    sarn_argminmax_strided_2(start, count, columns, stride, dst, direction);
  }
}

// Axes 0-2 of a flat input, one kernel call per output row group.
template <class Policy, class TIn>
void axis_flat(Int32Tensor& out, TIn const& in, unsigned axis) {
  // For B, H, W, D = 2, 3, 4, 5 the stride is 60 elements on axis 0, 20 on axis 1 and 5 on axis 2.
  // Each call searches D channels at once and fills D consecutive outputs.
  const dims4 e = dims_of(in), o = dims_of(out);
  const unsigned B = e[0], H = e[1], W = e[2], D = e[3];
  auto const* src = static_cast<typename TIn::element_type const*>(in.storage_word());
  auto* dst = static_cast<int32_t*>(out.raw_data());
  const int32_t dir = Policy::direction;
  // Starts at batch 0 of each (h, w) and steps over whole batches. In the example, h = 1 and w = 2
  // start at element 30 and write from output 30.
  if (axis == 0) {
    for (unsigned h = 0; h < H; ++h)
      for (unsigned w = 0; w < W; ++w)
        strided_kernel(in, src + (h * W + w) * D, int32_t(B), int32_t(D), int32_t(H * W * D), dst + (h * o[2] + w) * o[3],
                       dir);
  } else if (axis == 1) {
    // The output has o[1] = 1, so its batches are W * D apart while the input's are H * W * D
    // apart: b = 1, w = 2 reads from element 70 and writes from output 30.
    for (unsigned b = 0; b < B; ++b)
      for (unsigned w = 0; w < W; ++w)
        strided_kernel(in, src + (b * H * W + w) * D, int32_t(H), int32_t(D), int32_t(W * D),
                       dst + (b * o[1] * o[2] + w) * o[3], dir);
  } else {
    // Here o[2] = 1, so an output row holds D results: b = 1, h = 2 reads from element 100 and
    // writes from output 25.
    for (unsigned b = 0; b < B; ++b)
      for (unsigned h = 0; h < H; ++h)
        strided_kernel(in, src + (b * H + h) * W * D, int32_t(W), int32_t(D), int32_t(D), dst + (b * o[1] + h) * o[2] * o[3],
                       dir);
  }
}

// Axes 0-2 of a crouton input, one kernel call per position and 32 channels.
template <class Policy, class TIn>
void axis_crouton(Int32Tensor& out, TIn const& in, unsigned axis) {
  // The block kernels receive the tensors themselves and a starting coordinate, not raw addresses,
  // so no stride is worked out here.
  const dims4 e = dims_of(in);
  const unsigned D = e[3];
  auto call = [&](unsigned b, unsigned h, unsigned w) {
    // Channels go in groups of 32 with a shorter last one: D = 70 gives 32, 32 and 6 lanes.
    for (unsigned d0 = 0; d0 < D; d0 += 32) {
      const int32_t lanes = int32_t(D - d0 < 32 ? D - d0 : 32);
      if constexpr (TIn::element_size == 1) {
        sarn_argminmax_block_1(&out, &in, int32_t(axis), int32_t(b), int32_t(h), int32_t(w), int32_t(d0), lanes,
                               Policy::direction);
      } else {
        sarn_argminmax_block_2(&out, &in, int32_t(axis), int32_t(b), int32_t(h), int32_t(w), int32_t(d0), lanes,
                               Policy::direction);
      }
    }
  };
  // The coordinate of the searched axis is passed as 0 and the other two are looped over.
  if (axis == 0) {
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) call(0, h, w);
  } else if (axis == 1) {
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned w = 0; w < e[2]; ++w) call(b, 0, w);
  } else {
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned h = 0; h < e[1]; ++h) call(b, h, 0);
  }
}

// The depth search into a flat 32-bit output of (B, H, W, 1).
template <class Policy, class TOut, class TIn>
void depth_search(TOut& out, TIn const& in) {
  // Expects an output already checked against the keep-dims shape, with o[3] = 1.
  const dims4 e = dims_of(in), o = dims_of(out);
  const unsigned B = e[0], H = e[1], W = e[2], D = e[3];
  auto* dst = static_cast<int32_t*>(out.raw_data());
  const int32_t dir = Policy::direction;
  // The limit is on the depth, so a depth equal to it still goes to the kernel: 65536 halfwords
  // have a last index of 65535, which fits 16 bits. A depth of 0 takes the walk to have its zeros
  // written.
  if (D == 0 || D > kDepthLimit<TIn> || (is_crouton_v<TIn> && has_start_offsets(in))) {
    code_walk_flat<Policy>(out, in, 3);
    return;
  }
  if constexpr (!is_crouton_v<TIn>) {
    auto const* src = static_cast<typename TIn::element_type const*>(in.storage_word());
    // Without padding between rows, the byte form can treat all B * H * W positions as one run of
    // rows of D codes.
    if constexpr (TIn::element_size == 1) {
      sarn_find_max_and_index_in_depth_b(dst, src, int32_t(B * H * W), int32_t(D), 0, int32_t(D), dir, 0);
    } else {
      sarn_argminmax_depth_flat_h(dst, src, dir, int32_t(B), int32_t(H), int32_t(W), int32_t(D));
    }
  } else {
    // Block counts come from max_dims, the padded extents, since the table has entries for padding
    // blocks too. For 8-bit codes and max_dims 2x16x16x64 there are 2 depth blocks, 4 per block
    // row and 8 per batch, so batch 1 starts at table entry 8. A 16-bit block is 4 columns wide,
    // which doubles the last two counts.
    auto const* s = in.shape_ptr();
    const unsigned cols = TIn::element_size == 1 ? 8 : 4;
    const uint32_t depth_blocks = s->max_dims[3] / 32, row_blocks = (s->max_dims[2] / cols) * depth_blocks;
    const uint32_t per_batch = (s->max_dims[1] / 8) * row_blocks;
    void** table = in.blocktab_ptr();
    for (unsigned b = 0; b < B; ++b) {
      // Grid counts from the padded extents go together with the true W, H and D.
      CroutonBatchDesc rec{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table + b * per_batch)), depth_blocks,
                           row_blocks, W, H, D};
      // As o[3] is 1, each batch takes H * W results.
      int32_t* o_b = dst + b * o[1] * o[2] * o[3];
      if constexpr (TIn::element_size == 1) {
        sarn_argminmax_depth_crouton_b(o_b, &rec, 8, dir);
      } else {
        sarn_argminmax_depth_crouton_h(o_b, &rec, dir);
      }
    }
  }
}

// Logs which search failed and leaves the error return to the caller.
template <class T>
bool storage_ok(T const& t, char const* word) {
  if (trisk::ops_int::storage_covers_dims(t)) return true;
  OPLOG_ERROR("%s: a tensor has no storage for its elements", word);
  return false;
}

}  // namespace

template <class Policy, class TIn>
GraphStatus argminmax_opt(Int32Tensor& out, TIn const& in, Int32Tensor const& axis_t) {
  // The axis passes through a float, as the graph's axis routine reads it.
  const int32_t raw = *static_cast<int32_t const*>(axis_t.storage_word());
  // The saturation in truncated matters here: INT32_MAX becomes 2147483648.0 as a float, which no
  // longer fits an int32, and is brought back to INT32_MAX before the axis check.
  const int axis = trisk::ops_int::nn_axis_rank4(trisk::argminmax_detail::truncated(static_cast<float>(raw)));
  // An axis the check refused fails the op (-1) rather than reporting success
  // over an unwritten output.
  if (axis < 0) return -1;
  const unsigned ax = static_cast<unsigned>(axis);
  const dims4 e = dims_of(in);
  // The checks run from left to right and stop at the first failure, so one bad call logs one
  // reason. They must precede the dispatch, as nothing below it can fail.
  if (!keep_dims_fit(dims_of(out), e, ax, Policy::word) || !storage_ok(out, Policy::word) || !storage_ok(in, Policy::word))
    return -1;
  // The axis is known only at run time, so both this test and the empty-axis test come before the
  // choice by layout, which is made at compile time.
  if (ax == 3) {
    // The depth is searched here too, rather than leaving the output unwritten
    // under status 0.
    depth_search<Policy>(out, in);
  } else if (e[ax] == 0) {
    code_walk_flat<Policy>(out, in, ax);  // nothing to compare: index 0
  } else if constexpr (is_crouton_v<TIn>) {
    axis_crouton<Policy>(out, in, ax);
  } else {
    axis_flat<Policy>(out, in, ax);
  }
  return 0;
}

// The axis tensor is accepted but never read; this form searches axis 3 whatever it holds.
template <class Policy, class TOut, class TIn>
GraphStatus argminmax_depth_opt(TOut& out, TIn const& in, Tensor const&) {
  if (!keep_dims_fit(dims_of(out), dims_of(in), 3, Policy::word) || !storage_ok(out, Policy::word) ||
      !storage_ok(in, Policy::word))
    return -1;
  depth_search<Policy>(out, in);
  return 0;
}

// Input and output share one crouton type, so the indices are stored as raw bytes, without regard
// to the output's scale or offset.
template <class Policy, class T>
GraphStatus argminmax_depth_crouton_dLE32(T& out, T const& in) {
  const dims4 e = dims_of(in);
  if (!keep_dims_fit(dims_of(out), e, 3, Policy::word) || !storage_ok(out, Policy::word) || !storage_ok(in, Policy::word))
    return -1;
  auto const* si = in.shape_ptr();
  auto const* so = out.shape_ptr();
  // The kernel reduces each block by itself into the output block of the same
  // number: one depth block, no start offsets, the same block grid.
  const bool blockwise = e[3] <= 32 && si->max_dims[3] == 32 && so->max_dims[3] == 32 && !has_start_offsets(in) &&
                         !has_start_offsets(out) && si->max_dims[0] == so->max_dims[0] &&
                         si->max_dims[1] == so->max_dims[1] && si->max_dims[2] == so->max_dims[2];
  if (!blockwise) {
    // The walk finds each place through element_ptr on both sides, so the two block grids need not
    // match.
    code_walk<Policy>(in, 3, [&](unsigned b, unsigned h, unsigned w, unsigned, uint32_t index) {
      long c[4] = {long(b), long(h), long(w), 0};
      *out.element_ptr(4, c) = static_cast<uint8_t>(index);
    });
    return 0;
  }
  // Counts the whole grid, padding blocks included. Extents of 1x16x24x32 give 1 * 2 * 3 * 1 = 6
  // blocks; the last factor is 1 because the test above required a padded depth of 32.
  const int32_t blocks = int32_t(si->max_dims[0] * (si->max_dims[1] / 8) * (si->max_dims[2] / 8) * (si->max_dims[3] / 32));
  sarn_argminmax_depth_short_b(reinterpret_cast<uint8_t* const*>(out.blocktab_ptr()),
                               reinterpret_cast<uint8_t const* const*>(in.blocktab_ptr()), int32_t(e[3]), blocks,
                               Policy::direction, 8);
  return 0;
}

namespace {

using Max = Argmax_operation<float>;
using Min = Argmin_operation<float>;

}  // namespace

// The any-axis form has a fixed Int32Tensor output, so only the input type varies: flat and
// crouton, 8 and 16 bits.
#define ZP_ARG_ANY(word, P)                                                                     \
  trisk::op<"q::" word, &argminmax_opt<P, QuantUint8Tensor>>,                                   \
      trisk::op<"q::" word, &argminmax_opt<P, QUint8CroutonTensor>>,                            \
      trisk::op<"q::" word, &argminmax_opt<P, QuantUint16Tensor>>,                              \
      trisk::op<"q::" word, &argminmax_opt<P, QUint16CroutonTensor>>

// One output type against four inputs. The entries are joined by commas with none at the end, so
// that the macro can stand as an argument of ZP_REGISTER_OPS.
#define ZP_ARG_DEPTH_OUT(name, P, O, I8, C8, I16, C16)                                          \
  trisk::op<name, &argminmax_depth_opt<P, O, I8>>, trisk::op<name, &argminmax_depth_opt<P, O, C8>>, \
      trisk::op<name, &argminmax_depth_opt<P, O, I16>>, trisk::op<name, &argminmax_depth_opt<P, O, C16>>

// The plain ".depth" name also takes the 8-bit TCM inputs with a 32-bit TCM output; 16-bit TCM
// inputs are registered under ".depth.tcm" only. Quantized 32-bit outputs receive the same plain
// indices.
#define ZP_ARG_DEPTH(word, P)                                                                                        \
  ZP_ARG_DEPTH_OUT("q::" word ".depth", P, Int32Tensor, QuantUint8Tensor, QUint8CroutonTensor, QuantUint16Tensor,    \
                   QUint16CroutonTensor),                                                                            \
      ZP_ARG_DEPTH_OUT("q::" word ".depth", P, QuantInt32Tensor, QuantUint8Tensor, QUint8CroutonTensor,             \
                       QuantUint16Tensor, QUint16CroutonTensor),                                                     \
      trisk::op<"q::" word ".depth", &argminmax_depth_opt<P, Int32Tensor_TCM, QuantUint8Tensor_TCM>>,              \
      trisk::op<"q::" word ".depth", &argminmax_depth_opt<P, Int32Tensor_TCM, QUint8CroutonTensor_TCM>>,           \
      ZP_ARG_DEPTH_OUT("q::" word ".depth.tcm", P, Int32Tensor_TCM, QuantUint8Tensor_TCM, QUint8CroutonTensor_TCM,  \
                       QuantUint16Tensor_TCM, QUint16CroutonTensor_TCM),                                             \
      ZP_ARG_DEPTH_OUT("q::" word ".depth.tcm", P, QuantInt32Tensor_TCM, QuantUint8Tensor_TCM,                      \
                       QUint8CroutonTensor_TCM, QuantUint16Tensor_TCM, QUint16CroutonTensor_TCM)

// The short-depth form is registered for the maximum only, on 8-bit croutons.
ZP_REGISTER_OPS(ZP_ARG_ANY("Argmax", Max), ZP_ARG_ANY("Argmin", Min), ZP_ARG_DEPTH("Argmax", Max),
                ZP_ARG_DEPTH("Argmin", Min),
                trisk::op<"q::Argmax.depth.short", &argminmax_depth_crouton_dLE32<Max, QUint8CroutonTensor>>,
                trisk::op<"q::Argmax.depth.short.tcm", &argminmax_depth_crouton_dLE32<Max, QUint8CroutonTensor_TCM>>);
