// The scalar selects, the n-way select and the MobileBERT helpers: bodies
// called on tensors over test storage with the DMA engine stand-in's trace,
// and each signature run as a one-op graph through the exported interface.
#include "ops/elementwise/select_scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "platform/test_dma.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/ops/common/op_flags.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace select_scalar_test {
namespace {

using io_test::Desc;
using io_test::started;

// NaN compares unequal to both 1.0 and 0.0, so it exercises the not-equal branch of the predicate
// rules, and the refusal in the n-way select.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Bytes i of a storage: a pattern that tells sources apart.
uint8_t pattern(uint32_t seed, uint32_t i) { return static_cast<uint8_t>((i * 131u + seed * 29u + (i >> 11)) ^ seed); }

// Fills by byte over the tensor's whole storage whatever the element type, so float tensors may
// hold arbitrary bit patterns. The tests therefore compare bytes, not values.
template <class T>
void fill_flat(T& t, uint32_t seed) {
  auto* p = static_cast<uint8_t*>(t.raw_data());
  for (uint32_t i = 0; i < t.total_storage_bytes(); ++i) p[i] = pattern(seed, i);
}
// Goes through the block table, since blocks need not be adjacent in memory. The running index b *
// 2048 + i matters: the factor 131 repeats every 256 bytes, so without the i >> 11 term in
// pattern() each block of a tensor would hold the same bytes and a swapped block would go
// unnoticed.
template <class T>
void fill_blocks(T& t, uint32_t seed) {
  for (unsigned b = 0; b < t.blocktab_len(); ++b) {
    auto* p = static_cast<uint8_t*>(*t.blocktab_at(b));
    for (uint32_t i = 0; i < 2048; ++i) p[i] = pattern(seed, b * 2048 + i);
  }
}
// Compares over the length of a, so pass the output first; b may be longer but not shorter.
template <class T>
bool flat_equal(T& a, T& b) {
  return a.total_storage_bytes() <= b.total_storage_bytes() &&
         std::memcmp(a.raw_data(), b.raw_data(), a.total_storage_bytes()) == 0;
}
// Compares whole 2048-byte blocks, padding included, over the table of a. The table of b must have
// at least as many entries.
template <class T>
bool blocks_equal(T& a, T& b) {
  for (unsigned i = 0; i < a.blocktab_len(); ++i)
    if (std::memcmp(*a.blocktab_at(i), *b.blocktab_at(i), 2048) != 0) return false;
  return true;
}

class SelectScalarBodies : public ::testing::Test {
 protected:
  SelectScalarBodies() { zp_test_dma_reset(); }
  ~SelectScalarBodies() override { zp_test_dma_reset(); }
  // Builds a one-element 8-bit predicate. The code is stored raw, so the value an op sees is step
  // * (code - offset): pred(4, 3, 1.0f) reads as 1.0.
  PredicateTensor& pred(uint8_t code, int32_t offset, float step) {
    PredicateTensor& p = ts.make<PredicateTensor>({1, 1, 1, 1}, offset, step);
    *static_cast<uint8_t*>(p.raw_data()) = code;
    return p;
  }
  // The 16-bit counterpart, used by the n-way select, where the value is an index rather than a
  // condition.
  Predicate16Tensor& pred16(uint16_t code, int32_t offset, float step) {
    Predicate16Tensor& p = ts.make<Predicate16Tensor>({1, 1, 1, 1}, offset, step);
    *static_cast<uint16_t*>(p.raw_data()) = code;
    return p;
  }
  Tensors ts;
};

// The predicate rule: x exactly when step * (code - offset) is 1.0.
struct PredCase {
  uint8_t code;
  int32_t offset;
  float step;
  // True when the op must take x; in any other case it must take y, NaN included.
  bool take_x;
};
// The match is exact, with no rounding or truthiness: 0.9999 and 2.0 both select y. The cases with
// an offset check that the subtraction is signed, as 0 - (-1) gives 1.
const PredCase kPredCases[] = {
    {1, 0, 1.0f, true},       // 1.0
    {1, 0, 0.9999f, false},   // 0.9999
    {2, 0, 1.0f, false},      // 2.0
    {0, -1, 1.0f, true},      // code 0, offset -1: 1.0
    {0, 0, 1.0f, false},      // 0.0
    {2, 0, 0.5f, true},       // 2 x 0.5
    {255, 254, 1.0f, true},   // 1.0 from the top codes
    {3, 1, 0.25f, false},     // 0.5
    {1, 0, kNaN, false},      // NaN
};

TEST_F(SelectScalarBodies, FlatPredicateRuleAndOneDescriptor) {
  for (auto const& c : kPredCases) {
    SCOPED_TRACE(testing::Message() << int(c.code) << " " << c.offset << " " << c.step);
    // Each case needs an empty trace, because the checks below expect exactly one descriptor and
    // read it at index 0.
    zp_test_dma_reset();
    auto& out = ts.make<QuantUint8Tensor>({1, 3, 5, 7});
    auto& x = ts.make<QuantUint8Tensor>({1, 3, 5, 7});
    auto& y = ts.make<QuantUint8Tensor>({1, 3, 5, 7});
    fill_flat(x, 1);
    fill_flat(y, 2);
    ASSERT_EQ(select_scalar_flat_impl(out, x, y, pred(c.code, c.offset, c.step)), 0);
    EXPECT_TRUE(flat_equal(out, c.take_x ? x : y));
    // The byte just past the output must keep its canary, which catches a copy rounded up beyond
    // 105 bytes.
    EXPECT_EQ(after_storage(out)[0], kCanary);
    const auto d = started();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_FALSE(d[0].two_d());
    // 1 x 3 x 5 x 7 one-byte elements make 105 bytes, an odd length that has to go out as it is,
    // in a single linear descriptor.
    EXPECT_EQ(d[0].width(), 105u);
    EXPECT_EQ(d[0].flags(), 0u);
    // Descriptors carry 32-bit addresses, so the host pointer is cut to its low 32 bits before the
    // comparison.
    EXPECT_EQ(d[0].src(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>((c.take_x ? x : y).raw_data())));
    EXPECT_EQ(d[0].dst(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out.raw_data())));
  }
}

