// Cache records: the "cacheList" entries of real metadata records rebuilt by
// the reader (the blobs' words, each bad entry's lines), the score of every
// record kind against a running device chosen from the SoC table, and the
// choice among several records (in metadata order, from several threads).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "container/torb_cache_info.h"
#include "container/torb_reader.h"
#include "container/torb_record_names.h"
#include "socinfo/soc_info_registry.h"
#include "tests/container/archive_builder.h"

namespace torb_cache_info_test {
namespace {

using container_test::ExactBuffer;
using container_test::pattern;
using TorbContainer::MutableTorbContainer;
using TorbSerializationLite::TorbCacheInfo;
using TorbSerializationLite::TorbCacheInfos;
using TorbSerializationLite::TorbReader;
using TorbSerializationLite::TorbReaderLogSettings;

// Guards lines() while capture appends, since several threads may log through one reader. The
// functions that read or clear the list take no lock, so they may run only while no other thread
// is logging.
std::mutex linesMutex;
std::vector<std::pair<uint32_t, std::string>>& lines() {
  static std::vector<std::pair<uint32_t, std::string>> l;
  return l;
}

// Formats the va_list into a buffer of its own before taking the lock, so only the append is
// serialised. A line longer than 1023 characters is cut by vsnprintf rather than overflowing.
void capture(const char* format, uint32_t level, uint64_t, va_list args) {
  char line[1024];
  vsnprintf(line, sizeof line, format, args);
  const std::lock_guard<std::mutex> lock(linesMutex);
  lines().emplace_back(level, line);
}

std::vector<std::string> texts() {
  std::vector<std::string> t;
  for (const auto& l : lines()) t.push_back(l.second);
  return t;
}

// Empties the shared list as well as building the settings, so every call starts a new recording
// and drops what an earlier reader logged. Tests that compare texts() rely on this; the settings
// alone would leave old lines in place.
TorbReaderLogSettings listening() {
  lines().clear();
  TorbReaderLogSettings s;
  s.callback = &capture;
  s.maxLevel = 5;
  return s;
}

const char* kV3 = "ZELTO_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3";

// One "cacheList" entry: (SoC model, DSP architecture, VTCM MB) and the
// members around them; `extra` ends up inside the object.
std::string entry(const std::string& name, uint32_t soc, uint32_t arch, uint32_t vtcm, uint32_t backend = 6,
                  const std::string& extra = "") {
  // The sizes 8 and 20 are the smallest the reader accepts: the architecture is the word at byte 4
  // of the context blob and the VTCM size the word at byte 16 of the graph blob, so each blob ends
  // right after it. `extra` follows the closed graphs array and therefore has to bring its own
  // leading comma.
  return "{\"cacheName\": \"" + name + "\", \"version\": \"" + kV3 + "\", \"backendId\": " +
         std::to_string(backend) + ", \"socModel\": " + std::to_string(soc) +
         ", \"contextMetadataSize\": 8, \"contextMetadata\": {\"dspArch\": " + std::to_string(arch) +
         "}, \"graphs\": [{\"graphBlobInfoSize\": 20, \"graphBlobInfo\": {\"vtcmSize\": " + std::to_string(vtcm) +
         "}}]" + extra + "}";
}

std::string metadata(const std::vector<std::string>& entries) {
  std::string s = "{\"cacheList\": [";
  for (size_t i = 0; i < entries.size(); ++i) s += (i ? ", " : "") + entries[i];
  return s + "]}";
}

// A reader over an in-memory container holding the metadata record (and
// the named cache records), with its lines captured from the start.
struct Loaded {
  // A constructor cannot use ASSERT macros, which return from the enclosing function, so failures
  // here are only recorded and construction goes on.
  Loaded(const std::string& meta, const std::vector<std::string>& records = {}, size_t recordSize = 16) {
    std::vector<container_test::Entry> e = {{"torb.metadata", std::vector<uint8_t>(meta.begin(), meta.end()), 8}};
    for (const auto& r : records) e.push_back({r, pattern(recordSize, 2), 8});
    // The container is opened over this memory, so the buffer is kept as a member instead of a
    // temporary.
    buffer = std::make_unique<ExactBuffer>(container_test::torbArchive(e).b);
    EXPECT_TRUE(MutableTorbContainer::open(container, buffer->data(), static_cast<uint32_t>(buffer->n), ""));
    reader = std::make_unique<TorbReader>();
    // Set before open, so that lines logged while the metadata is being read are captured too. It
    // also clears the list, which means that building a second Loaded discards the first one's
    // lines.
    reader->logSettings = listening();
    EXPECT_TRUE(reader->open(container.get()));
  }
  // The pointer is borrowed from the reader's table and must not be used after this Loaded is
  // gone. A name that is not listed gives nullptr, which tests check before dereferencing.
  const TorbCacheInfo* info(const std::string& name) const {
    for (const auto& [n, i] : reader->getCacheInfos())
      if (n == name) return i.get();
    return nullptr;
  }
  // Keeps the order of the reader's table, so comparisons against it check the order of the
  // entries as well as their presence.
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& e : reader->getCacheInfos()) n.push_back(e.first);
    return n;
  }
  // The order of these members matters: they are destroyed in reverse, so the reader goes before
  // the container it was opened on, and the container before the bytes beneath it.
  std::unique_ptr<ExactBuffer> buffer;
  std::unique_ptr<MutableTorbContainer> container;
  std::unique_ptr<TorbReader> reader;
};

