/*
 * Pins the record name table and the lookups built around it, using literal cases instead of
 * values computed from the table. One group checks the table's rows and how a full name, with or
 * without a suffix, resolves to a type number. Another checks which kind a type belongs to. The
 * last covers write order, where a name gets a priority from a listed prefix and ties fall back to
 * byte order, and then alignment checking. The tests share no state and can run in any order.
 */
#include "container/torb_record_names.h"

#include <gtest/gtest.h>

#include <string>

namespace torb_record_names_test {
namespace {

using zelto::isRecordKind;
using zelto::recordTypeFromName;
using zelto::TorbRecordKind;
using zelto::TorbRecordType;

TEST(TorbRecordNames, TableHoldsTheTwentyOneTypesInOrder) {
  const auto& t = zelto::torbRecordTable();
  ASSERT_EQ(t.size(), 21u);
  int32_t expected = 1;
  for (const auto& [type, d] : t) {
    // Relies on iteration in ascending type order: the values must run 1, 2, 3 up to 21 without a
    // gap, so inserting or renumbering a type fails here.
    EXPECT_EQ(static_cast<int32_t>(type), expected++);
    EXPECT_FALSE(d.name.empty());
    // A row may carry ids or aliases, but not both.
    EXPECT_TRUE(d.ids.empty() || d.aliases.empty());
  }
  EXPECT_EQ(t.at(TorbRecordType::VeskMetadata).name, "vesk.metadata");
  EXPECT_EQ(t.at(TorbRecordType::NoltMetadata).name, "nolt.metadata");
  EXPECT_EQ(t.at(TorbRecordType::PexilSchematicsBin).ids, std::vector<uint32_t>{7});
  EXPECT_EQ(t.at(TorbRecordType::SourceTopology).attribute, 1u);
  EXPECT_EQ(t.at(TorbRecordType::Model).attribute, 0u);
}

TEST(TorbRecordNames, TypeFromName) {
  struct Case {
    const char* name;
    int32_t type;
  };
  const int32_t kInvalid = 0x7FFFFFFF;
  // Suffixes are accepted per type, not in general: a trailing number is fine on source.topology
  // (14) but makes source.mapping7 invalid. torb.metadata takes a full version such as 2.1.0, yet
  // not a lone 0 or a further ".x". The longer name wins over its own prefix, so
  // torb.metadata.history is 21 and not 1.
  const Case cases[] = {
      {"pexil.cache", 7},
      {"pexil.cache0", 7},
      {"pexil.cache.g1", 7},
      {"backend.metadata", 7},
      {"backend.metadata3", 7},
      {"pexil.cach", kInvalid},
      {"torb.metadata", 1},
      {"torb.metadata2.1.0", 1},
      {"torb.metadata2.1.0.x", kInvalid},
      {"torb.metadata0", kInvalid},
      {"torb.metadata.history", 21},
      {"torb.metadata.history.2.3.0", 21},
      {"model.params.bin", 4},
      {"model.params", 3},
      {"model.params.bin0", kInvalid},
      {"Model", kInvalid},
      {"source.topology7", 14},
      {"source.mapping7", kInvalid},
      {"vesk.metadata1", 8},
      {"nolt.metadata", 10},
      {"pexil.metadata.shared_weights", 20},
      {"", kInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int32_t>(recordTypeFromName(c.name)), c.type) << '"' << c.name << '"';
  }
}

TEST(TorbRecordNames, RecordKind) {
  struct Case {
    int32_t type;
    TorbRecordKind kind;
    bool expected;
  };
  // Values just outside the table, 0 and 22, must be refused even for Plain, so Plain does not
  // mean "no other kind matched".
  const Case cases[] = {
      {7, TorbRecordKind::Cache, true},          {8, TorbRecordKind::Cache, true},
      {9, TorbRecordKind::Cache, true},          {10, TorbRecordKind::Cache, true},
      {11, TorbRecordKind::Cache, true},         {12, TorbRecordKind::Cache, true},
      {15, TorbRecordKind::Schematics, true},    {16, TorbRecordKind::GraphMapping, true},
      {14, TorbRecordKind::Cache, false},        {1, TorbRecordKind::Plain, true},
      {0, TorbRecordKind::Plain, false},         {22, TorbRecordKind::Plain, false},
      {0x7FFFFFFF, TorbRecordKind::Plain, false}, {0x7FFFFFFF, TorbRecordKind::Cache, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRecordKind(static_cast<TorbRecordType>(c.type), c.kind), c.expected) << c.type;
  }
}

}  // namespace
}  // namespace torb_record_names_test

