// Channel, axis and even-odd shuffles. Along the axis the N entries are G
// groups of gs = N / G; output entry j G + g takes input entry g gs + j.
// The reference reads and writes through real values; the flat 8-bit path
// requantizes; the crouton paths move stored values, so input and output
// share one quantization there.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/channel_shuffle.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "chanshuffle";

using trisk::ops_int::CroutonGrid;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

int32_t trunc_to_int(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

bool scalar_int(Tensor const& t, int32_t& v) {
  if (trisk::ops_int::count_of(dims_of(t)) == 0 || !trisk::ops_int::holds_elements(t)) {
    OPLOG_ERROR("shuffle scalar operand without a value");
    return false;
  }
  trisk::InterfaceRef r;
  v = trunc_to_int(r.read_float(trisk::ops_int::element_at(t, 0, 0, 0, 0, &r)));
  return true;
}

bool same_dims(Tensor const& out, Tensor const& in) {
  const dims4 eo = dims_of(out), ei = dims_of(in);
  if (eo != ei || !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("shuffle output %ux%ux%ux%u is not the input's %ux%ux%ux%u", eo[0], eo[1], eo[2], eo[3], ei[0],
                ei[1], ei[2], ei[3]);
    return false;
  }
  return true;
}

bool divisible(uint32_t n, int32_t G) {
  if (G > 0 && n % uint32_t(G) == 0) return true;
  zeltodsp_log(0, "%s:89::ERROR:Input axis %d isn't divisible by number of groups %d.\n", kLogFile, static_cast<int>(n),
               static_cast<int>(G));
  return false;
}

// The flat-index walk of the reference and flat 8-bit paths: f(out index,
// in index) for every element, both turned into coordinates with the input's
// extents.
template <class F>
int shuffle_walk(Tensor const& in, int32_t axis, int32_t G, F&& move) {
  const dims4 e = dims_of(in);
  if (axis < -4 || axis > 3) {
    zeltodsp_log(0, "%s:12::ERROR:Axis value %d is out of range. Must be in the range -%d < axis < %d\n\n", kLogFile,
                 static_cast<int>(axis), 4, 4);
    return 10;
  }
  const unsigned A = static_cast<unsigned>(axis < 0 ? axis + 4 : axis);
  const uint32_t N = e[A];
  if (!divisible(N, G)) return -1;
  const uint32_t gs = N / uint32_t(G);
  uint64_t outer = 1, inner = 1;
  for (unsigned i = 0; i < A; ++i) outer *= e[i];
  for (unsigned i = A + 1; i < 4; ++i) inner *= e[i];
  if (outer == 0) return 0;
  const uint64_t count = outer * N * inner;
  // A flat index past the tensor is refused before it becomes coordinates.
  auto coords = [&](uint64_t idx, unsigned (&c)[4], const char* which) {
    if (idx >= count) {
      zeltodsp_log(0, "%s:61::ERROR:Input idx %d is out of range of tensor of size %d.\n", kLogFile,
                   static_cast<int>(idx), static_cast<int>(count));
      zeltodsp_log(0, which, kLogFile);
      return false;
    }
    for (int i = 3; i >= 0; --i) {
      c[i] = static_cast<unsigned>(idx % e[i]);
      idx /= e[i];
    }
    return true;
  };
  for (uint64_t o = 0; o < outer; ++o)
    for (uint64_t k = 0; k < inner; ++k)
      for (uint32_t j = 0; j < gs; ++j)
        for (uint32_t g = 0; g < uint32_t(G); ++g) {
          unsigned co[4], ci[4];
          if (!coords((o * N + uint64_t{j} * uint32_t(G) + g) * inner + k, co,
                      "%s:105::ERROR:failed to get_idxs_from_num from out_base_idx\n") ||
              !coords((o * N + uint64_t{g} * gs + j) * inner + k, ci,
                      "%s:109::ERROR:failed to get_idxs_from_num from in_base_idx\n"))
            return -1;
          move(co, ci);
        }
  return 0;
}

int reference(Tensor& out, Tensor const& in, int32_t G, int32_t axis) {
  if (!same_dims(out, in)) return -1;
  const trisk::ops_int::ElementMove<Tensor, Tensor> move(out, in);
  return shuffle_walk(in, axis, G, [&](unsigned (&o)[4], unsigned (&i)[4]) {
    move(out, o[0], o[1], o[2], o[3], in, i[0], i[1], i[2], i[3]);
  });
}

// A pixel's channels of a crouton, whatever the depth pad: runs within a block.
template <class T>
void gather_pixel(T const& t, unsigned b, unsigned h, unsigned w, uint32_t D, typename T::element_type* dst) {
  constexpr unsigned step = T::layout::depth_step;
  const uint32_t pad = t.shape_ptr()->pad[3];
  for (uint32_t c = 0; c < D;) {
    long idx[4] = {long(b), long(h), long(w), long(c)};
    auto const* p = t.element_ptr(4, idx);
    const uint32_t n = std::min(32 - (c + pad) % 32, D - c);
    for (uint32_t i = 0; i < n; ++i) dst[c + i] = p[i * step];
    c += n;
  }
}

template <class T>
void scatter_pixel(T& t, unsigned b, unsigned h, unsigned w, uint32_t D, typename T::element_type const* src) {
  constexpr unsigned step = T::layout::depth_step;
  const uint32_t pad = t.shape_ptr()->pad[3];
  for (uint32_t c = 0; c < D;) {
    long idx[4] = {long(b), long(h), long(w), long(c)};
    auto* p = t.element_ptr(4, idx);
    const uint32_t n = std::min(32 - (c + pad) % 32, D - c);
    for (uint32_t i = 0; i < n; ++i) p[i * step] = src[c + i];
    c += n;
  }
}

// Every pixel's channels permuted: out[c] = in[from(c)].
template <class TOut, class TIn, class From>
void permute_pixels(TOut& out, TIn const& in, From from) {
  const dims4 e = dims_of(in);
  std::vector<typename TIn::element_type> a(e[3]), r(e[3]);
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        gather_pixel(in, b, h, w, e[3], a.data());
        for (uint32_t c = 0; c < e[3]; ++c) r[c] = a[from(c)];
        scatter_pixel(out, b, h, w, e[3], r.data());
      }
}

