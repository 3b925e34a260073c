// Dense scatter. Every site and the grid extents are checked against the
// output before the fill, so a bad site or batch count leaves the output
// untouched instead of writing past it.
#include "ops/matmul/dense.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/os/include/zeltodsp_log.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"

namespace {

// Scatters rows of features into a five-dimensional grid: row p lands at the site named by row p
// of the indices, and every other cell of the grid becomes zero. The exported functions, with and
// without a batch operand, forward to one body. It checks operand shapes and storage before
// reading any operand values, then takes the grid size from the operands, clears the grid and
// copies. Quantized features pass through real values to reach the output's own scale and offset.
constexpr char kLogFile[] = "dense";

using trisk::ops_int::zd;

// The forwarder of the per-element trace: four 32-bit values and the real
// value widened to double.
void zeltodsp_log_fwd_dense_5(int level, char const* fmt, char const* file, long d, long h, long w, size_t c,
                              double v) {
  // The typed parameters widen the coordinates to long and the channel to size_t, which the %ld
  // and %zu in the format need.
  zeltodsp_log(level, fmt, file, d, h, w, c, v);
}

struct Lines {
  int shapes, feature, index, spatial;
};

// Tells whether n elements can be accessed in t. An n of 0 passes without asking the tensor, so an
// empty feature set needs no storage.
template <class T>
bool holds(T const& t, uint64_t n) {
  return n == 0 || (n <= t.total_storage_elements() && trisk::ops_int::storage_covers_dims(t));
}

// Reads element i with no bounds check, so the caller must have passed the tensor through holds
// first.
int32_t word(Int32Tensor const& t, unsigned i) { return static_cast<int32_t const*>(const_cast<Int32Tensor&>(t).raw_data())[i]; }

// The batch pointer is dereferenced whenever Single is false, so it may be null only in the
// single-batch form. Returns 0 on success and 255 for any refused operand.
template <bool Single, class TOut, class TIn>
GraphStatus dense_body(TOut& out, TIn const& features, Int32Tensor const& indices, Int32Tensor const& spatial,
                       Int32Tensor const* batch) {
  using trisk::ops_int::dims_of;
  const auto f = dims_of(features), ix = dims_of(indices), sp = dims_of(spatial);
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG)) {
    if (Single) {
      ZLOG_DEBUG(kLogFile, "%s:103:DEBUG: features shape (%zd,%zd,%zd,%zd)\n", zd(f[0]), zd(f[1]), zd(f[2]), zd(f[3]));
      ZLOG_DEBUG(kLogFile, "%s:104:DEBUG: indices shape (%zd,%zd,%zd,%zd)\n", zd(ix[0]), zd(ix[1]), zd(ix[2]),
                 zd(ix[3]));
      ZLOG_DEBUG(kLogFile, "%s:105:DEBUG: spatial_shape shape (%zd,%zd,%zd,%zd)\n", zd(sp[0]), zd(sp[1]), zd(sp[2]),
                 zd(sp[3]));
    } else {
      ZLOG_DEBUG(kLogFile, "%s:45:DEBUG: features shape (%zd,%zd,%zd,%zd)\n", zd(f[0]), zd(f[1]), zd(f[2]), zd(f[3]));
      ZLOG_DEBUG(kLogFile, "%s:46:DEBUG: indices shape (%zd,%zd,%zd,%zd)\n", zd(ix[0]), zd(ix[1]), zd(ix[2]),
                 zd(ix[3]));
      ZLOG_DEBUG(kLogFile, "%s:47:DEBUG: spatial_shape shape (%zd,%zd,%zd,%zd)\n", zd(sp[0]), zd(sp[1]), zd(sp[2]),
                 zd(sp[3]));
    }
  }
  const uint32_t N = f[2], K = f[3];
  // Features must be 1x1xNxK: N rows, one for each site, of K channels. N and K taken here size
  // the later checks and loops.
  if (f[0] != 1 || f[1] != 1 || features.rank() != 4) {
    if (Single)
      ZLOG_ERROR(kLogFile, "%s:108::ERROR:Dense input feature dimension check failed!\n");
    else
      ZLOG_ERROR(kLogFile, "%s:50::ERROR:Dense input feature dimension check failed!\n");
    return 255;
  }
  // Each of the N sites needs four words: batch, depth, height and width. The single-batch form
  // has the same four-word rows.
  if (ix[0] != 1 || ix[1] != 1 || ix[2] != N || ix[3] != 4 || indices.rank() != 4) {
    if (Single)
      ZLOG_ERROR(kLogFile, "%s:111::ERROR:Dense input indices dimension check failed!\n");
    else
      ZLOG_ERROR(kLogFile, "%s:53::ERROR:Dense input indices dimension check failed!\n");
    return 255;
  }
  if (sp[0] != 1 || sp[1] != 1 || sp[2] != 1 || sp[3] != 3 || spatial.rank() != 4) {
    if (Single)
      ZLOG_ERROR(kLogFile, "%s:115::ERROR:Dense spatial shape dimension check failed!\n");
    else
      ZLOG_ERROR(kLogFile, "%s:57::ERROR:Dense spatial shape dimension check failed!\n");
    return 255;
  }
  // The products are widened to 64 bits first, since N times K can exceed 32 bits. This has to
  // come before the word calls below, which read the spatial and batch operands unchecked.
  if (!holds(features, uint64_t{N} * K) || !holds(indices, uint64_t{N} * 4) || !holds(spatial, 3) ||
      (batch != nullptr && (trisk::ops_int::count_of(dims_of(*batch)) < 1 || !holds(*batch, 1)))) {
    OPLOG_ERROR("Dense: an operand's storage does not hold its elements");
    return 255;
  }
  const int32_t D = word(spatial, 0), H = word(spatial, 1), W = word(spatial, 2);
  // With B fixed at 1, the fill covers batch 0 only.
  const int32_t B = Single ? 1 : word(*batch, 0);
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG)) {
    if (Single)
      ZLOG_DEBUG(kLogFile, "%s:124:Dense:DEBUG: out_dims values (%zd,%zd,%zd,%zd)\n", ssize_t{D}, ssize_t{H},
                 ssize_t{W}, zd(K));
    else
      ZLOG_DEBUG(kLogFile, "%s:66:DEBUG: out_dims values (%zd,%zd,%zd,%zd,%zd)\n", ssize_t{B}, ssize_t{D},
                 ssize_t{H}, ssize_t{W}, zd(K));
  }
  // The output's own extents address it.
  auto [od, orank] = out.get_dims();
  // Missing extents stay 1 and the copy stops at five, so an output of another rank cannot overrun
  // the array before the rank test refuses it.
  uint32_t o[5] = {1, 1, 1, 1, 1};
  for (unsigned i = 0; i < orank && i < 5; ++i) o[i] = od[i];
  const uint64_t total = uint64_t{o[0]} * o[1] * o[2] * o[3] * o[4];
  // The grid may be smaller than the output in any dimension, but not larger. Signs are tested
  // before the casts to unsigned. Storage is checked for the whole output, because the offsets use
  // its extents and not the grid's.
  if (orank != 5 || B < 0 || D < 0 || H < 0 || W < 0 || uint64_t(B) > o[0] || uint64_t(D) > o[1] ||
      uint64_t(H) > o[2] || uint64_t(W) > o[3] || K > o[4] || !holds(out, total)) {
    OPLOG_ERROR("Dense: grid (%d,%d,%d,%d,%u) beyond the output (%u,%u,%u,%u,%u)", B, D, H, W, K, o[0], o[1], o[2],
                o[3], o[4]);
    return 255;
  }
  auto const* idx = static_cast<int32_t const*>(const_cast<Int32Tensor&>(indices).raw_data());
  for (uint32_t p = 0; p < N; ++p) {
    int32_t const* r = idx + 4 * p;
    // The single-batch form neither tests nor uses the batch word of a site.
    const bool in_batch = Single || (r[0] >= 0 && r[0] < B);
    if (!in_batch || r[1] < 0 || r[1] >= D || r[2] < 0 || r[2] >= H || r[3] < 0 || r[3] >= W) {
      OPLOG_ERROR("Dense: site %u at (%d,%d,%d,%d) outside the grid (%d,%d,%d,%d)", p, r[0], r[1], r[2], r[3], B, D, H,
                  W);
      return 255;
    }
  }
  using E = typename TOut::element_type;
  constexpr bool kFloat = std::is_same_v<E, float>;
  auto* y = static_cast<E*>(out.raw_data());
  // Start of the K-channel row at a site, in row-major order over the output's extents. With
  // extents (1,2,3,4,5), site (0,1,2,3) gives ((0*2+1)*3+2)*4+3 = 23, times 5 = 115, the last row
  // of the 120 elements.
  auto at = [&](uint32_t b, uint32_t d, uint32_t h, uint32_t w) {
    return y + (((uint64_t{b} * o[1] + d) * o[2] + h) * o[3] + w) * o[4];
  };
  E zero{};
  float inv_out = 0, step_in = 0;
  int32_t z_in = 0, z_out = 0;
  // Float output keeps the defaults: its zero is 0.0 and its values are copied unscaled.
  if constexpr (!kFloat) {
    z_out = out.interface_offset();
    inv_out = out.interface_scale_recip();
    step_in = features.interface_scale();
    z_in = features.interface_offset();
    // The output offset is the code that stands for real 0, so clearing with it makes untouched
    // sites read as zero.
    zero = static_cast<E>(sarn::saturate<uint8_t>(z_out));
  }
  // Clears only the B x D x H x W x K grid. Where the output is larger, the cells beyond the grid
  // keep what they held. It must run before the scatter, or it would erase the rows.
  for (int32_t b = 0; b < B; ++b)
    for (int32_t d = 0; d < D; ++d)
      for (int32_t h = 0; h < H; ++h)
        for (int32_t w = 0; w < W; ++w) {
          E* row = at(b, d, h, w);
          for (uint32_t c = 0; c < K; ++c) row[c] = zero;
        }
  auto const* x = static_cast<typename TIn::element_type const*>(const_cast<TIn&>(features).raw_data());
  // Evaluated once, outside the loops, so the level is not queried for each element.
  const bool trace = Single && ZLOG_ENABLED(ZLOG_LEVEL_DEBUG);
  // Rows are written in index order, so when two rows name the same site the later one replaces
  // the earlier; nothing is added up. With N of 0 the grid is left all zero.
  for (uint32_t p = 0; p < N; ++p) {
    int32_t const* r = idx + 4 * p;
    E* row = at(Single ? 0 : r[0], r[1], r[2], r[3]);
    for (uint32_t c = 0; c < K; ++c) {
      double real;
      if constexpr (kFloat) {
        row[c] = x[uint64_t{p} * K + c];
        real = row[c];
      } else {
        // Subtracting in int32 lets codes below the offset give negative values. With step 0.5 and
        // offset 10, code 14 becomes 2.0, which is then encoded with the output's parameters.
        const float v = step_in * static_cast<float>(int32_t{x[uint64_t{p} * K + c]} - z_in);
        row[c] = trisk::ops_int::quantize_code<E>(v, inv_out, static_cast<float>(z_out));
        // The trace shows the real value before it is encoded for the output, so it can differ
        // slightly from what the stored code represents.
        real = v;
      }
      if (trace)
        zeltodsp_log_fwd_dense_5(ZLOG_LEVEL_DEBUG, "%s:144:Dense: writing to output(0,%ld,%ld,%ld,%zu), val is %f\n",
                                 kLogFile, r[1], r[2], r[3], c, real);
    }
  }
  if (Single) ZLOG_DEBUG(kLogFile, "%s:148:Finishing with non-hash Dense op\n");
  return 0;
}

}  // namespace

