// The program model: tensordefs gathered from the IGT table and the
// placement of intermediate tensors in the caller's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/gpe/gpe_format.h"
#include "tests/support/gpe_writer.h"
#include "tests/support/ormand_log_capture.h"

namespace model_test {
namespace {

using namespace trisk::gpe;
using zp_test::OrmandLogCapture;

// Exercises the in-memory program without running a graph. Gathering copies table records into a
// node and sorts them by the user map, and set_buffer_ptr then turns the offsets held in the data
// words of intermediate records into addresses. The records carry small integers as pointers, so a
// test can compare exact numbers before and after. The placement tests skip gathering and fill a
// node by hand, with kNoUser in its maps marking a record as intermediate. Placement has state:
// applied_base keeps the buffer of the last success, and a later call starts from it.
std::vector<std::unique_ptr<ormand_nn_tensordef>> table(std::vector<uint32_t> const& data_offsets) {
  std::vector<std::unique_ptr<ormand_nn_tensordef>> t;
  for (uint32_t d : data_offsets) {
    auto r = std::make_unique<ormand_nn_tensordef>();
    r->data = reinterpret_cast<void*>(static_cast<uintptr_t>(d));
    r->dataLen = 16;
    t.push_back(std::move(r));
  }
  return t;
}

TEST(GpeModel, GatheringSortsInputsIntoUserInputsLinksAndIntermediates) {
  auto igt = table({0, 0, 0});
  // The key is a table index. Record 0 is user input 3, record 1 is user output 0, and record 2
  // has no entry, which makes it intermediate on both the input and the output side.
  UserMap users = {{0, {true, 3}}, {1, {false, 0}}};
  CFG::BasicNode n(4, kNoNextId);
  n.input_igt = {0, 1, 2};
  n.output_igt = {0, 1, 2};
  OrmandLogCapture log;
  ASSERT_EQ(gatherTensordefs(n, igt, users), 0);
  EXPECT_EQ(n.input_map, (std::vector<uint32_t>{3, kNoUser, kNoUser}));
  // Input 1 names a record that is a user output, so it gets no user input index; the link pairs
  // that input with user output 0 instead.
  EXPECT_EQ(n.output_links, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}}));
  EXPECT_EQ(n.output_map, (std::vector<uint32_t>{kNoUser, 0, kNoUser})) << "an output of kind 1 is intermediate";
  // Only the input without any user entry is logged. Input 1 also maps to kNoUser but has a link,
  // so it adds no line.
  EXPECT_EQ(log.count("input_tdefs["), 1u);
  EXPECT_TRUE(log.contains("input_tdefs[2] = tensordefs[2]"));

  CFG::BasicNode bad(5, kNoNextId);
  bad.input_igt = {0};
  // The table holds records 0 to 2, so 3 is the first index past it. The input index is good,
  // which shows that the outputs are checked before the inputs are copied.
  bad.output_igt = {3};
  EXPECT_EQ(gatherTensordefs(bad, igt, users), 255);
  EXPECT_TRUE(bad.input_tdefs.empty()) << "refused before anything is taken";
}

// One node with an intermediate input and output of the given data and
// lengths in a program of buffer size `size`.
struct Placed {
  GPEProgram p{1};
  // The data words go in as plain offsets, the state a record has before its first placement.
  // Output offset and length default to 0, which fits any buffer, so a case can concentrate on the
  // input. Node id 9 is the one the expected log lines quote.
  explicit Placed(uint32_t size, uint32_t in_data, uint32_t in_len, uint32_t out_data = 0, uint32_t out_len = 0) {
    p.buffer_size = size;
    auto n = std::make_unique<CFG::BasicNode>(9, kNoNextId);
    ormand_nn_tensordef t{};
    t.data = reinterpret_cast<void*>(static_cast<uintptr_t>(in_data));
    t.dataLen = in_len;
    n->input_tdefs = {t};
    n->input_map = {kNoUser};
    t.data = reinterpret_cast<void*>(static_cast<uintptr_t>(out_data));
    t.dataLen = out_len;
    n->output_tdefs = {t};
    n->output_map = {kNoUser};
    p.nodes.push_back(std::move(n));
  }
  uintptr_t in() const { return reinterpret_cast<uintptr_t>(p.cfg_root()->input_tdefs[0].data); }
  uintptr_t out() const { return reinterpret_cast<uintptr_t>(p.cfg_root()->output_tdefs[0].data); }
};

