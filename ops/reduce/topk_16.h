#pragma once
// Top-k of flat 16-bit rows (quantized or float16) over 32-bit keys: the
// value in the upper half, the position (largest) or D - position (smallest)
// in the lower half. A running set holds the best keys of the row so far,
// best first; the results follow the order of the heap top-k (topk.h).
#include <cstdint>
#include <type_traits>

#include "common/include/float16.h"
#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "ops/common/op_util.h"
#include "ops/reduce/fp16_order_code.h"

namespace trisk::topk16_detail {

using ops_int::dims4;
using ops_int::dims_of;

inline constexpr char kLogFile[] = "topk_16";
inline constexpr GraphStatus kRefused = -1;

template <class T>
inline constexpr bool is_f16 = T::dtype == DType::Float16;

// Keys are unsigned words, the greater selected: the value in the upper half
// (quantized q, or 65535 - q for smallest; float16 the order code of the
// value, of its negation for smallest, so a NaN is never chosen before a
// value), a tie code in the lower half. Quantized equal values come larger
// position first in both directions. Float16 equal values compare their
// lower halves (p, or D - p for smallest) as signed 16-bit numbers: larger
// position first up to 32,768 elements, while in longer rows positions from
// 32,768 on (D - p from 32,768 on for smallest) read as negative, as the
// fixed key order has it.
template <bool Largest, bool F16>
inline uint32_t tie_code(unsigned p, unsigned D) {
  if constexpr (!F16) {
    (void)D;
    return p & 0xFFFFu;
  } else if constexpr (Largest) {
    return (p ^ 0x8000u) & 0xFFFFu;  // signed p, greater first
  } else {
    return ((D - p) ^ 0x7FFFu) & 0xFFFFu;  // signed D - p, least first
  }
}
// The position of a tie code.
template <bool Largest, bool F16>
inline int32_t position_of(uint32_t key, unsigned D) {
  const uint32_t t = key & 0xFFFFu;
  if constexpr (!F16) {
    (void)D;
    return static_cast<int32_t>(t);
  } else if constexpr (Largest) {
    return static_cast<int32_t>(t ^ 0x8000u);
  } else {
    return static_cast<int32_t>(D) - static_cast<int32_t>(t ^ 0x7FFFu);
  }
}
template <bool Largest, bool F16>
inline uint32_t key_of(uint16_t v, unsigned p, unsigned D) {
  if constexpr (F16) {
    return uint32_t{topk_order::order_code(static_cast<uint16_t>(Largest ? v : v ^ 0x8000))} << 16 |
           tie_code<Largest, F16>(p, D);
  } else {
    return uint32_t(Largest ? v : 0xFFFF - v) << 16 | tie_code<Largest, F16>(p, D);
  }
}
template <bool Largest, bool F16>
inline uint16_t value_of(uint32_t key) {
  const uint16_t c = static_cast<uint16_t>(key >> 16);
  if constexpr (F16) {
    return static_cast<uint16_t>(topk_order::half_of_code(c) ^ (Largest ? 0 : 0x8000));
  } else {
    return static_cast<uint16_t>(Largest ? c : 0xFFFF - c);
  }
}

// The value of a result that holds the fill key: quantized 0 / 65535,
// float16 -infinity / +infinity.
template <bool Largest, bool F16>
constexpr uint16_t fill_value() {
  if constexpr (F16) return Largest ? 0xFC00 : 0x7C00;
  return Largest ? 0 : 0xFFFF;
}
// Its position, the fill key's lower half turned back like any other key's:
// 0 for the largest forms, D - 65,535 (negative) for the quantized smallest
// and D for the float16 smallest.
template <bool Largest, bool F16>
constexpr int32_t fill_position(unsigned D) {
  if constexpr (Largest) return 0;
  return F16 ? static_cast<int32_t>(D) : static_cast<int32_t>(D) - 65535;
}

// The merge step (topk_16_net.cpp): 32 new keys into a running set of
// `vectors` vectors of 32, each sorted greatest first; the fill key is 0.
void topk16_merge_group(uint32_t* set, unsigned vectors, uint32_t* fresh);

// The best S keys of a row's elements [begin, end) (keys key_of(x, p - begin,
// D) of the elements x at p for which take(p) holds), greatest first; returns
// how many real keys the set holds (the rest are fill).
template <bool Largest, bool F16, unsigned S, class Take>
unsigned best_of(uint16_t const* row, unsigned begin, unsigned end, unsigned D, uint32_t* set, Take&& take) {
  for (unsigned j = 0; j < S; ++j) set[j] = 0;
  alignas(128) uint32_t fresh[32];
  unsigned real = 0;
  for (unsigned p0 = begin; p0 < end; p0 += 32) {
    for (unsigned l = 0; l < 32; ++l) {
      const unsigned p = p0 + l;
      const bool in = p < end && take(p);
      fresh[l] = in ? key_of<Largest, F16>(row[p], p - begin, D) : 0;
      real += in ? 1 : 0;
    }
    topk16_merge_group(set, S / 32, fresh);
  }
  return real < S ? real : S;
}

inline unsigned flat_offset(dims4 const& o, unsigned b, unsigned h, unsigned w, unsigned j) {
  return ((b * o[1] + h) * o[2] + w) * o[3] + j;
}

// The checks of the per-row forms: storage, rows and R entries per row in
// both outputs, and rows that fit the position field.
template <bool Largest>
bool rows_fit(Tensor const& values, Tensor const& index, Tensor const& in, unsigned R, char const* op) {
  const dims4 e = dims_of(in), v = dims_of(values), x = dims_of(index);
  if (!ops_int::storage_covers_dims(in) || !ops_int::storage_covers_dims(values) ||
      !ops_int::storage_covers_dims(index)) {
    OPLOG_ERROR("%s: a tensor has no storage for its elements", op);
    return false;
  }
  for (dims4 const* o : {&v, &x}) {
    if ((*o)[0] < e[0] || (*o)[1] < e[1] || (*o)[2] < e[2] || (*o)[3] < R) {
      OPLOG_ERROR("%s: output %ux%ux%ux%u cannot hold %u results for each of %ux%ux%u rows", op, (*o)[0], (*o)[1],
                  (*o)[2], (*o)[3], R, e[0], e[1], e[2]);
      return false;
    }
  }
  const unsigned limit = Largest ? 65536 : 65535;
  if (e[3] > limit) {
    OPLOG_ERROR("%s: rows of %u elements, at most %u", op, e[3], limit);
    return false;
  }
  return true;
}

// Every row through a running set of S, the first R results written, fill
// results included.
template <bool Largest, unsigned S, class T, class I>
void per_row(T& values, I& index, T const& in, unsigned R) {
  constexpr bool F16 = is_f16<T>;
  const dims4 e = dims_of(in), vo = dims_of(values), io = dims_of(index);
  auto const* src = static_cast<uint16_t const*>(static_cast<void const*>(in.storage_word()));
  auto* dv = static_cast<uint16_t*>(values.raw_data());
  auto* di = static_cast<int32_t*>(index.raw_data());
  alignas(128) uint32_t set[S];
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        const unsigned real =
            best_of<Largest, F16, S>(src + flat_offset(e, b, h, w, 0), 0, e[3], e[3], set, [](unsigned) { return true; });
        uint16_t* ov = dv + flat_offset(vo, b, h, w, 0);
        int32_t* oi = di + flat_offset(io, b, h, w, 0);
        for (unsigned j = 0; j < R; ++j) {
          ov[j] = j < real ? value_of<Largest, F16>(set[j]) : fill_value<Largest, F16>();
          oi[j] = j < real ? position_of<Largest, F16>(set[j], e[3]) : fill_position<Largest, F16>(e[3]);
        }
      }
}

