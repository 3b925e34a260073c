// One-op layer normalizations over any tensor type, in single precision:
// every value read as its real value through the tensor's interface (re-read
// in each pass, never cached) and every result written through the output's.
// They differ in the axes of the mean and the indexing of gamma and beta.
//
// Refusals (error line, 255, nothing written): an input without storage, an
// output that does not cover the input, gamma, beta or epsilon that do not
// hold the coordinates read.
#include "ops/norm/layernorm_ref.h"

#include <bit>
#include <cmath>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "layernorm_ref";
using namespace trisk::ops_int;

// 1e-8, as its bits say.
constexpr uint32_t kEpsilonBits = 0x322bcc77u;

// The interface that element_at puts in r belongs to the returned pointer, so the two are used as
// a pair for this one element.
float real_at(Tensor const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  trisk::InterfaceRef r;
  void const* p = element_at(t, b, h, w, d, &r);
  return r.read_float(p);
}

void put_real(Tensor& t, unsigned b, unsigned h, unsigned w, unsigned d, float v) {
  trisk::InterfaceRef r;
  void* p = element_at(t, b, h, w, d, &r);
  r.write_float(p, v);
}

// The output may be larger than the input: the loops run over the input's extents and leave the
// rest of it untouched.
bool in_and_out(Tensor const& out, Tensor const& in) {
  const dims4 d = dims_of(in), o = dims_of(out);
  if (!storage_covers_dims(in)) {
    OPLOG_ERROR("the input's storage does not cover its extents");
    return false;
  }
  if (!covers(o, d) || !storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(o, d);
    return false;
  }
  return true;
}

// Gamma and beta hold [0, h, w, d] for every h < H, w < W, d < D.
bool affine_covers(Tensor const& gamma, Tensor const& beta, unsigned H, unsigned W, unsigned D) {
  for (Tensor const* t : {&gamma, &beta}) {
    const dims4 e = dims_of(*t);
    // With a zero extent no coordinate is read, so even an empty gamma or beta passes. The forms
    // with one gamma per channel call this with H = W = 1.
    if (D != 0 && H != 0 && W != 0 && (!covers(e, dims4{1, H, W, D}) || !holds_elements(*t))) {
      OPLOG_ERROR("gamma or beta of %ux%ux%ux%u does not hold 1x%ux%ux%u", e[0], e[1], e[2], e[3], H, W, D);
      return false;
    }
  }
  return true;
}

// Mean and variance over h, w and d of batch entry b (two passes, h, then
// w, then d).
struct Stats {
  // var is the plain mean of the squared deviations, divided by n and not by n - 1.
  float mean, var;
};
Stats whole_entry(Tensor const& in, dims4 const& e, unsigned b) {
  // The product is taken in float, so large extents cannot wrap it as they could in unsigned
  // arithmetic. A zero extent makes n zero and both results NaN, but then the callers' write loops
  // do not run either.
  const float n = static_cast<float>(e[1]) * static_cast<float>(e[2]) * static_cast<float>(e[3]);
  float sum = 0.0f;
  for (unsigned h = 0; h < e[1]; ++h)
    for (unsigned w = 0; w < e[2]; ++w)
      for (unsigned d = 0; d < e[3]; ++d) sum += real_at(in, b, h, w, d);
  const float mean = sum / n;
  float ss = 0.0f;
  for (unsigned h = 0; h < e[1]; ++h)
    for (unsigned w = 0; w < e[2]; ++w)
      for (unsigned d = 0; d < e[3]; ++d) {
        // The deviations need the finished mean, hence the second pass. The values 1, 2, 3, 4 give
        // sum 10, mean 2.5, ss 5 and var 1.25.
        const float x = real_at(in, b, h, w, d) - mean;
        ss += x * x;
      }
  return {mean, ss / n};
}

}  // namespace

template <class T>
GraphStatus layernorm_impl(T& out, T const& in) {
  if (!in_and_out(out, in)) return 255;
  const dims4 e = dims_of(in);
  const float eps = std::bit_cast<float>(kEpsilonBits);
  for (unsigned b = 0; b < e[0]; ++b) {
    const Stats s = whole_entry(in, e, b);
    // epsilon sits under the root and keeps inv finite when all values of an entry are equal: var
    // 0 gives about 1e4, applied to differences that are zero up to rounding.
    const float inv = 1.0f / std::sqrt(s.var + eps);
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned d = 0; d < e[3]; ++d) put_real(out, b, h, w, d, inv * (real_at(in, b, h, w, d) - s.mean));
  }
  return 0;
}