TEST_F(SelectScalarBodies, FlatTypesCopyTheirStorage) {
  auto& o1 = ts.make<PlainFloatTensor>({1, 2, 3, 5});
  auto& x1 = ts.make<PlainFloatTensor>({1, 2, 3, 5});
  auto& y1 = ts.make<PlainFloatTensor>({1, 2, 3, 5});
  fill_flat(x1, 3);
  fill_flat(y1, 4);
  // 1.0 * (4 - 3) is 1.0, so x is taken.
  ASSERT_EQ(select_scalar_flat_impl(o1, x1, y1, pred(4, 3, 1.0f)), 0);
  EXPECT_TRUE(flat_equal(o1, x1));
  auto& o2 = ts.make<QuantUint16Tensor_TCM>({1, 2, 3, 5});
  auto& x2 = ts.make<QuantUint16Tensor_TCM>({1, 2, 3, 5});
  auto& y2 = ts.make<QuantUint16Tensor_TCM>({1, 2, 3, 5});
  fill_flat(x2, 5);
  fill_flat(y2, 6);
  zp_test_dma_reset();
  // Same code and offset with step 2.0 give 2.0, so y is taken.
  ASSERT_EQ(select_scalar_flat_impl(o2, x2, y2, pred(4, 3, 2.0f)), 0);
  EXPECT_TRUE(flat_equal(o2, y2));
  ASSERT_EQ(started().size(), 1u);
  // 1 x 2 x 3 x 5 is 30 elements of 2 bytes, so the width counts bytes, not elements.
  EXPECT_EQ(started()[0].width(), 60u);
  // A depth of 0 gives an empty tensor: the op must succeed without starting a zero-length
  // descriptor.
  auto& o3 = ts.make<PlainFloat16Tensor>({1, 1, 1, 0});
  auto& x3 = ts.make<PlainFloat16Tensor>({1, 1, 1, 0});
  zp_test_dma_reset();
  EXPECT_EQ(select_scalar_flat_impl(o3, x3, x3, pred(1, 0, 1.0f)), 0);
  EXPECT_TRUE(started().empty()) << "nothing to copy, no descriptor";
}

// 0x1000000 bytes: one descriptor of the longest length and one of 1 byte.
TEST_F(SelectScalarBodies, FlatSplitsAtTheLongestDescriptor) {
  // 16 x 0x100000 is 0x1000000 bytes, one more than the 0xFFFFFF a single descriptor can carry, so
  // this is the smallest size that needs a split.
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 16, 0x100000});
  auto& x = ts.make<QuantUint8Tensor>({1, 1, 16, 0x100000});
  fill_flat(x, 9);
  ASSERT_EQ(select_scalar_flat_impl(out, x, x, pred(1, 0, 1.0f)), 0);
  EXPECT_TRUE(flat_equal(out, x));
  const auto d = started();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].width(), 0xFFFFFFu);
  EXPECT_EQ(d[1].width(), 1u);
  // The second descriptor must start where the first one ended, on the source side here and on the
  // destination side below; a gap or overlap would shift the last byte.
  EXPECT_EQ(d[1].src() - d[0].src(), 0xFFFFFFu);
  EXPECT_EQ(d[1].dst() - d[0].dst(), 0xFFFFFFu);
}

// The output is the chosen input's storage: nothing is copied.
TEST_F(SelectScalarBodies, InPlaceSelectsCopyNothing) {
  auto& x = ts.make<QuantUint8Tensor>({1, 4, 4, 32});
  auto& y = ts.make<QuantUint8Tensor>({1, 4, 4, 32});
  auto& out = ts.make<QuantUint8Tensor>({1, 4, 4, 32});
  // Points the output at the storage of x, so picking x is a copy onto itself while picking y is a
  // real copy.
  out.set_raw_data_despite_danger(x.raw_data());
  fill_flat(x, 11);
  fill_flat(y, 12);
  {
    zp_test::LogCapture log(11);
    ASSERT_EQ(select_scalar_flat_impl(out, x, y, pred(1, 0, 1.0f)), 0);
    EXPECT_TRUE(log.contains("select_scalar:180:SelectScalar op is src destructive. There's no need to copy the data."));
    EXPECT_TRUE(log.contains("select_scalar:171:SelectScalar, x dims: 1,4,4,32"));
    EXPECT_TRUE(started().empty());
  }
  {
    zp_test::LogCapture log(11);
    // Code 0 selects y, which does not share the output's storage, so the shortcut must not be
    // taken. The copy overwrites x as well.
    ASSERT_EQ(select_scalar_flat_impl(out, x, y, pred(0, 0, 1.0f)), 0);
    EXPECT_FALSE(log.contains("src destructive"));
    EXPECT_EQ(started().size(), 1u);
    EXPECT_EQ(std::memcmp(x.raw_data(), y.raw_data(), 512), 0) << "y copied over the shared storage";
  }
  // The crouton form compares block tables: the output is x itself.
  auto& cx = ts.make<QUint8CroutonTensor>({1, 8, 8, 64});
  auto& cy = ts.make<QUint8CroutonTensor>({1, 8, 8, 64});
  fill_blocks(cx, 13);
  fill_blocks(cy, 14);
  // The y selection above left one descriptor in the trace; it has to go before the empty-trace
  // check.
  zp_test_dma_reset();
  {
    zp_test::LogCapture log(11);
    ASSERT_EQ(select_scalar_crt_impl(cx, cx, cy, pred(1, 0, 1.0f)), 0);
    EXPECT_TRUE(log.contains("select_scalar:65:SelectScalar.crt op is src destructive. There's no need to copy the data."));
    EXPECT_TRUE(log.contains("select_scalar:55:SelectScalar.crt, y dims: 1,8,8,64"));
    EXPECT_TRUE(started().empty());
  }
  // Value 5.0 selects y. The trace was still empty, so the count of 2 below comes from this call
  // alone: depth 64 makes two 32-channel blocks.
  ASSERT_EQ(select_scalar_crt_impl(cx, cx, cy, pred(5, 0, 1.0f)), 0);
  EXPECT_TRUE(blocks_equal(cx, cy));
  EXPECT_EQ(started().size(), 2u);
}

