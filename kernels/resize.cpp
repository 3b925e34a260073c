// Resize kernels: bilinear at fixed phases with exact integer weights, the
// general 65/513 and 128/513 ratios, and nearest replication.
#include "resize_kernels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <tmmintrin.h>
#include <vector>

#include "kernels/crouton_walk.h"
#include "kernels/resize_tables.h"
#include "kernels/sse_forms.h"

namespace sarn {

// Resamples images held in crouton blocks, or in flat row-major u8 buffers, by integer ratios, by
// one half, by the 65/513 and 128/513 steps, or one half-float row at a time. The exported
// functions mostly fix the element type, ratio and start positions and hand over to a shared
// template or helper, which turns an output index into a source index plus integer weights.
// Bilinear and nearest move 32-channel slots, while the other crouton kernels go channel by
// channel. The constant tables built first feed the two 128-to-513 kernels. No state outlives a
// call, but several loops carry sums from one output row or column to the next, so their ascending
// order matters.
constexpr uint64_t kStep128to513 = 1071648760u;  // 32-bit fraction of 128/513

namespace {

// Interpolation weights of output columns 0 to 511, in groups of 16 entries per 8 columns. Column
// 13 is in group 1 with j = 1 and is the second of its pair, so its weight sits at 16 + 4 + 1 =
// 21; resizebilin_h_128to513 repeats this index arithmetic and must change with it.
constexpr std::array<uint16_t, 1024> make_column_weights() {
  std::array<uint16_t, 1024> t{};
  // The narrowing to 32 bits drops the whole source column and keeps the fraction, whose top 15
  // bits are the weight. For x = 1 that is 1071648760 >> 17 = 8176, or 128/513 of 32768.
  auto w = [](uint32_t x) { return uint16_t(uint32_t(uint64_t{x} * sarn::kStep128to513) >> 17); };
  for (uint32_t k = 0; k < 64; ++k)
    for (uint32_t j = 0; j < 4; ++j) {
      uint16_t* e = &t[16 * k + 4 * j];
      e[0] = w(8 * k + j);
      e[1] = w(8 * k + j + 4);
      // The left neighbour's share; the right weight is at most 32767, so this lies in 1 to 32768
      // and still fits 16 bits unsigned.
      e[2] = uint16_t(32768 - e[0]);
      e[3] = uint16_t(32768 - e[1]);
    }
  return t;
}

// first[i] = ceil((i + 1/2) 513 / 128 - 1/2) = ceil(((2i + 1) 513 - 128) / 256).
constexpr uint32_t hpc_first(uint32_t i) { return (((2 * i + 1) * 513 - 128) + 255) / 256; }

// Builds one of three tables per source index i: the first output at or past i's centre (0), the
// number of outputs before the next source takes over (1), or the weight of source i + 1 at that
// first output (2).
constexpr std::array<uint32_t, 128> make_hpc(int which) {
  std::array<uint32_t, 128> t{};
  for (uint32_t i = 0; i < 128; ++i) {
    const uint32_t f = hpc_first(i);
    if (which == 0) t[i] = f;
    // Source 127 begins at output 511, and the map ends at 512, so its count is fixed at 2. The
    // formula for i = 128 gives 515, which would make the run 4 long and pass the end.
    if (which == 1) t[i] = i == 127 ? 2 : hpc_first(i + 1) - f;
    if (which == 2) {
      // p(f) = ((2f + 1) 128 - 513) / 1026, clamped at 0; 2 round(frac(p) 32768).
      const int64_t num = int64_t(2 * f + 1) * 128 - 513;
      // The remainder by 1026 is the distance past source i. For i = 0, f = 2 and num = 127.
      const int64_t fr = num <= 0 ? 0 : num % 1026;
      // Rounded to Q15 first and doubled after, so the entries are even Q16 values: 127 gives (127
      // * 65536 + 1026) / 2052 = 4056, stored as 8112.
      t[i] = uint32_t(2 * ((fr * 65536 + 1026) / 2052));
    }
  }
  return t;
}

}  // namespace

// A const at namespace scope would have internal linkage without extern. The initializers are
// constant expressions, so the tables are filled before any dynamic initialization runs.
extern const std::array<uint16_t, 1024> kResize128to513ColumnWeights = make_column_weights();
extern const std::array<uint32_t, 128> kResize128to513HpcFirst = make_hpc(0);
extern const std::array<uint32_t, 128> kResize128to513HpcCount = make_hpc(1);
extern const std::array<uint32_t, 128> kResize128to513HpcWeight = make_hpc(2);

}  // namespace sarn

namespace {

using sarn::kDepthChunk;

// The input plane with the edge rule on both axes.
struct Src {
  sarn::CroutonRegion r;
  int32_t H, W;

