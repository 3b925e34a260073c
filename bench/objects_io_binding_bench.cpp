// Binding an execution's tensors to a graph's inputs (static dimensions, a
// reused descriptor set and a fresh one), with a memcpy of the descriptors the
// binding copies as the anchor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "backend/objects/pexil_graph.h"
#include "backend/objects/pexil_tensor.h"

namespace {

using zelto::ZeltoTensor;
using zelto::pexil::object::PexilGraph;
using zelto::pexil::object::PexilTensor;

struct Inputs {
  explicit Inputs(size_t n) : graph("g", 0, 0) {
    prepared = {1, 8, 8, 32};
    // callerDims and users get their full size before the loop, so the pointers and references
    // taken into them stay valid. Caller shapes differ from the prepared one only in the first
    // dimension, 4 against 1.
    callerDims.assign(n, std::vector<uint32_t>{4, 8, 8, 32});
    users.resize(n);
    for (size_t i = 0; i < n; ++i) {
      ZeltoTensor d{};
      d.version = 2;
      d.id = uint32_t(i + 1);
      d.rank = 4;
      d.dimensions = prepared.data();
      owned.push_back(std::make_unique<PexilTensor>(d));
      // The graph gets raw pointers, while owned keeps the tensors alive.
      graph.inputTensors().push_back(owned.back().get());
      // With n = 4, id 1 lands in users[3] and id 4 in users[0]; with n = 1 there is nothing to
      // reverse.
      ZeltoTensor& u = users[n - 1 - i];  // matched by id, in reverse order
      u = d;
      u.dimensions = callerDims[i].data();
      // All caller tensors share this one member buffer, so their pointers hold only while this
      // Inputs stays in place.
      u.clientBufData = buffer;
      u.clientBufDataSize = sizeof buffer;
    }
  }
  PexilGraph graph;
  std::vector<uint32_t> prepared;
  std::vector<std::vector<uint32_t>> callerDims;
  std::vector<std::unique_ptr<PexilTensor>> owned;
  std::vector<ZeltoTensor> users;
  uint8_t buffer[64] = {};
};

void BM_MemcpyDescriptors(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  std::vector<ZeltoTensor> src(n), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n * sizeof(ZeltoTensor));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_BindReusedSet(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  Inputs in(n);
  in.graph.buildIoDescriptorSets(1);
  // The set is taken by reference, so each iteration binds into the same descriptors. It has to be
  // built first, because the returned pointer is dereferenced at once.
  std::vector<ZeltoTensor>& set = *in.graph.inputDescriptorSet(0);
  uint32_t multiplier = 0;
  for (auto _ : state) {
    const uint64_t r = in.graph.bindIoTensors(uint32_t(n), in.users.data(), in.graph.inputTensors(), set, multiplier);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(multiplier);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_BindFreshSet(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  Inputs in(n);
  uint32_t multiplier = 0;
  std::vector<ZeltoTensor> set;
  for (auto _ : state) {
    // clear() drops the descriptors but keeps the vector's capacity, so later iterations measure
    // filling an empty set rather than growing its storage again.
    set.clear();
    const uint64_t r = in.graph.bindIoTensors(uint32_t(n), in.users.data(), in.graph.inputTensors(), set, multiplier);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

// The argument is the tensor count n, and the rates are per tensor, so they can be compared across
// sizes.
BENCHMARK(BM_MemcpyDescriptors)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_BindReusedSet)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_BindFreshSet)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