// One 2048-byte descriptor per block, the 16-slot ring reused past 16.
TEST_F(SelectScalarBodies, CroutonBlocksByDescriptorsPastTheRing) {
  auto& out = ts.make<QUint8CroutonTensor>({1, 16, 40, 64});  // 2 x 5 x 2 = 20 blocks
  auto& x = ts.make<QUint8CroutonTensor>({1, 16, 40, 64});
  auto& y = ts.make<QUint8CroutonTensor>({1, 16, 40, 64});
  fill_blocks(x, 21);
  fill_blocks(y, 22);
  // The test depends on having more than 16 blocks; with fewer the ring would never wrap and the
  // reuse of slots would go untested.
  ASSERT_EQ(out.blocktab_len(), 20u);
  ASSERT_EQ(select_scalar_crt_impl(out, x, y, pred(7, 0, 1.0f)), 0);
  EXPECT_TRUE(blocks_equal(out, y));
  auto d = started();
  ASSERT_EQ(d.size(), 20u);
  for (unsigned i = 0; i < 20; ++i) {
    EXPECT_FALSE(d[i].two_d());
    EXPECT_EQ(d[i].width(), 2048u);
    // Sources and destinations are checked per block in table order, so a slot rewritten too
    // early, or with a stale address, shows up at its index.
    EXPECT_EQ(d[i].src(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*y.blocktab_at(i))));
    EXPECT_EQ(d[i].dst(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*out.blocktab_at(i))));
  }
  // 16-bit croutons: 4 columns a block.
  auto& o16 = ts.make<F16CroutonTensor_TCM>({1, 8, 72, 32});
  // A 2048-byte block holds 8 x 4 x 32 two-byte elements, so width 72 gives 18 blocks, again past
  // the 16 slots.
  auto& x16 = ts.make<F16CroutonTensor_TCM>({1, 8, 72, 32});
  fill_blocks(x16, 23);
  zp_test_dma_reset();
  // The output also stands in for y here; it is not chosen, so this has no effect on the result.
  ASSERT_EQ(select_scalar_crt_impl(o16, x16, o16, pred(1, 0, 1.0f)), 0);
  EXPECT_TRUE(blocks_equal(o16, x16));
  EXPECT_EQ(started().size(), 18u);
}

// A chosen input smaller than the output is refused before anything moves.
TEST_F(SelectScalarBodies, SmallerChosenInputIsRefused) {
  auto& out = ts.make<QuantUint8Tensor>({1, 4, 4, 32});
  auto& x = ts.make<QuantUint8Tensor>({1, 4, 4, 32});
  // 4 x 4 x 31 is 496 bytes against the output's 512, so a full-length copy would read 16 bytes
  // past the source.
  auto& small = ts.make<QuantUint8Tensor>({1, 4, 4, 31});
  {
    zp_test::LogCapture log(0);
    EXPECT_NE(select_scalar_flat_impl(out, x, small, pred(0, 0, 1.0f)), 0);
    EXPECT_TRUE(log.contains("::ERROR:SelectScalar: the source holds 496 bytes, the output 512"));
  }
  // Only the input that is actually chosen is checked for size. A small x is accepted when the
  // predicate selects y.
  EXPECT_EQ(select_scalar_flat_impl(out, small, x, pred(0, 0, 1.0f)), 0) << "the smaller one is not chosen";
  auto& cout = ts.make<QUint8CroutonTensor>({1, 8, 16, 32});
  auto& cx = ts.make<QUint8CroutonTensor>({1, 8, 16, 32});
  auto& csmall = ts.make<QUint8CroutonTensor>({1, 8, 8, 32});
  // The accepted call above started a descriptor, so the trace is cleared before the refusals that
  // must leave it empty.
  zp_test_dma_reset();
  EXPECT_NE(select_scalar_crt_impl(cout, csmall, cx, pred(1, 0, 1.0f)), 0);
  EXPECT_NE(mobilebert_select_scalar_crt_impl(cout, csmall, cx, pred(1, 0, 1.0f)), 0);
  // Value 0 asks for the copy, the path that reads the input's blocks: one block here against two
  // in the output.
  EXPECT_NE(mobilebert_section_zero_if_crt_impl(cout, csmall, pred(0, 0, 1.0f)), 0);
  Tensor const* rest[] = {&csmall};
  // Index 1 is the first entry of the vector, the small tensor.
  EXPECT_NE(select_scalar_n_crt_impl(cout, pred16(1, 0, 1.0f), cx, Vector<QUint8CroutonTensor const*>(rest, 1)), 0);
  // Together with the untouched blocks this shows that the size check comes before the first copy,
  // not after a partial one.
  EXPECT_TRUE(started().empty());
  EXPECT_TRUE(blocks_untouched(cout));
}

