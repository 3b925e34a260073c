#pragma once
// Top-k along the last dimension: for every row (b, h, w) the k largest (or
// smallest) elements with their positions, in the order every top-k family
// follows. The key is (value, position); largest forms write the greatest key
// first, so values descend and among equal values the larger position comes
// first (and is the one kept). Smallest forms run the same machinery on a
// transformed value (float sign flipped, 255 - q, 65535 - q).
//
// The heap forms keep a bounded min-heap of k keys per row; the large-k steps
// (bucket, merge, pre- and post-process, index indirection) are the pieces a
// prepared graph chains for long 8-bit rows.
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <type_traits>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"

namespace trisk::topk_detail {

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

inline constexpr char kLogFile[] = "topk";
inline constexpr GraphStatus kNoBuffer = 22;
// Operands the ops cannot work on (beyond a missing heap buffer).
inline constexpr GraphStatus kRefused = -1;

inline GraphStatus no_buffer() {
  zeltodsp_log(0, "%s:1845::ERROR:Error: Did not proveded valid buffer pointer\n", kLogFile);
  return kNoBuffer;
}

// A pair key: the real value and the position within the row.
struct Pair {
  float value;
  int32_t pos;
};
static_assert(sizeof(Pair) == 8);

// Lexicographic on (value, position); a NaN compares neither way, so the
// positions decide.
inline bool greater(Pair a, Pair b) {
  if (a.value > b.value) return true;
  if (a.value < b.value) return false;
  return a.pos > b.pos;
}
inline bool greater(uint32_t a, uint32_t b) { return a > b; }

inline float flip_sign(float v) { return std::bit_cast<float>(std::bit_cast<uint32_t>(v) ^ 0x80000000u); }

// A min-heap of at most cap keys over caller storage (root at 0, children of
// i at 2i + 1 and 2i + 2): once full it holds the cap greatest keys offered.
template <class K>
struct BoundedHeap {
  K* a;
  unsigned cap;
  unsigned n = 0;

