// The reference Requantize and Cast bodies on steps and offsets that are not
// powers of two: each code against the rule written out again, v = s_in
// (q - z_in) as one single-precision product, then v r_out + z_out rounded
// once (a fused multiply-add), to nearest with ties to even, saturated.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "ops/quant/requantize.h"
#include "tests/ops/common/op_tensors.h"

namespace ops_int_test {
namespace requantize_ref_test {
namespace {

// The fused step in double: the product of two floats is exact there; the
// sum with an integer offset is checked to be exact (its rounding error is
// zero) before the one rounding to float. False when it is not.
bool fused_code(float v, float r, int32_t z, int64_t hi, int64_t& code) {
  const double p = static_cast<double>(v) * r;
  const double s = p + z;
  if (s - p != z || s - z != p) return false;
  const double t = std::nearbyint(static_cast<double>(static_cast<float>(s)));
  code = t < 0 ? 0 : t > static_cast<double>(hi) ? hi : static_cast<int64_t>(t);
  return true;
}

int64_t model(int64_t q, float s_in, int32_t z_in, float r_out, int32_t z_out, int64_t hi, bool& exact) {
  const float v = s_in * static_cast<float>(q - z_in);
  int64_t c = 0;
  exact = fused_code(v, r_out, z_out, hi, c);
  return c;
}

template <class TOut, class TIn>
void check_pair(std::vector<uint32_t> const& dims, uint32_t seed, unsigned* differs_unfused) {
  constexpr int64_t kInHi = sizeof(typename TIn::element_type) == 1 ? 255 : 65535;
  constexpr int64_t kOutHi = sizeof(typename TOut::element_type) == 1 ? 255 : 65535;
  std::mt19937 rng(seed);
  for (int round = 0; round < 12; ++round) {
    const float s_in = std::ldexp(1.0f + static_cast<float>(rng() % 100000) / 100000.0f, int(rng() % 12) - 8);
    const float s_out = std::ldexp(1.0f + static_cast<float>(rng() % 100000) / 100000.0f, int(rng() % 12) - 8);
    const int32_t z_in = static_cast<int32_t>(rng() % (kInHi + 1));
    const int32_t z_out = static_cast<int32_t>(rng() % (kOutHi + 1));
    Tensors ts;
    auto& in = ts.make<TIn>(dims, z_in, s_in);
    auto& out = ts.make<TOut>(dims, z_out, s_out);
    for (unsigned b = 0; b < dims[0]; ++b)
      for (unsigned h = 0; h < dims[1]; ++h)
        for (unsigned w = 0; w < dims[2]; ++w)
          for (unsigned d = 0; d < dims[3]; ++d)
            at(in, b, h, w, d) = static_cast<typename TIn::element_type>(rng() % (kInHi + 1));
    ASSERT_EQ(trisk::requantize_impl(out, in), 0);
    const float r_out = out.interface_scale_recip();
    for (unsigned b = 0; b < dims[0]; ++b)
      for (unsigned h = 0; h < dims[1]; ++h)
        for (unsigned w = 0; w < dims[2]; ++w)
          for (unsigned d = 0; d < dims[3]; ++d) {
            const int64_t q = at(in, b, h, w, d);
            bool exact = false;
            const int64_t want = model(q, s_in, z_in, r_out, z_out, kOutHi, exact);
            if (!exact) continue;
            ASSERT_EQ(int64_t{at(out, b, h, w, d)}, want)
                << "q " << q << " s_in " << s_in << " z_in " << z_in << " s_out " << s_out << " z_out " << z_out;
            // Where a separately rounded product would give another code.
            const float v = s_in * static_cast<float>(q - z_in);
            volatile float prod = v * r_out;
            const float unfused = std::nearbyint(prod + static_cast<float>(z_out));
            if (unfused >= 0 && unfused <= kOutHi && static_cast<int64_t>(unfused) != want) ++*differs_unfused;
          }
  }
}

TEST(RequantizeReference, EveryTypedPairAgainstTheFusedRuleOnArbitrarySteps) {
  unsigned differs = 0;
  check_pair<QuantUint16Tensor, QuantUint16Tensor>({1, 4, 16, 256}, 1, &differs);
  check_pair<QUint16CroutonTensor, QUint16CroutonTensor>({1, 9, 5, 40}, 2, &differs);
  check_pair<QuantUint16Tensor, QuantUint8Tensor>({1, 3, 7, 130}, 3, &differs);
  check_pair<QUint16CroutonTensor, QUint8CroutonTensor>({1, 9, 11, 33}, 4, &differs);
  check_pair<QUint8CroutonTensor, QUint16CroutonTensor>({1, 9, 11, 33}, 5, &differs);
  // The draws include codes on which a separately rounded product differs:
  // the fused step is what the checks above pinned.
  EXPECT_GT(differs, 0u);
}

TEST(RequantizeReference, TheGenericInstanceComputesWhatTheTypedOnesDo) {
  std::mt19937 rng(9);
  Tensors ts;
  const std::vector<uint32_t> dims = {1, 5, 6, 70};
  auto& in = ts.make<QuantUint16Tensor>(dims, 31000, 0.0123f);
  auto& typed = ts.make<QUint8CroutonTensor>(dims, 17, 1.37f);
  auto& generic = ts.make<QUint8CroutonTensor>(dims, 17, 1.37f);
  auto& ch = ts.make<QUint16CroutonTensor>(dims, 31000, 0.0123f);
  for (unsigned h = 0; h < dims[1]; ++h)
    for (unsigned w = 0; w < dims[2]; ++w)
      for (unsigned d = 0; d < dims[3]; ++d) at(in, 0, h, w, d) = at(ch, 0, h, w, d) = static_cast<uint16_t>(rng());
  ASSERT_EQ(trisk::requantize_impl(typed, ch), 0);
  ASSERT_EQ(trisk::requantize_impl(static_cast<Tensor&>(generic), static_cast<Tensor const&>(in)), 0);
  for (unsigned h = 0; h < dims[1]; ++h)
    for (unsigned w = 0; w < dims[2]; ++w)
      for (unsigned d = 0; d < dims[3]; ++d) {
        bool exact = false;
        const int64_t want = model(at(in, 0, h, w, d), 0.0123f, 31000, typed.interface_scale_recip(), 17, 255, exact);
        if (exact) {
          ASSERT_EQ(int64_t{at(typed, 0, h, w, d)}, want);
        }
        ASSERT_EQ(at(generic, 0, h, w, d), at(typed, 0, h, w, d)) << h << " " << w << " " << d;
      }
}

}  // namespace
}  // namespace requantize_ref_test
}  // namespace ops_int_test
