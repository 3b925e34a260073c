// Uniform random codes: raw generator bytes, or bytes mapped onto the codes
// that fall inside real bounds.
#include "ops/control/random_uniform_like.h"

#include <cmath>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/op_util.h"
#include "ops/control/random_lanes.h"

namespace {

// Fills 8-bit quantized outputs with pseudo-random codes, either the generator's bytes as they
// come or only codes inside a real interval. Both kernels first validate the parameter words, the
// output and the operands they will read, and return -1 before anything is written. They then fold
// the parameters into one 32-bit seed, from which fill_bytes builds a fresh generator for that
// call.
constexpr char kLogFile[] = "random_uniform_like";

}  // namespace

namespace trisk::ops_int {

// Integer sums wrap modulo 2^32, and a negative parameter word counts as its unsigned value. With
// p[1] nonzero, p0 = 1 and v = 1.0, RealSum gives the bits of 2.0f, 0x40000000, while IntegerAdd
// gives 0x3F800001.
uint32_t random_seed(SeedRule rule, int32_t const* p, float v) {
  const uint32_t p0 = uint32_t(p[0]), p2 = uint32_t(p[2]);
  const uint32_t add = rule == SeedRule::RealSum131 ? 131u : 0u;
  if (p[1] == 0) return p0 + p2 + add;
  if (rule == SeedRule::IntegerAdd) return p0 + float_bits(v);
  // A float holds every whole number only up to 2^24, so larger p0 values are rounded and
  // neighbours can share a seed.
  float s = static_cast<float>(p0) + v;
  if (rule == SeedRule::RealSum131) s = s + 131.0f;
  return float_bits(s);
}

// Rounding the low bound up and the high bound down keeps the codes inside the bounds: [-1, 1] on
// step 0.5 and offset 128 gives 126 to 130. When no code fits, as for [0.1, 0.2] on step 1 and
// offset 0, the range is the single code q_lo, here 1.
CodeRange uniform_code_range(float lo, float hi, float s, int32_t z) {
  auto clamp = [](float x) {
    // The negated test also sends NaN to 0, so it does not reach the integer cast.
    if (!(x >= 0.0f)) return 0;
    return x >= 255.0f ? 255 : static_cast<int32_t>(x);
  };
  const float zf = static_cast<float>(z);
  const int32_t q_lo = clamp(std::ceil(lo / s + zf));
  const int32_t q_hi = clamp(std::floor(hi / s + zf));
  return {q_lo, q_hi < q_lo ? q_lo : q_hi};
}

// The parameter words, or null (with the error line) when there are fewer than three.
int32_t const* random_params(Int32Tensor const& params, char const* file) {
  if (count_of(dims_of(params)) < 3 || !storage_covers_dims(params)) {
    ZLOG_ERROR(file, ZP_OPLOG_AT ":ERROR:random: the parameter tensor needs three elements\n");
    return nullptr;
  }
  return static_cast<int32_t const*>(const_cast<Int32Tensor&>(params).raw_data());
}

bool random_output_ok(Tensor const& out, char const* file) {
  if (storage_covers_dims(out) &&
      (random_extent(out) == 0 || const_cast<Tensor&>(out).raw_data() != nullptr))
    return true;
  ZLOG_ERROR(file, ZP_OPLOG_AT ":ERROR:random: the output has no storage for its elements\n");
  return false;
}

bool random_values_ok(std::initializer_list<Tensor const*> values, char const* file) {
  for (Tensor const* t : values) {
    if (t != nullptr && !holds_depth(*t, 1)) {
      ZLOG_ERROR(file, ZP_OPLOG_AT ":ERROR:random: a value operand has no element\n");
      return false;
    }
  }
  return true;
}

}  // namespace trisk::ops_int

namespace {

using namespace trisk::ops_int;

// n random bytes into dst, a 128-byte vector per step; map(b) for each.
template <class Map>
void fill_bytes(uint8_t* dst, uint64_t n, uint32_t seed, Map map) {
  RandomLanes g(seed);
  uint8_t v[128];
  // The last step may be used in part: n = 300 takes three steps and keeps 128, 128 and 44 bytes.
  for (uint64_t i = 0; i < n; i += 128) {
    g.step(v);
    const uint64_t k = n - i < 128 ? n - i : 128;
    for (uint64_t j = 0; j < k; ++j) dst[i + j] = map(v[j]);
  }
}

}  // namespace

template <class Out, class Like>
GraphStatus rul_sarn_impl(Out& out, Like const&, Tensor const& seed, Int32Tensor const& params) {
  int32_t const* p = random_params(params, kLogFile);
  // The null test must come first because a later operand of || reads p[1]. With p[1] at 0 the
  // seed is passed as null, so an empty seed tensor is accepted.
  if (p == nullptr || !random_output_ok(out, kLogFile) || !random_values_ok({p[1] != 0 ? &seed : nullptr}, kLogFile))
    return -1;
  const float v = p[1] != 0 ? real_at0(seed) : 0.0f;
  fill_bytes(static_cast<uint8_t*>(out.raw_data()), random_extent(out), random_seed(SeedRule::RealSum, p, v),
             [](uint8_t b) { return b; });
  return 0;
}

