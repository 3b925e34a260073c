// Binding an execution's caller tensors to a graph's inputs and outputs:
// matching by id, buffers, static and dynamic dimensions, the batch rule and
// the per-graph descriptor sets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/objects/pexil_graph.h"
#include "backend/objects/pexil_tensor.h"
#include "tests/support/ormand_log_capture.h"

namespace io_binding_test {
namespace {

using zelto::ZeltoTensor;
using zelto::pexil::object::PexilGraph;
using zelto::pexil::object::PexilTensor;
using Dims = std::vector<uint32_t>;

// A caller tensor with storage of its own.
struct User {
  // The body runs after dims has taken over the list, so t.dimensions points into this object's
  // own storage.
  User(uint32_t id, Dims d, uint32_t type = 0) : dims(std::move(d)) {
    t.version = 2;
    t.id = id;
    t.type = type;
    t.rank = uint32_t(dims.size());
    t.dimensions = dims.empty() ? nullptr : dims.data();
    t.memType = 0;
    t.clientBufData = &bytes;
    t.clientBufDataSize = sizeof bytes;
  }
  // Copying t alone would leave its pointers aimed at o, which is often a temporary or an element
  // a growing vector is about to destroy. Each pointer is set again to this object's storage. A
  // buffer address put in by hand is therefore lost on copy, so tests change it only after the
  // User is in its vector.
  User(const User& o) : t(o.t), dims(o.dims), flags(o.flags) {
    t.dimensions = dims.empty() ? nullptr : dims.data();
    t.clientBufData = &bytes;
    if (o.t.isDynamicDimensions) t.isDynamicDimensions = flags.data();
  }
  // Takes one flag per dimension, in the order of dims: {0, 1} marks only the second dimension as
  // dynamic.
  User& dynamic(std::vector<uint8_t> f) {
    flags = std::move(f);
    t.isDynamicDimensions = flags.data();
    return *this;
  }
  ZeltoTensor t{};
  Dims dims;
  std::vector<uint8_t> flags;
  uint8_t bytes[16] = {};
};

// Holds a graph, its tensors and one descriptor set. The graph's lists hold raw pointers, and
// owned keeps the tensors behind them alive, so a test may clear a list and refill it under the
// same ids without leaving dangling entries.
struct Binding : ::testing::Test {
  PexilTensor& tensor(std::vector<PexilTensor*>& list, uint32_t id, const Dims& dims, uint32_t type) {
    ZeltoTensor d{};
    d.version = 2;
    d.id = id;
    d.name = "t";
    d.type = type;
    d.rank = uint32_t(dims.size());
    // The descriptor needs a writable pointer and dims is const. This copy lives only until the
    // function returns, so the tensor must have its own list by then.
    Dims copy = dims;
    d.dimensions = copy.empty() ? nullptr : copy.data();
    owned.push_back(std::make_unique<PexilTensor>(d));
    list.push_back(owned.back().get());
    return *owned.back();
  }
  PexilTensor& input(uint32_t id, const Dims& dims) { return tensor(graph.inputTensors(), id, dims, 0); }
  PexilTensor& output(uint32_t id, const Dims& dims) { return tensor(graph.outputTensors(), id, dims, 1); }
  // The binding works on tensors, a copy of the callers' descriptors, so a change it makes to a
  // descriptor is seen there and not in users; the dimension arrays behind both are the same. The
  // multiplier starts at 77, a value no case expects, so a result the binding failed to write
  // can't pass for a right one.
  uint64_t bind(std::vector<User>& users, std::vector<ZeltoTensor>& set, bool inputs = true) {
    tensors.clear();
    for (User& u : users) tensors.push_back(u.t);
    multiplier = 77;
    return graph.bindIoTensors(uint32_t(tensors.size()), tensors.data(),
                               inputs ? graph.inputTensors() : graph.outputTensors(), set, multiplier);
  }