  // Rows and columns outside the map read the nearest edge; ch is not clamped and must be below
  // the depth. H and W must be positive, since std::clamp is undefined with an upper bound below
  // the lower one, which is why the kernels return early on an empty input.
  template <typename T>
  int32_t get(int32_t y, int32_t x, uint32_t ch) const {
    y = std::clamp(y, 0, H - 1);
    x = std::clamp(x, 0, W - 1);
    return sarn::load_scalar<T>(r.at(uint32_t(y), uint32_t(x), ch));
  }
};

// The index one past `v` (or `v` plus `d`), held to int32's range: an index
// past the map reads its edge (Src::get), so one past INT32_MAX reads the
// same edge as INT32_MAX does, without the overflow.
int32_t index_after(int32_t v, int64_t d = 1) {
  return int32_t(std::clamp<int64_t>(int64_t{v} + d, INT32_MIN, INT32_MAX));
}

// An extent above INT32_MAX becomes negative in the cast, so the callers' H <= 0 or W <= 0 test
// turns it away together with zero.
Src source(const CroutonBatchDesc* in, uint32_t elem) {
  return {sarn::region(in, elem), int32_t(in->height), int32_t(in->width)};
}

// f(address, row, column, channel) over the output slice.
template <typename F>
void for_each_out(const CroutonBatchDesc* out, uint32_t elem, F&& f) {
  const sarn::CroutonRegion o = sarn::region(out, elem);
  for (uint32_t chunk = 0; chunk < o.chunks(); ++chunk) {
    // The last chunk may be partial: a depth of 40 gives 32 lanes, then 8.
    const uint32_t lanes = std::min(kDepthChunk, o.depth() - chunk * kDepthChunk);
    for (uint32_t y = 0; y < o.height(); ++y)
      for (uint32_t x = 0; x < o.width(); ++x)
        for (uint32_t k = 0; k < lanes; ++k)
          f(o.at(y, x, chunk * kDepthChunk + k), int32_t(y), int32_t(x), chunk * kDepthChunk + k);
  }
}

// One axis of a fixed-ratio walk: the source pair and its weights for output index i.
struct Tap {
  int32_t lo, a, b;  // source lo and lo + 1, weights a, b
};

// Source position first + i / n with weights n - j and j, which sum to n. For n = 4, first = 0 and
// i = 6 the result is lo = 1 with weights 2 and 2, position 1.5. At j = 0 the second weight is 0.
// i must not be negative, as / and % round toward zero.
Tap asym_tap(int32_t first, int32_t i, int32_t n) {
  const int32_t j = i % n;
  return {first + i / n, n - j, j};
}

// Half-pixel: weights of phase j in eighths of 2n (sum 2n): the source of
// output d is (d + 1/2) / n - 1/2.
Tap hpc_tap(int32_t first, int32_t i, int32_t n) {
  // The added 1 means that a slice starting at the top or left of the map passes first = -1, as
  // flat_bilinear does for its columns.
  const int32_t k = first + 1 + i / n, j = i % n;
  // distance of the source from k in units of 1 / (2n): 2j + 1 - n
  const int32_t t = 2 * j + 1 - n;
  // With n = 2 and first = -1, output 0 has t = -1 and yields lo = -1 with weights 1 and 3
  // (position -1/4), and output 1 yields lo = 0 with weights 3 and 1. The index -1 is legal here
  // because the readers clamp it. For even n, t is odd, so neither weight is ever 0.
  if (t < 0) return {k - 1, -t, 2 * n + t};
  return {k, 2 * n - t, t};
}

SARN_INLINE __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Channels ch to ch + 3 of a 16-bit slot (every 4 bytes from p) as 32-bit
// lanes; the last 4 from the 16 bytes ending at p + 126, inside the column
// pair for either column.
SARN_INLINE __m128i slot16(const uint8_t* p, uint32_t ch) {
  // Channel 28 starts at byte 112, which is bytes 2 and 3 of a load from 110. The wanted values
  // therefore sit in the upper half of each lane, and the shift both moves them down and clears
  // the neighbour column's data.
  if (ch + 4 == kDepthChunk) return _mm_srli_epi32(load16(p + 110), 16);
  return _mm_and_si128(load16(p + 4 * ch), _mm_set1_epi32(0xFFFF));
}

// One 32-channel slot per output position: the taps and the four source
// slots once, then the lanes (channel k at k bytes, 16-bit at 4k: a column
// pair interleaves its columns). Reads stay inside each source slot.
// Only the slice's rows are written (here and in the nearest kernels), not
// the rest of a last row group inside its block: those are padding rows.
template <typename T>
void bilinear(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t n, bool hpc, int32_t first_row,
              int32_t first_col, bool mean_of_means) {
  const Src s = source(in, sizeof(T));
  if (s.H <= 0 || s.W <= 0) return;
  // The weights of one axis sum to n, or 2n for half-pixel, so the products of two axes sum to a
  // power of two and the division is a shift: n = 4 gives 4 or 6. This requires n to be a nonzero
  // power of two.
  const uint32_t shift = hpc ? 2 * (__builtin_ctz(uint32_t(n)) + 1) : 2 * __builtin_ctz(uint32_t(n));
  const int32_t round = int32_t{1} << (shift - 1);
  constexpr uint32_t step = sizeof(T) == 1 ? 1 : 4;
  const sarn::CroutonRegion o = sarn::region(out, sizeof(T));
  constexpr sarn::CroutonGeom G = sarn::CroutonGeom::of(sizeof(T));
  // A source position's table entry offset and byte offset in its block, by
  // axis (the block offset adds: row part + column part).
  struct Part {
    // entry counts block table entries and byte is an offset inside the block. Both split into a
    // row part and a column part, so a slot address is two sums and one table load.
    uint32_t entry, byte;
  };
  auto row_part = [&](int32_t r, uint32_t row_blocks) {
    const uint32_t rr = uint32_t(std::clamp(r, 0, s.H - 1));
    return Part{(rr / G.rows) * row_blocks, G.offset(rr % G.rows, 0, 0)};
  };
  auto col_part = [&](int32_t c, uint32_t depth_blocks) {
    const uint32_t cc = uint32_t(std::clamp(c, 0, s.W - 1));
    return Part{(cc / G.cols) * depth_blocks, G.offset(0, cc % G.cols, 0)};
  };
  // The column taps once per call; per output row, each source column's
  // slot address in the two source rows.
  struct Column {
    Tap t;
    uint32_t c0, c1;
  };
  // Column taps do not depend on the row. The clamped c0 and c1 index up and down directly, so a
  // tap with lo = -1 gets source column 0 for both.
  std::vector<Column> columns(o.width());
  for (uint32_t x = 0; x < o.width(); ++x) {
    const Tap tx = hpc ? hpc_tap(first_col, int32_t(x), n) : asym_tap(first_col, int32_t(x), n);
    columns[x] = {tx, uint32_t(std::clamp(tx.lo, 0, s.W - 1)), uint32_t(std::clamp(tx.lo + 1, 0, s.W - 1))};
  }
  std::vector<Part> col_parts(uint32_t(s.W));
  for (int32_t c = 0; c < s.W; ++c) col_parts[uint32_t(c)] = col_part(c, in->depth_blocks);
  std::vector<const uint8_t*> up(uint32_t(s.W)), down(uint32_t(s.W));
  // Table entries are 4 bytes wide, hence the factor 4. Consecutive depth chunks of one block
  // position are consecutive entries.
  auto at = [&](Part r, Part c, uint32_t chunk) {
    return sarn::table_block(in->blocks + 4 * (r.entry + c.entry + chunk)) + r.byte + c.byte;
  };
  for (uint32_t chunk = 0; chunk < o.chunks(); ++chunk) {
    const uint32_t lanes = std::min(kDepthChunk, o.depth() - chunk * kDepthChunk);
    // Reset for every chunk, because the slot pointers belong to one chunk; keeping the old row
    // number would let the next chunk read the previous chunk's channels.
    int32_t rows_lo = INT32_MIN;  // the source rows whose slots up and down hold
    for (uint32_t y = 0; y < o.height(); ++y) {
      const Tap ty = hpc ? hpc_tap(first_row, int32_t(y), n) : asym_tap(first_row, int32_t(y), n);
      // Up to n successive output rows lie between the same two source rows, so the pointers are
      // rebuilt just when the upper row changes.
      if (ty.lo != rows_lo) {
        rows_lo = ty.lo;
        const Part r0 = row_part(ty.lo, in->row_blocks), r1 = row_part(ty.lo + 1, in->row_blocks);
        for (uint32_t c = 0; c < uint32_t(s.W); ++c) {
          up[c] = at(r0, col_parts[c], chunk);
          down[c] = at(r1, col_parts[c], chunk);
        }
      }
      // The output block of a run of columns once (its table entry is a
      // dependent load per slot otherwise).
      uint8_t* out_block = nullptr;
      // No block column has this number, so the first output column always fetches its block.
      uint32_t out_block_col = ~0u;
      const uint32_t out_row_byte = G.offset((y + o.r0) % G.rows, 0, 0);
      for (uint32_t x = 0; x < o.width(); ++x) {
        // The slice may start inside a block, so the block column and the offset in it come from
        // the position including the slice's origin, not from x.
        const uint32_t oc = x + o.c0;
        if (oc / G.cols != out_block_col) {
          out_block_col = oc / G.cols;
          out_block = o.block(y, x, chunk);
        }
        const Column& cx = columns[x];
        const Tap tx = cx.t;
        const uint8_t* p00 = up[cx.c0];
        const uint8_t* p01 = up[cx.c1];
        const uint8_t* p10 = down[cx.c0];
        const uint8_t* p11 = down[cx.c1];
        uint8_t* d = out_block + out_row_byte + G.offset(0, oc % G.cols, 0);
        T v[kDepthChunk];
        // The 16-bit x2 kernel asks for this at the centre of four samples: each row's pair is
        // averaged with rounding, then the two means are. The double rounding is visible: samples
        // 0, 1 over 0, 0 give 1 here, while a single (sum + 2) >> 2 gives 0.
        if (mean_of_means && ty.b == 1 && tx.b == 1) {
          for (uint32_t k = 0; k < kDepthChunk; ++k) {
            const int32_t a = (int32_t(sarn::load_scalar<T>(p00 + step * k)) + sarn::load_scalar<T>(p01 + step * k) + 1) >> 1;
            const int32_t b = (int32_t(sarn::load_scalar<T>(p10 + step * k)) + sarn::load_scalar<T>(p11 + step * k) + 1) >> 1;
            v[k] = T((a + b + 1) >> 1);
          }
        } else {
          // ty.a (tx.a p00 + tx.b p01) + ty.b (...) as four products: at most
          // (2n)^2 255 = 65280 for 8 bits (16-bit lanes hold it, the rounding
          // term too) and (2n)^2 65535 < 2^24 for 16 bits; never saturates.
          const int32_t w00 = ty.a * tx.a, w01 = ty.a * tx.b, w10 = ty.b * tx.a, w11 = ty.b * tx.b;
          const __m128i sc = _mm_cvtsi32_si128(int32_t(shift));
          // Needs both second weights to be 0, so it is met at phase 0 of both axes in the plain
          // taps and never by half-pixel taps, whose weights are all nonzero.
          if (w00 == int32_t{1} << shift) {
            // The phase on a source position itself: (2^shift p + round) >>
            // shift is p, the slot copied.
            if constexpr (sizeof(T) == 1) {
              sarn::copy_lanes(d, p00, lanes);
            } else {
              for (uint32_t k = 0; k < lanes; ++k) sarn::store_scalar<T>(d + step * k, sarn::load_scalar<T>(p00 + step * k));
            }
            // The slot is already stored; going on to the common store below would overwrite it
            // with the unset v.
            continue;
          }
          if constexpr (sizeof(T) == 1) {
            // Two taps of half the weight each (x2's phases off the source on
            // one axis): (2^(shift-1) (a + b) + round) >> shift is the rounded
            // byte mean.
            const uint8_t* pb = w00 != round ? nullptr : w01 == round ? p01 : w10 == round ? p10 : nullptr;
            if (pb != nullptr) {
              // _mm_avg_epu8 computes (a + b + 1) >> 1. At x2 both weights are 2 and round is 2,
              // and (2a + 2b + 2) >> 2 is the same value.
              const __m128i m0 = _mm_avg_epu8(load16(p00), load16(pb));
              const __m128i m1 = _mm_avg_epu8(load16(p00 + 16), load16(pb + 16));
              // A full chunk is stored straight to the output. A partial one goes through v, so
              // that copy_lanes gets the lane count instead of 32 bytes being stored.
              if (lanes == kDepthChunk) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d), m0);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), m1);
                continue;
              }
              _mm_storeu_si128(reinterpret_cast<__m128i*>(v), m0);
              _mm_storeu_si128(reinterpret_cast<__m128i*>(v + 16), m1);
              sarn::copy_lanes(d, v, lanes);
              continue;
            }
            // Each row's pair as unsigned bytes against its column weights
            // (below 16, signed bytes hold them): tx.a p0 + tx.b p1 <= 4080.
            const __m128i wx = _mm_set1_epi16(int16_t(tx.a | tx.b << 8));
            // The row weights multiply 16-bit sums, so they are spread over 16-bit lanes, unlike
            // the byte pairs of the column weights.
            const __m128i wa = _mm_set1_epi16(int16_t(ty.a)), wb = _mm_set1_epi16(int16_t(ty.b));
            const __m128i rv = _mm_set1_epi16(int16_t(round));
            __m128i res[2];
            for (uint32_t h = 0; h < 2; ++h) {
              const __m128i a = load16(p00 + 16 * h), b = load16(p01 + 16 * h), c = load16(p10 + 16 * h),
                            e = load16(p11 + 16 * h);
              __m128i r[2];
              for (uint32_t part = 0; part < 2; ++part) {
                const __m128i up = _mm_maddubs_epi16(part ? _mm_unpackhi_epi8(a, b) : _mm_unpacklo_epi8(a, b), wx);
                const __m128i lo = _mm_maddubs_epi16(part ? _mm_unpackhi_epi8(c, e) : _mm_unpacklo_epi8(c, e), wx);
                const __m128i t = _mm_add_epi16(_mm_mullo_epi16(up, wa), _mm_mullo_epi16(lo, wb));
                // The shift must be logical: sums reach 65280 plus the rounding term, and an
                // arithmetic shift would take values from 32768 up as negative.
                r[part] = _mm_srl_epi16(_mm_add_epi16(t, rv), sc);
              }
              // After the shift the lanes are at most 255, so the pack narrows without clamping,
              // and it restores the channel order that the low and high unpacks split.
              res[h] = _mm_packus_epi16(r[0], r[1]);
            }
            if (lanes == kDepthChunk) {
              _mm_storeu_si128(reinterpret_cast<__m128i*>(d), res[0]);
              _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), res[1]);
              continue;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(v), res[0]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(v + 16), res[1]);
          } else {
            const __m128i q00 = _mm_set1_epi32(w00), q01 = _mm_set1_epi32(w01), q10 = _mm_set1_epi32(w10),
                          q11 = _mm_set1_epi32(w11), rv = _mm_set1_epi32(round);
            // Each pass makes two vectors of four 32-bit results and packs them into eight 16-bit
            // channels. All 32 channels are computed even for a partial chunk; the store below
            // limits what is written.
            for (uint32_t k = 0; k < kDepthChunk; k += 8) {
              __m128i r[2];
              for (uint32_t i = 0; i < 2; ++i) {
                const uint32_t ch = k + 4 * i;
                __m128i t = _mm_add_epi32(sarn::sse::mullo_epi32(slot16(p00, ch), q00),
                                          sarn::sse::mullo_epi32(slot16(p01, ch), q01));
                t = _mm_add_epi32(t, _mm_add_epi32(sarn::sse::mullo_epi32(slot16(p10, ch), q10),
                                                   sarn::sse::mullo_epi32(slot16(p11, ch), q11)));
                r[i] = _mm_srl_epi32(_mm_add_epi32(t, rv), sc);
              }
              _mm_storeu_si128(reinterpret_cast<__m128i*>(v + k), sarn::sse::packus_epi32(r[0], r[1]));
            }
          }
        }
        // Reached by the paths that left their result in v: the mean of means, the 16-bit weights
        // and the partial 8-bit chunk.
        if constexpr (sizeof(T) == 1) {
          sarn::copy_lanes(d, v, lanes);
        } else {
          for (uint32_t k = 0; k < lanes; ++k) sarn::store_scalar<T>(d + step * k, v[k]);
        }
      }
    }
  }
}

