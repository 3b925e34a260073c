#pragma once
// Constant tables of the 128-to-513 resize kernels (shared with their tests).
#include <array>
#include <cstdint>

namespace sarn {

// Column weights of the asymmetric kernel: per group k of eight output columns,
// four sets j of w(8k + j), w(8k + j + 4), 32768 - w(8k + j), 32768 - w(8k + j + 4).
extern const std::array<uint16_t, 1024> kResize128to513ColumnWeights;

// Half-pixel tables by input column (or row) i: the first output at or right of
// it, how many outputs it starts, and the Q16 weight of the first.
extern const std::array<uint32_t, 128> kResize128to513HpcFirst;
extern const std::array<uint32_t, 128> kResize128to513HpcCount;
extern const std::array<uint32_t, 128> kResize128to513HpcWeight;

}  // namespace sarn
