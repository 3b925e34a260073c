// Float16 cumulative sums of a flat tensor: along the height, width and
// depth by running float16 sums (each step the two halves' qf32 sum rounded
// once), along the batch in double precision; any other axis copies.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"
#include "ops/reduce/cumsum.h"

namespace {

constexpr char kLogFile[] = "fp16_cumsum";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
namespace h16 = trisk::ops_int::fp16;

// o[i] = o[i - stride] + in[i] for the run of n elements after the first
// stride: the running sums of `stride` interleaved lanes.
inline void running(uint16_t* o, uint16_t const* in, uint64_t stride, uint64_t n) {
  std::memmove(o, in, stride * 2);
  for (uint64_t i = stride; i < n; ++i) o[i] = h16::add(o[i - stride], in[i]);
}

}  // namespace

template <class T>
GraphStatus cumsum_fp16_opt(T& out, T const& in, Int32Tensor const& axis_t) {
  using namespace trisk::ops_int;
  const dims4 e = dims_of(in);
  if (!holds_depth(axis_t, 1) || dims_of(out) != e || !storage_covers_dims(in) || !storage_covers_dims(out)) {
    OPLOG_ERROR("CumSum.fp16: no axis element, or the output's shape differs from the input's");
    return 2;
  }
  const int32_t a = *static_cast<int32_t const*>(element_at(axis_t, 0, 0, 0, 0, nullptr));
  const uint32_t axis = trisk::cumsum_detail::to_unsigned(static_cast<float>(a));
  // Axis 3 sums along the depth as the other axes do (not a copy).
  const uint64_t total = count_of(e);
  if (total == 0) return 0;
  auto* o = static_cast<uint16_t*>(out.raw_data());
  auto const* x = static_cast<uint16_t const*>(const_cast<T&>(in).raw_data());
  if (axis > 3) {
    // No axis of the tensor: the input, each value through double and back.
    for (uint64_t i = 0; i < total; ++i)
      o[i] = h16::narrow(static_cast<float>(static_cast<double>(h16::value(x[i]))));
    return 0;
  }
  if (axis == 0) {
    // One double per element, the running sums over the batch; each output
    // the sum narrowed to single precision, then to float16.
    const uint64_t item = total / e[0];
    std::vector<double> acc(item, 0.0);
    for (uint64_t b = 0; b < e[0]; ++b)
      for (uint64_t i = 0; i < item; ++i) {
        acc[i] += static_cast<double>(h16::value(x[b * item + i]));
        o[b * item + i] = h16::narrow(static_cast<float>(acc[i]));
      }
    return 0;
  }
  if (axis != 3)
    ZLOG(3, kLogFile, ZP_OPLOG_AT "input shape is %zu %zu %zu %zu\n", size_t{e[0]}, size_t{e[1]}, size_t{e[2]},
         size_t{e[3]});
  // The stride of one step along the axis and the run it walks.
  const uint64_t stride = axis == 1 ? uint64_t{e[2]} * e[3] : axis == 2 ? e[3] : 1;
  const uint64_t run = axis == 1 ? total / e[0] : axis == 2 ? uint64_t{e[2]} * e[3] : e[3];
  for (uint64_t p = 0; p < total; p += run) running(o + p, x + p, stride, run);
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::CumSum.fp16", &cumsum_fp16_opt<PlainFloat16Tensor>>,
                trisk::op<"q::CumSum.fp16.tcm", &cumsum_fp16_opt<PlainFloat16Tensor_TCM>>);
