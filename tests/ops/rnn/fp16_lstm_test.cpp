// Float16 state reads and the peephole product: the derived rows, the reads
// picking the initial or the carried state by the flag's dequantized value,
// and the peephole product on whole blocks (the doubled entries by column
// parity) and on an input starting inside its blocks (the element path and
// its warning), all through the exported interface.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/registered_signatures.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace fp16_lstm_test {
namespace {

using fp16_values::count;
using fp16_values::decode;
using fp16_values::Dims;
using fp16_values::halves_t;
using fp16_values::noise;
using fp16_values::round16;
using fp16_values::tags_of;
using fp16_values::value16;

const std::string kLstmRead = "Lstm_Read@fe*6.fB", kGruRead = "Gru_Read@fe*3.fB",
                  kPeep = "lstm_fp16_peephole_mul@ce*2.fe", kPeepTcm = "lstm_fp16_peephole_mul.tcm@Ce*2.Fe";

TEST(Fp16LstmSignatures, TheRegisteredRowsAreTheDerivedOnes) {
  EXPECT_EQ(registered_in("rnn/fp16_lstm.cpp"),
            (std::set<std::string>{"q::Lstm_Read " + kLstmRead, "q::Gru_Read " + kGruRead,
                                   "q::lstm_fp16_peephole_mul " + kPeep, "q::lstm_fp16_peephole_mul.tcm " + kPeepTcm}));
  EXPECT_EQ(registered_in("rnn/fp16_lstm_monolithic.cpp"),
            (std::set<std::string>{
                "q::lstm.monolithic.fp16 lstm.monolithic.fp16@fe*4.fi.t.fe*7.ff*3.fe*2.ff*4.fe*4.ff.fe*2.ff",
                "q::lstm.monolithic.fp16 lstm.monolithic.fp16@Fe*4.fi.t.Fe*7.Ff*3.Fe*2.Ff*4.Fe*4.Ff.Fe*2.Ff"}));
}

// Flag bytes with their step and offset: value 0 twice (the initial state),
// 0.25 and -2 (the carried state).
struct Flag {
  uint8_t q;
  int32_t offset;
  float step;
  bool initial;
};
const std::vector<Flag> kFlags = {{0, 0, 1.0f, true}, {7, 7, 0.5f, true}, {1, 0, 0.25f, false}, {3, 5, 1.0f, false}};

// Halves without infinities and NaNs (the copy goes through the value
// interface, which quiets a NaN).
std::vector<uint16_t> finite_noise(uint32_t n, uint32_t seed) {
  auto v = noise(n, seed);
  for (auto& h : v)
    if ((h & 0x7C00) == 0x7C00) h = 0x3555;
  return v;
}

OpTensor flag_t(Flag const& f) { return OpTensor{"fB", {1, 1, 1, 1}, f.offset, f.step, {f.q}, true}; }

TEST(Fp16StateReadGraphs, TheFlagPicksTheInitialOrTheCarriedState) {
  OpRunner runner;
  const Dims dh = {1, 1, 3, 70}, dc = {1, 1, 3, 40};
  const auto h0 = finite_noise(count(dh), 1), c0 = finite_noise(count(dc), 2), h = finite_noise(count(dh), 3),
             c = finite_noise(count(dc), 4);
  for (auto const& f : kFlags) {
    for (unsigned stored : {0u, 1u}) {
      const auto r = runner.run(kLstmRead,
                                {halves_t("fe", dh, h0), halves_t("fe", dc, c0), halves_t("fe", dh, h),
                                 halves_t("fe", dc, c), flag_t(f)},
                                {fp16_values::out_t("fe", dh), fp16_values::out_t("fe", dc)}, stored);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(decode(r.elements), stored == 0 ? (f.initial ? h0 : h) : (f.initial ? c0 : c)) << int(f.q);
    }
    const auto r = runner.run(kGruRead, {halves_t("fe", dh, h0), halves_t("fe", dh, h), flag_t(f)}, fp16_values::out_t("fe", dh));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(decode(r.elements), f.initial ? h0 : h) << int(f.q);
  }
}

// The product of two halves rounded once.
uint16_t mul16(uint16_t a, uint16_t b) { return round16(value16(a) * value16(b)); }

TEST(Fp16PeepholeGraphs, WholeBlocksUseTheEntryOfTheColumnParity) {
  OpRunner runner;
  for (auto const& sig : {kPeep, kPeepTcm}) {
    const auto tags = tags_of(sig);
    for (Dims d : {Dims{1, 3, 4, 64}, Dims{2, 9, 5, 40}}) {
      const auto x = finite_noise(count(d), d[3]);
      std::vector<uint16_t> w(2 * d[3]);
      for (uint32_t c = 0; c < d[3]; ++c) w[2 * c] = uint16_t(0x3800 + c), w[2 * c + 1] = uint16_t(0xC000 + c);
      zp_test::LogCapture log(1);
      const auto r = runner.run(sig, {halves_t(tags[1], d, x), halves_t(tags[2], {1, 1, 1, uint32_t(w.size())}, w)},
                                fp16_values::out_t(tags[0], d));
      ASSERT_EQ(r.status, 0) << sig;
      const auto got = decode(r.elements);
      for (uint32_t i = 0; i < x.size(); ++i) {
        const uint32_t c = i % d[3], col = (i / d[3]) % d[2];
        ASSERT_EQ(got[i], mul16(x[i], w[2 * c + col % 2])) << sig << " at " << i;
      }
      EXPECT_FALSE(log.contains("reference code"));
      if (d[3] == 64) {
        // Channel 40: entry 80 on an even column, 81 on an odd one.
        EXPECT_EQ(got[40], mul16(x[40], w[80]));
        EXPECT_EQ(got[64 + 40], mul16(x[64 + 40], w[81]));
      }
    }
  }
}

TEST(Fp16PeepholeGraphs, AnInputInsideItsBlockTakesTheElementPath) {
  OpRunner runner;
  const Dims d = {1, 2, 5, 33};
  const auto x = finite_noise(count(d), 9);
  std::vector<uint16_t> w(66);
  for (uint32_t c = 0; c < 33; ++c) w[2 * c] = uint16_t(0x3A00 + c), w[2 * c + 1] = 0x7E00;
  zp_test::LogCapture log(1);
  const auto r = runner.run(kPeep, {halves_t("ce", d, x, {0, 0, 1, 0}), halves_t("fe", {1, 1, 1, 66}, w)},
                            fp16_values::out_t("ce", d));
  ASSERT_EQ(r.status, 0);
  const auto got = decode(r.elements);
  for (uint32_t i = 0; i < x.size(); ++i) ASSERT_EQ(got[i], mul16(x[i], w[2 * (i % 33)])) << i;
  unsigned warnings = 0;
  for (auto const& m : log.messages())
    warnings += m.text.find("Peephole cell state mul pad execute reference code!") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
}

TEST(Fp16PeepholeGraphs, ShortWeightsAreRefused) {
  OpRunner runner;
  const Dims d = {1, 2, 4, 40};
  zp_test::LogCapture log(0);
  const auto r = runner.run(kPeep, {halves_t("ce", d, noise(count(d), 1)), halves_t("fe", {1, 1, 1, 79}, noise(79, 2))},
                            fp16_values::out_t("ce", d));
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace fp16_lstm_test
}  // namespace ops_int_test
