// Relu and the two-sided clip ReluMinMax. Where input and output share one
// quantization the clip needs no arithmetic: the bounds become codes and
// every stored code is clipped; elsewhere each element goes through its real
// value. 32-bit integers clip exactly when both data pointers are aligned.
#include "ops/unary/relu.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/null_blocks.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/common/signature_text.h"
#include "ops/common/requant_code.h"

namespace {

using namespace trisk::ops_int;

constexpr char kLogFile[] = "relu";

// Fills the last %s of the reference warning, so that a log line tells which instantiation took
// the slow path.
template <class TI, class TX>
char const* minmax_signature_text() {
  using trisk::ops_int::tensor_type_text;
  return trisk::ops_int::joined_text<
      "int relu_minmax_impl(TtypeI &, const TtypeI &, const TtypeX &, const TtypeX &) [TtypeI = ",
      tensor_type_text<TI>, ", TtypeX = ", tensor_type_text<TX>, "]">();
}
template <class TI, class TX>
char const* minmax_int32_signature_text() {
  using trisk::ops_int::tensor_type_text;
  return trisk::ops_int::joined_text<
      "GraphStatus relu_minmax_int32_impl(TtypeI &, const TtypeI &, const TtypeX &, const TtypeX &) [TtypeI = ",
      tensor_type_text<TI>, ", TtypeX = ", tensor_type_text<TX>, "]">();
}

// l1 must consume the file name and four sizes, l2 the file name and two pointers. The callers
// pass the addresses of the tensor objects, not of their data.
void trace(char const* l1, char const* l2, dims4 const& e, void const* in, void const* out) {
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, l1, kLogFile, zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]));
    zeltodsp_log(11, l2, kLogFile, in, out);
  }
}

// fmt must take the file name, four sizes and the signature text, in that order.
void reference_warning(char const* fmt, dims4 const& e, char const* sig) {
  if (zeltodsp_log_level() > 0) zeltodsp_log(1, fmt, kLogFile, zd(e[0]), zd(e[1]), zd(e[2]), zd(e[3]), sig);
}

// The real value of a bound tensor's element 0; false when it holds none.
bool bound_value(Tensor const& t, float& v) {
  if (!holds_depth(t, 1)) return false;
  trisk::InterfaceRef r;
  // Reading through the tensor's interface yields a real value whatever the bound's element type,
  // so the clips work with plain floats.
  void const* p = element_at(t, 0, 0, 0, 0, &r);
  v = r.read_float(p);
  return true;
}

// maxNum and minNum: a NaN operand gives the other one.
float max_num(float x, float y) { return std::fmax(x, y); }
float min_num(float x, float y) { return std::fmin(x, y); }

// Rounds in the current mode, by default ties to even: 2.5 gives 2 and 3.5 gives 4. The limits are
// compared as floats before the cast, because casting a float outside the int32 range is
// undefined; NaN gives INT32_MIN.
int32_t nearest_sat32(float q) {
  if (q != q) return INT32_MIN;
  const float r = std::nearbyint(q);
  return r >= 2147483648.0f ? INT32_MAX : r <= -2147483648.0f ? INT32_MIN : static_cast<int32_t>(r);
}

