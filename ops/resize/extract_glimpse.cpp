// ExtractGlimpse: one gh x gw window per batch image at an offset (pixels
// or normalized, from the corner or the centre). Pixels inside the image
// are copied raw; the parts outside get noise from statistics of the batch
// (uniform over the truncated range, or twelve summed uniforms), zero bytes
// or the zero value. The generator restarts from the same state for every
// batch that needs noise.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "ops/common/op_util.h"
#include "ops/resize/glimpse_noise.h"
#include "os_api.h"
#include "ops/common/requant_code.h"

namespace {

// Cuts one window per image out of a batch and fills whatever falls outside the image. The entry
// point validates all tensors first, then for each image turns the offset into a top-left corner,
// prepares the fill, writes the outside strips and finally copies the overlap row by row. A
// GlimpseNoise object carries the statistics, the generator state and the chosen draw function
// across these steps; glimpse_noise_init must set it up before a draw. The order of draws is part
// of the result, since each random draw advances the shared state.
constexpr char kLogFile[] = "extract_glimpse";

using trisk::ops_int::count_of;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

template <class T>
uint8_t* bytes_of(T const& t) {
  // Drops const so that one helper serves inputs and outputs; inputs are only read through it.
  return static_cast<uint8_t*>(const_cast<T&>(t).raw_data());
}

struct GlimpseNoise;
using GlimpseDraw = float (*)(GlimpseNoise&);

// One object serves the whole batch loop; glimpse_noise_init refreshes it for each image that
// needs drawn noise.
struct GlimpseNoise {
  uint8_t noise_type = 0;
  int32_t range = 0;
  int32_t max = 0;
  int32_t min = 0;
  float mean = 0;
  float stddev = 0;
  // Null until glimpse_noise_init picks a function, which it does for types 0, 1 and 3. Type 2
  // clears bytes instead and has no draw function.
  GlimpseDraw draw = nullptr;
  uint16_t state[3] = {0x330E, 0, 0};
};

using trisk::glimpse::kTwoToMinus31;

float glimpse_noise_uniform(GlimpseNoise& g) {
  const float u = static_cast<float>(nn_nrand48(g.state)) * kTwoToMinus31;
  // Maps u linearly from min upwards: with min -5, range 20 and u 0.5 the value is 5.
  return std::fmaf(u, static_cast<float>(g.range), static_cast<float>(g.min));
}

float glimpse_noise_gaussian(GlimpseNoise& g) { return trisk::glimpse::gaussian_draw(g.state, g.stddev, g.mean); }

float glimpse_noise_zero(GlimpseNoise&) { return 0.0f; }

using trisk::glimpse::flag_of;
using trisk::glimpse::truncated;

template <class T>
float value_at(T const& in, uint8_t const* src, uint64_t k) {
  typename T::element_type e;
  // Copies the element out instead of dereferencing, so src needs no particular alignment.
  std::memcpy(&e, src + k * T::element_size, sizeof e);
  if constexpr (T::is_quantized) {
    // Real value of a code: scale 0.5, offset 128 and code 130 give 1.0.
    return in.interface_scale() * static_cast<float>(static_cast<int32_t>(e) - in.interface_offset());
  } else {
    return e;
  }
}

template <class T>
void glimpse_noise_init(T const& in, unsigned i, GlimpseNoise& g) {
  // Restarting here makes each image's noise independent of how many draws earlier images used.
  trisk::glimpse::restart(g.state);
  const dims4 e = dims_of(in);
  // The statistics cover the whole image i with all its channels, not just the part under the
  // window.
  const uint64_t n = uint64_t{e[1]} * e[2] * e[3];
  uint8_t const* src = bytes_of(in) + uint64_t{i} * n * T::element_size;
  switch (g.noise_type) {
    case 0: {
      g.min = 255;
      g.max = 0;
      for (uint64_t k = 0; k < n; ++k) {
        const int64_t t = truncated(value_at(in, src, k));
        // Limits the value to the int32 range before narrowing it.
        const int32_t v = static_cast<int32_t>(std::clamp<int64_t>(t, INT32_MIN, INT32_MAX));
        g.min = std::min(g.min, v);
        g.max = std::max(g.max, v);
      }
      // Subtracts as unsigned because max - min can exceed INT32_MAX, which would be undefined in
      // signed arithmetic.
      g.range = static_cast<int32_t>(uint32_t(g.max) - uint32_t(g.min));
      g.draw = &glimpse_noise_uniform;
      break;
    }
    case 1: {
      const float count = static_cast<float>(static_cast<uint32_t>(n));
      float sum = 0;
      for (uint64_t k = 0; k < n; ++k) sum += value_at(in, src, k);
      g.mean = sum / count;
      float sq = 0;
      // Second pass, since the deviation needs the finished mean. It divides by the full count,
      // not count - 1: values 1 and 3 give mean 2 and deviation 1.
      for (uint64_t k = 0; k < n; ++k) {
        const float d = value_at(in, src, k) - g.mean;
        sq += d * d;
      }
      g.stddev = std::sqrt(sq / count);
      g.draw = &glimpse_noise_gaussian;
      break;
    }
    case 3:
      // Draws the real value 0, which store_noise turns into the output's code for zero; type 2
      // writes zero bytes instead.
      g.draw = &glimpse_noise_zero;
      break;
    default:
      break;
  }
}

// A drawn value into output element k.
template <class T>
void store_noise(T const& out, uint8_t* dst, uint64_t k, float v) {
  using E = typename T::element_type;
  E e;
  if constexpr (T::is_quantized) {
    // Noise is encoded with the output's scale and offset, while the statistics were decoded with
    // the input's.
    e = trisk::ops_int::quantize_code<E>(v, out.interface_scale_recip(), float(out.interface_offset()));
  } else {
    e = v;
  }
  std::memcpy(dst + k * T::element_size, &e, sizeof e);
}

}  // namespace