  zp_test::OrmandLogCapture log{5};
  PexilGraph graph{"g", 0, 0};
  std::vector<std::unique_ptr<PexilTensor>> owned;
  std::vector<ZeltoTensor> tensors;
  std::vector<ZeltoTensor> set;
  uint32_t multiplier = 0;
};

TEST_F(Binding, CountsMustMatch) {
  input(1, {1, 3});
  input(2, {1, 3});
  std::vector<User> users = {User(1, {1, 3})};
  EXPECT_EQ(bind(users, set), 6004u);
  EXPECT_TRUE(log.contains(" <E> Number of tensors mismatch. Provided 1 tensors, expected 2 tensors.\n"));
  // The count is checked before anything is written, so the set stays empty.
  EXPECT_TRUE(set.empty());
  // Tensors named but none given.
  EXPECT_EQ(graph.bindIoTensors(2, nullptr, graph.inputTensors(), set, multiplier), 6004u);
}

TEST_F(Binding, MatchedByIdFirstWins) {
  input(1, {1, 3});
  input(2, {1, 3});
  // Given in reverse, so that matching by position would swap the buffers: set[0] is for id 1 and
  // must get the buffer of users[1].
  std::vector<User> users = {User(2, {1, 3}), User(1, {1, 3})};
  EXPECT_EQ(bind(users, set), 0u);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].clientBufData, users[1].t.clientBufData);
  EXPECT_EQ(set[1].clientBufData, users[0].t.clientBufData);
  EXPECT_EQ(set[0].clientBufDataSize, 16u);
  EXPECT_EQ(multiplier, 1u);

  // Two caller tensors of one id: the first is taken for it.
  users[0].t.id = 1;
  EXPECT_EQ(bind(users, set), 6004u);
  EXPECT_TRUE(log.contains(" <E> Expected Tensor ID: 2 not found in user-provided tensors. Logging missing tensor "
                           "info below:\n"));
  EXPECT_TRUE(log.contains(" <E> ZeltoTensor Info: \n Tensor ID: 2, Name: t, Version: 2, Type: 0, Data Type: 0, "
                           "Dimensions: 1x3\n"));
  // The failed call has already rewritten entry 0, which held the buffer of users[1] after the
  // first bind. A set is not rolled back on failure, so its contents count only when the result is
  // 0.
  EXPECT_EQ(set[0].clientBufData, users[0].t.clientBufData);
}

// Dimension 0 given by the caller must be a nonzero multiple of the prepared one, while rank and
// all other dimensions must be equal. All tensors must agree on the multiple: 4 over 1 and 8 over
// 2 both give 4, but 2 over 1 and 4 over 1 clash.
TEST_F(Binding, StaticBatchRule) {
  struct Case {
    const char* what;
    std::vector<Dims> prepared;
    std::vector<Dims> given;
    uint64_t result;
    uint32_t multiplier;
    const char* line;
  };
  const Case cases[] = {
      {"batch 4 over 1", {{1, 3}}, {{4, 3}}, 0, 4, " <V> Graph I/O tensor (ID 1) has batch size 4\n"},
      {"batch 6 over 2", {{2, 3}}, {{6, 3}}, 0, 3, nullptr},
      {"batch 3 over 2", {{2, 3}}, {{3, 3}}, 6004, 0, " <E> Tensor ID 1 batch (dim[0]) incompatible. (3, 2)\n"},
      {"inner dim differs", {{1, 3}}, {{1, 4}}, 6004, 0, " <E> Tensor ID 1 dim 1 mismatch. 3 != 4\n"},
      {"shorter user rank", {{1, 3}}, {{1}}, 6004, 0,
       " <E> Tensor ID 1 rank mismatch. Provided rank 1, expected rank 2\n"},
      {"longer user rank", {{1, 3}}, {{1, 3, 5}}, 6004, 0,
       " <E> Tensor ID 1 rank mismatch. Provided rank 3, expected rank 2\n"},
      {"prepared batch 0", {{0, 3}}, {{0, 3}}, 6004, 0, " <E> Tensor ID 1 has no prepared batch\n"},
      {"user batch 0", {{2, 3}}, {{0, 3}}, 6004, 0, " <E> Graph I/O tensor (ID 1) has batch 0!\n"},
      {"same multiple twice", {{1, 3}, {2, 3}}, {{4, 3}, {8, 3}}, 0, 4, nullptr},
      {"multiples differ", {{1, 3}, {1, 3}}, {{2, 3}, {4, 3}}, 6004, 0,
       " <E> Graph I/O tensor (ID 2) has batch multiple 4, other tensors have 2!\n"},
  };
  for (const Case& k : cases) {
    log.clear();
    graph.inputTensors().clear();
    // The set still describes the previous row's tensors, so it is emptied together with the
    // graph's list.
    set.clear();
    std::vector<User> users;
    for (uint32_t i = 0; i < k.prepared.size(); ++i) {
      input(i + 1, k.prepared[i]);
      users.emplace_back(i + 1, k.given[i]);
    }
    EXPECT_EQ(bind(users, set), k.result) << k.what;
    // The multiplier column means nothing in the refused rows, where it is just 0.
    if (k.result == 0) {
      EXPECT_EQ(multiplier, k.multiplier) << k.what;
      for (uint32_t i = 0; i < k.prepared.size(); ++i)
        EXPECT_EQ(set[i].dimensions[0], k.prepared[i][0]) << k.what << ": dim 0 back at the prepared batch";
    }
    if (k.line) {
      EXPECT_TRUE(log.contains(k.line)) << k.what;
    }
  }
}