  // key goes in at the root and sinks below every smaller child.
  void sift_down(K key) {
    unsigned i = 0;
    for (;;) {
      const unsigned l = 2 * i + 1;
      if (l >= n) break;
      // The smaller child; between equal values the smaller position.
      const unsigned c = (l + 1 < n && greater(a[l], a[l + 1])) ? l + 1 : l;
      if (!greater(key, a[c])) break;
      a[i] = a[c];
      i = c;
    }
    a[i] = key;
  }
  void insert(K key) {
    if (n < cap) {
      unsigned i = n++;
      while (i > 0) {
        const unsigned p = (i - 1) / 2;
        if (!greater(a[p], key)) break;
        a[i] = a[p];
        i = p;
      }
      a[i] = key;
      return;
    }
    if (greater(a[0], key)) return;
    sift_down(key);
  }
  // The least key; an empty heap gives key 0.
  K remove() {
    if (n == 0) return K{};
    const K top = a[0];
    --n;
    if (n > 0) sift_down(a[n]);
    return top;
  }
};

// k: the first element of the k input; false when it has none.
inline bool read_k(Int32Tensor const& k_t, int32_t* k) {
  if (!trisk::ops_int::holds_depth(k_t, 1)) {
    OPLOG_ERROR("TopK: the k input holds no element");
    return false;
  }
  *k = *static_cast<int32_t const*>(k_t.storage_word());
  return true;
}

// An output addressed with its own dims must have every input row and k
// entries in each; the row model rejects inputs above rank 4.
inline bool output_fits(Tensor const& out, dims4 const& in, unsigned k, char const* what) {
  const dims4 o = dims_of(out);
  if (o[0] < in[0] || o[1] < in[1] || o[2] < in[2] || o[3] < k) {
    OPLOG_ERROR("TopK: the %s output %ux%ux%ux%u cannot hold %u entries for each of %ux%ux%u rows", what, o[0], o[1],
                o[2], o[3], k, in[0], in[1], in[2]);
    return false;
  }
  if (!trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("TopK: the %s output has no storage for its elements", what);
    return false;
  }
  return true;
}

// What every heap form checks before it writes: k (status 22 below 1, as
// for a missing heap), the input's rank and storage, both outputs, and the
// row length against the key's position field. Fills e with the input's
// extents and k.
inline GraphStatus check_heap_operands(Tensor const& values, Int32Tensor const& index, Tensor const& in,
                                       Int32Tensor const& k_t, uint64_t position_limit, dims4* e, unsigned* k) {
  int32_t kk = 0;
  if (!read_k(k_t, &kk)) return kRefused;
  // k < 1 would leave no heap at all: the missing-buffer status.
  if (kk < 1) return no_buffer();
  if (in.rank() > 4) {
    OPLOG_ERROR("TopK of a rank-%u tensor: at most 4 dimensions", in.rank());
    return kRefused;
  }
  *e = dims_of(in);
  *k = static_cast<unsigned>(kk);
  if (!trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("TopK: the input has no storage for its elements");
    return kRefused;
  }
  if (!output_fits(values, *e, *k, "values") || !output_fits(index, *e, *k, "index")) return kRefused;
  if ((*e)[3] > position_limit) {
    OPLOG_ERROR("TopK: rows of %u elements exceed the %llu positions of the key", (*e)[3],
                static_cast<unsigned long long>(position_limit));
    return kRefused;
  }
  return 0;
}

inline unsigned flat_offset(dims4 const& o, unsigned b, unsigned h, unsigned w, unsigned j) {
  return ((b * o[1] + h) * o[2] + w) * o[3] + j;
}

template <class T>
inline constexpr bool is_crouton_v = std::is_same_v<typename T::storage_type, void**>;

// The pair-key rows: read(b, h, w, d) gives the real value, write(b, h, w, j,
// value) stores a result value. The same pair array serves every row.
template <bool Largest, class Read, class Write>
void pair_rows(dims4 const& e, unsigned k, Pair* storage, Int32Tensor& index, Read&& read, Write&& write) {
  const dims4 io = dims_of(index);
  auto* idx = static_cast<int32_t*>(index.raw_data());
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        BoundedHeap<Pair> heap{storage, k};
        for (unsigned d = 0; d < e[3]; ++d) {
          const float v = read(b, h, w, d);
          heap.insert(Pair{Largest ? v : flip_sign(v), static_cast<int32_t>(d)});
        }
        for (unsigned i = 0; i < k; ++i) {
          const Pair p = heap.remove();
          const unsigned j = k - 1 - i;
          write(b, h, w, j, Largest ? p.value : flip_sign(p.value));
          idx[flat_offset(io, b, h, w, j)] = p.pos;
        }
      }
}

// Through the element interfaces of any tensor, both sides.
template <bool Largest>
void generic_rows(Tensor& values, Int32Tensor& index, Tensor const& in, dims4 const& e, unsigned k, Pair* storage) {
  pair_rows<Largest>(
      e, k, storage, index,
      [&](unsigned b, unsigned h, unsigned w, unsigned d) {
        InterfaceRef r;
        void const* p = trisk::ops_int::element_at(in, b, h, w, d, &r);
        return r.read_float(p);
      },
      [&](unsigned b, unsigned h, unsigned w, unsigned j, float v) {
        InterfaceRef r;
        void* p = trisk::ops_int::element_at(values, b, h, w, j, &r);
        r.write_float(p, v);
      });
}

