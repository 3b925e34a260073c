// Transposes. The references move one element at a time: through the value
// interfaces for generic tensors, requantized or copied per type for the
// crouton and flat 5-D types. Transpose.2D hands whole batches to the crouton
// swap kernels. The control forms run a plan the graph carries through the
// generic transpose engine, whole or split into slices along one level.
#include "ops/layout/transpose.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/gentranspose.h"
#include "kernels/include/layout_convert.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/common/requant_code.h"
#include "ops/common/value_tensor.h"

namespace {

constexpr char kLogFile[] = "transpose";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

// A read-only tensor's storage (the storage query is not const).
void const* data_of(Tensor const& t) { return const_cast<Tensor&>(t).raw_data(); }

void bad_order(unsigned rank) {
  if (rank == 5)
    zeltodsp_log(0, "%s:92::ERROR:bad transpose order in transposeImpl\n", kLogFile);
  else
    zeltodsp_log(0, "%s:44::ERROR:bad transpose order in transposeImpl\n", kLogFile);
}

// Element i of the permutation at (0, 0, 0, i) as a real value.
float perm_value(Tensor const& perm, unsigned i) {
  trisk::InterfaceRef r;
  void const* p = trisk::ops_int::element_at(perm, 0, 0, 0, i, &r);
  return r.read_float(p);
}

// The references' permutation: each value truncated to unsigned (negative
// and NaN read 0); false at the first value of N or more or a repeat.
bool read_perm(Tensor const& perm, unsigned n, unsigned* p) {
  // An operand with fewer than n values is no permutation (its elements
  // past the end are not there to read).
  if (!trisk::ops_int::holds_depth(perm, n)) return false;
  bool seen[5] = {};
  for (unsigned i = 0; i < n; ++i) {
    const float v = perm_value(perm, i);
    const unsigned u = !(v > 0.0f) ? 0u : v >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<unsigned>(v);
    if (u >= n || seen[u]) return false;
    seen[u] = true;
    p[i] = u;
  }
  return true;
}

// Element conversions of the typed references: requantized (ties to even,
// saturated) for quantized types, float16 widened and narrowed (a NaN comes
// out quiet with its payload), every other type copied.
template <class T>
struct Convert {
  using E = typename T::element_type;
  float s_in = 0, r_out = 0, z_out = 0;
  int32_t z_in = 0;
  Convert(T const& out, T const& in) {
    if constexpr (T::is_quantized) {
      s_in = in.interface_scale();
      z_in = in.interface_offset();
      r_out = out.interface_scale_recip();
      z_out = static_cast<float>(out.interface_offset());
    }
  }
  void operator()(void* dst, void const* src) const {
    if constexpr (T::is_quantized) {
      E q;
      std::memcpy(&q, src, sizeof(E));
      const E o = trisk::ops_int::requantize_code<E>(q, s_in, z_in, r_out, z_out);
      std::memcpy(dst, &o, sizeof(E));
    } else if constexpr (T::dtype == DType::Float16) {
      uint16_t b;
      std::memcpy(&b, src, 2);
      if ((b & 0x7C00u) == 0x7C00u && (b & 0x03FFu) != 0) b |= 0x0200u;
      std::memcpy(dst, &b, 2);
    } else {
      std::memcpy(dst, src, sizeof(E));
    }
  }
};

void warn_reference4(Tensor const& out, Tensor const& in, dims4 const& d) {
  if (zeltodsp_log_level() >= 1)
    zeltodsp_log(1, "%s:32:WARNING:transpose reference execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(d[0]),
                 zd(d[1]), zd(d[2]), zd(d[3]));
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:33:in=%p out=%p\n", kLogFile, static_cast<void const*>(&in), static_cast<void const*>(&out));
}

// The permuted input dims; the output must have them (the loops run over
// them and address the output with its own shape) and both tensors their
// storage.
bool output_is_permuted(Tensor const& out, Tensor const& in, dims4 const& want) {
  return dims_of(out) == want && trisk::ops_int::storage_covers_dims(in) &&
         trisk::ops_int::storage_covers_dims(out);
}

}  // namespace

