/*
 * Checks a context blob from both ends: the bytes the writer produces and what the readers make of
 * them, damaged input included. Fixture builds live graphs and tensors that go through the writer,
 * either by serialize or by a ContextBlobWriter that is written first and copied out afterwards,
 * while rawBlob uses the generated FlatBuffers builders to make blobs whose counts and types
 * disagree. The bytes then go to the readers under test, or to RawTable, which decodes them
 * independently, so a mistake shared by writer and reader still shows. Tensors made by
 * deserializeGraph belong to the test, which has to free them.
 */
#include "backend/context/context_blob.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "backend/context/context_blob_generated.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/ormand_log_capture.h"

namespace fb = zelto::pexil::fb;

namespace context_blob_test {
namespace {

// Reads tables by their vtables, as the format defines them, without the
// generated accessors: field id -> absolute offset of the field's value.
struct RawTable {
  // Borrowed, not owned: the vector holding the blob must outlive each RawTable made from it.
  const uint8_t* buf;
  // Position of the table itself, counted from the start of the blob; the offsets found below are
  // turned into the same absolute form.
  uint32_t pos;

  template <typename T>
  T at(uint32_t off) const {
    // Copying through memcpy keeps the read valid at an unaligned offset and clear of aliasing
    // rules. No bounds are checked, so use this only on blobs known to be well formed.
    T v;
    std::memcpy(&v, buf + off, sizeof v);
    return v;
  }
  // A table starts with a signed 32-bit distance that is subtracted from its own position to find
  // the vtable. The vtable holds its size in bytes, the table's size, then one 16-bit slot per
  // field id. Slot 3 is therefore at vt + 10, and exists only if the vtable size is above 10.
  std::map<int, uint32_t> fields() const {
    const uint32_t vt = pos - at<int32_t>(pos);
    const uint16_t vtSize = at<uint16_t>(vt);
    std::map<int, uint32_t> out;
    for (int id = 0; 4 + 2 * id < vtSize; ++id) {
      const uint16_t o = at<uint16_t>(vt + 4 + 2 * id);
      // A zero slot means the field was not written and the reader would use its default. Leaving
      // it out of the map is what lets the tests tell an absent field from one stored with its
      // default value.
      if (o != 0) out[id] = pos + o;
    }
    return out;
  }
  template <typename T>
  T scalar(int id) const {
    // at() on the map throws for an absent field, so a wrong expectation ends the test instead of
    // reading unrelated bytes.
    return at<T>(fields().at(id));
  }
  // The table, vector or string an offset field points at.
  uint32_t target(int id) const {
    const uint32_t f = fields().at(id);
    // Offsets are relative to the place where they are stored, not to the start of the table: a
    // field at 40 that holds 12 points at 52.
    return f + at<uint32_t>(f);
  }
  RawTable table(int id) const { return {buf, target(id)}; }
  uint32_t vectorSize(int id) const { return at<uint32_t>(target(id)); }
  // Element i of a vector of tables. The four bytes skipped are the vector's length, and each slot
  // holds an offset relative to that slot, so slot 1 is resolved from target + 8.
  RawTable element(int id, uint32_t i) const {
    const uint32_t e = target(id) + 4 + 4 * i;
    return {buf, e + at<uint32_t>(e)};
  }
};

// The map iterates by ascending key, so the result can be compared directly with a sorted list of
// expected field ids.
std::vector<int> ids(const RawTable& t) {
  std::vector<int> v;
  for (auto& [id, off] : t.fields()) v.push_back(id);
  return v;
}

// The first five members are given at each use; the later ones have defaults for a dense tensor.
// The order matters because the tests fill this by position.
struct TensorSpec {
  uint32_t version;
  uint32_t id;
  std::string name;
  std::vector<uint32_t> dims;
  std::vector<uint8_t> dynamic;
  uint32_t dataFormat = 0;
  uint32_t sparseLayout = zelto::kTensorUndefined;
  uint32_t coo[2] = {0, 0};
  uint32_t type = 0;
  uint32_t dataType = 0x0008;
};

// Backend graphs and their tensors as the router leaves them.
struct Fixture {
  // Held by pointer so that a tensor's address stays the same while the vector grows: graphs keep
  // raw pointers to these objects, and the fixture must outlive their use.
  std::vector<std::unique_ptr<PexilTensor>> tensors;
  std::vector<std::unique_ptr<PexilGraph>> graphs;
  std::vector<std::unique_ptr<PexilFeatures>> features;

  PexilTensor* tensor(const TensorSpec& s) {
    tensors.push_back(std::make_unique<PexilTensor>());
    PexilTensor* t = tensors.back().get();
    t->nameStorage() = s.name;
    t->setDimensions(s.dims.data(), s.dims.size());
    t->setDynamicDimensions(s.dynamic.data(), s.dynamic.size());
    // The node id and output index derive from the tensor id, which makes them predictable: tensor
    // 1 gets node 101 and index 1, tensor 3 gets node 103 and index 0. An index of 0 equals the
    // field's default and so is not written.
    t->setInputDef(s.id + 100, s.id % 3);
    zelto::ZeltoTensor& d = t->descriptor();
    d.version = s.version;
    d.id = s.id;
    // The descriptor points into the tensor's own name storage, so the name has to be stored first
    // and must not be changed afterwards without setting this pointer again.
    d.name = t->nameStorage().c_str();
    d.type = s.type;
    d.dataType = s.dataType;
    d.memType = 0;
    d.rank = static_cast<uint32_t>(s.dims.size());
    d.dataFormat = s.dataFormat;
    d.sparseType = s.sparseLayout;
    d.sparseParams[0] = s.coo[0];
    d.sparseParams[1] = s.coo[1];
    return t;
  }

