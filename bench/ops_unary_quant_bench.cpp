// One-input quantized arithmetic over 64K-element tensors beside memcpy of the
// bytes each reads: the fixed-point 16-to-8-bit requantization, the signed
// 16-bit clamp, the same-quantization 8-bit clip, RSqrt, Round16, the
// half-precision quantize and the FastPRelu kernel path. Read each op's rate
// against the copy's rate from the same run. The requantization also has a
// plain scalar loop of the same result, checked once against the op; so has
// its crouton form on 1x56x56x64.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/tensor/tensor_types.h"
#include "ops/unary/prelu.h"
#include "ops/elementwise/q_clamp_opt.h"
#include "ops/quant/quantize_fp16.h"
#include "ops/unary/relu.h"
#include "ops/quant/requantize_opt.h"
#include "ops/quant/round.h"
#include "ops/unary/rsqrt.h"

namespace {

constexpr uint32_t kH = 16, kW = 64, kD = 64;  // 65,536 elements
constexpr size_t kN = size_t{kH} * kW * kD;

// Owns everything a bench touches: the graph, the tensors and their storage. The graph is declared
// first and so destroyed last, after the tensors that were constructed with it.
struct Tensors {
  Graph g{7};
  std::vector<void*> blocks;
  std::vector<std::unique_ptr<Tensor>> owned;
  // Builds a rank-4 tensor and attaches filled storage to it. dims must hold at least four
  // entries, since four are read without a check. The returned reference lives as long as this
  // object.
  template <class T>
  T& make(std::vector<uint32_t> dims, int32_t offset = 0, float step = 1.0f) {
    OutputDef def{};
    def.rank = 4;
    def.dtype = T::dtype;
    for (unsigned i = 0; i < 4; ++i) def.max_sizes[i] = dims[i];
    def.zero_offset = offset;
    def.stepsize = step;
    auto t = std::make_unique<T>(nullptr, def, g);
    // Indirect layouts reach their data through a block table, so each entry gets its own
    // 2,048-byte block. Every byte is 0x35, which makes all elements of such a tensor equal unless
    // the caller refills it.
    if constexpr (T::layout::is_indirect) {
      for (unsigned i = 0; i < t->blocktab_len(); ++i) {
        blocks.push_back(std::aligned_alloc(2048, 2048));
        std::memset(blocks.back(), 0x35, 2048);
        *t->blocktab_at(i) = blocks.back();
      }
    } else {
      // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
      // a 4-byte scalar takes 2,048 bytes, while 131,072 stays as it is.
      const size_t n = (t->total_storage_bytes() + 2047) / 2048 * 2048;
      blocks.push_back(std::aligned_alloc(2048, n));
      auto* p = static_cast<uint8_t*>(blocks.back());
      // The multiplier 37 is odd, so the pattern runs through all 256 byte values before
      // repeating: 11, 48, 85 and so on. Scalars and limits made here hold this pattern until the
      // caller writes them.
      for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(k * 37 + 11);
      t->set_raw_data_despite_danger(blocks.back());
    }
    // The reference is taken before the pointer moves into owned. It stays valid when the vector
    // grows, because only the unique_ptrs are relocated, not the tensors.
    T& r = *t;
    owned.push_back(std::move(t));
    return r;
  }
  ~Tensors() {
    // Tensors go before the blocks they point into, so no tensor is destroyed with its storage
    // already freed.
    owned.clear();
    for (void* p : blocks) std::free(p);
  }
};

// Times f and reports the given byte count per iteration. The caller decides which bytes count, so
// a rate is comparable only with a copy of that same size.
template <class F>
void run(benchmark::State& s, size_t bytes, F&& f) {
  for (auto _ : s) {
    int r = f();
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(bytes));
}

void BM_RequantizeS16ToU8(benchmark::State& s) {
  Tensors ts;
  // With steps 0.01 and 1.0 and a zero point of 128, input code 1000 stands for 10.0 and belongs
  // near output code 138. Codes beyond about -12,800 and 12,700 saturate, so the fill exercises
  // the clamps too.
  auto& in = ts.make<QuantInt16Tensor>({1, kH, kW, kD}, 0, 0.01f);
  auto& out = ts.make<QuantUint8Tensor>({1, kH, kW, kD}, 128, 1.0f);
  run(s, 2 * kN, [&] { return requantize_qi16_qu8(out, in); });
}

// The element rule written out: x m in Q15 rounded to nearest, plus the
// offset term in 16 bits, then a rounding shift into 0..255; m, the shift and
// the term are the op's, from the two steps and the output's zero point.
void BM_RequantizeS16ToU8ScalarLoop(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QuantInt16Tensor>({1, kH, kW, kD}, 0, 0.01f);
  auto& out = ts.make<QuantUint8Tensor>({1, kH, kW, kD}, 128, 1.0f);
  // Taking the parameters from the op's own helper keeps the loop bound to the same fixed-point
  // rule; computing them separately could differ by a rounding and fail the byte comparison.
  const auto p = trisk::requant_opt::s16_u8_params(in.interface_scale(), out.interface_scale(),
                                                   out.interface_offset());
  const int32_t m = p.m, T = p.T, sh = p.sh;
  auto const* src = static_cast<int16_t const*>(in.raw_data());
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  auto loop = [&] {
    for (size_t i = 0; i < kN; ++i) {
      // Adding 0x4000 rounds to nearest with halves going up: for m = 16384, a source of 3 gives
      // 65536 >> 15 = 2, and -3 gives -32768 >> 15 = -1. The clamp matters at the edge, where
      // -32768 times -32768 would yield 32768.
      const int32_t q = std::clamp((src[i] * m + 0x4000) >> 15, -32768, 32767);
      int32_t v = std::clamp(q + T, -32768, 32767);
      // Half of the divisor is added before shifting: with sh = 2, v = 6 gives 8 >> 2 = 2 and v =
      // 5 gives 7 >> 2 = 1. The guard is needed because sh = 0 would shift by -1, which is
      // undefined.
      if (sh > 0) v = (v + (1 << (sh - 1))) >> sh;
      dst[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  };
  if (requantize_qi16_qu8(out, in) != 0) return s.SkipWithError("the op failed");
  const std::vector<uint8_t> want(dst, dst + kN);
  // The op's result is saved and then overwritten, so the comparison cannot pass on bytes the op
  // left behind.
  std::memset(dst, 0x5A, kN);
  loop();
  if (std::memcmp(want.data(), dst, kN) != 0) return s.SkipWithError("the scalar loop's bytes differ from the op's");
  for (auto _ : s) {
    loop();
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(2 * kN));
}

// The crouton form on 1x56x56x64 (signed 16-bit croutons to 8-bit ones, the
// op run whole, as one slice), its bytes those of both tensors (2 + 1 per
// element), beside BM_Memcpy of as many bytes and a plain scalar loop of the
// same result over the blocks.
constexpr uint32_t kCH = 56, kCW = 56, kCD = 64;
// 200,704 elements, so the three bytes counted per element make 602,112 per iteration.
constexpr size_t kCN = size_t{kCH} * kCW * kCD;

// ts must stay the first member: the references below are initialised by calling ts.make, and
// members are initialised in declaration order.
struct CroutonCase {
  Tensors ts;
  QInt16CroutonTensor& in = ts.make<QInt16CroutonTensor>({1, kCH, kCW, kCD}, 0, 0.01f);
  QUint8CroutonTensor& out = ts.make<QUint8CroutonTensor>({1, kCH, kCW, kCD}, 128, 1.0f);
  Int32Tensor& par = ts.make<Int32Tensor>({1, 1, 1, 3});
  trisk::requant_opt::S16U8Params p{};
  CroutonCase() {
    for (unsigned i = 0; i < in.blocktab_len(); ++i) {
      auto* b = static_cast<uint8_t*>(*in.blocktab_at(i));
      // Replaces the constant fill, under which every element would have the same code and a wrong
      // lane order in the scalar loop would go unnoticed. The k >> 7 term adds the number of the
      // 128-byte row within the block.
      for (unsigned k = 0; k < 2048; ++k) b[k] = static_cast<uint8_t>((i * 2048 + k) * 37 + (k >> 7));
    }
    p = trisk::requant_opt::s16_u8_params(in.interface_scale(), out.interface_scale(), out.interface_offset());
    auto* w = static_cast<int32_t*>(par.raw_data());
    // The op receives its parameters in the order m, sh, T, so the shift comes before the offset
    // term.
    w[0] = p.m, w[1] = p.sh, w[2] = p.T;
  }
  int op() { return requantize_qi16_qu8_slice(out, in, par, trisk::OsS(1)); }
  // Output block (row block, 8-column block, chunk) from the two 4-column
  // input blocks; 16-bit blocks pair two columns per 128-byte vector.
  void loop() {
    const int32_t m = p.m, T = p.T, sh = p.sh;
    // 7 row blocks, 7 blocks of 8 columns and 2 depth chunks: 98 output blocks. Input blocks are 4
    // columns wide, so there are 196 of them.
    constexpr unsigned rbs = kCH / 8, cbs = kCW / 8, dbs = kCD / 32;
    for (unsigned rb = 0; rb < rbs; ++rb)
      for (unsigned cb = 0; cb < cbs; ++cb)
        for (unsigned db = 0; db < dbs; ++db) {
          // Depth varies fastest, then columns, then rows. For rb = 1, cb = 2, db = 1 the output
          // block is (7 + 2) x 2 + 1 = 19.
          auto* o = static_cast<uint8_t*>(*out.blocktab_at((rb * cbs + cb) * dbs + db));
          for (unsigned half = 0; half < 2; ++half) {
            // The input has twice as many column blocks per row. For the same rb = 1, cb = 2, db =
            // 1, half 1 reads block (14 + 4 + 1) x 2 + 1 = 39.
            auto const* x = static_cast<int16_t const*>(*in.blocktab_at((rb * 2 * cbs + 2 * cb + half) * dbs + db));
            for (unsigned r = 0; r < 8; ++r)
              for (unsigned c = 0; c < 4; ++c)
                for (unsigned k = 0; k < 32; ++k) {
                  // Each pair of columns is interleaved element by element along the depth. For r
                  // = 1, c = 3, k = 5 the index is 128 + 64 + 10 + 1 = 203.
                  const int32_t v = x[128 * r + 64 * (c / 2) + 2 * k + c % 2];
                  const int32_t q = std::clamp((v * m + 0x4000) >> 15, -32768, 32767);
                  int32_t y = std::clamp(q + T, -32768, 32767);
                  if (sh > 0) y = (y + (1 << (sh - 1))) >> sh;
                  // Output columns are not interleaved: each takes 32 consecutive bytes. The
                  // element from r = 1, c = 3, k = 5 of half 1 lands at 256 + 32 x 7 + 5 = 485.
                  o[256 * r + 32 * (4 * half + c) + k] = static_cast<uint8_t>(std::clamp(y, 0, 255));
                }
          }
        }
  }
  // Copies the blocks' contents in table order into one vector, so two results can be compared by
  // value and the first survives the scrub.
  std::vector<uint8_t> bytes() {
    std::vector<uint8_t> b;
    for (unsigned i = 0; i < out.blocktab_len(); ++i) {
      auto const* q = static_cast<uint8_t const*>(*out.blocktab_at(i));
      b.insert(b.end(), q, q + 2048);
    }
    return b;
  }
  void scrub() {
    for (unsigned i = 0; i < out.blocktab_len(); ++i) std::memset(*out.blocktab_at(i), 0x5A, 2048);
  }
};

void BM_RequantizeS16ToU8Crouton(benchmark::State& s) {
  CroutonCase c;
  run(s, 3 * kCN, [&] { return c.op(); });
}

void BM_RequantizeS16ToU8CroutonScalarLoop(benchmark::State& s) {
  CroutonCase c;
  // Order matters: run the op, save its bytes, scrub the output, run the loop, then compare. All
  // of it happens before the timed loop, so the check costs the measurement nothing.
  if (c.op() != 0) return s.SkipWithError("the op failed");
  const std::vector<uint8_t> want = c.bytes();
  c.scrub();
  c.loop();
  if (c.bytes() != want) return s.SkipWithError("the scalar loop's bytes differ from the op's");
  for (auto _ : s) {
    c.loop();
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(3 * kCN));
}

void BM_ClampS16(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QuantInt16Tensor>({1, kH, kW, kD});
  auto& out = ts.make<QuantInt16Tensor>({1, kH, kW, kD});
  auto& lim = ts.make<QuantInt32Tensor>({1, 1, 1, 2});
  // The lower limit comes first. With step 1 and offset 0 codes equal real values, and the fill
  // contains codes beyond both limits.
  static_cast<int32_t*>(lim.raw_data())[0] = -1000;
  static_cast<int32_t*>(lim.raw_data())[1] = 1000;
  run(s, 2 * kN, [&] { return quantized_clamp_qi16_impl(out, in, lim); });
}

void BM_ReluMinMaxU8Codes(benchmark::State& s) {
  Tensors ts;
  // Input and output share offset and step, so the clip can work on codes alone: 0.0 is code 10
  // and 60.0 is code 60 / 0.5 + 10 = 130.
  auto& in = ts.make<QuantUint8Tensor>({1, kH, kW, kD}, 10, 0.5f);
  auto& out = ts.make<QuantUint8Tensor>({1, kH, kW, kD}, 10, 0.5f);
  auto& lo = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  auto& hi = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(lo.raw_data()) = 0.0f;
  *static_cast<float*>(hi.raw_data()) = 60.0f;
  run(s, kN, [&] { return relu_minmax_impl<QuantUint8Tensor, Tensor>(out, in, lo, hi); });
}

void BM_RSqrtFlat(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, kH, kW, kD}, 0, 0.01f);
  auto& out = ts.make<QuantUint16Tensor>({1, kH, kW, kD}, 0, 0.01f);
  run(s, 2 * kN, [&] { return rsqrt_flat_impl_16b(out, in); });
}

void BM_Round16Flat(benchmark::State& s) {
  Tensors ts;
  // The two quantizations differ, so rounding also involves a rescale: input code 30010 stands for
  // 3.7, whose nearest whole number, 4, is output code 4 / 0.5 + 100 = 108.
  auto& in = ts.make<QuantUint16Tensor>({1, kH, kW, kD}, 30000, 0.37f);
  auto& out = ts.make<QuantUint16Tensor>({1, kH, kW, kD}, 100, 0.5f);
  run(s, 2 * kN, [&] { return round_impl(out, in); });
}

void BM_QuantizeHalfToU16Flat(benchmark::State& s) {
  Tensors ts;
  // The byte fill is read as half-precision bit patterns, so on a little-endian host the input
  // includes NaNs such as 0x7C57 beside ordinary numbers.
  auto& in = ts.make<PlainFloat16Tensor>({1, kH, kW, kD});
  auto& out = ts.make<QuantUint16Tensor>({1, kH, kW, kD}, 1000, 0.25f);
  run(s, 2 * kN, [&] { return quantize_hf_to_u16_flat(out, in); });
}

// The crouton block forms on tensors of one block geometry at block origins.
void BM_QuantizeHalfToU16Crouton(benchmark::State& s) {
  Tensors ts;
  // Each element is the pattern 0x3535, about 0.325. Divided by the step 0.25 that is about 1.3,
  // so the nearest output code is 1001.
  auto& in = ts.make<F16CroutonTensor>({1, kH, kW, kD});
  auto& out = ts.make<QUint16CroutonTensor>({1, kH, kW, kD}, 1000, 0.25f);
  run(s, 2 * kN, [&] { return quantize_hf_to_u16_crouton(out, in); });
}

void BM_QuantizeHalfToU8Crouton(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<F16CroutonTensor>({1, kH, kW, kD});
  auto& out = ts.make<QUint8CroutonTensor>({1, kH, kW, kD}, 100, 0.25f);
  // Counts the 2-byte input only, not the 8-bit output, so the rate compares with the copy of 2 *
  // kN bytes.
  run(s, 2 * kN, [&] { return quantize_hf_to_u8_crouton(out, in); });
}

void BM_FastPReluKernel(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<QUint16CroutonTensor>({1, kH, kW, kD}, 30000, 0.25f);
  auto& out = ts.make<QUint16CroutonTensor>({1, kH, kW, kD}, 20000, 0.25f);
  auto& shift = ts.make<Int32Tensor>({1, 1, 1, 1});
  *static_cast<int32_t*>(shift.raw_data()) = 0;
  auto& table = ts.make<Int32Tensor>({1, 1, 1, kD});
  // One table word per depth position, all equal. It is written through an unsigned pointer
  // because the value does not fit a positive int32.
  for (uint32_t c = 0; c < kD; ++c) static_cast<uint32_t*>(table.raw_data())[c] = 0xE0008000u;
  auto& alpha = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  run(s, 2 * kN, [&] { return fastprelu16_impl(out, in, shift, table, alpha); });
}

void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(s.range(0));
  // n must be a multiple of 2,048 for aligned_alloc. The registered sizes are: 65,536, 131,072 and
  // 602,112 = 294 x 2,048.
  void* a = std::aligned_alloc(2048, n);
  void* b = std::aligned_alloc(2048, n);
  std::memset(a, 1, n);
  for (auto _ : s) {
    std::memcpy(b, a, n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
  std::free(a);
  std::free(b);
}

}  // namespace

BENCHMARK(BM_RequantizeS16ToU8);
BENCHMARK(BM_RequantizeS16ToU8ScalarLoop);
BENCHMARK(BM_RequantizeS16ToU8Crouton);
BENCHMARK(BM_RequantizeS16ToU8CroutonScalarLoop);
BENCHMARK(BM_ClampS16);
BENCHMARK(BM_ReluMinMaxU8Codes);
BENCHMARK(BM_RSqrtFlat);
BENCHMARK(BM_Round16Flat);
BENCHMARK(BM_QuantizeHalfToU16Flat);
BENCHMARK(BM_QuantizeHalfToU16Crouton);
BENCHMARK(BM_QuantizeHalfToU8Crouton);
BENCHMARK(BM_FastPReluKernel);
// The sizes pair with the benches above: kN for the 8-bit clip, 2 * kN for those counting a 16-bit
// input, 3 * kCN for the crouton requantization.
BENCHMARK(BM_Memcpy)->Arg(kN)->Arg(2 * kN)->Arg(3 * kCN);
BENCHMARK_MAIN();
