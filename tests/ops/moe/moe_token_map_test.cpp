// The MoE token map: the build op's rows (entries, drops, ignored indices,
// the refused shapes), its expert shares under 1 to 12 slices one after the
// other and on threads at once, the slice split against exact division, and
// the row, count and chunk ops; the ops from their signatures in a graph.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/moe/moe_token_map.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace moe_token_map_test {
namespace {

using trisk::OsS;
using zp_test::LogCapture;
// Differs from the -1 that the ops put in unused slots, so a word nobody wrote can be told from
// one that was cleared.
constexpr int32_t kPoison = 0x5A5A5A5A;

// Header word of a row: expert + 1 above a 16-bit count, all bits inverted. hdr(1, 3) is
// ~0x00020003. The inversion makes headers negative, while entries are not, and the filler -1
// reads as expert -1 with count 0. The count is not limited here, so callers keep it to 16 bits if
// they want a well-formed header.
int32_t hdr(uint32_t expert, uint32_t count) { return static_cast<int32_t>(~((expert + 1) << 16 | count)); }

// Words past the end of v take the fill, and values past the end of the tensor are dropped. An
// empty v gives an output of poison only.
Int32Tensor& words(Tensors& ts, std::vector<uint32_t> dims, std::vector<int32_t> const& v, int32_t fill = kPoison) {
  Int32Tensor& t = ts.make<Int32Tensor>(dims);
  auto* p = static_cast<int32_t*>(t.raw_data());
  const uint32_t n = t.total_storage_elements();
  for (uint32_t i = 0; i < n; ++i) p[i] = i < v.size() ? v[i] : fill;
  return t;
}
std::vector<int32_t> contents(Int32Tensor& t) {
  auto* p = static_cast<int32_t*>(t.raw_data());
  return std::vector<int32_t>(p, p + t.total_storage_elements());
}
PlainFloatTensor& scalar(Tensors& ts, float v) {
  PlainFloatTensor& t = ts.make<PlainFloatTensor>({1, 1, 1, 1});
  *static_cast<float*>(t.raw_data()) = v;
  return t;
}
// Reads the 256 bytes behind the storage, so it is only for tensors allocated with that guard area
// filled with kCanary.
bool canaries_intact(Tensor& t) {
  auto const* p = static_cast<uint8_t const*>(t.raw_data()) + t.total_storage_bytes();
  for (unsigned i = 0; i < 256; ++i)
    if (p[i] != kCanary) return false;
  return true;
}

// The map by the format's rules, computed plainly.
std::vector<int32_t> model_map(std::vector<int32_t> const& idx, uint32_t tokens, uint32_t top_k, uint32_t E,
                               uint32_t L) {
  // Every slot starts as -1, so slots that get no entry already hold the filler.
  std::vector<int32_t> m(size_t{E} * L, -1);
  std::vector<uint32_t> c(E, 0);
  for (uint32_t t = 0; t < tokens; ++t)
    for (uint32_t k = 0; k < top_k; ++k) {
      const int32_t e = idx[t * top_k + k];
      // The sign is tested before the cast, since -1 as unsigned would be a huge index. Slot 0
      // belongs to the header, which leaves L - 1 entries; later ones are dropped and not counted.
      // L must be at least 1, or the limit wraps.
      if (e < 0 || uint32_t(e) >= E || c[e] >= L - 1) continue;
      // Token in the low half, its rank among the token's choices above it: token 2 at rank 1
      // becomes 0x00010002. Entries follow token order, then rank.
      m[e * L + 1 + c[e]++] = int32_t((t & 0xFFFF) | k << 16);
    }
  // Headers come last because the counts are known only now. The limit of 65534 keeps 0xFFFF out
  // of the count field, where read_header takes it as a count of 0.
  for (uint32_t e = 0; e < E; ++e) m[e * L] = hdr(e, c[e] < 65534 ? c[e] : 65534);
  return m;
}

TEST(MoeSliceSplit, ExactAndTheTableAgreeBelowTwoToThe28) {
  std::mt19937 rng(5);
  for (uint32_t n = 2; n <= 10; ++n) {
    // Values on both sides of a step in the quotient, where a rounding error shows first: for n =
    // 10, 9 gives 0 while 10 and 11 give 1. The last two sit just under the 2^28 limit.
    for (uint32_t x : {0u, 1u, n - 1, n, n + 1, (1u << 28) - 1, (1u << 28) - n})
      EXPECT_EQ(trisk::moe::reciprocal_quotient(x, n), x / n) << x << "/" << n;
    for (int i = 0; i < 20000; ++i) {
      // The mask keeps x below 2^28, the range for which equality with x / n is claimed.
      const uint32_t x = rng() & ((1u << 28) - 1);
      ASSERT_EQ(trisk::moe::reciprocal_quotient(x, n), x / n) << x << "/" << n;
    }
  }
}

TEST(MoeSliceSplit, SharesCoverEveryUnitOnce) {
  // n = 3 over 4: [0,1), [1,2), [2,4).
  const trisk::moe::Share s0 = trisk::moe::slice_share(4, OsS(3)), s1 = trisk::moe::slice_share(4, OsS(3 | 1 << 16)),
                          s2 = trisk::moe::slice_share(4, OsS(3 | 2 << 16));
  EXPECT_EQ(s0.start, 0u);
  EXPECT_EQ(s0.end, 1u);
  EXPECT_EQ(s1.start, 1u);
  EXPECT_EQ(s1.end, 2u);
  EXPECT_EQ(s2.start, 2u);
  EXPECT_EQ(s2.end, 4u);
  // The unit counts go past 2^28, so the split must stay exact beyond the range tested for
  // reciprocal_quotient. A slice count of 0 must act as a single slice.
  for (uint32_t N : {0u, 1u, 2u, 7u, 10u, 11u, 1000u, (1u << 28) + 3, 0xFFFFFFFFu})
    for (uint32_t n : {0u, 1u, 2u, 3u, 9u, 10u, 11u, 12u, 0x3FFFu}) {
      uint64_t covered = 0, next = 0;
      // At most 12 indices are tried even for 0x3FFF slices. That is enough, since the first ten
      // must already cover all N units.
      for (uint32_t i = 0; i < (n > 12 ? 12 : n < 1 ? 1 : n); ++i) {
        const trisk::moe::Share s = trisk::moe::slice_share(N, OsS(n | i << 16));
        // An empty share need not start at the running end, so only shares with units in them are
        // held to it.
        if (s.empty()) {
          if (n > 1 && i >= 10) continue;
          continue;
        }
        // Starting exactly at the previous end excludes gaps and overlaps, and the sum checked
        // below then proves that nothing is missing at the tail.
        EXPECT_EQ(s.start, next) << N << " " << n << " " << i;
        EXPECT_LE(s.end, N);
        covered += s.size();
        next = s.end;
      }
      EXPECT_EQ(covered, N) << N << " over " << n;
    }
  // With 12 slices the work is divided among the first ten; a slice with index 10 or 11 must find
  // nothing to do.
  for (uint32_t i = 10; i < 12; ++i) EXPECT_TRUE(trisk::moe::slice_share(100, OsS(12 | i << 16)).empty());
}

TEST(MoeTokenMap, HeaderReadingAndWriting) {
  EXPECT_EQ(trisk::moe::make_header(0, 3), ~0x00010003);
  EXPECT_EQ(trisk::moe::make_header(5, 0), ~0x00060000);
  // 70000 does not fit the 16-bit field and is cut to 65534, which is 0xFFFE.
  EXPECT_EQ(trisk::moe::make_header(1, 70000), ~0x0002FFFE);
  struct {
    int32_t h;
    uint32_t count;
    int32_t expert;
  } cases[] = {{~0x00010003, 3, 0}, {~0x00060000, 0, 5}, {-1, 0, -1}, {~0x0000FFFF, 0, 0}, {~0x0003FFFE, 65534, 2},
               {INT32_MIN, 0, 0x7FFF}};
  // Normally the expert is the high half of the inverted word less one: ~0x0003FFFE is expert 2.
  // With 0xFFFF in the low half the count reads as 0 and the expert is the high half itself, so
  // ~0x0000FFFF is expert 0 and INT32_MIN, which is ~0x7FFFFFFF, is expert 0x7FFF.
  for (auto const& c : cases) {
    const trisk::moe::Header h = trisk::moe::read_header(c.h);
    EXPECT_EQ(h.count, c.count) << c.h;
    EXPECT_EQ(h.expert, c.expert) << c.h;
  }
}

TEST(MoeTokenMap, TwoExpertsAndTheDroppedEntry) {
  Tensors ts;
  // Tokens 0..2, top_k 2: [[1,0],[1,-1],[0,1]].
  Int32Tensor& idx = words(ts, {1, 1, 3, 2}, {1, 0, 1, -1, 0, 1});
  Int32Tensor& map = words(ts, {1, 1, 2, 4}, {});
  ASSERT_EQ(moe_build_token_map_all_flat(map, idx, OsS(1)), 0);
  // Expert 0 is chosen by token 0 at rank 1 and by token 2 at rank 0, giving 0x00010000 and 2,
  // then one filler. Expert 1 has three entries, which fill its row of four words with no filler.
  EXPECT_EQ(contents(map), (std::vector<int32_t>{~0x00010002, 0x00010000, 0x00000002, -1, ~0x00020003, 0x00000000,
                                                 0x00000001, 0x00010002}));
  EXPECT_TRUE(canaries_intact(map));
  // A fourth entry for expert 1 (L = 4) is dropped; indices -1 and >= E ignored;
  // an expert nobody chose holds its header alone.
  Int32Tensor& idx2 = words(ts, {1, 1, 4, 2}, {1, 7, 1, -1, 1, -5, 1, 2});
  Int32Tensor& map2 = words(ts, {1, 1, 3, 4}, {});
  ASSERT_EQ(moe_build_token_map_all_flat(map2, idx2, OsS(1)), 0);
  // Tokens 0, 1 and 2 fill expert 1's three slots, so token 3 is lost there and the header says 3,
  // not 4. The same token still reaches expert 2 at rank 1, as 0x00010003.
  EXPECT_EQ(contents(map2), (std::vector<int32_t>{hdr(0, 0), -1, -1, -1, hdr(1, 3), 0, 1, 2, hdr(2, 1), 0x00010003,
                                                  -1, -1}));
}

TEST(MoeTokenMap, ShapesOfTheIndicesAndTheRefusals) {
  LogCapture log;
  Tensors ts;
  // Rank 3: tokens = dims[2], top_k 1.
  Int32Tensor& r3 = ts.make<Int32Tensor>({1, 1, 3, 1});
  auto* p = static_cast<int32_t*>(r3.raw_data());
  p[0] = 0, p[1] = 1, p[2] = 0;
  Int32Tensor& m = words(ts, {1, 1, 2, 4}, {});
  ASSERT_EQ(moe_build_token_map_all_flat(m, r3, OsS(1)), 0);
  // The three tokens choose experts 0, 1 and 0, so expert 0 lists tokens 0 and 2 and expert 1
  // lists token 1.
  EXPECT_EQ(contents(m), (std::vector<int32_t>{hdr(0, 2), 0, 2, -1, hdr(1, 1), 1, -1, -1}));

  // L = 1 fails, E = 0 or L = 0 writes nothing.
  Int32Tensor& l1 = words(ts, {1, 1, 2, 1}, {});
  // A row of one word has room for the header only. That is an error and leaves the poison in
  // place, unlike the empty shapes below, which succeed.
  EXPECT_EQ(moe_build_token_map_all_flat(l1, r3, OsS(1)), 7);
  EXPECT_TRUE(log.contains("moe_token_map_all.cpp:117::ERROR:MoeBuildTokenMapAll: row_len=1 too small"));
  EXPECT_EQ(contents(l1), (std::vector<int32_t>{kPoison, kPoison}));
  for (std::vector<uint32_t> d : {std::vector<uint32_t>{1, 1, 0, 4}, std::vector<uint32_t>{1, 1, 3, 0}}) {
    Int32Tensor& z = words(ts, d, {});
    EXPECT_EQ(moe_build_token_map_all_flat(z, r3, OsS(1)), 0);
    EXPECT_TRUE(canaries_intact(z));
  }
  // No tokens: every header with count 0.
  Int32Tensor& none = ts.make<Int32Tensor>({1, 1, 0, 2});
  Int32Tensor& m0 = words(ts, {1, 1, 2, 3}, {});
  ASSERT_EQ(moe_build_token_map_all_flat(m0, none, OsS(1)), 0);
  EXPECT_EQ(contents(m0), (std::vector<int32_t>{hdr(0, 0), -1, -1, hdr(1, 0), -1, -1}));

  // Token indices past 16 bits and top_k past 15 bits would alias or turn
  // entries into headers: refused before anything is written.
  for (std::vector<uint32_t> d : {std::vector<uint32_t>{1, 1, 65537, 1}, std::vector<uint32_t>{1, 1, 1, 32768}}) {
    Int32Tensor& big = ts.make<Int32Tensor>(d);
    // Zeros name expert 0, which is valid, so the refusal can only come from the shape. With 65537
    // tokens, index 65536 would lose its top bit and look like token 0.
    std::memset(big.raw_data(), 0, big.total_storage_bytes());
    Int32Tensor& out = words(ts, {1, 1, 2, 4}, {});
    log.clear();
    EXPECT_EQ(moe_build_token_map_all_flat(out, big, OsS(1)), 7);
    EXPECT_TRUE(log.contains("beyond the entry fields"));
    EXPECT_EQ(contents(out), std::vector<int32_t>(8, kPoison));
  }
  // 65536 tokens are fine: token 65535 is the last index.
  Int32Tensor& most = ts.make<Int32Tensor>({1, 1, 65536, 1});
  // Bytes of 0xFF make every index -1, which is ignored, so the one entry comes from the last
  // token, set to expert 0 on the next statement.
  std::memset(most.raw_data(), 0xFF, most.total_storage_bytes());
  static_cast<int32_t*>(most.raw_data())[65535] = 0;
  Int32Tensor& mo = words(ts, {1, 1, 1, 3}, {});
  ASSERT_EQ(moe_build_token_map_all_flat(mo, most, OsS(1)), 0);
  EXPECT_EQ(contents(mo), (std::vector<int32_t>{hdr(0, 1), 0xFFFF, -1}));

  // An output without flat data: 142 and status 7, before anything is written.
  Int32Tensor& nodata = words(ts, {1, 1, 2, 4}, {});
  void* saved = nodata.raw_data();
  nodata.set_raw_data_despite_danger(nullptr);
  log.clear();
  EXPECT_EQ(moe_build_token_map_all_flat(nodata, r3, OsS(1)), 7);
  EXPECT_TRUE(log.contains("moe_token_map_all.cpp:142::ERROR:MoeBuildTokenMapAll: output must be flat-addressable\n"));
  // The pointer has to be back before contents() reads through it.
  nodata.set_raw_data_despite_danger(saved);
  EXPECT_EQ(contents(nodata), std::vector<int32_t>(8, kPoison));

  // Indices that are not flat 32-bit words: the rows are -1 first, then 162.
  QUint16CroutonTensor& cr = ts.make<QUint16CroutonTensor>({1, 1, 2, 32});
  Int32Tensor& mc = words(ts, {1, 1, 2, 3}, {});
  log.clear();
  EXPECT_EQ(moe_build_token_map_all_flat(mc, cr, OsS(1)), 7);
  EXPECT_TRUE(log.contains("moe_token_map_all.cpp:162::ERROR:MoeBuildTokenMapAll: topk_indices must be flat-addressable"));
  // The failed call leaves rows that read as expert -1 with count 0, so they hold no entries and
  // no poison.
  EXPECT_EQ(contents(mc), std::vector<int32_t>(6, -1));
}

TEST(MoeTokenMap, SlicesOwnTheirRowsAndTogetherMakeTheMap) {
  std::mt19937 rng(92);
  for (uint32_t E : {1u, 4u, 13u}) {
    const uint32_t tokens = 40, top_k = 3, L = 9;
    std::vector<int32_t> idx(tokens * top_k);
    // Draws from -1 to E, so indices just below and just above the valid range are mixed in. For E
    // = 1 about a third of the 120 choices name expert 0, far more than its eight slots, so drops
    // are covered too.
    for (auto& v : idx) v = int32_t(rng() % (E + 2)) - 1;
    // The expectation comes from the plain model and not from a run with one slice, so an error
    // shared by all slice counts still shows.
    const std::vector<int32_t> want = model_map(idx, tokens, top_k, E, L);
    for (uint32_t n : {1u, 2u, 3u, 10u, 12u}) {
      Tensors ts;
      Int32Tensor& in = words(ts, {1, 1, tokens, top_k}, idx);
      // One slice at a time: each writes only its rows.
      Int32Tensor& seq = words(ts, {1, 1, E, L}, {});
      for (uint32_t i = 0; i < n; ++i) {
        const std::vector<int32_t> before = contents(seq);
        ASSERT_EQ(moe_build_token_map_all_flat(seq, in, OsS(n | i << 16)), 0);
        const trisk::moe::Share s = trisk::moe::slice_share(E, OsS(n | i << 16));
        const std::vector<int32_t> after = contents(seq);
        for (uint32_t w = 0; w < E * L; ++w) {
          // Rows are L words long, so word 12 with L = 9 belongs to expert 1. Words outside the
          // slice's rows must equal the state before this very call.
          const uint32_t e = w / L;
          if (e >= s.start && e < s.end)
            EXPECT_EQ(after[w], want[w]);
          else
            EXPECT_EQ(after[w], before[w]) << "slice " << i << " of " << n << " wrote row " << e;
        }
      }
      EXPECT_EQ(contents(seq), want) << n;
      // All slices at once on their own threads.
      Int32Tensor& par = words(ts, {1, 1, E, L}, {});
      // The threads share one output without locks, which works only because no slice writes a row
      // of another. All tensors are made before the threads start.
      std::vector<std::thread> th;
      for (uint32_t i = 0; i < n; ++i)
        th.emplace_back([&, i] { EXPECT_EQ(moe_build_token_map_all_flat(par, in, OsS(n | i << 16)), 0); });
      for (auto& t : th) t.join();
      EXPECT_EQ(contents(par), want) << n;
      EXPECT_TRUE(canaries_intact(par));
    }
  }
}

TEST(MoeTokenMap, RowCopiesOneExpertOrAnEmptyRow) {
  Tensors ts;
  const std::vector<int32_t> m = {hdr(0, 2), 5, 6, -1, hdr(1, 3), 1, 2, 3, hdr(2, 0), -1, -1, -1, hdr(3, 1), 9, -1, -1};
  Int32Tensor& map = words(ts, {1, 1, 4, 4}, m);
  // Longer outputs are padded with -1; shorter ones cut the entries but keep the count. The id is
  // truncated toward zero, so 2.9 is row 2 and -0.5 is row 0. An id past the map gives a header
  // for that id with count 0, and -1 gives -1 throughout, which is also what hdr(-1, 0) works out
  // to.
  struct {
    float id;
    uint32_t out_len;
    std::vector<int32_t> want;
  } cases[] = {
      {1, 4, {hdr(1, 3), 1, 2, 3}},
      {1, 6, {hdr(1, 3), 1, 2, 3, -1, -1}},
      {1, 2, {hdr(1, 3), 1}},  // the header still says 3
      {7, 4, {hdr(7, 0), -1, -1, -1}},
      {-1, 3, {-1, -1, -1}},
      {2.9f, 4, {hdr(2, 0), -1, -1, -1}},
      {-0.5f, 4, {hdr(0, 2), 5, 6, -1}},
  };
  for (auto const& c : cases) {
    Int32Tensor& out = words(ts, {1, 1, 1, c.out_len}, {});
    ASSERT_EQ(moe_token_map_row_flat(out, map, scalar(ts, c.id)), 0);
    EXPECT_EQ(contents(out), c.want) << c.id;
    EXPECT_TRUE(canaries_intact(out));
  }
  LogCapture log;
  Int32Tensor& out = words(ts, {1, 1, 1, 4}, {});
  // The map in block layout is refused with 7 before the output is touched.
  EXPECT_EQ(moe_token_map_row_flat(out, ts.make<QUint16CroutonTensor>({1, 1, 4, 4}), scalar(ts, 1)), 7);
  EXPECT_TRUE(log.contains("moe_token_map_all.cpp:246::ERROR:MoeTokenMapRow: both tensors must be flat-addressable"));
  EXPECT_EQ(contents(out), std::vector<int32_t>(4, kPoison));
}

TEST(MoeTokenMap, CountOfRowsWithAndWithoutHeader) {
  Tensors ts;
  // A first word that is not negative means a row without a header: the hint counts if it is
  // positive, limited to the length, otherwise the whole row does. With a header the hint is
  // ignored, and the count is limited to the words behind it, so a header of 10 in a row of four
  // words gives 3.
  struct {
    std::vector<int32_t> row;
    uint32_t len;
    float hint;
    int32_t want;
  } cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8}, 8, 0, 8},   {{1, 2, 3, 4, 5, 6, 7, 8}, 8, 3, 3},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 8, 20, 8},  {{1, 2, 3, 4, 5, 6, 7, 8}, 8, -4, 8},
      {{hdr(2, 3), 1, 2, 3}, 4, 9, 3},       {{hdr(2, 10), 1, 2, 3}, 4, 0, 3},
      {{-1, -1, -1}, 3, 0, 0},               {{}, 0, 5, 0},
  };
  for (auto const& c : cases) {
    Int32Tensor& row = words(ts, {1, 1, 1, c.len}, c.row);
    Int32Tensor& out = words(ts, {1, 1, 1, 1}, {});
    ASSERT_EQ(moe_token_map_count_flat(out, row, scalar(ts, c.hint)), 0);
    EXPECT_EQ(contents(out), std::vector<int32_t>{c.want}) << c.len << " " << c.hint;
  }
}

