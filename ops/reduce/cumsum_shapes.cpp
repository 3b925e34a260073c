// Cumulative sums of fixed forms: the batch axis of flat 5-D tensors (each
// batch entry one slab, summed onto the previous output slab), and the
// single-vector 16-bit crouton sums along the depth or the width, summed in
// 32-bit integers and requantized once.
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/crouton_grid.h"
#include "ops/reduce/cumsum.h"
#include "ops/reduce/cumsum_shapes.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "cumsum";

using trisk::cumsum_detail::Requant;
using trisk::cumsum_detail::rounding_product;

// The loop runs over the input's rank and never compares the two ranks, so out must have at least
// as many dims as in. It stops at the first dim that differs and logs that one.
template <class A, class B>
bool same_dims(A const& out, B const& in) {
  for (unsigned i = 0; i < in.rank(); ++i) {
    if (out.dim(i) != in.dim(i)) {
      OPLOG_ERROR("cumsum: output dim %u is %u, the input's %u", i, out.dim(i), in.dim(i));
      return false;
    }
  }
  return true;
}

// Multiplies in 64 bits, so the storage checks compare against a count that 32-bit dims do not
// wrap early. Any zero dim makes the count 0.
template <class T>
uint64_t count5(T const& t) {
  uint64_t n = 1;
  for (unsigned i = 0; i < 5; ++i) n *= t.dim(i);
  return n;
}

// The axis as a signed word, and the checks both batch bodies share: false
// with the status to return.
template <class TOut, class TIn>
bool batch_checks(TOut const& out, TIn const& in, Int32Tensor const& axis, int line, GraphStatus& st) {
  // The element count and the pointer are tested first because the next step reads the axis
  // through data_ptr(), which yields a pointer to the data pointer.
  if (axis.total_storage_elements() < 1 || *axis.data_ptr() == nullptr) {
    OPLOG_ERROR("cumsum: the axis operand holds no element");
    st = -1;
    return false;
  }
  const int32_t a = *static_cast<int32_t const*>(*axis.data_ptr());
  // A nonzero axis has its own status, 98, while the other refusals give -1. A negative axis is
  // not wrapped: -5 is refused like any other nonzero value. The line argument only picks which of
  // the two fixed messages is logged.
  if (a != 0) {
    if (line == 711) {
      zeltodsp_log(0, "%s:711::ERROR:Axis should be 0 but it is %d\n", kLogFile, a);
    } else {
      zeltodsp_log(0, "%s:823::ERROR:Axis should be 0 but it is %d\n", kLogFile, a);
    }
    st = 98;
    return false;
  }
  const uint64_t n = count5(in);
  // same_dims comes first, so a single count taken from the input serves both storage tests. An
  // empty tensor passes with null data pointers, since the callers' loops then touch nothing. On
  // success st is left as it was, which is why callers start it at 0.
  if (!same_dims(out, in) || n > in.total_storage_elements() || n > out.total_storage_elements() ||
      (n != 0 && (*in.data_ptr() == nullptr || *out.data_ptr() == nullptr))) {
    if (n > in.total_storage_elements() || n > out.total_storage_elements())
      OPLOG_ERROR("cumsum: a tensor has no storage for its elements");
    st = -1;
    return false;
  }
  return true;
}

}  // namespace

template <class TOut, class TIn>
GraphStatus sarn_cumsum_5d_batch_u8(TOut& out, TIn const& in, Int32Tensor const& axis, QuantUint8Tensor const&,
                                    QuantUint8Tensor const&) {
  GraphStatus st = 0;
  if (!batch_checks(out, in, axis, 711, st)) return st;
  // Input scale over output scale turns an offset-free input step into output steps.
  const Requant q = trisk::cumsum_detail::requant_of(in.interface_scale() * out.interface_scale_recip());
  const int32_t z_in = in.interface_offset(), z_out = out.interface_offset();
  // The division is guarded for a batch of 0, where the count is 0 as well and the loop below does
  // not run.
  const uint32_t d0 = in.dim(0), slab = static_cast<uint32_t>(count5(in) / (d0 == 0 ? 1 : d0));
  auto const* src = static_cast<uint8_t const*>(*in.data_ptr());
  auto* dst = static_cast<uint8_t*>(*out.data_ptr());
  for (uint32_t b = 0; b < d0; ++b) {
    uint8_t const* s = src + uint64_t{b} * slab;
    uint8_t* o = dst + uint64_t{b} * slab;
    for (uint32_t i = 0; i < slab; ++i) {
      // z_out, the code for real zero, is added for the first batch only. A later base is a stored
      // output, which already contains it.
      const int32_t base = b == 0 ? z_out : int32_t{o[i - slab]};
      // The subtraction wraps in unsigned arithmetic and the cast restores the sign: 3 with an
      // offset of 10 gives 0xFFFFFFF9, read back as -7.
      const int32_t r = rounding_product(static_cast<int32_t>(s[i] - static_cast<uint32_t>(z_in)), q);
      const int32_t y = sarn::saturate<int32_t>(int64_t{base} + r);
      o[i] = static_cast<uint8_t>(y < 0 ? 0 : y > 255 ? 255 : y);
    }
  }
  return 0;
}