// The packed-key rows of 8- and 16-bit codes: key = code << shift | d, the
// heap in the row's first k entries of the index output.
template <bool Largest, class T>
void packed_rows(T& values, Int32Tensor& index, T const& in, dims4 const& e, unsigned k) {
  constexpr unsigned shift = T::element_size == 1 ? 24 : 16;
  constexpr uint32_t top = T::element_size == 1 ? 0xFFu : 0xFFFFu;
  constexpr uint32_t low = (uint32_t{1} << shift) - 1;
  using E = typename T::element_type;
  const dims4 io = dims_of(index), vo = dims_of(values);
  auto* idx = static_cast<int32_t*>(index.raw_data());
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        int32_t* row = idx + flat_offset(io, b, h, w, 0);
        BoundedHeap<uint32_t> heap{reinterpret_cast<uint32_t*>(row), k};
        if constexpr (is_crouton_v<T>) {
          long c[4] = {long(b), long(h), long(w), 0};
          for (unsigned d = 0; d < e[3]; ++d) {
            c[3] = long(d);
            const uint32_t q = *in.element_ptr(4, c);
            heap.insert(((Largest ? q : top - q) << shift) | d);
          }
        } else {
          E const* src = static_cast<E const*>(in.storage_word()) + flat_offset(e, b, h, w, 0);
          for (unsigned d = 0; d < e[3]; ++d) {
            const uint32_t q = src[d];
            heap.insert(((Largest ? q : top - q) << shift) | d);
          }
        }
        // Written from the back: entry j lies past what is left of the heap.
        for (unsigned i = 0; i < k; ++i) {
          const uint32_t key = heap.remove();
          const unsigned j = k - 1 - i;
          const uint32_t q = key >> shift;
          const E code = static_cast<E>(Largest ? q : top - q);
          if constexpr (is_crouton_v<T>) {
            long c[4] = {long(b), long(h), long(w), long(j)};
            *values.element_ptr(4, c) = code;
          } else {
            static_cast<E*>(values.raw_data())[flat_offset(vo, b, h, w, j)] = code;
          }
          row[j] = static_cast<int32_t>(key & low);
        }
      }
}

// The packed-key forms: the rows after the checks, positions below 2^shift.
template <bool Largest, class T>
GraphStatus packed_heap(T& values, Int32Tensor& index, T const& in, Int32Tensor const& k_t) {
  constexpr uint64_t positions = uint64_t{1} << (T::element_size == 1 ? 24 : 16);
  dims4 e;
  unsigned k = 0;
  if (GraphStatus s = check_heap_operands(values, index, in, k_t, positions, &e, &k); s != 0) return s;
  packed_rows<Largest>(values, index, in, e, k);
  return 0;
}

}  // namespace trisk::topk_detail

// The reference: any tensor types through their element interfaces; the k
// pairs are allocated for the execution.
template <bool Largest, class T>
GraphStatus topk_heap_impl(T& values, Int32Tensor& index, T const& in, Int32Tensor const& k_t) {
  using namespace trisk::topk_detail;
  dims4 e;
  unsigned k = 0;
  if (GraphStatus s = check_heap_operands(values, index, in, k_t, uint64_t{1} << 31, &e, &k); s != 0) return s;
  if (trisk::ops_int::count_of({e[0], e[1], e[2], 1}) == 0) return 0;
  // A failed allocation is reported as the missing buffer it is.
  Pair* pairs = new (std::nothrow) Pair[k];
  if (pairs == nullptr) return no_buffer();
  generic_rows<Largest>(values, index, in, e, k, pairs);
  delete[] pairs;
  return 0;
}

// As the reference, the pair array in the third output (at least 2k words).
// The 8-bit instance reads codes, keys their real values, and requantizes
// each result to the values output: fma by its inverse step, ties to even.
template <bool Largest, class T>
GraphStatus topk_heap_dummy_output_impl(T& values, Int32Tensor& index, Int32Tensor& heap, T const& in,
                                        Int32Tensor const& k_t) {
  using namespace trisk::topk_detail;
  dims4 e;
  unsigned k = 0;
  if (GraphStatus s = check_heap_operands(values, index, in, k_t, uint64_t{1} << 31, &e, &k); s != 0) return s;
  // The heap output must hold the k pairs.
  if (heap.raw_data() == nullptr || !trisk::ops_int::storage_covers_dims(heap) ||
      heap.total_storage_elements() / 2 < k || trisk::ops_int::count_of(dims_of(heap)) / 2 < k)
    return no_buffer();
  Pair* pairs = static_cast<Pair*>(heap.raw_data());
  if constexpr (std::is_same_v<T, Tensor>) {
    generic_rows<Largest>(values, index, in, e, k, pairs);
  } else {
    auto const* src = static_cast<uint8_t const*>(in.storage_word());
    auto* dst = static_cast<uint8_t*>(values.raw_data());
    const dims4 vo = dims_of(values);
    const float step = in.interface_scale();
    const int32_t off = in.interface_offset();
    const float inv = values.interface_scale_recip();
    const float off_out = static_cast<float>(values.interface_offset());
    pair_rows<Largest>(
        e, k, pairs, index,
        [&](unsigned b, unsigned h, unsigned w, unsigned d) {
          return step * static_cast<float>(static_cast<int32_t>(src[flat_offset(e, b, h, w, d)]) - off);
        },
        [&](unsigned b, unsigned h, unsigned w, unsigned j, float v) {
          dst[flat_offset(vo, b, h, w, j)] = trisk::ops_int::quantize_code<uint8_t>(v, inv, off_out);
        });
  }
  return 0;
}