template <class Out, class Like>
GraphStatus rul_sarn_impl_v1(Out& out, Like const&, Tensor const& seed, Tensor const& low, Tensor const& high,
                             Int32Tensor const& params) {
  int32_t const* p = random_params(params, kLogFile);
  if (p == nullptr || !random_output_ok(out, kLogFile) ||
      !random_values_ok({p[1] != 0 ? &seed : nullptr, &low, &high}, kLogFile))
    return -1;
  const float v = p[1] != 0 ? real_at0(seed) : 0.0f;
  const float lo = real_at0(low), hi = real_at0(high), s = out.interface_scale();
  const CodeRange r = uniform_code_range(lo, hi, s, out.interface_offset());
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  const uint64_t n = random_extent(out);
  const uint32_t seed_word = random_seed(SeedRule::IntegerAdd, p, v);
  // A difference of 255 is the full range, where the mapping below would return b unchanged (b *
  // 256 >> 8), so it is skipped along with the warning.
  if (r.hi - r.lo > 254) {
    fill_bytes(dst, n, seed_word, [](uint8_t b) { return b; });
    return 0;
  }
  if (zeltodsp_log_level() > 0)
    zeltodsp_log(1,
                 "%s:147:WARNING:RandomUniformLike: sampling restricted to quantized byte range [%d, %d] for [%f, %f] "
                 "(scale=%f)\n",
                 kLogFile, r.lo, r.hi, double(lo), double(hi), double(s));
  const uint32_t width = uint32_t(r.hi - r.lo + 1);
  // Scaling by width / 256 cannot leave the range: for 126 to 130 the width is 5, byte 0 gives 126
  // and byte 255 gives 126 + (1275 >> 8) = 130. Code 126 gets 52 of the 256 byte values and 127
  // gets 51.
  fill_bytes(dst, n, seed_word, [&](uint8_t b) { return uint8_t(r.lo + ((b * width) >> 8)); });
  return 0;
}

// The header only declares the templates, so callers elsewhere link to these instances. A nonempty
// variadic part must end in a comma, because the parameter tensor follows it.
#define ZP_RUL(F, O, L, ...) template GraphStatus F<O, L>(O&, L const&, Tensor const&, __VA_ARGS__ Int32Tensor const&);
ZP_RUL(rul_sarn_impl, QuantUint8Tensor, QuantUint8Tensor, )
ZP_RUL(rul_sarn_impl, QuantUint8Tensor_TCM, QuantUint8Tensor_TCM, )
ZP_RUL(rul_sarn_impl, QuantUint8Tensor, Int32Tensor, )
ZP_RUL(rul_sarn_impl, QuantUint8Tensor_TCM, Int32Tensor_TCM, )
ZP_RUL(rul_sarn_impl_v1, QuantUint8Tensor, QuantUint8Tensor, Tensor const&, Tensor const&, )
ZP_RUL(rul_sarn_impl_v1, QuantUint8Tensor_TCM, QuantUint8Tensor_TCM, Tensor const&, Tensor const&, )
ZP_RUL(rul_sarn_impl_v1, QuantUint8Tensor, Int32Tensor, Tensor const&, Tensor const&, )
ZP_RUL(rul_sarn_impl_v1, QuantUint8Tensor_TCM, Int32Tensor_TCM, Tensor const&, Tensor const&, )
#undef ZP_RUL

namespace {
template <trisk::fixed_string Name, auto F, bool Twin>
using reg = trisk::op_impl<Name, "", trisk::op_class_for_t<F, 0>, nullptr, Twin>;
template <trisk::fixed_string Impl, auto F>
using reg010 = trisk::op_impl<"q::RandomUniformLike^010", Impl, trisk::op_class_for_t<F, 0>>;
using U8 = QuantUint8Tensor;
using U8T = QuantUint8Tensor_TCM;
using ru_b = reg<"q::RandomUniformLike", &rul_sarn_impl<U8, U8>, true>;
using ru_bt = reg<"q::RandomUniformLike", &rul_sarn_impl<U8T, U8T>, true>;
using ru_i = reg<"q::RandomUniformLike", &rul_sarn_impl<U8, Int32Tensor>, true>;
using ru_it = reg<"q::RandomUniformLike", &rul_sarn_impl<U8T, Int32Tensor_TCM>, true>;
using rv_b = reg010<"RandomUniformLike^010", &rul_sarn_impl_v1<U8, U8>>;
using rv_bt = reg010<"RandomUniformLike^010", &rul_sarn_impl_v1<U8T, U8T>>;
using rv_i = reg010<"RandomUniformLike^010", &rul_sarn_impl_v1<U8, Int32Tensor>>;
using rv_it = reg010<"RandomUniformLike^010", &rul_sarn_impl_v1<U8T, Int32Tensor_TCM>>;
// These pin the text derived from the kernels' parameter lists, so a changed operand type or count
// stops the build.
static_assert(ru_b::signature.view() == "RandomUniformLike@fB*2.t.fi");
static_assert(ru_bt::signature.view() == "RandomUniformLike@FB*2.t.fi");
static_assert(rv_b::signature.view() == "RandomUniformLike^010@fB*2.t*3.fi");
static_assert(rv_it::signature.view() == "RandomUniformLike^010@FB.Fi.t*3.fi");
}  // namespace

ZP_REGISTER_OPS(ru_b, ru_bt, ru_i, ru_it, rv_b, rv_bt, rv_i, rv_it);
