// Point-cloud keys, hash tables and Bloom filters: the signatures, key
// packing and restoring, the 2-D layouts, the output-site table against a
// scalar model (probe counts 0 and 1), the group-wise insertion, the Bloom
// bits, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "ops/conv/sparse_conv.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace sparse_keys_test {
namespace {

std::vector<int32_t> ints(std::vector<uint8_t> const& b) {
  std::vector<int32_t> v(b.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}
OpTensor fi(std::vector<int32_t> v, std::vector<uint32_t> dims = {}, std::string const& tag = "fi") {
  if (dims.empty()) dims = {1, 1, 1, uint32_t(v.size())};
  return konst(tag, dims, bytes_of(v));
}
// Keys in VTCM, as the output-site tables take them.
OpTensor vtcm_keys(std::vector<int32_t> v) { return fi(std::move(v), {}, "Fi"); }

TEST(SparseKeysSignatures, TheComputedSignatures) {
  trisk::register_builtin_ops();
  std::multiset<std::string> got;
  std::multimap<std::string, std::string> by_op;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "conv/sparse_conv.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      got.insert(sig);
      by_op.emplace(rec->names + rec->impls[i].name_off, sig);
      EXPECT_EQ("q::" + sig.substr(0, sig.find('@')), std::string(rec->names + rec->impls[i].name_off));
    }
  }
  // The damaged signatures come out of the parameter lists; where the
  // placement of a lost pair is open, both candidates are registered.
  for (auto s : {"SquashCoords@fi*2.ni.t", "SquashCoords2D@fi*2.ni.t.ni", "RestoreCoords@fi.Fi.t",
                 "RestoreCoords@Fi.fi.t", "HashFromCoords@Fi.fi.Fi.fi.ni", "GenHashTable@Fi.fi.Fi*2.t*6",
                 "GenHashTable2D@Fi.fi.Fi*2.t*6", "GenBloom@Fi*2", "GenConvOffsets@Fi*2.t.fi*2.Fi.fi.t*5.fi",
                 "GenConvOffsetsSplit@Fi.fi.t.fi*2.Fi.fi.t*5.fi.ni*3",
                 "GenConvOffsetsSplit@fi.Fi.t.fi*2.Fi.fi.t*5.fi.ni*3",
                 "GenConvOffsetsSplit2D@Fi.fi.t.fi*2.Fi.fi.t*5.fi.ni*2",
                 "GenConvOffsetsSplit2D@fi.Fi.t.fi*2.Fi.fi.t*5.fi.ni*2", "SparseData_Scatter@FB.Fi.fi.FB.ni.Fi.fi",
                 "DoSparseConv.tcm@fH.fB.fi.f5B.fB", "DoSparseConv@fB*2.fi.f5B.fB", "DoSparseConv.tcm@FB*2.Fi.f5B.fB",
                 "Bit16to8@fB.fH", "SparseConvDataAlign128@FB*2.fi", "SparseConvDataAlignLTGE128@FB*2.fi",
                 "SparseToDense@fB.fi.fB", "SparseToDense2D@fB.fi.fB"})
    EXPECT_EQ(got.count(s), 1u) << s;
  EXPECT_EQ(got.size(), 22u);
  // The rows of the op list, in which every e-mail-like run of a signature
  // is masked as "user@example.com": each registration, masked the same way,
  // reads as one of its op's rows, and each row is read by a registration.
  const std::multimap<std::string, std::string> text = {
      {"q::SquashCoords", "SquashCoords@fi*2.ni.t"},
      {"q::SquashCoords2D", "SquashCoords2D@fi*2.ni.t.ni"},
      {"q::RestoreCoords", "user@example.com.t"},
      {"q::HashFromCoords", "user@example.com"},
      {"q::GenHashTable", "user@example.com*2.t*6"},
      {"q::GenHashTable2D", "user@example.com*2.t*6"},
      {"q::GenBloom", "GenBloom@Fi*2"},
      {"q::GenConvOffsets", "GenConvOffsets@Fi*2.t.fi*2.Fi.fi.t*5.fi"},
      {"q::GenConvOffsetsSplit", "user@example.com*2.Fi.fi.t*5.fi.ni*3"},
      {"q::GenConvOffsetsSplit2D", "user@example.com*2.Fi.fi.t*5.fi.ni*2"},
      {"q::SparseData_Scatter", "user@example.com"},
      {"q::DoSparseConv.tcm", "user@example.com"},
      {"q::DoSparseConv", "DoSparseConv@fB*2.fi.f5B.fB"},
      {"q::DoSparseConv.tcm", "DoSparseConv.tcm@FB*2.Fi.f5B.fB"},
      {"q::Bit16to8", "user@example.com"},
      {"q::SparseConvDataAlign128", "SparseConvDataAlign128@FB*2.fi"},
      {"q::SparseConvDataAlignLTGE128", "SparseConvDataAlignLTGE128@FB*2.fi"},
      {"q::SparseToDense", "user@example.com"},
      {"q::SparseToDense2D", "user@example.com"}};
  const std::regex mail("[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}");
  std::set<std::pair<std::string, std::string>> read;
  for (auto const& [op, sig] : by_op) {
    const std::string printed = std::regex_replace(sig, mail, "user@example.com");
    bool found = false;
    for (auto [it, end] = text.equal_range(op); it != end; ++it) found = found || it->second == printed;
    EXPECT_TRUE(found) << sig << " reads " << printed;
    read.emplace(op, printed);
  }
  for (auto const& row : text) EXPECT_EQ(read.count(row), 1u) << row.first << " " << row.second;
}