// A candidate of the large-k passes, as it lies in the scratch.
struct Candidate {
  int32_t pos;
  uint32_t value;
};
static_assert(sizeof(Candidate) == 8);

inline bool ranks_before(Candidate const& a, Candidate const& b) {
  return a.value > b.value || (a.value == b.value && a.pos > b.pos);
}

}  // namespace trisk::topk16_detail

// The top 64 of every row; Alt 1 is the "^010" form (same results).
template <bool Largest, class T, class I, int Alt>
GraphStatus topk_16_k64(T& values, I& index, T const& in) {
  using namespace trisk::topk16_detail;
  // The 64 results of a row are written whole: the outputs must hold them.
  if (!rows_fit<Largest>(values, index, in, 64, "topk_16_k64")) return kRefused;
  per_row<Largest, 64>(values, index, in, 64);
  return 0;
}

// The first k (1 to 128) of every row, through a running set of 128.
template <bool Largest, class T, class I>
GraphStatus topk_16_k64to128(T& values, I& index, T const& in, Int32Tensor const& k_t) {
  using namespace trisk::topk16_detail;
  if (!trisk::ops_int::holds_depth(k_t, 1)) {
    OPLOG_ERROR("topk_16_k64to128: the k input holds no element");
    return kRefused;
  }
  const int32_t k = *static_cast<int32_t const*>(k_t.storage_word());
  if (k < 1 || k > 128) {
    OPLOG_ERROR("topk_16_k64to128: k %d outside 1 to 128", static_cast<int>(k));
    return kRefused;
  }
  if (!rows_fit<Largest>(values, index, in, static_cast<unsigned>(k), "topk_16_k64to128")) return kRefused;
  per_row<Largest, 128>(values, index, in, static_cast<unsigned>(k));
  return 0;
}

