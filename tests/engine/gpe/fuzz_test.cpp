// Seeded mutations of GPE program blobs through the loader and the validator:
// every outcome is a status, nothing is read outside the blob (the sanitizer
// build checks), a refused blob leaves no program behind, and a blob whose
// section table names an offset past its end never loads as a program (the
// reader would otherwise take the bytes at its cursor for that section). The
// count is what catches a loader without that check at the fixed seed.
// A load or run over the time limit, or an allocation over 256 MiB, is a
// finding (fuzz_limits.h).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/gpe/gpe_format.h"
#include "tests/engine/gpe/gpe_fixture.h"
#include "tests/support/fuzz_limits.h"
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

// Read here from the header alone: whether the blob is a GPE program whose
// whole section table lies inside it and names an offset past its end.
bool names_a_section_past_its_end(std::vector<uint8_t> const& blob) {
  auto word = [&](uint64_t i) {
    uint32_t w;
    std::memcpy(&w, blob.data() + 4 * i, 4);
    return w;
  };
  const uint64_t words = blob.size() / 4;
  if (words < 5 || word(0) != kGpeBlobMagic || word(1) > kGpeMaxVersion) return false;
  const uint64_t count_at = word(1) == 2 ? 4 : 3;
  const uint64_t n = word(count_at);
  if (count_at + 1 + n > words) return false;
  for (uint64_t i = 0; i < n; ++i)
    if (word(count_at + 1 + i) > blob.size()) return true;
  return false;
}

TEST_F(GpeFuzz, MutatedProgramsLoadOrAreRefused) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x6E9E, 800);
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
    zp_test::FuzzInput input;
    const int r = gpe_deserialize_graph(env, &h, 0, blob.data(), static_cast<int32_t>(blob.size()), nullptr, 0,
                                        nullptr, 0, buffer.data());
    EXPECT_TRUE(input.within("the load")) << "seed " << plan.seed << ", iteration " << i;
    if (names_a_section_past_its_end(blob)) {
      EXPECT_FALSE(r == 0 && as_program(h)) << "seed " << plan.seed << ", iteration " << i
                                            << ": a section past the blob's end loaded";
    }
    if (r == 0 && as_program(h)) {
      ++loaded;
      ChainBuffers io(30);
      auto in = io.inputs();
      auto out = io.outputs();
      gpe_execute_novalidate(env, h, in.data(), 2, out.data(), 3);
      ASSERT_TRUE(input.within("the load and run")) << "seed " << plan.seed << ", iteration " << i;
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

// A fuzzer's finding: the sound chain with its second section offset moved
// four bytes past the blob's end. The loader refuses it; the size query,
// given the blob's end, reads nothing past it (the sanitizer build checks the
// exactly sized copy). The exported query has no end to read within: a host
// runs it only on a blob it has checked so.
TEST_F(GpeFuzz, ASectionOffsetPastTheEndIsRefusedAndTheBoundedSizeQueryStaysInside) {
  std::vector<uint8_t> blob = chain.blob;
  const uint32_t past = static_cast<uint32_t>(blob.size()) + 4;
  std::memcpy(&blob[20], &past, 4);
  ASSERT_TRUE(names_a_section_past_its_end(blob));
  OrmandNNGraph* h = nullptr;
  std::vector<uint8_t> buffer(chain.buffer_bytes + 64);
  EXPECT_NE(gpe_deserialize_graph(env, &h, 0, blob.data(), static_cast<int32_t>(blob.size()), nullptr, 0, nullptr, 0,
                                  buffer.data()),
            0);
  EXPECT_EQ(GpeRegistry::instance().size(), 0u);
  GpeBlobTools sizes(blob.data(), blob.data() + blob.size());
  uint32_t asked[2] = {7, 7};
  EXPECT_EQ(gpe_read_buffer_size(sizes, asked), 0);
  EXPECT_LE(asked[0], chain.buffer_bytes);
  EXPECT_EQ(asked[1], 0u);
}

// A fuzzer's finding: a subgraph pickle whose plain DDR pool asks for 511 MiB,
// far more than its tensors reach. The load is refused before that memory is
// asked for: no request passes the 256 MiB limit (this program's allocation
// hook counts one; the sanitizer build ends the run at one).
TEST_F(GpeFuzz, APoolOf511MiBBeyondItsTensorsIsRefusedWithoutItsMemory) {
  std::vector<uint8_t> blob = chain.blob;
  auto word = [&](size_t i) {
    uint32_t w;
    std::memcpy(&w, blob.data() + 4 * i, 4);
    return w;
  };
  // The VTCM pool record {size, alignment, class 1}, then a plain DDR one
  // {size, alignment, 0}.
  auto pow2 = [](uint32_t a) { return a != 0 && (a & (a - 1)) == 0 && a <= 65536; };
  size_t at = 0;
  for (size_t i = 0; at == 0 && i + 6 <= blob.size() / 4; ++i)
    if (word(i) != 0 && pow2(word(i + 1)) && word(i + 2) == 1 && word(i + 3) != 0 && pow2(word(i + 4)) &&
        word(i + 5) == 0)
      at = i + 3;
  ASSERT_NE(at, 0u) << "a DDR pool record";
  const uint32_t size = 511u << 20;
  std::memcpy(&blob[4 * at], &size, 4);
  std::vector<uint8_t> buffer(chain.buffer_bytes + 64);
  OrmandNNGraph* h = nullptr;
  zp_test::take_fuzz_allocations();
  zp_test::FuzzInput input;
  EXPECT_NE(gpe_deserialize_graph(env, &h, 0, blob.data(), static_cast<int32_t>(blob.size()), nullptr, 0, nullptr, 0,
                                  buffer.data()),
            0);
  EXPECT_TRUE(input.within("the load"));
  EXPECT_EQ(GpeRegistry::instance().size(), 0u);
  EXPECT_TRUE(good_request());
}

// The kept blob of that finding, byte for byte (fixtures/): refused, the
// bounded size query reads only inside its exactly sized copy, and the next
// sound program runs.
TEST_F(GpeFuzz, TheKeptBlobWithASectionPastItsEndIsRefused) {
  std::vector<uint8_t> blob;
  {
    FILE* f = std::fopen(ZP_GPE_FIXTURES "/N7-gpe-size-query-past-blob.bin", "rb");
    ASSERT_NE(f, nullptr);
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) blob.insert(blob.end(), buf, buf + n);
    std::fclose(f);
  }
  ASSERT_EQ(blob.size(), 2864u);
  ASSERT_TRUE(names_a_section_past_its_end(blob));
  std::unique_ptr<uint8_t[]> exact(new uint8_t[blob.size()]);
  std::memcpy(exact.get(), blob.data(), blob.size());
  OrmandNNGraph* h = nullptr;
  std::vector<uint8_t> buffer(chain.buffer_bytes + 64);
  zp_test::FuzzInput input;
  EXPECT_NE(gpe_deserialize_graph(env, &h, 0, exact.get(), static_cast<int32_t>(blob.size()), nullptr, 0, nullptr, 0,
                                  buffer.data()),
            0);
  EXPECT_EQ(GpeRegistry::instance().size(), 0u);
  GpeBlobTools sizes(exact.get(), exact.get() + blob.size());
  uint32_t asked[2] = {7, 7};
  gpe_read_buffer_size(sizes, asked);
  EXPECT_TRUE(input.within("the load and the size query"));
  EXPECT_TRUE(good_request());
}

}  // namespace
}  // namespace fuzz_test
}  // namespace gpe_test
