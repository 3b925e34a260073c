// Dilated convolution weight preparation.
#include "ops/conv/dilated_conv_opt.h"

#include <cstdint>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/weight_layout.h"
#include "ops/conv/conv_opt.h"
#include "ops/common/conv_opt_helpers.h"

namespace {

// Prepares filter weights in three independent ops. weights_dilatedconv turns unsigned weights
// into signed ones with a multiplier for each output channel, through the block kernel for 8-bit
// input to the unpacked layout and through an element loop for the other combinations.
// gen_dilated_weights_impl spreads a filter's taps apart over a zero-filled output, and
// weights_dw2full expands 16-bit depthwise weights by a kernel call. Each op compares dims and
// storage with what it is going to touch before the first write, and answers 255 with a log line
// when they fall short.
constexpr char kLogFile[] = "dilated_conv_opt";

using trisk::ops_int::dims_of;

// Rounds n up to a multiple of m: up(33, 32) is 64, up(32, 32) stays 32 and up(0, m) is 0.
uint32_t up(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }

// Whether (H, W, D, O) elements of the output's layout lie in its storage
// (the layouts' offsets grow with each coordinate: the last element decides).
bool holds(Tensor const& out, uint32_t H, uint32_t W, uint32_t D, uint32_t O) {
  const auto od = dims_of(out);
  // The dims must cover the request first, so that the address below is formed for a coordinate
  // inside the tensor.
  if (od[0] < H || od[1] < W || od[2] < D || od[3] < O) return false;
  // An empty request fits any storage. It has to leave here because H - 1 and the other last
  // indices would wrap for a zero extent.
  if (uint64_t{H} * W * D * O == 0) return true;
  auto const* base = static_cast<uint8_t const*>(const_cast<Tensor&>(out).raw_data());
  if (base == nullptr) return false;
  long idx[4] = {static_cast<long>(H - 1), static_cast<long>(W - 1), static_cast<long>(D - 1), static_cast<long>(O - 1)};
  auto const* last = static_cast<uint8_t const*>(out.element_addr(4, idx, nullptr));
  return last >= base && static_cast<uint64_t>(last - base) < out.total_storage_bytes();
}

}  // namespace

