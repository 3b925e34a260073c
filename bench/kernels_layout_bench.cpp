// The layout kernels beside memcpy of the same bytes (converters, decimation,
// concatenation, space to depth, the transpose engine), and im2col and the
// vector matmuls beside a plain scalar loop of the same arithmetic: read the
// ratio of each kernel's rate to its neighbour's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "channel_shuffle.h"
#include "decimate_concat.h"
#include "gentranspose.h"
#include "im2col_matmul.h"
#include "layout_convert.h"
#include "space_depth.h"

namespace {

struct Aligned {
  explicit Aligned(size_t n) : p(static_cast<uint8_t*>(std::aligned_alloc(128, (n + 255) / 128 * 128))) {
    std::memset(p, 0x3C, (n + 255) / 128 * 128);
  }
  ~Aligned() { std::free(p); }
  uint8_t* p;
};

// An 8- or 16-bit crouton of h x w x d, blocks contiguous in table order.
struct Crouton {
  Crouton(uint32_t elem, uint32_t h, uint32_t w, uint32_t d, uint32_t batches = 1)
      : rb((h + 7) / 8), cb((w + (elem == 1 ? 7 : 3)) / (elem == 1 ? 8 : 4)), ch((d + 31) / 32),
        blocks(size_t(batches) * rb * cb * ch * 2048), table(size_t(batches) * rb * cb * ch) {
    for (size_t i = 0; i < table.size(); ++i) table[i] = uint32_t(reinterpret_cast<uintptr_t>(blocks.p + 2048 * i));
    desc = {uint32_t(reinterpret_cast<uintptr_t>(table.data())), ch, cb * ch, w, h, d};
  }
  uint32_t entries() const { return rb * cb * ch; }
  uint32_t rb, cb, ch;
  Aligned blocks;
  std::vector<uint32_t> table;
  CroutonBatchDesc desc;
};

constexpr uint32_t kH = 64, kW = 64;

template <typename F>
void loop(benchmark::State& s, int64_t bytes, F f) {
  for (auto _ : s) {
    f();
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * bytes);
}

void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(kH) * kW * size_t(s.range(0));
  Aligned a(n), b(n);
  loop(s, int64_t(n), [&] { std::memcpy(b.p, a.p, n); });
}
void BM_ConvertToCroutonB(benchmark::State& s) {
  const uint32_t d = uint32_t(s.range(0));
  Crouton t(1, kH, kW, d);
  Aligned src(size_t(kH) * kW * d);
  loop(s, int64_t(kH) * kW * d, [&] { convert_to_crouton_b(&t.desc, 8, src.p); });
}
void BM_ConvertFromCroutonB(benchmark::State& s) {
  const uint32_t d = uint32_t(s.range(0));
  Crouton t(1, kH, kW, d);
  Aligned dst(size_t(kH) * kW * d);
  loop(s, int64_t(kH) * kW * d, [&] { convert_from_crouton_b_wrapper(dst.p, &t.desc, 8, int32_t(kW * d)); });
}
void BM_ConvertToCroutonH(benchmark::State& s) {
  const uint32_t d = uint32_t(s.range(0)) / 2;
  Crouton t(2, kH, kW, d);
  Aligned src(size_t(kH) * kW * d * 2);
  loop(s, int64_t(kH) * kW * d * 2,
       [&] { convert_to_crouton_h_wrapper(&t.desc, reinterpret_cast<const uint16_t*>(src.p)); });
}
void BM_AlignCroutonB(benchmark::State& s) {
  const uint32_t d = uint32_t(s.range(0));
  Crouton a(1, kH + 8, kW + 8, d), b(1, kH, kW, d);
  a.desc.height = kH;
  a.desc.width = kW;
  loop(s, int64_t(kH) * kW * d, [&] { align_crouton_b(&b.desc, &a.desc, 8 * 3 + 5); });
}
void BM_Decimate2x2B(benchmark::State& s) {
  const uint32_t d = uint32_t(s.range(0));
  Crouton a(1, kH, kW, d), b(1, kH / 2, kW / 2, d);
  loop(s, int64_t(kH / 2) * (kW / 2) * d, [&] { decimate2x2_b_00(&b.desc, &a.desc, 0, 0, 0, 0); });
}
// Depth d at channel offset range(1) of a 2 d output (0: whole chunks).
void BM_ConcatDepthB(benchmark::State& s) {
  const uint32_t d = uint32_t(s.range(0)), offset = uint32_t(s.range(1));
  Crouton a(1, kH, kW, d), b(1, kH, kW, 2 * d);
  loop(s, int64_t(kH) * kW * d, [&] { concat_depth_crouton_b(&b.desc, &a.desc, int32_t(offset)); });
}
// Depth d from lane p of its chunks (range(2)) at channel offset range(1) of
// a 2 d output: a source of d + p channels seen from its channel p.
void BM_ConcatDepthAtB(benchmark::State& s) {
  const uint32_t d = uint32_t(s.range(0)), offset = uint32_t(s.range(1)), p = uint32_t(s.range(2));
  Crouton a(1, kH, kW, d + p), b(1, kH, kW, 2 * d);
  a.desc.depth = d;
  loop(s, int64_t(kH) * kW * d, [&] { concat_depth_crouton_at_b(&b.desc, &a.desc, int32_t(offset), p); });
}
// Two 64x64 inputs of depth 16 into one chunk (bytes: the output's).
void BM_ConcatDepthN2B(benchmark::State& s) {
  Crouton a(1, kH, kW, 16), b(1, kH, kW, 16), o(1, kH, kW, 32);
  loop(s, int64_t(kH) * kW * 32, [&] { concat_depth_crouton_n2_b(&o.desc, &a.desc, &b.desc); });
}
void BM_ConcatDepthH(benchmark::State& s) {
  const uint32_t d = uint32_t(s.range(0)) / 2, offset = uint32_t(s.range(1));
  Crouton a(2, kH, kW, d), b(2, kH, kW, 2 * d);
  loop(s, int64_t(kH) * kW * d * 2, [&] { concat_depth_crouton_h(&b.desc, &a.desc, int32_t(offset)); });
}
void BM_Space2x2ToDepthB(benchmark::State& s) {
  const uint32_t d = uint32_t(s.range(0));
  Crouton a(1, kH, kW, d), b(1, kH / 2, kW / 2, 4 * d);
  loop(s, int64_t(kH) * kW * d, [&] { space2x2todepth_b_stride2(&b.desc, &a.desc, 0, 0); });
}
void BM_GentransposeLoops(benchmark::State& s) {
  // (64, 64, d) -> (64, 64, d) with the two outer axes swapped: runs of d bytes.
  const int32_t d = int32_t(s.range(0));
  const size_t n = size_t(kH) * kW * size_t(d);
  Aligned a(n), b(n);
  int32_t plan[21] = {d <= 256 ? 2 : 3, 3, 1, 0, 0, 0, d, 0, 0, int32_t(kW), d, int32_t(kH) * d,
                      int32_t(kH), int32_t(kW) * d, d};
  loop(s, int64_t(n), [&] { gentranspose_run(plan, b.p, a.p); });
}
void BM_GentransposeBulk(benchmark::State& s) {
  // One 256 x (n / 256) byte matrix transposed.
  const int32_t n = int32_t(kH) * int32_t(kW) * int32_t(s.range(0)), r = 256, c = n / 256;
  Aligned a{size_t(n)}, b{size_t(n)};
  int32_t plan[21] = {4, 4, 1, 0, 0, 0, 1, 0, 0, r, c, 0, c, 0, r, 1, n, n};
  loop(s, n, [&] { gentranspose_run(plan, b.p, a.p); });
}
BENCHMARK(BM_Memcpy)->Arg(32)->Arg(64)->Arg(128);
BENCHMARK(BM_ConvertToCroutonB)->Arg(32)->Arg(64)->Arg(128);
BENCHMARK(BM_ConvertFromCroutonB)->Arg(32)->Arg(64)->Arg(128);
BENCHMARK(BM_ConvertToCroutonH)->Arg(64)->Arg(128);
BENCHMARK(BM_AlignCroutonB)->Arg(32)->Arg(64);
BENCHMARK(BM_Decimate2x2B)->Arg(32)->Arg(64);
BENCHMARK(BM_ConcatDepthB)->Args({32, 8})->Args({64, 8})->Args({64, 0})->Args({64, 40});
BENCHMARK(BM_ConcatDepthAtB)->Args({64, 0, 0})->Args({64, 8, 8})->Args({64, 8, 5})->Args({64, 32, 5})->Args({64, 0, 27});
BENCHMARK(BM_ConcatDepthH)->Args({64, 8})->Args({64, 0});
BENCHMARK(BM_ConcatDepthN2B);
BENCHMARK(BM_Space2x2ToDepthB)->Arg(32)->Arg(64);
BENCHMARK(BM_GentransposeLoops)->Arg(32)->Arg(64)->Arg(128);
BENCHMARK(BM_GentransposeBulk)->Arg(32)->Arg(64);

