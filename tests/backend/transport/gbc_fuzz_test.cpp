// Mutated GBC containers: the readers never read outside the buffer, and a
// container that validates has every blob inside it and apart from the others.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "backend/transport/gbc_container.h"
#include "backend/transport/gbc_metadata_generated.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/ormand_log_capture.h"

namespace gbc_fuzz_test {
namespace {

using zelto::gbc::GbcBlob;
using zelto::gbc::GbcMetadata;

// Supplies nine bytes of extra data, a length that is no multiple of 4 or 8, so aligned data
// placed after it needs padding.
class Bytes : public GbcExtraProvider {
 public:
  std::vector<uint8_t> serialize() override { return {9, 8, 7, 6, 5, 4, 3, 2, 1}; }
};

GbcBlobDescriptor blob(const char* name, uint64_t size, uint64_t alignment) {
  GbcBlobDescriptor d;
  d.name = name;
  d.size = size;
  d.alignment = alignment;
  d.label = "label";
  return d;
}

// Word indices (4 bytes each) of the fields sizes and offsets come from.
std::vector<size_t> fieldWords(const uint8_t* base) {
  // Words 6 and 7 are bytes 24 to 31, both halves of the 64-bit metadata size; word 8 starts the
  // flatbuffer at byte 32 and holds its root offset. For the table fields below, the index names
  // the word with the field's first four bytes.
  std::vector<size_t> words = {6, 7, 8};  // metadata size, root offset
  const auto* meta = flatbuffers::GetRoot<GbcMetadata>(base + 32);
  auto word = [&](const flatbuffers::Table* t, flatbuffers::voffset_t f) {
    return static_cast<size_t>(t->GetAddressOf(f) - base) / 4;
  };
  // Generated tables inherit privately from flatbuffers::Table, so GetAddressOf is reached through
  // a cast.
  auto* root = reinterpret_cast<const flatbuffers::Table*>(meta);
  words.push_back(word(root, GbcMetadata::VT_DATAOFFSET));
  words.push_back(word(root, GbcMetadata::VT_TOTALSIZE));
  words.push_back(word(root, GbcMetadata::VT_BLOBS));
  for (const GbcBlob* b : *meta->blobs()) {
    auto* t = reinterpret_cast<const flatbuffers::Table*>(b);
    for (auto f : {GbcBlob::VT_NAME, GbcBlob::VT_SIZE, GbcBlob::VT_ALIGNMENT, GbcBlob::VT_OFFSET, GbcBlob::VT_EXTRA})
      words.push_back(word(t, f));
  }
  return words;
}

TEST(GbcFuzz, MutatedContainersStayInsideTheirBuffer) {
  GbcBuilder builder;
  GbcBlobDescriptor withExtra = blob("w", 40, 16);
  withExtra.extraSource = std::make_shared<Bytes>();
  // Sizes 10, 100 and 40 are not multiples of their alignments 8, 64 and 16, so the blobs cannot
  // simply be packed end to end. Registering alignment 0 must succeed too.
  for (const GbcBlobDescriptor& d : {blob("a", 10, 8), blob("b", 100, 64), withExtra, blob("z", 3, 0)})
    ASSERT_EQ(builder.registerBlob(d), 0);
  uint64_t need = 0;
  ASSERT_EQ(builder.requiredSize(&need), 0);
  std::vector<uint64_t> storage((need + 7) / 8);
  ASSERT_EQ(builder.initializeBuffer(storage.data(), need, 1, 2, 3), 0);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(storage.data());
  const std::vector<uint8_t> original(base, base + need);
  const std::vector<size_t> fields = fieldWords(base);

  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(0x6BC0, 3000);
  // Created once before the loop: a generator seeded inside it would start every iteration from
  // the same state.
  std::mt19937 rng(plan.seed);
  zp_test::OrmandLogCapture log(0);  // quiet
  uint64_t valid = 0;
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the container", it);
    std::vector<uint8_t> m = zp_test::mutate_graph(original, fields, rng);
    // Exactly the mutated bytes, 8-aligned, nothing readable past them.
    std::vector<uint64_t> buf((m.size() + 7) / 8);
    if (!m.empty()) std::memcpy(buf.data(), m.data(), m.size());
    // A mutation may leave no bytes at all; the readers then get a null pointer with size 0.
    const uint8_t* p = m.empty() ? nullptr : reinterpret_cast<const uint8_t*>(buf.data());
    const uint64_t size = m.size();
    std::vector<GbcBlobDescriptor> all;
    // Listing runs before validation, so it also meets containers that validation refuses. Its
    // result is checked further down, once the container is known to validate.
    const int32_t listed = gbcGetBlobDescriptors(p, size, &all);
    GbcBlobDescriptor one;
    for (const char* name : {"a", "b", "w", "z"})
      if (gbcGetBlobDescriptor(p, size, name, &one) == 0) {
        ASSERT_LE(one.offset + one.size, size) << "iteration " << it;
        // Catches a wrapped sum: offset 2^64-8 with size 16 adds up to 8, which passes the upper
        // bound above but is below the offset.
        ASSERT_GE(one.offset + one.size, one.offset) << "iteration " << it;
      }
    if (gbcValidateBuffer(p, size) != 0) continue;
    ++valid;
    ASSERT_EQ(listed, 0) << "iteration " << it;
    uint64_t dataOffset = 0, m64;
    // The metadata size is read back from the mutated bytes, not from the original. Reading at p +
    // 24 relies on validation having refused null and short containers.
    std::memcpy(&m64, p + 24, 8);
    ASSERT_TRUE(gbcGetDataOffset(p + 32, m64, &dataOffset));
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const GbcBlobDescriptor& d : all) {
      ASSERT_GE(d.offset, dataOffset) << "iteration " << it;
      ASSERT_LE(d.offset + d.size, size) << "iteration " << it;
      ASSERT_GE(d.offset + d.size, d.offset) << "iteration " << it;
      if (d.extra) {
        ASSERT_TRUE(d.extra >= p + 32 && d.extra + d.extraLength <= p + 32 + m64) << "iteration " << it;
      }
      ranges.push_back({d.offset, d.offset + d.size});
    }
    // Once sorted by start, comparing neighbours is enough to prove that no two ranges overlap.
    // Ranges are half-open, so {64, 164} and {164, 204} may touch.
    std::sort(ranges.begin(), ranges.end());
    for (size_t k = 1; k < ranges.size(); ++k) ASSERT_LE(ranges[k - 1].second, ranges[k].first) << "iteration " << it;
  }
  // The original itself, and mutations of words no reader looks at, validate.
  EXPECT_GT(valid, 0u);
  // At least one mutation has to be refused, or the mutations never reached a field that
  // validation checks.
  EXPECT_LT(valid, plan.iterations);
}

}  // namespace
}  // namespace gbc_fuzz_test