// Copies the four bytes instead of casting the pointer, because a blob offset need not be aligned
// for a uint32_t. The value is read in the host's byte order.
uint32_t word(const uint8_t* p, size_t at) {
  uint32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}

TEST(TorbCacheList, AnEntryIsRebuiltIntoBlobsOfTheGivenSizes) {
  Loaded l(metadata({R"({"cacheName": "pexil.cache0", "version": ")" + std::string(kV3) +
                     R"(", "backendId": 6, "socModel": 4294967295, "contextMetadataSize": 64,
                        "contextMetadata": {"version": "ZELTO_SYSTEM_CONTEXT_PEXIL_CONTEXT_INFO_BLOB_VERSION_V1",
                                            "dspArch": 75},
                        "graphs": [{"graphBlobInfoSize": 100, "graphBlobInfo": {"vtcmSize": 8, "version": 1}},
                                   "not even an object", {}]})"}));
  // The streamed texts()[0] is evaluated only when the expectation fails, that is, when there is
  // at least one line to index.
  EXPECT_TRUE(texts().empty()) << texts()[0];
  const TorbCacheInfo* i = l.info("pexil.cache0");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->version, 3u);
  EXPECT_EQ(i->backendId, 6u);
  // The largest uint32_t is still a valid model; only values beyond the range are refused.
  EXPECT_EQ(i->socModel, 4294967295u);
  ASSERT_EQ(i->contextMetadataSize, 64u);
  // The whole blob is compared, not just its two words, so the padding up to the stated 64 bytes
  // has to be zero. The version name ending in V1 becomes the word 1 at byte 0, and dspArch 75 the
  // word at byte 4.
  std::vector<uint8_t> ctx(i->contextMetadata, i->contextMetadata + 64), want(64, 0);
  want[0] = 1;
  want[4] = 75;
  EXPECT_EQ(ctx, want);
  // Only the first graph has to be well formed. The string and the empty object after it still
  // count, and become slots with version 3 and no blob, as the loop below checks.
  ASSERT_EQ(i->numGraphs, 3u);
  EXPECT_EQ(i->graphs[0].version, 3u);
  ASSERT_EQ(i->graphs[0].graphBlobInfoSize, 100u);
  std::vector<uint8_t> blob(i->graphs[0].graphBlobInfo, i->graphs[0].graphBlobInfo + 100), wantBlob(100, 0);
  // Here the version is given as the number 1 and lands at byte 0, while vtcmSize 8 lands at byte
  // 16. Bytes 4 to 15 and 20 to 99 stay zero.
  wantBlob[0] = 1;
  wantBlob[16] = 8;
  EXPECT_EQ(blob, wantBlob);
  for (uint32_t g = 1; g < 3; ++g) {
    EXPECT_EQ(i->graphs[g].version, 3u);
    EXPECT_EQ(i->graphs[g].graphBlobInfoSize, 0u);
    EXPECT_EQ(i->graphs[g].graphBlobInfo, nullptr);
  }
}

// One malformed "cacheList" member and the complete, ordered list of lines it must cause; an empty
// list means it is skipped silently.
struct BadEntry {
  std::string json;
  std::vector<std::string> lines;
};

