// tensor_copy_4d into and out of croutons, 1x56x56x64 (graph inputs and
// outputs of crouton ops, nops and reshapes between croutons), beside three
// anchors from the same binary: a memcpy of the bytes both tensors hold, a
// plain scalar loop (each element's address by the layouts' own formulas,
// typed, one element at a time) and the element walk through the two value
// interfaces that the copy used before.
//   0 u8 flat -> u8 crouton      1 u8 crouton -> u8 flat
//   2 u8 crouton -> u8 crouton, one geometry (whole blocks)
//   8 u8 crouton -> u8 crouton, one geometry with pads inside blocks and chunks
//   3 u8 crouton -> u8 crouton, other pads (depth runs through a row buffer)
//   4 u16 flat -> u16 crouton    5 u16 crouton -> u16 flat
//   6 float flat -> u8 crouton (converting)   7 u16 crouton -> u8 crouton (converting)
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_copy.h"
#include "engine/tensor/tensor_types.h"

namespace {

constexpr uint32_t kH = 56, kW = 56, kD = 64, kN = kH * kW * kD;

void element_walk(Tensor& dst, Tensor const& src) {
  long i[4] = {0, 0, 0, 0};
  for (i[1] = 0; i[1] < long(kH); ++i[1])
    for (i[2] = 0; i[2] < long(kW); ++i[2])
      for (i[3] = 0; i[3] < long(kD); ++i[3]) {
        trisk::InterfaceRef sr{}, dr{};
        void const* from = src.element_addr(4, i, &sr);
        void* to = dst.element_addr(4, i, &dr);
        dr.write_float(to, sr.read_float(from));
      }
}

// The address of element (h, w, d) of a tensor of type T, by its layout's formula.
template <class T>
inline auto* addr_of(T const& t, long h, long w, long d) {
  using E = typename T::element_type;
  using L = typename T::layout;
  long idx[4] = {0, h, w, d};
  if constexpr (L::is_indirect) {
    return static_cast<E*>(L::element_addr(*t.shape_ptr(), t.blocktab_ptr(), idx));
  } else {
    return static_cast<E*>(const_cast<T&>(t).raw_data()) + (h * kW + w) * kD + d;
  }
}

struct Pair {
  zp_bench::Tensors t;
  Tensor* src = nullptr;
  Tensor* dst = nullptr;
  void (*loop)(Pair&) = nullptr;

  template <class T>
  T& make(DType dt, int32_t off, float step, uint8_t seed, std::array<uint32_t, 4> pad) {
    OutputDef d = zp_bench::Tensors::def(dt, 1, kH, kW, kD, off, step);
    if constexpr (T::layout::is_indirect) {
      T& x = t.blocked<T>(d, [&](uint8_t* p, unsigned i) { std::memset(p, uint8_t(seed + i), zp_bench::kBlockBytes); });
      if (pad != std::array<uint32_t, 4>{0, 0, 0, 0}) {
        // A shape of the bench's own with leading pads and blocks for them.
        shapes.push_back(std::make_unique<Shape<4>>(*x.shape_ptr()));
        Shape<4>& s = *shapes.back();
        const unsigned bw = T::layout::block_cols;
        for (unsigned i = 0; i < 4; ++i) s.pad[i] = pad[i];
        s.max_dims[1] = (kH + pad[1] + 7) / 8 * 8;
        s.max_dims[2] = (kW + pad[2] + bw - 1) / bw * bw;
        s.max_dims[3] = (kD + pad[3] + 31) / 32 * 32;
        const unsigned n = T::layout::blocktab_len(s);
        tables.emplace_back(n);
        // Its blocks end to end in one allocation, as the planner places them.
        auto* base = static_cast<uint8_t*>(
            t.bytes(size_t{n} * zp_bench::kBlockBytes, zp_bench::kBlockBytes, [](uint8_t*, size_t) {}));
        for (unsigned i = 0; i < n; ++i) {
          tables.back()[i] = base + size_t{i} * zp_bench::kBlockBytes;
          zp_bench::byte_fill(uint8_t(i))(static_cast<uint8_t*>(tables.back()[i]), zp_bench::kBlockBytes);
        }
        char* obj = reinterpret_cast<char*>(&x);
        *reinterpret_cast<Shape<4> const**>(obj + trisk::layout_offsets::shape<T>) = &s;
        *reinterpret_cast<void***>(obj + trisk::layout_offsets::storage<T>) = tables.back().data();
      }
      return x;
    } else {
      T& x = t.flat<T>(d, 128, zp_bench::byte_ramp(37, seed));
      if constexpr (std::is_same_v<T, PlainFloatTensor>) {
        auto* f = static_cast<float*>(x.raw_data());
        for (uint32_t k = 0; k < kN; ++k) f[k] = 0.0625f * float(int32_t(k % 4000) - 2000) + 0.03125f;
      }
      return x;
    }
  }

