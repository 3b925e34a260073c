#pragma once
// The 8-bit vector top-k families: Top1 (a packed-key maximum), Top32 (a
// running set of 32 through the bitonic merge kernel), the Top256 family
// (the best R keys of value and position) and the crouton top-1 of depths up
// to 32. They give the heap top-k's order (topk.h) and differ in their
// limits and in how many results they write.
#include <cstdint>
#include <cstring>

#include "kernels/include/search_sort.h"
#include "ops/reduce/topk.h"

namespace trisk::topk_sort8_detail {

using ops_int::dims4;
using ops_int::dims_of;
using topk_detail::flat_offset;
using topk_detail::kLogFile;
using topk_detail::kRefused;

// Storage, every input row in both outputs, and R results in each row.
inline bool outputs_hold(Tensor const& values, Tensor const& index, Tensor const& in, unsigned R, char const* op) {
  const dims4 e = dims_of(in);
  if (!trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(values) ||
      !trisk::ops_int::storage_covers_dims(index)) {
    OPLOG_ERROR("%s: a tensor has no storage for its elements", op);
    return false;
  }
  for (Tensor const* t : {&values, &index}) {
    const dims4 o = dims_of(*t);
    if (o[0] < e[0] || o[1] < e[1] || o[2] < e[2] || o[3] < R) {
      OPLOG_ERROR("%s: output %ux%ux%ux%u cannot hold %u results for each of %ux%ux%u rows", op, o[0], o[1], o[2], o[3],
                  R, e[0], e[1], e[2]);
      return false;
    }
  }
  return true;
}

inline bool k_in(Int32Tensor const& k_t, int32_t lo, int32_t hi, int32_t* k, char const* op) {
  if (!trisk::ops_int::holds_depth(k_t, 1)) {
    OPLOG_ERROR("%s: the k input holds no element", op);
    return false;
  }
  *k = *static_cast<int32_t const*>(k_t.storage_word());
  if (*k < lo || *k > hi) {
    OPLOG_ERROR("%s: k %d outside %d to %d", op, static_cast<int>(*k), static_cast<int>(lo), static_cast<int>(hi));
    return false;
  }
  return true;
}

inline bool depth_in(unsigned D, unsigned lo, unsigned hi, char const* op) {
  if (D >= lo && D <= hi) return true;
  OPLOG_ERROR("%s: rows of %u elements, %u to %u", op, D, lo, hi);
  return false;
}

// Bitonic networks over lanes of packed keys (topk_sort8.cpp), greatest
// (G) or least key first. select_best: the best kp keys of a[0, n) sorted
// into a[0, kp) (n a multiple of kp, both powers of two). merge_best: two
// blocks of kp sorted best first, the best kp of both into a, sorted.
void topk8_select_best(uint32_t* a, unsigned n, unsigned kp, bool greatest);
void topk8_merge_best(uint32_t* a, uint32_t const* b, unsigned kp, bool greatest);

// Top1's key of a row of D (below 2^23): the greatest q * 2^23 + p, or the
// least q * 2^23 + (D - p) for smallest; the neutral key (0, 0x7FFFFFFF) for
// an empty row.
int32_t topk8_top1_key(uint8_t const* row, unsigned D, bool largest);

template <bool G>
inline void select_best(uint32_t* a, unsigned n, unsigned kp) {
  topk8_select_best(a, n, kp, G);
}
template <bool G>
inline void merge_best(uint32_t* a, uint32_t const* b, unsigned kp) {
  topk8_merge_best(a, b, kp, G);
}

inline unsigned block_for(unsigned R) {
  unsigned kp = 1;
  while (kp < R) kp <<= 1;
  return kp;
}

// Writes the first R keys of a row's sorted best: value = key >> shift
// (complemented back where the value was), position from the low bits.
template <class TV, class I>
inline void write_results(TV& values, I& index, unsigned b, unsigned h, unsigned w, uint32_t const* best, unsigned R,
                          unsigned shift, bool flip_value, bool flip_pos) {
  const dims4 vo = dims_of(values), io = dims_of(index);
  auto* dv = static_cast<uint8_t*>(values.raw_data()) + flat_offset(vo, b, h, w, 0);
  auto* di = static_cast<int32_t*>(index.raw_data()) + flat_offset(io, b, h, w, 0);
  const uint32_t mask = (1u << shift) - 1;
  for (unsigned j = 0; j < R; ++j) {
    const uint32_t q = best[j] >> shift, p = best[j] & mask;
    dv[j] = static_cast<uint8_t>(flip_value ? 255 - q : q);
    di[j] = static_cast<int32_t>(flip_pos ? mask - p : p);
  }
}

// Top256: chunks of 256 keys (value, chunk, position in chunk; value 255 - q
// for smallest), the best of each chunk merged into the running best; lanes
// past the row hold key 0.
template <bool Largest, class TV, class I, class TI>
void top256_rows(TV& values, I& index, TI const& in, unsigned R) {
  if (R == 0) return;
  const dims4 e = dims_of(in);
  const unsigned D = e[3], kp = block_for(R);
  auto const* src = static_cast<uint8_t const*>(in.storage_word());
  alignas(128) uint32_t lanes[256];
  alignas(128) uint32_t best[256];
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        uint8_t const* row = src + flat_offset(e, b, h, w, 0);
        for (unsigned c0 = 0; c0 == 0 || c0 < D; c0 += 256) {
          const unsigned n = D - c0 < 256 ? D - c0 : 256;
          for (unsigned l = 0; l < n; ++l)
            lanes[l] = (uint32_t(Largest ? row[c0 + l] : 255 - row[c0 + l]) << 16) | (c0 + l);
          for (unsigned l = n; l < 256; ++l) lanes[l] = 0;
          if (c0 == 0) {
            select_best<true>(lanes, 256, kp);
            std::memcpy(best, lanes, kp * sizeof(uint32_t));
            continue;
          }
          // Only keys above the running best's last can enter: those go on,
          // packed into as few blocks of kp as hold them (none: the chunk
          // changes nothing).
          const uint32_t bar = best[kp - 1];
          unsigned m = 0;
          for (unsigned l = 0; l < 256; ++l) {
            lanes[m] = lanes[l];
            m += lanes[l] > bar ? 1 : 0;
          }
          if (m == 0) continue;
          const unsigned used = (m + kp - 1) / kp * kp;
          for (unsigned l = m; l < used; ++l) lanes[l] = 0;
          select_best<true>(lanes, used, kp);
          merge_best<true>(best, lanes, kp);
        }
        write_results(values, index, b, h, w, best, R, 16, !Largest, false);
      }
}