template <class T>
int transposeImpl_v(T& out, T const& in, Tensor const& perm) {
  // The rank-4 dimension query throws for another rank, and the op class
  // turns no exception into a status: the rank is checked here instead.
  if (in.rank() != 4) {
    bad_order(4);
    return 255;
  }
  const dims4 di = dims_of(in);
  warn_reference4(out, in, di);
  unsigned p[4];
  if (!read_perm(perm, 4, p)) {
    bad_order(4);
    return 255;
  }
  const dims4 eo = {di[p[0]], di[p[1]], di[p[2]], di[p[3]]};
  if constexpr (std::is_same_v<T, Tensor>) out.set_dims(eo.data());
  // The loops run over the permuted dims and address the output with its own
  // shape: an output of other dims (or without storage) is refused.
  if (!output_is_permuted(out, in, eo)) {
    bad_order(4);
    return 255;
  }
  if (trisk::ops_int::count_of(eo) == 0) return 0;
  long x[4];
  if constexpr (std::is_same_v<T, Tensor>) {
    trisk::InterfaceRef ri, ro;
    trisk::ops_int::element_at(in, 0, 0, 0, 0, &ri);
    trisk::ops_int::element_at(out, 0, 0, 0, 0, &ro);
    for (unsigned b = 0; b < eo[0]; ++b)
      for (unsigned h = 0; h < eo[1]; ++h)
        for (unsigned w = 0; w < eo[2]; ++w)
          for (unsigned d = 0; d < eo[3]; ++d) {
            x[p[0]] = b, x[p[1]] = h, x[p[2]] = w, x[p[3]] = d;
            void const* src = in.element_addr(in.rank(), x, nullptr);
            void* dst = trisk::ops_int::element_at(out, b, h, w, d, nullptr);
            ro.write_float(dst, ri.read_float(src));
          }
  } else {
    const Convert<T> conv(out, in);
    for (unsigned b = 0; b < eo[0]; ++b)
      for (unsigned h = 0; h < eo[1]; ++h)
        for (unsigned w = 0; w < eo[2]; ++w)
          for (unsigned d = 0; d < eo[3]; ++d) {
            x[p[0]] = b, x[p[1]] = h, x[p[2]] = w, x[p[3]] = d;
            const long o[4] = {long(b), long(h), long(w), long(d)};
            conv(out.element_ptr(4, o), in.element_ptr(4, x));
          }
  }
  return 0;
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class T>
[[gnu::used]] int transposeImpl(T& out, T const& in, Tensor const& perm) {
  return transposeImpl_v<trisk::value_tensor_t<T>>(out, in, perm);
}

template <class T>
int transposeImpl_5D_v(T& out, T const& in, Tensor const& perm) {
  unsigned di[5] = {1, 1, 1, 1, 1};
  {
    auto [dims, n] = in.get_dims();
    for (unsigned i = 0; i < n && i < 5; ++i) di[i] = dims[i];
  }
  if (zeltodsp_log_level() >= 1)
    zeltodsp_log(1, "%s:80:WARNING:transpose reference execute... dims=%zdx%zdx%zdx%zdx%zd\n", kLogFile, zd(di[0]),
                 zd(di[1]), zd(di[2]), zd(di[3]), zd(di[4]));
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:81:in=%p out=%p\n", kLogFile, static_cast<void const*>(&in), static_cast<void const*>(&out));
  unsigned p[5];
  if (!read_perm(perm, 5, p)) {
    bad_order(5);
    return 255;
  }
  // The output is addressed with its own dims, which the graph gave it: they
  // must be the permuted input dims, else the offsets leave its storage.
  unsigned eo[5], dout[5] = {1, 1, 1, 1, 1};
  {
    auto [dims, n] = out.get_dims();
    for (unsigned i = 0; i < n && i < 5; ++i) dout[i] = dims[i];
  }
  uint64_t count = 1;
  bool same = out.rank() == 5 && in.rank() == 5;
  for (unsigned i = 0; i < 5; ++i) {
    eo[i] = di[p[i]];
    count *= eo[i];
    same = same && dout[i] == eo[i];
  }
  if (!same || count > in.total_storage_elements() || count > out.total_storage_elements() ||
      (count != 0 && (data_of(in) == nullptr || out.raw_data() == nullptr))) {
    bad_order(5);
    return 255;
  }
  if (count == 0) return 0;
  const Convert<T> conv(out, in);
  long x[5];
  for (unsigned a = 0; a < eo[0]; ++a)
    for (unsigned b = 0; b < eo[1]; ++b)
      for (unsigned c = 0; c < eo[2]; ++c)
        for (unsigned d = 0; d < eo[3]; ++d)
          for (unsigned e = 0; e < eo[4]; ++e) {
            x[p[0]] = a, x[p[1]] = b, x[p[2]] = c, x[p[3]] = d, x[p[4]] = e;
            const long o[5] = {long(a), long(b), long(c), long(d), long(e)};
            conv(out.element_ptr(5, o), in.element_ptr(5, x));
          }
  return 0;
}
template <class T>
[[gnu::used]] int transposeImpl_5D(T& out, T const& in, Tensor const& perm) {
  return transposeImpl_5D_v<trisk::value_tensor_t<T>>(out, in, perm);
}

template <class T>
int transpose_2D_impl_v(T& out, T const& in, Tensor const& perm) {
  int32_t p[4] = {-1, -1, -1, -1};
  if (trisk::ops_int::holds_depth(perm, 4)) {
    for (unsigned i = 0; i < 4; ++i) {
      const float v = perm_value(perm, i);
      p[i] = trisk::ops_int::truncated_int(v);
    }
  }
  const bool wxd = p[0] == 0 && p[1] == 1 && p[2] == 3 && p[3] == 2;
  const bool hxw = p[0] == 0 && p[1] == 2 && p[2] == 1 && p[3] == 3;
  if (!wxd && !hxw) return transposeImpl<T>(out, in, perm);
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  // The kernels address both tensors from padded coordinate 0, so every
  // height, width and depth start offset of both must be 0 (a whole-block
  // offset too would shift the data); the kernels write the output over the
  // input's extents, so the output must have the swapped dims.
  bool zero_offsets = true;
  for (unsigned i = 1; i < 4; ++i) zero_offsets = zero_offsets && gi.pad[i] == 0 && go.pad[i] == 0;
  const dims4 di = dims_of(in);
  const dims4 want = wxd ? dims4{di[0], di[1], di[3], di[2]} : dims4{di[0], di[2], di[1], di[3]};
  if (!zero_offsets || !output_is_permuted(out, in, want)) return transposeImpl<T>(out, in, perm);
  const dims4 eo = dims_of(out);
  for (unsigned b = 0; b < di[0]; ++b) {
    const CroutonBatchDesc dsrc = gi.desc(b, di[2], di[1], di[3]);
    const CroutonBatchDesc ddst = go.desc(b, eo[2], eo[1], eo[3]);
    if constexpr (T::element_size == 1) {
      (wxd ? transpose_b_wxd : transpose_b_hxw)(&ddst, &dsrc, 0);
    } else {
      (wxd ? transpose_h_wxd : transpose_h_hxw)(&ddst, &dsrc, 0);
    }
  }
  return 0;
}
template <class T>
[[gnu::used]] int transpose_2D_impl(T& out, T const& in, Tensor const& perm) {
  return transpose_2D_impl_v<trisk::value_tensor_t<T>>(out, in, perm);
}

namespace {

struct Level {
  int32_t count, in_stride, out_stride;
};
Level level_of(int32_t const* w, int k) { return {w[6 + 3 * k], w[7 + 3 * k], w[8 + 3 * k]}; }

struct Axis {
  int64_t count, stride;
};

// The byte range [lo, hi) from base that a nest of loops touches around runs
// of `run` bytes. Nothing = no loop turns (some count or the run is 0 or
// less); Overflow = a range past 64 bits, never inside a tensor.
enum class Reach { nothing, range, overflow };
Reach reach(std::initializer_list<Axis> axes, int64_t run, int64_t base, int64_t& lo, int64_t& hi) {
  if (run <= 0) return Reach::nothing;
  for (Axis const& a : axes)
    if (a.count <= 0) return Reach::nothing;
  lo = base;
  hi = base;
  if (__builtin_add_overflow(hi, run, &hi)) return Reach::overflow;
  for (Axis const& a : axes) {
    int64_t span;
    if (__builtin_mul_overflow(a.count - 1, a.stride, &span)) return Reach::overflow;
    if (__builtin_add_overflow(span < 0 ? lo : hi, span, span < 0 ? &lo : &hi)) return Reach::overflow;
  }
  return Reach::range;
}

bool inside(Reach r, int64_t lo, int64_t hi, uint64_t bytes) {
  if (r == Reach::nothing) return true;
  return r == Reach::range && lo >= 0 && hi >= lo && uint64_t(hi) <= bytes;
}

// The engine moves elements of 1, 2, 4, 8, 16 or 32 bytes between planes;
// any other size code moves 64-byte elements.
int64_t plane_element_bytes(int32_t e) {
  const uint32_t u = uint32_t(e);
  return u == 1 || u == 2 || u == 4 || u == 8 || u == 16 || u == 32 ? int64_t(u) : 64;
}

// The plan as the engine reads it: levels 3 and 4 count as one iteration
// with strides 0 where rows leaves them out (strategy 4 reads level 3's
// count whatever rows says).
void plan_copy(int32_t const* plan, int32_t* w) {
  std::memcpy(w, plan, kTransposePlanWords * sizeof(int32_t));
  const int32_t rows = w[1];
  for (int k = 3; k <= 4; ++k)
    if (rows < k + 1) {
      w[6 + 3 * k] = 1;
      w[7 + 3 * k] = 0;
      w[8 + 3 * k] = 0;
    }
}

void plan_outside(int32_t strategy) {
  OPLOG_ERROR("transpose plan of strategy %d reaches outside its tensors", static_cast<int>(strategy));
}

// Byte count of a flat tensor's storage, 0 without storage.
uint64_t storage_bytes(Tensor const& t) { return data_of(t) == nullptr ? 0 : t.total_storage_bytes(); }

// Words the control tensor holds (0 when its storage is not there).
uint64_t ctl_words(Int32Tensor const& ctl) {
  if (!trisk::ops_int::storage_covers_dims(ctl) || data_of(ctl) == nullptr) return 0;
  auto [dims, n] = ctl.get_dims();
  uint64_t c = 1;
  for (unsigned i = 0; i < n; ++i) c *= dims[i];
  return c;
}

bool ctl_holds(Int32Tensor const& ctl, unsigned words) {
  if (ctl_words(ctl) >= words) return true;
  OPLOG_ERROR("transpose control tensor holds fewer than %u words", words);
  return false;
}

void set_output_dims(Tensor& out, int32_t const* ctl) {
  const unsigned d[4] = {unsigned(ctl[21]), unsigned(ctl[22]), unsigned(ctl[23]), unsigned(ctl[24])};
  out.set_dims(d);
}

// The plan (already copied as the engine reads it) checked and run.
int run_plan(int32_t const* w, uint8_t* out, uint64_t out_bytes, uint8_t const* in, uint64_t in_bytes) {
  if (!transpose_plan_fits(w, 0, in_bytes, 0, out_bytes)) return 255;
  return gentranspose_run(w, out, in);
}

// Reciprocals ceil(2^32 / m) for m = 2 to 10.
constexpr uint32_t kReciprocal[11] = {0,          0,          0x80000000u, 0x55555556u, 0x40000000u, 0x33333334u,
                                      0x2AAAAAABu, 0x24924925u, 0x20000000u, 0x1C71C71Du, 0x1999999Au};

template <class T>
void log_ctl(int line, T const& out, T const& in) {
  if (zeltodsp_log_level() <= 10) return;
  const dims4 d = dims_of(in);
  if (line == 215) {
    zeltodsp_log(11, "%s:215:transpose_ctl execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(d[0]), zd(d[1]),
                 zd(d[2]), zd(d[3]));
    zeltodsp_log(11, "%s:216:in=%p out=%p\n", kLogFile, static_cast<void const*>(&in), static_cast<void const*>(&out));
  } else {
    zeltodsp_log(11, "%s:235:transpose_ctl execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(d[0]), zd(d[1]),
                 zd(d[2]), zd(d[3]));
    zeltodsp_log(11, "%s:236:in=%p out=%p\n", kLogFile, static_cast<void const*>(&in), static_cast<void const*>(&out));
  }
}

int transpose_sliced(Tensor& out, uint8_t* out_data, uint8_t const* in_data, int32_t const* ctl, trisk::OsS os,
                     uint64_t out_bytes, uint64_t in_bytes) {
  const uint32_t n = os.word & 0x3FFFu, i = os.word >> 16;
  // One store of the output's dims, by slice 0 alone: the slices of a node
  // may run at once, and no other slice reads the output's shape.
  if (i == 0) set_output_dims(out, ctl);
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:153:transpose_sliced: strat=%u n_slices=%u slice_idx=%u\n", kLogFile, unsigned(ctl[0]),
                 unsigned(n), unsigned(i));
  int32_t w[kTransposePlanWords];
  plan_copy(ctl, w);
  if (n <= 1) return run_plan(w, out_data, out_bytes, in_data, in_bytes);
  TransposeSlice s;
  if (!transpose_slice_of(w, n, i, s)) {
    if (os.word > 0xFFFFu) return 0;
    return run_plan(w, out_data, out_bytes, in_data, in_bytes);
  }
  if (s.end <= s.start) return 0;
  const Level l = level_of(w, s.level);
  w[6 + 3 * s.level] = s.end - s.start;
  const int64_t in_off = int64_t(s.start) * l.in_stride, out_off = int64_t(s.start) * l.out_stride;
  if (!transpose_plan_fits(w, in_off, in_bytes, out_off, out_bytes)) return 255;
  return gentranspose_run(w, out_data + out_off, in_data + in_off);
}

}  // namespace

