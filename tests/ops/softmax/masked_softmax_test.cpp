// Softmax masks and the masked softmax: translate, the run lists of process
// (empty, all valid, alternating, past 32 entries, odd heights, depths off the
// block), apply in its three forms, the VERSION folds, the round trip
// translate -> process -> masked softmax against the model and the float
// reference, the slice split stopping at row h, the reference's own cases,
// and the registrations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/common/crouton_grid.h"
#include "ops/softmax/masked_softmax.h"
#include "ops/common/op_util.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/softmax/softmax_model.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace masked_softmax_test {
namespace {

using trisk::SoftmaxWord;

// Concatenates the raw 2048-byte blocks in block table order, so byte i of the result lies in
// table entry i / 2048 at offset i % 2048. Padding rows and lanes are included, which lets callers
// check bytes that the element accessor does not reach.
template <class T>
std::vector<uint8_t> block_bytes(T const& t) {
  std::vector<uint8_t> v;
  for (unsigned i = 0; i < t.blocktab_len(); ++i) {
    auto const* p = static_cast<uint8_t const*>(t.blocktab_ptr()[i]);
    v.insert(v.end(), p, p + 2048);
  }
  return v;
}

// The copy through memcpy reads a 16-bit value at any byte offset without depending on the
// alignment or the type of the block. The offset is in bytes, not in elements.
uint16_t half_at(void* block, uint32_t off) {
  uint16_t v;
  std::memcpy(&v, static_cast<uint8_t*>(block) + off, 2);
  return v;
}

// The slice count sits in the low half and the slice index in the high half, as the shift binds
// tighter than the or. Slice 2 of 3 gives 3 | 0x20000 = 0x20003. Both values must stay below 65536
// to keep the halves apart.
trisk::OsS slice(uint32_t n, uint32_t i) { return trisk::OsS(n | i << 16); }

// ---- translate ----

TEST(MaskTranslate, CodesAtTheOffsetBecomeAllOnesOrZero) {
  Tensors ts;
  std::mt19937 rng(51);
  auto& in16 = ts.make<QUint16CroutonTensor>({1, 5, 6, 40}, 300);
  auto& in8 = ts.make<QUint8CroutonTensor>({1, 5, 6, 40}, 30);
  for (unsigned h = 0; h < 5; ++h)
    for (unsigned w = 0; w < 6; ++w)
      for (unsigned d = 0; d < 40; ++d) {
        // Half of the elements take exactly the offset. The others are drawn so that they can't
        // hit it: 0 to 298 against 300 in the 16-bit input, and 31 to 230 against 30 in the 8-bit
        // one. The 16-bit misses thus lie below the offset and the 8-bit ones above it.
        const bool zero = rng() % 2;
        at(in16, 0, h, w, d) = zero ? 300 : uint16_t(rng() % 299);
        at(in8, 0, h, w, d) = zero ? 30 : uint8_t(31 + rng() % 200);
      }
  for (bool zero_valid : {true, false}) {
    auto& o16 = ts.make<QUint16CroutonTensor>({1, 5, 6, 40});
    auto& o816 = ts.make<QUint16CroutonTensor>({1, 5, 6, 40});
    auto& o8 = ts.make<QUint8CroutonTensor>({1, 5, 6, 40});
    // The choice of which code counts as valid is a template argument, so the loop value can't be
    // passed on and both instantiations are spelled out. Each covers 16 to 16, 8 to 16 and 8 to 8
    // bits.
    if (zero_valid) {
      ASSERT_EQ((translate_mask_impl<QUint16CroutonTensor, QUint16CroutonTensor, true>(o16, in16)), 0);
      ASSERT_EQ((translate_mask_impl<QUint16CroutonTensor, QUint8CroutonTensor, true>(o816, in8)), 0);
      ASSERT_EQ((translate_mask_impl<QUint8CroutonTensor, QUint8CroutonTensor, true>(o8, in8)), 0);
    } else {
      ASSERT_EQ((translate_mask_impl<QUint16CroutonTensor, QUint16CroutonTensor, false>(o16, in16)), 0);
      ASSERT_EQ((translate_mask_impl<QUint16CroutonTensor, QUint8CroutonTensor, false>(o816, in8)), 0);
      ASSERT_EQ((translate_mask_impl<QUint8CroutonTensor, QUint8CroutonTensor, false>(o8, in8)), 0);
    }
    for (unsigned h = 0; h < 5; ++h)
      for (unsigned w = 0; w < 6; ++w)
        for (unsigned d = 0; d < 40; ++d) {
          // The outer comparison with zero_valid flips the rule: a code equal to the offset gives
          // ones when zero_valid is true, and a code that differs gives ones when it is false. The
          // conditional applies to the result of both comparisons.
          ASSERT_EQ(at(o16, 0, h, w, d), (at(in16, 0, h, w, d) == 300) == zero_valid ? 0xFFFF : 0);
          ASSERT_EQ(at(o816, 0, h, w, d), (at(in8, 0, h, w, d) == 30) == zero_valid ? 0xFFFF : 0);
          ASSERT_EQ(at(o8, 0, h, w, d), (at(in8, 0, h, w, d) == 30) == zero_valid ? 0xFF : 0);
        }
    // Rows past h keep what they held; the padding lanes of valid rows are written.
    auto const b = block_bytes(o16);
    for (size_t i = 0; i < b.size(); ++i) {
      // A block holds 8 rows of 256 bytes, so with 5 valid rows the bytes from 1280 on belong to
      // rows past h. The width of 6 and the depth of 40 also leave padding columns and lanes
      // inside valid rows, and these fall under the other branch.
      if (i % 2048 >= 256 * 5) {
        ASSERT_EQ(b[i], kCanary) << i;
      } else {
        ASSERT_TRUE(b[i] == 0 || b[i] == 0xFF) << i;
      }
    }
  }
}

// ---- process ----

struct Entry {
  // A run of depth blocks with both ends included: {2, 3} covers blocks 2 and 3, and {1, 1} is a
  // single block. A slot that holds no run reads as start 0xFFFF and end 0.
  uint16_t start, end;
  bool operator==(Entry const& o) const { return start == o.start && end == o.end; }
};

// List `which` (0 P, 1 F) of the tile holding row r of a 16-bit processed
// mask's column block at (b, h0, w0).
template <class T>
std::vector<Entry> list_of(T& processed, unsigned b, unsigned h, unsigned w, unsigned which) {
  // Collects the runs from all the depth blocks of the processed mask, because a list with more
  // than 32 runs goes on at the same offsets in the next block. The row is the plain row index,
  // and h % 8 finds its place in the block.
  const trisk::ops_int::CroutonGrid<T> g(processed);
  std::vector<Entry> v;
  for (unsigned kb = 0; kb < g.depth_blocks; ++kb) {
    void* blk = *g.entry_padded(b, h, w, 32 * kb);
    for (unsigned j = 0; j < 32; ++j) {
      // A row takes 256 bytes, made of one 128-byte vector per list, with 32 entries of 4 bytes
      // each. Row 3, list 1, entry 2 is at 768 + 128 + 8 = 904.
      const uint32_t off = 256 * (h % 8) + 128 * which + 4 * j;
      const Entry e{half_at(blk, off), half_at(blk, off + 2)};
      // Unused slots are skipped rather than ending the scan, so a run stored after a gap would
      // still show up in the result and make a comparison fail.
      if (e.start == 0xFFFF && e.end == 0) continue;
      v.push_back(e);
    }
  }
  return v;
}

// A translated 16-bit mask whose depth block i of every element in the
// given rows and columns takes the class cls[i] (0 Z, 1 P, 2 F).
void set_classes(QUint16CroutonTensor& m, std::vector<int> const& cls, uint32_t d) {
  // Fills batch 0 alone and takes the depth from d, so cls needs an entry for each started block
  // of 32 lanes. Lanes past d are not written.
  auto e = trisk::ops_int::dims_of(m);
  for (unsigned h = 0; h < e[1]; ++h)
    for (unsigned w = 0; w < e[2]; ++w)
      for (unsigned k = 0; k < d; ++k) {
        const int c = cls[k / 32];
        // The partly valid class clears every third lane and sets the others. Even a short last
        // block of 27 lanes therefore holds both values and can't be taken for fully valid or
        // fully masked.
        at(m, 0, h, w, k) = c == 0 ? 0 : c == 2 ? 0xFFFF : (k % 3 == 0 ? 0 : 0xFFFF);
      }
}

// Checks that neighbouring depth blocks of one class merge into a single run and that a change of
// class ends it. Classes 2, 0, 1, 1, 0, 2 give the P run {2, 3} and the F runs {0, 0} and {5, 5};
// fully masked blocks appear in neither list.
TEST(MaskProcess, RunListsOfTheClasses) {
  struct Case {
    std::vector<int> cls;
    std::vector<Entry> p, f;
  };
  const Case cases[] = {
      {{2, 2, 2}, {}, {{0, 2}}},
      {{0, 0, 0}, {}, {}},
      {{1, 2, 1, 2}, {{0, 0}, {2, 2}}, {{1, 1}, {3, 3}}},
      {{2, 0, 1, 1, 0, 2}, {{2, 3}}, {{0, 0}, {5, 5}}},
      {{0, 2}, {}, {{1, 1}}},
      {{1}, {{0, 0}}, {}},
  };
  for (auto const& c : cases) {
    for (uint32_t h : {3u, 8u}) {
      Tensors ts;
      // Six classes give a depth of 187, so the last block has 27 lanes that count and 5 that do
      // not.
      const uint32_t d = 32 * uint32_t(c.cls.size()) - 5;  // the last block's lanes past d do not count
      auto& m = ts.make<QUint16CroutonTensor>({1, h, 6, d});
      set_classes(m, c.cls, d);
      auto& p = ts.make<QUint16CroutonTensor>({1, h, 6, 32});
      ASSERT_EQ((process_mask_impl<QUint16CroutonTensor, QUint16CroutonTensor>(p, m)), 0);
      // The bound rounds an odd height up to a whole pair: 3 rows check lists for rows 0 to 3, and
      // 8 rows for rows 0 to 7. Columns 0 and 4 start the two column blocks; the second one has
      // just columns 4 and 5 inside the width of 6.
      for (unsigned r = 0; r < (h + 1) / 2 * 2; ++r)
        for (unsigned w : {0u, 4u}) {
          EXPECT_EQ(list_of(p, 0, r, w, 0), c.p) << "row " << r << " (odd h: both rows of the pair)";
          EXPECT_EQ(list_of(p, 0, r, w, 1), c.f) << "row " << r;
        }
    }
  }
}

// Alternating P and Z over 67 blocks gives the largest possible number of runs of one kind, (67 +
// 1) / 2 = 34. That is two more than the 32 entries of one depth block, so the output needs two.
TEST(MaskProcess, ListsPastThirtyTwoEntriesContinueAndShortOutputsAreRefused) {
  Tensors ts;
  std::vector<int> cls;
  for (int i = 0; i < 67; ++i) cls.push_back(i % 2 == 0 ? 1 : 0);  // 34 P runs
  const uint32_t d = 32 * 67;
  auto& m = ts.make<QUint16CroutonTensor>({1, 2, 4, d});
  set_classes(m, cls, d);
  auto& p = ts.make<QUint16CroutonTensor>({1, 2, 4, 64});
  ASSERT_EQ((process_mask_impl<QUint16CroutonTensor, QUint16CroutonTensor>(p, m)), 0);
  std::vector<Entry> want;
  for (uint16_t i = 0; i < 67; i += 2) want.push_back({i, i});
  EXPECT_EQ(list_of(p, 0, 0, 0, 0), want);
  // Row 1 is the second row of the tile whose P list was read in row 0. No block is fully valid
  // here, so its F list has to be empty, including the part in the second depth block.
  EXPECT_TRUE(list_of(p, 0, 1, 0, 1).empty());
  auto& shortp = ts.make<QUint16CroutonTensor>({1, 2, 4, 32});
  // The snapshot is taken before the refused call, so the last comparison proves that the size
  // check comes before the first write. A refusal in mid-way would leave a partly written list
  // behind.
  const auto before = block_bytes(shortp);
  zp_test::LogCapture log(0);
  EXPECT_EQ((process_mask_impl<QUint16CroutonTensor, QUint16CroutonTensor>(shortp, m)), 255);
  EXPECT_TRUE(log.contains("masked softmax: a processed mask of 1 depth blocks, 2 needed"));
  EXPECT_EQ(block_bytes(shortp), before);
}

TEST(MaskProcess, ByteMasksAndHighWideMasksUseTheirTiles) {
  Tensors ts;
  // 8-bit: a tile is one row of 8 columns; column 5 masked in block 1 only.
  auto& m8 = ts.make<QUint8CroutonTensor>({1, 3, 8, 64});
  // Rows 0 and 1 differ on purpose. If byte masks were grouped in pairs of rows like 16-bit ones,
  // the hole in row 1 would also turn block 1 of row 0 into a partly valid block, and the F run
  // {0, 1} of row 0 would break.
  for (unsigned h = 0; h < 3; ++h)
    for (unsigned w = 0; w < 8; ++w)
      for (unsigned k = 0; k < 64; ++k) at(m8, 0, h, w, k) = (h == 1 && w == 5 && k >= 32) ? 0 : 0xFF;
  auto& p8 = ts.make<QUint16CroutonTensor>({1, 3, 8, 32});
  ASSERT_EQ((process_mask_impl<QUint16CroutonTensor, QUint8CroutonTensor>(p8, m8)), 0);
  EXPECT_EQ(list_of(p8, 0, 0, 0, 1), (std::vector<Entry>{{0, 1}}));
  EXPECT_EQ(list_of(p8, 0, 1, 0, 1), (std::vector<Entry>{{0, 0}}));
  EXPECT_EQ(list_of(p8, 0, 1, 0, 0), (std::vector<Entry>{{1, 1}}));
  // H1 wide: tiles of 8 columns of a row; P in vectors 0 and 2, F in 1 and 3.
  auto& mw = ts.make<QUint16H1WideCroutonTensor>({1, 2, 20, 40});
  // One cleared lane, 33, in columns 8 to 15 makes depth block 1 partly valid for the middle tile,
  // while the tiles from columns 0 and 16 stay fully valid. Depth 40 leaves 8 counted lanes in
  // that block, and width 20 leaves the last tile half filled.
  for (unsigned h = 0; h < 2; ++h)
    for (unsigned w = 0; w < 20; ++w)
      for (unsigned k = 0; k < 40; ++k) at(mw, 0, h, w, k) = (w >= 8 && w < 16 && k == 33) ? 0 : 0xFFFF;
  auto& pw = ts.make<QUint16H1WideCroutonTensor>({1, 2, 20, 32});
  ASSERT_EQ((process_mask_impl<QUint16H1WideCroutonTensor, QUint16H1WideCroutonTensor>(pw, mw)), 0);
  const trisk::ops_int::CroutonGrid<QUint16H1WideCroutonTensor> g(pw);
  void* blk = *g.entry_padded(0, 1, 0, 0);
  // Reads the block directly instead of through list_of, since this layout keeps the tiles of a
  // row in successive vectors and not in successive rows. Each tile takes four vectors of 128
  // bytes, so tile 2 starts at vector 8, byte 1024.
  const auto entry = [&](unsigned vec, unsigned j) { return Entry{half_at(blk, 128 * vec + 4 * j), half_at(blk, 128 * vec + 4 * j + 2)}; };
  for (unsigned tile : {0u, 2u}) {
    const unsigned v0 = 4 * tile;
    EXPECT_EQ(entry(v0 + 1, 0), (Entry{0, 1})) << tile;
    EXPECT_EQ(entry(v0 + 3, 0), (Entry{0, 1})) << tile;
    // These tiles have no partly valid block, so the first P slot must hold the mark for an unused
    // entry.
    EXPECT_EQ(entry(v0, 0), (Entry{0xFFFF, 0})) << tile;
  }
  EXPECT_EQ(entry(4, 0), (Entry{1, 1})) << "columns 8 to 15: block 1 partly valid";
  EXPECT_EQ(entry(6, 0), (Entry{1, 1}));
  EXPECT_EQ(entry(5, 0), (Entry{0, 0}));
}

// ---- apply ----

TEST(SoftmaxApplyMask, TheThreeFormsZeroWhereTheMaskSays) {
  Tensors ts;
  std::mt19937 rng(52);
  auto& x16 = ts.make<QUint16CroutonTensor>({1, 5, 6, 40});
  auto& x8 = ts.make<QUint8CroutonTensor>({1, 5, 6, 40});
  auto& m16 = ts.make<QUint16CroutonTensor>({1, 5, 6, 40});
  auto& m8 = ts.make<QUint8CroutonTensor>({1, 5, 6, 40}, 7);
  for (unsigned h = 0; h < 5; ++h)
    for (unsigned w = 0; w < 6; ++w)
      for (unsigned d = 0; d < 40; ++d) {
        // Values start at 1, so a kept element is never 0 and can't be mistaken for one the mask
        // cleared.
        at(x16, 0, h, w, d) = uint16_t(1 + rng() % 60000);
        at(x8, 0, h, w, d) = uint8_t(1 + rng() % 250);
        at(m16, 0, h, w, d) = rng() % 2 ? 0 : 0xFFFF;
        // The byte mask mixes 0, its offset 7 and 200 to tell two rules apart. With 16-bit data a
        // 7 keeps the element, because the comparison is with 0; with 8-bit data a 7 clears it and
        // a 0 keeps it, because the comparison is with the offset.
        at(m8, 0, h, w, d) = rng() % 2 ? 0 : uint8_t(rng() % 2 ? 7 : 200);
      }
  auto& o1 = ts.make<QUint16CroutonTensor>({1, 5, 6, 40});
  auto& o2 = ts.make<QUint16CroutonTensor>({1, 5, 6, 40});
  auto& o3 = ts.make<QUint8CroutonTensor>({1, 5, 6, 40});
  ASSERT_EQ(softmax_apply_mask_impl(o1, x16, m16), 0);
  ASSERT_EQ(softmax_apply_mask_impl(o2, x16, m8), 0);
  ASSERT_EQ(softmax_apply_mask_impl(o3, x8, m8), 0);
  for (unsigned h = 0; h < 5; ++h)
    for (unsigned w = 0; w < 6; ++w)
      for (unsigned d = 0; d < 40; ++d) {
        ASSERT_EQ(at(o1, 0, h, w, d), at(m16, 0, h, w, d) != 0 ? at(x16, 0, h, w, d) : 0);
        ASSERT_EQ(at(o2, 0, h, w, d), at(m8, 0, h, w, d) != 0 ? at(x16, 0, h, w, d) : 0) << "8-bit masks against 0";
        // 8-bit: the mask's row 0, column 0 (output columns 0, 1 of each
        // vector) or 1 (columns 2, 3) decides, against the mask's offset.
        const uint8_t mm = at(m8, 0, 0, (w % 4) / 2, d);
        ASSERT_EQ(at(o3, 0, h, w, d), mm != 7 ? at(x8, 0, h, w, d) : 0) << h << "," << w << "," << d;
      }
}

// ---- folds ----

TEST(MaskedSoftmaxFold, VersionOneClampsWhereVersionZeroShifts) {
  // One input p with the multiplier and shift expected from version 0 (m0, s0) and from version 1
  // (m1, s1). A word stands for m / 2^s: p = 1 gives 32768 / 2^15.
  struct Case {
    float p;
    uint32_t m0;
    int32_t s0;
    uint32_t m1;
    int32_t s1;
  };
  const Case c16[] = {
      {1.0f, 32768, 15, 32768, 15},
      {0x1p16f, 0, 22, 32768, 0},      // s0 = -1: version 0 shifts 32768 left out of the word, version 1 clamps to 0
      {0x1.8p18f, 0, 22, 49152, 0},
      {0x1p-30f, 32768 >> 23, 22, 32768 >> 23, 22},
      {0x1p-40f, 0, 22, 0, 22},        // s0 = 55 clamps to 53: a shift of 31
      {0x1p-38f, 0, 22, 32768 >> 31, 22},
  };
  // Both versions agree while the shift lies in range and differ for large p. For 1.5 * 2^18 the
  // normalised form is 49152 with a shift of -3: version 0 moves it left by 25 bits, which leaves
  // 0 in 32 bits, and version 1 keeps 49152 with shift 0.
  for (auto const& c : c16) {
    const SoftmaxWord a = trisk::masked_fold16(c.p, 0), b = trisk::masked_fold16(c.p, 1);
    EXPECT_EQ(a.m, c.m0) << c.p;
    EXPECT_EQ(a.s, c.s0) << c.p;
    EXPECT_EQ(b.m, c.m1) << c.p;
    EXPECT_EQ(b.s, c.s1) << c.p;
  }
  // The byte multipliers are normalised to 128 and up, and the largest shift is 14. For 2^-20 the
  // shift would be 27, so 13 bits go off the multiplier and 128 >> 13 leaves 0. For 2^8 the shift
  // is -1, and version 0 moves 128 left by 15, which still fits the word.
  const Case c8[] = {
      {0x1p8f, 128u << 15, 14, 128, 0},
      {0x1p-40f, 0, 14, 0, 14},
      {0x1p-20f, 128 >> 13, 14, 128 >> 13, 14},
  };
  for (auto const& c : c8) {
    const SoftmaxWord a = trisk::masked_fold8(c.p, 0), b = trisk::masked_fold8(c.p, 1);
    EXPECT_EQ(a.m, c.m0) << c.p;
    EXPECT_EQ(a.s, c.s0) << c.p;
    EXPECT_EQ(b.m, c.m1) << c.p;
    EXPECT_EQ(b.s, c.s1) << c.p;
  }
  // The output fold does not trade multiplier bits for shift. 2^-40 is 2^15 / 2^55, and version 0
  // returns that 55 as it is while version 1 limits it to 31; 2^20 needs -5, which version 1
  // raises to 0.
  EXPECT_EQ(trisk::masked_fold_out(0x1p-40f, 0).s, 55);
  EXPECT_EQ(trisk::masked_fold_out(0x1p-40f, 1).s, 31);
  EXPECT_EQ(trisk::masked_fold_out(0x1p20f, 0).s, -5);
  EXPECT_EQ(trisk::masked_fold_out(0x1p20f, 1).s, 0);
}

// ---- the round trip ----

template <class T>
void fill_codes(T& t, std::mt19937& rng, uint32_t lo, uint32_t span) {
  // Draws codes from lo to lo + span - 1 in the order b, h, w, d, so the data depends on the
  // generator state and the extents. Padding is not written. The sum has to fit 16 bits, as the
  // cast would wrap it otherwise.
  auto e = trisk::ops_int::dims_of(t);
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned d = 0; d < e[3]; ++d) at(t, b, h, w, d) = uint16_t(lo + rng() % span);
}