TEST(GpeModel, IntermediatesArePlacedAndMoved) {
  alignas(16) static uint8_t b1[64], b2[64];
  // The input ends at 48 + 16 = 64, exactly the buffer size, the furthest end that is accepted.
  Placed x(64, 48, 16, 8, 8);
  ASSERT_EQ(set_buffer_ptr(x.p, b1), 0);
  EXPECT_EQ(x.in(), reinterpret_cast<uintptr_t>(b1 + 48));
  EXPECT_EQ(x.out(), reinterpret_cast<uintptr_t>(b1 + 8));
  // The records now hold addresses, not offsets, so the second call has to shift by the distance
  // from applied_base. Adding b2 to b1 + 48 would give a meaningless address.
  ASSERT_EQ(set_buffer_ptr(x.p, b2), 0);
  EXPECT_EQ(x.in(), reinterpret_cast<uintptr_t>(b2 + 48)) << "moved by b2 - b1";
  EXPECT_EQ(x.p.applied_base, reinterpret_cast<uintptr_t>(b2));

  // User tensors stay; a program without intermediates needs no buffer.
  Placed user(0, 5, 5);
  // Any index other than kNoUser hands the record to the caller. With both records owned by the
  // user, size 0 and a null buffer are accepted and no base is recorded.
  user.p.cfg_root()->input_map = {0};
  user.p.cfg_root()->output_map = {1};
  EXPECT_EQ(set_buffer_ptr(user.p, nullptr), 0);
  EXPECT_EQ(user.p.applied_base, 0u);
  Placed empty(16, 0, 0);
  // Without nodes there is no root to start the walk from, and the call is refused although the
  // buffer is good.
  empty.p.nodes.clear();
  EXPECT_EQ(set_buffer_ptr(empty.p, b1), 255);
}

TEST(GpeModel, PlacementRefusals) {
  alignas(16) static uint8_t buf[128];
  struct Case {
    char const* name;
    uint32_t size, data, len;
    bool null_buffer;
    char const* line;
  };
  // The first row ends at 48 + 17 = 65, one past 64. In the second, 0xFFFFFFF0 + 0x20 is 0x10 in
  // 32 bits and would look in range, so the sum has to be formed in a wider type.
  const std::vector<Case> cases = {
      {"one byte past", 64, 48, 17, false,
       "set_buffer_ptr: node 9 input tdef[0] offset 0x30 + len 17 exceeds buffer_size 64"},
      {"wraps in 32 bits", 64, 0xFFFFFFF0u, 0x20, false,
       "set_buffer_ptr: node 9 input tdef[0] offset 0xfffffff0 + len 32 exceeds buffer_size 64"},
      {"null buffer", 64, 0, 4, true, "set_buffer_ptr: null ptr with buffer_size=64"},
      {"no buffer size", 0, 0, 4, false,
       "set_buffer_ptr: buffer_size=0 but node 9 has IGT input tdef[0] \u2014 pointer fixup skipped, execution will "
       "crash"},
  };
  for (auto const& c : cases) {
    Placed x(c.size, c.data, c.len);
    OrmandLogCapture log;
    EXPECT_EQ(set_buffer_ptr(x.p, c.null_buffer ? nullptr : buf), 255) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name;
    EXPECT_EQ(x.in(), c.data) << c.name << ": nothing moved";
    // Zero here means that no placement has succeeded, so a later call still reads the data words
    // as offsets.
    EXPECT_EQ(x.p.applied_base, 0u) << c.name;
  }
  // After a placement, data below the new base is out of range, not a wrap.
  Placed x(64, 0, 8, 60, 4);
  // The output ends at 60 + 4 = 64, so both records fit and the base becomes buf + 16.
  ASSERT_EQ(set_buffer_ptr(x.p, buf + 16), 0);
  // This address is 16 bytes below the recorded base. Subtracting the base in unsigned arithmetic
  // would give a huge offset, hence the separate message.
  x.p.cfg_root()->input_tdefs[0].data = buf;
  OrmandLogCapture log;
  EXPECT_EQ(set_buffer_ptr(x.p, buf), 255);
  EXPECT_TRUE(log.contains("lies below the buffer base"));
  EXPECT_EQ(x.out(), reinterpret_cast<uintptr_t>(buf + 16 + 60)) << "the output was not moved either";
}