bool transpose_slice_of(int32_t const* plan, uint32_t n, uint32_t i, TransposeSlice& s) {
  const int32_t strategy = plan[0], rows = plan[1];
  if (strategy < 2 || strategy > 4 || rows <= 2) return false;
  int k = 0;
  int32_t c = 0;
  for (int lv = 1; lv < rows && lv <= 4; ++lv) {
    const int32_t cnt = plan[6 + 3 * lv];
    if (k == 0 || cnt > c) {
      k = lv;
      c = cnt;
    }
  }
  if (c <= 0 || uint32_t(c) < n) return false;
  const uint32_t m = n < 10 ? n : 10;
  const uint32_t uc = uint32_t(c);
  const uint32_t start = uint32_t((uint64_t(uc * i) * kReciprocal[m]) >> 32);
  uint32_t end = uint32_t((uint64_t(uc * (i + 1)) * kReciprocal[m]) >> 32);
  if (end > uc) end = uc;
  s.level = k;
  s.start = int32_t(start);
  s.end = int32_t(end);
  return true;
}

bool transpose_plan_fits(int32_t const* w, int64_t in_base, uint64_t in_bytes, int64_t out_base, uint64_t out_bytes) {
  const int32_t strategy = w[0], rows = w[1], outer = w[2];
  const Level l0 = level_of(w, 0), l1 = level_of(w, 1), l2 = level_of(w, 2), l3 = level_of(w, 3),
              l4 = level_of(w, 4);
  const int64_t l4c = rows == 5 ? l4.count : 1, l3c = rows >= 4 ? l3.count : 1;
  const int64_t l4i = rows == 5 ? l4.in_stride : 0, l4o = rows == 5 ? l4.out_stride : 0;
  const int64_t l3i = rows >= 4 ? l3.in_stride : 0, l3o = rows >= 4 ? l3.out_stride : 0;
  int64_t ilo = 0, ihi = 0, olo = 0, ohi = 0;
  Reach ri = Reach::nothing, ro = Reach::nothing;
  switch (strategy) {
    case 1:
      if (w[3] < 0) {
        plan_outside(strategy);
        return false;
      }
      ri = reach({}, w[3], in_base, ilo, ihi);
      ro = reach({}, w[3], out_base, olo, ohi);
      break;
    case 2:
    case 3:
    case 4: {
      if (rows > 5) {
        OPLOG_ERROR("transpose plan has %d levels", static_cast<int>(rows));
        return false;
      }
      if (strategy != 4) {
        ri = reach({{outer, w[4]}, {l4c, l4i}, {l3c, l3i}, {l2.count, l2.in_stride}, {l1.count, l1.in_stride}},
                   l0.count, in_base, ilo, ihi);
        ro = reach({{outer, w[5]}, {l4c, l4o}, {l3c, l3o}, {l2.count, l2.out_stride}, {l1.count, l1.out_stride}},
                   l0.count, out_base, olo, ohi);
        break;
      }
      const int32_t e = l0.count;
      // The engine moves nothing for another element size and reports
      // success; the op fails instead of leaving the output unwritten.
      if (e != 1 && e != 2 && e != 4 && e != 8 && e != 16) {
        OPLOG_ERROR("transpose plan of strategy 4 names elements of %d bytes", static_cast<int>(e));
        return false;
      }
      // Input rows of level 1 hold level-2 elements side by side; output rows
      // of level 2 hold level-1 elements; level 3 repeats the matrix.
      ri = reach({{outer, w[4]}, {l4c, l4i}, {l3.count, l3.in_stride}, {l1.count, l1.in_stride}, {l2.count, e}}, e,
                 in_base, ilo, ihi);
      ro = reach({{outer, w[5]}, {l4c, l4o}, {l3.count, l3.out_stride}, {l2.count, l2.out_stride}, {l1.count, e}},
                 e, out_base, olo, ohi);
      break;
    }
    case 5:
    case 6: {
      const int32_t k = strategy == 5 ? l2.count : l1.count;
      if (k < 2 || k > 4) return true;  // the engine's own refusal
      const int64_t p = strategy == 5 ? uint32_t(l2.out_stride) : uint32_t(l1.in_stride);
      const int64_t e = plane_element_bytes(l0.count), groups = p / e;
      // Planes one after the other on one side, their elements interleaved
      // on the other; each outer step moves k planes.
      const Axis row{outer, k * p};
      if (strategy == 5) {
        ri = reach({row, {groups * k, e}}, e, in_base, ilo, ihi);
        ro = reach({row, {k, p}, {groups, e}}, e, out_base, olo, ohi);
      } else {
        ri = reach({row, {k, p}, {groups, e}}, e, in_base, ilo, ihi);
        ro = reach({row, {groups * k, e}}, e, out_base, olo, ohi);
      }
      break;
    }
    default:
      return true;  // the engine's own refusal
  }
  if (inside(ri, ilo, ihi, in_bytes) && inside(ro, olo, ohi, out_bytes)) return true;
  plan_outside(strategy);
  return false;
}