// The raw mask: code 0 (its offset) marks a valid element; whole depth blocks
// of some rows masked or valid, the rest mixed.
template <class T>
void fill_mask(T& m, std::mt19937& rng) {
  // The kind follows (h + w) % 5, so neighbouring columns of one tile get different patterns and
  // the class of a tile comes from their mix. Kind 1 yields rows without a valid element, kind 2
  // starts with a valid block and alternates, and kinds 3 and 4 keep about two elements in three.
  auto e = trisk::ops_int::dims_of(m);
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        const unsigned kind = (h + w) % 5;
        for (unsigned d = 0; d < e[3]; ++d) {
          const bool valid = kind == 0 ? true : kind == 1 ? false : kind == 2 ? d / 32 % 2 == 0 : rng() % 3 != 0;
          at(m, b, h, w, d) = valid ? 0 : 9;
        }
      }
}

// Runs the three steps in their needed order: translate turns raw codes into all ones or zero,
// process groups those into runs, and the masked softmax reads both results. Each output is
// compared bit for bit with the integer model and, within a tolerance, with the float formula.
template <class T, int VERSION>
void round_trip(std::vector<uint32_t> dims, std::vector<uint32_t> slices) {
  Tensors ts;
  // Seeding from the extents and the version gives each call its own data and makes a failure
  // repeatable.
  std::mt19937 rng(dims[1] * 100 + dims[2] + VERSION);
  const float step_in = 0.0003f, step_out = 1.0f / 65536, beta = 1.4f;
  auto& x = ts.make<T>(dims, 0, step_in);
  fill_codes(x, rng, 20000, 9000);
  auto& raw = ts.make<T>(dims);
  fill_mask(raw, rng);
  auto& mask = ts.make<T>(dims);
  ASSERT_EQ((translate_mask_impl<T, T, true>(mask, raw)), 0);
  const uint32_t n = (dims[3] + 31) / 32;
  // Runs of one kind can't touch, so n depth blocks hold at most (n + 1) / 2 of them, and a depth
  // block stores 32. Depth 70 has 3 blocks and 2 runs, which takes 32 lanes; depth 2100 has 66
  // blocks and 33 runs, which takes 64.
  auto& processed = ts.make<T>({dims[0], dims[1], dims[2], 32 * std::max<uint32_t>(1, ((n + 1) / 2 + 31) / 32)});
  ASSERT_EQ((process_mask_impl<T, T>(processed, mask)), 0);
  TensorSclrDT<DType::Float32> beta_t(nullptr, beta);
  const bool wide = T::layout::block_rows == 1;
  // The factor 1.442695 turns the exponent from base e to base 2. The product is kept in float and
  // in this grouping, because the folded words depend on its exact rounding.
  const float p = beta * (step_in * 1.442695f);
  // The layout with one row per block folds as version 1 even when VERSION is 0, so the expected
  // words have to follow the layout first and the template argument second.
  const SoftmaxWord k = trisk::masked_fold16(p, wide ? 1 : VERSION), o = trisk::masked_fold_out(step_out, wide ? 1 : VERSION);
  const SoftmaxWords kw{k.m, k.s, o.m, o.s};
  std::vector<uint8_t> first;
  // Each slice count writes a fresh output, so a row that no slice covers can't be hidden by the
  // result of an earlier count. The slices run one after the other here and together have to fill
  // the whole output.
  for (uint32_t ns : slices) {
    auto& out = ts.make<T>(dims, 0, step_out);
    for (uint32_t i = 0; i < ns; ++i)
      ASSERT_EQ((maskedsoftmax_crouton_impl<T, T, T, VERSION>(out, x, mask, processed, beta_t, slice(ns, i))), 0);
    for (unsigned b = 0; b < dims[0]; ++b)
      for (unsigned h = 0; h < dims[1]; ++h)
        for (unsigned w = 0; w < dims[2]; ++w) {
          std::vector<uint32_t> xs(dims[3]);
          std::vector<bool> part(dims[3]);
          bool any = false;
          for (unsigned d = 0; d < dims[3]; ++d) {
            xs[d] = at(x, b, h, w, d);
            // The assignment to part[d] is evaluated first and its value is then merged into any.
            // A row where any stays false has no maximum and a sum of 0, so the checks below must
            // not divide by that sum.
            any |= part[d] = at(raw, b, h, w, d) == 0;
          }
          const auto want = model_row(xs, kw, true, part);
          // The float reference on valid elements, 0 elsewhere.
          uint32_t mx = 0;
          double s = 0;
          for (unsigned d = 0; d < dims[3]; ++d)
            if (part[d]) mx = std::max(mx, xs[d]);
          // The difference mx - xs[d] is unsigned. It is formed just for elements that take part,
          // where mx is the largest code; a masked element may lie above mx and would wrap to a
          // huge value.
          for (unsigned d = 0; d < dims[3]; ++d)
            if (part[d]) s += std::exp(-double(beta * step_in) * (mx - xs[d]));
          for (unsigned d = 0; d < dims[3]; ++d) {
            const uint32_t got = at(out, b, h, w, d);
            ASSERT_EQ(got, want[d]) << "slices " << ns << " at " << b << "," << h << "," << w << "," << d;
            // This test comes before the division, so rows without a valid element never reach the
            // sum of 0. Elsewhere the output step of 1 / 65536 turns codes into probabilities.
            if (!part[d] || !any) {
              ASSERT_EQ(got, 0u);
            } else {
              ASSERT_NEAR(got / 65536.0, std::exp(-double(beta * step_in) * (mx - xs[d])) / s, 2e-3);
            }
          }
        }
    // Rows past h in the last band are left alone.
    if (!wide) {
      const auto bytes = block_bytes(out);
      const trisk::ops_int::CroutonGrid<T> g(out);
      // Rows in the last band of 8: height 13 gives 13 - 8 = 5, so bytes from 1280 on must be
      // untouched. Height 16 gives 8, and then no offset in a block of 2048 bytes passes the
      // limit.
      const uint32_t last_rows = dims[1] - ((dims[1] + 7) / 8 - 1) * 8;
      for (size_t i = 0; i < bytes.size(); ++i) {
        // Dropping whole batches first leaves the block index inside its batch, and dividing by
        // the blocks of one row band gives the band. Just the last band of a batch can have rows
        // past h.
        const uint32_t band = uint32_t(i / 2048) % g.per_batch / g.row_blocks;
        if (band + 1 == g.max_dims[1] / 8 && i % 2048 >= 256 * last_rows) {
          ASSERT_EQ(bytes[i], kCanary) << i;
        }
      }
    }
  }
}

