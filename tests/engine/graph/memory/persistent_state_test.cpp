// Persistent state tensors: placement in the persistent pool and the fill
// with their zero points (near and far pools); persistent ops' outputs from
// the caller's data; the graph's input and output accessors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "platform/dma.h"
#include "tests/engine/graph/graph_fixtures.h"
#include "tests/engine/graph/runlist_fixtures.h"
#include "tests/support/log_capture.h"

namespace persistent_state_test {
namespace {

using graph_test::addr32;
using graph_test::AllocTest;
using graph_test::LoadArgs;
using runlist_test::StateTensor;
using zp_test::AllocPool;
using zp_test::GraphWriter;

constexpr uint32_t kPersistent = graph_test::kDdr | fa::kPoolPersistent;
// With the far-mapped flag the pool has to be supplied by the caller, and the state tensors in it
// get coded addresses instead of plain pointers.
constexpr uint32_t kDeferred = graph_test::kDdr | fa::kPoolPersistent | fa::kPoolFarMapped;
// Tests put host memory behind this address with dma_far_map. They share the one address, so each
// unmaps it before it ends.
constexpr uint64_t kFar = 0x3400000000ull;

GraphWriter section(std::vector<AllocPool> const& rest) {
  GraphWriter w;
  w.allocator_section(4096, graph_test::with_tcm(rest));
  return w;
}

struct PersistentState : AllocTest {
  // Outputs: n_plain ordinary outputs, then the state tensors.
  StateTensor& add_output(DType dt, int32_t zp, uint32_t bytes) {
    // Each tensor has its own heap allocation, so the reference returned and the pointer held by
    // the graph stay valid when the vector grows.
    tensors.push_back(std::make_unique<StateTensor>());
    StateTensor& t = *tensors.back();
    t.dtype = dt;
    t.zero_point = zp;
    t.bytes = bytes;
    g->outputs.push_back(trisk::crate_owned<Tensor>(&t));
    return t;
  }
  // Turns the pool's address into a host pointer, which works for near pools. A far pool has to be
  // read through the memory mapped behind it.
  uint8_t* pool() { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(alloc().persistent_buffer().address)); }
  // The graph must drop its outputs before the tensors die. This body runs before the tensors
  // member is destroyed, while g belongs to the base and outlives both.
  ~PersistentState() override { g->outputs.clear(); }