template <class T>
int transpose_ctl_impl_v(T& out, T const& in, Int32Tensor const& ctl, Tensor const& perm) {
  log_ctl(215, out, in);
  if constexpr (trisk::ops_int::is_crouton_tensor<T>()) {
    return transposeImpl<T>(out, in, perm);
  } else {
    if (!ctl_holds(ctl, kTransposeCtlWords)) return 255;
    auto const* c = static_cast<int32_t const*>(data_of(ctl));
    set_output_dims(out, c);
    int32_t w[kTransposePlanWords];
    plan_copy(c, w);
    return run_plan(w, static_cast<uint8_t*>(out.raw_data()), storage_bytes(out),
                    static_cast<uint8_t const*>(data_of(in)), storage_bytes(in));
  }
}
template <class T>
[[gnu::used]] int transpose_ctl_impl(T& out, T const& in, Int32Tensor const& ctl, Tensor const& perm) {
  return transpose_ctl_impl_v<trisk::value_tensor_t<T>>(out, in, ctl, perm);
}

template <class T>
int transpose_ctl_impl_v1_v(T& out, T const& in, Int32Tensor const& ctl, Tensor const& perm, trisk::OsS os) {
  (void)perm;
  log_ctl(235, out, in);
  if (!ctl_holds(ctl, kTransposeCtlWords)) return 255;
  return transpose_sliced(out, static_cast<uint8_t*>(out.raw_data()), static_cast<uint8_t const*>(data_of(in)),
                          static_cast<int32_t const*>(data_of(ctl)), os, storage_bytes(out), storage_bytes(in));
}
template <class T>
[[gnu::used]] int transpose_ctl_impl_v1(T& out, T const& in, Int32Tensor const& ctl, Tensor const& perm, trisk::OsS os) {
  return transpose_ctl_impl_v1_v<trisk::value_tensor_t<T>>(out, in, ctl, perm, os);
}

