/*
 * Runs ContextBinaryInfo as a writer, as a reader of its own output and as a reader of hand-built
 * older formats. A record goes in through setBinaryInfo, getSerializedSize packs it and fixes the
 * total, and serialize fills a buffer of just that size, which parse and getContextBlob then read
 * back. An image is a 40-byte header, the FlatBuffers binary info, padding and the blob. The blob
 * is either handed over with setBuffer or reserved and written in place, and choosing one road
 * closes the other. Refusals are checked by code: 30001, 30002 or 30010.
 */
#include "backend/context/context_binary_info.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "backend/context/binary_info_generated.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"

namespace bf = zelto::pexil::fb::binfo;

namespace context_binary_info_test {
namespace {

// A version-3 record over storage the fixture owns: context tensors of both
// descriptor versions and several encodings, one graph of each version, and
// metadata with one entry of two items.
struct Fixture {
  // The record holds raw pointers into these members. A Fixture must outlive the use of its record
  // and must not be copied, as the copy's record would still point into the original.
  std::vector<std::string> texts;
  std::vector<std::vector<uint32_t>> dims;
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<zelto::ZeltoScaleOffset> pairs = {{0.5f, -3}, {0.25f, 7}};
  std::vector<float> scales = {1.0f, 2.0f, 3.0f};
  std::vector<int32_t> offsets = {-1, 0, 1};
  // Members are initialised in declaration order, so this has to stay below scales and offsets,
  // whose data pointers it takes.
  zelto::ZeltoBwAxisScaleOffsetMapped mapped{4, 1, 2, 3, scales.data(), offsets.data()};
  std::vector<ZeltoTensor> context, inputs, outputs, extra;
  std::vector<BinaryInfoGraphRecord> graphs;
  // Keys 9 and 10 sit under entry key 7. prepare gives a payload to 9 alone, which lets the round
  // trip check that 10 comes back without one.
  std::vector<MetadataItemRecord> items = {{1, 9, 90, 0}, {1, 10, 100, 0}};
  std::vector<MetadataEntryRecord> entries;
  BinaryInfoMetadataRecord metadata{};
  std::vector<uint8_t> contextMetadata = {1, 2, 3, 4, 5};
  BinaryInfoRecord record;

  // The pointer returned lives as long as the string in texts does not move. Short strings keep
  // their characters inside the string object, so a reallocation of texts would invalidate names
  // handed out earlier.
  const char* text(const std::string& s) {
    texts.push_back(s);
    return texts.back().c_str();
  }
  ZeltoTensor tensor(uint32_t version, uint32_t id, std::vector<uint32_t> d, uint32_t encoding) {
    // Reserving before the first push keeps the stored strings in place. The fixture needs far
    // fewer than 64, and repeating the call costs nothing once the capacity is there.
    texts.reserve(64);
    dims.reserve(64);
    bytes.reserve(64);
    ZeltoTensor t{};
    t.version = version;
    t.id = id;
    t.name = text("tensor_" + std::to_string(id));
    // Id 11 gives type 11, whose stored value differs from the one in the descriptor; ids 20, 21
    // and 22 give 6, 7 and 8.
    t.type = id % 14;
    t.dataFormat = 0;
    t.dataType = 0x0408;
    t.encodingDefinition = 1;
    t.quantizationEncoding = encoding;
    dims.push_back(d);
    t.rank = static_cast<uint32_t>(d.size());
    t.dimensions = dims.back().data();
    t.memType = 1;
    // A made-up address that must not be followed; it is there to make the pointer non-null.
    t.clientBufData = reinterpret_cast<void*>(0x1234);
    switch (encoding) {
      case 0:
        t.quantization.scaleOffset = {0.125f, -128};
        break;
      case 1:
        t.quantization.axisScaleOffset = {2, 2, pairs.data()};
        break;
      case 2:
        t.quantization.bwScaleOffset = {4, 0.5f, 3};
        break;
      case 3:
        t.quantization.bwAxisScaleOffset = {8, 1, 3, scales.data(), offsets.data()};
        break;
      case 8:
        t.quantization.bwAxisScaleOffsetMapped = &mapped;
        break;
      default:
        break;
    }
    // Fields that version 2 adds. The dynamic flags take one byte per dimension, so {8, 8} becomes
    // {1, 0}, and a tensor of rank 0 gets a null pointer instead of an empty array.
    if (version == 2) {
      bytes.push_back(std::vector<uint8_t>(d.size(), 0));
      if (!d.empty()) bytes.back()[0] = 1;
      t.isDynamicDimensions = bytes.back().empty() ? nullptr : bytes.back().data();
      t.sparseType = 0;
      t.sparseParams[0] = 7;
      t.sparseParams[1] = 2;
      // Replaces the 0 set above, so that the two descriptor versions also differ in data format.
      t.dataFormat = 1;
    }
    return t;
  }

