// The reader over real containers (archives written by the test's own
// builder, read from files and from memory): which record is the metadata
// record, the relations it holds, records by type and by name, extraction,
// page release, failed opens, and where log lines go.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "container/torb_reader.h"
#include "container/torb_record_names.h"
#include "tests/container/archive_builder.h"

namespace torb_reader_test {
namespace {

using container_test::Entry;
using container_test::ExactBuffer;
using container_test::pattern;
using container_test::TempDir;
using TorbContainer::MutableTorbContainer;
using TorbSerializationLite::kNoRecordType;
using TorbSerializationLite::TorbReader;

// The iterators copy the full length, so a NUL inside the text becomes a byte of the record. The
// tests with a lone NUL and with text after a NUL depend on this.
std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

Entry json(const std::string& name, const std::string& text) { return {name, bytesOf(text), 8}; }

// A container over archive bytes held in an exactly sized block.
struct MemoryContainer {
  // The bytes are built and copied into the buffer before the body opens a container over them. A
  // constructor cannot return the result of the open, so it is kept in the opened flag.
  explicit MemoryContainer(const std::vector<Entry>& entries)
      : buffer(container_test::torbArchive(entries).b) {
    opened = MutableTorbContainer::open(container, buffer.data(), static_cast<uint32_t>(buffer.n), "");
  }
  // Declared before the container on purpose: members are destroyed in reverse order, so the
  // container goes first and never outlives the bytes it was opened over.
  ExactBuffer buffer;
  std::unique_ptr<MutableTorbContainer> container;
  bool opened = false;
};

// Lines a reader hands to its callback.
std::vector<std::pair<uint32_t, std::string>>& captured() {
  // The callback takes no user pointer, so its lines can only go to static storage. The list is
  // shared by the tests of this program, which is why listen() empties it.
  static std::vector<std::pair<uint32_t, std::string>> lines;
  return lines;
}

// Expects the reader to hand over a finished message as the single argument of "%s", with
// timestamp 0. A percent sign inside a message is therefore never taken as a conversion.
void capture(const char* format, uint32_t level, uint64_t timestamp, va_list args) {
  char line[512];
  // Holds 511 characters and the final NUL; a longer message would be cut here and then differ
  // from an expected full text.
  vsnprintf(line, sizeof line, format, args);
  EXPECT_STREQ(format, "%s");
  EXPECT_EQ(timestamp, 0u);
  captured().emplace_back(level, line);
}

std::vector<std::string> capturedTexts() {
  std::vector<std::string> t;
  for (const auto& l : captured()) t.push_back(l.second);
  return t;
}

// Starts a fresh recording on one reader. The settings are a member of the reader, so this comes
// after its construction, and lines logged while a constructor opens a container are not recorded.
// Calling it again resets the count.
void listen(TorbReader& r, uint32_t maxLevel = 5) {
  captured().clear();
  r.logSettings.callback = &capture;
  r.logSettings.maxLevel = maxLevel;
}

using Relations = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Flattens the relations into standard pairs that EXPECT_EQ can compare. Order and repeated
// parents survive, which a map would lose.
Relations relationsOf(const TorbReader& r) {
  Relations out;
  for (const auto& rel : r.getRelations()) out.emplace_back(rel.parentRecordName, rel.childRecordNames);
  return out;
}

// Serves mostly as the fallback candidate: finding model with its child model.params shows that
// the reader walked on to this text, and finding no relations shows that it stopped earlier.
const char* kValidMeta = R"({"relations": [{"parentRecordName": "model", "childRecordNames": ["model.params"]}]})";

TEST(TorbReaderMetadata, FirstCandidateThatParsesInNameOrderAndNeverTheHistory) {
  // "torb.metadata" sorts first and does not parse; "torb.metadata.history"
  // sorts before "torb.metadata2.1.0" and parses, but is never a candidate.
  MemoryContainer m({json("torb.metadata", "{\"relations\": [ broken"),
                     json("torb.metadata.history", R"({"relations": [{"parentRecordName": "history",
                                                     "childRecordNames": ["h"]}]})"),
                     json("torb.metadata2.1.0", kValidMeta),
                     json("torb.metadata2.3.0", R"({"relations": [{"parentRecordName": "late",
                                                   "childRecordNames": ["x"]}]})")});
  ASSERT_TRUE(m.opened);
  TorbReader r(m.container.get());
  EXPECT_TRUE(r.isOpen());
  // The reader was given a pointer to a container that the test holds, so it adopts it without
  // owning it.
  EXPECT_FALSE(r.ownsTheContainer());
  EXPECT_EQ(relationsOf(r), (Relations{{"model", {"model.params"}}}));
  EXPECT_EQ(r.getChildRecordNames("model"), std::vector<std::string>{"model.params"});
  // The history text is well formed, so a parent "history" would appear here if that record had
  // been read.
  EXPECT_TRUE(r.getChildRecordNames("history").empty());
  // True although this metadata has no cache list: the flag tells that loading was done, not that
  // a cache was found.
  EXPECT_TRUE(r.isCacheListLoaded());
}

