// Cos and Sin on 16-bit tensors: one body for both functions and all six
// types, by tiles through the tile interface.
#include "ops/unary/cos_sin_16.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/multiplier_word.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/op_util.h"
#include "ops/common/tile16_walk.h"

namespace {

constexpr char kLogFile[] = "cos_sin_16";


// Coefficients of a cubic in u, highest power first, with one column for each quarter of the
// folded range.
struct Table {
  int64_t k3[4], k2[4], k1[4], k0[4];
};
// At u = 0 the cosine steps end in (32769 * 32768) >> 16 = 16384, so 16384 stands for 1.0 in the
// result.
constexpr Table kCos = {{1950, 5902, 8809, 10394}, {40985, 46801, 55430, 62432}, {24, 1526, 5846, 11029},
                        {32769, 32634, 31904, 30619}};
constexpr Table kSin = {{-5197, -4405, -2951, -975}, {34, 1286, 5694, 14642}, {25738, 26082, 28334, 35125},
                        {1, 33, 421, 2148}};

}  // namespace

namespace trisk::cossin16 {

// P is the input step as a phase in which 2^32 is a full turn, and word scales a result with 14
// fraction bits to output steps.
Params params(int32_t z_in, float s_in, int32_t z_out, float s_out, bool is_signed, bool sine) {
  Params p;
  const double ph = std::round(static_cast<double>(s_in) / 3.14159265358979323846 * 2147483648.0);
  // The negated test sends a NaN to 0 along with zero and negative steps, since converting one to
  // an integer would be undefined.
  p.P = !(ph > 0) ? 0u : ph >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ph);
  const double f = 0x1p-14 / static_cast<double>(s_out) * 0.9999899864196777;
  // The cap keeps the value finite as a float, also when a zero output step makes f infinite.
  p.word = encode_multiplier_word(static_cast<float>(std::min(f, 3.0e38)), 0, 111);
  // The offsets as 16-bit values of the type.
  p.z_in = is_signed ? int32_t{static_cast<int16_t>(z_in)} : int32_t{static_cast<uint16_t>(z_in)};
  p.z_out = is_signed ? int32_t{static_cast<int16_t>(z_out)} : int32_t{static_cast<uint16_t>(z_out)};
  p.is_signed = is_signed;
  p.sine = sine;
  return p;
}

// The phase is reduced to one turn and folded onto its first quarter, the cubic is evaluated
// there, and the sign is put back after scaling.
int32_t element(Params const& p, int32_t q) {
  const bool neg = q < p.z_in;
  const int64_t a = neg ? int64_t{p.z_in} - q : int64_t{q} - p.z_in;
  // The mask drops whole turns and leaves 65536 phase units per turn. With an input step of
  // pi/32768, P is 65536, and a distance of 16384 gives phase 16384, a quarter turn.
  const uint32_t ph = static_cast<uint32_t>(((uint64_t{p.P} * static_cast<uint64_t>(a)) >> 16) & 0xFFFF);
  const uint32_t h = ph & 0x7FFF;
  const bool upper = ph >= 0x8000, second = h > 0x3FFF;
  // The second quarter is mirrored onto the first, so u stays within 0..65532 and its top two bits
  // select the segment.
  const int64_t u = ((second ? 0x7FFF - h : h) << 2) & 0xFFFF;
  Table const& t = p.sine ? kSin : kCos;
  const unsigned s = static_cast<unsigned>(u >> 14);
  int64_t y = t.k3[s];
  // Horner steps from the highest coefficient down. The signs of the stored values are applied
  // here, so k2 is subtracted in both tables.
  y = sarn::saturate<int16_t>((y * u - t.k2[s] * 32768) >> 16);
  y = sarn::saturate<int16_t>((y * u + t.k1[s] * 32768) >> 16);
  y = sarn::saturate<int16_t>((y * u + (p.sine ? -t.k0[s] : t.k0[s]) * 32768) >> 16);
  // The sine comes out at half the cosine's scale and one too low: at u = 0 the last step gives
  // -1, which becomes exactly 0.
  const int64_t m = p.sine ? 2 * (y + 1) : y;
  // Sine is odd, so a negative input flips its sign. Cosine is even and ignores neg, being
  // negative only in the second and third quarters.
  const bool negative = p.sine ? (upper != neg) : (upper != second);
  const int64_t M = p.word & 0xFFFF;
  const int L = static_cast<int>(p.word >> 24), R = static_cast<int>((p.word >> 16) & 0xFF);
  // The 32-bit product, its left shift saturating, the right shift truncating.
  const int64_t prod = m * M;
  // Shifts of 31 or more are handled apart, as any nonzero product saturates there and a shift
  // count of 64 or more would be undefined.
  int64_t v = L >= 31 ? (prod > 0 ? INT32_MAX : prod < 0 ? INT32_MIN : 0)
                      : std::clamp<int64_t>(prod * (int64_t{1} << L), INT32_MIN, INT32_MAX);
  v = v >> std::min(R, 63);
  // Rounds away the last 15 bits. The lower limit of 0 keeps a slightly negative curve value from
  // reversing the sign chosen above.
  v = std::clamp<int64_t>((v + (1 << 14)) >> 15, 0, 65535);
  const int64_t r = negative ? int64_t{p.z_out} - v : int64_t{p.z_out} + v;
  return static_cast<int32_t>(p.is_signed ? std::clamp<int64_t>(r, -32768, 32767) : std::clamp<int64_t>(r, 0, 65535));
}

}  // namespace trisk::cossin16

template <class T, int Sine>
GraphStatus cos_sin_16(T& out, T const& in) {
  using E = typename T::element_type;
  // The element type alone decides how the offsets are read and which range the result is clamped
  // to.
  constexpr bool is_signed = std::is_same_v<E, int16_t>;
  const auto p = trisk::cossin16::params(in.interface_offset(), in.interface_scale(), out.interface_offset(),
                                         out.interface_scale(), is_signed, Sine != 0);
  return trisk::ops_int::tile16_walk(out, in, kLogFile, [&](E* dst, E const* src) {
    for (unsigned k = 0; k < 1024; ++k) dst[k] = static_cast<E>(trisk::cossin16::element(p, src[k]));
  });
}

#define ZP_COS_SIN_INSTANCES(T)                                  \
  template GraphStatus cos_sin_16<T, 0>(T&, T const&);           \
  template GraphStatus cos_sin_16<T, 1>(T&, T const&);
ZP_COS_SIN_INSTANCES(QuantInt16Tensor)
ZP_COS_SIN_INSTANCES(QuantUint16Tensor)
ZP_COS_SIN_INSTANCES(QUint16CroutonTensor)
#undef ZP_COS_SIN_INSTANCES

namespace {
template <class T>
using cos_row = trisk::op_as<"q::Cos", "Cos_16", &cos_sin_16<T, 0>>;
template <class T>
using sin_row = trisk::op_as<"q::Sin", "Sin_16", &cos_sin_16<T, 1>>;
}  // namespace

ZP_REGISTER_OPS(cos_row<QuantInt16Tensor>, cos_row<QuantInt16Tensor_TCM>, cos_row<QUint16CroutonTensor>,
                cos_row<QUint16CroutonTensor_TCM>, cos_row<QuantUint16Tensor_TCM>, cos_row<QuantUint16Tensor>,
                sin_row<QuantInt16Tensor>, sin_row<QuantInt16Tensor_TCM>, sin_row<QUint16CroutonTensor>,
                sin_row<QUint16CroutonTensor_TCM>, sin_row<QuantUint16Tensor_TCM>, sin_row<QuantUint16Tensor>);
