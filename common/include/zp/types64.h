#pragma once
// 64-bit fields of fixed-layout records. The DSP ABI aligns 64-bit values to 8
// inside structs; the i386 ABI only to 4. Every record whose layout is fixed uses
// these types so it has the same offsets here as on the device.
#include <cstdint>

typedef uint64_t u64_a8 __attribute__((aligned(8)));
typedef int64_t i64_a8 __attribute__((aligned(8)));
typedef double f64_a8 __attribute__((aligned(8)));
