/*
 * Writes updatable tensors of test graphs into a FlatBuffers blob and checks what the readers
 * restore from it. A Fixture owns the graphs and tensors, a ContextBlobWriter packs them, and
 * copying the packed bytes out frees the writer for the next build. Reading has two levels:
 * readUpdatableBlobInfo gives the header and the graph summaries, and readUpdatableTensors fills a
 * map of tensors by id for one graph. The last test builds buffers by hand, to reach forms that
 * the writer does not produce.
 */
#include "backend/context/updatable_blob.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "backend/context/updatable_blob_generated.h"
#include "tests/support/ormand_log_capture.h"

namespace ub = zelto::pexil::fb::updatable;

namespace updatable_blob_test {
namespace {

// Owns all that the tests point at. The vectors hold unique_ptr, so a growing vector moves the
// pointers and not the objects, and the raw pointers handed out stay good while the Fixture lives.
struct Fixture {
  std::vector<std::unique_ptr<PexilTensor>> tensors;
  std::vector<std::unique_ptr<PexilGraph>> graphs;

  // Most values follow from the id, so a mix-up between tensors shows. Tensor 4 is named "t4", has
  // input node 104 and output index 4 % 3 = 1, and holds 14 and 44 in settings 0 and 4. Passing
  // withDef as false leaves out the input definition, which the writer then refuses.
  PexilTensor* tensor(uint32_t id, uint32_t type, std::vector<uint32_t> dims, bool withDef = true) {
    tensors.push_back(std::make_unique<PexilTensor>());
    PexilTensor* t = tensors.back().get();
    t->nameStorage() = "t" + std::to_string(id);
    t->setDimensions(dims.data(), dims.size());
    if (withDef) t->setInputDef(id + 100, id % 3);
    zelto::ZeltoTensor& d = t->descriptor();
    d.id = id;
    // Points into the tensor's own string. Whoever changes nameStorage later has to set this
    // pointer again.
    d.name = t->nameStorage().c_str();
    d.type = type;
    d.dataType = 0x0408;
    d.memType = 2;  // not kept: written undefined
    d.dataFormat = 0;
    d.rank = static_cast<uint32_t>(dims.size());
    // Entry 1 is left unset on purpose of the round trip: the tests look at what the reader makes
    // of it.
    t->settings().set<unsigned long>(0, 10 + id, OVERRIDE);
    t->settings().set<unsigned long>(4, 40 + id, OVERRIDE);
    return t;
  }
  PexilGraph* graph(const std::string& name, bool flag19, uint32_t marker) {
    graphs.push_back(std::make_unique<PexilGraph>(name, 0, 0));
    PexilGraph* g = graphs.back().get();
    g->settings().set<bool>(19, flag19, OVERRIDE);
    g->settings().set<bool>(18, true, OVERRIDE);
    g->updatableMarker = marker;
    // The top bit is set, so a key widened to 64 bits with its sign would no longer equal
    // 0x80000001. The value on the next line needs more than 32 bits and would show a cut.
    g->keyValue = 0x80000001u;
    g->values.value9 = 0x123456789ull;
    return g;
  }
  // Keeps the order of creation, which is also the order of the graphs in the blob and so the
  // index the readers take.
  std::vector<PexilGraph*> pointers() const {
    std::vector<PexilGraph*> v;
    for (auto& g : graphs) v.push_back(g.get());
    return v;
  }
};

constexpr uint32_t kTriple[3] = {7, 8, 9};

// Takes a writer through one full cycle, write and then copy, and leaves it free for another. The
// header values are fixed here and checked by the round-trip test. EXPECT is used because ASSERT
// needs a function that returns void.
std::vector<uint8_t> build(Fixture& f, ContextBlobWriter& w, uint64_t numGraphs) {
  uint64_t size = 0;
  EXPECT_TRUE(writeUpdatableBlob(w, numGraphs, 0xAB, kTriple, true, 5, f.pointers(), size));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(copyUpdatableBlob(w, out.data(), out.size()));
  return out;
}

TEST(UpdatableBlob, TensorsRoundTrip) {
  Fixture f;
  PexilGraph* a = f.graph("ga", true, 1);
  // Three tensors go in and two come back: the one of type 4 is not stored, while the two of type
  // 6 are. The third has no dimensions, for the rank 0 case.
  a->allTensors = {f.tensor(1, 6, {1, 2, 3}), f.tensor(2, 4, {5}), f.tensor(3, 6, {})};
  PexilGraph* b = f.graph("gb", true, 0);  // marker 0: nothing collected
  b->allTensors = {f.tensor(4, 6, {2})};
  ContextBlobWriter w(256);
  const std::vector<uint8_t> blob = build(f, w, 2);

  const UpdatableBlobInfo info = readUpdatableBlobInfo(blob.data());
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.headerWord, 0xABu);
  EXPECT_EQ(info.headerTriple[2], 9u);
  EXPECT_EQ(info.numGraphs, 2u);
  EXPECT_TRUE(info.headerFlag);
  EXPECT_EQ(info.headerValue, 5u);
  ASSERT_EQ(info.graphs.size(), 2u);
  EXPECT_EQ(info.graphs[0].name, "ga");
  EXPECT_EQ(info.graphs[0].graphKey, 0x80000001ull);
  EXPECT_EQ(info.graphs[0].graphValue, 0x123456789ull);
  EXPECT_TRUE(info.graphs[0].hasUpdatableTensors);
  EXPECT_TRUE(info.graphs[0].graphFlag);
  EXPECT_FALSE(info.graphs[1].hasUpdatableTensors);
  // The summary says only that graph gb has no updatable tensors. The raw table shows in which
  // way: the vector is there and empty, not absent.
  const auto* root = flatbuffers::GetRoot<ub::UpdatableBlob>(blob.data());
  const auto* g1 = root->contents_as_UpdatableBlobV1()->graphs()->Get(1)->graph_as_UpdatableGraphV1();
  ASSERT_NE(g1->tensors(), nullptr);
  EXPECT_EQ(g1->tensors()->size(), 0u);