int32_t clamp_to(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The comparison is exact. Scales that differ in the last bit count as different and send 8-bit
// data to the reference clip.
template <class T>
bool same_quantization(T const& a, T const& b) {
  return a.interface_scale() == b.interface_scale() && a.interface_offset() == b.interface_offset();
}

// The reference clip of quantized elements: dequantize, clip, requantize.
template <class T>
void clip_reference(T& out, T const& in, dims4 const& e, float lo, float hi) {
  using E = typename T::element_type;
  const float s_in = in.interface_scale(), r_out = out.interface_scale_recip();
  const int32_t z_in = in.interface_offset();
  const float z_out = static_cast<float>(out.interface_offset());
  // Maps one input code to one output code. With s_in = 0.5 and z_in = 10, code 30 is 10.0; hi = 6
  // cuts it to 6.0, which an output of scale 0.25 and offset 0 stores as 24.
  auto code = [&](E c) {
    // In 64 bits: an offset near INT_MIN would overflow the difference.
    const float v = s_in * static_cast<float>(int64_t{c} - z_in);
    const float y = min_num(max_num(v, lo), hi);
    return trisk::ops_int::quantize_code<E>(y, r_out, z_out);
  };
  if constexpr (sizeof(E) == 1) {
    // An 8-bit code has 256 values: the same computation once per code, then
    // a table look-up per element (on whole blocks or the flat run where the
    // two tensors' storage corresponds element for element).
    uint8_t table[256];
    // The result depends on the code alone, so 256 evaluations serve a tensor of any size.
    for (unsigned c = 0; c < 256; ++c) table[c] = code(static_cast<E>(c));
    if constexpr (T::layout::is_indirect) {
      auto const* si = in.shape_ptr();
      auto const* so = out.shape_ptr();
      // Whole blocks only where every byte of them is the tensor's own: no
      // leading pads (a depth offset shares its blocks with another tensor)
      // and every depth lane in use.
      bool same = in.blocktab_len() == out.blocktab_len() && !trisk::has_null_block(in) && !trisk::has_null_block(out);
      // Equal dims, equal padded dims and zero leading pads on both sides make byte k of block i
      // the same element in both tensors. If one differs, the per-element loop below does the
      // work.
      for (unsigned i = 0; i < 4 && same; ++i)
        same = si->dims[i] == so->dims[i] && si->max_dims[i] == so->max_dims[i] && si->pad[i] == 0 && so->pad[i] == 0;
      same = same && si->dims[3] == si->max_dims[3];
      if (same) {
        void** ti = const_cast<T&>(in).blocktab_ptr();
        void** to = out.blocktab_ptr();
        const unsigned block = in.blocktab_blocksize_bytes();
        for (unsigned i = 0; i < in.blocktab_len(); ++i) {
          auto const* x = static_cast<uint8_t const*>(ti[i]);
          auto* y = static_cast<uint8_t*>(to[i]);
          for (unsigned k = 0; k < block; ++k) y[k] = table[x[k]];
        }
        return;
      }
    } else {
      // One running index fits both tensors only if their dims are equal. With input depth 3 and
      // output depth 4, element (0,0,1,0) is number 3 in the input but number 4 in the output.
      if (dims_of(out) == e) {
        auto const* x = static_cast<uint8_t const*>(const_cast<T&>(in).raw_data());
        auto* y = static_cast<uint8_t*>(out.raw_data());
        const uint64_t n = trisk::ops_int::count_of(e);
        for (uint64_t k = 0; k < n; ++k) y[k] = table[x[k]];
        return;
      }
    }
    // The fallback lets each tensor work out its own element address, so pads and a larger output
    // are handled, and output elements outside the input's dims are not written.
    for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      long idx[4] = {long(b), long(h), long(w), long(d)};
      *out.element_ptr(4, idx) = table[*in.element_ptr(4, idx)];
    });
    return;
  }
  // Wider codes are computed one by one; the table is built for 8-bit codes only.
  for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    long idx[4] = {long(b), long(h), long(w), long(d)};
    *out.element_ptr(4, idx) = code(*in.element_ptr(4, idx));
  });
}

// The output may be larger than the input, but both storages must cover their own dims. It logs
// the failure itself, so callers only return their error code.
bool check_covers(Tensor const& out, Tensor const& in) {
  const dims4 e = dims_of(in), o = dims_of(out);
  if (!covers(o, e) || !storage_covers_dims(in) || !storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(o, e);
    return false;
  }
  return true;
}

}  // namespace

namespace trisk::relu_detail {

// Turns a real bound into an 8-bit code. With s = 0.5 and z = 10, an upper bound of 6 gives 22,
// and a lower bound of -10 gives -10, clamped to 0.
int32_t code_bound(float v, float s, int32_t z, bool lower) {
  int32_t q;
  if (v != v || std::isinf(v)) {
    // An infinite or NaN bound leaves its side open: after the clamp it is 0 for the lower bound
    // and 255 for the upper, which no code can cross.
    q = lower ? INT32_MIN : INT32_MAX;
  } else {
    q = nearest_sat32(v / s + static_cast<float>(z));
  }
  return clamp_to(q, 0, 255);
}

int32_t int_bound(float v, bool lower) {
  if (v != v || std::isinf(v)) return lower ? INT32_MIN : INT32_MAX;
  // 2147483520 is the largest float below 2^31, so the cast that follows stays in range. The cast
  // drops the fraction: 2.7 gives 2 and -2.7 gives -2.
  const float c = v < -2147483648.0f ? -2147483648.0f : v > 2147483520.0f ? 2147483520.0f : v;
  return static_cast<int32_t>(c);
}

}  // namespace trisk::relu_detail

