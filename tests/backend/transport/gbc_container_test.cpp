/*
 * Builds containers in memory and checks their layout, then damages single fields to see that
 * validation and the readers refuse them. A container is a 32-byte header, whose last 8 bytes hold
 * the metadata size, followed by a FlatBuffers block that describes the blobs, and then the blob
 * data. The builder needs its calls in order: register the blobs, ask for the required size,
 * initialize a buffer of at least that size, and then fetch blob addresses. Failures answer 5000
 * and, apart from a lookup of a name that is not there, are checked together with their log line.
 * Expected offsets are computed here from the metadata size, since that size depends on the names
 * and labels.
 */
#include "backend/transport/gbc_container.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backend/transport/gbc_metadata_generated.h"
#include "tests/support/ormand_log_capture.h"

namespace gbc_container_test {
namespace {

using zelto::gbc::GbcBlob;
using zelto::gbc::GbcMetadata;

// Next multiple of a at or above v, so 100 with 8 gives 100 + 8 - 4 = 104. An alignment of 0 means
// no constraint and also keeps the remainder from dividing by zero.
uint64_t roundUp(uint64_t v, uint64_t a) { return a == 0 || v % a == 0 ? v : v + a - v % a; }

GbcBlobDescriptor blob(const std::string& name, uint64_t size, uint64_t alignment, const std::string& label = "") {
  GbcBlobDescriptor d;
  d.name = name;
  d.size = size;
  d.alignment = alignment;
  d.label = label;
  return d;
}

// Hands out fixed bytes and counts the calls, so a test can tell how often the builder serializes.
class Extra : public GbcExtraProvider {
 public:
  explicit Extra(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<uint8_t> serialize() override {
    ++calls;
    return bytes_;
  }
  int calls = 0;

 private:
  std::vector<uint8_t> bytes_;
};

// A container made by the builder, 8-aligned, with `slack` bytes to spare.
struct Container {
  explicit Container(const std::vector<GbcBlobDescriptor>& blobs, uint64_t slack = 0) {
    // EXPECT rather than ASSERT, because the fatal form contains a return statement that a
    // constructor cannot use.
    for (const auto& b : blobs) EXPECT_EQ(builder.registerBlob(b), 0);
    EXPECT_EQ(builder.requiredSize(&required), 0);
    // Whole 64-bit words give the buffer its 8-byte alignment, and the count is rounded up: 101
    // bytes take 13 words, or 104 bytes. size keeps the exact number, so bounds are tested against
    // 101 and not 104.
    storage.assign((required + slack + 7) / 8, 0);
    size = required + slack;
    EXPECT_EQ(builder.initializeBuffer(bytes(), size, 2, 5, 9), 0);
  }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(storage.data()); }
  // Read from the header each time, so it follows a test that has overwritten the field.
  uint64_t metadataSize() {
    uint64_t m;
    std::memcpy(&m, bytes() + 24, 8);
    return m;
  }
  const GbcMetadata* meta() { return flatbuffers::GetRoot<GbcMetadata>(bytes() + 32); }
  // The in-buffer address of a scalar field of the metadata, to corrupt it.
  uint8_t* metaField(flatbuffers::voffset_t field) {
    // FlatBuffers gives a null address for a field that is not stored, and a scalar equal to its
    // default is normally left out. This therefore works for fields that the builder wrote with a
    // value other than the default.
    auto* t = reinterpret_cast<const flatbuffers::Table*>(meta());
    return const_cast<uint8_t*>(t->GetAddressOf(field));
  }
  // The index counts blobs in metadata order, which is placement order and can differ from the
  // order of registration.
  uint8_t* blobField(size_t index, flatbuffers::voffset_t field) {
    auto* t = reinterpret_cast<const flatbuffers::Table*>(meta()->blobs()->Get(static_cast<uint32_t>(index)));
    return const_cast<uint8_t*>(t->GetAddressOf(field));
  }
  GbcBuilder builder;
  std::vector<uint64_t> storage;
  uint64_t required = 0, size = 0;
};

// Copies bytes instead of assigning through a pointer, so the target needs no particular
// alignment.
void put64(uint8_t* at, uint64_t v) { std::memcpy(at, &v, 8); }

TEST(Gbc, LargestAlignmentFirstThenRegistrationOrder) {
  Container c({blob("a8", 10, 8, "first"), blob("b64", 100, 64), blob("c8", 20, 8)});
  const uint64_t m = c.metadataSize();
  ASSERT_GT(m, 0u);
  // The data region starts at the largest alignment, 64. From there b64 takes 0 to 100, a8 is
  // rounded up from 100 to 104 and ends at 114, c8 is rounded up to 120 and ends at 140. The two
  // blobs aligned to 8 keep their registration order, and nothing pads the end.
  const uint64_t data = roundUp(32 + m, 64);
  const uint64_t b64 = data, a8 = roundUp(b64 + 100, 8), c8 = roundUp(a8 + 10, 8), total = c8 + 20;
  EXPECT_EQ(c.required, total);
  EXPECT_EQ(c.meta()->dataOffset(), data);
  EXPECT_EQ(c.meta()->totalSize(), total);

  struct Want {
    const char* name;
    uint64_t offset, size, alignment;
    const char* label;
  };
  // Listed in placement order, which is also the order in which the reader must return the
  // descriptors.
  const Want want[] = {{"b64", b64, 100, 64, ""}, {"a8", a8, 10, 8, "first"}, {"c8", c8, 20, 8, ""}};
  std::vector<GbcBlobDescriptor> all;
  ASSERT_EQ(gbcGetBlobDescriptors(c.bytes(), c.size, &all), 0);
  ASSERT_EQ(all.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    void* where = nullptr;
    ASSERT_EQ(c.builder.getBlobData(want[i].name, &where), 0);
    EXPECT_EQ(where, c.bytes() + want[i].offset) << want[i].name;
    // Fills each blob to its full size with its own number; were two blobs to overlap, the later
    // fill would overwrite the earlier one.
    std::memset(where, static_cast<int>(i + 1), static_cast<size_t>(want[i].size));
    EXPECT_EQ(all[i].name, want[i].name);
    EXPECT_EQ(all[i].offset, want[i].offset);
    EXPECT_EQ(all[i].size, want[i].size);
    EXPECT_EQ(all[i].alignment, want[i].alignment);
    EXPECT_EQ(all[i].label, want[i].label);
    EXPECT_EQ(all[i].extra, nullptr);
    EXPECT_EQ(all[i].extraLength, 0u);
    EXPECT_EQ(all[i].extraSource, nullptr);
  }
  EXPECT_EQ(gbcValidateBuffer(c.bytes(), c.size), 0);
  GbcBlobDescriptor one;
  ASSERT_EQ(gbcGetBlobDescriptor(c.bytes(), c.size, "a8", &one), 0);
  EXPECT_EQ(one.data, c.bytes() + a8);
  // Byte 9 is the last of the ten in a8, and a8 is second in placement, so it holds the 2 written
  // above through the builder's address.
  EXPECT_EQ(one.data[9], 2);
  uint32_t version[3];
  ASSERT_EQ(gbcGetVersion(c.bytes(), c.size, version), 0);
  EXPECT_EQ(version[0], 2u);
  EXPECT_EQ(version[1], 5u);
  EXPECT_EQ(version[2], 9u);
  for (size_t at : {1u, 7u, 9u, 15u, 17u, 23u}) EXPECT_EQ(c.bytes()[at], 0) << at;
  uint64_t d = 0;
  // Takes the metadata block without the header, hence the 32, and answers with a bool instead of
  // 0 or 5000.
  EXPECT_TRUE(gbcGetDataOffset(c.bytes() + 32, m, &d));
  EXPECT_EQ(d, data);
}

TEST(Gbc, AlignmentZeroIsPlacedAtTheCursor) {
  Container c({blob("x", 3, 0), blob("y", 5, 0)});
  // No padding follows the metadata here: x lies directly behind it, y starts 3 bytes later at an
  // odd distance, and the total is 3 + 5 = 8 bytes of data.
  const uint64_t data = 32 + c.metadataSize();
  EXPECT_EQ(c.meta()->dataOffset(), data);
  EXPECT_EQ(c.meta()->blobs()->Get(0)->offset(), data);
  EXPECT_EQ(c.meta()->blobs()->Get(1)->offset(), data + 3);
  EXPECT_EQ(c.required, data + 8);
  EXPECT_EQ(gbcValidateBuffer(c.bytes(), c.size), 0);
}

TEST(Gbc, NoBlobsIsAValidContainer) {
  Container c({});
  EXPECT_EQ(c.required, 32 + c.metadataSize());
  EXPECT_EQ(c.meta()->dataOffset(), 32 + c.metadataSize());
  EXPECT_EQ(gbcValidateBuffer(c.bytes(), c.size), 0);
  // Starts with two entries, so an empty result proves that the reader replaces old content
  // instead of appending to it.
  std::vector<GbcBlobDescriptor> all(2);
  ASSERT_EQ(gbcGetBlobDescriptors(c.bytes(), c.size, &all), 0);
  EXPECT_TRUE(all.empty());
  GbcBlobDescriptor one;
  EXPECT_EQ(gbcGetBlobDescriptor(c.bytes(), c.size, "any", &one), 5000);
}

TEST(Gbc, ExtraBytesLieEightAlignedInTheMetadata) {
  auto extra = std::make_shared<Extra>(std::vector<uint8_t>{1, 2, 3, 4, 5});
  auto empty = std::make_shared<Extra>(std::vector<uint8_t>{});
  GbcBlobDescriptor with = blob("with", 16, 16, "l");
  with.extraSource = extra;
  GbcBlobDescriptor none = blob("none", 4, 4);
  // A provider that returns no bytes must read back just like a blob without a provider: null
  // pointer, length 0.
  none.extraSource = empty;
  Container c({with, none});
  EXPECT_EQ(extra->calls, 3);  // requiredSize, then initialization's size pass and its write
  GbcBlobDescriptor d;
  ASSERT_EQ(gbcGetBlobDescriptor(c.bytes(), c.size, "with", &d), 0);
  ASSERT_NE(d.extra, nullptr);
  EXPECT_EQ(d.extraLength, 5u);
  // The alignment is measured from the start of the metadata at byte 32, so it holds as an address
  // too when the buffer itself is 8-aligned.
  EXPECT_EQ((d.extra - (c.bytes() + 32)) % 8, 0);
  EXPECT_EQ(std::vector<uint8_t>(d.extra, d.extra + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // The provider exists on the building side alone; a reader gets a pointer into the container,
  // which stays usable as long as the buffer does.
  EXPECT_EQ(d.extraSource, nullptr);
  // The descriptor is used a second time on purpose: its extra pointer is still set from the blob
  // before, so the reader has to write the null itself.
  ASSERT_EQ(gbcGetBlobDescriptor(c.bytes(), c.size, "none", &d), 0);
  EXPECT_EQ(d.extra, nullptr);
  EXPECT_EQ(d.extraLength, 0u);
}

// A provider whose bytes change between the size pass and the write.
class Growing : public GbcExtraProvider {
 public:
  // Gives 8 bytes on the first call, 16 on the second and so on, so no two passes agree about the
  // size.
  std::vector<uint8_t> serialize() override { return std::vector<uint8_t>(8 * ++calls_, 7); }

 private:
  int calls_ = 0;
};

TEST(Gbc, InitializationChecksFirstAndWritesNothingOnFailure) {
  GbcBuilder b;
  ASSERT_EQ(b.registerBlob(blob("p", 100, 32)), 0);
  uint64_t need = 0;
  ASSERT_EQ(b.requiredSize(&need), 0);
  // The pattern makes a stray write visible: after the failed calls each byte must still be 0xAB.
  std::vector<uint8_t> mem(need, 0xAB);
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(b.initializeBuffer(mem.data(), need - 1, 1, 2, 3), 5000);
  EXPECT_TRUE(log.contains(" <E> GBC: Buffer initialization failed: required size " + std::to_string(need) +
                           " exceeds provided buffer size " + std::to_string(need - 1) + "\n"));
  EXPECT_EQ(b.initializeBuffer(nullptr, need, 1, 2, 3), 5000);
  EXPECT_TRUE(log.contains(" <E> GBC: Buffer validation failed: null buffer provided\n"));
  EXPECT_EQ(b.initializeBuffer(mem.data(), 31, 1, 2, 3), 5000);
  EXPECT_TRUE(log.contains(" <E> GBC: Buffer validation failed: buffer size 31 is less than required 32 bytes\n"));
  // The null buffer and the 31-byte buffer fail the header check, and each adds this line. The
  // buffer that is one byte short passes that check and has its own message, so the count is 2.
  EXPECT_EQ(log.count(" <E> GBC: Buffer initialization failed: invalid buffer\n"), 2u);
  for (uint8_t v : mem) ASSERT_EQ(v, 0xAB);
  // Starts as a non-null value, so the null below must have been written by the failing call. The
  // blob is registered, but without a successful initialization it has no address.
  void* where = reinterpret_cast<void*>(1);
  EXPECT_EQ(b.getBlobData("p", &where), 5000);
  EXPECT_EQ(where, nullptr);
  EXPECT_TRUE(log.contains(" <E> GBC: Blob access failed: blob 'p' not found\n"));

  GbcBuilder g;
  GbcBlobDescriptor grows = blob("g", 8, 8);
  grows.extraSource = std::make_shared<Growing>();
  ASSERT_EQ(g.registerBlob(grows), 0);
  // Large enough for the 8 bytes of the size pass and the 16 of the write, so the refusal comes
  // from the two passes disagreeing and not from a lack of space.
  std::vector<uint8_t> big(4096, 0xAB);
  EXPECT_EQ(g.initializeBuffer(big.data(), big.size(), 1, 2, 3), 5000);
  for (uint8_t v : big) ASSERT_EQ(v, 0xAB);
}

TEST(Gbc, DuplicateNamesAndLayoutsBeyondSixtyFourBitsAreRefused) {
  GbcBuilder b;
  ASSERT_EQ(b.registerBlob(blob("same", 1, 0)), 0);
  zp_test::OrmandLogCapture log(5);
  // The name alone decides: a different size and alignment do not make it another blob.
  EXPECT_EQ(b.registerBlob(blob("same", 2, 8)), 5000);
  EXPECT_TRUE(log.contains(" <E> GBC: Blob registration failed: duplicate name 'same'\n"));

  struct Case {
    uint64_t size1, align1, size2, align2;
  };
  // The first case wraps when the size is added to the data offset. In the second, the blob
  // aligned to 8 goes first and the huge one behind it wraps. In the third, one blob sits at 2^63,
  // and rounding up for the next would need 2^64. In the fourth, the sizes add up to exactly 2^64
  // - 1, so the header and metadata in front push the end over.
  const Case cases[] = {{~0ull, 0, 1, 0}, {~0ull - 8, 0, 1, 8}, {1, uint64_t{1} << 63, 1, uint64_t{1} << 63},
                        {uint64_t{1} << 62, 0, ~0ull - (uint64_t{1} << 62), 0}};
  for (const Case& c : cases) {
    GbcBuilder w;
    ASSERT_EQ(w.registerBlob(blob("one", c.size1, c.align1)), 0);
    ASSERT_EQ(w.registerBlob(blob("two", c.size2, c.align2)), 0);
    uint64_t need = 0;
    EXPECT_EQ(w.requiredSize(&need), 5000) << c.size1;
    std::vector<uint8_t> mem(64, 0xAB);
    // The claimed size is the largest possible while 64 bytes really exist, so the layout has to
    // be refused for its overflow and before any write.
    EXPECT_EQ(w.initializeBuffer(mem.data(), ~0ull, 1, 2, 3), 5000);
    for (uint8_t v : mem) ASSERT_EQ(v, 0xAB);
  }
}

// One way to damage a container. The size is separate from the damage so that a truncated buffer
// can be tested with its bytes unchanged.
struct Corruption {
  const char* name;
  std::function<void(Container&)> spoil;
  std::function<uint64_t(Container&)> size;  // the size handed to the validator
  std::string line;                           // a part of the expected line
};

// Three blobs of 64, 16 and 8 bytes with 8 bytes to spare.
std::vector<GbcBlobDescriptor> three() { return {blob("big", 64, 64), blob("mid", 16, 16), blob("end", 8, 8)}; }

// With D as the data offset, big lies at D, mid at D + 64 and end at D + 80. The declared total is
// D + 88 and the buffer ends at D + 96. The 8 spare bytes keep the two limits apart: end with size
// 9 reaches D + 89, which breaks the declared size but still fits the buffer.
TEST(GbcValidate, EachCorruptedFieldFailsItsCheck) {
  using zelto::gbc::GbcMetadata;
  auto whole = [](Container& c) { return c.size; };
  const std::vector<Corruption> cases = {
      {"metadata larger than the buffer", [](Container& c) { put64(c.bytes() + 24, c.size); }, whole,
       "insufficient for metadata"},
      {"metadata size wraps with the header", [](Container& c) { put64(c.bytes() + 24, ~0ull - 16); }, whole,
       "exceeds 64 bits"},
      {"metadata size 2^62", [](Container& c) { put64(c.bytes() + 24, uint64_t{1} << 62); }, whole,
       "insufficient for metadata"},
      {"metadata shorter than its tables", [](Container& c) { put64(c.bytes() + 24, 16); }, whole,
       "metadata structure verification failed"},
      {"root offset 0", [](Container& c) { std::memset(c.bytes() + 32, 0, 4); }, whole,
       "metadata structure verification failed"},
      {"root offset past the metadata",
       [](Container& c) {
         // The metadata size used as root offset points to the first byte behind the block, the
         // smallest offset that lies outside.
         uint32_t v = static_cast<uint32_t>(c.metadataSize());
         std::memcpy(c.bytes() + 32, &v, 4);
       },
       whole, "metadata structure verification failed"},
      {"data offset inside the metadata",
       [](Container& c) { put64(c.metaField(GbcMetadata::VT_DATAOFFSET), 32 + c.metadataSize() - 1); }, whole,
       "overlaps metadata (expected >= "},
      {"data offset past the buffer", [](Container& c) { put64(c.metaField(GbcMetadata::VT_DATAOFFSET), c.size + 1); },
       whole, "exceeds buffer size"},
      {"truncated", [](Container&) {}, [](Container& c) { return c.required - 1; }, "(file truncated)"},
      {"blob before the data region",
       [](Container& c) { put64(c.blobField(1, GbcBlob::VT_OFFSET), c.meta()->dataOffset() - 16); }, whole,
       "has invalid offset"},
      {"blob at offset 0", [](Container& c) { put64(c.blobField(2, GbcBlob::VT_OFFSET), 0); }, whole,
       "has invalid offset 0"},
      {"misaligned blob",
       [](Container& c) { put64(c.blobField(1, GbcBlob::VT_OFFSET), c.meta()->blobs()->Get(1)->offset() + 8); }, whole,
       "has misaligned offset"},
      {"one byte past the declared size", [](Container& c) { put64(c.blobField(2, GbcBlob::VT_SIZE), 9); }, whole,
       "extends beyond declared size"},
      {"past the buffer, no declared size",
       [](Container& c) {
         // A declared total of 0 counts as undeclared, which takes that limit away and leaves the
         // buffer's own end as the one to be hit.
         put64(c.metaField(GbcMetadata::VT_TOTALSIZE), 0);
         // The blob's own 8 bytes and the 8 spare ones reach the end of the buffer; the added 1 is
         // the first byte beyond it.
         put64(c.blobField(2, GbcBlob::VT_SIZE), 8 + 8 + 1);
       },
       whole, "extends beyond buffer"},
      {"size that wraps", [](Container& c) { put64(c.blobField(2, GbcBlob::VT_SIZE), ~0ull); }, whole,
       "whose end exceeds 64 bits"},
      {"size 2^64-1 - offset + 1",
       [](Container& c) { put64(c.blobField(0, GbcBlob::VT_SIZE), 0 - c.meta()->blobs()->Get(0)->offset()); }, whole,
       "whose end exceeds 64 bits"},
      {"two blobs share a byte",
       [](Container& c) { put64(c.blobField(0, GbcBlob::VT_SIZE), c.meta()->blobs()->Get(1)->offset() - c.meta()->blobs()->Get(0)->offset() + 1); },
       whole, "overlaps with blob 'mid'"},
      {"alignment 2^31 on a blob",
       [](Container& c) { put64(c.blobField(2, GbcBlob::VT_ALIGNMENT), uint64_t{1} << 31); }, whole,
       "has misaligned offset"},
  };
  for (const Corruption& k : cases) {
    // A new container for each case, since the damage is done in place. It must validate first, so
    // that the later failure can be put down to the damage.
    Container c(three(), 8);
    ASSERT_EQ(gbcValidateBuffer(c.bytes(), c.size), 0) << k.name;
    k.spoil(c);
    zp_test::OrmandLogCapture log(5);
    EXPECT_EQ(gbcValidateBuffer(c.bytes(), k.size(c)), 5000) << k.name;
    auto texts = log.texts();
    // One line exactly: validation stops at the first check that fails, and the text shows which
    // check that was.
    ASSERT_EQ(texts.size(), 1u) << k.name;
    EXPECT_EQ(texts[0].rfind(" <E> GBC: Buffer validation failed: ", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find(k.line), std::string::npos) << k.name << ": " << texts[0];
  }
}

TEST(GbcValidate, TouchingBlobsAndAnUndeclaredTotalAreValid) {
  Container c({blob("a", 8, 8), blob("b", 8, 8)});
  // The second blob starts on the byte where the first ends. Ends are exclusive, so this is no
  // overlap, while one more byte in the table above is.
  EXPECT_EQ(c.meta()->blobs()->Get(1)->offset(), c.meta()->blobs()->Get(0)->offset() + 8);
  EXPECT_EQ(gbcValidateBuffer(c.bytes(), c.size), 0);
  put64(c.metaField(GbcMetadata::VT_TOTALSIZE), 0);
  EXPECT_EQ(gbcValidateBuffer(c.bytes(), c.size), 0);
}

TEST(GbcValidate, HeaderChecksComeFirstWithEachReadersLine) {
  Container c(three());
  struct Case {
    const void* buffer;
    uint64_t size;
  };
  // 31 is one byte below the header size, the largest length that still has to be refused here.
  const Case cases[] = {{nullptr, c.size}, {c.bytes(), 0}, {c.bytes(), 31}};
  for (const Case& k : cases) {
    zp_test::OrmandLogCapture log(5);
    uint32_t v[3];
    GbcBlobDescriptor d;
    std::vector<GbcBlobDescriptor> all;
    EXPECT_EQ(gbcCheckHeader(k.buffer, k.size), 5000);
    EXPECT_EQ(gbcValidateBuffer(k.buffer, k.size), 5000);
    EXPECT_EQ(gbcGetVersion(k.buffer, k.size, v), 5000);
    EXPECT_EQ(gbcGetBlobDescriptor(k.buffer, k.size, "big", &d), 5000);
    EXPECT_EQ(gbcGetBlobDescriptors(k.buffer, k.size, &all), 5000);
    EXPECT_TRUE(log.contains(" <E> GBC: Buffer validation failed: invalid buffer\n"));
    EXPECT_TRUE(log.contains(" <E> GBC: Buffer version extraction failed: invalid buffer\n"));
    EXPECT_TRUE(log.contains(" <E> GBC: Blob descriptor retrieval failed: invalid buffer\n"));
    EXPECT_TRUE(log.contains(" <E> GBC: Blob descriptors retrieval failed: invalid buffer\n"));
    // The header check logs its reason once for each of the five calls; the four lines above are
    // added by the functions that use it.
    EXPECT_EQ(log.count(k.buffer ? "is less than required 32 bytes\n" : "null buffer provided\n"), 5u);
  }
  // 32 bytes are enough for this check although the metadata does not fit in them: it looks at the
  // header's presence, not at the size stored in it.
  EXPECT_EQ(gbcCheckHeader(c.bytes(), 32), 0);
}

TEST(GbcRead, DescriptorsOfBlobsOutsideTheBufferAreRefused) {
  Container c(three());
  struct Case {
    size_t index;
    flatbuffers::voffset_t field;
    uint64_t value;
  };
  // No bytes are spare here, so a size of 9 for the last blob is already one past the buffer. The
  // other values try offsets around 32 bits and sums of offset and size that do not fit in 64.
  const Case cases[] = {{2, GbcBlob::VT_SIZE, 9},
                        {2, GbcBlob::VT_OFFSET, uint64_t{1} << 31},
                        {2, GbcBlob::VT_OFFSET, 0xFFFFFFFFull},
                        {2, GbcBlob::VT_SIZE, ~0ull},
                        {2, GbcBlob::VT_OFFSET, uint64_t{1} << 62},
                        {2, GbcBlob::VT_OFFSET, ~0ull}};
  for (const Case& k : cases) {
    Container s(three());
    put64(s.blobField(k.index, k.field), k.value);
    zp_test::OrmandLogCapture log(5);
    GbcBlobDescriptor d;
    // A failed lookup must leave the caller's descriptor as it was, which this name makes visible.
    d.name = "untouched";
    EXPECT_EQ(gbcGetBlobDescriptor(s.bytes(), s.size, "end", &d), 5000) << k.value;
    EXPECT_EQ(d.name, "untouched");
    EXPECT_TRUE(log.contains(" <E> GBC: Blob descriptor retrieval failed: blob 'end' ")) << k.value;
    // One entry before and after: a single bad blob refuses the whole list, and the vector is not
    // cleared on that path as it is on success.
    std::vector<GbcBlobDescriptor> all(1);
    EXPECT_EQ(gbcGetBlobDescriptors(s.bytes(), s.size, &all), 5000);
    EXPECT_EQ(all.size(), 1u);
    // The other blobs are still found.
    EXPECT_EQ(gbcGetBlobDescriptor(s.bytes(), s.size, "mid", &d), 0);
  }
  GbcBlobDescriptor d;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(gbcGetBlobDescriptor(c.bytes(), c.size, "absent", &d), 5000);
  // An absent name is an ordinary answer, with the same 5000 as damage but without a log line.
  EXPECT_TRUE(log.texts().empty());
  // With the whole buffer size stored as metadata size, the 32 header bytes no longer fit, and
  // both readers must stop before they look for a blob.
  put64(c.bytes() + 24, c.size);
  EXPECT_EQ(gbcGetBlobDescriptor(c.bytes(), c.size, "big", &d), 5000);
  EXPECT_TRUE(log.contains(" <E> GBC: Blob descriptor retrieval failed: buffer size " + std::to_string(c.size) +
                           " insufficient for metadata (needs " + std::to_string(c.size + 32) + ")\n"));
  std::vector<GbcBlobDescriptor> all;
  EXPECT_EQ(gbcGetBlobDescriptors(c.bytes(), c.size, &all), 5000);
  EXPECT_TRUE(log.contains(" <E> GBC: Blob descriptors retrieval failed: buffer size "));
  // Adding the 32 header bytes to 2^64 - 1 would wrap to 31 and seem to fit, so the sum has to be
  // checked for overflow.
  put64(c.bytes() + 24, ~0ull);
  EXPECT_EQ(gbcGetBlobDescriptors(c.bytes(), c.size, &all), 5000);
}

TEST(GbcRead, VerifyMetadataRefusesShortAndBrokenBlocks) {
  Container c(three());
  const uint8_t* meta = c.bytes() + 32;
  const uint64_t m = c.metadataSize();
  EXPECT_TRUE(gbcVerifyMetadata(meta, m));
  EXPECT_FALSE(gbcVerifyMetadata(nullptr, m));
  // Lengths past the block's memory are refused before anything is read.
  for (uint64_t len : {uint64_t{0}, uint64_t{1}, uint64_t{11}, m - 1, uint64_t{1} << 31, uint64_t{0x7FFFFFFF},
                       uint64_t{1} << 32, ~0ull})
    EXPECT_FALSE(gbcVerifyMetadata(meta, len)) << len;
  // A value that no call here would produce, to show that the output is left alone when the block
  // is refused.
  uint64_t d = 77;
  EXPECT_FALSE(gbcGetDataOffset(meta, 11, &d));
  EXPECT_EQ(d, 77u);
}

}  // namespace
}  // namespace gbc_container_test