  UpdatableTensorMap map;
  std::vector<PexilTensor*> out;
  ASSERT_TRUE(readUpdatableTensors(blob.data(), 0, map, out));
  // out follows the order in the blob, so out[0] is tensor 1 and out[1] is tensor 3.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(map.size(), 2u);
  const PexilTensor& t = *out[0];
  const zelto::ZeltoTensor& d = t.descriptor();
  EXPECT_EQ(d.version, zelto::kTensorVersion1);
  EXPECT_EQ(d.id, 1u);
  EXPECT_STREQ(d.name, "t1");
  EXPECT_EQ(d.type, 6u);
  EXPECT_EQ(d.dataType, 0x0408u);
  EXPECT_EQ(d.memType, zelto::kTensorUndefined);
  ASSERT_EQ(d.rank, 3u);
  EXPECT_EQ(d.dimensions[2], 3u);
  EXPECT_EQ(t.getInputDef().nodeId, 101u);
  EXPECT_EQ(t.settings().get<unsigned long>(0), 11u);
  // Entry 1 was not set before writing, yet it comes back as a 0 with status OVERRIDE: an unset
  // entry is not told apart from a stored 0 after a round trip.
  EXPECT_EQ(t.settings().get<unsigned long>(1), 0u);
  EXPECT_EQ(t.settings().getStatus(1), OVERRIDE);
  EXPECT_EQ(t.settings().get<unsigned long>(4), 41u);
  EXPECT_EQ(out[1]->descriptor().rank, 0u);
  // With no dimensions the descriptor gets a null pointer, not the address of an empty vector.
  EXPECT_EQ(out[1]->descriptor().dimensions, nullptr);