template <class T>
GraphStatus relu_impl(T& out, T const& in) {
  const dims4 e = dims_of(in);
  trace("%s:26:relu execute... dims=(%zdx%zdx%zdx%zd)\n", "%s:27:in=%p out=%p\n", e, &in, &out);
  if constexpr (std::is_same_v<T, Tensor>) {
    // A generic output takes the input's shape first, and its dims are then read back, so an
    // output that could not take the shape is refused before anything is written.
    out.set_dims(in);
    if (dims_of(out) != e || !storage_covers_dims(out) || !storage_covers_dims(in)) {
      ZP_OPINT_SMALL_OUTPUT(dims_of(out), e);
      return -1;
    }
    for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      trisk::InterfaceRef ri, ro;
      void const* pi = element_at(in, b, h, w, d, &ri);
      void* po = element_at(out, b, h, w, d, &ro);
      // The interfaces convert to and from float, so input and output may hold different element
      // types. A NaN read from the input becomes 0.
      ro.write_float(po, max_num(ri.read_float(pi), 0.0f));
    });
  } else {
    // The concrete float types are not reshaped here; the output must already cover the input.
    const dims4 o = dims_of(out);
    if (!covers(o, e) || !storage_covers_dims(in) || !storage_covers_dims(out)) {
      ZP_OPINT_SMALL_OUTPUT(o, e);
      return -1;
    }
    auto const* src = static_cast<float const*>(in.storage_word());
    auto* dst = static_cast<float*>(out.raw_data());
    // Source and destination indices use their own dims, e and o, because a larger output has
    // longer rows.
    for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      const float x = src[((b * e[1] + h) * e[2] + w) * e[3] + d];
      // maxNum with 0: NaN gives 0, and -0 gives +0.
      dst[((b * o[1] + h) * o[2] + w) * o[3] + d] = x > 0.0f ? x : 0.0f;
    });
  }
  return 0;
}

