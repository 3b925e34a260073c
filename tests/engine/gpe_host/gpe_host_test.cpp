// A GPE program of three subgraphs loaded, run and deleted through the
// library's exported symbols only, as the backend's callers do.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpe_interface.h"
#include "tests/engine/api_host/skel_api.h"
#include "tests/support/gpe_writer.h"
#include "tests/support/sample_graph.h"

namespace gpe_host_test {
namespace {

using zp_host::SkelApi;

// Runs whole programs through function pointers looked up in the library, with no link-time use of
// the gpe_* symbols. The list macro declares the pointers and then resolves them, and
// GpeApi::get() does this once for the process. HostProgram opens an environment per test and owns
// the intermediate buffer that load hands to the deserializer. One test follows a program from
// load through two runs to a second delete; the other covers plain graphs and a blob whose chain
// has a cycle.
#define ZP_GPE_FUNCTIONS(X)                                                                                      \
  X(gpe_deserialize_graph) X(gpe_execute_novalidate) X(gpe_delete) X(gpe_get_id_from_graph) X(gpe_validate_pickle) \
  X(gpe_get_op_info_size) X(gpe_get_op_info) X(gpe_get_run_info_size) X(gpe_set_retention_mode)                  \
  X(gpe_cached_release_explicit)

struct GpeApi {
#define ZP_GPE_MEMBER(name) decltype(&::name) name = nullptr;
  ZP_GPE_FUNCTIONS(ZP_GPE_MEMBER)
#undef ZP_GPE_MEMBER
  std::vector<std::string> missing;
  static GpeApi& get() {
    // A function-local static is initialised once, so all tests share one table and the symbols
    // are not looked up again.
    static GpeApi api = [] {
      GpeApi a;
      void* lib = SkelApi::get().lib;
      // Returns with null pointers and an empty missing list, so an empty list alone does not mean
      // that the functions are there. SetUp therefore tests api.lib first.
      if (!lib) return a;
#define ZP_GPE_RESOLVE(name)                                          \
  a.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
  if (!a.name) a.missing.push_back(#name);
      ZP_GPE_FUNCTIONS(ZP_GPE_RESOLVE)
#undef ZP_GPE_RESOLVE
      return a;
    }();
    return api;
  }
};

constexpr unsigned kElems = 30;

ormand_nn_tensordef record(void* p, uint32_t len, uint32_t rank) {
  ormand_nn_tensordef t{};
  t.data = p;
  t.dataLen = len;
  t.rank = rank;
  return t;
}

class HostProgram : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api.lib && api.missing.empty()) << dlerror();
    ASSERT_TRUE(gpe.missing.empty()) << gpe.missing.front();
    ASSERT_EQ(api.ormand_nn_open("&ormnn_workers=0", &env), 0);
    chain = zp_test::gpe_chain_sample();
    // Sized from the sample's own figure. As a fixture member it outlives the local handles of a
    // test, which a buffer local to load() would not.
    intermediate.assign(chain.buffer_bytes, 0);
  }
  void TearDown() override { api.ormand_nn_close(env); }
  int load(std::vector<uint8_t> const& blob, OrmandNNGraph** out) {
    return gpe.gpe_deserialize_graph(env, out, 0, blob.data(), static_cast<int32_t>(blob.size()), nullptr, 0, nullptr,
                                     0, intermediate.data());
  }

  SkelApi& api = SkelApi::get();
  GpeApi& gpe = GpeApi::get();
  uint64_t env = 0;
  zp_test::GpeChainSample chain;
  std::vector<uint8_t> intermediate;
};