// A descriptor the engine fails makes the op fail, after its wait.
TEST_F(SelectScalarBodies, InjectedDmaErrorFailsTheOp) {
  auto& out = ts.make<QuantUint8Tensor>({1, 4, 4, 32});
  auto& x = ts.make<QuantUint8Tensor>({1, 4, 4, 32});
  // With a count of 0 the first descriptor already fails, and this copy has just one.
  zp_test_dma_fail_after(0);
  {
    zp_test::LogCapture log(0);
    EXPECT_NE(select_scalar_flat_impl(out, x, x, pred(1, 0, 1.0f)), 0);
    EXPECT_TRUE(log.contains("dma is in error state"));
  }
  // The error state has to be cleared before the next scenario, or the crouton copy would fail for
  // the earlier reason.
  zp_test_dma_reset();
  // Depth 32 * 20 gives 20 blocks, enough to put a failure either before or after the 16-slot ring
  // wraps.
  auto& cout = ts.make<QUint8CroutonTensor>({1, 8, 8, 32 * 20});
  auto& cx = ts.make<QUint8CroutonTensor>({1, 8, 8, 32 * 20});
  // The failure comes early, while the ring is still in its first pass; the op must report it even
  // though more blocks follow.
  zp_test_dma_fail_after(3);
  EXPECT_NE(select_scalar_crt_impl(cout, cx, cx, pred(1, 0, 1.0f)), 0);
  zp_test_dma_reset();
  // Now the failure falls near the end, past the first 16 descriptors, so checking only the first
  // pass through the ring would miss it.
  zp_test_dma_fail_after(18);
  Tensor const* rest[] = {&cx};
  EXPECT_NE(select_scalar_n_crt_impl(cout, pred16(1, 0, 1.0f), cx, Vector<QUint8CroutonTensor const*>(rest, 1)), 0);
  zp_test_dma_reset();
  EXPECT_EQ(select_scalar_crt_impl(cout, cx, cx, pred(1, 0, 1.0f)), 0) << "the engine reset, the copy goes through";
  EXPECT_TRUE(blocks_equal(cout, cx));
}

TEST_F(SelectScalarBodies, MobileBertSelectCopiesDifferingBlocks) {
  // 16 x 8 x 64 makes four blocks, two along the height times two along the depth.
  auto& out = ts.make<QUint8CroutonTensor>({1, 16, 8, 64});
  auto& x = ts.make<QUint8CroutonTensor>({1, 16, 8, 64});
  auto& y = ts.make<QUint8CroutonTensor>({1, 16, 8, 64});
  fill_blocks(x, 31);
  fill_blocks(y, 32);
  // Block 2 of the output is block 2 of x already.
  *out.blocktab_at(2) = *x.blocktab_at(2);
  // Value 1.0 * (2 - 1) takes x. Output block 2 already is the block of x, so the result must hold
  // whether or not that block is copied.
  ASSERT_EQ(mobilebert_select_scalar_crt_impl(out, x, y, pred(2, 1, 1.0f)), 0);
  EXPECT_TRUE(blocks_equal(out, x));
  // Value 2.0 takes y. The test compares with y only, as x has been partly overwritten through the
  // shared block.
  ASSERT_EQ(mobilebert_select_scalar_crt_impl(out, x, y, pred(2, 0, 1.0f)), 0);
  // Block 2 is shared with x, so x's block 2 now holds y's.
  EXPECT_TRUE(blocks_equal(out, y));
  EXPECT_TRUE(started().empty()) << "vector copies, no DMA";
}

// The condition differs from the selects: the input is copied when the predicate is exactly 0.0,
// and otherwise the output is filled.
TEST_F(SelectScalarBodies, ZeroIfCopiesAtZeroAndFillsOtherwise) {
  struct Case {
    uint8_t code;
    int32_t offset;
    float step;
    bool copy;
  };
  // 5 - 5 and 0 - 0 give zero and copy. The others fill: 1.0, NaN (NaN times 0 is still NaN),
  // -0.5, and 1e-30, which is tiny but not zero.
  const Case cases[] = {{5, 5, 1.0f, true}, {0, 0, 0.5f, true}, {6, 5, 1.0f, false},
                        {5, 5, kNaN, false}, {4, 5, 0.5f, false}, {1, 0, 1e-30f, false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.code) << " " << c.offset << " " << c.step);
    // Input and output have different offsets, 77 and 3, so the fill value below reveals which of
    // them the op uses.
    auto& in = ts.make<QUint8CroutonTensor>({1, 16, 16, 64}, 77, 0.1f);
    auto& out = ts.make<QUint8CroutonTensor>({1, 16, 16, 64}, 3, 0.1f);
    fill_blocks(in, 41);
    // Blocks 1-4 back to back in one buffer, the others apart.
    AlignedBytes run(4 * 2048);
    // Redirects table entries so that the output mixes adjacent and scattered blocks. A fill that
    // merges neighbouring blocks must merge just these four and must not run on into the others.
    // The buffer has to outlive the op call and the checks.
    for (unsigned i = 0; i < 4; ++i) *out.blocktab_at(1 + i) = run.data() + i * 2048;
    ASSERT_EQ(mobilebert_section_zero_if_crt_impl(out, in, pred(c.code, c.offset, c.step)), 0);
    if (c.copy) {
      EXPECT_TRUE(blocks_equal(out, in));
    } else {
      // The fill is the input's offset, 77, over whole blocks including padding, and not the
      // output's 3.
      for (unsigned b = 0; b < out.blocktab_len(); ++b) {
        auto const* p = static_cast<uint8_t const*>(*out.blocktab_at(b));
        for (unsigned i = 0; i < 2048; ++i) ASSERT_EQ(p[i], 77) << b << " " << i;
      }
    }
  }
}