TEST(TorbCacheList, EachBadEntryGivesItsLinesAndCostsOnlyItself) {
  // The closing line of every entry whose rebuild was started and given up. The unsupported
  // version 2 only warns, and the entries of other shapes log nothing, so their expectations do
  // without it.
  const std::string fail = "ERROR: Failed to rebuild cache info for bad";
  const std::string ctx = "ERROR: Missing or invalid contextMetadata in cache";
  const std::string graph = "ERROR: Missing or invalid graphBlobInfo in first graph";
  // Leaves the object open, so each case appends its members and the closing brace itself.
  const std::string head = R"({"cacheName": "bad", "version": ")" + std::string(kV3) + "\"";
  const std::string good = R"("contextMetadataSize": 8, "contextMetadata": {"dspArch": 73})";
  const std::string graphs = R"("graphs": [{"graphBlobInfoSize": 20, "graphBlobInfo": {"vtcmSize": 8}}])";
  const std::string ids = R"("backendId": 6, "socModel": 0)";
  // The cases follow the order of an entry's members: ids, context, then graphs. For backendId
  // they cover absent, negative, floating point (6.0 is refused although it equals 6) and
  // 4294967296, one more than a uint32_t holds. Sizes 7 and 19 are each one byte short of the
  // smallest blob.
  const std::vector<BadEntry> cases = {
      {head + R"(, "socModel": 0, )" + good + ", " + graphs + "}",
       {"ERROR: Missing or invalid backendId in cache metadata", fail}},
      {head + R"(, "backendId": -1, "socModel": 0, )" + good + ", " + graphs + "}",
       {"ERROR: Missing or invalid backendId in cache metadata", fail}},
      {head + R"(, "backendId": 6.0, "socModel": 0, )" + good + ", " + graphs + "}",
       {"ERROR: Missing or invalid backendId in cache metadata", fail}},
      {head + R"(, "backendId": 4294967296, "socModel": 0, )" + good + ", " + graphs + "}",
       {"ERROR: Missing or invalid backendId in cache metadata", fail}},
      {head + R"(, "backendId": 6, "socModel": "1", )" + good + ", " + graphs + "}",
       {"ERROR: Missing or invalid socModel in cache metadata", fail}},
      {head + ", " + ids + R"(, "contextMetadataSize": 8, "contextMetadata": [], )" + graphs + "}", {ctx, fail}},
      {head + ", " + ids + R"(, "contextMetadata": {"dspArch": 73}, )" + graphs + "}", {ctx, fail}},
      // Too small for the two words, or larger than the metadata record.
      {head + ", " + ids + R"(, "contextMetadataSize": 7, "contextMetadata": {"dspArch": 73}, )" + graphs + "}",
       {ctx, fail}},
      {head + ", " + ids + R"(, "contextMetadataSize": 4294967295, "contextMetadata": {"dspArch": 73}, )" + graphs +
           "}",
       {ctx, fail}},
      {head + ", " + ids + R"(, "contextMetadataSize": 8, "contextMetadata": {"dspArch": 73, "version": "V2"}, )" +
           graphs + "}",
       {"ERROR: Unknown PEXIL context metadata version: V2", fail}},
      {head + ", " + ids + R"(, "contextMetadataSize": 8, "contextMetadata": {"dspArch": -73}, )" + graphs + "}",
       {"ERROR: Missing or invalid dspArch in context metadata", fail}},
      {head + ", " + ids + ", " + good + R"(, "graphs": {}})", {"ERROR: Missing or invalid graphs array in cache", fail}},
      {head + ", " + ids + ", " + good + R"(, "graphs": []})", {"ERROR: No graphs found in cache metadata", fail}},
      {head + ", " + ids + ", " + good + R"(, "graphs": [5]})", {graph, fail}},
      {head + ", " + ids + ", " + good + R"(, "graphs": [{"graphBlobInfoSize": 20}]})", {graph, fail}},
      {head + ", " + ids + ", " + good + R"(, "graphs": [{"graphBlobInfoSize": 19, "graphBlobInfo": {"vtcmSize": 8}}]})",
       {graph, fail}},
      {head + ", " + ids + ", " + good +
           R"(, "graphs": [{"graphBlobInfoSize": 4294967295, "graphBlobInfo": {"vtcmSize": 8}}]})",
       {graph, fail}},
      {head + ", " + ids + ", " + good +
           R"(, "graphs": [{"graphBlobInfoSize": 20, "graphBlobInfo": {"vtcmSize": 8, "version": "x"}}]})",
       {"ERROR: Unknown PEXIL graph blob info version: x", fail}},
      {head + ", " + ids + ", " + good + R"(, "graphs": [{"graphBlobInfoSize": 20, "graphBlobInfo": {}}]})",
       {"ERROR: Missing or invalid vtcmSize in graph blob info", fail}},
      {R"({"cacheName": "bad", "version": "ZELTO_SYSTEM_CONTEXT_BINARY_INFO_VERSION_2"})",
       {"WARNING: Cache version ZELTO_SYSTEM_CONTEXT_BINARY_INFO_VERSION_2 not supported in lightweight library"}},
      // Entries of other shapes are skipped without a line.
      {R"({"cacheName": "bad"})", {}},
      {R"({"cacheName": 1, "version": "x"})", {}},
      {R"([1])", {}},
  };
  for (const BadEntry& c : cases) {
    // The bad entry sits between two good ones, so finding both "a" and "b" shows that reading
    // went on after it and that nothing before it was lost.
    Loaded l(metadata({entry("a", 0, 73, 8), c.json, entry("b", 0, 73, 8)}));
    EXPECT_EQ(texts(), c.lines) << c.json;
    EXPECT_EQ(l.names(), (std::vector<std::string>{"a", "b"})) << c.json;
    // Loaded means that the list has been gone through, not that every entry was usable.
    EXPECT_TRUE(l.reader->isCacheListLoaded());
  }
}