template <class TOut, class TIn>
int single_crouton_transpose_v(TOut& out, TIn const& in, Int32Tensor const& ctl) {
  if (!ctl_holds(ctl, kTransposePlanWords)) return 255;
  // The plan addresses the one block that holds element (0, 0, 0, 0), from
  // that element: the block table is read once.
  const trisk::ops_int::CroutonGrid<TIn> g(in);
  void** entry = g.entry(0, 0, 0, 0);
  if (entry < g.table || entry >= g.table + in.blocktab_len() || *entry == nullptr) {
    OPLOG_ERROR("single crouton transpose input has no block at its origin");
    return 255;
  }
  auto const* block = static_cast<uint8_t const*>(*entry);
  const long origin[4] = {0, 0, 0, 0};
  auto const* first = reinterpret_cast<uint8_t const*>(in.element_ptr(4, origin));
  int32_t w[kTransposePlanWords];
  plan_copy(static_cast<int32_t const*>(data_of(ctl)), w);
  if (!transpose_plan_fits(w, first - block, 2048, 0, storage_bytes(out))) return 255;
  return gentranspose_run(w, out.raw_data(), first);
}
template <class TOut, class TIn>
[[gnu::used]] int single_crouton_transpose(TOut& out, TIn const& in, Int32Tensor const& ctl) {
  return single_crouton_transpose_v<trisk::value_tensor_t<TOut>, trisk::value_tensor_t<TIn>>(out, in, ctl);
}

