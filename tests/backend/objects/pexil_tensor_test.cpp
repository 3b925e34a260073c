/*
 * Builds tensor descriptors by hand and checks what PexilTensor copies, derives or borrows from
 * them, together with the helpers for dynamic dimensions and data sizes. Source plays the caller
 * and owns the arrays, fillEncoding adds the payload of one quantization encoding, and
 * expectedDerived tells which lists construction should produce. The main test fills a descriptor,
 * constructs the tensor, frees the caller's arrays and only then reads the tensor, so a copy that
 * was never made shows up as a read of freed memory. Captured log lines show which inputs draw a
 * warning. Sizes are compared with a second table kept in the test.
 */
#include "backend/objects/pexil_tensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "socinfo/api_enum_names.h"
#include "tests/support/ormand_log_capture.h"

namespace pexil_tensor_test {
namespace {

using zelto::ZeltoBlockwiseExpansion;
using zelto::ZeltoScaleOffset;
using zelto::ZeltoTensor;
using zelto::ZeltoVectorEncoding;
using zelto::pexil::object::PexilTensor;

// The high byte is the type class and the low byte a width whose hex digits read as a decimal bit
// count: 0x0232 is class 2 with 32 bits, or 4 bytes per element.
constexpr uint32_t kFloat32 = 0x0232;
constexpr uint32_t kUint8 = 0x0108;
constexpr uint32_t kUndefined = 0x7FFFFFFF;

// A caller's descriptor whose arrays live on the heap, so that a test can free
// them and see (under AddressSanitizer) that the tensor no longer reads them.
struct Source {
  // Value-initialized, so a pointer or count that a test does not set is null or 0. The tests for
  // missing arrays rely on this.
  ZeltoTensor t{};
  char* name = nullptr;
  uint32_t* dims = nullptr;
  uint8_t* flags = nullptr;
  ZeltoScaleOffset* pairs = nullptr;
  float* scales = nullptr;
  int32_t* offsets = nullptr;
  uint32_t* blockSizes = nullptr;
  ZeltoBlockwiseExpansion* expansion = nullptr;
  ZeltoVectorEncoding* vector = nullptr;
  uint8_t* blockScales8 = nullptr;
  uint16_t* blockScales16 = nullptr;

  // The rank comes from the list of dimensions. Flags are allocated only when some are given;
  // otherwise the descriptor keeps a null flag pointer.
  Source(uint32_t version, uint32_t type, uint32_t encoding, std::vector<uint32_t> d, std::vector<uint8_t> f = {}) {
    t.version = version;
    t.id = 17;
    t.type = type;
    t.dataType = kUint8;
    t.quantizationEncoding = encoding;
    name = new char[16];
    // With the one-digit numbers used here the name takes 9 bytes with its terminator, for example
    // t_v2_6_4, and snprintf cuts off anything beyond the 16 available.
    std::snprintf(name, 16, "t_v%u_%u_%u", version, type, encoding);
    t.name = name;
    t.rank = static_cast<uint32_t>(d.size());
    dims = new uint32_t[d.size() + 1];
    std::copy(d.begin(), d.end(), dims);
    t.dimensions = dims;
    if (!f.empty()) {
      flags = new uint8_t[f.size()];
      std::copy(f.begin(), f.end(), flags);
      t.isDynamicDimensions = flags;
    }
    t.sparseType = kUndefined;
  }
  // The destructor frees raw pointers, so a copy would free the same arrays a second time.
  Source(const Source&) = delete;
  ~Source() { release(); }

