#include "engine/tensor/tensor_copy.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "engine/tensor/concrete_tensor.h"
#include "engine/tensor/interface.h"
#include "engine/tensor/tensor.h"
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