TEST(MaskedSoftmaxRoundTrip, TranslateProcessMaskedSoftmaxEqualsTheReferenceOnValidElements) {
  // The extents pick the edges: heights 13 and 5 end inside a band, depth 33 leaves one lane in
  // its last block, and depth 2100 needs a processed mask of two depth blocks. The 16 slices
  // outnumber the 6 rows of the wide case, and each must still return 0. A failed ASSERT ends just
  // its own round_trip call, so the later ones still run.
  round_trip<QUint16CroutonTensor, 0>({2, 13, 6, 70}, {1, 2, 3});
  round_trip<QUint16CroutonTensor, 1>({1, 5, 9, 33}, {1, 2, 3});
  round_trip<QUint16CroutonTensor_TCM, 0>({1, 16, 4, 100}, {1, 2});
  round_trip<QUint16CroutonTensor, 0>({1, 3, 5, 2100}, {1});
  round_trip<QUint16H1WideCroutonTensor, 0>({2, 3, 70, 45}, {1, 2, 3, 16});
  round_trip<QUint16H1WideCroutonTensor_TCM, 0>({1, 2, 20, 32}, {1});
}

// Depth 64 has 2 blocks and so at most one run of each kind, which fits one depth block. A
// processed mask with 2 is refused as well: the depth has to match exactly, not just suffice. The
// output must keep its bytes.
TEST(MaskedSoftmaxRefusals, ProcessedMasksOfOtherDepthAreRefused) {
  Tensors ts;
  auto& x = ts.make<QUint16CroutonTensor>({1, 8, 4, 64});
  auto& mask = ts.make<QUint16CroutonTensor>({1, 8, 4, 64});
  auto& processed = ts.make<QUint16CroutonTensor>({1, 8, 4, 64});
  auto& out = ts.make<QUint16CroutonTensor>({1, 8, 4, 64});
  TensorSclrDT<DType::Float32> beta(nullptr, 1.0f);
  const auto before = block_bytes(out);
  zp_test::LogCapture log(0);
  EXPECT_EQ((maskedsoftmax_crouton_impl<QUint16CroutonTensor, QUint16CroutonTensor, QUint16CroutonTensor, 0>(
                out, x, mask, processed, beta, slice(1, 0))),
            255);
  EXPECT_TRUE(log.contains("masked softmax: tables of 2, 2, 2 and 2 depth blocks for depth 64"));
  EXPECT_EQ(block_bytes(out), before);
}