TEST(SparseKeys, PackUnpackAndTheMissingSite) {
  EXPECT_EQ(trisk::sparse::width(10), 4u);
  EXPECT_EQ(trisk::sparse::width(8), 4u);
  EXPECT_EQ(trisk::sparse::width(1), 1u);
  EXPECT_EQ(trisk::sparse::width(0), 0u);
  OpRunner runner;
  // Extents (5, 10, 8) from dims rank - 4 .. rank - 2: widths 3, 4, 4; (4, 9, 7) packs to 1175.
  std::vector<int32_t> rec = {0, 4, 9, 7, 1, 0, 0, 0, 0, -1, 2, 3, 0, 1, 1, -1, 2, 3, 5, 6};
  auto r = runner.run("SquashCoords@fi*2.ni.t", {fi(rec), ni(0), konst("s4", {5, 10, 8, 1})}, result("fi", {1, 1, 1, 5}));
  ASSERT_EQ(r.status, 0);
  const std::vector<int32_t> keys = ints(r.elements);
  EXPECT_EQ(keys, (std::vector<int32_t>{1175, 0, -1, -1, 3 * 256 + 5 * 16 + 6}));
  // Records and keys in either memory: the same rows.
  for (auto [rtag, ktag] : {std::pair<std::string, std::string>{"fi", "Fi"}, {"Fi", "fi"}}) {
    SCOPED_TRACE(rtag + ktag);
    const std::string sig = "RestoreCoords@" + rtag + "." + ktag + ".t";
    auto back = runner.run(sig, {konst(ktag, {1, 1, 1, 5}, bytes_of(keys)), konst("s4", {5, 10, 8, 1})},
                           result(rtag, {1, 1, 5, 4}));
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(ints(back.elements),
              (std::vector<int32_t>{0, 4, 9, 7, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 5, 6}));
    // Keys above 2^24 restore exactly: read as integers, not through a float.
    const int32_t big = int32_t((999u << 22) | (1001u << 11) | 1023u);  // widths 10, 11, 11
    auto exact = runner.run(sig, {konst(ktag, {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{big})),
                                  shape4({1000, 1024, 1024, 1})},
                            result(rtag, {1, 1, 1, 4}));
    ASSERT_EQ(exact.status, 0);
    EXPECT_EQ(ints(exact.elements), (std::vector<int32_t>{0, 999, 1001, 1023}));
  }
}