// Blob sizes are bounded by the archive (whose records the blobs describe),
// not by the metadata text: a short text may name blobs larger than itself.
// Their sum over the list is bounded by the archive's size as well.
TEST(TorbCacheList, BlobSizesAreBoundedByTheArchiveNotByTheText) {
  // Builds an entry that is valid except perhaps for its two blob sizes, so any refusal comes from
  // the size limits alone.
  auto sized = [](const std::string& name, uint64_t context, uint64_t graph) {
    return R"({"cacheName": ")" + name + R"(", "version": ")" + std::string(kV3) +
           R"(", "backendId": 6, "socModel": 0, "contextMetadataSize": )" + std::to_string(context) +
           R"(, "contextMetadata": {"dspArch": 73}, "graphs": [{"graphBlobInfoSize": )" + std::to_string(graph) +
           R"(, "graphBlobInfo": {"vtcmSize": 8}}]})";
  };
  const std::string fail = "ERROR: Failed to rebuild cache info for ";
  {
    // A 4000-byte cache record: the archive is a little over 4 KiB, the text about 250 bytes.
    const std::string meta = metadata({sized("pexil.cache0", 1000, 2000)});
    // Keeps the case meaningful: the text must be shorter than both blobs (1000 and 2000 bytes),
    // or a limit taken from the text's length could pass as well.
    ASSERT_LT(meta.size(), 1000u);
    Loaded l(meta, {"pexil.cache0"}, 4000);
    EXPECT_TRUE(texts().empty()) << texts()[0];
    const TorbCacheInfo* i = l.info("pexil.cache0");
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->contextMetadataSize, 1000u);
    EXPECT_EQ(i->graphs[0].graphBlobInfoSize, 2000u);
    EXPECT_EQ(word(i->graphs[0].graphBlobInfo, 16), 8u);
  }
  {
    // Past the archive's size: refused.
    Loaded l(metadata({sized("a", 8, 20), sized("big", 8, 100000), sized("b", 100000, 20)}), {"pexil.cache0"}, 4000);
    // "big" has an acceptable context of 8 bytes and fails at its graph blob. "b" fails already at
    // its context, so its graph is never reported. The differing lines below show that the context
    // is checked first.
    EXPECT_EQ(l.names(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(texts(), (std::vector<std::string>{"ERROR: Missing or invalid graphBlobInfo in first graph", fail + "big",
                                                 "ERROR: Missing or invalid contextMetadata in cache", fail + "b"}));
  }
  {
    // Each fits, but the third would take the list's blobs past the archive.
    Loaded l(metadata({sized("a", 2000, 20), sized("b", 2000, 20), sized("c", 2000, 20), sized("d", 8, 20)}),
             {"pexil.cache0"}, 4000);
    // "a" and "b" use 2020 bytes each, 4040 together. "c" would bring that to at least 6040 and is
    // refused, but its size is not charged to the list: "d" needs only 28 more, 4068 in all, and
    // still fits.
    EXPECT_EQ(l.names(), (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(texts(), (std::vector<std::string>{"ERROR: Missing or invalid contextMetadata in cache", fail + "c"}));
  }
}

// The context version may be left out, as entry() does, or be the number 1. The name "x" is listed
// twice with different models and architectures, so the values reveal which listing survived.
TEST(TorbCacheList, AcceptedVersionsAndRepeatedNames) {
  Loaded l(metadata({entry("v-absent", 0, 73, 8),
                     entry("x", 0, 73, 8, 6, ""),
                     R"({"cacheName": "v-number", "version": ")" + std::string(kV3) +
                         R"(", "backendId": 6, "socModel": 0, "contextMetadataSize": 8,
                         "contextMetadata": {"dspArch": 73, "version": 1},
                         "graphs": [{"graphBlobInfoSize": 20, "graphBlobInfo": {"vtcmSize": 8}}]})",
                     entry("x", 5, 69, 2, 6, "")}));
  EXPECT_TRUE(texts().empty());
  // The last listing of a name counts, in its place.
  EXPECT_EQ(l.names(), (std::vector<std::string>{"v-absent", "v-number", "x"}));
  ASSERT_NE(l.info("x"), nullptr);
  EXPECT_EQ(l.info("x")->socModel, 5u);
  // Checks the blob as well as the model, so the second listing must have replaced the record
  // whole and not just some of its fields.
  EXPECT_EQ(word(l.info("x")->contextMetadata, 4), 69u);
}

