#pragma once
// The random shapes, records and tensors of the resize fuzzers: record words
// from boundary values (0, 1, 2^31, 2^32 - 1, 2^62 over a word pair), fixed
// factors or random, inputs with random bytes, flat outputs with a tail to
// check.
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/graph_fuzz.h"

namespace ops_int_test {

struct ResizeRecordFuzz {
  // Record values near the fixed factors of the bodies under test, and the
  // bound of the small words 6 to 9.
  ResizeRecordFuzz(std::vector<int64_t> fixed_values, uint32_t word_limit)
      : fixed(std::move(fixed_values)), limit(word_limit) {}
  std::vector<int64_t> fixed;
  uint32_t limit;
  std::mt19937 rng;
  std::unique_ptr<Tensors> ts = std::make_unique<Tensors>();
  unsigned last = 0;
  std::vector<std::pair<uint8_t const*, unsigned>> tails;

  template <class V, size_t N>
  V pick(V const (&v)[N]) {
    return v[rng() % N];
  }
  uint32_t size() {
    static const uint32_t s[] = {0, 1, 2, 3, 5, 8, 9, 17, 33};
    return pick(s);
  }
  // A 64-bit record value: a boundary value, a fixed factor or offset, or random.
  int64_t value() {
    switch (rng() % 4) {
      case 0: return int64_t(pick(zp_test::kBoundaryValues));
      case 1: return -int64_t(pick(zp_test::kBoundaryValues) & 0x7FFFFFFFFFFFFFFFull);
      case 2: return fixed[rng() % fixed.size()];
      default: return int64_t(uint64_t(rng()) << 32 | rng());
    }
  }
  Int32Tensor& record(uint32_t out, unsigned words = 10) {
    auto& t = ts->make<Int32Tensor>({1, 1, 1, rng() % 8 == 0 ? 1 + rng() % 9 : words});
    const uint32_t n = t.dim(3);
    std::vector<int32_t> w(10);
    w[1] = int32_t(rng() % 16 == 0 ? uint32_t(pick(zp_test::kBoundaryValues)) : out);
    const uint64_t s = uint64_t(value()), o = uint64_t(value());
    w[2] = int32_t(uint32_t(s)), w[3] = int32_t(uint32_t(s >> 32));
    w[4] = int32_t(uint32_t(o)), w[5] = int32_t(uint32_t(o >> 32));
    for (unsigned i = 6; i < 10; ++i) w[i] = int32_t(rng() % 2 ? rng() % limit : uint32_t(pick(zp_test::kBoundaryValues)));
    std::memcpy(t.raw_data(), w.data(), 4 * std::min(n, 10u));
    return t;
  }
  template <class T>
  T& input(std::vector<uint32_t> d) {
    static const float steps[] = {1.0f, 0.5f, 1.004f, 0.0f, 3e7f};
    static const int32_t offsets[] = {0, 1, 128, 65535};
    T& t = ts->make<T>(d, pick(offsets), pick(steps));
    if constexpr (T::layout::is_indirect) {
      for (unsigned i = 0; i < t.blocktab_len(); ++i) {
        auto* p = static_cast<uint8_t*>(*t.blocktab_at(i));
        for (unsigned k = 0; k < 2048; ++k) p[k] = uint8_t(rng());
      }
    } else {
      auto* p = static_cast<uint8_t*>(t.raw_data());
      for (unsigned k = 0; k < t.total_storage_bytes(); ++k) p[k] = uint8_t(rng());
    }
    return t;
  }
  template <class T>
  T& output(std::vector<uint32_t> d) {
    T& t = ts->make<T>(d, 0, 1.0f);
    if constexpr (!T::layout::is_indirect) tails.push_back({after_storage(t), 256});
    return t;
  }
};

}  // namespace ops_int_test
