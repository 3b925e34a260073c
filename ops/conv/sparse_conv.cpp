// Point-cloud convolution: coordinate keys, the input and output site hash
// tables and the Bloom filter over a table.
#include "ops/conv/sparse_conv.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/conv/conv_ref.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "sparse_conv";

using trisk::ops_int::dims_of;
using trisk::sparse::Widths;
using I32 = Int32Tensor;

// The dimension of a tensor counted from its last (rank - 4 + i for i < 4);
// a missing one counts as 1.
uint32_t tail_dim(Tensor const& t, unsigned i) {
  const unsigned r = t.rank();
  if (r + i < 4) return 1;
  return t.dim(r + i - 4);
}

uint32_t dim_or_one(Tensor const& t, unsigned i) { return i < t.rank() ? t.dim(i) : 1; }

// Flat Int32 storage of at least n elements.
bool holds(Tensor const& t, uint64_t n) {
  return n == 0 || (trisk::ops_int::count_of(dims_of(t)) >= n && trisk::ops_int::storage_covers_dims(t));
}

int32_t* words(Tensor& t) { return static_cast<int32_t*>(t.raw_data()); }
int32_t const* words(Tensor const& t) { return static_cast<int32_t const*>(const_cast<Tensor&>(t).raw_data()); }

bool power_of_two(uint32_t s) { return s != 0 && (s & (s - 1)) == 0; }

}  // namespace

GraphStatus squash_coords_sarn(Int32Tensor& keys, Int32Tensor const& records, TensorSclrDT<DType::Int32> const&,
                               Tensor const& shape) {
  const uint32_t N = dims_of(keys)[3];
  if (!holds(keys, N) || !holds(records, uint64_t{4} * N)) {
    OPLOG_ERROR("%u keys: key output or the records too short", N);
    return 255;
  }
  const Widths w{trisk::sparse::width(tail_dim(shape, 0)), trisk::sparse::width(tail_dim(shape, 1)),
                 trisk::sparse::width(tail_dim(shape, 2))};
  int32_t const* r = words(records);
  int32_t* k = words(keys);
  for (uint32_t i = 0; i < N; ++i) {
    const int32_t z = r[4 * i + 1], y = r[4 * i + 2], x = r[4 * i + 3];
    k[i] = z == -1 || y == -1 || x == -1 ? -1
                                        : static_cast<int32_t>(trisk::sparse::key3(w, uint32_t(z), uint32_t(y), uint32_t(x)));
  }
  return 0;
}

GraphStatus squash_coords_sarn_2d(Int32Tensor& keys, Int32Tensor const& records, TensorSclrDT<DType::Int32> const&,
                                  Tensor const& shape, TensorSclrDT<DType::Int32> const& layout) {
  const uint32_t b = tail_dim(shape, 0), Y = tail_dim(shape, 1), X = tail_dim(shape, 2), c = tail_dim(shape, 3);
  if (zeltodsp_log_level() > 10)
    ZLOG_DEBUG(kLogFile, "%s:837:SparseConv:SquashCoords2D Sarn: Getting dense_shape: b: %u, y: %u, x: %u, c: %u\n", b,
               Y, X, c);
  const uint32_t N = dims_of(keys)[3];
  if (!holds(keys, N) || !holds(records, uint64_t{4} * N)) {
    OPLOG_ERROR("%u keys: key output or the records too short", N);
    return 255;
  }
  const int32_t flag = trisk::conv_ref::truncated(static_cast<float>(layout.value()));
  const uint32_t wy = trisk::sparse::width(Y), wx = trisk::sparse::width(X);
  int32_t const* r = words(records);
  int32_t* k = words(keys);
  for (uint32_t i = 0; i < N; ++i) {
    int32_t const* rec = r + 4 * i;
    const int32_t u = flag == 0 ? rec[1] : rec[3], y = flag == 0 ? rec[2] : rec[1], x = flag == 0 ? rec[3] : rec[2];
    k[i] = y == -1 || x == -1 || u != -1
               ? -1
               : static_cast<int32_t>(trisk::sparse::shl(uint32_t(y) & trisk::sparse::mask(wy), wx) |
                                      (uint32_t(x) & trisk::sparse::mask(wx)));
  }
  return 0;
}

// Keys are read as the integers they are.
template <class TRecords, class TKeys>
GraphStatus restore_coords(TRecords& records, TKeys const& keys, Tensor const& shape) {
  const auto o = dims_of(records);
  const uint32_t N = o[2], row = o[3];
  if (N == 0) return 0;
  if (row < 4 || !holds(records, uint64_t{N} * row) || !holds(keys, N)) {
    OPLOG_ERROR("%u rows of %u integers: records or keys too short", N, row);
    return 255;
  }
  const Widths w{trisk::sparse::width(tail_dim(shape, 0)), trisk::sparse::width(tail_dim(shape, 1)),
                 trisk::sparse::width(tail_dim(shape, 2))};
  int32_t const* k = words(keys);
  int32_t* r = words(records);
  for (uint32_t i = 0; i < N; ++i) {
    int32_t* dst = r + uint64_t{i} * row;
    if (k[i] == -1) {
      dst[0] = dst[1] = dst[2] = dst[3] = -1;
      continue;
    }
    uint32_t z, y, x;
    trisk::sparse::unpack3(w, uint32_t(k[i]), z, y, x);
    dst[0] = 0;
    dst[1] = int32_t(z);
    dst[2] = int32_t(y);
    dst[3] = int32_t(x);
  }
  return 0;
}

