/*
 * Checks the payload codecs against an independent description of the wire format, written out
 * with FlatWriter. Writers go through expectSameBytes, which runs each over a counting buffer,
 * over memory of the counted size and over memory one byte too small. Readers get FlatWriter bytes
 * through readerOver, whole or cut short, and are checked for their result and for what they leave
 * in the outputs on failure. Payloads start at byte 8, after the message header, which these
 * codecs neither write nor read.
 */
#include "backend/transport/payload_codecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/flat_writer.h"
#include "tests/support/ormand_log_capture.h"

namespace payload_codecs_test {
namespace {

using namespace zelto::pexil;
using zp_test::FlatWriter;

// Runs a codec writer twice, counting then over memory (filled with 0xEE, so
// that unwritten padding shows), and compares with the test writer's bytes.
using Writer = std::function<bool(zelto::BinaryBuffer&)>;
// The ASSERTs leave just this helper, so the calling test goes on with its next record; name tells
// the failures apart. The writer runs three times and must not change what it captures.
void expectSameBytes(const char* name, const Writer& w, const FlatWriter& expected, bool padsZeroed = false) {
  std::vector<uint8_t> want = expected.bytes();
  zelto::BinaryBuffer counting(8);
  ASSERT_TRUE(w(counting)) << name;
  ASSERT_EQ(counting.getBufferSize(), want.size()) << name;
  std::vector<uint8_t> mem(want.size(), 0xEE);
  zelto::BinaryBuffer over(mem.size(), mem.data(), 8);
  ASSERT_TRUE(w(over)) << name;
  // The cursor at the very end shows that the writing pass used exactly the bytes the counting
  // pass asked for.
  EXPECT_EQ(over.getBufferCursor(), mem.data() + mem.size()) << name;
  if (padsZeroed) {
    // The first eight bytes are skipped: they are the header, which the payload writer leaves at
    // 0xEE.
    EXPECT_TRUE(std::equal(mem.begin() + 8, mem.end(), want.begin() + 8)) << name;
  } else {
    // Padding is not written: compare the bytes the test writer did not pad.
    std::vector<uint8_t> zeroedMem = mem;
    // A byte is taken for padding when it still holds 0xEE where the expected byte is 0. For a u8
    // of 5, memory holds 05 EE EE and so on against 05 00 00. An unwritten byte where other data
    // is expected still fails.
    for (size_t i = 8; i < mem.size(); ++i)
      if (mem[i] == 0xEE && want[i] == 0) zeroedMem[i] = 0;
    EXPECT_TRUE(std::equal(zeroedMem.begin() + 8, zeroedMem.end(), want.begin() + 8)) << name;
  }
  // Too small by one byte: the writer fails.
  std::vector<uint8_t> small(want.size() - 1);
  // Expected sizes are multiples of 8, so with one byte less the last field no longer fits and the
  // failure has to come from there.
  zelto::BinaryBuffer tight(small.size(), small.data(), 8);
  EXPECT_FALSE(w(tight)) << name;
}

// The reader works in place on the vector's memory, so the vector must outlive it and not be
// resized meanwhile. A len below bytes.size() stands for a message cut short.
zelto::BinaryBuffer readerOver(std::vector<uint8_t>& bytes, size_t len) { return zelto::BinaryBuffer(len, bytes.data(), 8); }

// Scalars are mostly distinct, so that swapped fields show up in the comparison. The counts follow
// the descriptor lists; a registry of 0 means that the section is left out.
GraphInfo sampleGraphInfo(bool descriptors, uint64_t registry) {
  GraphInfo g;
  g.contextId = 0x1122334455667788ull;
  g.graphId = 9;
  g.name = "graph_nine";
  g.priority = 300;
  g.sarnThreads = 4;
  g.tolmThreads = 2;
  g.vtcmTotalSize = 1 << 20;
  g.vtcmOffset = 4096;
  g.trevoCompression = 1;
  g.unused1 = 2;
  g.unused2 = 3;
  g.ioDmaBypass = 1;
  g.slcMode = 5;
  g.vtcmRelease = 1;
  g.fp16Clamp = 1;
  g.numInputs = descriptors ? 2 : 0;
  g.numOutputs = descriptors ? 1 : 0;
  if (descriptors) {
    // List lengths of 2, 0 and 1 cover an empty list as well as filled ones.
    g.inputs = {{{1, 2, 3, 4}, {7, 8}}, {{5, 6, 7, 8}, {}}};
    g.outputs = {{{9, 10, 11, 12}, {1}}};
  }
  g.registryHandle = registry;
  return g;
}

// Lays out the expected graph info: eighteen fixed fields, then up to two optional sections, each
// opened by its own tag. The section tags are what lets a reader tell which of them is there.
FlatWriter graphInfoBytes(const GraphInfo& g) {
  FlatWriter w(0);
  w.u64(g.contextId).u64(0xBE600012).u64(g.graphId).str(g.name).u32(g.priority).u64(g.sarnThreads).u64(g.tolmThreads);
  w.u32(g.vtcmTotalSize).u32(g.vtcmOffset).u8(g.trevoCompression).u8(g.unused1).u8(g.unused2).u8(g.ioDmaBypass);
  w.u32(g.slcMode).u8(g.vtcmRelease).u8(g.fp16Clamp).u32(g.numInputs).u32(g.numOutputs);
  // The lists decide whether the section is written, not numInputs and numOutputs, so a test can
  // set counts that have no descriptors behind them.
  if (!g.inputs.empty() || !g.outputs.empty()) {
    w.u64(0xBE990034);
    for (const auto* list : {&g.inputs, &g.outputs})
      for (const GraphIoDescriptor& d : *list) {
        for (uint32_t v : d.values) w.u32(v);
        // The list length takes 64 bits although its items are 32-bit values.
        w.u64(d.list.size());
        for (uint32_t v : d.list) w.u32(v);
      }
  }
  if (g.registryHandle) w.u32(0xBE990035).u64(g.registryHandle);
  return w;
}

// Compares field by field so that a failure names the field. trevoSwitch is left out because
// graphInfoBytes does not carry it.
void expectSameGraphInfo(const GraphInfo& a, const GraphInfo& b) {
  EXPECT_EQ(a.contextId, b.contextId);
  EXPECT_EQ(a.graphId, b.graphId);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.priority, b.priority);
  EXPECT_EQ(a.sarnThreads, b.sarnThreads);
  EXPECT_EQ(a.tolmThreads, b.tolmThreads);
  EXPECT_EQ(a.vtcmTotalSize, b.vtcmTotalSize);
  EXPECT_EQ(a.vtcmOffset, b.vtcmOffset);
  EXPECT_EQ(a.trevoCompression, b.trevoCompression);
  EXPECT_EQ(a.unused1, b.unused1);
  EXPECT_EQ(a.unused2, b.unused2);
  EXPECT_EQ(a.ioDmaBypass, b.ioDmaBypass);
  EXPECT_EQ(a.slcMode, b.slcMode);
  EXPECT_EQ(a.vtcmRelease, b.vtcmRelease);
  EXPECT_EQ(a.fp16Clamp, b.fp16Clamp);
  EXPECT_EQ(a.numInputs, b.numInputs);
  EXPECT_EQ(a.numOutputs, b.numOutputs);
  EXPECT_EQ(a.inputs, b.inputs);
  EXPECT_EQ(a.outputs, b.outputs);
  EXPECT_EQ(a.registryHandle, b.registryHandle);
}

TEST(PayloadCodecs, GraphInfoWithEverySectionCombination) {
  for (bool descriptors : {false, true})
    for (uint64_t registry : {0ull, 0xABCDull}) {
      GraphInfo g = sampleGraphInfo(descriptors, registry);
      FlatWriter want = graphInfoBytes(g);
      expectSameBytes("GraphInfo", [&](zelto::BinaryBuffer& b) { return writeGraphInfo(b, g); }, want);
      std::vector<uint8_t> bytes = want.bytes();
      zelto::BinaryBuffer r = readerOver(bytes, bytes.size());
      GraphInfo back;
      ASSERT_TRUE(readGraphInfo(r, back)) << descriptors << registry;
      expectSameGraphInfo(back, g);
    }
}

// Every cut inside the eighteen fields fails and leaves priority 100; a cut
// right after them or after the descriptors reads; a cut inside a section fails.
TEST(PayloadCodecs, GraphInfoCutAtEveryFieldBoundary) {
  GraphInfo g = sampleGraphInfo(true, 0x77);
  std::vector<uint8_t> bytes = graphInfoBytes(g).bytes();
  GraphInfo plain = sampleGraphInfo(false, 0);
  // Both samples share the same name, so the fixed part has the same length in each and the plain
  // message marks where it ends in the full one.
  const size_t fixedEnd = graphInfoBytes(plain).bytes().size();
  for (size_t len = 8; len < bytes.size(); len += 8) {
    zp_test::OrmandLogCapture log(5);
    zelto::BinaryBuffer r = readerOver(bytes, len);
    GraphInfo back;
    // Neither the value in the message (300) nor the one a failed read leaves (100), so the check
    // shows that the reader resets it.
    back.priority = 7;
    bool ok = readGraphInfo(r, back);
    if (len < fixedEnd) {
      EXPECT_FALSE(ok) << len;
      EXPECT_EQ(back.priority, 100u) << len;
    } else if (len == fixedEnd) {
      EXPECT_TRUE(ok) << len;
      EXPECT_EQ(back.priority, 300u);
      EXPECT_TRUE(back.inputs.empty());
      EXPECT_EQ(back.registryHandle, 0u);
    } else if (len == bytes.size() - 16) {
      EXPECT_TRUE(ok) << len;  // the descriptors whole, the registry section absent
      EXPECT_EQ(back.outputs.size(), 1u);
      EXPECT_EQ(back.registryHandle, 0u);
    } else {
      // Covers cuts within the descriptor section as well as the one between the registry tag and
      // its handle.
      EXPECT_FALSE(ok) << len;
    }
  }
}

TEST(PayloadCodecs, GraphInfoRegistrySectionWithoutDescriptors) {
  GraphInfo g = sampleGraphInfo(false, 0x1234);
  g.numInputs = 3;  // counts without descriptors: the section is not there
  std::vector<uint8_t> bytes = graphInfoBytes(g).bytes();
  zelto::BinaryBuffer r = readerOver(bytes, bytes.size());
  GraphInfo back;
  ASSERT_TRUE(readGraphInfo(r, back));
  EXPECT_EQ(back.registryHandle, 0x1234u);
  // The reader goes by the tag it meets, not by the count of 3: it finds the registry tag and
  // leaves the inputs empty.
  EXPECT_TRUE(back.inputs.empty());
}

// A count of 2^32-1 descriptors with two present: the read fails at the third.
TEST(PayloadCodecs, GraphInfoHugeDescriptorCountFailsWithoutSizingFromIt) {
  GraphInfo g = sampleGraphInfo(true, 0);
  FlatWriter w = graphInfoBytes(g);
  std::vector<uint8_t> bytes = w.bytes();
  // numInputs sits 16 bytes before the section tag.
  GraphInfo plain = sampleGraphInfo(false, 0);
  // numInputs and numOutputs are the last two fixed fields and take 8 bytes each after padding.
  size_t at = graphInfoBytes(plain).bytes().size() - 16;
  uint32_t huge = 0xFFFFFFFFu;
  std::memcpy(bytes.data() + at, &huge, 4);
  zp_test::OrmandLogCapture log(5);
  zelto::BinaryBuffer r = readerOver(bytes, bytes.size());
  GraphInfo back;
  EXPECT_FALSE(readGraphInfo(r, back));
  // The output's descriptor follows the two inputs in the same layout, so it can be taken for a
  // third input before the bytes run out. The list therefore grows with what is present and not
  // with the count.
  EXPECT_LE(back.inputs.size(), 3u);
}

TEST(PayloadCodecs, SmallRecordsMatchTheFormat) {
  AbortPayload a{1, 2, 3, 4, 5};
  expectSameBytes("abort", [&](zelto::BinaryBuffer& b) { return writeAbortPayload(b, a); },
                  FlatWriter(0).u64(1).u64(0xBE600012).u64(2).u64(3).u64(4).u8(5));
  zelto::BinaryBuffer counting(0);
  ASSERT_TRUE(writeAbortPayload(counting, a));
  // Counting from 0 leaves out the header: six fields of 8 bytes each, the tag and the padded u8
  // included.
  EXPECT_EQ(counting.getBufferSize(), 48u);
  expectSameBytes("context id", [&](zelto::BinaryBuffer& b) { return writeContextIdPayload(b, 42); },
                  FlatWriter(0).u64(42));
  expectSameBytes("context graph id", [&](zelto::BinaryBuffer& b) { return writeContextGraphIdPayload(b, 42, 43); },
                  FlatWriter(0).u64(42).u64(43));
  expectSameBytes("context free",
                  [&](zelto::BinaryBuffer& b) { return writeContextFreePayload(b, 42, {7, 8}, true); },
                  FlatWriter(0).u64(42).u64(0xBE600013).u64(2).u64(7).u64(8).u8(1));
  // Here the priority comes before the tagged id list, while the context free record above has its
  // flag after the list.
  expectSameBytes("context config",
                  [&](zelto::BinaryBuffer& b) { return writeContextConfigPayload(b, 42, 500, {9}); },
                  FlatWriter(0).u64(42).u32(500).u64(0xBE600013).u64(1).u64(9));
  GraphInfo g = sampleGraphInfo(false, 0);
  // Set here because sampleGraphInfo does not touch it.
  g.trevoSwitch = 1;
  expectSameBytes("graph config", [&](zelto::BinaryBuffer& b) { return writeGraphConfigPayload(b, g); },
                  FlatWriter(0).u64(g.contextId).u64(g.graphId).u32(300).u8(1).u64(4).u64(2).u32(1 << 20).u32(4096)
                      .u32(5).u8(1).u8(1));
  expectSameBytes("weights region", [&](zelto::BinaryBuffer& b) { return writeWeightsRegion(b, 1, 0x1000, 64); },
                  FlatWriter(0).u64(1).u64(0x1000).u64(64));
  expectSameBytes("weights va list",
                  [&](zelto::BinaryBuffer& b) { return writeWeightsVaList(b, 3, {{0x1000, 16}, {0x2000, 32}}); },
                  FlatWriter(0).u64(3).u64(2).u64(0x1000).u64(16).u64(0x2000).u64(32));
  std::vector<U32Triple> triples = {{{1, 2, 3}}, {{4, 5, 6}}};
  uint32_t t0[3] = {1, 2, 3}, t1[3] = {4, 5, 6};
  // Each triple is a 12-byte field of its own, not part of one 24-byte run, so padding is applied
  // after each.
  expectSameBytes("id priority lists",
                  [&](zelto::BinaryBuffer& b) { return writeIdPriorityListsRecord(b, 5, 200, {11}, triples); },
                  FlatWriter(0).u64(5).u32(200).u64(1).u64(11).u64(2).raw(t0, 12).raw(t1, 12));
  IdTripleRecord rec{6, triples, 7, 8, 9, 1, 0};
  expectSameBytes("id triples", [&](zelto::BinaryBuffer& b) { return writeIdTripleListRecord(b, rec); },
                  FlatWriter(0).u64(6).u64(2).raw(t0, 12).raw(t1, 12).u32(7).u32(8).u32(9).u8(1).u8(0));
}

TEST(PayloadCodecs, SmallRecordsReadBack) {
  std::vector<uint8_t> m = FlatWriter(0).u64(1).u64(0xBE600012).u64(2).u64(3).u64(4).u8(5).bytes();
  zelto::BinaryBuffer r1 = readerOver(m, m.size());
  AbortPayload a;
  ASSERT_TRUE(readAbortPayload(r1, a));
  EXPECT_EQ(a.inferenceId, 4u);
  EXPECT_EQ(a.uidSuffix, 5u);

  m = FlatWriter(0).u64(42).u64(0xBE600013).u64(2).u64(7).u64(8).u8(3).bytes();
  // A new reader for each message: assigning to m may move its storage, which leaves earlier
  // readers pointing at old memory.
  zelto::BinaryBuffer r2 = readerOver(m, m.size());
  uint64_t ctx = 0;
  std::vector<uint64_t> ids;
  bool flag = false;
  ASSERT_TRUE(readContextFreePayload(r2, ctx, ids, flag));
  EXPECT_EQ(ids, (std::vector<uint64_t>{7, 8}));
  EXPECT_TRUE(flag);  // bit 0

  m = FlatWriter(0).u64(42).u32(500).u64(0xBE600013).u64(1).u64(9).bytes();
  zelto::BinaryBuffer r3 = readerOver(m, m.size());
  uint32_t prio = 0;
  ASSERT_TRUE(readContextConfigPayload(r3, ctx, prio, ids));
  EXPECT_EQ(prio, 500u);
  // ids still held 7 and 8 from the read before, so finding 9 alone shows that the list is
  // replaced and not added to.
  EXPECT_EQ(ids, (std::vector<uint64_t>{9}));

  // Two pairs are announced, but the message ends after the second address, before its size.
  m = FlatWriter(0).u64(3).u64(2).u64(0x1000).u64(16).u64(0x2000).bytes();
  zelto::BinaryBuffer r4 = readerOver(m, m.size());
  uint64_t gid = 0;
  std::vector<std::pair<uint64_t, uint64_t>> regions;
  EXPECT_FALSE(readWeightsVaList(r4, gid, regions));
  ASSERT_EQ(regions.size(), 2u);  // the pair read so far is kept
  EXPECT_EQ(regions[1].first, 0x2000u);

  uint32_t t0[3] = {1, 2, 3};
  m = FlatWriter(0).u64(5).u32(200).u64(1).u64(11).u64(1).raw(t0, 12).bytes();
  zelto::BinaryBuffer r5 = readerOver(m, m.size());
  uint64_t id = 0;
  std::vector<U32Triple> triples;
  ASSERT_TRUE(readIdPriorityListsRecord(r5, id, prio, ids, triples));
  EXPECT_EQ(prio, 200u);
  ASSERT_EQ(triples.size(), 1u);
  EXPECT_EQ(triples[0].v[2], 3u);
  // Sixteen bytes hold the header and the id, so the read fails at the priority, which then
  // changes from 200 to 100.
  zelto::BinaryBuffer r6 = readerOver(m, 16);
  EXPECT_FALSE(readIdPriorityListsRecord(r6, id, prio, ids, triples));
  EXPECT_EQ(prio, 100u);

  m = FlatWriter(0).u64(0).u64(0).u32(300).u8(1).u64(4).bytes();
  zp_test::OrmandLogCapture log(5);
  zelto::BinaryBuffer r7 = readerOver(m, m.size());
  GraphInfo g;
  g.priority = 9;
  EXPECT_FALSE(readGraphConfigPayload(r7, g));
  // Unlike the id priority record, a graph config cut short leaves the old priority alone,
  // although the 300 in the message could be read.
  EXPECT_EQ(g.priority, 9u);
  EXPECT_TRUE(log.contains(" <E> Failed to read graph config data\n"));
}

TEST(PayloadCodecs, ContextFreeWithTheGraphInfoTagFailsAtTheTag) {
  zp_test::OrmandLogCapture log(5);
  // The rest of the record is well formed and the list is empty, so the tag is the one thing that
  // can make this read fail.
  std::vector<uint8_t> m = FlatWriter(0).u64(42).u64(0xBE600012).u64(0).u8(0).bytes();
  zelto::BinaryBuffer r = readerOver(m, m.size());
  uint64_t ctx = 0;
  std::vector<uint64_t> ids;
  bool flag = false;
  EXPECT_FALSE(readContextFreePayload(r, ctx, ids, flag));
  EXPECT_TRUE(log.contains("Magic check failed"));
}

TEST(PayloadCodecs, ListCountsComeFromTheLowWordAndNeverSizeTheList) {
  zp_test::OrmandLogCapture log(5);
  // The count is 2^32 + 1, whose low word is 1: one item is read, and the dropped upper half is
  // logged.
  std::vector<uint8_t> m = FlatWriter(0).u64(0x100000001ull).u64(77).bytes();
  zelto::BinaryBuffer r = readerOver(m, m.size());
  std::vector<uint64_t> list;
  ASSERT_TRUE(readU64List(r, list));
  EXPECT_EQ(list, (std::vector<uint64_t>{77}));
  EXPECT_TRUE(log.contains("size_t being trucated"));
  // One 8-byte item follows each count. The u64 and u32 lists fail for lack of a second item, the
  // triples already at the first, which needs 12 bytes.
  for (uint64_t count : {2ull, 0x80000000ull, 0xFFFFFFFFull}) {
    m = FlatWriter(0).u64(count).u64(1).bytes();
    zelto::BinaryBuffer r64 = readerOver(m, m.size());
    EXPECT_FALSE(readU64List(r64, list)) << count;
    // Each list type gets its own reader, as a failed read may already have moved the cursor.
    zelto::BinaryBuffer r32 = readerOver(m, m.size());
    std::vector<uint32_t> l32;
    EXPECT_FALSE(readU32List(r32, l32)) << count;
    zelto::BinaryBuffer rt = readerOver(m, m.size());
    std::vector<U32Triple> lt;
    EXPECT_FALSE(readU32TripleList(rt, lt)) << count;
  }
  // A triple cut short stays all ones past what was there.
  m = FlatWriter(0).u64(1).bytes();
  zelto::BinaryBuffer rt = readerOver(m, m.size());
  std::vector<U32Triple> lt;
  EXPECT_FALSE(readU32TripleList(rt, lt));
  EXPECT_TRUE(lt.empty());
}

TEST(PayloadCodecs, AsyncSetupWritersZeroTheUpperHalves) {
  std::vector<uint64_t> queues = {0x1111, 0x2222};
  std::vector<uint32_t> prios = {100, 300};
  // Given as 9 then 3, but a std::map iterates in key order, so the expected bytes have feature 3
  // first.
  std::map<uint32_t, uint8_t> features = {{9, 1}, {3, 2}};
  FlatWriter want(0);
  // The 32-bit priorities and 8-bit feature values each take a whole 64-bit slot. The strict
  // comparison, asked for by the true below, then fails if an upper half still holds 0xEE.
  want.u64(2).u64(0x1111).u64(0x2222).u64(2).u64(100).u64(300).u64(0x3333).u64(2).u64(3).u64(2).u64(9).u64(1);
  zp_test::OrmandLogCapture log(5);
  expectSameBytes("async", [&](zelto::BinaryBuffer& b) { return writeAsyncSetupPayload(b, queues, &prios, 0x3333, features); },
                  want, true);
  EXPECT_TRUE(log.contains(" <V> Transporting feature Buffer 3 with value 2\n"));
  FlatWriter single(0);
  single.u64(1).u64(0x1111).u64(1).u64(500).u64(0x3333).u64(0);
  // The single-queue form must give the same layout as the lists do with one entry, and an empty
  // feature map still writes its count of 0.
  expectSameBytes("async single",
                  [&](zelto::BinaryBuffer& b) { return writeAsyncSetupPayloadSingle(b, 0x1111, 500, 0x3333, {}); },
                  single, true);
  // No priorities, or counts that differ: nothing written, success.
  const std::vector<uint32_t>* cases[] = {nullptr, &prios};
  for (const std::vector<uint32_t>* p : cases) {
    std::vector<uint64_t> one = {1};
    zelto::BinaryBuffer counting(0);
    // The null case passes two queues without priorities; the other passes one queue with two
    // priorities. Both return true, so success alone does not tell a caller that something was
    // written.
    EXPECT_TRUE(writeAsyncSetupPayload(counting, p ? one : queues, p ? p : nullptr, 0, features));
    EXPECT_EQ(counting.getBufferSize(), 0u);
  }
}

TEST(PayloadCodecs, TaggedBlobsGiveTheirRegionInPlace) {
  const char text[] = "blob-bytes";
  // Leaves out the terminating NUL: n is 10, which is not a multiple of 8 and so leaves padding
  // after the bytes.
  uint64_t n = sizeof text - 1;
  for (int form = 0; form < 4; ++form) {
    zelto::BinaryBuffer counting(8);
    // Starts as a non-null value, so the check shows that the counting pass itself sets the region
    // to null.
    void* none = reinterpret_cast<void*>(1);
    bool ok = form == 0   ? writeTaggedBlobWithId(counting, n, &none, 77)
              : form == 1 ? writeTaggedBlob(counting, n, &none)
              : form == 2 ? writeTaggedBlobLogged(counting, n, &none)
                          : writeSegmentBlob(counting, n, &none);
    ASSERT_TRUE(ok) << form;
    EXPECT_EQ(none, nullptr);
    // Zero-filled, unlike in expectSameBytes, because the padding after the blob is compared
    // directly with the expected zeros.
    std::vector<uint8_t> mem(counting.getBufferSize(), 0);
    zelto::BinaryBuffer w(mem.size(), mem.data(), 8);
    void* region = nullptr;
    ok = form == 0   ? writeTaggedBlobWithId(w, n, &region, 77)
         : form == 1 ? writeTaggedBlob(w, n, &region)
         : form == 2 ? writeTaggedBlobLogged(w, n, &region)
                     : writeSegmentBlob(w, n, &region);
    ASSERT_TRUE(ok && region) << form;
    // The writer just reserves the region; the caller fills it in afterwards, directly in the
    // message memory.
    std::memcpy(region, text, n);
    FlatWriter want(0);
    want.u64(form == 3 ? 0xBE990033 : 0xBE990032).u64(n).raw(text, n);
    // The id comes after the blob's bytes and their padding, not beside the tag.
    if (form == 0) want.u64(77);
    std::vector<uint8_t> wantBytes = want.bytes();
    EXPECT_TRUE(std::equal(mem.begin() + 8, mem.end(), wantBytes.begin() + 8)) << form;
    zelto::BinaryBuffer r(mem.size(), mem.data(), 8);
    const void* at = nullptr;
    uint64_t len = 0, ctx = 0;
    ok = form == 0   ? readTaggedBlobWithId(r, &at, &len, ctx)
         : form == 1 ? readTaggedBlob(r, &at, &len)
         : form == 2 ? readTaggedBlobLogged(r, &at, &len)
                     : readSegmentBlob(r, &at, &len);
    ASSERT_TRUE(ok) << form;
    // The reader returns a pointer into the message itself, so the blob is valid as long as the
    // message memory is.
    EXPECT_EQ(at, region);
    EXPECT_EQ(len, n);
    if (form == 0) {
      EXPECT_EQ(ctx, 77u);
    }
  }
  // A length past the message, or the other blob's tag: no region.
  for (uint64_t bad : {64ull, 0x80000000ull, 0xFFFFFFFFull, 1ull << 62}) {
    std::vector<uint8_t> m = FlatWriter(0).u64(0xBE990032).u64(bad).u64(0).bytes();
    zelto::BinaryBuffer r = readerOver(m, m.size());
    const void* at = nullptr;
    uint64_t len = 0;
    EXPECT_FALSE(readTaggedBlob(r, &at, &len)) << bad;
    EXPECT_EQ(at, nullptr);
  }
  // This tag belongs to the segment blob. A length of 0 fits the message, so the refusal is not
  // about size.
  std::vector<uint8_t> m = FlatWriter(0).u64(0xBE990033).u64(0).bytes();
  zelto::BinaryBuffer r = readerOver(m, m.size());
  EXPECT_FALSE(readTaggedBlob(r, nullptr, nullptr));
}

}  // namespace
}  // namespace payload_codecs_test
