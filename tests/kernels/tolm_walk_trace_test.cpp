// The load walk of the stride-2 Tolm kernels, read off the unit's trace and
// compared with the walk written out here from the kernels' description: per
// output chunk, row block, column window and depth chunk, one activation load
// per phase entry (the phase tile's address OR the phase's start word, the
// phase's range word OR the distance to the phase tile one row block down
// when the phase's window crosses and the input has rows below) followed by
// the weight load of the phase's run, the runs of a chunk one after another
// (range + 1 bytes each) and the next output chunk's after the last chunk's.
// The records are the setters' with the odd-column range word given one
// channel fewer, so that the two range words differ. And the float16 add
// kernel's walk: two entries per position, their two blocks, the passes'
// bias blocks and record words, the output tile, the next chunk's weights.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/test_tolm.h"
#include "tests/kernels/tolm_fixture.h"
#include "tolm_kernels.h"
#include "tolm_params.h"

namespace tolm_walk_trace_test {
namespace {

using tolm_test::Block;
using tolm_test::TolmTensor;

enum class Cls { General, Row, Col };

struct Load {
  uint32_t act_start, act_range, wt_addr, wt_range;
  bool operator==(const Load& o) const {
    return act_start == o.act_start && act_range == o.act_range && wt_addr == o.wt_addr && wt_range == o.wt_range;
  }
};

std::string show(const Load& l) {
  char b[96];
  std::snprintf(b, sizeof b, "act %08x/%08x wt %08x/%u", l.act_start, l.act_range, l.wt_addr, l.wt_range);
  return b;
}

struct Case {
  Cls cls;
  uint32_t fh, fw, chunks, oh, ow, od;
  bool gen1;
  int32_t ox = -1;  // the setter's column argument; -1: the op's -((fw - 1) div 2)
};

void check_walk(const Case& c) {
  const std::string what = std::string(c.cls == Cls::General ? "stride2 " : c.cls == Cls::Row ? "1xN " : "Nx1 ") +
                           std::to_string(c.fh) + "x" + std::to_string(c.fw) + " chunks " + std::to_string(c.chunks) +
                           " out " + std::to_string(c.oh) + "x" + std::to_string(c.ow) + "x" + std::to_string(c.od) +
                           (c.gen1 ? " gen1" : "") + " ox " + std::to_string(c.ox);
  const uint32_t phases = c.cls == Cls::General ? 4 : 2;
  // The half-resolution phase regions as the space-to-depth kernels size them.
  const uint32_t ra = c.cls == Cls::Row ? 1 : (c.fh + 1) / 2, a = c.cls == Cls::Col ? 1 : (c.fw + 1) / 2;
  TolmTensor in(1, c.oh + ra - 1, c.ow + a, 32 * phases * c.chunks, 5);
  TolmTensor out(1, c.oh, c.ow, c.od, 7);
  out.padding_open();

  tolm_params p{};
  const uint32_t ox = c.ox >= 0 ? uint32_t(c.ox) : (0u - (c.fw - 1) / 2) & 7;
  set_tolm_params_stride2(&p, 0x700, c.fh, c.fw, 32 * c.chunks, ox, 0);
  p.in_range_b = (p.in_range_b & ~31u) | ((p.in_range_b & 31) - 1);

  const uint32_t ochunks = (c.od + 31) / 32;
  uint32_t chunk_bytes = 0;
  const uint32_t wt[4] = {p.wt_range_a, p.wt_range_b, p.wt_range_c, p.wt_range_d};
  // Phase entry e: its start word, range word, run and whether its window
  // crosses into the row block below (from the table of walks).
  std::vector<uint32_t> start, rng, run;
  std::vector<bool> cross;
  switch (c.cls) {
    case Cls::General:
      start = {p.in_start_a, p.in_start_b, p.in_start_c, p.in_start_d};
      rng = {p.in_range_a, p.in_range_b, p.in_range_a, p.in_range_b};
      run = {wt[0], wt[1], wt[2], wt[3]};
      cross = {(p.in_start_a & 0x700) != 0, (p.in_start_a & 0x700) != 0, (p.in_start_c & 0x700) != 0,
               (p.in_start_c & 0x700) != 0};
      break;
    case Cls::Row:
      start = {p.in_start_a, p.in_start_b};
      rng = {p.in_range_a, p.in_range_b};
      run = {wt[0], wt[1]};
      cross = {false, false};
      break;
    case Cls::Col:
      start = {p.in_start_a, p.in_start_c};
      rng = {p.in_range_a, p.in_range_a};
      run = {wt[0], wt[2]};
      cross = {(p.in_start_a & 0x700) != 0, (p.in_start_c & 0x700) != 0};
      break;
  }
  for (uint32_t r : run) chunk_bytes += r + 1;
  std::vector<uint8_t> weights(size_t(chunk_bytes) * c.chunks * ochunks + 4096, 0);
  std::vector<Block> bias(2 * ochunks + 2, Block{});
  const uint32_t conv[2] = {1, 0x55u << 16};

  const CroutonBatchDesc od = out.out_desc(), id = in.in_desc();
  const uint32_t col_bits = p.out_start & 0xE0;
  const uint32_t width = col_bits != 0 && c.cls != Cls::Col ? id.width : od.width;
  const uint32_t windows = (width + 7) / 8, orows = (c.oh + 7) / 8, irows = (id.height + 7) / 8;
  const uint32_t w0 = uint32_t(reinterpret_cast<uintptr_t>(weights.data()));

  std::vector<Load> want;
  for (uint32_t oc = 0; oc < ochunks; ++oc)
    for (uint32_t rb = 0; rb < orows; ++rb)
      for (uint32_t t = 0; t < windows; ++t) {
        uint32_t w = w0 + oc * c.chunks * chunk_bytes;
        for (uint32_t k = 0; k < c.chunks; ++k)
          for (uint32_t e = 0; e < phases; ++e) {
            const uint32_t idx = rb * id.row_blocks + t * id.depth_blocks + phases * k + e;
            uint32_t range = rng[e] & 2047;
            if (cross[e] && rb + 1 < irows) range |= in.entry(idx + id.row_blocks) - in.entry(idx);
            want.push_back({in.entry(idx) | (start[e] & 2047), range, w, run[e]});
            w += run[e] + 1;
          }
      }

  zp_platform::tolm_reset();
  zp_platform::tolm_trace_enable(true);
  if (c.gen1) {
    auto k = c.cls == Cls::General ? tolm_convbbb_stride2 : c.cls == Cls::Row ? tolm_convbbb1xN_stride2
                                                                              : tolm_convbbbNx1_stride2;
    k(&od, &id, weights.data(), bias.data(), &p);
  } else {
    auto k = c.cls == Cls::General ? tolm_v73_convbbb_stride2 : c.cls == Cls::Row ? tolm_v73_convbbb1xN_stride2
                                                                                  : tolm_v73_convbbbNx1_stride2;
    k(&od, &id, weights.data(), bias.data(), &p, conv);
  }
  zp_platform::tolm_trace_enable(false);
  std::vector<Load> got;
  const auto& tr = zp_platform::tolm_trace();
  for (size_t i = 0; i < tr.size(); ++i) {
    if (tr[i].op != zp_platform::TolmOp::ActLoad) continue;
    ASSERT_LT(i + 1, tr.size()) << what;
    ASSERT_EQ(tr[i + 1].op, zp_platform::TolmOp::WtLoad) << what << ": an activation load without its weights";
    got.push_back({tr[i].a, tr[i].b, tr[i + 1].a, tr[i + 1].b});
  }
  // Stores: the first generation splits a shifted output between two tiles
  // (after-retain, before), except Nx1, which uses the after form only; the
  // second generation stores one tile a window, none for the first window
  // of a shifted row (and Nx1 never shifts its windows), one more at the end.
  uint32_t stores = 0, split_forms = 0;
  for (const auto& e : tr) {
    if (e.op == zp_platform::TolmOp::AccStore || e.op == zp_platform::TolmOp::CvtStore) ++stores;
    if (e.op == zp_platform::TolmOp::AccStore && (e.form & (TOLM_ST_BEFORE | TOLM_ST_RETAIN)) != 0) ++split_forms;
  }
  if (c.cls == Cls::Col || col_bits == 0) {
    EXPECT_EQ(split_forms, 0u) << what;
  } else if (c.gen1) {
    EXPECT_GT(split_forms, 0u) << what;
  }
  if (!c.gen1 && (c.cls == Cls::Col || col_bits == 0)) {
    EXPECT_EQ(stores, ochunks * orows * windows) << what;
  }
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_TRUE(got[i] == want[i]) << what << " load " << i << ": got " << show(got[i]) << ", want " << show(want[i]);
}

TEST(TolmStride2Walk, PhaseLoadsTakeTheirStartRangeAndRun) {
  zp_platform::tolm_reset();
  const Case cases[] = {
      // An odd filter: even-row phases cross (two rows), odd-row ones do not;
      // the store's column shift makes the windows follow the input width.
      {Cls::General, 3, 3, 2, 12, 12, 64, false},
      {Cls::General, 3, 3, 1, 9, 20, 32, true},
      // Even filter heights: both row parities cross.
      {Cls::General, 4, 2, 1, 12, 9, 64, false},
      {Cls::General, 5, 4, 2, 10, 7, 32, true},
      {Cls::Row, 1, 3, 2, 10, 17, 64, false},
      {Cls::Row, 1, 4, 1, 9, 9, 32, true},
      {Cls::Col, 3, 1, 2, 12, 10, 64, false},
      {Cls::Col, 4, 1, 1, 11, 9, 32, true},
      // A shifted output: Nx1 windows still follow the output width (whole
      // tiles, so that the input's one more column would add a window).
      {Cls::Col, 3, 1, 1, 12, 16, 32, true, 3},
      {Cls::Col, 4, 1, 2, 9, 8, 64, false, 5},
      {Cls::Col, 2, 1, 1, 10, 10, 32, false, 1},
      {Cls::General, 2, 2, 1, 9, 10, 32, true, 6},
  };
  for (const Case& c : cases) check_walk(c);
  zp_platform::tolm_reset();
}

// The two-bank 16-bit stride-2 kernel converts with the built-in words 0x401
// and 0x120C when the pass count is 1, whatever the record's words are, and
// with the record's words otherwise; the 2x2 pair's second word marks the
// upper half (0x1000).
TEST(TolmConvertWords, BuiltInPairForOnePassRecordWordsOtherwise) {
  for (uint32_t n : {1u, 2u}) {
    TolmTensor in(2, 9, 8, 4 * 32, 5), out(2, 8, 7, 32, 7);
    out.padding_open();
    tolm_params p{};
    set_tolm_params_stride2(&p, 0x70b, 3, 3, 32, 2 * ((0u - 1) & 3), 0x80);
    std::vector<uint8_t> weights(size_t(p.wt_range_a + p.wt_range_b + p.wt_range_c + p.wt_range_d + 4) + 4096, 0);
    std::vector<Block> bias(4 * n + 2, Block{});
    std::vector<uint32_t> conv = {n};
    for (uint32_t i = 0; i < n; ++i) conv.insert(conv.end(), {0x455u + i, 0x266u + i});
    const CroutonBatchDesc od = out.out_desc(), id = in.in_desc();
    zp_platform::tolm_reset();
    zp_platform::tolm_trace_enable(true);
    tolm_v75_convhbh_stride2(&od, &id, weights.data(), bias.data(), &p, conv.data());
    zp_platform::tolm_trace_enable(false);
    std::vector<uint32_t> words;
    for (const auto& e : zp_platform::tolm_trace())
      if (e.op == zp_platform::TolmOp::Convert) words.push_back(e.a);
    ASSERT_FALSE(words.empty());
    ASSERT_EQ(words.size() % (2 * n), 0u) << "passes " << n;
    for (size_t i = 0; i < words.size(); ++i) {
      const uint32_t pass = uint32_t(i / 2 % n), hi = uint32_t(i % 2);
      const uint32_t want = n == 1 ? (hi ? 0x120Cu : 0x401u) : (hi ? (0x266u + pass) | 0x1000 : 0x455u + pass);
      ASSERT_EQ(words[i], want) << "passes " << n << " conversion " << i;
    }
    zp_platform::tolm_reset();
  }
}

// wt_range_a other than 127 (the 2-input blocks' range), so that the step
// to the next chunk's blocks (w + 128 + wt_range_a + 1) shows; three output
// chunks reuse the same input positions.
TEST(TolmAddWalk, EntriesBlocksPassesAndTheNextChunksWeights) {
  for (uint32_t wr : {127u, 383u, 2047u})
    for (uint32_t n : {1u, 3u}) {
      const std::string what = "wt_range_a " + std::to_string(wr) + " passes " + std::to_string(n);
      const uint32_t h = 11, w = 10, out_d = 96, ochunks = 3;
      TolmTensor in(2, h, w, 64, 5), out(2, h, w, out_d, 6);
      out.padding_open();
      tolm_params p{};
      set_tolm_params_conv1x1(&p, 0x70F, 64, 0, 0, 0x20);
      p.wt_range_a = wr;
      std::vector<uint8_t> weights(size_t(ochunks) * (128 + wr + 1) + 4096, 0);
      std::vector<Block> bias(size_t(ochunks) * n + 2, Block{});
      std::vector<uint32_t> conv = {n};
      for (uint32_t i = 0; i < n; ++i) conv.push_back(0x400u + i);
      const CroutonBatchDesc od = out.out_desc(), id = in.in_desc();
      zp_platform::tolm_reset();
      zp_platform::tolm_trace_enable(true);
      tolm_v73_add(&od, &id, weights.data(), bias.data(), &p, conv.data());
      zp_platform::tolm_trace_enable(false);
      // The walk from the kernel's steps, as (op, a, b) triples.
      struct Op {
        zp_platform::TolmOp op;
        uint32_t a, b;
      };
      std::vector<Op> want;
      const uint32_t w0 = uint32_t(reinterpret_cast<uintptr_t>(weights.data()));
      const uint32_t b0 = uint32_t(reinterpret_cast<uintptr_t>(bias.data()));
      uint32_t wc = w0;
      for (uint32_t oc = 0; oc < ochunks; ++oc) {
        for (uint32_t rb = 0; rb < (h + 7) / 8; ++rb)
          for (uint32_t col = 0; col < (w + 3) / 4; ++col) {
            const uint32_t at = rb * id.row_blocks + 2 * col;
            for (uint32_t c = 0; c < 2; ++c) {
              want.push_back({zp_platform::TolmOp::ActLoad, in.entry(at + c) | 0x78u, p.in_range_a & 2047});
              want.push_back({zp_platform::TolmOp::WtLoad, wc + 128 * c, wr});
            }
            for (uint32_t i = 1; i <= n; ++i) {
              want.push_back({zp_platform::TolmOp::BiasLoad, b0 + 256 * (n * oc + i - 1), 0});
              want.push_back({zp_platform::TolmOp::Convert, conv[i], 0});
            }
            const uint32_t tile = out.entry(rb * od.row_blocks + col * od.depth_blocks + oc);
            want.push_back({zp_platform::TolmOp::CvtStore, tile | (p.out_start & 2047), p.out_range});
          }
        wc += 128 + wr + 1;
      }
      // A later-generation kernel leaves the accumulators clear.
      ASSERT_FALSE(zp_platform::tolm_trace().empty());
      EXPECT_EQ(uint32_t(zp_platform::tolm_trace().back().op), uint32_t(zp_platform::TolmOp::Clear)) << what;
      std::vector<Op> got;
      for (const auto& e : zp_platform::tolm_trace())
        if (e.op != zp_platform::TolmOp::Clear) got.push_back({e.op, e.a, e.b});
      ASSERT_EQ(got.size(), want.size()) << what;
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(uint32_t(got[i].op), uint32_t(want[i].op)) << what << " op " << i;
        ASSERT_EQ(got[i].a, want[i].a) << what << " op " << i;
        // Bias loads and conversions: only the address and the record word.
        if (want[i].op != zp_platform::TolmOp::BiasLoad && want[i].op != zp_platform::TolmOp::Convert) {
          ASSERT_EQ(got[i].b, want[i].b) << what << " op " << i;
        }
      }
      zp_platform::tolm_reset();
    }
}

}  // namespace
}  // namespace tolm_walk_trace_test
