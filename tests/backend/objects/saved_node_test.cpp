#include "backend/objects/saved_node.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend/objects/pexil_graph.h"
#include "tests/support/ormand_log_capture.h"

namespace saved_node_test {
namespace {

using zelto::OpConfig;
using zelto::ZeltoParam;
using zelto::ZeltoTensor;
using zelto::pexil::object::SavedNode;

ZeltoParam tensorParam(const char* name, uint32_t type, void* data, uint32_t size) {
  ZeltoParam p{};
  p.paramType = ZeltoParam::kTensor;
  p.name = name;
  p.tensorParam.type = type;
  p.tensorParam.clientBufData = data;
  p.tensorParam.clientBufDataSize = size;
  return p;
}

ZeltoParam scalarParam(const char* name, uint64_t value) {
  ZeltoParam p{};
  p.paramType = 0;
  p.name = name;
  p.scalarParam.value = value;
  return p;
}

OpConfig configOf(const char* name, std::vector<ZeltoParam>& params) {
  OpConfig c{};
  c.version = 1;
  c.name = name;
  c.packageName = "pkg";
  c.typeName = "Conv2d";
  c.numOfParams = static_cast<uint32_t>(params.size());
  c.params = params.empty() ? nullptr : params.data();
  return c;
}

bool inside(const void* p, const void* begin, size_t size) {
  auto* b = static_cast<const uint8_t*>(begin);
  auto* q = static_cast<const uint8_t*>(p);
  return q >= b && q < b + (size ? size : 1);
}

// Every owned pointer of the record aims into the record's own storage.
void expectSelfContained(const SavedNode& n) {
  ASSERT_TRUE(n.valid());
  const OpConfig& c = n.opConfig();
  EXPECT_EQ(c.name, n.name().c_str());
  EXPECT_EQ(c.numOfParams, n.params().size());
  if (!n.params().empty()) {
    EXPECT_EQ(c.params, n.params().data());
  }
  if (!n.inputs().empty()) {
    EXPECT_EQ(c.inputTensors, n.inputs().data());
  }
  if (!n.outputs().empty()) {
    EXPECT_EQ(c.outputTensors, n.outputs().data());
  }
  size_t k = 0;
  for (size_t i = 0; i < n.params().size(); ++i) {
    const ZeltoParam& p = n.params()[i];
    EXPECT_EQ(p.name, n.paramNames()[i].c_str());
    const bool isStatic = p.paramType == 1 && (p.tensorParam.type == 4 || p.tensorParam.type == 6);
    if (isStatic && p.tensorParam.clientBufDataSize != 0) {
      ASSERT_LT(k, n.paramDataBuffers().size());
      EXPECT_EQ(p.tensorParam.clientBufData, n.paramDataBuffers()[k].data());
      ++k;
    }
  }
  EXPECT_EQ(k, n.paramDataBuffers().size());
}

TEST(SavedNode, OpWithoutParameters) {
  std::vector<ZeltoParam> none;
  OpConfig c = configOf("relu", none);
  SavedNode n;
  n.populate(3, c, {ZeltoTensor{}}, {ZeltoTensor{}, ZeltoTensor{}});
  EXPECT_TRUE(n.valid());
  EXPECT_EQ(n.nodeId(), 3u);
  EXPECT_EQ(n.opConfig().numOfParams, 0u);
  EXPECT_EQ(n.opConfig().numOfInputs, 1u);
  EXPECT_EQ(n.opConfig().numOfOutputs, 2u);
  EXPECT_TRUE(n.paramDataBuffers().empty());
  EXPECT_STREQ(n.opConfig().typeName, "Conv2d");
  expectSelfContained(n);
}

TEST(SavedNode, StaticTensorsGetOwnedCopiesInOrder) {
  std::vector<uint8_t> w1{1, 2, 3, 4}, w2{9, 8}, dyn{7};
  std::vector<ZeltoParam> ps{tensorParam("weights", 4, w1.data(), 4), scalarParam(nullptr, 42),
                             tensorParam("bias", 6, w2.data(), 2), tensorParam("empty", 4, w1.data(), 0),
                             tensorParam("nulldata", 4, nullptr, 5), tensorParam("dynamic", 0, dyn.data(), 1)};
  OpConfig c = configOf("conv", ps);
  SavedNode n;
  n.populate(1, c, {}, {});
  expectSelfContained(n);
  ASSERT_EQ(n.paramDataBuffers().size(), 2u);
  EXPECT_EQ(n.paramDataBuffers()[0], w1);
  EXPECT_EQ(n.paramDataBuffers()[1], w2);
  EXPECT_EQ(n.params()[1].name, n.paramNames()[1].c_str());
  EXPECT_EQ(n.paramNames()[1], "");
  EXPECT_EQ(n.params()[1].scalarParam.value, 42u);
  EXPECT_EQ(n.params()[3].tensorParam.clientBufData, nullptr);
  EXPECT_EQ(n.params()[3].tensorParam.clientBufDataSize, 0u);
  EXPECT_EQ(n.params()[4].tensorParam.clientBufData, nullptr);
  EXPECT_EQ(n.params()[4].tensorParam.clientBufDataSize, 0u);
  // A non-static tensor keeps the caller's data.
  EXPECT_EQ(n.params()[5].tensorParam.clientBufData, dyn.data());
  // The copies no longer depend on the caller's storage.
  w1.assign(4, 0);
  EXPECT_EQ(n.paramDataBuffers()[0], (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(SavedNode, NullParamsPointerSavesNoParameters) {
  zp_test::OrmandLogCapture log;
  std::vector<ZeltoParam> none;
  OpConfig c = configOf(nullptr, none);
  c.numOfParams = 3;
  SavedNode n;
  n.populate(2, c, {}, {});
  EXPECT_TRUE(log.contains(" <E> SavedNode::populate: numParams=3 but params pointer is null for op '<null>'\n"));
  EXPECT_TRUE(n.valid());
  EXPECT_EQ(n.opConfig().numOfParams, 0u);
  EXPECT_EQ(n.name(), "");
}

TEST(SavedNode, RecordsStaySelfContainedWhileTheListGrows) {
  std::vector<std::vector<uint8_t>> data;
  for (int i = 0; i < 8; ++i) data.push_back(std::vector<uint8_t>(16 + i, uint8_t(i)));
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back("p" + std::to_string(i));  // short: in-place strings move
  // The graph's own list: it grows by moving its records.
  zelto::pexil::object::PexilGraph graph("saved", 0, 0);
  std::vector<SavedNode>& list = graph.savedNodes();
  EXPECT_TRUE(list.empty());
  for (uint32_t id = 0; id < 300; ++id) {
    std::vector<ZeltoParam> ps;
    for (int i = 0; i < 8; ++i) {
      if (i % 3 == 1) {
        ps.push_back(scalarParam(names[i].c_str(), i));
      } else {
        ps.push_back(tensorParam(names[i].c_str(), i % 2 ? 6 : 4, data[i].data(), uint32_t(data[i].size())));
      }
    }
    std::string opName = "op" + std::to_string(id);
    OpConfig c = configOf(opName.c_str(), ps);
    list.emplace_back();
    list.back().populate(id, c, {ZeltoTensor{}}, {ZeltoTensor{}});
  }
  for (const SavedNode& n : list) {
    expectSelfContained(n);
    EXPECT_EQ(n.name(), "op" + std::to_string(n.nodeId()));
    for (size_t i = 0; i < n.params().size(); ++i) {
      EXPECT_TRUE(inside(n.params()[i].name, n.paramNames()[i].data(), n.paramNames()[i].size()));
      EXPECT_EQ(n.paramNames()[i], names[i]);
    }
  }
}

TEST(SavedNode, MovedFromRecordIsEmptyAndInvalid) {
  std::vector<uint8_t> w{5, 6};
  std::vector<ZeltoParam> ps{tensorParam("w", 4, w.data(), 2)};
  OpConfig c = configOf("x", ps);
  SavedNode a;
  a.populate(9, c, {}, {});
  SavedNode b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_TRUE(a.params().empty());
  EXPECT_TRUE(a.paramDataBuffers().empty());
  EXPECT_EQ(b.nodeId(), 9u);
  expectSelfContained(b);
}

TEST(SavedNode, SecondPopulateUsesItsOwnBuffers) {
  std::vector<uint8_t> w1{1}, w2{2, 2};
  std::vector<ZeltoParam> p1{tensorParam("a", 4, w1.data(), 1)};
  std::vector<ZeltoParam> p2{tensorParam("b", 4, w2.data(), 2)};
  OpConfig c1 = configOf("one", p1), c2 = configOf("two", p2);
  SavedNode n;
  n.populate(1, c1, {}, {});
  n.populate(2, c2, {}, {});
  expectSelfContained(n);
  ASSERT_EQ(n.paramDataBuffers().size(), 1u);
  EXPECT_EQ(n.paramDataBuffers()[0], w2);
}

}  // namespace
}  // namespace saved_node_test