TEST(MoeTokenMap, ChunksCarryTheirOwnHeader) {
  Tensors ts;
  std::vector<int32_t> r = {hdr(2, 10)};
  for (int i = 0; i < 10; ++i) r.push_back(100 + i);
  Int32Tensor& row = words(ts, {1, 1, 1, 11}, r);
  Int32Tensor& bare = words(ts, {1, 1, 1, 5}, {10, 11, 12, 13, 14});
  // Start and size are limited to the entries present: start 8 of 10 with size 100 leaves two,
  // start 12 leaves none, and negative values act as 0. Unlike the row copy, the new header counts
  // what was really stored, so an output of three words says 2 for a size of 4. A bare row has no
  // expert to pass on, and its chunk gets ~3: expert -1, count 3.
  struct {
    Int32Tensor* row;
    float start, size;
    uint32_t out_len;
    std::vector<int32_t> want;
  } cases[] = {
      {&row, 4, 4, 6, {hdr(2, 4), 104, 105, 106, 107, -1}},
      {&row, 12, 4, 4, {hdr(2, 0), -1, -1, -1}},
      {&row, 4, 4, 3, {hdr(2, 2), 104, 105}},
      {&row, -3, 2, 3, {hdr(2, 2), 100, 101}},
      {&row, 8, 100, 5, {hdr(2, 2), 108, 109, -1, -1}},
      {&row, 1, -1, 3, {hdr(2, 0), -1, -1}},
      {&bare, 1, 3, 5, {~3, 11, 12, 13, -1}},
  };
  for (auto const& c : cases) {
    Int32Tensor& out = words(ts, {1, 1, 1, c.out_len}, {});
    ASSERT_EQ(moe_token_map_chunk_flat(out, *c.row, scalar(ts, c.start), scalar(ts, c.size)), 0);
    EXPECT_EQ(contents(out), c.want) << c.start << " " << c.size;
    EXPECT_TRUE(canaries_intact(out));
  }
}