  // The label length changes the size of the packed binary info, which the size tests use to get a
  // record that no longer fits.
  explicit Fixture(size_t labelLength = 5) {
    // tensor() runs before the other calls of text() and so makes the reservation they depend on.
    // Together the five tensors use encodings 0, 1, 2, 3 and 8, the ones that tensor() fills in.
    context = {tensor(1, 11, {1, 2, 3, 4}, 0), tensor(2, 12, {8, 8}, 1)};
    inputs = {tensor(2, 20, {1, 16}, 3)};
    outputs = {tensor(1, 21, {4}, 8)};
    extra = {tensor(2, 22, {}, 2)};
    bytes.push_back({0xAA, 0xBB, 0xCC});
    BinaryInfoGraphRecord g{};
    g.version = 3;
    g.graphName = const_cast<char*>(text("graph0"));
    g.numGraphInputs = 1;
    g.graphInputs = inputs.data();
    g.numGraphOutputs = 1;
    g.graphOutputs = outputs.data();
    g.numExtraTensors = 1;
    g.extraTensors = extra.data();
    g.graphBlobInfoSize = 3;
    g.graphBlobInfo = bytes.back().data();
    graphs = {g};
    entries = {{1, 7, 3, 2, items.data(), 0}};
    metadata = {1, 1, entries.data()};
    record.version = 3;
    BinaryInfoRecordV3& r = record.body.v3;
    r.backendId = 42;
    r.labelA = const_cast<char*>(text(std::string(labelLength, 'a')));
    r.versionA = {1, 2, 3};
    r.versionB = {5, 51, 0};
    r.labelB = const_cast<char*>(text("producer"));
    r.versionC = {7, 8, 9};
    // A stored field, not the length of the blob in use: with a 40-byte blob the record is still
    // expected to read back as 64.
    r.contextBlobSize = 64;
    r.numContextTensors = 2;
    r.contextTensors = context.data();
    r.numGraphs = 1;
    r.graphs = graphs.data();
    r.metadata = &metadata;
    r.contextMetadataSize = static_cast<uint32_t>(contextMetadata.size());
    r.contextMetadata = contextMetadata.data();
    r.socModel = 69;
  }
};

void expectBytes(const void* a, const void* b, size_t n, const char* what) {
  // Empty arrays may be null on one side and not on the other, so the length is tested before the
  // pointers.
  if (n == 0) return;
  // A failed ASSERT leaves this helper alone; the caller carries on with its next check.
  ASSERT_TRUE(a && b) << what;
  EXPECT_EQ(std::memcmp(a, b, n), 0) << what;
}

// Descriptors compare by every stored field; the client buffer is not stored.
void expectTensor(const ZeltoTensor& a, const ZeltoTensor& b) {
  SCOPED_TRACE(testing::Message() << "tensor " << a.id);
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.id, b.id);
  EXPECT_STREQ(a.name, b.name);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.dataFormat, b.dataFormat);
  EXPECT_EQ(a.dataType, b.dataType);
  EXPECT_EQ(a.encodingDefinition, b.encodingDefinition);
  // Has to stop here on a mismatch, because the switch reads both sides through the member that
  // a's encoding selects.
  ASSERT_EQ(a.quantizationEncoding, b.quantizationEncoding);
  const auto &qa = a.quantization, &qb = b.quantization;
  switch (a.quantizationEncoding) {
    case 0:
      EXPECT_EQ(qa.scaleOffset.scale, qb.scaleOffset.scale);
      EXPECT_EQ(qa.scaleOffset.offset, qb.scaleOffset.offset);
      break;
    case 1:
      EXPECT_EQ(qa.axisScaleOffset.axis, qb.axisScaleOffset.axis);
      // The counts must agree first, or the comparison would read past the shorter array. A pair
      // is 8 bytes, so the fixture's two pairs compare 16.
      ASSERT_EQ(qa.axisScaleOffset.numScaleOffsets, qb.axisScaleOffset.numScaleOffsets);
      expectBytes(qa.axisScaleOffset.scaleOffsets, qb.axisScaleOffset.scaleOffsets,
                  8 * qa.axisScaleOffset.numScaleOffsets, "pairs");
      break;
    case 2:
      EXPECT_EQ(std::memcmp(&qa.bwScaleOffset, &qb.bwScaleOffset, sizeof qa.bwScaleOffset), 0);
      break;
    case 3:
      EXPECT_EQ(qa.bwAxisScaleOffset.bitwidth, qb.bwAxisScaleOffset.bitwidth);
      EXPECT_EQ(qa.bwAxisScaleOffset.axis, qb.bwAxisScaleOffset.axis);
      ASSERT_EQ(qa.bwAxisScaleOffset.numElements, qb.bwAxisScaleOffset.numElements);
      expectBytes(qa.bwAxisScaleOffset.scales, qb.bwAxisScaleOffset.scales, 4 * qa.bwAxisScaleOffset.numElements,
                  "scales");
      expectBytes(qa.bwAxisScaleOffset.offsets, qb.bwAxisScaleOffset.offsets, 4 * qa.bwAxisScaleOffset.numElements,
                  "offsets");
      break;
    case 8: {
      // This encoding is held by pointer. The two sides point to different structures, so their
      // contents are compared and not the addresses.
      const auto *ma = qa.bwAxisScaleOffsetMapped, *mb = qb.bwAxisScaleOffsetMapped;
      ASSERT_TRUE(ma && mb);
      EXPECT_EQ(ma->bitwidth, mb->bitwidth);
      EXPECT_EQ(ma->axis, mb->axis);
      EXPECT_EQ(ma->mapping, mb->mapping);
      ASSERT_EQ(ma->numElements, mb->numElements);
      expectBytes(ma->scales, mb->scales, 4 * ma->numElements, "mapped scales");
      expectBytes(ma->offsets, mb->offsets, 4 * ma->numElements, "mapped offsets");
      break;
    }
    default:
      break;
  }
  // a.rank sizes the reads of dimensions and dynamic flags on both sides, so unequal ranks must
  // end the comparison.
  ASSERT_EQ(a.rank, b.rank);
  expectBytes(a.dimensions, b.dimensions, 4 * a.rank, "dimensions");
  EXPECT_EQ(a.memType, b.memType);
  if (a.version == 2) {
    expectBytes(a.isDynamicDimensions, b.isDynamicDimensions, a.rank, "dynamic");
    EXPECT_EQ(a.sparseType, b.sparseType);
    EXPECT_EQ(a.sparseParams[0], b.sparseParams[0]);
    EXPECT_EQ(a.sparseParams[1], b.sparseParams[1]);
  }
}

// Trusts n for both arrays, so callers assert equal counts before calling.
void expectTensors(const ZeltoTensor* a, const ZeltoTensor* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) expectTensor(a[i], b[i]);
}

void expectRecordV3(const BinaryInfoRecord& x, const BinaryInfoRecord& y) {
  // The body is read as version 3 from here on, which is right just for records that carry that
  // version.
  ASSERT_EQ(x.version, 3u);
  ASSERT_EQ(y.version, 3u);
  const BinaryInfoRecordV3 &a = x.body.v3, &b = y.body.v3;
  EXPECT_EQ(a.backendId, b.backendId);
  EXPECT_STREQ(a.labelA, b.labelA);
  EXPECT_STREQ(a.labelB, b.labelB);
  EXPECT_EQ(a.versionA, b.versionA);
  EXPECT_EQ(a.versionB, b.versionB);
  EXPECT_EQ(a.versionC, b.versionC);
  EXPECT_EQ(a.contextBlobSize, b.contextBlobSize);
  ASSERT_EQ(a.numContextTensors, b.numContextTensors);
  expectTensors(a.contextTensors, b.contextTensors, a.numContextTensors);
  ASSERT_EQ(a.numGraphs, b.numGraphs);
  for (uint32_t i = 0; i < a.numGraphs; ++i) {
    const BinaryInfoGraphRecord &g = a.graphs[i], &h = b.graphs[i];
    EXPECT_EQ(g.version, h.version);
    EXPECT_STREQ(g.graphName, h.graphName);
    ASSERT_EQ(g.numGraphInputs, h.numGraphInputs);
    expectTensors(g.graphInputs, h.graphInputs, g.numGraphInputs);
    ASSERT_EQ(g.numGraphOutputs, h.numGraphOutputs);
    expectTensors(g.graphOutputs, h.graphOutputs, g.numGraphOutputs);
    ASSERT_EQ(g.numExtraTensors, h.numExtraTensors);
    expectTensors(g.extraTensors, h.extraTensors, g.numExtraTensors);
    ASSERT_EQ(g.graphBlobInfoSize, h.graphBlobInfoSize);
    expectBytes(g.graphBlobInfo, h.graphBlobInfo, g.graphBlobInfoSize, "graph blob info");
  }
  // Compares presence alone: both null or both set. The contents are then reached through a's
  // pointer without a second test.
  ASSERT_EQ(!a.metadata, !b.metadata);
  if (a.metadata) {
    ASSERT_EQ(a.metadata->numEntries, b.metadata->numEntries);
    for (uint32_t i = 0; i < a.metadata->numEntries; ++i) {
      const MetadataEntryRecord &e = a.metadata->entries[i], &f = b.metadata->entries[i];
      EXPECT_EQ(e.key, f.key);
      EXPECT_EQ(e.value, f.value);
      ASSERT_EQ(e.numItems, f.numItems);
      for (uint32_t j = 0; j < e.numItems; ++j) {
        EXPECT_EQ(e.items[j].key, f.items[j].key);
        EXPECT_EQ(e.items[j].value, f.items[j].value);
      }
    }
  }
  ASSERT_EQ(a.contextMetadataSize, b.contextMetadataSize);
  expectBytes(a.contextMetadata, b.contextMetadata, a.contextMetadataSize, "context metadata");
  EXPECT_EQ(a.socModel, b.socModel);
}