GraphStatus gen_cloud_hash_table_sarn(Int32Tensor_TCM& table, Int32Tensor& max_probe, Int32Tensor_TCM&,
                                      Int32Tensor const& keys, TensorSclrDT<DType::Int32> const& count) {
  const uint32_t S = dims_of(table)[3];
  const float nf = static_cast<float>(count.value());
  const uint32_t N = nf > 0.0f ? (nf >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(nf)) : 0u;
  if (!power_of_two(S) || !holds(table, S) || !holds(max_probe, 1) || !holds(keys, N)) {
    OPLOG_ERROR("hash table of %u slots (a power of two) for %u keys, or an operand too short", S, N);
    return 255;
  }
  int32_t const* k = words(keys);
  uint64_t valid = 0;
  for (uint32_t i = 0; i < N; ++i) valid += k[i] != -1;
  if (valid >= S) {
    OPLOG_ERROR("hash table of %u slots cannot take %llu keys", S, static_cast<unsigned long long>(valid));
    return 255;
  }
  int32_t* t = words(table);
  std::memset(t, 0xFF, size_t{S} * 4);
  const uint32_t l = trisk::sparse::log2_of(S), bound = S * 4;
  uint32_t max_rounds = 0;
  for (uint32_t g0 = 0; g0 < N; g0 += 32) {
    const uint32_t n = std::min<uint32_t>(32, N - g0);
    uint32_t slot[32], step[32];
    bool ok[32], placed[32];
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t key = uint32_t(k[g0 + i]);
      ok[i] = k[g0 + i] != -1;
      slot[i] = trisk::sparse::home(key, l);
      step[i] = slot[i] | 1u;
      placed[i] = false;
    }
    uint32_t rounds = 0;
    for (;;) {
      ++rounds;
      bool all = true;
      for (uint32_t i = 0; i < n; ++i) {
        if (!ok[i]) continue;
        bool blocked = false;
        for (uint32_t j = 0; j < i && !blocked; ++j) blocked = ok[j] && slot[j] == slot[i];
        if (!blocked && (t[slot[i]] == -1 || placed[i])) {
          placed[i] = true;
        } else {
          placed[i] = false;
        }
      }
      for (uint32_t i = 0; i < n; ++i) {
        if (!ok[i] || placed[i]) continue;
        all = false;
        slot[i] = (slot[i] + step[i]) & (S - 1);
      }
      if (all || rounds >= bound) break;
    }
    for (uint32_t i = 0; i < n; ++i)
      if (ok[i] && placed[i]) t[slot[i]] = k[g0 + i];
    max_rounds = std::max(max_rounds, rounds);
  }
  words(max_probe)[0] = static_cast<int32_t>(max_rounds);
  return 0;
}

namespace {

struct Axis {
  int64_t k, s, p, d;
  uint32_t out;
};

// The output sites the input keys reach, each inserted once.
GraphStatus output_sites(Int32Tensor_TCM& table, Tensor& max_probe, Tensor const& keys, Tensor const& in_shape,
                         Tensor const& kernel, Tensor const& stride, Tensor const& padding, Tensor const& dilation,
                         Tensor const& out_shape, bool three) {
  using trisk::conv_ref::channel_value;
  using trisk::conv_ref::truncated;
  const uint32_t S = dims_of(table)[3];
  const uint32_t N = dims_of(keys)[3];
  const unsigned na = three ? 3 : 2;
  if (!power_of_two(S) || !holds(table, S) || !holds(max_probe, 1) || !holds(keys, N) ||
      !trisk::ops_int::holds_depth(stride, na) || !trisk::ops_int::holds_depth(dilation, na) ||
      !(trisk::ops_int::dims_of(padding)[2] >= na || (padding.get_tensor_info() & 0xF0000000u) == trisk::kTensorKindScalar) ||
      !trisk::ops_int::holds_elements(padding)) {
    OPLOG_ERROR("hash table of %u slots (a power of two), %u keys, or a parameter tensor too short", S, N);
    return 255;
  }
  Axis ax[3];
  for (unsigned a = 0; a < na; ++a) {
    ax[a] = {dim_or_one(kernel, a), truncated(channel_value(stride, a)),
             truncated(trisk::conv_ref::real_at(padding, 0, 0, a, 0)), truncated(channel_value(dilation, a)),
             dim_or_one(out_shape, a + 1)};
    if (ax[a].s == 0) {
      OPLOG_ERROR("stride 0 on axis %u", a);
      return 255;
    }
  }
  // Built aside: a table found full is refused with the output as it was.
  std::vector<int32_t> work(S, -1);
  int32_t* t = work.data();
  int32_t* probe = words(max_probe);
  if (N == 0) {
    std::memcpy(words(table), t, size_t{S} * 4);
    probe[0] = 0;
    return 0;
  }
  Widths wi{}, wo{};
  if (three) {
    wi = {trisk::sparse::width(dim_or_one(in_shape, 1)), trisk::sparse::width(dim_or_one(in_shape, 2)),
          trisk::sparse::width(dim_or_one(in_shape, 3))};
    wo = {trisk::sparse::width(dim_or_one(out_shape, 1)), trisk::sparse::width(dim_or_one(out_shape, 2)),
          trisk::sparse::width(dim_or_one(out_shape, 3))};
  } else {
    wi = {0, trisk::sparse::width(dim_or_one(in_shape, 1)), trisk::sparse::width(dim_or_one(in_shape, 2))};
    wo = {0, trisk::sparse::width(dim_or_one(out_shape, 1)), trisk::sparse::width(dim_or_one(out_shape, 2))};
  }
  // 2-D: axes y and x only; the z axis is a single tap at 0.
  Axis a3[3];
  if (three) {
    a3[0] = ax[0], a3[1] = ax[1], a3[2] = ax[2];
  } else {
    a3[0] = {1, 1, 0, 0, 1};
    a3[1] = ax[0];
    a3[2] = ax[1];
  }
  const uint32_t l = trisk::sparse::log2_of(S);
  uint32_t max_steps = 0;
  auto reach = [](Axis const& x, int64_t c, int64_t tap, int64_t& o) {
    const int64_t v = c - tap * x.d + x.p;
    o = v / x.s;
    return o * x.s == v && o >= 0 && o < int64_t{x.out};
  };
  int32_t const* k = words(keys);
  for (uint32_t i = 0; i < N; ++i) {
    if (three && k[i] == -1) continue;
    uint32_t c[3];
    trisk::sparse::unpack3(wi, uint32_t(k[i]), c[0], c[1], c[2]);
    if (!three) c[0] = 0;
    for (int64_t ta = 0; ta < a3[0].k; ++ta) {
      int64_t oz = 0;
      if (three && !reach(a3[0], c[0], ta, oz)) continue;
      for (int64_t tb = 0; tb < a3[1].k; ++tb) {
        int64_t oy;
        if (!reach(a3[1], c[1], tb, oy)) continue;
        for (int64_t tc = 0; tc < a3[2].k; ++tc) {
          int64_t ox;
          if (!reach(a3[2], c[2], tc, ox)) continue;
          const uint32_t key = trisk::sparse::key3(wo, uint32_t(oz), uint32_t(oy), uint32_t(ox));
          // Look it up within the probe count reached so far.
          uint32_t s = trisk::sparse::home(key, l);
          const uint32_t st = s | 1u;
          bool found = false;
          for (uint32_t n = 0;; ++n) {
            if (uint32_t(t[s]) == key) {
              found = true;
              break;
            }
            if (t[s] == -1 || n >= max_steps) break;
            s = (s + st) & (S - 1);
          }
          if (found) continue;
          if (!three && zeltodsp_log_level() > 10)
            ZLOG_DEBUG(kLogFile,
                       "%s:1275:SparseConv:GenHashTable: Adding out hash location once, key is at (z,y,x)=(%d,%d,%d)\n",
                       -1, int(oy), int(ox));
          s = trisk::sparse::home(key, l);
          uint32_t n = 0;
          while (t[s] != -1 && n < S) {
            s = (s + st) & (S - 1);
            ++n;
          }
          if (t[s] != -1) {
            OPLOG_ERROR("hash table of %u slots is full", S);
            return 255;
          }
          t[s] = static_cast<int32_t>(key);
          max_steps = std::max(max_steps, n);
        }
      }
    }
  }
  std::memcpy(words(table), t, size_t{S} * 4);
  probe[0] = static_cast<int32_t>(max_steps);
  return 0;
}

}  // namespace