TEST(TorbReaderMetadata, AnyNameContainingTheBaseIsACandidate) {
  // "a.torb.metadata.x" sorts before "torb.metadata" (which does not parse);
  // only history names are left out.
  MemoryContainer m({json("a.torb.metadata.history.b", kValidMeta),
                     json("a.torb.metadata.x", R"({"relations": [{"parentRecordName": "p",
                                                   "childRecordNames": ["c"]}]})"),
                     json("torb.metadata", kValidMeta)});
  TorbReader r(m.container.get());
  // The history name sorts first and holds a valid text whose parent is "model". Getting "p" shows
  // that this record was passed over and that the next name in order was used.
  EXPECT_EQ(relationsOf(r), (Relations{{"p", {"c"}}}));
}

// Parsing alone decides which record is the metadata record. A text without usable relations still
// ends the walk, so the valid second candidate must not be consulted.
TEST(TorbReaderMetadata, TheFirstParsingCandidateEndsTheWalkWhateverItsShape) {
  // The last text has blanks, a carriage return, a newline and a tab around its object: white
  // space around the root does not count as trailing garbage.
  const std::vector<std::string> firsts = {"[1, 2]", "\"text\"", "{\"relations\": {}}", "{}", "  {\"a\": 1}\r\n\t "};
  for (const std::string& first : firsts) {
    MemoryContainer m({json("torb.metadata", first), json("torb.metadata2.1.0", kValidMeta)});
    TorbReader r(m.container.get());
    EXPECT_TRUE(r.getRelations().empty()) << first;
  }
}

TEST(TorbReaderMetadata, TextsThatDoNotParseAreSkipped) {
  // Two roots, trailing garbage, an empty record, a lone NUL, a comment.
  const std::vector<std::string> bad = {"{} {}", "{\"a\":1}x", "", std::string(1, '\0'), "// c\n{}", "{'a': 1}"};
  // The failure message gives the size and not the text, since one case is a NUL byte and another
  // is empty.
  for (const std::string& first : bad) {
    MemoryContainer m({json("torb.metadata", first), json("torb.metadata2.1.0", kValidMeta)});
    TorbReader r(m.container.get());
    EXPECT_EQ(relationsOf(r), (Relations{{"model", {"model.params"}}})) << "case of size " << first.size();
  }
}

TEST(TorbReaderMetadata, ANulByteEndsTheText) {
  // The NUL is appended as a string of length one, because a literal "\0" would be taken as an
  // empty C string. If the reader went past it, the words behind it would make the parse fail and
  // leave no relations.
  std::string text = std::string(kValidMeta) + std::string(1, '\0') + "not json at all";
  MemoryContainer m({json("torb.metadata", text)});
  TorbReader r(m.container.get());
  EXPECT_EQ(relationsOf(r), (Relations{{"model", {"model.params"}}}));
}