namespace {

template <class T>
using ref4 = trisk::op<"q::Transpose", &transposeImpl<T>, 4>;
template <class T>
using ref5 = trisk::op<"q::Transpose", &transposeImpl_5D<T>, 4>;
template <class T>
using ctl_crouton = trisk::op<"q::Transpose_impl", &transpose_ctl_impl<T>, 4>;
// The flat control forms carry the mark of a plain name with a "^010" twin.
template <class T>
using ctl_flat = trisk::op_impl<"q::Transpose_impl", "", trisk::op_class_for_t<&transpose_ctl_impl<T>, 4>, nullptr, true>;
template <class T>
using ctl_sliced = trisk::op_as<"q::Transpose_impl^010", "Transpose_impl^010", &transpose_ctl_impl_v1<T>, 4>;
template <class T>
using swap2d = trisk::op<"q::Transpose.2D", &transpose_2D_impl<T>, 4>;

}  // namespace

#define ZP_TRANSPOSE_FLAT(X)                                                                                          \
  X<PlainFloatTensor>, X<PlainFloatTensor_TCM>, X<QuantUint8Tensor>, X<QuantUint8Tensor_TCM>, X<QuantInt8Tensor>,    \
      X<QuantInt8Tensor_TCM>, X<QuantUint16Tensor>, X<QuantUint16Tensor_TCM>, X<QuantInt16Tensor>,                   \
      X<QuantInt16Tensor_TCM>, X<QuantInt32Tensor>, X<QuantInt32Tensor_TCM>, X<Int32Tensor>, X<Int32Tensor_TCM>,     \
      X<PlainFloat16Tensor>, X<PlainFloat16Tensor_TCM>, X<PlainBFloat16Tensor>, X<PlainBFloat16Tensor_TCM>
