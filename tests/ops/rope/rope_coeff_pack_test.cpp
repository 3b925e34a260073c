// Coefficient pair packing through the exported interface: the 16-bit
// rounding (ties away), saturation and the xrot sine negation, the low 16
// bits of the zero offsets, the 8-bit code-and-zero pairs, every placement,
// and the log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace rope_coeff_pack_test {
namespace {

std::vector<uint8_t> u16(std::vector<uint32_t> const& v) {
  std::vector<uint16_t> h(v.begin(), v.end());
  return bytes_of(h);
}

std::vector<int32_t> signed16(std::vector<uint8_t> const& b) {
  std::vector<int32_t> v(b.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) {
    int16_t h;
    std::memcpy(&h, &b[2 * i], 2);
    v[i] = h;
  }
  return v;
}

OpTensor scalar(float v) { return tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{v})); }

int32_t clamp16(float v) { return static_cast<int32_t>(std::fmax(-32768.0f, std::fmin(32767.0f, std::round(v)))); }

struct Tables {
  int32_t zc, zs;  // as the tensors carry them
  float s_cos, s_sin;
  std::vector<int32_t> cos_dev, sin_dev;  // one row of N entries, around the low 16 bits of the offsets
};

const std::vector<Tables> kTables = {
    // 40000 -> 32767, -40000 -> -32768, 2.5 -> 3, -2.5 -> -3; sine terms
    // -32768 and -32767 -> 32767, 32767 -> -32767.
    {32768, 32768, 2.5f, 1.0f, {16000, -16000, 1, -1, 0, 3}, {-32768, -32767, 32767, 3, 0, -5}},
    // A sine term of 32768 -> -32768 (xrot); offsets past 16 bits count by
    // their low 16 bits.
    {32768 + 65536, 32768 + 131072, 0.75f, 2.0f, {-2, 2, 5, -32768, 32767, 7}, {16384, -16384, 1, -1, 100, -100}},
};

TEST(RopeCoeffPack16, RoundingSaturationAndTheSineNegation) {
  OpRunner runner;
  for (size_t ti = 0; ti < kTables.size(); ++ti) {
    auto const& t = kTables[ti];
    const uint32_t zc = t.zc & 0xFFFF, zs = t.zs & 0xFFFF;
    const unsigned N = static_cast<unsigned>(t.cos_dev.size());
    // Two rows: the devs, then the devs reversed.
    std::vector<uint32_t> c, s;
    for (unsigned r = 0; r < 2; ++r)
      for (unsigned i = 0; i < N; ++i) {
        const unsigned k = r ? N - 1 - i : i;
        c.push_back(static_cast<uint32_t>(int32_t(zc) + t.cos_dev[k]));
        s.push_back(static_cast<uint32_t>(int32_t(zs) + t.sin_dev[k]));
      }
    for (bool x : {true, false})
      for (std::string tab : {"f", "F"}) {
        const std::string name = x ? "rope.coeff_pack.xrot" : "rope.coeff_pack.yrot";
        const std::string sig = name + "@FH" + (tab == "f" ? ".fH*2" : "*3") + ".ff*2";
        const OpTensor ct = tensor(tab + "H", {1, 1, 2, N}, u16(c), t.zc, 1.0f / 32768);
        const OpTensor st = tensor(tab + "H", {1, 1, 2, N}, u16(s), t.zs, 1.0f / 32768);
        auto r = runner.run(sig, {ct, st, scalar(t.s_cos), scalar(t.s_sin)}, out_of("FH", {1, 1, 2, 2 * N}));
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig;
        const auto got = signed16(r.elements);
        ASSERT_EQ(got.size(), 4u * N);
        for (unsigned i = 0; i < 2 * N; ++i) {
          const float cv = t.s_cos * float(int32_t(c[i]) - int32_t(zc)), sv = t.s_sin * float(int32_t(s[i]) - int32_t(zs));
          if (x) {
            const float k = std::round(sv);
            const int32_t neg = k <= -32767.0f ? 32767 : static_cast<int32_t>(std::fmax(-k, -32768.0f));
            EXPECT_EQ(got[2 * i], clamp16(cv)) << sig << " " << i;
            EXPECT_EQ(got[2 * i + 1], neg) << sig << " " << i;
          } else {
            EXPECT_EQ(got[2 * i], clamp16(sv)) << sig << " " << i;
            EXPECT_EQ(got[2 * i + 1], clamp16(cv)) << sig << " " << i;
          }
        }
        // The stated examples, row 0.
        if (ti == 0 && x) {
          EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + 12),
                    (std::vector<int32_t>{32767, 32767, -32768, 32767, 3, -32767, -3, -3, 0, 0, 8, 5}));
        }
        if (ti == 1 && x) {
          EXPECT_EQ(got[1], -32768);  // 2 * 16384 = 32768
          EXPECT_EQ(got[3], 32767);   // -32768
        }
        if (ti == 0 && !x) {
          EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + 8),
                    (std::vector<int32_t>{-32768, 32767, -32767, -32768, 32767, 3, 3, -3}));
        }
      }
  }
}