TEST(TorbReaderMetadata, DeeplyNestedTextIsReadWithoutExhaustingTheStack) {
  // A parser that calls itself once per bracket would need 400000 nested calls for this text.
  const size_t depth = 400000;
  std::string text = "{\"relations\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  MemoryContainer m({json("torb.metadata", text), json("torb.metadata2.1.0", kValidMeta)});
  TorbReader r(m.container.get());
  // It parses (so it is the metadata record), and its relations are of the wrong shape.
  EXPECT_TRUE(r.getRelations().empty());
  // The same depth with no closing bracket: the text fails only after the parser has gone all the
  // way down. The one relation found must then come from the second candidate.
  MemoryContainer open({json("torb.metadata", std::string(depth, '[')), json("torb.metadata2.1.0", kValidMeta)});
  TorbReader r2(open.container.get());
  EXPECT_EQ(r2.getRelations().size(), 1u);
}

// Twelve entries go in and three come out. A relation whose children are all dropped is dropped as
// well: "numbers" has five children, none a string, and vanishes just like "empty". Order and
// repeats among string children are kept, as in b2, b1, b2.
TEST(TorbReaderRelations, EntriesOfTheWrongShapeAreSkippedAndNonStringChildrenDropped) {
  const std::string text = R"({"relations": [
      {"parentRecordName": "model", "childRecordNames": [1, "model.params", null]},
      {"parentRecordName": "empty", "childRecordNames": []},
      {"parentRecordName": "numbers", "childRecordNames": [1, 2.5, {}, [], true]},
      {"parentRecordName": 7, "childRecordNames": ["a"]},
      {"parentRecordName": "noChildren"},
      {"childRecordNames": ["orphan"]},
      {"parentRecordName": "childrenNotArray", "childRecordNames": "a"},
      "not an object", 3, null,
      {"parentRecordName": "model", "childRecordNames": ["second"]},
      {"parentRecordName": "b", "childRecordNames": ["b2", "b1", "b2"], "other": 1}
    ], "other": [1]})";
  MemoryContainer m({json("torb.metadata", text)});
  TorbReader r(m.container.get());
  EXPECT_EQ(relationsOf(r), (Relations{{"model", {"model.params"}}, {"model", {"second"}}, {"b", {"b2", "b1", "b2"}}}));
  // Two relations with one parent: the first.
  EXPECT_EQ(r.getChildRecordNames("model"), std::vector<std::string>{"model.params"});
  // A parent with no children and a parent that is not listed give the same empty answer; a caller
  // cannot tell them apart.
  EXPECT_TRUE(r.getChildRecordNames("empty").empty());
  EXPECT_TRUE(r.getChildRecordNames("numbers").empty());
  EXPECT_TRUE(r.getChildRecordNames("orphan").empty());
}

// Checked on two levels. If the last member counted, the parent would be "second", and the outer
// "relations" would be the number 5 and load nothing.
TEST(TorbReaderRelations, TheFirstOfRepeatedMemberNamesCounts) {
  MemoryContainer m({json("torb.metadata", R"({"relations": [{"parentRecordName": "first", "parentRecordName": "second",
                                               "childRecordNames": ["c"]}], "relations": 5})")});
  TorbReader r(m.container.get());
  EXPECT_EQ(relationsOf(r), (Relations{{"first", {"c"}}}));
}

TEST(TorbReaderRelations, NoMetadataOpensWithEmptyRelations) {
  MemoryContainer m({{"model", pattern(10, 1), 8}, {"torb.metadata.history", bytesOf(kValidMeta), 8}});
  TorbReader r(m.container.get());
  EXPECT_TRUE(r.isOpen());
  EXPECT_TRUE(r.getRelations().empty());
  EXPECT_TRUE(r.getChildRecordNames("model").empty());
  EXPECT_TRUE(r.isCacheListLoaded());
  // A reopen replaces the relations.
  MemoryContainer with({json("torb.metadata", kValidMeta)});
  // Opening while another container is open is allowed; no close is needed between the two.
  ASSERT_TRUE(r.open(with.container.get()));
  EXPECT_EQ(r.getRelations().size(), 1u);
  // Going back to a container without metadata must clear what the previous one loaded. Relations
  // left over would name records of a container that is no longer read.
  ASSERT_TRUE(r.open(m.container.get()));
  EXPECT_TRUE(r.getRelations().empty());
}

TEST(TorbReaderRelations, NonObjectRootsAndNonArrayRelationsLoadNothing) {
  for (const std::string text : {"[]", "5", "null", "{\"relations\": {\"parentRecordName\": \"a\"}}",
                                  "{\"relations\": \"x\"}", "{\"Relations\": []}"}) {
    MemoryContainer m({json("torb.metadata", text)});
    TorbReader r(m.container.get());
    EXPECT_TRUE(r.getRelations().empty()) << text;
  }
}