#define ZP_TRANSPOSE_CROUTON(X)                                                                                       \
  X<QUint8CroutonTensor>, X<QUint8CroutonTensor_TCM>, X<QUint16CroutonTensor>, X<QUint16CroutonTensor_TCM>,          \
      X<F16CroutonTensor>, X<F16CroutonTensor_TCM>, X<BFloat16CroutonTensor>, X<BFloat16CroutonTensor_TCM>

ZP_REGISTER_OPS(ref4<Tensor>, ref5<QuantUint8Tensor_5D>, ref5<QuantInt8Tensor_5D>, ref5<QuantUint16Tensor_5D>,
                ref5<PlainFloat5DTensor>, ref5<PlainFloat16Tensor_5D>, ref5<PlainBFloat16Tensor_5D>,
                ZP_TRANSPOSE_CROUTON(ctl_crouton), ZP_TRANSPOSE_FLAT(ctl_flat), ZP_TRANSPOSE_FLAT(ctl_sliced),
                ZP_TRANSPOSE_CROUTON(swap2d),
                trisk::op<"q::Single_crouton_transpose",
                          &single_crouton_transpose<QuantUint8Tensor_TCM, QUint8CroutonTensor_TCM>, 4>);

#undef ZP_TRANSPOSE_FLAT
#undef ZP_TRANSPOSE_CROUTON

