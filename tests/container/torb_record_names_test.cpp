#include "container/torb_record_names.h"

#include <gtest/gtest.h>

#include <string>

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
    EXPECT_EQ(static_cast<int32_t>(type), expected++);
    EXPECT_FALSE(d.name.empty());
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