// ---- the reference ----

TEST(MaskedSoftmaxReference, ZeroAndMinusZeroTakePartNaNAndOthersDoNot) {
  OpRunner runner;
  // NaN equals nothing, not even 0, so an element with a NaN mask stays out, while -0.0f compares
  // equal to 0 and takes part. The mask value 1e-30f shows that there is no tolerance around 0.
  const float nan = std::nanf("");
  struct Case {
    std::vector<float> x, mask;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, {0, 0, 0, 0}},
      {{1, 2, 3, 4}, {-0.0f, 1, nan, 0}},
      {{5, 6, 7}, {1, nan, -1}},  // nothing takes part: 0 everywhere
      {{0.5f, -3, 9}, {0, 0, 1e-30f}},
  };
  const float beta = 0.7f;
  for (std::string sig : {"MaskedSoftmax_ref@t*4", "MaskedSoftmax_Crouton_ref@t*4"}) {
    for (auto const& c : cases) {
      const uint32_t d = uint32_t(c.x.size());
      OpTensor in;
      in.tag = "ff";
      in.dims = {1, 1, 1, d};
      in.elements = bytes_of(c.x);
      OpTensor m = in;
      m.elements = bytes_of(c.mask);
      OpTensor b;
      b.tag = "nf";
      b.dims = {1, 1, 1, 1};
      b.constant = true;
      b.elements = bytes_of(std::vector<float>{beta});
      OpTensor out = in;
      // The copy of the input brings its tag and extents along. Its elements are dropped, because
      // the output is to be filled by the op.
      out.elements.clear();
      zp_test::LogCapture log(11);
      const auto r = runner.run(sig, {in, m, b}, out);
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_TRUE(log.contains("masked_softmax:106:reference maskedsoftmax (int maskedsoftmax_ref_impl(OutTtype &, "
                               "const InTtype &, const InTtype &, const Tensor &) [OutTtype = Tensor, InTtype = "
                               "Tensor])"));
      // The expected values are computed in float with the same steps: subtract the maximum,
      // multiply by beta, expf, sum in index order, then multiply by the reciprocal. The
      // comparison below is exact, so another order or a plain division could differ in the last
      // bit.
      std::vector<float> got(d);
      std::memcpy(got.data(), r.elements.data(), 4 * d);
      float mx = -INFINITY, s = 0;
      for (uint32_t i = 0; i < d; ++i)
        if (c.mask[i] == 0.0f) mx = std::max(mx, c.x[i]);
      for (uint32_t i = 0; i < d; ++i)
        if (c.mask[i] == 0.0f) s += expf(beta * (c.x[i] - mx));
      // When nothing takes part the sum is 0 and the reciprocal is infinite. It is not used then,
      // as the mask test picks 0 for each element.
      const float rcp = 1.0f / s;
      for (uint32_t i = 0; i < d; ++i)
        ASSERT_EQ(got[i], c.mask[i] == 0.0f ? rcp * expf(beta * (c.x[i] - mx)) : 0.0f) << sig << " " << i;
    }
  }
}

// ---- registrations ----

TEST(MaskedSoftmaxSignatures, TheRegisteredSignaturesAreTheDerivedOnes) {
  // The records are read below, so registration has to come first. The table then lists the
  // expected signatures, and the comparison goes both ways: an entry that is registered but not
  // listed fails, and so does one that is listed but not registered.
  trisk::register_builtin_ops();
  struct Want {
    std::string key;
    uint32_t code;
    bool flag;
    std::string package;
  };
  const std::string h1 = "Qu16_h1w32d32";
  std::vector<Want> want;
  // The prefix runs over both placements of the tensors, C for the TCM types and c for the others.
  // The wide tag is chosen apart, since there the case of its first letter changes instead of a
  // prefix being added.
  for (std::string c : {"C", "c"}) {
    const std::string H = c + "H", B = c + "B", W = c == "C" ? "W1H" : "w1H";
    for (std::string t : {"MaskTranslate_zero_valid", "MaskTranslate_zero_invalid"}) {
      want.push_back({t + "@" + H + "*2", 0x42, false, "core"});
      want.push_back({t + "@" + H + "." + B, 0x42, false, "core"});
      want.push_back({t + "@" + B + "*2", 0x42, false, "core"});
    }
    want.push_back({"MaskTranslate_zero_valid@" + W + "*2", 0x42, false, h1});
    want.push_back({"MaskProcess@" + H + "*2", 0x42, false, "core"});
    want.push_back({"MaskProcess@" + H + "." + B, 0x42, false, "core"});
    want.push_back({"MaskProcess@" + W + "*2", 0x42, false, h1});
    want.push_back({"Softmax.mask@" + H + "*3", 0x52, false, "core"});
    want.push_back({"Softmax.mask@" + H + "*2." + B, 0x52, false, "core"});
    want.push_back({"Softmax.mask@" + B + "*3", 0x52, false, "core"});
    want.push_back({"MaskedSoftmax_Crouton@" + H + "*4.t", 0x72, true, "core"});
    want.push_back({"MaskedSoftmax_Crouton^010@" + H + "*4.t", 0x72, false, "core"});
    want.push_back({"MaskedSoftmax_Crouton@" + W + "*4.t", 0x72, false, h1});
  }
  // The cache forms have one fixed mix of placements, so they stand outside the loop. In the
  // masked softmax the mask is cH, while the input, the processed mask and the cache are CH.
  want.push_back({"MaskProcess.cache@CH.fi.CH*2", 0x82, false, "core"});
  want.push_back({"MaskProcess.cache@W1H.fi.W1H*2", 0x82, false, h1});
  want.push_back({"MaskedSoftmax_Crouton.cache@CH*2.cH.CH.t.CH.t", 0x92, true, "core"});
  want.push_back({"MaskedSoftmax_Crouton.cache^010@CH*2.cH.CH.t.CH.t", 0x92, false, "core"});
  want.push_back({"MaskedSoftmax_Crouton.cache@W1H*2.w1H.W1H.t.W1H.t", 0x92, false, h1});
  for (std::string c : {"C", "c"}) {
    const std::string B = c + "B", F = c == "C" ? "Fi" : "fi", H = c + "H";
    const std::string tail = "@" + B + "." + F + "." + B + "*2." + H + ".t";
    want.push_back({"MaskedSoftmax_Crouton_Scratch" + tail, 0x92, true, "core"});
    want.push_back({"MaskedSoftmax_Crouton_Scratch^010" + tail, 0x92, false, "core"});
    want.push_back({"MaskedSoftmax_Crouton_fixed_Scratch" + tail, 0x92, false, "core"});
  }
  want.push_back({"MaskedSoftmax_ref@t*4", 0x62, false, "core"});
  want.push_back({"MaskedSoftmax_Crouton_ref@t*4", 0x62, false, "core"});
  std::set<std::string> seen;
  // Op files of other sources are passed over by path. The path is built with its stored length,
  // whereas a signature is read up to its terminating zero from its offset in the shared string.
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "softmax/masked_softmax.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      seen.insert(sig);
      bool found = false;
      for (auto const& w : want)
        if (w.key == sig) {
          found = true;
          // The mask keeps the low 12 bits of the packed field, so the test does not depend on
          // what the bits above them hold.
          EXPECT_EQ(rec->impls[i].size_align_code & 0xFFF, w.code) << sig;
          EXPECT_EQ(rec->impls[i].flag != 0, w.flag) << sig;
          EXPECT_EQ(std::string(rec->impls[i].tag, rec->impls[i].tag_len), w.package) << sig;
        }
      EXPECT_TRUE(found) << "unexpected " << sig;
    }
  }
  // An entry found in the records but unlisted was reported above; this loop covers the other
  // direction, so an op that drops out of the registrations can't pass unnoticed.
  for (auto const& w : want) EXPECT_TRUE(seen.count(w.key)) << "missing " << w.key;
}