template <class T>
GraphStatus ExtractGlimpseFull_impl(T& out, T const& in, Int32Tensor const& size, PlainFloatTensor const& offsets,
                                    Tensor const& centered_t, Tensor const& normalized_t, Tensor const& noise_t) {
  if (size.total_storage_elements() < 2 || bytes_of(size) == nullptr || !trisk::ops_int::holds_elements(centered_t) ||
      !trisk::ops_int::holds_elements(normalized_t) || !trisk::ops_int::holds_elements(noise_t) ||
      count_of(dims_of(centered_t)) == 0 || count_of(dims_of(normalized_t)) == 0 ||
      count_of(dims_of(noise_t)) == 0) {
    OPLOG_ERROR("the size tensor wants two elements and the flags one each");
    return -1;
  }
  int32_t raw[2];
  std::memcpy(raw, bytes_of(size), sizeof raw);
  // The sizes pass through float, so values above 2^24 may change: 16777217 becomes 16777216. The
  // output shape is compared with the converted size.
  const int64_t gh = truncated(static_cast<float>(raw[0])), gw = truncated(static_cast<float>(raw[1]));
  const bool centered = flag_of(centered_t) != 0, normalized = flag_of(normalized_t) != 0;
  const uint8_t noise_type = static_cast<uint8_t>(flag_of(noise_t));
  const dims4 e = dims_of(in);
  const unsigned B = e[0], H = e[1], W = e[2], D = e[3];
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:226:ExtractGlimpseFull_impl ... indims=%zdx%zdx%zdx%zd\n", kLogFile, zd(B), zd(H), zd(W), zd(D));
    zeltodsp_log(11, "%s:227: ... glimpse=%dx%d\n", kLogFile, int(gh), int(gw));
    zeltodsp_log(11, "%s:228: ... offsets: centered=%d normalized=%d\n", kLogFile, int(centered), int(normalized));
    zeltodsp_log(11, "%s:229: ... noise_type=%d\n", kLogFile, int(noise_type));
  }
  // Refused before anything is written: an unknown noise, an empty glimpse,
  // an output not of (B, gh, gw, D), offsets or storage short of the batches.
  const dims4 eo = dims_of(out);
  const dims4 ef = dims_of(offsets);
  // Number of offset values per image, used as the stride. The first two are y and x; further ones
  // are ignored.
  const uint64_t N = ef[3];
  if (noise_type > 3) {
    OPLOG_ERROR("noise type %d is not one of 0-3", int(noise_type));
    return -1;
  }
  if (gh <= 0 || gw <= 0 || eo[0] != B || int64_t{eo[1]} != gh || int64_t{eo[2]} != gw || eo[3] != D) {
    OPLOG_ERROR("glimpse %lldx%lld of input %ux%ux%ux%u does not match output %ux%ux%ux%u", static_cast<long long>(gh),
                static_cast<long long>(gw), B, H, W, D, eo[0], eo[1], eo[2], eo[3]);
    return -1;
  }
  // An empty batch succeeds once the shapes agree, before offsets and storage are looked at.
  if (B == 0) return 0;
  // The limits of 0x7FFFFFFF bytes per image and per window keep the int32_t lengths given to
  // vmemset_h and vmemcpy_h from overflowing.
  if (N < 2 || uint64_t{B} * N > offsets.total_storage_elements() || bytes_of(offsets) == nullptr ||
      !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out) ||
      uint64_t{H} * W * D * sizeof(typename T::element_type) > 0x7FFFFFFFu ||
      uint64_t(gh) * uint64_t(gw) * D * sizeof(typename T::element_type) > 0x7FFFFFFFu) {
    OPLOG_ERROR("offsets (%u per batch, %u elements) or storage do not cover %u batches", unsigned(N),
                offsets.total_storage_elements(), B);
    return -1;
  }
  constexpr uint64_t es = sizeof(typename T::element_type);
  const float h2 = static_cast<float>(H) / 2, w2 = static_cast<float>(W) / 2;
  const float gh2 = static_cast<float>(gh) / 2, gw2 = static_cast<float>(gw) / 2;
  GlimpseNoise g;
  g.noise_type = noise_type;
  auto const* off = reinterpret_cast<float const*>(bytes_of(offsets));
  uint8_t const* src = bytes_of(in);
  uint8_t* dst = bytes_of(out);
  const int64_t Hs = H, Ws = W;
  for (unsigned i = 0; i < B; ++i) {
    const float y = off[uint64_t{i} * N], x = off[uint64_t{i} * N + 1];
    float yp = y, xp = x;
    if (normalized && centered) {
      // Here 0 centres the window and -1 to 1 spans the image. With H 100, gh 20 and y 0.5 the top
      // row is 50 + 25 - 10 = 65.
      yp = h2 + (y * static_cast<float>(H)) * 0.5f - gh2;
      xp = w2 + (x * static_cast<float>(W)) * 0.5f - gw2;
    } else if (normalized) {
      yp = y * static_cast<float>(H);
      xp = x * static_cast<float>(W);
    } else if (centered) {
      // Pixel offsets count from the image centre to the window's corner, without subtracting half
      // the glimpse: H 100 and y -10 give row 40.
      yp = y + h2;
      xp = x + w2;
    }
    const int64_t y0 = truncated(yp), x0 = truncated(xp);
    uint8_t* ob = dst + uint64_t{i} * uint64_t(gh) * uint64_t(gw) * D * es;
    auto draw_into = [&](int64_t r, int64_t c) {
      // Each channel gets its own draw, in channel order.
      for (unsigned ch = 0; ch < D; ++ch) store_noise(out, ob, (uint64_t(r) * uint64_t(gw) + uint64_t(c)) * D + ch, g.draw(g));
    };
    const bool inside = y0 >= 0 && y0 + gh <= Hs && x0 >= 0 && x0 + gw <= Ws;
    // A window fully inside skips the statistics pass, which would read the whole image.
    if (!inside) {
      if (noise_type == 2) {
        // Clears the whole window, including the part that the copy below overwrites, so it must
        // come first.
        vmemset_h(ob, 0, int32_t(uint64_t(gh) * uint64_t(gw) * D * es));
      } else {
        glimpse_noise_init(in, i, g);
      }
    }
    // draw may still be set from an earlier image when this window lies inside; none of the strip
    // conditions below hold then, so nothing is drawn.
    const bool noise = noise_type != 2 && g.draw != nullptr;
    // No overlap at all: the window is filled and the copy skipped. Past this point the overlap
    // has at least one row and column, which keeps the strip bounds below within the window.
    if (y0 >= Hs || y0 + gh <= 0 || x0 >= Ws || x0 + gw <= 0) {
      if (noise)
        for (int64_t r = 0; r < gh; ++r)
          for (int64_t c = 0; c < gw; ++c) draw_into(r, c);
      continue;
    }
    if (noise) {
      // Strips go right, left, bottom, top. Corners are drawn twice and the later strip wins, so
      // reordering changes both the corner values and the random sequence. With Ws 10, x0 7 and gw
      // 5 the right strip is window columns 3 and 4.
      if (x0 + gw > Ws)
        for (int64_t r = 0; r < gh; ++r)
          for (int64_t c = Ws - x0; c < gw; ++c) draw_into(r, c);
      if (x0 < 0)
        for (int64_t r = 0; r < gh; ++r)
          for (int64_t c = 0; c < -x0; ++c) draw_into(r, c);
      if (y0 + gh > Hs)
        for (int64_t r = Hs - y0; r < gh; ++r)
          for (int64_t c = 0; c < gw; ++c) draw_into(r, c);
      if (y0 < 0)
        for (int64_t r = 0; r < -y0; ++r)
          for (int64_t c = 0; c < gw; ++c) draw_into(r, c);
    }
    // Overlap of window and image in image coordinates. With x0 -2, gw 5 and a wide image, columns
    // 0 to 2 are copied.
    const int64_t r0 = std::max<int64_t>(y0, 0), r1 = std::min<int64_t>(y0 + gh, Hs);
    const int64_t c0 = std::max<int64_t>(x0, 0), c1 = std::min<int64_t>(x0 + gw, Ws);
    const uint64_t bytes = uint64_t(c1 - c0) * D * es;
    for (int64_t r = r0; r < r1; ++r) {
      uint8_t const* s = src + ((uint64_t{i} * H + uint64_t(r)) * W + uint64_t(c0)) * D * es;
      // Subtracting y0 and x0 converts to window coordinates: for x0 -2, image column 0 lands in
      // window column 2, just after the left strip.
      uint8_t* o = ob + (uint64_t(r - y0) * uint64_t(gw) + uint64_t(c0 - x0)) * D * es;
      // A depth of 0 makes the row empty, and the copy is skipped.
      if (bytes != 0) vmemcpy_h(o, s, int32_t(bytes));
    }
  }
  return 0;
}

// One name for float, 8-bit and 16-bit tensors; input and output share the tensor type in each,
// which the raw copy of elements relies on.
ZP_REGISTER_OPS(trisk::op<"q::ExtractGlimpse", &ExtractGlimpseFull_impl<PlainFloatTensor>>,
                trisk::op<"q::ExtractGlimpse", &ExtractGlimpseFull_impl<QuantUint8Tensor>>,
                trisk::op<"q::ExtractGlimpse", &ExtractGlimpseFull_impl<QuantUint16Tensor>>);