  // Pair i is {0.5 + i, i - 3}, so the first four scales are 0.5, 1.5, 2.5 and 3.5 and the offsets
  // run from -3 to 0. Call it once per Source, because a second call would lose the first array.
  ZeltoScaleOffset* makePairs(uint32_t n) {
    pairs = new ZeltoScaleOffset[n];
    for (uint32_t i = 0; i < n; ++i) pairs[i] = {0.5f + float(i), int32_t(i) - 3};
    return pairs;
  }
  // The base tells the encodings apart: encoding 3 starts at 10 and encoding 6 at 20, so scales
  // taken from the wrong place are noticed.
  float* makeScales(uint32_t n, float base) {
    scales = new float[n];
    for (uint32_t i = 0; i < n; ++i) scales[i] = base + float(i);
    return scales;
  }
  int32_t* makeOffsets(uint32_t n) {
    offsets = new int32_t[n];
    for (uint32_t i = 0; i < n; ++i) offsets[i] = -int32_t(i) * 7;
    return offsets;
  }
  // Frees every array the caller handed over; the descriptor keeps its
  // pointers, as a caller's descriptor would.
  void release() {
    delete[] name;
    delete[] dims;
    delete[] flags;
    delete[] pairs;
    delete[] scales;
    delete[] offsets;
    delete[] blockSizes;
    delete expansion;
    delete vector;
    delete[] blockScales8;
    delete[] blockScales16;
    // Clearing the pointers lets a test call release early and the destructor call it again, since
    // deleting null does nothing.
    name = nullptr;
    dims = nullptr;
    flags = nullptr;
    pairs = nullptr;
    scales = nullptr;
    offsets = nullptr;
    blockSizes = nullptr;
    expansion = nullptr;
    vector = nullptr;
    blockScales8 = nullptr;
    blockScales16 = nullptr;
  }
};

// Fills the quantization payload of `s` for `encoding`. Dimensions are
// [2, 3, 4]: with block sizes [1, 3, 2] that is 2 x 1 x 2 = 4 blocks.
void fillEncoding(Source& s, uint32_t encoding) {
  // The encoding decides which member of the payload is written, and the tensor has to read the
  // same one.
  auto& q = s.t.quantization;
  switch (encoding) {
    case 0:
      q.scaleOffset = {0.25f, 3};
      break;
    case 1:
      // Axis 2 has size 4, which matches the four pairs.
      q.axisScaleOffset.axis = 2;
      q.axisScaleOffset.numScaleOffsets = 4;
      q.axisScaleOffset.scaleOffsets = s.makePairs(4);
      break;
    case 2:
      q.bwScaleOffset = {4, 0.125f, -1};
      break;
    case 3:
      q.bwAxisScaleOffset.bitwidth = 4;
      // Axis 1 has size 3, hence three scales and three offsets.
      q.bwAxisScaleOffset.axis = 1;
      q.bwAxisScaleOffset.numElements = 3;
      q.bwAxisScaleOffset.scales = s.makeScales(3, 10.0f);
      q.bwAxisScaleOffset.offsets = s.makeOffsets(3);
      break;
    case 4:
      s.blockSizes = new uint32_t[3]{1, 3, 2};
      q.block.blockSizes = s.blockSizes;
      // Six pairs are supplied for only four blocks, so a result of four scales proves that the
      // count comes from the dimensions and block sizes.
      q.block.scaleOffsets = s.makePairs(6);
      break;
    case 5:
      s.expansion = new ZeltoBlockwiseExpansion{};
      s.expansion->scaleOffsets = s.makePairs(4);
      // The last dimension is 4, so there are four pairs, and two blocks for each of them make the
      // eight block scales below.
      s.expansion->numBlocksPerAxis = 2;
      s.expansion->word12 = 77;
      // Version 1 descriptors get byte-sized block scales and the others 16-bit ones. This is only
      // a way to cover both storage types in the loop over versions.
      s.expansion->blockScaleStorageType = s.t.version == 1 ? 0 : 1;
      if (s.t.version == 1) {
        s.blockScales8 = new uint8_t[8]{1, 2, 3, 4, 5, 6, 7, 8};
        s.expansion->blockScales = s.blockScales8;
      } else {
        s.blockScales16 = new uint16_t[8]{100, 200, 300, 400, 500, 600, 700, 800};
        s.expansion->blockScales = s.blockScales16;
      }
      q.blockwiseExpansion = s.expansion;
      break;
    case 6:
      s.vector = new ZeltoVectorEncoding{};
      s.vector->numScales = 3;
      s.vector->scales = s.makeScales(3, 20.0f);
      // Five different values, so that two fields swapped in the metadata would be noticed.
      s.vector->word20 = 7;
      s.vector->word24 = 9;
      s.vector->byte28 = 1;
      s.vector->byte29 = 2;
      s.vector->byte30 = 3;
      q.vector = s.vector;
      break;
  }
}

// What the derived lists of an updateable tensor hold after construction.
struct Derived {
  // A list left empty here means the tensor must hold nothing in that place, not that the test
  // skips it.
  std::vector<float> scales;
  std::vector<uint8_t> blockScales8;
  std::vector<uint16_t> blockScales16;
  std::vector<uint32_t> metadata;
};

// Encodings 0 and 2 carry their scale inside the payload and have no array to derive from, so they
// give empty lists. For encoding 5 the metadata is the blocks per axis, word12 and the storage
// type, as in {2, 77, 0}. For encoding 6 it is word20, word24 and the three bytes.
Derived expectedDerived(uint32_t version, uint32_t encoding) {
  switch (encoding) {
    case 1: return {{0.5f, 1.5f, 2.5f, 3.5f}, {}, {}, {}};
    case 3: return {{10.0f, 11.0f, 12.0f}, {}, {}, {}};
    case 4: return {{0.5f, 1.5f, 2.5f, 3.5f}, {}, {}, {1, 3, 2}};
    case 5:
      if (version == 1) return {{0.5f, 1.5f, 2.5f, 3.5f}, {1, 2, 3, 4, 5, 6, 7, 8}, {}, {2, 77, 0}};
      return {{0.5f, 1.5f, 2.5f, 3.5f}, {}, {100, 200, 300, 400, 500, 600, 700, 800}, {2, 77, 1}};
    case 6: return {{20.0f, 21.0f, 22.0f}, {}, {}, {7, 9, 1, 2, 3}};
    default: return {};
  }
}

TEST(ZeltoTensor, IsTheNinetyTwoByteInterfaceRecord) {
  // The offsets are asserted field by field in the header; here the record as
  // a host lays it out, byte for byte.
  uint8_t bytes[92] = {};
  // Writes through memcpy, as a byte array gives no promise of alignment for a 32-bit store.
  auto put = [&](size_t off, uint32_t v) { std::memcpy(bytes + off, &v, 4); };
  put(0, 2);
  put(4, 9);
  put(12, 6);
  put(20, kFloat32);
  put(28, 1);
  // Offset 36 lies inside the quantization payload and is read back as the number of scale-offset
  // pairs of the per-axis encoding.
  put(36, 5);
  put(52, 3);
  put(60, 1);
  put(68, 4096);
  put(76, kUndefined);
  bytes[88] = 1;
  ZeltoTensor t;
  // Copies as many bytes as the record has, so the record must not be larger than the 92 bytes
  // prepared above.
  std::memcpy(&t, bytes, sizeof t);
  EXPECT_EQ(t.version, 2u);
  EXPECT_EQ(t.id, 9u);
  EXPECT_EQ(t.type, 6u);
  EXPECT_EQ(t.dataType, kFloat32);
  EXPECT_EQ(t.quantizationEncoding, 1u);
  EXPECT_EQ(t.quantization.axisScaleOffset.numScaleOffsets, 5u);
  EXPECT_EQ(t.rank, 3u);
  EXPECT_EQ(t.memType, 1u);
  EXPECT_EQ(t.clientBufDataSize, 4096u);
  EXPECT_EQ(t.sparseType, kUndefined);
  EXPECT_EQ(t.isProduced, 1u);
}

// A default tensor has two names: the descriptor says "defaultTensor" while getName is empty, and
// setName changes only the second.
TEST(PexilTensor, DefaultConstruction) {
  zp_test::OrmandLogCapture log(5);
  PexilTensor t;
  const ZeltoTensor& d = t.descriptor();
  EXPECT_EQ(d.version, 2u);
  EXPECT_EQ(d.id, 0u);
  EXPECT_STREQ(d.name, "defaultTensor");
  EXPECT_EQ(t.getName(), "");
  for (uint32_t v : {d.type, d.dataType, d.encodingDefinition, d.quantizationEncoding, d.memType, d.sparseType})
    EXPECT_EQ(v, kUndefined);
  EXPECT_EQ(d.dataFormat, 0u);
  EXPECT_EQ(d.rank, 0u);
  EXPECT_EQ(d.dimensions, nullptr);
  EXPECT_EQ(d.clientBufData, nullptr);
  EXPECT_EQ(d.isDynamicDimensions, nullptr);
  EXPECT_EQ(d.isProduced, 0u);
  EXPECT_FALSE(t.isUpdateableType());
  // The input definition is optional, and reading it before it is set throws rather than returning
  // a default.
  EXPECT_THROW(t.getInputDef(), std::bad_optional_access);
  t.setInputDef(3, 4);
  EXPECT_EQ(t.getInputDef(), (zelto::pexil::object::InputDef{3, 4}));
  // The default tensor's descriptor keeps its fixed name.
  t.setName("renamed");
  EXPECT_EQ(t.getName(), "renamed");
  EXPECT_STREQ(t.descriptor().name, "defaultTensor");
  EXPECT_TRUE(log.texts().empty());
}

TEST(PexilTensor, SettingsAtConstruction) {
  zp_test::OrmandLogCapture log(5);
  Source s(2, 0, 0, {2, 3}, {0, 1});
  for (bool dynamic : {false, true}) {
    SCOPED_TRACE(dynamic);
    // The descriptor points at this array, so the edit reaches the next tensor without building a
    // new Source. Only setting 5 follows it.
    s.flags[1] = dynamic ? 1 : 0;
    PexilTensor t(s.t);
    const auto& st = t.settings();
    // Settings 0, 1, 3 and 4 are read as numbers and 5 to 8 as booleans. Setting 2 is the only one
    // left unset.
    for (size_t i : {0u, 1u, 3u, 4u}) {
      EXPECT_EQ(st.getStatus(i), uint32_t(OVERRIDE)) << i;
      EXPECT_EQ(st.get<unsigned long>(i), 0u) << i;
    }
    EXPECT_EQ(st.getStatus(2), uint32_t(UNSET));
    EXPECT_EQ(st.get<bool>(5), dynamic);
    for (size_t i : {5u, 6u, 7u, 8u}) EXPECT_EQ(st.getStatus(i), uint32_t(OVERRIDE)) << i;
    for (size_t i : {6u, 7u, 8u}) EXPECT_FALSE(st.get<bool>(i)) << i;
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(st.getScope(i), 0u) << "level 2 keeps the level word";
  }
  EXPECT_TRUE(log.texts().empty());
}

// Every version, encoding and type: what the object owns survives freeing the
// caller's arrays; what it derives is there; what it borrows stays the caller's.
TEST(PexilTensor, CopiesFromEveryKindOfDescriptor) {
  // One capture spans all 98 combinations of two versions, seven encodings and seven types, so a
  // single unexpected warning fails the test at its end.
  zp_test::OrmandLogCapture log(5);
  for (uint32_t version : {1u, 2u}) {
    for (uint32_t encoding = 0; encoding <= 6; ++encoding) {
      for (uint32_t type : {0u, 1u, 4u, 6u, 7u, 8u, 9u}) {
        SCOPED_TRACE("version " + std::to_string(version) + " encoding " + std::to_string(encoding) + " type " +
                     std::to_string(type));
        Source s(version, type, encoding, {2, 3, 4}, {0, 1, 0});
        fillEncoding(s, encoding);
        // Copied into a string now, because release frees the characters before the comparison.
        const std::string name = s.name;
        // Copied by value: it keeps the pointers of the caller's payload, not what they point to.
        // They are later compared as bytes and not followed.
        const zelto::ZeltoQuantizationPayload callerQuant = s.t.quantization;
        PexilTensor t(s.t);
        // Freed before the first check, so everything read from the tensor below must come from
        // its own storage.
        s.release();

        const ZeltoTensor& d = t.descriptor();
        EXPECT_EQ(d.id, 17u);
        EXPECT_EQ(std::string(d.name), name);
        EXPECT_EQ(t.getName(), name);
        ASSERT_EQ(d.rank, 3u);
        EXPECT_EQ(std::vector<uint32_t>(d.dimensions, d.dimensions + 3), (std::vector<uint32_t>{2, 3, 4}));
        EXPECT_EQ(t.preparedDimensions(), (std::vector<uint32_t>{2, 3, 4}));
        // The descriptor has to point at the tensor's own list, since the caller's array no longer
        // exists.
        EXPECT_EQ(d.dimensions, t.currentDimensions().data());
        if (version == 2) {
          ASSERT_NE(d.isDynamicDimensions, nullptr);
          EXPECT_EQ(std::vector<uint8_t>(d.isDynamicDimensions, d.isDynamicDimensions + 3),
                    (std::vector<uint8_t>{0, 1, 0}));
        } else {
          EXPECT_TRUE(t.dynamicDimensions().empty()) << "version 1 has no flags";
        }
        // Types 0 and 1 are the graph inputs and outputs. Only these get owned copies of the
        // arrays of encodings 1 and 3, and only these can have setting 5 turned on.
        const bool io = type == 0 || type == 1;
        EXPECT_EQ(t.settings().get<bool>(5), version == 2 && io);
        // Type 9 gets the derived lists as well but does not count as updateable, so the two
        // conditions cannot be merged.
        EXPECT_EQ(t.isUpdateableType(), type >= 6 && type <= 8);

        // Owned copies of graph inputs and outputs.
        if (io && encoding == 1) {
          const auto& a = d.quantization.axisScaleOffset;
          ASSERT_EQ(a.numScaleOffsets, 4u);
          EXPECT_EQ(a.scaleOffsets, t.scaleOffsets().data());
          for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(a.scaleOffsets[i].scale, 0.5f + float(i));
            EXPECT_EQ(a.scaleOffsets[i].offset, int32_t(i) - 3);
          }
        } else if (io && encoding == 3) {
          const auto& b = d.quantization.bwAxisScaleOffset;
          ASSERT_EQ(b.numElements, 3u);
          EXPECT_EQ(b.scales, t.bwScales().data());
          EXPECT_EQ(b.offsets, t.bwOffsets().data());
          EXPECT_EQ(std::vector<float>(b.scales, b.scales + 3), (std::vector<float>{10, 11, 12}));
          EXPECT_EQ(std::vector<int32_t>(b.offsets, b.offsets + 3), (std::vector<int32_t>{0, -7, -14}));
        } else {
          // Compares the payload bytes, including pointers to arrays that are already freed. An
          // unchanged payload means that such a tensor borrows, and the caller must keep the
          // arrays alive for as long as they are read through it.
          EXPECT_EQ(std::memcmp(&d.quantization, &callerQuant, sizeof callerQuant), 0)
              << "other encodings and types keep the caller's quantization";
          EXPECT_TRUE(t.scaleOffsets().empty());
          EXPECT_TRUE(t.bwScales().empty());
        }

        // Lists derived for updateable tensors (type 9 included).
        const Derived want = type >= 6 ? expectedDerived(version, encoding) : Derived{};
        EXPECT_EQ(t.scales(), want.scales);
        EXPECT_EQ(t.blockScales8(), want.blockScales8);
        EXPECT_EQ(t.blockScales16(), want.blockScales16);
        EXPECT_EQ(t.quantizationMetadata(), want.metadata);
      }
    }
  }
  // The message is evaluated only when the check fails, so front is not called on an empty list.
  EXPECT_TRUE(log.texts().empty()) << log.texts().front();
}

const char kZeroBlocks[] = " <W> Invalid block size (= 0) passed in PEXIL tensor constructor!\n";

// The number of blocks is the product, over the dimensions, of each dimension divided by its block
// size and rounded. A warning is expected exactly in the cases where that product is 0.
struct BlockCase {
  const char* what;
  std::vector<uint32_t> dims;
  std::vector<uint32_t> blockSizes;
  uint32_t scales;  // scales appended
  bool warns;
};

TEST(PexilTensor, BlockEncodingCountsBlocks) {
  const BlockCase cases[] = {
      {"the 32 channels in blocks of 16", {1, 64, 64, 32}, {1, 64, 64, 16}, 2, false},
      {"quotients of 0.4 round to 0", {2, 2}, {5, 5}, 0, true},
      {"a quotient of 0.5 rounds up", {1, 3}, {2, 2}, 2, false},
      {"a quotient of 1.4 rounds down", {7}, {5}, 1, false},
      {"a block size of 0 gives no blocks", {4, 8}, {2, 0}, 0, true},
      {"rank 0 is one block", {}, {}, 1, false},
  };
  // Worked through: {1, 64, 64, 32} over {1, 64, 64, 16} gives 1 * 1 * 1 * 2 = 2. {1, 3} over {2,
  // 2} gives 0.5 and 1.5, which round to 1 and 2, so again 2. With rank 0 there is nothing to
  // multiply and the product stays 1.
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.what);
    zp_test::OrmandLogCapture log(5);
    Source s(2, 6, 4, c.dims);
    s.blockSizes = new uint32_t[c.blockSizes.size() + 1];
    std::copy(c.blockSizes.begin(), c.blockSizes.end(), s.blockSizes);
    s.t.quantization.block.blockSizes = s.blockSizes;
    // Four pairs cover the largest count in the table, which is 2.
    s.t.quantization.block.scaleOffsets = s.makePairs(4);
    PexilTensor t(s.t);
    ASSERT_EQ(t.scales().size(), c.scales);
    for (uint32_t i = 0; i < c.scales; ++i) EXPECT_EQ(t.scales()[i], 0.5f + float(i));
    EXPECT_EQ(t.quantizationMetadata(), c.blockSizes) << "the block sizes are kept whatever the count";
    EXPECT_EQ(log.count(kZeroBlocks), c.warns ? 1u : 0u);
    EXPECT_EQ(log.texts().size(), c.warns ? 1u : 0u);
  }
}