TEST(TorbCacheList, WithoutCacheListTheTableIsEmptyAndLoaded) {
  // A missing key, a "cacheList" that is not an array and a root that is not an object are all
  // treated as an empty list, not as errors.
  for (const std::string& meta : {std::string("{}"), std::string("{\"cacheList\": {}}"), std::string("[]")}) {
    Loaded l(meta);
    EXPECT_TRUE(l.reader->getCacheInfos().empty());
    EXPECT_TRUE(l.reader->isCacheListLoaded());
    // Starts out non-empty so that the empty result proves the call wrote it. A true return
    // therefore means that the selection ran, not that a record was found.
    std::string chosen = "x";
    EXPECT_TRUE(l.reader->cacheSelection(chosen));
    EXPECT_EQ(chosen, "");
  }
}

// The running device, chosen from the SoC table for the duration of a test.
struct Device {
  int32_t model = 0;
  uint32_t arch = 0, vtcm = 0;
  std::string name;
};

// Returns the first table entry whose first DSP has the given architecture and, if `vtcm` is set,
// exactly that size; nullopt as `vtcm` accepts every size. Which device this is depends on the
// table's order, so tests take the model and name from the result and never assume them.
std::optional<Device> findDevice(uint32_t arch, std::optional<uint32_t> vtcm) {
  auto& registry = zelto::SocInfoRegistry::instance();
  for (const auto& [model, constInfo] : registry.table().socInfos()) {
    // Model 0 is no device to run on: the tests use it for records that are not tied to one SoC.
    if (model == 0) continue;
    soc::SocInfo& info = registry.getSocInfo(model);
    // getDspInfo(0) below needs at least one description.
    if (info.getDspInfos().empty()) continue;
    const soc::DspInfo& d = info.getDspInfo(0);
    if (static_cast<uint32_t>(d.DspArch) != arch || (vtcm && d.VtcmSizeInMB != *vtcm)) continue;
    return Device{model, arch, d.VtcmSizeInMB, info.getSocName()};
  }
  return std::nullopt;
}

// The registry is one instance shared by the whole process, so a model set by one test would carry
// over into the next. TearDown resets it, and runs even when a test stops at a failed ASSERT.
class TorbCacheScore : public testing::Test {
 protected:
  void use(const Device& d) {
    zelto::SocInfoRegistry::instance().setSocModel(d.model);
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but
    // continues.
    ASSERT_EQ(zelto::SocInfoRegistry::instance().getCurrentSocInfo().getSocModel(), d.model);
  }
  void TearDown() override { zelto::SocInfoRegistry::instance().resetSocModel(); }
  // Another model with a name of its own.
  int32_t otherThan(int32_t model) {
    for (const auto& [m, info] : zelto::SocInfoRegistry::instance().table().socInfos())
      if (m != 0 && m != model) return m;
    return 0;
  }
  // Scores a single record through a fresh reader. Each call clears the captured lines, so texts()
  // afterwards shows only the latest call's. The result -1 lies outside the scores and marks an
  // entry that was not rebuilt.
  int32_t score(uint32_t soc, uint32_t arch, uint32_t vtcm, std::string* identifier = nullptr) {
    Loaded l(metadata({entry("r", soc, arch, vtcm)}));
    const TorbCacheInfo* i = l.info("r");
    EXPECT_NE(i, nullptr);
    if (!i) return -1;
    std::string id;
    const int32_t s = TorbSerializationLite::scoreCacheRecord(*i, id, l.reader->logSettings);
    if (identifier) *identifier = id;
    return s;
  }
};