template <class T>
bool first_batch_blocks(T const& t) {
  auto const* s = t.shape_ptr();
  return s->dims[0] == 1 && s->pad[0] == 0 && s->pad[1] == 0 && s->pad[2] == 0 && s->pad[3] == 0;
}

template <class T>
void log_tile_strides(int line_strides, T const& in) {
  if (zeltodsp_log_level() <= 10) return;
  const CroutonGrid<T> g(in);
  auto const* s = in.shape_ptr();
  using trisk::ops_int::zd;
  zeltodsp_log(11,
               line_strides == 170 ? "%s:170:channelShuffle in.tile_strides: [%zu,%zu,%zu,%zu]\n"
                                   : "%s:557:channelShuffle in.tile_strides: [%zu,%zu,%zu,%zu]\n",
               kLogFile, size_t(g.per_batch), size_t(g.row_blocks), size_t(g.depth_blocks), size_t(1));
  zeltodsp_log(11,
               line_strides == 170 ? "%s:172:channelShuffle max_sizes: [%zu,%zu,%zu,%zu]\n"
                                   : "%s:559:channelShuffle max_sizes: [%zu,%zu,%zu,%zu]\n",
               kLogFile, size_t(s->max_dims[0]), size_t(s->max_dims[1]), size_t(s->max_dims[2]),
               size_t(s->max_dims[3]));
}

}  // namespace

template <class T>
int axis_shuffle_ref_impl(T& out, T const& in, Tensor const& groups, Tensor const& axis) {
  int32_t G, A;
  if (!scalar_int(groups, G) || !scalar_int(axis, A)) return -1;
  return reference(out, in, G, A);
}

template <class T>
int chan_shuffle_ref_impl(T& out, T const& in, Tensor const& groups) {
  int32_t G;
  if (!scalar_int(groups, G)) return -1;
  return reference(out, in, G, 3);
}