// A 0-D tensor has no batch of its own: it keeps the multiple the batched
// tensors set, in either order (the graph runs the callers' 4 batches).
TEST_F(Binding, AZeroDimensionalTensorKeepsTheOthersBatchMultiple) {
  for (bool zeroDFirst : {false, true}) {
    SCOPED_TRACE(zeroDFirst ? "0-D first" : "0-D last");
    graph.inputTensors().clear();
    set.clear();
    std::vector<User> users;
    if (zeroDFirst) input(2, {});
    input(1, {1, 3});
    if (!zeroDFirst) input(2, {});
    // The callers' order stays the same in both passes; only the order of the graph's inputs
    // changes.
    users.emplace_back(2, Dims{});
    users.emplace_back(1, Dims{4, 3});
    ASSERT_EQ(bind(users, set), 0u);
    EXPECT_EQ(multiplier, 4u);
  }
}

TEST_F(Binding, AReusedSetStartsFromThePreparedBatch) {
  input(1, {1, 3});
  // The batches go down on purpose. Had the first call left 4 in the set, the second would compare
  // 2 with 4 and refuse it; because dimension 0 is put back to 1, each call gets its own multiple.
  for (uint32_t batch : {4u, 2u, 1u}) {
    std::vector<User> users = {User(1, {batch, 3})};
    ASSERT_EQ(bind(users, set), 0u);
    EXPECT_EQ(multiplier, batch);
    EXPECT_EQ(set[0].dimensions[0], 1u);
  }
}

TEST_F(Binding, ZeroDimensionalAndUnpreparedTensors) {
  // A 0-D input binds with batch 1.
  input(1, {});
  std::vector<User> users = {User(1, {})};
  EXPECT_EQ(bind(users, set), 0u);
  EXPECT_EQ(multiplier, 1u);
  EXPECT_TRUE(log.contains(" <V> Handling 0D input tensor\n"));

  // A tensor with a rank but no prepared list has no batch to check against.
  graph.inputTensors().clear();
  set.clear();
  // Built as 0-D, so its prepared list is empty. Rank and dimensions are then changed through the
  // descriptor, which makes the two disagree: rank 2 with no prepared entry to compare with.
  PexilTensor& t = input(1, {});
  Dims working = {1, 3};
  t.descriptor().rank = 2;
  t.descriptor().dimensions = working.data();
  users = {User(1, {1, 3})};
  EXPECT_EQ(bind(users, set), 6004u);
  EXPECT_TRUE(log.contains(" <E> Tensor ID 1 has no prepared batch\n"));
  // Dynamic inputs take another path, with its own check of the prepared count against the rank,
  // hence the different message.
  graph.settings().set<bool>(11, true, OVERRIDE);
  set.clear();
  EXPECT_EQ(bind(users, set), 6004u);
  EXPECT_TRUE(log.contains(" <E> Tensor ID 1 has 0 prepared dims for rank 2\n"));
}