// Averages the 2 by 2 source samples starting at row first_row + 2y and column 2x, with one
// rounding: 0, 1, 0, 0 gives (1 + 2) >> 2 = 0. Where the second row or column lies past the map,
// the edge counts twice: with 5 source columns, output 2 reads column 4 for both.
template <typename T>
void half(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row) {
  const Src s = source(in, sizeof(T));
  if (s.H <= 0 || s.W <= 0) return;
  for_each_out(out, sizeof(T), [&](uint8_t* dst, int32_t y, int32_t x, uint32_t ch) {
    // The row is formed in 64 bits and held to int32's range, since first_row plus 2y could
    // overflow for a large start.
    const int32_t r = index_after(first_row, int64_t{2} * y), c = 2 * x;
    const int64_t sum = int64_t{s.get<T>(r, c, ch)} + s.get<T>(r, c + 1, ch) + s.get<T>(index_after(r), c, ch) +
                        s.get<T>(index_after(r), c + 1, ch);
    sarn::store_scalar<T>(dst, T((sum + 2) >> 2));
  });
}

// Repeats each source position n times per axis with no centring: for n = 4 and first_row = 3,
// output rows 0 to 3 read source row 3 and row 4 reads source row 4. Positions past the map repeat
// its edge.
template <typename T>
void nearest(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t n, int32_t first_row, int32_t first_col) {
  const Src s = source(in, sizeof(T));
  if (s.H <= 0 || s.W <= 0) return;
  const sarn::CroutonRegion o = sarn::region(out, sizeof(T));
  // Whole 32-channel slots per position: rows of source slots replicated.
  for (uint32_t chunk = 0; chunk < o.chunks(); ++chunk) {
    const uint32_t lanes = std::min(kDepthChunk, o.depth() - chunk * kDepthChunk);
    for (uint32_t y = 0; y < o.height(); ++y) {
      const int32_t r = std::clamp(first_row + int32_t(y) / n, 0, s.H - 1);
      for (uint32_t x = 0; x < o.width(); ++x) {
        const int32_t c = std::clamp(first_col + int32_t(x) / n, 0, s.W - 1);
        uint8_t* d = o.at(y, x, chunk * kDepthChunk);
        const uint8_t* p = s.r.at(uint32_t(r), uint32_t(c), chunk * kDepthChunk);
        if constexpr (sizeof(T) == 1) {
          sarn::copy_lanes(d, p, lanes);
        } else {
          // The 4-byte stride skips the other column of the interleaved pair, so its values are
          // left alone. Only the valid lanes are copied.
          for (uint32_t k = 0; k < lanes; ++k) sarn::store_scalar<uint16_t>(d + 4 * k, sarn::load_scalar<uint16_t>(p + 4 * k));
        }
      }
    }
  }
}