// For an equal architecture, the device's own model gives 9, or 8 if the record needs less VTCM.
// Model 0 gives 7. Another model gives 5, or 3 with less VTCM. A record that needs more VTCM than
// the device has (16 against 8), a newer architecture or a v6X record gives 0.
TEST_F(TorbCacheScore, RecordKindsOnAV73DeviceWith8MB) {
  const std::optional<Device> d = findDevice(73, 8);
  ASSERT_TRUE(d.has_value()) << "the SoC table has a v73 device with 8 MB";
  use(*d);
  const uint32_t S = static_cast<uint32_t>(d->model), O = static_cast<uint32_t>(otherThan(d->model));
  std::string id;
  EXPECT_EQ(score(S, 73, 8, &id), 9);
  EXPECT_EQ(id, "PEXIL_V73_" + d->name + "_8MB");
  EXPECT_EQ(score(S, 73, 4), 8);
  EXPECT_EQ(score(0, 73, 8, &id), 7);
  EXPECT_EQ(id, "");
  EXPECT_EQ(score(0, 69, 8), 0);
  // Must directly follow the v69 call, because the next score() clears the lines.
  EXPECT_EQ(texts(), std::vector<std::string>{"WARNING: A cache record generated for a v6X DSP architecture cannot "
                                              "run on a target with v7X or newer DSP architecture"});
  EXPECT_EQ(score(O, 73, 8, &id), 5);
  // The identifier names the SoC the record was made for, not the running one. Model 0 has no such
  // SoC, hence the empty identifier above.
  EXPECT_EQ(id, "PEXIL_V73_" + zelto::SocInfoRegistry::instance().getSocInfo(O).getSocName() + "_8MB");
  EXPECT_EQ(score(O, 73, 4), 3);
  EXPECT_EQ(score(O, 73, 16), 0);
  EXPECT_EQ(score(S, 75, 8), 0);  // a newer architecture
}

// An older architecture within v7X still runs, but costs one point: 6, 4 and 2 here where an equal
// architecture gives 7, 5 and 3.
TEST_F(TorbCacheScore, OlderArchitecturesOnAV79Device) {
  const std::optional<Device> d = findDevice(79, std::nullopt);
  ASSERT_TRUE(d.has_value()) << "the SoC table has a v79 device";
  use(*d);
  const uint32_t O = static_cast<uint32_t>(otherThan(d->model));
  EXPECT_EQ(score(0, 75, d->vtcm), 6);
  EXPECT_EQ(score(O, 75, d->vtcm), 4);
  // Without this guard the smaller size would be 0, or wrap around to a huge unsigned number.
  if (d->vtcm > 1) {
    EXPECT_EQ(score(O, 75, d->vtcm - 1), 2);
  }
}

TEST_F(TorbCacheScore, TheChoiceAmongSeveralRecords) {
  const std::optional<Device> d = findDevice(73, 8);
  ASSERT_TRUE(d.has_value());
  use(*d);
  const uint32_t S = static_cast<uint32_t>(d->model), O = static_cast<uint32_t>(otherThan(d->model));
  struct Case {
    std::vector<std::string> entries;
    std::string chosen;
  };
  // A record replaces the current choice only with a strictly higher score, so of two nines the
  // one listed first stays. A lone record scored 0 is never chosen and leaves the name empty.
  const std::vector<Case> cases = {
      {{entry("five", O, 73, 8), entry("nine", S, 73, 8)}, "nine"},
      {{entry("nine", S, 73, 8), entry("five", O, 73, 8)}, "nine"},
      {{entry("nine-a", S, 73, 8), entry("nine-b", S, 73, 8)}, "nine-a"},
      {{entry("zeta-nine", S, 73, 8), entry("alpha-nine", S, 73, 8)}, "zeta-nine"},  // metadata order, not names
      // Another backend's record becomes the choice without a score; a later
      // higher score replaces it, a later zero does not.
      {{entry("seven", 0, 73, 8), entry("other", S, 73, 8, 3)}, "other"},
      {{entry("other", S, 73, 8, 3), entry("seven", 0, 73, 8)}, "seven"},
      {{entry("other", S, 73, 8, 3), entry("zero", O, 73, 16)}, "other"},
      {{entry("zero", O, 73, 16)}, ""},
  };
  for (const Case& c : cases) {
    Loaded l(metadata(c.entries), {"five", "nine", "nine-a", "nine-b", "zeta-nine", "alpha-nine", "seven", "other"});
    std::string chosen = "untouched";
    EXPECT_TRUE(l.reader->cacheSelection(chosen));
    EXPECT_EQ(chosen, c.chosen) << c.entries[0];
  }
}