// Top256_N128 and N256: one vector (or two) of keys (value, position byte);
// smallest keeps the value, reverses the position byte and takes the least
// keys; lanes past the row hold key 0, or value 255 at position byte 255.
template <bool Largest, unsigned Lanes, class TV, class I, class TI>
void short_rows(TV& values, I& index, TI const& in, unsigned R) {
  if (R == 0) return;
  const dims4 e = dims_of(in);
  const unsigned D = e[3], kp = block_for(R);
  auto const* src = static_cast<uint8_t const*>(in.storage_word());
  alignas(128) uint32_t lanes[Lanes];
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        uint8_t const* row = src + flat_offset(e, b, h, w, 0);
        for (unsigned l = 0; l < D; ++l) lanes[l] = (uint32_t{row[l]} << 8) | (Largest ? l : 255 - l);
        for (unsigned l = D; l < Lanes; ++l) lanes[l] = Largest ? 0 : 0xFFFF;
        select_best<Largest>(lanes, Lanes, kp);
        write_results(values, index, b, h, w, lanes, R, 8, false, !Largest);
      }
}

// The results of the Top256 and N256 (template 0) forms: k of a row of 256
// and more; a shorter row gives its D elements, or min(k, D) where the
// outputs do not hold D (writing D there would run past them).
inline unsigned short_row_results(Tensor const& values, Tensor const& index, unsigned D, unsigned k) {
  if (D >= 256) return k;
  const unsigned held = dims_of(values)[3] < dims_of(index)[3] ? dims_of(values)[3] : dims_of(index)[3];
  return held >= D ? D : (k < D ? k : D);
}

}  // namespace trisk::topk_sort8_detail

// Top-1 by the packed key q * 2^23 + p (D - p for smallest); rows below 2^23.
template <bool Largest, class T, class I, class TI = T>
GraphStatus top1_qu8_impl_wrapper(T& values, I& index, TI const& in, Int32Tensor const&) {
  using namespace trisk::topk_sort8_detail;
  const dims4 e = dims_of(in);
  if (!outputs_hold(values, index, in, 1, "Top1") || !depth_in(e[3], 0, (1u << 23) - 1, "Top1")) return kRefused;
  const dims4 vo = dims_of(values), io = dims_of(index);
  auto const* src = static_cast<uint8_t const*>(in.storage_word());
  auto* dv = static_cast<uint8_t*>(values.raw_data());
  auto* di = static_cast<int32_t*>(index.raw_data());
  const unsigned D = e[3];
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        uint8_t const* row = src + flat_offset(e, b, h, w, 0);
        // The neutral keys: 0, and 0x7FFFFFFF for smallest.
        const int32_t best = topk8_top1_key(row, D, Largest);
        const uint32_t low = static_cast<uint32_t>(best) & 0x7FFFFFu;
        dv[flat_offset(vo, b, h, w, 0)] = static_cast<uint8_t>(best >> 23);
        // An empty row keeps the neutral key, turned back like any key (for
        // smallest D - 0x7FFFFF, negative, as Top32's fill).
        di[flat_offset(io, b, h, w, 0)] = static_cast<int32_t>(Largest ? low : D - low);
      }
  return 0;
}

