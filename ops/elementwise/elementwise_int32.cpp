// 32-bit integer elementwise arithmetic on flat tensors: thin bodies over the
// vector kernels, and the loops of their own for exact division, floor modulo
// and division by a power of two. Quantized 32-bit tensors are worked on their
// stored codes.
#include "ops/elementwise/elementwise_int32.h"

#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/division_kernels.h"
#include "kernels/include/elementwise_kernels.h"
#include "ops/common/op_util.h"

namespace {

// Runs 32-bit integer arithmetic over flat tensors as one contiguous run of words, without
// broadcasting. Each body takes its element count from the output, has operands_hold() confirm
// that the tensors hold that many words, and only then passes raw pointers to a kernel or to one
// of the two local loops; a refusal returns -1 before anything is written. Plain division and
// modulo share one bitwise division loop, while quantized division goes to a kernel. The
// registrations at the end bind these bodies to op names and memory placements.
constexpr char kLogFile[] = "elementwise";

template <class T>
int32_t* words(T& t) {
  return static_cast<int32_t*>(*t.data_ptr());
}
template <class T>
int32_t const* words(T const& t) {
  return static_cast<int32_t const*>(*t.data_ptr());
}

template <class T>
uint64_t padded_count(T const& t) {
  auto const* s = t.shape_ptr();
  // Widening the first factor makes the whole product 64-bit. In 32 bits, 65536 x 65536 would wrap
  // to 0 and slip through the storage check.
  return uint64_t{s->max_dims[0]} * s->max_dims[1] * s->max_dims[2] * s->max_dims[3];
}

// The graph gives every operand n elements; a tensor that does not have
// them is refused rather than read or written past its storage.
template <class T>
bool holds(T const& t, uint64_t n) {
  // A null data pointer is accepted when there is nothing to process.
  return n <= t.total_storage_elements() && (n == 0 || *t.data_ptr() != nullptr);
}

template <class TO, class TA, class TB>
bool operands_hold(TO const& out, TA const& a, TB const& b, uint64_t n) {
  // The kernels take the count as int32_t, so this limit is what makes the callers' narrowing
  // casts lossless. Inputs may hold more than n words, but not fewer.
  if (n > 0x7FFFFFFFu || !holds(out, n) || !holds(a, n) || !holds(b, n)) {
    OPLOG_ERROR("int32 operands hold %u, %u and %u words, the op needs %llu", out.total_storage_elements(),
                a.total_storage_elements(), b.total_storage_elements(), static_cast<unsigned long long>(n));
    return false;
  }
  return true;
}

// Trailing zero bits of a parameter's first word (32 for 0, which the
// shifts below clamp).
template <class T>
bool first_word_shift(T const& t, uint32_t& s) {
  if (t.total_storage_elements() == 0 || *t.data_ptr() == nullptr) {
    OPLOG_ERROR("the shift operand holds no word");
    return false;
  }
  const uint32_t w = static_cast<uint32_t>(words(t)[0]);
  // __builtin_ctz is undefined for 0, so zero is handled apart. The lowest set bit alone counts: 8
  // gives 3, and 12 gives 2.
  s = w == 0 ? 32u : static_cast<uint32_t>(__builtin_ctz(w));
  return true;
}

}  // namespace