// ---- the cache forms ----

TEST(MaskProcessCache, TheFirstPartlyValidRunIsCopiedASecondOrAnOverflowClearsTheFlag) {
  using T = QUint16CroutonTensor_TCM;
  struct Case {
    std::vector<int> cls;  // classes of the depth blocks, every tile alike
    uint32_t cache_blocks;
    int32_t flag;
  };
  // The flag says whether the cache can stand in for the partly valid blocks. One P run that fits
  // leaves it at 1, and so does a mask without P blocks; a second run, or 3 blocks for a cache of
  // 2, sets it to 0.
  const Case cases[] = {
      {{2, 1, 1, 0, 2}, 2, 1},  // one P run of two blocks: copied
      {{1, 0, 1}, 4, 0},        // a second P run
      {{1, 1, 1}, 2, 0},        // a run longer than the cache
      {{2, 2}, 1, 1},           // nothing to copy
  };
  for (auto const& c : cases) {
    Tensors ts;
    const uint32_t d = 32 * uint32_t(c.cls.size());
    auto& m16 = ts.make<QUint16CroutonTensor>({1, 3, 4, d});
    set_classes(m16, c.cls, d);
    auto& m = ts.make<T>({1, 3, 4, d});
    // set_classes takes the other tensor type, so the mask is built there and its blocks are
    // copied one by one. This relies on both types having the same number of blocks in the same
    // order for equal extents.
    for (unsigned i = 0; i < m.blocktab_len(); ++i) std::memcpy(m.blocktab_ptr()[i], m16.blocktab_ptr()[i], 2048);
    auto& p = ts.make<T>({1, 3, 4, 32});
    auto& flag = ts.make<Int32Tensor>({1, 1, 1, 1});
    auto& cache = ts.make<T>({1, 3, 4, 32 * c.cache_blocks});
    const auto empty = block_bytes(cache);
    ASSERT_EQ((process_mask_impl<T, T, T>(p, flag, cache, m)), 0);
    EXPECT_EQ(at(flag, 0, 0, 0, 0), c.flag);
    // Tile 0 (rows 0, 1) is walked first: its run is in the cache when it fit.
    const auto got = block_bytes(cache);
    // Finds the first partly valid block, whose data belongs at the start of the cache. For
    // classes 2, 1, 1, 0, 2 it is 1, so cache blocks 0 and 1 match mask blocks 1 and 2. For 2, 2
    // it ends at the size of the list and nothing counts as copied.
    uint32_t first = 0;
    while (first < c.cls.size() && c.cls[first] != 1) ++first;
    for (uint32_t j = 0; j < c.cache_blocks; ++j) {
      // The two cases that clear the flag are those with three classes. Their first P block still
      // reaches the cache, since the walk copies before it meets the second run or the end of the
      // cache. Later cache blocks are not compared for them.
      const bool copied = first + j < c.cls.size() && c.cls[first + j] == 1 && (c.flag == 1 || c.cls.size() == 3);
      // The first 512 bytes are rows 0 and 1 over the 4 columns of the block, which is exactly
      // tile 0.
      for (uint32_t off = 0; off < 512; ++off) {
        const uint8_t want = copied ? static_cast<uint8_t const*>(m.blocktab_ptr()[first + j])[off] : empty[2048 * j + off];
        if (c.flag == 1 || j == 0) {
          ASSERT_EQ(got[2048 * j + off], want) << "block " << j << " byte " << off;
        }
      }
    }
    EXPECT_EQ(list_of(p, 0, 0, 0, 0), list_of(p, 0, 2, 0, 0)) << "the lists as without the cache";
  }
}

TEST(MaskedSoftmaxCache, TheCacheFormsEqualThePlainForms) {
  using T = QUint16CroutonTensor_TCM;
  Tensors ts;
  std::mt19937 rng(53);
  const std::vector<uint32_t> dims = {2, 11, 6, 80};
  auto& x = ts.make<T>(dims, 0, 0.0004f);
  fill_codes(x, rng, 1000, 9000);
  auto& raw = ts.make<T>(dims);
  fill_mask(raw, rng);
  auto& mask = ts.make<T>(dims);
  ASSERT_EQ((translate_mask_impl<T, T, true>(mask, raw)), 0);
  // The cached form takes the full mask in the other placement, so the same blocks are copied
  // over. The plain form reads the original, and both see identical bits.
  auto& mask_ddr = ts.make<QUint16CroutonTensor>(dims);
  for (unsigned i = 0; i < mask.blocktab_len(); ++i) std::memcpy(mask_ddr.blocktab_ptr()[i], mask.blocktab_ptr()[i], 2048);
  auto& processed = ts.make<T>({2, 11, 6, 32});
  auto& flag = ts.make<Int32Tensor>({1, 1, 1, 1});
  // Depth 80 has 3 depth blocks and the cache holds 3, so no run can be too long for it. The flag
  // can then be cleared just by a second P run in a tile. Its value is not checked here: the
  // output has to be the same either way.
  auto& cache = ts.make<T>({2, 11, 6, 96});
  ASSERT_EQ((process_mask_impl<T, T, T>(processed, flag, cache, mask)), 0);
  TensorSclrDT<DType::Float32> beta(nullptr, 2.0f);
  for (int version : {0, 1}) {
    auto& plain = ts.make<T>(dims, 0, 1.0f / 65536);
    auto& cached = ts.make<T>(dims, 0, 1.0f / 65536);
    zp_test::LogCapture log(11);
    if (version == 0) {
      ASSERT_EQ((maskedsoftmax_crouton_impl<T, T, T, 0>(plain, x, mask, processed, beta, slice(1, 0))), 0);
      ASSERT_EQ((maskedsoftmax_crouton_impl<T, T, QUint16CroutonTensor, T, T, 0>(cached, x, mask_ddr, processed, flag,
                                                                                   cache, beta, slice(1, 0))),
                0);
    } else {
      ASSERT_EQ((maskedsoftmax_crouton_impl<T, T, T, 1>(plain, x, mask, processed, beta, slice(1, 0))), 0);
      ASSERT_EQ((maskedsoftmax_crouton_impl<T, T, QUint16CroutonTensor, T, T, 1>(cached, x, mask_ddr, processed, flag,
                                                                                   cache, beta, slice(1, 0))),
                0);
    }
    EXPECT_TRUE(log.contains("masked_softmax:152:FAST MaksedSoftmax approximation"));
    EXPECT_TRUE(log.contains("masked_softmax:310:FAST MaksedSoftmax approximation"));
    // Whole blocks are compared, padding included, so the two forms also have to agree on which
    // bytes they leave alone.
    EXPECT_EQ(block_bytes(plain), block_bytes(cached)) << version;
  }
}

// ---- in serialized graphs ----

// The elements of a typed crouton tensor in (b, h, w, d) order.
template <class T>
std::vector<uint8_t> elements_of(T& t) {
  // Gathers the elements inside the extents and drops padding, which is the form the graph runner
  // takes and returns. Each element adds its own size in bytes, one or two here, in memory order.
  // Anything stored in padding columns is lost on the way.
  auto e = trisk::ops_int::dims_of(t);
  std::vector<uint8_t> v;
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w)
        for (unsigned d = 0; d < e[3]; ++d) {
          const auto x = at(t, b, h, w, d);
          v.insert(v.end(), reinterpret_cast<uint8_t const*>(&x), reinterpret_cast<uint8_t const*>(&x) + sizeof x);
        }
  return v;
}

template <class T>
OpTensor constant_of(std::string tag, T& t, float step = 1.0f) {
  // The offset is read from the tensor, but the step comes from the argument and defaults to 1. A
  // caller whose op uses the scale has to pass the same step the tensor was made with, or the
  // graph would compute with other words than the direct call.
  OpTensor o;
  o.tag = tag;
  auto e = trisk::ops_int::dims_of(t);
  o.dims = {e[0], e[1], e[2], e[3]};
  o.constant = true;
  o.step = step;
  o.offset = t.interface_offset();
  o.elements = elements_of(t);
  return o;
}

