// Reference matrix multiplication: batched, fully connected and fully
// connected with bias, as plain loops of single-precision fused
// multiply-adds in k order. The generic instances go through element access
// by coordinates; the typed ones index flat storage with each tensor's dims.
#include "ops/matmul/matmul.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"
#include "ops/common/requant_code.h"

namespace {

// Multiplies rows of a first operand by a matrix and writes one output element per dot product,
// each entry point checking shapes and storage before its loops. Element access goes through get
// and put, which take a flat row-major index, so the same loops serve generic and typed tensors.
// The exception is the 16-bit quantized case with bias, which sums integers and requantizes once
// per element. Batch_MatMul reads its second operand as k by n, while the other two read weights
// as n by k. Status 2 marks mismatched shapes and 255 operands too small or without storage.
constexpr char kLogFile[] = "matmul";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

template <class T>
constexpr bool is_generic = std::is_same_v<T, Tensor>;

// Flat element i (row-major over the tensor's dims) as a real value.
template <class T>
float get(T const& t, dims4 const& d, uint64_t i) {
  // Undoes flat(): with dims 1x2x3x4, index 17 becomes (0, 1, 1, 1). The divisions need nonzero
  // dims, which holds because the callers' loops do not run for empty tensors.
  if constexpr (is_generic<T>) {
    const unsigned c3 = unsigned(i % d[3]), c2 = unsigned(i / d[3] % d[2]), c1 = unsigned(i / d[3] / d[2] % d[1]),
                   c0 = unsigned(i / d[3] / d[2] / d[1]);
    trisk::InterfaceRef ref;
    void const* p = trisk::ops_int::element_at(t, c0, c1, c2, c3, &ref);
    return ref.read_float(p);
  } else {
    // The typed path converts the stored element alone and applies no scale or offset, so
    // quantized codes must not be read through it.
    return static_cast<float>(static_cast<typename T::element_type const*>(const_cast<T&>(t).raw_data())[i]);
  }
}

// A real value into flat element i of a float output (generic: through the
// output's own encoding).
template <class T>
void put(T& t, dims4 const& d, uint64_t i, float v) {
  if constexpr (is_generic<T>) {
    const unsigned c3 = unsigned(i % d[3]), c2 = unsigned(i / d[3] % d[2]), c1 = unsigned(i / d[3] / d[2] % d[1]),
                   c0 = unsigned(i / d[3] / d[2] / d[1]);
    trisk::ops_int::store_real(t, c0, c1, c2, c3, v);
  } else {
    using E = typename T::element_type;
    // The accumulator stays in single precision until here, so a float16 output is narrowed once
    // per element, not at each step.
    static_cast<E*>(t.raw_data())[i] = E(v);
  }
}

// Widening the indices to 64 bits keeps the products from wrapping at 32 bits. With dims 1x2x3x4,
// (0, 1, 1, 1) gives (1 * 3 + 1) * 4 + 1 = 17.
uint64_t flat(dims4 const& d, uint64_t i0, uint64_t i1, uint64_t i2, uint64_t i3) {
  return ((i0 * d[1] + i1) * d[2] + i2) * d[3] + i3;
}

// Runs before any loop, since get and put do no bounds checks of their own.
bool all_held(std::initializer_list<Tensor const*> ts) {
  for (Tensor const* t : ts)
    if (!trisk::ops_int::storage_covers_dims(*t)) {
      const dims4 d = dims_of(*t);
      OPLOG_ERROR("a %ux%ux%ux%u operand has no storage for its elements", d[0], d[1], d[2], d[3]);
      return false;
    }
  return true;
}

// Passes ok through and logs a failure, so callers can chain the checks with || and report just
// the first one that fails.
bool fits(bool ok, dims4 const& d, char const* what) {
  if (!ok) OPLOG_ERROR("the %s of %ux%ux%ux%u cannot serve the rows multiplied", what, d[0], d[1], d[2], d[3]);
  return ok;
}

}  // namespace

