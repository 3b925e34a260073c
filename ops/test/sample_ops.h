#pragma once
// The sample ops' signatures and status, for the writers of graphs that use them.
#include <cstdint>

namespace zp_sample_ops {

inline constexpr const char* kAdd = "SampleAdd@ff*3";
inline constexpr const char* kMul = "SampleMul@ff*3";
// What an op returns for operands it cannot work on (sizes that differ, no
// storage).
inline constexpr uint32_t kBadOperand = 77;

}  // namespace zp_sample_ops