template <class T>
GraphStatus gen_hash_table(Int32Tensor_TCM& table, T& max_probe, Int32Tensor_TCM&, Int32Tensor_TCM const& keys,
                           Tensor const& in_shape, Tensor const& kernel, Tensor const& stride, Tensor const& padding,
                           Tensor const& dilation, Tensor const& out_shape) {
  return output_sites(table, max_probe, keys, in_shape, kernel, stride, padding, dilation, out_shape, true);
}

template <class T>
GraphStatus gen_hash_table_2d(Int32Tensor_TCM& table, T& max_probe, Int32Tensor_TCM&, Int32Tensor_TCM const& keys,
                              Tensor const& in_shape, Tensor const& kernel, Tensor const& stride,
                              Tensor const& padding, Tensor const& dilation, Tensor const& out_shape) {
  return output_sites(table, max_probe, keys, in_shape, kernel, stride, padding, dilation, out_shape, false);
}

template <class T>
GraphStatus gen_bloom_filter(Int32Tensor_TCM& bloom, T const& table) {
  const uint64_t elems = bloom.total_storage_elements();
  const uint64_t M = 16 * elems;
  const uint32_t S = dims_of(table)[3];
  if (M == 0 || M > 0x80000000u || !power_of_two(uint32_t(M)) || !trisk::ops_int::storage_covers_dims(bloom) ||
      !holds(table, S)) {
    OPLOG_ERROR("Bloom filter of %llu bits (a power of two) or a table of %u slots too short",
                static_cast<unsigned long long>(M), S);
    return 255;
  }
  const uint32_t l = trisk::sparse::log2_of(uint32_t(M));
  auto* w = reinterpret_cast<uint32_t*>(bloom.raw_data());
  uint32_t* bits = w + M / 32;
  int32_t const* t = words(table);
  for (uint32_t i = 0; i < S; ++i) {
    if (t[i] == -1) continue;
    const uint32_t k = uint32_t(t[i]);
    w[0] |= 1u;
    const uint32_t a = trisk::sparse::bloom1(k, l), b = trisk::sparse::bloom2(k, l);
    bits[a / 32] |= 1u << (a % 32);
    bits[b / 32] |= 1u << (b % 32);
  }
  return 0;
}


// ---- neighbour offsets ----