// Unsigned 8-bit codes: key q * 2^24 + d, the heap in the index output.
template <bool Largest, class T, class I>
GraphStatus topk_heap_qu8_impl(T& values, I& index, T const& in, Int32Tensor const& k_t) {
  return trisk::topk_detail::packed_heap<Largest>(values, index, in, k_t);
}

// Unsigned 16-bit codes, flat or crouton: key q * 2^16 + d.
template <bool Largest, class T>
GraphStatus topk_heap_qu16_impl(T& values, Int32Tensor& index, T const& in, Int32Tensor const& k_t) {
  return trisk::topk_detail::packed_heap<Largest>(values, index, in, k_t);
}

// ---- The large-k steps over 8-bit lists and Int32 positions. ----

namespace trisk::topk_detail {

// The first n elements of a flat tensor's data, or a refusal when its last
// dim (the list length) or its storage is shorter.
template <class T>
bool list_holds(T const& t, uint64_t n, char const* op, char const* what) {
  const dims4 d = dims_of(t);
  if (d[3] >= n && trisk::ops_int::storage_covers_dims(t) && (n == 0 || t.storage_word() != nullptr)) return true;
  OPLOG_ERROR("%s: %s holds %u entries, %llu needed", op, what, d[3], static_cast<unsigned long long>(n));
  return false;
}

}  // namespace trisk::topk_detail

// Counting selection of one row (the input's last dim): 256 buckets of k
// positions in the scratch output, filled from the row's end, so each holds
// the k highest positions of its value, highest first.
template <bool Largest, class TV, class TP, class TS>
GraphStatus topk_bucket_impl(TV& values, TP& positions, TS& scratch, TV const& in, Int32Tensor const& k_t) {
  using namespace trisk::topk_detail;
  constexpr char kOp[] = "TopK.bucket";
  int32_t kk = 0;
  if (!read_k(k_t, &kk)) return kRefused;
  if (kk < 1) {
    OPLOG_ERROR("%s: k is %d", kOp, static_cast<int>(kk));
    return kRefused;
  }
  const unsigned k = static_cast<unsigned>(kk);
  const unsigned D = dims_of(in)[3];
  if (!list_holds(in, D, kOp, "the input") || !list_holds(values, k, kOp, "the values output") ||
      !list_holds(positions, k, kOp, "the positions output"))
    return kRefused;
  if (!trisk::ops_int::storage_covers_dims(scratch) || trisk::ops_int::count_of(dims_of(scratch)) < uint64_t{256} * k) {
    OPLOG_ERROR("%s: the scratch output holds fewer than 256 x %u entries", kOp, k);
    return kRefused;
  }
  auto const* src = static_cast<uint8_t const*>(in.storage_word());
  auto* out_v = static_cast<uint8_t*>(values.raw_data());
  auto* out_p = static_cast<int32_t*>(positions.raw_data());
  auto* bucket = static_cast<int32_t*>(scratch.raw_data());
  uint32_t counter[256] = {};
  uint32_t cursor[256] = {};
  for (unsigned d = D; d-- > 0;) {
    const unsigned q = src[d];
    if (counter[q] < k) bucket[q * k + counter[q]++] = static_cast<int32_t>(d);
  }
  unsigned s = Largest ? 255 : 0;
  for (unsigned r = 0; r < k; ++r) {
    // The scan wraps modulo 256; a row shorter than k runs out of buckets:
    // after 256 empty ones the rest of the results are value 0 (255 for
    // smallest) at position 0, where the scan alone would never end.
    unsigned empty = 0;
    while (counter[s] == 0 && empty < 256) {
      s = (Largest ? s - 1 : s + 1) & 255u;
      ++empty;
    }
    if (counter[s] == 0) {
      for (; r < k; ++r) {
        out_v[r] = Largest ? 0 : 255;
        out_p[r] = 0;
      }
      break;
    }
    out_v[r] = static_cast<uint8_t>(s);
    out_p[r] = bucket[s * k + cursor[s]++];
    --counter[s];
  }
  return 0;
}