// Fills every output position with the input's sample at row 0, column 0 of the same channel. The
// input must hold that position and at least the output's depth.
template <typename T>
void broadcast(const CroutonBatchDesc* out, const CroutonBatchDesc* in) {
  const sarn::CroutonRegion r = sarn::region(in, sizeof(T));
  for_each_out(out, sizeof(T), [&](uint8_t* dst, int32_t, int32_t, uint32_t ch) {
    sarn::store_scalar<T>(dst, sarn::load_scalar<T>(r.at(0, 0, ch)));
  });
}

// Scalar counterpart of bilinear for buffers with channels innermost and batches back to back. It
// uses the same taps, shift and rounding, so n must again be a power of two.
void flat_bilinear(uint8_t* out, const uint8_t* in, int32_t batches, int32_t oh, int32_t ow, int32_t ih, int32_t iw,
                   int32_t depth, int32_t first_row, int32_t n, bool hpc) {
  // Besides skipping empty work, this keeps the clamp bounds valid and the later conversions to
  // unsigned from turning a negative size into a huge one.
  if (batches <= 0 || oh <= 0 || ow <= 0 || ih <= 0 || iw <= 0 || depth <= 0) return;
  const uint32_t shift = hpc ? 2 * (__builtin_ctz(uint32_t(n)) + 1) : 2 * __builtin_ctz(uint32_t(n));
  const size_t in_row = size_t(iw) * uint32_t(depth), out_row = size_t(ow) * uint32_t(depth);
  for (int32_t b = 0; b < batches; ++b) {
    const uint8_t* src = in + size_t(b) * uint32_t(ih) * in_row;
    uint8_t* dst = out + size_t(b) * uint32_t(oh) * out_row;
    auto p = [&](int32_t r, int32_t c, int32_t ch) -> int32_t {
      return src[size_t(std::clamp(r, 0, ih - 1)) * in_row + size_t(std::clamp(c, 0, iw - 1)) * uint32_t(depth) + uint32_t(ch)];
    };
    for (int32_t y = 0; y < oh; ++y) {
      const Tap ty = hpc ? hpc_tap(first_row, y, n) : asym_tap(first_row, y, n);
      for (int32_t x = 0; x < ow; ++x) {
        // Columns always start at the left edge of the map, which is -1 for half-pixel taps and 0
        // for the plain ones; only the rows can start elsewhere.
        const Tap tx = hpc ? hpc_tap(-1, x, n) : asym_tap(0, x, n);
        for (int32_t ch = 0; ch < depth; ++ch) {
          const int32_t v = ty.a * (tx.a * p(ty.lo, tx.lo, ch) + tx.b * p(ty.lo, tx.lo + 1, ch)) +
                            ty.b * (tx.a * p(ty.lo + 1, tx.lo, ch) + tx.b * p(ty.lo + 1, tx.lo + 1, ch));
          dst[size_t(y) * out_row + size_t(x) * uint32_t(depth) + uint32_t(ch)] =
              sarn::saturate<uint8_t>((v + (1 << (shift - 1))) >> shift);
        }
      }
    }
  }
}