  template <class S, class D>
  void set(DType sd, DType dd, std::array<uint32_t, 4> spad, std::array<uint32_t, 4> dpad, int32_t doff = 100,
           float dstep = 0.03125f) {
    S& s = make<S>(sd, 100, 0.03125f, 11, spad);
    D& d = make<D>(dd, doff, dstep, 0, dpad);
    src = &s;
    dst = &d;
    bytes = int64_t{kN} * (sizeof(typename S::element_type) + sizeof(typename D::element_type));
    loop = [](Pair& p) {
      S const& a = static_cast<S const&>(*p.src);
      D& b = static_cast<D&>(*p.dst);
      for (long h = 0; h < long(kH); ++h)
        for (long w = 0; w < long(kW); ++w)
          for (long k = 0; k < long(kD); ++k) {
            if constexpr (std::is_same_v<typename S::element_type, typename D::element_type>) {
              *addr_of(b, h, w, k) = *addr_of(a, h, w, k);
            } else {
              // The interfaces' own conversions, typed.
              const float v = a.interface_typed()->convert_to_float(*addr_of(a, h, w, k));
              *addr_of(b, h, w, k) = b.interface_typed()->convert_from_float(v);
            }
          }
    };
  }
  std::vector<std::unique_ptr<Shape<4>>> shapes;
  std::vector<std::vector<void*>> tables;
  int64_t bytes = 0;  // the elements' bytes in both tensors
};

void make_case(Pair& p, int64_t which) {
  constexpr std::array<uint32_t, 4> none{0, 0, 0, 0}, pads{0, 1, 1, 8};
  switch (which) {
    case 0: p.set<QuantUint8Tensor, QUint8CroutonTensor>(DType::QUInt8, DType::QUInt8, none, none, 100); break;
    case 1: p.set<QUint8CroutonTensor, QuantUint8Tensor>(DType::QUInt8, DType::QUInt8, none, none, 100); break;
    case 2: p.set<QUint8CroutonTensor, QUint8CroutonTensor>(DType::QUInt8, DType::QUInt8, none, none, 100); break;
    case 8: p.set<QUint8CroutonTensor, QUint8CroutonTensor>(DType::QUInt8, DType::QUInt8, pads, pads, 100); break;
    case 3: p.set<QUint8CroutonTensor, QUint8CroutonTensor>(DType::QUInt8, DType::QUInt8, none, pads, 100); break;
    case 4: p.set<QuantUint16Tensor, QUint16CroutonTensor>(DType::QUInt16, DType::QUInt16, none, none, 100); break;
    case 5: p.set<QUint16CroutonTensor, QuantUint16Tensor>(DType::QUInt16, DType::QUInt16, none, none, 100); break;
    case 6:
      p.set<PlainFloatTensor, QUint8CroutonTensor>(DType::Float32, DType::QUInt8, none, none, 128, 0.0625f);
      break;
    case 7:
      p.set<QUint16CroutonTensor, QUint8CroutonTensor>(DType::QUInt16, DType::QUInt8, none, none, 128, 0.0625f);
      break;
  }
}

int64_t bytes_touched(Pair const& p) { return p.bytes; }

void BM_CopyCrouton(benchmark::State& s) {
  Pair p;
  make_case(p, s.range(0));
  for (auto _ : s) {
    trisk::tensor_copy_4d(*p.dst, *p.src);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * bytes_touched(p));
}

void BM_CopyCroutonElementWalk(benchmark::State& s) {
  Pair p;
  make_case(p, s.range(0));
  for (auto _ : s) {
    element_walk(*p.dst, *p.src);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * bytes_touched(p));
}

void BM_CopyCroutonScalarLoop(benchmark::State& s) {
  Pair p;
  make_case(p, s.range(0));
  for (auto _ : s) {
    p.loop(p);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * bytes_touched(p));
}

void BM_CopyCroutonMemcpy(benchmark::State& s) {
  Pair p;
  make_case(p, s.range(0));
  const size_t n = size_t(bytes_touched(p));
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}

BENCHMARK(BM_CopyCroutonMemcpy)->DenseRange(0, 8);
BENCHMARK(BM_CopyCrouton)->DenseRange(0, 8);
BENCHMARK(BM_CopyCroutonScalarLoop)->DenseRange(0, 8);
BENCHMARK(BM_CopyCroutonElementWalk)->DenseRange(0, 8);

}  // namespace

BENCHMARK_MAIN();
