// Float16 ExtractGlimpse: a gh x gw window of every image of a crouton
// batch at a position per image. The part inside the image is a tiled copy;
// the part outside gets noise from the image's own statistics (uniform over
// its range, or Gaussian) or zeros. The generator restarts for every image
// whose window leaves it, so images that leave alike get the same noise.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/fp16_tile_walk.h"
#include "ops/resize/glimpse_noise.h"
#include "os_api.h"

namespace {

constexpr char kLogFile[] = "fp16_extract_glimpse";

using trisk::ops_int::count_of;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;
namespace glimpse = trisk::glimpse;

enum NoiseType { kUniform = 0, kGaussian = 1 };

struct Noise {
  int type = kUniform;
  float scale = 0.0f, offset = 0.0f;
  uint16_t state[3] = {0x330E, 0, 0};
  float draw() {
    if (type == kUniform) {
      const float r = static_cast<float>(nn_nrand48(state));
      return std::fmaf(r * scale, glimpse::kTwoToMinus31, offset);
    }
    return glimpse::gaussian_draw(state, scale, offset);
  }
};

template <class T>
Float16& at(T& t, unsigned b, int64_t h, int64_t w, unsigned d) {
  long idx[4] = {long(b), long(h), long(w), long(d)};
  return *t.element_ptr(4, idx);
}
template <class T>
Float16 at(T const& t, unsigned b, int64_t h, int64_t w, unsigned d) {
  long idx[4] = {long(b), long(h), long(w), long(d)};
  return *t.element_ptr(4, idx);
}

// The statistics of image b: every value, rows, then columns, then channels.
template <class T>
void prepare(Noise& n, T const& in, unsigned b) {
  const dims4 e = dims_of(in);
  if (n.type == kUniform) {
    float lo = 65504.0f, hi = -65504.0f;
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned d = 0; d < e[3]; ++d) {
          const float v = static_cast<float>(at(in, b, h, w, d));
          lo = v < lo ? v : lo;
          hi = v > hi ? v : hi;
        }
    n.scale = hi - lo;
    n.offset = lo;
  } else {
    const float count = static_cast<float>(uint64_t{e[1]} * e[2] * e[3]);
    float sum = 0.0f;
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned d = 0; d < e[3]; ++d) sum += static_cast<float>(at(in, b, h, w, d));
    const float mean = sum / count;
    float sq = 0.0f;
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned d = 0; d < e[3]; ++d) {
          const float v = static_cast<float>(at(in, b, h, w, d)) - mean;
          sq = std::fmaf(v, v, sq);
        }
    n.scale = std::sqrt(sq / count);
    n.offset = mean;
  }
}

// Noise into window rows [r0, r1), columns [c0, c1) of output image b.
template <class T>
void fill(Noise& n, T& out, unsigned b, int64_t r0, int64_t r1, int64_t c0, int64_t c1, unsigned depth) {
  for (int64_t r = r0; r < r1; ++r)
    for (int64_t c = c0; c < c1; ++c)
      for (unsigned d = 0; d < depth; ++d) at(out, b, r, c, d) = Float16(n.draw());
}

// Every block of output image b to zero.
template <class T>
void clear_image(T& out, unsigned b) {
  const trisk::ops_int::CroutonGrid<T> g(out);
  void** first = g.table + (b + g.pad[0]) * g.per_batch;
  for (uint32_t i = 0; i < g.per_batch; ++i) std::memset(first[i], 0, 2048);
}

template <class T>
float offset_value(T const& t, uint64_t i) {
  return static_cast<float>(static_cast<typename T::element_type const*>(t.storage_word())[i]);
}

}  // namespace