TEST(SparseKeys, TwoDimensionalLayoutsAndTheirSpareSlot) {
  OpRunner runner;
  // Flag 0: (b, u, y, x); flag 1: (b, y, x, u); u must be -1.
  std::vector<int32_t> r0 = {0, -1, 3, 5, 0, 0, 3, 5, 0, -1, -1, 5};
  std::vector<int32_t> r1 = {0, 3, 5, -1, 0, 3, 5, 0, 0, 3, -1, -1};
  zp_test::LogCapture log(11);
  auto a = runner.run("SquashCoords2D@fi*2.ni.t.ni", {fi(r0), ni(0), konst("s4", {1, 6, 9, 16}), ni(0)},
                      result("fi", {1, 1, 1, 3}));
  auto b = runner.run("SquashCoords2D@fi*2.ni.t.ni", {fi(r1), ni(0), konst("s4", {1, 6, 9, 16}), ni(1)},
                      result("fi", {1, 1, 1, 3}));
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  const int32_t k = 3 * 16 + 5;  // widths 3 and 4
  EXPECT_EQ(ints(a.elements), (std::vector<int32_t>{k, -1, -1}));
  EXPECT_EQ(ints(b.elements), (std::vector<int32_t>{k, -1, -1}));
  EXPECT_TRUE(log.contains("sparse_conv:837:SparseConv:SquashCoords2D Sarn: Getting dense_shape: b: 1, y: 6, x: 9, c: 16\n"));
}

// ---- hash tables ----

uint32_t home(uint32_t k, uint32_t S) {
  const uint32_t l = uint32_t(__builtin_ctz(S));
  return l == 0 ? 0 : (k * 0x9E3779B1u) >> (32 - l);
}

// The output-site table: insertion along the probe sequence, lookups bounded
// by the probe count reached so far.
struct SiteModel {
  std::vector<int32_t> t;
  uint32_t max_steps = 0;
  explicit SiteModel(uint32_t S) : t(S, -1) {}
  void add(uint32_t key) {
    const uint32_t S = uint32_t(t.size());
    uint32_t s = home(key, S);
    const uint32_t st = s | 1;
    for (uint32_t n = 0;; ++n) {
      if (uint32_t(t[s]) == key) return;
      if (t[s] == -1 || n >= max_steps) break;
      s = (s + st) & (S - 1);
    }
    s = home(key, S);
    uint32_t n = 0;
    while (t[s] != -1) {
      s = (s + st) & (S - 1);
      ++n;
    }
    t[s] = int32_t(key);
    max_steps = std::max(max_steps, n);
  }
};

TEST(SparseHashTable, OutputSitesOfAStridedConvolutionEqualTheModel) {
  OpRunner runner;
  std::mt19937 rng(0x16110);
  const uint32_t Z = 6, Y = 9, X = 10, S = 256;
  const uint32_t OZ = 3, OY = 5, OX = 5;
  std::vector<int32_t> keys;
  std::set<int32_t> used;
  while (keys.size() < 30) {
    const int32_t k = int32_t(((rng() % Z) << 8) | ((rng() % Y) << 4) | (rng() % X));
    if (used.insert(k).second) keys.push_back(k);
  }
  keys.push_back(-1);  // no site
  const int64_t ks[3] = {3, 3, 3}, st[3] = {2, 2, 2}, pd[3] = {1, 1, 1}, dl[3] = {1, 1, 1};
  SiteModel m(S);
  const uint32_t wo[3] = {trisk::sparse::width(OZ), trisk::sparse::width(OY), trisk::sparse::width(OX)};
  for (int32_t k : keys) {
    if (k == -1) continue;
    const int64_t c[3] = {(k >> 8) & 7, (k >> 4) & 15, k & 15};
    int64_t o[3];
    for (int64_t a = 0; a < ks[0]; ++a) {
      const int64_t v0 = c[0] - a * dl[0] + pd[0];
      o[0] = v0 / st[0];
      if (o[0] * st[0] != v0 || o[0] < 0 || o[0] >= OZ) continue;
      for (int64_t b = 0; b < ks[1]; ++b) {
        const int64_t v1 = c[1] - b * dl[1] + pd[1];
        o[1] = v1 / st[1];
        if (o[1] * st[1] != v1 || o[1] < 0 || o[1] >= OY) continue;
        for (int64_t d = 0; d < ks[2]; ++d) {
          const int64_t v2 = c[2] - d * dl[2] + pd[2];
          o[2] = v2 / st[2];
          if (o[2] * st[2] != v2 || o[2] < 0 || o[2] >= OX) continue;
          m.add(uint32_t((o[0] << (wo[1] + wo[2])) | (o[1] << wo[2]) | o[2]));
        }
      }
    }
  }
  std::vector<OpTensor> ops = {vtcm_keys(keys), konst("s4", {1, Z, Y, X}), konst("ff", {3, 3, 3, 1}),
                               konst("ff", {1, 1, 1, 3}, bytes_of(std::vector<float>{2, 2, 2})),
                               konst("ff", {1, 1, 3, 1}, bytes_of(std::vector<float>{1, 1, 1})),
                               konst("ff", {1, 1, 1, 3}, bytes_of(std::vector<float>{1, 1, 1})), konst("s4", {1, OZ, OY, OX})};
  std::vector<OpTensor> outs = {result("Fi", {1, 1, 1, S}), result("fi", {1, 1, 1, 1}), result("Fi", {1, 1, 1, 32})};
  auto t = runner.run("GenHashTable@Fi.fi.Fi*2.t*6", ops, outs, 0);
  auto p = runner.run("GenHashTable@Fi.fi.Fi*2.t*6", ops, outs, 1);
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(ints(t.elements), m.t);
  EXPECT_EQ(ints(p.elements).at(0), int32_t(m.max_steps));
}