// (2 d w + 0x8000) >> 16 on a signed 32-bit d, saturated.
int32_t q15w(int32_t d, int32_t w) { return sarn::q15_product<int32_t>(d, w); }

}  // namespace

void resizebilin_b_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row) {
  bilinear<uint8_t>(out, in, 2, false, first_row, 0, false);
}
// The one caller that turns on the mean of means, so its centre samples are rounded twice, unlike
// those of the 8-bit x2 kernel.
void resizebilin_h_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row) {
  bilinear<uint16_t>(out, in, 2, false, first_row, 0, true);
}
void resizebilin_b_x4(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row) {
  bilinear<uint8_t>(out, in, 4, false, first_row, 0, false);
}
void resizebilin_h_x4(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row) {
  bilinear<uint16_t>(out, in, 4, false, first_row, 0, false);
}
void resizebilin_b_x8(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row, int32_t first_col) {
  bilinear<uint8_t>(out, in, 8, false, first_row, first_col, false);
}
void resizebilin_h_x8(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row, int32_t first_col) {
  bilinear<uint16_t>(out, in, 8, false, first_row, first_col, false);
}
// For the half-pixel kernels first_row and first_col are one less than the source index under
// output 0, so a slice at the start of the map passes -1.
void resizebilin_b_hpc_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row, int32_t first_col) {
  bilinear<uint8_t>(out, in, 2, true, first_row, first_col, false);
}
void resizebilin_h_hpc_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row, int32_t first_col) {
  bilinear<uint16_t>(out, in, 2, true, first_row, first_col, false);
}
void resizebilin_b_hpc_x4(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row, int32_t first_col) {
  bilinear<uint8_t>(out, in, 4, true, first_row, first_col, false);
}
void resizebilin_h_hpc_x4(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row, int32_t first_col) {
  bilinear<uint16_t>(out, in, 4, true, first_row, first_col, false);
}
void resizebilin_h_hpc_x8(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row, int32_t first_col) {
  bilinear<uint16_t>(out, in, 8, true, first_row, first_col, false);
}
// The last argument is ignored; columns start at source column 0.
void resizebilin_b_xhalf(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row, int32_t) {
  half<uint8_t>(out, in, first_row);
}
void resizebilin_h_xhalf(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row, int32_t) {
  half<uint16_t>(out, in, first_row);
}
void resizebilin_b_1x1toNxM(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t) { broadcast<uint8_t>(out, in); }
void resizebilin_h_1x1toNxM(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t) { broadcast<uint16_t>(out, in); }
void resizenear_b_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row) {
  nearest<uint8_t>(out, in, 2, first_row, 0);
}
void resizenear_h_x2(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row) {
  nearest<uint16_t>(out, in, 2, first_row, 0);
}
void resizenear_b_x4(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row) {
  nearest<uint8_t>(out, in, 4, first_row, 0);
}
void resizenear_b_x8(const CroutonBatchDesc* out, const CroutonBatchDesc* in, int32_t first_row, int32_t first_col) {
  nearest<uint8_t>(out, in, 8, first_row, first_col);
}