TEST(MaskGraphs, TranslateProcessApplyAndMaskedSoftmaxFromTheirSignatures) {
  OpRunner runner;
  std::mt19937 rng(61);
  const std::vector<uint32_t> dims = {2, 11, 7, 70};
  for (bool tcm : {false, true}) {
    const std::string H = tcm ? "CH" : "cH", B = tcm ? "CB" : "cB";
    Tensors ts;
    auto& raw = ts.make<QUint16CroutonTensor>(dims, 5);
    fill_mask(raw, rng);
    // fill_mask writes 0 for valid elements and 9 for masked ones. As the offset is 5 here, the
    // codes are swapped over: 0 becomes 5, which is valid, and 9 becomes 0, which is masked.
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned h = 0; h < 11; ++h)
        for (unsigned w = 0; w < 7; ++w)
          for (unsigned d = 0; d < 70; ++d) at(raw, b, h, w, d) = at(raw, b, h, w, d) == 0 ? 5 : 0;
    auto& mask = ts.make<QUint16CroutonTensor>(dims);
    ASSERT_EQ((translate_mask_impl<QUint16CroutonTensor, QUint16CroutonTensor, true>(mask, raw)), 0);
    auto& processed = ts.make<QUint16CroutonTensor>({2, 11, 7, 32});
    ASSERT_EQ((process_mask_impl<QUint16CroutonTensor, QUint16CroutonTensor>(processed, mask)), 0);
    auto& x = ts.make<QUint16CroutonTensor>(dims, 0, 0.0005f);
    fill_codes(x, rng, 3000, 8000);

    // Translate and process, each in its own graph.
    OpTensor out_mask;
    out_mask.tag = H;
    out_mask.dims = dims;
    auto r = runner.run("MaskTranslate_zero_valid@" + H + "*2", {constant_of(H, raw)}, out_mask);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, elements_of(mask));
    OpTensor out_proc = out_mask;
    out_proc.dims = {2, 11, 7, 32};
    r = runner.run("MaskProcess@" + H + "*2", {constant_of(H, mask)}, out_proc);
    ASSERT_EQ(r.status, 0);
    // Just the entries under the 7 real columns are compared. Lists are spread over whole vectors,
    // so the slots under the padding column are not covered by this check.
    EXPECT_EQ(r.elements, elements_of(processed));

    // The masked softmax and the apply op.
    OpTensor beta;
    beta.tag = "nf";
    beta.dims = {1, 1, 1, 1};
    beta.constant = true;
    beta.elements = bytes_of(std::vector<float>{1.2f});
    OpTensor out = out_mask;
    out.step = 1.0f / 65536;
    auto& want = ts.make<QUint16CroutonTensor>(dims, 0, 1.0f / 65536);
    TensorSclrDT<DType::Float32> beta_t(nullptr, 1.2f);
    ASSERT_EQ((maskedsoftmax_crouton_impl<QUint16CroutonTensor, QUint16CroutonTensor, QUint16CroutonTensor, 0>(
                  want, x, mask, processed, beta_t, slice(1, 0))),
              0);
    // A processed mask as elements would lose the lists of the columns past
    // w; it goes from op to op in whole blocks.
    // Translate, process and the masked softmax in one graph.
    r = runner.run_chain({constant_of(H, x, 0.0005f), constant_of(H, raw), beta},
                         {{"MaskTranslate_zero_valid@" + H + "*2", {1}, out_mask},
                          {"MaskProcess@" + H + "*2", {-1}, out_proc},
                          {"MaskedSoftmax_Crouton@" + H + "*4.t", {0, -1, -2, 2}, out}});
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, elements_of(want));
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned h = 0; h < 11; ++h)
        for (unsigned w = 0; w < 7; ++w) {
          // The float formula is worked out from the raw mask and not from the translated one, so
          // a mistake shared by the direct calls and the graph would still be caught here.
          uint32_t mx = 0;
          double sum = 0;
          for (unsigned d = 0; d < 70; ++d)
            if (at(raw, b, h, w, d) == 5) mx = std::max<uint32_t>(mx, at(x, b, h, w, d));
          for (unsigned d = 0; d < 70; ++d)
            if (at(raw, b, h, w, d) == 5) sum += std::exp(-1.2 * 0.0005 * (mx - at(x, b, h, w, d)));
          for (unsigned d = 0; d < 70; ++d) {
            // The flat index follows the order b, h, w, d with two bytes per element. For (1, 2,
            // 3, 4) it is ((11 + 2) * 7 + 3) * 70 + 4 = 6584, so the value starts at byte 13168.
            uint16_t got;
            std::memcpy(&got, &r.elements[2 * ((((b * 11 + h) * 7) + w) * 70 + d)], 2);
            const double ref =
                at(raw, b, h, w, d) == 5 ? std::exp(-1.2 * 0.0005 * (mx - at(x, b, h, w, d))) / sum : 0.0;
            ASSERT_NEAR(got / 65536.0, ref, 2e-3) << b << "," << h << "," << w << "," << d;
          }
        }
    auto& applied = ts.make<QUint16CroutonTensor>(dims);
    ASSERT_EQ(softmax_apply_mask_impl(applied, x, mask), 0);
    r = runner.run("Softmax.mask@" + H + "*3", {constant_of(H, x), constant_of(H, mask)}, out_mask);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, elements_of(applied));
  }
}

TEST(MaskGraphs, CacheHighWideAndByteFormsFromTheirSignatures) {
  OpRunner runner;
  std::mt19937 rng(62);
  OpTensor beta;
  beta.tag = "nf";
  beta.dims = {1, 1, 1, 1};
  beta.constant = true;
  beta.elements = bytes_of(std::vector<float>{1.1f});
  TensorSclrDT<DType::Float32> beta_t(nullptr, 1.1f);
  {
    // 16-bit with the cache: process.cache then the cached masked softmax.
    using T = QUint16CroutonTensor_TCM;
    // Whole column blocks: the processed mask and the cache travel as elements.
    const std::vector<uint32_t> dims = {1, 10, 8, 80};
    Tensors ts;
    auto& mask = ts.make<T>(dims);
    fill_mask(mask, rng);
    // No translation runs in this block, so the mask is brought straight into the form that
    // process reads: valid 0 becomes 0xFFFF and masked 9 becomes 0.
    for (unsigned h = 0; h < 10; ++h)
      for (unsigned w = 0; w < 8; ++w)
        for (unsigned d = 0; d < 80; ++d) at(mask, 0, h, w, d) = at(mask, 0, h, w, d) == 0 ? 0xFFFF : 0;
    auto& x = ts.make<T>(dims, 0, 0.0005f);
    fill_codes(x, rng, 1000, 9000);
    auto& processed = ts.make<T>({1, 10, 8, 32});
    auto& flag = ts.make<Int32Tensor>({1, 1, 1, 1});
    auto& cache = ts.make<T>({1, 10, 8, 96});
    ASSERT_EQ((process_mask_impl<T, T, T>(processed, flag, cache, mask)), 0);
    auto& want = ts.make<T>(dims, 0, 1.0f / 65536);
    ASSERT_EQ((maskedsoftmax_crouton_impl<T, T, T, 0>(want, x, mask, processed, beta_t, slice(1, 0))), 0);
    OpTensor proc_out;
    proc_out.tag = "CH";
    proc_out.dims = {1, 10, 8, 32};
    OpTensor flag_out;
    flag_out.tag = "fi";
    flag_out.dims = {1, 1, 1, 1};
    OpTensor cache_out = proc_out;
    cache_out.dims = {1, 10, 8, 96};
    // The flag and the cache are further outputs after the processed mask, in the order of the
    // direct call. The comparison covers the processed mask; the next graph takes all three from
    // the direct call.
    auto r = runner.run_chain({constant_of("CH", mask)}, {{"MaskProcess.cache@CH.fi.CH*2", {0}, proc_out, {flag_out, cache_out}}});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, elements_of(processed));
    OpTensor out;
    out.tag = "CH";
    out.dims = dims;
    out.step = 1.0f / 65536;
    // The flag goes in as a float constant built on the shape and tag of beta, so the integer
    // value is converted first and not copied bit by bit.
    OpTensor flag_in = beta;
    flag_in.elements = bytes_of(std::vector<float>{float(at(flag, 0, 0, 0, 0))});
    for (std::string sig : {"MaskedSoftmax_Crouton.cache@CH*2.cH.CH.t.CH.t", "MaskedSoftmax_Crouton.cache^010@CH*2.cH.CH.t.CH.t"}) {
      r = runner.run(sig,
                     {constant_of("CH", x, 0.0005f), constant_of("cH", mask), constant_of("CH", processed), flag_in,
                      constant_of("CH", cache), beta},
                     out);
      ASSERT_EQ(r.status, 0) << sig;
      // The expected bytes come from a direct version 0 call, so they hold just for the form
      // without the ^010 mark. For the other form the test asks for a successful run.
      if (sig.find("^010") == std::string::npos) {
        const auto w = elements_of(want);
        ASSERT_EQ(r.elements.size(), w.size());
        for (size_t i = 0; i < w.size(); ++i) ASSERT_EQ(r.elements[i], w[i]) << sig << " byte " << i;
      }
    }
  }
  {
    // H1 wide: translate, process and the masked softmax in one graph.
    using W = QUint16H1WideCroutonTensor;
    const std::vector<uint32_t> dims = {2, 3, 40, 45};
    Tensors ts;
    auto& raw = ts.make<W>(dims, 4);
    fill_mask(raw, rng);
    // The same swap as for the offset of 5 above, now with 4: valid elements get the offset and
    // masked ones 0, so translation with zero valid gives ones exactly for the former.
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned h = 0; h < 3; ++h)
        for (unsigned w = 0; w < 40; ++w)
          for (unsigned d = 0; d < 45; ++d) at(raw, b, h, w, d) = at(raw, b, h, w, d) == 0 ? 4 : 0;
    auto& mask = ts.make<W>(dims);
    ASSERT_EQ((translate_mask_impl<W, W, true>(mask, raw)), 0);
    auto& processed = ts.make<W>({2, 3, 40, 32});
    ASSERT_EQ((process_mask_impl<W, W>(processed, mask)), 0);
    auto& x = ts.make<W>(dims, 0, 0.0005f);
    fill_codes(x, rng, 1000, 9000);
    auto& want = ts.make<W>(dims, 0, 1.0f / 65536);
    ASSERT_EQ((maskedsoftmax_crouton_impl<W, W, W, 0>(want, x, mask, processed, beta_t, slice(1, 0))), 0);
    for (std::string t : {"w1H", "W1H"}) {
      OpTensor m_out;
      m_out.tag = t;
      m_out.dims = dims;
      OpTensor p_out = m_out;
      p_out.dims = {2, 3, 40, 32};
      OpTensor out = m_out;
      out.step = 1.0f / 65536;
      const auto r = runner.run_chain({constant_of(t, x, 0.0005f), constant_of(t, raw), beta},
                                      {{"MaskTranslate_zero_valid@" + t + "*2", {1}, m_out},
                                       {"MaskProcess@" + t + "*2", {-1}, p_out},
                                       {"MaskedSoftmax_Crouton@" + t + "*4.t", {0, -1, -2, 2}, out}});
      ASSERT_EQ(r.load, 0) << t;
      ASSERT_EQ(r.status, 0) << t;
      EXPECT_EQ(r.elements, elements_of(want)) << t;
    }
  }
  {
    // 8-bit: translate from an 8-bit mask, process into the 16-bit lists, the
    // 8-bit masked softmax with its work area, in one graph.
    using B = QUint8CroutonTensor;
    using H = QUint16CroutonTensor;
    const std::vector<uint32_t> dims = {1, 9, 10, 40};
    Tensors ts;
    auto& raw = ts.make<B>(dims, 2);
    // The pattern changes with row, column and depth block, so a third of the blocks are masked in
    // each column pattern. An element gets 9 when (h + w + d / 32) % 3 is 0 and otherwise the
    // offset 2, which makes it valid.
    for (unsigned h = 0; h < 9; ++h)
      for (unsigned w = 0; w < 10; ++w)
        for (unsigned d = 0; d < 40; ++d) at(raw, 0, h, w, d) = (h + w + d / 32) % 3 == 0 ? 9 : 2;
    auto& mask = ts.make<B>(dims);
    ASSERT_EQ((translate_mask_impl<B, B, true>(mask, raw)), 0);
    auto& processed = ts.make<H>({1, 9, 10, 32});
    ASSERT_EQ((process_mask_impl<H, B>(processed, mask)), 0);
    auto& x = ts.make<B>(dims, 0, 0.04f);
    for (unsigned h = 0; h < 9; ++h)
      for (unsigned w = 0; w < 10; ++w)
        for (unsigned d = 0; d < 40; ++d) at(x, 0, h, w, d) = uint8_t(rng());
    // The work area needs 128 integers per depth block. Depth 40 has 2 blocks, so 256 is the
    // smallest size that is accepted.
    auto& scratch = ts.make<Int32Tensor>({1, 1, 1, 256});
    auto& want = ts.make<B>(dims, 0, 1.0f / 256);
    ASSERT_EQ((maskedsoftmax_crouton_impl<B, Int32Tensor, B, H, 0>(want, scratch, x, mask, processed, beta_t,
                                                                    slice(1, 0))),
              0);
    for (std::string c : {"c", "C"}) {
      OpTensor m_out;
      m_out.tag = c + "B";
      m_out.dims = dims;
      OpTensor p_out;
      p_out.tag = c + "H";
      p_out.dims = {1, 9, 10, 32};
      OpTensor out = m_out;
      out.step = 1.0f / 256;
      OpTensor work;
      work.tag = c == "C" ? "Fi" : "fi";
      work.dims = {1, 1, 1, 256};
      // The work area is listed as a further output of the last op, and its tag has to follow the
      // placement, because it is part of the signature. Lists for byte masks are 16-bit tensors,
      // so the middle op changes the type from B to H.
      const auto r = runner.run_chain(
          {constant_of(c + "B", x, 0.04f), constant_of(c + "B", raw), beta},
          {{"MaskTranslate_zero_valid@" + c + "B*2", {1}, m_out},
           {"MaskProcess@" + c + "H." + c + "B", {-1}, p_out},
           {"MaskedSoftmax_Crouton_Scratch@" + c + "B." + work.tag + "." + c + "B*2." + c + "H.t", {0, -1, -2, 2}, out,
            {work}}});
      ASSERT_EQ(r.load, 0) << c;
      ASSERT_EQ(r.status, 0) << c;
      EXPECT_EQ(r.elements, elements_of(want)) << c;
    }
  }
}