TEST(SparseHashTable, TheTapCasesNoKeysAndAllHome) {
  OpRunner runner;
  // One axis: stride 2, pad 1, kernel 3: input 4 reaches output 2 only (tap 1).
  auto one_axis = [&](std::vector<int32_t> keys, uint32_t S) {
    std::vector<OpTensor> ops = {vtcm_keys(keys), konst("s4", {1, 1, 1, 8}), konst("ff", {1, 1, 3, 1}),
                                 konst("ff", {1, 1, 1, 3}, bytes_of(std::vector<float>{1, 1, 2})),
                                 konst("ff", {1, 1, 3, 1}, bytes_of(std::vector<float>{0, 0, 1})),
                                 konst("ff", {1, 1, 1, 3}, bytes_of(std::vector<float>{1, 1, 1})),
                                 konst("s4", {1, 1, 1, 4})};
    std::vector<OpTensor> outs = {result("Fi", {1, 1, 1, S}), result("fi", {1, 1, 1, 1}), result("Fi", {1, 1, 1, 32})};
    return std::make_pair(runner.run("GenHashTable@Fi.fi.Fi*2.t*6", ops, outs, 0),
                          runner.run("GenHashTable@Fi.fi.Fi*2.t*6", ops, outs, 1));
  };
  auto [t, p] = one_axis({4}, 16);
  ASSERT_EQ(t.status, 0);
  std::vector<int32_t> want(16, -1);
  want[home(2, 16)] = 2;
  EXPECT_EQ(ints(t.elements), want);
  EXPECT_EQ(ints(p.elements)[0], 0);  // home slot: probe count 0
  // Inputs 3 and 5 both reach output 2 (taps 2 and 0) and 3 reaches 1: output 2 once.
  auto [t2, p2] = one_axis({3, 5}, 16);
  ASSERT_EQ(t2.status, 0);
  const auto v = ints(t2.elements);
  EXPECT_EQ(std::count(v.begin(), v.end(), 2), 1);
  EXPECT_EQ(std::count(v.begin(), v.end(), 1), 1);
  EXPECT_EQ(std::count(v.begin(), v.end(), 3), 1);
  // No keys: all -1 and probe count 0; a table of one slot takes no shift of 32.
  auto [t3, p3] = one_axis({}, 1);
  ASSERT_EQ(t3.status, 0);
  EXPECT_EQ(ints(t3.elements), std::vector<int32_t>{-1});
  EXPECT_EQ(ints(p3.elements)[0], 0);
}