// Collects name, signature and the low byte of the size code for each op of one source file.
// Registration has to run before the list is read. The set makes the comparison independent of
// registration order.
std::set<std::string> registered(std::string const& file) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The path comes with its own length, so the string is built from both and not up to a
    // terminator.
    if (std::string(rec->short_path, rec->short_path_len) != file) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i)
      got.insert(std::string(rec->names + rec->impls[i].name_off) + " " + (rec->sigs + rec->impls[i].sig_off) + " " +
                 std::to_string(rec->impls[i].size_align_code & 0xFF));
  }
  return got;
}

TEST(MoeTokenMap, TheRegisteredSignatures) {
  // The set must match in full, so an op added to or removed from the file fails here. In these
  // lists the number grows by 16 with each operand, output included: 66 for two, 82 for three, 98
  // for four, 114 for five.
  EXPECT_EQ(registered("moe/moe_token_map_all.cpp"),
            (std::set<std::string>{"q::MoeBuildTokenMapAll MoeBuildTokenMapAll@fi.t 66",
                                   "q::MoeTokenMapRow MoeTokenMapRow@fi.t*2 82"}));
  EXPECT_EQ(registered("moe/moe_gather.cpp"),
            (std::set<std::string>{"q::MoeGatherTokens.v2.qu16 MoeGatherTokens.v2.qu16@cH*2.t*3 114",
                                   "q::MoeGatherTokens.v2.qu16.tcm MoeGatherTokens.v2.qu16.tcm@CH*2.t*3 114",
                                   "q::MoeTokenMapCount MoeTokenMapCount@fi.t*2 82",
                                   "q::MoeTokenMapChunk MoeTokenMapChunk@fi.t*3 98"}));
}