// im2col 3x3x3 stride 1 over a 64 x 64 input, beside a plain scalar gather into
// a dense patch array of the same bytes.
void BM_Im2colScalarLoop(benchmark::State& s) {
  const uint32_t cin = 3, oh = kH - 2, ow = kW - 2;
  Aligned in(size_t(kH) * kW * cin), out(size_t(oh) * ow * 32);
  loop(s, int64_t(oh) * ow * 32, [&] {
    for (uint32_t y = 0; y < oh; ++y)
      for (uint32_t x = 0; x < ow; ++x) {
        uint8_t* p = out.p + (y * ow + x) * 32;
        for (uint32_t i = 0; i < 3; ++i)
          for (uint32_t j = 0; j < 9; ++j) p[9 * i + j] = in.p[((y + i) * kW + x) * cin + j];
        for (uint32_t k = 27; k < 32; ++k) p[k] = 0;
      }
  });
}
void BM_Im2col3x3x3(benchmark::State& s) {
  const uint32_t cin = 3, oh = kH - 2, ow = kW - 2;
  Crouton t(1, oh, ow, 32);
  Aligned in(size_t(kH) * kW * cin);
  loop(s, int64_t(oh) * ow * 32, [&] { im2col_b_3x3x3_stride1(&t.desc, in.p, int32_t(kW * cin), int32_t(kH), 0); });
}
BENCHMARK(BM_Im2colScalarLoop);
BENCHMARK(BM_Im2col3x3x3);

