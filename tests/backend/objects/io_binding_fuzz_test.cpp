// Caller tensors of any rank, dimensions, flags and buffers against graphs of
// any shape: the binding answers one of its codes and reads no caller array
// beyond its rank (the AddressSanitizer build checks every byte).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "backend/objects/pexil_graph.h"
#include "backend/objects/pexil_tensor.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/ormand_log_capture.h"

namespace io_binding_fuzz_test {
namespace {

using zelto::ZeltoTensor;
using zelto::pexil::object::PexilGraph;
using zelto::pexil::object::PexilTensor;

// Half of the results are small dimensions from 1 to 8, which can match and bind; the rest are
// boundary values or any 32-bit number, which probe overflow and refusal.
uint32_t pick(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0: return uint32_t(zp_test::kBoundaryValues[rng() % std::size(zp_test::kBoundaryValues)]);
    case 1: return rng();
    default: return 1 + rng() % 8;
  }
}

// Exactly `n` elements on the heap, so that a read past them is caught.
template <class T>
std::unique_ptr<T[]> array(size_t n, std::mt19937& rng, T (*value)(std::mt19937&)) {
  // Rank 0 gives a null pointer, as a 0-D caller tensor has.
  if (n == 0) return nullptr;
  std::unique_ptr<T[]> a(new T[n]);
  for (size_t i = 0; i < n; ++i) a[i] = value(rng);
  return a;
}
// The value 2 is included because a flag byte may be nonzero without being 1.
uint8_t flag(std::mt19937& rng) { return uint8_t(rng() % 3); }

TEST(BindingFuzz, AnyCallerTensors) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(3701, 4000);
  std::mt19937 rng(plan.seed);
  zp_test::OrmandLogCapture log(0);
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the binding", it);
    PexilGraph graph("g", 0, 0);
    // Settings 11 and 12 turn on dynamic inputs and outputs, and 16 the Kompra rule on memory
    // kinds; each is on in about a quarter of the iterations.
    graph.settings().set<bool>(11, rng() % 4 == 0, OVERRIDE);
    graph.settings().set<bool>(12, rng() % 4 == 0, OVERRIDE);
    graph.settings().set<unsigned long>(16, rng() % 4 == 0 ? 1 : 0, OVERRIDE);
    const uint32_t n = rng() % 4;
    std::vector<std::unique_ptr<PexilTensor>> owned;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t rank = rng() % 5;
      std::vector<uint32_t> dims(rank);
      for (uint32_t& d : dims) d = pick(rng);
      ZeltoTensor d{};
      // One tensor in eight gets version 3, which the binding refuses.
      d.version = rng() % 8 == 0 ? 3 : 1 + rng() % 2;
      d.id = i + 1;
      d.type = rng() % 6;
      d.rank = rank;
      // dims ends with this pass of the loop, so the tensor has to copy the list while it is being
      // constructed.
      d.dimensions = dims.empty() ? nullptr : dims.data();
      owned.push_back(std::make_unique<PexilTensor>(d));
      graph.inputTensors().push_back(owned.back().get());
    }
    graph.buildIoDescriptorSets(1 + rng() % 2);

    std::vector<std::unique_ptr<uint32_t[]>> userDims;
    std::vector<std::unique_ptr<uint8_t[]>> userFlags;
    std::vector<ZeltoTensor> users(n);
    // Left unfilled and shared by all caller tensors: its address is only passed along. The stated
    // size is random and often above 8, so a binding that read the bytes would run off the end.
    uint8_t payload[8];
    for (uint32_t i = 0; i < n; ++i) {
      ZeltoTensor& u = users[i];
      u.version = 1 + rng() % 2;
      // Ids may repeat or name no graph tensor. The modulo is sound because this loop runs only
      // when n is at least 1.
      u.id = rng() % 5 == 0 ? pick(rng) : 1 + rng() % n;
      u.type = rng() % 7;
      u.rank = rng() % 6;
      // One in six has no dimension list whatever its rank, so rank alone doesn't promise a
      // readable array.
      userDims.push_back(rng() % 6 == 0 ? nullptr : array<uint32_t>(u.rank, rng, pick));
      u.dimensions = userDims.back().get();
      userFlags.push_back(rng() % 2 ? array<uint8_t>(u.rank, rng, flag) : nullptr);
      u.isDynamicDimensions = userFlags.back().get();
      u.memType = rng() % 3;
      u.clientBufData = rng() % 5 == 0 ? nullptr : payload;
      u.clientBufDataSize = pick(rng);
    }
    std::vector<ZeltoTensor> fresh;
    // The same callers are bound twice: into an empty set the binding must fill, then into the
    // graph's prepared one.
    std::vector<ZeltoTensor>* sets[] = {&fresh, graph.inputDescriptorSet(0)};
    for (std::vector<ZeltoTensor>* set : sets) {
      uint32_t multiplier = 0;
      const uint64_t r = graph.bindIoTensors(n, users.data(), graph.inputTensors(), *set, multiplier);
      ASSERT_TRUE(r == 0 || r == 1000 || r == 6004) << "seed " << plan.seed << " iteration " << it << ": " << r;
      // With no tensors there is no batch to take a multiple from, so the multiplier is checked
      // only for n above 0.
      if (r == 0 && n != 0) {
        EXPECT_GE(multiplier, 1u) << "seed " << plan.seed << " iteration " << it;
        ASSERT_EQ(set->size(), n);
      }
    }
  }
}

}  // namespace
}  // namespace io_binding_fuzz_test