TEST_F(SelectScalarBodies, OutputMaskKeepsTwoChannelsWhereTheMaskIsSet) {
  auto& out = ts.make<QUint8CroutonTensor_TCM>({1, 48, 8, 2});
  // The offset of 9 shows that masked positions receive the byte 0 and not the code that stands
  // for a real zero in this tensor.
  auto& values = ts.make<QUint8CroutonTensor_TCM>({1, 48, 8, 2}, 9, 0.5f);
  auto& mask = ts.make<QUint8CroutonTensor_TCM>({1, 48, 8, 1});
  fill_blocks(values, 51);
  fill_blocks(mask, 52);
  // Some positions get mask code 0 in channel 0 (the padding channels stay noise).
  for (unsigned h = 0; h < 48; ++h)
    for (unsigned w = 0; w < 8; ++w)
      if ((h * 8 + w) % 3 == 0) at(mask, 0, h, w, 0) = 0;
  ASSERT_EQ(mobilebert_output_mask(out, values, mask), 0);
  for (unsigned h = 0; h < 48; ++h)
    for (unsigned w = 0; w < 8; ++w) {
      // The pattern can itself produce a 0 in the mask, so the actual byte is consulted as well as
      // the positions cleared above.
      const bool set = (h * 8 + w) % 3 != 0 && at(mask, 0, h, w, 0) != 0;
      for (unsigned d = 0; d < 2; ++d)
        ASSERT_EQ(at(out, 0, h, w, d), set ? at(values, 0, h, w, d) : 0) << h << " " << w << " " << d;
      // Channels 2-31 of the position are 0.
      auto const* pos = &at(out, 0, h, w, 0);
      // The unused channels of values hold noise, so a plain 32-channel copy under the mask would
      // be caught here.
      for (unsigned d = 2; d < 32; ++d) ASSERT_EQ(pos[d], 0) << h << " " << w << " " << d;
    }
}

TEST_F(SelectScalarBodies, OutputMaskRefusesOtherShapesAndOffsets) {
  auto& out = ts.make<QUint8CroutonTensor_TCM>({1, 48, 8, 2});
  auto& values = ts.make<QUint8CroutonTensor_TCM>({1, 48, 8, 2});
  // Each tensor breaks one condition: a mask of depth 2, a mask with offset 3, and a height of 40
  // used first as the output and then as the values.
  auto& mask2 = ts.make<QUint8CroutonTensor_TCM>({1, 48, 8, 2});
  auto& mask_off = ts.make<QUint8CroutonTensor_TCM>({1, 48, 8, 1}, 3, 1.0f);
  auto& mask_ok = ts.make<QUint8CroutonTensor_TCM>({1, 48, 8, 1});
  auto& out_h = ts.make<QUint8CroutonTensor_TCM>({1, 40, 8, 2});
  zp_test::LogCapture log(0);
  EXPECT_EQ(mobilebert_output_mask(out, values, mask2), 255);
  EXPECT_EQ(mobilebert_output_mask(out, values, mask_off), 255);
  EXPECT_EQ(mobilebert_output_mask(out_h, values, mask_ok), 255);
  EXPECT_EQ(mobilebert_output_mask(out, out_h, mask_ok), 255);
  EXPECT_TRUE(log.messages().empty()) << "refused without a message";
  EXPECT_TRUE(blocks_untouched(out));
  EXPECT_TRUE(blocks_untouched(out_h));
}

// Rows of the slices: hand-counted bands, and each slice writes only its own.
TEST_F(SelectScalarBodies, RepackSplitsRowsAmongSlices) {
  using trisk::select_scalar::repack_rows;
  struct Band {
    // n is the slice count and i the slice index; first and count are the expected band of rows.
    unsigned n, i, first, count;
  };
  // 48 rows over 5 slices is 9 each with 3 left over, and the first three slices take one extra:
  // 10, 10, 10, 9, 9. A count of 0 acts like 1. With 50 slices the first 48 get one row and slice
  // 48 gets an empty band starting at 48. An index equal to the count gives an empty band at 0.
  const Band bands[] = {{1, 0, 0, 48},  {0, 0, 0, 48},   {5, 0, 0, 10},  {5, 1, 10, 10}, {5, 2, 20, 10},
                        {5, 3, 30, 9},  {5, 4, 39, 9},   {48, 47, 47, 1}, {50, 47, 47, 1}, {50, 48, 48, 0},
                        {7, 5, 35, 7},  {7, 6, 42, 6},   {5, 5, 0, 0}};
  for (auto const& b : bands) {
    const auto r = repack_rows(b.n, b.i);
    EXPECT_EQ(r.first, b.first) << b.n << " " << b.i;
    EXPECT_EQ(r.count, b.count) << b.n << " " << b.i;
  }
}

TEST_F(SelectScalarBodies, RepackOnFiveThreadsEqualsOneThread) {
  // The 384 columns are 48 rows of 8 laid end to end, the shape the repack folds them into.
  auto& in = ts.make<QUint8CroutonTensor>({1, 1, 384, 128});
  fill_blocks(in, 61);
  auto& one = ts.make<QUint8CroutonTensor>({1, 48, 8, 128});
  ASSERT_EQ(mobilebert_querypacked_embedding_repack(one, in, trisk::OsS(1)), 0);
  // Output row r, column c comes from input column 8r + c: row 5, column 3 reads column 43, and
  // the last one, row 47, column 7, reads column 383.
  for (unsigned r = 0; r < 48; ++r)
    for (unsigned c = 0; c < 8; ++c)
      for (unsigned d = 0; d < 128; ++d) ASSERT_EQ(at(one, 0, r, c, d), at(in, 0, 0, 8 * r + c, d)) << r << c << d;

  auto& five = ts.make<QUint8CroutonTensor>({1, 48, 8, 128});
  std::vector<std::thread> threads;
  // Starting at -1 means a slice that never stored its status fails the check below.
  GraphStatus st[5] = {-1, -1, -1, -1, -1};
  for (unsigned i = 0; i < 5; ++i)
    threads.emplace_back([&, i] { st[i] = mobilebert_querypacked_embedding_repack(five, in, trisk::OsS(5u | i << 16)); });
  // The statuses and the shared output may be read only after the threads are joined.
  for (auto& t : threads) t.join();
  for (auto s : st) EXPECT_EQ(s, 0);
  EXPECT_TRUE(blocks_equal(five, one)) << "the union of the slices is the single-thread result";

  // Alone, each slice writes exactly rows 10/10/10/9/9.
  const unsigned first[5] = {0, 10, 20, 30, 39}, count[5] = {10, 10, 10, 9, 9};
  // The slice argument packs the count in the low 16 bits and the index above them: 5u | i << 16
  // is slice i of 5. Each slice gets a fresh output, so rows written by another one cannot hide a
  // stray write.
  for (unsigned i = 0; i < 5; ++i) {
    auto& part = ts.make<QUint8CroutonTensor>({1, 48, 8, 128});
    ASSERT_EQ(mobilebert_querypacked_embedding_repack(part, in, trisk::OsS(5u | i << 16)), 0);
    for (unsigned r = 0; r < 48; ++r) {
      const bool mine = r >= first[i] && r < first[i] + count[i];
      // Steps through the depth one 32-channel block at a time; within such a block a row is 8
      // columns x 32 channels, 256 consecutive bytes.
      for (unsigned d = 0; d < 128; d += 32) {
        auto const* row = &at(part, 0, r, 0, d);
        bool canary = true;
        // The flag stays true only if none of the 256 bytes changed, so a single byte written
        // outside the slice's band is enough to fail.
        for (unsigned k = 0; k < 256; ++k) canary &= row[k] == kCanary;
        EXPECT_EQ(!canary, mine) << i << " " << r << " " << d;
      }
    }
  }
}