namespace {

// Reads an integer through single precision, truncated toward zero.
int32_t via_float(int32_t v) { return trisk::conv_ref::truncated(static_cast<float>(v)); }

struct OffsetGeometry {
  unsigned na;           // 3 or 2 axes
  int64_t k[3], s[3], p[3], d[3], shift[3];
  uint32_t in[3], out[3];
  Widths wi, wo;
  int32_t subm;
  uint32_t S, l, M, lm, P;
};

// What every offset op reads, checked first; false after the error line.
bool offset_geometry(unsigned na, Tensor const& offsets, Tensor const& in_shape, Tensor const& keys, Tensor const& bloom,
                     Int32Tensor_TCM const& table, Tensor const& max_probe, Tensor const& kernel, Tensor const& stride,
                     Tensor const& padding, Tensor const& dilation, Tensor const& out_shape, Tensor const& subm,
                     uint32_t row_words_needed, OffsetGeometry& g) {
  using trisk::conv_ref::channel_value;
  using trisk::conv_ref::truncated;
  const auto od = dims_of(offsets);
  const uint32_t N = dims_of(keys)[3], L = od[3];
  g.na = na;
  g.S = dims_of(table)[3];
  const uint64_t M = 16 * uint64_t{bloom.total_storage_elements()};
  if (L < row_words_needed || !holds(offsets, uint64_t{N} * L) || !holds(keys, N) || !power_of_two(g.S) ||
      !holds(table, g.S) || M == 0 || M > 0x80000000u || !power_of_two(uint32_t(M)) ||
      !trisk::ops_int::storage_covers_dims(bloom) || !holds(max_probe, 1) || !holds(subm, 1) ||
      !trisk::ops_int::holds_depth(stride, na) || !trisk::ops_int::holds_depth(dilation, na) ||
      !(trisk::ops_int::dims_of(padding)[2] >= na ||
        (padding.get_tensor_info() & 0xF0000000u) == trisk::kTensorKindScalar) ||
      !trisk::ops_int::holds_elements(padding)) {
    OPLOG_ERROR("offset rows of %u words (at least %u), %u keys, a table of %u slots or a filter of %llu bits do not fit",
                L, row_words_needed, N, g.S, static_cast<unsigned long long>(M));
    return false;
  }
  g.M = uint32_t(M);
  g.l = trisk::sparse::log2_of(g.S);
  g.lm = trisk::sparse::log2_of(g.M);
  const float pf = static_cast<float>(words(max_probe)[0]);
  g.P = pf > 0.0f ? (pf >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(pf)) : 0u;
  g.subm = via_float(words(subm)[0]);
  for (unsigned a = 0; a < na; ++a) {
    g.k[a] = dim_or_one(kernel, a);
    g.s[a] = truncated(channel_value(stride, a));
    g.p[a] = truncated(trisk::conv_ref::real_at(padding, 0, 0, a, 0));
    g.d[a] = truncated(channel_value(dilation, a));
    g.shift[a] = (g.p[a] - g.k[a] / 2) * g.subm - g.p[a];
    g.in[a] = dim_or_one(in_shape, a + 1);
    g.out[a] = dim_or_one(out_shape, a + 1);
  }
  if (na == 3) {
    g.wi = {trisk::sparse::width(g.in[0]), trisk::sparse::width(g.in[1]), trisk::sparse::width(g.in[2])};
    g.wo = {trisk::sparse::width(g.out[0]), trisk::sparse::width(g.out[1]), trisk::sparse::width(g.out[2])};
  } else {
    g.wi = {0, trisk::sparse::width(g.in[0]), trisk::sparse::width(g.in[1])};
    g.wo = {0, trisk::sparse::width(g.out[0]), trisk::sparse::width(g.out[1])};
  }
  return true;
}

enum class Found { outside, bloom, absent, slot };

// Whether the input site at coordinates i (na of them) may be in the table: its key, or why not.
Found find_input(OffsetGeometry const& g, int64_t const* i, Tensor const& bloom, uint32_t& key) {
  for (unsigned a = 0; a < g.na; ++a)
    if (i[a] < 0 || i[a] >= int64_t{g.in[a]}) return Found::outside;
  auto const* w = reinterpret_cast<uint32_t const*>(words(bloom));
  key = g.na == 3 ? trisk::sparse::key3(g.wi, uint32_t(i[0]), uint32_t(i[1]), uint32_t(i[2]))
                  : trisk::sparse::key3(g.wi, 0, uint32_t(i[0]), uint32_t(i[1]));
  const uint32_t b1 = trisk::sparse::bloom1(key, g.lm), b2 = trisk::sparse::bloom2(key, g.lm);
  uint32_t const* bits = w + g.M / 32;
  if ((w[0] & 1u) == 0 || ((bits[b1 / 32] >> (b1 % 32)) & 1u) == 0 || ((bits[b2 / 32] >> (b2 % 32)) & 1u) == 0)
    return Found::bloom;
  return Found::absent;
}

int32_t table_find(OffsetGeometry const& g, Int32Tensor_TCM const& table, uint32_t key) {
  int32_t const* t = words(table);
  uint32_t s = trisk::sparse::home(key, g.l);
  if (uint32_t(t[s]) == key) return int32_t(s);
  const uint32_t st = s | 1u;
  uint32_t n = 0;
  while (t[s] != -1) {
    s = (s + st) & (g.S - 1);
    if (++n > g.P) return -1;
    if (uint32_t(t[s]) == key) return int32_t(s);
  }
  return -1;
}

int32_t lookup(OffsetGeometry const& g, int64_t const* i, Tensor const& bloom, Int32Tensor_TCM const& table) {
  uint32_t key = 0;
  if (find_input(g, i, bloom, key) != Found::absent) return -1;
  return table_find(g, table, key);
}

// One tap's column of the split forms, with their debug lines.
GraphStatus split_column(Tensor& offsets, Tensor const& in_shape, Tensor const& keys, Tensor const& bloom,
                         Int32Tensor_TCM const& table, Tensor const& max_probe, Tensor const& kernel,
                         Tensor const& stride, Tensor const& padding, Tensor const& dilation, Tensor const& out_shape,
                         Tensor const& subm, int64_t const* tap, bool three) {
  const bool dbg = zeltodsp_log_level() > 10;
  const auto td = dims_of(table);
  if (dbg) {
    if (three) {
      ZLOG_DEBUG(kLogFile, "%s:1468:SparseConv:GenConvOffsets: Input hash dimensions are %u,%u,%u,%u\n", td[0], td[1],
                 td[2], td[3]);
    } else {
      ZLOG_DEBUG(kLogFile, "%s:1582:SparseConv:GenConvOffsets2D: Input hash dimensions are %u,%u,%u,%u\n", td[0],
                 td[1], td[2], td[3]);
    }
  }
  OffsetGeometry g{};
  if (!offset_geometry(three ? 3 : 2, offsets, in_shape, keys, bloom, table, max_probe, kernel, stride, padding,
                       dilation, out_shape, subm, 1, g))
    return 255;
  const uint32_t N = dims_of(keys)[3], L = dims_of(offsets)[3];
  if (N == 0) return 0;
  int32_t* o = words(offsets);
  int32_t const* k = words(keys);
  for (uint32_t r = 0; r < N; ++r) o[uint64_t{r} * L] = -1;
  const unsigned ya = three ? 1 : 0;  // the y axis
  for (uint32_t r = 0; r < N; ++r) {
    if (k[r] == -1) continue;
    uint32_t oc[3];
    trisk::sparse::unpack3(g.wo, uint32_t(k[r]), oc[0], oc[1], oc[2]);
    uint32_t const* oxyz = three ? oc : oc + 1;
    if (dbg) {
      if (three) {
        ZLOG_DEBUG(kLogFile,
                   "%s:1520:SparseConv:GenConvOffsets: processing output location at keyval=%d, (z,y,x)=(%d,%d,%d) "
                   "using out sizes(%d,%d,%d)\n",
                   k[r], int(oc[0]), int(oc[1]), int(oc[2]), int(g.out[0]), int(g.out[1]), int(g.out[2]));
      } else {
        ZLOG_DEBUG(kLogFile,
                   "%s:1626:SparseConv:GenConvOffsets2D: processing output location at keyval=%d, (z,y,x)=(%d,%d,%d) "
                   "using out sizes(%d,%d) for weight kernel yy: %d, xx: %d\n",
                   k[r], -1, int(oc[1]), int(oc[2]), int(g.out[0]), int(g.out[1]), int(tap[0]), int(tap[1]));
      }
    }
    int64_t i[3];
    for (unsigned a = 0; a < g.na; ++a) i[a] = int64_t{oxyz[a]} * g.s[a] + g.shift[a] + tap[a] * g.d[a];
    uint32_t key = 0;
    const Found f = find_input(g, i, bloom, key);
    if (f == Found::bloom && dbg) {
      if (three) {
        ZLOG_DEBUG(kLogFile, "%s:1557:SparseConv:GenConvOffsets: Bloom filter blocking missing inquiry\n");
      } else {
        ZLOG_DEBUG(kLogFile, "%s:1662:SparseConv:GenConvOffsets2D: Bloom filter blocking missing inquiry\n");
      }
    }
    if (f == Found::absent) {
      if (dbg) {
        if (three) {
          ZLOG_DEBUG(kLogFile,
                     "%s:1551:SparseConv:GenConvOffset: trying to do a hash_find for inoff...in_hash_size=%u, "
                     "inkey=%lu, xyz=(%d,%d,%d), max_xyz=(%d,%d,%d)\n",
                     g.S, static_cast<unsigned long>(key), int(i[2]), int(i[1]), int(i[0]), int(g.in[2]),
                     int(g.in[1]), int(g.in[0]));
        } else {
          ZLOG_DEBUG(kLogFile,
                     "%s:1656:SparseConv:GenConvOffset2D: trying to do a hash_find for inoff...in_hash_size=%u, "
                     "inkey=%lu, xyz=(%d,%d,%d), max_xyz=(%d,%d)\n",
                     g.S, static_cast<unsigned long>(key), int(i[1]), int(i[0]), -1, int(g.in[1]), int(g.in[0]));
        }
        ZLOG_DEBUG(kLogFile,
                   three ? "%s:1554:SparseConv:GenConvOffset: y_stride=%d, y_dilation=%d, y_pad=%d, is_subm=%d, "
                           "y_centershift=%d, y=%d, yy=%d, y_in=%d\n"
                         : "%s:1659:SparseConv:GenConvOffset2D: y_stride=%d, y_dilation=%d, y_pad=%d, is_subm=%d, "
                           "y_centershift=%d, y=%d, yy=%d, y_in=%d\n",
                   int(g.s[ya]), int(g.d[ya]), int(g.p[ya]), int(g.subm), int(g.k[ya] / 2), int(oxyz[ya]),
                   int(tap[ya]), int(i[ya]));
      }
      o[uint64_t{r} * L] = table_find(g, table, key);
    }
  }
  return 0;
}

}  // namespace

