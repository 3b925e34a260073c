// Frame buffers: a window of frames along one axis kept across executions.
// The held frames come in as input 0 with their count, the new frames are
// appended behind them (after a stride of the oldest is dropped once the
// window is full) and the whole window goes out with the new count. Every
// count, axis and extent is checked before the output is touched.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/common/value_tensor.h"
#include "zeltodsp_log.h"

namespace {

constexpr char kLogFile[] = "buffer";
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// A scalar operand: element (0, 0, 0, 0) as a real value truncated toward
// zero; negative values (and NaN) give 0, values past 32 bits the largest.
bool scalar_u32(Tensor const& t, uint32_t& v) {
  const bool scalar = (t.get_tensor_info() & 0xF0000000u) == trisk::kTensorKindScalar;
  if (!scalar && (trisk::ops_int::count_of(dims_of(t)) == 0 || !trisk::ops_int::holds_elements(t))) return false;
  trisk::InterfaceRef ref{nullptr, nullptr};
  void const* p = trisk::ops_int::element_at(t, 0, 0, 0, 0, &ref);
  if (p == nullptr || ref.methods == nullptr) return false;
  const float f = ref.read_float(p);
  v = !(f > 0.0f) ? 0u : f >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(f);
  return true;
}

template <class TC>
bool count_in(TC const& t, uint32_t& v) {
  if (trisk::ops_int::count_of(dims_of(t)) == 0 || !trisk::ops_int::storage_covers_dims(t)) return false;
  const float f = static_cast<float>(*static_cast<int32_t const*>(const_cast<TC&>(t).raw_data()));
  v = !(f > 0.0f) ? 0u : f >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(f);
  return true;
}

template <class TC>
bool count_out(TC& t, uint32_t v) {
  if (trisk::ops_int::count_of(dims_of(t)) == 0 || !trisk::ops_int::storage_covers_dims(t)) return false;
  *static_cast<int32_t*>(t.raw_data()) = static_cast<int32_t>(v);
  return true;
}

// The float16 buffers refuse with status 2 and keep the stated counts of an
// execution that drops more frames than it holds (a count below the new
// frames' leaves the output all zero) and of one without new frames.
template <class TD>
constexpr bool kFloat16 = std::is_same_v<typename TD::element_type, Float16>;
template <class TD>
constexpr int kRefused = kFloat16<TD> ? 2 : -1;

uint64_t offset_of(dims4 const& e, uint64_t b, uint64_t h, uint64_t w, uint64_t d) {
  return ((b * e[1] + h) * e[2] + w) * e[3] + d;
}

// The copy: output filled with the new frames' zero offset, then K = N / F
// chunks of F frames from frame dst0 on, the last one the new frames.
template <class TD, class TN>
void copy_frames(TD& out, TD const& in, TN const& nf, unsigned c, uint32_t n, uint32_t off, uint32_t mode) {
  using E = typename TD::element_type;
  const dims4 e2 = dims_of(nf), eo = dims_of(out), ei = dims_of(in);
  ZLOG_DEBUG(kLogFile, "%s:30:Optimized copying persistent buffer data to output using memcpy\n");
  ZLOG_DEBUG(kLogFile, "%s:35:Indims (%d, %d, %d, %d) Outdims (%d, %d, %d, %d)\n", int(e2[0]), int(e2[1]),
             int(e2[2]), int(e2[3]), int(eo[0]), int(eo[1]), int(eo[2]), int(eo[3]));
  E* o = static_cast<E*>(out.raw_data());
  const uint64_t total = trisk::ops_int::count_of(eo);
  if (total > 0) {
    // The zero of the new frames' encoding (+0.0 for float16).
    E fill;
    if constexpr (kFloat16<TD>)
      fill = Float16::from_bits(0);
    else
      fill = static_cast<E>(nf.interface_offset());
    for (uint64_t i = 0; i < total; ++i) o[i] = fill;
    ZLOG_DEBUG(kLogFile, "%s:41:Whole output tensor filled with 0.\n");
  }
  uint32_t dst0 = 0;
  if (mode == 2) {
    dst0 = eo[c] - n;
    ZLOG_DEBUG(kLogFile,
               "%s:47:mode is NON_BLOCKING_RIGHT, padding is in front, incrementing output ptr by %zu frames\n",
               static_cast<size_t>(dst0));
  }
  const uint32_t f = e2[c], k_max = f == 0 ? 0 : n / f;
  E const* i0 = static_cast<E const*>(const_cast<TD&>(in).raw_data());
  E const* nw = static_cast<E const*>(const_cast<TN&>(nf).raw_data());
  for (uint32_t k = 1; k <= k_max; ++k) {
    const bool last = k == k_max;
    E const* base = last ? nw : i0;
    const dims4& es = last ? e2 : ei;
    const uint64_t src = last ? 0 : off + uint64_t{k - 1} * f, dst = dst0 + uint64_t{k - 1} * f;
    switch (c) {
      case 0:
        std::memcpy(o + offset_of(eo, dst, 0, 0, 0), base + offset_of(es, src, 0, 0, 0),
                    trisk::ops_int::count_of(e2) * sizeof(E));
        break;
      case 1:
        for (uint64_t b = 0; b < e2[0]; ++b)
          for (uint64_t j = 0; j < e2[1]; ++j)
            std::memcpy(o + offset_of(eo, b, dst + j, 0, 0), base + offset_of(es, b, src + j, 0, 0),
                        uint64_t{e2[2]} * e2[3] * sizeof(E));
        break;
      case 2:
        for (uint64_t b = 0; b < e2[0]; ++b)
          for (uint64_t j = 0; j < e2[1]; ++j)
            std::memcpy(o + offset_of(eo, b, j, dst, 0), base + offset_of(es, b, j, src, 0),
                        uint64_t{e2[2]} * e2[3] * sizeof(E));
        break;
      default:
        for (uint64_t b = 0; b < e2[0]; ++b)
          for (uint64_t h = 0; h < e2[1]; ++h)
            for (uint64_t w = 0; w < e2[2]; ++w)
              std::memcpy(o + offset_of(eo, b, h, w, dst), base + offset_of(es, b, h, w, src), e2[3] * sizeof(E));
        break;
    }
  }
  ZLOG_DEBUG(kLogFile, "%s:123:Buffer active frames copied to output using memcpy\n");
}

template <class TD, class TC, class TN>
int append(TD& out, TC& count_o, TD const& in, uint32_t cur, TN const& nf, Tensor const& max_t, Tensor const& axis_t,
           Tensor const& stride_t, Tensor const& mode_t) {
  uint32_t mode = 0, max = 0, c = 0, stride = 0;
  if (!scalar_u32(mode_t, mode) || !scalar_u32(max_t, max) || !scalar_u32(axis_t, c) || !scalar_u32(stride_t, stride)) {
    ZLOG_ERROR(kLogFile, "%s:140::ERROR:buffer scalar operand without an element\n");
    return kRefused<TD>;
  }
  const dims4 e2 = dims_of(nf), eo = dims_of(out), ei = dims_of(in);
  ZLOG_DEBUG(kLogFile,
             "%s:142:buffer cur frames = %zu, max frames = %zu, concat dim = %zu, in.dim(concat_dim) = %d, stride = "
             "%zu, mode = %d\n",
             size_t{cur}, size_t{max}, size_t{c}, c < 4 ? int(e2[c]) : 0, size_t{stride}, int(mode));
  if (c > 3) {
    ZLOG_ERROR(kLogFile, "%s:143::ERROR:buffer concat dim %u is outside 0..3\n", c);
    return kRefused<TD>;
  }
  const uint32_t f = e2[c];
  if ((f == 0 && !kFloat16<TD>) || cur > max) {
    ZLOG_ERROR(kLogFile, "%s:144::ERROR:buffer of %u frames (max %u) cannot take %u new frames\n", cur, max, f);
    return kRefused<TD>;
  }
  const uint32_t shift = cur == max ? stride : 0;
  if (shift > uint64_t{cur} + (kFloat16<TD> ? f : 0)) {
    ZLOG_ERROR(kLogFile, "%s:145::ERROR:buffer stride %u drops more than its %u frames\n", shift, cur);
    return kRefused<TD>;
  }
  const uint64_t n = uint64_t{cur} - shift + f;
  const uint64_t off = shift + (mode == 1 ? 0 : uint64_t{max} - cur);
  const uint64_t k = f == 0 ? 0 : n / f;
  // Other axes as the output's; the window inside the output and the kept
  // frames inside input 0.
  bool fits = eo == ei && n <= eo[c] && trisk::ops_int::storage_covers_dims(out) &&
              trisk::ops_int::storage_covers_dims(nf);
  for (unsigned a = 0; a < 4; ++a) fits = fits && (a == c || e2[a] == eo[a]);
  // Held frames are read after the output is filled: never from the output itself.
  if (fits && k > 1)
    fits = off + (k - 1) * f <= ei[c] && trisk::ops_int::storage_covers_dims(in) &&
           const_cast<TD&>(in).raw_data() != out.raw_data();
  if (!fits) {
    ZLOG_ERROR(kLogFile,
               "%s:146::ERROR:buffer window of %llu frames from %llu does not fit: new %ux%ux%ux%u, held %ux%ux%ux%u, "
               "output %ux%ux%ux%u\n",
               static_cast<unsigned long long>(n), static_cast<unsigned long long>(off), e2[0], e2[1], e2[2], e2[3],
               ei[0], ei[1], ei[2], ei[3], eo[0], eo[1], eo[2], eo[3]);
    return kRefused<TD>;
  }
  if (!count_out(count_o, 0)) {
    ZLOG_ERROR(kLogFile, "%s:147::ERROR:buffer count output has no element\n");
    return kRefused<TD>;
  }
  copy_frames(out, in, nf, c, static_cast<uint32_t>(n), static_cast<uint32_t>(off), mode);
  count_out(count_o, static_cast<uint32_t>(n));
  return 0;
}

}  // namespace

