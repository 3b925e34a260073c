// Logical ops: And and Or of any two tensors with broadcasting through the
// value interfaces, and the 8-bit forms on the raw codes (a code is false when
// it equals its tensor's zero offset): not, And, and the compare that picks
// And, Xor or Or at run time.
#include "ops/elementwise/logical.h"

#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/op_util.h"

namespace {

// Computes logical operations in two families that share no kernels. The And and Or on values
// broadcast their inputs, resize the output and go element by element through float reads and
// writes. The 8-bit forms work on raw codes: not maps whole storage, padding included, while And
// and the run-time compare both end in logical_compare_tiles, which moves 8 x 8 x 32 tiles through
// a byte kernel passed in as a function pointer. There the zero offsets of the inputs travel along
// as z1 and z2, and the output receives plain 0 or 1 codes.
constexpr char kLogFile[] = "logical";
// Tile access bits: kBroadcast joins the read flags of an input smaller than the result, kProbe
// marks the read that asks where an output tile lies, and kInPlace is tested in the output's
// support bits.
constexpr unsigned kProbe = 0x100, kInPlace = 0x20, kBroadcast = 0x80;

using trisk::ops_int::dims4;

// One full tile of 8 x 8 x 32 = 2048 one-byte codes, which is 16 vectors of 128 bytes.
struct alignas(128) TileBuf {
  uint8_t b[2048];
};

template <class T>
dims4 dims_any(T const& t) {
  return trisk::ops_int::dims_of(t);
}

}  // namespace

namespace trisk {

// Tests each input against its own false code, as the two may be quantized differently. With z1 =
// 128 and z2 = 0, the pair a = 130, b = 0 gives 0 because b is false; a = 130, b = 7 gives 1.
// Whole vectors are written, so out must have room for 128 * nvec bytes.
void logical_u8_and(uint8_t* out, uint8_t const* a, uint8_t const* b, unsigned nvec, uint8_t z1, uint8_t z2) {
  for (unsigned i = 0; i < 128 * nvec; ++i) out[i] = (a[i] == z1) | (b[i] == z2) ? 0 : 1;
}
void logical_u8_xor(uint8_t* out, uint8_t const* a, uint8_t const* b, unsigned nvec, uint8_t z1, uint8_t z2) {
  // Comparing the two "is false" results is enough: they differ exactly when one input is true and
  // the other false.
  for (unsigned i = 0; i < 128 * nvec; ++i) out[i] = (a[i] == z1) != (b[i] == z2) ? 1 : 0;
}
void logical_u8_or(uint8_t* out, uint8_t const* a, uint8_t const* b, unsigned nvec, uint8_t z1, uint8_t z2) {
  // The result is 0 only where both inputs are false.
  for (unsigned i = 0; i < 128 * nvec; ++i) out[i] = (a[i] == z1) & (b[i] == z2) ? 0 : 1;
}

}  // namespace trisk