// Top-32: rows two at a time along w, each merged 32 keys at a time into its
// running set (q * 2^24 + p, or D - p kept least for smallest); the first
// Dout (the outputs' last dim, at most 32) results of each set written.
template <bool Largest, class T, class I, class TI = T>
GraphStatus top32_qu8_impl_wrapper(T& values, I& index, TI const& in, Int32Tensor const&) {
  using namespace trisk::topk_sort8_detail;
  const dims4 e = dims_of(in), vo = dims_of(values), io = dims_of(index);
  const unsigned Dout = vo[3];
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:286:HWD : [%d,%d,%d] -> [%zd,%zd,%zd]\n", kLogFile, int(e[1]), int(e[2]), int(e[3]),
                 trisk::ops_int::zd(vo[1]), trisk::ops_int::zd(vo[2]), trisk::ops_int::zd(vo[3]));
  if (Dout > 32) {
    OPLOG_ERROR("Top32: outputs of %u results per row, at most 32", Dout);
    return kRefused;
  }
  if (!outputs_hold(values, index, in, Dout, "Top32") || !depth_in(e[3], 0, (1u << 24) - 1, "Top32")) return kRefused;
  constexpr uint32_t fill = Largest ? 0u : 0xFFFFFFFFu;
  auto const* src = static_cast<uint8_t const*>(in.storage_word());
  auto* dv = static_cast<uint8_t*>(values.raw_data());
  auto* di = static_cast<int32_t*>(index.raw_data());
  const unsigned D = e[3];
  alignas(128) uint32_t sets[2][32];
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; w += 2) {
        const unsigned n = e[2] - w < 2 ? 1 : 2;
        uint8_t const* rows[2] = {src + flat_offset(e, b, h, w, 0), src + flat_offset(e, b, h, w + n - 1, 0)};
        int32_t flag = 0;  // the first merge fills both sets
        for (unsigned p0 = 0; p0 < D || flag == 0; p0 += 32) {
          SarnVector v[2];
          for (unsigned r = 0; r < 2; ++r) {
            uint32_t k32[32];
            for (unsigned l = 0; l < 32; ++l) {
              const unsigned p = p0 + l;
              k32[l] = p < D ? (uint32_t{rows[r][p]} << 24) | (Largest ? p : D - p) : fill;
            }
            std::memcpy(v[r].bytes, k32, 128);
          }
          if (Largest) {
            sarn_bitonic_sort_u32_fillzero(sets[0], sets[1], flag, v[0], v[1]);
          } else {
            sarn_bitonic_sort_u32_fillmax(sets[0], sets[1], flag, v[0], v[1]);
          }
          flag = 1;
        }
        for (unsigned r = 0; r < n; ++r)
          for (unsigned j = 0; j < Dout; ++j) {
            const uint32_t key = sets[r][j];
            dv[flat_offset(vo, b, h, w + r, j)] = static_cast<uint8_t>(key >> 24);
            // Fill results past a short row are turned back like any other
            // key: position 0 (largest), D - 16,777,215 (smallest).
            const uint32_t low = key & 0xFFFFFFu;
            di[flat_offset(io, b, h, w + r, j)] =
                Largest ? static_cast<int32_t>(low) : static_cast<int32_t>(D) - static_cast<int32_t>(low);
          }
      }
  return 0;
}

// Top256: rows up to 65,536, k up to 256.
template <bool Largest, class T, class I, class TI = T>
GraphStatus topk_qu8_impl_wrapper(T& values, I& index, TI const& in, Int32Tensor const& k_t) {
  using namespace trisk::topk_sort8_detail;
  int32_t k = 0;
  const unsigned D = dims_of(in)[3];
  if (!k_in(k_t, 1, 256, &k, "Top256") || !depth_in(D, 0, 65536, "Top256")) return kRefused;
  const unsigned R = short_row_results(values, index, D, unsigned(k));
  if (!outputs_hold(values, index, in, R, "Top256")) return kRefused;
  top256_rows<Largest>(values, index, in, R);
  return 0;
}