// Four sorted segment lists into one of N (values 0's last dim): the best
// head wins, a higher list on equal heads; positions + S x list number.
template <bool Largest, class TV, class TP, class TS, class TL>
GraphStatus topk_merge_impl(TV& values, TP& positions, TS const& S_t, TV const& v0, TL const& p0, TV const& v1,
                            TL const& p1, TV const& v2, TL const& p2, TV const& v3, TL const& p3) {
  using namespace trisk::topk_detail;
  constexpr char kOp[] = "TopK_merge";
  const unsigned N = dims_of(v0)[3];
  TV const* vs[4] = {&v0, &v1, &v2, &v3};
  TL const* ps[4] = {&p0, &p1, &p2, &p3};
  if (!list_holds(values, N, kOp, "the values output") || !list_holds(positions, N, kOp, "the positions output"))
    return kRefused;
  for (unsigned l = 0; l < 4; ++l)
    if (!list_holds(*vs[l], N, kOp, "a values list") || !list_holds(*ps[l], N, kOp, "a positions list"))
      return kRefused;
  if (!trisk::ops_int::holds_depth(S_t, 1)) {
    OPLOG_ERROR("%s: the segment length input holds no element", kOp);
    return kRefused;
  }
  if (N == 0) return 0;
  const uint32_t S = *static_cast<uint32_t const*>(S_t.storage_word());
  uint8_t const* v[4];
  int32_t const* p[4];
  for (unsigned l = 0; l < 4; ++l) {
    v[l] = static_cast<uint8_t const*>(vs[l]->storage_word());
    p[l] = static_cast<int32_t const*>(ps[l]->storage_word());
  }
  auto* out_v = static_cast<uint8_t*>(values.raw_data());
  auto* out_p = static_cast<int32_t*>(positions.raw_data());
  unsigned cur[4] = {0, 0, 0, 0};
  unsigned head[4] = {v[0][0], v[1][0], v[2][0], v[3][0]};
  for (unsigned r = 0; r < N; ++r) {
    unsigned best = 3;
    for (unsigned l = 3; l-- > 0;)
      if (Largest ? head[l] > head[best] : head[l] < head[best]) best = l;
    out_v[r] = static_cast<uint8_t>(head[best]);
    // Positions of segment l lie l x S further into the row (wrapping as
    // 32-bit words do).
    out_p[r] = static_cast<int32_t>(static_cast<uint32_t>(p[best][cur[best]]) + S * best);
    if (r + 1 < N) head[best] = v[best][++cur[best]];
  }
  return 0;
}

// Every row: its first n entries (n = the entries that are not -1) kept, the
// rest set to 0.
template <class T>
GraphStatus topk_preprocess_nonzero_duplicate(T& out, T const& in) {
  using namespace trisk::topk_detail;
  const dims4 e = dims_of(in), o = dims_of(out);
  if (!trisk::ops_int::covers(o, e) || !trisk::ops_int::storage_covers_dims(out) ||
      !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("TopK_preprocess_duplicate: output %ux%ux%ux%u cannot hold the input's %ux%ux%ux%u", o[0], o[1], o[2],
                o[3], e[0], e[1], e[2], e[3]);
    return kRefused;
  }
  auto const* src = static_cast<int32_t const*>(in.storage_word());
  auto* dst = static_cast<int32_t*>(out.raw_data());
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        int32_t const* row = src + flat_offset(e, b, h, w, 0);
        int32_t* to = dst + flat_offset(o, b, h, w, 0);
        unsigned n = 0;
        for (unsigned d = 0; d < e[3]; ++d) n += row[d] != -1 ? 1 : 0;
        vmemcpy_h(to, row, static_cast<int32_t>(n * 4));
        vmemset_h(to + n, 0, static_cast<int32_t>((e[3] - n) * 4));
      }
  return 0;
}