// The values run 1, 8, 15 and so on modulo 256 and do not repeat within 256 bytes, so a blob that
// lands at a wrong offset fails the comparison.
std::vector<uint8_t> blobBytes(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// Builds the value from the top byte down, so the result does not depend on the byte order of the
// host. Bytes 00 01 followed by zeros give 256.
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A serializer holding the fixture's record, its payloads and a copied blob,
// sized; the total goes to `total`.
uint32_t prepare(ContextBinaryInfo& s, Fixture& f, const std::vector<uint8_t>& blob, uint32_t alignment,
                 uint64_t& total) {
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(s.setBinaryInfo(&f.record), 0u);
  const uint8_t entry[4] = {1, 2, 3, 4}, item[2] = {9, 9};
  EXPECT_EQ(s.setEntryPayload(7, entry, 4), 0u);
  EXPECT_EQ(s.setItemPayload(7, 9, item, 2), 0u);
  // 0 stands for the serializer's default here; passing it on would be refused, as
  // setContextBlobAlignment(0) gives 30001.
  if (alignment) {
    EXPECT_EQ(s.setContextBlobAlignment(alignment), 0u);
  }
  EXPECT_EQ(s.setBuffer(blob.data(), blob.size(), true), 0u);
  // Sizing comes last, once record, payloads, alignment and blob are known. The code goes back to
  // the caller, who decides what to expect.
  return s.getSerializedSize(total);
}

std::vector<uint8_t> written(Fixture& f, const std::vector<uint8_t>& blob, uint32_t alignment = 0) {
  ContextBinaryInfo s;
  uint64_t total = 0, n = 0;
  EXPECT_EQ(prepare(s, f, blob, alignment, total), 0u);
  // The buffer has exactly the size handed out, since serialize refuses one byte more or less.
  std::vector<uint8_t> out(total, 0xEE);
  EXPECT_EQ(s.serialize(out.data(), out.size(), n), 0u);
  EXPECT_EQ(n, total);
  return out;
}

TEST(ContextBinaryInfo, VersionThreeRecordRoundTrips) {
  Fixture f;
  const std::vector<uint8_t> blob = blobBytes(64);
  const std::vector<uint8_t> out = written(f, blob);
  ASSERT_GT(out.size(), 40u);
  // The low bytes of three big-endian version words: major 2, minor 3, patch 0. Byte 15 set to 1
  // says that the 64-bit fields from byte 16 on are little-endian.
  EXPECT_EQ(out[3], 2);
  EXPECT_EQ(out[7], 3);
  EXPECT_EQ(out[11], 0);
  EXPECT_EQ(out[15], 1);

  ContextBinaryInfo r;
  ASSERT_EQ(r.parse(out.data(), out.size()), 0u);
  const BinaryInfoRecord* record = nullptr;
  uint64_t infoSize = 0;
  ASSERT_EQ(r.getBinaryInfoRecord(&record, infoSize), 0u);
  // The size reported is the packed binary info alone, as stored at byte 16, without header or
  // padding.
  EXPECT_EQ(infoSize, le64(&out[16]));
  expectRecordV3(f.record, *record);
  // Type 11 is stored as 12 and reads back as 11.
  EXPECT_EQ(record->body.v3.contextTensors[0].type, 11u);
  ASSERT_EQ(r.entryPayloads().count(7), 1u);
  EXPECT_EQ(r.entryPayloads().at(7), (std::vector<uint8_t>{1, 2, 3, 4}));
  ASSERT_EQ(r.itemPayloads().count(itemPayloadKey(7, 9)), 1u);
  EXPECT_EQ(r.itemPayloads().count(itemPayloadKey(7, 10)), 0u);
  const uint8_t* parsed = nullptr;
  uint64_t parsedSize = 0;
  ASSERT_EQ(r.getParsedContextBlob(&parsed, parsedSize), 0u);
  EXPECT_EQ(parsedSize, 64u);
  EXPECT_EQ(std::memcmp(parsed, blob.data(), 64), 0);

  const uint8_t* found = nullptr;
  uint64_t foundSize = 0;
  BinaryInfoVersionTriple b{};
  ASSERT_EQ(ContextBinaryInfo::getContextBlob(out.data(), out.size(), &found, &foundSize, nullptr, &b), 0u);
  // The result points into the caller's buffer, where the blob fills the last 64 bytes. Nothing is
  // copied, so the buffer must outlive the pointer.
  EXPECT_EQ(found, out.data() + out.size() - 64);
  EXPECT_EQ(foundSize, 64u);
  EXPECT_EQ(b, (BinaryInfoVersionTriple{5, 51, 0}));

  // The stored form of one tensor table.
  const auto* root = flatbuffers::GetRoot<bf::BinaryInfoBuffer>(out.data() + 40);
  const auto* v3 = root->info()->info_as_BinaryInfoV3();
  ASSERT_NE(v3, nullptr);
  EXPECT_EQ(root->info()->version(), 3u);
  EXPECT_EQ(v3->contextTensors()->Get(0)->type(), 12u);
  // The first context tensor is a version-1 descriptor and the second a version-2 one, so the
  // fields that version 2 adds are absent from one table and present in the other.
  EXPECT_EQ(v3->contextTensors()->Get(0)->isDynamicDimensions(), nullptr);
  EXPECT_NE(v3->contextTensors()->Get(1)->sparseParams(), nullptr);
  // In the written format the blob lies behind the binary info. The FlatBuffers root therefore has
  // no blob and the legacy size stays 0.
  EXPECT_EQ(v3->legacyContextBlobSize(), 0u);
  EXPECT_EQ(root->contextBlob(), nullptr);
}

// A small version-3 record: labels, triples and a few scalars. The label
// length moves the binary info's size by whole words.
struct Small {
  std::string label;
  BinaryInfoRecord record;
  // labelA points into the label member, so a Small has to stay where it was built while its
  // record is in use.
  explicit Small(size_t n) : label(n, 'x') {
    record.version = 3;
    record.body.v3.labelA = label.data();
    record.body.v3.labelB = const_cast<char*>("p");
    record.body.v3.versionB = {5, 1, 0};
    record.body.v3.contextBlobSize = 24;
    record.body.v3.backendId = 9;
    record.body.v3.socModel = 69;
  }
};

std::vector<uint8_t> withInfoSize(uint64_t wanted, const std::vector<uint8_t>& blob) {
  // Searches for a label length whose packed info has the wanted size. An empty result means that
  // no length below 200 gives it.
  for (size_t n = 0; n < 200; ++n) {
    Small small(n);
    // A fresh serializer for each length: one that has handed out a size refuses a record that
    // packs to a different one.
    ContextBinaryInfo s;
    uint64_t total = 0, w = 0;
    EXPECT_EQ(s.setBinaryInfo(&small.record), 0u);
    EXPECT_EQ(s.setContextBlobAlignment(64), 0u);
    EXPECT_EQ(s.setBuffer(blob.data(), blob.size(), false), 0u);
    EXPECT_EQ(s.getSerializedSize(total), 0u);
    const BinaryInfoRecord* r = nullptr;
    uint64_t infoSize = 0;
    s.getBinaryInfoRecord(&r, infoSize);
    if (infoSize == wanted) {
      std::vector<uint8_t> out(total);
      EXPECT_EQ(s.serialize(out.data(), total, w), 0u);
      return out;
    }
    // A longer label does not shrink the info, so once the size is past the wanted one the search
    // can stop.
    if (infoSize > wanted) break;
  }
  return {};
}

TEST(ContextBinaryInfo, HeaderOffsetsAndPaddingMatchTheImage) {
  const std::vector<uint8_t> blob = blobBytes(24);
  for (const uint64_t infoSize : {200ull, 216ull}) {
    SCOPED_TRACE(infoSize);
    const std::vector<uint8_t> out = withInfoSize(infoSize, blob);
    ASSERT_FALSE(out.empty()) << "no label length gives this size";
    // With alignment 64, header and info of 40 + 200 = 240 bytes are padded by 16 up to 256, while
    // 40 + 216 = 256 needs no padding. Both sizes thus put the blob at the same offset.
    const uint64_t offset = 256, padding = offset - 40 - infoSize;
    EXPECT_EQ(padding, infoSize == 200 ? 16u : 0u);
    // Filled with zeros, so the comparison below also demands that the padding bytes are zero.
    std::vector<uint8_t> image(offset + blob.size(), 0);
    image[3] = 2;
    image[7] = 3;
    image[15] = 1;
    // Info size, blob offset and blob size, low byte first: 200 is stored as C8 00 and so on, 256
    // as 00 01 and so on.
    for (int i = 0; i < 8; ++i) {
      image[16 + i] = static_cast<uint8_t>(infoSize >> (8 * i));
      image[24 + i] = static_cast<uint8_t>(offset >> (8 * i));
      image[32 + i] = static_cast<uint8_t>(uint64_t{blob.size()} >> (8 * i));
    }
    std::memcpy(&image[40], &out[40], infoSize);  // the FlatBuffers buffer, checked by the round trip
    std::memcpy(&image[offset], blob.data(), blob.size());
    EXPECT_EQ(out, image);
  }
  // The default alignment never pads.
  Fixture g(3);
  const std::vector<uint8_t> plain = written(g, blob);
  EXPECT_EQ(le64(&plain[24]), 40 + le64(&plain[16]));
}

TEST(ContextBinaryInfo, BigEndianHeaderReadsAlike) {
  Fixture f;
  const std::vector<uint8_t> blob = blobBytes(40);
  const std::vector<uint8_t> out = written(f, blob);
  std::vector<uint8_t> big = out;
  // Clearing the marker byte makes the reader take the three header fields as big-endian, so their
  // bytes are reversed to keep the values. The FlatBuffers part from byte 40 on is left as it is.
  big[15] = 0;
  for (int field = 16; field < 40; field += 8) {
    for (int i = 0; i < 8; ++i) big[field + i] = out[field + 7 - i];
  }
  // Both buffers must give the same blob, versions and record, which shows that the marker affects
  // the header fields and nothing else.
  for (const std::vector<uint8_t>* buffer : std::vector<const std::vector<uint8_t>*>{&out, &big}) {
    const uint8_t* found = nullptr;
    uint64_t size = 0;
    BinaryInfoVersionTriple a{}, b{};
    ASSERT_EQ(ContextBinaryInfo::getContextBlob(buffer->data(), buffer->size(), &found, &size, &a, &b), 0u);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(found, buffer->data() + buffer->size() - 40);
    EXPECT_EQ(a, (BinaryInfoVersionTriple{1, 2, 3}));
    ContextBinaryInfo r;
    ASSERT_EQ(r.parse(buffer->data(), buffer->size()), 0u);
    const BinaryInfoRecord* record = nullptr;
    uint64_t infoSize = 0;
    r.getBinaryInfoRecord(&record, infoSize);
    expectRecordV3(f.record, *record);
  }
}

// A hand-built buffer of format 2.minor: a version-1 record whose legacy size
// is 100 and whose 64-bit size is 200, the blob in root field 1 or field 2.
std::vector<uint8_t> legacyBuffer(uint8_t minor, bool field2, const std::vector<uint8_t>& blob) {
  flatbuffers::FlatBufferBuilder b;
  b.ForceDefaults(field2);  // keeps the placeholder of field 2 below
  const bf::VersionTriple va(1, 0, 0), vb(5, 10, 2);
  const auto labelA = b.CreateString("a");
  const auto labelB = b.CreateString("b");
  const auto tensors = b.CreateVector(std::vector<flatbuffers::Offset<bf::BinaryInfoTensor>>{});
  const auto graphs = b.CreateVector(std::vector<flatbuffers::Offset<bf::BinaryInfoGraphEntry>>{});
  // The two different sizes, 100 and 200, let a test see which one the reader took.
  const auto v1 = bf::CreateBinaryInfoV1(b, 3, labelA, &va, &vb, labelB, nullptr, nullptr, 0, 0, 100, 0, tensors, 0,
                                         graphs, 200);
  const auto entry = bf::CreateBinaryInfoEntry(b, 1, bf::BinaryInfoVersions_BinaryInfoV1, v1.Union());
  // FlatBuffers does not allow a vector to be created while a table is being built, so the inline
  // blob is made before the root builder starts.
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> inline1;
  if (!field2) inline1 = b.CreateVector(blob);
  bf::BinaryInfoBufferBuilder root(b);
  if (field2) root.add_contextBlob64(0);
  root.add_info(entry);
  if (!field2) root.add_contextBlob(inline1);
  b.Finish(root.Finish());
  std::vector<uint8_t> fbuf(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  if (field2) {
    // Append the vector64 (8-aligned length, then the bytes) and point the
    // 64-bit offset at it.
    const uint32_t table = le64(fbuf.data()) & 0xFFFFFFFFu;
    // A FlatBuffers table starts with a signed 32-bit distance to its vtable, which is subtracted
    // from the table's position.
    int32_t so;
    std::memcpy(&so, &fbuf[table], 4);
    const uint32_t vtable = table - so;
    uint16_t fo;
    // The vtable opens with two 16-bit sizes and then has one 16-bit slot per field, so the slot
    // of field 2 is at 4 + 2 * 2 = 8. It holds the field's offset within the table.
    std::memcpy(&fo, &fbuf[vtable + 8], 2);
    const uint64_t at = table + fo;
    while (fbuf.size() % 8) fbuf.push_back(0);
    const uint64_t vec = fbuf.size();
    for (int i = 0; i < 8; ++i) fbuf.push_back(static_cast<uint8_t>(uint64_t{blob.size()} >> (8 * i)));
    fbuf.insert(fbuf.end(), blob.begin(), blob.end());
    // The offset counts from the position of the field itself: a field at 40 and a vector at 96
    // give 56.
    const uint64_t off = vec - at;
    std::memcpy(&fbuf[at], &off, 8);
  }
  // Formats 2.0 and 2.1 have a 12-byte header, 2.2 has 16. With the wrong length the reader would
  // look for the root in the wrong place.
  const size_t header = minor <= 1 ? 12 : 16;
  std::vector<uint8_t> out(header, 0);
  out[3] = 2;
  out[7] = minor;
  out[11] = 4;
  out.insert(out.end(), fbuf.begin(), fbuf.end());
  return out;
}

TEST(ContextBinaryInfo, LegacyFormatsTakeTheirSizeRule) {
  const std::vector<uint8_t> blob = blobBytes(33);
  struct Case {
    uint8_t minor;
    bool field2;
    uint64_t size;
  };
  // The minor version decides the size: 2.0 and 2.1 take the legacy 100, 2.2 the 64-bit 200. Which
  // root field holds the blob makes no difference.
  const Case cases[] = {{0, false, 100}, {1, true, 100}, {2, false, 200}, {2, true, 200}, {1, false, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "2." << int(c.minor) << (c.field2 ? " field 2" : " field 1"));
    const std::vector<uint8_t> buffer = legacyBuffer(c.minor, c.field2, blob);
    ContextBinaryInfo r;
    ASSERT_EQ(r.parse(buffer.data(), buffer.size()), 0u);
    const BinaryInfoRecord* record = nullptr;
    uint64_t infoSize = 0;
    r.getBinaryInfoRecord(&record, infoSize);
    ASSERT_EQ(record->version, 1u);
    EXPECT_EQ(record->body.v1.contextBlobSize, c.size);
    EXPECT_STREQ(record->body.v1.labelB, "b");
    const uint8_t* parsed = nullptr;
    uint64_t parsedSize = 0;
    ASSERT_EQ(r.getParsedContextBlob(&parsed, parsedSize), 0u);
    // The blob's extent comes from the vector that holds it, 33 bytes, and not from the 100 or 200
    // in the record.
    ASSERT_EQ(parsedSize, blob.size());
    EXPECT_TRUE(parsed >= buffer.data() && parsed + parsedSize <= buffer.data() + buffer.size());
    EXPECT_EQ(std::memcmp(parsed, blob.data(), blob.size()), 0);

    const uint8_t* found = nullptr;
    uint64_t size = 0;
    BinaryInfoVersionTriple b{};
    ASSERT_EQ(ContextBinaryInfo::getContextBlob(buffer.data(), buffer.size(), &found, &size, nullptr, &b), 0u);
    // Both ways of reading must end at the same bytes inside the caller's buffer.
    EXPECT_EQ(found, parsed);
    EXPECT_EQ(size, blob.size());
    EXPECT_EQ(b, (BinaryInfoVersionTriple{5, 10, 2}));
  }
}

TEST(ContextBinaryInfo, Refusals) {
  Fixture f;
  const std::vector<uint8_t> blob = blobBytes(16);
  const std::vector<uint8_t> out = written(f, blob);
  const uint8_t* found = nullptr;
  uint64_t size = 0;
  // n is passed apart from the vector, so a case can claim fewer bytes than the buffer holds. Both
  // version destinations are null, which keeps the binary info out of the lookup.
  auto locate = [&](const std::vector<uint8_t>& b, uint64_t n) {
    return ContextBinaryInfo::getContextBlob(b.data(), n, &found, &size, nullptr, nullptr);
  };
  // Takes the buffer by value and returns the changed copy, so calls can be nested and the written
  // image stays intact. The low byte goes first, to match the marker at byte 15.
  auto setField = [](std::vector<uint8_t> b, int at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> buffer;
    uint64_t size;
    uint32_t locateResult;
    uint32_t parseResult;
  };
  std::vector<uint8_t> major1 = out, minor4 = out, patch9 = out;
  major1[3] = 1;
  minor4[7] = 4;
  patch9[11] = 9;
  const uint64_t n = out.size(), offset = le64(&out[24]);
  // The limits behind the rows: offset plus size must end exactly at n, so 15 in place of 16
  // fails. Offset n + 16 with size 2^64 - 16 adds up to n after wrapping and must be refused all
  // the same. An info size of offset - 39 ends at offset + 1, one byte into the blob.
  const std::vector<Case> cases = {
      {"as written", out, n, 0, 0},
      {"any patch", patch9, n, 0, 0},
      {"major 1", major1, n, 30001, 30001},
      {"minor 4", minor4, n, 30001, 30001},
      {"blob one byte short", setField(out, 32, 15), n, 30010, 30010},
      // Offset past the size with a size that wraps to match it.
      {"offset past the size", setField(setField(out, 24, n + 16), 32, uint64_t(0) - 16), n, 30010, 30010},
      {"info over the blob", setField(out, 16, offset - 39), n, 30010, 30010},
      {"info below the verifier's 12 bytes", setField(out, 16, 8), n, 0, 30002},
      {"header only", out, 40, 30010, 30001},
      {"short of the header", out, 39, 30001, 30001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(locate(c.buffer, c.size), c.locateResult);
    ContextBinaryInfo r;
    EXPECT_EQ(r.parse(c.buffer.data(), c.size), c.parseResult);
  }
  // No version destination: a damaged binary info is not looked at.
  std::vector<uint8_t> damaged = out;
  std::memset(&damaged[40], 0xFF, 16);
  EXPECT_EQ(locate(damaged, n), 0u);
  BinaryInfoVersionTriple b{};
  // Asking for a version makes the lookup read the binary info, so the same damage now fails, with
  // 30010 where parse gives 30002.
  EXPECT_EQ(ContextBinaryInfo::getContextBlob(damaged.data(), n, &found, &size, nullptr, &b), 30010u);
  ContextBinaryInfo r;
  EXPECT_EQ(r.parse(damaged.data(), n), 30002u);

  // A 2.1 buffer of 40 bytes is refused by parse whatever it holds.
  const std::vector<uint8_t> legacy = legacyBuffer(1, false, {});
  ASSERT_GT(legacy.size(), 40u);
  EXPECT_EQ(r.parse(legacy.data(), 40), 30001u);
  // A 2.2 root with an empty field 1 and no field 2.
  const std::vector<uint8_t> empty = legacyBuffer(2, false, {});
  EXPECT_EQ(ContextBinaryInfo::getContextBlob(empty.data(), empty.size(), &found, &size, nullptr, nullptr), 30002u);
}

TEST(ContextBinaryInfo, SerializerStatesAndSizes) {
  Fixture f;
  const std::vector<uint8_t> blob = blobBytes(32);
  ContextBinaryInfo s;
  uint64_t total = 0, w = 0;
  // Without a record there is nothing to pack, so sizing fails before the first setBinaryInfo.
  EXPECT_EQ(s.getSerializedSize(total), 30010u);  // no record
  EXPECT_EQ(s.setBinaryInfo(nullptr), 30001u);
  EXPECT_EQ(s.setBuffer(blob.data(), 0, true), 30001u);
  EXPECT_EQ(s.setContextBlobAlignment(0), 30001u);
  ASSERT_EQ(prepare(s, f, blob, 0, total), 0u);
  const uint8_t again[1] = {1};
  EXPECT_EQ(s.setEntryPayload(7, again, 1), 30001u);  // never replaced
  EXPECT_EQ(s.reserveContextBlob(8), 30002u);         // state 1
  std::vector<uint8_t> out(total + 1);
  // A wrong size or a null buffer is refused without spoiling the serializer: the correct call
  // that follows still succeeds.
  EXPECT_EQ(s.serialize(out.data(), total + 1, w), 30001u);
  EXPECT_EQ(s.serialize(out.data(), total - 1, w), 30001u);
  EXPECT_EQ(s.serialize(nullptr, total, w), 30001u);
  ASSERT_EQ(s.serialize(out.data(), total, w), 0u);

  // A record that grew: the size handed out stays.
  Fixture bigger(40);
  // Setting the longer record works. It is the next sizing that fails, because the new info does
  // not match the total already given out.
  ASSERT_EQ(s.setBinaryInfo(&bigger.record), 0u);
  uint64_t other = 0;
  EXPECT_EQ(s.getSerializedSize(other), 30010u);

  // A version-3 descriptor cannot be packed.
  Fixture odd;
  odd.context[1].version = 3;
  ContextBinaryInfo t;
  // The copy accepts the unknown descriptor version, so the refusal shows up at packing and not
  // here.
  ASSERT_EQ(t.setBinaryInfo(&odd.record), 0u);
  EXPECT_EQ(t.getSerializedSize(other), 30002u);

  // Nothing of 8 bytes in the record: the buffer's alignment is below 8.
  BinaryInfoRecord bare;
  bare.version = 1;
  bare.body.v1.labelB = const_cast<char*>("b");
  ContextBinaryInfo u;
  ASSERT_EQ(u.setBinaryInfo(&bare), 0u);
  EXPECT_EQ(u.getSerializedSize(other), 30002u);
  // FlatBuffers leaves out scalars that equal their default. A nonzero size puts an 8-byte field
  // into the table, and that raises the buffer's alignment to 8.
  bare.body.v1.contextBlobSize = 8;
  ASSERT_EQ(u.setBinaryInfo(&bare), 0u);
  EXPECT_EQ(u.getSerializedSize(other), 0u);
}

// serialize takes the output buffer and its size before it looks at the state:
// refused without a blob set, it leaves them for the in-place road.
TEST(ContextBinaryInfo, ASerializeRefusedByTheStateKeepsTheBufferItTook) {
  Fixture f;
  ContextBinaryInfo s;
  ASSERT_EQ(s.setBinaryInfo(&f.record), 0u);
  // Reserving instead of setting a blob chooses the in-place road, the state in which serialize is
  // refused.
  ASSERT_EQ(s.reserveContextBlob(24), 0u);
  uint64_t total = 0, w = 77;
  ASSERT_EQ(s.getSerializedSize(total), 0u);
  std::vector<uint8_t> out(total, 0xEE);
  EXPECT_EQ(s.serialize(out.data(), total, w), 30002u);
  // The count keeps its earlier value, so callers cannot read it as bytes written unless the call
  // returned 0.
  EXPECT_EQ(w, 77u);
  EXPECT_EQ(out[0], 0xEE);  // nothing written
  // No setOutputBuffer: the header goes into the buffer serialize took.
  ASSERT_EQ(s.writeHeaderAndInfo(), 0u);
  EXPECT_EQ(out[3], 2);
  EXPECT_EQ(out[7], 3);
  EXPECT_EQ(out[15], 1);
  EXPECT_EQ(le64(&out[32]), 24u);
  // The header already names the reserved region, the last 24 bytes, although no blob byte has
  // been written yet.
  EXPECT_EQ(le64(&out[24]), total - 24);
  uint8_t* region = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(s.getContextBlobRegion(&region, size), 0u);
  EXPECT_EQ(region, out.data() + total - 24);
  EXPECT_EQ(size, 24u);
}

// A new record drops the packed binary info: nothing is written from it until
// it is packed again, and the size handed out before stays the size.
TEST(ContextBinaryInfo, ANewRecordMustBePackedBeforeItIsWritten) {
  Fixture f;
  const std::vector<uint8_t> blob = blobBytes(16);
  ContextBinaryInfo s;
  uint64_t total = 0, w = 0;
  ASSERT_EQ(prepare(s, f, blob, 0, total), 0u);
  // Even the same record drops the packed info; the contents are not compared with the old ones.
  ASSERT_EQ(s.setBinaryInfo(&f.record), 0u);
  std::vector<uint8_t> out(total, 0xEE);
  // The two writers report the missing info with different codes, 30002 from serialize and 30010
  // from writeHeaderAndInfo. Neither touches the buffer.
  EXPECT_EQ(s.serialize(out.data(), total, w), 30002u);
  EXPECT_EQ(s.writeHeaderAndInfo(), 30010u);
  EXPECT_EQ(out, std::vector<uint8_t>(total, 0xEE));
  uint64_t again = 0;
  ASSERT_EQ(s.getSerializedSize(again), 0u);
  // The unchanged record packs to the same size, so the buffer allocated from the first total
  // still fits.
  EXPECT_EQ(again, total);
  ASSERT_EQ(s.serialize(out.data(), total, w), 0u);
  EXPECT_EQ(w, total);
  EXPECT_EQ(std::memcmp(out.data() + total - 16, blob.data(), 16), 0);
}

// A record whose copy fails replaces the held one by none: nothing can be
// sized or written until a record is set again.
TEST(ContextBinaryInfo, ARecordThatCannotBeCopiedLeavesNoRecord) {
  Fixture f;
  const std::vector<uint8_t> blob = blobBytes(16);
  ContextBinaryInfo s;
  uint64_t total = 0;
  ASSERT_EQ(prepare(s, f, blob, 0, total), 0u);
  Fixture bad;
  bad.context[0].memType = 5;  // no memory type the copy knows
  EXPECT_EQ(s.setBinaryInfo(&bad.record), 30002u);
  uint64_t again = 0;
  EXPECT_EQ(s.getSerializedSize(again), 30010u);
  EXPECT_EQ(s.writeHeaderAndInfo(), 30010u);
  ASSERT_EQ(s.setBinaryInfo(&f.record), 0u);
  ASSERT_EQ(s.getSerializedSize(again), 0u);
  // The total is the old one although neither payloads nor blob were set again: the failed copy
  // costs the serializer its record and nothing more.
  EXPECT_EQ(again, total);
}

TEST(ContextBinaryInfo, BlobsSetByCopyAndByLoan) {
  Fixture f;
  ContextBinaryInfo s;
  ASSERT_EQ(s.setBinaryInfo(&f.record), 0u);
  // Held by pointer so that the bytes can be freed before serialize runs; a serializer that had
  // kept the pointer would then read freed memory.
  auto first = std::make_unique<std::vector<uint8_t>>(blobBytes(16));
  ASSERT_EQ(s.setBuffer(first->data(), 16, true), 0u);
  first.reset();  // copied: the caller's bytes may go
  uint64_t total = 0, w = 0;
  ASSERT_EQ(s.getSerializedSize(total), 0u);
  std::vector<uint8_t> out(total);
  ASSERT_EQ(s.serialize(out.data(), total, w), 0u);
  EXPECT_EQ(std::memcmp(out.data() + total - 16, blobBytes(16).data(), 16), 0);

  // A second blob replaces the first; lent, it is read by serialize.
  std::vector<uint8_t> lent(16, 0x5A);
  ASSERT_EQ(s.setBuffer(lent.data(), 16, false), 0u);
  lent[0] = 0x11;
  // The blob may change without another sizing as long as its length stays 16, because the packed
  // info and the total do not depend on its contents.
  ASSERT_EQ(s.serialize(out.data(), total, w), 0u);
  EXPECT_EQ(out[total - 16], 0x11);
  EXPECT_EQ(out[total - 1], 0x5A);
}

// The blob written in place: reserved, then chunks and the region.
TEST(ContextBinaryInfo, BlobWrittenInPlace) {
  Fixture f;
  ContextBinaryInfo s;
  ASSERT_EQ(s.setBinaryInfo(&f.record), 0u);
  ASSERT_EQ(s.setContextBlobAlignment(16), 0u);
  EXPECT_EQ(s.reserveContextBlob(0), 30001u);
  ASSERT_EQ(s.reserveContextBlob(48), 0u);
  uint64_t total = 0;
  ASSERT_EQ(s.getSerializedSize(total), 0u);
  // Header, binary info and padding together: what precedes the blob.
  const uint64_t prefix = total - 48;
  // Eight spare bytes behind the image act as a guard, checked near the end of the test.
  std::vector<uint8_t> out(total + 8, 0xEE);
  EXPECT_EQ(s.setOutputBuffer(out.data(), prefix - 1), 30001u);  // below header, info and padding
  EXPECT_EQ(s.setOutputBuffer(out.data(), total + 8), 30001u);   // not the total
  ASSERT_EQ(s.setOutputBuffer(out.data(), total), 0u);
  // A chunk before the header is written still lands in the blob region.
  const std::vector<uint8_t> blob = blobBytes(48);
  // The blob's position follows from the size already handed out, so chunks may come before the
  // header. A chunk needs a size and an output buffer first.
  ASSERT_EQ(s.writeContextBlobChunk(blob.data(), 16, 0), 0u);
  // 40 + 16 = 56 lies past the 48 reserved bytes. In the next two calls offset plus length wraps
  // to 0 and 1, so a bounds test that adds them would wrongly accept the chunk.
  EXPECT_EQ(s.writeContextBlobChunk(blob.data(), 16, 40), 30001u);
  EXPECT_EQ(s.writeContextBlobChunk(blob.data(), 1, UINT64_MAX), 30001u);
  EXPECT_EQ(s.writeContextBlobChunk(blob.data(), UINT64_MAX, 2), 30001u);
  ASSERT_EQ(s.writeHeaderAndInfo(), 0u);
  EXPECT_EQ(s.contextBlobOffset(), prefix);
  EXPECT_EQ(prefix % 16, 0u);
  uint8_t* region = nullptr;
  uint64_t regionSize = 0;
  ASSERT_EQ(s.getContextBlobRegion(&region, regionSize), 0u);
  EXPECT_EQ(region, out.data() + prefix);
  EXPECT_EQ(regionSize, 48u);
  EXPECT_EQ(s.state(), 2u);
  // The chunk filled bytes 0 to 15 and the region takes the other 32. The final comparison also
  // shows that writing the header left the earlier chunk alone.
  std::memcpy(region + 16, blob.data() + 16, 32);
  // Once the in-place road is taken, setting, reserving again and serialize are all refused with
  // 30002.
  EXPECT_EQ(s.setBuffer(blob.data(), 48, false), 30002u);
  EXPECT_EQ(s.reserveContextBlob(48), 30002u);
  uint64_t w = 0;
  EXPECT_EQ(s.serialize(out.data(), total, w), 30002u);
  EXPECT_EQ(out[total], 0xEE);  // nothing past the buffer

  const uint8_t* found = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(ContextBinaryInfo::getContextBlob(out.data(), total, &found, &size, nullptr, nullptr), 0u);
  EXPECT_EQ(size, 48u);
  EXPECT_EQ(std::memcmp(found, blob.data(), 48), 0);
}

// Seeded mutations of written and hand-built buffers, boundary values aimed at
// the header words and at random offsets; parse and getContextBlob must refuse
// or accept cleanly (AddressSanitizer watches every read).
TEST(ContextBinaryInfo, MutationsRunClean) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(33, 3000);
  const uint64_t seed = plan.seed, iterations = plan.iterations;
  // One generator drives seed choice and mutations, so the same seed and iteration count repeat
  // the same run.
  std::mt19937_64 rng(seed);
  Fixture f;
  // Two images of the current format, the second aligned to 64, and two legacy ones, so that the
  // header layouts and both places of the blob are covered.
  const std::vector<std::vector<uint8_t>> seeds = {written(f, blobBytes(24)), written(f, blobBytes(8), 64),
                                                   legacyBuffer(0, false, blobBytes(5)),
                                                   legacyBuffer(2, true, blobBytes(9))};
  const uint64_t boundary[] = {0, 1, 2, 0x80000000ull, 0xFFFFFFFFull, 1ull << 62, UINT64_MAX};
  for (uint64_t i = 0; i < iterations; ++i) {
    zp_test::FuzzInputScope bound("the buffer", i);
    std::vector<uint8_t> b = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const uint64_t v = boundary[rng() % 7];
      switch (rng() % 4) {
        case 0: {  // a 64-bit header field
          const int at = 16 + 8 * static_cast<int>(rng() % 3);
          for (int k = 0; k < 8; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
          break;
        }
        case 1: {  // a 32-bit word anywhere, 4-aligned
          const size_t at = (rng() % (b.size() / 4)) * 4;
          const uint32_t w = static_cast<uint32_t>(v);
          std::memcpy(&b[at], &w, 4);
          break;
        }
        case 2:
          b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        default:
          b.resize(rng() % (b.size() + 1));
          break;
      }
      if (b.size() < 8) b.resize(8, 0);
    }
    // Copied into 64-bit words so that the image starts at an 8-byte boundary whatever its length;
    // 41 bytes take 6 words.
    std::vector<uint64_t> storage((b.size() + 7) / 8);
    std::memcpy(storage.data(), b.data(), b.size());
    const auto* p = reinterpret_cast<const uint8_t*>(storage.data());
    const uint8_t* blob = nullptr;
    uint64_t size = 0;
    BinaryInfoVersionTriple a{}, vb{};
    if (ContextBinaryInfo::getContextBlob(p, b.size(), &blob, &size, &a, &vb) == 0) {
      // size is compared first, so b.size() - size cannot wrap. The blob must lie wholly within
      // the input.
      ASSERT_TRUE(blob >= p && size <= b.size() && blob - p <= static_cast<ptrdiff_t>(b.size() - size));
    }
    // Without version destinations the lookup can accept inputs that the first call refused, so
    // its result needs a bounds check of its own.
    if (ContextBinaryInfo::getContextBlob(p, b.size(), &blob, &size, nullptr, nullptr) == 0) {
      ASSERT_TRUE(blob >= p && size <= b.size() && blob - p <= static_cast<ptrdiff_t>(b.size() - size));
    }
    ContextBinaryInfo r;
    if (r.parse(p, b.size()) == 0) {
      const BinaryInfoRecord* record = nullptr;
      uint64_t infoSize = 0;
      r.getBinaryInfoRecord(&record, infoSize);
      // The record copies and re-packs as a written one would.
      ContextBinaryInfo again;
      // No code is asserted here: a parsed record may still be refused by the copy or by packing.
      // What matters is that both end without a bad read.
      if (again.setBinaryInfo(record) == 0) {
        uint64_t total = 0;
        again.getSerializedSize(total);
      }
    }
  }
}

TEST(ContextBinaryInfo, HeaderOperations) {
  uint8_t h[40];
  // The 0xFF fill makes untouched bytes visible, so the test can tell how far initHeader writes.
  std::memset(h, 0xFF, sizeof h);
  ASSERT_EQ(ContextBinaryInfo::initHeader(h), 0u);
  const uint8_t expected[16] = {0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(h, expected, 16), 0);
  EXPECT_EQ(h[16], 0xFF);  // only the 16-byte base header
  // patch starts at 9, so the 0 expected below must have been written by the call.
  uint8_t major = 0, minor = 0, patch = 9;
  ASSERT_EQ(ContextBinaryInfo::getHeaderVersion(h, major, minor, patch), 0u);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 3);
  EXPECT_EQ(patch, 0);
  EXPECT_EQ(ContextBinaryInfo::initHeader(nullptr), 30001u);
  EXPECT_EQ(ContextBinaryInfo::checkHeaderVersion(nullptr), 30001u);
  struct Case {
    uint8_t major, minor;
    bool accepted, shortHeader, extended;
  };
  // The two layout tests do not stand in for the version check: 1.0 counts as short and 2.4 as
  // extended, yet both are refused. 2.2 is neither short nor extended, and accepted.
  const Case cases[] = {{1, 0, false, true, false}, {2, 0, true, true, false}, {2, 1, true, true, false},
                        {2, 2, true, false, false}, {2, 3, true, false, true},  {2, 4, false, false, true},
                        {3, 0, false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor));
    h[3] = c.major;
    h[7] = c.minor;
    EXPECT_EQ(ContextBinaryInfo::checkHeaderVersion(h) == 0, c.accepted);
    EXPECT_EQ(ContextBinaryInfo::hasShortHeader(h), c.shortHeader);
    EXPECT_EQ(ContextBinaryInfo::hasExtendedHeader(h), c.extended);
  }
  EXPECT_TRUE(ContextBinaryInfo::hasShortHeader(nullptr));
  EXPECT_FALSE(ContextBinaryInfo::hasExtendedHeader(nullptr));
  // The size is stored low byte first, 08 at byte 32 and 01 at byte 39, so it reads back correctly
  // if byte 15 is 1.
  ASSERT_EQ(ContextBinaryInfo::writeContextBlobSize(h, 0x0102030405060708ull), 0u);
  EXPECT_EQ(h[32], 0x08);
  EXPECT_EQ(h[39], 0x01);
  h[15] = 1;
  uint64_t info = 0, offset = 0, size = 0;
  // The header still says 3.0 from the last case, so this call succeeds without regard to the
  // version; callers have to check that themselves.
  ASSERT_EQ(ContextBinaryInfo::readExtendedHeader(h, info, offset, size), 0u);
  EXPECT_EQ(size, 0x0102030405060708ull);
  // The same eight bytes read with the marker cleared come out in reverse order. Info size and
  // offset still hold the 0xFF fill and are not compared.
  h[15] = 0;
  ASSERT_EQ(ContextBinaryInfo::readExtendedHeader(h, info, offset, size), 0u);
  EXPECT_EQ(size, 0x0807060504030201ull);
}

}  // namespace
}  // namespace context_binary_info_test