// Multiplies matrices batch by batch: a of 1x1x2x3 and b of 1x1x3x4 fill 1x1x2x4. Batch extents
// are not broadcast, so a b with fewer batches than a is rejected. Larger operands are accepted,
// and output elements beyond the product are left untouched.
template <class T>
int batch_matmul(T& out, T const& a, T const& b) {
  const dims4 ad = dims_of(a), bd = dims_of(b), od = dims_of(out);
  const uint64_t K = ad[3], N = bd[3];
  if (!fits(bd[0] >= ad[0] && bd[1] >= ad[1] && bd[2] >= K, bd, "second operand") ||
      !fits(od[0] >= ad[0] && od[1] >= ad[1] && od[2] >= ad[2] && od[3] >= N, od, "output") ||
      !all_held({&out, &a, &b}))
    return 255;
  for (uint64_t i0 = 0; i0 < ad[0]; ++i0)
    for (uint64_t i1 = 0; i1 < ad[1]; ++i1)
      for (uint64_t m = 0; m < ad[2]; ++m)
        for (uint64_t n = 0; n < N; ++n) {
          // An empty inner extent writes zero. The k order matters because each fused step rounds,
          // so reordering can change the result.
          float acc = 0.0f;
          for (uint64_t k = 0; k < K; ++k)
            acc = std::fmaf(get(a, ad, flat(ad, i0, i1, m, k)), get(b, bd, flat(bd, i0, i1, k, n)), acc);
          put(out, od, flat(od, i0, i1, m, n), acc);
        }
  return 0;
}

// Treats a as a flat list of rows and dots each one with row n of the weights. N comes from the
// output, so spare weight rows are ignored, and the output needs only rows * N elements in
// whatever shape.
template <class T>
int matmul_impl(T& out, T const& a, T const& w) {
  const dims4 ad = dims_of(a), wd = dims_of(w), od = dims_of(out);
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG))
    zeltodsp_log(11, "%s:52:matmul execute... a_dims=%zdx%zdx%zdx%zd b_dims=%zdx%zdx%zdx%zd out_dims=%zdx%zdx%zdx%zd\n",
                 kLogFile, zd(ad[0]), zd(ad[1]), zd(ad[2]), zd(ad[3]), zd(wd[0]), zd(wd[1]), zd(wd[2]), zd(wd[3]),
                 zd(od[0]), zd(od[1]), zd(od[2]), zd(od[3]));
  if (ad[3] != wd[3]) {
    zeltodsp_log(0, "%s:54::ERROR:invalid matrix shapes\n", kLogFile);
    return 2;
  }
  // A weight tensor with a zero batch extent has no elements, so the storage check alone would let
  // it pass.
  const uint64_t rows = uint64_t{ad[0]} * ad[1] * ad[2], K = ad[3], N = od[3];
  // Weight matrix 0 must be there whenever an element of it is read.
  const bool reads = rows != 0 && N != 0 && K != 0;
  if (!fits(wd[2] >= N && (!reads || (wd[0] != 0 && wd[1] != 0)), wd, "weights") || !fits(trisk::ops_int::count_of(od) >= rows * N, od, "output") ||
      !all_held({&out, &a, &w}))
    return 255;
  // Every row against the first weight matrix.
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t n = 0; n < N; ++n) {
      float acc = 0.0f;
      for (uint64_t k = 0; k < K; ++k) acc = std::fmaf(get(a, ad, r * K + k), get(w, wd, flat(wd, 0, 0, n, k)), acc);
      put(out, od, r * N + n, acc);
    }
  return 0;
}