TEST_F(HostProgram, RunsTheChainInOrderTwiceAndDeletesIt) {
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(chain.blob, &h), 0);
  uint32_t tag = 0;
  // Copies the first four bytes of the handle instead of casting, which avoids reading the object
  // through an unrelated type.
  std::memcpy(&tag, h, 4);
  EXPECT_EQ(tag, 0x47504550u) << "a program handle";
  // The second pass uses other inputs on the same handle, so results left over from the first run
  // would not match.
  for (float seed : {1.0f, 3.5f}) {
    // The outputs get four extra elements, and everything starts at -3, so both a missing write
    // and a write past element 29 can be seen.
    std::vector<float> a(kElems), b(kElems), o0(kElems + 4, -3.0f), o1(kElems + 4, -3.0f), o2(kElems + 4, -3.0f);
    for (unsigned i = 0; i < kElems; ++i) {
      a[i] = seed - 0.5f * static_cast<float>(i);
      b[i] = 0.25f * static_cast<float>(i) + seed;
    }
    std::vector<ormand_nn_tensordef> in = {record(a.data(), 4 * kElems, 4), record(b.data(), 4 * kElems, 4)};
    std::vector<ormand_nn_tensordef> out = {record(o0.data(), 4 * kElems, 4), record(o1.data(), 4 * kElems, 4),
                                            record(o2.data(), 4 * kElems, 4)};
    ASSERT_EQ(gpe.gpe_execute_novalidate(env, h, in.data(), 2, out.data(), 3), 0);
    // The composed result holds only when the subgraphs ran first, second, third.
    for (unsigned i = 0; i < kElems; ++i) {
      // The expected values are worked out with the same float steps and compared without
      // tolerance. For seed 1 and i = 1: a = 0.5, b = 1.25, i0 = 1.75, i1 = 0.625, r0 = 2.375 and
      // i2 = 1.09375, so o0 = 2.375, o1 = 3.46875 and o2 = 2.59765625.
      const float i0 = a[i] + b[i], i1 = a[i] * b[i], r0 = i0 + i1, i2 = i0 * i1;
      ASSERT_EQ(o0[i], r0) << i;
      ASSERT_EQ(o1[i], r0 + i2) << i;
      ASSERT_EQ(o2[i], r0 * i2) << i;
    }
    EXPECT_EQ(o2[kElems], -3.0f) << "nothing past the tensor";
    // The run fills in the length in bytes, 4 * 30 = 120, not the element count.
    for (auto const& o : out) EXPECT_EQ(o.data_valid_len, 4 * kElems);
  }
  uint32_t ops = 0, runs = 0, yields = 0;
  EXPECT_EQ(gpe.gpe_get_op_info_size(env, h, &ops), 0);
  EXPECT_GT(ops, 3u);
  std::vector<uint8_t> items(24 * ops);
  EXPECT_EQ(gpe.gpe_get_op_info(env, h, items.data(), ops), 0);
  EXPECT_EQ(gpe.gpe_get_run_info_size(env, h, &runs, &yields), 0);
  EXPECT_GE(runs, 2u);
  EXPECT_EQ(gpe.gpe_set_retention_mode(env, h, 1), 0);
  EXPECT_EQ(gpe.gpe_cached_release_explicit(env, h), 0);
  uint32_t id = 0;
  EXPECT_EQ(gpe.gpe_get_id_from_graph(env, &id, h), 0);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(gpe.gpe_delete(env, h), 0);
  // The pointer's old memory must not be read to decide this, since the program is gone.
  EXPECT_EQ(gpe.gpe_delete(env, h), -1) << "a deleted program is no handle at all any more";
}

TEST_F(HostProgram, PlainGraphsFallThroughAndBadBlobsAreRefused) {
  zp_test::SampleGraph sample;
  sample.dims = {2, 3, 5};
  const std::vector<uint8_t> plain = zp_test::write_sample_graph(sample);
  OrmandNNGraph* g = nullptr;
  ASSERT_EQ(load(plain, &g), 0);
  uint32_t a = 0, b = 0;
  EXPECT_EQ(gpe.gpe_get_id_from_graph(env, &a, g), 0);
  EXPECT_EQ(api.ormand_nn_get_id_from_graph(env, &b, g), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(gpe.gpe_delete(env, g), 0);
  zp_test::GpeBlobSpec spec = chain.spec;
  // Changes one link in a copy of the good spec, so the cycle is what sets this blob apart from
  // the chain that loads in the other test.
  spec.sections[0].nodes[0].next_id = 20;  // 30 -> 20 -> 30
  const std::vector<uint8_t> cyclic = zp_test::write_gpe_blob(spec);
  OrmandNNGraph* none = nullptr;
  EXPECT_NE(load(cyclic, &none), 0);
  // The validator has to refuse the same bytes without building a graph; the null argument stands
  // in the place of a graph handle.
  EXPECT_NE(gpe.gpe_validate_pickle(env, nullptr, cyclic.data(), static_cast<int32_t>(cyclic.size())), 0);
}

}  // namespace
}  // namespace gpe_host_test

#undef ZP_GPE_FUNCTIONS