template <class TOut, class TIn, class Op>
GraphStatus logical_impl(TOut& out, TIn const& a, TIn const& b) {
  const dims4 ea = dims_any(a), eb = dims_any(b);
  if (zeltodsp_log_level() > 10) {
    using trisk::ops_int::zd;
    zeltodsp_log(11, "%s:28:%s execute... dims=%zdx%zdx%zdx%zd, %zdx%zdx%zdx%zd \n", kLogFile, Op::name, zd(ea[0]),
                 zd(ea[1]), zd(ea[2]), zd(ea[3]), zd(eb[0]), zd(eb[1]), zd(eb[2]), zd(eb[3]));
    zeltodsp_log(11, "%s:30:ins=%p,%p out=%p\n", kLogFile, static_cast<void const*>(&a), static_cast<void const*>(&b),
                 static_cast<void const*>(&out));
  }
  dims4 e;
  bool bca[4], bcb[4];
  // Builds the result shape and marks, per dim, the input that is repeated. Shapes 1x4x1x8 and
  // 1x1x6x8 give 1x4x6x8, with a repeated along dim 2 and b along dim 1. Sizes that differ with
  // neither being 1 return 2 before the output is touched.
  for (unsigned i = 0; i < 4; ++i) {
    bca[i] = bcb[i] = false;
    if (ea[i] != eb[i]) {
      if (ea[i] == 1) {
        bca[i] = true;
      } else if (eb[i] == 1) {
        bcb[i] = true;
      } else {
        zeltodsp_log(0, "%s:45::ERROR:incompatible on dim %d\n", kLogFile, static_cast<int>(i));
        return 2;
      }
    }
    e[i] = ea[i] > eb[i] ? ea[i] : eb[i];
  }
  // The resize must come before the checks below, which compare the dims the output really ended
  // up with.
  out.set_dims(e.data());
  // An output that cannot take the new sizes keeps its own: it must hold them.
  if (!trisk::ops_int::covers(trisk::ops_int::dims_of(out), e) || !trisk::ops_int::storage_covers_dims(out) ||
      !trisk::ops_int::storage_covers_dims(a) || !trisk::ops_int::storage_covers_dims(b)) {
    ZP_OPINT_SMALL_OUTPUT(trisk::ops_int::dims_of(out), e);
    return -1;
  }
  if (trisk::ops_int::count_of(e) == 0) return 0;
  const Op op{};
  trisk::ops_int::for_each_element(e, [&](unsigned n, unsigned h, unsigned w, unsigned d) {
    const unsigned c[4] = {n, h, w, d};
    unsigned ca[4], cb[4];
    // A repeated dim is pinned to index 0, so its one element serves the full extent.
    for (unsigned i = 0; i < 4; ++i) ca[i] = bca[i] ? 0 : c[i], cb[i] = bcb[i] ? 0 : c[i];
    float x, y;
    if constexpr (std::is_same_v<TIn, Tensor>) {
      trisk::InterfaceRef ra, rb;
      void const* pa = trisk::ops_int::element_at(a, ca[0], ca[1], ca[2], ca[3], &ra);
      void const* pb = trisk::ops_int::element_at(b, cb[0], cb[1], cb[2], cb[3], &rb);
      x = ra.read_float(pa);
      y = rb.read_float(pb);
    } else {
      auto const* fa = static_cast<float const*>(*a.data_ptr());
      auto const* fb = static_cast<float const*>(*b.data_ptr());
      // Row-major position from the input's own dims, not the result's. For dims 1x2x3x4, index
      // (0,1,2,3) gives ((0*2+1)*3+2)*4+3 = 23, the last of 24 elements.
      x = fa[((ca[0] * ea[1] + ca[1]) * ea[2] + ca[2]) * ea[3] + ca[3]];
      y = fb[((cb[0] * eb[1] + cb[1]) * eb[2] + cb[2]) * eb[3] + cb[3]];
    }
    trisk::InterfaceRef ro;
    void* po = trisk::ops_int::element_at(out, n, h, w, d, &ro);
    // Truth is "not equal to 0.0", so -0.0 counts as false and NaN as true.
    ro.write_float(po, op(x != 0.0f, y != 0.0f) ? 1.0f : 0.0f);
  });
  return 0;
}

namespace {

// Element count with padding, multiplied in 64 bits so that large dims do not wrap.
template <class T>
uint64_t padded_count(T const& t) {
  auto const* s = t.shape_ptr();
  return uint64_t{s->max_dims[0]} * s->max_dims[1] * s->max_dims[2] * s->max_dims[3];
}

}  // namespace