// Top256_N128: rows up to 128, k up to 128 results.
template <bool Largest, class T, class I, class TI = T>
GraphStatus topk_n128_qu8_impl_wrapper(T& values, I& index, TI const& in, Int32Tensor const& k_t) {
  using namespace trisk::topk_sort8_detail;
  int32_t k = 0;
  if (!k_in(k_t, 1, 128, &k, "Top256_N128") || !depth_in(dims_of(in)[3], 0, 128, "Top256_N128")) return kRefused;
  if (!outputs_hold(values, index, in, unsigned(k), "Top256_N128")) return kRefused;
  short_rows<Largest, 128>(values, index, in, unsigned(k));
  return 0;
}

// Top256_N256: rows of 129 to 256; PerRow 1 ("^010") writes min(k, D).
template <bool Largest, class T, class I, int PerRow, class TI = T>
GraphStatus topk_n256_qu8_impl_wrapper(T& values, I& index, TI const& in, Int32Tensor const& k_t) {
  using namespace trisk::topk_sort8_detail;
  int32_t k = 0;
  const unsigned D = dims_of(in)[3];
  if (!k_in(k_t, 1, 256, &k, "Top256_N256") || !depth_in(D, 129, 256, "Top256_N256")) return kRefused;
  const unsigned R = PerRow ? (unsigned(k) < D ? unsigned(k) : D) : short_row_results(values, index, D, unsigned(k));
  if (!outputs_hold(values, index, in, R, "Top256_N256")) return kRefused;
  short_rows<Largest, 256>(values, index, in, R);
  return 0;
}

// Top-1 of a crouton of depth up to 32 into flat outputs, a kernel call per
// batch element; with start offsets (the kernel addresses the blocks from
// their first element) the elements are walked instead.
template <bool Largest, class TC, class TV, class I>
GraphStatus top1_qu8_dLE32_cr2flt_impl_wrapper(TV& values, I& index, TC const& in) {
  using namespace trisk::topk_sort8_detail;
  const dims4 e = dims_of(in), vo = dims_of(values), io = dims_of(index);
  constexpr char kOp[] = "Top1_dLE32.crt";
  if (!depth_in(e[3], 0, 32, kOp)) return kRefused;
  const uint64_t plane = uint64_t{e[1]} * e[2];
  if (!trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(values) ||
      !trisk::ops_int::storage_covers_dims(index) || vo[0] < e[0] || io[0] < e[0] ||
      uint64_t{vo[1]} * vo[2] * vo[3] < plane || uint64_t{io[1]} * io[2] * io[3] < plane) {
    OPLOG_ERROR("%s: outputs %ux%ux%ux%u and %ux%ux%ux%u cannot hold %ux%ux%u results", kOp, vo[0], vo[1], vo[2], vo[3],
                io[0], io[1], io[2], io[3], e[0], e[1], e[2]);
    return kRefused;
  }
  auto* dv = static_cast<uint8_t*>(values.raw_data());
  auto* di = static_cast<int32_t*>(index.raw_data());
  const unsigned vstride = vo[1] * vo[2] * vo[3], istride = io[1] * io[2] * io[3];
  auto const* s = in.shape_ptr();
  if (s->pad[0] != 0 || s->pad[1] != 0 || s->pad[2] != 0 || s->pad[3] != 0) {
    const uint8_t flip = Largest ? 0x80 : 0x7F;
    for (unsigned b = 0; b < e[0]; ++b)
      for (unsigned h = 0; h < e[1]; ++h)
        for (unsigned w = 0; w < e[2]; ++w) {
          int32_t best = INT32_MIN;
          for (unsigned d = 0; d < 32; ++d) {
            long c[4] = {long(b), long(h), long(w), long(d)};
            const int32_t v = d < e[3] ? static_cast<int8_t>(*in.element_ptr(4, c) ^ flip) : -128;
            const int32_t key = v * 256 + int32_t(d < e[3] ? d : 0);
            if (key > best) best = key;
          }
          dv[b * vstride + h * e[2] + w] = static_cast<uint8_t>(static_cast<uint8_t>(best >> 8) ^ flip);
          di[b * istride + h * e[2] + w] = best & 0xFF;
        }
    return 0;
  }
  const uint32_t depth_blocks = s->max_dims[3] / 32, row_blocks = (s->max_dims[2] / 8) * depth_blocks;
  const uint32_t per_batch = (s->max_dims[1] / 8) * row_blocks;
  void* const* table = in.blocktab_ptr();
  for (unsigned b = 0; b < e[0]; ++b) {
    const uint32_t params[6] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table + b * per_batch)),
                                depth_blocks,
                                row_blocks,
                                e[2],
                                e[1],
                                e[3]};
    sarn_top1_qu8_dLE32_cr2flt(dv + b * vstride, di + b * istride, params, 8, Largest ? 1 : 0);
  }
  return 0;
}