// Walks the rows with the caller's 32.32 fixed-point start and step, but the columns with the
// built-in step from column 0. The two passes keep 15 fraction bits until the final rounding.
void resizebilin_h_128to513(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t row_frac, int32_t first_row,
                            uint32_t step_lo, uint32_t step_hi) {
  const Src s = source(in, 2);
  if (s.H <= 0 || s.W <= 0) return;
  const uint64_t step = uint64_t{step_hi} << 32 | step_lo;
  // A negative first_row enters as its two's complement bits. The sums wrap modulo 2^64 and the
  // upper half is read back as signed, so row -1 plus a fraction of one half, advanced by one
  // half, gives row 0.
  const uint64_t y0 = uint64_t(uint32_t(first_row)) << 32 | row_frac;
  const auto& tab = sarn::kResize128to513ColumnWeights;
  for_each_out(out, 2, [&](uint8_t* dst, int32_t y, int32_t x, uint32_t ch) {
    const uint64_t Y = y0 + uint64_t(uint32_t(y)) * step;
    const int32_t r = int32_t(uint32_t(Y >> 32));
    const int32_t wy = int32_t(uint32_t(Y) >> 17);
    const uint32_t X = uint32_t(x);
    const int32_t c = int32_t((uint64_t{X} * sarn::kStep128to513) >> 32);
    // Weight of column x from the table (the last column, 512, from its position).
    const uint32_t w = X < 512 ? tab[16 * (X / 8) + 4 * (X % 4) + (X % 8) / 4] : uint32_t(uint32_t(uint64_t{X} * sarn::kStep128to513) >> 17);
    // The weights sum to 32768, so a sum is at most 65535 * 32768 = 2147450880, just below 2^31.
    // That also lets the wrapped unsigned difference below convert to the right signed value.
    const uint32_t h_up = uint32_t(s.get<uint16_t>(r, c, ch)) * (32768 - w) + uint32_t(s.get<uint16_t>(r, c + 1, ch)) * w;
    const uint32_t h_lo = uint32_t(s.get<uint16_t>(index_after(r), c, ch)) * (32768 - w) +
                          uint32_t(s.get<uint16_t>(index_after(r), c + 1, ch)) * w;
    // Blends the rows in Q15, halves to Q14 with rounding, then rounds to an integer. For samples
    // 100 above 200 and wy = 16384: 3276800 + 1638400 halves to 2457600, and (2457600 + 8192) >>
    // 14 = 150.
    const int64_t v = (int64_t{h_up} + q15w(int32_t(h_lo - h_up), wy) + 1) >> 1;
    sarn::store_scalar<uint16_t>(dst, sarn::saturate<uint16_t>((v + (1 << 13)) >> 14));
  });
}

// Interpolates by running sums: the weights are evaluated when the source row or column changes,
// and in between a constant increment is added. Both axes use the same step. Rounding builds up
// along a run, so evaluating the weight at every output would not give the same results.
void resizebilin_b_65to513(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t row_frac, int32_t first_row,
                           uint32_t step_lo, uint32_t step_hi) {
  const Src s = source(in, 1);
  if (s.H <= 0 || s.W <= 0) return;
  const uint64_t step = uint64_t{step_hi} << 32 | step_lo;
  const uint64_t y0 = uint64_t(uint32_t(first_row)) << 32 | row_frac;
  // The weight gained per output position in Q15; for a step of 65/513 it is 4151. It takes the
  // fraction part of the step alone.
  const int32_t dw = int32_t(step_lo >> 17);
  const sarn::CroutonRegion o = sarn::region(out, 1);
  const uint32_t ow = o.width(), oh = o.height();
  for (uint32_t ch = 0; ch < o.depth(); ++ch) {
    // Horizontal sums of one source row for every output column, run by run.
    auto row_sums = [&](int32_t r, int32_t* h) {
      // Column 0 gives c = 0, which differs from -1, so the first sum is always evaluated in full
      // and h[x - 1] is never read before the array.
      int32_t prev_c = -1;
      for (uint32_t x = 0; x < ow; ++x) {
        const uint64_t X = uint64_t{x} * step;
        const int32_t c = int32_t(uint32_t(X >> 32));
        const int32_t p0 = s.get<uint8_t>(r, c, ch), p1 = s.get<uint8_t>(r, index_after(c), ch);
        if (c != prev_c) {
          const int32_t w = int32_t(uint32_t(X) >> 17);
          h[x] = p0 * (32768 - w) + p1 * w;
        } else {
          // Moving one output to the right shifts dw of weight from p0 to p1. With p0 = 0, p1 =
          // 100 and dw = 4151, a run starting at 0 goes on with 415100 and 830200.
          h[x] = h[x - 1] + (p1 - p0) * dw;
        }
        prev_c = c;
      }
    };
    int32_t up[1024], lo[1024], v[1024];
    // The row buffers hold 1024 columns; a wider output is left unwritten.
    if (ow > 1024) return;
    // up, lo and v belong to one channel, so the remembered row is dropped at the start of each.
    int32_t prev_r = INT32_MIN;
    for (uint32_t y = 0; y < oh; ++y) {
      const uint64_t Y = y0 + uint64_t{y} * step;
      const int32_t r = int32_t(uint32_t(Y >> 32));
      if (r != prev_r) {
        // A new source row restarts the sums with the exact weight. Each Q15 sum times a Q15
        // weight needs 64 bits; >> 16 leaves Q14 and the doubling brings v back to Q15.
        const int32_t wy = int32_t(uint32_t(Y) >> 17);
        row_sums(r, up);
        row_sums(index_after(r), lo);
        for (uint32_t x = 0; x < ow; ++x)
          v[x] = 2 * (int32_t((int64_t{up[x]} * (32768 - wy)) >> 16) + int32_t((int64_t{lo[x]} * wy) >> 16));
      } else {
        // The same source pair lies under this output row, so just the increment is added to v as
        // the previous row left it; rows must therefore be visited in order.
        for (uint32_t x = 0; x < ow; ++x) v[x] += q15w(lo[x] - up[x], dw);
      }
      prev_r = r;
      for (uint32_t x = 0; x < ow; ++x)
        *o.at(y, x, ch) = uint8_t(sarn::saturate<uint16_t>((int64_t{v[x]} + (1 << 14)) >> 15));
    }
  }
}

