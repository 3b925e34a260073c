// The kernel-facing interface besides DMA: coded addresses, options and the
// input, output and persistent state selectors.
#include "engine/graph/runlists/runtime_graph2.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/graph/graph.h"
#include "engine/tensor/shape_tensor.h"
#include "tests/engine/graph/runlist_fixtures.h"
#include "tests/support/log_capture.h"

namespace runtime_graph2_test {
namespace {

using runlist_test::StateTensor;

void const* coded(uint32_t w) { return reinterpret_cast<void const*>(static_cast<uintptr_t>(w)); }

class Rg2Test : public ::testing::Test {
 protected:
  ~Rg2Test() override {
    g->outputs.clear();
    g->inputs.clear();
  }
  Tensor* add(std::vector<trisk::uptr_DWD<Tensor>>& v) {
    tensors.push_back(std::make_unique<StateTensor>());
    v.push_back(trisk::crate_owned<Tensor>(tensors.back().get()));
    return tensors.back().get();
  }
  TensorShape<4> sel(unsigned kind, unsigned k) {
    OutputDef d{};
    d.rank = 4;
    d.max_sizes[0] = 1;
    d.max_sizes[1] = 1;
    d.max_sizes[2] = kind;
    d.max_sizes[3] = k;
    return TensorShape<4>(nullptr, d, *g);
  }