template <class TOut, class TIn>
GraphStatus dense_impl(TOut& out, TIn const& features, Int32Tensor const& indices, Int32Tensor const& spatial,
                       Int32Tensor const& batch) {
  return dense_body<false>(out, features, indices, spatial, &batch);
}

template <class TOut, class TIn>
GraphStatus dense_single_batch_impl(TOut& out, TIn const& features, Int32Tensor const& indices,
                                    Int32Tensor const& spatial) {
  return dense_body<true>(out, features, indices, spatial, nullptr);
}

// The header only declares the templates, so other sources can link only to the type pairs
// instantiated here.
template GraphStatus dense_impl(QuantUint8Tensor_5D&, QuantUint8Tensor const&, Int32Tensor const&, Int32Tensor const&,
                                Int32Tensor const&);
template GraphStatus dense_impl(PlainFloat5DTensor&, PlainFloatTensor const&, Int32Tensor const&, Int32Tensor const&,
                                Int32Tensor const&);
template GraphStatus dense_single_batch_impl(QuantUint8Tensor_5D&, QuantUint8Tensor const&, Int32Tensor const&,
                                             Int32Tensor const&);
template GraphStatus dense_single_batch_impl(PlainFloat5DTensor&, PlainFloatTensor const&, Int32Tensor const&,
                                             Int32Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::Dense", &dense_impl<QuantUint8Tensor_5D, QuantUint8Tensor>>,
                trisk::op<"q::Dense", &dense_impl<PlainFloat5DTensor, PlainFloatTensor>>,
                trisk::op<"q::Dense", &dense_single_batch_impl<PlainFloat5DTensor, PlainFloatTensor>>,
                trisk::op<"q::Dense", &dense_single_batch_impl<QuantUint8Tensor_5D, QuantUint8Tensor>>);