// Matmuls over K = 1024 and 8 groups of 32 columns, beside a scalar loop of the
// same sums over an unpacked K x N matrix.
constexpr uint32_t kK = 1024, kGroups = 8, kN = 32 * kGroups;
void BM_MatmulScalarLoop(benchmark::State& s) {
  Aligned a(kK), w(size_t(kK) * kN);
  std::vector<int32_t> out(kN), bias(kN, 1);
  loop(s, int64_t(kK) * kN, [&] {
    for (uint32_t n = 0; n < kN; ++n) {
      int32_t acc = bias[n];
      for (uint32_t k = 0; k < kK; ++k) acc += int32_t(a.p[k]) * int8_t(w.p[size_t(k) * kN + n]);
      out[n] = acc;
    }
    benchmark::DoNotOptimize(out.data());
  });
}
void BM_MatmulQu8xQi8(benchmark::State& s) {
  Aligned a(kK), w(size_t(kK) * kN);
  std::vector<int32_t> out(kN), init(kN, 1);
  loop(s, int64_t(kK) * kN, [&] {
    matmul_qu8xqi8_32(out.data(), a.p, reinterpret_cast<const int8_t*>(w.p), init.data(), int32_t(kGroups),
                      int32_t(kK / 128), 0);
  });
}
void BM_MatmulQu8xQu8(benchmark::State& s) {
  Aligned a(kK), w(size_t(kK) * kN);
  std::vector<int32_t> out(kN), bias(kN, 1);
  loop(s, int64_t(kK) * kN,
       [&] { matmul_qu8xqu8_32(out.data(), a.p, w.p, bias.data(), 3, 5, int32_t(kK), int32_t(kGroups)); });
}
void BM_MatmulQu16xQu8(benchmark::State& s) {
  Aligned a(2 * kK), w(size_t(kK) * kN);
  std::vector<uint32_t> out(2 * kN), bias(2 * kN, 1);
  loop(s, int64_t(kK) * kN, [&] {
    matmul_qu16xqu8_64(out.data(), reinterpret_cast<const uint16_t*>(a.p), w.p, bias.data(), int32_t(kGroups),
                       int32_t(kK), 3, 5);
  });
}
BENCHMARK(BM_MatmulScalarLoop);
BENCHMARK(BM_MatmulQu8xQi8);
BENCHMARK(BM_MatmulQu8xQu8);
BENCHMARK(BM_MatmulQu16xQu8);


// The four-group shuffle of a 16-bit crouton, 32 x 32 x D, by the block
// kernel, beside a plain scalar loop of the same mapping over the same blocks.
struct Shuffle16 {
  explicit Shuffle16(uint32_t d) : D(d), nb(d / 32), in(size_t(64) * nb * 2048), out(size_t(64) * nb * 2048) {
    for (size_t i = 0; i < size_t(64) * nb; ++i) {
      it.push_back(in.p + 2048 * i);
      ot.push_back(out.p + 2048 * i);
    }
  }
  uint32_t D, nb;
  Aligned in, out;
  std::vector<uint8_t const*> it;
  std::vector<uint8_t*> ot;
};
void BM_ChannelShuffleBlock4(benchmark::State& s) {
  Shuffle16 t(uint32_t(s.range(0)));
  loop(s, int64_t(64) * t.nb * 2048, [&] {
    for (uint32_t blk = 0; blk < 64; ++blk)
      for (uint32_t d0 = 0; d0 < t.D; d0 += 128)
        channelShuffleBlock4(t.it.data() + blk * t.nb, t.ot.data() + blk * t.nb, d0, t.D / 4, t.D);
  });
}
void BM_ChannelShuffleScalarLoop(benchmark::State& s) {
  Shuffle16 t(uint32_t(s.range(0)));
  const uint32_t gs = t.D / 4;
  loop(s, int64_t(64) * t.nb * 2048, [&] {
    for (uint32_t blk = 0; blk < 64; ++blk)
      for (uint32_t oc = 0; oc < t.D; ++oc) {
        const uint32_t ic = (oc % 4) * gs + oc / 4;
        auto const* src = t.it[blk * t.nb + ic / 32] + 4 * (ic % 32);
        auto* dst = t.ot[blk * t.nb + oc / 32] + 4 * (oc % 32);
        for (uint32_t pos = 0; pos < 16; ++pos) std::memcpy(dst + 128 * pos, src + 128 * pos, 4);
      }
  });
}
BENCHMARK(BM_ChannelShuffleScalarLoop)->Arg(128)->Arg(256);
BENCHMARK(BM_ChannelShuffleBlock4)->Arg(128)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
