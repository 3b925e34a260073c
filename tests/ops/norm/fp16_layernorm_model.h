#pragma once
// The test's own model of the float16 layer-normalization ops: the prepared
// tables from their formulas (reciprocals 1/(k+1), M2 weights nA nB/(nA+nB),
// mean weights nB/(nA+nB)), a qf32 word coder from the word's definition
// (m 2^(e - 149), |m| in [2^22, 2^23)), the inverse square roots bit by bit,
// scalar walks in the ops' order, and a double-precision reference.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/ops/common/fp16_values.h"

namespace ops_int_test::ln_model {

using fp16_values::Dims;

inline uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
inline float real(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// qf32 words of normal-range floats.
inline uint32_t q_enc(float f) {
  if (f == 0.0f) return 0;
  int e2 = 0;
  const double fr = std::frexp(std::fabs(double(f)), &e2);
  int e = e2 + 126;
  int64_t m = int64_t(std::nearbyint(fr * 8388608.0));
  if (m == 8388608) {
    m = 4194304;
    ++e;
  }
  if (f < 0) m = -m;
  return (uint32_t(int32_t(m)) << 8) | uint32_t(e);
}
inline float q_dec(uint32_t w) { return float(std::ldexp(double(int32_t(w) >> 8), int(w & 0xFF) - 149)); }

// Words of a float: IEEE or qf32.
inline uint32_t word(float f, bool qf32) { return qf32 ? q_enc(f) : bits(f); }
inline float value(uint32_t w, bool qf32) { return qf32 ? q_dec(w) : real(w); }

// The inverse square roots: three steps with the renormalized pattern below
// 2^-126, or the two-step form.
inline float rsqrt(float x, bool three) {
  uint32_t b = bits(x);
  const bool marked = three && x < std::ldexp(1.0f, -126);
  if (marked) {
    const uint32_t sign = b >> 31;
    int n = 0;
    for (int k = 30; k >= 0 && ((b >> k) & 1u) == sign; --k) ++n;
    const int e = 32 - n < 0 ? 0 : 32 - n;
    const int s = 25 - e < 0 ? 0 : 25 - e;
    b = (uint32_t(e) << 23) | ((b << s) & 0x7FFFFFu);
  }
  const float xx = real(b), h = 0.5f * xx;
  float y = real(0x5f375a86u - (b >> 1));
  for (int i = 0; i < (three ? 3 : 2); ++i) {
    const float hy = h * y;
    const float hyy = hy * y;
    y = y * (1.5f - hyy);
  }
  return marked ? y * 4096.0f : y;
}

// Table vectors as 32-bit words.
inline std::vector<uint32_t> recip_table(unsigned vectors, bool qf32) {
  std::vector<uint32_t> t;
  for (unsigned k = 0; k < vectors; ++k)
    for (int l = 0; l < 32; ++l) t.push_back(word(float(1.0 / double(k + 1)), qf32));
  return t;
}
inline float wm_of(double na, double nb) { return na + nb == 0 ? 0.0f : float(nb / (na + nb)); }
inline float w2_of(double na, double nb) { return na + nb == 0 ? 0.0f : float(na * nb / (na + nb)); }

// The five merge levels of a channel walk over D channels: lane j of level L
// merges the groups of (2i, 2i + 1), i = j mod (16 >> L), of 2^L lanes each.
inline void depth_tables(unsigned D, bool qf32, std::vector<uint32_t>& m2w, std::vector<uint32_t>& meanw) {
  auto cnt = [&](unsigned lane) { return double(D / 32 + (lane < D % 32 ? 1 : 0)); };
  m2w.clear();
  meanw.clear();
  for (unsigned L = 0; L < 5; ++L)
    for (unsigned j = 0; j < 32; ++j) {
      const unsigned i = j % (16u >> L), span = 1u << L;
      double na = 0, nb = 0;
      for (unsigned c = 2 * i * span; c < (2 * i + 1) * span; ++c) na += cnt(c);
      for (unsigned c = (2 * i + 1) * span; c < (2 * i + 2) * span; ++c) nb += cnt(c);
      m2w.push_back(word(w2_of(na, nb), qf32));
      meanw.push_back(word(wm_of(na, nb), qf32));
    }
}

// The hwd M2 table: per batch six vectors, level 0 merging two chunks of
// H W samples, level L two groups of 2 H W 2^(L-1).
inline std::vector<uint32_t> hwd_table(unsigned B, unsigned HW) {
  std::vector<uint32_t> t;
  for (unsigned b = 0; b < B; ++b)
    for (unsigned L = 0; L < 6; ++L) {
      const double n = L == 0 ? HW : 2.0 * HW * double(1u << (L - 1));
      for (int l = 0; l < 32; ++l) t.push_back(bits(w2_of(n, n)));
    }
  return t;
}

// The chain tables of a reduce over partial counts n_0, n_1, ...
inline void reduce_tables(std::vector<double> const& n, bool qf32, std::vector<uint32_t>& m2w,
                          std::vector<uint32_t>& meanw) {
  m2w.clear();
  meanw.clear();
  double na = n[0];
  for (size_t k = 1; k < n.size(); ++k) {
    for (int l = 0; l < 32; ++l) {
      m2w.push_back(word(w2_of(na, n[k]), qf32));
      meanw.push_back(word(wm_of(na, n[k]), qf32));
    }
    na += n[k];
  }
  if (m2w.empty()) m2w = meanw = std::vector<uint32_t>(32, 0);
}

// A crouton's values as the walks see them: the elements, and the fill half
// in padding columns and channels.
struct Image {
  Dims d;  // b, h, w, depth
  std::vector<uint16_t> x;
  uint16_t fill;
  float at(unsigned b, unsigned h, unsigned w, unsigned c) const {
    if (w >= d[2] || c >= d[3]) return float(fp16_values::value16(fill));
    return float(fp16_values::value16(x[((b * d[1] + h) * d[2] + w) * d[3] + c]));
  }
  unsigned w4() const { return (d[2] + 3) / 4 * 4; }
  unsigned positions() const { return d[0] * d[1] * w4(); }
};

struct Rows {
  std::vector<uint32_t> r0, r1;  // the words of row 0 and row 1
};

inline void merge(float& ma, float& qa, float mb, float qb, float wm, float w2) {
  const float d = mb - ma;
  ma = ma + d * wm;
  qa = (qa + qb) + (d * d) * w2;
}

// Channel statistics per position, rows of `len` words (a multiple of 32).
inline Rows depth_stats(Image const& im, std::vector<uint32_t> const& recip, std::vector<uint32_t> const& m2w,
                        std::vector<uint32_t> const& meanw, bool compat, bool oneshot, float eps, unsigned len) {
  const unsigned D = im.d[3], C = (D + 31) / 32;
  Rows r{std::vector<uint32_t>(len, 0), std::vector<uint32_t>(len, 0)};
  std::vector<float> means(len, 0.0f), m2s(len, 0.0f);
  unsigned p = 0;
  for (unsigned b = 0; b < im.d[0]; ++b)
    for (unsigned h = 0; h < im.d[1]; ++h)
      for (unsigned w = 0; w < im.w4(); ++w, ++p) {
        float mean[32] = {}, q[32] = {};
        for (unsigned j = 0; j < C; ++j)
          for (unsigned l = 0; l < 32; ++l) {
            if (32 * j + l >= D) continue;
            const float x = im.at(b, h, w, 32 * j + l);
            if (!compat && j == 0) {
              mean[l] = x;
            } else {
              const float rr = value(recip[32 * j + l], compat);
              const float delta = x - mean[l];
              mean[l] = mean[l] + delta * rr;
              q[l] = q[l] + delta * (x - mean[l]);
            }
          }
        for (unsigned L = 0; L < 5; ++L) {
          const unsigned n = 16u >> L;
          float nm[16], nq[16];
          for (unsigned i = 0; i < n; ++i) {
            const unsigned lane = ((w % 4) * n + i) % 32;
            nm[i] = mean[2 * i];
            nq[i] = q[2 * i];
            merge(nm[i], nq[i], mean[2 * i + 1], q[2 * i + 1], oneshot ? 0.5f : value(meanw[32 * L + lane], compat),
                  value(m2w[32 * L + lane], compat));
          }
          for (unsigned i = 0; i < n; ++i) {
            mean[i] = nm[i];
            q[i] = nq[i];
          }
        }
        means[p] = mean[0];
        m2s[p] = q[0];
      }
  const float inv_d = compat ? q_dec(q_enc(1.0f / float(D))) : 1.0f / float(D);
  for (unsigned i = 0; i < len; ++i) {
    r.r0[i] = word(means[i], compat);
    r.r1[i] = oneshot ? word(rsqrt(m2s[i] * inv_d + eps, !compat), compat) : word(m2s[i], compat);
  }
  return r;
}

// The reduce of partial rows.
inline Rows reduce(std::vector<Rows> const& parts, std::vector<uint32_t> const& m2w, std::vector<uint32_t> const& meanw,
                   float inv_n, float eps, bool compat) {
  const size_t len = parts[0].r0.size();
  Rows out{std::vector<uint32_t>(len), std::vector<uint32_t>(len)};
  const float in = compat ? q_dec(q_enc(inv_n)) : inv_n;
  for (size_t p = 0; p < len; ++p) {
    const unsigned l = p % 32;
    float m = value(parts[0].r0[p], compat), q = value(parts[0].r1[p], compat);
    for (size_t k = 1; k < parts.size(); ++k)
      merge(m, q, value(parts[k].r0[p], compat), value(parts[k].r1[p], compat),
            value(meanw[32 * (k - 1) + l], compat), value(m2w[32 * (k - 1) + l], compat));
    out.r0[p] = word(m, compat);
    out.r1[p] = word(rsqrt(q * in + eps, !compat), compat);
  }
  return out;
}

// The hwd statistics: batch b's vectors at word 32 b.
inline Rows hwd_stats(Image const& im, std::vector<uint32_t> const& recip, std::vector<uint32_t> const& m2w) {
  const unsigned B = im.d[0];
  Rows r{std::vector<uint32_t>(32 * B), std::vector<uint32_t>(32 * B)};
  for (unsigned b = 0; b < B; ++b) {
    float mean[2][32] = {}, q[2][32] = {};
    for (unsigned j = 0; j < 2; ++j)
      for (unsigned l = 0; l < 32; ++l) {
        unsigned k = 0;
        for (unsigned h = 0; h < im.d[1]; ++h)
          for (unsigned w = 0; w < im.d[2]; ++w, ++k) {
            const float x = im.at(b, h, w, 32 * j + l);
            const float delta = x - mean[j][l];
            mean[j][l] = mean[j][l] + delta * real(recip[32 * k + l]);
            q[j][l] = q[j][l] + delta * (x - mean[j][l]);
          }
      }
    float gm[32], gq[32];
    for (unsigned l = 0; l < 32; ++l) {
      gm[l] = mean[0][l];
      gq[l] = q[0][l];
      merge(gm[l], gq[l], mean[1][l], q[1][l], 0.5f, real(m2w[192 * b + l]));
    }
    for (unsigned L = 1; L < 6; ++L)
      for (unsigned i = 0; i < (32u >> L); ++i) {
        float m = gm[2 * i], qq = gq[2 * i];
        merge(m, qq, gm[2 * i + 1], gq[2 * i + 1], 0.5f, real(m2w[192 * b + 32 * L + i]));
        gm[i] = m;
        gq[i] = qq;
      }
    for (unsigned l = 0; l < 32; ++l) {
      r.r0[32 * b + l] = bits(gm[0]);
      r.r1[32 * b + l] = bits(gq[0]);
    }
  }
  return r;
}

// The depth normalize of the logical elements, (b, h, w, d) order.
inline std::vector<uint16_t> depth_normalize(Image const& im, Rows const& st, std::vector<uint32_t> const& gamma,
                                             std::vector<float> const& beta, bool compat) {
  std::vector<uint16_t> out;
  for (unsigned b = 0; b < im.d[0]; ++b)
    for (unsigned h = 0; h < im.d[1]; ++h)
      for (unsigned w = 0; w < im.d[2]; ++w) {
        const unsigned p = (b * im.d[1] + h) * im.w4() + w;
        const float mean = value(st.r0[p], compat), inv = value(st.r1[p], compat);
        for (unsigned c = 0; c < im.d[3]; ++c) {
          const float s = value(gamma[c], compat) * inv;
          out.push_back(fp16_values::round16(double((im.at(b, h, w, c) - mean) * s + beta[c])));
        }
      }
  return out;
}

// The hwd normalize; gamma and beta of the input's (h, w, d) extents.
inline std::vector<uint16_t> hwd_normalize(Image const& im, Rows const& st, std::vector<float> const& gamma,
                                           std::vector<float> const& beta) {
  std::vector<uint16_t> out;
  for (unsigned b = 0; b < im.d[0]; ++b)
    for (unsigned h = 0; h < im.d[1]; ++h)
      for (unsigned w = 0; w < im.d[2]; ++w)
        for (unsigned c = 0; c < im.d[3]; ++c) {
          const unsigned g = (h * im.d[2] + w) * im.d[3] + c, l = c % 32;
          const float s = gamma[g] * real(st.r1[32 * b + l]);
          out.push_back(fp16_values::round16(double((im.at(b, h, w, c) - real(st.r0[32 * b + l])) * s + beta[g])));
        }
  return out;
}

// The short-depth op on the logical elements.
inline std::vector<uint16_t> short_depth(Image const& im, std::vector<float> const& gamma, std::vector<float> const& beta,
                                         float eps) {
  const unsigned D = im.d[3];
  std::vector<uint16_t> out;
  for (unsigned b = 0; b < im.d[0]; ++b)
    for (unsigned h = 0; h < im.d[1]; ++h)
      for (unsigned w = 0; w < im.d[2]; ++w) {
        std::vector<float> m, q;
        for (unsigned k = 0; k < D; k += 2) {
          const float a = im.at(b, h, w, k), c = im.at(b, h, w, k + 1);
          const float d = c - a;
          const float mean = a + d * 0.5f;
          m.push_back(mean);
          q.push_back(d * (c - mean));
        }
        float w2 = 1.0f;
        while (m.size() > 1) {
          std::vector<float> nm, nq;
          for (size_t i = 0; i < m.size(); i += 2) {
            float a = m[i], qa = q[i];
            merge(a, qa, m[i + 1], q[i + 1], 0.5f, w2);
            nm.push_back(a);
            nq.push_back(qa);
          }
          m = nm;
          q = nq;
          w2 *= 2.0f;
        }
        const float inv = rsqrt(q[0] * (1.0f / float(D)) + eps, true);
        for (unsigned c = 0; c < D; ++c)
          out.push_back(fp16_values::round16(double((im.at(b, h, w, c) - m[0]) * (gamma[c] * inv) + beta[c])));
      }
  return out;
}

// The double reference over channel ranges [c0, c1) of every position.
struct Ref {
  double mean, m2;
};
inline Ref ref_depth(Image const& im, unsigned b, unsigned h, unsigned w) {
  double s = 0;
  for (unsigned c = 0; c < im.d[3]; ++c) s += im.at(b, h, w, c);
  const double mean = s / im.d[3];
  double q = 0;
  for (unsigned c = 0; c < im.d[3]; ++c) q += (im.at(b, h, w, c) - mean) * (im.at(b, h, w, c) - mean);
  return {mean, q};
}
inline Ref ref_hwd(Image const& im, unsigned b) {
  double s = 0, n = 0;
  for (unsigned h = 0; h < im.d[1]; ++h)
    for (unsigned w = 0; w < im.d[2]; ++w)
      for (unsigned c = 0; c < im.d[3]; ++c, ++n) s += im.at(b, h, w, c);
  const double mean = s / n;
  double q = 0;
  for (unsigned h = 0; h < im.d[1]; ++h)
    for (unsigned w = 0; w < im.d[2]; ++w)
      for (unsigned c = 0; c < im.d[3]; ++c) q += (im.at(b, h, w, c) - mean) * (im.at(b, h, w, c) - mean);
  return {mean, q};
}

// Halves in [-2, 2) of a seed (no padding fill among them).
inline std::vector<uint16_t> halves(uint32_t n, uint32_t seed, double lo = -2.0, double hi = 2.0) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = fp16_values::round16(lo + (hi - lo) * double(rng() % 100000) / 100000.0);
  return v;
}

}  // namespace ops_int_test::ln_model