// The single-precision quotient is rounded half up as it is: 2^23 + 1 blocks
// stay 2^23 + 1 (a single-precision "+ 0.5" would round that sum to even, one
// block more, and read a scale-offset pair past the caller's array).
TEST(PexilTensor, ALargeOddQuotientRoundsToItself) {
  constexpr uint32_t kBlocks = (1u << 23) + 1;
  zp_test::OrmandLogCapture log(5);
  Source s(2, 6, 4, {kBlocks});
  s.blockSizes = new uint32_t[1]{1};
  s.t.quantization.block.blockSizes = s.blockSizes;
  // Exactly as many pairs as blocks, so reading even one more leaves the array and
  // AddressSanitizer can report it.
  s.t.quantization.block.scaleOffsets = s.makePairs(kBlocks);
  PexilTensor t(s.t);
  ASSERT_EQ(t.scales().size(), kBlocks);
  EXPECT_EQ(t.scales().front(), 0.5f);
  // At 2^23 neighbouring floats are 1 apart, so the added 0.5 is rounded away. Both sides are
  // computed by the same expression, which keeps the exact comparison valid.
  EXPECT_EQ(t.scales().back(), 0.5f + float(kBlocks - 1));
  EXPECT_TRUE(log.texts().empty());
}

// The storage type affects only the block scales: the eight scales and the metadata are built in
// every case, even for a type that is undefined or unknown and draws a warning.
TEST(PexilTensor, BlockwiseExpansionStorageTypes) {
  struct Case {
    uint32_t storage;
    size_t bytes8, words16;
    const char* line;
  };
  const Case cases[] = {
      {0, 32, 0, nullptr},
      {1, 0, 32, nullptr},
      {kUndefined, 0, 0, " <W> Undefined block scale storage type in PEXIL tensor constructor\n"},
      {5, 0, 0, " <W> Unrecognized block scale storage type 5 in PEXIL tensor constructor\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage);
    zp_test::OrmandLogCapture log(5);
    // Last dimension 8, four blocks per axis: 8 scales and 32 block scales.
    Source s(2, 7, 5, {1, 8});
    s.expansion = new ZeltoBlockwiseExpansion{};
    s.expansion->scaleOffsets = s.makePairs(8);
    s.expansion->numBlocksPerAxis = 4;
    s.expansion->word12 = 3;
    s.expansion->blockScaleStorageType = c.storage;
    // One array serves all cases. For storage type 0 the count of 32 means bytes, so only the
    // first half of these 64 bytes is copied.
    s.blockScales16 = new uint16_t[32];
    for (uint16_t i = 0; i < 32; ++i) s.blockScales16[i] = uint16_t(0x0102 + i);
    s.expansion->blockScales = s.blockScales16;
    s.t.quantization.blockwiseExpansion = s.expansion;
    PexilTensor t(s.t);
    s.release();
    EXPECT_EQ(t.scales().size(), 8u);
    ASSERT_EQ(t.blockScales8().size(), c.bytes8);
    ASSERT_EQ(t.blockScales16().size(), c.words16);
    if (c.bytes8) {
      // The first word is 0x0102, stored low byte first as 02 01 on a little-endian machine, which
      // makes byte 1 equal to 0x01.
      EXPECT_EQ(t.blockScales8()[1], 0x01) << "bytes of the caller's array, in order";
    }
    if (c.words16) {
      EXPECT_EQ(t.blockScales16()[31], 0x0102 + 31);
    }
    EXPECT_EQ(t.quantizationMetadata(), (std::vector<uint32_t>{4, 3, c.storage}));
    if (c.line) {
      ASSERT_EQ(log.texts().size(), 1u);
      EXPECT_EQ(log.texts()[0], c.line);
    } else {
      EXPECT_TRUE(log.texts().empty());
    }
  }
}

TEST(PexilTensor, RebuildFollowsTheCallersCurrentArrays) {
  zp_test::OrmandLogCapture log(5);
  Source s(2, 6, 1, {4});
  fillEncoding(s, 1);
  PexilTensor t(s.t);
  EXPECT_EQ(t.scales(), (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));
  s.pairs[2].scale = 9.0f;
  // An updateable tensor still reads through the caller's pointer here, so the arrays must be
  // alive whenever it is rebuilt. The input and output tensors below hold copies, and their Source
  // can be released first.
  t.rebuildUpdateableQuantization();
  EXPECT_EQ(t.scales(), (std::vector<float>{0.5f, 1.5f, 9.0f, 3.5f})) << "emptied, then built again";
  // Inputs and outputs keep their copies; a rebuild does nothing for them.
  Source io(2, 1, 1, {4});
  fillEncoding(io, 1);
  PexilTensor u(io.t);
  io.release();
  u.rebuildUpdateableQuantization();
  EXPECT_TRUE(u.scales().empty());
  EXPECT_EQ(u.descriptor().quantization.axisScaleOffset.scaleOffsets[3].scale, 3.5f);
}

// Arrays the descriptor names but does not hold are taken as empty, with a
// line, and the descriptor is made to agree, so no reader walks past them.
TEST(PexilTensor, MissingArraysAreTakenAsEmpty) {
  zp_test::OrmandLogCapture log(5);
  {
    Source s(2, 0, 1, {4});
    // The count says 3 while the pointer is still null. The tensor must reset the count too, or a
    // reader that trusts it would walk a null array.
    s.t.quantization.axisScaleOffset.numScaleOffsets = 3;
    PexilTensor t(s.t);
    EXPECT_EQ(t.descriptor().quantization.axisScaleOffset.numScaleOffsets, 0u);
    EXPECT_EQ(t.descriptor().quantization.axisScaleOffset.scaleOffsets, nullptr);
    EXPECT_TRUE(log.contains(" <W> Null scale-offset array of 3 entries passed in PEXIL tensor constructor, taken as empty\n"));
  }
  log.clear();
  {
    Source s(2, 1, 3, {4});
    s.t.quantization.bwAxisScaleOffset.numElements = 2;
    // Offsets are present and scales are missing. The two arrays share one count, so once it
    // becomes 0 neither may remain.
    s.t.quantization.bwAxisScaleOffset.offsets = s.makeOffsets(2);
    PexilTensor t(s.t);
    s.release();
    const auto& b = t.descriptor().quantization.bwAxisScaleOffset;
    EXPECT_EQ(b.numElements, 0u);
    EXPECT_EQ(b.scales, nullptr);
    EXPECT_EQ(b.offsets, nullptr) << "offsets without scales are dropped too";
    EXPECT_EQ(log.count(" <W> Null bitwidth scale array of 2 entries"), 1u);
  }
  log.clear();
  {
    Source s(2, 0, 0, {});
    // Raised by hand after construction with no dimensions, so that the rank promises three
    // entries behind a null pointer.
    s.t.rank = 3;
    s.t.dimensions = nullptr;
    PexilTensor t(s.t);
    EXPECT_EQ(t.descriptor().rank, 0u);
    EXPECT_TRUE(t.preparedDimensions().empty());
    EXPECT_EQ(log.count(" <W> Null dimensions array of 3 entries"), 1u);
  }
  log.clear();
  {
    Source s(2, 6, 4, {2, 2});
    // Pairs are given but block sizes are not. The metadata for this encoding is the list of block
    // sizes, so it stays empty along with the scales.
    s.t.quantization.block.scaleOffsets = s.makePairs(1);
    PexilTensor t(s.t);
    EXPECT_TRUE(t.scales().empty());
    EXPECT_TRUE(t.quantizationMetadata().empty());
    EXPECT_EQ(log.count(" <W> Null block size array of 2 entries"), 1u);
  }
  log.clear();
  // Nothing fills the payload, so the record pointer of both encodings is null. Each encoding must
  // write its own warning once.
  for (uint32_t encoding : {5u, 6u}) {
    Source s(2, 8, encoding, {2});
    PexilTensor t(s.t);
    EXPECT_TRUE(t.scales().empty());
    EXPECT_TRUE(t.quantizationMetadata().empty());
  }
  EXPECT_EQ(log.count(" <W> Null blockwise expansion record passed in PEXIL tensor constructor\n"), 1u);
  EXPECT_EQ(log.count(" <W> Null vector encoding record passed in PEXIL tensor constructor\n"), 1u);
  log.clear();
  {
    // One block per element of a 2^32 - 1 wide dimension: more pairs than
    // the address space can hold.
    Source s(2, 6, 4, {0xFFFFFFFFu});
    s.blockSizes = new uint32_t[1]{1};
    s.t.quantization.block.blockSizes = s.blockSizes;
    // A single pair is enough because the request has to be refused before any pair is read. At 8
    // bytes a pair, 2^32 - 1 blocks would need about 2^35 bytes. The block sizes are still kept.
    s.t.quantization.block.scaleOffsets = s.makePairs(1);
    PexilTensor t(s.t);
    EXPECT_TRUE(t.scales().empty());
    EXPECT_EQ(t.quantizationMetadata(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(log.count("exceeds the address space, taken as empty"), 1u);
  }
}

TEST(PexilTensor, TheDescriptorNameFollowsARename) {
  Source s(2, 0, 0, {1});
  PexilTensor t(s.t);
  s.release();
  // Long enough that a std::string must allocate new storage for it, so a descriptor still
  // pointing at the old characters would be caught.
  const std::string longName(200, 'n');
  t.setName(longName);
  EXPECT_EQ(t.getName(), longName);
  EXPECT_EQ(std::string(t.descriptor().name), longName);
  Source unnamed(2, 0, 0, {1});
  // Only the descriptor's pointer is cleared; the Source still holds the array and frees it.
  unnamed.t.name = nullptr;
  PexilTensor u(unnamed.t);
  EXPECT_EQ(u.descriptor().name, nullptr);
  u.setName("x");
  EXPECT_EQ(u.descriptor().name, nullptr) << "a descriptor without a name stays without one";
}

// Three things must hold together: version 2, type 0 or 1, and a non-zero flag among the first
// rank entries. In the rank 0 case the flag of 1 lies beyond the rank and does not count.
TEST(TensorHasDynamicDimensions, Rules) {
  struct Case {
    const char* what;
    uint32_t version, type;
    std::vector<uint32_t> dims;
    std::vector<uint8_t> flags;
    bool nullFlags;
    bool expected;
  };
  const Case cases[] = {
      {"v2 input with a flag", 2, 0, {2, 3}, {0, 1}, false, true},
      {"v2 output with a flag", 2, 1, {2, 3}, {1, 0}, false, true},
      {"v1 whatever it holds", 1, 0, {2, 3}, {1, 1}, false, false},
      {"static tensor", 2, 4, {2, 3}, {1, 1}, false, false},
      {"updateable tensor", 2, 6, {2, 3}, {1, 1}, false, false},
      {"no flag set", 2, 0, {2, 3}, {0, 0}, false, false},
      {"no flags", 2, 0, {2, 3}, {}, true, false},
      {"rank 0", 2, 0, {}, {1}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Source s(c.version, c.type, 0, c.dims, c.flags);
    if (c.nullFlags) s.t.isDynamicDimensions = nullptr;
    EXPECT_EQ(zelto::tensorHasDynamicDimensions(s.t), c.expected);
    // Setting 5 of a constructed tensor must give the same answer as the free function, so the two
    // rules cannot drift apart.
    PexilTensor t(s.t);
    EXPECT_EQ(t.settings().get<bool>(5), c.expected);
  }
}

// The descriptor borrows the vector's storage, so the vector must outlive it and must not be
// resized meanwhile.
ZeltoTensor sized(uint32_t dataType, std::vector<uint32_t>& dims) {
  ZeltoTensor t{};
  t.version = 2;
  t.dataType = dataType;
  t.rank = static_cast<uint32_t>(dims.size());
  t.dimensions = dims.data();
  return t;
}

// Sizes are rounded up to whole bytes: 3 * 5 elements at 4 bits are 7.5 bytes, so 8. The 32-bit
// function gives the same number as the 64-bit one until it no longer fits, then stays at
// 0xFFFFFFFF; the 64-bit one stops at UINT64_MAX in the same way. Rank 0 means 0 bytes here, not
// one element.
TEST(ComputeTensorDataSize, ExactAndSaturating) {
  struct Case {
    const char* what;
    uint32_t dataType;
    std::vector<uint32_t> dims;
    uint64_t size64;
    uint32_t size32;
  };
  const Case cases[] = {
      {"[3, 5] at 4 bits", 0x0004, {3, 5}, 8, 8},
      {"rank 0", kFloat32, {}, 0, 0},
      {"2-bit, 3 elements", 0x0102, {3}, 1, 1},
      {"bool", 0x0508, {7}, 7, 7},
      {"a zero dimension", kFloat32, {4, 0, 9}, 0, 0},
      {"unknown type", 0x0105, {8}, 0, 0},
      {"string type", 0x0608, {8}, 0, 0},
      {"2^26 floats", kFloat32, {1u << 26}, 1ull << 28, 1u << 28},
      // A single-precision product would give 2^26 here.
      {"2^24 + 1 floats", kFloat32, {(1u << 24) + 1}, 4ull * ((1u << 24) + 1), 4u * ((1u << 24) + 1)},
      {"2^31 int4 elements", 0x0004, {1u << 16, 1u << 15}, 1ull << 30, 1u << 30},
      // 32-bit element counts would wrap to 0 here.
      {"2^32 floats", kFloat32, {65536, 65536}, 1ull << 34, 0xFFFFFFFFu},
      {"2^62 elements", 0x0008, {1u << 31, 1u << 31}, 1ull << 62, 0xFFFFFFFFu},
      {"beyond 2^64 bytes", 0x0264, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, UINT64_MAX, 0xFFFFFFFFu},
      {"saturated, then a zero", kFloat32, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0}, 0, 0},
  };
  // In the last case the product has already passed 64 bits when the final dimension turns out to
  // be 0, and the answer must still be 0. A calculation that stops at the first overflow would get
  // this wrong.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> dims = c.dims;
    ZeltoTensor t = sized(c.dataType, dims);
    EXPECT_EQ(zelto::computeTensorDataSize64(t), c.size64);
    EXPECT_EQ(zelto::computeTensorDataSize(t), c.size32);
  }
  std::vector<uint32_t> none;
  ZeltoTensor t = sized(kFloat32, none);
  t.rank = 2;
  EXPECT_EQ(zelto::computeTensorDataSize(t), 0u) << "a rank without dimensions";
}

// Bytes per element by the data-type code, as the platform tables give them:
// type class in the high byte, width code in the low byte.
float referenceElementSize(uint32_t code) {
  const uint32_t cls = code >> 8, width = code & 0xFF;
  auto size = [](uint32_t w) -> float {
    switch (w) {
      case 0x02: return 0.25f;
      case 0x04: return 0.5f;
      case 0x08: return 1.0f;
      // Both width codes stand for 2 bytes, but 0x26 is accepted for class 2 alone; the switch
      // below turns it down for the other classes.
      case 0x16: case 0x26: return 2.0f;
      case 0x32: return 4.0f;
      case 0x64: return 8.0f;
      default: return 0.0f;
    }
  };
  switch (cls) {
    case 0: case 1:
      return width == 0x26 ? 0.0f : size(width);
    case 2:
      // Class 2 has no 2-bit width, while classes 0 and 1 do.
      return width == 0x02 ? 0.0f : size(width);
    case 3: case 4:
      // Classes 3 and 4 stop at 32 bits, so 0x64 gives 0 here although it means 8 bytes for
      // classes 0 to 2.
      return width == 0x64 || width == 0x26 ? 0.0f : size(width);
    case 5:
      return width == 0x08 ? 1.0f : 0.0f;
    default:
      return 0.0f;
  }
}

TEST(ComputeTensorDataSize, ElementSizesOfEveryCode) {
  // Covers classes 0 to 7 with every low byte, so codes outside the table are also shown to give
  // 0.
  for (uint32_t code = 0; code < 0x800; ++code) {
    SCOPED_TRACE(code);
    const float want = referenceElementSize(code);
    // Exact comparison is fine, because the sizes are 0 or powers of two and a float holds them
    // without rounding.
    EXPECT_EQ(zelto::getDataTypeElementSize(code), want);
    std::vector<uint32_t> dims{3, 5};
    ZeltoTensor t = sized(code, dims);
    // Fifteen elements make the rounding visible at small widths: 15 * 0.25 = 3.75 becomes 4 bytes
    // and 15 * 0.5 = 7.5 becomes 8.
    EXPECT_EQ(zelto::computeTensorDataSize(t), uint32_t(std::ceil(want * 15.0f)));
  }
}

}  // namespace
}  // namespace pexil_tensor_test
