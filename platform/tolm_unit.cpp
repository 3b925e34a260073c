// Host Tolm unit: real accumulators, bias banks and conversion results per
// thread. The semantics are written down in tolm_unit.h.
#include "platform/tolm_unit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/test_tolm.h"
#include "platform/tolm_mac.h"

namespace {

namespace tolm_mac = zp_platform::tolm_mac;

constexpr uint32_t kTile = 2048;
constexpr uint32_t kPos = 64;
constexpr uint32_t kCh = 32;
constexpr uint32_t kOutCh = 128;
constexpr uint32_t kChunks = 4;

uint32_t smc(uint32_t v) { return ((v >> 5) & 3) | ((v << 2) & 0x7C) | (v & ~0x7Fu); }
uint32_t smc_inverse(uint32_t v) { return ((v & 3) << 5) | ((v >> 2) & 31) | (v & ~0x7Fu); }

// Bits of v at the set bits of mask, packed low (and back).
constexpr uint32_t pext6(uint32_t v, uint32_t mask) {
  uint32_t out = 0, k = 0;
  for (uint32_t b = 0; b < 6; ++b)
    if (mask & (1u << b)) out |= ((v >> b) & 1u) << k++;
  return out;
}
constexpr uint32_t pdep6(uint32_t v, uint32_t mask) {
  uint32_t out = 0, k = 0;
  for (uint32_t b = 0; b < 6; ++b)
    if (mask & (1u << b)) out |= ((v >> k++) & 1u) << b;
  return out;
}

// Both, for every 6-bit mask and value, made at compile time: positions are
// split and joined for every element a load or store moves.
struct BitTables {
  uint8_t ext[64][64], dep[64][64];
};
constexpr BitTables make_bit_tables() {
  BitTables t{};
  for (uint32_t m = 0; m < 64; ++m)
    for (uint32_t v = 0; v < 64; ++v) {
      t.ext[m][v] = static_cast<uint8_t>(pext6(v, m));
      t.dep[m][v] = static_cast<uint8_t>(pdep6(v, m));
    }
  return t;
}
constexpr BitTables kBits = make_bit_tables();

struct Shape {
  uint32_t rmask, cmask, th, tw;
  explicit Shape(uint32_t m) : rmask(m & 63), cmask(~m & 63) {
    th = 1u << __builtin_popcount(rmask);
    tw = kPos / th;
  }
  uint32_t row(uint32_t p) const { return kBits.ext[rmask][p & 63]; }
  uint32_t col(uint32_t p) const { return kBits.ext[cmask][p & 63]; }
  uint32_t pos(uint32_t r, uint32_t c) const { return kBits.dep[rmask][r & 63] | kBits.dep[cmask][c & 63]; }
};

uint8_t* at(uint32_t addr) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr)); }

int64_t sat(int64_t v, int64_t hi) { return v < 0 ? 0 : v > hi ? hi : v; }

// The unit's output conversion (its scale word read as code bits 0-15 and the
// rounding bit 22; the 5-bit shift field is bits 10-14).
int64_t convert_u16(int64_t acc, int32_t bias, uint32_t w) {
  const uint32_t m = w & 1023, x = (w >> 10) & 31;
  const uint64_t r = (w & (1u << 22)) ? (uint64_t{1} << 25) : 0;
  const int64_t v0 = (acc >> 8) + bias;
  const uint64_t v = (static_cast<uint64_t>(v0) << x) * (1024 + m);
  return sat(static_cast<int64_t>(v + r) >> 26, 65535);
}

// A 2x2 result converted with a scale pair: (V + bias) x m x 2^(E - 45), the
// significand rebuilt from both words (see the header).
int64_t convert_u16_pair(int64_t acc, int32_t bias, uint32_t w0, uint32_t w1) {
  const uint64_t m = ((w1 & 0x10000u) ? 0u : 1u << 21) | (w1 & 1023u) << 11 | (w0 & 1023u) << 1 | w0 >> 31;
  const uint32_t s = 45 - ((w0 >> 10) & 31);
  const int64_t v0 = (acc >> 8) + bias;
  if (v0 <= 0) return 0;
  // From 2^40 on every significand of a pair with its leading bit saturates.
  const uint64_t num = static_cast<uint64_t>(std::min<int64_t>(v0, int64_t{1} << 40)) * m;
  const uint64_t half = (w0 & (1u << 22)) ? uint64_t{1} << (s - 1) : 0;
  return sat(static_cast<int64_t>((num + half) >> s), 65535);
}

