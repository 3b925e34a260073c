// The recurrent state reads: the selector's cases (stored byte at its offset,
// step 0, negative and positive values, a NaN step) through serialized graphs
// of every registered signature, a source of another quantization converted,
// and the refusals of a chosen state larger than its output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_types.h"
#include "ops/rnn/gru.h"
#include "ops/rnn/lstm.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace state_read_test {
namespace {

// The op object adds nothing to its base: the size codes are those of a
// TypicalOpIoBase<1,3> (six words) and <2,5> (ten words).
std::set<std::string> signatures_of(char const* path, char const* name, uint32_t size_code) {
  trisk::register_builtin_ops();
  std::set<std::string> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    // The record's path comes with its own length, so the string is built from both before it is
    // compared whole.
    if (std::string(rec->short_path, rec->short_path_len) != path) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      EXPECT_STREQ(rec->names + rec->impls[i].name_off, name);
      // Only the low byte of the code is compared here; whatever the higher bits hold can change
      // without failing this check.
      EXPECT_EQ(rec->impls[i].size_align_code & 0xFF, size_code) << name;
      got.insert(rec->sigs + rec->impls[i].sig_off);
    }
  }
  // A path that matches no record gives an empty set, so a renamed source fails in the caller's
  // set comparison, not here.
  return got;
}

// The sets are compared for equality, so an extra registration fails the test just as a lost one
// does.
TEST(StateReadSignatures, TheRegisteredSignaturesAreTheTabledOnes) {
  EXPECT_EQ(signatures_of("rnn/gru.cpp", "q::Gru_Read", 0x62), (std::set<std::string>{"Gru_Read@fH*3.fB", "Gru_Read@fB*4"}));
  // "Lstm_Read@fB.fH.fB.fH.fB.fH.fB" is DERIVED from the operand types (the
  // table's row for it is unreadable).
  EXPECT_EQ(signatures_of("rnn/lstm.cpp", "q::Lstm_Read", 0xA2),
            (std::set<std::string>{"Lstm_Read@fH*6.fB", "Lstm_Read@fB.fH.fB.fH.fB.fH.fB"}));
}

// One selector byte with its quantization and the state it must choose. The initial state is
// expected when the real value (q − offset) · step equals zero, and the carried state otherwise. A
// NaN step belongs to the second group even when q equals the offset, because 0 · NaN is NaN and
// compares unequal to zero.
struct SelectorCase {
  char const* what;
  uint8_t q;
  int32_t offset;
  float step;
  bool initial;
};

// Later tests pick entries by position: [0] as a selector of the initial state and [4] as one of
// the carried state, so new cases belong at the end. In the last case 0 − INT32_MIN is 2^31, one
// more than int32 can hold, and the carried state is still expected.
const std::vector<SelectorCase> kSelectorCases = {
    {"byte at its offset", 77, 77, 0.5f, true},
    {"byte at its offset, negative step", 3, 3, -2.0f, true},
    {"step 0", 200, 10, 0.0f, true},
    {"negative value", 9, 10, 0.25f, false},
    {"positive value", 255, 0, 1.0f, false},
    {"tiny positive value", 1, 0, 1e-30f, false},
    {"NaN step", 5, 5, std::numeric_limits<float>::quiet_NaN(), false},
    {"offset far below the byte", 0, INT32_MIN, 1.0f, false},
};

OpTensor state(std::string tag, std::vector<uint32_t> dims, int32_t offset, float step, uint32_t seed) {
  OpTensor t;
  t.tag = tag;
  t.dims = dims;
  t.offset = offset;
  t.step = step;
  t.elements.resize(t.count() * element_bytes(tag));
  // The pattern is written per byte, so both halves of a 16-bit code vary. Because 101 is odd, two
  // seeds less than 256 apart differ at every byte: seed 1 starts at 102 and seed 2 at 203. A read
  // of the wrong state therefore can't match by chance.
  for (size_t i = 0; i < t.elements.size(); ++i) t.elements[i] = static_cast<uint8_t>(i * 37 + seed * 101 + 1);
  return t;
}

OpTensor selector(SelectorCase const& c) {
  OpTensor t;
  t.tag = "fB";
  t.dims = {1, 1, 1, 1};
  t.offset = c.offset;
  t.step = c.step;
  t.elements = {c.q};
  return t;
}

// Copies shape and quantization but leaves the elements empty, since an output only needs its
// description. Giving it the source's offset and step makes the expected result a byte-for-byte
// copy.
OpTensor output_like(OpTensor const& src) {
  OpTensor t;
  t.tag = src.tag;
  t.dims = src.dims;
  t.offset = src.offset;
  t.step = src.step;
  return t;
}

