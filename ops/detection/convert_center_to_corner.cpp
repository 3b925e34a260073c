// Centre-size boxes (c0, c1, s0, s1) to corners (c1 - s1/2, c0 - s0/2,
// c1 + s1/2, c0 + s0/2), 16 boxes per step; the last partial group stores
// only its boxes' bytes.
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/sarn_conventions.h"
#include "kernels/include/search_sort.h"
#include "ops/detection/decode_bbox.h"
#include "ops/common/op_util.h"

namespace {

// Turns each row of centre-size boxes into corner boxes through a 64-float scratch group, after
// refusing tensors whose shapes or storage do not fit; each box is converted by itself, so nothing
// carries over between steps.
constexpr char kLogFile[] = "convert_center_to_corner";

}  // namespace

GraphStatus convert_center_to_corner_sarn_impl(PlainFloatTensor& out, PlainFloatTensor const& in) {
  using trisk::ops_int::dims_of;
  const trisk::ops_int::dims4 e = dims_of(in), o = dims_of(out);
  // An empty input, with R or n zero, skips the storage tests and falls through the loops to
  // return 0.
  const uint64_t R = e[1], n = e[2], row = n * 4;
  // The graph promises these; a serialized graph need not keep the promise.
  if (e[3] != 4 || o[1] != e[1] || o[2] != e[2] || o[3] != 4 ||
      (R * row != 0 && (R * row > in.total_storage_elements() || R * row > out.total_storage_elements() ||
                        !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)))) {
    OPLOG_ERROR("convert_center_to_corner: boxes %ux%ux%ux%u into an output %ux%ux%ux%u", e[0], e[1], e[2], e[3], o[0],
                o[1], o[2], o[3]);
    return 2;
  }
  auto const* x = static_cast<float const*>(const_cast<PlainFloatTensor&>(in).raw_data());
  auto* y = static_cast<float*>(out.raw_data());
  for (uint64_t i = 0; i < R; ++i) {
    ZLOG_DEBUG(kLogFile, "%s:106:Inside convert sarn kernel on batch %d\n", static_cast<int>(i));
    float const* src = x + i * row;
    float* dst = y + i * row;
    // With n = 18 the first step copies 16 boxes as 256 bytes and the second stores the last 2 as
    // 32 bytes.
    for (uint64_t g = 0; g < n; g += 16) {
      const unsigned k = static_cast<unsigned>(n - g < 16 ? n - g : 16);
      float group[64] = {};
      for (unsigned b = 0; b < k; ++b) {
        float const* c = src + 4 * (g + b);
        // Box (10, 20, 4, 6) gives h0 = 2 and h1 = 3, hence the corners (17, 8, 23, 12).
        const float h0 = 0.5f * c[2], h1 = 0.5f * c[3];
        group[4 * b + 0] = c[1] - h1;
        group[4 * b + 1] = c[0] - h0;
        group[4 * b + 2] = c[1] + h1;
        group[4 * b + 3] = c[0] + h0;
      }
      if (k == 16) {
        std::memcpy(dst + 4 * g, group, 256);
      } else {
        // The scratch group fills two 128-byte vectors; the store is limited to 16 * k bytes so
        // that the zero filler does not overwrite what follows the row.
        SarnVector v0, v1;
        std::memcpy(v0.bytes, group, 128);
        std::memcpy(v1.bytes, group + 32, 128);
        sarn_store_vector_bytes(dst + 4 * g, static_cast<int32_t>(16 * k), v0, v1);
      }
    }
  }
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::ConvertCenterToCorner", &convert_center_to_corner_sarn_impl>);