TEST(MoeSwishMul, TheRegisteredSignatures) {
  EXPECT_EQ(registered("moe/moe_swish.cpp"),
            (std::set<std::string>{"q::MoeSwish_16.qu16 MoeSwish_16.qu16@cH*2.fi.t 98",
                                   "q::MoeSwish_16.qu16.tcm MoeSwish_16.qu16.tcm@CH*2.fi.t 98"}));
  EXPECT_EQ(registered("moe/moe_mul.cpp"),
            (std::set<std::string>{"q::MoeMul_16.qu16 MoeMul_16.qu16@cH*3.fi.t 114",
                                   "q::MoeMul_16.qu16.tcm MoeMul_16.qu16.tcm@CH*3.fi.t 114"}));
}

// Rows and scalars of boundary values: the map against the model, the row,
// count, chunk and gather ops within their outputs.
TEST(MoeTokenMapFuzz, BoundaryWordsStayInsideTheOutputs) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(92, 300);
  std::mt19937 rng(plan.seed);
  // Mixes boundary values, small numbers from -2 to 5, headers and raw bits. Header counts reach
  // 69999, and those past 16 bits spill into the expert field.
  auto word = [&]() -> int32_t {
    switch (rng() % 4) {
      case 0: return int32_t(uint32_t(zp_test::kBoundaryValues[rng() % 5]));
      case 1: return int32_t(rng() % 8) - 2;
      case 2: return hdr(rng() % 4, rng() % 70000);
      default: return int32_t(rng());
    }
  };
  // Includes values that int32_t cannot hold, such as 2147483648 and 4.6e18, for which a plain
  // conversion is undefined in C++, so the ops must limit them first.
  auto number = [&]() -> float {
    const float v[] = {0.0f, 1.0f, 2147483648.0f, 4294967295.0f, 4.6e18f, -1.0f, -2147483648.0f, 3.7f,
                       float(rng() % 40)};
    return v[rng() % 9];
  };
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the op", it);
    Tensors ts;
    // Both lengths range from 0 to 11, so empty rows and outputs without room for even a header
    // occur.
    const uint32_t len = rng() % 12, out_len = rng() % 12;
    std::vector<int32_t> r(len);
    for (auto& v : r) v = word();
    Int32Tensor& row = words(ts, {1, 1, 1, len}, r);
    Int32Tensor& out = words(ts, {1, 1, 1, out_len}, {});
    ASSERT_EQ(moe_token_map_chunk_flat(out, row, scalar(ts, number()), scalar(ts, number())), 0);
    EXPECT_TRUE(canaries_intact(out)) << it;
    Int32Tensor& cnt = words(ts, {1, 1, 1, 1}, {});
    ASSERT_EQ(moe_token_map_count_flat(cnt, row, scalar(ts, number())), 0);
    const int32_t c = contents(cnt)[0];
    // A row without a header may count all of its words, so the upper bound is len and not len -
    // 1.
    EXPECT_TRUE(c >= 0 && uint32_t(c) <= len) << it;
    EXPECT_TRUE(canaries_intact(cnt));
    const uint32_t E = 1 + rng() % 5, L = 1 + rng() % 6;
    Int32Tensor& map = words(ts, {1, 1, E, L}, {});
    const uint32_t tokens = rng() % 9, top_k = 1 + rng() % 3;
    std::vector<int32_t> idx(tokens * top_k);
    for (auto& v : idx) v = rng() % 2 ? int32_t(rng() % (E + 1)) : word();
    Int32Tensor& in = words(ts, {1, 1, tokens, top_k}, idx);
    // Only slice 0 of a random slice count runs, so the map may be partly written; this call is
    // checked for its status and its bounds, and the full comparison is left to the single-slice
    // map below.
    const GraphStatus st = moe_build_token_map_all_flat(map, in, OsS(1 + rng() % 12));
    EXPECT_EQ(st, L == 1 ? 7 : 0);
    EXPECT_TRUE(canaries_intact(map));
    Int32Tensor& one = words(ts, {1, 1, E, L}, {});
    // With L = 1 the build fails and there is nothing to compare with the model.
    if (L > 1) {
      ASSERT_EQ(moe_build_token_map_all_flat(one, in, OsS(1)), 0);
      EXPECT_EQ(contents(one), model_map(idx, tokens, top_k, E, L)) << it;
    }
    Int32Tensor& cp = words(ts, {1, 1, 1, out_len}, {});
    // Rows outside slice 0's share still hold poison, which is not a header, so the row op is fed
    // such rows as well.
    ASSERT_EQ(moe_token_map_row_flat(cp, map, scalar(ts, number())), 0);
    EXPECT_TRUE(canaries_intact(cp));
    // The gather reads whatever the row names, writes its slots only.
    QUint16CroutonTensor& act = ts.make<QUint16CroutonTensor>({1, 1 + rng() % 9, 1 + rng() % 9, 32 * (1 + rng() % 2)});
    QUint16CroutonTensor& g = ts.make<QUint16CroutonTensor>({1, 8, 4 * (1 + rng() % 2), act.dim(3)});
    // The slice index is drawn apart from the slice count and may lie past it, such as index 11 of
    // 1 slice; the op must still return 0.
    EXPECT_EQ(moe_gather_tokens_v2_crouton_qu16(g, act, row, scalar(ts, 0), scalar(ts, number()),
                                                OsS((1 + rng() % 12) | (rng() % 12) << 16)),
              0);
  }
}

