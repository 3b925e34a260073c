// Small-depth crouton softmax: every position of every block is one softmax
// row of d bytes; the table gives the exponentials of the distances below the
// row maximum, a quadratic per quarter of the octave gives the reciprocal of
// the sum.
#include "ops/softmax/softmax_smalld.h"

#include <algorithm>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "kernels/include/sarn_conventions.h"
#include "ops/common/op_util.h"

namespace trisk::smalld {
namespace {

// Computes 8-bit softmax for croutons of depth 3 to 16 in integer arithmetic. The op checks depth,
// padding, table size and block tables before it writes anything, reads the lookup table once and
// then runs the row function on all 64 positions of every block, padding positions included.
// Depths 3 and 4 are worked directly in the blocks; larger depths are first gathered into planes
// by channel and scattered back afterwards.
constexpr char kLogFile[] = "softmax_smalld";

// 1 / (1 + f) ~ (c0 - c1 f + 2 c2 f^2) / 2^15 on the quarter g of f.
constexpr int32_t kC2[4] = {11794, 6555, 3945, 2530};
// At f = 0.5 the quarter is 2: 31054 - 22353 x 0.5 + 2 x 3945 x 0.25 is about 21850, and 21850 /
// 2^15 is 0.6668, close to 2/3.
constexpr int32_t kC1[4] = {32086, 27318, 22353, 18222};
constexpr int32_t kC0[4] = {32769, 32232, 31054, 29548};

int16_t half_at(uint8_t const* p) {
  int16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

}  // namespace

// High and low factors alternate as halfwords in the first 64 bytes and M follows directly, so
// bytes 0 to 65 are read.
Table read_table(uint8_t const* b) {
  Table t{};
  for (unsigned j = 0; j < 16; ++j) {
    t.hi[j] = half_at(b + 4 * j);
    t.lo[j] = half_at(b + 4 * j + 2);
  }
  t.M = half_at(b + 64);
  return t;
}

// A rounded Q15 product: 16384 by 16384 (0.5 x 0.5) gives 8192 (0.25). The 64-bit intermediate
// matters because row passes a factor of up to 65535. Saturation catches -32768 by -32768, which
// would give 32768.
int32_t qmul(int32_t x, int32_t y) {
  const int64_t v = (int64_t{x} * y * 2 + 0x8000) >> 16;
  return static_cast<int32_t>(std::clamp<int64_t>(v, -32768, 32767));
}

// All of x is read before the first write to out, so both may be the same bytes. The local array
// limits d to 16.
void row(uint8_t* out, uint8_t const* x, uint32_t d, Table const& t, bool halved) {
  uint32_t mx = 0;
  for (uint32_t k = 0; k < d; ++k) mx = std::max<uint32_t>(mx, x[k]);
  int32_t e[16];
  int64_t S = 0;
  for (uint32_t k = 0; k < d; ++k) {
    const uint32_t delta = mx - x[k];
    // The distance is split into nibbles and its exponential is the product of two factors, so two
    // tables of 16 replace one of 256. A distance of 37 uses hi[2] and lo[5].
    e[k] = qmul(t.hi[delta >> 4], t.lo[delta & 15]);
    S += e[k];
  }
  // The depth-3/4 arrangement sums in 16 bits as the halved sum.
  const int64_t V = halved ? (S >> 1) : S;
  // Must come before the search for the leading one, which is undefined for 0. In the halved form
  // a sum of 1 already ends here.
  if (V <= 0) {
    for (uint32_t k = 0; k < d; ++k) out[k] = 0;  // no weight at all: nothing to share
    return;
  }
  // Writes the sum as 2^tt x (1 + f), where the halved form gets its lost power of two back in tt.
  // A sum of 40000, not halved, has lead 15 and f16 = 14464, so f is about 0.2207 and the quarter
  // is 0.
  const int32_t lead = 63 - __builtin_clzll(static_cast<uint64_t>(V));
  const int32_t tt = lead + (halved ? 1 : 0);
  // The 16 bits after the leading one, truncated.
  const uint32_t f16 = static_cast<uint32_t>(((static_cast<uint64_t>(V) << 16) >> lead) & 0xFFFF);
  const uint32_t g = f16 >> 14;
  const int32_t f15 = static_cast<int32_t>(f16 >> 1);
  const int32_t a = kC1[g] - ((2 * kC2[g] * f15 + (1 << 14)) >> 15);
  const int32_t y = kC0[g] - static_cast<int32_t>((int64_t{a} * f15 + (1 << 14)) >> 15);
  // For f = 0, y is 32769 and its double would exceed 16 bits, hence the limit.
  const int32_t y2 = std::min<int32_t>(65535, 2 * y);
  const int32_t F = qmul(y2, t.M);
  for (uint32_t k = 0; k < d; ++k) {
    const int32_t p = qmul(e[k], F);
    // Apart from rounding and saturation, v is M times the share of e[k] in the sum, in units of
    // 1/32 code. With M = 8192 and a share of 1/4, v is 2048 and the code (2048 + 16) >> 5 = 64; a
    // full share would reach 256 and is clamped to 255.
    const int32_t s = tt - 14;
    const int64_t v = s >= 0 ? (s > 31 ? (p < 0 ? -1 : 0) : p >> s) : int64_t{p} << std::min(-s, 31);
    out[k] = static_cast<uint8_t>(std::clamp<int64_t>((v + 16) >> 5, 0, 255));
  }
}

}  // namespace trisk::smalld

template <class T>
GraphStatus softmax_small_d_crouton_impl(T& out, T const& in, Int32Tensor const& table) {
  using namespace trisk;
  using smalld::kLogFile;
  const uint32_t d = ops_int::dims_of(in)[3];
  if (d < 3 || d > 16) {
    zeltodsp_log(0, "%s:550::ERROR:bad depth for small_d\n", kLogFile);
    return 255;
  }
  // Blocks are processed whole from their origin, so padding before the first row or column is
  // refused.
  auto const* s = in.shape_ptr();
  if (s == nullptr || s->pad[1] != 0 || s->pad[2] != 0) {
    zeltodsp_log(0, "%s:572::ERROR:Fatal error in %s function\n", kLogFile, "softmax_small_d_crouton_layout");
    return 255;
  }
  uint8_t const* tb = static_cast<uint8_t const*>(const_cast<Int32Tensor&>(table).raw_data());
  if (tb == nullptr || table.total_storage_bytes() < 128) {
    OPLOG_ERROR("softmax: a small-depth table of %u bytes, 128 needed", table.total_storage_bytes());
    return 255;
  }
  auto const* so = out.shape_ptr();
  // Counted from the output's padded extents, in blocks of 8 x 8 positions and 32 channels.
  const uint32_t nblocks = so->max_dims[0] * (so->max_dims[1] / 8) * (so->max_dims[2] / 8) * (so->max_dims[3] / 32);
  if (in.blocktab_len() < nblocks || out.blocktab_len() < nblocks || !ops_int::storage_covers_dims(in) ||
      !ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("softmax: the input has fewer blocks than the output's %u", nblocks);
    return 255;
  }
  void* const* ib = in.blocktab_ptr();
  void* const* ob = out.blocktab_ptr();
  // Checked for all blocks up front, so a missing one leaves the output untouched.
  for (uint32_t i = 0; i < nblocks; ++i)
    if (ib[i] == nullptr || ob[i] == nullptr) {
      OPLOG_ERROR("softmax: a block of the tables is missing");
      return 255;
    }
  const smalld::Table t = smalld::read_table(tb);
  if (d <= 4) {
    // Two blocks per pass, no work area.
    for (uint32_t i = 0; i < nblocks; i += 2)
      for (uint32_t j = i; j < std::min(i + 2, nblocks); ++j) {
        auto const* x = static_cast<uint8_t const*>(ib[j]);
        auto* y = static_cast<uint8_t*>(ob[j]);
        for (uint32_t p = 0; p < 64; ++p) {
          // row runs over d consecutive bytes from here, so this path relies on the first four
          // channels of a position being adjacent.
          const uint32_t at = sarn::crouton_byte_offset(1, p / 8, p % 8, 0);
          smalld::row(y + at, x + at, d, t, true);
        }
      }
    return 0;
  }
  // One block per pass through d planes of its 64 positions.
  alignas(128) uint8_t planes[4096];
  // Input codes occupy planes from byte 0 and results from byte 2048, each at 64 k + p: channel 3
  // of position 10 is read at 202 and written at 2250. Block bytes of channels d to 31 are not
  // written.
  for (uint32_t i = 0; i < nblocks; ++i) {
    auto const* x = static_cast<uint8_t const*>(ib[i]);
    auto* y = static_cast<uint8_t*>(ob[i]);
    for (uint32_t p = 0; p < 64; ++p)
      for (uint32_t k = 0; k < d; ++k) planes[64 * k + p] = x[sarn::crouton_byte_offset(1, p / 8, p % 8, k)];
    for (uint32_t p = 0; p < 64; ++p) {
      uint8_t xs[16], ys[16];
      for (uint32_t k = 0; k < d; ++k) xs[k] = planes[64 * k + p];
      smalld::row(ys, xs, d, t, false);
      for (uint32_t k = 0; k < d; ++k) planes[2048 + 64 * k + p] = ys[k];
    }
    for (uint32_t p = 0; p < 64; ++p)
      for (uint32_t k = 0; k < d; ++k) y[sarn::crouton_byte_offset(1, p / 8, p % 8, k)] = planes[2048 + 64 * k + p];
  }
  return 0;
}

template GraphStatus softmax_small_d_crouton_impl<QUint8CroutonTensor>(QUint8CroutonTensor&, QUint8CroutonTensor const&,
                                                                       Int32Tensor const&);
template GraphStatus softmax_small_d_crouton_impl<QUint8CroutonTensor_TCM>(QUint8CroutonTensor_TCM&,
                                                                           QUint8CroutonTensor_TCM const&,
                                                                           Int32Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::Softmax_Crouton_smalld", &softmax_small_d_crouton_impl<QUint8CroutonTensor>>,
                trisk::op<"q::Softmax_Crouton_smalld", &softmax_small_d_crouton_impl<QUint8CroutonTensor_TCM>>);