template <class T>
GraphStatus logical_not(T& out, T const& in) {
  // No broadcasting here: the dims must match exactly.
  if (trisk::ops_int::dims_of(out) != trisk::ops_int::dims_of(in)) {
    ZP_OPINT_SMALL_OUTPUT(trisk::ops_int::dims_of(out), trisk::ops_int::dims_of(in));
    return -1;
  }
  const uint8_t z_in = static_cast<uint8_t>(in.interface_offset()), z_out = static_cast<uint8_t>(out.interface_offset());
  auto map = [&](uint8_t* o, uint8_t const* i, uint64_t n) {
    // A false input code becomes 1, and any other code becomes the output's zero offset. With z_in
    // = 128 and z_out = 0, 128 maps to 1 and 130 to 0.
    for (uint64_t k = 0; k < n; ++k) o[k] = i[k] == z_in ? 1 : z_out;
  };
  // Indirect layouts are reached through a table of 2048-byte blocks, each 8 x 8 x 32. Padded dims
  // 1x16x8x64 make 2 * 1 * 1 * 2 = 4 blocks.
  if constexpr (T::layout::is_indirect) {
    // Every block of the input's table into the block of the same index.
    const uint64_t n = uint64_t{in.shape_ptr()->max_dims[1] / 8} * in.shape_ptr()->max_dims[0] *
                       (in.shape_ptr()->max_dims[2] / 8) * (in.shape_ptr()->max_dims[3] / 32);
    // Both tables must reach n entries before a block pointer is read from either.
    if (n > in.blocktab_len() || n > out.blocktab_len()) {
      OPLOG_ERROR("logical_not: the output has %u blocks, the input %llu", out.blocktab_len(),
                  static_cast<unsigned long long>(n));
      return -1;
    }
    for (uint64_t k = 0; k < n; ++k)
      map(static_cast<uint8_t*>(out.blocktab_ptr()[k]), static_cast<uint8_t const*>(in.blocktab_ptr()[k]), 2048);
  } else {
    // Flat storage is one run, so padding is mapped along with the elements, and both tensors must
    // hold the padded count.
    const uint64_t n = padded_count(in);
    if (n > out.total_storage_elements() || n > in.total_storage_elements()) {
      ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
      return -1;
    }
    // An empty input skips the data pointers altogether.
    if (n != 0) map(static_cast<uint8_t*>(*out.data_ptr()), static_cast<uint8_t const*>(*in.data_ptr()), n);
  }
  return 0;
}

namespace trisk {

template <class T>
GraphStatus logical_compare_tiles(T& out, T const& a, T const& b, uint8_t z1, uint8_t z2, logical_u8_fn op) {
  using ops_int::dims_of;
  const dims4 ea = dims_of(a), eb = dims_of(b);
  dims4 e;
  for (unsigned i = 0; i < 4; ++i) {
    e[i] = ea[i] > eb[i] ? ea[i] : eb[i];
    // A smaller input is read with its size-1 dims repeated.
    if (ea[i] != eb[i] && ea[i] != 1 && eb[i] != 1) {
      OPLOG_ERROR("incompatible on dim %u: %u and %u", i, ea[i], eb[i]);
      return -1;
    }
  }
  // Unlike logical_impl, this leaves the output's dims alone; they must already cover the result.
  if (!ops_int::covers(dims_of(out), e)) {
    ZP_OPINT_SMALL_OUTPUT(dims_of(out), e);
    return -1;
  }
  if (ops_int::count_of(e) == 0) return 0;
  // One flag per input, whichever dim is repeated.
  unsigned fa = 0, fb = 0;
  for (unsigned i = 0; i < 4; ++i) {
    if (ea[i] < e[i]) fa = kBroadcast;
    if (eb[i] < e[i]) fb = kBroadcast;
  }
  // A tile row is 8 x 32 = 256 bytes, or two vectors. With H = 5 a single row of tiles is handled
  // as 5 rows and 10 vectors; with H = 20 the flag is 0 and full 16-vector tiles start at 0, 8 and
  // 16.
  const unsigned H = e[1], rflag = H <= 7 ? H : 0, nvec = H <= 7 ? 2 * H : 16;
  const bool in_place = (out.tile_support_bits() & kInPlace) != 0;
  TileBuf ta, tb, to;
  for (unsigned n = 0; n < e[0]; ++n)
    for (unsigned h0 = 0; h0 < H; h0 += 8)
      for (unsigned w0 = 0; w0 < e[2]; w0 += 8)
        for (unsigned d0 = 0; d0 < e[3]; d0 += 32) {
          // Use the returned pointer, not ta.b: the buffer is just an argument of the read.
          auto const* pa = static_cast<uint8_t const*>(a.read_tile(rflag | fa, ta.b, n, int(h0), int(w0), int(d0)));
          auto const* pb = static_cast<uint8_t const*>(b.read_tile(rflag | fb, tb.b, n, int(h0), int(w0), int(d0)));
          // An output that supports it is asked for the tile's place, so the kernel can write
          // there directly.
          void* dv = in_place ? out.read_tile(rflag | kProbe, to.b, n, int(h0), int(w0), int(d0)) : to.b;
          op(static_cast<uint8_t*>(dv), pa, pb, nvec, z1, z2);
          // The tile is stored only if the kernel wrote into the local buffer; a result written
          // elsewhere is already in place.
          if (dv == to.b) out.write_tile(rflag, to.b, n, int(h0), int(w0), int(d0));
        }
  return 0;
}

}  // namespace trisk

