// Validation of GPE blobs before loading: the program must read, and each
// subgraph's leading part must pass the graph interface's check, in turn and
// inside the blob.
#include <cstring>

#include "engine/graph/pickle_validate.h"
#include "tests/engine/gpe/gpe_fixture.h"
#include "tests/support/ormand_log_capture.h"

namespace gpe_test {
namespace validate_test {
namespace {

using namespace trisk::gpe;
using zp_test::OrmandLogCapture;

class Validate : public GpeTest {};

struct Check {
  uintptr_t at;
  uint32_t length;
};
std::vector<Check> g_checks;
int recording_check(uint64_t env, const void* context, const void* buffer, uint32_t length) {
  g_checks.push_back({reinterpret_cast<uintptr_t>(buffer), length});
  return ormand_nn_validate_pickle(env, context, buffer, length);
}
// The arithmetic alone, for leading parts too small to be whole pickles.
int accepting_check(uint64_t, const void*, const void* buffer, uint32_t length) {
  g_checks.push_back({reinterpret_cast<uintptr_t>(buffer), length});
  return 0;
}

// The least pickle the weight-offset reader takes, its weights at byte
// 4 x `words` (at least 16).
std::vector<uint8_t> bare_pickle(uint32_t words, uint32_t weight_bytes) {
  std::vector<uint32_t> w = {0x7309F72Bu, (1u << 16) | 9, (0x7A53u << 16) | 7, words, 0, 0, 0, weight_bytes / 64, 0,
                             (0x414Bu << 16) | 0xBEB4u, 0, 0xFA0000FAu, 0, 0, 0, 0};
  w.resize(words, 0);
  w.resize(words + weight_bytes / 4, 0x11);
  std::vector<uint8_t> b(4 * w.size());
  std::memcpy(b.data(), w.data(), b.size());
  return b;
}

TEST_F(Validate, LeadingPartsAreCheckedBackToBackFromTheFirstOffset) {
  const std::vector<uint8_t> p1 = bare_pickle(24, 128), p2 = bare_pickle(16, 64);
  std::vector<uint8_t> parts(p1.begin(), p1.begin() + 96);
  parts.insert(parts.end(), p2.begin(), p2.begin() + 64);
  const std::vector<uint8_t> blob = program_of_pickles({parts, {}});
  g_checks.clear();
  ASSERT_EQ(validate_program(env, nullptr, blob.data(), static_cast<int32_t>(blob.size()), &accepting_check), 0);
  ASSERT_EQ(g_checks.size(), 2u);
  const uint64_t first = zp_test::gpe_header_part_bytes({.sections = {{.nodes = {{}, {}}}}});
  const uintptr_t base = reinterpret_cast<uintptr_t>(blob.data()) + first;
  EXPECT_EQ(g_checks[0].at, base);
  EXPECT_EQ(g_checks[0].length, 96u);
  EXPECT_EQ(g_checks[1].at, base + 96);
  EXPECT_EQ(g_checks[1].length, 64u);
}

TEST_F(Validate, RealPicklesPassAndAFaultInTheSecondPartIsFound) {
  const std::vector<uint8_t> p1 = weighted_pickle(400, 256), p2 = weighted_pickle(300, 128);
  std::vector<uint8_t> parts(p1.begin(), p1.begin() + 400);
  parts.insert(parts.end(), p2.begin(), p2.begin() + 300);
  std::vector<uint8_t> blob = program_of_pickles({parts, {}});
  g_checks.clear();
  EXPECT_EQ(validate_program(env, nullptr, blob.data(), static_cast<int32_t>(blob.size()), &recording_check), 0);
  EXPECT_EQ(g_checks.size(), 2u);
  EXPECT_EQ(gpe_validate_pickle(env, nullptr, blob.data(), static_cast<int32_t>(blob.size())), 0);
  // The second part's content type becomes 2.
  const size_t second = blob.size() - 300;
  blob[second + 6] = 2;
  EXPECT_EQ(gpe_validate_pickle(env, nullptr, blob.data(), static_cast<int32_t>(blob.size())), 1);
  // Against a device the graph interface's 2 (fits, prepared for less) is returned as it is.
  blob[second + 6] = 1;
  const trisk::PickleTarget newer = {8192, 81, 4, 0, 0, 0, 1, {}};
  EXPECT_EQ(gpe_validate_pickle(env, &newer, blob.data(), static_cast<int32_t>(blob.size())), 2);
}

TEST_F(Validate, Refusals) {
  zp_test::GpeBlobSpec empty_nodes;
  empty_nodes.sections = {{.type_slot = 0}};
  std::vector<uint8_t> no_records = zp_test::write_gpe_blob(empty_nodes);
  no_records.resize(24, 0);
  const std::vector<uint8_t> p1 = weighted_pickle(400, 256);
  std::vector<uint8_t> past = program_of_pickles({std::vector<uint8_t>(p1.begin(), p1.begin() + 399), {}});
  std::vector<uint8_t> v3 = program_of_pickles({p1});
  v3[4] = 3;
  struct Case {
    char const* name;
    std::vector<uint8_t> blob;
    char const* line;
  };
  const std::vector<Case> cases = {
      {"no records", no_records, "No pickle offsets found"},
      {"version 3", v3, "gpe_validate_pickle: GPE blob deserialization failed"},
      {"a leading part past the end", past, "gpe_validate_pickle: sub-pickle 0 (offset"},
  };
  for (auto const& c : cases) {
    OrmandLogCapture log;
    EXPECT_EQ(gpe_validate_pickle(env, nullptr, c.blob.data(), static_cast<int32_t>(c.blob.size())), -1) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name;
    EXPECT_EQ(GpeRegistry::instance().size(), 0u) << c.name;
  }
  // Plain blobs go to the graph interface's check with the same arguments.
  const uint32_t barrel_magic = 0x3790FA5Cu;
  std::vector<uint8_t> three = {0, 0x45, 0x50};
  EXPECT_EQ(gpe_validate_pickle(env, nullptr, nullptr, 100), 1);
  EXPECT_EQ(gpe_validate_pickle(env, nullptr, three.data(), 3), 1);
  std::vector<uint8_t> barrel(64, 0);
  std::memcpy(barrel.data(), &barrel_magic, 4);
  EXPECT_EQ(gpe_validate_pickle(env, nullptr, barrel.data(), 64), 1) << "the graph interface's refusal";
}

TEST_F(Validate, ALiveProgramUnderTheScratchIdSurvives) {
  GPEProgram* live = GpeRegistry::instance().create_program(0xFFFFFFFFu);
  live->buffer_size = 1234;
  auto node = std::make_unique<CFG::BasicNode>(3, kNoNextId);
  live->nodes.push_back(std::move(node));
  const std::vector<uint8_t> p1 = weighted_pickle(400, 256);
  const std::vector<uint8_t> blob = program_of_pickles({std::vector<uint8_t>(p1.begin(), p1.begin() + 400)});
  EXPECT_EQ(gpe_validate_pickle(env, nullptr, blob.data(), static_cast<int32_t>(blob.size())), 0);
  std::vector<uint8_t> bad = blob;
  bad[4] = 3;
  EXPECT_EQ(gpe_validate_pickle(env, nullptr, bad.data(), static_cast<int32_t>(bad.size())), -1);
  EXPECT_EQ(GpeRegistry::instance().find(0xFFFFFFFFu), live);
  EXPECT_EQ(live->buffer_size, 1234u);
  EXPECT_EQ(live->nodes.size(), 1u);
  GpeRegistry::instance().delete_program(0xFFFFFFFFu);
}

TEST_F(Validate, WeightOffsetsOfEachSubPickle) {
  const std::vector<uint8_t> p1 = weighted_pickle(400, 256), p2 = weighted_pickle(300, 128);
  zp_test::GpeBlobSpec spec;
  spec.root_id = 1;
  spec.sections = {{.type_slot = 0, .nodes = {{.id = 1, .pickle = 0, .next_id = 2}, {.id = 2, .pickle = 1}}}};
  spec.pickles = {p1, p2};
  const std::vector<uint8_t> blob = zp_test::write_gpe_blob(spec);
  std::vector<GpeWeightOffsetRecord> records(5);
  ASSERT_EQ(Zelto_gpe_getWeightOffset(blob.data(), records), 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].pickle, blob.data() + zp_test::gpe_header_part_bytes(spec));
  EXPECT_EQ(records[0].weight_offset, 400u);
  EXPECT_EQ(records[0].weight_size, 256u);
  EXPECT_EQ(records[1].pickle, records[0].pickle + p1.size());
  EXPECT_EQ(records[1].weight_offset, 300u);
  EXPECT_EQ(records[1].weight_size, 128u);
  std::vector<uint8_t> bad = blob;
  bad[4] = 3;
  records.resize(1);
  EXPECT_EQ(Zelto_gpe_getWeightOffset(bad.data(), records), -1);
  EXPECT_EQ(records.size(), 1u) << "untouched";
}

}  // namespace
}  // namespace validate_test
}  // namespace gpe_test