  std::vector<std::unique_ptr<StateTensor>> tensors;
};

// State tensors are the last persistent_state_count outputs. Each takes its size rounded up to 256
// bytes, so 300, 10, 16 and 8 bytes take 512, 256, 256 and 256 and start at 0, 512, 768 and 1024.
TEST_F(PersistentState, StateTensorsArePlacedBackToBackAndFilledWithTheirZeroPoints) {
  ASSERT_EQ(load(section({{2048, 256, kPersistent, {}}})), 0);
  // A pattern that is neither zero nor one of the zero points, so that bytes the initialisation
  // misses stand out.
  std::memset(pool(), 0xAB, 2048);
  add_output(DType::Float32, 0, 64);  // an ordinary output
  StateTensor& a = add_output(DType::QUInt8, 0x80, 300);
  StateTensor& b = add_output(DType::QUInt16, 0x1234, 10);
  StateTensor& c = add_output(DType::Float32, 0, 16);
  StateTensor& d = add_output(DType::QUInt8, 0, 8);
  g->persistent_state_count = 4;
  ASSERT_TRUE(g->init_persistent_state_pool());

  EXPECT_EQ(a.data, pool());
  EXPECT_EQ(b.data, pool() + 512);
  EXPECT_EQ(c.data, pool() + 768);
  EXPECT_EQ(d.data, pool() + 1024);
  // The fill covers the whole rounded slot, 512 bytes, and not just the tensor's 300.
  for (unsigned i = 0; i < 512; ++i) ASSERT_EQ(pool()[i], 0x80) << i;
  for (unsigned i = 512; i < 768; i += 4) {
    uint32_t w;
    std::memcpy(&w, pool() + i, 4);
    // A 16-bit zero point is written twice into each 32-bit word.
    ASSERT_EQ(w, 0x12341234u) << i;
  }
  // This range holds c, d and the unused tail of the pool, so it also shows that the old 0xAB
  // bytes were cleared.
  for (unsigned i = 768; i < 2048; ++i) ASSERT_EQ(pool()[i], 0) << "float and zero-point 0 tensors stay zero: " << i;

  // The index counts from the first state tensor, not from the first output: 0 is the second
  // output here. num_outputs leaves the state tensors out and gives 1.
  EXPECT_EQ(g->get_persistent_state_tensor(0), &a);
  EXPECT_EQ(g->get_persistent_state_tensor(3), &d);
  EXPECT_EQ(g->num_outputs(), 1u);
}

// A persistent pool above the reserve size has its addresses before its
// memory: the state tensors are placed at once, and their zero points are
// written when the memory comes; the rest of the pool reads zero.
TEST_F(PersistentState, AReservedPoolGetsItsStateWhenItsMemoryComes) {
  constexpr uint32_t kSize = (uint32_t{80} << 20) + 4096;
  ASSERT_EQ(load(section({{kSize, 4096, kPersistent, {}}})), 0);
  ASSERT_TRUE(alloc().has_reserved_pools());
  StateTensor& a = add_output(DType::QUInt8, 0x80, 300);
  StateTensor& b = add_output(DType::QUInt16, 0x1234, 10);
  g->persistent_state_count = 2;
  ASSERT_TRUE(g->init_persistent_state_pool());
  // The addresses are final here, but the pool must not be read or written until
  // commit_reserved_pools has succeeded.
  EXPECT_EQ(a.data, pool());
  EXPECT_EQ(b.data, pool() + 512);

  ASSERT_TRUE(alloc().commit_reserved_pools());
  for (unsigned i = 0; i < 512; ++i) ASSERT_EQ(pool()[i], 0x80) << i;
  for (unsigned i = 512; i < 768; i += 4) {
    uint32_t w;
    std::memcpy(&w, pool() + i, 4);
    ASSERT_EQ(w, 0x12341234u) << i;
  }
  // The pool is over 80 MiB, so its start and its last byte are sampled instead of reading it all.
  for (unsigned i = 768; i < 8192; ++i) ASSERT_EQ(pool()[i], 0) << i;
  EXPECT_EQ(pool()[kSize - 1], 0);
}

// A persistent pool the big buffer holds is cleared at once, as before, even
// while another pool waits for its memory.
TEST_F(PersistentState, ASmallPoolBesideAReservedOneIsClearedAndFilled) {
  constexpr uint32_t kSize = (uint32_t{80} << 20) + 4096;
  // The 2048-byte pool has memory right after load, while the second, of 80 MiB and 4096 bytes, is
  // reserved. has_reserved_pools speaks for the allocator as a whole, so it does not tell whether
  // the persistent pool is the one waiting.
  ASSERT_EQ(load(section({{2048, 256, kPersistent, {}}, {kSize, 4096, graph_test::kDdr, {}}})), 0);
  ASSERT_TRUE(alloc().has_reserved_pools());
  // Writing before the commit is allowed here because this pool already has its memory.
  std::memset(pool(), 0xAB, 2048);
  StateTensor& a = add_output(DType::QUInt8, 0x80, 300);
  g->persistent_state_count = 1;
  ASSERT_TRUE(g->init_persistent_state_pool());
  EXPECT_EQ(a.data, pool());
  ASSERT_TRUE(alloc().commit_reserved_pools());
  for (unsigned i = 0; i < 512; ++i) ASSERT_EQ(pool()[i], 0x80) << i;
  for (unsigned i = 512; i < 2048; ++i) ASSERT_EQ(pool()[i], 0) << i;
}

// The caller's buffer may hold state worth keeping, so bytes outside the state tensors' slots are
// left alone. The tensors themselves are still filled with their zero points.
TEST_F(PersistentState, ACallerSuppliedPoolIsNotCleared) {
  std::vector<uint8_t> host(2048, 0xCD);
  LoadArgs args;
  args.placeholder = {addr32(host.data()), 2048};
  ASSERT_EQ(load(section({{2048, 256, kPersistent, {}}}), args), 0);
  StateTensor& a = add_output(DType::QInt8, -3, 4);
  g->persistent_state_count = 1;
  ASSERT_TRUE(g->init_persistent_state_pool());
  EXPECT_EQ(a.data, host.data());
  // A zero point of -3 is the byte 0xFD. The 4-byte tensor takes a slot of 256 bytes, and the byte
  // after it still has the caller's value.
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(host[i], 0xFD);
  EXPECT_EQ(host[256], 0xCD);
}

TEST_F(PersistentState, AGraphWithoutAPersistentPoolHasNothingToPlace) {
  ASSERT_EQ(load(section({{2048, 256, graph_test::kDdr, {}}})), 0);
  StateTensor& a = add_output(DType::QUInt8, 1, 4);
  g->persistent_state_count = 1;
  // No persistent pool counts as success even though the graph has a state tensor. That tensor is
  // left without memory, so its data has to be checked before use.
  EXPECT_TRUE(g->init_persistent_state_pool());
  EXPECT_EQ(a.data, nullptr);
}

TEST_F(PersistentState, StateThatDoesNotFitIsRefused) {
  ASSERT_EQ(load(section({{512, 256, kPersistent, {}}})), 0);
  // 300 bytes round up to 512, so the first tensor fills the pool and the second would start at
  // offset 512, right at its end.
  add_output(DType::QUInt8, 1, 300);
  add_output(DType::QUInt8, 1, 300);
  g->persistent_state_count = 2;
  zp_test::LogCapture log;
  EXPECT_FALSE(g->init_persistent_state_pool());
  EXPECT_TRUE(log.contains("persistent state tensor 1 (512 bytes at offset 512) does not fit the pool of 512 bytes"));

  // The count is checked against the outputs as well, since state tensors are taken from the end
  // of that list and three cannot come out of two.
  g->persistent_state_count = 3;
  EXPECT_FALSE(g->init_persistent_state_pool());
  EXPECT_TRUE(log.contains("graph has 3 persistent state tensors but 2 outputs"));
}

TEST_F(PersistentState, AStateTensorJustBelow4GiBIsRefused) {
  ASSERT_EQ(load(section({{512, 256, kPersistent, {}}})), 0);
  // The smallest size that rounds up to 4 GiB: 0xFFFFFF01 becomes 0x100000000. In 32 bits that
  // would wrap to 0 and seem to fit, so the rounding and the comparison need 64 bits.
  StateTensor& a = add_output(DType::QUInt8, 1, 0xFFFFFF01u);
  g->persistent_state_count = 1;
  zp_test::LogCapture log;
  EXPECT_FALSE(g->init_persistent_state_pool());
  EXPECT_TRUE(log.contains("persistent state tensor 0 (4294967296 bytes at offset 0) does not fit the pool of "
                           "512 bytes"));
  EXPECT_EQ(a.data, nullptr);
}

TEST_F(PersistentState, AFarPoolIsFilledByDmaAndItsTensorsGetCodedAddresses) {
  std::vector<uint8_t> far_mem(4096, 0xEE);
  ASSERT_EQ(dma_far_map(kFar, far_mem.data(), static_cast<uint32_t>(far_mem.size())), 0);
  LoadArgs args;
  args.placeholder = {kFar, 4096};
  ASSERT_EQ(load(section({{4096, 256, kDeferred, {}}}), args), 0);
  ASSERT_EQ(alloc().persistent_buffer().address, kFar);
  // The table must exist before the state is placed, because each far tensor's address is made
  // from its slot in it.
  ASSERT_TRUE(g->far_address_table.create_io_tensor_table(4));
  StateTensor& a = add_output(DType::QUInt16, 0x00AA, 600);
  StateTensor& b = add_output(DType::QInt32, 0x01020304, 8);
  g->persistent_state_count = 2;
  ASSERT_TRUE(g->init_persistent_state_pool());
  uint32_t token = g->far_address_table.io_table_token();
  // A coded address has the I/O slot in the upper 16 bits and the table's token in the lower ones.
  // The first tensor takes slot 0 and the second slot 1.
  EXPECT_EQ(addr32(a.data), (0u << 16) | token);
  EXPECT_EQ(addr32(b.data), (1u << 16) | token);
  // Decoding leads back to the real address: 600 bytes round up to 768, where the second tensor
  // starts.
  EXPECT_EQ(g->far_address_table.decode_farvm_addr(addr32(b.data)).address, kFar + 768);
  for (unsigned i = 0; i < 768; i += 4) {
    uint32_t w;
    std::memcpy(&w, far_mem.data() + i, 4);
    ASSERT_EQ(w, 0x00AA00AAu) << i;
  }
  // A 32-bit zero point fills a word by itself. The tensor has 8 bytes, but its whole 256-byte
  // slot is written, up to offset 1024.
  for (unsigned i = 768; i < 1024; i += 4) {
    uint32_t w;
    std::memcpy(&w, far_mem.data() + i, 4);
    ASSERT_EQ(w, 0x01020304u) << i;
  }
  EXPECT_EQ(far_mem[1024], 0xEE) << "the caller's pool is not cleared";
  EXPECT_EQ(dma_far_unmap(kFar), 0);
}

// Without a table a far tensor cannot be given a coded address, so the initialisation fails and
// the tensor keeps its null data.
TEST_F(PersistentState, AFarPoolWithoutAnIoTableIsRefused) {
  std::vector<uint8_t> far_mem(4096);
  ASSERT_EQ(dma_far_map(kFar, far_mem.data(), 4096), 0);
  LoadArgs args;
  args.placeholder = {kFar, 4096};
  ASSERT_EQ(load(section({{4096, 256, kDeferred, {}}}), args), 0);
  StateTensor& a = add_output(DType::QUInt8, 1, 4);
  g->persistent_state_count = 1;
  zp_test::LogCapture log;
  EXPECT_FALSE(g->init_persistent_state_pool());
  EXPECT_TRUE(log.contains("no I/O range for it"));
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(dma_far_unmap(kFar), 0);
}

TEST_F(PersistentState, AFarFillLongerThanOneDescriptor) {
  // 0xFFFF rows of 256 bytes fit one descriptor; the rest goes in more.
  constexpr uint32_t kBytes = 0x10000u * 256u + 256u;
  // 64 words more than the fill may reach, so that a write past the end lands in the vector and
  // can be seen.
  std::vector<uint32_t> far_mem(kBytes / 4 + 64, 0);
  ASSERT_EQ(dma_far_map(kFar, far_mem.data(), static_cast<uint32_t>(far_mem.size() * 4)), 0);
  StateTensor t;
  t.dtype = DType::QUInt8;
  t.zero_point = 0x7F;
  // The length is 16777471 bytes, which is cut down to whole words, 16777468. A first descriptor
  // of 0xFFFF rows covers 16776960 bytes and leaves 508, one full row and 252 bytes, so the
  // remainder is not a whole number of rows either.
  EXPECT_EQ(g->zero_fill_persistent_state_tensor(&t, {kFar}, kBytes - 4 + 3), 0);
  auto end = far_mem.begin() + (kBytes - 4) / 4;
  // The 8-bit zero point 0x7F is repeated four times in each word. Searching for the first
  // different word covers the seams between descriptors too.
  EXPECT_EQ(std::find_if(far_mem.begin(), end, [](uint32_t w) { return w != 0x7F7F7F7Fu; }), end);
  EXPECT_EQ(far_mem[(kBytes - 4) / 4], 0u) << "only whole words are written";
  EXPECT_EQ(dma_far_unmap(kFar), 0);
}

// No pool is loaded: the lookup needs just the outputs and the count. With one state tensor, index
// 1 is the first one out of range.
TEST_F(PersistentState, BadIndicesGiveNull) {
  add_output(DType::QUInt8, 1, 4);
  g->persistent_state_count = 1;
  zp_test::LogCapture log;
  EXPECT_EQ(g->get_persistent_state_tensor(-1), nullptr);
  EXPECT_TRUE(log.contains("Bad index -1 for graph persistent state tensor"));
  EXPECT_EQ(g->get_persistent_state_tensor(1), nullptr);
  EXPECT_TRUE(log.contains("Bad index 1 for graph persistent state tensor"));
  EXPECT_NE(g->get_persistent_state_tensor(0), nullptr);
}

TEST_F(PersistentState, InputAndOutputAccessors) {
  StateTensor in;
  in.dtype = DType::QUInt8;
  g->inputs.push_back(trisk::crate_owned<Tensor>(&in));
  add_output(DType::Float32, 0, 4);
  add_output(DType::QUInt8, 0, 4);
  g->persistent_state_count = 1;
  EXPECT_EQ(g->get_input_output_tensor(0, true), &in);
  EXPECT_EQ(g->get_input_output_tensor(1, true), nullptr);
  EXPECT_EQ(g->get_input_output_tensor(-1, false), nullptr);
  EXPECT_EQ(g->get_input_output_tensor(1, false), tensors[1].get()) << "the state tensor is an output by index";
  EXPECT_EQ(g->num_inputs(), 1u);
  EXPECT_EQ(g->num_outputs(), 1u);
  std::vector<OutputDef> defs;
  g->get_defs_for_outputs(defs);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].dtype, DType::Float32);
  // The same vector is passed again and still ends with one entry, so the call replaces what was
  // there instead of appending.
  g->get_defs_for_inputs(defs);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].dtype, DType::QUInt8);
  // in is local to this test and dies before the fixture's graph, so the graph must let go of it
  // here.
  g->inputs.clear();
}

