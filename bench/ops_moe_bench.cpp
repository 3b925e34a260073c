// The MoE token gather and the two-expert scatter beside memcpy of the bytes
// they move: read the ratio of each rate to the copy's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"
#include "ops/moe/moe_scatter.h"
#include "ops/moe/moe_token_map.h"

namespace {

using CH = QUint16CroutonTensor;
// 16 x 32 positions make 512 tokens of 256 16-bit values, 262,144 bytes in all. The gather moves
// half of them and the scatter writes all of them, each driven by the token lists from
// half_the_tokens().
constexpr uint32_t kH = 16, kW = 32, kD = 256, kTokens = kH * kW;

struct Tensors : zp_bench::Tensors {
  Tensors() : zp_bench::Tensors(3, 7) {}
};

// Sizes the tensor from the vector, so the list length the op sees is exactly the number of words
// passed.
Int32Tensor& words(Tensors& ts, std::vector<int32_t> const& v) {
  auto& t = ts.make<Int32Tensor>({1, 1, 1, static_cast<uint32_t>(v.size())}, 0);
  std::memcpy(t.raw_data(), v.data(), 4 * v.size());
  return t;
}
PlainFloatTensor& scalar(Tensors& ts, float v) {
  auto& t = ts.make<PlainFloatTensor>({1, 1, 1, 1}, 0);
  std::memcpy(t.raw_data(), &v, 4);
  return t;
}
// Every other token, slot 0, behind a header.
std::vector<int32_t> half_the_tokens(uint32_t e) {
  // The header packs e + 1 above bit 16 and the token count below it, then inverts all bits, which
  // makes it negative while the token words are not. For e = 0 it is ~0x10100 = -65793. The count
  // of 256 holds for e = 0 (even tokens) and e = 1 (odd tokens); from e = 2 the loop would push
  // fewer.
  std::vector<int32_t> r = {static_cast<int32_t>(~((e + 1) << 16 | kTokens / 2))};
  for (uint32_t t = e; t < kTokens; t += 2) r.push_back(static_cast<int32_t>(t));
  return r;
}

void BM_Gather(benchmark::State& s) {
  Tensors ts;
  auto& in = ts.make<CH>({1, kH, kW, kD}, 5);
  // 8 x 32 positions hold exactly the 256 gathered tokens.
  auto& out = ts.make<CH>({1, 8, 4 * (kTokens / 2 / 32), kD}, 0);
  auto& row = words(ts, half_the_tokens(0));
  auto& e = scalar(ts, 0);
  auto& c = scalar(ts, 1);
  for (auto _ : s) {
    benchmark::DoNotOptimize(moe_gather_tokens_v2_crouton_qu16(out, in, row, e, c, trisk::OsS(1)));
    benchmark::ClobberMemory();
  }
  // Only the gathered half is counted: 256 tokens x 256 values x 2 bytes = 131,072.
  s.SetBytesProcessed(int64_t(s.iterations()) * kTokens / 2 * kD * 2);
}

void BM_ScatterTop(benchmark::State& s) {
  Tensors ts;
  auto& res = ts.make<CH>({1, kH, kW, kD}, 0);
  auto& w = ts.make<QuantUint8Tensor>({1, 1, kTokens, 2}, 9);
  std::vector<int32_t> lay(kTokens);
  // Four consecutive tokens share a layout word: tokens 0 to 3 get 0, and token 511 gets 127.
  for (uint32_t t = 0; t < kTokens; ++t) lay[t] = static_cast<int32_t>(t >> 2);
  auto& layout = words(ts, lay);
  auto& d0 = ts.make<CH>({1, 8, 4 * (kTokens / 2 / 32), kD}, 1);
  auto& d1 = ts.make<CH>({1, 8, 4 * (kTokens / 2 / 32), kD}, 2);
  // The even and odd lists are disjoint and together cover all 512 tokens, so each token comes
  // from exactly one of the two experts.
  auto& r0 = words(ts, half_the_tokens(0));
  auto& r1 = words(ts, half_the_tokens(1));
  auto& c = scalar(ts, 1);
  auto& arena = ts.make<Int32Tensor>({1, 1, 1, 32 * 2 * kTokens / 4}, 0);
  for (auto _ : s) {
    benchmark::DoNotOptimize(
        moe_scatter_all_top_impl(res, arena, w, layout, d0, r0, c, d1, r1, c, trisk::OsS(1)));
    benchmark::ClobberMemory();
  }
  // Every token of the result is counted, 262,144 bytes, the same amount BM_Memcpy copies.
  s.SetBytesProcessed(int64_t(s.iterations()) * kTokens * kD * 2);
}

// The anchor: a copy of the bytes moved.
void BM_Memcpy(benchmark::State& s) {
  std::vector<uint8_t> a(kTokens * kD * 2, 3), b(a.size());
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * a.size());
}

BENCHMARK(BM_Gather);
BENCHMARK(BM_ScatterTop);
BENCHMARK(BM_Memcpy);

}  // namespace

BENCHMARK_MAIN();