namespace trisk::int32_ops {

// 32 lanes at a time, whole-vector steps over the lanes so that the steps
// map onto vector instructions; the quotient bits are kept complemented.
void restoring_divide(int32_t* out, int32_t const* a, int32_t const* b, uint32_t n, bool modulo) {
  constexpr uint32_t L = 32;
  for (uint32_t base = 0; base < n; base += L) {
    const uint32_t k = n - base < L ? n - base : L;
    // Lanes past k stay zero, so the division loop can run its full fixed width on a short tail;
    // their results are not stored. For n = 40 the second round has k = 8.
    uint32_t ua[L] = {}, ub[L] = {}, r[L] = {}, c[L] = {};
    for (uint32_t i = 0; i < k; ++i) {
      const int32_t x = a[base + i], y = b[base + i];
      // Negating in unsigned arithmetic also covers the smallest int32, whose magnitude 0x80000000
      // has no signed form.
      ua[i] = x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
      ub[i] = y < 0 ? 0u - static_cast<uint32_t>(y) : static_cast<uint32_t>(y);
    }
    for (int step = 31; step >= 0; --step)
      for (uint32_t i = 0; i < L; ++i) {
        // Brings down the next dividend bit, highest first. For a nonzero divisor the remainder
        // stays below a magnitude of at most 2^31, so doubling it cannot lose a bit.
        const uint32_t rr = (r[i] << 1) | ((ua[i] >> step) & 1u);
        const uint32_t ge = rr >= ub[i] ? 0xFFFFFFFFu : 0u;
        r[i] = rr - (ub[i] & ge);
        // Shifts in 1 where the divisor did not fit, so c ends as the complement of the quotient.
        // With a zero divisor it fits at each step and c ends as 0, the documented result.
        c[i] = (c[i] << 1) | (~ge & 1u);
      }
    for (uint32_t i = 0; i < k; ++i) {
      const int32_t x = a[base + i], y = b[base + i];
      // m is all ones when the signs differ. They are read again from a and b, and each pair is
      // read before its own result is stored, so out may be the same array as either input.
      const uint32_t m = (static_cast<uint32_t>(x) ^ static_cast<uint32_t>(y)) & 0x80000000u ? 0xFFFFFFFFu : 0u;
      uint32_t v;
      if (!modulo) {
        // With equal signs this is ~c, the quotient; otherwise it is c + 1, its negation. 7 / -2
        // has quotient 3, c = 0xFFFFFFFC, and gives 0xFFFFFFFD, which is -3. A zero divisor keeps
        // c, since complementing it would give -1.
        v = y != 0 ? (c[i] - m) ^ ~m : c[i];
      } else if (y == 0) {
        v = 0;
      } else {
        v = r[i];
        // Turns the remainder of the magnitudes into the floor modulo, which takes the divisor's
        // sign. For -7 and 3, r = 1 becomes 1 - 3 = -2, and the negation below gives 2. An exact
        // division has to stay 0, hence the test on v.
        if (m != 0 && v != 0) v -= ub[i];
        if (x < 0) v = 0u - v;
      }
      out[base + i] = static_cast<int32_t>(v);
    }
  }
}

void shift_right(int32_t* out, int32_t const* a, uint32_t n, uint32_t s) {
  // Shifting a 32-bit value by 32 is undefined; by 31 it leaves 0 or -1 according to the sign. The
  // shift rounds toward minus infinity, so -7 >> 1 is -4, where truncating division gives -3.
  const uint32_t sh = s > 31 ? 31 : s;
  for (uint32_t i = 0; i < n; ++i) out[i] = a[i] >> sh;
}

}  // namespace trisk::int32_ops

template <class TO, class TA, class TB>
GraphStatus add_int32_flat(TO& out, TA const& a, TB const& b) {
  const uint64_t n = trisk::ops_int::count_of(trisk::ops_int::dims_of(out));
  if (!operands_hold(out, a, b, n)) return -1;
  elementwise_add_flat_i32(words(out), words(a), words(b), static_cast<int32_t>(n));
  return 0;
}

template <class TO, class TA, class TB>
GraphStatus sub_int32_flat(TO& out, TA const& a, TB const& b) {
  const uint64_t n = trisk::ops_int::count_of(trisk::ops_int::dims_of(out));
  if (!operands_hold(out, a, b, n)) return -1;
  elementwise_sub_flat_i32(words(out), words(a), words(b), static_cast<int32_t>(n));
  return 0;
}

template <class TO, class TA, class TB>
GraphStatus mul_int32_flat(TO& out, TA const& a, TB const& b) {
  const uint64_t n = trisk::ops_int::count_of(trisk::ops_int::dims_of(out));
  if (!operands_hold(out, a, b, n)) return -1;
  elementwise_mul_flat_i32(words(out), words(a), words(b), static_cast<int32_t>(n));
  return 0;
}

template <class TO, class TA, class TB, class TS>
GraphStatus mul_int32_flat_with_scaling(TO& out, TA const& a, TB const& b, TS const& scale) {
  const uint64_t n = trisk::ops_int::count_of(trisk::ops_int::dims_of(out));
  uint32_t s = 0;
  // Both checks must pass before the kernel runs. Only the first word of scale is used, and it
  // reaches the kernel as a bit count, not as a factor.
  if (!operands_hold(out, a, b, n) || !first_word_shift(scale, s)) return -1;
  elementwise_mul_flat_i32_with_scaling(words(out), words(a), words(b), static_cast<int32_t>(n),
                                        static_cast<int32_t>(s));
  return 0;
}

template <class TO, class TA, class TB>
GraphStatus div_int32_flat(TO& out, TA const& a, TB const& b) {
  const uint64_t n = trisk::ops_int::count_of(trisk::ops_int::dims_of(out));
  if (!operands_hold(out, a, b, n)) return -1;
  // The output type alone selects the route, at compile time.
  if constexpr (TO::is_quantized) {
    sarn_divide_flat_i32(words(out), words(a), words(b), static_cast<int32_t>(n));
  } else {
    trisk::int32_ops::restoring_divide(words(out), words(a), words(b), static_cast<uint32_t>(n), false);
  }
  return 0;
}

template <class TO, class TA, class TB>
GraphStatus modulo_int32_flat(TO& out, TA const& a, TB const& b) {
  const uint64_t n = trisk::ops_int::count_of(trisk::ops_int::dims_of(out));
  if (!operands_hold(out, a, b, n)) return -1;
  trisk::int32_ops::restoring_divide(words(out), words(a), words(b), static_cast<uint32_t>(n), true);
  return 0;
}

