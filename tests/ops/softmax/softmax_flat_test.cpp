// Flat softmax: the reference (float, 8-bit with its quantized exponentials,
// any tensor type), the fast float-output dispatch between the row, the
// short-depth and the depth-2 kernels, and the 8-bit depth-2 table op, in
// graphs through the exported interface; refused operands.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/include/softmax.h"
#include "ops/common/softmax_fast_kernels.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace softmax_flat_test {
namespace {

// Recomputes softmax results here and compares them with what an op graph or a direct wrapper call
// gave. Graph tests describe tensors as OpTensor, pass beta as the constant scalar built by
// scalar_f, and hand signature, inputs and output to OpRunner; the bytes it returns are read as
// floats or as they stand. Which implementation ran is known only from its log line, so a
// LogCapture has to be live before the run. Refusals call the implementations directly on tensors
// made by Tensors and check the status, the message and, where the output must stay untouched, its
// kCanary bytes.
OpTensor scalar_f(float v) {
  OpTensor t;
  t.tag = "nf";
  t.dims = {1, 1, 1, 1};
  t.constant = true;
  t.elements = bytes_of(std::vector<float>{v});
  return t;
}

// The byte count has to be a multiple of four, because all of b is copied into b.size() / 4
// floats. The guard keeps an empty vector's data pointer out of memcpy.
std::vector<float> floats_of(std::vector<uint8_t> const& b) {
  std::vector<float> f(b.size() / 4);
  if (!f.empty()) std::memcpy(f.data(), b.data(), b.size());
  return f;
}

// Which kernel the fast op must use for a shape.
enum class Kernel { row, shortd, d2 };

// The kernel is established in two steps: the log line separates the depth-2 path from the other
// one, and a bitwise comparison with the directly called kernel separates row from short depth,
// which log the same line.
TEST(SoftmaxFlatFast, TheDispatchPicksTheKernelOfTheShape) {
  struct Case {
    std::vector<uint32_t> dims;
    bool wide;
    Kernel k;
  };
  // The cases sit on the edges of the choice. Depth 32 with five positions takes the short-depth
  // kernel and depth 33 the row kernel; depth 8 takes the row kernel when a batch holds a single
  // row. Depth 2 has its own kernel for 16-bit input only, and bytes of that depth go row by row,
  // as does depth 1.
  const Case cases[] = {
      {{1, 1, 1, 8}, false, Kernel::row},    {{1, 1, 1, 8}, true, Kernel::row},
      {{2, 3, 1, 8}, false, Kernel::shortd}, {{2, 1, 5, 32}, true, Kernel::shortd},
      {{1, 2, 2, 3}, false, Kernel::shortd}, {{2, 3, 4, 2}, false, Kernel::row},
      {{2, 3, 4, 2}, true, Kernel::d2},      {{1, 3, 2, 33}, false, Kernel::row},
      {{1, 3, 2, 1}, true, Kernel::row},     {{2, 2, 2, 100}, true, Kernel::row},
  };
  OpRunner runner;
  std::mt19937 rng(31);
  const float beta = 1.7f;
  unsigned kernels_differ = 0;
  for (auto const& c : cases) {
    for (bool tcm : {false, true}) {
      OpTensor in;
      in.tag = std::string(tcm ? "F" : "f") + (c.wide ? "H" : "B");
      in.dims = c.dims;
      // The steps keep the exponent range moderate after multiplying by beta: 255 × 0.03 × 1.7 is
      // about 13 for bytes, 5999 × 0.0007 × 1.7 about 7.1 for the 16-bit codes.
      in.step = c.wide ? 0.0007f : 0.03f;
      // Softmax depends on differences within a row, so a nonzero offset must cancel out; the
      // kernels called below are not given it.
      in.offset = 17;
      const uint32_t n = in.count();
      std::vector<uint16_t> x16(n);
      std::vector<uint8_t> x8(n);
      // Both arrays get the same byte value here; for 16-bit input x16 is then refilled with codes
      // from 20000 to 25999.
      for (uint32_t i = 0; i < n; ++i) x16[i] = static_cast<uint16_t>(x8[i] = static_cast<uint8_t>(rng()));
      if (c.wide)
        for (auto& v : x16) v = static_cast<uint16_t>(rng() % 6000 + 20000);
      in.elements = c.wide ? bytes_of(x16) : x8;
      OpTensor out;
      out.tag = tcm ? "Ff" : "ff";
      out.dims = c.dims;
      const std::string sig = "Softmax@" + out.tag + "." + in.tag + ".t";
      zp_test::LogCapture log(11);
      const auto r = runner.run(sig, {in, scalar_f(beta)}, out);
      const std::string tdef = std::string(tcm ? "_TCM" : "");
      const std::string types = "[OutTtype = ConcreteTensor<Tdefs::PlainFloat" + tdef +
                                ">, InTtype = ConcreteTensor<Tdefs::QuantUint" + (c.wide ? "16" : "8") + tdef + ">])";
      if (c.k == Kernel::d2) {
        EXPECT_TRUE(log.contains("softmax_fast_kernels:72:fast softmax (int trisk::softmax_d2_impl(OutTtype &, const "
                                 "InTtype &, const float) " + types)) << sig;
      } else {
        // Row and short-depth cases share this line, so it proves the path and the operand types
        // but not which of the two kernels did the work.
        EXPECT_TRUE(log.contains("softmax_fast_kernels:28:fast softmax (int trisk::softmax_fast_impl(OutTtype &, const "
                                 "InTtype &, const float) " + types)) << sig;
      }
      ASSERT_EQ(r.load, 0) << sig;
      ASSERT_EQ(r.status, 0) << sig;
      const auto got = floats_of(r.elements);
      // The kernels themselves, called as the shape says.
      const uint32_t d = c.dims[3], rows = n / d;
      // Beta and step are multiplied in single precision, since the results are compared bit for
      // bit and a scale rounded differently could change them.
      const float scale = beta * in.step;
      std::vector<float> want(n), other(n);
      for (uint32_t row = 0; row < rows; ++row) {
        if (c.wide) {
          softmax_h_approx(&want[row * d], &x16[row * d], scale, int32_t(d));
        } else {
          softmax_approx(&want[row * d], &x8[row * d], scale, int32_t(d));
        }
      }
      // The row result computed above is kept in other, and want is overwritten by the special
      // kernel, so that the two can be compared.
      if (c.k != Kernel::row) {
        other = want;
        const uint32_t per_batch = c.dims[1] * c.dims[2] * d;
        if (c.k == Kernel::d2) {
          // The depth-2 kernel takes the whole tensor as a run of pairs: {2, 3, 4, 2} has 48
          // elements, hence a count of 24.
          softmax_h_d2_approx(want.data(), x16.data(), scale, int32_t(n / 2));
        } else {
          // The short-depth kernel is called once per batch with height × width rows: {2, 1, 5,
          // 32} makes two calls of five rows, 160 elements apart.
          for (uint32_t b = 0; b < c.dims[0]; ++b) {
            if (c.wide) {
              softmax_h_approx_shortd(&want[b * per_batch], &x16[b * per_batch], scale, int32_t(d),
                                      int32_t(c.dims[1] * c.dims[2]));
            } else {
              softmax_approx_shortd(&want[b * per_batch], &x8[b * per_batch], scale, int32_t(d),
                                    int32_t(c.dims[1] * c.dims[2]));
            }
          }
        }
        kernels_differ += std::memcmp(want.data(), other.data(), 4 * n) != 0;
      }
      ASSERT_EQ(got.size(), n);
      for (uint32_t i = 0; i < n; ++i) {
        // Comparing bit patterns also tells +0 from -0 and would accept equal NaNs, which a float
        // comparison does not.
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << sig << " element " << i;
      }
      // And within the kernels' accuracy of an exact softmax.
      for (uint32_t row = 0; row < rows; ++row) {
        double mx = 0, s = 0;
        for (uint32_t j = 0; j < d; ++j) mx = std::max<double>(mx, c.wide ? x16[row * d + j] : x8[row * d + j]);
        std::vector<double> p(d);
        // Exponents are taken relative to the row maximum, so the largest term is 1 and the sum
        // cannot vanish.
        for (uint32_t j = 0; j < d; ++j)
          s += p[j] = std::exp(double(scale) * ((c.wide ? x16[row * d + j] : x8[row * d + j]) - mx));
        for (uint32_t j = 0; j < d; ++j) ASSERT_NEAR(got[row * d + j], p[j] / s, 2e-4) << sig;
      }
    }
  }
  // If the special kernels gave the row kernel's bits in all cases, the comparison above could not
  // show which one the op had used.
  EXPECT_GT(kernels_differ, 0u) << "the kernels' results tell them apart";
}

TEST(SoftmaxFlatReference, FloatAndAnyTypeMatchTheFormulaBetaZeroGivesOneOverD) {
  OpRunner runner;
  std::mt19937 rng(32);
  for (std::string sig : {"Softmax@ff*2.t", "Softmax@Ff*2.t", "Softmax@t*3"}) {
    const std::string tag = sig == "Softmax@Ff*2.t" ? "Ff" : "ff";
    // With a negative beta the subtracted value is still the maximum of x, so exponents become
    // positive: inputs span at most 19.99, and 19.99 × 1.5 is about 30, whose exponential still
    // fits a float.
    for (float beta : {0.0f, 0.8f, -1.5f}) {
      for (std::vector<uint32_t> dims : {std::vector<uint32_t>{2, 3, 2, 7}, {1, 1, 1, 1}, {1, 2, 1, 40}}) {
        OpTensor in;
        in.tag = tag;
        in.dims = dims;
        std::vector<float> x(in.count());
        for (auto& v : x) v = float(int(rng() % 2000) - 1000) / 100.0f;
        in.elements = bytes_of(x);
        OpTensor out;
        out.tag = tag;
        out.dims = dims;
        const auto r = runner.run(sig, {in, scalar_f(beta)}, out);
        ASSERT_EQ(r.load, 0) << sig;
        ASSERT_EQ(r.status, 0) << sig;
        const auto got = floats_of(r.elements);
        const uint32_t d = dims[3];
        for (uint32_t row = 0; row < x.size() / d; ++row) {
          float mx = x[row * d];
          for (uint32_t j = 1; j < d; ++j) mx = std::max(mx, x[row * d + j]);
          std::vector<float> e(d);
          float s = 0.0f;
          // The results are compared exactly, so the sum runs in depth order in single precision
          // and the division is done as a multiplication by the reciprocal; another order or a
          // direct division could round differently.
          for (uint32_t j = 0; j < d; ++j) s += e[j] = expf((x[row * d + j] - mx) * beta);
          const float rcp = 1.0f / s;
          for (uint32_t j = 0; j < d; ++j) {
            ASSERT_EQ(got[row * d + j], e[j] * rcp) << sig << " beta " << beta;
            // Each exponential is exactly 1 here and the sum exactly d.
            if (beta == 0.0f) {
              ASSERT_EQ(got[row * d + j], 1.0f / float(d));
            }
          }
        }
      }
    }
  }
}

// The output tensor doubles as storage for the exponentials: they are quantized into it, then read
// back and scaled by the reciprocal of the sum. That sum is built from the unrounded values, so
// the expected bytes carry two roundings and have to be computed in the same two passes.
TEST(SoftmaxFlatReference, BytesStoreTheQuantizedExponentialsAndReReadThem) {
  OpRunner runner;
  struct Case {
    std::vector<uint32_t> dims;
    std::vector<uint8_t> x;
    float beta;
  };
  const Case cases[] = {
      {{1, 1, 1, 1}, {77}, 1.0f},  // d = 1: the stored exponential 1.0 saturates to 255
      {{1, 1, 1, 4}, {10, 10, 10, 10}, 0.3f},
      {{1, 1, 2, 3}, {0, 128, 255, 9, 200, 201}, 0.05f},
      {{1, 1, 1, 5}, {1, 2, 3, 4, 5}, 0.0f},
  };
  for (std::string tag : {"fB", "FB"}) {
    for (auto const& c : cases) {
      OpTensor in;
      in.tag = tag;
      in.dims = c.dims;
      in.offset = 12;
      in.step = 0.25f;
      in.elements = c.x;
      OpTensor out = in;
      out.elements.clear();
      out.offset = 0;
      // At this step 1.0 would be code 256, one above the byte range, so the exponential of a
      // row's maximum is stored as 255.
      out.step = 1.0f / 256;
      zp_test::LogCapture log(11);
      const auto r = runner.run("Softmax@" + tag + "*2.t", {in, scalar_f(c.beta)}, out);
      ASSERT_EQ(r.status, 0);
      EXPECT_TRUE(log.contains(std::string("softmax:36:reference softmax (int softmax_impl(Ttype &, const Ttype &, "
                                           "const float) [Ttype = ConcreteTensor<Tdefs::QuantUint8") +
                               (tag == "FB" ? "_TCM" : "") + ">])"));
      const uint32_t d = c.dims[3];
      for (uint32_t row = 0; row < c.x.size() / d; ++row) {
        const auto deq = [&](uint32_t j) { return float(int32_t(c.x[row * d + j]) - 12) * 0.25f; };
        float mx = deq(0);
        for (uint32_t j = 1; j < d; ++j) mx = std::max(mx, deq(j));
        std::vector<uint8_t> q(d);
        float s = 0.0f;
        // nearbyint rounds halves to even in the default rounding mode; the clamp comes before the
        // conversion, as 256 would wrap to 0.
        const auto quant = [](float v) { return uint8_t(std::clamp(std::nearbyint(v * 256.0f), 0.0f, 255.0f)); };
        for (uint32_t j = 0; j < d; ++j) {
          const float e = expf((deq(j) - mx) * c.beta);
          q[j] = quant(e);
          s += e;
        }
        const float rcp = 1.0f / s;
        for (uint32_t j = 0; j < d; ++j) {
          // For four equal inputs each exponential is stored as 255 and the sum is 4, so the
          // result is 255 / 4 = 63.75, stored as 64.
          ASSERT_EQ(r.elements[row * d + j], quant(float(q[j]) * (1.0f / 256) * rcp)) << tag << " row " << row;
        }
      }
      if (d == 1) {
        EXPECT_EQ(r.elements[0], 255);
      }
    }
  }
}

TEST(SoftmaxFlatReference, DepthOneGivesOneAndAShortOutputIsRefused) {
  Tensors ts;
  auto& in = ts.make<PlainFloatTensor>({2, 3, 1, 1});
  auto& out = ts.make<PlainFloatTensor>({2, 3, 1, 1});
  for (unsigned h = 0; h < 3; ++h) at(in, 1, h, 0, 0) = float(h);
  // The base class as template argument takes the path for any tensor type. At depth 1 each
  // element is its own maximum, so the input value does not matter.
  ASSERT_EQ(softmax_impl<Tensor>(out, in, 2.0f), 0);
  for (unsigned h = 0; h < 3; ++h) EXPECT_EQ(at(out, 1, h, 0, 0), 1.0f);
  auto& small = ts.make<PlainFloatTensor>({1, 1, 1, 2});
  zp_test::LogCapture log(0);
  EXPECT_EQ(softmax_impl<PlainFloatTensor>(small, in, 2.0f), 255);
  EXPECT_TRUE(log.contains("softmax: the output is smaller than the input"));
}

TEST(SoftmaxFlatD2, TheTableDrivesThePairsAndShortTablesAreRefused) {
  OpRunner runner;
  std::mt19937 rng(33);
  std::vector<uint8_t> table(256);
  for (unsigned i = 0; i < 256; ++i) table[i] = uint8_t(128 + i / 2);
  for (std::string tag : {"fB", "FB"}) {
    OpTensor in;
    in.tag = tag;
    in.dims = {2, 5, 3, 2};
    in.elements.resize(in.count());
    for (auto& v : in.elements) v = uint8_t(rng());
    in.elements[0] = in.elements[1] = 40;  // a tie: x1 counts as the larger
    OpTensor t;
    t.tag = "fB";
    t.dims = {1, 1, 1, 256};
    t.constant = true;
    t.elements = table;
    OpTensor out = in;
    out.elements.clear();
    // Beta is passed because the signature has it, but the expected bytes come from the table
    // alone.
    const auto r = runner.run("Softmax.d2@" + tag + "*2.t.fB", {in, scalar_f(9.0f), t}, out);
    ASSERT_EQ(r.status, 0);
    for (uint32_t i = 0; i < in.count(); i += 2) {
      const uint8_t x0 = in.elements[i], x1 = in.elements[i + 1];
      // The table is indexed by the distance between the two values and gives the larger one's
      // output; the other gets 255 minus it. For 50 and 40 the entry is 128 + 5 = 133, so the pair
      // becomes 133 and 122. The tie gives 127 and 128.
      const uint8_t tv = table[x0 > x1 ? x0 - x1 : x1 - x0];
      ASSERT_EQ(r.elements[i], x0 > x1 ? tv : 255 - tv) << i;
      ASSERT_EQ(r.elements[i + 1], x0 > x1 ? 255 - tv : tv) << i;
    }
  }
  // A table of fewer than 256 bytes: refused, the output untouched.
  Tensors ts;
  auto& in = ts.make<QuantUint8Tensor>({1, 1, 4, 2});
  auto& out = ts.make<QuantUint8Tensor>({1, 1, 4, 2});
  auto& short_table = ts.make<QuantUint8Tensor>({1, 1, 1, 255});
  auto& long_out = ts.make<QuantUint8Tensor>({1, 1, 8, 2});
  TensorSclrDT<DType::Float32> beta(nullptr, 1.0f);
  zp_test::LogCapture log(0);
  // Two bytes can differ by up to 255, so the last index needs a 256th entry.
  EXPECT_EQ(softmax_d2_withbeta_fast_wrapper(out, in, beta, short_table), 255);
  EXPECT_TRUE(log.contains("softmax: a depth-2 table of 255 bytes, 256 needed"));
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(static_cast<uint8_t*>(out.raw_data())[i], kCanary);
  auto& table_ok = ts.make<QuantUint8Tensor>({1, 1, 1, 256});
  // The table is long enough this time, leaving the sizes as the reason to refuse: 16 output
  // elements against 8 in the input.
  EXPECT_EQ(softmax_d2_withbeta_fast_wrapper(long_out, in, beta, table_ok), 255);
  EXPECT_TRUE(log.contains("softmax: the input holds fewer than the output's 16 elements"));
}

TEST(SoftmaxFlatFast, MismatchedExtentsAreRefused) {
  Tensors ts;
  auto& in = ts.make<QuantUint16Tensor>({1, 2, 2, 2}, 0, 0.01f);
  auto& out = ts.make<PlainFloatTensor>({1, 2, 2, 3});
  TensorSclrDT<DType::Float32> beta(nullptr, 1.0f);
  zp_test::LogCapture log(0);
  // Only the depths differ, 2 against 3.
  EXPECT_EQ(trisk::softmax_withbeta_fast_wrapper(out, in, beta), 255);
  EXPECT_TRUE(log.contains("softmax: output and input extents differ"));
  for (unsigned i = 0; i < out.total_storage_bytes(); ++i) EXPECT_EQ(static_cast<uint8_t*>(out.raw_data())[i], kCanary);
}

}  // namespace
}  // namespace softmax_flat_test
}  // namespace ops_int_test