// Takes positions from the three tables instead of a running fraction, so the unnamed argument is
// ignored. Each output row is interpolated vertically into at most 128 column values, then
// horizontally from those. Values carry one extra bit, twice the sample, until a final >> 1.
void resizebilin_h_128to513_hpc(const CroutonBatchDesc* out, const CroutonBatchDesc* in, uint32_t, int32_t first_row,
                                int32_t table_offset, int32_t first_out_row) {
  const Src s = source(in, 2);
  if (s.H <= 0 || s.W <= 0) return;
  const auto& first = sarn::kResize128to513HpcFirst;
  const auto& count = sarn::kResize128to513HpcCount;
  const auto& weight = sarn::kResize128to513HpcWeight;
  constexpr int32_t kStepQ16 = 16352;
  // table_offset places the slice in the full map: with an offset of 40, input row 0 uses entry
  // 40. The clamp keeps rows outside the tables on their end entries.
  auto tix = [&](int32_t r) { return uint32_t(std::clamp(r + table_offset, 0, 127)); };
  const sarn::CroutonRegion o = sarn::region(out, 2);
  const uint32_t ow = o.width(), oh = o.height();
  if (ow > 1024) return;
  for (uint32_t ch = 0; ch < o.depth(); ++ch) {
    // r only moves forward, so first_row must not lie beyond the source row that the first output
    // row needs.
    int32_t r = std::max(first_row, 0);
    int32_t v[128];
    bool run = false;
    for (uint32_t y = 0; y < oh; ++y) {
      const int32_t Y = first_out_row + int32_t(y);
      // Advances to the last source row whose first output has been reached. The comparison of the
      // two table indices stops it where the clamp maps successive rows to one entry; otherwise it
      // would run on to the last row.
      while (r + 1 < s.H && tix(r + 1) != tix(r) && Y >= int32_t(first[tix(r + 1)])) {
        ++r;
        run = false;
      }
      const int32_t r1 = std::min(r + 1, s.H - 1);
      // Vertical pass over the input columns.
      for (int32_t c = 0; c < std::min(s.W, 128); ++c) {
        const int32_t a = s.get<uint16_t>(r, c, ch), b = s.get<uint16_t>(r1, c, ch);
        if (Y < int32_t(first[tix(r)])) {
          v[c] = 2 * a;  // above the first source row's first output: the row itself
        } else if (!run) {
          const int32_t k = Y - int32_t(first[tix(r)]);
          // Starts a run k outputs after the row's first one. For a = 100, b = 200, weight 8112
          // and k = 0, it is 200 + q15w(200, 4056) = 225, which becomes 112 after the halving.
          v[c] = 2 * a + q15w(2 * (b - a), (int32_t(weight[tix(r)]) + kStepQ16 * k) >> 1);
        } else {
          // The Q16 step used as a Q15 factor doubles the product, matching the doubled v. The
          // example goes on with 225 + 50 = 275, or 137.
          v[c] += q15w(b - a, kStepQ16);
        }
      }
      // Set after the whole column loop, because every column must start its run in the same
      // output row. Rows still above the first source row's centre leave it false.
      run = Y >= int32_t(first[tix(r)]);
      uint16_t col[128];
      for (int32_t c = 0; c < std::min(s.W, 128); ++c) col[c] = sarn::saturate<uint16_t>(v[c] >> 1);
      // Horizontal pass: output columns first[i] + k from input columns i, i + 1.
      const int32_t wl = std::min(s.W, 128);
      for (int32_t i = 0; i < wl; ++i) {
        // The last column is its own right neighbour, so its difference and increment are 0 and
        // its run repeats the sample.
        const int32_t a = col[i], b = col[std::min(i + 1, wl - 1)];
        // A Q16 weight in a Q15 product gives twice the fraction, which fits the doubled sample.
        const int32_t base = 2 * a + q15w(b - a, int32_t(weight[uint32_t(i)]));
        const int32_t inc = q15w(b - a, kStepQ16);
        for (uint32_t k = 0; k < count[uint32_t(i)]; ++k) {
          const uint32_t x = first[uint32_t(i)] + k;
          if (x >= ow) break;
          sarn::store_scalar<uint16_t>(o.at(y, x, ch), sarn::saturate<uint16_t>((base + int32_t(k) * inc) >> 1));
        }
      }
      // first[0] is 2: output columns 0 and 1 lie left of the first source centre and take its
      // value.
      for (uint32_t x = 0; x < std::min(ow, first[0]); ++x)
        sarn::store_scalar<uint16_t>(o.at(y, x, ch), col[0]);
    }
  }
}