TEST_F(TorbCacheScore, SelectionLines) {
  const std::optional<Device> d = findDevice(73, 8);
  ASSERT_TRUE(d.has_value());
  use(*d);
  const uint32_t S = static_cast<uint32_t>(d->model), O = static_cast<uint32_t>(otherThan(d->model));
  const std::string idS4 = "PEXIL_V73_" + d->name + "_4MB";
  const std::string idO4 = "PEXIL_V73_" + zelto::SocInfoRegistry::instance().getSocInfo(O).getSocName() + "_4MB";
  // The container holds none of these records, yet "eight" is chosen below: selection works from
  // the metadata alone.
  Loaded l(metadata({entry("eight", S, 73, 4), entry("three", O, 73, 4), entry("zero", O, 73, 16)}));
  // Drops whatever opening the reader logged, so the exact comparison below sees only the
  // selection's lines.
  lines().clear();
  std::string chosen;
  EXPECT_TRUE(l.reader->cacheSelection(chosen));
  EXPECT_EQ(chosen, "eight");
  // Three records give three pairs of lines, because the report is repeated after each record for
  // the best so far. That best stays "eight" with score 8, the SoC match with differing VTCM,
  // which is why the warning accompanies it each time.
  EXPECT_EQ(lines(), (std::vector<std::pair<uint32_t, std::string>>{
                         {3, "INFO: Found SoC match record eight with backend record identifier " + idS4},
                         {2, "WARNING: VTCM size of record eight does not match the target device"},
                         // The best stays at 8; the identifier is the record's just scored.
                         {3, "INFO: Found SoC match record eight with backend record identifier " + idO4},
                         {2, "WARNING: VTCM size of record eight does not match the target device"},
                         {3, "INFO: Found SoC match record eight with backend record identifier "
                             "PEXIL_V73_" + zelto::SocInfoRegistry::instance().getSocInfo(O).getSocName() + "_16MB"},
                         {2, "WARNING: VTCM size of record eight does not match the target device"}}));
  Loaded zero(metadata({entry("zero", O, 73, 16)}));
  lines().clear();
  // Finding nothing compatible is a warning and still returns true.
  EXPECT_TRUE(zero.reader->cacheSelection(chosen));
  EXPECT_EQ(texts(), std::vector<std::string>{"WARNING: Compatible cache not found."});
}

TEST_F(TorbCacheScore, ByTypeGivesTheChosenRecordOnlyWhenTheContainerHoldsIt) {
  const std::optional<Device> d = findDevice(73, 8);
  ASSERT_TRUE(d.has_value());
  use(*d);
  const uint32_t S = static_cast<uint32_t>(d->model);
  const int32_t cache = static_cast<int32_t>(zelto::TorbRecordType::PexilCache);
  // "pexil.cache1" is listed first and scores 9 on its own SoC, while "pexil.cache0" with model 0
  // scores 7.
  const std::string meta = metadata({entry("pexil.cache1", S, 73, 8), entry("pexil.cache0", 0, 73, 8)});
  Loaded held(meta, {"pexil.cache0", "pexil.cache1"});
  // With true the call narrows the type's records to the selected one; with false it returns all
  // of them, whatever their score.
  EXPECT_EQ(held.reader->getRecordsByType(cache, true), std::set<std::string>{"pexil.cache1"});
  EXPECT_EQ(held.reader->getRecordsByType(cache, false), (std::set<std::string>{"pexil.cache0", "pexil.cache1"}));
  // The metadata names a record the container lacks.
  Loaded missing(meta, {"pexil.cache0"});
  lines().clear();
  // The record that is present would score 7, but there is no falling back to the second best: the
  // result is empty.
  EXPECT_TRUE(missing.reader->getRecordsByType(cache, true).empty());
  ASSERT_FALSE(lines().empty());
  // Only the last line is compared, since the selection may log its own lines before this error.
  EXPECT_EQ(lines().back(),
            (std::pair<uint32_t, std::string>{1, "ERROR: Selected cache record pexil.cache1 is not present in TORB"}));
}