template <class T>
GraphStatus logical_compare_impl(T& out, T const& a, T const& b, Tensor const& selector) {
  if (!trisk::ops_int::holds_elements(selector) || trisk::ops_int::count_of(trisk::ops_int::dims_of(selector)) == 0) {
    OPLOG_ERROR("LogicalCompare: the selector holds no element");
    return -1;
  }
  // Only the selector's first element is read, whatever its shape.
  trisk::InterfaceRef ref;
  void const* p = trisk::ops_int::element_at(selector, 0, 0, 0, 0, &ref);
  const float s = ref.read_float(p);
  static constexpr trisk::logical_u8_fn table[3] = {&trisk::logical_u8_and, &trisk::logical_u8_xor,
                                                   &trisk::logical_u8_or};
  // Truncated toward zero; only 0, 1 and 2 name an operation.
  if (!(s > -1.0f && s < 3.0f)) {
    OPLOG_ERROR("LogicalCompare: selector %g names no operation", static_cast<double>(s));
    return -1;
  }
  // The range test keeps this index within 0 to 2: -0.5 becomes 0 (And) and 2.9 becomes 2 (Or),
  // while NaN fails both comparisons and was rejected.
  const int sel = static_cast<int>(s);
  return trisk::logical_compare_tiles(out, a, b, static_cast<uint8_t>(a.interface_offset()),
                                      static_cast<uint8_t>(b.interface_offset()), table[sel]);
}

// The same tile walk with the kernel fixed to And, so no selector is needed.
template <class T>
GraphStatus and_impl(T& out, T const& a, T const& b) {
  return trisk::logical_compare_tiles(out, a, b, static_cast<uint8_t>(a.interface_offset()),
                                      static_cast<uint8_t>(b.interface_offset()), &trisk::logical_u8_and);
}

namespace {

using T = Tensor;
using ff = PlainFloatTensor;
using fB = QuantUint8Tensor;
using FB = QuantUint8Tensor_TCM;
using cB = QUint8CroutonTensor;
using CB = QUint8CroutonTensor_TCM;
using trisk::logical_and_operation;
using trisk::logical_or_operation;

}  // namespace

template GraphStatus logical_impl<T, T, logical_and_operation<float>>(T&, T const&, T const&);
template GraphStatus logical_impl<T, T, logical_or_operation<float>>(T&, T const&, T const&);
template GraphStatus logical_impl<T, ff, logical_and_operation<float>>(T&, ff const&, ff const&);
template GraphStatus logical_impl<T, ff, logical_or_operation<float>>(T&, ff const&, ff const&);
template GraphStatus logical_not(fB&, fB const&);
template GraphStatus logical_not(cB&, cB const&);
template GraphStatus logical_compare_impl(fB&, fB const&, fB const&, Tensor const&);
template GraphStatus logical_compare_impl(cB&, cB const&, cB const&, Tensor const&);
template GraphStatus and_impl(fB&, fB const&, fB const&);
template GraphStatus and_impl(cB&, cB const&, cB const&);

// The value forms write to a generic Tensor; the 8-bit forms take out and their data inputs in one
// type, since they share T.
ZP_REGISTER_OPS(trisk::op<"q::LogicalAnd", &logical_impl<T, T, logical_and_operation<float>>>,
                trisk::op<"q::LogicalAnd", &logical_impl<T, ff, logical_and_operation<float>>>,
                trisk::op<"q::LogicalOr", &logical_impl<T, T, logical_or_operation<float>>>,
                trisk::op<"q::LogicalOr", &logical_impl<T, ff, logical_or_operation<float>>>,
                trisk::op<"q::logical_not", &logical_not<fB>>, trisk::op<"q::logical_not", &logical_not<FB>>,
                trisk::op<"q::logical_not", &logical_not<cB>>, trisk::op<"q::logical_not", &logical_not<CB>>,
                trisk::op<"q::LogicalCompare", &logical_compare_impl<fB>>,
                trisk::op<"q::LogicalCompare", &logical_compare_impl<FB>>,
                trisk::op<"q::LogicalCompare", &logical_compare_impl<cB>>,
                trisk::op<"q::LogicalCompare", &logical_compare_impl<CB>>, trisk::op<"q::And", &and_impl<fB>>,
                trisk::op<"q::And", &and_impl<FB>>, trisk::op<"q::And", &and_impl<cB>>,
                trisk::op<"q::And", &and_impl<CB>>);