// Reads and checks the bounds first, then picks a path by tensor type: generic and float tensors
// clip real values, 8-bit tensors of equal quantization clip codes, and the remaining ones go
// through clip_reference. Failures return -1.
template <class TI, class TX>
int relu_minmax_impl(TI& out, TI const& in, TX const& lo_t, TX const& hi_t) {
  using trisk::relu_detail::code_bound;
  const dims4 e = dims_of(in);
  trace("%s:55:reluxy execute... dims=(%zdx%zdx%zdx%zd)\n", "%s:56:in=%p out=%p\n", e, &in, &out);
  float lo = 0, hi = 0;
  if (!bound_value(lo_t, lo) || !bound_value(hi_t, hi)) {
    OPLOG_ERROR("reluXY: a bound tensor holds no element");
    return -1;
  }
  // Written as a negation so that a NaN bound is refused too. Equal bounds are also an error: lo =
  // hi = 0 does not give a constant output.
  if (!(hi > lo)) {
    zeltodsp_log(0, "%s:62::ERROR:reluXY limit %f not > %f\n", kLogFile, static_cast<double>(hi),
                 static_cast<double>(lo));
    return -1;
  }
  constexpr char const* kWarn = "%s:166:WARNING:Reluxy using reference.... in: (%zd, %zd, %zd %zd) %s \n";
  if constexpr (std::is_same_v<TI, Tensor>) {
    out.set_dims(in);
    if (dims_of(out) != e || !storage_covers_dims(out) || !storage_covers_dims(in)) {
      ZP_OPINT_SMALL_OUTPUT(dims_of(out), e);
      return -1;
    }
    reference_warning(kWarn, e, minmax_signature_text<TI, TX>());
    for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      trisk::InterfaceRef ri, ro;
      void const* pi = element_at(in, b, h, w, d, &ri);
      void* po = element_at(out, b, h, w, d, &ro);
      // The maximum comes first, so a NaN element becomes lo, and the minimum then leaves it there
      // because lo is below hi.
      ro.write_float(po, min_num(max_num(ri.read_float(pi), lo), hi));
    });
  } else if constexpr (TI::is_float) {
    const dims4 o = dims_of(out);
    if (!check_covers(out, in)) return -1;
    reference_warning(kWarn, e, minmax_signature_text<TI, TX>());
    auto const* src = static_cast<float const*>(in.storage_word());
    auto* dst = static_cast<float*>(out.raw_data());
    for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      dst[((b * o[1] + h) * o[2] + w) * o[3] + d] = min_num(max_num(src[((b * e[1] + h) * e[2] + w) * e[3] + d], lo), hi);
    });
  } else if constexpr (TI::element_size == 1) {
    // Clipping codes is valid only if a code means the same real value on both sides; otherwise
    // each code has to be converted.
    if (!same_quantization(out, in)) {
      if (!check_covers(out, in)) return -1;
      reference_warning(kWarn, e, minmax_signature_text<TI, TX>());
      clip_reference(out, in, e, lo, hi);
      return 0;
    }
    const float s = in.interface_scale();
    const int32_t z = in.interface_offset();
    // code_bound returns 0 to 255, so the narrowing loses nothing. Close bounds may round to the
    // same code: with s = 0.5 and z = 0, bounds 1.0 and 1.1 both become 2, and every output is
    // then 2.
    const uint8_t qlo = static_cast<uint8_t>(code_bound(lo, s, z, true));
    const uint8_t qhi = static_cast<uint8_t>(code_bound(hi, s, z, false));
    auto clip = [qlo, qhi](uint8_t* __restrict dst, uint8_t const* __restrict src, uint32_t n) {
      auto one = [qlo, qhi](uint8_t x) -> uint8_t {
        const uint8_t q = x < qlo ? qlo : x;
        return q > qhi ? qhi : q;
      };
      // Whole vectors of 128 bytes, then the tail.
      uint32_t i = 0;
      // The fixed inner count of 128 gives the optimizer a loop it can turn into vector
      // operations; n = 300 makes two such rounds and leaves 44 bytes for the tail.
      for (; i + 128 <= n; i += 128)
        for (uint32_t k = 0; k < 128; ++k) dst[i + k] = one(src[i + k]);
      for (; i < n; ++i) dst[i] = one(src[i]);
    };
    if constexpr (TI::layout::is_indirect) {
      // Every block of the padded shape, both tables in step.
      const unsigned nb = in.blocktab_len();
      // The output table may be longer than the input's; its extra blocks are left untouched.
      if (out.blocktab_len() < nb) {
        ZP_OPINT_SMALL_STORAGE(out.blocktab_len(), nb);
        return -1;
      }
      void** ti = in.blocktab_ptr();
      void** to = out.blocktab_ptr();
      // The tables are scanned for null entries before the first write, so a missing block leaves
      // the output unchanged.
      for (unsigned i = 0; i < nb; ++i) {
        if (ti[i] == nullptr || to[i] == nullptr) {
          OPLOG_ERROR("reluXY: block %u has no storage", i);
          return -1;
        }
      }
      // Blocks are clipped whole, padding lanes included. 2048 bytes are 16 full vectors, so the
      // tail loop does not run here.
      for (unsigned i = 0; i < nb; ++i) clip(static_cast<uint8_t*>(to[i]), static_cast<uint8_t const*>(ti[i]), 2048);
    } else {
      // The flat clip runs over the input's element count in storage order, so both storages must
      // hold that many elements.
      const uint64_t n = count_of(e);
      if (out.total_storage_elements() < n || in.total_storage_elements() < n) {
        ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
        return -1;
      }
      clip(static_cast<uint8_t*>(out.raw_data()), static_cast<uint8_t const*>(in.storage_word()),
           static_cast<uint32_t>(n));
    }
  } else {
    // The other quantized types, such as the 16-bit crouton, use the reference clip even when both
    // quantizations are equal.
    if (!check_covers(out, in)) return -1;
    reference_warning(kWarn, e, minmax_signature_text<TI, TX>());
    clip_reference(out, in, e, lo, hi);
  }
  return 0;
}

// Unlike relu_minmax_impl, this one reports failure as 255. It has an integer path for aligned
// flat storage and a float path for the rest.
template <class TI, class TX>
GraphStatus relu_minmax_int32_impl(TI& out, TI const& in, TX const& lo_t, TX const& hi_t) {
  using trisk::relu_detail::int_bound;
  const dims4 e = dims_of(in);
  trace("%s:195:reluxy_int32 execute... dims=(%zdx%zdx%zdx%zd)\n", "%s:196:in=%p out=%p\n", e, &in, &out);
  float lo = 0, hi = 0;
  if (!bound_value(lo_t, lo) || !bound_value(hi_t, hi)) {
    OPLOG_ERROR("reluXY: a bound tensor holds no element");
    return 255;
  }
  if (!(hi > lo)) {
    zeltodsp_log(0, "%s:202::ERROR:reluXY limit %f not > %f\n", kLogFile, static_cast<double>(hi),
                 static_cast<double>(lo));
    return 255;
  }
  // Indirect layouts keep their data in separate blocks, so there is no single run to test for
  // alignment or to loop over.
  if constexpr (!TI::layout::is_indirect) {
    auto const* src = static_cast<int32_t const*>(in.storage_word());
    auto* dst = static_cast<int32_t*>(out.raw_data());
    if (reinterpret_cast<uintptr_t>(src) % 128 == 0 && reinterpret_cast<uintptr_t>(dst) % 128 == 0) {
      // The count is the input's whole storage rather than the product of its dims, so the output
      // must have at least as much storage.
      const uint32_t n = in.total_storage_elements();
      if (out.total_storage_elements() < n) {
        ZP_OPINT_SMALL_STORAGE(out.total_storage_elements(), n);
        return 255;
      }
      // The bounds are converted once and the loop compares integers, so large values keep all
      // their bits.
      const int32_t lo_i = int_bound(lo, true), hi_i = int_bound(hi, false);
      for (uint32_t i = 0; i < n; ++i) {
        const int32_t x = src[i] < lo_i ? lo_i : src[i];
        dst[i] = x > hi_i ? hi_i : x;
      }
      return 0;
    }
  }
  if (!check_covers(out, in)) return 255;
  reference_warning("%s:245:WARNING:Reluxy using reference.... in: (%zd, %zd, %zd %zd) %s \n", e,
                    minmax_int32_signature_text<TI, TX>());
  for_each_element(e, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    long idx[4] = {long(b), long(h), long(w), long(d)};
    // A float holds 24 significant bits, so on this path 16777217 inside the bounds comes back as
    // 16777216. Fractional bounds are rounded after the clip: hi = 2.7 turns 5 into 3.
    const float x = static_cast<float>(*in.element_ptr(4, idx));
    *out.element_ptr(4, idx) = nearest_sat32(min_num(max_num(x, lo), hi));
  });
  return 0;
}