  // Adds an empty graph with its own primary and secondary feature sets. Two entries go into
  // features for each graph, and the graph only borrows them.
  PexilGraph* graph(const std::string& name, uint64_t id) {
    graphs.push_back(std::make_unique<PexilGraph>(name, 0, 0));
    PexilGraph* g = graphs.back().get();
    g->graphId = id;
    features.push_back(std::make_unique<PexilFeatures>());
    g->primaryFeatures = features.back().get();
    features.push_back(std::make_unique<PexilFeatures>());
    g->secondaryFeatures = features.back().get();
    return g;
  }

  // The raw pointers come out in creation order, which becomes the graph index in the blob.
  std::vector<PexilGraph*> pointers() const {
    std::vector<PexilGraph*> v;
    for (auto& g : graphs) v.push_back(g.get());
    return v;
  }
};

// Two graphs: v1 and v2 tensors, a sparse v2 tensor, settings 28, 46, 47,
// 11, 12, 40, 39, 16, feature id 6 at its default 1 in graph 0.
void twoGraphs(Fixture& f) {
  PexilGraph* a = f.graph("graph_a", 0x1122334455ull);
  a->inputs = {f.tensor({1, 1, "in_v1", {1, 8, 8, 3}, {}}), f.tensor({2, 2, "in_dyn", {1, 4}, {0, 1}, 0, 0, {}, 0})};
  a->outputs = {f.tensor({2, 3, "out_sparse", {16, 16}, {}, 1, 0, {7, 2}, 1, 0x0226})};
  a->idNames = {{5, "five"}, {2, "two"}};
  a->namedIdLists = {{"list", {1, 2, 3}}};
  a->values = {10, 20, 30, -1, 0x9000000000ull};
  GraphPexilSettings& s = a->settings();
  s.set<unsigned long>(28, 150, OVERRIDE);
  s.set<unsigned long long>(46, 0x100000004ull, OVERRIDE);
  s.set<unsigned long long>(47, 3, OVERRIDE);
  s.set<bool>(11, true, OVERRIDE);
  s.set<unsigned long>(40, 40, OVERRIDE);
  s.set<unsigned long>(39, 39, OVERRIDE);
  s.set<unsigned long>(16, 16, OVERRIDE);
  // Values are 10 + i so that a swapped pair is noticed; only id 6 gets 1, its default, to show
  // that the writer drops it. The secondary set uses 20 + i, so its id 6 holds 26 and is written.
  for (int i = 0; i < 9; ++i) a->primaryFeatures->pairs[i].value = i == 6 ? 1 : 10 + i;
  for (int i = 0; i < 9; ++i) a->secondaryFeatures->pairs[i].value = 20 + i;

  PexilGraph* b = f.graph("graph_b", 7);
  b->inputs = {f.tensor({2, 4, "b_in", {2, 2}, {}})};
  // Type 14 and data type 0x0227 are stored as they are but read back as 0x7FFFFFFF, which covers
  // the reader's handling of values it does not accept.
  b->outputs = {f.tensor({2, 5, "b_out", {2}, {}, 0, zelto::kTensorUndefined, {}, 14, 0x0227})};
  b->values.value8 = 5;
  b->settings().set<unsigned long>(28, 250, OVERRIDE);
  b->settings().set<bool>(12, true, OVERRIDE);
  b->primaryFeatures->pairs[6].value = 4;
}

// Writes the fixture's graphs with flags true and false, metadata value 8 and lists {1, 2} and {}.
// n must equal the number of graphs or the writer refuses. The check is an EXPECT because
// GoogleTest's ASSERT macros cannot be used in a function that returns a value.
std::vector<uint8_t> serialize(Fixture& f, uint64_t n, uint32_t priority = 200) {
  std::vector<uint8_t> out;
  EXPECT_EQ(serializeContextMetadata(n, priority, f.pointers(), true, false, 8, {1, 2}, {}, out), 0u);
  return out;
}

TEST(ContextBlob, RoundTripOfTwoGraphs) {
  Fixture f;
  twoGraphs(f);
  std::vector<uint8_t> blob = serialize(f, 2);
  const uint32_t size = static_cast<uint32_t>(blob.size());
  uint64_t computed = 0;
  ASSERT_TRUE(checkContextBlob(blob.data(), size, computed));
  // The computed size is the blob's size rounded up to a multiple of four: 1001 bytes would give
  // 1004.
  EXPECT_EQ(computed, (blob.size() + 3) / 4 * 4);
  EXPECT_EQ(validateContextBlob(blob.data(), size), 0u);

  uint64_t n = 0;
  uint32_t priority = 0;
  // Each flag starts as the opposite of what was written, so the checks fail if the reader leaves
  // either one alone.
  bool f1 = false, f2 = true;
  ASSERT_EQ(deserializeContextMetadata(blob.data(), size, n, priority, f1, f2), 0u);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(priority, 200u);
  EXPECT_TRUE(f1);
  EXPECT_FALSE(f2);

  std::vector<PexilFeatures> p(2), s(2);
  ASSERT_EQ(deserializePexilFeatures(blob.data(), size, p, s), 0u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(p[0].pairs[i].value, i == 6 ? 1u : 10u + i);
    EXPECT_EQ(p[0].pairs[i].id, uint32_t(i));
    EXPECT_EQ(s[0].pairs[i].value, 20u + i);
  }
  EXPECT_EQ(p[1].pairs[6].value, 4u);

  // The same config is filled for graph 0, then graph 1, and then passed to deserializeGraph, so
  // the checks on it have to follow each call directly.
  GraphLoadConfig c;
  ASSERT_EQ(fastDeserializeGraph(blob.data(), size, 0, c), 0u);
  EXPECT_EQ(c.name, "graph_a");
  EXPECT_EQ(c.id, 0x1122334455ull);
  EXPECT_EQ(c.priority, 150u);
  EXPECT_EQ(c.sarnThreads, 4u);  // the low half of 0x100000004
  EXPECT_EQ(c.tolmBgThreads, 3u);
  EXPECT_TRUE(c.settingFlag11);
  EXPECT_FALSE(c.settingFlag12);
  EXPECT_EQ(c.settingValue40, 40u);
  EXPECT_EQ(c.settingValue39, 39u);
  EXPECT_EQ(c.settingValue16, 16u);
  EXPECT_EQ(c.numInputs, 2u);
  EXPECT_EQ(c.numOutputs, 1u);
  ASSERT_EQ(fastDeserializeGraph(blob.data(), size, 1, c), 0u);
  EXPECT_EQ(c.priority, 0x7FFFFFFFu);  // 250 is not a priority
  EXPECT_TRUE(c.settingFlag12);

  PexilGraph g("", 0, 0);
  std::vector<PexilTensor*> made;
  ASSERT_EQ(deserializeGraph(blob.data(), size, 0, g, c, made), 0u);
  // deserializeGraph hands over tensors it allocated. Taking ownership here frees them even if a
  // later ASSERT leaves the test early, and own must stay alive while g.inputs and g.outputs are
  // used.
  std::vector<std::unique_ptr<PexilTensor>> own(made.begin(), made.end());
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(g.name(), "graph_a");
  EXPECT_EQ(g.idNames, (std::map<uint32_t, std::string>{{2, "two"}, {5, "five"}}));
  EXPECT_EQ(g.namedIdLists.at("list"), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(g.values.value5, 10u);
  EXPECT_EQ(g.values.value8, -1);
  EXPECT_EQ(g.values.value9, 0x9000000000ull);
  ASSERT_EQ(g.inputs.size(), 2u);
  const zelto::ZeltoTensor& v1 = g.inputs[0]->descriptor();
  EXPECT_STREQ(v1.name, "in_v1");
  EXPECT_EQ(v1.rank, 4u);
  EXPECT_EQ(v1.dimensions[2], 8u);
  // The version 1 tensor was given no dynamic bytes, so its flag pointer is null, not an array of
  // zeros.
  EXPECT_EQ(v1.isDynamicDimensions, nullptr);
  EXPECT_EQ(g.inputs[0]->getInputDef().nodeId, 101u);
  const zelto::ZeltoTensor& dyn = g.inputs[1]->descriptor();
  ASSERT_NE(dyn.isDynamicDimensions, nullptr);
  EXPECT_EQ(dyn.isDynamicDimensions[1], 1);
  // The fixture never sets setting 5 itself, yet the tensor read back with dynamic dimensions has
  // to carry it.
  EXPECT_TRUE(g.inputs[1]->settings().lookup<bool>(5).value_or(false));
  const zelto::ZeltoTensor& sp = g.outputs[0]->descriptor();
  EXPECT_EQ(sp.dataFormat, 1u);
  EXPECT_EQ(sp.sparseType, 0u);
  EXPECT_EQ(sp.sparseParams[0], 7u);
  EXPECT_EQ(sp.sparseParams[1], 2u);
  EXPECT_EQ(sp.dataType, 0x0226u);

  PexilGraph h("", 0, 0);
  std::vector<PexilTensor*> made2;
  ASSERT_EQ(deserializeGraph(blob.data(), size, 1, h, c, made2), 0u);
  std::vector<std::unique_ptr<PexilTensor>> own2(made2.begin(), made2.end());
  EXPECT_EQ(h.values.value8, 5);
  EXPECT_EQ(h.outputs[0]->descriptor().type, 0x7FFFFFFFu);      // 14
  EXPECT_EQ(h.outputs[0]->descriptor().dataType, 0x7FFFFFFFu);  // 0x0227

  // lb starts with an entry to prove that reading an empty list clears the vector.
  std::vector<uint64_t> la, lb{9};
  ASSERT_TRUE(readContextLists(blob.data(), &la, &lb, size));
  EXPECT_EQ(la, (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(lb.empty());
  // 77 is a marker: the call succeeds for a blob that has no pickles, so success alone does not
  // mean that size and pointer were set.
  uint64_t psize = 77;
  const uint8_t* pick = nullptr;
  EXPECT_TRUE(getGraphPickle(blob.data(), 1, psize, pick, size));
  EXPECT_EQ(psize, 77u);  // no pickles: untouched
}

TEST(ContextBlob, TheWriterWritesExactlyTheFieldsThatDifferFromTheirDefaults) {
  Fixture f;
  twoGraphs(f);
  std::vector<uint8_t> blob = serialize(f, 2);
  // The first four bytes of the blob hold the position of the root table. The inner RawTable at
  // position 0 serves only to read that number.
  const RawTable root{blob.data(), RawTable{blob.data(), 0}.at<uint32_t>(0)};
  // A union takes two field ids, the member's type and then the offset of its table. This pairing
  // recurs below: table(1) gives the content of the root, of a graph entry and of a tensor entry.
  EXPECT_EQ(ids(root), (std::vector<int>{0, 1}));
  EXPECT_EQ(root.scalar<uint8_t>(0), 1);
  const RawTable v1 = root.table(1);
  // metadataValue 8 and metadataFlag2 false are defaults; pickles and 5-7 are never written.
  EXPECT_EQ(ids(v1), (std::vector<int>{0, 1, 2, 3, 8, 10, 11}));
  EXPECT_EQ(v1.scalar<uint64_t>(0), 2u);
  EXPECT_EQ(v1.scalar<uint32_t>(1), 200u);
  EXPECT_EQ(v1.vectorSize(10), 2u);
  EXPECT_EQ(v1.vectorSize(11), 0u);
  ASSERT_EQ(v1.vectorSize(2), 2u);
  const RawTable list0 = v1.element(2, 0);
  // Two unions side by side: ids 0 and 1 are the primary settings, 2 and 3 the secondary ones.
  // That is why the secondary table is reached with table(3).
  EXPECT_EQ(ids(list0), (std::vector<int>{0, 1, 2, 3}));
  const RawTable prim = list0.table(1);
  // Field 8 (feature id 6 = 1) and settingFlag12 (false) are left out.
  EXPECT_EQ(ids(prim), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(prim.scalar<uint32_t>(5), 4u);
  EXPECT_EQ(prim.scalar<uint32_t>(4), 150u);
  const RawTable sec = list0.table(3);
  // Field 8 is present here because the secondary value for feature id 6 is 20 + 6, which is not
  // the default.
  EXPECT_EQ(sec.scalar<uint32_t>(8), 26u);
  const RawTable info = v1.element(3, 0).table(1);
  // value8 -1 is the default.
  EXPECT_EQ(ids(info), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 9, 10}));
  EXPECT_EQ(info.scalar<uint64_t>(4), 0x1122334455ull);
  const RawTable info1 = v1.element(3, 1).table(1);
  EXPECT_EQ(info1.scalar<int32_t>(8), 5);
  // Field 1 of the graph info lists the inputs and field 2 the outputs. This input has output
  // index 1, so field 2 is written, while type 0 and format 0 leave out fields 3 and 4.
  const RawTable tv1 = info.element(1, 0).table(1);
  // Version 1: no dynamic bytes (an empty vector) and no sparse parameters.
  EXPECT_EQ(ids(tv1), (std::vector<int>{0, 1, 2, 5, 6, 7, 8, 10}));
  EXPECT_EQ(tv1.vectorSize(10), 0u);
  const RawTable tsp = info.element(2, 0).table(1);
  // Output index 0 is the default.
  EXPECT_EQ(ids(tsp), (std::vector<int>{0, 1, 3, 4, 5, 6, 7, 8, 10, 11}));
  const RawTable sparams = tsp.table(11);
  EXPECT_EQ(ids(sparams), (std::vector<int>{1, 2}));  // layout 0 is the default
  // The union member here is a plain struct of two 32-bit values, with no vtable, so the numbers
  // are read straight from the target position.
  const uint32_t coo = sparams.target(2);
  EXPECT_EQ(sparams.at<uint32_t>(coo), 7u);
  EXPECT_EQ(sparams.at<uint32_t>(coo + 4), 2u);
}

// Written in the order the format's readers see: id names by ascending id,
// the name lists and both id-name vectors present even when empty.
TEST(ContextBlob, IdNamesAscendAndEmptyListsAreStillWritten) {
  Fixture f;
  twoGraphs(f);
  // 0x80000000 has to come last, which holds only if ids are compared as unsigned; as a signed
  // number it would sort first.
  f.graphs[0]->idNames = {{9, "nine"}, {0x80000000u, "high"}, {2, "two"}};
  std::vector<uint8_t> blob = serialize(f, 2);
  const RawTable root{blob.data(), RawTable{blob.data(), 0}.at<uint32_t>(0)};
  const RawTable v1 = root.table(1);
  const RawTable info = v1.element(3, 0).table(1);
  ASSERT_EQ(info.vectorSize(0), 3u);
  const uint32_t expectIds[3] = {2, 9, 0x80000000u};
  const char* expectNames[3] = {"two", "nine", "high"};
  for (uint32_t i = 0; i < 3; ++i) {
    const RawTable idName = info.element(0, i);
    EXPECT_EQ(idName.scalar<uint32_t>(0), expectIds[i]);
    const uint32_t str = idName.target(1);
    // A string is stored like a vector: its length, then its characters from str + 4.
    const uint32_t len = idName.at<uint32_t>(str);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data()) + str + 4, len), expectNames[i]);
  }
  // Graph b: no id names, no name lists, value8 5; id 7.
  const RawTable info1 = v1.element(3, 1).table(1);
  // Fields 0 and 10 appear although they are empty, while 5, 6, 7 and 9 are missing because
  // graph_b never sets the values behind them.
  EXPECT_EQ(ids(info1), (std::vector<int>{0, 1, 2, 3, 4, 8, 10}));
  EXPECT_EQ(info1.vectorSize(0), 0u);
  const RawTable lists = info1.table(10);
  EXPECT_EQ(ids(lists), (std::vector<int>{0}));
  EXPECT_EQ(lists.vectorSize(0), 0u);
  EXPECT_EQ(info1.scalar<uint64_t>(4), 7u);
}

// Dynamic bytes and sparse parameters belong to version-2 descriptors only: a
// version-1 tensor marked sparse with an undefined layout is written plainly.
TEST(ContextBlob, AVersionOneSparseTensorIsWrittenWithoutItsVersionTwoFields) {
  Fixture f;
  PexilGraph* g = f.graph("g", 1);
  // The dynamic bytes {1, 0} and the pair {7, 2} are set on purpose so that their absence from the
  // output means something. A version 2 tensor with an undefined layout would be refused, as
  // WriterRefusals shows.
  g->inputs = {f.tensor({1, 3, "v1_sparse", {4, 4}, {1, 0}, 1, zelto::kTensorUndefined, {7, 2}})};
  std::vector<uint8_t> blob = serialize(f, 1);
  const RawTable root{blob.data(), RawTable{blob.data(), 0}.at<uint32_t>(0)};
  const RawTable tv = root.table(1).element(3, 0).table(1).element(1, 0).table(1);
  // id, node id 103, output index 0 (default), type 0 (default), format 1, data type, name, rank, dims, dyn.
  EXPECT_EQ(ids(tv), (std::vector<int>{0, 1, 4, 5, 6, 7, 8, 10}));
  EXPECT_EQ(tv.scalar<uint32_t>(4), 1u);
  // Two dynamic bytes were given, but the vector is written with length 0.
  EXPECT_EQ(tv.vectorSize(10), 0u);
  EXPECT_EQ(tv.vectorSize(8), 2u);
}

TEST(ContextBlob, ZeroGraphs) {
  Fixture f;
  std::vector<uint8_t> blob = serialize(f, 0);
  const uint32_t size = static_cast<uint32_t>(blob.size());
  EXPECT_EQ(validateContextBlob(blob.data(), size), 0u);
  const RawTable root{blob.data(), RawTable{blob.data(), 0}.at<uint32_t>(0)};
  const RawTable v1 = root.table(1);
  // A count of zero is the field's default, so it is not stored; the reader must still report 0,
  // which the marker 9 below makes visible.
  EXPECT_EQ(v1.fields().count(0), 0u);
  EXPECT_EQ(v1.vectorSize(2), 0u);
  EXPECT_EQ(v1.vectorSize(3), 0u);
  uint64_t n = 9;
  uint32_t p = 0;
  bool a, b;
  EXPECT_EQ(deserializeContextMetadata(blob.data(), size, n, p, a, b), 0u);
  EXPECT_EQ(n, 0u);
  std::vector<PexilFeatures> none, none2;
  EXPECT_EQ(deserializePexilFeatures(blob.data(), size, none, none2), 0u);
  uint64_t ps = 5;
  const uint8_t* pp = nullptr;
  // Index 0 is already past the end when there are no graphs, yet the call succeeds and leaves the
  // size at 5, because a blob with no pickle list is not an error.
  EXPECT_TRUE(getGraphPickle(blob.data(), 0, ps, pp, size));
  EXPECT_EQ(ps, 5u);
}

TEST(ContextBlob, WriterRefusals) {
  zp_test::OrmandLogCapture log(5);
  Fixture f;
  twoGraphs(f);
  // The two bytes are a marker: the refused calls must leave the caller's output as it was.
  std::vector<uint8_t> out{1, 2};
  EXPECT_EQ(serializeContextMetadata(3, 0, f.pointers(), false, false, 8, {}, {}, out), 5000u);
  EXPECT_TRUE(log.contains("num graphs specified does not match num graphs provided"));
  f.graphs[1]->outputs[0]->clearInputDef();
  EXPECT_EQ(serializeContextMetadata(2, 0, f.pointers(), false, false, 8, {}, {}, out), 5007u);
  EXPECT_TRUE(log.contains("Tensor 5 never assigned an InputDef"));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2}));
  // Gives the tensor its InputDef back, so that the next refusal can come only from the sparse
  // layout set below.
  f.graphs[1]->outputs[0]->setInputDef(0, 0);
  f.graphs[0]->outputs[0]->descriptor().sparseType = 1;
  log.clear();
  EXPECT_EQ(serializeContextMetadata(2, 0, f.pointers(), false, false, 8, {}, {}, out), 5007u);
  EXPECT_TRUE(log.contains("Tensor data format is sparse but sparse layout is undefined"));

  // The writer's calls have an order: the size and the copy are refused until the blob is written,
  // and a writer can be written once.
  ContextBlobWriter w(64);
  uint64_t size = 0;
  EXPECT_FALSE(getPackedSize(w, size));
  EXPECT_FALSE(copyContextBlob(w, out.data(), out.size()));
  ASSERT_TRUE(writeContextBlob(w, 0, 0, {}, 8, {}, {}, false, size, false));
  EXPECT_FALSE(writeContextBlob(w, 0, 0, {}, 8, {}, {}, false, size, false));
  EXPECT_TRUE(log.contains("already finished, cannot reserialize"));
  // The refused second write left size as the first one set it. A buffer one byte short is
  // rejected, and since the writer survives that failure, the copy at the exact size then
  // succeeds.
  std::vector<uint8_t> dst(size - 1);
  log.clear();
  EXPECT_FALSE(copyContextBlob(w, dst.data(), dst.size()));
  EXPECT_TRUE(log.contains("Unexpected context blob size encountered during serialization"));
  EXPECT_TRUE(log.contains("Context blob flatbuffer was changed from when size was obtained."));
  dst.resize(size);
  EXPECT_TRUE(copyContextBlob(w, dst.data(), dst.size()));
}

