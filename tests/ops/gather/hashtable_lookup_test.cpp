// Keyed row lookup through the exported interface: every row from its
// computed signature, duplicate keys, no keys, keys past 2^24 (compared
// through single precision), the hit flags' quantization, and the row
// counts checked against the tensors.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace hashtable_lookup_test {
namespace {

// Runs the lookup op by signature through OpRunner on small tensors and compares raw output bytes.
// run() does the shared work: it builds a value table of six elements a row, runs the op once for
// each of its two outputs and checks the rows against a Lookup case. The hit bytes go back to the
// caller, since their expected values depend on the quantization it passed in. The no-keys and
// refusal tests call the runner directly.
OpTensor words(std::vector<int32_t> v, std::vector<uint32_t> dims = {}) {
  OpTensor t;
  t.tag = "fi";
  t.dims = dims.empty() ? std::vector<uint32_t>{1, 1, 1, uint32_t(v.size())} : dims;
  t.elements = bytes_of(v);
  return t;
}

// Position k in keys belongs to row k of the value table. The keys of each case here are in
// ascending order, repeats allowed.
struct Lookup {
  std::vector<int32_t> lookups, keys;
  std::vector<int> want;  // the value row of each lookup, -1 for a miss
};

// Runs the lookup, hands back the output rows and the hit bytes.
void run(OpRunner& runner, std::string const& tag, Lookup const& c, OpTensor const& hits_q, std::vector<uint8_t>& rows,
         std::vector<uint8_t>& hits, OpTensor* values_out = nullptr) {
  const uint32_t K = uint32_t(c.keys.size()), n = uint32_t(c.lookups.size());
  OpTensor values = tensor_of(tag, {K, 2, 1, 3}, 7 + K, 5, 0.5f);
  if (values_out) *values_out = values;
  OpTensor out = out_of(tag, {n, 2, 1, 3}, 5, 0.5f);
  OpTensor h = hits_q;
  // The caller's tensor supplies the type and quantization; its dims are replaced to give one flag
  // a lookup.
  h.dims = {1, 1, 1, n};
  const std::string sig = tag == "fB"   ? "Hashtable_lookup@fB*2.fi*2.fB"
                          : tag == "fi" ? "Hashtable_lookup@fi.fB.fi*3"
                                        : "Hashtable_lookup@ff.fB.fi*2.ff";
  // The last argument picks the output handed back, 0 for the rows and 1 for the hits, so the op
  // runs twice on the same inputs.
  auto a = runner.run(sig, {words(c.lookups), words(c.keys), values}, {out, h}, 0);
  auto b = runner.run(sig, {words(c.lookups), words(c.keys), values}, {out, h}, 1);
  ASSERT_EQ(a.load, 0) << sig;
  ASSERT_EQ(a.status, 0) << sig;
  ASSERT_EQ(b.status, 0) << sig;
  rows = a.elements;
  hits = b.elements;
  const unsigned row = 6 * element_bytes(tag);
  ASSERT_EQ(rows.size(), n * row);
  for (uint32_t i = 0; i < n; ++i) {
    // A miss expects raw zero bytes, although a real 0 at offset 5 would be stored as 5. A hit on
    // row 2 of an "fB" table expects bytes 12 to 17.
    std::vector<uint8_t> got(rows.begin() + i * row, rows.begin() + (i + 1) * row), want(row, 0);
    if (c.want[i] >= 0) want.assign(values.elements.begin() + c.want[i] * row, values.elements.begin() + (c.want[i] + 1) * row);
    EXPECT_EQ(got, want) << sig << " lookup " << i;
  }
}

TEST(HashtableLookup, TheThreeRowsAsComputed) {
  trisk::register_builtin_ops();
  std::multiset<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != "gather/hashtable_lookup.cpp") continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) got.insert(rec->sigs + rec->impls[i].sig_off);
  }
  // Comparing multisets makes a signature registered twice fail, as well as a missing or extra
  // one.
  EXPECT_EQ(got, (std::multiset<std::string>{"Hashtable_lookup@ff.fB.fi*2.ff", "Hashtable_lookup@fi.fB.fi*3",
                                             "Hashtable_lookup@fB*2.fi*2.fB"}));
}

