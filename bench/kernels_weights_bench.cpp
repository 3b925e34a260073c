// Weight conversions and expansions beside two anchors from the same binary:
// memcpy of the output bytes, and a plain scalar loop doing the same per-byte
// arithmetic into a flat buffer (no block placement). Bytes per second count
// the output bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "weight_expand.h"
#include "weight_layout.h"

namespace {

constexpr uint32_t kIn = 256, kOut = 256;
constexpr size_t kBytes = size_t{kIn} * kOut;  // one 1x1 filter, or 64 expanded blocks

struct Data {
  // Both buffers are four times kBytes because some runs go past the first 64 KiB: scales are read
  // from src + kBytes, and the 3x3 rearrangements are credited with 72 KiB of output.
  Data() : src(4 * kBytes), dst(static_cast<uint8_t*>(std::aligned_alloc(128, 4 * kBytes))), mult(kOut) {
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 131 + 7);
    for (uint32_t o = 0; o < kOut; ++o) mult[o] = int32_t(40000 + 97 * o);
    // Touching dst here keeps the first-use page faults out of the timed loop.
    std::memset(dst, 0, 4 * kBytes);
  }
  ~Data() { std::free(dst); }
  std::vector<uint8_t> src;
  uint8_t* dst;
  std::vector<int32_t> mult;
};

// Data is built before timing starts and f runs once per iteration on the same buffers. The caller
// must pass the number of bytes f produces, since the rate rests on it alone.
template <typename F>
void run(benchmark::State& state, size_t out_bytes, F f) {
  Data d;
  for (auto _ : state) {
    f(d);
    // Exposing the pointer and then clobbering memory makes the stores count as observed; without
    // the pair an inlined loop into dst could be dropped.
    benchmark::DoNotOptimize(d.dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out_bytes));
}

// Anchors.
void Memcpy(benchmark::State& s) { run(s, kBytes, [](Data& d) { std::memcpy(d.dst, d.src.data(), kBytes); }); }
void ScalarRequantLoop(benchmark::State& s) {
  run(s, kBytes, [](Data& d) {
    for (size_t i = 0; i < kBytes; ++i) d.dst[i] = uint8_t(sarn::weight_requant_s8(d.src[i], 128, d.mult[i % kOut]));
  });
}
void ScalarNibbleScaleLoop(benchmark::State& s) {
  run(s, kBytes, [](Data& d) {
    for (size_t i = 0; i < kBytes / 2; ++i) {
      const int sc = d.src[kBytes + (i % 32)];
      // Subtracting 16 when the top bit of a nibble is set sign-extends it: 0x9F splits into lo =
      // 15 - 16 = -1 and hi = 9 - 16 = -7. With a scale of 30 the outputs are -30 and -210, the
      // latter clamped to -128.
      const int lo = int(d.src[i] & 15) - ((d.src[i] & 8) << 1), hi = int(d.src[i] >> 4) - ((d.src[i] & 0x80) >> 3);
      const int a = sc * lo, b = sc * hi;
      d.dst[2 * i] = uint8_t(a < -128 ? -128 : a > 127 ? 127 : a);
      d.dst[2 * i + 1] = uint8_t(b < -128 ? -128 : b > 127 ? 127 : b);
    }
  });
}
void ScalarUnpackLoop(benchmark::State& s) {
  run(s, kBytes, [](Data& d) {
    for (size_t i = 0; i < kBytes / 2; ++i) {
      // Each source byte yields two output bytes, with its bit pairs in the upper half of each
      // nibble. For 0xB6 the low pairs give 0x32 << 2 = 0xC8 in the first half of dst, and the
      // high pairs give 0x84 in the second.
      d.dst[i] = uint8_t((d.src[i] & 0x33) << 2);
      d.dst[kBytes / 2 + i] = uint8_t(d.src[i] & 0xCC);
    }
  });
}