template <class T, class TOff>
GraphStatus fp16_extract_glimpse(T& out, T const& in, TOff const& offsets, Int32Tensor const& size,
                                 Tensor const& centered_t, Tensor const& normalized_t, Tensor const& noise_t) {
  if (size.total_storage_elements() < 2 || size.storage_word() == nullptr || !trisk::ops_int::holds_elements(centered_t) ||
      !trisk::ops_int::holds_elements(normalized_t) || !trisk::ops_int::holds_elements(noise_t) ||
      count_of(dims_of(centered_t)) == 0 || count_of(dims_of(normalized_t)) == 0 || count_of(dims_of(noise_t)) == 0) {
    OPLOG_ERROR("fp16_extract_glimpse: the size tensor wants two elements and the flags one each");
    return 7;
  }
  auto const* words = static_cast<int32_t const*>(size.storage_word());
  const int64_t gh = glimpse::truncated(static_cast<float>(words[0]));
  const int64_t gw = glimpse::truncated(static_cast<float>(words[1]));
  const bool centered = glimpse::flag_of(centered_t) != 0, normalized = glimpse::flag_of(normalized_t) != 0;
  const int64_t noise_type = glimpse::flag_of(noise_t);
  const dims4 e = dims_of(in);
  const unsigned B = e[0], H = e[1], W = e[2], D = e[3];
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":fp16_extract_glimpse with input[%dx%dx%dx%d]\n", kLogFile, int(B),
                 int(H), int(W), int(D));
    zeltodsp_log(11, "%s:" ZP_OPLOG_STR(__LINE__) ":fp16_extract_glimpse using glimpse=[%dx%d]\n", kLogFile, int(gh),
                 int(gw));
    zeltodsp_log(11,
                 "%s:" ZP_OPLOG_STR(__LINE__) ":fp16_extract_glimpse using centered x normalized x noise_type "
                 "=%dx%dx%d\n",
                 kLogFile, int(centered), int(normalized), int(noise_type));
  }
  // The output must hold the window of every image and the offsets a pair
  // per image: the op would otherwise write past the output or read past
  // them. A larger output takes the window at its own addressing.
  const dims4 eo = dims_of(out);
  if (int64_t{eo[1]} < gh || int64_t{eo[2]} < gw || eo[0] < B || eo[3] < D) {
    OPLOG_ERROR("fp16_extract_glimpse: glimpse %lldx%lld of input %ux%ux%ux%u does not match output %ux%ux%ux%u",
                static_cast<long long>(gh), static_cast<long long>(gw), B, H, W, D, eo[0], eo[1], eo[2], eo[3]);
    return 7;
  }
  if (count_of(dims_of(offsets)) < uint64_t{2} * B || !trisk::ops_int::storage_covers_dims(offsets) ||
      (B != 0 && offsets.storage_word() == nullptr) || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("fp16_extract_glimpse: offsets of %llu values for %u images, or tensors without their storage",
                static_cast<unsigned long long>(count_of(dims_of(offsets))), B);
    return 7;
  }
  trisk::ops_int::prefetch_entries(const_cast<void**>(out.blocktab_ptr()), out.blocktab_len());
  const float fH = static_cast<float>(H), fW = static_cast<float>(W);
  const float fgh = static_cast<float>(gh), fgw = static_cast<float>(gw);
  const int64_t Hs = H, Ws = W;
  Noise n;
  n.type = noise_type == kUniform || noise_type == kGaussian ? int(noise_type) : -1;
  alignas(128) uint8_t buf[2048];
  const unsigned pad_in = trisk::fp16_walk::detail::depth_pad(in), pad_out = trisk::fp16_walk::detail::depth_pad(out);
  // Channels past the input's depth are the output's own when it is deeper:
  // tiles are then stored up to the depth only.
  const bool masked = pad_out % 32 != 0 || eo[3] != D;
  const dims4 clip = {eo[0], eo[1], eo[2], D};
  for (unsigned b = 0; b < B; ++b) {
    const float y = offset_value(offsets, 2 * uint64_t{b}), x = offset_value(offsets, 2 * uint64_t{b} + 1);
    float top, left;
    if (normalized && centered) {
      top = ((y * fH) * 0.5f + fH * 0.5f) - fgh * 0.5f;
      left = ((x * fW) * 0.5f + fW * 0.5f) - fgw * 0.5f;
    } else if (normalized) {
      top = y * fH;
      left = x * fW;
    } else if (centered) {
      top = fH * 0.5f + y;
      left = fW * 0.5f + x;
    } else {
      top = y;
      left = x;
    }
    const int64_t y0 = glimpse::truncated(top), x0 = glimpse::truncated(left);
    if (!(y0 >= 0 && y0 + gh <= Hs && x0 >= 0 && x0 + gw <= Ws)) {
      glimpse::restart(n.state);
      if (n.type < 0) {
        clear_image(out, b);
      } else {
        prepare(n, in, b);
        if (y0 >= Hs || y0 + gh <= 0 || x0 >= Ws || x0 + gw <= 0) {
          fill(n, out, b, 0, gh, 0, gw, D);
        } else {
          if (y0 + gh > Hs) fill(n, out, b, Hs - y0, gh, 0, gw, D);
          if (y0 < 0) fill(n, out, b, 0, -y0, 0, gw, D);
          if (x0 + gw > Ws) fill(n, out, b, 0, gh, Ws - x0, gw, D);
          if (x0 < 0) fill(n, out, b, 0, gh, 0, -x0, D);
        }
      }
    }
    // The overlap, unchanged: whole tiles of 4 columns, the rest one by one.
    const int64_t r0 = std::max<int64_t>(y0, 0), r1 = std::min<int64_t>(y0 + gh, Hs);
    const int64_t c0 = std::max<int64_t>(x0, 0), c1 = std::min<int64_t>(x0 + gw, Ws);
    if (r0 >= r1 || c0 >= c1) continue;
    // Tiles take the depth as stored: both depth pads are added, and an
    // output starting inside a 32-channel chunk is stored element by element.
    const int64_t c_tiles = c0 + (c1 - c0) / 4 * 4;
    for (int64_t r = r0; r < r1; r += 8) {
      const unsigned rows = static_cast<unsigned>(std::min<int64_t>(8, r1 - r));
      for (int64_t c = c0; c < c_tiles; c += 4)
        for (unsigned d = 0; d < D; d += 32) {
          void const* t = in.read_tile(rows, buf, b, int(r), int(c), int(d + pad_in));
          if (masked)
            trisk::fp16_walk::detail::store_tile_masked(out, t, clip, b, unsigned(r - y0), unsigned(c - x0), d, rows, 4);
          else
            out.write_tile(rows, t, b, int(r - y0), int(c - x0), int(d + pad_out));
        }
    }
    for (int64_t r = r0; r < r1; ++r)
      for (int64_t c = c_tiles; c < c1; ++c)
        for (unsigned d = 0; d < D; ++d) at(out, b, r - y0, c - x0, d) = at(in, b, r, c, d);
  }
  return 0;
}

namespace {
using CE = F16CroutonTensor;
using CT = F16CroutonTensor_TCM;
}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::ExtractGlimpse.fp", &fp16_extract_glimpse<CE, PlainFloatTensor>, 0x4>,
                trisk::op<"q::ExtractGlimpse.fp.tcm", &fp16_extract_glimpse<CT, PlainFloatTensor>, 0x4>,
                trisk::op<"q::ExtractGlimpse.fp.tcm", &fp16_extract_glimpse<CT, PlainFloat16Tensor>, 0x4>);
