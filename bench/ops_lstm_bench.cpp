// One LSTM step (all options on) and a four-step plain sequence beside
// memcpy of the recurrent weight bytes a step streams: read the ratio of
// each step's byte rate to the copy's.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"
#include "ops/rnn/monolithic_lstm.h"

namespace {

// Times an LSTM op on fixed operands that are built once, outside the timed loop. params() fills
// the 66-word integer block used by both LSTM cases, and control() supplies the one-word option
// mask in which they differ. Results go to tensors separate from the h and c inputs, so no
// iteration feeds the next. A single weight tensor fills all four weight positions of a call, so
// the counted weight bytes are four times the memory behind them.
constexpr uint32_t kN = 256, kB = 4, kD = 256;
constexpr uint64_t kWeightBytes = 4ull * kN * kD;

using U8 = QuantUint8Tensor;
using U16 = QuantUint16Tensor;
using S32 = QuantInt32Tensor;
using I16 = QuantInt16Tensor;

struct Tensors : zp_bench::Tensors {
  Tensors() : zp_bench::Tensors(3, 7) {}
};

// Floats are stored by bit pattern because the tensor holds int32 words: 1.0f goes in as
// 0x3F800000. The vector's length, the tensor's depth and the copy size must agree, here 66 words
// or 264 bytes.
Int32Tensor& params(Tensors& ts) {
  std::vector<int32_t> w(66, 0);
  w[2] = kN;
  for (int k = 9; k <= 12; ++k) w[k] = std::bit_cast<int32_t>(1.0f);
  // Writes five groups of four words, starting at 15, 19, 23, 27 and 31. The group at 19 fills
  // words 19 to 22 and ends in 0, as does the one at 31; the other three end in 1.
  for (int a = 15; a <= 31; a += 4) {
    w[a] = 20000;
    w[a + 1] = 12;
    w[a + 2] = 32768;
    w[a + 3] = a == 19 || a == 31 ? 0 : 1;
  }
  w[14] = std::bit_cast<int32_t>(1.0f);
  w[51] = 1 << 17;
  w[54] = 1 << 18;
  w[55] = w[59] = 1 << 18;
  w[64] = 16000;
  w[65] = 6;
  auto& t = ts.make<Int32Tensor>({1, 1, 1, 66}, 0);
  std::memcpy(t.raw_data(), w.data(), 4 * w.size());
  return t;
}

Int32Tensor& control(Tensors& ts, int32_t v) {
  auto& t = ts.make<Int32Tensor>({1, 1, 1, 1}, 0);
  std::memcpy(t.raw_data(), &v, 4);
  return t;
}

void BM_LstmStepAllOptions(benchmark::State& s) {
  Tensors ts;
  auto& out0 = ts.make<U8>({1, 1, kB, kD}, 0);
  auto& out1 = ts.make<U16>({1, 1, kB, kN}, 0);
  auto& out2 = ts.make<U8>({1, 1, kB, kD}, 0);
  auto& out3 = ts.make<U8>({1, 1, 1, 16 * kN * kB + 4 * kB * kD}, 0);
  auto& in0 = params(ts);
  // 0xE is binary 1110, so bits 1 to 3 are set and bit 0 stays clear.
  auto& in1 = control(ts, 0xE);  // projection, layer norm, peephole
  auto& p = ts.make<S32>({1, 1, kB, kN}, 1);
  // The kN x kD matrix is laid out as 8 x 64 x 32 x 4 = 65,536 bytes, so kN must be a multiple of
  // 32 and kD of 4. wp swaps the two roles.
  auto& w = ts.make<U8>({kN / 32, kD / 4, 32, 4}, 2);
  auto& wp = ts.make<U8>({kD / 32, kN / 4, 32, 4}, 3);
  auto& bias = ts.make<Int32Tensor>({1, 1, 1, kN}, 4);
  auto& h = ts.make<U8>({1, 1, kB, kD}, 5);
  auto& c = ts.make<U16>({1, 1, kB, kN}, 6);
  auto& g = ts.make<I16>({1, 1, 1, kN}, 7);
  auto& pw = ts.make<U16>({1, 1, 1, kN}, 8);
  auto& v = ts.make<S32>({1, 1, 1, kN}, 9);
  auto& vp = ts.make<S32>({1, 1, 1, kD}, 10);
  for (auto _ : s) {
    const int r = lstm_monolithic_flat_single<ZP_LSTM_TYPES()>(out0, out1, out2, out3, in0, in1, p, p, p, p, w, w,
                                                                  w, bias, bias, bias, h, c, g, g, g, g, w, pw, pw,
                                                                  pw, bias, wp, vp, v, v, v, v);
    // A refusal would otherwise be timed as a very fast step. SkipWithError does not leave the
    // loop by itself, hence the break.
    if (r != 0) {
      s.SkipWithError("the op refused its operands");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  // Counts four kN x kD matrices, 262,144 bytes a step; wp's bytes are left out.
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kWeightBytes));
}

void BM_LstmSequence4(benchmark::State& s) {
  Tensors ts;
  auto& out0 = ts.make<U8>({1, 4, kB, kN}, 0);
  auto& out1 = ts.make<U16>({1, 1, kB, kN}, 0);
  auto& out2 = ts.make<U8>({1, 1, kB, kN}, 0);
  auto& out3 = ts.make<U8>({1, 1, 1, 20 * kN * kB}, 0);
  auto& in0 = params(ts);
  auto& in1 = control(ts, 0);
  auto& p = ts.make<S32>({1, 4, kB, kN}, 1);
  auto& w = ts.make<U8>({kN / 32, kN / 4, 32, 4}, 2);
  auto& h = ts.make<U8>({1, 1, kB, kN}, 5);
  auto& c = ts.make<U16>({1, 1, kB, kN}, 6);
  auto& v = ts.make<S32>({1, 1, 1, kN}, 9);
  for (auto _ : s) {
    const int r = classical_lstm_monolithic_flat_multi<ZP_LSTM_TYPES()>(out0, out1, out2, out3, in0, in1, p, p, p,
                                                                           p, w, w, w, h, c, w, v, v, v, v, v, v, v,
                                                                           v);
    if (r != 0) {
      s.SkipWithError("the op refused its operands");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  // Four steps of four kN x kN matrices make 1,048,576 bytes per call.
  s.SetBytesProcessed(int64_t(s.iterations()) * 4 * int64_t(4ull * kN * kN));
}

void BM_Memcpy(benchmark::State& s) {
  std::vector<uint8_t> a(kWeightBytes, 1), b(kWeightBytes);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(a.size()));
}

}  // namespace

BENCHMARK(BM_LstmStepAllOptions);
BENCHMARK(BM_LstmSequence4);
BENCHMARK(BM_Memcpy);

BENCHMARK_MAIN();