TEST_F(TorbCacheScore, EightThreadsOnOneReaderAgree) {
  const std::optional<Device> d = findDevice(73, 8);
  ASSERT_TRUE(d.has_value());
  use(*d);
  const uint32_t S = static_cast<uint32_t>(d->model), O = static_cast<uint32_t>(otherThan(d->model));
  std::vector<std::string> entries;
  // Only r23 fits the device fully and scores 9; the other 39 are made for another model with 4 MB
  // and score 3. The winner sits in the middle, so neither the first nor the last record is right
  // by accident.
  for (int i = 0; i < 40; ++i) entries.push_back(entry("r" + std::to_string(i), i == 23 ? S : O, 73, i == 23 ? 8 : 4));
  Loaded l(metadata(entries));
  // Each thread writes only the elements at its own index, so these vectors need no lock. They are
  // read after the joins.
  std::vector<std::string> chosen(8);
  std::vector<int> ok(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        std::string c;
        ok[t] += l.reader->cacheSelection(c) ? 1 : 0;
        // The first round stores the choice and later rounds compare with it. After one mismatch
        // the element holds "disagreed", which no later choice equals, so the mark cannot be
        // overwritten by a name.
        if (k == 0 || c != chosen[t]) chosen[t] = (k == 0 ? c : "disagreed");
      }
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(chosen[t], "r23");
    EXPECT_EQ(ok[t], 50);
  }
}

TEST(TorbCacheSelect, VersionsOtherThanThree) {
  // Builds the table directly, without a reader or metadata, since a rebuilt entry has version 3.
  // Only the version is set, and the records are named c0, c1 and so on.
  const auto table = [](std::vector<uint32_t> versions) {
    TorbCacheInfos t;
    for (size_t i = 0; i < versions.size(); ++i) {
      auto info = std::make_unique<TorbCacheInfo>();
      info->version = versions[i];
      t.emplace_back("c" + std::to_string(i), std::move(info));
    }
    return t;
  };
  TorbReaderLogSettings log = listening();
  std::string chosen = "untouched";
  // Versions 1 and 2 are passed over with a warning each. With no version 3 record among them the
  // call returns false, but it still clears the name.
  EXPECT_FALSE(TorbSerializationLite::selectCache(chosen, table({1, 2}), log));
  EXPECT_EQ(chosen, "");
  EXPECT_EQ(texts(),
            (std::vector<std::string>{
                "WARNING: ZELTO context binary info V1 is not supported for init and execution in DIMBRA",
                "WARNING: ZELTO context binary info V2 is not supported for init and execution in DIMBRA"}));
  log = listening();
  chosen = "untouched";
  // The unknown version 4 ends the walk at once: the name is not written, and the two lines come
  // from versions 2 and 4, so the last record was never reached. An empty table, in contrast,
  // succeeds with an empty name.
  EXPECT_FALSE(TorbSerializationLite::selectCache(chosen, table({2, 4, 1}), log));
  EXPECT_EQ(chosen, "untouched");
  EXPECT_EQ(texts().back(), "ERROR: Unknown ZELTO context binary info version");
  EXPECT_EQ(texts().size(), 2u);
  EXPECT_TRUE(TorbSerializationLite::selectCache(chosen, table({}), log));
  EXPECT_EQ(chosen, "");
}

}  // namespace
}  // namespace torb_cache_info_test

namespace torb_cache_info_test {
namespace {

// A device record without DSP descriptions (the v73 record with its list
// emptied for the test): its lookups throw, and the selection goes on with
// that record scored 0.
TEST_F(TorbCacheScore, ADeviceWithoutDspDescriptionsScoresZero) {
  const std::optional<Device> d = findDevice(73, 8);
  ASSERT_TRUE(d.has_value());
  use(*d);
  // A reference into the shared table, not a copy, so emptying its list changes what the selection
  // looks up.
  soc::SocInfo& device = zelto::SocInfoRegistry::instance().getSocInfo(d->model);
  std::vector<soc::DspInfo> kept;
  kept.swap(device.m_dspInfos);
  Loaded l(metadata({entry("a", 0, 73, 8), entry("b", static_cast<uint32_t>(d->model), 73, 8)}));
  lines().clear();
  std::string chosen = "untouched";
  // Kept in a variable so that the descriptions can be put back before anything is checked; other
  // tests search the same table.
  const bool selected = l.reader->cacheSelection(chosen);
  device.m_dspInfos.swap(kept);
  EXPECT_TRUE(selected);
  EXPECT_EQ(chosen, "");
  // One line for each of the two records: the failed lookup of "a" does not keep "b" from being
  // scored.
  EXPECT_EQ(texts(), (std::vector<std::string>(2, "WARNING: Compatible cache not found.")));
  // Confirms that the swap restored the shared entry.
  EXPECT_EQ(device.getDspInfo(0).DspArch, 73);
}

}  // namespace
}  // namespace torb_cache_info_test