// Blobs the writer cannot make, built field by field.
struct RawBlob {
  uint64_t numGraphs = 2;
  int lists = 2;
  int infos = 2;
  // A negative count omits the field altogether, whereas 0 would write an empty vector; the
  // readers treat a missing list as no pickles.
  int pickles = -1;
  uint8_t rootType = 1;
  uint32_t contextPriority = 0;
  uint32_t sparseLayout = 0;
  uint32_t rank = 2;
  uint32_t dims = 2;
  uint32_t dynamicBytes = 0;
  bool secondary = false;
};

// FlatBuffers forbids starting one object while another is open, so children are finished before
// the table that refers to them. Keep that order when adding fields.
std::vector<uint8_t> rawBlob(const RawBlob& r) {
  flatbuffers::FlatBufferBuilder b(1024, nullptr, false, 8);
  std::vector<flatbuffers::Offset<fb::GraphSettingsList>> lists;
  for (int i = 0; i < r.lists; ++i) {
    fb::GraphSettingsV1Builder s(b);
    s.add_priority(100);
    const auto st = s.Finish();
    flatbuffers::Offset<fb::GraphSettingsV1> sec;
    // Sets the first three fields to 1, so feature 0 reads 1 from the secondary set and 0 from the
    // primary one, where it is never written.
    if (r.secondary) sec = fb::CreateGraphSettingsV1(b, 1, 1, 1);
    fb::GraphSettingsListBuilder l(b);
    l.add_primarySettings_type(fb::GraphSettings_GraphSettingsV1);
    l.add_primarySettings(st.Union());
    if (r.secondary) {
      l.add_secondarySettings_type(fb::GraphSettings_GraphSettingsV1);
      l.add_secondarySettings(sec.Union());
    }
    lists.push_back(l.Finish());
  }
  std::vector<flatbuffers::Offset<fb::GraphInfoEntry>> infos;
  for (int i = 0; i < r.infos; ++i) {
    const auto coo = b.CreateStruct(fb::HybridCoo(7, 2)).Union();
    fb::SparseParamsBuilder spb(b);
    spb.add_layout(r.sparseLayout);
    spb.add_hybridCoo_type(fb::SparseLayoutParams_HybridCoo);
    spb.add_hybridCoo(coo);
    const auto sp = spb.Finish();
    std::vector<uint32_t> dims(r.dims, 3);
    std::vector<uint8_t> dyn(r.dynamicBytes, 1);
    // The rank is passed separately from the dimensions: rank 3 with 2 dimensions is how the
    // mismatch case is made. Format 1 marks the tensor as sparse, so its layout gets checked.
    const auto t = fb::CreateTensorV1(b, 1, 0, 0, 0, 1, 0x0008, b.CreateString("t"), r.rank, b.CreateVector(dims), 0,
                                      b.CreateVector(dyn), sp);
    std::vector<flatbuffers::Offset<fb::TensorEntry>> ts{fb::CreateTensorEntry(b, fb::Tensor_TensorV1, t.Union())};
    const auto info = fb::CreateGraphInfoV1(b, 0, b.CreateVector(ts), 0, b.CreateString("g"), 1);
    infos.push_back(fb::CreateGraphInfoEntry(b, fb::GraphInfo_GraphInfoV1, info.Union()));
  }
  std::vector<flatbuffers::Offset<fb::Pickle>> pk;
  for (int i = 0; i < r.pickles; ++i) pk.push_back(fb::CreatePickle(b, b.CreateVector(std::vector<uint8_t>{1, 2, 3})));
  const auto listsAt = b.CreateVector(lists);
  const auto infosAt = b.CreateVector(infos);
  const auto pkAt = r.pickles >= 0 ? b.CreateVector(pk) : flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::Pickle>>>();
  fb::ContextBlobV1Builder c(b);
  c.add_numGraphs(r.numGraphs);
  c.add_contextPriority(r.contextPriority);
  c.add_graphSettingsLists(listsAt);
  c.add_graphInfos(infosAt);
  if (r.pickles >= 0) c.add_pickles(pkAt);
  const auto v1 = c.Finish();
  // The cast lets the type byte name another member, such as 2, while the content is still a
  // version 1 table.
  b.Finish(fb::CreateContextBlob(b, static_cast<fb::ContextBlobContents>(r.rootType), v1.Union()));
  // The bytes are copied out because the builder's buffer is released when the function returns.
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// Runs one reader per case on a blob with one defect and checks the status, the message and the
// level it was logged at.
TEST(ContextBlob, Refusals) {
  enum Op { validate, metadata, features, fast, graph, pickle };
  struct Case {
    const char* name;
    RawBlob blob;
    Op op;
    uint64_t index;
    uint32_t status;
    int level;
    const char* text;
  };
  // The same kind of defect is tried at different entry points. With one settings list for two
  // graphs, index 1 passes the check against the stored count of 2, so fastDeserializeGraph has to
  // notice the missing entry by itself. A null text marks the case that must be accepted.
  const std::vector<Case> cases = {
      {"3 lists for 2 graphs", {.lists = 3}, validate, 0, 5005, 5,
       "Number of graph settings lists (3) / graph metadata (2) do not match the number of graphs specified: (2)"},
      {"1 pickle for 2 graphs", {.pickles = 1}, validate, 0, 5005, 5,
       "Number of pickles (1) do not match the number of graphs specified: (2)"},
      {"2 pickles for 2 graphs", {.pickles = 2}, validate, 0, 0, 0, nullptr},
      {"root member 2, validated", {.rootType = 2}, validate, 0, 5005, 5,
       "Context blob contains unknown flatbuffer union type"},
      {"root member 2, read", {.rootType = 2}, metadata, 0, 5005, 1, "Versioning error found in Context Blob contents"},
      {"index 2 of 2", {}, fast, 2, 5005, 5, "Trying to get graphIndex 2 but only 2 graphs exist"},
      {"sparse layout 1", {.sparseLayout = 1}, graph, 0, 5005, 1,
       "Tensor data format is sparse but sparse layout is undefined"},
      {"fewer dimensions than rank", {.rank = 3}, graph, 0, 5005, 1, "Tensor 1 has 2 dimensions for rank 3"},
      {"short secondary vector", {}, features, 0, 5005, 1, "There are 2 graphs but 1 sets of PexilFeatures were read"},
      {"a settings list missing", {.lists = 1}, fast, 1, 5005, 1, "Versioning error found in Context Blob contents"},
      {"graph info missing", {.infos = 1}, fast, 1, 5005, 1, "Unable to access GraphInfo contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zp_test::OrmandLogCapture log(5);
    std::vector<uint8_t> b = rawBlob(c.blob);
    const uint32_t size = static_cast<uint32_t>(b.size());
    uint32_t status = 0;
    uint64_t n;
    uint32_t p;
    bool f1, f2;
    // The secondary vector has one entry for the blob's two graphs, which is the defect tested by
    // the features case.
    std::vector<PexilFeatures> prim(2), sec(1);
    GraphLoadConfig cfg;
    PexilGraph g("", 0, 0);
    std::vector<PexilTensor*> made;
    switch (c.op) {
      case validate: status = validateContextBlob(b.data(), size); break;
      case metadata: status = deserializeContextMetadata(b.data(), size, n, p, f1, f2); break;
      case features: status = deserializePexilFeatures(b.data(), size, prim, sec); break;
      case fast: status = fastDeserializeGraph(b.data(), size, c.index, cfg); break;
      case graph: status = deserializeGraph(b.data(), size, c.index, g, cfg, made); break;
      case pickle: break;
    }
    // Tensors may have been made before a reader failed, so they are freed whatever the status
    // was.
    for (PexilTensor* t : made) delete t;
    EXPECT_EQ(status, c.status);
    if (c.text) {
      bool found = false;
      for (auto& m : log.messages())
        if (m.text.find(c.text) != std::string::npos) {
          found = true;
          EXPECT_EQ(m.level, c.level);
        }
      EXPECT_TRUE(found) << c.text;
    }
  }
}

TEST(ContextBlob, ReadRules) {
  zp_test::OrmandLogCapture log(5);
  // Eleven bytes fail verification.
  std::vector<uint8_t> small(11, 0);
  EXPECT_EQ(validateContextBlob(small.data(), 11), 5005u);
  EXPECT_TRUE(log.contains("Malformed context blob, invalid flatbuffer"));
  EXPECT_TRUE(log.contains("Flatbuffer validation failed"));
  // Priority 250 reads as undefined, 300 as itself.
  for (auto [given, read] : {std::pair{250u, 0x7FFFFFFFu}, std::pair{300u, 300u}}) {
    std::vector<uint8_t> b = rawBlob({.contextPriority = given});
    uint64_t n;
    uint32_t p;
    bool f1, f2;
    ASSERT_EQ(deserializeContextMetadata(b.data(), static_cast<uint32_t>(b.size()), n, p, f1, f2), 0u);
    EXPECT_EQ(p, read);
  }
  // A rank-2 tensor with one dynamic byte keeps no flags; no secondary
  // settings give the primary values twice; feature id 6 absent reads 1.
  std::vector<uint8_t> b = rawBlob({.dynamicBytes = 1});
  const uint32_t size = static_cast<uint32_t>(b.size());
  PexilGraph g("", 0, 0);
  GraphLoadConfig cfg;
  std::vector<PexilTensor*> made;
  // Reads graph 1, not 0; both graphs in a raw blob have the same content.
  ASSERT_EQ(deserializeGraph(b.data(), size, 1, g, cfg, made), 0u);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->descriptor().isDynamicDimensions, nullptr);
  EXPECT_EQ(made[0]->descriptor().sparseParams[0], 7u);
  delete made[0];
  std::vector<PexilFeatures> p(2), s(2);
  ASSERT_EQ(deserializePexilFeatures(b.data(), size, p, s), 0u);
  EXPECT_EQ(p[1].pairs[6].value, 1u);
  // The raw settings hold just a priority, so id 6 takes its default of 1, and the secondary set
  // copies the primary one.
  EXPECT_EQ(s[1].pairs[6].value, 1u);
  std::vector<uint8_t> withSec = rawBlob({.secondary = true});
  ASSERT_EQ(deserializePexilFeatures(withSec.data(), static_cast<uint32_t>(withSec.size()), p, s), 0u);
  EXPECT_EQ(s[0].pairs[0].value, 1u);
  EXPECT_EQ(p[0].pairs[0].value, 0u);
  // Pickles are found by index.
  std::vector<uint8_t> pk = rawBlob({.pickles = 2});
  uint64_t psize = 0;
  const uint8_t* data = nullptr;
  ASSERT_TRUE(getGraphPickle(pk.data(), 1, psize, data, static_cast<uint32_t>(pk.size())));
  EXPECT_EQ(psize, 3u);
  EXPECT_EQ(data[2], 3);
  // With a pickle list present, an index past its end fails, unlike a blob with no list at all. A
  // null blob fails too.
  EXPECT_FALSE(getGraphPickle(pk.data(), 2, psize, data, static_cast<uint32_t>(pk.size())));
  EXPECT_FALSE(getGraphPickle(nullptr, 0, psize, data));
}

// Boundary values put into sizes, counts and offsets of a valid blob.
TEST(ContextBlob, SeededMutationsGiveOnly0Or5005) {
  Fixture f;
  twoGraphs(f);
  const std::vector<uint8_t> base = serialize(f, 2);
  // The seed and the number of rounds are taken from the plan and the seed is printed on failure,
  // so a failing round can be repeated.
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(20261228, 10000);
  const uint64_t seed = plan.seed, iterations = plan.iterations;
  std::mt19937_64 rng(seed);
  // Values at the edges of 32-bit and 64-bit arithmetic: a 64-bit count of 1 << 62, multiplied by
  // an element size of 4, wraps to 0.
  const uint64_t boundary[] = {0, 1, 0x80000000ull, 0xFFFFFFFFull, 1ull << 62};
  for (uint64_t it = 0; it < iterations; ++it) {
    zp_test::FuzzInputScope bound("the blob", it);
    std::vector<uint8_t> b = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // Edits start on a four-byte boundary, where offsets, lengths and counts are stored.
      const size_t at = (rng() % (b.size() / 4)) * 4;
      const int kind = static_cast<int>(rng() % 4);
      const uint64_t v = boundary[rng() % 5];
      if (kind == 0 && at + 4 <= b.size()) {
        const uint32_t w = static_cast<uint32_t>(v);
        std::memcpy(&b[at], &w, 4);
      } else if (kind == 1 && at + 2 <= b.size()) {
        // Subtracting one first makes the values useful in 16 bits, the width of vtable entries:
        // 0x80000000 becomes 0xFFFF and 0xFFFFFFFF becomes 0xFFFE, where plain truncation would
        // give 0 and 0xFFFF.
        const uint16_t h = static_cast<uint16_t>(v ? v - 1 : 0);
        std::memcpy(&b[at], &h, 2);
      } else if (kind == 2) {
        b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      } else if (at + 8 <= b.size()) {
        std::memcpy(&b[at], &v, 8);
      }
    }
    // About one round in eight cuts the blob to a shorter length, possibly zero, so that valid
    // offsets point past the end.
    if (rng() % 8 == 0) b.resize(rng() % b.size());
    const uint32_t size = static_cast<uint32_t>(b.size());
    const uint8_t* p = b.data();
    uint64_t n, computed, psize;
    uint32_t prio;
    bool f1, f2;
    std::vector<PexilFeatures> pf(2), sf(2);
    GraphLoadConfig cfg;
    const uint8_t* pick;
    std::vector<uint64_t> la, lb;
    // All five calls run while the list is built, before the first status is checked.
    for (uint32_t status : {validateContextBlob(p, size), deserializeContextMetadata(p, size, n, prio, f1, f2),
                            deserializePexilFeatures(p, size, pf, sf), fastDeserializeGraph(p, size, 0, cfg),
                            fastDeserializeGraph(p, size, 1, cfg)})
      ASSERT_TRUE(status == 0 || status == 5005) << "seed " << seed << " iteration " << it;
    for (uint64_t g = 0; g < 2; ++g) {
      PexilGraph graph("", 0, 0);
      std::vector<PexilTensor*> made;
      const uint32_t status = deserializeGraph(p, size, g, graph, cfg, made);
      // Freed before the assertion, because a failing ASSERT returns from the test and would leak
      // them.
      for (PexilTensor* t : made) delete t;
      ASSERT_TRUE(status == 0 || status == 5005) << "seed " << seed << " iteration " << it;
    }
    // These three report success as a bool, and either answer is acceptable for a damaged blob;
    // what counts is that they return without reading out of bounds.
    checkContextBlob(p, size, computed);
    readContextLists(p, &la, &lb, size);
    getGraphPickle(p, 1, psize, pick, size);
  }
}

}  // namespace
}  // namespace context_blob_test

