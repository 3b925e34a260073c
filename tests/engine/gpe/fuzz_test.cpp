// Seeded mutations of GPE program blobs through the loader and the validator:
// every outcome is a status, nothing is read outside the blob (the sanitizer
// build checks), and a refused blob leaves no program behind.
#include <cstdio>

#include "tests/engine/gpe/gpe_fixture.h"
#include "tests/support/graph_fuzz.h"

namespace gpe_test {
namespace {

using namespace trisk::gpe;

class GpeFuzz : public GpeTest {};

TEST_F(GpeFuzz, MutatedProgramsLoadOrAreRefused) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x6E9E, 300);
  std::printf("GpeFuzz seed %u, %llu iterations\n", plan.seed, static_cast<unsigned long long>(plan.iterations));
  const zp_test::GpeChainSample chain = zp_test::gpe_chain_sample();
  // The header part's words are the fields: counts, offsets, lengths, ids, indices.
  std::vector<size_t> fields;
  for (size_t w = 0; w < zp_test::gpe_header_part_bytes(chain.spec) / 4; ++w) fields.push_back(w);
  std::mt19937 rng(plan.seed);
  unsigned loaded = 0;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    const std::vector<uint8_t> blob = zp_test::mutate_graph(chain.blob, fields, rng);
    OrmandNNGraph* h = nullptr;
    const int r = load(blob, &h);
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
  }
  std::printf("GpeFuzz: %u of the mutated programs loaded\n", loaded);
}

}  // namespace
}  // namespace gpe_test