// Conversions.
void ConvertU8Fast(benchmark::State& s) {
  run(s, kBytes, [](Data& d) {
    convert_u8_weights_for_conv_fast(d.src.data(), reinterpret_cast<int8_t*>(d.dst), kIn, kOut, 128, d.mult.data(), 0);
  });
}
void ConvertU16OneByOne(benchmark::State& s) {
  std::vector<uint32_t> m(kOut, 70000);
  run(s, kBytes, [&m](Data& d) {
    // Halving the inputs to 128 keeps the source at 128 x 256 x 2 bytes = 64 KiB, the size the
    // other runs use.
    convert_u16_weights_for_conv1x1_sarn(reinterpret_cast<const uint16_t*>(d.src.data()),
                                         reinterpret_cast<int8_t*>(d.dst), m.data(), kIn / 2, kOut, 3000, 0);
  });
}
void RearrangeSweights3x3(benchmark::State& s) {
  // 3x3 x 64 x 112: 9 x 2 x 4 blocks, 72 KiB, close to the anchors' size.
  run(s, 9 * 2 * 4 * 1024, [](Data& d) {
    // The 112 outputs round up to four groups of 32, so the 72 KiB credited include padding; the
    // source holds only 64,512 weights.
    w2h_rearrange_sweights(d.src.data(), d.dst, 3, 3, 64, 112, 128, 0, d.mult.data(), 0);
  });
}
void RearrangeSweightsPair3x3(benchmark::State& s) {
  run(s, 9 * 2 * 4 * 1024, [](Data& d) {
    w2h_rearrange_sweights_pair(d.src.data(), d.dst, 3, 3, 64, 112, 128, 0, d.mult.data());
  });
}
void PrepareChunks16_3x3(benchmark::State& s) {
  // 9 x 32 x 64 two-byte weights are 36,864 bytes, exactly the 18 blocks credited, with no
  // padding.
  run(s, 9 * 1 * 2 * 2048, [](Data& d) {
    w2h_prepare_weight_chunks_16(reinterpret_cast<const uint16_t*>(d.src.data()), d.dst, 3, 3, 32, 64, 0, 0);
  });
}

// Expansions.
void ExpandBqPk(benchmark::State& s) {
  run(s, kBytes, [](Data& d) {
    expand_bq_pkweights_s8(reinterpret_cast<int8_t*>(d.dst), d.src.data(), d.src.data() + kBytes, 0, 64, 32);
  });
}
void DecompressMxfp4(benchmark::State& s) {
  // The tables are made outside run and captured by reference, so filling them is not timed.
  std::vector<uint16_t> scales(64 * 32, 3000), shifts(64, 2);
  std::vector<uint8_t> table(32, 70);
  run(s, kBytes, [&](Data& d) {
    decompress_mxfp4_shffl_weights_to_int8_pcq(reinterpret_cast<int8_t*>(d.dst), d.src.data(), scales.data(),
                                               shifts.data(), table.data(), 64);
  });
}
void SarnUnpack(benchmark::State& s) {
  // The length passed counts source bytes: 32,768 in, 65,536 out, as in ScalarUnpackLoop.
  run(s, kBytes, [](Data& d) { sarn_unpack_weights(d.dst, d.src.data(), int32_t(kBytes / 2)); });
}

BENCHMARK(Memcpy);
BENCHMARK(ScalarRequantLoop);
BENCHMARK(ScalarNibbleScaleLoop);
BENCHMARK(ScalarUnpackLoop);
BENCHMARK(ConvertU8Fast);
BENCHMARK(ConvertU16OneByOne);
BENCHMARK(RearrangeSweights3x3);
BENCHMARK(RearrangeSweightsPair3x3);
BENCHMARK(PrepareChunks16_3x3);
BENCHMARK(ExpandBqPk);
BENCHMARK(DecompressMxfp4);
BENCHMARK(SarnUnpack);

}  // namespace

BENCHMARK_MAIN();