// The forms the tests call directly.
template int transposeImpl(Tensor&, Tensor const&, Tensor const&);
template int transposeImpl(QUint8CroutonTensor&, QUint8CroutonTensor const&, Tensor const&);
template int transposeImpl(QUint16CroutonTensor&, QUint16CroutonTensor const&, Tensor const&);
template int transposeImpl(F16CroutonTensor&, F16CroutonTensor const&, Tensor const&);
template int transposeImpl_5D(QuantUint8Tensor_5D&, QuantUint8Tensor_5D const&, Tensor const&);
template int transpose_2D_impl(QUint8CroutonTensor&, QUint8CroutonTensor const&, Tensor const&);
template int transpose_2D_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, Tensor const&);
template int transpose_ctl_impl(PlainFloatTensor&, PlainFloatTensor const&, Int32Tensor const&, Tensor const&);
template int transpose_ctl_impl(QuantUint8Tensor&, QuantUint8Tensor const&, Int32Tensor const&, Tensor const&);
template int transpose_ctl_impl_v1(PlainFloatTensor&, PlainFloatTensor const&, Int32Tensor const&, Tensor const&,
                                   trisk::OsS);
template int transpose_ctl_impl_v1(QuantUint8Tensor&, QuantUint8Tensor const&, Int32Tensor const&, Tensor const&,
                                   trisk::OsS);
