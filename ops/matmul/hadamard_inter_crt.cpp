// Hadamard inter-block passes. Slices split one pass's groups; when several
// passes run, a later pass reads blocks other slices wrote in the pass
// before, so then slice 0 runs every pass over all groups and the others
// return at once. The same holds when the stride does not split evenly.
#include "ops/matmul/hadamard_inter_crt.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/lookup_transform.h"
#include "ops/common/op_util.h"

namespace {

// Reads two parameter words, a stage count and a stride exponent, and turns them into radix-4
// passes whose stride grows fourfold each time. Each pass gives a kernel a cursor into the
// output's block table. The input supplies only shape, dims and offset, so the values transformed
// are those already in the output's blocks. The parameter and size checks precede the slice split,
// so a rejected call returns -1 from every slice.
constexpr char kLogFile[] = "hadamard_inter_crt";

}  // namespace

template <class TOut, class TIn, class TWord>
GraphStatus fast_walsh_hadamard_transform_mixprec_inter_crt_self_slice_impl(TOut& out, TIn const& in, TWord const&,
                                                                             TWord const& p, trisk::OsS oss) {
  using trisk::ops_int::count_of;
  using trisk::ops_int::dims_of;
  constexpr bool kUnsigned = std::is_same_v<typename TIn::element_type, uint16_t>;
  if (count_of(dims_of(p)) < 2 || p.total_storage_elements() < 2 || !trisk::ops_int::storage_covers_dims(p)) {
    OPLOG_ERROR("parameters hold %llu words, 2 are read", static_cast<unsigned long long>(count_of(dims_of(p))));
    return -1;
  }
  int32_t w[2];
  std::memcpy(w, const_cast<TWord&>(p).raw_data(), sizeof w);
  // Word 0 is the stage count and word 1 the stride exponent. Without stages the call succeeds
  // before the exponent is checked.
  const int32_t stages = w[0];
  if (stages <= 0) return 0;
  // The upper bound keeps the 64-bit shift below defined.
  if (w[1] < 0 || w[1] > 40) {
    OPLOG_ERROR("stride exponent %d is outside 0-40", w[1]);
    return -1;
  }
  // The stride in blocks: exponent 7 gives 128 / 32 = 4. Exponents 0 to 4 give 0, which leaves no
  // inter-block work.
  const uint64_t s0 = (uint64_t{1} << w[1]) / 32;
  if (s0 == 0) return 0;
  auto const* ms = in.shape_ptr();
  const uint64_t n = uint64_t{ms->max_dims[1] / 8} * ms->max_dims[0] * (ms->max_dims[2] / 4) * (ms->max_dims[3] / 32);
  // A pass covers two stages and an odd count rounds up, so 3 stages take 2 passes. The sum is
  // 64-bit because the largest stage count plus one overflows int32.
  const unsigned passes = static_cast<unsigned>((int64_t{stages} + 1) / 2);
  // Every pass's super-groups of 4 S entries tile the block table.
  uint64_t s = s0;
  // With s0 = 4 and two passes, n must be a multiple of 16 and then of 64. An oversized stage
  // count ends here too: once 4 * s exceeds n the remainder is n itself, which is not zero.
  for (unsigned t = 0; t < passes; ++t, s *= 4) {
    if (n == 0 || n % (4 * s) != 0) {
      OPLOG_ERROR("pass %u: groups of %llu blocks do not tile the %llu blocks", t,
                  static_cast<unsigned long long>(4 * s), static_cast<unsigned long long>(n));
      return -1;
    }
  }
  if (out.blocktab_len() < n || !trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("output has %u blocks, the input's shape %llu", out.blocktab_len(), static_cast<unsigned long long>(n));
    return -1;
  }
  unsigned ns = oss.slice_count(), is = oss.slice_number();
  if (ns == 0) ns = 1;
  if (is >= ns) return 0;
  // Slice 0 takes over the whole job by posing as the only slice, so g equals s below and its
  // cursor stays at the table's start.
  if (ns > 1 && (passes > 1 || s0 % ns != 0)) {
    if (is != 0) return 0;
    ns = 1;
  }
  const auto e = dims_of(in);
  // Height 1 counts pairs of width positions, so widths 3 and 4 both give 2. Other heights count
  // two per row, up to 16 at height 8.
  const int32_t v = e[1] == 1 && e[2] == 1 ? 1 : e[1] == 1 ? static_cast<int32_t>((std::min(e[2], 4u) + 1) / 2)
                                                            : static_cast<int32_t>(2 * std::min(e[1], 8u));
  const bool h1w1 = e[1] == 1 && e[2] == 1;
  const int32_t z = in.interface_offset();
  auto const* table = reinterpret_cast<uint16_t* const*>(out.blocktab_ptr());
  const int32_t limit = static_cast<int32_t>(4 * n);
  // Groups per slice: s0 = 8 over 4 slices gives 2, and the cursors start at blocks 0, 2, 4 and 6.
  uint64_t g = s0 / ns;
  s = s0;
  for (unsigned t = 0; t < passes; ++t, s *= 4, g *= 4) {
    uint16_t* const* cursor = table + g * is;
    const auto S = static_cast<int32_t>(s), G = static_cast<int32_t>(g);
    // Only the first pass sees the input's codes; later ones read signed values.
    if (kUnsigned && t == 0) {
      if (h1w1)
        fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_h1w1_qu16_q16(cursor, S, G, v, limit, z);
      else
        fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_qu16_q16(cursor, S, G, v, limit, z);
    } else if (h1w1) {
      fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_h1w1_q16_q16(cursor, S, G, v, limit);
    } else {
      fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_q16_q16(cursor, S, G, v, limit);
    }
  }
  return 0;
}

template GraphStatus fast_walsh_hadamard_transform_mixprec_inter_crt_self_slice_impl(QInt16CroutonTensor&,
                                                                                      QUint16CroutonTensor const&,
                                                                                      Int32Tensor const&,
                                                                                      Int32Tensor const&, trisk::OsS);
template GraphStatus fast_walsh_hadamard_transform_mixprec_inter_crt_self_slice_impl(QInt16CroutonTensor&,
                                                                                      QInt16CroutonTensor const&,
                                                                                      Int32Tensor const&,
                                                                                      Int32Tensor const&, trisk::OsS);

// Both entries share one name and differ in the input's element type, which decides whether the
// first pass takes the offset.
ZP_REGISTER_OPS(trisk::op<"q::hadamard_inter_crt",
                          &fast_walsh_hadamard_transform_mixprec_inter_crt_self_slice_impl<
                              QInt16CroutonTensor_TCM, QUint16CroutonTensor_TCM, Int32Tensor>>,
                trisk::op<"q::hadamard_inter_crt",
                          &fast_walsh_hadamard_transform_mixprec_inter_crt_self_slice_impl<
                              QInt16CroutonTensor_TCM, QInt16CroutonTensor_TCM, Int32Tensor>>);