TEST(GpeModel, OnlyTheChainIsPlaced) {
  alignas(16) static uint8_t buf[64];
  Placed x(64, 4, 4);
  auto off_chain = std::make_unique<CFG::BasicNode>(10, kNoNextId);
  ormand_nn_tensordef t{};
  t.data = reinterpret_cast<void*>(uintptr_t{8});
  off_chain->input_tdefs = {t};
  // The root's next id is kNoNextId, so this node is owned by the program but no link leads to it.
  // Placement and node_count follow the links, not the vector, and its offset 8 stays as it is.
  x.p.nodes.push_back(std::move(off_chain));
  ASSERT_EQ(set_buffer_ptr(x.p, buf), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(x.p.nodes[1]->input_tdefs[0].data), 8u);
  EXPECT_EQ(node_count(x.p, x.p.cfg_root()), 1u);
}

// Reading a blob into a program clears what the read replaces: its nodes, IGT
// table, serialization tables and handles, and the graph a caller described
// node by node; the program's id, sizes, options, tee maps and template stay.
TEST(GpeModel, AReadClearsTheDescribedGraphAndKeepsTheProgramsSettings) {
  GPEProgram p(4);
  p.buffer_size = 96;
  p.header_flags = 3;
  p.build_nodes[5].op_name = "Add";
  p.build_nodes[6].is_const = 1;
  p.nodes.push_back(std::make_unique<CFG::BasicNode>(1, kNoNextId));
  p.igt.push_back(std::make_unique<ormand_nn_tensordef>());
  p.ser_handles = {9};
  p.ser_table_b.resize(1);
  p.cached_options["O"] = "3";
  p.apirec_template = "/tmp/t";
  p.tee_fds[1] = -1;
  // Version 1, root 7, no sections.
  const uint32_t words[] = {0x47504500u, 1, 7, 0, 0};
  GpeDeserializer r(reinterpret_cast<uint8_t const*>(words), reinterpret_cast<uint8_t const*>(words) + sizeof words);
  // The blob is five words with no sections, so whatever is empty afterwards was emptied by the
  // read and not overwritten by new content.
  ASSERT_EQ(r.deserialize(p), 0);
  EXPECT_TRUE(p.build_nodes.empty()) << "the described graph goes with the nodes";
  EXPECT_TRUE(p.nodes.empty());
  EXPECT_TRUE(p.igt.empty());
  EXPECT_TRUE(p.ser_handles.empty());
  EXPECT_TRUE(p.ser_table_b.empty());
  // The blob names root 7, yet the id the program was created with remains.
  EXPECT_EQ(p.id, 4u);
  EXPECT_EQ(p.buffer_size, 96u);
  EXPECT_EQ(p.header_flags, 3);
  EXPECT_EQ(p.cached_options.at("O"), "3");
  EXPECT_EQ(p.apirec_template, "/tmp/t");
  EXPECT_EQ(p.tee_fds.size(), 1u);
}

}  // namespace
}  // namespace model_test
