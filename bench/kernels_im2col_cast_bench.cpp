// im2col with float32 narrowing beside memcpy of the same output bytes and a
// plain per-element loop writing the same blocks: read the kernels' bytes
// per second against the Memcpy anchor and the PlainLoop.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/include/float16.h"
#include "im2col_cast.h"

namespace {

// A 224 x 224 x 3 image and the crouton of its 3x3 patches at stride s.
struct Scene {
  explicit Scene(uint32_t s) : stride(s) {
    img.resize(size_t(kH) * kW * 3);
    for (size_t i = 0; i < img.size(); ++i) img[i] = float(i % 977) * 0.0123f - 6.0f;
    oh = (kH - 3) / s + 1, ow = (kW - 3) / s + 1;
    rows = (oh + 7) / 8, cols = (ow + 3) / 4;
    mem = static_cast<uint8_t*>(std::aligned_alloc(2048, size_t(rows) * cols * 2048));
    std::memset(mem, 0, size_t(rows) * cols * 2048);
    table.resize(size_t(rows) * cols);
    for (size_t i = 0; i < table.size(); ++i) table[i] = uint32_t(reinterpret_cast<uintptr_t>(mem + 2048 * i));
    desc = {uint32_t(reinterpret_cast<uintptr_t>(table.data())), 1, cols, ow, oh, 32};
  }
  ~Scene() { std::free(mem); }
  static constexpr uint32_t kH = 224, kW = 224;
  uint32_t stride, oh, ow, rows, cols;
  std::vector<float> img;
  std::vector<uint32_t> table;
  uint8_t* mem;
  CroutonBatchDesc desc;
  int64_t out_bytes() const { return int64_t(oh) * ow * 64; }
};

template <typename F>
void run(benchmark::State& state, F f) {
  Scene sc(uint32_t(state.range(0)));
  std::vector<uint8_t> a(size_t(sc.out_bytes())), b(size_t(sc.out_bytes()));
  for (auto _ : state) {
    f(sc, a, b);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * sc.out_bytes());
}

void Memcpy(benchmark::State& s) {
  run(s, [](Scene&, std::vector<uint8_t>& a, std::vector<uint8_t>& b) { std::memcpy(a.data(), b.data(), a.size()); });
}

// Every patch element converted and stored at its crouton address.
void PlainLoop(benchmark::State& s) {
  run(s, [](Scene& sc, std::vector<uint8_t>&, std::vector<uint8_t>&) {
    for (uint32_t y = 0; y < sc.oh; ++y)
      for (uint32_t x = 0; x < sc.ow; ++x)
        for (uint32_t k = 0; k < 32; ++k) {
          float v = 0.0f;
          if (k < 27) {
            const uint32_t r = k / 9, c = k / 3 % 3, ch = k % 3;
            v = sc.img[((size_t(y) * sc.stride + r) * Scene::kW + x * sc.stride + c) * 3 + ch];
          }
          uint8_t* blk = sc.mem + 2048 * (size_t(y / 8) * sc.cols + x / 4);
          auto* line = reinterpret_cast<uint16_t*>(blk + 256 * (y % 8) + 128 * ((x % 4) / 2));
          line[2 * k + x % 2] = Float16(v).bits();
        }
  });
}

void Im2colCast3x3x3(benchmark::State& s) {
  run(s, [](Scene& sc, std::vector<uint8_t>&, std::vector<uint8_t>&) {
    if (sc.stride == 2) im2col_cast_3x3x3_stride2(&sc.desc, sc.img.data(), int32_t(Scene::kW * 3), int32_t(Scene::kH));
    else im2col_cast_3x3x3_stride1(&sc.desc, sc.img.data(), int32_t(Scene::kW * 3), int32_t(Scene::kH));
  });
}

void Im2colCastGeneral(benchmark::State& s) {
  run(s, [](Scene& sc, std::vector<uint8_t>&, std::vector<uint8_t>&) {
    const int32_t st = int32_t(sc.stride);
    im2col_cast_general(&sc.desc, sc.img.data(), int32_t(Scene::kH), int32_t(Scene::kW), 3, 3, 3, st, st);
  });
}

}  // namespace

BENCHMARK(Memcpy)->Arg(1)->Arg(2);
BENCHMARK(PlainLoop)->Arg(1)->Arg(2);
BENCHMARK(Im2colCast3x3x3)->Arg(1)->Arg(2);
BENCHMARK(Im2colCastGeneral)->Arg(1)->Arg(2);
BENCHMARK_MAIN();