template <class TD, class TC, class TN>
int buffer_impl_v(TD& out, TC& count_o, TD const& in, TC const& count_i, TN const& nf, Tensor const& max_t,
                Tensor const& axis_t, Tensor const& stride_t, Tensor const& mode_t) {
  uint32_t cur = 0;
  if (!count_in(count_i, cur)) {
    ZLOG_ERROR(kLogFile, "%s:141::ERROR:buffer count input has no element\n");
    return kRefused<TD>;
  }
  return append(out, count_o, in, cur, nf, max_t, axis_t, stride_t, mode_t);
}
// The registered form: the body of its layouts and value types, one for both
// memory classes.
template <class TD, class TC, class TN>
[[gnu::used]] int buffer_impl(TD& out, TC& count_o, TD const& in, TC const& count_i, TN const& nf, Tensor const& max_t,
                Tensor const& axis_t, Tensor const& stride_t, Tensor const& mode_t) {
  return buffer_impl_v<trisk::value_tensor_t<TD>, trisk::value_tensor_t<TC>, trisk::value_tensor_t<TN>>(
      out, count_o, in, count_i, nf, max_t, axis_t, stride_t, mode_t);
}

template <class TD, class TC, class TN, class TR>
int buffer_reset_impl_v(TD& out, TC& count_o, TD const& in, TC const& count_i, TN const& nf, TR const& reset,
                      Tensor const& max_t, Tensor const& axis_t, Tensor const& stride_t, Tensor const& mode_t) {
  uint32_t cur = 0;
  if (!count_in(count_i, cur) || trisk::ops_int::count_of(dims_of(reset)) == 0 ||
      !trisk::ops_int::storage_covers_dims(reset)) {
    ZLOG_ERROR(kLogFile, "%s:141::ERROR:buffer count or reset input has no element\n");
    return kRefused<TD>;
  }
  const auto q = *static_cast<typename TR::element_type const*>(const_cast<TR&>(reset).raw_data());
  const float v = (static_cast<float>(q) - static_cast<float>(reset.interface_offset())) * reset.interface_scale();
  // A NaN flag empties the buffer too.
  return append(out, count_o, in, v == 0.0f ? cur : 0u, nf, max_t, axis_t, stride_t, mode_t);
}
template <class TD, class TC, class TN, class TR>
[[gnu::used]] int buffer_reset_impl(TD& out, TC& count_o, TD const& in, TC const& count_i, TN const& nf, TR const& reset,
                      Tensor const& max_t, Tensor const& axis_t, Tensor const& stride_t, Tensor const& mode_t) {
  return buffer_reset_impl_v<trisk::value_tensor_t<TD>, trisk::value_tensor_t<TC>, trisk::value_tensor_t<TN>,
                             trisk::value_tensor_t<TR>>(out, count_o, in, count_i, nf, reset, max_t, axis_t, stride_t,
                                                        mode_t);
}