TEST(SparseHashTable, TheTwoDimensionalFormLogsEachInsertion) {
  OpRunner runner;
  zp_test::LogCapture log(11);
  std::vector<OpTensor> ops = {vtcm_keys({(2 << 3) | 3}), konst("s4", {1, 4, 6, 1}), konst("ff", {1, 1, 1, 1}),
                               konst("ff", {1, 1, 1, 2}, bytes_of(std::vector<float>{1, 1})),
                               konst("ff", {1, 1, 2, 1}, bytes_of(std::vector<float>{0, 0})),
                               konst("ff", {1, 1, 1, 2}, bytes_of(std::vector<float>{1, 1})), konst("s4", {1, 4, 6, 1})};
  std::vector<OpTensor> outs = {result("Fi", {1, 1, 1, 8}), result("fi", {1, 1, 1, 1}), result("Fi", {1, 1, 1, 32})};
  auto t = runner.run("GenHashTable2D@Fi.fi.Fi*2.t*6", ops, outs, 0);
  ASSERT_EQ(t.status, 0);
  std::vector<int32_t> want(8, -1);
  want[home((2 << 3) | 3, 8)] = (2 << 3) | 3;
  EXPECT_EQ(ints(t.elements), want);
  EXPECT_TRUE(log.contains(
      "sparse_conv:1275:SparseConv:GenHashTable: Adding out hash location once, key is at (z,y,x)=(-1,2,3)\n"));
}

TEST(SparseHashFromCoords, GroupsOfThirtyTwoProbeCountsAndDuplicates) {
  OpRunner runner;
  std::mt19937 rng(7);
  const uint32_t S = 128;
  for (uint32_t N : {0u, 1u, 40u, 70u}) {
    SCOPED_TRACE(N);
    std::vector<int32_t> keys;
    std::set<int32_t> used;
    while (keys.size() < N) {
      const int32_t k = int32_t(rng() & 0xFFFFF);
      if (used.insert(k).second) keys.push_back(k);
    }
    if (N > 3) keys[3] = -1;
    if (N > 10) keys[10] = keys[9];  // a duplicate is stored twice
    std::vector<int32_t> kin = keys;
    if (kin.empty()) kin.push_back(-1);
    std::vector<OpTensor> ops = {fi(kin), ni(int32_t(N))};
    std::vector<OpTensor> outs = {result("Fi", {1, 1, 1, S}), result("fi", {1, 1, 1, 1}), result("Fi", {1, 1, 1, 32})};
    auto t = runner.run("HashFromCoords@Fi.fi.Fi.fi.ni", ops, outs, 0);
    auto p = runner.run("HashFromCoords@Fi.fi.Fi.fi.ni", ops, outs, 1);
    ASSERT_EQ(t.status, 0);
    const auto tab = ints(t.elements);
    std::map<int32_t, int> want, got;
    for (int32_t k : keys)
      if (k != -1) ++want[k];
    for (int32_t v : tab)
      if (v != -1) ++got[v];
    EXPECT_EQ(got, want);
    // Every key lies on its own probe sequence.
    for (size_t i = 0; i < tab.size(); ++i) {
      if (tab[i] == -1) continue;
      uint32_t s = home(uint32_t(tab[i]), S);
      const uint32_t st = s | 1;
      uint32_t n = 0;
      while (s != i && n < S) {
        s = (s + st) & (S - 1);
        ++n;
      }
      EXPECT_EQ(s, i);
    }
    const int32_t probes = ints(p.elements)[0];
    // 0 for no keys; one round for a lone key in its home slot.
    EXPECT_EQ(probes == 0, N == 0);
    if (N == 1) {
      EXPECT_EQ(probes, 1);
    }
  }
}