// Like matmul_impl, but each batch of a uses its own weight batch, at index 0 of the second
// dimension, and a bias of exactly 1x1x1xN is added per output column.
template <class Ttype, class filt_Ttype, class bias_Ttype>
int matmul_bias_impl(Ttype& out, Ttype const& a, filt_Ttype const& w, bias_Ttype const& bias) {
  constexpr bool quantized = std::is_same_v<Ttype, QuantUint16Tensor>;
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG))
    zeltodsp_log(11, quantized ? "%s:136:matmul_bias_impl %s \n" : "%s:104:matmul_bias_impl %s \n", kLogFile,
                 __PRETTY_FUNCTION__);
  const dims4 ad = dims_of(a), wd = dims_of(w), bd = dims_of(bias), od = dims_of(out);
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG))
    zeltodsp_log(11,
                 "%s:89:matmul execute... a_dims=%zdx%zdx%zdx%zd b_dims=%zdx%zdx%zdx%zd bias_dims=%zdx%zdx%zdx%zd "
                 "out_dims=%zdx%zdx%zdx%zd\n",
                 kLogFile, zd(ad[0]), zd(ad[1]), zd(ad[2]), zd(ad[3]), zd(wd[0]), zd(wd[1]), zd(wd[2]), zd(wd[3]),
                 zd(bd[0]), zd(bd[1]), zd(bd[2]), zd(bd[3]), zd(od[0]), zd(od[1]), zd(od[2]), zd(od[3]));
  if (ad[0] != wd[0] || ad[3] != wd[3]) {
    zeltodsp_log(0, "%s:91::ERROR:invalid matrix shapes\n", kLogFile);
    return 2;
  }
  const uint64_t rows = uint64_t{ad[0]} * ad[1] * ad[2], per_batch = uint64_t{ad[1]} * ad[2], K = ad[3], N = od[3];
  if (bd[0] != 1 || bd[1] != 1 || bd[2] != 1 || bd[3] != N) {
    zeltodsp_log(0, "%s:95::ERROR:invalid bias dimension %zux%zux%zux%zu\n", kLogFile, size_t(bd[0]), size_t(bd[1]),
                 size_t(bd[2]), size_t(bd[3]));
    return 2;
  }
  // wd[0] needs no test here because it equals ad[0], which is nonzero whenever there are rows.
  const bool reads = rows != 0 && N != 0 && K != 0;
  if (!fits(wd[2] >= N && (!reads || wd[1] != 0), wd, "weights") ||
      !fits(trisk::ops_int::count_of(od) >= rows * N, od, "output") || !all_held({&out, &a, &w, &bias}))
    return 255;
  if constexpr (quantized) {
    const int32_t za = a.interface_offset(), zw = w.interface_offset();
    // Each output is sa * sw * sum((x - za) * (w - zw)) + bias in real terms, so both scales fold
    // into one factor applied after the integer sum.
    const float sasw = a.interface_scale() * w.interface_scale();
    auto const* x = static_cast<uint16_t const*>(const_cast<Ttype&>(a).raw_data());
    auto const* wt = static_cast<uint8_t const*>(const_cast<filt_Ttype&>(w).raw_data());
    auto* o = static_cast<uint16_t*>(out.raw_data());
    const float io = out.interface_scale_recip(), zo = static_cast<float>(out.interface_offset());
    // The integer dot products are exact in any order: 32-bit partial sums
    // over runs of 128 (|(x - za)(w - zw)| <= 65535 * 255, so 128 of them fit),
    // added into 64 bits, over rows taken once as 32-bit differences.
    std::vector<int32_t> xr(static_cast<size_t>(K));
    for (uint64_t r = 0; r < rows; ++r) {
      // With a of 2x1x3x8 there are 3 rows per batch, so rows 0 to 2 use weight batch 0 and rows 3
      // to 5 use batch 1.
      const uint64_t i0 = per_batch == 0 ? 0 : r / per_batch;
      for (uint64_t k = 0; k < K; ++k) xr[k] = int32_t{x[r * K + k]} - za;
      for (uint64_t n = 0; n < N; ++n) {
        uint8_t const* wr = wt + flat(wd, i0, 0, n, 0);
        int64_t acc = 0;
        // K = 300 runs as 128, 128 and 44. A run of 128 reaches at most 2139062400, but 129 could
        // reach 2155773825, past the int32 maximum.
        for (uint64_t k0 = 0; k0 < K; k0 += 128) {
          const unsigned len = static_cast<unsigned>(std::min<uint64_t>(128, K - k0));
          int32_t const* xs = xr.data() + k0;
          uint8_t const* ws = wr + k0;
          int32_t part = 0;
          for (unsigned k = 0; k < len; ++k) part += xs[k] * (int32_t{ws[k]} - zw);
          acc += part;
        }
        // The exact sum is rounded to float only here, and the bias joins in the same fused step
        // before the value is encoded with the output's scale and offset.
        const float v = std::fmaf(sasw, static_cast<float>(acc), get(bias, bd, n));
        o[r * N + n] = trisk::ops_int::quantize_code<uint16_t>(v, io, zo);
      }
    }
  } else {
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t i0 = per_batch == 0 ? 0 : r / per_batch;
      for (uint64_t n = 0; n < N; ++n) {
        // Here the bias is the starting value, not the last addend as in the quantized branch, and
        // that order affects the rounding. With K = 0 the output is the bias itself.
        float acc = get(bias, bd, n);
        for (uint64_t k = 0; k < K; ++k)
          acc = std::fmaf(get(a, ad, r * K + k), get(w, wd, flat(wd, i0, 0, n, k)), acc);
        put(out, od, r * N + n, acc);
      }
    }
  }
  return 0;
}

