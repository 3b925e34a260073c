#include "engine/tensor/tensor_copy.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "engine/tensor/concrete_tensor.h"
#include "engine/tensor/interface.h"
#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/conversion_kernels.h"
#include "zeltodsp_log.h"

namespace {

constexpr const char* kLogFile = "tensor_copy.cc";

// The element bytes when both tensors are flat tensors of one concrete type
// (the VTCM bit aside) and one quantization: both are row-major by their
// dims, so the walk copies the source's bytes in order. 0 otherwise.
unsigned same_flat_element_bytes(Tensor const& dst, Tensor const& src) {
  constexpr uint32_t kKind = 0xF0000000u, kLayout = 0x0FFC0000u, kTcm = 0x10000u;
  const uint32_t a = src.get_tensor_format_code(), b = dst.get_tensor_format_code();
  if ((a & kKind) != trisk::kTensorKindConcrete || (a & kLayout) != 0 || (a & ~kTcm) != (b & ~kTcm)) return 0;
  const DTypeScaleOff x = src.get_dtype_intfc(), y = dst.get_dtype_intfc();
  if (x.dtype != y.dtype || x.offset != y.offset || std::bit_cast<uint32_t>(x.scale) != std::bit_cast<uint32_t>(y.scale))
    return 0;
  return 1u << ((a >> 6) & 3u);
}

// A flat rank-4 float, 8-bit or 16-bit code tensor of exactly one of the
// concrete classes (either memory): its storage and value interface.
struct FlatSide {
  enum Kind { none, f32, u8, u16 } kind = none;
  void* data = nullptr;
  ScaleOffsetInterface<uint8_t> const* q8 = nullptr;
  ScaleOffsetInterface<uint16_t> const* q16 = nullptr;
};

template <class T>
bool flat_as(Tensor const& t, FlatSide& s) {
  if (typeid(t) != typeid(T)) return false;
  auto& c = const_cast<T&>(static_cast<T const&>(t));
  s.data = c.raw_data();
  using E = typename T::element_type;
  if constexpr (std::is_same_v<E, float>) {
    s.kind = FlatSide::f32;
  } else if constexpr (std::is_same_v<E, uint8_t>) {
    s.kind = FlatSide::u8;
    s.q8 = c.interface_typed();
  } else {
    s.kind = FlatSide::u16;
    s.q16 = c.interface_typed();
  }
  return true;
}

FlatSide flat_side(Tensor const& t) {
  FlatSide s;
  (void)(flat_as<PlainFloatTensor>(t, s) || flat_as<PlainFloatTensor_TCM>(t, s) || flat_as<QuantUint8Tensor>(t, s) ||
         flat_as<QuantUint8Tensor_TCM>(t, s) || flat_as<QuantUint16Tensor>(t, s) ||
         flat_as<QuantUint16Tensor_TCM>(t, s));
  return s;
}

unsigned side_bytes(FlatSide const& s) { return s.kind == FlatSide::f32 ? 4 : s.kind == FlatSide::u16 ? 2 : 1; }

// Flat float and code tensors of different types or quantizations: the
// source's first n elements in order as values, the destination's codes
// written a run at a time by the lane form of its interface's write (the
// element walk's conversions exactly). False where it does not apply, or
// where the two storages overlap (the walk's order would then matter).
bool flat_converting_copy(Tensor& dst, Tensor const& src, uint64_t n) {
  const FlatSide s = flat_side(src), d = flat_side(dst);
  if (s.kind == FlatSide::none || d.kind == FlatSide::none) return false;
  const auto* sb = static_cast<uint8_t const*>(s.data);
  auto* db = static_cast<uint8_t*>(d.data);
  if (sb < db + n * side_bytes(d) && db < sb + n * side_bytes(s)) return false;
  constexpr unsigned kRun = 256;
  float buf[kRun];
  for (uint64_t i0 = 0; i0 < n; i0 += kRun) {
    const unsigned m = n - i0 < kRun ? static_cast<unsigned>(n - i0) : kRun;
    // The values, straight into a float destination.
    float* v = d.kind == FlatSide::f32 ? static_cast<float*>(d.data) + i0 : buf;
    if (s.kind == FlatSide::f32) {
      std::memcpy(v, static_cast<float const*>(s.data) + i0, size_t{m} * 4);
    } else if (s.kind == FlatSide::u8) {
      // A local copy of the interface: the stores to v cannot reach it, so the loop vectorizes.
      const ScaleOffsetInterface<uint8_t> ifc = *s.q8;
      auto const* q = static_cast<uint8_t const*>(s.data) + i0;
      for (unsigned i = 0; i < m; ++i) v[i] = ifc.convert_to_float(q[i]);
    } else {
      const ScaleOffsetInterface<uint16_t> ifc = *s.q16;
      auto const* q = static_cast<uint16_t const*>(s.data) + i0;
      for (unsigned i = 0; i < m; ++i) v[i] = ifc.convert_to_float(q[i]);
    }
    if (d.kind == FlatSide::u8) {
      scale_offset_codes_u8(static_cast<uint8_t*>(d.data) + i0, v, static_cast<int32_t>(m), d.q8->scale_recip,
                            d.q8->offset);
    } else if (d.kind == FlatSide::u16) {
      scale_offset_codes_u16(static_cast<uint16_t*>(d.data) + i0, v, static_cast<int32_t>(m), d.q16->scale_recip,
                             d.q16->offset);
    }
  }
  return true;
}

}  // namespace