// The build, row, count and chunk ops from their signatures, chained.
TEST(MoeTokenMap, ThroughTheInterface) {
  OpRunner runner;
  const std::vector<int32_t> idx = {1, 0, 1, -1, 0, 1};
  OpTensor in{"fi", {1, 1, 3, 2}, 0, 1.0f, bytes_of(idx)};
  auto konst_f = [](float v) {
    OpTensor t{"ff", {1, 1, 1, 1}, 0, 1.0f, bytes_of(std::vector<float>{v})};
    t.constant = true;
    return t;
  };
  // Input 0 holds the indices; the scalars after it are the expert id 1, the count hint 0, the
  // chunk start 1 and the chunk size 2. The ops below refer to them by position.
  std::vector<OpTensor> inputs = {in, konst_f(1), konst_f(0), konst_f(1), konst_f(2)};
  std::vector<ChainOp> ops = {
      {"MoeBuildTokenMapAll@fi.t", {0}, OpTensor{"fi", {1, 1, 2, 4}, 0, 1.0f, {}}},
      {"MoeTokenMapRow@fi.t*2", {output_of(0), 1}, OpTensor{"fi", {1, 1, 1, 4}, 0, 1.0f, {}}},
      {"MoeTokenMapCount@fi.t*2", {output_of(1), 2}, OpTensor{"fi", {1, 1, 1, 1}, 0, 1.0f, {}}},
      {"MoeTokenMapChunk@fi.t*3", {output_of(1), 3, 4}, OpTensor{"fi", {1, 1, 1, 4}, 0, 1.0f, {}}},
  };
  // One case per op, each reading back that op's output from the same chain. The chunk skips the
  // first of expert 1's three entries and keeps the other two, so its header becomes ~0x00020002.
  struct {
    int stored;
    std::vector<int32_t> want;
  } cases[] = {{0, {~0x00010002, 0x00010000, 2, -1, ~0x00020003, 0, 1, 0x00010002}},
               {1, {~0x00020003, 0, 1, 0x00010002}},
               {2, {3}},
               {3, {~0x00020002, 1, 0x00010002, -1}}};
  for (auto const& c : cases) {
    const OpRunner::Result r = runner.run_chain(inputs, ops, c.stored);
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0) << c.stored;
    EXPECT_EQ(r.elements, bytes_of(c.want)) << c.stored;
  }
}

}  // namespace
}  // namespace moe_token_map_test
}  // namespace ops_int_test
