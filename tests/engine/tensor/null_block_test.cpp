// Whether a tensor has a null block, asked of the tensor (its virtual
// enumeration) and of its class's probe (the enumeration called directly):
// both give what the tensor's storage holds.
#include <gtest/gtest.h>

#include <vector>

#include "engine/tensor/null_blocks.h"
#include "engine/tensor/tensor_types.h"
#include "tests/engine/tensor/tensor_fixtures.h"

namespace null_block_test {
namespace {

OutputDef def_of(std::vector<uint32_t> const& sizes, DType dt) { return tensor_test::def_of_rank(sizes, dt); }

// Both answers for t, an object of exactly class T.
template <class T>
void expect_null_block(T const& t, bool expected, char const* what) {
  // The concrete types' enumeration can be called directly.
  const auto probe = trisk::null_block_probe<T>();
  ASSERT_NE(probe, nullptr) << what;
  EXPECT_EQ(probe(&t), expected) << what;
  EXPECT_EQ(trisk::has_null_block(t), expected) << what;
}

TEST(NullBlocks, AClassProbeAnswersAsTheTensorForDirectStorage) {
  Graph g;
  alignas(64) static uint8_t bytes[64];
  QuantUint16Tensor q(nullptr, def_of({1, 1, 2, 4}, DType::QUInt16), g);
  *q.data_ptr() = nullptr;
  expect_null_block(q, true, "no storage");
  *q.data_ptr() = bytes;
  expect_null_block(q, false, "storage");

  QuantInt8Tensor_TCM v(nullptr, def_of({1, 2, 2, 8}, DType::QInt8), g);
  *v.data_ptr() = nullptr;
  expect_null_block(v, true, "no storage in TCM");
  *v.data_ptr() = bytes + 32;
  expect_null_block(v, false, "storage in TCM");
  g.crate.clear(&g);
}

TEST(NullBlocks, AClassProbeFindsAnyNullEntryOfABlockTable) {
  Graph g;
  alignas(2048) static uint8_t blocks[4][2048];
  // Max dims 1x8x16x64 in 8x8x32 blocks: four of them, all null at first.
  QUint8CroutonTensor c(nullptr, def_of({1, 5, 9, 33}, DType::QUInt8), g);
  ASSERT_EQ(c.blocktab_len(), 4u);
  expect_null_block(c, true, "every block null");
  for (unsigned i = 0; i < 4; ++i) {
    for (unsigned k = 0; k < 4; ++k) *c.blocktab_at(k) = k == i ? nullptr : blocks[k];
    expect_null_block(c, true, "one block null");
  }
  for (unsigned k = 0; k < 4; ++k) *c.blocktab_at(k) = blocks[k];
  expect_null_block(c, false, "every block there");
  g.crate.clear(&g);
}

// A class whose enumeration cannot be called directly has no probe.
TEST(NullBlocks, AnAbstractClassHasNoProbe) {
  EXPECT_EQ(trisk::null_block_probe<Tensor>(), nullptr);
  EXPECT_EQ(trisk::null_block_probe<LayoutTensor<Ldefs::Flat_16>>(), nullptr);
}

}  // namespace
}  // namespace null_block_test
