// ScatterNd: slices of the updates written into a copy of the data at the
// positions the index tuples name. The typed copy forms move raw element
// bytes on four 4-D paths (scalar S, vector offsets V, VTCM element scatter
// E, 8-bit indices Q) and a 5-D one; the reference form goes element by
// element through float with update, add and multiply. The parameter
// tensor comes from graph preparation: a run first checks that its axes,
// slice and tuple counts fit the tensors, and refuses it (nothing written)
// where they do not.
#include "ops/gather/scatternd.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "dtype.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/null_blocks.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "kernels/include/vector_scatter.h"
#include "ops/common/op_util.h"
#include "ops/common/q31_multiplier.h"
#include "ops/gather/scatter_reductions.h"
#include "ops/common/value_tensor.h"

namespace {

constexpr char kLogFile[] = "scatternd";

thread_local char const* t_last_path = "";

template <class T>
void const* data_of(T const& t) {
  return const_cast<T&>(t).raw_data();
}

// The 16 words of the parameter tensor.
struct Params {
  int32_t first_axis, index_depth, slice_bytes, trailing_axes;
  int32_t count[4];
  int32_t window_start[4];
};

// A tensor's first R extents (missing ones are 1).
template <unsigned R>
std::array<int64_t, R> extents(Tensor const& t) {
  std::array<int64_t, R> r;
  r.fill(1);
  auto [dims, n] = t.get_dims();
  for (unsigned i = 0; i < n && i < R; ++i) r[i] = dims[i];
  return r;
}

template <unsigned R>
int64_t product(std::array<int64_t, R> const& d, unsigned from, unsigned to) {
  int64_t p = 1;
  for (unsigned i = from; i < to; ++i) p *= d[i];
  return p;
}

bool read_params(Int32Tensor const& p, Params* out) {
  auto const* w = static_cast<int32_t const*>(data_of(p));
  if (w == nullptr || p.total_storage_elements() < 16) {
    OPLOG_ERROR("ScatterNd parameter tensor holds %u words, not 16", p.total_storage_elements());
    return false;
  }
  int32_t v[16];
  std::memcpy(v, w, sizeof v);
  *out = Params{v[0], v[1], v[2], v[3], {v[4], v[5], v[6], v[7]}, {v[12], v[13], v[14], v[15]}};
  return true;
}

// The axis words: first_axis + index_depth + trailing_axes = rank, the
// depth 0 to rank (4 in 4-D), the counts the run reads not negative.
bool axes_fit(Params const& p, unsigned rank) {
  const int64_t sum = int64_t{p.first_axis} + p.index_depth + p.trailing_axes;
  const unsigned c0 = rank == 5 ? 0 : 1;
  bool counts = true;
  for (unsigned i = c0; i < 4; ++i) counts = counts && p.count[i] >= 0;
  if (p.first_axis < 0 || p.trailing_axes < 0 || p.index_depth < 0 || p.index_depth > static_cast<int32_t>(rank) ||
      sum != rank || !counts) {
    OPLOG_ERROR(
        "ScatterNd parameters refused: first_axis %d, index_depth %d, trailing_axes %d, counts %d %d %d %d "
        "for rank %u",
        p.first_axis, p.index_depth, p.trailing_axes, p.count[0], p.count[1], p.count[2], p.count[3], rank);
    return false;
  }
  return true;
}

// Products and sums of counts and extents, saturated: a crafted parameter
// tensor gives a huge count, never a small wrapped one.
uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t add_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t tuple_count(Params const& p, unsigned rank) {
  const uint64_t n = mul_sat(mul_sat(uint64_t(p.count[1]), uint64_t(p.count[2])), uint64_t(p.count[3]));
  return rank == 5 ? mul_sat(n, uint64_t(p.count[0])) : n;
}

// The vector movers take signed lengths: long runs go in pieces.
void copy_bytes(void* dst, void const* src, uint64_t n) {
  constexpr uint64_t kPiece = uint64_t{1} << 30;
  auto* d = static_cast<uint8_t*>(dst);
  auto const* s = static_cast<uint8_t const*>(src);
  for (uint64_t at = 0; at < n; at += kPiece) vmemcpy_h(d + at, s + at, static_cast<int32_t>(std::min(kPiece, n - at)));
}

void zero_bytes(void* dst, uint64_t n) {
  constexpr uint64_t kPiece = uint64_t{1} << 30;
  auto* d = static_cast<uint8_t*>(dst);
  for (uint64_t at = 0; at < n; at += kPiece) vmemset_h(d + at, 0, static_cast<int32_t>(std::min(kPiece, n - at)));
}

int32_t load_word(int32_t const* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// An 8-bit index code as a position: (q - z) * step, truncated; a value
// beyond 32 bits (or no number) gives false.
bool index_from_code(uint8_t q, int32_t z, float step, int64_t* x) {
  const float f = static_cast<float>(int32_t{q} - z) * step;
  if (!(f > -2147483649.0f && f < 2147483648.0f)) return false;
  *x = static_cast<int32_t>(f);
  return true;
}

enum class Path { S, V, E, Q };

constexpr char const* path_name(Path p) { return p == Path::S ? "S" : p == Path::V ? "V" : p == Path::E ? "E" : "Q"; }

}  // namespace

std::array<int32_t, 32> scatternd_tuple_offsets(int32_t const* tuples, int32_t index_depth, int32_t trailing_axes,
                                                int32_t const dims[4], int32_t const window_start[4],
                                                int32_t const strides[4]) {
  std::array<int32_t, 32> off{};
  if (index_depth <= 0) return off;
  const int32_t A = 4 - index_depth - trailing_axes;
  if (A < 0 || index_depth > 4 || A + index_depth > 4) {
    off.fill(-1);
    return off;
  }
  std::array<uint32_t, 32> acc{};
  std::array<bool, 32> fail{};
  // Components one vector each; lane t of vector c is component c of tuple t.
  int32_t comp[4][32];
  for (int t = 0; t < 32; ++t)
    for (int c = 0; c < index_depth; ++c) comp[c][t] = load_word(tuples + t * index_depth + c);
  for (int c = 0; c < index_depth; ++c) {
    const int a = A + c;
    // The window bounds in 64 bits: the same test as the signed 32-bit one
    // wherever window_start - 1 and window_start + dims do not wrap.
    const int64_t lo = int64_t{window_start[a]} - 1, hi = int64_t{window_start[a]} + dims[a];
    for (int t = 0; t < 32; ++t) {
      const int32_t x = comp[c][t];
      fail[t] = fail[t] || !(lo < x && x < hi);
      acc[t] += uint32_t(strides[a]) * (uint32_t(x) - uint32_t(window_start[a]));
    }
  }
  for (int t = 0; t < 32; ++t) off[t] = fail[t] ? -1 : static_cast<int32_t>(acc[t]);
  return off;
}

char const* trisk::scatternd::last_path() { return t_last_path; }

namespace {

// The checks of a typed copy run, before anything is written: the parameter
// words against the output, the tuples inside the index tensor, the slices
// inside the updates, the data covering the output's storage.
template <unsigned R, class TOut, class TData, class TIdx, class TUpd>
bool copy_operands_fit(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates, Params const& p,
                       Path path, uint64_t n) {
  constexpr unsigned es = TOut::element_size;
  static_assert(TData::element_size == es && TUpd::element_size == es);
  if (!axes_fit(p, R)) return false;
  // Path E writes one element a tuple whatever byte follows it; the
  // copying paths copy slice_bytes and so take whole elements only. A slice
  // may run on past the addressed axes (4 bytes over 16-bit elements with
  // no trailing axis copy a pair); each tuple's slice is kept inside the
  // output's storage where it is copied, so only one larger than the whole
  // storage is refused here.
  const bool whole = path == Path::E || p.slice_bytes % es == 0;
  const int64_t written = path == Path::E ? es : p.slice_bytes;
  if (p.slice_bytes < 0 || !whole || uint64_t(written) > out.total_storage_bytes()) {
    OPLOG_ERROR("ScatterNd slice of %d bytes refused: elements of %u bytes, %u bytes of output storage", p.slice_bytes,
                es, out.total_storage_bytes());
    return false;
  }
  const uint64_t depth = uint64_t(p.index_depth);
  bool idx_ok = true;
  if (n != 0 && depth != 0) {
    if constexpr (TIdx::element_size == 1) {
      // Tuple addresses follow the index tensor's dims: its last byte.
      const auto di = extents<R>(indices);
      uint64_t last = 0;
      for (unsigned k = 0; k + 1 < R; ++k) {
        const unsigned ci = R == 5 ? k : k + 1;
        last = add_sat(mul_sat(last, uint64_t(di[k])), uint64_t(p.count[ci] - 1));
      }
      last = add_sat(mul_sat(last, uint64_t(di[R - 1])), depth - 1);
      idx_ok = data_of(indices) != nullptr && last < indices.total_storage_bytes();
    } else {
      idx_ok = data_of(indices) != nullptr && mul_sat(n, depth) <= indices.total_storage_elements();
    }
  }
  if (!idx_ok) {
    OPLOG_ERROR("ScatterNd index tensor holds %u bytes, too few for %llu tuples of %d components",
                indices.total_storage_bytes(), static_cast<unsigned long long>(n), p.index_depth);
    return false;
  }
  const uint64_t step = path == Path::E ? es : uint64_t(p.slice_bytes) / es * es;
  const uint64_t need = mul_sat(n, step);
  if (need > updates.total_storage_bytes() || (need != 0 && data_of(updates) == nullptr)) {
    OPLOG_ERROR("ScatterNd updates hold %u bytes, too few for %llu slices of %llu bytes", updates.total_storage_bytes(),
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(step));
    return false;
  }
  const uint64_t region = out.total_storage_bytes();
  if (region != 0 && (out.raw_data() == nullptr || data_of(data) == nullptr || data.total_storage_bytes() < region)) {
    OPLOG_ERROR("ScatterNd data of %u bytes cannot fill the output's %llu", data.total_storage_bytes(),
                static_cast<unsigned long long>(region));
    return false;
  }
  return true;
}

template <class TOut, class TData>
void copy_data(TOut& out, TData const& data) {
  if (out.raw_data() != data_of(data)) copy_bytes(out.raw_data(), data_of(data), out.total_storage_bytes());
}

template <class TIdx>
constexpr bool kByteIndices = TIdx::element_size == 1;

void warn_byte_indices_4d() {
  if (zeltodsp_log_level() > 0)
    zeltodsp_log(1, "%s:535:WARNING:ScatterND using non-Int32 indices, check if this is deliberate\n", kLogFile);
}
void warn_byte_indices_5d() {
  if (zeltodsp_log_level() > 0)
    zeltodsp_log(1, "%s:1112:WARNING:ScatterND using non-Int32 indices, check if this is deliberate\n", kLogFile);
}

// The output's geometry: actual dims, strides in elements (32-bit for the
// vector offsets, wide for the scalar paths), and the window (4-D; the
// 5-D forms address from 0).
struct Geometry {
  int32_t dims[5];
  int32_t window[5];
  int32_t strides32[5];
  int64_t strides[5];
  uint64_t region;  // the output's storage in bytes
};

template <unsigned R, class TOut>
Geometry geometry(TOut const& out, Params const& p) {
  const auto d = extents<R>(out);
  Geometry g{};
  int64_t s = 1;
  for (int a = R - 1; a >= 0; --a) {
    g.dims[a] = static_cast<int32_t>(d[a]);
    g.window[a] = R == 4 ? p.window_start[a] : 0;
    g.strides[a] = s;
    g.strides32[a] = static_cast<int32_t>(s);
    s *= d[a];
  }
  g.region = out.total_storage_bytes();
  return g;
}

// The 32 offsets of tuples [t0, t0 + 32) of the n there, read from a block of
// their own so that the last, partial one reads nothing past the index data.
std::array<int32_t, 32> block_offsets(int32_t const* idx, uint64_t t0, uint64_t n, Params const& p, Geometry const& g) {
  int32_t words[32 * 4] = {};
  const uint64_t tuples = std::min<uint64_t>(32, n - t0);
  const uint64_t depth = uint64_t(std::max(p.index_depth, 0));
  if (tuples * depth != 0) std::memcpy(words, idx + t0 * depth, tuples * depth * 4);
  return scatternd_tuple_offsets(words, p.index_depth, p.trailing_axes, g.dims, g.window, g.strides32);
}

// A slice longer than the addressed axes' span runs on into the next
// elements; one that would run past the output's storage is skipped (its
// slice still consumed) rather than written beyond it.
inline bool slice_inside(Geometry const& g, int64_t off, unsigned es, int32_t slice_bytes) {
  return uint64_t(off) * es + uint64_t(slice_bytes) <= g.region;
}

// Paths S and Q and the 5-D forms: each tuple's components tested one by
// one (component(t, c, &x) gives component c of tuple t; false: no
// position); the updates advance by the slice in whole elements, applied or
// not. On the 5-D forms a component at or past its axis would address
// beyond the output: it is skipped like a negative one.
template <class Component>
void scalar_path(uint8_t* o, uint8_t const* upd, unsigned es, uint64_t n, Params const& p, Geometry const& g,
                 Component&& component) {
  const uint64_t step = uint64_t(p.slice_bytes) / es * es;
  for (uint64_t t = 0; t < n; ++t, upd += step) {
    int64_t off = 0;
    bool in = true;
    for (int32_t c = 0; c < p.index_depth && in; ++c) {
      const int a = p.first_axis + c;
      int64_t x = 0;
      in = component(t, c, &x) && x >= g.window[a] && x < int64_t{g.window[a]} + g.dims[a];
      if (in) off += g.strides[a] * (x - g.window[a]);
    }
    if (in && slice_inside(g, off, es, p.slice_bytes)) vmemcpy_h(o + off * es, upd, p.slice_bytes);
  }
}

}  // namespace

// The memory classes the 4-D body asks for come as two flags: one body for
// each pair of them.
template <bool OutTcm, bool IdxTcm, class TOut, class TIdx, class TUpd, class TData>
int scatternd_copy_generic_impl_4D_v(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                                     Int32Tensor const& params) {
  constexpr unsigned es = TOut::element_size;
  constexpr bool vtcm16 = es == 2 && OutTcm;
  constexpr bool vtcm_idx = IdxTcm;
  Params p{};
  t_last_path = "refused";
  if (!read_params(params, &p)) return -1;
  Path path = kByteIndices<TIdx> ? Path::Q : vtcm_idx ? Path::V : Path::S;
  if (vtcm16 && !kByteIndices<TIdx> && p.count[0] == 0 && p.slice_bytes / 2 == 1) path = Path::E;
  const uint64_t n = p.count[1] < 0 || p.count[2] < 0 || p.count[3] < 0 ? 0 : tuple_count(p, 4);
  if (!copy_operands_fit<4>(out, data, indices, updates, p, path, n)) return -1;
  t_last_path = path_name(path);
  copy_data(out, data);
  if constexpr (kByteIndices<TIdx>) warn_byte_indices_4d();
  auto* o = static_cast<uint8_t*>(out.raw_data());
  auto const* upd = static_cast<uint8_t const*>(data_of(updates));
  const Geometry g = geometry<4>(out, p);
  if constexpr (kByteIndices<TIdx>) {
    // Tuple (k, j, i) at byte ((k * D1 + j) * D2 + i) * D3 of the index data.
    const auto di = extents<4>(indices);
    auto const* q = static_cast<uint8_t const*>(data_of(indices));
    const int32_t z = indices.interface_offset();
    const float s = indices.interface_scale();
    const uint64_t c2 = uint64_t(p.count[2]), c3 = uint64_t(p.count[3]);
    scalar_path(o, upd, es, n, p, g, [&](uint64_t t, int32_t c, int64_t* x) {
      const uint64_t i = t % c3, j = t / c3 % c2, k = t / c3 / c2;
      const uint64_t at = ((k * uint64_t(di[1]) + j) * uint64_t(di[2]) + i) * uint64_t(di[3]) + uint64_t(c);
      return index_from_code(q[at], z, s, x);
    });
    return 0;
  } else {
    auto const* idx = static_cast<int32_t const*>(data_of(indices));
    const uint64_t depth = uint64_t(p.index_depth);
    if (path == Path::S) {
      scalar_path(o, upd, es, n, p, g, [&](uint64_t t, int32_t c, int64_t* x) {
        // The next tuple's line, one 128-byte line ahead.
        if (c == 0) __builtin_prefetch(reinterpret_cast<uint8_t const*>(idx + t * depth) + 128);
        *x = load_word(idx + t * depth + uint64_t(c));
        return true;
      });
    } else if (path == Path::V) {
      const uint64_t step = uint64_t(p.slice_bytes) / es * es;
      for (uint64_t t0 = 0; t0 < n; t0 += 32) {
        const auto off = block_offsets(idx, t0, n, p, g);
        for (uint64_t t = t0; t < n && t < t0 + 32; ++t, upd += step)
          if (off[t - t0] != -1 && slice_inside(g, off[t - t0], es, p.slice_bytes))
            vmemcpy_h(o + int64_t{off[t - t0]} * es, upd, p.slice_bytes);
      }
    } else if constexpr (vtcm16) {
      // One element a tuple: 64 tuples, their byte offsets (-1 lanes fall
      // outside the region and write nothing), one halfword scatter.
      const uint32_t region = out.total_storage_bytes();
      for (uint64_t t0 = 0; t0 < n; t0 += 64) {
        const int32_t lanes = static_cast<int32_t>(std::min<uint64_t>(64, n - t0));
        uint32_t bytes[64];
        uint16_t vals[64] = {};
        for (uint64_t h = 0; h < 2 && t0 + 32 * h < n; ++h) {
          const auto off = block_offsets(idx, t0 + 32 * h, n, p, g);
          for (unsigned l = 0; l < 32; ++l) bytes[32 * h + l] = uint32_t(off[l]) * 2u;
        }
        std::memcpy(vals, upd, size_t(lanes) * 2);
        vscatter_h(o, region, bytes, vals, lanes);
        upd += 128;
      }
      vscatter_release(o);
    }
    return 0;
  }
}

template <class TOut, class TIdx, class TUpd, class TData>
[[gnu::used]] int scatternd_copy_generic_impl_4D(TOut& out, TData const& data, TIdx const& indices, TUpd const& updates,
                                   Int32Tensor const& params) {
  return scatternd_copy_generic_impl_4D_v<TOut::memclass == MemoryClass::TCM, TIdx::memclass == MemoryClass::TCM>(
      trisk::as_value(out), trisk::as_value(data), trisk::as_value(indices), trisk::as_value(updates), params);
}

template <class TOut, class TIdx, class TUpd>
int scatternd_copy_generic_impl_5D_v(TOut& out, TOut const& data, TIdx const& indices, TUpd const& updates,
                                   Int32Tensor const& params) {
  constexpr unsigned es = TOut::element_size;
  Params p{};
  t_last_path = "refused";
  if (!read_params(params, &p)) return -1;
  bool counts = true;
  for (int32_t c : p.count) counts = counts && c >= 0;
  const uint64_t n = counts ? tuple_count(p, 5) : 0;
  if (!copy_operands_fit<5>(out, data, indices, updates, p, Path::S, n)) return -1;
  t_last_path = kByteIndices<TIdx> ? "5DQ" : "5D";
  copy_data(out, data);
  if constexpr (kByteIndices<TIdx>) warn_byte_indices_5d();
  const Geometry g = geometry<5>(out, p);
  auto* o = static_cast<uint8_t*>(out.raw_data());
  auto const* upd = static_cast<uint8_t const*>(data_of(updates));
  const uint64_t depth = uint64_t(p.index_depth);
  if constexpr (kByteIndices<TIdx>) {
    // Tuple (i0, i1, i2, i3) at byte (((i0 * D1 + i1) * D2 + i2) * D3 + i3) * D4.
    const auto di = extents<5>(indices);
    auto const* q = static_cast<uint8_t const*>(data_of(indices));
    const int32_t z = indices.interface_offset();
    const float s = indices.interface_scale();
    scalar_path(o, upd, es, n, p, g, [&](uint64_t t, int32_t c, int64_t* x) {
      uint64_t ct[4], rest = t, at = 0;
      for (int k = 3; k > 0; --k) {
        ct[k] = rest % uint64_t(p.count[k]);
        rest /= uint64_t(p.count[k]);
      }
      ct[0] = rest;
      for (int k = 0; k < 4; ++k) at = (at + ct[k]) * uint64_t(di[k + 1]);
      return index_from_code(q[at + uint64_t(c)], z, s, x);
    });
  } else {
    auto const* idx = static_cast<int32_t const*>(data_of(indices));
    scalar_path(o, upd, es, n, p, g, [&](uint64_t t, int32_t c, int64_t* x) {
      *x = load_word(idx + t * depth + uint64_t(c));
      return true;
    });
  }
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TOut, class TIdx, class TUpd>
[[gnu::used]] int scatternd_copy_generic_impl_5D(TOut& out, TOut const& data, TIdx const& indices, TUpd const& updates,
                                   Int32Tensor const& params) {
  return scatternd_copy_generic_impl_5D_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIdx>,
                                          trisk::value_tensor_t<TUpd>>(out, data, indices, updates, params);
}

namespace {

// The reference's element access: coordinates of the path's rank (the
// tensor's own rank addresses them, further ones are 0), values as float.
template <unsigned R>
float read_at(Tensor const& t, std::array<int64_t, R> const& c) {
  long idx[8] = {};
  for (unsigned i = 0; i < R; ++i) idx[i] = static_cast<long>(c[i]);
  trisk::InterfaceRef r;
  void const* e = t.element_addr(t.rank(), idx, &r);
  return r.read_float(e);
}
template <unsigned R>
void write_at(Tensor& t, std::array<int64_t, R> const& c, float v) {
  long idx[8] = {};
  for (unsigned i = 0; i < R; ++i) idx[i] = static_cast<long>(c[i]);
  trisk::InterfaceRef r;
  void* e = t.element_addr(t.rank(), idx, &r);
  r.write_float(e, v);
}

// Every element of the tensor's extents (all of its dims) has storage.
bool storage_holds(Tensor const& t) {
  auto [dims, n] = t.get_dims();
  uint64_t count = 1;
  for (unsigned i = 0; i < n; ++i) count = mul_sat(count, dims[i]);
  return count == 0 || (count <= t.total_storage_elements() && !trisk::has_null_block(t));
}

// The checks of a reference run: the axes; the output holding the data's
// extents; the tuples inside the index tensor; each tuple's slice, as the
// decomposition reads it, inside the data's trailing extents and inside the
// updates.
template <unsigned R>
bool ref_operands_fit(Tensor const& out, Tensor const& data, Tensor const& indices, Tensor const& updates,
                      Params const& p, int64_t m) {
  if (!axes_fit(p, R)) return false;
  const auto dd = extents<R>(data), dout = extents<R>(out), di = extents<R>(indices), du = extents<R>(updates);
  for (unsigned a = 0; a < R; ++a) {
    if (dd[a] > dout[a]) {
      OPLOG_ERROR("ScatterNd output cannot hold the data's extents");
      return false;
    }
  }
  if (!storage_holds(out) || !storage_holds(data) || !storage_holds(indices) || !storage_holds(updates)) {
    OPLOG_ERROR("ScatterNd tensor without storage for its extents");
    return false;
  }
  // The loop counts, outer to inner, and the slice's leading update
  // coordinates they give.
  const unsigned c0 = R == 5 ? 0 : 1;
  std::array<int64_t, R> lead;
  lead[0] = 1;
  for (unsigned k = 1; k < R; ++k) lead[k] = p.count[c0 + k - 1];
  const uint64_t n = tuple_count(p, R);
  if (n == 0) return true;
  if (p.index_depth > 0) {
    bool fit = di[R - 1] >= p.index_depth;
    for (unsigned k = 0; k + 1 < R; ++k) fit = fit && lead[k + 1] <= di[k];
    if (!fit) {
      OPLOG_ERROR("ScatterNd index tensor too small for its tuple counts");
      return false;
    }
  }
  if (m == 0) return true;
  const unsigned t = static_cast<unsigned>(std::min<int32_t>(p.trailing_axes, R));
  bool fit = m <= product<R>(dd, R - t, R) && m <= product<R>(du, R - t, R);
  for (unsigned q = 0; q + t < R; ++q) fit = fit && lead[t + q] <= du[q];
  if (!fit) {
    OPLOG_ERROR("ScatterNd slice of %lld elements past the data's or the updates' extents", static_cast<long long>(m));
    return false;
  }
  return true;
}

// An index element as a position, truncated toward zero; false beyond 32
// bits (or no number).
bool position_of(float f, int64_t* x) {
  if (!(f > -2147483649.0f && f < 2147483648.0f)) return false;
  *x = static_cast<int32_t>(f);
  return true;
}

template <unsigned R, class Red>
int scatternd_ref_run(Tensor& out, Tensor const& data, Tensor const& indices, Tensor const& updates, Params const& p) {
  const unsigned es = dtype_info_size(DType_info(out.get_dtype_intfc().dtype));
  const int64_t m = es == 0 ? 0 : p.slice_bytes / static_cast<int64_t>(es);
  if (!ref_operands_fit<R>(out, data, indices, updates, p, m < 0 ? 0 : m)) return -1;
  const auto dd = extents<R>(data), du = extents<R>(updates);
  std::array<int64_t, R> c{};
  // The copy, through float into the output's encoding.
  const uint64_t total = product<R>(dd, 0, R);
  for (uint64_t e = 0; e < total; ++e) {
    for (unsigned a = 0; a < R; ++a)
      c[a] = static_cast<int64_t>(e / uint64_t(product<R>(dd, a + 1, R)) % uint64_t(dd[a]));
    write_at<R>(out, c, read_at<R>(data, c));
  }
  const unsigned c0 = R == 5 ? 0 : 1;
  if (p.count[c0] == 0) return 0;
  const uint64_t n = tuple_count(p, R);
  const unsigned first = static_cast<unsigned>(p.first_axis), depth = static_cast<unsigned>(p.index_depth);
  const unsigned t = static_cast<unsigned>(std::min<int32_t>(p.trailing_axes, R));
  const Red red;
  for (uint64_t k = 0; k < n; ++k) {
    // The loop coordinates of tuple k, outermost first.
    // (0, then the loop coordinates of tuple k, outermost first.)
    std::array<int64_t, R> loop{};
    uint64_t rest = k;
    for (unsigned q = R - 1; q >= 2; --q) {
      const uint64_t cnt = uint64_t(p.count[c0 + q - 1]);
      loop[q] = static_cast<int64_t>(rest % cnt);
      rest /= cnt;
    }
    loop[1] = static_cast<int64_t>(rest);
    bool in = true;
    // The index element of component q: (loop coordinates, q).
    std::array<int64_t, R> ic{};
    for (unsigned a = 0; a + 1 < R; ++a) ic[a] = loop[a + 1];
    for (unsigned a = 0; a < first; ++a) c[a] = 0;
    for (unsigned q = 0; q < depth && in; ++q) {
      ic[R - 1] = q;
      const unsigned a = first + q;
      int64_t x = 0;
      in = position_of(read_at<R>(indices, ic), &x);
      if constexpr (R == 4) {
        in = in && x >= p.window_start[a] && x < p.window_start[a] + dd[a];
        if (in) c[a] = x - p.window_start[a];
      } else {
        // No window; a component at or past its axis is skipped like a
        // negative one instead of addressing beyond the output.
        in = in && x >= 0 && x < dd[a];
        if (in) c[a] = x;
      }
    }
    if (!in || m <= 0) continue;
    for (int64_t e = 0; e < m; ++e) {
      for (unsigned a = first + depth; a < R; ++a) c[a] = e / product<R>(dd, a + 1, R) % dd[a];
      // Update coordinates: the last R - t loop coordinates (0 first), then
      // e over the updates' last t extents.
      std::array<int64_t, R> u{};
      for (unsigned q = 0; q + t < R; ++q) u[q] = loop[t + q];
      for (unsigned a = R - t; a < R; ++a) {
        const int64_t below = e / product<R>(du, a + 1, R);
        u[a] = a == R - t ? below : below % du[a];
      }
      write_at<R>(out, c, red(read_at<R>(out, c), read_at<R>(updates, u)));
    }
  }
  return 0;
}

}  // namespace

template <class TOut, class TIdx, class TUpd, class Red>
int scatternd_ref_impl_v(TOut& out, TOut const& data, TIdx const& indices, TUpd const& updates,
                       Int32Tensor const& params) {
  Params p{};
  if (!read_params(params, &p)) return -1;
  if (data.rank() == 5) return scatternd_ref_run<5, Red>(out, data, indices, updates, p);
  return scatternd_ref_run<4, Red>(out, data, indices, updates, p);
}
template <class TOut, class TIdx, class TUpd, class Red>
[[gnu::used]] int scatternd_ref_impl(TOut& out, TOut const& data, TIdx const& indices, TUpd const& updates,
                       Int32Tensor const& params) {
  return scatternd_ref_impl_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIdx>, trisk::value_tensor_t<TUpd>,
                              trisk::value_tensor_t<Red>>(out, data, indices, updates, params);
}

// ---- the accumulating scatter-add, its requantizing reduce, repacking ----

namespace {

// The checks of an accumulating scatter: the axis words, m update elements
// a tuple inside the accumulator's trailing extents, the tuples inside the
// index tensor, n * m update elements there.
template <class TAcc, class TIdx, class TUpd>
bool add_operands_fit(TAcc& acc, TIdx const& indices, TUpd const& updates, Params const& p, uint64_t n, int64_t m) {
  if (!axes_fit(p, 4)) return false;
  const int64_t span = product<4>(extents<4>(acc), 4 - p.trailing_axes, 4);
  if (m < 0 || m > span) {
    OPLOG_ERROR("ScatterNd_add slice of %lld elements refused: %lld elements in a slice of the accumulator",
                static_cast<long long>(m), static_cast<long long>(span));
    return false;
  }
  const uint64_t words = mul_sat(n, uint64_t(p.index_depth));
  if (words != 0 && (data_of(indices) == nullptr || words > indices.total_storage_elements())) {
    OPLOG_ERROR("ScatterNd_add index tensor holds %u words, too few for %llu tuples of %d components",
                indices.total_storage_elements(), static_cast<unsigned long long>(n), p.index_depth);
    return false;
  }
  const uint64_t elems = mul_sat(n, uint64_t(m));
  if (elems != 0 && (data_of(updates) == nullptr || elems > updates.total_storage_elements())) {
    OPLOG_ERROR("ScatterNd_add updates hold %u elements, too few for %llu slices of %lld",
                updates.total_storage_elements(), static_cast<unsigned long long>(n), static_cast<long long>(m));
    return false;
  }
  if (acc.total_storage_bytes() != 0 && acc.raw_data() == nullptr) {
    OPLOG_ERROR("ScatterNd_add accumulator without storage");
    return false;
  }
  return true;
}

// Accumulator words (offset + k) += update k - z for the tuples in the
// window, in blocks of 32; m elements a tuple consumed either way.
template <class TAcc, class TIdx, class TUpd>
int scatter_add_to_words(TAcc& acc, TIdx const& indices, TUpd const& updates, Int32Tensor const& params, bool wide) {
  using U = typename TUpd::element_type;
  Params p{};
  if (!read_params(params, &p)) return -1;
  const uint64_t n = p.count[1] < 0 || p.count[2] < 0 || p.count[3] < 0 ? 0 : tuple_count(p, 4);
  const int64_t m = wide ? p.slice_bytes / 2 : p.slice_bytes;
  if (!add_operands_fit(acc, indices, updates, p, n, m)) return -1;
  auto* words = static_cast<uint32_t*>(acc.raw_data());
  zero_bytes(words, acc.total_storage_bytes());
  const Geometry g = geometry<4>(acc, p);
  auto const* idx = static_cast<int32_t const*>(data_of(indices));
  auto const* upd = static_cast<U const*>(data_of(updates));
  const uint32_t z = static_cast<uint32_t>(updates.interface_offset());
  for (uint64_t t0 = 0; t0 < n; t0 += 32) {
    const auto off = block_offsets(idx, t0, n, p, g);
    for (uint64_t t = t0; t < n && t < t0 + 32; ++t, upd += m) {
      if (off[t - t0] < 0) continue;
      uint32_t* w = words + off[t - t0];
      for (int64_t k = 0; k < m; ++k) w[k] += uint32_t{upd[k]} - z;
    }
  }
  return 0;
}

// out = requantized (data + accumulator - z_data) over the output's
// storage: the Q31 product as the vector unit rounds it, saturated.
template <class TOut, class TData, class TAcc>
int reduce_words(TOut& out, TData const& data, TAcc const& acc) {
  using E = typename TOut::element_type;
  const uint64_t n = out.total_storage_elements();
  if (n != 0 && (out.raw_data() == nullptr || data_of(data) == nullptr || data_of(acc) == nullptr ||
                 data.total_storage_elements() < n || acc.total_storage_elements() < n)) {
    OPLOG_ERROR("ScatterNd_add reduce: data of %u and accumulator of %u elements for an output of %llu",
                data.total_storage_elements(), acc.total_storage_elements(), static_cast<unsigned long long>(n));
    return -1;
  }
  const auto mq = trisk::ops_int::q31_encode(data.interface_scale() * out.interface_scale_recip());
  const int64_t mh = int64_t(mq.q >> 16), ml = int64_t(mq.q & 0xFFFF);
  const uint32_t zd = static_cast<uint32_t>(data.interface_offset());
  const int64_t zo = out.interface_offset();
  constexpr int64_t hi = sizeof(E) == 1 ? 255 : 65535;
  auto const* d = static_cast<E const*>(data_of(data));
  auto const* a = static_cast<uint32_t const*>(data_of(acc));
  E* y = static_cast<E*>(out.raw_data());
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t sum = uint32_t{d[i]} + a[i] - zd;
    const int64_t v = static_cast<int32_t>(mq.s < 32 ? sum << mq.s : 0u);
    const int64_t q = (2 * (v * mh + ((v * ml) >> 16)) + 32768) >> 16;
    const int64_t r = trisk::ops_int::sat32(int64_t{trisk::ops_int::sat32(q)} + zo);
    y[i] = static_cast<E>(std::clamp<int64_t>(r, 0, hi));
  }
  return 0;
}

// Each element of the input's extents narrowed to its low byte or widened
// by zero extension.
template <class TOut, class TIn>
int repack(TOut& out, TIn const& in) {
  using EO = typename TOut::element_type;
  using EI = typename TIn::element_type;
  const uint64_t n = product<4>(extents<4>(in), 0, 4);
  if (n != 0 && (out.raw_data() == nullptr || data_of(in) == nullptr || n > out.total_storage_elements() ||
                 n > in.total_storage_elements())) {
    OPLOG_ERROR("ScatterNd repack: %llu elements into an output of %u", static_cast<unsigned long long>(n),
                out.total_storage_elements());
    return -1;
  }
  auto const* x = static_cast<EI const*>(data_of(in));
  EO* y = static_cast<EO*>(out.raw_data());
  for (uint64_t i = 0; i < n; ++i) y[i] = static_cast<EO>(x[i]);
  return 0;
}

}  // namespace

template <class TAcc, class TIdx, class TUpd>
int scatternd_add_u8_to_u32(TAcc& acc, TIdx const& indices, TUpd const& updates, Int32Tensor const& params) {
  return scatter_add_to_words(trisk::as_value(acc), trisk::as_value(indices), trisk::as_value(updates), params, false);
}
template <class TAcc, class TIdx, class TUpd>
int scatternd_add_u16_to_u32(TAcc& acc, TIdx const& indices, TUpd const& updates, Int32Tensor const& params) {
  return scatter_add_to_words(trisk::as_value(acc), trisk::as_value(indices), trisk::as_value(updates), params, true);
}
template <class TOut, class TData, class TAcc>
int scatternd_add_reduce_u32_to_u8(TOut& out, TData const& data, TAcc const& acc) {
  return reduce_words(trisk::as_value(out), trisk::as_value(data), trisk::as_value(acc));
}
template <class TOut, class TData, class TAcc>
int scatternd_add_reduce_u32_to_u16(TOut& out, TData const& data, TAcc const& acc) {
  return reduce_words(trisk::as_value(out), trisk::as_value(data), trisk::as_value(acc));
}
template <class TOut, class TIn>
int scatternd_pack_impl(TOut& out, TIn const& in) {
  return repack(trisk::as_value(out), trisk::as_value(in));
}
template <class TOut, class TIn>
int scatternd_unpack_impl(TOut& out, TIn const& in) {
  return repack(trisk::as_value(out), trisk::as_value(in));
}

// ---- ScatterNd by reverse table ----

template <class TTable>
int scatternd_rev_table_impl_2D(TTable& table, Int32Tensor_TCM const& indices, Int32Tensor const& row_offset) {
  const auto d = extents<4>(table);
  const uint64_t entries = product<4>(d, 0, 3);
  const uint64_t n = product<4>(extents<4>(indices), 0, 3);
  if (row_offset.total_storage_elements() < 2 || data_of(row_offset) == nullptr ||
      entries > table.total_storage_elements() || (entries != 0 && table.raw_data() == nullptr) ||
      mul_sat(n, 2) > indices.total_storage_elements() || (n != 0 && data_of(indices) == nullptr)) {
    OPLOG_ERROR("ScatterNdRevTbl: a table of %u words for %llu entries, %llu tuples in %u index words",
                table.total_storage_elements(), static_cast<unsigned long long>(entries),
                static_cast<unsigned long long>(n), indices.total_storage_elements());
    return -1;
  }
  const int64_t row_start = load_word(static_cast<int32_t const*>(data_of(row_offset)) + 1);
  auto* words = static_cast<uint8_t*>(table.raw_data());
  const uint64_t region = entries * 4;
  for (uint64_t at = 0; at < region; at += uint64_t{1} << 30)
    vmemset_h(words + at, -1, static_cast<int32_t>(std::min<uint64_t>(uint64_t{1} << 30, region - at)));
  auto const* idx = static_cast<int32_t const*>(data_of(indices));
  for (uint64_t t0 = 0; t0 < n; t0 += 32) {
    uint32_t offs[32], nums[32];
    int32_t lanes = 0;
    for (uint64_t t = t0; t < n && t < t0 + 32; ++t) {
      const int64_t a = load_word(idx + 2 * t), b = load_word(idx + 2 * t + 1);
      if (a < row_start || a >= row_start + d[1] || b < 0 || b >= d[2]) continue;
      // The word offset in full width: a 16-bit factor D2 would be wrong past 32767.
      offs[lanes] = static_cast<uint32_t>(((a - row_start) * d[2] + b) * 4);
      nums[lanes++] = static_cast<uint32_t>(t);
    }
    vscatter_w(words, static_cast<uint32_t>(region), offs, nums, lanes);
  }
  vscatter_release(words);
  return 0;
}

// Every output row the fill, then the update row its table entry names.
// update_rows bounds the entries: one below -1 or past the updates keeps the
// fill like -1 instead of reading beyond the updates.
template <class E>
void scatternd_rev_copy_rows(E* out, E fill, int32_t const* table, E const* updates, uint32_t rows, uint32_t depth,
                             uint32_t update_rows) {
  std::fill_n(out, uint64_t(rows) * depth, fill);
  for (uint32_t i = 0; i < rows; ++i) {
    const int32_t t = load_word(table + i);
    if (t < 0 || uint32_t(t) >= update_rows) continue;
    vmemcpy_h(out + uint64_t(i) * depth, updates + uint64_t(t) * depth, static_cast<int32_t>(depth * sizeof(E)));
  }
}

template <class TOut, class TData, class TTable, class TUpd>
int scatternd_copy_generic_rev_impl_4D(TOut& out, TData const& data, TTable const& table, TUpd const& updates) {
  using E = typename TOut::element_type;
  static_assert(sizeof(E) == TData::element_size && sizeof(E) == TUpd::element_size);
  const auto d = extents<4>(out);
  const uint64_t rows = product<4>(d, 0, 3), depth = uint64_t(d[3]);
  const uint64_t upd_elems =
      std::min<uint64_t>(product<4>(extents<4>(updates), 0, 4), updates.total_storage_elements());
  if (rows * depth > out.total_storage_elements() || rows > table.total_storage_elements() ||
      depth * sizeof(E) > uint64_t(INT32_MAX) ||
      (rows * depth != 0 && (out.raw_data() == nullptr || data_of(data) == nullptr ||
                             data.total_storage_elements() < 1 || data_of(table) == nullptr))) {
    OPLOG_ERROR("ScatterNdRev: %llu rows of %llu elements, a table of %u entries",
                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(depth),
                table.total_storage_elements());
    return -1;
  }
  if (rows * depth == 0) return 0;
  const uint32_t update_rows =
      static_cast<uint32_t>(std::min<uint64_t>(data_of(updates) == nullptr ? 0 : upd_elems / depth, UINT32_MAX));
  E fill;
  std::memcpy(&fill, data_of(data), sizeof fill);
  scatternd_rev_copy_rows(static_cast<E*>(out.raw_data()), fill, static_cast<int32_t const*>(data_of(table)),
                          static_cast<E const*>(data_of(updates)), static_cast<uint32_t>(rows),
                          static_cast<uint32_t>(depth), update_rows);
  return 0;
}

// The instances the tests call directly.
#define ZP_ND4(O, X, U, D) \
  template int scatternd_copy_generic_impl_4D<O, X, U, D>(O&, D const&, X const&, U const&, Int32Tensor const&)
#define ZP_ND5(O, X, U) \
  template int scatternd_copy_generic_impl_5D<O, X, U>(O&, O const&, X const&, U const&, Int32Tensor const&)
ZP_ND4(QuantUint8Tensor, Int32Tensor, QuantUint8Tensor, QuantUint8Tensor);
ZP_ND4(QuantUint16Tensor, Int32Tensor, QuantUint16Tensor, QuantUint16Tensor);
ZP_ND4(Int32Tensor, Int32Tensor, Int32Tensor, Int32Tensor);
ZP_ND4(QuantUint8Tensor_TCM, Int32Tensor_TCM, QuantUint8Tensor, QuantUint8Tensor_TCM);
ZP_ND4(Int32Tensor_TCM, Int32Tensor_TCM, Int32Tensor_TCM, Int32Tensor_TCM);
ZP_ND4(QuantUint16Tensor, Int32Tensor_TCM, QuantUint16Tensor, QuantUint16Tensor);
ZP_ND4(QuantUint8Tensor, QuantUint8Tensor, QuantUint8Tensor, QuantUint8Tensor);
ZP_ND4(QuantUint16Tensor_TCM, QuantUint8Tensor_TCM, QuantUint16Tensor_TCM, QuantUint16Tensor_TCM);
ZP_ND4(QuantUint16Tensor_TCM, Int32Tensor_TCM, QuantUint16Tensor_TCM, QuantUint16Tensor_TCM);
ZP_ND4(QuantUint16Tensor_TCM, Int32Tensor, QuantUint16Tensor, QuantUint16Tensor_TCM);
ZP_ND4(PlainFloat16Tensor_TCM, Int32Tensor_TCM, PlainFloat16Tensor_TCM, PlainFloat16Tensor_TCM);
ZP_ND4(QuantUint8Tensor, Int32Tensor_TCM, QuantUint8Tensor, QuantUint8Tensor);
ZP_ND5(QuantUint8Tensor_5D, Int32Tensor_5D, QuantUint8Tensor_5D);
ZP_ND5(PlainFloat16Tensor_5D_TCM, Int32Tensor_5D_TCM, PlainFloat16Tensor_5D);
ZP_ND5(Int32Tensor_5D, Int32Tensor_5D, Int32Tensor_5D);
ZP_ND5(QuantUint8Tensor_5D, QuantUint8Tensor_5D, QuantUint8Tensor_5D);
ZP_ND5(QuantUint16Tensor_5D, Int32Tensor_5D, QuantUint16Tensor_5D);
#undef ZP_ND4
#undef ZP_ND5
template int scatternd_add_u8_to_u32(Int32Tensor&, Int32Tensor const&, QuantUint8Tensor const&, Int32Tensor const&);
template int scatternd_add_u16_to_u32(Int32Tensor&, Int32Tensor const&, QuantUint16Tensor const&, Int32Tensor const&);
template int scatternd_add_reduce_u32_to_u8(QuantUint8Tensor&, QuantUint8Tensor const&, Int32Tensor const&);
template int scatternd_add_reduce_u32_to_u16(QuantUint16Tensor&, QuantUint16Tensor const&, Int32Tensor const&);
template int scatternd_pack_impl(QuantUint8Tensor&, QuantUint16Tensor const&);
template int scatternd_rev_table_impl_2D(Int32Tensor_TCM&, Int32Tensor_TCM const&, Int32Tensor const&);
template int scatternd_copy_generic_rev_impl_4D(QuantUint8Tensor&, QuantUint8Tensor const&, Int32Tensor const&,
                                                QuantUint8Tensor const&);
template int scatternd_copy_generic_rev_impl_4D(QuantUint16Tensor&, QuantUint16Tensor const&, Int32Tensor const&,
                                                QuantUint16Tensor const&);
template int scatternd_copy_generic_rev_impl_4D(PlainFloat16Tensor&, PlainFloat16Tensor const&, Int32Tensor const&,
                                                PlainFloat16Tensor const&);
template int scatternd_unpack_impl(QuantUint16Tensor&, QuantUint8Tensor const&);
template int scatternd_ref_impl<Tensor, Tensor, Tensor, scatter_update<float>>(Tensor&, Tensor const&, Tensor const&,
                                                                               Tensor const&, Int32Tensor const&);
template int scatternd_ref_impl<Tensor, Tensor, Tensor, scatter_add_reduction<float>>(Tensor&, Tensor const&,
                                                                                      Tensor const&, Tensor const&,
                                                                                      Int32Tensor const&);
template int scatternd_ref_impl<Tensor, Tensor, Tensor, scatter_mul_reduction<float>>(Tensor&, Tensor const&,
                                                                                      Tensor const&, Tensor const&,
                                                                                      Int32Tensor const&);

namespace {

using B = QuantUint8Tensor;
using BT = QuantUint8Tensor_TCM;
using H = QuantUint16Tensor;
using HT = QuantUint16Tensor_TCM;
using E = PlainFloat16Tensor;
using ET = PlainFloat16Tensor_TCM;
using I = Int32Tensor;
using IT = Int32Tensor_TCM;
using B5 = QuantUint8Tensor_5D;
using B5T = QuantUint8Tensor_5D_TCM;
using H5 = QuantUint16Tensor_5D;
using H5T = QuantUint16Tensor_5D_TCM;
using E5 = PlainFloat16Tensor_5D;
using E5T = PlainFloat16Tensor_5D_TCM;
using I5 = Int32Tensor_5D;
using I5T = Int32Tensor_5D_TCM;

// Operands in signature order: output, data, indices, updates.
template <class O, class D, class X, class U>
using nd = trisk::op<"q::ScatterNd", &scatternd_copy_generic_impl_4D<O, X, U, D>>;
template <class O, class D, class X, class U>
using ndt = trisk::op<"q::ScatterNd.tcm", &scatternd_copy_generic_impl_4D<O, X, U, D>>;
// The 5-D forms: data of the output's type. Each VTCM tag has an instance
// of its own type (the same code as the main-memory one's).
template <class O, class X, class U>
using nd5 = trisk::op<"q::ScatterNd", &scatternd_copy_generic_impl_5D<O, X, U>>;
template <class O, class X, class U>
using nd5t = trisk::op<"q::ScatterNd.tcm", &scatternd_copy_generic_impl_5D<O, X, U>>;

}  // namespace

// The 4-D copy forms by path. Entries marked "lost" are signatures whose
// text the op table lost; each is completed with a placement its instance
// admits (the test's derived table lists them).
ZP_REGISTER_OPS(
    // S: Int32 indices in main memory.
    nd<B, B, I, B>, nd<B, B, I, BT>, nd<B, BT, I, B> /* lost */, nd<B, BT, I, BT> /* lost */, ndt<BT, BT, I, BT>,
    nd<BT, BT, I, BT>, ndt<BT, BT, I, B>, nd<BT, BT, I, B>, nd<I, I, I, I>, nd<H, H, I, H>, nd<E, E, I, E>,
    nd<E, ET, I, E> /* lost */,
    // V: Int32 indices in VTCM.
    ndt<IT, IT, IT, IT>, nd<IT, IT, IT, IT>, ndt<IT, I, IT, IT> /* lost */, nd<IT, I, IT, IT> /* lost */,
    ndt<BT, B, IT, BT> /* lost */, nd<BT, B, IT, BT> /* lost */, ndt<BT, BT, IT, BT>, nd<BT, BT, IT, BT>,
    ndt<BT, BT, IT, B>, ndt<BT, B, IT, B> /* lost */, nd<BT, B, IT, B> /* lost */, nd<B, B, IT, B>, nd<B, B, IT, BT>,
    nd<H, H, IT, H>, nd<H, HT, IT, H> /* lost */,
    // E, else V: 16-bit output in VTCM, indices in VTCM.
    ndt<HT, HT, IT, HT>, nd<HT, HT, IT, HT>, ndt<HT, H, IT, HT> /* lost */, nd<HT, H, IT, HT> /* lost */,
    nd<HT, HT, IT, H>, ndt<HT, HT, IT, H>, nd<HT, H, IT, H> /* lost */, ndt<HT, H, IT, H> /* lost */,
    ndt<ET, ET, IT, ET>,
    // E, else S: 16-bit output in VTCM, indices in main memory.
    ndt<HT, HT, I, H>, nd<HT, HT, I, H>, ndt<HT, HT, I, HT>, nd<HT, H, I, HT> /* lost */, nd<ET, E, I, E> /* lost */,
    nd<ET, ET, I, E>,
    // Q: 8-bit indices.
    nd<B, B, B, B>, ndt<IT, IT, BT, IT>, nd<IT, I, BT, IT> /* lost */, nd<B, BT, B, B> /* lost */, ndt<BT, BT, BT, BT>,
    ndt<HT, HT, BT, HT>, nd<HT, H, BT, HT> /* lost */);

// The 5-D copy forms.
ZP_REGISTER_OPS(nd5<B5T, I5T, B5T>, nd5t<B5T, I5T, B5T>, nd5<B5, I5T, B5T>, nd5<B5, I5, B5>, nd5<B5, I5, B5T>,
                nd5<B5T, I5, B5>, nd5t<B5T, I5, B5>, nd5t<B5T, I5T, B5>, nd5t<B5T, I5, B5T>, nd5<H5T, I5, H5>,
                nd5<H5, I5, H5>, nd5t<H5T, I5, H5>, nd5t<H5T, I5T, H5>, nd5t<H5T, I5T, H5T>, nd5<E5T, I5, E5>,
                nd5t<E5T, I5T, E5T>, nd5<E5, I5, E5>, nd5t<E5T, I5, E5>, nd5t<E5T, I5T, E5>, nd5<I5, I5, I5>,
                nd5t<I5T, I5T, I5>, nd5t<I5T, I5T, I5T>, nd5t<I5T, I5, I5T>, nd5<B5, B5, B5>, nd5t<B5T, B5T, B5T>,
                nd5t<I5T, B5T, I5T>);

// The reference forms.
ZP_REGISTER_OPS(
    trisk::op<"q::ScatterNd", &scatternd_ref_impl<Tensor, Tensor, Tensor, scatter_update<float>>>,
    trisk::op<"q::ScatterNd_add", &scatternd_ref_impl<Tensor, Tensor, Tensor, scatter_add_reduction<float>>>,
    trisk::op<"q::ScatterNd_mul", &scatternd_ref_impl<Tensor, Tensor, Tensor, scatter_mul_reduction<float>>>);

// The accumulating scatter-add, its reduce and the repacking. Each VTCM tag
// has an instance of its own type (the same code). The repacking texts the
// op table lost follow from the instances: output, then input.
ZP_REGISTER_OPS(trisk::op<"q::ScatterNd_add.u8_to_u32", &scatternd_add_u8_to_u32<I, I, B>>,
                trisk::op<"q::ScatterNd_add.u8_to_u32", &scatternd_add_u8_to_u32<IT, IT, BT>>,
                trisk::op<"q::ScatterNd_add.u16_to_u32", &scatternd_add_u16_to_u32<I, I, H>>,
                trisk::op<"q::ScatterNd_add.u16_to_u32", &scatternd_add_u16_to_u32<IT, IT, HT>>,
                trisk::op<"q::ScatterNd_add.u32_to_u8", &scatternd_add_reduce_u32_to_u8<B, B, I>>,
                trisk::op<"q::ScatterNd_add.u32_to_u8", &scatternd_add_reduce_u32_to_u8<BT, BT, IT>>,
                trisk::op<"q::ScatterNd_add.u32_to_u16", &scatternd_add_reduce_u32_to_u16<H, H, I>>,
                trisk::op<"q::ScatterNd_add.u32_to_u16", &scatternd_add_reduce_u32_to_u16<HT, HT, IT>>,
                trisk::op<"q::ScatterNd.16to8", &scatternd_pack_impl<B, H>>,
                trisk::op<"q::ScatterNd.16to8", &scatternd_pack_impl<BT, HT>>,
                trisk::op<"q::ScatterNd.8to16", &scatternd_unpack_impl<H, B>>,
                trisk::op<"q::ScatterNd.8to16", &scatternd_unpack_impl<HT, BT>>);

// ScatterNd by reverse table. The gather's texts the op table lost are the
// VTCM outputs over main-memory data, with the table and updates in either
// memory (those with both in VTCM under the ".tcm" name).
namespace {
template <class O, class D, class T, class U>
using rev = trisk::op<"q::ScatterNdRev", &scatternd_copy_generic_rev_impl_4D<O, D, T, U>>;
template <class O, class D, class T, class U>
using revt = trisk::op<"q::ScatterNdRev.tcm", &scatternd_copy_generic_rev_impl_4D<O, D, T, U>>;
}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::ScatterNdRevTbl", &scatternd_rev_table_impl_2D<IT>>, rev<B, B, I, B>, rev<BT, B, I, B>,
                rev<B, B, I, BT>, rev<BT, B, I, BT>, rev<B, B, IT, B>, rev<BT, B, IT, B>, rev<B, B, IT, BT>,
                revt<BT, B, IT, BT>, rev<H, H, I, H>, rev<HT, H, I, H>, rev<H, H, I, HT>, rev<HT, H, I, HT>,
                rev<H, H, IT, H>, rev<HT, H, IT, H>, rev<H, H, IT, HT>, revt<HT, H, IT, HT>, rev<E, E, I, E>,
                rev<ET, E, I, E>, rev<E, E, I, ET>, rev<ET, E, I, ET>, rev<E, E, IT, E>, rev<ET, E, IT, E>,
                rev<E, E, IT, ET>, revt<ET, E, IT, ET>);