TEST_F(SelectScalarBodies, RepackRefusesOtherShapes) {
  auto& in = ts.make<QUint8CroutonTensor>({1, 1, 384, 128});
  // 376 columns are 8 short of the 384 required; below, the output depth of 96 disagrees with the
  // input's 128.
  auto& bad_in = ts.make<QUint8CroutonTensor>({1, 1, 376, 128});
  auto& out = ts.make<QUint8CroutonTensor>({1, 48, 8, 128});
  auto& bad_out = ts.make<QUint8CroutonTensor>({1, 48, 8, 96});
  EXPECT_EQ(mobilebert_querypacked_embedding_repack(out, bad_in, trisk::OsS(1)), 255);
  EXPECT_EQ(mobilebert_querypacked_embedding_repack(bad_out, in, trisk::OsS(1)), 255);
  EXPECT_TRUE(blocks_untouched(out));
  EXPECT_TRUE(blocks_untouched(bad_out));
}

TEST_F(SelectScalarBodies, NWaySelectPicksByTruncatedIndex) {
  std::vector<QUint8CroutonTensor*> data;
  for (unsigned k = 0; k < 4; ++k) {
    data.push_back(&ts.make<QUint8CroutonTensor>({1, 8, 24, 32}));
    fill_blocks(*data.back(), 70 + k);
  }
  Tensor const* rest[] = {data[1], data[2], data[3]};
  // The first data tensor is a separate argument, so index 0 means data[0] and index k above 0
  // means entry k - 1 of this vector.
  const Vector<QUint8CroutonTensor const*> more(rest, 3);
  struct Case {
    uint16_t code;
    int32_t offset;
    float step;
    int pick;  // -1: refused
  };
  // 27 x 0.1 is 2.7 and picks 2; 7 x 0.5 is 3.5 and picks 3. The negative value 0.75 * (1 - 3) =
  // -1.5 picks 0 instead of being refused. 39999 x 1e-4 stays below 4 and picks 3, while 40000 x
  // 1e-4 rounds to exactly 4.0 in float and is refused, as are NaN and 65535.
  const Case cases[] = {{27, 0, 0.1f, 2},   {0, 0, 1.0f, 0},    {3, 0, 1.0f, 3},   {4, 0, 1.0f, -1},
                        {1, 3, 0.75f, 0},   {65535, 0, 1.0f, -1}, {1, 0, kNaN, -1}, {7, 0, 0.5f, 3},
                        {39999, 0, 1e-4f, 3}, {40000, 0, 1e-4f, -1}};
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.offset << " " << c.step);
    zp_test_dma_reset();
    auto& out = ts.make<QUint8CroutonTensor>({1, 8, 24, 32});
    zp_test::LogCapture log(0);
    const GraphStatus s = select_scalar_n_crt_impl(out, pred16(c.code, c.offset, c.step), *data[0], more);
    // A refused index must leave no trace: the output keeps its canaries and no descriptor is
    // started.
    if (c.pick < 0) {
      EXPECT_NE(s, 0);
      EXPECT_TRUE(log.contains("::ERROR:SelectScalarN.crt: index"));
      EXPECT_TRUE(blocks_untouched(out));
      EXPECT_TRUE(started().empty());
      continue;
    }
    ASSERT_EQ(s, 0);
    EXPECT_TRUE(blocks_equal(out, *data[c.pick]));
    // Width 24 makes three blocks, with one descriptor for each.
    EXPECT_EQ(started().size(), 3u);
  }
}

// ---- registrations and one-op graphs through the exported interface ----