ZP_REGISTER_OPS(
    trisk::op<"q::buffer_a8", &buffer_impl<QuantUint8Tensor, Int32Tensor, QuantUint8Tensor>, 0>,
    trisk::op<"q::buffer_a8", &buffer_impl<QuantUint8Tensor_TCM, Int32Tensor, QuantUint8Tensor_TCM>, 0>,
    trisk::op<"q::buffer_a8", &buffer_impl<QuantUint8Tensor_TCM, Int32Tensor, QuantUint8Tensor>, 0>,
    trisk::op<"q::buffer_a8", &buffer_impl<QuantUint8Tensor, Int32Tensor, QuantUint8Tensor_TCM>, 0>,
    trisk::op<"q::buffer_reset_a8",
              &buffer_reset_impl<QuantUint8Tensor, Int32Tensor, QuantUint8Tensor, QuantUint8Tensor>, 0>,
    trisk::op<"q::buffer_reset_a8",
              &buffer_reset_impl<QuantUint8Tensor_TCM, Int32Tensor, QuantUint8Tensor_TCM, QuantUint8Tensor_TCM>, 0>,
    trisk::op<"q::buffer_reset_a8",
              &buffer_reset_impl<QuantUint8Tensor_TCM, Int32Tensor, QuantUint8Tensor_TCM, QuantUint8Tensor>, 0>,
    trisk::op<"q::buffer_a16", &buffer_impl<QuantUint16Tensor, Int32Tensor, QuantUint16Tensor>, 0>,
    trisk::op<"q::buffer_a16", &buffer_impl<QuantUint16Tensor_TCM, Int32Tensor, QuantUint16Tensor_TCM>, 0>,
    trisk::op<"q::buffer_a16", &buffer_impl<QuantUint16Tensor_TCM, Int32Tensor, QuantUint16Tensor>, 0>,
    trisk::op<"q::buffer_a16", &buffer_impl<QuantUint16Tensor, Int32Tensor, QuantUint16Tensor_TCM>, 0>,
    trisk::op<"q::buffer_reset_a16",
              &buffer_reset_impl<QuantUint16Tensor, Int32Tensor, QuantUint16Tensor, QuantUint8Tensor>, 0>,
    trisk::op<"q::buffer_reset_a16",
              &buffer_reset_impl<QuantUint16Tensor_TCM, Int32Tensor, QuantUint16Tensor_TCM, QuantUint8Tensor_TCM>, 0>,
    trisk::op<"q::buffer_reset_a16",
              &buffer_reset_impl<QuantUint16Tensor_TCM, Int32Tensor, QuantUint16Tensor_TCM, QuantUint8Tensor>, 0>,
    trisk::op<"q::buffer_fp16", &buffer_impl<PlainFloat16Tensor, Int32Tensor, PlainFloat16Tensor>, 0>,
    trisk::op<"q::buffer_fp16", &buffer_impl<PlainFloat16Tensor_TCM, Int32Tensor, PlainFloat16Tensor_TCM>, 0>,
    trisk::op<"q::buffer_fp16", &buffer_impl<PlainFloat16Tensor_TCM, Int32Tensor, PlainFloat16Tensor>, 0>,
    trisk::op<"q::buffer_fp16", &buffer_impl<PlainFloat16Tensor, Int32Tensor, PlainFloat16Tensor_TCM>, 0>,
    trisk::op<"q::buffer_reset_fp16",
              &buffer_reset_impl<PlainFloat16Tensor, Int32Tensor, PlainFloat16Tensor, QuantUint8Tensor>, 0>,
    trisk::op<"q::buffer_reset_fp16",
              &buffer_reset_impl<PlainFloat16Tensor_TCM, Int32Tensor, PlainFloat16Tensor_TCM, QuantUint8Tensor_TCM>, 0>,
    trisk::op<"q::buffer_reset_fp16",
              &buffer_reset_impl<PlainFloat16Tensor_TCM, Int32Tensor, PlainFloat16Tensor_TCM, QuantUint8Tensor>, 0>);

template int buffer_impl(QuantUint8Tensor&, Int32Tensor&, QuantUint8Tensor const&, Int32Tensor const&,
                         QuantUint8Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&);
template int buffer_impl(QuantUint16Tensor&, Int32Tensor&, QuantUint16Tensor const&, Int32Tensor const&,
                         QuantUint16Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&);
template int buffer_reset_impl(QuantUint8Tensor&, Int32Tensor&, QuantUint8Tensor const&, Int32Tensor const&,
                               QuantUint8Tensor const&, QuantUint8Tensor const&, Tensor const&, Tensor const&,
                               Tensor const&, Tensor const&);
template int buffer_impl(PlainFloat16Tensor&, Int32Tensor&, PlainFloat16Tensor const&, Int32Tensor const&,
                         PlainFloat16Tensor const&, Tensor const&, Tensor const&, Tensor const&, Tensor const&);
template int buffer_reset_impl(PlainFloat16Tensor&, Int32Tensor&, PlainFloat16Tensor const&, Int32Tensor const&,
                               PlainFloat16Tensor const&, QuantUint8Tensor const&, Tensor const&, Tensor const&,
                               Tensor const&, Tensor const&);