struct ByTypeCase {
  // The records put into the container. Their contents are the same few bytes in each case, as the
  // lookup goes by name.
  std::vector<std::string> names;
  int32_t type;
  std::set<std::string> expected;
};

TEST(TorbReaderByType, NamesOfAType) {
  // The reader takes types as plain int32_t, and a scoped enum does not convert by itself.
  const auto T = [](zelto::TorbRecordType t) { return static_cast<int32_t>(t); };
  // In the first case "torb.metadata9" stays out although it begins with the base name: a type
  // that is not indexed matches whole names, not prefixes. The third case shows the same, with
  // neither "model.params" nor "modelx" counting as "model".
  const std::vector<ByTypeCase> cases = {
      // Not indexed, base name absent: every alias present.
      {{"torb.metadata2.3.0", "torb.metadata2.1.0", "torb.metadata9", "model"},
       T(zelto::TorbRecordType::Metadata),
       {"torb.metadata2.3.0", "torb.metadata2.1.0"}},
      // The base name present: it alone.
      {{"torb.metadata", "torb.metadata2.3.0"}, T(zelto::TorbRecordType::Metadata), {"torb.metadata"}},
      {{"model.params", "modelx"}, T(zelto::TorbRecordType::Model), {}},
      // Indexed: every name that begins with the base name; aliases play no part.
      {{"pexil.cache0", "pexil.cache1", "pexil.cachex", "backend.metadata", "pexil.cach"},
       T(zelto::TorbRecordType::PexilCache),
       {"pexil.cache0", "pexil.cache1", "pexil.cachex"}},
      {{"source.topology", "source.topology7", "model"}, T(zelto::TorbRecordType::SourceTopology),
       {"source.topology", "source.topology7"}},
  };
  for (const ByTypeCase& c : cases) {
    std::vector<Entry> entries;
    for (const auto& n : c.names) entries.push_back({n, pattern(3, 1), 8});
    MemoryContainer m(entries);
    TorbReader r(m.container.get());
    EXPECT_EQ(r.getRecordsByType(c.type, false), c.expected) << c.names[0];
    // Both queries must agree: a type has records exactly when its list of names is not empty.
    EXPECT_EQ(r.hasRecordsOfType(c.type), !c.expected.empty()) << c.names[0];
  }
}

TEST(TorbReaderByType, ATypeOutsideTheTableLogsAndAnswersEmpty) {
  MemoryContainer m({{"model", pattern(3, 1), 8}});
  TorbReader r(m.container.get());
  for (const int32_t type : {0, 22, -1, kNoRecordType}) {
    listen(r);
    EXPECT_TRUE(r.getRecordsByType(type, false).empty());
    EXPECT_TRUE(r.getRecordsByType(type, true).empty());
    // One line for each of the two calls, so the cache flag makes no difference for an unknown
    // type. The count starts at zero in each round because listen() clears the list.
    EXPECT_EQ(captured().size(), 2u);
    EXPECT_EQ(captured()[0], (std::pair<uint32_t, std::string>{1, "ERROR: Record type doesn't exist in metadata map"}));
  }
}

// Two records of the cache type exist, but no metadata describes them, so the selection has
// nothing to pick from. The names are still found when the flag is off.
TEST(TorbReaderByType, CacheSelectionWithNothingToChooseWarnsAndAnswersEmpty) {
  MemoryContainer m({{"pexil.cache0", pattern(3, 1), 8}, {"pexil.cache1", pattern(3, 2), 8}});
  TorbReader r(m.container.get());
  listen(r);
  const int32_t cache = static_cast<int32_t>(zelto::TorbRecordType::PexilCache);
  EXPECT_TRUE(r.getRecordsByType(cache, true).empty());
  EXPECT_EQ(capturedTexts(), std::vector<std::string>{"WARNING: No runnable cache selected for record type"});
  EXPECT_EQ(captured()[0].first, 2u);
  // Types that are no cache types ignore the flag.
  const int32_t topology = static_cast<int32_t>(zelto::TorbRecordType::SourceTopology);
  EXPECT_TRUE(r.getRecordsByType(topology, true).empty());
  EXPECT_EQ(r.getRecordsByType(cache, false).size(), 2u);
  // Still the one warning from before: neither the topology query nor the cache query without
  // selection added a line.
  EXPECT_EQ(captured().size(), 1u);
  // A closed reader selects nothing and logs nothing.
  EXPECT_TRUE(r.close());
  // A marker value, to show that a selection that fails leaves the caller's string as it was.
  std::string chosen = "kept";
  EXPECT_FALSE(r.cacheSelection(chosen));
  EXPECT_EQ(chosen, "kept");
  EXPECT_TRUE(r.getRecordsByType(cache, true).empty());
  EXPECT_EQ(captured().size(), 1u);
}