// One row of D = V's last dim: R when V's last value is not 0; else R up to
// V's first 0, and for the zero-valued rest the positions from the end of
// A's valid (not -1) entries, last one first.
template <class TI, class TV>
GraphStatus topk_largek_postprocess(TI& out, TI const& A, TV const& V, TI const& R) {
  using namespace trisk::topk_detail;
  constexpr char kOp[] = "TopK_postprocess";
  const unsigned D = dims_of(V)[3];
  const unsigned LA = dims_of(A)[3];
  if (!list_holds(V, D, kOp, "V") || !list_holds(R, D, kOp, "R") || !list_holds(out, D, kOp, "the output") ||
      !list_holds(A, LA, kOp, "A"))
    return kRefused;
  if (D == 0) return 0;
  auto const* v = static_cast<uint8_t const*>(V.storage_word());
  auto const* r = static_cast<int32_t const*>(R.storage_word());
  auto* o = static_cast<int32_t*>(out.raw_data());
  if (v[D - 1] != 0) {
    vmemcpy_h(o, r, static_cast<int32_t>(D * 4));
    return 0;
  }
  unsigned z = 0;
  while (v[z] != 0) ++z;
  auto const* a = static_cast<int32_t const*>(A.storage_word());
  unsigned n = 0;
  for (unsigned i = 0; i < LA; ++i) n += a[i] != -1 ? 1 : 0;
  // Fewer valid entries than zero-valued results would read before A.
  if (n < D - z) {
    OPLOG_ERROR("%s: %u zero-valued results but A holds %u valid positions", kOp, D - z, n);
    return kRefused;
  }
  vmemcpy_h(o, r, static_cast<int32_t>(z * 4));
  for (unsigned i = 0; i < D - z; ++i) o[z + i] = a[n - 1 - i];
  return 0;
}

// output[i] = T[P[i]]: with PerRow 0 one row (P's last dim) over flat arrays;
// with PerRow 1 every row of P into the same row of T, each tensor addressed
// with its own dims. Positions outside T's row are refused before anything
// is written.
template <class T, int PerRow>
GraphStatus indices_indirection(T& out, T const& P, T const& table) {
  using namespace trisk::topk_detail;
  constexpr char kOp[] = "TopK_indices_indirection";
  const dims4 pe = dims_of(P), oe = dims_of(out), te = dims_of(table);
  auto const* p = static_cast<int32_t const*>(P.storage_word());
  auto const* t = static_cast<int32_t const*>(table.storage_word());
  auto* o = static_cast<int32_t*>(out.raw_data());
  if (!trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(P) ||
      !trisk::ops_int::storage_covers_dims(table)) {
    OPLOG_ERROR("%s: a tensor has no storage for its elements", kOp);
    return kRefused;
  }
  auto out_of_row = [&](int32_t x, uint64_t row) {
    OPLOG_ERROR("%s: position %d outside the table's row of %llu", kOp, static_cast<int>(x),
                static_cast<unsigned long long>(row));
    return kRefused;
  };
  if constexpr (PerRow == 0) {
    const unsigned L = pe[3];
    const uint64_t row = trisk::ops_int::count_of(te);
    if (!list_holds(out, L, kOp, "the output") || trisk::ops_int::count_of(pe) < L) return kRefused;
    for (unsigned i = 0; i < L; ++i)
      if (p[i] < 0 || static_cast<uint64_t>(p[i]) >= row) return out_of_row(p[i], row);
    for (unsigned i = 0; i < L; ++i) o[i] = t[p[i]];
  } else {
    if (!trisk::ops_int::covers(oe, pe) || te[0] < pe[0] || te[1] < pe[1] || te[2] < pe[2]) {
      OPLOG_ERROR("%s: output %ux%ux%ux%u or table %ux%ux%ux%u cannot hold the rows of %ux%ux%ux%u", kOp, oe[0], oe[1],
                  oe[2], oe[3], te[0], te[1], te[2], te[3], pe[0], pe[1], pe[2], pe[3]);
      return kRefused;
    }
    for (uint64_t i = 0, n = trisk::ops_int::count_of(pe); i < n; ++i)
      if (p[i] < 0 || static_cast<uint64_t>(p[i]) >= te[3]) return out_of_row(p[i], te[3]);
    trisk::ops_int::for_each_element(pe, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      o[flat_offset(oe, b, h, w, d)] =
          t[flat_offset(te, b, h, w, static_cast<unsigned>(p[flat_offset(pe, b, h, w, d)]))];
    });
  }
  return 0;
}