template <class T>
int chanshuff_opt_impl(T& out, T const& in, Tensor const& groups) {
  int32_t G;
  if (!scalar_int(groups, G)) return -1;
  if constexpr (std::is_same_v<T, Tensor>) {
    return reference(out, in, G, 3);
  } else if constexpr (!T::layout::is_indirect) {
    // Flat 8-bit: the walk with direct element access, requantizing.
    if (!same_dims(out, in)) return -1;
    const trisk::ops_int::ElementMove<T, T> move(out, in);
    return shuffle_walk(in, 3, G, [&](unsigned (&o)[4], unsigned (&i)[4]) {
      move(out, o[0], o[1], o[2], o[3], in, i[0], i[1], i[2], i[3]);
    });
  } else {
    // 8-bit croutons: stored values moved for 2, 3 and 4 groups; any other
    // count, or a depth they do not divide, takes the reference.
    const uint32_t D = dims_of(in)[3];
    if (G < 2 || G > 4 || D % uint32_t(G) != 0 || !same_dims(out, in)) return reference(out, in, G, 3);
    const uint32_t g = uint32_t(G), gs = D / g;
    permute_pixels(out, in, [g, gs](uint32_t c) { return (c % g) * gs + c / g; });
    return 0;
  }
}

template <class TOut, class TIn>
int channelShuffleOpt(TOut& out, TIn const& in, Tensor const& groups) {
  int32_t G;
  if (!scalar_int(groups, G)) return -1;
  if (G < 2 || G > 4) return 7;
  if (G == 2 && zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:859:Using native channel shuffle!\n", kLogFile);
  const uint32_t D = dims_of(in)[3];
  // A depth the groups do not divide goes to the reference.
  if (D % uint32_t(G) != 0 || !same_dims(out, in)) return reference(out, in, G, 3);
  const uint32_t g = uint32_t(G), gs = D / g;
  // The block paths do the first batch from the tables' origin: more
  // batches or pads move the stored elements pixel by pixel, every batch
  // (through real values a float16 signalling NaN would come out quiet).
  if (!first_batch_blocks(in) || !first_batch_blocks(out)) {
    permute_pixels(out, in, [g, gs](uint32_t c) { return (c % g) * gs + c / g; });
    return 0;
  }
  const CroutonGrid<TIn> gi(in);
  const CroutonGrid<TOut> go(out);
  const dims4 e = dims_of(in);
  if (G == 4) {
    for (uint32_t h = 0; h < e[1]; h += 8)
      for (uint32_t w = 0; w < e[2]; w += 4) {
        auto const* ib = reinterpret_cast<uint8_t const* const*>(gi.entry(0, h, w, 0));
        auto* ob = reinterpret_cast<uint8_t* const*>(go.entry(0, h, w, 0));
        for (uint32_t d0 = 0; d0 < D; d0 += 128) channelShuffleBlock4(ib, ob, d0, D / 4, D);
      }
    return 0;
  }
  log_tile_strides(G == 2 ? 170 : 557, in);
  permute_pixels(out, in, [g, gs](uint32_t c) { return (c % g) * gs + c / g; });
  return 0;
}

// Even-odd deal (true) and shuffle on 16-bit croutons.
template <class T, bool Deal>
int evenOddShuffOpt(T& out, T const& in) {
  const uint32_t D = dims_of(in)[3];
  if (!same_dims(out, in)) return -1;
  if (D % 2 != 0) {
    OPLOG_ERROR("even-odd shuffle of an odd depth %u", D);
    return -1;
  }
  const uint32_t half = D / 2;
  if (D % 64 != 0 || !first_batch_blocks(in) || !first_batch_blocks(out)) {
    // Element path of the mapping: every batch, pad and channel.
    if constexpr (Deal) {
      permute_pixels(out, in, [half](uint32_t c) { return c < half ? 2 * c : 2 * (c - half) + 1; });
    } else {
      permute_pixels(out, in, [half](uint32_t c) { return c % 2 == 0 ? c / 2 : half + c / 2; });
    }
    return 0;
  }
  const CroutonGrid<T> g(in), go(out);
  const dims4 e = dims_of(in);
  const uint32_t n = D / 64;
  for (uint32_t h = 0; h < e[1]; h += 8)
    for (uint32_t w = 0; w < e[2]; w += 4) {
      auto const* ib = reinterpret_cast<uint16_t const* const*>(g.entry(0, h, w, 0));
      auto* ob = reinterpret_cast<uint16_t* const*>(go.entry(0, h, w, 0));
      for (uint32_t i = 0; i < n; ++i)
        for (uint32_t pos = 0; pos < 16; ++pos) {
          // One vector: 32 channels x 2 columns, channel c of column k at 2c + k.
          uint16_t a[64], b[64], lo[64], hi[64];
          const uint32_t ia = Deal ? 2 * i : i, ibk = Deal ? 2 * i + 1 : n + i;
          std::memcpy(a, ib[ia] + 64 * pos, 128);
          std::memcpy(b, ib[ibk] + 64 * pos, 128);
          for (uint32_t c = 0; c < 32; ++c)
            for (uint32_t k = 0; k < 2; ++k) {
              if constexpr (Deal) {
                // Pair channel p = 2c (even) or 2c + 1 (odd): from a for p < 32, b after.
                const uint32_t pe = 2 * c, po = 2 * c + 1;
                lo[2 * c + k] = pe < 32 ? a[2 * pe + k] : b[2 * (pe - 32) + k];
                hi[2 * c + k] = po < 32 ? a[2 * po + k] : b[2 * (po - 32) + k];
              } else {
                // Interleaved channel q = c (first block) or 32 + c (second): a[q / 2] or b[q / 2].
                lo[2 * c + k] = c % 2 == 0 ? a[2 * (c / 2) + k] : b[2 * (c / 2) + k];
                hi[2 * c + k] = c % 2 == 0 ? a[2 * (16 + c / 2) + k] : b[2 * (16 + c / 2) + k];
              }
            }
          const uint32_t olo = Deal ? i : 2 * i, ohi = Deal ? n + i : 2 * i + 1;
          std::memcpy(ob[olo] + 64 * pos, lo, 128);
          std::memcpy(ob[ohi] + 64 * pos, hi, 128);
        }
    }
  return 0;
}

// The float16 crouton instances, registered in fp16_pad_shuffle.cpp.
template int channelShuffleOpt(F16CroutonTensor&, F16CroutonTensor const&, Tensor const&);
template int channelShuffleOpt(F16CroutonTensor&, F16CroutonTensor_TCM const&, Tensor const&);
template int channelShuffleOpt(F16CroutonTensor_TCM&, F16CroutonTensor const&, Tensor const&);
template int channelShuffleOpt(F16CroutonTensor_TCM&, F16CroutonTensor_TCM const&, Tensor const&);

namespace {

using QH = QUint16CroutonTensor;
using QHT = QUint16CroutonTensor_TCM;

}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::AxisShuffle", &axis_shuffle_ref_impl<Tensor>, 4>,
                trisk::op<"q::ChannelShuffle", &chan_shuffle_ref_impl<Tensor>, 4>,
                trisk::op<"q::ChannelShuffle.opt", &chanshuff_opt_impl<Tensor>, 4>,
                trisk::op<"q::ChannelShuffle.opt", &chanshuff_opt_impl<QuantUint8Tensor>, 4>,
                trisk::op<"q::ChannelShuffle.opt", &chanshuff_opt_impl<QuantUint8Tensor_TCM>, 4>,
                trisk::op<"q::ChannelShuffle.opt", &chanshuff_opt_impl<QUint8CroutonTensor>, 4>,
                trisk::op<"q::ChannelShuffle.opt", &chanshuff_opt_impl<QUint8CroutonTensor_TCM>, 4>,
                trisk::op<"q::ChannelShuffle.opt", &channelShuffleOpt<QHT, QHT>, 4>,
                trisk::op<"q::ChannelShuffle.opt", &channelShuffleOpt<QHT, QH>, 4>,
                trisk::op<"q::ChannelShuffle.opt", &channelShuffleOpt<QH, QHT>, 4>,
                trisk::op<"q::ChannelShuffle.opt", &channelShuffleOpt<QH, QH>, 4>,
                trisk::op<"q::EvenOddShuffle.deal", &evenOddShuffOpt<QH, true>, 4>,
                trisk::op<"q::EvenOddShuffle.deal.tcm", &evenOddShuffOpt<QHT, true>, 4>,
                trisk::op<"q::EvenOddShuffle.shuffle", &evenOddShuffOpt<QH, false>, 4>,
                trisk::op<"q::EvenOddShuffle.shuffle.tcm", &evenOddShuffOpt<QHT, false>, 4>);