template <class T>
GraphStatus layernorm_const_impl(T& out, T const& in, T const& gamma, T const& beta, T const& epsilon) {
  // The refusals come before the first write, so a 255 leaves the output as it was.
  if (!in_and_out(out, in)) return 255;
  const dims4 e = dims_of(in);
  if (!affine_covers(gamma, beta, 1, 1, e[3])) return 255;
  if (!holds_elements(epsilon) || count_of(dims_of(epsilon)) == 0) {
    OPLOG_ERROR("epsilon has no element to read");
    return 255;
  }
  const float eps = real_at(epsilon, 0, 0, 0, 0);
  const float n = static_cast<float>(e[3]);
  // Each (b, h, w) row is normalized on its own: sum, then squared deviations, then output, three
  // passes over d.
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        float sum = 0.0f;
        for (unsigned d = 0; d < e[3]; ++d) sum += real_at(in, b, h, w, d);
        const float mean = sum / n;
        float ss = 0.0f;
        for (unsigned d = 0; d < e[3]; ++d) {
          const float x = real_at(in, b, h, w, d) - mean;
          ss += x * x;
        }
        const float inv = 1.0f / std::sqrt(ss / n + eps);
        for (unsigned d = 0; d < e[3]; ++d) {
          const float x = real_at(in, b, h, w, d);
          // gamma multiplies the difference before inv does, while layernorm_mult_impl applies inv
          // first. Regrouping the factors changes the last bits. The row 1, 3 with gamma 2, beta 1
          // and a tiny epsilon gives mean 2, variance 1 and outputs close to -1 and 3.
          put_real(out, b, h, w, d, real_at(beta, 0, 0, 0, d) + (real_at(gamma, 0, 0, 0, d) * (x - mean)) * inv);
        }
      }
  return 0;
}

template <class T>
GraphStatus layernorm_mult_impl(T& out, T const& in, T const& gamma, T const& beta, T const& epsilon) {
  if (!in_and_out(out, in)) return 255;
  const dims4 e = dims_of(in);
  if (!affine_covers(gamma, beta, e[1], e[2], e[3])) return 255;
  if (!holds_elements(epsilon) || count_of(dims_of(epsilon)) == 0) {
    OPLOG_ERROR("epsilon has no element to read");
    return 255;
  }
  const float eps = real_at(epsilon, 0, 0, 0, 0);
  for (unsigned b = 0; b < e[0]; ++b) {
    // One mean and variance serve the whole batch entry, although gamma and beta differ at each h,
    // w and d. Both are shared by all batch entries, hence their batch index 0.
    const Stats s = whole_entry(in, e, b);
    const float inv = 1.0f / std::sqrt(s.var + eps);
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned d = 0; d < e[3]; ++d) {
          const float x = real_at(in, b, h, w, d);
          put_real(out, b, h, w, d, real_at(beta, 0, h, w, d) + (inv * (x - s.mean)) * real_at(gamma, 0, h, w, d));
        }
  }
  return 0;
}

template <class T>
GraphStatus layernorm_q16_impl_ref(T& out, T const& in, T const& gamma, T const& beta,
                                   PlainFloatTensor const& epsilon, Int32Tensor const&) {
  if (!in_and_out(out, in)) return 255;
  const dims4 e = dims_of(in);
  if (!affine_covers(gamma, beta, 1, 1, e[3])) return 255;
  // The const_cast is there to call raw_data; the pointer is only read. Unlike the other forms,
  // epsilon is taken as a raw float and not through an interface.
  auto const* ep = static_cast<float const*>(const_cast<PlainFloatTensor&>(epsilon).raw_data());
  if (ep == nullptr || epsilon.total_storage_elements() == 0) {
    OPLOG_ERROR("epsilon has no element to read");
    return 255;
  }
  const float eps = ep[0];
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        // The running mean and M2, the new mean in M2's first factor.
        float k = 0.0f, mean = 0.0f, m2 = 0.0f;
        // One pass yields both moments. The values 2, 4, 6 move the mean through 2, 3, 4 and m2
        // through 0, 2, 8, so the variance is 8 / 3.
        for (unsigned d = 0; d < e[3]; ++d) {
          const float x = real_at(in, b, h, w, d);
          k = k + 1.0f;
          // delta must be taken before the mean moves and m2 updated after it: the product pairs
          // the old mean with the new one.
          const float delta = x - mean;
          mean = mean + delta / k;
          m2 = m2 + (x - mean) * delta;
        }
        const float sd = std::sqrt(eps + m2 / static_cast<float>(e[3]));
        for (unsigned d = 0; d < e[3]; ++d) {
          const float x = real_at(in, b, h, w, d);
          // This form divides by the deviation instead of multiplying by a reciprocal, and rounds
          // differently from the other forms for it.
          put_real(out, b, h, w, d, ((x - mean) * real_at(gamma, 0, 0, 0, d)) / sd + real_at(beta, 0, 0, 0, d));
        }
      }
  return 0;
}

// The header only declares the templates, so these instances are what other translation units link
// against.
template GraphStatus layernorm_impl(Tensor&, Tensor const&);
template GraphStatus layernorm_const_impl(Tensor&, Tensor const&, Tensor const&, Tensor const&, Tensor const&);
template GraphStatus layernorm_mult_impl(Tensor&, Tensor const&, Tensor const&, Tensor const&, Tensor const&);
template GraphStatus layernorm_q16_impl_ref(Tensor&, Tensor const&, Tensor const&, Tensor const&,
                                            PlainFloatTensor const&, Int32Tensor const&);

// Two ops share the name q::LayerNorm and differ in their operand lists, so the name alone does
// not pick one.
ZP_REGISTER_OPS(trisk::op<"q::LayerNorm", &layernorm_impl<Tensor>>,
                trisk::op<"q::LayerNormConst", &layernorm_const_impl<Tensor>>,
                trisk::op<"q::LayerNormMult", &layernorm_mult_impl<Tensor>>,
                trisk::op<"q::LayerNorm", &layernorm_q16_impl_ref<Tensor>>);