TEST(TorbReaderNames, FindRecordNameNeedsTheRecord) {
  MemoryContainer m({{"model.v2", pattern(3, 1), 8}, {"pexil.cache0", pattern(3, 1), 8}});
  TorbReader r(m.container.get());
  listen(r);
  const int32_t model = static_cast<int32_t>(zelto::TorbRecordType::Model);
  const int32_t cache = static_cast<int32_t>(zelto::TorbRecordType::PexilCache);
  // The name is put together from the type's base name, a dot and the suffix, then looked up:
  // "model" and "v2" give "model.v2".
  EXPECT_EQ(r.findRecordName(model, "v2"), "model.v2");
  EXPECT_EQ(r.findRecordName(cache, ""), "pexil.cache0");  // an indexed type without suffix: index 0
  EXPECT_TRUE(captured().empty());
  // Without a suffix the name looked up is plain "model". The record "model.v2" does not stand in
  // for it, as the match is exact.
  EXPECT_EQ(r.findRecordName(model, ""), "");
  EXPECT_EQ(r.findRecordName(model, "v3"), "");
  // Type 99 has no row and so no name; the message then shows an empty name between two spaces.
  EXPECT_EQ(r.findRecordName(99, "v2"), "");
  EXPECT_EQ(capturedTexts(), (std::vector<std::string>{"Record model is not present in TORB",
                                                       "Record model.v3 is not present in TORB",
                                                       "Record  is not present in TORB"}));
  TorbReader none;
  listen(none);
  EXPECT_EQ(none.findRecordName(model, "v2"), "");
  EXPECT_EQ(capturedTexts(), std::vector<std::string>{"Record model.v2 is not present in TORB"});
}