// The rounds of the vector insertion, written from their steps: per group of
// 32 keys (-1 takes no slot and blocks nothing), every key at its slot; a key
// is blocked by a lower lane at the same slot, placed when unblocked and its
// slot (in the table as it stood before the group) is empty or it was placed
// already, unplaced when blocked; the unplaced advance by their step until
// none is left; then the group is scattered. The probe count is the most
// rounds a group took.
std::pair<std::vector<int32_t>, int32_t> rounds_model(std::vector<int32_t> const& keys, uint32_t S) {
  std::vector<int32_t> t(S, -1);
  int32_t most = 0;
  for (size_t g0 = 0; g0 < keys.size(); g0 += 32) {
    const size_t n = std::min<size_t>(32, keys.size() - g0);
    std::vector<uint32_t> slot(n), step(n);
    std::vector<bool> placed(n, false);
    for (size_t i = 0; i < n; ++i) {
      slot[i] = home(uint32_t(keys[g0 + i]), S);
      step[i] = slot[i] | 1;
    }
    int32_t rounds = 0;
    for (bool left = true; left;) {
      ++rounds;
      left = false;
      for (size_t i = 0; i < n; ++i) {
        if (keys[g0 + i] == -1) continue;
        bool blocked = false;
        for (size_t j = 0; j < i; ++j) blocked = blocked || (keys[g0 + j] != -1 && slot[j] == slot[i]);
        placed[i] = !blocked && (t[slot[i]] == -1 || placed[i]);
      }
      for (size_t i = 0; i < n; ++i)
        if (keys[g0 + i] != -1 && !placed[i]) {
          slot[i] = (slot[i] + step[i]) & (S - 1);
          left = true;
        }
    }
    for (size_t i = 0; i < n; ++i)
      if (keys[g0 + i] != -1) t[slot[i]] = keys[g0 + i];
    most = std::max(most, rounds);
  }
  return {t, most};
}

TEST(SparseHashFromCoords, SlotsAndProbeCountAreThoseOfTheRounds) {
  OpRunner runner;
  std::mt19937 rng(11);
  for (uint32_t S : {64u, 128u})
    for (uint32_t N : {20u, 31u, 45u}) {
      SCOPED_TRACE(std::to_string(S) + " slots, " + std::to_string(N) + " keys");
      std::vector<int32_t> keys;
      std::set<int32_t> used;
      while (keys.size() < N) {
        const int32_t k = int32_t(rng() & 0xFFFF);
        if (used.insert(k).second) keys.push_back(k);
      }
      keys[2] = -1;
      const auto want = rounds_model(keys, S);
      std::vector<OpTensor> ops = {fi(keys), ni(int32_t(N))};
      std::vector<OpTensor> outs = {result("Fi", {1, 1, 1, S}), result("fi", {1, 1, 1, 1}),
                                    result("Fi", {1, 1, 1, 32})};
      auto t = runner.run("HashFromCoords@Fi.fi.Fi.fi.ni", ops, outs, 0);
      auto p = runner.run("HashFromCoords@Fi.fi.Fi.fi.ni", ops, outs, 1);
      ASSERT_EQ(t.status, 0);
      EXPECT_EQ(ints(t.elements), want.first);
      EXPECT_EQ(ints(p.elements)[0], want.second);
      EXPECT_GT(want.second, 1);  // collisions took more than one round
    }
}

TEST(SparseBloom, TheTwoBitsOfEveryKeyAndAnEmptyTable) {
  Tensors ts;
  auto& bloom = ts.make<Int32Tensor_TCM>({1, 1, 1, 64});  // M = 1024 bits at word 32
  std::memset(bloom.raw_data(), 0, bloom.total_storage_bytes());
  auto& table = ts.make<Int32Tensor_TCM>({1, 1, 1, 16});
  auto* t = static_cast<int32_t*>(table.raw_data());
  for (int i = 0; i < 16; ++i) t[i] = -1;
  ASSERT_EQ(gen_bloom_filter(bloom, table), 0);
  auto* w = static_cast<uint32_t*>(bloom.raw_data());
  for (int i = 0; i < 64; ++i) EXPECT_EQ(w[i], 0u);  // no bits, no flag
  t[3] = 1175;
  t[9] = 77;
  ASSERT_EQ(gen_bloom_filter(bloom, table), 0);
  std::vector<uint32_t> want(64, 0);
  want[0] = 1;
  for (uint32_t k : {1175u, 77u}) {
    const uint32_t g1 = (k * 0x9E3779B1u) >> 22;
    uint32_t a = k * 0xCC9E2D51u;
    a = (a << 15) | (a >> 17);
    const uint32_t g2 = (a * 0x1B873593u) >> 22;
    want[32 + g1 / 32] |= 1u << (g1 % 32);
    want[32 + g2 / 32] |= 1u << (g2 % 32);
  }
  for (int i = 0; i < 64; ++i) EXPECT_EQ(w[i], want[i]) << i;
}