  std::unique_ptr<Graph> g = std::make_unique<Graph>(9);
  std::vector<std::unique_ptr<StateTensor>> tensors;
};

TEST_F(Rg2Test, FarAddressesDecodeByTheirToken) {
  far_address_translator_t& t = g->far_address_table;
  const uint32_t tok = t.add_mapping(0x12'3456'0000ull);
  ASSERT_EQ(tok, 17u);
  t.top_tab[0].flags = 0x2;  // a compressed region
  ASSERT_TRUE(t.create_io_tensor_table(4));
  const uint32_t io = t.io_table_token();
  const uint16_t k = t.find_io_tensor_entry(0x9'0000'1000ull, 256);
  ASSERT_EQ(k, 0);

  struct Case {
    const char* what;
    uint32_t word;
    uint64_t address;
    uint32_t flags;
  } cases[] = {
      {"a 16-byte aligned pointer is itself", 0x4000'1230, 0x4000'1230, 0},
      {"a tag up to 16 clears the low byte", 0x4000'1203, 0x4000'1200, 3},
      {"a far token adds the region's base", 0x0001'2300 | tok, 0x12'3456'0000ull + 0x0001'2300, 0x2},
      {"an unused token gives 0", 0x0000'0100 | 40, 0, 0},
      {"tag 145 is beyond the table", 0x0000'0100 | 145, 0, 0},
      {"tag 255 too", 0x0000'01FF, 0, 0},
      {"an I/O index names its range", uint32_t{k} << 16 | io, 0x9'0000'1000ull, 4},
      {"an I/O index beyond the table gives 0", 4u << 16 | io, 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = runtime_graph2::decode_farvm_addr(g.get(), coded(c.word));
    EXPECT_EQ(r.address, c.address);
    EXPECT_EQ(r.flags, c.flags);
  }
  // I/O tensor addresses are decoded only when the graph codes them.
  const uint32_t w = uint32_t{k} << 16 | io;
  EXPECT_EQ(runtime_graph2::decode_farvm_io_tensor_addr(g.get(), coded(w)).address, w);
  EXPECT_EQ(runtime_graph2::decode_farvm_io_tensor_addr(g.get(), coded(w)).flags, 0u);
  g->farvm_io_tensor_addrs = true;
  EXPECT_EQ(runtime_graph2::decode_farvm_io_tensor_addr(g.get(), coded(w)).address, 0x9'0000'1000ull);
}

TEST_F(Rg2Test, DynamicAddressesComeFromTheSwitchableTable) {
  switchable_address_translator_t& s = g->switchable_tensor_table;
  ASSERT_TRUE(s.init_bundle_table(2, 3));
  s.table[1] = {0, 0x2, 1, 5};  // slot 1: bundle index 5
  *s.cell(1, 2, 5) = 0x77'0000'0000ull;
  auto r = runtime_graph2::decode_dynamic_addr(g.get(), coded(0x400 | 18), 1, 2);
  EXPECT_EQ(r.address, 0x77'0000'0400ull);
  EXPECT_EQ(r.flags, 0x2u);
  EXPECT_EQ(runtime_graph2::decode_dynamic_addr(g.get(), coded(0x400 | 18), 2, 0).address, 0u) << "row outside";
  EXPECT_EQ(runtime_graph2::decode_dynamic_addr(g.get(), coded(0x400 | 5), 0, 0).address, 0u) << "not a token";
  auto empty = runtime_graph2::decode_dynamic_addr(g.get(), coded(0x400 | 18), 0, 2);
  EXPECT_EQ(empty.address, 0u) << "a cell without a base is no address";
  EXPECT_EQ(empty.flags, 0u);
}

TEST_F(Rg2Test, OptionsAndBypassFlags) {
  EXPECT_FALSE(runtime_graph2::get_option_slc_alloc_all_weights(g.get()));
  EXPECT_FALSE(runtime_graph2::get_option_io_dma_only(g.get()));
  ASSERT_EQ(g->options.set_option("slc_alloc_all_weights", "1"), 0);
  ASSERT_EQ(g->options.set_option("io_dma_only", "1"), 0);
  EXPECT_TRUE(runtime_graph2::get_option_slc_alloc_all_weights(g.get()));
  EXPECT_TRUE(runtime_graph2::get_option_io_dma_only(g.get()));
  g->io_dma_bypass[0] = 1;
  EXPECT_TRUE(runtime_graph2::graph_input_dma_uses_bypass(g.get()));
  EXPECT_FALSE(runtime_graph2::graph_output_dma_uses_bypass(g.get()));
  int x;
  EXPECT_FALSE(runtime_graph2::can_skip_copy_to_tcm_at(g.get(), &x)) << "no cached weights";
}

TEST_F(Rg2Test, SelectorsPickInputsOutputsAndPersistentState) {
  Tensor* in0 = add(g->inputs);
  Tensor* in1 = add(g->inputs);
  Tensor* out0 = add(g->outputs);
  add(g->outputs);  // persistent state 0
  add(g->outputs);  // persistent state 1
  Tensor* ps2 = add(g->outputs);
  g->persistent_state_count = 3;

  EXPECT_EQ(runtime_graph2::input_select(g.get(), sel(0, 0)), in0);
  EXPECT_EQ(runtime_graph2::input_select(g.get(), sel(0, 1)), in1);
  EXPECT_EQ(runtime_graph2::output_select(g.get(), sel(0, 0)), out0);
  EXPECT_EQ(runtime_graph2::input_select(g.get(), sel(1, 2)), ps2) << "persistent state 2 with only two inputs";
  EXPECT_EQ(runtime_graph2::output_select(g.get(), sel(1, 2)), ps2);

  EXPECT_EQ(runtime_graph2::output_select(g.get(), sel(7, 3)), ps2)
      << "an output index reaches the trailing persistent state tensors";

  zp_test::LogCapture cap(0);
  EXPECT_EQ(runtime_graph2::input_select(g.get(), sel(0, 2)), nullptr);
  EXPECT_TRUE(cap.contains("graph.h:1461::ERROR:Graph does not have 3 inputs\n"));
  EXPECT_EQ(runtime_graph2::output_select(g.get(), sel(0, 4)), nullptr);
  EXPECT_TRUE(cap.contains("graph.h:1477::ERROR:Graph does not have 5 outputs\n"));
  EXPECT_EQ(runtime_graph2::input_select(g.get(), sel(1, 3)), nullptr);
  EXPECT_TRUE(cap.contains("graph.cc:2796::ERROR:Bad index 3 for graph persistent state tensor\n"));
  EXPECT_EQ(runtime_graph2::output_select(g.get(), sel(1, 0xFFFFFFFF)), nullptr);
  EXPECT_TRUE(cap.contains("graph.cc:2796::ERROR:Bad index -1 for graph persistent state tensor\n"));
}

}  // namespace
}  // namespace runtime_graph2_test