// Differs from the 8-bit body in its output: the ratio is the input scale alone, the output's
// scale and offset are not read, and values saturate at the 32-bit limits instead of 0 and 255.
template <class TOut, class TIn>
GraphStatus sarn_cumsum_5d_batch_u8_i32(TOut& out, TIn const& in, Int32Tensor const& axis, QuantUint8Tensor const&,
                                        QuantUint8Tensor const&) {
  GraphStatus st = 0;
  if (!batch_checks(out, in, axis, 823, st)) return st;
  // The output storage is written through an int32_t pointer, so a type with another element size
  // must not compile.
  static_assert(TOut::element_size == 4, "32-bit output");
  const Requant q = trisk::cumsum_detail::requant_of(in.interface_scale());
  const int32_t z_in = in.interface_offset();
  const uint32_t d0 = in.dim(0), slab = static_cast<uint32_t>(count5(in) / (d0 == 0 ? 1 : d0));
  auto const* src = static_cast<uint8_t const*>(*in.data_ptr());
  auto* dst = static_cast<int32_t*>(*out.data_ptr());
  for (uint32_t b = 0; b < d0; ++b) {
    uint8_t const* s = src + uint64_t{b} * slab;
    int32_t* o = dst + uint64_t{b} * slab;
    for (uint32_t i = 0; i < slab; ++i) {
      const int32_t r = rounding_product(static_cast<int32_t>(s[i] - static_cast<uint32_t>(z_in)), q);
      o[i] = b == 0 ? r : sarn::saturate<int32_t>(int64_t{o[i - slab]} + r);
    }
  }
  return 0;
}

namespace trisk::cumsum_detail {

// Any nonzero version takes the product with the shift applied first. The offset is added in 64
// bits before clamping, so a product near the 32-bit limits cannot wrap. With z_out 20, a product
// of -50 gives 0 and one of 70000 gives 65535.
int32_t requantize_u16(int32_t s, Requant const& q, int32_t z_out, int version) {
  const int32_t r = version == 0 ? rounding_product_shift_after(s, q) : rounding_product(s, q);
  const int32_t y = sarn::saturate<int32_t>(int64_t{r} + z_out);
  return y < 0 ? 0 : y > 65535 ? 65535 : y;
}

}  // namespace trisk::cumsum_detail

namespace {

// Whether t has the named extents and its first element opens block entry 0
// (depth chunks, or width chunks, then follow in table order).
template <class T>
bool fixed_shape(T const& t, uint32_t w, uint32_t d, unsigned chunks, bool table_start) {
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(t);
  trisk::ops_int::CroutonGrid<T> g(t);
  // The table length is checked here because some bodies index the table directly by chunk number.
  bool ok = e[0] == 1 && e[1] == 1 && e[2] == w && e[3] == d && g.starts_at_block_origin() &&
            t.blocktab_len() >= chunks;
  // Chunks taken as consecutive table entries: along the depth, or along
  // the width of a tensor one chunk deep.
  if (ok && table_start) ok = g.entry(0, 0, 0, 0) == g.table && (w == 1 || g.depth_blocks == 1);
  // Scans the whole table, not just the chunks in use, so the bodies can dereference entries
  // without a null test.
  for (unsigned i = 0; ok && i < t.blocktab_len(); ++i) ok = t.blocktab_ptr()[i] != nullptr;
  if (!ok)
    OPLOG_ERROR("cumsum: a tensor of %ux%ux%ux%u is not the op's 1x1x%ux%u starting at a block", e[0], e[1], e[2],
                e[3], w, d);
  return ok;
}

// The 32 channel values of column 0 in a block's first vector.
void load_column0(uint16_t const* blk, int32_t* x, unsigned n) {
  // The two columns of a pair alternate per channel, so column 0 holds the even positions and
  // channel k sits at 2k.
  for (unsigned k = 0; k < n; ++k) x[k] = blk[2 * k];
}
// The odd positions belong to column 1, which a tensor of width 1 does not use; they are set to
// zero. Channels from n upward keep their old contents.
void store_column0(uint16_t* blk, int32_t const* y, unsigned n) {
  for (unsigned k = 0; k < n; ++k) blk[2 * k] = static_cast<uint16_t>(y[k]), blk[2 * k + 1] = 0;
}

}  // namespace