template <class Out, class In>
GraphStatus weights_dilatedconv(Out& out, In const& in, QuantInt32Tensor const& multipliers) {
  constexpr bool wide = sizeof(typename In::element_type) == 2;
  constexpr bool packed = std::is_same_v<typename Out::layout, Ldefs::packedWeights_8>;
  ZLOG_DEBUG(kLogFile, "%s:103:Weights convert to signed and rearrange for dilated conv\n");
  const auto d = dims_of(in);
  const uint32_t H = d[0], W = d[1], Din = d[2], Dout = d[3];
  const int32_t zp = in.interface_offset();
  if (Dout == 0) return GraphStatus(0);
  // Input depth is stored in whole groups, 4 for the packed layout and 32 otherwise: Din = 5 gives
  // Dp = 8 packed and 32 unpacked.
  const uint32_t Dp = up(Din, packed ? 4 : 32);
  const bool kernel = !wide && !packed;
  // The kernel writes whole blocks of 32 output channels with 32 multipliers each.
  const uint32_t planes = wide ? 2 * Dout : Dout, nmult = kernel ? up(Dout, 32) : Dout;
  // 16-bit input doubles the planes, while the kernel route rounds them up to a block. For 40
  // output channels the kernel route needs room for 64 planes and 64 multipliers, and 16-bit input
  // needs 80 planes but 40 multipliers.
  if (!trisk::ops_int::storage_covers_dims(in) || !holds(out, H, W, Dp, kernel ? up(planes, 32) : planes)) {
    OPLOG_ERROR("weights output cannot hold %ux%ux%ux%u converted weights", H, W, Dp, planes);
    return GraphStatus(255);
  }
  if (!trisk::ops_int::storage_covers_dims(multipliers) || multipliers.total_storage_elements() < nmult) {
    OPLOG_ERROR("%u multipliers for %u output channels", multipliers.total_storage_elements(), Dout);
    return GraphStatus(255);
  }
  auto const* m = static_cast<int32_t const*>(const_cast<QuantInt32Tensor&>(multipliers).raw_data());
  auto const* src = static_cast<typename In::element_type const*>(const_cast<In&>(in).raw_data());
  if constexpr (!wide && !packed) {
    w2h_rearrange_sweights(src, static_cast<uint8_t*>(out.raw_data()), static_cast<int32_t>(H), static_cast<int32_t>(W),
                           static_cast<int32_t>(Din), static_cast<int32_t>(Dout), zp, 0, m, 0);
  } else {
    auto at = [&](uint32_t h, uint32_t w, uint32_t c, uint32_t o) {
      long idx[4] = {static_cast<long>(h), static_cast<long>(w), static_cast<long>(c), static_cast<long>(o)};
      return static_cast<int8_t*>(out.element_addr(4, idx, nullptr));
    };
    for (uint32_t o = 0; o < Dout; ++o)
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t w = 0; w < W; ++w) {
          for (uint32_t c = 0; c < Din; ++c) {
            const int64_t x = int64_t{src[((uint64_t{h} * W + w) * Din + c) * Dout + o]} - zp;
            // Adding 32768 before the shift by 16 rounds to nearest: x = 3 with multiplier 32768
            // gives (98304 + 32768) >> 16 = 2. Columns are mirrored, so tap 0 of a 3-wide row
            // lands in column 2.
            if constexpr (wide) {
              // The planes hold v's low 16 bits as they are: no saturation and no
              // low-byte adjustment (a v with bit 7 set reads back 256 below v as
              // signed low + 256 high). A 64-bit product keeps the same low 32
              // bits as the 32-bit one, so these planes are as described.
              const int64_t v = (x * m[o] + 32768) >> 16;
              *at(h, W - 1 - w, c, 2 * o) = static_cast<int8_t>(static_cast<uint8_t>(v & 0xFF));
              *at(h, W - 1 - w, c, 2 * o + 1) = static_cast<int8_t>(static_cast<uint8_t>((v >> 8) & 0xFF));
            } else {
              *at(h, W - 1 - w, c, o) = conv_opt_weights::convert_8(x, m[o]);
            }
          }
          // Depth added by the rounding holds explicit zeros, so the extra channels contribute
          // nothing to a sum: Din = 5 packed clears channels 5 to 7.
          for (uint32_t c = Din; c < Dp; ++c) {
            if constexpr (wide) {
              *at(h, W - 1 - w, c, 2 * o) = 0;
              *at(h, W - 1 - w, c, 2 * o + 1) = 0;
            } else {
              *at(h, W - 1 - w, c, o) = 0;
            }
          }
        }
  }
  return GraphStatus(0);
}

GraphStatus gen_dilated_weights_impl(Tensor& out, Tensor const& filter, Tensor const& dilation) {
  if (!trisk::conv_opt::has_element(dilation, 1)) {
    OPLOG_ERROR("dilation needs two elements");
    return GraphStatus(255);
  }
  // Dilations arrive as floats. The range test that follows is written as a negated >= so that a
  // NaN fails it as well.
  const float fh = trisk::conv_opt::scalar_at(dilation, 0), fw = trisk::conv_opt::scalar_at(dilation, 1);
  const auto fd = dims_of(filter), od = dims_of(out);
  // Negative (or unreadable) dilations would place taps before the output.
  if (!(fh >= 0.0f) || !(fw >= 0.0f) || fh >= 65536.0f || fw >= 65536.0f) {
    OPLOG_ERROR("dilation %f, %f is not usable", static_cast<double>(fh), static_cast<double>(fw));
    return GraphStatus(255);
  }
  // The fraction is dropped, so 2.9 acts as 2. The upper limit above keeps (taps - 1) * dilation
  // far inside 64 bits.
  const uint64_t dh = static_cast<uint64_t>(fh), dw = static_cast<uint64_t>(fw);
  const bool empty = trisk::ops_int::count_of(fd) == 0;
  // Three tap rows at dilation 2 reach index 4, so the output needs 5 rows. An empty filter skips
  // the reach test, where fd[0] - 1 would wrap, and leads to a zero-filled output.
  if (!trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(filter) ||
      (!empty && (od[0] < (fd[0] - 1) * dh + 1 || od[1] < (fd[1] - 1) * dw + 1 || od[2] < fd[2] || od[3] < fd[3]))) {
    OPLOG_ERROR("output %ux%ux%ux%u does not reach the dilated taps of %ux%ux%ux%u", od[0], od[1], od[2], od[3], fd[0],
                fd[1], fd[2], fd[3]);
    return GraphStatus(255);
  }
  trisk::InterfaceRef ref{};
  // The fill comes first because the taps then overwrite part of it. It writes the real value 0
  // through the output's interface instead of clearing bytes, as a quantized 0 need not be a zero
  // word.
  trisk::ops_int::for_each_element(od, [&](unsigned a, unsigned b, unsigned c, unsigned e) {
    void* p = trisk::ops_int::element_at(out, a, b, c, e, &ref);
    ref.write_float(p, 0.0f);
  });
  trisk::InterfaceRef fref{};
  // Values are read through the filter's interface and written through the output's, so the two
  // encodings may differ. With dilations 2 and 3, tap (2, 1) goes to (4, 3).
  trisk::ops_int::for_each_element(fd, [&](unsigned a, unsigned b, unsigned c, unsigned e) {
    const float v = fref.read_float(trisk::ops_int::element_at(filter, a, b, c, e, &fref));
    void* p = trisk::ops_int::element_at(out, static_cast<unsigned>(a * dh), static_cast<unsigned>(b * dw), c, e, &ref);
    ref.write_float(p, v);
  });
  return GraphStatus(0);
}

