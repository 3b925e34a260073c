#pragma once
// A scalar model of the single-precision reference convolutions: operand
// codes by tag, their real values, the store rule of each output type, and
// the tap loop with one std::fmaf per tap in order.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/include/float16.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"

namespace ops_int_test::conv_model {

// Codes of one operand: u8/u16 values, float bits or half bits by tag.
struct Q {
  std::string tag;
  std::vector<uint32_t> dims;
  int32_t off = 0;
  float step = 1.0f;
  std::vector<uint32_t> codes;
  std::vector<uint32_t> pad = {};
  uint32_t at(uint32_t b, uint32_t h, uint32_t w, uint32_t d) const {
    return codes[((size_t(b) * dims[1] + h) * dims[2] + w) * dims[3] + d];
  }
};

inline char kind(std::string const& tag) { return tag.back(); }

inline float real(Q const& q, uint32_t code) {
  switch (kind(q.tag)) {
    case 'B':
    case 'H':
      return q.step * float(int32_t(code) - q.off);
    case 'e':
      return float(Float16::from_bits(uint16_t(code)));
    default: {
      float f;
      std::memcpy(&f, &code, 4);
      return f;
    }
  }
}
inline float real(Q const& q, uint32_t b, uint32_t h, uint32_t w, uint32_t d) { return real(q, q.at(b, h, w, d)); }

inline std::vector<uint8_t> bytes(std::string const& tag, std::vector<uint32_t> const& codes) {
  const unsigned n = element_bytes(tag);
  std::vector<uint8_t> v(codes.size() * n);
  for (size_t i = 0; i < codes.size(); ++i) std::memcpy(&v[i * n], &codes[i], n);
  return v;
}
inline std::vector<uint32_t> codes_of(std::string const& tag, std::vector<uint8_t> const& b) {
  const unsigned n = element_bytes(tag);
  std::vector<uint32_t> v(b.size() / n);
  for (size_t i = 0; i < v.size(); ++i) std::memcpy(&v[i], &b[i * n], n);
  return v;
}

inline OpTensor operand(Q const& q) {
  OpTensor t = konst(q.tag, q.dims, bytes(q.tag, q.codes), q.off, q.step);
  t.pad = q.pad;
  t.pad_fill = 0x5C;
  return t;
}
inline OpTensor floats(std::vector<float> v) {
  return konst("ff", {1, 1, 1, uint32_t(v.size())}, bytes_of(v));
}

// Random codes: quantized codes over the whole range, floats and halves of
// moderate size.
inline Q random_q(std::string tag, std::vector<uint32_t> dims, std::mt19937& rng, int32_t off = 0, float step = 1.0f) {
  Q q{tag, dims, off, step, {}};
  size_t n = 1;
  for (uint32_t d : dims) n *= d;
  q.codes.resize(n);
  for (auto& c : q.codes) {
    switch (kind(tag)) {
      case 'B':
        c = rng() & 0xFF;
        break;
      case 'H':
        c = rng() & 0xFFFF;
        break;
      case 'e':
        c = Float16(float(int(rng() % 2001) - 1000) / 256.0f).bits();
        break;
      default: {
        const float f = float(int(rng() % 20001) - 10000) / 1024.0f;
        std::memcpy(&c, &f, 4);
      }
    }
  }
  return q;
}

// The code a real result stores in an output of the tag.
inline uint32_t store(std::string const& tag, int32_t off, float step, float y) {
  switch (kind(tag)) {
    case 'B':
    case 'H': {
      const float top = kind(tag) == 'B' ? 255.0f : 65535.0f;
      const float t = std::nearbyint(std::fmaf(y, 1.0f / step, float(off)));
      return t != t ? 0u : t < 0.0f ? 0u : t > top ? uint32_t(top) : uint32_t(t);
    }
    case 'e':
      return Float16(y).bits();
    default: {
      uint32_t c;
      std::memcpy(&c, &y, 4);
      return c;
    }
  }
}

enum class Act { nop, relu, relu6 };
inline float activate(Act a, float y) {
  if (a == Act::nop) return y;
  const float r = y > 0.0f ? y : 0.0f;
  return a == Act::relu ? r : (r < 6.0f ? r : 6.0f);
}

// Rows oh*SH + fh*DH, columns ow*SW + fw*DW; outside taps skipped; the scale
// of 0 or below taken as 1 when `fix_scale`; bias empty for none.
struct Geometry {
  uint32_t B, OH, OW, OD;
  int64_t SH, SW, DH = 1, DW = 1;
};
inline std::vector<float> conv(Q const& in, Q const& f, std::vector<float> const& bias, std::vector<float> const& scale,
                               Geometry const& g, Act act = Act::nop, bool fix_scale = true) {
  std::vector<float> y;
  const int64_t IH = in.dims[1], IW = in.dims[2];
  const uint32_t ID = in.dims[3];
  for (uint32_t b = 0; b < g.B; ++b)
    for (uint32_t oh = 0; oh < g.OH; ++oh)
      for (uint32_t ow = 0; ow < g.OW; ++ow)
        for (uint32_t k = 0; k < g.OD; ++k) {
          float s = scale[k];
          if (fix_scale && s <= 0.0f) s = 1.0f;
          float acc = bias.empty() ? 0.0f : bias[k];
          for (uint32_t fh = 0; fh < f.dims[0]; ++fh) {
            const int64_t ih = oh * g.SH + fh * g.DH;
            if (ih < 0 || ih >= IH) continue;
            for (uint32_t fw = 0; fw < f.dims[1]; ++fw) {
              const int64_t iw = ow * g.SW + fw * g.DW;
              if (iw < 0 || iw >= IW) continue;
              for (uint32_t c = 0; c < ID; ++c)
                acc = std::fmaf(real(in, b, uint32_t(ih), uint32_t(iw), c), real(f, fh, fw, c, k), acc);
            }
          }
          y.push_back(activate(act, s * acc));
        }
  return y;
}

// Depthwise: output channel c * M + m from input channel c; same placement
// puts (K - 1) / 2 rows and columns before; the scale is used as given.
inline std::vector<float> dwconv(Q const& in, Q const& f, std::vector<float> const& bias,
                                 std::vector<float> const& scale, Geometry const& g, bool same, Act act = Act::nop) {
  std::vector<float> y;
  const int64_t H = in.dims[1], W = in.dims[2], KH = f.dims[0], KW = f.dims[1];
  const uint32_t D = in.dims[3], M = f.dims[3];
  const int64_t top = same ? (KH - 1) / 2 : 0, left = same ? (KW - 1) / 2 : 0;
  for (uint32_t b = 0; b < g.B; ++b)
    for (uint32_t oy = 0; oy < g.OH; ++oy)
      for (uint32_t ox = 0; ox < g.OW; ++ox)
        for (uint32_t c = 0; c < D; ++c)
          for (uint32_t m = 0; m < M; ++m) {
            const uint32_t k = c * M + m;
            float acc = bias.empty() ? 0.0f : bias[k];
            for (int64_t fy = 0; fy < KH; ++fy) {
              const int64_t iy = oy * g.SH - top + fy;
              if (iy < 0 || iy >= H) continue;
              for (int64_t fx = 0; fx < KW; ++fx) {
                const int64_t ix = ox * g.SW - left + fx;
                if (ix < 0 || ix >= W) continue;
                acc = std::fmaf(real(in, b, uint32_t(iy), uint32_t(ix), c), real(f, uint32_t(fy), uint32_t(fx), c, m),
                                acc);
              }
            }
            y.push_back(activate(act, scale[k] * acc));
          }
  return y;
}

// Transposed: output (oh, ow) takes input (ih, iw) through tap (fh, fw) when
// oh = ih * sh + fh and ow = iw * sw + fw; scaled after the sum.
inline std::vector<float> transpose_conv(Q const& in, Q const& f, std::vector<float> const& bias,
                                         std::vector<float> const& scale, Geometry const& g) {
  std::vector<float> y;
  const int64_t Hi = in.dims[1], Wi = in.dims[2];
  for (uint32_t n = 0; n < g.B; ++n)
    for (uint32_t oh = 0; oh < g.OH; ++oh)
      for (uint32_t ow = 0; ow < g.OW; ++ow)
        for (uint32_t k = 0; k < g.OD; ++k) {
          float acc = bias[k];
          for (uint32_t fh = 0; fh < f.dims[0]; ++fh) {
            const int64_t r = int64_t(oh) - fh;
            if (r < 0 || r % g.SH != 0 || r / g.SH >= Hi) continue;
            for (uint32_t fw = 0; fw < f.dims[1]; ++fw) {
              const int64_t q = int64_t(ow) - fw;
              if (q < 0 || q % g.SW != 0 || q / g.SW >= Wi) continue;
              for (uint32_t c = 0; c < in.dims[3]; ++c)
                acc = std::fmaf(real(in, n, uint32_t(r / g.SH), uint32_t(q / g.SW), c), real(f, fh, fw, c, k), acc);
            }
          }
          y.push_back(acc * scale[k]);
        }
  return y;
}

inline std::vector<uint32_t> stored(std::string const& tag, int32_t off, float step, std::vector<float> const& y) {
  std::vector<uint32_t> v;
  for (float x : y) v.push_back(store(tag, off, step, x));
  return v;
}

}  // namespace ops_int_test::conv_model