// One long quantized row (the input's last dim, up to 131,072), k up to 512,
// in passes of 64: each pass takes the top 64 of every chunk of 65,536 among
// the elements no earlier pass chose, sorts the chunk results and keeps the
// first 64. The ceil(k / 64) passes are written whole.
template <bool Largest, class T, class I, class TS = T>
GraphStatus topk_16_large_k(T& values, I& index, TS& scratch, TS const& in, Int32Tensor const& k_t) {
  using namespace trisk::topk16_detail;
  static_assert(Largest && !is_f16<T>, "the large-k form selects the largest quantized values");
  constexpr char kOp[] = "topk_16_large_k";
  if (!trisk::ops_int::holds_depth(k_t, 1)) {
    OPLOG_ERROR("%s: the k input holds no element", kOp);
    return kRefused;
  }
  const int32_t k = *static_cast<int32_t const*>(k_t.storage_word());
  const unsigned D = dims_of(in)[3];
  if (k < 1 || k > 512 || D > 131072) {
    OPLOG_ERROR("%s: k %d outside 1 to 512, or a row of %u beyond 131,072", kOp, static_cast<int>(k), D);
    return kRefused;
  }
  const unsigned passes = (static_cast<unsigned>(k) + 63) / 64, written = passes * 64;
  const unsigned copy = (D + 63) / 64 * 64;
  const dims4 vo = dims_of(values), io = dims_of(index);
  if (!trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(values) ||
      !trisk::ops_int::storage_covers_dims(index) || !trisk::ops_int::storage_covers_dims(scratch) || vo[3] < written ||
      io[3] < written) {
    OPLOG_ERROR("%s: outputs of %u and %u entries, %u results written", kOp, vo[3], io[3], written);
    return kRefused;
  }
  // The working copy in whole groups of 64, then 128 candidates of 8 bytes.
  const uint64_t need = uint64_t{copy} + 128 * sizeof(Candidate) / 2;
  if (trisk::ops_int::count_of(dims_of(scratch)) < need) {
    OPLOG_ERROR("%s: the scratch holds %llu halfwords, %llu needed", kOp,
                static_cast<unsigned long long>(trisk::ops_int::count_of(dims_of(scratch))),
                static_cast<unsigned long long>(need));
    return kRefused;
  }
  auto* work = static_cast<uint16_t*>(scratch.raw_data());
  auto* cand = reinterpret_cast<Candidate*>(work + copy);
  // The last group comes from the row's end, zero-padded: nothing past the
  // row is read.
  vmemcpy_h(work, in.storage_word(), static_cast<int32_t>(D * 2));
  vmemset_h(work + D, 0, static_cast<int32_t>((copy - D) * 2));
  auto* dv = static_cast<uint16_t*>(values.raw_data());
  auto* di = static_cast<int32_t*>(index.raw_data());
  // Keys after the last one an earlier pass chose are those left.
  bool bounded = false;
  Candidate last{0, 0};
  for (unsigned pass = 0; pass < passes; ++pass) {
    unsigned n = 0;
    for (unsigned c = 0; c * 65536u < D; ++c) {
      const unsigned begin = c * 65536u, end = D - begin > 65536u ? begin + 65536u : D;
      alignas(128) uint32_t set[64];
      const unsigned real = best_of<true, false, 64>(work, begin, end, end - begin, set, [&](unsigned p) {
        return !bounded || ranks_before(last, Candidate{static_cast<int32_t>(p), work[p]});
      });
      // Only real keys become candidates: a chunk's fill keys would rank as
      // value 0 at 65,536 x chunk and push out the first chunk's zeros.
      for (unsigned j = 0; j < real; ++j)
        cand[n++] = Candidate{static_cast<int32_t>(begin + (set[j] & 0xFFFFu)), set[j] >> 16};
    }
    // At most 128 candidates: an insertion sort, greater value first, then
    // the greater position.
    for (unsigned i = 1; i < n; ++i) {
      const Candidate x = cand[i];
      unsigned j = i;
      while (j > 0 && ranks_before(x, cand[j - 1])) {
        cand[j] = cand[j - 1];
        --j;
      }
      cand[j] = x;
    }
    for (unsigned j = 0; j < 64; ++j) {
      const unsigned r = pass * 64 + j;
      // A row without 64 more elements ends its pass in fill results.
      dv[r] = j < n ? static_cast<uint16_t>(cand[j].value) : 0;
      di[r] = j < n ? cand[j].pos : 0;
    }
    if (n == 0) {
      bounded = true;
      last = Candidate{-1, 0};
    } else {
      bounded = true;
      last = cand[n < 64 ? n - 1 : 63];
    }
  }
  return 0;
}