// Sums raw codes and requantizes each prefix once, so rounding does not build up along the depth.
// All four chunks are loaded before the first store. Axis and flags are not read.
template <class T, int Version>
GraphStatus cumsum_crouton_qu16_1x1x1x128(T& out, T const& in, Int32Tensor const&, QuantUint8Tensor const&,
                                          QuantUint8Tensor const&) {
  if (!fixed_shape(in, 1, 128, 4, false) || !fixed_shape(out, 1, 128, 4, false)) return -1;
  const trisk::ops_int::CroutonGrid<T> gi(in), go(out);
  const Requant q = trisk::cumsum_detail::requant_of(in.interface_scale() * out.interface_scale_recip());
  const int32_t z_in = in.interface_offset(), z_out = out.interface_offset();
  int32_t x[128], y[128];
  for (unsigned c = 0; c < 4; ++c) load_column0(static_cast<uint16_t const*>(*gi.entry(0, 0, 0, 32 * c)), x + 32 * c, 32);
  // Offset-corrected running sums: prefix sums less (i + 1) z_in.
  uint32_t s = 0;
  // Each prefix of i + 1 codes contains the offset i + 1 times. For codes 5 and 7 with z_in 3, the
  // results are 5 - 3 = 2 and 12 - 6 = 6, the sum of 2 and 4.
  for (unsigned i = 0; i < 128; ++i) {
    s += static_cast<uint32_t>(x[i]);
    y[i] = trisk::cumsum_detail::requantize_u16(static_cast<int32_t>(s - (i + 1) * static_cast<uint32_t>(z_in)), q,
                                                z_out, Version);
  }
  for (unsigned c = 0; c < 4; ++c) store_column0(static_cast<uint16_t*>(*go.entry(0, 0, 0, 32 * c)), y + 32 * c, 32);
  return 0;
}

template <class T, int Version>
GraphStatus cumsum_crouton_qu16_1x1x1xd_impl(T& out, T const& in, Int32Tensor const&, QuantUint8Tensor const&,
                                             QuantUint8Tensor const&) {
  const uint32_t D = in.dim(3);
  // Rounds up to whole chunks: a depth of 70 gives 3, holding 32, 32 and 6 channels.
  const unsigned chunks = (D + 31) / 32;
  // Table order is required here, since chunk k is read and written as table entry k.
  if (!fixed_shape(in, 1, D, chunks, true) || !fixed_shape(out, 1, D, chunks, true)) return -1;
  const Requant q = trisk::cumsum_detail::requant_of(in.interface_scale() * out.interface_scale_recip());
  const int32_t z_in = in.interface_offset(), z_out = out.interface_offset();
  uint32_t total = 0;
  for (unsigned k = 0; k < chunks; ++k) {
    const unsigned r = D - 32 * k < 32 ? D - 32 * k : 32;
    int32_t x[32] = {}, y[32];
    load_column0(static_cast<uint16_t const*>(in.blocktab_ptr()[k]), x, r);
    uint32_t s = 0;
    for (unsigned i = 0; i < r; ++i) {
      s += static_cast<uint32_t>(x[i]);
      // The count runs over all chunks so far, not just this one: channel 5 of chunk 2 is element
      // 70, so 70 offsets come off.
      const uint32_t corr = (32 * k + i + 1) * static_cast<uint32_t>(z_in);
      y[i] = trisk::cumsum_detail::requantize_u16(static_cast<int32_t>(total + s - corr), q, z_out, Version);
    }
    // The carry stays raw, without offset correction, because corr already covers the earlier
    // chunks.
    total += s;
    // A partial last chunk changes only its own channels' bytes.
    store_column0(static_cast<uint16_t*>(out.blocktab_ptr()[k]), y, r);
  }
  return 0;
}

// Takes channel 0 of 128 columns, 32 per block. It has no Version parameter and always requantizes
// as version 1.
template <class T>
GraphStatus cumsum_wide_crouton_qu16_1x1x128x1(T& out, T const& in, Tensor const&, QuantUint8Tensor const&,
                                               QuantUint8Tensor const&) {
  if (!fixed_shape(in, 128, 1, 4, true) || !fixed_shape(out, 128, 1, 4, true)) return -1;
  const Requant q = trisk::cumsum_detail::requant_of(in.interface_scale() * out.interface_scale_recip());
  const int32_t z_in = in.interface_offset(), z_out = out.interface_offset();
  int32_t y[128];
  uint32_t s = 0;
  for (unsigned c = 0; c < 128; ++c) {
    auto const* blk = static_cast<uint16_t const*>(in.blocktab_ptr()[c / 32]);
    // Column pairs lie 64 halves apart. Column 37 is in block 1 as its column 5, so p is 2 and the
    // value is at 2 * 64 + 1 = 129.
    const unsigned p = (c % 32) / 2;
    s += blk[64 * p + (c % 2)];
    y[c] = trisk::cumsum_detail::requantize_u16(static_cast<int32_t>(s - (c + 1) * static_cast<uint32_t>(z_in)), q,
                                                z_out, 1);
  }
  for (unsigned b = 0; b < 4; ++b) {
    auto* blk = static_cast<uint16_t*>(out.blocktab_ptr()[b]);
    // Clears the block's 16 pairs of 64 halves, 2048 bytes, so the unused channels hold zero. It
    // must precede the stores, and it runs after every input value has been read.
    std::memset(blk, 0, 2048);
    for (unsigned p = 0; p < 16; ++p) blk[64 * p] = static_cast<uint16_t>(y[32 * b + 2 * p]),
                                      blk[64 * p + 1] = static_cast<uint16_t>(y[32 * b + 2 * p + 1]);
  }
  return 0;
}