template <class T>
GraphStatus gen_conv_offsets(Int32Tensor_TCM& offsets, Int32Tensor_TCM&, Tensor const& in_shape, T const& out_keys,
                             T const& bloom, Int32Tensor_TCM const& table, T const& max_probe, Tensor const& kernel,
                             Tensor const& stride, Tensor const& padding, Tensor const& dilation,
                             Tensor const& out_shape, T const& subm) {
  const uint64_t taps = uint64_t{dim_or_one(kernel, 0)} * dim_or_one(kernel, 1) * dim_or_one(kernel, 2);
  if (taps + 1 > 0xFFFFFFFFu) {
    OPLOG_ERROR("kernel of %llu taps", static_cast<unsigned long long>(taps));
    return 255;
  }
  OffsetGeometry g{};
  if (!offset_geometry(3, offsets, in_shape, out_keys, bloom, table, max_probe, kernel, stride, padding, dilation,
                       out_shape, subm, uint32_t(taps + 1), g))
    return 255;
  const uint32_t N = dims_of(out_keys)[3], L = dims_of(offsets)[3];
  if (N == 0) return 0;
  int32_t* o = words(offsets);
  int32_t const* k = words(out_keys);
  std::fill(o, o + uint64_t{N} * L, -1);
  for (uint32_t r = 0; r < N; ++r) {
    if (k[r] == -1) continue;
    int32_t* row = o + uint64_t{r} * L;
    row[0] = k[r];
    uint32_t oc[3];
    trisk::sparse::unpack3(g.wo, uint32_t(k[r]), oc[0], oc[1], oc[2]);
    for (int64_t a = 0; a < g.k[0]; ++a)
      for (int64_t b = 0; b < g.k[1]; ++b)
        for (int64_t c = 0; c < g.k[2]; ++c) {
          const int64_t i[3] = {oc[0] * g.s[0] + g.shift[0] + a * g.d[0], oc[1] * g.s[1] + g.shift[1] + b * g.d[1],
                                oc[2] * g.s[2] + g.shift[2] + c * g.d[2]};
          row[1 + (a * g.k[1] + b) * g.k[2] + c] = lookup(g, i, bloom, table);
        }
  }
  return 0;
}