template <class T, class TD>
GraphStatus div_int32_flat_scalar_shift(T& out, T const& a, TD const& divisor) {
  const uint64_t n = trisk::ops_int::count_of(trisk::ops_int::dims_of(out));
  uint32_t s = 0;
  // a is passed twice because the check expects two inputs; the divisor is checked by
  // first_word_shift().
  if (!operands_hold(out, a, a, n) || !first_word_shift(divisor, s)) return -1;
  trisk::int32_ops::shift_right(words(out), words(a), static_cast<uint32_t>(n), s);
  return 0;
}

template <class TO, class TA, class TB, bool Max>
GraphStatus min_max_int32_flat(TO& out, TA const& a, TB const& b) {
  // Unlike the other bodies, this one counts the padded extents, so the inputs must hold as many
  // words as the padded output.
  const uint64_t n = padded_count(out);
  if (!operands_hold(out, a, b, n)) return -1;
  if constexpr (Max) {
    elementwise_max_flat_i32(words(out), words(a), words(b), static_cast<int32_t>(n));
  } else {
    elementwise_min_flat_i32(words(out), words(a), words(b), static_cast<int32_t>(n));
  }
  return 0;
}

namespace {

using fi = Int32Tensor;
using Fi = Int32Tensor_TCM;
using fs = QuantInt32Tensor;
using Fs = QuantInt32Tensor_TCM;

}  // namespace

// Each op in four placements: all DDR, all on chip, the second input in DDR,
// the first input in DDR.
#define ZP_INT32_FOUR(name, body, d, D)                                                     \
  trisk::op<name, &body<d, d, d>>, trisk::op<name, &body<D, D, D>>, trisk::op<name, &body<D, D, d>>, \
      trisk::op<name, &body<D, d, D>>
// Minimum and maximum need a macro of their own because their body takes a fourth template
// argument, M, which selects the maximum when true.
#define ZP_INT32_FOUR_MM(name, d, D, M)                                                                  \
  trisk::op<name, &min_max_int32_flat<d, d, d, M>>, trisk::op<name, &min_max_int32_flat<D, D, D, M>>, \
      trisk::op<name, &min_max_int32_flat<D, D, d, M>>, trisk::op<name, &min_max_int32_flat<D, d, D, M>>

// Modulo, minimum and maximum are registered for plain tensors alone. The scale and shift operands
// are DDR tensors even where the data are on chip.
ZP_REGISTER_OPS(ZP_INT32_FOUR("q::Add", add_int32_flat, fi, Fi), ZP_INT32_FOUR("q::Add", add_int32_flat, fs, Fs),
                ZP_INT32_FOUR("q::Sub", sub_int32_flat, fi, Fi), ZP_INT32_FOUR("q::Sub", sub_int32_flat, fs, Fs),
                ZP_INT32_FOUR("q::Mul", mul_int32_flat, fi, Fi), ZP_INT32_FOUR("q::Mul", mul_int32_flat, fs, Fs),
                ZP_INT32_FOUR("q::Div", div_int32_flat, fi, Fi), ZP_INT32_FOUR("q::Div", div_int32_flat, fs, Fs),
                ZP_INT32_FOUR("q::Modulo", modulo_int32_flat, fi, Fi), ZP_INT32_FOUR_MM("q::Maximum", fi, Fi, true),
                ZP_INT32_FOUR_MM("q::Minimum", fi, Fi, false),
                trisk::op<"q::Mul_with_scaling", &mul_int32_flat_with_scaling<fi, fi, fi, fi>>,
                trisk::op<"q::Mul_with_scaling", &mul_int32_flat_with_scaling<Fi, Fi, Fi, fi>>,
                trisk::op_as<"q::Div", "Div_shift_by_power_of_2", &div_int32_flat_scalar_shift<fi, fi>>,
                trisk::op_as<"q::Div", "Div_shift_by_power_of_2", &div_int32_flat_scalar_shift<Fi, fi>>);

// The all-DDR forms, for callers outside the registrations.
template GraphStatus add_int32_flat(fi&, fi const&, fi const&);
template GraphStatus sub_int32_flat(fi&, fi const&, fi const&);
template GraphStatus mul_int32_flat(fi&, fi const&, fi const&);
template GraphStatus mul_int32_flat_with_scaling(fi&, fi const&, fi const&, fi const&);
template GraphStatus div_int32_flat(fi&, fi const&, fi const&);
// The one quantized form in this list; it takes the kernel branch of the division instead of the
// exact loop.
template GraphStatus div_int32_flat(fs&, fs const&, fs const&);
template GraphStatus modulo_int32_flat(fi&, fi const&, fi const&);
template GraphStatus div_int32_flat_scalar_shift(fi&, fi const&, fi const&);
// The template arguments are written out because Max cannot be deduced from the operands.
template GraphStatus min_max_int32_flat<fi, fi, fi, true>(fi&, fi const&, fi const&);
template GraphStatus min_max_int32_flat<fi, fi, fi, false>(fi&, fi const&, fi const&);