TEST(StateReadGraphs, GruReadPicksTheStateTheSelectorNames) {
  OpRunner runner;
  for (std::string tag : {"fH", "fB"}) {
    const OpTensor h0 = state(tag, {1, 2, 3, 70}, 12, 0.5f, 1);
    // Both states share the output's offset and step, so whichever is chosen must arrive with its
    // codes unchanged.
    const OpTensor h = state(tag, {1, 2, 3, 70}, 12, 0.5f, 2);
    const std::string sig = tag == "fH" ? "Gru_Read@fH*3.fB" : "Gru_Read@fB*4";
    for (auto const& c : kSelectorCases) {
      auto r = runner.run(sig, {h0, h, selector(c)}, output_like(h0));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig << " " << c.what;
      EXPECT_EQ(r.elements, c.initial ? h0.elements : h.elements) << sig << " " << c.what;
    }
  }
}

TEST(StateReadGraphs, LstmReadPicksBothStatesTheSelectorNames) {
  OpRunner runner;
  for (std::string tag : {"fH", "fB"}) {
    const OpTensor h0 = state(tag, {2, 1, 1, 96}, 128, 0.25f, 3);
    // The cell state stays 16-bit under both signatures; only the hidden state follows the tag.
    // This is why the second signature alternates fB and fH.
    const OpTensor c0 = state("fH", {2, 1, 1, 96}, 30000, 0x1p-11f, 4);
    const OpTensor h = state(tag, {2, 1, 1, 96}, 128, 0.25f, 5);
    const OpTensor c = state("fH", {2, 1, 1, 96}, 30000, 0x1p-11f, 6);
    const std::string sig = tag == "fH" ? "Lstm_Read@fH*6.fB" : "Lstm_Read@fB.fH.fB.fH.fB.fH.fB";
    for (auto const& s : kSelectorCases)
      for (unsigned stored : {0u, 1u}) {
        // The inputs go initial hidden, initial cell, carried hidden, carried cell, selector. Each
        // run declares both outputs and returns the bytes of the one numbered by stored, so the
        // graph runs twice per selector case.
        auto r = runner.run(sig, {h0, c0, h, c, selector(s)}, {output_like(h0), output_like(c0)}, stored);
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig << " " << s.what;
        auto const& want = stored == 0 ? (s.initial ? h0 : h) : (s.initial ? c0 : c);
        EXPECT_EQ(r.elements, want.elements) << sig << " " << s.what << " output " << stored;
      }
  }
}

// Real value (q − 10) · 0.5 into an output of step 0.25 and offset 3: the
// code 2 · (q − 10) + 3, saturated to the type's range.
TEST(StateReadGraphs, ASourceOfAnotherQuantizationIsConverted) {
  OpRunner runner;
  for (std::string tag : {"fB", "fH"}) {
    const unsigned bytes = element_bytes(tag);
    OpTensor h0 = state(tag, {1, 1, 4, 64}, 10, 0.5f, 7);
    // The carried state has the output's quantization and the initial one does not. Selector case
    // 0 chooses the initial state, so this run has to convert.
    OpTensor h = state(tag, {1, 1, 4, 64}, 3, 0.25f, 8);
    OpTensor out = output_like(h);
    const std::string sig = tag == "fH" ? "Gru_Read@fH*3.fB" : "Gru_Read@fB*4";
    auto r = runner.run(sig, {h0, h, selector(kSelectorCases[0])}, out);
    ASSERT_EQ(r.status, 0) << tag;
    const int64_t top = bytes == 1 ? 255 : 65535;
    for (uint32_t i = 0; i < h0.count(); ++i) {
      // Both codes start at zero because an 8-bit element fills only the lowest byte of the 32-bit
      // variable.
      uint32_t q = 0, got = 0;
      std::memcpy(&q, &h0.elements[i * bytes], bytes);
      std::memcpy(&got, &r.elements[i * bytes], bytes);
      // With 8-bit codes, 0 gives −17 and saturates to 0, 100 gives 183, 136 gives exactly 255,
      // and 200 gives 383 and saturates to 255.
      const int64_t want = std::min<int64_t>(top, std::max<int64_t>(0, 2 * (int64_t{q} - 10) + 3));
      ASSERT_EQ(got, want) << tag << " element " << i << " code " << q;
    }
  }
}

