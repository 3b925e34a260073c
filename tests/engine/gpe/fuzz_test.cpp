// Seeded mutations of GPE program blobs through the loader and the validator:
// every outcome is a status, nothing is read outside the blob (the sanitizer
// build checks), and a refused blob leaves no program behind.
#include <algorithm>
#include <cstdio>

#include "engine/gpe/gpe_format.h"
#include "tests/engine/gpe/gpe_fixture.h"
#include "tests/support/graph_fuzz.h"

namespace gpe_test {
namespace fuzz_test {
namespace {

using namespace trisk::gpe;

class GpeFuzz : public GpeTest {
 protected:
  testing::AssertionResult good_request() {
    OrmandNNGraph* h = nullptr;
    if (load(chain.blob, &h) != 0 || !as_program(h)) return testing::AssertionFailure() << "the sound program was refused";
    ChainBuffers io(chain.tensor_bytes / 4);
    auto in = io.inputs();
    auto out = io.outputs();
    const int r = gpe_execute_novalidate(env, h, in.data(), 2, out.data(), 3);
    const int d = gpe_delete(env, h);
    if (r != 0 || d != 0 || !io.right())
      return testing::AssertionFailure() << "the sound program answered " << r << " and " << d;
    return testing::AssertionSuccess();
  }
  const zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
};

TEST_F(GpeFuzz, MutatedProgramsLoadOrAreRefused) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x6E9E, 300);
  std::printf("GpeFuzz seed %u, %llu iterations\n", plan.seed, static_cast<unsigned long long>(plan.iterations));
  // The header part's words are the fields: counts, offsets, lengths, ids, indices.
  std::vector<size_t> fields;
  for (size_t w = 0; w < zp_test::gpe_header_part_bytes(chain.spec) / 4; ++w) fields.push_back(w);
  std::mt19937 rng(plan.seed);
  unsigned loaded = 0;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    const std::vector<uint8_t> blob = zp_test::mutate_graph(chain.blob, fields, rng);
    // The intermediate buffer as a host sizes it, from the size query (read
    // within the blob here), in an allocation of exactly that size: a program
    // that places its intermediates past it is caught by the sanitizer build.
    GpeBlobTools sizes(blob.data(), blob.data() + blob.size());
    uint32_t asked[2] = {0, 0};
    gpe_read_buffer_size(sizes, asked);
    if (asked[1] != 0 || asked[0] > (1u << 24)) continue;  // more than a host here would give
    std::vector<uint8_t> buffer(std::max<uint32_t>(asked[0], 1));
    OrmandNNGraph* h = nullptr;
    const int r = gpe_deserialize_graph(env, &h, 0, blob.data(), static_cast<int32_t>(blob.size()), nullptr, 0,
                                        nullptr, 0, buffer.data());
    if (r == 0 && as_program(h)) {
      ++loaded;
      ChainBuffers io(30);
      auto in = io.inputs();
      auto out = io.outputs();
      gpe_execute_novalidate(env, h, in.data(), 2, out.data(), 3);
      EXPECT_EQ(gpe_delete(env, h), 0) << "iteration " << i;
    } else if (r == 0 && h) {
      ormand_nn_delete(env, h);  // read as a plain graph
    }
    ASSERT_EQ(GpeRegistry::instance().size(), 0u) << "iteration " << i;
    gpe_validate_pickle(env, nullptr, blob.data(), static_cast<int32_t>(blob.size()));
    ASSERT_EQ(GpeRegistry::instance().size(), 0u) << "iteration " << i;
    // The next sound program loads, runs in chain order and goes.
    ASSERT_TRUE(good_request()) << "seed " << plan.seed << ", iteration " << i;
  }
  std::printf("GpeFuzz: %u of the mutated programs loaded\n", loaded);
}

}  // namespace
}  // namespace fuzz_test
}  // namespace gpe_test