TEST(TorbReaderRecords, QueriesOfAnOpenAndAClosedReader) {
  const std::vector<uint8_t> modelBytes = pattern(37, 4);
  // Three kinds of record: a known name with bytes, a name that fits no type, and a known name
  // with no bytes at all.
  MemoryContainer m({{"model", modelBytes, 64}, {"unknown.thing", pattern(5, 2), 8}, {"source.topology3", {}, 8}});
  TorbReader r(m.container.get());
  EXPECT_EQ(r.getRecordNames(), (std::set<std::string>{"model", "source.topology3", "unknown.thing"}));
  size_t size = 99;
  const uint8_t* data = r.getRecordData("model", &size);
  ASSERT_EQ(size, modelBytes.size());
  EXPECT_EQ(std::vector<uint8_t>(data, data + size), modelBytes);
  // A missing record gives null and also sets the size to 0, so the 37 from the call before does
  // not linger.
  EXPECT_EQ(r.getRecordData("absent", &size), nullptr);
  EXPECT_EQ(size, 0u);
  std::vector<uint8_t> out = {1, 2};
  EXPECT_TRUE(r.readRecordData("model", out));
  EXPECT_EQ(out, modelBytes);
  // An empty record is a success and empties the vector, while the failures below return false and
  // leave the vector untouched. The return value is what separates empty from absent.
  EXPECT_TRUE(r.readRecordData("source.topology3", out));
  EXPECT_TRUE(out.empty());
  out = {9};
  EXPECT_FALSE(r.readRecordData("absent", out));
  EXPECT_FALSE(r.readRecordData("", out));
  EXPECT_EQ(out, std::vector<uint8_t>{9});
  EXPECT_EQ(r.getRecordType("model"), 2);
  EXPECT_EQ(r.getRecordType("source.topology3"), 14);
  EXPECT_EQ(r.getRecordType("unknown.thing"), kNoRecordType);
  EXPECT_EQ(r.getRecordType("model.params"), kNoRecordType);  // not in the container
  // The static function judges the name alone, so it gives a type even for a record that the
  // container does not hold.
  EXPECT_EQ(TorbReader::recordTypeOfName("model.params"), 3);
  // "unknown.thing" adds nothing here; kNoRecordType is not put into the set.
  EXPECT_EQ(r.getRecordTypes(), (std::set<int32_t>{2, 14}));
  // One vector starts with an entry and the other empty, to show that both end with one zero per
  // requested name whatever they held before.
  std::vector<uint32_t> addresses = {5}, sizes;
  r.getStaticTensorWeights("model", {"a", "b", "c"}, addresses, sizes);
  EXPECT_EQ(addresses, std::vector<uint32_t>(3, 0));
  EXPECT_EQ(sizes, std::vector<uint32_t>(3, 0));
  EXPECT_EQ(r.resetStaticTensorWeights(), 0);

  // Closing an adopted container leaves it to its owner.
  EXPECT_TRUE(r.close());
  // The second close finds nothing open and says so; it does no harm to call it twice.
  EXPECT_FALSE(r.close());
  EXPECT_FALSE(r.isOpen());
  EXPECT_TRUE(m.container->hasRecord("model"));
  EXPECT_TRUE(r.getRecordNames().empty());
  EXPECT_EQ(r.getRecord("model"), nullptr);
  EXPECT_FALSE(r.hasRecord("model"));
  EXPECT_EQ(r.getRecordData("model", &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(r.readRecordData("model", out));
  EXPECT_EQ(r.getRecordType("model"), kNoRecordType);
  EXPECT_TRUE(r.getRecordTypes().empty());
  EXPECT_TRUE(r.getRecordsByType(2, false).empty());
  EXPECT_FALSE(r.hasRecordsOfType(2));
  EXPECT_FALSE(r.freeRecordRange("model", 0, 1));
  // Works on a closed reader too, and shrinks the addresses from three entries to the one name
  // asked for.
  r.getStaticTensorWeights("model", {"a"}, addresses, sizes);
  EXPECT_EQ(addresses, std::vector<uint32_t>(1, 0));
}

TEST(TorbReaderRecords, ExtractWritesTheBytesOrAnEmptyFile) {
  TempDir dir;
  const std::vector<uint8_t> modelBytes = pattern(5000, 3);
  MemoryContainer m({{"model", modelBytes, 4096}, {"model.params", {}, 8}});
  TorbReader r(m.container.get());
  const std::string target = dir.file("out.bin");
  dir.write("out.bin", pattern(9000, 1));  // truncated, not overwritten in place
  EXPECT_TRUE(r.extractRecordToFile("model", target));
  EXPECT_EQ(container_test::fileBytes(target), modelBytes);
  const std::string empty = dir.file("empty.bin");
  EXPECT_TRUE(r.extractRecordToFile("model.params", empty));
  EXPECT_TRUE(std::filesystem::exists(empty));
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
  EXPECT_FALSE(r.extractRecordToFile("absent", dir.file("absent.bin")));
  // The record is looked up before the target is created, so a failed lookup leaves no empty file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent.bin")));
  EXPECT_FALSE(r.extractRecordToFile("model", ""));
  EXPECT_FALSE(r.extractRecordToFile("", target));
  EXPECT_FALSE(r.extractRecordToFile("model", dir.file("no/such/dir/x.bin")));
  EXPECT_FALSE(r.extractRecordToFile("model", dir.path));  // a directory
  r.close();
  EXPECT_FALSE(r.extractRecordToFile("model", dir.file("closed.bin")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("closed.bin")));
}

TEST(TorbReaderRecords, FreeRecordRangeUpToTheRecordEnd) {
  // A record of two whole pages, page aligned in a file: releasing inside it
  // reaches the mapping and answers true.
  TempDir dir;
  const std::string file = dir.write("c.torb", container_test::torbArchive({{"model", pattern(8192, 7), 4096}}).b);
  TorbReader r(file);
  ASSERT_TRUE(r.isOpen());
  EXPECT_TRUE(r.ownsTheContainer());
  EXPECT_TRUE(r.freeRecordRange("model", 0, 8192));  // exactly to the end: tried
  EXPECT_TRUE(r.freeRecordRange("model", 4096, 4096));
  EXPECT_FALSE(r.freeRecordRange("model", 0, 8193));  // one byte more
  // The size alone would fit, but 1 + 8192 is 8193, one past the record's 8192 bytes.
  EXPECT_FALSE(r.freeRecordRange("model", 1, 8192));
  EXPECT_FALSE(r.freeRecordRange("model", 8192, 1));
  // An empty range is refused even though it lies inside the record.
  EXPECT_FALSE(r.freeRecordRange("model", 0, 0));
  // The sum wraps to 1, which a plain test of offset + size against 8192 would let through.
  EXPECT_FALSE(r.freeRecordRange("model", ~uint64_t{0}, 2));  // offset + size wraps
  EXPECT_FALSE(r.freeRecordRange("model", 1, ~uint64_t{0}));
  // This sum is 2^63 and does not wrap as an unsigned number, but it would be negative if it were
  // held in a signed 64-bit one.
  EXPECT_FALSE(r.freeRecordRange("model", uint64_t{1} << 62, uint64_t{1} << 62));
  EXPECT_FALSE(r.freeRecordRange("absent", 0, 1));
  // The bytes read again from the file after the release.
  std::vector<uint8_t> out;
  ASSERT_TRUE(r.readRecordData("model", out));
  EXPECT_EQ(out, pattern(8192, 7));
}

// What is kept is the relations. The container is not: after a failed open the reader is closed
// and lists no records, while getRelations() still answers from the last open that succeeded.
TEST(TorbReaderOpen, FailedOpensKeepThePreviousState) {
  TempDir dir;
  const std::vector<uint8_t> good = container_test::torbArchive({json("torb.metadata", kValidMeta)}).b;
  const std::string goodPath = dir.write("good.torb", good);
  std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() - 30));
  const std::string cutPath = dir.write("cut.torb", cut);

  TorbReader r(goodPath);
  ASSERT_TRUE(r.isOpen());
  ASSERT_EQ(r.getRelations().size(), 1u);
  // Three ways to fail: no such file, an archive without its last 30 bytes, and a directory. From
  // the second round on the reader is already closed, and the relations must survive that as well.
  for (const std::string& bad : std::vector<std::string>{dir.file("missing.torb"), cutPath, dir.path}) {
    EXPECT_FALSE(r.open(bad)) << bad;
    EXPECT_FALSE(r.isOpen()) << bad;
    EXPECT_EQ(r.getPath(), bad);  // stored also when the open fails
    EXPECT_EQ(relationsOf(r), (Relations{{"model", {"model.params"}}})) << bad;
    EXPECT_TRUE(r.getRecordNames().empty());
    EXPECT_FALSE(r.close());
  }
  EXPECT_FALSE(r.open(""));
  // An empty path is refused before it is stored, so the path is still the last one of the loop,
  // the directory.
  EXPECT_EQ(r.getPath(), dir.path);
  ASSERT_TRUE(r.open(goodPath));
  EXPECT_TRUE(r.hasRecord("torb.metadata"));

  TorbReader fresh(dir.file("missing.torb"));
  EXPECT_FALSE(fresh.isOpen());
  EXPECT_EQ(fresh.getPath(), dir.file("missing.torb"));
  // Stays false until an open succeeds, unlike a container without metadata, which opens and
  // reports true.
  EXPECT_FALSE(fresh.isCacheListLoaded());
  // A null pointer selects the overload that adopts a container, and is refused like any failed
  // open.
  EXPECT_FALSE(fresh.open(nullptr));
  EXPECT_FALSE(fresh.isOpen());
  TorbReader empty("");
  EXPECT_FALSE(empty.isOpen());
  EXPECT_TRUE(empty.getPath().empty());
}