template <class T, class TOffsets, class TUnused>
GraphStatus gen_conv_offsets_split_channels(TOffsets& offsets, TUnused&, Tensor const& in_shape,
                                            T const& out_keys, T const& bloom, Int32Tensor_TCM const& table,
                                            T const& max_probe, Tensor const& kernel, Tensor const& stride,
                                            Tensor const& padding, Tensor const& dilation, Tensor const& out_shape,
                                            T const& subm, TensorSclrDT<DType::Int32> const& tz,
                                            TensorSclrDT<DType::Int32> const& ty, TensorSclrDT<DType::Int32> const& tx) {
  const int64_t tap[3] = {via_float(tz.value()), via_float(ty.value()), via_float(tx.value())};
  return split_column(offsets, in_shape, out_keys, bloom, table, max_probe, kernel, stride, padding, dilation,
                      out_shape, subm, tap, true);
}

template <class T, class TOffsets, class TUnused>
GraphStatus gen_conv_offsets_split_channels_2d(TOffsets& offsets, TUnused&, Tensor const& in_shape,
                                               T const& out_keys, T const& bloom, Int32Tensor_TCM const& table,
                                               T const& max_probe, Tensor const& kernel, Tensor const& stride,
                                               Tensor const& padding, Tensor const& dilation, Tensor const& out_shape,
                                               T const& subm, TensorSclrDT<DType::Int32> const& ty,
                                               TensorSclrDT<DType::Int32> const& tx) {
  const int64_t tap[3] = {via_float(ty.value()), via_float(tx.value()), 0};
  return split_column(offsets, in_shape, out_keys, bloom, table, max_probe, kernel, stride, padding, dilation,
                      out_shape, subm, tap, false);
}

template GraphStatus gen_conv_offsets<I32>(Int32Tensor_TCM&, Int32Tensor_TCM&, Tensor const&, I32 const&, I32 const&,
                                           Int32Tensor_TCM const&, I32 const&, Tensor const&, Tensor const&,
                                           Tensor const&, Tensor const&, Tensor const&, I32 const&);


// ---- data movement and compute ----

namespace {

uint32_t via_float_u(int32_t v) {
  const float f = static_cast<float>(v);
  return f > 0.0f ? (f >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(f)) : 0u;
}

uint8_t* bytes(Tensor& t) { return static_cast<uint8_t*>(t.raw_data()); }
uint8_t const* bytes(Tensor const& t) { return static_cast<uint8_t const*>(const_cast<Tensor&>(t).raw_data()); }

}  // namespace

// A row lands only in the slot that holds its key.
GraphStatus import_cloud_data_sarn(QuantUint8Tensor_TCM& out, Int32Tensor_TCM&, Int32Tensor const& keys,
                                   QuantUint8Tensor_TCM const& rows, TensorSclrDT<DType::Int32> const& count,
                                   Int32Tensor_TCM const& table, Int32Tensor const& max_probe) {
  const uint32_t n = via_float_u(count.value()), S = dims_of(table)[3], D = dims_of(rows)[3];
  if (!power_of_two(S) || !holds(table, S) || !holds(keys, n) || !holds(max_probe, 1) ||
      !holds(rows, uint64_t{n} * D) || uint64_t{S} * D > out.total_storage_bytes() ||
      !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("%u rows of %u bytes into a table of %u slots: an operand is too short", n, D, S);
    return 255;
  }
  const uint32_t P = via_float_u(words(max_probe)[0]), l = trisk::sparse::log2_of(S);
  std::memset(out.raw_data(), 0, out.total_storage_bytes());
  int32_t const* k = words(keys);
  int32_t const* t = words(table);
  for (uint32_t i = 0; i < n; ++i) {
    if (k[i] == -1) continue;
    uint32_t s = trisk::sparse::home(uint32_t(k[i]), l);
    const uint32_t st = s | 1u;
    for (uint32_t m = 0; m <= P; ++m) {
      if (t[s] == k[i]) {
        std::memcpy(bytes(out) + uint64_t{s} * D, bytes(rows) + uint64_t{i} * D, D);
        break;
      }
      if (t[s] == -1) break;
      s = (s + st) & (S - 1);
    }
  }
  return 0;
}

