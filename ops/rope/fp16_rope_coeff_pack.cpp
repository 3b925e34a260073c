// Packed float16 coefficients of the interleaved rotation, as bit patterns:
// xrot pairs (cos, -sin) for x' = x·cos - y·sin, yrot pairs (sin, cos) for
// y' = x·sin + y·cos. The sign flip is on the bit, so +0 gives -0.
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "fp16_rope_coeff_pack";

// seq_len rows of N from the cos tensor's last two dims; both tables must
// hold them and the output twice as many, else 7 with nothing written.
template <class TO, class TT>
bool pack_fits(TO const& out, TT const& cos, TT const& sin, uint64_t need) {
  auto holds = [](Tensor const& t, uint64_t n) {
    return n == 0 || (n <= t.total_storage_elements() && const_cast<Tensor&>(t).raw_data() != nullptr);
  };
  if (holds(cos, need) && holds(sin, need) && holds(out, 2 * need)) return true;
  OPLOG_ERROR("rope_fp16_coeff_pack: tables of %u and %u elements, an output of %u, for %llu pairs",
              static_cast<unsigned>(cos.total_storage_elements()), static_cast<unsigned>(sin.total_storage_elements()),
              static_cast<unsigned>(out.total_storage_elements()), static_cast<unsigned long long>(need));
  return false;
}

}  // namespace

template <class TO, class TT>
GraphStatus rope_fp16_coeff_pack_xrot_impl(TO& out, TT const& cos, TT const& sin) {
  const auto d = trisk::ops_int::dims_of(cos);
  const size_t S = d[2], N = d[3];
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "rope_fp16_coeff_pack_xrot: seq_len=%zu N=%zu\n", S, N);
  if (S == 0) return 0;
  if (!pack_fits(out, cos, sin, uint64_t{S} * N)) return 7;
  auto const* c = static_cast<uint16_t const*>(const_cast<TT&>(cos).raw_data());
  auto const* s = static_cast<uint16_t const*>(const_cast<TT&>(sin).raw_data());
  auto* o = static_cast<uint16_t*>(out.raw_data());
  for (size_t i = 0; i < S; ++i)
    for (size_t j = 0; j < N; ++j) {
      o[i * 2 * N + 2 * j] = c[i * N + j];
      o[i * 2 * N + 2 * j + 1] = static_cast<uint16_t>(s[i * N + j] ^ 0x8000u);
      ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "xrot_fp16[%zu,%zu] cos=0x%04x -sin=0x%04x\n", i, j, unsigned{c[i * N + j]},
                 unsigned{s[i * N + j]});
    }
  return 0;
}

template <class TO, class TT>
GraphStatus rope_fp16_coeff_pack_yrot_impl(TO& out, TT const& cos, TT const& sin) {
  const auto d = trisk::ops_int::dims_of(cos);
  const size_t S = d[2], N = d[3];
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "rope_fp16_coeff_pack_yrot: seq_len=%zu N=%zu\n", S, N);
  if (S == 0) return 0;
  if (!pack_fits(out, cos, sin, uint64_t{S} * N)) return 7;
  auto const* c = static_cast<uint16_t const*>(const_cast<TT&>(cos).raw_data());
  auto const* s = static_cast<uint16_t const*>(const_cast<TT&>(sin).raw_data());
  auto* o = static_cast<uint16_t*>(out.raw_data());
  for (size_t i = 0; i < S; ++i)
    for (size_t j = 0; j < N; ++j) {
      o[i * 2 * N + 2 * j] = s[i * N + j];
      o[i * 2 * N + 2 * j + 1] = c[i * N + j];
      ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "yrot_fp16[%zu,%zu] sin=0x%04x cos=0x%04x\n", i, j, unsigned{s[i * N + j]},
                 unsigned{c[i * N + j]});
    }
  return 0;
}

namespace {
using FET = PlainFloat16Tensor_TCM;
using FE = PlainFloat16Tensor;
}  // namespace

// The output always lies in VTCM; the tables in DDR or VTCM.
ZP_REGISTER_OPS(trisk::op<"q::rope.fp16.coeff_pack.xrot", &rope_fp16_coeff_pack_xrot_impl<FET, FE>>,
                trisk::op<"q::rope.fp16.coeff_pack.xrot", &rope_fp16_coeff_pack_xrot_impl<FET, FET>>,
                trisk::op<"q::rope.fp16.coeff_pack.yrot", &rope_fp16_coeff_pack_yrot_impl<FET, FE>>,
                trisk::op<"q::rope.fp16.coeff_pack.yrot", &rope_fp16_coeff_pack_yrot_impl<FET, FET>>);

template GraphStatus rope_fp16_coeff_pack_xrot_impl<FET, FET>(FET&, FET const&, FET const&);
template GraphStatus rope_fp16_coeff_pack_yrot_impl<FET, FET>(FET&, FET const&, FET const&);
template GraphStatus rope_fp16_coeff_pack_xrot_impl<FET, FE>(FET&, FE const&, FE const&);
template GraphStatus rope_fp16_coeff_pack_yrot_impl<FET, FE>(FET&, FE const&, FE const&);