TEST(SparseRefusals, BadSizesStrideZeroAndShortOperands) {
  Tensors ts;
  zp_test::LogCapture log(0);
  auto& t12 = ts.make<Int32Tensor_TCM>({1, 1, 1, 12});  // not a power of two
  auto& probe = ts.make<Int32Tensor>({1, 1, 1, 1});
  auto& scratch = ts.make<Int32Tensor_TCM>({1, 1, 1, 32});
  auto& keys = ts.make<Int32Tensor>({1, 1, 1, 4});
  std::memset(keys.raw_data(), 0, 16);
  TensorSclrDT<DType::Int32> four(nullptr, 4);
  EXPECT_EQ(gen_cloud_hash_table_sarn(t12, probe, scratch, keys, four), 255);
  EXPECT_TRUE(untouched(t12));
  auto& t4 = ts.make<Int32Tensor_TCM>({1, 1, 1, 4});  // four keys need more than four slots
  EXPECT_EQ(gen_cloud_hash_table_sarn(t4, probe, scratch, keys, four), 255);
  EXPECT_TRUE(untouched(t4));
  auto& t16 = ts.make<Int32Tensor_TCM>({1, 1, 1, 16});
  auto& shape = ts.make<PlainFloatTensor>({1, 4, 4, 4});
  auto& kern = ts.make<PlainFloatTensor>({3, 3, 3, 1});
  auto& zero_stride = ts.make<PlainFloatTensor>({1, 1, 1, 3});
  auto& pads = ts.make<PlainFloatTensor>({1, 1, 3, 1});
  for (auto* p : {&zero_stride, &pads}) std::memset(p->raw_data(), 0, p->total_storage_bytes());
  auto& dil = ts.make<PlainFloatTensor>({1, 1, 1, 3});
  for (int i = 0; i < 3; ++i) at(dil, 0, 0, 0, i) = 1;
  auto& vkeys = ts.make<Int32Tensor_TCM>({1, 1, 1, 4});  // the output-site table's keys lie in VTCM
  std::memset(vkeys.raw_data(), 0, 16);
  EXPECT_EQ((gen_hash_table<Int32Tensor>(t16, probe, scratch, vkeys, shape, kern, zero_stride, pads, dil, shape)), 255);
  EXPECT_TRUE(log.contains("stride 0"));
  EXPECT_TRUE(untouched(t16));
  // The 27 output sites a 3x3x3 filter reaches from (3, 3, 3) do not fit 16 slots:
  // refused when found full, the table as it was.
  auto& one_stride = ts.make<PlainFloatTensor>({1, 1, 1, 3});
  for (int i = 0; i < 3; ++i) at(one_stride, 0, 0, 0, i) = 1;
  auto& one_key = ts.make<Int32Tensor_TCM>({1, 1, 1, 1});
  const int32_t centre = int32_t(trisk::sparse::key3({3, 3, 3}, 3, 3, 3));  // extents of 4: 3-bit fields
  std::memcpy(one_key.raw_data(), &centre, 4);
  log.clear();
  EXPECT_EQ((gen_hash_table<Int32Tensor>(t16, probe, scratch, one_key, shape, kern, one_stride, pads, dil, shape)), 255);
  EXPECT_TRUE(log.contains("is full"));
  EXPECT_TRUE(untouched(t16));
  auto& bloom = ts.make<Int32Tensor_TCM>({1, 1, 1, 48});  // 768 bits: not a power of two
  EXPECT_EQ(gen_bloom_filter(bloom, t16), 255);
  EXPECT_TRUE(untouched(bloom));
  auto& rec = ts.make<Int32Tensor>({1, 1, 1, 8});  // two records for four keys
  EXPECT_EQ(squash_coords_sarn(keys, rec, four, shape), 255);
}

}  // namespace
}  // namespace sparse_keys_test
}  // namespace ops_int_test