// Each tap's contribution rounded (half away from zero) and clamped on its
// own; 32-bit offsets; one value per (row, channel) at row * Cout + co.
template <class TOut, class TF, class TOff, class TW, class TS>
GraphStatus do_conv(TOut& out, TF const& features, TOff const& offsets, TW const& weights, TS const& start) {
  const auto od = dims_of(offsets);
  const uint32_t R = od[2], L = od[3];
  const auto w5 = trisk::conv_ref::dims5_of(weights);
  const uint64_t taps = uint64_t{w5[0]} * w5[1] * w5[2];
  const uint32_t Cin = w5[3], Cout = w5[4];
  const uint64_t frows = Cin == 0 ? 0 : trisk::ops_int::count_of(dims_of(features)) / Cin;
  bool ok = L >= 1 + taps && holds(offsets, uint64_t{R} * L) && holds(start, Cout) &&
            trisk::ops_int::count_of(dims_of(out)) >= uint64_t{R} * Cout && trisk::ops_int::storage_covers_dims(out) &&
            trisk::ops_int::storage_covers_dims(features) && trisk::ops_int::storage_covers_dims(weights);
  int32_t const* off = words(offsets);
  for (uint64_t r = 0; ok && r < R; ++r)
    for (uint64_t k = 0; ok && k < taps; ++k) {
      const int32_t s = off[r * L + 1 + k];
      ok = s >= -1 && (s == -1 || uint64_t(s) < frows);
    }
  if (!ok) {
    OPLOG_ERROR("%u offset rows of %u words, %llu taps, %u x %u channels: an operand is too short or a slot outside",
                R, L, static_cast<unsigned long long>(taps), Cin, Cout);
    return 255;
  }
  const float scale = (features.interface_scale() * weights.interface_scale()) / out.interface_scale();
  const int32_t zf = features.interface_offset(), zw = weights.interface_offset();
  uint8_t const* f = bytes(features);
  uint8_t const* w = bytes(weights);
  uint8_t const* st = bytes(start);
  using E = typename TOut::element_type;
  auto* o = static_cast<E*>(out.raw_data());
  for (uint64_t r = 0; r < R; ++r) {
    const bool present = off[r * L] != -1;
    for (uint64_t k = 0; k < taps; ++k) {
      const int32_t s = off[r * L + 1 + k];
      for (uint32_t co = 0; co < Cout; ++co) {
        uint32_t acc = 0;
        if (present && s != -1)
          for (uint32_t ci = 0; ci < Cin; ++ci)
            acc += static_cast<uint32_t>((int32_t(f[uint64_t(s) * Cin + ci]) - zf) *
                                         (int32_t(w[(k * Cin + ci) * Cout + co]) - zw));
        const int64_t base = k == 0 ? int64_t{st[co]} : int64_t{o[r * Cout + co]};
        const float x = static_cast<float>(static_cast<int32_t>(acc)) * scale;
        // Rounded half away from zero as it stands (adding 0.5 in single
        // precision would carry 0.5 - 2^-25 up to 1).
        const int64_t add = trisk::conv_ref::truncated(std::round(x));
        int64_t v = std::clamp<int64_t>(base + add, INT32_MIN, INT32_MAX);
        v = std::clamp<int64_t>(v, INT16_MIN, INT16_MAX);
        o[r * Cout + co] = static_cast<E>(std::clamp<int64_t>(v, 0, 255));
      }
    }
  }
  return 0;
}

template <class TOut, class TIn>
GraphStatus spconv_pack_impl(TOut& out, TIn const& in) {
  const uint64_t E = trisk::ops_int::count_of(dims_of(in));
  if (!holds(in, E) || E > out.total_storage_bytes() || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("%llu values do not fit the byte output", static_cast<unsigned long long>(E));
    return 255;
  }
  auto const* src = static_cast<uint16_t const*>(const_cast<TIn&>(in).raw_data());
  uint8_t* dst = bytes(out);
  for (uint64_t i = 0; i < E; ++i) dst[i] = static_cast<uint8_t>(src[i]);
  return 0;
}

template <bool Align128, class TOut, class TIn, class TIdx>
GraphStatus sparse_conv_data_align(TOut& out, TIn const& src, TIdx const& idx) {
  const uint32_t N = dims_of(idx)[2], D = Align128 ? 128 : dims_of(src)[3];
  const uint64_t src_rows = D == 0 ? 0 : src.total_storage_bytes() / D;
  bool ok = D <= 128 && trisk::ops_int::count_of(dims_of(idx)) >= N && trisk::ops_int::storage_covers_dims(idx) &&
            uint64_t{N} * D <= out.total_storage_bytes() && trisk::ops_int::storage_covers_dims(out) &&
            trisk::ops_int::storage_covers_dims(src);
  int32_t const* ix = words(idx);
  for (uint32_t i = 0; ok && i < N; ++i) ok = ix[i] == -1 || (ix[i] >= 0 && uint64_t(ix[i]) < src_rows);
  if (!ok) {
    OPLOG_ERROR("%u rows of %u bytes: an index outside the %llu source rows or a short output", N, D,
                static_cast<unsigned long long>(src_rows));
    return 255;
  }
  const uint8_t z = static_cast<uint8_t>(out.interface_offset());
  for (uint32_t i = 0; i < N; ++i) {
    uint8_t* d = bytes(out) + uint64_t{i} * D;
    if (ix[i] == -1) {
      std::memset(d, z, D);
    } else {
      std::memcpy(d, bytes(src) + uint64_t(ix[i]) * D, D);
    }
  }
  return 0;
}

namespace {

// Rows of keys written into a dense output; keys outside it are skipped.
template <class TOut, class TKeys>
GraphStatus to_dense(TOut& out, TKeys const& keys, TOut const& rows, bool three) {
  const auto o = dims_of(out);
  const uint32_t n = dims_of(keys)[3], F = dims_of(rows)[3], D = o[3];
  if (!holds(keys, n) || (n != 0 && uint64_t{n - 1} * F + D > rows.total_storage_bytes()) ||
      !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(rows)) {
    OPLOG_ERROR("%u keys with rows of %u bytes for %u channels: an operand is too short", n, F, D);
    return 255;
  }
  std::memset(out.raw_data(), static_cast<uint8_t>(out.interface_offset()), out.total_storage_bytes());
  int32_t const* k = words(keys);
  for (uint32_t i = 0; i < n; ++i) {
    if (k[i] == -1) continue;
    uint32_t z = 0, y, x;
    if (three) {
      trisk::sparse::unpack3({trisk::sparse::width(o[0]), trisk::sparse::width(o[1]), trisk::sparse::width(o[2])},
                             uint32_t(k[i]), z, y, x);
    } else {
      trisk::sparse::unpack3({0, trisk::sparse::width(o[1]), trisk::sparse::width(o[2])}, uint32_t(k[i]), z, y, x);
      if (zeltodsp_log_level() > 10)
        ZLOG_DEBUG(kLogFile, "%s:2133:SparseConv:SparseToDense2D: Writing to out(%d,%d,%d), decoded from keyval=%d, (%u,%u)\n",
                   -1, int(y), int(x), k[i], o[1], o[2]);
    }
    const bool inside = three ? z < o[0] && y < o[1] && x < o[2] : o[0] != 0 && y < o[1] && x < o[2];
    if (!inside) continue;
    const uint64_t at = three ? ((uint64_t{z} * o[1] + y) * o[2] + x) * D : (uint64_t{y} * o[2] + x) * D;
    std::memcpy(bytes(out) + at, bytes(rows) + uint64_t{i} * F, D);
  }
  return 0;
}

}  // namespace