TEST(SelectScalarRegistry, SignaturesAndFlags) {
  // A signature lists the output's tag first and then the inputs: fB*3.qB is the output, x and y
  // as fB, then the qB predicate. The sets are compared whole, so an added registration fails the
  // test just like a missing one.
  const std::set<std::string> want = {
      "q::SelectScalar SelectScalar@Ff*3.qB",
      "q::SelectScalar SelectScalar@ff*3.qB",
      "q::SelectScalar SelectScalar@Fe*3.qB",
      "q::SelectScalar SelectScalar@fe*3.qB",
      "q::SelectScalar SelectScalar@fB*3.qB",
      "q::SelectScalar SelectScalar@FB*3.qB",
      "q::SelectScalar SelectScalar@fH*3.qB",
      "q::SelectScalar SelectScalar@FH*3.qB",
      "q::SelectScalar.crt SelectScalar.crt@ce*3.qB",
      "q::SelectScalar.crt SelectScalar.crt@Ce*3.qB",
      "q::SelectScalar.crt SelectScalar.crt@cB*3.qB",
      "q::SelectScalar.crt SelectScalar.crt@CB*3.qB",
      "q::SelectScalar.crt SelectScalar.crt@cH*3.qB",
      "q::SelectScalar.crt SelectScalar.crt@CH*3.qB",
      "q::MobileBertSelectScalar.crt MobileBertSelectScalar.crt@cB*3.qB",
      "q::MobileBertSelectScalar.crt MobileBertSelectScalar.crt@CB*3.qB",
      "q::MobileBertSectionZeroIf.crt MobileBertSectionZeroIf.crt@cB*2.qB",
      "q::MobileBertSectionZeroIf.crt MobileBertSectionZeroIf.crt@CB*2.qB",
      "q::MobileBertOutputMask MobileBertOutputMask@CB*3",
      "q::MobileBertQueryPackedEmbeddingRepack MobileBertQueryPackedEmbeddingRepack@cB*2",
      "q::MobileBertQueryPackedEmbeddingRepack MobileBertQueryPackedEmbeddingRepack@CB*2",
  };
  EXPECT_EQ(registered_in("elementwise/select_scalar.cpp"), want);
  // Here the predicate comes right after the output, and the two trailing cB stand for the first
  // data tensor and the variadic rest.
  EXPECT_EQ(registered_in("elementwise/select_scalar_n.cpp"),
            (std::set<std::string>{"q::SelectScalarN.crt SelectScalarN.crt@cB.qH.cB*2",
                                   "q::SelectScalarN.crt SelectScalarN.crt@CB.qH.CB*2"}));
  // The second argument is the number of inputs the op takes, without the output: 3 for the
  // selects, 2 for the zero-if and the mask, 1 for the repack.
  EXPECT_EQ(op_flags_of("SelectScalar@fB*3.qB", 3), 0x400004u);
  EXPECT_EQ(op_flags_of("SelectScalar.crt@cH*3.qB", 3), 0x400004u);
  EXPECT_EQ(op_flags_of("MobileBertSectionZeroIf.crt@cB*2.qB", 2), 0x400004u);
  EXPECT_EQ(op_flags_of("MobileBertOutputMask@CB*3", 2), 0x400004u);
  // The repack's flags differ from those of the other ops checked here: 0x400000 is not set.
  EXPECT_EQ(op_flags_of("MobileBertQueryPackedEmbeddingRepack@cB*2", 1), 0x4u);
}

// Describes an output: tag, shape and quantization only, with no elements.
OpTensor out_of(std::string tag, std::vector<uint32_t> dims, int32_t offset = 0, float step = 1.0f) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.offset = offset;
  t.step = step;
  return t;
}
// Describes a constant input filled with the byte pattern. Its size comes from the element count
// times the tag's element width, so 16-bit and float tags work unchanged.
OpTensor tensor(std::string tag, std::vector<uint32_t> dims, uint32_t seed, int32_t offset = 0, float step = 1.0f) {
  OpTensor t = out_of(tag, dims, offset, step);
  t.elements.resize(size_t{t.count()} * element_bytes(tag));
  for (size_t i = 0; i < t.elements.size(); ++i) t.elements[i] = pattern(seed, static_cast<uint32_t>(i));
  t.constant = true;
  return t;
}
// A constant one-element predicate, the graph counterpart of pred().
OpTensor qb(uint8_t code, int32_t offset, float step) { return OpTensor{"qB", {1, 1, 1, 1}, offset, step, {code}, true}; }

TEST(SelectScalarGraphs, SelectsRunThroughTheInterface) {
  OpRunner runner;
  const char* sigs[] = {"SelectScalar@fB*3.qB",        "SelectScalar@FB*3.qB",        "SelectScalar@ff*3.qB",
                        "SelectScalar@Ff*3.qB",        "SelectScalar@fe*3.qB",        "SelectScalar@Fe*3.qB",
                        "SelectScalar@fH*3.qB",        "SelectScalar@FH*3.qB",        "SelectScalar.crt@cB*3.qB",
                        "SelectScalar.crt@CB*3.qB",    "SelectScalar.crt@ce*3.qB",    "SelectScalar.crt@Ce*3.qB",
                        "SelectScalar.crt@cH*3.qB",    "SelectScalar.crt@CH*3.qB",
                        "MobileBertSelectScalar.crt@cB*3.qB", "MobileBertSelectScalar.crt@CB*3.qB"};
  for (std::string sig : sigs) {
    // The two characters after '@' are the tag shared by the output, x and y.
    const std::string tag = sig.substr(sig.find('@') + 1, 2);
    // 5, 9 and 40 are not multiples of the 8 x 8 x 32 block, so the crouton forms have to deal
    // with partly filled blocks.
    const std::vector<uint32_t> dims = {1, 5, 9, 40};
    const OpTensor x = tensor(tag, dims, 81), y = tensor(tag, dims, 82);
    for (bool take_x : {true, false}) {
      SCOPED_TRACE(sig + (take_x ? " x" : " y"));
      // With offset 5, code 6 gives 1.0 and selects x, while code 7 gives 2.0 and selects y.
      auto r = runner.run(sig, {x, y, qb(take_x ? 6 : 7, 5, 1.0f)}, out_of(tag, dims));
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.elements, take_x ? x.elements : y.elements);
    }
  }
}

