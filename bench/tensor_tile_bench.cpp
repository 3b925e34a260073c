// Crouton tile reads and writes that are not one block's rows (the ops' tile
// paths at a column or depth offset, and 16-bit tiles in the plain order),
// over every tile of a 1x56x56x64 crouton, beside two anchors from the same
// binary: a memcpy of the tile bytes and a plain scalar loop (each element's
// address by the layout's formula, one element at a time).
//   0 8-bit read at depth offset 8     1 8-bit read at column offset 3
//   2 16-bit read, plain order         3 16-bit read at depth offset 8
//   4 8-bit write at column offset 3   5 16-bit write, plain order
//   6 8-bit broadcast of 1x1x1x64      7 16-bit broadcast of 1x56x56x1
//   8 8-bit read on the block grid, copied (what a tile move costs at least)
//   9 8-bit read at column offset 3 of the 4-column groups (Crouton4x1_8)
//  10 16-bit read at column offset 1
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"

namespace {

constexpr uint32_t kH = 56, kW = 56, kD = 64;

struct Case {
  bool sixteen, write, plain;
  int w_off, d_off;
  uint32_t dims[3];  // the operand's h, w, d (a broadcast read where one is 1)
  bool quads = false;  // 8-bit in the 4-column groups
};
constexpr Case kCases[] = {{false, false, false, 0, 8, {kH, kW, kD}}, {false, false, false, 3, 0, {kH, kW, kD}},
                           {true, false, true, 0, 0, {kH, kW, kD}},   {true, false, false, 0, 8, {kH, kW, kD}},
                           {false, true, false, 3, 0, {kH, kW, kD}},  {true, true, true, 0, 0, {kH, kW, kD}},
                           {false, false, false, 0, 0, {1, 1, kD}},   {true, false, false, 0, 0, {kH, kW, 1}},
                           {false, false, false, 0, 0, {kH, kW, kD}},  {false, false, false, 3, 0, {kH, kW, kD}, true},
                           {true, false, false, 1, 0, {kH, kW, kD}}};

struct Setup {
  zp_bench::Tensors t;
  Tensor* x = nullptr;
  Case c{};
  unsigned tw = 8;
  explicit Setup(int64_t which) : c(kCases[which]) {
    const OutputDef d =
        zp_bench::Tensors::def(c.sixteen ? DType::QUInt16 : DType::QUInt8, 1, c.dims[0], c.dims[1], c.dims[2]);
    auto fill = [](uint8_t* p, unsigned i) {
      for (size_t k = 0; k < zp_bench::kBlockBytes; ++k) p[k] = uint8_t(k * 7 + i);
    };
    if (c.sixteen) {
      x = &t.blocked<QUint16CroutonTensor>(d, fill);
      tw = 4;
    } else if (c.quads) {
      x = &t.blocked<QUint8Crouton4x1Tensor>(d, fill);
    } else {
      x = &t.blocked<QUint8CroutonTensor>(d, fill);
    }
  }
  template <class F>
  void each_tile(F&& f) const {
    for (unsigned h = 0; h < kH; h += 8)
      for (unsigned w = 0; w < kW; w += tw)
        for (unsigned d = 0; d < kD; d += 32) f(int(h), int(w) + c.w_off, int(d) + c.d_off);
  }
  unsigned tiles() const { return (kH / 8) * (kW / tw) * (kD / 32); }
  bool broadcast() const { return c.dims[0] == 1 || c.dims[1] == 1 || c.dims[2] == 1; }
  unsigned flags() const { return 0x20u | (c.plain ? 0x40u : 0u) | (broadcast() ? 0x80u : 0u); }
};

void BM_CroutonTile(benchmark::State& s) {
  Setup st(s.range(0));
  alignas(128) uint8_t buf[2048];
  std::memset(buf, 3, sizeof buf);
  for (auto _ : s) {
    st.each_tile([&](int h, int w, int d) {
      if (st.c.write) {
        st.x->write_tile(st.flags() & ~0x20u, buf, 0, h, w, d);
      } else {
        benchmark::DoNotOptimize(st.x->read_tile(st.flags(), buf, 0, h, w, d));
      }
    });
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * st.tiles() * 2048);
}

// The plain loop: every element of the tile through the layout's own
// element address and the tile order, typed.
template <class T>
void scalar_tiles(Setup& st, uint8_t* buf) {
  using L = typename T::layout;
  using E = typename T::element_type;
  T& x = static_cast<T&>(*st.x);
  constexpr unsigned e = sizeof(E), bw = L::block_cols;
  Shape<4> const& sh = *x.shape_ptr();
  st.each_tile([&](int h, int w, int d) {
    for (unsigned r = 0; r < 8; ++r)
      for (unsigned c = 0; c < bw; ++c)
        for (unsigned k = 0; k < 32; ++k) {
          long idx[4] = {0, h + long(r), w + long(c), d + long(k)};
          if (idx[1] >= long(kH) || idx[2] >= long(kW) || idx[3] >= long(kD)) continue;
          for (unsigned i = 0; i < 3; ++i)
            if (st.c.dims[i] == 1) idx[i + 1] = 0;
          auto* p = static_cast<E*>(L::element_addr(sh, x.blocktab_ptr(), idx));
          const unsigned at = st.c.plain ? r * 256 + c * 32 * e + k * e : L::offset_in_block(r, c, k) * e;
          if (st.c.write) {
            std::memcpy(p, buf + at, e);
          } else {
            std::memcpy(buf + at, p, e);
          }
        }
  });
}

void BM_CroutonTileScalarLoop(benchmark::State& s) {
  Setup st(s.range(0));
  alignas(128) uint8_t buf[2048];
  std::memset(buf, 3, sizeof buf);
  for (auto _ : s) {
    if (st.c.sixteen) {
      scalar_tiles<QUint16CroutonTensor>(st, buf);
    } else if (st.c.quads) {
      scalar_tiles<QUint8Crouton4x1Tensor>(st, buf);
    } else {
      scalar_tiles<QUint8CroutonTensor>(st, buf);
    }
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * st.tiles() * 2048);
}

void BM_CroutonTileMemcpy(benchmark::State& s) {
  Setup st(s.range(0));
  const size_t n = size_t{st.tiles()} * 2048;
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}

BENCHMARK(BM_CroutonTileMemcpy)->DenseRange(0, 10);
BENCHMARK(BM_CroutonTile)->DenseRange(0, 10);
BENCHMARK(BM_CroutonTileScalarLoop)->DenseRange(0, 10);

}  // namespace

BENCHMARK_MAIN();