// ---- persistent ops read from a run list ----

class PersistentOps : public runlist_test::RunlistTest {
 protected:
  // The 0x55 pattern marks bytes that nothing has written. Registering the buffer under index 1
  // ties it to the default buffer_index of op.
  PersistentOps() {
    std::memset(buffer, 0x55, sizeof buffer);
    runlist_test::set_state_buffer(1, buffer);
  }
  // Describes one persistent op with a single QUInt8 output. The order of the four words is part
  // of the format: data type, zero point, byte size, buffer index. Captures are by copy, since the
  // function runs after op has returned.
  static runlist_test::Entry op(uint64_t id, uint32_t bytes, uint32_t zp, uint32_t buffer_index = 1) {
    return {.id = id, .signature = "modified_placeholder_rl@zS", .outputs = [=](GraphWriter& w) {
              w.tensor_record("zS");
              w.words({static_cast<uint32_t>(DType::QUInt8), zp, bytes, buffer_index});
            }};
  }
  // The outputs are written during this load, so caller data has to be set in persistent_op_init
  // first. Success is a nonzero result here, whereas the other fixture's load returns 0 for it.
  void read(runlist_test::Entry const& e) {
    ASSERT_NE(load({.main_count = 1, .entries = {e}}, runlist_test::env(0, 0, 0)), 0u);
    ASSERT_EQ(error(), "");
  }
  // Tensor memory is aligned (an unaligned address would read as a coded one).
  alignas(256) uint8_t buffer[512];
};