template <class TOut, class TKeys>
GraphStatus sparse_to_dense(TOut& out, TKeys const& keys, TOut const& rows) {
  return to_dense(out, keys, rows, true);
}

template <class TOut, class TKeys>
GraphStatus sparse_to_dense_2d(TOut& out, TKeys const& keys, TOut const& rows) {
  return to_dense(out, keys, rows, false);
}

namespace {

using U8 = QuantUint8Tensor;
using U8T = QuantUint8Tensor_TCM;
using U16 = QuantUint16Tensor;
using W5 = QuantUint8Tensor_5D;

}  // namespace

template GraphStatus do_conv<U16, U8, I32, W5, U8>(U16&, U8 const&, I32 const&, W5 const&, U8 const&);
template GraphStatus do_conv<U8, U8, I32, W5, U8>(U8&, U8 const&, I32 const&, W5 const&, U8 const&);
template GraphStatus spconv_pack_impl<U8, U16>(U8&, U16 const&);
template GraphStatus sparse_conv_data_align<true, U8T, U8T, I32>(U8T&, U8T const&, I32 const&);
template GraphStatus sparse_conv_data_align<false, U8T, U8T, I32>(U8T&, U8T const&, I32 const&);
template GraphStatus sparse_to_dense<U8, I32>(U8&, I32 const&, U8 const&);
template GraphStatus sparse_to_dense_2d<U8, I32>(U8&, I32 const&, U8 const&);

ZP_REGISTER_OPS(trisk::op<"q::SquashCoords", &squash_coords_sarn>,
                trisk::op<"q::SquashCoords2D", &squash_coords_sarn_2d>,
                trisk::op<"q::RestoreCoords", &restore_coords<I32, Int32Tensor_TCM>>,
                trisk::op<"q::RestoreCoords", &restore_coords<Int32Tensor_TCM, I32>>,
                trisk::op<"q::HashFromCoords", &gen_cloud_hash_table_sarn>,
                trisk::op<"q::GenHashTable", &gen_hash_table<I32>>,
                trisk::op<"q::GenHashTable2D", &gen_hash_table_2d<I32>>,
                trisk::op<"q::GenBloom", &gen_bloom_filter<Int32Tensor_TCM>>,
                trisk::op<"q::GenConvOffsets", &gen_conv_offsets<I32>>,
                trisk::op<"q::GenConvOffsetsSplit", &gen_conv_offsets_split_channels<I32, Int32Tensor_TCM, I32>>,
                trisk::op<"q::GenConvOffsetsSplit", &gen_conv_offsets_split_channels<I32, I32, Int32Tensor_TCM>>,
                trisk::op<"q::GenConvOffsetsSplit2D", &gen_conv_offsets_split_channels_2d<I32, Int32Tensor_TCM, I32>>,
                trisk::op<"q::GenConvOffsetsSplit2D", &gen_conv_offsets_split_channels_2d<I32, I32, Int32Tensor_TCM>>,
                trisk::op<"q::SparseData_Scatter", &import_cloud_data_sarn>,
                trisk::op<"q::DoSparseConv.tcm", &do_conv<U16, U8, I32, W5, U8>>,
                trisk::op<"q::DoSparseConv", &do_conv<U8, U8, I32, W5, U8>>,
                trisk::op<"q::DoSparseConv.tcm", &do_conv<U8T, U8T, Int32Tensor_TCM, W5, U8>>,
                trisk::op<"q::Bit16to8", &spconv_pack_impl<U8, U16>>,
                trisk::op<"q::SparseConvDataAlign128", &sparse_conv_data_align<true, U8T, U8T, I32>>,
                trisk::op<"q::SparseConvDataAlignLTGE128", &sparse_conv_data_align<false, U8T, U8T, I32>>,
                trisk::op<"q::SparseToDense", &sparse_to_dense<U8, I32>>,
                trisk::op<"q::SparseToDense2D", &sparse_to_dense_2d<U8, I32>>);

template GraphStatus gen_hash_table<I32>(Int32Tensor_TCM&, I32&, Int32Tensor_TCM&, Int32Tensor_TCM const&,
                                         Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&,
                                         Tensor const&);
template GraphStatus gen_bloom_filter<Int32Tensor_TCM>(Int32Tensor_TCM&, Int32Tensor_TCM const&);
template GraphStatus restore_coords<I32, Int32Tensor_TCM>(I32&, Int32Tensor_TCM const&, Tensor const&);
template GraphStatus restore_coords<Int32Tensor_TCM, I32>(Int32Tensor_TCM&, I32 const&, Tensor const&);

#define ZP_SPLIT_FORMS(TO, TU)                                                                                        \
  template GraphStatus gen_conv_offsets_split_channels<I32, TO, TU>(                                                  \
      TO&, TU&, Tensor const&, I32 const&, I32 const&, Int32Tensor_TCM const&, I32 const&, Tensor const&,             \
      Tensor const&, Tensor const&, Tensor const&, Tensor const&, I32 const&, TensorSclrDT<DType::Int32> const&,      \
      TensorSclrDT<DType::Int32> const&, TensorSclrDT<DType::Int32> const&);                                          \
  template GraphStatus gen_conv_offsets_split_channels_2d<I32, TO, TU>(                                               \
      TO&, TU&, Tensor const&, I32 const&, I32 const&, Int32Tensor_TCM const&, I32 const&, Tensor const&,             \
      Tensor const&, Tensor const&, Tensor const&, Tensor const&, I32 const&, TensorSclrDT<DType::Int32> const&,      \
      TensorSclrDT<DType::Int32> const&);
ZP_SPLIT_FORMS(Int32Tensor_TCM, I32)
ZP_SPLIT_FORMS(I32, Int32Tensor_TCM)
#undef ZP_SPLIT_FORMS