TEST_F(Binding, BuffersAndKompra) {
  struct Case {
    const char* what;
    uint32_t memType;
    bool buffer;
    uint32_t size;
    unsigned long kompra;
    uint64_t result;
    const char* line;
  };
  // Memory type 0 needs both an address and a nonzero size. Type 1 needs a handle, passed here
  // through the same field, and accepts size 0. With the Kompra setting at 1 only type 1 passes,
  // and the refusal is 1000 instead of 6004, so callers can tell it from a bad tensor.
  const Case cases[] = {
      {"raw buffer", 0, true, 16, 0, 0, nullptr},
      {"raw buffer of 0 bytes", 0, true, 0, 0, 6004, " <E> Tensor ID 1 clientBuf is null\n"},
      {"no raw buffer", 0, false, 16, 0, 6004, " <E> Tensor ID 1 clientBuf is null\n"},
      {"no memory handle", 1, false, 0, 0, 6004, " <E> No memHandle provided. Unable to execute.\n"},
      {"Kompra with a raw buffer", 0, true, 16, 1, 1000, " <E> KOMPRA feature only supported with shared_buffer\n"},
      {"Kompra with another handle kind", 2, true, 0, 1, 1000,
       " <E> KOMPRA feature only supported with shared_buffer\n"},
      {"Kompra with a shared buffer", 1, true, 0, 1, 0, nullptr},
  };
  input(1, {1, 3});
  for (const Case& k : cases) {
    log.clear();
    // Written for each row because the graph is shared: a 1 left by one row would change the
    // result of the next.
    graph.settings().set<unsigned long>(16, k.kompra, OVERRIDE);
    std::vector<User> users = {User(1, {1, 3})};
    users[0].t.memType = k.memType;
    // 0x10 is no readable address. The binding may store and compare it, but would crash if it
    // looked at the memory.
    users[0].t.clientBufData = k.buffer ? reinterpret_cast<void*>(0x10) : nullptr;
    users[0].t.clientBufDataSize = k.size;
    EXPECT_EQ(bind(users, set), k.result) << k.what;
    if (k.result == 0) {
      EXPECT_EQ(set[0].memType, k.memType) << k.what;
      EXPECT_EQ(set[0].clientBufData, users[0].t.clientBufData) << k.what;
    }
    if (k.line) {
      EXPECT_TRUE(log.contains(k.line)) << k.what;
    }
  }
}

TEST_F(Binding, DynamicInputs) {
  graph.settings().set<bool>(11, true, OVERRIDE);
  input(1, {1, 100});
  struct Case {
    const char* what;
    Dims given;
    std::vector<uint8_t> flags;
    uint64_t result;
    Dims bound;
  };
  // The graph is prepared for 100. A smaller size is taken only where the caller flags that
  // dimension; without the flag, 40 is no error but the bound dimension stays 100. Going above the
  // prepared size is refused even when flagged, since 100 is the upper limit.
  const Case cases[] = {
      {"lowered, flagged dynamic", {1, 40}, {0, 1}, 0, {1, 40}},
      {"lowered, not flagged", {1, 40}, {0, 0}, 0, {1, 100}},
      {"lowered, no flags", {1, 40}, {}, 0, {1, 100}},
      {"larger than prepared", {1, 120}, {0, 1}, 6004, {1, 100}},
  };
  for (const Case& k : cases) {
    log.clear();
    // Rebuilt for each row, because the first one lowers the set's dimension to 40 and the
    // following rows expect to start from 100.
    graph.buildIoDescriptorSets(1);
    std::vector<ZeltoTensor>& own = *graph.inputDescriptorSet(0);
    User u(1, k.given);
    if (!k.flags.empty()) u.dynamic(k.flags);
    std::vector<User> users = {u};
    EXPECT_EQ(bind(users, own), k.result) << k.what;
    EXPECT_EQ(Dims(own[0].dimensions, own[0].dimensions + 2), k.bound) << k.what;
    EXPECT_EQ(multiplier, 1u) << k.what;
    EXPECT_TRUE(log.contains(" <V> Sanitize dynamic input tensor with ID 1\n")) << k.what;
    if (k.result != 0) {
      // The 120 can be fixed in the text since only the last row is refused.
      EXPECT_TRUE(log.contains(" <E> Tensor ID 1 dynamic tensor actual dim (120) cannot be larger than the prepared "
                               "dim (100)\n"));
    }
  }
  // The graph's own working dimensions were never touched.
  EXPECT_EQ(owned[0]->currentDimensions(), (Dims{1, 100}));
}