TEST_F(PersistentOps, WithoutCallerDataTheOutputTakesItsZeroPoint) {
  read(op(0x77, 200, 0x10));
  // The tensor's 200 bytes count as 256, the next multiple of 256, and all of them are filled. The
  // byte after that keeps its pattern.
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(buffer[i], 0x10) << i;
  EXPECT_EQ(buffer[256], 0x55);
}

TEST_F(PersistentOps, CallerDataOfTheTensorsSizeIsCopied) {
  std::vector<uint8_t> data(256);
  for (unsigned i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(i);
  // Data is matched by op id, and its size must be the rounded 256, not the 200 in the record.
  g->persistent_op_init.set(0x77, {addr32(data.data()), 256});
  read(op(0x77, 200, 0x10));
  EXPECT_EQ(std::memcmp(buffer, data.data(), 256), 0);
  EXPECT_EQ(buffer[256], 0x55);
}

// A size mismatch is logged and does not fail the load. The zero point is not used in its place
// either, so the output keeps whatever its memory held.
TEST_F(PersistentOps, CallerDataOfAnotherSizeLeavesTheTensor) {
  std::vector<uint8_t> data(512, 1);
  g->persistent_op_init.set(0x77, {addr32(data.data()), 512});
  zp_test::LogCapture log;
  read(op(0x77, 200, 0x10));
  EXPECT_TRUE(log.contains("persistent tensor init for op 0x77: user size 512 != tensor size 256"));
  EXPECT_EQ(buffer[0], 0x55);
}

TEST_F(PersistentOps, CallerDataAtAddressZeroCopiesNothing) {
  // The size is right and an entry for the op exists, so the zero-point fill is skipped, but with
  // a null address there is nothing to copy.
  g->persistent_op_init.set(0x77, {0, 256});
  read(op(0x77, 200, 0x10));
  EXPECT_EQ(buffer[0], 0x55);
}

TEST_F(PersistentOps, AnOutputWithoutMemoryIsReported) {
  zp_test::LogCapture log;
  // The load still succeeds, as read checks; the log is the one sign that this output was not
  // initialised.
  read(op(0x78, 16, 0x10, 0xFFFFFFFFu));
  EXPECT_TRUE(log.contains("persistent tensor init for op 0x78: the tensor has no memory"));
}

// While a pool waits for its memory (a reserved one is no memory at all
// until then), a persistent op's output is written when the memory comes:
// with the caller's data and without, in the order the ops were read.
TEST_F(PersistentOps, WhileAPoolWaitsForItsMemoryTheOutputsAreWrittenWhenItComes) {
  // Static and aligned to 256 for the same reason as the fixture's buffer. Index 2 goes to the
  // second op, so the two outputs can be told apart.
  alignas(256) static uint8_t second[256];
  std::memset(second, 0x55, sizeof second);
  runlist_test::set_state_buffer(2, second);
  std::vector<uint8_t> data(256);
  for (unsigned i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(255 - i);
  g->persistent_op_init.set(0x78, {addr32(data.data()), 256});
  const uint32_t big = (uint32_t{80} << 20) + 4096;
  // Neither output lies in the large pool; both are in the test's own buffers. Their writes wait
  // all the same, because one waiting pool anywhere in the allocator holds them back.
  ASSERT_NE(load({.pools = {{4096, 256, graph_test::kTcm, {}}, {big, 4096, graph_test::kDdr, {}}},
                  .main_count = 2,
                  .entries = {op(0x77, 200, 0x10), op(0x78, 200, 0x20, 2)}},
                 runlist_test::env(0, 0, 0)),
            0u);
  ASSERT_EQ(error(), "");
  fa::RuntimeAllocator& a = *g->runtime_allocator();
  ASSERT_TRUE(a.has_reserved_pools());
  EXPECT_EQ(buffer[0], 0x55);
  EXPECT_EQ(second[0], 0x55);
  ASSERT_TRUE(a.commit_reserved_pools());
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(buffer[i], 0x10) << i;
  EXPECT_EQ(buffer[256], 0x55);
  // The second op was given caller data, which wins over its zero point 0x20. The first had none
  // and got 0x10.
  EXPECT_EQ(std::memcmp(second, data.data(), 256), 0);
  // The registration is made through a free function and points to memory of this test, so it is
  // taken back at the end.
  runlist_test::set_state_buffer(2, nullptr);
}

TEST_F(PersistentOps, OtherOpsAreLeftAlone) {
  runlist_test::Entry e = op(0x77, 200, 0x10);
  // The signature decides whether an op is treated as persistent. With another one the id 0x77 has
  // no effect and the buffer stays as it was.
  e.signature = "RlOp@";
  e.outputs = {};
  read(e);
  EXPECT_EQ(buffer[0], 0x55);
}

}  // namespace
}  // namespace persistent_state_test