  zp_test::OrmandLogCapture log(5);
  // Index 2 is the first one past the two graphs, so this checks the edge of the range.
  EXPECT_FALSE(readUpdatableTensors(blob.data(), 2, map, out));
  EXPECT_TRUE(log.contains("Graph index 2 is beyond the 2 graphs"));
  EXPECT_FALSE(readUpdatableTensors(nullptr, 0, map, out));
  EXPECT_TRUE(log.contains(" <E> Unable to access Context Blob contents while reading updatable tensors\n"));
}

TEST(UpdatableBlob, EveryTensorNeedsAnInputDefinition) {
  zp_test::OrmandLogCapture log(5);
  Fixture f;
  PexilGraph* a = f.graph("ga", true, 1);
  // Tensor 2 is of type 4, which would not be stored, and still its missing input definition fails
  // the whole build. The check therefore covers all tensors of a collected graph, not just the
  // stored ones.
  a->allTensors = {f.tensor(1, 6, {1}), f.tensor(2, 4, {5}, false)};
  ContextBlobWriter w(256);
  uint64_t size = 0;
  EXPECT_FALSE(writeUpdatableBlob(w, 1, 0, kTriple, false, 0, f.pointers(), size));
  EXPECT_TRUE(log.contains(" <E> Tensor 2 never assigned an InputDef\n"));
  // A failed build must not leave the writer packed, or the next write would take the unfinished
  // blob for a finished one.
  EXPECT_FALSE(w.packed);
}

// Follows one writer through its states. A write packs it; a further write while packed changes
// nothing; a copy of the wrong size is refused and keeps the blob; a good copy empties the writer,
// after which a new write builds again.
TEST(UpdatableBlob, WriterStates) {
  Fixture f;
  PexilGraph* a = f.graph("ga", true, 1);
  a->allTensors = {f.tensor(1, 6, {4})};
  ContextBlobWriter w(64);
  uint64_t first = 0, again = 12345;
  ASSERT_TRUE(writeUpdatableBlob(w, 1, 0, kTriple, false, 0, f.pointers(), first));
  {
    // Re-use while packed: nothing is rebuilt and the out size is not written.
    zp_test::OrmandLogCapture log(5);
    // The arguments ask for no graphs at all, but the blob copied out below still holds "ga",
    // which proves that the first build was kept.
    EXPECT_TRUE(writeUpdatableBlob(w, 0, 0, kTriple, false, 0, {}, again));
    EXPECT_EQ(log.count(" <V> Already finished packing flatbuffer. We will re-use\n"), 1u);
    EXPECT_EQ(again, 12345u);
    uint64_t packed = 0;
    ASSERT_TRUE(getPackedSize(w, packed));
    EXPECT_EQ(packed, first);
  }
  std::vector<uint8_t> out(first);
  {
    zp_test::OrmandLogCapture log(5);
    // One byte too few. The size has to match, and since the blob survives the refusal, the caller
    // can try again with the right buffer.
    EXPECT_FALSE(copyUpdatableBlob(w, out.data(), first - 1));
    EXPECT_TRUE(log.contains(" <E> Unexpected updable blob size encountered during serialization\n"));
    EXPECT_TRUE(w.packed);
  }
  ASSERT_TRUE(copyUpdatableBlob(w, out.data(), out.size()));
  // The copy hands the blob over once. From here both the size query and a second copy fail until
  // something new is written.
  EXPECT_FALSE(w.packed);
  EXPECT_EQ(w.packedSize, 0u);
  uint64_t size = 0;
  EXPECT_FALSE(getPackedSize(w, size));
  const UpdatableBlobInfo one = readUpdatableBlobInfo(out.data());
  ASSERT_TRUE(one.ok);
  ASSERT_EQ(one.graphs.size(), 1u);
  EXPECT_EQ(one.graphs[0].name, "ga");
  {
    zp_test::OrmandLogCapture log(5);
    EXPECT_FALSE(copyUpdatableBlob(w, out.data(), out.size()));
    EXPECT_TRUE(log.contains(" <E> Can only serialize a finished flatbuffer into updatable blob\n"));
  }

  // A third build makes a new blob.
  uint64_t third = 0;
  ASSERT_TRUE(writeUpdatableBlob(w, 0, 1, kTriple, false, 0, {}, third));
  std::vector<uint8_t> empty(third);
  ASSERT_TRUE(copyUpdatableBlob(w, empty.data(), empty.size()));
  const UpdatableBlobInfo none = readUpdatableBlobInfo(empty.data());
  EXPECT_TRUE(none.ok);
  // This header word was given to the third build only; the earlier ones had 0.
  EXPECT_EQ(none.headerWord, 1u);
  EXPECT_TRUE(none.graphs.empty());

  // The header's count against the graphs there.
  uint64_t fourth = 0;
  // The writer stores the count it is given, 3, without comparing it to the one graph passed. The
  // reader finds the difference: it reports the 3 but gives no graphs and ok as false.
  ASSERT_TRUE(writeUpdatableBlob(w, 3, 0, kTriple, false, 0, f.pointers(), fourth));
  std::vector<uint8_t> wrong(fourth);
  ASSERT_TRUE(copyUpdatableBlob(w, wrong.data(), wrong.size()));
  const UpdatableBlobInfo bad = readUpdatableBlobInfo(wrong.data());
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.numGraphs, 3u);
  EXPECT_TRUE(bad.graphs.empty());
}

