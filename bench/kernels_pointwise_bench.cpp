// Pointwise kernels (activations, float16 arithmetic, division, lookup,
// Hadamard, boxes, GELU) beside a plain scalar loop of the same work from the
// same binary, and the byte lookup beside memcpy: read each kernel's items per
// second against its neighbour.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "division_kernels.h"
#include "float16.h"
#include "fp16_elementwise.h"
#include "inverse_trig.h"
#include "lookup_transform.h"
#include "quant_activation.h"

namespace {

// Fills a vector from a Mersenne Twister seeded by the caller, so equal seeds and lengths give
// equal data on each run. Scalar loops and kernels meant to be compared pass the same seed;
// changing one without the other makes them work on different inputs. The conversion to T keeps
// the low bits of each 32-bit draw, so int16_t and uint16_t vectors of one seed hold the same bit
// patterns.
template <typename T>
std::vector<T> random_vec(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<T> v(n);
  for (auto& x : v) x = T(rng());
  return v;
}

// 65536 elements: a multiple of the 1024 in a 16-bit block, of the 64 used by the inverse trig
// counts, and of the 4 the butterfly splits by. A new value has to keep these divisions exact.
constexpr int32_t kElems = 64 * 1024;
// 64 blocks, since 1024 16-bit elements fill 2048 bytes. The byte benchmarks use 2 * kElems
// elements to reach the same 64 blocks.
constexpr int32_t kBlocks = kElems / 1024;

// Pointer tables over one contiguous vector, an entry per 2048 bytes: the step is 2048 elements
// for uint8_t and 1024 for uint16_t. The entries point into the vector and own nothing, so it must
// outlive the table and must not be resized. Its size should be a whole number of blocks, or the
// last entry would name a short one.
template <typename T>
struct Tables {
  std::vector<T*> m;
  std::vector<const T*> c;
  explicit Tables(std::vector<T>& v) {
    // Both tables receive the same address; they differ only in constness, so one type serves
    // outputs (m) and inputs (c). The constructor needs a mutable vector for m, which is why
    // inputs passed through a table are not declared const.
    for (size_t i = 0; i < v.size(); i += 2048 / sizeof(T)) m.push_back(v.data() + i), c.push_back(v.data() + i);
  }
};

// ---- Activations ------------------------------------------------------------------

void BM_ScalarHardSwishU16(benchmark::State& s) {
  const auto in = random_vec<uint16_t>(kElems, 1);
  std::vector<uint16_t> out(kElems);
  for (auto _ : s) {
    for (int32_t i = 0; i < kElems; ++i) {
      // Fixed-point x * (x / 6 + 1/2) around a zero code of 32768, where 5461 / 32768 is about 1/6
      // and 16384 / 32768 is 1/2. For code 65535, d = 32767, g = 5460 + 16384 = 21844, the product
      // shifts down to 21843 and the output is 54611. Over the 16-bit codes g lies between 10923
      // and 21844, so d * g fits in int32_t.
      const int32_t d = in[i] - 32768;
      const int32_t g = std::min(std::max((d * 5461 >> 15) + 16384, 0), 32767);
      out[i] = uint16_t(std::min(std::max(((d * g) >> 15) + 32768, 0), 65535));
    }
    // Exposes the output buffer to the benchmark library, so the compiler cannot discard the
    // stores of a result nobody reads.
    benchmark::DoNotOptimize(out.data());
  }
  // Set after the loop, when the iteration count is final. Widening to 64 bits first keeps long
  // runs from overflowing the product.
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
void BM_HardSwishFlatU16(benchmark::State& s) {
  const auto in = random_vec<uint16_t>(kElems, 1);
  std::vector<uint16_t> out(kElems);
  for (auto _ : s) {
    // Reads the same codes as the scalar loop (seed 1). The flat form takes an element count,
    // where the crouton form below takes pointer tables and a block count.
    sarn_hardswish_flat_u16(in.data(), out.data(), kElems, 32768, 32768, 0x00004000, 0x00002AAB);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
void BM_SwishCroutonU16(benchmark::State& s) {
  auto in = random_vec<uint16_t>(kElems, 2);
  std::vector<uint16_t> out(kElems);
  // Built before the timed loop, so the cost of filling the tables stays out of the rate.
  Tables<uint16_t> ti(in), to(out);
  for (auto _ : s) {
    swish_u16_crouton(to.m.data(), ti.c.data(), sarn_swish_sigmoid_table, kBlocks, 8, 32768, 0x4000, 14, 0,
                      0x40000000, 0);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
// The other activations whose saturations share sarn::saturate: one pass
// over the same 128 KB of codes each.
void BM_PreluU8(benchmark::State& s) {
  auto in = random_vec<uint8_t>(2 * kElems, 20);
  std::vector<uint8_t> out(in.size());
  const auto slopes = random_vec<uint8_t>(32, 21);
  Tables<uint8_t> ti(in), to(out);
  for (auto _ : s) {
    // The block count comes from the table itself, 131072 / 2048 = 64. In the packed arguments the
    // shifts bind before the ORs, so 4 | 1u << 16 is 0x10004.
    sarn_prelu_u8(to.m.data(), ti.c.data(), slopes.data(), int32_t(ti.c.size()), 1, 128 | 3u << 8 | 100u << 16,
                  0x30000000, 0x40000000, 4 | 1u << 16);
    benchmark::DoNotOptimize(out.data());
  }
  // An item is one code, here one byte. The 16-bit kernels report half as many items for the same
  // 128 KB, so compare across widths with that factor in mind.
  s.SetItemsProcessed(int64_t(s.iterations()) * 2 * kElems);
}
void BM_PreluU8Scaled(benchmark::State& s) {
  auto in = random_vec<uint8_t>(2 * kElems, 22);
  std::vector<uint8_t> out(in.size());
  const auto mn = random_vec<int16_t>(32, 23);
  Tables<uint8_t> ti(in), to(out);
  for (auto _ : s) {
    sarn_prelu_u8_scaled(to.m.data(), ti.c.data(), mn.data(), int32_t(ti.c.size()), 1, 128 | 90u << 16, 0x4000, 2);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * 2 * kElems);
}
void BM_PreluH111d(benchmark::State& s) {
  auto in = random_vec<uint16_t>(kElems, 24);
  std::vector<uint16_t> out(in.size());
  const auto params = random_vec<uint16_t>(64, 25);
  Tables<uint16_t> ti(in), to(out);
  for (auto _ : s) {
    prelu_h_111d(to.m.data(), ti.c.data(), params.data(), 14, 32, kBlocks, 32768, 30000, 1, 1);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
void BM_LinearClipFlatU16(benchmark::State& s) {
  const auto in = random_vec<uint16_t>(kElems, 26);
  // The output is one byte per 16-bit input code, so this kernel reads 128 KB and writes 64 KB per
  // pass.
  std::vector<uint8_t> out(kElems);
  for (auto _ : s) {
    linearclip_u16tou8_flat(out.data(), in.data(), 0x5000, 7, 1000, 10u << 16 | 240u, kElems);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
void BM_Swish16bH(benchmark::State& s) {
  const auto in = random_vec<uint16_t>(kElems, 27);
  std::vector<uint16_t> out(kElems);
  for (auto _ : s) {
    swish16b_h(out.data(), in.data(), kElems, 0x00030000, 32768, 0x00008000, 32768, 0);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
BENCHMARK(BM_ScalarHardSwishU16);
BENCHMARK(BM_HardSwishFlatU16);
BENCHMARK(BM_SwishCroutonU16);
BENCHMARK(BM_PreluU8);
BENCHMARK(BM_PreluU8Scaled);
BENCHMARK(BM_PreluH111d);
BENCHMARK(BM_LinearClipFlatU16);
BENCHMARK(BM_Swish16bH);

// ---- Float16 ------------------------------------------------------------------------

void BM_ScalarFloat16Mul(benchmark::State& s) {
  // The inputs are raw random bit patterns, not a range of ordinary values. An all-ones exponent
  // turns up about once in 32 draws, so roughly 2048 elements of each operand are infinities or
  // NaNs.
  const auto a = random_vec<uint16_t>(kElems, 3), b = random_vec<uint16_t>(kElems, 4);
  std::vector<uint16_t> out(kElems);
  for (auto _ : s) {
    for (int32_t i = 0; i < kElems; ++i) out[i] = (Float16::from_bits(a[i]) * Float16::from_bits(b[i])).bits();
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
void BM_MulFp16Crouton(benchmark::State& s) {
  auto a = random_vec<uint16_t>(kElems, 3), b = random_vec<uint16_t>(kElems, 4);
  std::vector<uint16_t> out(kElems);
  Tables<uint16_t> ta(a), tb(b), to(out);
  for (auto _ : s) {
    mul_fp16_crouton(to.m.data(), ta.c.data(), tb.c.data(), kBlocks);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
void BM_AddSubFp16Crouton(benchmark::State& s) {
  auto a = random_vec<uint16_t>(kElems, 3), b = random_vec<uint16_t>(kElems, 4);
  std::vector<uint16_t> out(kElems);
  Tables<uint16_t> ta(a), tb(b), to(out);
  for (auto _ : s) {
    addsub_fp16_crouton(to.m.data(), ta.c.data(), tb.c.data(), kBlocks, 0xBC00);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
// The one-input float16 block kernels, each beside a plain scalar loop of
// the same operation in Float16 arithmetic.
template <class F>
void scalar_float16_loop(benchmark::State& s, F f) {
  const auto in = random_vec<uint16_t>(kElems, 5);
  std::vector<uint16_t> out(kElems);
  for (auto _ : s) {
    for (int32_t i = 0; i < kElems; ++i) out[i] = f(Float16::from_bits(in[i])).bits();
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
// Prepares the data and tables for a block kernel and times only the call. The lambda passed in
// adds the block count and any constants, so kernels with different parameter lists share this
// loop.
template <class K>
void fp16_block_kernel(benchmark::State& s, K kernel) {
  auto in = random_vec<uint16_t>(kElems, 5);
  std::vector<uint16_t> out(kElems);
  Tables<uint16_t> ti(in), to(out);
  for (auto _ : s) {
    kernel(to.m.data(), ti.c.data());
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
// Float16 bit patterns for 0, 3, 6, about 1/6 (0.16663), 0.25, -1 and 6. The slope and the two
// clamp limits are repeated as raw bits in the block kernel calls below, so change them together.
const Float16 kF16Zero = Float16::from_bits(0), kF16Three = Float16::from_bits(0x4200),
              kF16Six = Float16::from_bits(0x4600), kF16Sixth = Float16::from_bits(0x3155),
              kF16Slope = Float16::from_bits(0x3400), kF16Lo = Float16::from_bits(0xBC00),
              kF16Hi = Float16::from_bits(0x4600);
void BM_ScalarFloat16HardSwish(benchmark::State& s) {
  scalar_float16_loop(s, [](Float16 x) {
    const Float16 g = x + kF16Three;
    // Multiplying by a sixth first keeps large inputs finite: x = 12000 gives 2000 and then 12000,
    // while 12000 * 6 would exceed the float16 maximum of 65504. For x = 1, g is 4 and the result
    // is about 0.667.
    return x * kF16Sixth * (float(g) > 0.0f ? (float(g) < 6.0f ? g : kF16Six) : kF16Zero);
  });
}
void BM_HardSwishFp16Block(benchmark::State& s) {
  fp16_block_kernel(s, [](uint16_t* const* o, const uint16_t* const* in) { hard_swish_fp16_block(o, in, kBlocks); });
}
void BM_ScalarFloat16Prelu(benchmark::State& s) {
  // Zero and NaN fail the comparison and take the multiplying branch. An input of -2 gives -0.5.
  scalar_float16_loop(s, [](Float16 x) { return float(x) > 0.0f ? x : x * kF16Slope; });
}
void BM_PreluFp16Block(benchmark::State& s) {
  fp16_block_kernel(s, [](uint16_t* const* o, const uint16_t* const* in) {
    prelu_crouton_scalar_fp16_block(o, in, kBlocks, 0x3400);
  });
}
void BM_ScalarFloat16Clamp(benchmark::State& s) {
  // A NaN fails the first comparison and becomes the lower limit, -1.
  scalar_float16_loop(s, [](Float16 x) { return float(x) > -1.0f ? (float(x) < 6.0f ? x : kF16Hi) : kF16Lo; });
}
void BM_ClampFp16Block(benchmark::State& s) {
  fp16_block_kernel(s, [](uint16_t* const* o, const uint16_t* const* in) {
    // Both limits in one word: 0x4600 (6) in the high half and 0xBC00 (-1) in the low half,
    // matching kF16Hi and kF16Lo.
    relu_minmax_fp16_block(o, in, kBlocks, 0x4600BC00u);
  });
}
BENCHMARK(BM_ScalarFloat16Mul);
BENCHMARK(BM_MulFp16Crouton);
BENCHMARK(BM_AddSubFp16Crouton);
BENCHMARK(BM_ScalarFloat16HardSwish);
BENCHMARK(BM_HardSwishFp16Block);
BENCHMARK(BM_ScalarFloat16Prelu);
BENCHMARK(BM_PreluFp16Block);
BENCHMARK(BM_ScalarFloat16Clamp);
BENCHMARK(BM_ClampFp16Block);

// ---- Division -----------------------------------------------------------------------

void BM_ScalarDivideU8(benchmark::State& s) {
  const auto a = random_vec<uint8_t>(kElems, 5), b = random_vec<uint8_t>(kElems, 6);
  std::vector<uint8_t> out(kElems);
  for (auto _ : s) {
    // Rounds the quotient to nearest with halves going up; doubling both terms avoids losing half
    // of an odd divisor. For 7 / 2 this is (14 + 2) / 4 = 4. About 256 of the 65536 random
    // divisors are zero, and those give 255.
    for (int32_t i = 0; i < kElems; ++i) out[i] = b[i] ? uint8_t(std::min(255, (2 * a[i] + b[i]) / (2 * b[i]))) : 255;
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
void BM_DivideU8(benchmark::State& s) {
  const auto a = random_vec<uint8_t>(kElems, 5), b = random_vec<uint8_t>(kElems, 6);
  std::vector<uint8_t> out(kElems);
  for (auto _ : s) {
    sarn_divide_u8(out.data(), a.data(), b.data(), kElems, 0, 0, 0x00014000);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
void BM_ScalarDivideI32(benchmark::State& s) {
  const auto a = random_vec<int32_t>(kElems, 7);
  auto b = random_vec<int32_t>(kElems, 8);
  // The shift keeps the signed upper half of each draw, and setting the low bit makes the divisor
  // odd, hence never zero: an upper half of 4 becomes 5. Divisors lie within -32767..32767, so
  // quotients vary in size.
  for (auto& x : b) x = x >> 16 | 1;
  std::vector<int32_t> out(kElems);
  for (auto _ : s) {
    for (int32_t i = 0; i < kElems; ++i) out[i] = a[i] / b[i];
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
void BM_DivideFlatI32(benchmark::State& s) {
  const auto a = random_vec<int32_t>(kElems, 7);
  auto b = random_vec<int32_t>(kElems, 8);
  // Must stay the same adjustment as in the scalar loop, or the two would divide by different
  // numbers.
  for (auto& x : b) x = x >> 16 | 1;
  std::vector<int32_t> out(kElems);
  for (auto _ : s) {
    sarn_divide_flat_i32(out.data(), a.data(), b.data(), kElems);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
void BM_DivideU16(benchmark::State& s) {
  const auto a = random_vec<uint16_t>(kElems, 28), b = random_vec<uint16_t>(kElems, 29);
  std::vector<uint16_t> out(kElems);
  for (auto _ : s) {
    sarn_divide_u16(out.data(), a.data(), b.data(), kElems, 32768u << 16 | 32768u, 32768, 0x00014000);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
void BM_FloorDivideU8(benchmark::State& s) {
  const auto a = random_vec<uint8_t>(kElems, 30), b = random_vec<uint8_t>(kElems, 31);
  std::vector<uint8_t> out(kElems);
  for (auto _ : s) {
    sarn_floor_divide_u8(out.data(), a.data(), b.data(), kElems, 128u << 16 | 128u, 128, 0x00014000, 0x00014000);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
void BM_FloorDivideU16(benchmark::State& s) {
  const auto a = random_vec<uint16_t>(kElems, 32), b = random_vec<uint16_t>(kElems, 33);
  std::vector<uint16_t> out(kElems);
  for (auto _ : s) {
    sarn_floor_divide_u16(out.data(), a.data(), b.data(), kElems, 32768u << 16 | 32768u, 32768, 0x00014000,
                          0x00104000);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
BENCHMARK(BM_ScalarDivideU8);
BENCHMARK(BM_DivideU8);
BENCHMARK(BM_DivideU16);
BENCHMARK(BM_FloorDivideU8);
BENCHMARK(BM_FloorDivideU16);
BENCHMARK(BM_ScalarDivideI32);
BENCHMARK(BM_DivideFlatI32);

// ---- Lookup ---------------------------------------------------------------------------

void BM_Memcpy(benchmark::State& s) {
  const auto in = random_vec<uint8_t>(size_t(s.range(0)), 9);
  std::vector<uint8_t> out(in.size());
  for (auto _ : s) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  // The lookup group reports bytes per second, so the table lookups can be read directly against
  // memcpy of the same length.
  s.SetBytesProcessed(int64_t(s.iterations()) * s.range(0));
}
void BM_ScalarLookup(benchmark::State& s) {
  // A table of 256 entries covers any byte value, so the index needs no check.
  const auto in = random_vec<uint8_t>(size_t(s.range(0)), 9), table = random_vec<uint8_t>(256, 10);
  std::vector<uint8_t> out(in.size());
  for (auto _ : s) {
    for (size_t i = 0; i < in.size(); ++i) out[i] = table[in[i]];
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * s.range(0));
}
void BM_TableLookupFlatU8(benchmark::State& s) {
  const auto in = random_vec<uint8_t>(size_t(s.range(0)), 9), table = random_vec<uint8_t>(256, 10);
  std::vector<uint8_t> out(in.size());
  for (auto _ : s) {
    sarn_table_lookup_flat_u8(out.data(), in.data(), table.data(), int32_t(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * s.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(1 << 18);
BENCHMARK(BM_ScalarLookup)->Arg(4096)->Arg(1 << 18);
BENCHMARK(BM_TableLookupFlatU8)->Arg(4096)->Arg(1 << 18);

// ---- Hadamard, boxes, GELU ------------------------------------------------------------

void BM_ScalarButterfly(benchmark::State& s) {
  auto v = random_vec<int16_t>(kElems, 11);
  const int32_t q = kElems / 4;
  for (auto _ : s) {
    for (int32_t i = 0; i < q; ++i) {
      // The four inputs are read before the first store because the outputs overwrite them. Each
      // pass starts from the previous result; apart from rounding and saturation a second pass
      // restores the data (90, 30, 60, 20 goes back to 100, 50, 20, 10), so long runs do not drift
      // to zero.
      const int32_t a0 = v[i], a1 = v[q + i], a2 = v[2 * q + i], a3 = v[3 * q + i];
      const int32_t u = (a0 + a1 + 1) >> 1, w = (a2 + a3 + 1) >> 1, x = (a0 - a1) >> 1, z = (a2 - a3) >> 1;
      v[i] = int16_t(std::min(std::max(u + w, -32768), 32767));
      v[q + i] = int16_t(std::min(std::max(x + z, -32768), 32767));
      v[2 * q + i] = int16_t(std::min(std::max(u - w, -32768), 32767));
      v[3 * q + i] = int16_t(std::min(std::max(x - z, -32768), 32767));
    }
    benchmark::DoNotOptimize(v.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
void BM_HadamardQ16(benchmark::State& s) {
  auto v = random_vec<uint16_t>(kElems, 11);
  // One table serves as input and output, as the transform works in place and its data carries
  // over between iterations.
  Tables<uint16_t> t(v);
  for (auto _ : s) {
    // Groups of four neighbouring blocks: bases every 4 entries over the whole table.
    fast_walsh_hadamard_transform_mixprec_inter_4_crt_inplace_impl_q16_q16(t.m.data(), 1, 1, 16, 4 * kBlocks);
    benchmark::DoNotOptimize(v.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
BENCHMARK(BM_ScalarButterfly);
BENCHMARK(BM_HadamardQ16);

constexpr int32_t kBoxes = 4096;
void BM_ScalarBoxes(benchmark::State& s) {
  std::vector<float> d(4 * kBoxes, 0.3f), a(4 * kBoxes, 2.0f), out(4 * kBoxes);
  for (auto _ : s) {
    for (int32_t i = 0; i < kBoxes; ++i) {
      const float* dd = &d[4 * i];
      const float* aa = &a[4 * i];
      // Anchors hold a centre in elements 0 and 1 and a size in 2 and 3; the output is two
      // opposite corners. With d = 0.3 and a = 2, the centre is 0.3 * 0.1 * 2 + 2 = 2.06 and the
      // half size exp(0.06) * 2 * 0.5, about 1.06, so the corners are near 1.00 and 3.12.
      const float yc = dd[0] * 0.1f * aa[2] + aa[0], xc = dd[1] * 0.1f * aa[3] + aa[1];
      const float h2 = std::exp(dd[2] * 0.2f) * aa[2] * 0.5f, w2 = std::exp(dd[3] * 0.2f) * aa[3] * 0.5f;
      out[4 * i] = yc - h2, out[4 * i + 1] = xc - w2, out[4 * i + 2] = yc + h2, out[4 * i + 3] = xc + w2;
    }
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kBoxes);
}
void BM_DecodeBoxes(benchmark::State& s) {
  std::vector<float> d(4 * kBoxes, 0.3f), a(4 * kBoxes, 2.0f), out(4 * kBoxes);
  // The same factors the scalar loop writes out as literals: 0.1 for the centre and 0.2 for the
  // size.
  const float scale[4] = {0.1f, 0.1f, 0.2f, 0.2f};
  for (auto _ : s) {
    decode_center_size_boxes_sarn(out.data(), d.data(), a.data(), scale, kBoxes);
    benchmark::DoNotOptimize(out.data());
  }
  // An item here is a whole box of four floats, not a single element.
  s.SetItemsProcessed(int64_t(s.iterations()) * kBoxes);
}
BENCHMARK(BM_ScalarBoxes);
BENCHMARK(BM_DecodeBoxes);

void BM_ScalarGeluFloat(benchmark::State& s) {
  const auto in = random_vec<uint16_t>(kElems, 12);
  std::vector<uint16_t> out(kElems);
  for (auto _ : s) {
    for (int32_t i = 0; i < kElems; ++i) {
      // Maps codes to the range -8 to just under 8, at 4096 codes per unit. Code 36864 is x = 1,
      // whose GELU of 0.8413 becomes 3446 + 32768 = 36214.
      const float x = (float(in[i]) - 32768.0f) / 4096.0f;
      const float y = 0.5f * x * (1.0f + std::erf(x * 0.70710678f));
      // The clamp comes before the cast because converting an out-of-range float to uint16_t is
      // undefined. The cast truncates the fraction.
      out[i] = uint16_t(std::min(std::max(y * 4096.0f + 32768.0f, 0.0f), 65535.0f));
    }
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
void BM_GeluU16Crouton(benchmark::State& s) {
  auto in = random_vec<uint16_t>(kElems, 12);
  std::vector<uint16_t> out(kElems);
  Tables<uint16_t> ti(in), to(out);
  for (auto _ : s) {
    gelu_u16_crouton(to.m.data(), ti.c.data(), kBlocks, 8, 0x01004000, 0x00004000, 32768, 32768);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
BENCHMARK(BM_ScalarGeluFloat);
BENCHMARK(BM_GeluU16Crouton);


// ---- Arcsine and arctangent -------------------------------------------------------

// The same conversion by the math library per element.
template <bool Atan>
void BM_ScalarInverseTrigU16(benchmark::State& s) {
  const auto in = random_vec<uint16_t>(kElems, 7);
  std::vector<uint16_t> out(kElems);
  // The arcsine step of 1/36000 puts the codes between about -0.83 and 0.99, inside its domain.
  // The arctangent step spans -30 to about 35.5.
  const float s_in = Atan ? 0.001f : 1.0f / 36000, inv_s_out = 10000.0f;
  for (auto _ : s) {
    for (int32_t i = 0; i < kElems; ++i) {
      const float x = float(int32_t{in[i]} - 30000) * s_in;
      const float a = Atan ? std::atan(x) : std::asin(std::fmin(std::fmax(x, -1.0f), 1.0f));
      out[i] = uint16_t(std::fmin(std::fmax(32768.0f + std::nearbyint(a * inv_s_out), 0.0f), 65535.0f));
    }
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
void BM_AsinU16Core(benchmark::State& s) {
  const auto in = random_vec<uint16_t>(kElems, 7);
  std::vector<uint16_t> out(kElems);
  for (auto _ : s) {
    // The count passed is kElems / 64 = 1024, while the rate below still counts single elements.
    // The scales and offsets repeat the scalar version's and must change with them.
    asin_u16_core(out.data(), in.data(), kElems / 64, 1.0f / 36000, 30000, 10000.0f, 32768);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
void BM_AtanU16Core(benchmark::State& s) {
  const auto in = random_vec<uint16_t>(kElems, 7);
  std::vector<uint16_t> out(kElems);
  for (auto _ : s) {
    atan_u16_core(out.data(), in.data(), kElems / 64, 0.001f, 0, 30000, 10000.0f, 32768);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kElems);
}
// Benchmarks run in registration order, so each kernel's line is printed right after its scalar
// neighbour's.
BENCHMARK(BM_ScalarInverseTrigU16<false>);
BENCHMARK(BM_AsinU16Core);
BENCHMARK(BM_ScalarInverseTrigU16<true>);
BENCHMARK(BM_AtanU16Core);

}  // namespace

// Defines main, which parses the benchmark flags and runs what the BENCHMARK lines registered
// during static initialization.
BENCHMARK_MAIN();
