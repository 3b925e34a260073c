/*
 * Exercises packBinaryInfo, unpackBinaryInfo, copyBinaryInfo and releaseBinaryInfo on records
 * built by hand. Packing tests on single descriptors go through roundTrip, which stores one
 * tensor, reads it back and hands both the stored table and the restored descriptor to a callback,
 * so that a stored code and a read code can be checked apart. Shapes the packer does not write are
 * built with the generated Create functions, verified as a buffer, then given to the unpacker. The
 * copy tests compare pointers as well as values, so memory shared with the source would show.
 * Records filled by a successful unpack or copy are released; the hand-built sources, which point
 * at locals and literals, are not.
 */
#include "backend/context/binary_info_records.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "backend/context/binary_info_generated.h"

namespace bf = zelto::pexil::fb::binfo;

namespace binary_info_records_test {
namespace {

// Baseline descriptor that a case then changes in a few fields. Value-initialisation matters: what
// is not set here, such as type, dataFormat and clientBufData, is zero or null. The dims array is
// borrowed, so it must outlive the tensor.
ZeltoTensor plainTensor(uint32_t version, uint32_t id, uint32_t* dims, uint32_t rank) {
  ZeltoTensor t{};
  t.version = version;
  t.id = id;
  t.name = "t";
  t.rank = rank;
  t.dimensions = dims;
  // One of the accepted data types, so it survives a round trip and does not disturb cases about
  // other fields.
  t.dataType = 0x0008;
  t.quantizationEncoding = zelto::kEncodingScaleOffset;
  t.memType = 1;
  // Zero is a real layout code (the hybrid one in the sparse test), so a version-2 descriptor
  // without a layout has to say undefined explicitly.
  if (version == 2) t.sparseType = zelto::kTensorUndefined;
  return t;
}

// A version-1 (or 2) record with `n` context tensors.
BinaryInfoRecord recordWith(uint32_t version, ZeltoTensor* tensors, uint32_t n) {
  BinaryInfoRecord r;
  r.version = version;
  // A version-2 body holds the version-1 fields in its base, so one reference fills either shape.
  // Any version other than 2 lands in body.v1.
  BinaryInfoRecordV1& b = version == 2 ? r.body.v2.base : r.body.v1;
  // The field is a plain char*, hence the cast. The record now points at a literal and at the
  // caller's tensors, so it must not be given to releaseBinaryInfo.
  b.labelB = const_cast<char*>("b");
  b.contextBlobSize = 8;
  b.numContextTensors = n;
  b.contextTensors = tensors;
  return r;
}

// Keeps the builder together with the packing result. The pointer from entry() leads into the
// builder's own buffer, so it is valid only while this object lives, and only after pack has
// finished the buffer, that is, when ok is true.
struct Packed {
  flatbuffers::FlatBufferBuilder b;
  bool ok = false;
  const bf::BinaryInfoEntry* entry() const {
    return flatbuffers::GetRoot<bf::BinaryInfoBuffer>(b.GetBufferPointer())->info();
  }
};

void pack(Packed& p, const BinaryInfoRecord& r, const EntryPayloads& e = {}, const ItemPayloads& i = {}) {
  flatbuffers::Offset<bf::BinaryInfoEntry> entry;
  // The last argument receives the offset of the packed entry, which becomes the root table's info
  // field. After a refusal the buffer stays unfinished, so callers test ok before they use
  // entry().
  p.ok = packBinaryInfo(p.b, r, e, i, entry);
  if (p.ok) p.b.Finish(bf::CreateBinaryInfoBuffer(p.b, entry));
}

// One tensor through pack and unpack; the tensor read back is handed to `check`.
void roundTrip(const ZeltoTensor& t, const std::function<void(const bf::BinaryInfoTensor*, const ZeltoTensor&)>& check) {
  // The record wants a pointer to a mutable tensor while t is const, so a shallow copy stands in
  // for it.
  ZeltoTensor copy = t;
  // The record is version 1 even when the tensor is version 2: the two version numbers are
  // independent, and this is how version-2 descriptors are tested inside a version-1 body.
  const BinaryInfoRecord r = recordWith(1, &copy, 1);
  Packed p;
  pack(p, r);
  // A fatal assertion leaves only this function. The calling test carries on with its next case.
  ASSERT_TRUE(p.ok);
  const bf::BinaryInfoTensor* stored = p.entry()->info_as_BinaryInfoV1()->contextTensors()->Get(0);
  BinaryInfoRecord back;
  EntryPayloads e;
  ItemPayloads i;
  ASSERT_TRUE(unpackBinaryInfo(p.entry(), back, e, i, false));
  // Must run before the release, because the restored tensor belongs to back. A fatal assertion
  // inside check returns from the callback only, so the release below still happens.
  check(stored, back.body.v1.contextTensors[0]);
  EXPECT_TRUE(releaseBinaryInfo(back));
}

TEST(BinaryInfoRecords, StoredCodes) {
  uint32_t dims[2] = {3, 4};
  // One edit of the baseline, plus the expectations on both the stored table and the descriptor
  // read from it.
  struct Case {
    const char* name;
    std::function<void(ZeltoTensor&)> edit;
    std::function<void(const bf::BinaryInfoTensor*, const ZeltoTensor&)> check;
  };
  const std::vector<Case> cases = {
      {"optional app write stored as 12", [](ZeltoTensor& t) { t.type = 11; },
       [](const bf::BinaryInfoTensor* s, const ZeltoTensor& t) {
         // Codes 11 and 12 trade places in the stored form: 11 is written as 12, and reading swaps
         // it back to 11.
         EXPECT_EQ(s->type(), 12u);
         EXPECT_EQ(t.type, 11u);
       }},
      {"type 14 undefined", [](ZeltoTensor& t) { t.type = 14; },
       [](const bf::BinaryInfoTensor* s, const ZeltoTensor& t) {
         // 13 is the highest tensor type that is kept, so 14 is the first value past the end.
         EXPECT_EQ(s->type(), 0x7FFFFFFFu);
         EXPECT_EQ(t.type, 0x7FFFFFFFu);
       }},
      {"block encoding: member 1 of zeros, read back undefined",
       [](ZeltoTensor& t) { t.quantizationEncoding = zelto::kEncodingBlock; },
       [](const bf::BinaryInfoTensor* s, const ZeltoTensor& t) {
         EXPECT_EQ(s->quantizationEncoding(), 0x7FFFFFFFu);
         // The encoding code is undefined, yet the union is not left empty: it holds a
         // scale-offset table with scale 0.
         ASSERT_EQ(s->quantization_type(), bf::QuantEncodingPayload_QuantScaleOffset);
         EXPECT_EQ(s->quantization_as_QuantScaleOffset()->scale(), 0.0f);
         EXPECT_EQ(t.quantizationEncoding, 0x7FFFFFFFu);
       }},
      {"retrieve-raw memory type not kept", [](ZeltoTensor& t) { t.memType = 2; },
       [](const bf::BinaryInfoTensor* s, const ZeltoTensor& t) {
         EXPECT_EQ(s->memType(), 0x7FFFFFFFu);
         EXPECT_EQ(t.memType, 0x7FFFFFFFu);
       }},
      {"2-bit data type not kept", [](ZeltoTensor& t) { t.dataType = 0x0002; },
       [](const bf::BinaryInfoTensor*, const ZeltoTensor& t) { EXPECT_EQ(t.dataType, 0x7FFFFFFFu); }},
      {"version 1 has neither field 11 nor 12", [](ZeltoTensor&) {},
       [](const bf::BinaryInfoTensor* s, const ZeltoTensor& t) {
         // Null here means the field is absent from the table, which differs from a field that is
         // present but empty.
         EXPECT_EQ(s->isDynamicDimensions(), nullptr);
         EXPECT_EQ(s->sparseParams(), nullptr);
         EXPECT_EQ(t.version, 1u);
       }},
      {"version 2 always has both", [](ZeltoTensor& t) { t.version = 2; },
       [](const bf::BinaryInfoTensor* s, const ZeltoTensor& t) {
         EXPECT_NE(s->isDynamicDimensions(), nullptr);
         EXPECT_NE(s->sparseParams(), nullptr);
         EXPECT_EQ(t.version, 2u);
         // The descriptor had no flags. The table still carries the field, but reading it gives
         // null again rather than an empty array.
         EXPECT_EQ(t.isDynamicDimensions, nullptr);
       }},
      {"raw client buffer not stored",
       [](ZeltoTensor& t) {
         // Static because the tensor is packed after this lambda has returned; a local array would
         // be gone by then.
         static uint8_t buffer[16] = {1, 2, 3};
         t.memType = 0;
         t.clientBufData = buffer;
         t.clientBufDataSize = 16;
       },
       [](const bf::BinaryInfoTensor*, const ZeltoTensor& t) {
         // Memory type 0 itself survives. Only the bytes are left out, so the restored descriptor
         // has the type without a buffer.
         EXPECT_EQ(t.memType, 0u);
         EXPECT_EQ(t.clientBufData, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh per case, so one edit cannot leak into the next.
    ZeltoTensor t = plainTensor(1, 5, dims, 2);
    c.edit(t);
    roundTrip(t, c.check);
  }
}

// Version-2 fields: both are stored for every version-2 descriptor, but the
// layout and its two numbers are read back only for a sparse data format, and
// the numbers only for the hybrid-COO layout.
TEST(BinaryInfoRecords, SparseParametersAreReadOnlyForTheSparseFormat) {
  uint32_t dims[2] = {3, 4};
  static uint8_t flags[2] = {0, 1};
  // Stored and read expectations are separate columns because the table can hold values that the
  // reader then ignores.
  struct Case {
    const char* name;
    uint32_t dataFormat;
    uint32_t layout;
    uint32_t numbers[2];
    uint32_t storedLayout;
    uint32_t readLayout;
    uint32_t readNumbers[2];
  };
  const uint32_t undef = 0x7FFFFFFFu;
  const Case cases[] = {
      {"dense with hybrid numbers", 0, 0, {5, 2}, 0, undef, {0, 0}},
      {"sparse hybrid, one number zero", 1, 0, {7, 0}, 0, 0, {7, 0}},
      {"sparse with an undefined layout", 1, undef, {3, 4}, undef, undef, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZeltoTensor t = plainTensor(2, 5, dims, 2);
    t.dataFormat = c.dataFormat;
    t.sparseType = c.layout;
    t.sparseParams[0] = c.numbers[0];
    t.sparseParams[1] = c.numbers[1];
    t.isDynamicDimensions = flags;
    roundTrip(t, [&](const bf::BinaryInfoTensor* stored, const ZeltoTensor& back) {
      ASSERT_NE(stored->sparseParams(), nullptr);
      EXPECT_EQ(stored->sparseParams()->layout(), c.storedLayout);
      ASSERT_NE(stored->sparseParams()->hybridCoo(), nullptr);
      // The numbers are stored as given whatever the format: the dense case still writes 5 and 2.
      EXPECT_EQ(stored->sparseParams()->hybridCoo()->numSpecifiedElements(), c.numbers[0]);
      EXPECT_EQ(stored->sparseParams()->hybridCoo()->numSparseDimensions(), c.numbers[1]);
      ASSERT_NE(stored->isDynamicDimensions(), nullptr);
      EXPECT_EQ(stored->isDynamicDimensions()->size(), 2u);
      EXPECT_EQ(back.version, 2u);
      EXPECT_EQ(back.dataFormat, c.dataFormat);
      // For the dense case, layout 0 with numbers 5 and 2 comes back as undefined with 0 and 0.
      // The sparse hybrid case returns 7 and 0, so a zero in one number does not make the pair
      // count as missing.
      EXPECT_EQ(back.sparseType, c.readLayout);
      EXPECT_EQ(back.sparseParams[0], c.readNumbers[0]);
      EXPECT_EQ(back.sparseParams[1], c.readNumbers[1]);
      ASSERT_NE(back.isDynamicDimensions, nullptr);
      // The flags must come back as equal values in different storage, not as the caller's
      // pointer.
      EXPECT_NE(back.isDynamicDimensions, flags);
      EXPECT_EQ(back.isDynamicDimensions[0], 0);
      EXPECT_EQ(back.isDynamicDimensions[1], 1);
    });
  }
}

// The stored codes over every value near the accepted sets: what is stored and
// what is read back, against the lists of accepted codes.
TEST(BinaryInfoRecords, EveryCodeOutsideTheAcceptedSetsIsUndefined) {
  const uint32_t undef = 0x7FFFFFFFu;
  // The full list of accepted codes. A data type added to the packer and reader has to be added
  // here as well, or the sweep below fails on it.
  const std::vector<uint32_t> dataTypes = {0x0008, 0x0016, 0x0032, 0x0064, 0x0108, 0x0116, 0x0132, 0x0164,
                                           0x0216, 0x0226, 0x0232, 0x0264, 0x0304, 0x0308, 0x0316, 0x0332,
                                           0x0404, 0x0408, 0x0416, 0x0432, 0x0508, 0x0608};
  uint32_t dims[1] = {1};
  // The highest accepted code is 0x0608, so the sweep also covers the values just above it. Each
  // code gets its own pack, unpack and release.
  for (uint32_t code = 0; code < 0x0700; ++code) {
    const bool accepted = std::find(dataTypes.begin(), dataTypes.end(), code) != dataTypes.end();
    ZeltoTensor t = plainTensor(1, 1, dims, 1);
    t.dataType = code;
    roundTrip(t, [&](const bf::BinaryInfoTensor* s, const ZeltoTensor& back) {
      ASSERT_EQ(s->dataType(), accepted ? code : undef) << std::hex << code;
      ASSERT_EQ(back.dataType, accepted ? code : undef) << std::hex << code;
    });
  }
  // Covers both sides of each limit (1 and 2, 13 and 14), and the undefined value itself, which
  // must stay undefined.
  for (uint32_t code : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, undef}) {
    // Expected stored type: 10 stays 10, 11 becomes 12, 12 becomes 11, 13 stays 13, and 14 or more
    // becomes undefined.
    const uint32_t stored = code == 11 ? 12 : code == 12 ? 11 : code <= 13 ? code : undef;
    ZeltoTensor t = plainTensor(1, 1, dims, 1);
    t.type = code;
    // The same number goes into three fields with different limits. Code 2, for example, is kept
    // as a type but turns undefined as a memory type and as an encoding definition.
    t.memType = code;
    t.encodingDefinition = code;
    roundTrip(t, [&](const bf::BinaryInfoTensor* s, const ZeltoTensor& back) {
      EXPECT_EQ(s->type(), stored) << code;
      EXPECT_EQ(back.type, code <= 13 ? code : undef) << code;
      EXPECT_EQ(s->memType(), code <= 1 ? code : undef) << code;
      EXPECT_EQ(back.memType, code <= 1 ? code : undef) << code;
      EXPECT_EQ(back.encodingDefinition, code <= 1 ? code : undef) << code;
    });
  }
}

// The mapped encoding: without its payload record it is stored as member 1 of
// zeros beside encoding 8 (which no reader accepts); without offsets it stores
// an empty vector and reads back with none; an unknown mapping is undefined.
TEST(BinaryInfoRecords, TheMappedEncodingWithoutItsRecordOrItsOffsets) {
  uint32_t dims[1] = {3};
  float scales[3] = {0.5f, 0.25f, 2.0f};
  int32_t offsets[3] = {-1, 0, 7};
  struct Case {
    const char* name;
    bool record;
    bool withOffsets;
    uint32_t mapping;
  };
  const Case cases[] = {
      {"no payload record", false, true, 0},
      {"no offsets", true, false, 1},
      {"offsets, mapping 2", true, true, 2},
      {"mapping 3", true, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bit width 4, axis 1, the case's mapping and three elements. The tensor only points at this
    // record, so it has to stay in scope until roundTrip returns.
    zelto::ZeltoBwAxisScaleOffsetMapped m{4, 1, c.mapping, 3, scales, c.withOffsets ? offsets : nullptr};
    ZeltoTensor t = plainTensor(1, 2, dims, 1);
    t.quantizationEncoding = zelto::kEncodingBwAxisScaleOffsetMapped;
    t.quantization.bwAxisScaleOffsetMapped = c.record ? &m : nullptr;
    roundTrip(t, [&](const bf::BinaryInfoTensor* s, const ZeltoTensor& back) {
      EXPECT_EQ(s->quantizationEncoding(), 8u);
      if (!c.record) {
        ASSERT_EQ(s->quantization_type(), bf::QuantEncodingPayload_QuantScaleOffset);
        EXPECT_EQ(s->quantization_as_QuantScaleOffset()->scale(), 0.0f);
        EXPECT_EQ(s->quantization_as_QuantScaleOffset()->offset(), 0u);
        // Code 8 beside a scale-offset table is a mismatch, so the reader gives the encoding up.
        // There is no mapped payload to look at, hence the early return from the callback.
        EXPECT_EQ(back.quantizationEncoding, 0x7FFFFFFFu);
        return;
      }
      const auto* stored = s->quantization_as_QuantBwAxisScaleOffsetMapped();
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(stored->axis(), 1);
      EXPECT_EQ(stored->bitwidth(), 4u);
      // An unknown mapping spoils only itself: for mapping 3 the encoding stays 8, and the bit
      // width, axis and scales still come back.
      EXPECT_EQ(stored->mapping(), c.mapping <= 2 ? c.mapping : 0x7FFFFFFFu);
      EXPECT_EQ(stored->numElements(), 3u);
      ASSERT_NE(stored->offsets(), nullptr);
      // Missing offsets are stored as a vector of size 0, not as an absent field; the reader turns
      // that size back into a null pointer.
      EXPECT_EQ(stored->offsets()->size(), c.withOffsets ? 3u : 0u);
      ASSERT_EQ(back.quantizationEncoding, 8u);
      const zelto::ZeltoBwAxisScaleOffsetMapped* r = back.quantization.bwAxisScaleOffsetMapped;
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->bitwidth, 4u);
      EXPECT_EQ(r->axis, 1);
      EXPECT_EQ(r->mapping, c.mapping <= 2 ? c.mapping : 0x7FFFFFFFu);
      ASSERT_EQ(r->numElements, 3u);
      ASSERT_NE(r->scales, nullptr);
      EXPECT_EQ(r->scales[2], 2.0f);
      if (c.withOffsets) {
        ASSERT_NE(r->offsets, nullptr);
        EXPECT_EQ(r->offsets[0], -1);
        EXPECT_EQ(r->offsets[2], 7);
      } else {
        EXPECT_EQ(r->offsets, nullptr);
      }
    });
  }
}

// Tables the packer never writes, built raw: counts that disagree with the
// vectors beside them.
TEST(BinaryInfoRecords, UnpackRefusesCountsThatDisagree) {
  using TensorOffset = flatbuffers::Offset<bf::BinaryInfoTensor>;
  // Writes numTensors as given, whatever the vector holds, which is what lets a case lie about the
  // count. Children are created before their parent because FlatBuffers does not allow one table
  // to be built inside another.
  auto entryWith = [](flatbuffers::FlatBufferBuilder& b, uint32_t numTensors, std::vector<TensorOffset> tensors) {
    const auto v = b.CreateVector(tensors);
    const auto labelB = b.CreateString("b");
    const auto v1 = bf::CreateBinaryInfoV1(b, 0, 0, nullptr, nullptr, labelB, nullptr, nullptr, 0, 0, 0, numTensors, v);
    return bf::CreateBinaryInfoEntry(b, 1, bf::BinaryInfoVersions_BinaryInfoV1, v1.Union());
  };
  // Rank against dims, and pairsClaimed against pairsStored, can be set to disagree. The union
  // member is the axis table in every case, so a storedEncoding other than 1 contradicts it.
  auto tensor = [](flatbuffers::FlatBufferBuilder& b, uint32_t rank, std::vector<uint32_t> dims, uint32_t pairsClaimed,
                   size_t pairsStored, uint32_t storedEncoding = 1) {
    std::vector<flatbuffers::Offset<bf::QuantScaleOffset>> pairs;
    for (size_t k = 0; k < pairsStored; ++k) pairs.push_back(bf::CreateQuantScaleOffset(b, 1.0f, 0));
    const auto pv = b.CreateVector(pairs);
    const auto q = bf::CreateQuantAxisScaleOffset(b, 0, pairsClaimed, pv);
    const auto d = b.CreateVector(dims);
    const auto name = b.CreateString("t");
    return bf::CreateBinaryInfoTensor(b, 1, 0, 0, 0x0008, 1, 0, rank, d, 0, name, 1, 0, 0, storedEncoding,
                                      bf::QuantEncodingPayload_QuantAxisScaleOffset, q.Union());
  };
  struct Case {
    const char* name;
    std::function<flatbuffers::Offset<bf::BinaryInfoEntry>(flatbuffers::FlatBufferBuilder&)> make;
    bool ok;
    uint32_t encoding;  // of the first context tensor, when ok
  };
  // Disagreements have two outcomes. A wrong tensor count, rank or version refuses the whole
  // entry. A fault confined to the quantization, such as 2 pairs claimed with 3 stored, leaves the
  // entry readable and only makes that tensor's encoding undefined.
  const std::vector<Case> cases = {
      {"agreeing", [&](auto& b) { return entryWith(b, 1, {tensor(b, 1, {4}, 2, 2)}); }, true, 1},
      {"two tensors claimed, one stored", [&](auto& b) { return entryWith(b, 2, {tensor(b, 1, {4}, 2, 2)}); }, false,
       0},
      {"two pairs claimed, three stored", [&](auto& b) { return entryWith(b, 1, {tensor(b, 1, {4}, 2, 3)}); }, true,
       kBinaryInfoUndefined},
      {"encoding 0 against the axis member",
       [&](auto& b) { return entryWith(b, 1, {tensor(b, 1, {4}, 2, 2, 0)}); }, true, kBinaryInfoUndefined},
      {"encoding 4 is not stored", [&](auto& b) { return entryWith(b, 1, {tensor(b, 1, {4}, 2, 2, 4)}); }, true,
       kBinaryInfoUndefined},
      {"rank above the dimensions", [&](auto& b) { return entryWith(b, 1, {tensor(b, 2, {4}, 2, 2)}); }, false, 0},
      {"version and member disagree",
       [&](auto& b) {
         const auto labelB = b.CreateString("b");
         const auto v1 = bf::CreateBinaryInfoV1(b, 0, 0, nullptr, nullptr, labelB);
         // The entry claims version 2 but carries the version-1 member, so neither can be trusted
         // to select the body.
         return bf::CreateBinaryInfoEntry(b, 2, bf::BinaryInfoVersions_BinaryInfoV1, v1.Union());
       },
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flatbuffers::FlatBufferBuilder b;
    b.Finish(bf::CreateBinaryInfoBuffer(b, c.make(b)));
    flatbuffers::Verifier v(b.GetBufferPointer(), b.GetSize());
    // The verifier checks offsets and bounds, not whether a count field matches its vector. These
    // buffers pass it, so the refusals below come from unpackBinaryInfo itself.
    ASSERT_TRUE(bf::VerifyBinaryInfoBufferBuffer(v));
    BinaryInfoRecord back;
    EntryPayloads e;
    ItemPayloads i;
    const auto* entry = flatbuffers::GetRoot<bf::BinaryInfoBuffer>(b.GetBufferPointer())->info();
    ASSERT_EQ(unpackBinaryInfo(entry, back, e, i, false), c.ok);
    if (c.ok) {
      EXPECT_EQ(back.body.v1.contextTensors[0].quantizationEncoding, c.encoding);
      EXPECT_TRUE(releaseBinaryInfo(back));
    } else {
      // A refused record reads as undefined and owns nothing, so it is not released.
      EXPECT_EQ(back.version, kBinaryInfoUndefined);
    }
  }
}

// Metadata tables built raw: only member 1 is read at every level, a payload
// later under the same key replaces the earlier one, and a refused reading
// leaves the record empty (the sanitizer build checks nothing leaks).
TEST(BinaryInfoRecords, MetadataReadingTakesMemberOneOnly) {
  using flatbuffers::Offset;
  // The three member numbers are the union type values written at the metadata, entry and item
  // level; a refused case sets one of them to something other than 1.
  struct Case {
    const char* name;
    uint8_t metadataMember;
    uint8_t entryMember;
    uint8_t itemMember;
    bool ok;
  };
  const Case cases[] = {
      {"all member 1", 1, 1, 1, true},
      {"metadata member 2", 2, 1, 1, false},
      {"an entry of no member", 1, 0, 1, false},
      {"an entry of member 2", 1, 2, 1, false},
      {"an item of no member", 1, 1, 0, false},
      {"an item of member 3", 1, 1, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flatbuffers::FlatBufferBuilder b;
    auto bytes = [&](std::vector<uint8_t> v) { return b.CreateVector(v); };
    auto item = [&](uint32_t key, uint8_t member, std::vector<uint8_t> payload) {
      // The value is key + 1, so item 9 carries 10, which the check on the restored items relies
      // on.
      const auto iv = bf::CreateMetadataItemV1(b, key, key + 1, bytes(payload));
      // Member 0 goes with offset 0, meaning no table. Any other number is written beside a
      // well-formed version-1 table, so the type value alone decides the outcome.
      return bf::CreateMetadataItem(b, static_cast<bf::MetadataItemVersions>(member), member ? iv.Union() : 0);
    };
    auto entry = [&](uint32_t key, uint8_t member, std::vector<Offset<bf::MetadataItem>> items,
                     std::vector<uint8_t> payload) {
      const auto iv = b.CreateVector(items);
      const auto ev = bf::CreateMetadataEntryV1(b, key, 30, iv, bytes(payload));
      return bf::CreateMetadataEntry(b, static_cast<bf::MetadataEntryVersions>(member), member ? ev.Union() : 0);
    };
    // Entry 7 twice: its second payload and its second item 9 win.
    std::vector<Offset<bf::MetadataEntry>> entries;
    entries.push_back(entry(7, 1, {item(9, 1, {1})}, {1, 1}));
    // The varied entry and the varied item both sit behind a good first entry, so a refusal has to
    // cope with data that precedes the fault.
    entries.push_back(entry(8, c.entryMember, {}, {2}));
    entries.push_back(entry(7, 1, {item(9, c.itemMember, {3, 3, 3})}, {4}));
    const auto ev = b.CreateVector(entries);
    const auto md = bf::CreateBinaryInfoMetadataV1(b, ev);
    const auto labelB = b.CreateString("b");
    const auto base = bf::CreateBinaryInfoV1(b, 0, 0, nullptr, nullptr, labelB);
    const auto v2 = bf::CreateBinaryInfoV2(b, base, static_cast<bf::BinaryInfoMetadata>(c.metadataMember), md.Union());
    b.Finish(bf::CreateBinaryInfoBuffer(b, bf::CreateBinaryInfoEntry(b, 2, bf::BinaryInfoVersions_BinaryInfoV2, v2.Union())));
    flatbuffers::Verifier v(b.GetBufferPointer(), b.GetSize());
    // Unknown union members do not fail verification, so the unpacker has to reject them.
    ASSERT_TRUE(bf::VerifyBinaryInfoBufferBuffer(v));
    BinaryInfoRecord back;
    EntryPayloads e;
    ItemPayloads i;
    const auto* root = flatbuffers::GetRoot<bf::BinaryInfoBuffer>(b.GetBufferPointer());
    ASSERT_EQ(unpackBinaryInfo(root->info(), back, e, i, false), c.ok);
    if (!c.ok) {
      EXPECT_EQ(back.version, kBinaryInfoUndefined);
      continue;
    }
    ASSERT_NE(back.body.v2.metadata, nullptr);
    // Duplicates are merged in the payload maps only. The record keeps all three entries, with key
    // 7 at both index 0 and index 2.
    ASSERT_EQ(back.body.v2.metadata->numEntries, 3u);
    EXPECT_EQ(back.body.v2.metadata->entries[2].key, 7u);
    EXPECT_EQ(back.body.v2.metadata->entries[2].items[0].value, 10u);
    // Key 7 first has {1, 1} and ends with {4}: the later payload replaces the earlier one and is
    // not appended to it.
    EXPECT_EQ(e, (EntryPayloads{{7, {4}}, {8, {2}}}));
    EXPECT_EQ(i, (ItemPayloads{{itemPayloadKey(7, 9), {3, 3, 3}}}));
    // The entry key fills the upper 32 bits and the item key the lower 32, here 30064771081, so
    // two different pairs of 32-bit keys cannot share a map key.
    EXPECT_EQ(itemPayloadKey(7, 9), 7ull * 4294967296ull + 9);
    EXPECT_TRUE(releaseBinaryInfo(back));
  }
}

// Takes a version-2 record with one graph and two metadata entries through pack, unpack, copy and
// release, then repacks the same record without metadata and finally with an invalid graph.
TEST(BinaryInfoRecords, GraphsAndMetadata) {
  uint32_t dims[1] = {2};
  ZeltoTensor in = plainTensor(1, 1, dims, 1), out = plainTensor(1, 2, dims, 1);
  BinaryInfoGraphRecord g{};
  g.version = 1;
  g.graphName = const_cast<char*>("");
  g.numGraphInputs = 1;
  g.graphInputs = &in;
  g.numGraphOutputs = 1;
  g.graphOutputs = &out;
  MetadataItemRecord item{1, 9, 0, 0};
  // Entry 7 has value 3 and one item; entry 8 has neither items nor, in the map below, a payload.
  MetadataEntryRecord entries[2] = {{1, 7, 3, 1, &item, 0}, {1, 8, 0, 0, nullptr, 0}};
  BinaryInfoMetadataRecord metadata{1, 2, entries};
  BinaryInfoRecord r = recordWith(2, nullptr, 0);
  r.body.v2.base.numGraphs = 1;
  r.body.v2.base.graphs = &g;
  r.body.v2.metadata = &metadata;
  // Payload bytes travel beside the record, not in it: entries are looked up by entry key, items
  // by the combined entry and item key.
  const EntryPayloads ep = {{7, {1, 2, 3, 4}}};
  const ItemPayloads ip = {{itemPayloadKey(7, 9), {5}}};
  Packed p;
  pack(p, r, ep, ip);
  ASSERT_TRUE(p.ok);
  const auto* md = p.entry()->info_as_BinaryInfoV2()->metadata_as_BinaryInfoMetadataV1();
  ASSERT_NE(md, nullptr);
  EXPECT_NE(md->entries()->Get(0)->info_as_MetadataEntryV1()->payload(), nullptr);
  EXPECT_EQ(md->entries()->Get(1)->info_as_MetadataEntryV1()->payload(), nullptr);  // key 8 has none
  BinaryInfoRecord back;
  EntryPayloads e = {{99, {1}}};
  ItemPayloads i;
  ASSERT_TRUE(unpackBinaryInfo(p.entry(), back, e, i, false));
  EXPECT_EQ(e, ep);  // cleared, then filled
  EXPECT_EQ(i, ip);
  ASSERT_NE(back.body.v2.metadata, nullptr);
  EXPECT_EQ(back.body.v2.metadata->entries[0].items[0].key, 9u);
  EXPECT_EQ(back.body.v2.base.graphs[0].graphName, nullptr);  // an empty name reads as none

  // Deep copy, then compare the two releases.
  BinaryInfoRecord copy;
  ASSERT_TRUE(copyBinaryInfo(copy, back));
  // Both records are then released separately, which works only if the copy shares no memory with
  // its source.
  EXPECT_NE(copy.body.v2.metadata, back.body.v2.metadata);
  EXPECT_EQ(copy.body.v2.metadata->entries[0].value, 3u);
  EXPECT_TRUE(releaseBinaryInfo(copy));
  EXPECT_TRUE(releaseBinaryInfo(back));
  // The first release leaves the record empty, so a second one reports false.
  EXPECT_FALSE(releaseBinaryInfo(back));

  // Without metadata a version-2 body has neither union field.
  r.body.v2.metadata = nullptr;
  Packed none;
  pack(none, r);
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.entry()->info_as_BinaryInfoV2()->metadata_type(), bf::BinaryInfoMetadata_NONE);
  // The record can be filled again after its release. It last held metadata, so the null below
  // also shows that nothing stale remains.
  ASSERT_TRUE(unpackBinaryInfo(none.entry(), back, e, i, false));
  EXPECT_EQ(back.body.v2.metadata, nullptr);
  releaseBinaryInfo(back);

  // A version-1 graph needs outputs.
  g.numGraphOutputs = 0;
  Packed bad;
  pack(bad, r);
  EXPECT_FALSE(bad.ok);
}

TEST(BinaryInfoRecords, DeepCopyOwnsRawBuffers) {
  uint32_t dims[1] = {4};
  uint8_t buffer[16];
  for (int k = 0; k < 16; ++k) buffer[k] = static_cast<uint8_t>(k);
  ZeltoTensor t = plainTensor(2, 1, dims, 1);
  // With memory type 0 the pointer and size describe 16 bytes of data, which the copy has to
  // duplicate. For type 1 it would take over the pointer value alone.
  t.memType = 0;
  t.clientBufData = buffer;
  t.clientBufDataSize = 16;
  BinaryInfoRecord r = recordWith(1, &t, 1);
  BinaryInfoRecord copy;
  ASSERT_TRUE(copyBinaryInfo(copy, r));
  const ZeltoTensor& c = copy.body.v1.contextTensors[0];
  ASSERT_NE(c.clientBufData, nullptr);
  EXPECT_NE(c.clientBufData, static_cast<void*>(buffer));
  EXPECT_EQ(c.clientBufDataSize, 16u);
  EXPECT_EQ(std::memcmp(c.clientBufData, buffer, 16), 0);
  EXPECT_STREQ(c.name, "t");
  // Copying a record onto itself is accepted, and the record still needs its one release
  // afterwards.
  EXPECT_TRUE(copyBinaryInfo(copy, copy));
  releaseBinaryInfo(copy);

  // A memory type outside the known ones fails the copy, which then holds nothing.
  t.memType = 5;
  EXPECT_FALSE(copyBinaryInfo(copy, r));
  EXPECT_EQ(copy.version, kBinaryInfoUndefined);
  BinaryInfoRecord unknown;
  // Version 4 is accepted by neither the copy nor the packer.
  unknown.version = 4;
  EXPECT_FALSE(copyBinaryInfo(copy, unknown));
  Packed p;
  pack(p, unknown);
  EXPECT_FALSE(p.ok);
}

// What a deep copy takes of one descriptor: encodings 0-3 and 8 with their
// payloads, any other one undefined without a payload; a missing name becomes an
// empty one of its own; the memory union by the memory type.
TEST(BinaryInfoRecords, DeepCopyOfADescriptorByEncodingAndMemoryType) {
  uint32_t dims[1] = {4};
  // An arbitrary word that is never dereferenced, only compared. No case uses memory type 0, since
  // the copy would then read through it.
  void* const handle = reinterpret_cast<void*>(0x5150);
  struct Case {
    const char* name;
    uint32_t version;
    uint32_t encoding;
    uint32_t memType;
    bool named;
    uint32_t copiedEncoding;
    void* copiedUnion;
  };
  const Case cases[] = {
      {"scale-offset, memory handle", 1, 0, 1, true, 0, handle},
      {"blockwise expansion is dropped", 1, 5, 1, true, 0x7FFFFFFFu, handle},
      {"vector encoding is dropped", 2, 6, 1, true, 0x7FFFFFFFu, handle},
      {"no name", 1, 0, 0x7FFFFFFFu, false, 0, nullptr},
      {"retrieve-raw, version 1: nothing", 1, 0, 2, true, 0, nullptr},
      {"retrieve-raw, version 2: the word", 2, 0, 2, true, 0, handle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZeltoTensor t = plainTensor(c.version, 3, dims, 1);
    t.quantizationEncoding = c.encoding;
    t.encodingDefinition = 1;
    // Filled in for every case, including encodings 5 and 6, so that the zeros expected below show
    // the payload was dropped along with its encoding.
    t.quantization.scaleOffset = {0.75f, -5};
    t.memType = c.memType;
    t.clientBufData = handle;
    if (!c.named) t.name = nullptr;
    const BinaryInfoRecord r = recordWith(1, &t, 1);
    BinaryInfoRecord copy;
    ASSERT_TRUE(copyBinaryInfo(copy, r));
    const ZeltoTensor& d = copy.body.v1.contextTensors[0];
    EXPECT_EQ(d.version, c.version);
    EXPECT_EQ(d.encodingDefinition, 1u);
    EXPECT_EQ(d.quantizationEncoding, c.copiedEncoding);
    EXPECT_EQ(d.quantization.scaleOffset.scale, c.copiedEncoding == 0 ? 0.75f : 0.0f);
    EXPECT_EQ(d.quantization.scaleOffset.offset, c.copiedEncoding == 0 ? -5 : 0);
    // Type 1 carries the word over and an undefined type gives null. Type 2 depends on the
    // descriptor's version: null for version 1, the word for version 2.
    EXPECT_EQ(d.clientBufData, c.copiedUnion);
    ASSERT_NE(d.name, nullptr);
    EXPECT_STREQ(d.name, c.named ? "t" : "");
    // The copy has its own string even when the text is equal. For the unnamed case this compares
    // an allocated empty string with null.
    EXPECT_NE(d.name, t.name);
    ASSERT_NE(d.dimensions, nullptr);
    EXPECT_NE(d.dimensions, dims);
    EXPECT_EQ(d.dimensions[0], 4u);
    EXPECT_TRUE(releaseBinaryInfo(copy));
  }
}

// Metadata is copied only when every count agrees with its array.
TEST(BinaryInfoRecords, DeepCopyRefusesMetadataWhoseCountsDisagree) {
  MetadataItemRecord item{1, 9, 0, 0};
  struct Case {
    const char* name;
    uint32_t numEntries;
    bool entries;
    uint32_t numItems;
    bool items;
    uint32_t itemVersion;
    bool ok;
  };
  // A count and its pointer must be both present or both absent. No entries with a null array is
  // accepted, while a count of 1 with null, or 0 with an array, is refused.
  const Case cases[] = {
      {"agreeing", 1, true, 1, true, 1, true},
      {"no entries at all", 0, false, 0, false, 1, true},
      {"an entry count without entries", 1, false, 0, false, 1, false},
      {"entries without a count", 0, true, 0, false, 1, false},
      {"an item count without items", 1, true, 1, false, 1, false},
      {"items without a count", 1, true, 0, true, 1, false},
      {"an item of version 2", 1, true, 1, true, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The item is shared by all cases, so its version has to be set again on every pass.
    item.version = c.itemVersion;
    MetadataEntryRecord entry{1, 7, 3, c.numItems, c.items ? &item : nullptr, 0};
    BinaryInfoMetadataRecord metadata{1, c.numEntries, c.entries ? &entry : nullptr};
    BinaryInfoRecord r = recordWith(2, nullptr, 0);
    r.body.v2.metadata = &metadata;
    BinaryInfoRecord copy;
    ASSERT_EQ(copyBinaryInfo(copy, r), c.ok);
    if (c.ok) {
      ASSERT_NE(copy.body.v2.metadata, nullptr);
      EXPECT_NE(copy.body.v2.metadata, &metadata);
      EXPECT_EQ(copy.body.v2.metadata->numEntries, c.numEntries);
      // With zero entries there is no array to look into, so the element checks are skipped.
      if (c.numEntries) {
        EXPECT_NE(copy.body.v2.metadata->entries, &entry);
        EXPECT_EQ(copy.body.v2.metadata->entries[0].items[0].key, 9u);
      }
      EXPECT_TRUE(releaseBinaryInfo(copy));
    } else {
      EXPECT_EQ(copy.version, kBinaryInfoUndefined);
    }
  }
}

}  // namespace
}  // namespace binary_info_records_test
