// The sparse convolution ops from their computed signatures through the
// exported interface: offsets, the convolution's byte form, packing,
// gathers and the dense output, each against the direct result.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"

namespace ops_int_test {
namespace sparse_graph_test {
namespace {

OpTensor fi(std::vector<int32_t> v, std::vector<uint32_t> dims) { return konst("fi", dims, bytes_of(v)); }

TEST(SparseGraph, TheDataOpsRunFromTheirSignatures) {
  OpRunner runner;
  // Bit16to8: low bytes.
  auto p = runner.run("Bit16to8@fB.fH", {konst("fH", {1, 1, 1, 2}, bytes_of(std::vector<uint16_t>{0x01FF, 0x0100}))},
                      result("fB", {1, 1, 1, 2}));
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.elements, (std::vector<uint8_t>{0xFF, 0x00}));
  // DoSparseConv, byte form: one row, one tap, 10 x 3 + 100.
  auto c = runner.run("DoSparseConv@fB*2.fi.f5B.fB",
                      {konst("fB", {1, 1, 1, 1}, {138}, 128, 1.0f), fi({4, 0}, {1, 1, 1, 2}),
                       konst("f5B", {1, 1, 1, 1, 1}, {3}, 0, 1.0f), konst("fB", {1, 1, 1, 1}, {100})},
                      result("fB", {1, 1, 1, 1}, 0, 1.0f));
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(c.elements, std::vector<uint8_t>{130});
  // Align128 with index -1: the zero offset.
  std::vector<uint8_t> src(256);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i / 128 + 1);
  auto a = runner.run("SparseConvDataAlign128@FB*2.fi", {konst("FB", {1, 1, 2, 128}, src), fi({1, -1}, {1, 1, 2, 1})},
                      result("FB", {1, 1, 2, 128}, 9, 1.0f));
  ASSERT_EQ(a.status, 0);
  for (size_t i = 0; i < 256; ++i) ASSERT_EQ(a.elements[i], i < 128 ? 2 : 9) << i;
  // SparseToDense: key (z, y, x) = (1, 0, 1) over (2, 2, 2): widths 2 each.
  auto d = runner.run("SparseToDense@fB.fi.fB", {fi({(1 << 4) | 1}, {1, 1, 1, 1}), konst("fB", {1, 1, 1, 1}, {55})},
                      result("fB", {2, 2, 2, 1}, 7, 1.0f));
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(d.elements, (std::vector<uint8_t>{7, 7, 7, 7, 7, 55, 7, 7}));
}

}  // namespace
}  // namespace sparse_graph_test
}  // namespace ops_int_test