TEST_F(Binding, DynamicOutputsAndOtherTypes) {
  graph.settings().set<bool>(12, true, OVERRIDE);
  output(1, {1, 100});
  // 7x7 fits nothing the graph has. For a dynamic output the caller's dimensions are not compared
  // but overwritten, so the caller learns the prepared 1x100.
  std::vector<User> users = {User(1, {7, 7}, 1)};
  EXPECT_EQ(bind(users, set, false), 0u);
  EXPECT_EQ(tensors[0].dimensions[0], 1u);
  EXPECT_EQ(tensors[0].dimensions[1], 100u);
  EXPECT_TRUE(log.contains(" <V> Sanitize dynamic output tensor with ID 1\n"));

  // A user type outside 0, 1 and 5 leaves the bound type, here a static one.
  graph.outputTensors().clear();
  set.clear();
  // Both sides have type 4, so the bound type would look the same whether or not the caller's type
  // was taken over. Only the absence of the log line below shows that it wasn't.
  tensor(graph.outputTensors(), 1, {1, 100}, 4);
  users = {User(1, {1, 100}, 4)};
  EXPECT_EQ(bind(users, set, false), 6004u);
  EXPECT_TRUE(log.contains(" <E> Dynamic tensors can only be APP_WRITE and APP_READ type\n"));
  EXPECT_FALSE(log.contains(" <V> Set sanitized tensor type 4 to user tensor type 4\n"));
}

TEST_F(Binding, UnsupportedVersion) {
  // Changed after construction and on the graph's tensor only; the caller's descriptor has version
  // 2, so the 3 in the message comes from the graph's side.
  input(1, {1, 3}).descriptor().version = 3;
  std::vector<User> users = {User(1, {1, 3})};
  EXPECT_EQ(bind(users, set), 6004u);
  EXPECT_TRUE(log.contains(" <E> Unsupported tensor version 3\n"));
}

TEST_F(Binding, DescriptorSetsOwnTheirDimensions) {
  input(1, {1, 100});
  input(2, {});
  output(3, {2, 5});
  graph.buildIoDescriptorSets(2);
  for (uint32_t k : {0u, 1u}) {
    ASSERT_NE(graph.inputDescriptorSet(k), nullptr);
    ASSERT_NE(graph.outputDescriptorSet(k), nullptr);
    const std::vector<ZeltoTensor>& in = *graph.inputDescriptorSet(k);
    ASSERT_EQ(in.size(), 2u);
    // Each set needs storage of its own, apart from the graph tensor's and from the other set's,
    // because binding writes dimensions into it. The 0-D input has nothing to store and keeps a
    // null pointer.
    EXPECT_NE(in[0].dimensions, owned[0]->descriptor().dimensions);
    EXPECT_EQ(Dims(in[0].dimensions, in[0].dimensions + 2), (Dims{1, 100}));
    EXPECT_EQ(in[1].dimensions, nullptr);
    EXPECT_EQ((*graph.outputDescriptorSet(k))[0].dimensions[1], 5u);
  }
  EXPECT_NE((*graph.inputDescriptorSet(0))[0].dimensions, (*graph.inputDescriptorSet(1))[0].dimensions);
  // Valid indices are 0 and 1 here; one past the count gives null instead of a new set.
  EXPECT_EQ(graph.inputDescriptorSet(2), nullptr);

  // Lowering a dynamic dimension in set 0 leaves set 1 alone.
  graph.settings().set<bool>(11, true, OVERRIDE);
  User u(1, {1, 40});
  u.dynamic({0, 1});
  // The second input is listed only because the number of callers must match the graph's two
  // inputs.
  std::vector<User> users = {u, User(2, {})};
  ASSERT_EQ(bind(users, *graph.inputDescriptorSet(0)), 0u);
  EXPECT_EQ((*graph.inputDescriptorSet(0))[0].dimensions[1], 40u);
  EXPECT_EQ((*graph.inputDescriptorSet(1))[0].dimensions[1], 100u);

  // Rebuilding empties the maps; a count of 0 still makes set 0.
  graph.buildIoDescriptorSets(0);
  EXPECT_NE(graph.inputDescriptorSet(0), nullptr);
  EXPECT_EQ(graph.inputDescriptorSet(1), nullptr);
  // The 40 bound earlier is gone: a rebuild starts again from the tensors' own dimensions.
  EXPECT_EQ((*graph.inputDescriptorSet(0))[0].dimensions[1], 100u);
}

}  // namespace
}  // namespace io_binding_test