void resizebilin_b_x4_flat(uint8_t* out, const uint8_t* in, int32_t batches, int32_t out_rows, int32_t out_width,
                           int32_t in_rows, int32_t in_width, int32_t depth, int32_t first_row) {
  flat_bilinear(out, in, batches, out_rows, out_width, in_rows, in_width, depth, first_row, 4, false);
}
void resizebilin_b_hpc_x2_flat(uint8_t* out, const uint8_t* in, int32_t batches, int32_t out_rows, int32_t out_width,
                               int32_t in_rows, int32_t in_width, int32_t depth, int32_t first_row) {
  flat_bilinear(out, in, batches, out_rows, out_width, in_rows, in_width, depth, first_row, 2, true);
}
// The depth argument is ignored and 3 channels are used, so the row strides also follow from 3.
void resizebilin_b_x4_flat_pack3(uint8_t* out, const uint8_t* in, int32_t batches, int32_t out_rows, int32_t out_width,
                                 int32_t in_rows, int32_t in_width, int32_t, int32_t first_row) {
  flat_bilinear(out, in, batches, out_rows, out_width, in_rows, in_width, 3, first_row, 4, false);
}

namespace {

// Writes one output row of half-float samples for the 32 channels of one depth chunk. The table
// pointers must already select the block row and chunk; the row arguments just pick one of 8 rows
// inside a block, and the strides step from one 4-column block to the next.
void highprecision_row(uint8_t* const* out_blocks, const uint32_t* upper_table, const uint32_t* lower_table,
                       int32_t out_stride, int32_t in_stride, int32_t out_cols, int32_t in_width, int32_t upper_row,
                       int32_t lower_row, uint32_t wy_plus_one, int64_t first_pos, int64_t step, int32_t out_row) {
  if (out_cols <= 0 || in_width <= 0) return;
  const sarn::CroutonGeom g = sarn::CroutonGeom::of(2);
  // The weight arrives as the bits of a float 1 + wy: 0x3FC00000 is 1.5 and gives 0.5. Values
  // below 1 are held to a weight of 0.
  const float wy = std::max(std::bit_cast<float>(wy_plus_one) - 1.0f, 0.0f);
  auto in = [&](const uint32_t* table, int32_t row, int32_t c, uint32_t k) {
    // The entry's address is cut to 32 bits, so the tables must lie in the low 4 GiB of the
    // address space.
    const uint8_t* blk = sarn::table_block(uint32_t(reinterpret_cast<uintptr_t>(table + int64_t{c / 4} * in_stride)));
    return float(std::bit_cast<_Float16>(sarn::load_scalar<uint16_t>(blk + g.offset(uint32_t(row & 7), uint32_t(c % 4), k))));
  };
  for (int32_t x = 0; x < out_cols; ++x) {
    // Positions are 32.32 fixed point. One left of the map becomes exactly 0, which clears its
    // fraction too and yields the first column itself.
    const int64_t pos = std::max<int64_t>(first_pos + int64_t{x} * step, 0);
    const int32_t c0 = int32_t(std::min<int64_t>(pos >> 32, in_width - 1));
    // At the last column both samples are the same, so the fraction no longer matters and
    // positions past the right edge repeat it.
    const int32_t c1 = std::min(c0 + 1, in_width - 1);
    // The upper 23 fraction bits become the mantissa of a float in [1, 2), and subtracting 1
    // leaves the fraction: 0x80000000 >> 9 = 0x400000 gives 1.5 - 1 = 0.5.
    const float wx = std::bit_cast<float>(0x3F800000u | (uint32_t(pos) >> 9)) - 1.0f;
    uint8_t* blk = out_blocks[int64_t{x / 4} * out_stride];
    for (uint32_t k = 0; k < kDepthChunk; ++k) {
      const float a = in(upper_table, upper_row, c0, k), b = in(upper_table, upper_row, c1, k);
      const float c = in(lower_table, lower_row, c0, k), d = in(lower_table, lower_row, c1, k);
      const float t = a + wx * (b - a);
      const float u = c + wx * (d - c);
      const float v = t * (1.0f - wy) + u * wy;
      // The arithmetic is done in float and narrowed to half precision once, here. All 32 channels
      // are stored, so the output block must have room for a full chunk.
      sarn::store_scalar<uint16_t>(blk + g.offset(uint32_t(out_row & 7), uint32_t(x % 4), k),
                                   std::bit_cast<uint16_t>(static_cast<_Float16>(v)));
    }
  }
}

}  // namespace

void resizeBL_highprecision_row(uint8_t* const* out_blocks, const uint32_t* upper_table, const uint32_t* lower_table,
                                int32_t out_stride, int32_t in_stride, int32_t out_cols, int32_t in_width,
                                int32_t upper_row, int32_t lower_row, uint32_t wy_plus_one, int64_t first_pos,
                                int64_t step, int32_t out_row) {
  highprecision_row(out_blocks, upper_table, lower_table, out_stride, in_stride, out_cols, in_width, upper_row,
                    lower_row, wy_plus_one, first_pos, step, out_row);
}
// Passes its arguments unchanged to the same row function as resizeBL_highprecision_row, so the
// two give equal results.
void resizeBL_highprecision_row_v81(uint8_t* const* out_blocks, const uint32_t* upper_table,
                                    const uint32_t* lower_table, int32_t out_stride, int32_t in_stride,
                                    int32_t out_cols, int32_t in_width, int32_t upper_row, int32_t lower_row,
                                    uint32_t wy_plus_one, int64_t first_pos, int64_t step, int32_t out_row) {
  highprecision_row(out_blocks, upper_table, lower_table, out_stride, in_stride, out_cols, in_width, upper_row,
                    lower_row, wy_plus_one, first_pos, step, out_row);
}