namespace context_blob_test {
namespace {

// A context binary that carries its graphs: the writer's pickle list reads
// back per graph, word aligned; a list that does not match the graphs is
// refused and writes nothing.
TEST(ContextBlob, PicklesGoIntoTheBlobWhenGiven) {
  Fixture f;
  twoGraphs(f);
  const std::vector<std::vector<uint8_t>> pickles = {{0x2B, 0xF7, 0x09, 0x73, 1, 2, 3}, {}};
  ContextBlobWriter w(4096);
  // The writer only keeps a pointer, so the list must stay alive until writeContextBlob has run.
  // Leaving it unset produces a blob with no pickle field.
  w.pickles = &pickles;
  uint64_t size = 0;
  // The write reports the packed size, and the copy accepts a buffer of exactly that size, hence
  // the two steps.
  ASSERT_TRUE(writeContextBlob(w, 2, 100, f.pointers(), 8, {}, {}, false, size, false));
  std::vector<uint8_t> blob(size);
  ASSERT_TRUE(copyContextBlob(w, blob.data(), blob.size()));
  const uint32_t n = static_cast<uint32_t>(blob.size());
  EXPECT_EQ(validateContextBlob(blob.data(), n), 0u);
  for (uint64_t g = 0; g < 2; ++g) {
    uint64_t ps = 0;
    const uint8_t* pp = nullptr;
    ASSERT_TRUE(getGraphPickle(blob.data(), g, ps, pp, n)) << g;
    ASSERT_EQ(ps, pickles[g].size()) << g;
    if (ps) {
      EXPECT_EQ(std::vector<uint8_t>(pp, pp + ps), pickles[g]);
      // The alignment is measured from the start of the blob, so it holds in memory only as far as
      // the blob itself is aligned.
      EXPECT_EQ((pp - blob.data()) % 16, 0) << "read in words";
    }
  }
  // Without the list the field is absent, as before.
  std::vector<uint8_t> plain;
  ASSERT_EQ(serializeContextMetadata(2, 100, f.pointers(), false, false, 8, {}, {}, plain), 0u);
  const RawTable root{plain.data(), RawTable{plain.data(), 0}.at<uint32_t>(0)};
  EXPECT_EQ(root.table(1).fields().count(4), 0u);

  const std::vector<std::vector<uint8_t>> one = {{1, 2, 3, 4}};
  // One pickle for two graphs is refused when writing, and packed stays false, so the writer does
  // not count as finished.
  ContextBlobWriter short_(4096);
  short_.pickles = &one;
  EXPECT_FALSE(writeContextBlob(short_, 2, 100, f.pointers(), 8, {}, {}, false, size, false));
  EXPECT_FALSE(short_.packed);
}

}  // namespace
}  // namespace context_blob_test