namespace {

using f5B = QuantUint8Tensor_5D;
using f5i = Int32Tensor_5D;
using CH = QUint16CroutonTensor_TCM;
using cH = QUint16CroutonTensor;
using W1H = QUint16H1WideCroutonTensor_TCM;
using w1H = QUint16H1WideCroutonTensor;

template <trisk::fixed_string Name, auto F, bool Alt = false, trisk::fixed_string Tag = "core">
using op_alt = trisk::op_impl<Name, "", trisk::op_class_for_t<F, 0>, nullptr, Alt, Tag>;

}  // namespace

template GraphStatus sarn_cumsum_5d_batch_u8(f5B&, f5B const&, Int32Tensor const&, QuantUint8Tensor const&,
                                             QuantUint8Tensor const&);
template GraphStatus sarn_cumsum_5d_batch_u8_i32(f5i&, f5B const&, Int32Tensor const&, QuantUint8Tensor const&,
                                                 QuantUint8Tensor const&);
// These cover the types outside TCM; the registrations below name the TCM types and instantiate
// those themselves.
template GraphStatus cumsum_crouton_qu16_1x1x1x128<cH, 0>(cH&, cH const&, Int32Tensor const&, QuantUint8Tensor const&,
                                                          QuantUint8Tensor const&);
template GraphStatus cumsum_crouton_qu16_1x1x1x128<cH, 1>(cH&, cH const&, Int32Tensor const&, QuantUint8Tensor const&,
                                                          QuantUint8Tensor const&);
template GraphStatus cumsum_crouton_qu16_1x1x1x128<w1H, 1>(w1H&, w1H const&, Int32Tensor const&,
                                                           QuantUint8Tensor const&, QuantUint8Tensor const&);
template GraphStatus cumsum_crouton_qu16_1x1x1xd_impl<cH, 0>(cH&, cH const&, Int32Tensor const&,
                                                             QuantUint8Tensor const&, QuantUint8Tensor const&);
template GraphStatus cumsum_crouton_qu16_1x1x1xd_impl<cH, 1>(cH&, cH const&, Int32Tensor const&,
                                                             QuantUint8Tensor const&, QuantUint8Tensor const&);
template GraphStatus cumsum_wide_crouton_qu16_1x1x128x1<w1H>(w1H&, w1H const&, Tensor const&, QuantUint8Tensor const&,
                                                             QuantUint8Tensor const&);

// Both batch bodies share one name and differ in output type. Among the depth sums, the "^010"
// names bind version 1 and the plain names version 0.
ZP_REGISTER_OPS(trisk::op<"q::CumSum_5d_batch_opt", &sarn_cumsum_5d_batch_u8<f5B, f5B>>,
                trisk::op<"q::CumSum_5d_batch_opt", &sarn_cumsum_5d_batch_u8_i32<f5i, f5B>>,
                op_alt<"q::cumsum_1x1x1x128_crouton", &cumsum_crouton_qu16_1x1x1x128<CH, 0>, true>,
                op_alt<"q::cumsum_1x1x1x128_crouton^010", &cumsum_crouton_qu16_1x1x1x128<CH, 1>>,
                op_alt<"q::cumsum_1x1x1x128_crouton^010", &cumsum_crouton_qu16_1x1x1x128<W1H, 1>, false,
                       "Qu16_h1w32d32">,
                op_alt<"q::cumsum_1x1x128x1_crouton", &cumsum_wide_crouton_qu16_1x1x128x1<W1H>, false,
                       "Qu16_h1w32d32">,
                op_alt<"q::cumsum_1x1x1xd_crouton", &cumsum_crouton_qu16_1x1x1xd_impl<CH, 0>, true>,
                op_alt<"q::cumsum_1x1x1xd_crouton^010", &cumsum_crouton_qu16_1x1x1xd_impl<CH, 1>>);