TEST(RopeCoeffPack8, CodesNextToZeroBytes) {
  OpRunner runner;
  const std::vector<uint8_t> cos = {7, 9, 255, 0, 1, 2}, sin = {11, 13, 0, 128, 200, 3};
  for (bool x : {true, false})
    for (std::string tab : {"f", "F"}) {
      const std::string name = x ? "rope.coeff_pack.xrot.u8" : "rope.coeff_pack.yrot.u8";
      const std::string sig = name + "@FB" + (tab == "f" ? ".fB*2" : "*3");
      const OpTensor ct = tensor(tab + "B", {1, 1, 3, 2}, cos, 100, 0.5f);
      const OpTensor st = tensor(tab + "B", {1, 1, 3, 2}, sin, 7, 0.25f);
      auto r = runner.run(sig, {ct, st}, out_of("FB", {1, 1, 3, 4}));
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      std::vector<uint8_t> want;
      for (uint8_t v : x ? cos : sin) want.insert(want.end(), {v, 0});
      EXPECT_EQ(r.elements, want) << sig;
      if (x) {
        EXPECT_EQ(std::vector<uint8_t>(r.elements.begin(), r.elements.begin() + 4), (std::vector<uint8_t>{7, 0, 9, 0}));
      }
    }
}

TEST(RopeCoeffPack, LogLines) {
  OpRunner runner;
  const OpTensor ct = tensor("fH", {1, 1, 1, 2}, u16({32770, 32760}), 32768, 1.0f / 32768);
  const OpTensor st = tensor("fH", {1, 1, 1, 2}, u16({32768, 32769}), 32768, 1.0f / 32768);
  {
    zp_test::LogCapture log(11);
    auto r = runner.run("rope.coeff_pack.xrot@FH.fH*2.ff*2", {ct, st, scalar(2.0f), scalar(3.0f)}, out_of("FH", {1, 1, 1, 4}));
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(log.contains("rope_coeff_pack:165:rope_coeff_pack_xrot: seq_len=1 N=2 cos_zero=32768 sin_zero=32768 "
                             "S_cos=2.000000 S_sin=3.000000\n"));
    EXPECT_TRUE(log.contains("rope_coeff_pack:98:xrot[0,1] cos_dev=-8 sin_dev=1 -> coeff_cos=-16 coeff_sin=-3\n"));
  }
  {
    zp_test::LogCapture log(11);
    auto r = runner.run("rope.coeff_pack.yrot@FH.fH*2.ff*2", {ct, st, scalar(2.0f), scalar(3.0f)}, out_of("FH", {1, 1, 1, 4}));
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(log.contains("rope_coeff_pack:191:rope_coeff_pack_yrot: seq_len=1 N=2 cos_zero=32768 sin_zero=32768 "
                             "S_cos=2.000000 S_sin=3.000000\n"));
    EXPECT_TRUE(log.contains("rope_coeff_pack:137:yrot[0,0] cos_dev=2 sin_dev=0 -> coeff_sin=0 coeff_cos=4\n"));
  }
  const OpTensor cb = tensor("fB", {1, 1, 3, 2}, {1, 2, 3, 4, 5, 6});
  const OpTensor sb = tensor("fB", {1, 1, 2, 5}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  {
    zp_test::LogCapture log(11);
    auto r = runner.run("rope.coeff_pack.xrot.u8@FB.fB*2", {cb, sb}, out_of("FB", {1, 1, 3, 4}));
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(log.contains("rope_coeff_pack:257:rope_coeff_pack_xrot_u8: seq_len=3 N=2\n"));
  }
  {
    zp_test::LogCapture log(11);
    auto r = runner.run("rope.coeff_pack.yrot.u8@FB.fB*2", {cb, sb}, out_of("FB", {1, 1, 2, 10}));
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(log.contains("rope_coeff_pack:276:rope_coeff_pack_yrot_u8: seq_len=2 N=5\n"));
    EXPECT_EQ(r.elements, (std::vector<uint8_t>{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0, 10, 0}));
  }
}

// An output too small for the pairs is refused with nothing written.
TEST(RopeCoeffPack, AShortOutputIsRefused) {
  OpRunner runner;
  const OpTensor ct = tensor("fB", {1, 1, 3, 2}, {1, 2, 3, 4, 5, 6});
  zp_test::LogCapture log;
  auto r = runner.run("rope.coeff_pack.xrot.u8@FB.fB*2", {ct, ct}, out_of("FB", {1, 1, 3, 3}));
  EXPECT_EQ(r.load, 0);
  EXPECT_NE(r.status, 0);  // the op's 255, as the interface reports a failed execution
  EXPECT_TRUE(log.contains("::ERROR:rope_coeff_pack"));
}

}  // namespace
}  // namespace rope_coeff_pack_test
}  // namespace ops_int_test