// The template bodies live in this source file, so callers elsewhere can link only to the type
// combinations instantiated here.
template int batch_matmul(Tensor&, Tensor const&, Tensor const&);
template int batch_matmul(PlainFloatTensor&, PlainFloatTensor const&, PlainFloatTensor const&);
template int matmul_impl(Tensor&, Tensor const&, Tensor const&);
template int matmul_impl(PlainFloatTensor&, PlainFloatTensor const&, PlainFloatTensor const&);
template int matmul_bias_impl(Tensor&, Tensor const&, Tensor const&, Tensor const&);
template int matmul_bias_impl(PlainFloatTensor&, PlainFloatTensor const&, PlainFloatTensor const&,
                              PlainFloatTensor const&);
template int matmul_bias_impl(PlainFloat16Tensor&, PlainFloat16Tensor const&, PlainFloat16Tensor const&,
                              PlainFloat16Tensor const&);
// The quantized form takes a generic bias, so get reads it through the bias tensor's own encoding.
template int matmul_bias_impl(QuantUint16Tensor&, QuantUint16Tensor const&, QuantUint8Tensor const&, Tensor const&);

// Entries sharing a name differ in operand types, and the .const names run the same functions as
// the plain ones.
ZP_REGISTER_OPS(trisk::op<"q::Batch_MatMul", &batch_matmul<Tensor>>,
                trisk::op<"q::Batch_MatMul", &batch_matmul<PlainFloatTensor>>,
                trisk::op<"q::MatMul", &matmul_impl<Tensor>>, trisk::op<"q::MatMul", &matmul_impl<PlainFloatTensor>>,
                trisk::op<"q::MatMul_bias", &matmul_bias_impl<Tensor, Tensor, Tensor>>,
                trisk::op<"q::MatMul_bias.const", &matmul_bias_impl<Tensor, Tensor, Tensor>>,
                trisk::op<"q::MatMul_bias", &matmul_bias_impl<PlainFloatTensor, PlainFloatTensor, PlainFloatTensor>>,
                trisk::op<"q::MatMul_bias.const",
                          &matmul_bias_impl<PlainFloatTensor, PlainFloatTensor, PlainFloatTensor>>,
                trisk::op<"q::MatMul_bias",
                          &matmul_bias_impl<PlainFloat16Tensor, PlainFloat16Tensor, PlainFloat16Tensor>>,
                trisk::op<"q::MatMul_bias", &matmul_bias_impl<QuantUint16Tensor, QuantUint8Tensor, Tensor>>);