TEST(UpdatableBlob, DuplicateIdsGiveOneObject) {
  Fixture f;
  PexilGraph* a = f.graph("ga", true, 1);
  PexilTensor* second = f.tensor(5, 6, {9, 9});
  second->nameStorage() = "second";
  // The assignment above may have moved the string's buffer, so the old pointer cannot be kept.
  second->descriptor().name = second->nameStorage().c_str();
  // Both tensors have id 5. The second is stored later and is read into the object the first one
  // made, so its name and its rank of 2 win, and out holds the same pointer twice.
  a->allTensors = {f.tensor(5, 6, {1}), second};
  ContextBlobWriter w(64);
  const std::vector<uint8_t> blob = build(f, w, 1);
  UpdatableTensorMap map;
  std::vector<PexilTensor*> out;
  ASSERT_TRUE(readUpdatableTensors(blob.data(), 0, map, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_STREQ(out[0]->descriptor().name, "second");
  EXPECT_EQ(out[0]->descriptor().rank, 2u);
}

// A tensor already in the map is the one filled: both dimension vectors take
// the stored dimensions, the descriptor points at one of them, and the three
// settings are stored as OVERRIDE with the level each entry had.
TEST(UpdatableBlob, ATensorAlreadyInTheMapIsFilledInPlace) {
  Fixture f;
  PexilGraph* a = f.graph("ga", true, 1);
  PexilTensor* src = f.tensor(4, 6, {2, 5, 7});
  // Gives entry 1 a value of its own, where the round-trip test left it unset.
  src->settings().set<unsigned long>(1, 31, OVERRIDE);
  a->allTensors = {src};
  ContextBlobWriter w(64);
  const std::vector<uint8_t> blob = build(f, w, 1);

  UpdatableTensorMap map;
  map[4] = std::make_unique<PexilTensor>();
  // Kept so that the check on out can prove that this very object was filled and not replaced.
  PexilTensor* old = map[4].get();
  // The values 99 and 98 are there to be overwritten. The level of 1 given to entry 0 has to
  // survive, while entry 4 has level 0 and entry 1 is not set at all.
  old->settings().set<unsigned long>(0, 99, OVERRIDE, 1);
  old->settings().set<unsigned long>(4, 98, OVERRIDE, 0);
  std::vector<PexilTensor*> out;
  ASSERT_TRUE(readUpdatableTensors(blob.data(), 0, map, out));
  ASSERT_EQ(out, std::vector<PexilTensor*>{old});
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(old->preparedDimensions(), (std::vector<uint32_t>{2, 5, 7}));
  EXPECT_EQ(old->currentDimensions(), (std::vector<uint32_t>{2, 5, 7}));
  const zelto::ZeltoTensor& d = old->descriptor();
  EXPECT_EQ(d.rank, 3u);
  EXPECT_TRUE(d.dimensions == old->preparedDimensions().data() || d.dimensions == old->currentDimensions().data());
  // The name must lie in the tensor's own storage and not in the blob, so that the tensor does not
  // depend on the blob's lifetime.
  EXPECT_EQ(d.name, old->nameStorage().c_str());
  EXPECT_STREQ(d.name, "t4");
  EXPECT_EQ(old->getInputDef().nodeId, 104u);
  EXPECT_EQ(old->getInputDef().outputIndex, 1u);
  const struct {
    size_t index;
    unsigned long value;
    uint32_t level;
  } settings[] = {{0, 14, 1}, {1, 31, 0}, {4, 44, 0}};
  for (const auto& e : settings) {
    SCOPED_TRACE(e.index);
    EXPECT_EQ(old->settings().get<unsigned long>(e.index), e.value);
    EXPECT_EQ(old->settings().getStatus(e.index), OVERRIDE);
    EXPECT_EQ(old->settings().getScope(e.index), e.level);
  }
}

// Buffers the writer cannot make: absent tables, other members, a rank above
// the dimensions held.
TEST(UpdatableBlob, ReadersCheckWhatTheyReach) {
  // The two flags are separate because the summary does not look into the tensors: a blob with a
  // bad tensor passes readUpdatableBlobInfo and fails only in readUpdatableTensors.
  struct Case {
    const char* name;
    std::function<flatbuffers::Offset<ub::UpdatableBlob>(flatbuffers::FlatBufferBuilder&)> make;
    bool infoOk;
    bool tensorsOk;
    const char* line;
  };
  // The count n is free of what the blob really holds, which lets a case claim a graph that is not
  // there.
  auto header = [](flatbuffers::FlatBufferBuilder& b, uint64_t n) {
    const auto h = ub::CreateUpdatableHeaderV1(b, 0, nullptr, n);
    return ub::CreateUpdatableHeaderEntry(b, ub::UpdatableHeader_UpdatableHeaderV1, h.Union());
  };
  // FlatBuffers does not allow one table to be started inside another, so the parts are made from
  // the inside out: dimensions, tensor, graph, header and then the root. With member false the
  // tensor is stored under union type 2, which is not the V1 member, and the reader gets a null
  // for it.
  auto withTensor = [header](flatbuffers::FlatBufferBuilder& b, uint32_t rank, std::vector<uint32_t> dims,
                             bool member) {
    const auto d = b.CreateVector(dims);
    const auto t = ub::CreateUpdatableTensorV1(b, 1, 0, 0, 6, 0, 0x0008, 0, rank, d);
    const auto e = ub::CreateUpdatableTensorEntry(b, member ? ub::UpdatableTensor_UpdatableTensorV1
                                                            : static_cast<ub::UpdatableTensor>(2),
                                                  t.Union());
    const auto ts = b.CreateVector(std::vector<flatbuffers::Offset<ub::UpdatableTensorEntry>>{e});
    const auto g = ub::CreateUpdatableGraphV1(b, 0, 0, 0, true, false, ts);
    const auto ge = ub::CreateUpdatableGraphEntry(b, ub::UpdatableGraph_UpdatableGraphV1, g.Union());
    const auto gs = b.CreateVector(std::vector<flatbuffers::Offset<ub::UpdatableGraphEntry>>{ge});
    const auto h = header(b, 1);
    const auto c = ub::CreateUpdatableBlobV1(b, h, gs);
    return ub::CreateUpdatableBlob(b, ub::UpdatableBlobContents_UpdatableBlobV1, c.Union());
  };
  // Rank and dimensions need not agree, but the rank must not be the larger: rank 3 with two
  // dimensions would lead a user of the descriptor past the end and is refused, while rank 1 with
  // two dimensions is accepted.
  const std::vector<Case> cases = {
      {"no contents",
       [](flatbuffers::FlatBufferBuilder& b) { return ub::CreateUpdatableBlob(b); }, false, false,
       "Unable to access Context Blob contents"},
      {"no header",
       [](flatbuffers::FlatBufferBuilder& b) {
         const auto c = ub::CreateUpdatableBlobV1(b);
         return ub::CreateUpdatableBlob(b, ub::UpdatableBlobContents_UpdatableBlobV1, c.Union());
       },
       false, false, "Unable to access Context Blob contents"},
      {"header count without a graphs vector",
       [header](flatbuffers::FlatBufferBuilder& b) {
         // The header promises one graph and the vector is absent, so the reader has to check for
         // the vector before it takes graph 0 from it.
         const auto h = header(b, 1);
         const auto c = ub::CreateUpdatableBlobV1(b, h);
         return ub::CreateUpdatableBlob(b, ub::UpdatableBlobContents_UpdatableBlobV1, c.Union());
       },
       false, false, "Unable to access graph 0"},
      {"graph entry of another member",
       [header](flatbuffers::FlatBufferBuilder& b) {
         // The entry exists, but its type is not the V1 member, so it has to be refused just like
         // a missing graph.
         const auto ge = ub::CreateUpdatableGraphEntry(b, static_cast<ub::UpdatableGraph>(2));
         const auto gs = b.CreateVector(std::vector<flatbuffers::Offset<ub::UpdatableGraphEntry>>{ge});
         const auto h = header(b, 1);
         const auto c = ub::CreateUpdatableBlobV1(b, h, gs);
         return ub::CreateUpdatableBlob(b, ub::UpdatableBlobContents_UpdatableBlobV1, c.Union());
       },
       false, false, "Unable to access graph 0"},
      {"tensor of another member",
       [withTensor](flatbuffers::FlatBufferBuilder& b) { return withTensor(b, 1, {1}, false); }, true, false,
       "Failed to get tensor at index 0: nullptr"},
      {"rank above the dimensions",
       [withTensor](flatbuffers::FlatBufferBuilder& b) { return withTensor(b, 3, {1, 2}, true); }, true, false,
       "Tensor 1 has 2 dimensions for rank 3"},
      {"rank below the dimensions", [withTensor](flatbuffers::FlatBufferBuilder& b) { return withTensor(b, 1, {4, 5}, true); },
       true, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zp_test::OrmandLogCapture log(5);
    flatbuffers::FlatBufferBuilder b;
    // The finished bytes belong to b, so both readers run while it is alive.
    b.Finish(c.make(b));
    const UpdatableBlobInfo info = readUpdatableBlobInfo(b.GetBufferPointer());
    EXPECT_EQ(info.ok, c.infoOk);
    UpdatableTensorMap map;
    std::vector<PexilTensor*> out;
    EXPECT_EQ(readUpdatableTensors(b.GetBufferPointer(), 0, map, out), c.tensorsOk);
    if (c.line) {
      // The log covers both reader calls, so the line may come from either of them.
      EXPECT_TRUE(log.contains(c.line));
    }
  }
}

}  // namespace
}  // namespace updatable_blob_test