namespace {
// Types are accepted by width alone, because the op hands both buffers to the kernel as plain
// 16-bit words.
bool is_16bit(DType t) {
  return t == DType::QUInt16 || t == DType::QInt16 || t == DType::Float16 || t == DType::BFloat16;
}
}  // namespace

GraphStatus weights_dw2full(Tensor& out, Tensor const& in) {
  const auto od = dims_of(out);
  const DTypeScaleOff ti = in.get_dtype_intfc(), to = out.get_dtype_intfc();
  // The input is counted by the output's dims with D2 left out: a depthwise channel has one tap
  // where the full filter has D2 of them.
  const uint64_t out_n = trisk::ops_int::count_of(od), in_n = uint64_t{od[0]} * od[1] * od[3];
  if (!is_16bit(ti.dtype) || !is_16bit(to.dtype) || !trisk::ops_int::storage_covers_dims(out) ||
      !trisk::ops_int::storage_covers_dims(in) || out.total_storage_elements() < out_n ||
      in.total_storage_elements() < in_n) {
    OPLOG_ERROR("depthwise weights do not fit the 16-bit expansion to %ux%ux%ux%u", od[0], od[1], od[2], od[3]);
    return GraphStatus(255);
  }
  auto* dst = static_cast<uint16_t*>(out.raw_data());
  auto const* src = static_cast<uint16_t const*>(const_cast<Tensor&>(in).raw_data());
  const uint16_t zero = static_cast<uint16_t>(ti.offset);
  weights_dw2full_16(dst, src, static_cast<int32_t>(od[0]), static_cast<int32_t>(od[1]), static_cast<int32_t>(od[2]),
                     static_cast<int32_t>(od[3]), zero);
  return GraphStatus(0);
}

#define ZP_DILATED(O, I) template GraphStatus weights_dilatedconv<O, I>(O&, I const&, QuantInt32Tensor const&);
// Explicit instantiations, since the header just declares the template and other translation units
// need these pairs to link.
ZP_DILATED(SWeightsTensor, QuantUint8Tensor)
ZP_DILATED(SWeightsTensor, QuantUint16Tensor)
ZP_DILATED(PkSWeightsTensor, QuantUint8Tensor)
ZP_DILATED(PkSWeightsTensor, QuantUint16Tensor)
#undef ZP_DILATED

namespace {
constexpr trisk::fixed_string kConvert = "q::DilatedConvLayer.opt.convert_weights_to_signed";
constexpr trisk::fixed_string kPacked = "q::DilatedConvLayer.opt.convert_weights_to_signed.packed";
}  // namespace

// Both conversion names are registered for 8-bit and 16-bit input; the operand tensor types tell
// the entries apart.
ZP_REGISTER_OPS(trisk::op<kConvert, &weights_dilatedconv<SWeightsTensor, QuantUint8Tensor>>,
                trisk::op<kConvert, &weights_dilatedconv<SWeightsTensor, QuantUint16Tensor>>,
                trisk::op<kPacked, &weights_dilatedconv<PkSWeightsTensor, QuantUint8Tensor>>,
                trisk::op<kPacked, &weights_dilatedconv<PkSWeightsTensor, QuantUint16Tensor>>,
                trisk::op<"q::gen_dilated_weights", &gen_dilated_weights_impl>,
                trisk::op<"q::Weights_DW2Full", &weights_dw2full>);