TEST(SelectScalarGraphs, HelpersRunThroughTheInterface) {
  OpRunner runner;
  {
    const std::vector<uint32_t> dims = {1, 8, 16, 32};
    const OpTensor in = tensor("cB", dims, 91, 77, 0.5f);
    // Value 0.0 copies. The output has the same offset and step as the input, so the codes can be
    // compared directly.
    auto copy = runner.run("MobileBertSectionZeroIf.crt@cB*2.qB", {in, qb(0, 0, 1.0f)}, out_of("cB", dims, 77, 0.5f));
    ASSERT_EQ(copy.status, 0);
    EXPECT_EQ(copy.elements, in.elements);
    auto fill = runner.run("MobileBertSectionZeroIf.crt@cB*2.qB", {in, qb(1, 0, 1.0f)}, out_of("cB", dims, 77, 0.5f));
    ASSERT_EQ(fill.status, 0);
    EXPECT_EQ(fill.elements, std::vector<uint8_t>(in.elements.size(), 77));
    OpTensor in_v = tensor("CB", dims, 95, 12, 0.5f);
    // 0 - 1 times NaN is NaN, which is not equal to 0.0, so the VTCM form fills with the input's
    // offset, 12.
    auto fill_v = runner.run("MobileBertSectionZeroIf.crt@CB*2.qB", {in_v, qb(0, 1, kNaN)}, out_of("CB", dims, 12, 0.5f));
    ASSERT_EQ(fill_v.status, 0);
    EXPECT_EQ(fill_v.elements, std::vector<uint8_t>(in_v.elements.size(), 12)) << "NaN fills";
  }
  {
    OpTensor values = tensor("CB", {1, 48, 8, 2}, 92);
    OpTensor mask = tensor("CB", {1, 48, 8, 1}, 93);
    // Clears every fifth mask element; the expected result below still tests the bytes, because
    // the pattern may contain zeros of its own.
    for (size_t i = 0; i < mask.elements.size(); i += 5) mask.elements[i] = 0;
    auto r = runner.run("MobileBertOutputMask@CB*3", {values, mask}, out_of("CB", {1, 48, 8, 2}));
    ASSERT_EQ(r.status, 0);
    std::vector<uint8_t> want(values.elements.size());
    // Mask element p governs the two values at 2p and 2p + 1.
    for (size_t p = 0; p < mask.elements.size(); ++p)
      for (unsigned d = 0; d < 2; ++d) want[2 * p + d] = mask.elements[p] != 0 ? values.elements[2 * p + d] : 0;
    EXPECT_EQ(r.elements, want);
    auto bad = runner.run("MobileBertOutputMask@CB*3", {values, tensor("CB", {1, 48, 8, 1}, 93, 3)},
                          out_of("CB", {1, 48, 8, 2}));
    // Only the low byte of the graph status is compared with the op's 255.
    EXPECT_EQ(bad.status & 0xFF, 255);
  }
  {
    const OpTensor in = tensor("cB", {1, 1, 384, 128}, 94);
    // Element (0, r, c, d) in (b, h, w, d) order is input element (0, 0, 8r + c, d).
    for (std::string sig : {"MobileBertQueryPackedEmbeddingRepack@cB*2", "MobileBertQueryPackedEmbeddingRepack@CB*2"}) {
      OpTensor i = in;
      i.tag = sig.substr(sig.find('@') + 1, 2);
      auto r = runner.run(sig, {i}, out_of(i.tag, {1, 48, 8, 128}));
      ASSERT_EQ(r.status, 0) << sig;
      // Since 48 x 8 is 384, both shapes list their elements in the same order, and the repack
      // shows up as unchanged elements even though the blocks are laid out differently.
      EXPECT_EQ(r.elements, in.elements) << sig;
    }
  }
}

TEST(SelectScalarGraphs, NWayRunsThroughTheInterface) {
  OpRunner runner;
  // Set before the runs so that the data inputs after the first reach the op as a vector.
  runner.variadic = true;
  const std::vector<uint32_t> dims = {1, 8, 12, 40};
  std::vector<OpTensor> data;
  for (uint32_t k = 0; k < 4; ++k) data.push_back(tensor("cB", dims, 100 + k));
  // Puts the 16-bit index first and the four data tensors after it, the order the signature asks
  // for.
  const auto run = [&](uint16_t code, float step) {
    std::vector<OpTensor> in = {OpTensor{"qH", {1, 1, 1, 1}, 0, step, bytes_of(std::vector<uint16_t>{code}), true}};
    in.insert(in.end(), data.begin(), data.end());
    return runner.run("SelectScalarN.crt@cB.qH.cB*2", in, out_of("cB", dims));
  };
  auto r = run(27, 0.1f);
  ASSERT_EQ(r.load, 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, data[2].elements) << "2.7: the second tensor of the vector";
  {
    zp_test::LogCapture log(0);
    // With four data tensors the valid indices are 0 to 3, so 4 is the first one refused; the op
    // loads and fails only when it runs.
    auto far = run(4, 1.0f);
    EXPECT_EQ(far.status & 0xFF, 255) << "index past the inputs";
    EXPECT_TRUE(log.contains("variadic_op:471::ERROR:Fatal error in call_with_parms function"));
  }
  // A predicate without a data input does not make the op.
  zp_test::LogCapture log(0);
  auto lone = runner.run("SelectScalarN.crt@cB.qH.cB*2",
                         {OpTensor{"qH", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<uint16_t>{0}), true}},
                         out_of("cB", dims));
  // Unlike a bad index, a missing data input is rejected at load, before the op runs.
  EXPECT_NE(lone.load, 0);
  EXPECT_TRUE(log.contains("VariadicOp inputs/outputs mismatch"));
  // The VTCM form, two data inputs.
  std::vector<OpTensor> in = {OpTensor{"qH", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<uint16_t>{1}), true},
                              tensor("CB", dims, 110), tensor("CB", dims, 111)};
  auto v = runner.run("SelectScalarN.crt@CB.qH.CB*2", in, out_of("CB", dims));
  ASSERT_EQ(v.status, 0);
  // Index 1 is the second data tensor, which sits at in[2] because in[0] is the predicate.
  EXPECT_EQ(v.elements, in[2].elements);
}

}  // namespace
}  // namespace select_scalar_test
}  // namespace ops_int_test