TEST(MaskGraphs, TheOtherTranslateAndApplyFormsFromTheirSignatures) {
  OpRunner runner;
  std::mt19937 rng(63);
  const std::vector<uint32_t> dims = {2, 9, 11, 40};
  Tensors ts;
  auto& r16 = ts.make<QUint16CroutonTensor>(dims, 6);
  auto& r8 = ts.make<QUint8CroutonTensor>(dims, 6);
  auto& x16 = ts.make<QUint16CroutonTensor>(dims);
  auto& x8 = ts.make<QUint8CroutonTensor>(dims);
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned h = 0; h < 9; ++h)
      for (unsigned w = 0; w < 11; ++w)
        for (unsigned d = 0; d < 40; ++d) {
          at(r16, b, h, w, d) = rng() % 2 ? 6 : uint16_t(rng());
          // About half of the codes equal the offset 6, a quarter are 0 and the rest are random.
          // The zeros matter for the apply op on 16-bit data, which compares the mask with 0 and
          // not with its offset.
          at(r8, b, h, w, d) = rng() % 2 ? 6 : uint8_t(rng() % 2 ? 0 : rng());
          at(x16, b, h, w, d) = uint16_t(rng());
          at(x8, b, h, w, d) = uint8_t(rng());
        }
  for (std::string c : {"c", "C"}) {
    const std::string H = c + "H", B = c + "B";
    // Runs one signature on constants and compares with the result of the direct call. A failed
    // ASSERT returns from this lambda alone, so the signatures after it are still tried.
    auto one = [&](std::string const& sig, std::vector<OpTensor> in, std::string out_tag, std::vector<uint8_t> want) {
      OpTensor out;
      out.tag = out_tag;
      out.dims = dims;
      const auto r = runner.run(sig, in, out);
      ASSERT_EQ(r.status, 0) << sig;
      EXPECT_EQ(r.elements, want) << sig;
    };
    auto& t1 = ts.make<QUint16CroutonTensor>(dims);
    ASSERT_EQ((translate_mask_impl<QUint16CroutonTensor, QUint16CroutonTensor, false>(t1, r16)), 0);
    one("MaskTranslate_zero_invalid@" + H + "*2", {constant_of(H, r16)}, H, elements_of(t1));
    auto& t2 = ts.make<QUint16CroutonTensor>(dims);
    ASSERT_EQ((translate_mask_impl<QUint16CroutonTensor, QUint8CroutonTensor, true>(t2, r8)), 0);
    one("MaskTranslate_zero_valid@" + H + "." + B, {constant_of(B, r8)}, H, elements_of(t2));
    auto& t3 = ts.make<QUint16CroutonTensor>(dims);
    ASSERT_EQ((translate_mask_impl<QUint16CroutonTensor, QUint8CroutonTensor, false>(t3, r8)), 0);
    one("MaskTranslate_zero_invalid@" + H + "." + B, {constant_of(B, r8)}, H, elements_of(t3));
    auto& t4 = ts.make<QUint8CroutonTensor>(dims);
    ASSERT_EQ((translate_mask_impl<QUint8CroutonTensor, QUint8CroutonTensor, true>(t4, r8)), 0);
    one("MaskTranslate_zero_valid@" + B + "*2", {constant_of(B, r8)}, B, elements_of(t4));
    auto& t5 = ts.make<QUint8CroutonTensor>(dims);
    ASSERT_EQ((translate_mask_impl<QUint8CroutonTensor, QUint8CroutonTensor, false>(t5, r8)), 0);
    one("MaskTranslate_zero_invalid@" + B + "*2", {constant_of(B, r8)}, B, elements_of(t5));
    auto& a1 = ts.make<QUint16CroutonTensor>(dims);
    ASSERT_EQ(softmax_apply_mask_impl(a1, x16, r8), 0);
    one("Softmax.mask@" + H + "*2." + B, {constant_of(H, x16), constant_of(B, r8)}, H, elements_of(a1));
    auto& a2 = ts.make<QUint8CroutonTensor>(dims);
    ASSERT_EQ(softmax_apply_mask_impl(a2, x8, r8), 0);
    one("Softmax.mask@" + B + "*3", {constant_of(B, x8), constant_of(B, r8)}, B, elements_of(a2));
  }
}

// ---- random masks ----