namespace torb_record_names_test {
namespace {

using zelto::recordNameLess;
using zelto::recordNamePriority;

TEST(TorbRecordNames, PriorityOrderKindsAndAlignments) {
  const auto& list = zelto::recordNamePriorityList();
  // Stops the test on a wrong size, before the fixed indexes below could read past the end.
  ASSERT_EQ(list.size(), 21u);
  EXPECT_EQ(list[7], "backend.metadata");
  EXPECT_EQ(list[8], zelto::torbRecordTable().at(TorbRecordType::VeskMetadata).name);
  EXPECT_EQ(list[10], zelto::torbRecordTable().at(TorbRecordType::NoltMetadata).name);

  struct Priority {
    const char* name;
    uint32_t priority;
  };
  // Matching here is by prefix and looser than the type lookup: model.params.binx has no valid
  // type but still gets 3, the most specific of model (1), model.params (2) and model.params.bin
  // (3). The reverse does not hold: "mode" is shorter than any match and gets 0xFFFFFFFF, which
  // sorts last.
  const Priority priorities[] = {
      {"model.params.bin", 3},  {"model.params.binx", 3}, {"model.paramsX", 2},   {"model.params", 2},
      {"modelx", 1},            {"model", 1},             {"torb.metadata.history", 0},
      {"pexil.metadata.shared_weights", 20},              {"pexil.cache17", 6},   {"backend.metadata2", 7},
      {"vesk.metadata", 8},     {"nolt.metadata0", 10},   {"mode", 0xFFFFFFFF},   {"", 0xFFFFFFFF},
      {"zzz", 0xFFFFFFFF},
  };
  for (const Priority& p : priorities) EXPECT_EQ(recordNamePriority(p.name), p.priority) << p.name;

  struct Less {
    const char* a;
    const char* b;
    bool less;
  };
  // Priority decides first, so source.topology precedes "aaa". Equal priorities compare as bytes,
  // not numbers: pexil.cache10 comes before pexil.cache9 because '1' < '9'. Equal names answer
  // false, as a strict ordering for sorting requires.
  const Less order[] = {
      {"torb.metadata", "model", true},
      {"model", "torb.metadata", false},
      {"pexil.cache10", "pexil.cache9", true},
      {"pexil.cache9", "pexil.cache10", false},
      {"source.topology", "aaa", true},
      {"aaa", "source.topology", false},
      {"aaa", "bbb", true},
      {"bbb", "aaa", false},
      {"zz", "zz", false},
      {"x\x80", "x\x7f", false},  // unsigned bytes
      {"x", "x\x01", true},
  };
  for (const Less& l : order) EXPECT_EQ(recordNameLess(l.a, l.b), l.less) << l.a << " < " << l.b;

  const int32_t kInvalid = 0x7FFFFFFF;
  const std::pair<const char*, int32_t> types[] = {
      {"pexil.cache3", 7},        {"backend.metadata", 7},       {"model.params", 3}, {"model.params.bin", 4},
      {"model.paramsx", kInvalid}, {"torb.metadata2.2.0", 1},    {"torb.metadata.history.2.3.0", 21},
      {"source.topology4", 14},   {"source.mapping4", kInvalid},
  };
  for (const auto& [name, type] : types) EXPECT_EQ(static_cast<int32_t>(recordTypeFromName(name)), type) << name;

  // Builds types from raw integers, so values without a table row, such as 99, can be tried too.
  const auto T = [](int32_t t) { return static_cast<TorbRecordType>(t); };
  EXPECT_TRUE(zelto::isCacheRecordType(T(7)));
  EXPECT_FALSE(zelto::isCacheRecordType(T(15)));
  EXPECT_FALSE(zelto::isCacheRecordType(T(99)));
  EXPECT_FALSE(zelto::isCacheRecordType(TorbRecordType::Invalid));
  EXPECT_TRUE(zelto::isSchematicsRecordType(T(15)));
  EXPECT_FALSE(zelto::isSchematicsRecordType(T(16)));
  EXPECT_TRUE(zelto::isGraphMappingRecordType(T(16)));
  EXPECT_FALSE(zelto::isGraphMappingRecordType(T(99)));

  // Each row is the input, then the answer and the value left behind. 0 and 1 are accepted and
  // become 8; refused values stay unchanged. Being a power of two is not enough: 16 and 1024 are
  // refused.
  const std::pair<uint32_t, std::pair<bool, uint32_t>> alignments[] = {
      {0, {true, 8}},        {1, {true, 8}},         {8, {true, 8}},         {4096, {true, 4096}},
      {8192, {true, 8192}},  {16384, {true, 16384}}, {2, {false, 2}},        {16, {false, 16}},
      {1024, {false, 1024}}, {32768, {false, 32768}}, {0xFFFFFFFF, {false, 0xFFFFFFFF}},
  };
  for (const auto& [in, want] : alignments) {
    // The check rewrites its argument, so it needs a mutable copy of the const row.
    uint32_t a = in;
    EXPECT_EQ(zelto::validateRecordAlignment(a), want.first) << in;
    EXPECT_EQ(a, want.second) << in;
  }
}

}  // namespace
}  // namespace torb_record_names_test