TEST(StateReadGraphs, AChosenStateLargerThanItsOutputFailsTheRun) {
  OpRunner runner;
  // The initial state holds 128 elements against the output's 64. The graph still loads, because
  // which state is read depends on the selector's value and is known only when the graph runs.
  const OpTensor h0 = state("fB", {1, 1, 2, 64}, 0, 1.0f, 9);
  const OpTensor h = state("fB", {1, 1, 1, 64}, 0, 1.0f, 10);
  auto r = runner.run("Gru_Read@fB*4", {h0, h, selector(kSelectorCases[0])}, output_like(h));
  EXPECT_EQ(r.load, 0);
  EXPECT_NE(r.status, 0);
  // The carried one fits: the larger initial state is not the one read.
  r = runner.run("Gru_Read@fB*4", {h0, h, selector(kSelectorCases[4])}, output_like(h));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.elements, h.elements);
}

template <class T>
void fill(T& t, uint8_t v) {
  std::memset(t.raw_data(), v, t.total_storage_bytes());
}

// Compares the whole storage, not just the logical elements, so a stray write into padding counts
// too. It is meaningful only for a tensor still holding the kCanary fill; call it before anything
// else writes there.
template <class T>
bool untouched(T& t) {
  auto const* b = static_cast<uint8_t const*>(t.raw_data());
  for (unsigned k = 0; k < t.total_storage_bytes(); ++k)
    if (b[k] != kCanary) return false;
  return true;
}

TEST(StateReadBodies, RefusalsWriteNothing) {
  zp_test::LogCapture cap;
  Tensors ts;
  auto& sel_initial = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, 4, 1.0f);
  // With offset 4 and step 1, the stored byte 4 means zero and selects the initial state, while
  // the 5 below means one and selects the carried state.
  fill(sel_initial, 4);
  auto& sel_carried = ts.make<QuantUint8Tensor>({1, 1, 1, 1}, 4, 1.0f);
  fill(sel_carried, 5);
  auto& small = ts.make<QuantUint16Tensor>({1, 1, 3, 7}, 0, 1.0f);
  auto& big = ts.make<QuantUint16Tensor>({1, 1, 3, 8}, 0, 1.0f);
  auto& fits = ts.make<QuantUint16Tensor>({1, 1, 3, 7}, 0, 1.0f);
  fill(big, 1);
  fill(fits, 2);
  // The first operand is the output, followed by the initial state, the carried state and the
  // selector. The initial state has 24 elements and the output 21; the second call swaps the two
  // states so the carried one is too large.
  EXPECT_EQ(gru_read_quant_impl(small, big, fits, sel_initial), 255);
  EXPECT_TRUE(untouched(small));
  EXPECT_TRUE(cap.contains("gru:"));
  EXPECT_EQ(gru_read_quant_impl(small, fits, big, sel_carried), 255);
  EXPECT_TRUE(untouched(small));

  // The hidden state fits, the cell does not: neither output is written.
  auto& hidden = ts.make<QuantUint8Tensor>({1, 1, 1, 64}, 0, 1.0f);
  auto& cell = ts.make<QuantUint16Tensor>({1, 1, 3, 7}, 0, 1.0f);
  auto& h0 = ts.make<QuantUint8Tensor>({1, 1, 1, 64}, 0, 1.0f);
  fill(h0, 3);
  // The same hidden tensor serves as initial and carried state, so only the cell decides the
  // outcome. An untouched hidden output shows that both sizes are checked before the first copy.
  EXPECT_EQ(lstm_read_impl(hidden, cell, h0, big, h0, fits, sel_initial), 255);
  EXPECT_TRUE(untouched(hidden));
  EXPECT_TRUE(untouched(cell));
  EXPECT_TRUE(cap.contains("lstm:"));
  // The same operands succeed once the selector names the carried pair, whose cell has the
  // output's shape. The oversized initial cell is ignored.
  EXPECT_EQ(lstm_read_impl(hidden, cell, h0, big, h0, fits, sel_carried), 0);
  EXPECT_EQ(static_cast<uint8_t const*>(hidden.raw_data())[63], 3);
  EXPECT_EQ(static_cast<uint8_t const*>(cell.raw_data())[0], 2);

  // A selector that stores nothing is refused before any copy.
  auto& empty = ts.make<QuantUint8Tensor>({1, 1, 1, 0}, 0, 1.0f);
  auto& out = ts.make<QuantUint16Tensor>({1, 1, 3, 7}, 0, 1.0f);
  // Both states fit the output, so the refusal can only come from the selector having no element
  // to read.
  EXPECT_EQ(gru_read_quant_impl(out, fits, fits, empty), 255);
  EXPECT_TRUE(untouched(out));
}

}  // namespace
}  // namespace state_read_test
}  // namespace ops_int_test