// Several functions share the name q::ReluMinMax and differ in their tensor types. The bounds are
// generic Tensors throughout, which is why bound_value reads them through the interface.
ZP_REGISTER_OPS(
    trisk::op<"q::Relu", &relu_impl<Tensor>>, trisk::op<"q::Relu", &relu_impl<PlainFloatTensor>>,
    trisk::op<"q::Relu", &relu_impl<PlainFloatTensor_TCM>>,
    trisk::op<"q::ReluMinMax", &relu_minmax_impl<Tensor, Tensor>>,
    trisk::op<"q::ReluMinMax", &relu_minmax_impl<PlainFloatTensor, Tensor>>,
    trisk::op<"q::ReluMinMax", &relu_minmax_impl<PlainFloatTensor_TCM, Tensor>>,
    trisk::op<"q::ReluMinMax", &relu_minmax_impl<QUint8CroutonTensor, Tensor>>,
    trisk::op<"q::ReluMinMax", &relu_minmax_impl<QUint8CroutonTensor_TCM, Tensor>>,
    trisk::op<"q::ReluMinMax", &relu_minmax_impl<QuantUint8Tensor, Tensor>>,
    trisk::op<"q::ReluMinMax", &relu_minmax_impl<QuantUint8Tensor_TCM, Tensor>>,
    trisk::op<"q::ReluMinMax", &relu_minmax_impl<QUint16CroutonTensor, Tensor>>,
    trisk::op<"q::ReluMinMax", &relu_minmax_impl<QUint16CroutonTensor_TCM, Tensor>>,
    trisk::op<"q::ReluMinMax", &relu_minmax_int32_impl<Int32Tensor, Tensor>>,
    trisk::op<"q::ReluMinMax", &relu_minmax_int32_impl<Int32Tensor_TCM, Tensor>>,
    trisk::op<"q::ReluMinMax", &relu_minmax_int32_impl<Int32CroutonTensor, Tensor>>,
    trisk::op<"q::ReluMinMax", &relu_minmax_int32_impl<Int32CroutonTensor_TCM, Tensor>>);

// Explicit instantiations give other translation units definitions to link against. A type used
// from elsewhere needs its own line here.
template GraphStatus relu_impl(Tensor&, Tensor const&);
template GraphStatus relu_impl(PlainFloatTensor&, PlainFloatTensor const&);
template int relu_minmax_impl(Tensor&, Tensor const&, Tensor const&, Tensor const&);
template int relu_minmax_impl(PlainFloatTensor&, PlainFloatTensor const&, Tensor const&, Tensor const&);
template int relu_minmax_impl(QuantUint8Tensor&, QuantUint8Tensor const&, Tensor const&, Tensor const&);
template int relu_minmax_impl(QUint8CroutonTensor&, QUint8CroutonTensor const&, Tensor const&, Tensor const&);
template int relu_minmax_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, Tensor const&, Tensor const&);
template GraphStatus relu_minmax_int32_impl(Int32Tensor&, Int32Tensor const&, Tensor const&, Tensor const&);
template GraphStatus relu_minmax_int32_impl(Int32CroutonTensor&, Int32CroutonTensor const&, Tensor const&,
                                            Tensor const&);
