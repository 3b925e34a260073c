// The divider's preparation: s = floor(log2 D), A = 2^31 - 2^31 mod D,
// P = 2^(32+s); the multiplier is (P / A + P) / D shifted down by the bits
// in which it agrees with P / D above the highest difference.
#include "ops/common/fast_u32_div.h"

#include "zeltodsp_log.h"

namespace {
constexpr char kLogFile[] = "fast_u32_div";
}

namespace trisk::ops_int {

FastU32Div::FastU32Div(uint64_t D) {
  if (D == 0 || D > 0x7FFFFFFFull) {
    zeltodsp_log(0, "%s:40::ERROR:Divisor must be 0 < D <= 0x7FFFFFFF! Value: %llu\n", kLogFile,
                 static_cast<unsigned long long>(D));
    return;
  }
  const uint32_t s = 31u - uint32_t(__builtin_clzll(D) - 32);
  const uint64_t A = (uint64_t{1} << 31) - ((uint64_t{1} << 31) % D);
  const uint64_t P = uint64_t{1} << (32 + s);
  const uint64_t q1 = P / A, q2 = P / D, q3 = (q1 + P) / D;
  const uint32_t diff = uint32_t(q3) ^ uint32_t(q2);
  uint32_t t = diff != 0 ? 31u - uint32_t(__builtin_clz(diff)) : s;
  if (t > s) t = s;
  const uint64_t M = q3 >> t;
  multiplier = uint32_t(M);
  shift = s - t;
  add = M > 0x7FFFFFFFull;
  valid = true;
}

}  // namespace trisk::ops_int