namespace trisk {

int check_dims(Tensor const& lhs, Tensor const& rhs) {
  const unsigned lr = lhs.rank(), rr = rhs.rank();
  if (lr != rr) {
    ZLOG_ERROR(kLogFile, "%s:24::ERROR:rank don't match lhs=%zd rhs=%zd\n", static_cast<ssize_t>(lr),
               static_cast<ssize_t>(rr));
    return 31;
  }
  for (unsigned i = 0; i < lr; ++i) {
    if (lhs.dim(i) != rhs.dim(i)) {
      ZLOG_ERROR(kLogFile, "%s:30::ERROR:dim=%zu lhs[dim]=%zd rhs[dim=%zd]\n", static_cast<size_t>(i),
                 static_cast<ssize_t>(lhs.dim(i)), static_cast<ssize_t>(rhs.dim(i)));
      return 2;
    }
  }
  return 0;
}

void tensor_copy_4d(Tensor& dst, Tensor const& src) {
  const auto s = src.get_dims_4d();
  // The destination's walk: dims 1 to 3 (1 where its rank has none), the
  // first coordinate running on; it must not run past the destination.
  Tensor::dims_ref dd = dst.get_dims();
  unsigned walk[4] = {1, 1, 1, 1};
  uint64_t dst_elements = 1;
  for (unsigned i = 0; i < dd.second; ++i) {
    if (i < 4) walk[i] = dd.first[i];
    dst_elements *= dd.first[i];
  }
  const uint64_t src_elements = uint64_t{s[0]} * s[1] * s[2] * s[3];
  // Neither walk may leave its tensor's storage, whatever the dims say.
  if (dst_elements < src_elements || dst.total_storage_elements() < src_elements ||
      src.total_storage_elements() < src_elements)
    throw std::runtime_error("tensor_copy_4d: destination smaller than source");
  if (src_elements != 0 && (const_cast<Tensor&>(src).raw_data() == nullptr || dst.raw_data() == nullptr))
    throw std::runtime_error("tensor_copy_4d: tensor without storage");

  // Same type and quantization: the bytes themselves (a value round trip
  // would only re-derive them, and would quiet a signalling NaN).
  if (const unsigned es = same_flat_element_bytes(dst, src); es != 0) {
    if (src_elements != 0)
      std::memmove(dst.raw_data(), const_cast<Tensor&>(src).raw_data(), static_cast<size_t>(src_elements * es));
    return;
  }
  // Flat float and 8/16-bit code tensors of different types or quantizations:
  // both walks run through storage in order.
  if (src_elements != 0 && flat_converting_copy(dst, src, src_elements)) return;
  long o[4] = {0, 0, 0, 0};
  auto advance = [&] {
    for (unsigned k = 3; k > 0; --k) {
      if (++o[k] < static_cast<long>(walk[k])) return;
      o[k] = 0;
    }
    ++o[0];
  };
  InterfaceRef sref{}, dref{};
  long i[4];
  for (i[0] = 0; i[0] < static_cast<long>(s[0]); ++i[0]) {
    for (i[1] = 0; i[1] < static_cast<long>(s[1]); ++i[1]) {
      for (i[2] = 0; i[2] < static_cast<long>(s[2]); ++i[2]) {
        for (i[3] = 0; i[3] < static_cast<long>(s[3]); ++i[3]) {
          void const* from = src.element_addr(4, i, &sref);
          const float v = sref.read_float(from);
          void* to = dst.element_addr(4, o, &dref);
          dref.write_float(to, v);
          advance();
        }
      }
    }
  }
}

}  // namespace trisk