TEST(HashtableLookup, RowsAndHitsForEveryTypeOverATableOfCases) {
  OpRunner runner;
  // Keys 1, 2, 2, 2, 5 put the first mid at position 2, so a lookup of 2 expects row 2, not the
  // first match at row 1. In the single-precision case 16777217 rounds to 16777216 and hits row 1,
  // while 16777219 rounds to 16777220 and hits row 2.
  const Lookup cases[] = {
      {{5, 1, 9, 3, 4}, {1, 3, 5, 9}, {2, 0, 3, 1, -1}},
      // Duplicates: the search stops at the first mid that matches.
      {{2, 2, 7}, {1, 2, 2, 2, 5}, {2, 2, -1}},
      {{2}, {2, 2, 3}, {1}},
      // Keys through single precision: 2^24 + 1 meets 2^24, negative keys.
      {{16777217, -4, 16777219, 0}, {-4, 16777216, 16777220}, {1, 0, 2, -1}},
      {{-2147483647 - 1, 2147483647}, {-2147483647 - 1, 0, 2147483647}, {0, 2}},
  };
  OpTensor q = out_of("fB", {1}, 0, 1.0f);
  for (std::string tag : {"ff", "fi", "fB"}) {
    for (auto const& c : cases) {
      std::vector<uint8_t> rows, hits;
      run(runner, tag, c, q, rows, hits);
      for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(hits[i], c.want[i] >= 0 ? 1u : 0u) << tag << " " << i;
    }
  }
}

TEST(HashtableLookup, NoKeysMissEverythingAndTheFlagsFollowTheirQuantization) {
  OpRunner runner;
  struct Q {
    int32_t offset;
    float step;
    // A hit is 1 / step + offset and a miss is the offset, both clamped to 0..255: 1 / 0.5 + 3 =
    // 5, 300 + 100 gives 255, 4 - 7 gives 0.
    uint8_t hit, miss;
  } qs[] = {{0, 1.0f, 1, 0}, {3, 0.5f, 5, 3}, {100, 1.0f / 300.0f, 255, 100}, {-7, 0.25f, 0, 0}, {300, 1.0f, 255, 255}};
  for (auto const& s : qs) {
    std::vector<uint8_t> rows, hits;
    run(runner, "fB", {{4, 8}, {4}, {0, -1}}, out_of("fB", {1}, s.offset, s.step), rows, hits);
    EXPECT_EQ(hits, (std::vector<uint8_t>{s.hit, s.miss})) << s.offset;
  }
  // K = 0: the values' first dim is 0; every row raw zeros (not the offset 5).
  OpRunner r2;
  OpTensor values = out_of("fB", {0, 2, 1, 3}, 5, 0.5f);
  values.constant = true;
  OpTensor out = out_of("fB", {2, 2, 1, 3}, 5, 0.5f);
  OpTensor h = out_of("fB", {1, 1, 1, 2}, 0, 1.0f);
  OpTensor keys = words({}, {1, 1, 1, 0});
  keys.constant = true;
  auto a = r2.run("Hashtable_lookup@fB*2.fi*2.fB", {words({1, 2}), keys, values}, {out, h}, 0);
  auto b = r2.run("Hashtable_lookup@fB*2.fi*2.fB", {words({1, 2}), keys, values}, {out, h}, 1);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.elements, std::vector<uint8_t>(12, 0));
  EXPECT_EQ(b.elements, std::vector<uint8_t>(2, 0));
}

TEST(HashtableLookup, RowCountsThatDoNotFitTheTensorsAreRefused) {
  OpRunner runner;
  OpTensor h = out_of("fB", {1, 1, 1, 3}, 0, 1.0f);
  // Three lookups and three keys need three value rows, three output rows and three flags; each
  // entry cuts one of these to 2.
  struct Bad {
    uint32_t value_rows, out_rows, hit_count;
  } bad[] = {{2, 3, 3}, {3, 2, 3}, {3, 3, 2}};
  for (auto const& c : bad) {
    zp_test::LogCapture cap;
    OpTensor values = tensor_of("fi", {c.value_rows, 1, 1, 2}, 1);
    OpTensor out = out_of("fi", {c.out_rows, 1, 1, 2});
    OpTensor hh = h;
    hh.dims = {1, 1, 1, c.hit_count};
    auto r = runner.run("Hashtable_lookup@fi.fB.fi*3", {words({1, 2, 3}), words({1, 2, 3}), values}, {out, hh}, 0);
    // 255 is the low byte of -1.
    EXPECT_EQ(low_byte(r.status), 255u) << c.value_rows << c.out_rows << c.hit_count;
    EXPECT_TRUE(cap.contains("hashtable_lookup:")) << "a line";
  }
}

}  // namespace
}  // namespace hashtable_lookup_test
}  // namespace ops_int_test