// For bytes in memory the caller opens the container first, so a damaged archive is refused here
// and no reader takes part.
TEST(TorbReaderOpen, ATruncatedBufferGivesNoContainerToAdopt) {
  const std::vector<uint8_t> good = container_test::torbArchive({json("torb.metadata", kValidMeta)}).b;
  const ExactBuffer cut(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)));
  std::unique_ptr<MutableTorbContainer> c;
  EXPECT_FALSE(MutableTorbContainer::open(c, cut.data(), static_cast<uint32_t>(cut.n), ""));
}

TEST(TorbReaderOpen, AnOwnedContainerIsClosedAndReplaced) {
  TempDir dir;
  const std::string a = dir.write("a.torb", container_test::torbArchive({{"model", pattern(4, 1), 8}}).b);
  const std::string b = dir.write("b.torb", container_test::torbArchive({{"model.params", pattern(4, 1), 8}}).b);
  TorbReader r(a);
  // The record handle is held past the close, so that it can be asked afterwards whether its
  // container is still there.
  const auto record = r.getRecord("model");
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(r.close());
  EXPECT_FALSE(record->isValid());  // the owned container was closed
  EXPECT_FALSE(r.close());
  ASSERT_TRUE(r.open(b));
  EXPECT_EQ(r.getRecordNames(), std::set<std::string>{"model.params"});
  MemoryContainer m({{"model", pattern(4, 1), 8}});
  // The reader still owns the container of the second file at this point. Adopting another one
  // replaces it without a close in between and ends the ownership.
  ASSERT_TRUE(r.open(m.container.get()));
  EXPECT_FALSE(r.ownsTheContainer());
  EXPECT_EQ(r.getRecordNames(), std::set<std::string>{"model"});
}