// float16 <-> float32, round to nearest even.
float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16, e = (h >> 10) & 31, m = h & 1023;
  uint32_t bits;
  if (e == 0) {
    if (m == 0) {
      bits = sign;
    } else {  // subnormal: normalize
      uint32_t mm = m, ee = 113;
      while (!(mm & 1024)) {
        mm <<= 1;
        --ee;
      }
      bits = sign | (ee << 23) | ((mm & 1023) << 13);
    }
  } else if (e == 31) {
    bits = sign | 0x7F800000 | (m << 13);
  } else {
    bits = sign | ((e + 112) << 23) | (m << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
uint16_t float_to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint16_t sign = uint16_t((x >> 16) & 0x8000);
  const uint32_t ax = x & 0x7FFFFFFF;
  if (ax > 0x7F800000) return uint16_t(sign | 0x7E00);  // NaN
  if (ax >= 0x477FF000) return uint16_t(sign | 0x7C00);  // rounds to infinity
  if (ax < 0x38800000) {                                  // subnormal or zero
    if (ax < 0x33000000) return sign;
    const uint32_t e = ax >> 23, m = (ax & 0x7FFFFF) | 0x800000;
    const uint32_t shift = 126 - e;  // 14 .. 24
    uint32_t q = m >> shift;
    const uint32_t rem = m & ((1u << shift) - 1), half = 1u << (shift - 1);
    if (rem > half || (rem == half && (q & 1))) ++q;
    return uint16_t(sign | q);
  }
  uint32_t v = ax - (112u << 23);
  const uint32_t rem = v & 0x1FFF;
  v >>= 13;
  if (rem > 0x1000 || (rem == 0x1000 && (v & 1))) ++v;
  return uint16_t(sign | v);
}

struct Bank {
  uint32_t scale[32];
  int32_t bias[32];
};

struct Result {
  uint8_t bytes[kPos][kCh];
  uint16_t lo[kPos][kCh];  // values of the low-part (or only) conversion
  uint16_t hi[kPos][kCh];  // values of the high-part conversion
};

// bfloat16 <-> float32: the upper half; round to nearest even, and a NaN
// whose low 16 bits are not all zero becomes 0x7FA0.
float bf16_to_float(uint16_t b) {
  const uint32_t bits = uint32_t{b} << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
uint16_t float_to_bf16(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  if ((x & 0x7FFFFFFF) > 0x7F800000) return (x & 0xFFFF) ? 0x7FA0 : uint16_t(x >> 16);
  return uint16_t((x + 0x7FFF + ((x >> 16) & 1)) >> 16);
}
float value16(uint16_t v, bool bf) { return bf ? bf16_to_float(v) : half_to_float(v); }

struct Unit {
  int64_t acc[2][kPos][kOutCh];
  int64_t carry[2][kPos][kOutCh];  // the next window's partial sums
  // Columns [0, n) of a set's sums (carried sums) may be nonzero; the rest are 0.
  uint32_t acc_cols[2], carry_cols[2];
  bool drained[2];
  uint32_t active;
  uint8_t act[kPos][kCh];
  float fact[kPos][kCh];  // float16 activations at the element's first byte position
  uint16_t hact[kPos][kCh];  // their 16-bit patterns
  bool fact_bf;              // fact holds them read as bfloat16
  bool fbf;                  // the last 16-bit float weight load was bfloat16 (address bit 6)
  float facc[2][kPos][kCh];
  float fcarry[2][kPos][kCh];  // the next window's float16 partial sums
  float fgrid[2][kPos][kCh];   // a latched float16 window, at the elements' first byte positions
  uint16_t hgrid[2][kPos][kCh];
  bool fgrid_bf;
  bool win_f16;
  float fbias[kCh];
  bool fdrained[2];
  bool fheld[2];  // the float16 set took a load since the last clear
  uint32_t act_n;
  bool act16;  // the latched activations are 16-bit (spatial-major)
  // A latched filter window: both tiles whole, the start's row and column.
  bool win;
  bool win_above;
  bool win_single;  // a single-row window (rows shifted by r0)
  uint32_t win_mask, win_r0, win_c0;
  uint8_t grid[2][kPos][kCh];
  tolm_mac::Tap8 taps8[kPos];          // an 8-bit window load's taps (at most 64)
  uint32_t xgrid[2][kPos][kCh / 2];     // the grid as channel pairs, for them
  bool grid_held, fgrid_held;  // the grid holds a latched window (else all zero)
  Bank bank[4];
  Result cur[kChunks], prev[kChunks];
  bool trace_on;
  std::vector<zp_platform::TolmTraceEntry> trace;

  void reset() {
    std::memset(acc, 0, sizeof acc);
    std::memset(carry, 0, sizeof carry);
    acc_cols[0] = acc_cols[1] = carry_cols[0] = carry_cols[1] = 0;
    drained[0] = drained[1] = false;
    win = win_above = win_single = false;
    win_mask = win_r0 = win_c0 = 0;
    std::memset(grid, 0, sizeof grid);
    grid_held = fgrid_held = false;
    active = 0;
    std::memset(act, 0, sizeof act);
    std::memset(fact, 0, sizeof fact);
    std::memset(facc, 0, sizeof facc);
    std::memset(fcarry, 0, sizeof fcarry);
    std::memset(fgrid, 0, sizeof fgrid);
    std::memset(hact, 0, sizeof hact);
    std::memset(hgrid, 0, sizeof hgrid);
    fact_bf = fgrid_bf = fbf = false;
    win_f16 = false;
    std::memset(fbias, 0, sizeof fbias);
    fdrained[0] = fdrained[1] = false;
    fheld[0] = fheld[1] = false;
    act_n = 0;
    act16 = false;
    std::memset(bank, 0, sizeof bank);
    std::memset(cur, 0, sizeof cur);
    std::memset(prev, 0, sizeof prev);
    trace.clear();
  }
  void record(zp_platform::TolmOp op, uint32_t a, uint32_t b, uint32_t form, uint32_t skipped = 0) {
    if (trace_on) trace.push_back({op, a, b, form, skipped});
  }
};

Unit& unit() {
  thread_local std::unique_ptr<Unit> u;
  if (!u) {
    u = std::make_unique<Unit>();
    u->trace_on = false;
    u->reset();
  }
  return *u;
}

// In-tile offset and form of an address: the channel-major view.
uint32_t cm_offset(uint32_t addr, bool spatial) {
  const uint32_t off = addr & (kTile - 1);
  return spatial ? smc_inverse(off) & (kTile - 1) : off;
}
uint32_t byte_offset(uint32_t p, uint32_t ch, bool spatial) {
  const uint32_t cm = 32 * p + ch;
  return spatial ? smc(cm) : cm;
}

// What conversions and accumulator stores read: both sets summed, then both
// drained.
// Only chunk q's 32 channels are summed: every reader reads those alone.
const int64_t (*combined(Unit& u, uint32_t q))[kOutCh] {
  static thread_local int64_t sum[kPos][kOutCh];
  for (uint32_t p = 0; p < kPos; ++p)
    for (uint32_t o = 32 * q; o < 32 * q + 32; ++o) sum[p][o] = u.acc[0][p][o] + u.acc[1][p][o];
  return sum;
}
void drain_both(Unit& u) { u.drained[0] = u.drained[1] = true; }

// The float16 sum of a result: set 0 + set 1 in float32 when both sets took
// loads since the last clear (the 5x5 kernels' two column parts), else the
// active set alone; the read drains what it read (a further pass reads the
// same sums).
bool f16_both(const Unit& u) { return u.fheld[0] && u.fheld[1]; }
float f16_sum(const Unit& u, bool both, uint32_t p, uint32_t k) {
  return both ? u.facc[0][p][k] + u.facc[1][p][k] : u.facc[u.active][p][k];
}
void f16_drain(Unit& u, bool both) {
  for (uint32_t s = 0; s < 2; ++s)
    if (both || s == u.active) u.fdrained[s] = true;
}

// 16-bit value of an element whose byte columns are positions p (even) and p + 1.
int64_t element_sum(const int64_t (*a)[kOutCh], uint32_t p, uint32_t ch) {
  return a[p & ~1u][ch] + 256 * a[p | 1u][ch];
}

// Every tap of a latched filter window (tolm_unit.h): tap (k, j) of the run
// adds tile row r + k (plain) or r + r0 + k (above), tile column cc into
// result (r, cc + step (nc - 1 - j)), past the last column into the carried
// set.
// A single-row window's taps (tolm_unit.h): m blocks of B bytes, tap jj
// shifting tile columns right by its shift, past the last column into the
// carried set.
// A load wrote columns [0, outs) of the active set (and of its carried sums).
void note_cols(Unit& u, uint32_t outs, bool carried) {
  u.acc_cols[u.active] = std::max(u.acc_cols[u.active], outs);
  if (carried) u.carry_cols[u.active] = std::max(u.carry_cols[u.active], outs);
}

void row_window_load(Unit& u, const uint8_t* src, uint32_t bytes, uint32_t kind, bool after, tolm_mac::Block& W) {
  const Shape sh(u.win_mask);
  const uint32_t B = 128 * ((u.act_n + 3) / 4);
  const uint32_t m = bytes / B;
  int64_t(*a)[kOutCh] = u.acc[u.active];
  int64_t(*next)[kOutCh] = u.carry[u.active];
  for (uint32_t jj = 0; jj < m; ++jj) {
    const int64_t shift = after ? int64_t{u.win_c0} + jj : int64_t{u.win_c0} - (int64_t{m} - 1) + jj;
    if (shift < 0 || shift >= 2 * int64_t{sh.tw}) continue;
    tolm_mac::decode(W, src + size_t{jj} * B, B, kind);
    for (uint32_t r = 0; r < sh.th; ++r) {
      const uint32_t rr = r + u.win_r0;
      const auto& g = u.grid[rr / sh.th];
      for (uint32_t cc = 0; cc < sh.tw; ++cc) {
        const uint32_t c = cc + static_cast<uint32_t>(shift);
        if (c >= 2 * sh.tw) continue;
        int64_t* ap = c < sh.tw ? a[sh.pos(r, c)] : next[sh.pos(r, c - sh.tw)];
        tolm_mac::mac_add(W, g[sh.pos(rr % sh.th, cc)], u.act_n, ap);
      }
    }
    note_cols(u, W.outs, true);
  }
}

// The 8-bit blocks of window_load: every tap decoded once, then each result
// position takes all the taps that land on it in one sum.
void window_load_8(Unit& u, const uint8_t* src, uint32_t B, uint32_t nr, uint32_t nc, uint32_t row0,
                   uint32_t step, const Shape& sh) {
  for (uint32_t t = 0; t < nr * nc; ++t) tolm_mac::decode_tap8(u.taps8[t], src + size_t{t} * B, B);
  // Grid rows up to row0 + nr - 1 + th - 1 are read: the second tile only
  // when that passes th.
  const uint32_t halves = row0 + nr + sh.th - 2 >= sh.th ? 2 : 1;
  tolm_mac::expand_pairs(&u.grid[0][0][0], &u.xgrid[0][0][0], halves * kPos);
  int64_t(*a)[kOutCh] = u.acc[u.active];
  int64_t(*next)[kOutCh] = u.carry[u.active];
  uint32_t rpos[2 * kPos], cpos[kPos];  // a grid row's (with its tile) and a column's position bits
  for (uint32_t rr = 0; rr < 2 * sh.th; ++rr) rpos[rr] = (rr / sh.th) * kPos + sh.pos(rr % sh.th, 0);
  for (uint32_t c = 0; c < sh.tw; ++c) cpos[c] = sh.pos(0, c);
  const uint32_t(*xg)[kCh / 2] = u.xgrid[0];
  const uint32_t pairs = (u.act_n + 1) / 2, half_step = step == 2 ? 1 : 0;
  const tolm_mac::Tap8* w[kPos];
  const uint32_t* x[kPos];
  for (uint32_t r = 0; r < sh.th; ++r) {
    const uint32_t kn = std::min(nr, 2 * sh.th - (r + row0));
    for (uint32_t c = 0; c < 2 * sh.tw; ++c) {
      // Tap columns whose shift puts a tile column on c.
      const uint32_t j0 = c >= sh.tw ? ((c - sh.tw) >> half_step) + 1 : 0, j1 = std::min(nc, (c >> half_step) + 1);
      if (j0 >= j1) continue;
      uint32_t n = 0;
      for (uint32_t k = 0; k < kn; ++k) {
        const uint32_t rp = rpos[r + row0 + k];
        for (uint32_t jj = j0; jj < j1; ++jj) {
          w[n] = &u.taps8[k * nc + jj];
          x[n++] = xg[rp | cpos[c - (jj << half_step)]];
        }
      }
      if (n) tolm_mac::window_add(w, x, n, pairs, c < sh.tw ? a[sh.pos(r, c)] : next[sh.pos(r, c - sh.tw)]);
    }
  }
  // Every tap writes outputs 0-31, a shifted one into the carried sums too.
  note_cols(u, 32, nc > 1);
}

void window_load(Unit& u, const uint8_t* src, uint32_t bytes, uint32_t kind, tolm_mac::Block& W) {
  const Shape sh(u.win_mask);
  const uint32_t step = u.act16 ? 2 : 1;
  const uint32_t nr = u.win_above ? sh.th - u.win_r0 : u.win_r0 + 1;
  const uint32_t nc = u.win_c0 / step + 1;
  const uint32_t taps = nr * nc;
  const uint32_t B = bytes / taps;
  if (B == 0) return;
  const uint32_t row0 = u.win_above ? u.win_r0 : 0;
  if (kind == TOLM_WT_8) return window_load_8(u, src, B, nr, nc, row0, step, sh);
  int64_t(*a)[kOutCh] = u.acc[u.active];
  int64_t(*next)[kOutCh] = u.carry[u.active];
  for (uint32_t k = 0; k < nr; ++k)
    for (uint32_t jj = 0; jj < nc; ++jj) {
      tolm_mac::decode(W, src + size_t{k * nc + jj} * B, B, kind);
      const uint32_t shift = step * jj;
      for (uint32_t r = 0; r < sh.th; ++r) {
        const uint32_t rr = r + row0 + k;
        if (rr >= 2 * sh.th) continue;
        const auto& g = u.grid[rr / sh.th];
        for (uint32_t cc = 0; cc < sh.tw; ++cc) {
          const uint32_t c = cc + shift;
          int64_t* ap = c < sh.tw ? a[sh.pos(r, c)] : next[sh.pos(r, c - sh.tw)];
          tolm_mac::mac_add(W, g[sh.pos(rr % sh.th, cc)], u.act_n, ap);
        }
      }
      note_cols(u, W.outs, shift > 0);
    }
}

// One float16 weight block: value (i, o) at ((i / 2) mod 16) 128 + 4 o + 2 (i mod 2).
void decode_f16(float (*w)[kCh], const uint8_t* src, uint32_t bytes, bool bf) {
  for (uint32_t i = 0; i < kCh; ++i)
    for (uint32_t o = 0; o < kCh; ++o) {
      const uint32_t off = ((i / 2) % 16) * 128 + 4 * o + 2 * (i % 2);
      w[i][o] = off + 1 < bytes ? value16(uint16_t(src[off] | src[off + 1] << 8), bf) : 0.0f;
    }
}

// The latched 16-bit float activations read in the weights' format: they are
// decoded as float16 when loaded and again from their patterns when a load
// of the other format multiplies them.
void activations_as(Unit& u, bool bf) {
  if (u.fact_bf != bf) {
    for (uint32_t p = 0; p < kPos; p += 2)
      for (uint32_t j = 0; j < kCh; ++j) u.fact[p][j] = value16(u.hact[p][j], bf);
    u.fact_bf = bf;
  }
  if (u.fgrid_held && u.fgrid_bf != bf) {
    for (uint32_t h = 0; h < 2; ++h)
      for (uint32_t q = 0; q < kPos; q += 2)
        for (uint32_t j = 0; j < kCh; ++j) u.fgrid[h][q][j] = value16(u.hgrid[h][q][j], bf);
    u.fgrid_bf = bf;
  }
}

// Where the taps of a float16 window's weight load lie: a run of nr x nc
// blocks of B bytes, rows in order and columns descending (block k nc + jj
// is tap row k, column nc - 1 - jj), or, pitched, tap row k, column j at
// k row_pitch + j col_pitch with the columns ascending.
struct F16Taps {
  const uint8_t* src;
  uint32_t B;
  bool pitched;
  uint32_t col_pitch, row_pitch;
};

// The float16 form of window_load: taps in weight order, each tap's channels
// in order into every accumulator.
void window_load_f16(Unit& u, const F16Taps& t, bool bf) {
  const Shape sh(u.win_mask);
  const uint32_t nr = u.win_above ? sh.th - u.win_r0 : u.win_r0 + 1;
  const uint32_t nc = u.win_c0 / 2 + 1;
  if (t.B == 0) return;
  float w[kCh][kCh];
  float(*a)[kCh] = u.facc[u.active];
  float(*next)[kCh] = u.fcarry[u.active];
  const uint32_t row0 = u.win_above ? u.win_r0 : 0;
  for (uint32_t k = 0; k < nr; ++k)
    for (uint32_t n = 0; n < nc; ++n) {
      // jj: the tap's shift, nc - 1 less its filter column.
      const uint32_t jj = t.pitched ? nc - 1 - n : n;
      const uint8_t* blk = t.pitched ? t.src + size_t{k} * t.row_pitch + size_t{n} * t.col_pitch
                                     : t.src + size_t{k * nc + jj} * t.B;
      decode_f16(w, blk, t.B, bf);
      for (uint32_t r = 0; r < sh.th; ++r) {
        const uint32_t rr = r + row0 + k;
        if (rr >= 2 * sh.th) continue;
        const auto& g = u.fgrid[rr / sh.th];
        for (uint32_t cc = 0; cc < sh.tw; cc += 2) {
          const float* x = g[sh.pos(rr % sh.th, cc)];
          const uint32_t c = cc + 2 * jj;
          float* ap = c < sh.tw ? a[sh.pos(r, c)] : next[sh.pos(r, c - sh.tw)];
          // A local row (no alias with the operands), each output's products
          // still added channel by channel.
          float row[kCh];
          std::memcpy(row, ap, sizeof row);
          for (uint32_t j = 0; j < u.act_n; ++j) {
            const float xj = x[j];
            for (uint32_t o = 0; o < kCh; ++o) row[o] += xj * w[j][o];
          }
          std::memcpy(ap, row, sizeof row);
        }
      }
    }
}

// What every float16 weight load does first: the format from address bit 6,
// the activations read in it, and the active set started from its carried
// sums when it was drained. Returns the block's first byte.
const uint8_t* f16_load_begin(Unit& u, uint32_t addr, bool* bf) {
  *bf = (addr & 64) != 0;
  u.fbf = *bf;
  activations_as(u, *bf);
  float(*a)[kCh] = u.facc[u.active];
  if (u.fdrained[u.active]) {
    std::memcpy(a, u.fcarry[u.active], sizeof u.facc[0]);
    std::memset(u.fcarry[u.active], 0, sizeof u.fcarry[0]);
    u.fdrained[u.active] = false;
  }
  u.fheld[u.active] = true;
  return at(addr & ~64u);
}

}  // namespace

extern "C" {

void tolm_act_load(uint32_t start, uint32_t range, uint32_t form) {
  Unit& u = unit();
  u.record(zp_platform::TolmOp::ActLoad, start, range, form);
  const bool sm = form & TOLM_ACT_SM;
  const uint32_t off = cm_offset(start, sm);
  const uint32_t rng = cm_offset(range, sm);
  const Shape sh((rng >> 5) & 63);
  const uint32_t tile = start & ~(kTile - 1);
  const uint32_t dist = range & ~(kTile - 1);
  const uint32_t ch0 = off & 31;
  const uint32_t n = std::min<uint32_t>((rng & 31) + 1, kCh - ch0);
  const uint32_t p0 = (off >> 5) & 63;
  const uint32_t r0 = sh.row(p0), c0 = sh.col(p0);
  u.win = (form & TOLM_ACT_WINDOW) != 0;
  if (u.win) {
    u.win_above = (form & TOLM_ACT_ABOVE) != 0;
    u.win_single = (form & TOLM_ACT_SINGLE) != 0 && !(form & TOLM_ACT_F16) && !sm;
    u.win_mask = (rng >> 5) & 63;
    u.win_r0 = r0;
    u.win_c0 = c0;
    u.win_f16 = (form & TOLM_ACT_F16) != 0;
    // The other form's grid reads as zero; it is cleared only when it holds
    // values (the float16 one is 16 KB), and not when all 32 channels of
    // both tiles overwrite it.
    const bool whole = !u.win_f16 && n == kCh;
    if (!whole && (!u.win_f16 || u.grid_held)) std::memset(u.grid, 0, sizeof u.grid);
    if (u.win_f16 || u.fgrid_held) {
      std::memset(u.fgrid, 0, sizeof u.fgrid);
      std::memset(u.hgrid, 0, sizeof u.hgrid);
    }
    u.fgrid_bf = false;
    u.grid_held = !u.win_f16;
    u.fgrid_held = u.win_f16;
    for (uint32_t half = 0; half < 2; ++half) {
      const uint32_t t = tile + (half ? dist : 0);
      if (whole && !sm) {  // channel-major, every channel: the tile as it is
        std::memcpy(u.grid[half], at(t), sizeof u.grid[half]);
        continue;
      }
      if (!u.win_f16 && !sm) {  // channel-major: each position's channels are contiguous
        for (uint32_t q = 0; q < kPos; ++q) std::memcpy(u.grid[half][q], at(t) + byte_offset(q, ch0, false), n);
        continue;
      }
      for (uint32_t q = 0; q < kPos; ++q)
        for (uint32_t j = 0; j < n; ++j) {
          if (!u.win_f16) {
            u.grid[half][q][j] = at(t)[byte_offset(q, ch0 + j, sm)];
          } else if (!(q & 1)) {
            const uint8_t* e = at(t) + byte_offset(q, ch0 + j, true);
            u.hgrid[half][q][j] = uint16_t(e[0] | e[1] << 8);
            u.fgrid[half][q][j] = half_to_float(u.hgrid[half][q][j]);
          }
        }
    }
    u.act_n = n;
    u.act16 = sm;
    return;
  }
  std::memset(u.act, 0, sizeof u.act);
  const bool f16 = form & TOLM_ACT_F16;
  if (f16) {
    std::memset(u.fact, 0, sizeof u.fact);
    std::memset(u.hact, 0, sizeof u.hact);
    u.fact_bf = false;
  }
  const bool tap = (form & TOLM_ACT_TAP) != 0, left = (form & TOLM_ACT_LEFT) != 0;
  for (uint32_t p = 0; p < kPos; ++p) {
    uint32_t r = sh.row(p) + r0;
    uint32_t c = (sh.col(p) + c0) % sh.tw;
    if (tap) {
      const uint32_t wc = sh.col(p);
      if (left ? wc >= c0 : wc < c0) continue;
      c = left ? wc + sh.tw - c0 : wc - c0;
    }
    uint32_t t = tile;
    if (form & TOLM_ACT_REBASE) {
      t = tile + dist;
      r %= sh.th;
    } else if (r >= sh.th) {
      t = tile + dist;
      r -= sh.th;
    }
    const uint32_t q = sh.pos(r, c);
    if (f16) {
      if (p & 1) continue;
      for (uint32_t j = 0; j < n; ++j) {
        const uint8_t* e = at(t) + byte_offset(q, ch0 + j, true);
        u.hact[p][j] = uint16_t(e[0] | e[1] << 8);
        u.fact[p][j] = half_to_float(u.hact[p][j]);
      }
      continue;
    }
    if (!sm) std::memcpy(u.act[p], at(t) + byte_offset(q, ch0, false), n);  // channel-major: contiguous
    else
      for (uint32_t j = 0; j < n; ++j) u.act[p][j] = at(t)[byte_offset(q, ch0 + j, sm)];
  }
  u.act_n = n;
  u.act16 = sm;
}

void tolm_wt_load(uint32_t addr, uint32_t range, uint32_t form) {
  Unit& u = unit();
  uint32_t bytes = range + 1;
  if (form & TOLM_WT_SPARSE) {
    if ((range & 127) != 0) {
      u.record(zp_platform::TolmOp::WtLoad, addr, range, form, 1);
      return;
    }
    bytes = (range & ~127u) + 128;
  }
  u.record(zp_platform::TolmOp::WtLoad, addr, range, form);
  if ((form & TOLM_WT_KIND) == TOLM_WT_F16) {
    // Address bit 6 marks bfloat16 weights (and activations, bias and
    // results of the sums they feed); the block itself starts without it.
    bool bf = false;
    const uint8_t* src = f16_load_begin(u, addr, &bf);
    if (u.win) {
      const Shape sh(u.win_mask);
      const uint32_t taps = (u.win_above ? sh.th - u.win_r0 : u.win_r0 + 1) * (u.win_c0 / 2 + 1);
      window_load_f16(u, F16Taps{src, bytes / taps, false, 0, 0}, bf);
      return;
    }
    float w[kCh][kCh];
    decode_f16(w, src, bytes, bf);
    float(*a)[kCh] = u.facc[u.active];
    for (uint32_t p = 0; p < kPos; p += 2)
      for (uint32_t j = 0; j < u.act_n; ++j)
        for (uint32_t o = 0; o < kCh; ++o) a[p][o] += u.fact[p][j] * w[j][o];
    return;
  }
  int64_t(*a)[kOutCh] = u.acc[u.active];
  if (u.drained[u.active]) {
    // The set starts from the carried sums, which are then zero; only the
    // columns that may hold sums are moved.
    const uint32_t cc = u.carry_cols[u.active], ac = u.acc_cols[u.active];
    int64_t(*carry)[kOutCh] = u.carry[u.active];
    for (uint32_t p = 0; p < kPos; ++p) {
      std::memcpy(a[p], carry[p], cc * sizeof(int64_t));
      if (ac > cc) std::memset(a[p] + cc, 0, (ac - cc) * sizeof(int64_t));
      std::memset(carry[p], 0, cc * sizeof(int64_t));
    }
    u.acc_cols[u.active] = cc;
    u.carry_cols[u.active] = 0;
    u.drained[u.active] = false;
  }
  static thread_local tolm_mac::Block W;
  if (u.win) {
    if (u.win_single) row_window_load(u, at(addr), bytes, form & TOLM_WT_KIND, (form & TOLM_WT_AFTER) != 0, W);
    else window_load(u, at(addr), bytes, form & TOLM_WT_KIND, W);
    return;
  }
  // One load's sum fits 32 bits (32 rows of a byte times at most 2^15), so it
  // is formed in 32 bits and added to the 64-bit accumulators once.
  tolm_mac::decode(W, at(addr), bytes, form & TOLM_WT_KIND);
  for (uint32_t p = 0; p < kPos; ++p) tolm_mac::mac_add(W, u.act[p], u.act_n, a[p]);
  note_cols(u, W.outs, false);
}

void tolm_wt_load_f16_taps(uint32_t addr, uint32_t tap_bytes, uint32_t col_pitch, uint32_t row_pitch, uint32_t form) {
  Unit& u = unit();
  if (!u.win || (form & TOLM_WT_KIND) != TOLM_WT_F16) {
    // Only float16 windows take pitched taps: anything else loads one tap.
    return tolm_wt_load(addr, tap_bytes - 1, form);
  }
  const Shape sh(u.win_mask);
  const uint32_t taps = (u.win_above ? sh.th - u.win_r0 : u.win_r0 + 1) * (u.win_c0 / 2 + 1);
  u.record(zp_platform::TolmOp::WtLoad, addr, taps * tap_bytes - 1, form | TOLM_WT_PITCHED);
  bool bf = false;
  const uint8_t* src = f16_load_begin(u, addr, &bf);
  window_load_f16(u, F16Taps{src, tap_bytes, true, col_pitch, row_pitch}, bf);
}

void tolm_bias_load(uint32_t addr) {
  Unit& u = unit();
  u.record(zp_platform::TolmOp::BiasLoad, addr, 0, 0);
  std::memcpy(&u.bank[addr & 3], at(addr & ~3u), sizeof(Bank));
}

void tolm_bias_load_f16(uint32_t addr) {
  Unit& u = unit();
  u.record(zp_platform::TolmOp::BiasLoad, addr, 1, 0);
  uint32_t words[kCh];
  std::memcpy(words, at(addr), sizeof words);
  for (uint32_t k = 0; k < kCh; ++k) u.fbias[k] = half_to_float(uint16_t(words[k] >> 16));
}

void tolm_acc_store(uint32_t addr, uint32_t out_range, uint32_t form) {
  Unit& u = unit();
  u.record(zp_platform::TolmOp::AccStore, addr, out_range, form);
  const bool f16 = (form & 15) == TOLM_ST_F16 || (form & 15) == TOLM_ST_F16_CLAMP;
  const bool u16 = (form & 15) == TOLM_ST_U16_2X1 || f16;
  const uint32_t off = cm_offset(addr, u16);
  const Shape sh((cm_offset(out_range, u16) >> 5) & 63);
  const uint32_t q = (form >> 8) & 3;
  const Bank& b = u.bank[q];
  uint8_t* tile = at(addr & ~(kTile - 1));
  const uint32_t ch0 = off & 31, c0 = sh.col((off >> 5) & 63), r0 = sh.row((off >> 5) & 63);
  const bool before = form & TOLM_ST_BEFORE;
  const int64_t(*a)[kOutCh] = combined(u, q);
  const bool fboth = f16 && f16_both(u);
  for (uint32_t p = 0; p < kPos; ++p) {
    const uint32_t r = sh.row(p), c = sh.col(p);
    if (before ? c >= c0 : c < c0) continue;
    const uint32_t sc = before ? c + sh.tw - c0 : c - c0;
    const uint32_t sp = sh.pos((r + sh.th - r0) % sh.th, sc);
    for (uint32_t ch = ch0; ch < kCh; ++ch) {
      const uint32_t k = ch - ch0, oc = 32 * q + k;
      if (f16) {
        if (oc >= kCh) continue;
        float x = f16_sum(u, fboth, sp & ~1u, oc) + u.fbias[k];
        if ((form & 15) == TOLM_ST_F16_CLAMP && x < 0) x = 0;
        const uint16_t h = float_to_half(x);
        tile[byte_offset(p, ch, true)] = static_cast<uint8_t>((p & 1) ? h >> 8 : h);
      } else if (u16) {
        const int64_t v = sat(element_sum(a, sp, oc) + b.bias[k], 65535);
        tile[byte_offset(p, ch, true)] = static_cast<uint8_t>((p & 1) ? v >> 8 : v);
      } else {
        tile[byte_offset(p, ch, false)] = static_cast<uint8_t>(sat(a[sp][oc] + b.bias[k], 255));
      }
    }
  }
  if (!(form & TOLM_ST_RETAIN)) {
    if (f16) f16_drain(u, fboth);
    else drain_both(u);
  }
}

void tolm_convert(uint32_t word, uint32_t form) {
  Unit& u = unit();
  u.record(zp_platform::TolmOp::Convert, word, 0, form);
  const uint32_t kind = form & TOLM_CV_KIND;
  const uint32_t q = (form >> 8) & (kChunks - 1);
  const bool accum = form & TOLM_CV_ACCUM, add = form & TOLM_CV_ADD;
  const bool second = kind == TOLM_CV_U16_HI || kind == TOLM_CV_PLANE_HI;
  const bool pair = kind == TOLM_CV_U16_LO || kind == TOLM_CV_U16_HI || kind == TOLM_CV_PLANE_LO ||
                    kind == TOLM_CV_PLANE_HI;
  uint32_t bank = (word >> 12) & 3;
  if (pair) bank = (bank & 2) | (second ? 1 : 0);
  // Both parts of a 2x2 result are bytes of one value, converted by the high
  // part's (odd) bank: the 128-word tables hold the 16-bit result's scales
  // there, 2^8 below the 8-bit words of the even bank.
  if (kind == TOLM_CV_U16_LO) bank |= 1;
  const Bank& b = u.bank[bank];
  if (!accum && !add && !second) u.prev[q] = u.cur[q];
  Result& R = u.cur[q];
  if (kind == TOLM_CV_F16) {
    const bool both = f16_both(u);
    const bool bf = u.fbf;
    for (uint32_t p = 0; p < kPos; ++p)
      for (uint32_t k = 0; k < kCh; ++k) {
        const float scale = value16(uint16_t(b.scale[k]), bf);
        const float bias = value16(uint16_t(uint32_t(b.bias[k]) >> 16), bf);
        const float x = f16_sum(u, both, p & ~1u, k) * scale + bias;
        uint16_t h = bf ? float_to_bf16(x) : float_to_half(x);
        uint16_t& slot = R.lo[p][k];
        if (accum && !(value16(h, bf) > value16(slot, bf))) h = slot;
        slot = h;
        R.bytes[p][k] = static_cast<uint8_t>((p & 1) ? h >> 8 : h);
      }
    f16_drain(u, both);
    return;
  }
  if (kind == TOLM_CV_U8) {
    // The 8-bit form alone: one conversion per element, no part selection;
    // it reads the low 32 bits of both sets' sums.
    tolm_mac::U8Scales sc;
    tolm_mac::prepare_u8(sc, b.bias, b.scale);
    for (uint32_t p = 0; p < kPos; ++p) {
      uint8_t row[kCh];
      tolm_mac::convert_u8_row(sc, u.acc[0][p] + 32 * q, u.acc[1][p] + 32 * q, row);
      for (uint32_t k = 0; k < kCh; ++k) {
        uint32_t v = row[k];
        uint16_t& slot = R.lo[p][k];
        if (add) v = std::min<uint32_t>(slot + v, 255);
        else if (accum) v = std::max<uint32_t>(slot, v);
        slot = static_cast<uint16_t>(v);
        R.bytes[p][k] = static_cast<uint8_t>(v);
      }
    }
    drain_both(u);
    return;
  }
  const int64_t(*a)[kOutCh] = combined(u, q);
  const bool sixteen = kind != TOLM_CV_U8;
  const bool pairs = (form & TOLM_CV_PAIRS) && (kind == TOLM_CV_U16_LO || kind == TOLM_CV_U16_HI);
  for (uint32_t p = 0; p < kPos; ++p) {
    for (uint32_t k = 0; k < kCh; ++k) {
      const uint32_t oc = 32 * q + k;
      int64_t v;
      if (kind == TOLM_CV_U8) {
        v = tolm_mac::convert_u8(a[p][oc], b.bias[k], b.scale[k]);
      } else if (pairs) {
        // Channel k's words: the even bank for even k, the odd one for odd k.
        const Bank& t = u.bank[(bank & 2) | (k & 1)];
        const uint32_t j = k & ~1u;
        v = convert_u16_pair(element_sum(a, p, oc) * 256, t.bias[j], t.scale[j], t.scale[j + 1]);
      } else {
        const int64_t sum = (kind == TOLM_CV_PLANE_LO || kind == TOLM_CV_PLANE_HI) ? a[p][oc] : element_sum(a, p, oc);
        v = convert_u16(sum * 256, b.bias[k], b.scale[k]);
      }
      uint16_t& slot = second ? R.hi[p][k] : R.lo[p][k];
      const int64_t limit = sixteen ? 65535 : 255;
      if (add) v = std::min<int64_t>(int64_t{slot} + v, limit);
      else if (accum) v = std::max<int64_t>(slot, v);
      slot = static_cast<uint16_t>(v);
      switch (kind) {
        case TOLM_CV_U8:
          R.bytes[p][k] = static_cast<uint8_t>(v);
          break;
        case TOLM_CV_U16_LO:
          if (!(p & 1)) R.bytes[p][k] = static_cast<uint8_t>(v);
          break;
        case TOLM_CV_U16_HI:
          if (p & 1) R.bytes[p][k] = static_cast<uint8_t>(v >> 8);
          break;
        case TOLM_CV_U16_2X1:
          R.bytes[p][k] = static_cast<uint8_t>((p & 1) ? v >> 8 : v);
          break;
        case TOLM_CV_PLANE_LO:
          R.bytes[p][k] = static_cast<uint8_t>(v);
          break;
        case TOLM_CV_PLANE_HI:
          R.bytes[p][k] = static_cast<uint8_t>(v >> 8);
          break;
        default:
          break;
      }
    }
  }
  drain_both(u);
}

void tolm_cvt_store(uint32_t addr, uint32_t out_range, uint32_t form) {
  Unit& u = unit();
  u.record(zp_platform::TolmOp::CvtStore, addr, out_range, form);
  const bool sm = form & TOLM_CS_SM;
  const uint32_t off = cm_offset(addr, sm);
  const Shape sh((cm_offset(out_range, sm) >> 5) & 63);
  const uint32_t q = (form >> 8) & (kChunks - 1);
  const Result& C = u.cur[q];
  const Result& P = u.prev[q];
  uint8_t* tile = at(addr & ~(kTile - 1));
  const uint32_t ch0 = off & 31, c0 = sh.col((off >> 5) & 63), r0 = sh.row((off >> 5) & 63);
  const uint32_t n = std::min<uint32_t>((form & TOLM_CS_HALF) ? 16 : 32, kCh - ch0);
  for (uint32_t p = 0; p < kPos; ++p) {
    const uint32_t r = sh.row(p), c = sh.col(p);
    const bool from_prev = c < c0;
    const uint32_t sp = sh.pos((r + sh.th - r0) % sh.th, from_prev ? c + sh.tw - c0 : c - c0);
    const Result& src = from_prev ? P : C;
    for (uint32_t k = 0; k < n; ++k) tile[byte_offset(p, ch0 + k, sm)] = src.bytes[sp][k];
  }
}

void tolm_clear(void) {
  Unit& u = unit();
  u.record(zp_platform::TolmOp::Clear, 0, 0, 0);
  // Only what may hold sums: the columns the sets' loads wrote, and the
  // float16 sets that took a load.
  for (uint32_t s = 0; s < 2; ++s) {
    for (uint32_t p = 0; p < kPos; ++p) {
      std::memset(u.acc[s][p], 0, u.acc_cols[s] * sizeof(int64_t));
      std::memset(u.carry[s][p], 0, u.carry_cols[s] * sizeof(int64_t));
    }
    if (u.fheld[s]) {
      std::memset(u.facc[s], 0, sizeof u.facc[s]);
      std::memset(u.fcarry[s], 0, sizeof u.fcarry[s]);
    }
  }
  u.acc_cols[0] = u.acc_cols[1] = u.carry_cols[0] = u.carry_cols[1] = 0;
  u.drained[0] = u.drained[1] = false;
  u.fdrained[0] = u.fdrained[1] = false;
  u.fheld[0] = u.fheld[1] = false;
}

void tolm_swap(void) {
  Unit& u = unit();
  u.record(zp_platform::TolmOp::Swap, 0, 0, 0);
  u.active ^= 1;
}

}  // extern "C"

namespace zp_platform {

void tolm_reset() { unit().reset(); }
void tolm_trace_enable(bool on) { unit().trace_on = on; }
const std::vector<TolmTraceEntry>& tolm_trace() { return unit().trace; }
int64_t tolm_acc(uint32_t position, uint32_t channel) {
  Unit& u = unit();
  return u.acc[u.active][position & 63][channel & 127];
}

}  // namespace zp_platform