// Seed and count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h). Random
// extents and masks whose depth blocks lean fully valid, fully masked or mixed:
// the lists equal runs grouped from the classes read element by element, and
// the masked softmax equals the model with those elements taking part.
TEST(MaskedSoftmaxFuzz, RandomMasksGiveTheGroupedRunsAndTheModelsCodes) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(8181, 25);
  std::mt19937 rng(plan.seed);
  using T = QUint16CroutonTensor;
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    // The ranges are 1 to 2, 1 to 17, 1 to 13 and 1 to 200, so they reach past two row bands,
    // three column blocks and six depth blocks. Braces evaluate from left to right, which keeps
    // the extents the same for a given seed.
    const std::vector<uint32_t> dims = {1 + rng() % 2, 1 + rng() % 17, 1 + rng() % 13, 1 + rng() % 200};
    SCOPED_TRACE(::testing::Message() << dims[0] << "x" << dims[1] << "x" << dims[2] << "x" << dims[3]);
    Tensors ts;
    const uint32_t n = (dims[3] + 31) / 32;
    auto& mask = ts.make<T>(dims);
    // One leaning per batch, per diagonal (h + w) % 8 and per depth block: 0 masked, 1 mixed, 2
    // valid. The largest index is (b * 8 + 7) * n + n - 1, which stays inside the vector.
    std::vector<int> lean(n * dims[0] * 8);
    for (auto& l : lean) l = int(rng() % 3);
    for (unsigned b = 0; b < dims[0]; ++b)
      for (unsigned h = 0; h < dims[1]; ++h)
        for (unsigned w = 0; w < dims[2]; ++w)
          for (unsigned d = 0; d < dims[3]; ++d) {
            const int l = lean[(b * 8 + (h + w) % 8) * n + d / 32];
            at(mask, b, h, w, d) = l == 0 ? 0 : l == 2 ? 0xFFFF : (rng() % 2 ? 0xFFFF : 0);
          }
    auto& processed = ts.make<T>({dims[0], dims[1], dims[2], 32 * std::max<uint32_t>(1, ((n + 1) / 2 + 31) / 32)});
    ASSERT_EQ((process_mask_impl<T, T>(processed, mask)), 0);
    for (unsigned b = 0; b < dims[0]; ++b)
      for (unsigned h0 = 0; h0 < dims[1]; h0 += 2)
        for (unsigned w0 = 0; w0 < dims[2]; w0 += 4) {
          std::vector<int> cls(n);
          for (unsigned i = 0; i < n; ++i) {
            // The class is read back from the elements of the tile and not taken from the leaning:
            // four columns and two rows can mix leanings, and a short mixed block may come out
            // uniform. The limits cut the tile at the real extents, so padding has no say.
            bool zero = true, ones = true;
            for (unsigned h = h0; h < std::min(h0 + 2, dims[1]); ++h)
              for (unsigned w = w0; w < std::min(w0 + 4, dims[2]); ++w)
                for (unsigned d = 32 * i; d < std::min(32 * i + 32, dims[3]); ++d) {
                  zero &= at(mask, b, h, w, d) == 0;
                  ones &= at(mask, b, h, w, d) == 0xFFFF;
                }
            cls[i] = zero ? 0 : ones ? 2 : 1;
          }
          std::vector<Entry> want[2];
          // Extends j while the class stays the same, then goes on behind the run. Classes 2, 2,
          // 0, 1 give the F run {0, 1} and the P run {3, 3}; runs of class 0 are stepped over
          // without an entry.
          for (unsigned i = 0; i < n;) {
            unsigned j = i;
            while (j + 1 < n && cls[j + 1] == cls[i]) ++j;
            if (cls[i] != 0) want[cls[i] == 1 ? 0 : 1].push_back({uint16_t(i), uint16_t(j)});
            i = j + 1;
          }
          // Both rows of the tile must carry the lists, even when the second lies past an odd
          // height. h0 is even, so h0 % 8 + 1 stays within the block.
          for (unsigned r = h0 % 8; r < h0 % 8 + 2; ++r)
            for (unsigned which = 0; which < 2; ++which)
              ASSERT_EQ(list_of(processed, b, h0 - h0 % 8 + r, w0, which), want[which]) << h0 << "," << w0;
        }
    auto& x = ts.make<T>(dims, 0, 0.0006f);
    fill_codes(x, rng, 0, 65536);
    auto& out = ts.make<T>(dims, 0, 1.0f / 65536);
    TensorSclrDT<DType::Float32> beta(nullptr, 0.05f);
    const uint32_t ns = 1 + rng() % 3;
    for (uint32_t i = 0; i < ns; ++i)
      ASSERT_EQ((maskedsoftmax_crouton_impl<T, T, T, 0>(out, x, mask, processed, beta, slice(ns, i))), 0);
    // The float expression is grouped as in round_trip, so that the words come out with the same
    // rounding as in the op.
    const SoftmaxWord k = trisk::masked_fold16(0.05f * (0.0006f * 1.442695f), 0), o = trisk::masked_fold_out(1.0f / 65536, 0);
    for (unsigned b = 0; b < dims[0]; ++b)
      for (unsigned h = 0; h < dims[1]; ++h)
        for (unsigned w = 0; w < dims[2]; ++w) {
          std::vector<uint32_t> xs(dims[3]);
          std::vector<bool> part(dims[3]);
          for (unsigned d = 0; d < dims[3]; ++d) {
            xs[d] = at(x, b, h, w, d);
            part[d] = at(mask, b, h, w, d) == 0xFFFF;
          }
          const auto want = model_row(xs, {k.m, k.s, o.m, o.s}, true, part);
          for (unsigned d = 0; d < dims[3]; ++d) ASSERT_EQ(uint32_t(at(out, b, h, w, d)), want[d]) << h << "," << w << "," << d;
        }
  }
}

// ---- the 8-bit forms ----

TEST(MaskedSoftmaxBytes, TheRoundTripEqualsTheModelAndTheReferenceOnValidElements) {
  using B = QUint8CroutonTensor;
  using H = QUint16CroutonTensor;
  for (std::vector<uint32_t> dims : {std::vector<uint32_t>{2, 13, 11, 70}, {1, 5, 8, 33}, {1, 3, 3, 2100}}) {
    // Forms 0 and 1 are the two versions driven by beta, and form 2 is the one that takes
    // ready-made integers. The form number also serves as the version in the calls for the first
    // two.
    for (int form = 0; form < 3; ++form) {
      Tensors ts;
      std::mt19937 rng(dims[3] + form);
      const float step_in = 0.04f, step_out = 1.0f / 256, beta = 0.9f;
      auto& x = ts.make<B>(dims, 0, step_in);
      auto& raw = ts.make<B>(dims, 3);
      auto e = trisk::ops_int::dims_of(x);
      for (unsigned b = 0; b < e[0]; ++b)
        for (unsigned h = 0; h < e[1]; ++h)
          for (unsigned w = 0; w < e[2]; ++w) {
            const unsigned kind = (h + 2 * w) % 4;
            for (unsigned d = 0; d < e[3]; ++d) {
              const bool valid = kind == 0 ? true : kind == 1 ? false : kind == 2 ? d / 32 % 2 == 1 : rng() % 3 == 0;
              at(raw, b, h, w, d) = valid ? 3 : 4;
              // Masked elements above the valid ones must not move the maximum.
              at(x, b, h, w, d) = valid ? uint8_t(rng() % 120) : uint8_t(250);
            }
          }
      auto& mask = ts.make<B>(dims);
      ASSERT_EQ((translate_mask_impl<B, B, true>(mask, raw)), 0);
      const uint32_t n = (dims[3] + 31) / 32;
      auto& processed = ts.make<H>({dims[0], dims[1], dims[2], 32 * std::max<uint32_t>(1, ((n + 1) / 2 + 31) / 32)});
      ASSERT_EQ((process_mask_impl<H, B>(processed, mask)), 0);
      // Sized to exactly 128 integers per depth block, so a use beyond the required work area
      // would run past the tensor.
      auto& scratch = ts.make<Int32Tensor>({1, 1, 1, 128 * n});
      auto& out = ts.make<B>(dims, 0, step_out);
      TensorSclrDT<DType::Float32> beta_t(nullptr, beta);
      auto& params = ts.make<Int32Tensor>({1, 1, 1, 3});
      // Multiplier, shift and output multiplier for the fixed form, in this order.
      at(params, 0, 0, 0, 0) = 140;
      at(params, 0, 0, 0, 1) = 12;
      at(params, 0, 0, 0, 2) = 4096;
      SoftmaxWords kw;
      const float p = beta * (step_in * 1.442695f);
      if (form == 2) {
        ASSERT_EQ((maskedsoftmax_crouton_fixed_impl<B, Int32Tensor, B, H>(out, scratch, x, mask, processed, params,
                                                                           slice(1, 0))),
                  0);
        // The output shift of 20 is not among the parameters, so the op has to supply it. 4096 /
        // 2^20 equals the output step of 1 / 256. 140 / 2^12 is about 0.034 while p is about
        // 0.052, so this form can't be held against the float formula for beta.
        kw = {140, 12, 4096, 20};
      } else {
        const SoftmaxWord k = trisk::masked_fold8(p, form), o = trisk::masked_fold_out(step_out, form);
        kw = {k.m, k.s, o.m, o.s};
        const GraphStatus r =
            form == 0 ? maskedsoftmax_crouton_impl<B, Int32Tensor, B, H, 0>(out, scratch, x, mask, processed, beta_t,
                                                                           slice(1, 0))
                      : maskedsoftmax_crouton_impl<B, Int32Tensor, B, H, 1>(out, scratch, x, mask, processed, beta_t,
                                                                           slice(1, 0));
        ASSERT_EQ(r, 0);
      }
      for (unsigned b = 0; b < e[0]; ++b)
        for (unsigned h = 0; h < e[1]; ++h)
          for (unsigned w = 0; w < e[2]; ++w) {
            std::vector<uint32_t> xs(e[3]);
            std::vector<bool> part(e[3]);
            for (unsigned d = 0; d < e[3]; ++d) {
              xs[d] = at(x, b, h, w, d);
              part[d] = at(raw, b, h, w, d) == 3;
            }
            const auto want = model_row(xs, kw, false, part);
            uint32_t mx = 0;
            double s = 0;
            for (unsigned d = 0; d < e[3]; ++d)
              if (part[d]) mx = std::max(mx, xs[d]);
            // p was scaled for base 2, and multiplying by 0.693147 brings it back to base e for
            // std::exp. As before, the unsigned difference is formed for valid elements alone.
            for (unsigned d = 0; d < e[3]; ++d)
              if (part[d]) s += std::exp(-double(p) * 0.6931471805599453 * (mx - xs[d]));
            for (unsigned d = 0; d < e[3]; ++d) {
              ASSERT_EQ(uint32_t(at(out, b, h, w, d)), want[d]) << "form " << form << " at " << h << "," << w << "," << d;
              if (!part[d]) {
                ASSERT_EQ(want[d], 0u);
              } else if (form < 2) {
                // The model's value can stand for the output here, because both were found equal
                // just above. The tolerance is 2 codes out of 256.
                ASSERT_NEAR(want[d], 256.0 * std::exp(-double(p) * 0.6931471805599453 * (mx - xs[d])) / s, 2.0);
              }
            }
          }
    }
  }
}

TEST(MaskedSoftmaxBytes, ShortScratchesAndProcessedMasksAreRefused) {
  using B = QUint8CroutonTensor;
  using H = QUint16CroutonTensor;
  Tensors ts;
  auto& x = ts.make<B>({1, 8, 8, 64});
  auto& mask = ts.make<B>({1, 8, 8, 64});
  auto& processed = ts.make<H>({1, 8, 8, 32});
  // Depth 64 has 2 depth blocks and needs 256 integers, or 1024 bytes. With 255 the area is one
  // integer short at 1020 bytes, which pins the limit exactly, and the refusal must come before
  // the output is touched.
  auto& small = ts.make<Int32Tensor>({1, 1, 1, 255});
  auto& out = ts.make<B>({1, 8, 8, 64});
  TensorSclrDT<DType::Float32> beta(nullptr, 1.0f);
  const auto before = block_bytes(out);
  zp_test::LogCapture log(0);
  EXPECT_EQ((maskedsoftmax_crouton_impl<B, Int32Tensor, B, H, 0>(out, small, x, mask, processed, beta, slice(1, 0))),
            255);
  EXPECT_TRUE(log.contains("masked softmax: a work area of 1020 bytes cannot hold depth 64"));
  EXPECT_EQ(block_bytes(out), before);
}

}  // namespace
}  // namespace masked_softmax_test
}  // namespace ops_int_test