TEST(TorbReaderLog, CallbackAndStandardStreamsBothKeepTheLevel) {
  MemoryContainer m({{"model", pattern(3, 1), 8}});
  TorbReader r(m.container.get());
  EXPECT_EQ(r.logSettings.maxLevel, 3u);
  EXPECT_EQ(r.logSettings.callback, nullptr);
  const int32_t cache = static_cast<int32_t>(zelto::TorbRecordType::PexilCache);
  // Level 1 (error) and level 2 (warning) lines against maximum levels 0 to 3.
  for (uint32_t maxLevel = 0; maxLevel <= 3; ++maxLevel) {
    // Needed in each round, not just once: the second half of the loop sets the callback to null.
    listen(r, maxLevel);
    r.getRecordsByType(99, false);
    r.getRecordsByType(cache, true);
    std::vector<std::pair<uint32_t, std::string>> want;
    if (maxLevel >= 1) want.push_back({1, "ERROR: Record type doesn't exist in metadata map"});
    if (maxLevel >= 2) want.push_back({2, "WARNING: No runnable cache selected for record type"});
    EXPECT_EQ(captured(), want) << maxLevel;

    // Without a callback the lines go to the standard streams. The same two calls are made again
    // and must give the same lines under the same maximum level, errors and warnings both on
    // standard error.
    r.logSettings.callback = nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.getRecordsByType(99, false);
    r.getRecordsByType(cache, true);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "") << maxLevel;
    // Built from the list used for the callback, with a newline after each line. At maximum level
    // 1 that is the error line alone; at 0 it is empty.
    std::string wantErr;
    for (const auto& l : want) wantErr += l.second + "\n";
    EXPECT_EQ(err, wantErr) << maxLevel;
  }
}

TEST(TorbReaderLog, InformationLevelsGoToStandardOutput) {
  TorbSerializationLite::TorbReaderLogSettings s;
  // Above each level tried below, so no line is filtered out and the test sees purely which stream
  // a level goes to.
  s.maxLevel = 9;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The two pieces, "L" and the number, come out as one line with a single newline at its end.
  for (uint32_t level : {0u, 1u, 2u, 3u, 4u, 5u, 6u}) TorbSerializationLite::TorbReaderLogMessage(level, s) << "L" << level;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "L3\nL4\nL5\n");
  // Levels 3 to 5 go to standard output; 0 and 6, on either side of the named levels, go to
  // standard error along with errors and warnings.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "L0\nL1\nL2\nL6\n");
}

}  // namespace
}  // namespace torb_reader_test
