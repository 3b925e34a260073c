// Mxfp4 decompression: every code with ratios and shifts against a model of
// the conversion, every slice split of B = 1..9 blocks over n = 1..4 slices
// in all three forms (each block converted by exactly one slice, nothing
// past the blocks written), slices on threads at once, refusals and the
// interface.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "ops/matmul/mxfp4_weights.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace ops_int_test {
namespace mxfp4_weights_test {
namespace {

// The 16-bit form's table entry T = 64 + 8 v and twice the value, by code.
constexpr int kT[16] = {64, 68, 72, 76, 80, 88, 96, 112, 64, 60, 56, 52, 48, 40, 32, 16};
// Twice the value keeps the halves whole: code 1 stands for 0.5 and is stored as 1. Codes 8 to 15
// negate codes 0 to 7, so both 0 and 8 mean zero.
constexpr int kTwice[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

// Takes 64 bits so that the comparison sees the full value; narrowing first would wrap it.
int8_t clamp8(int64_t v) { return static_cast<int8_t>(v < -128 ? -128 : v > 127 ? 127 : v); }
// (p + 2^(s-1)) >> s; past 62 (shifts outside 0..7) the value is 0.
int64_t shifted(int64_t p, unsigned s) { return s == 0 ? p : s > 62 ? 0 : (p + (int64_t{1} << (s - 1))) >> s; }
int8_t model16(unsigned code, unsigned m, unsigned s) {
  // The table entry carries an added 64, and subtracting m / 4 takes its share out again. For code
  // 7 and m = 256: 112 * 256 * 256 / 65536 = 112, less 64, gives 48. Each division truncates by
  // itself, so merging them would change some results. Shift and clamp come last.
  return clamp8(shifted((kT[code] * 256 * int64_t(m)) / 65536 - int64_t(m) / 4, s));
}
// The product is already signed, so nothing is subtracted. Code 6 with ratio 10 and shift 1 gives
// 8 * 10 = 80, then (80 + 1) >> 1 = 40. Exact halves round upward, also below zero: -3 with shift
// 1 gives -1.
int8_t model8(unsigned code, unsigned m8, unsigned s) { return clamp8(shifted(kTwice[code] * int64_t(m8), s)); }

TEST(Mxfp4Model, TheWorkedValues) {
  for (unsigned m : {0u, 1u, 256u, 65535u})
    for (unsigned s = 0; s < 8; ++s) {
      EXPECT_EQ(model16(0, m, s), model16(8, m, s));
      EXPECT_EQ(model8(0, m & 255, s), 0);
      EXPECT_EQ(model8(8, m & 255, s), 0);
    }
  EXPECT_EQ(model16(0, 256, 0), 0);
  EXPECT_EQ(model16(7, 256, 0), 48);
  EXPECT_EQ(model16(15, 256, 0), -48);
  EXPECT_EQ(model8(6, 10, 1), 40);
  // 112 * 65535 / 256 truncates to 28671; less 16383 that leaves 12288, far above 127, so this
  // pins the upper clamp.
  EXPECT_EQ(model16(7, 65535, 0), 127);
  EXPECT_EQ(model8(15, 255, 0), -128);
}

// Selects the op variant in run, the width of a ratio and the order in which ratios are laid out.
enum class Form { pair, four, eight };

// B blocks of [1, 1, 32, 32 B] shuffled weights with their codes, ratios
// (shifts after them, from element k) and parameters.
struct Fixture {
  // Holds the tensors that the pointers below refer to, so they are valid only as long as the
  // fixture. The constructor sets exactly one of r16 and r8, depending on the form.
  Tensors ts;
  Form form;
  uint32_t B, k;
  ShflSWeightsTensor* codes;
  QuantInt16Tensor* r16 = nullptr;
  QuantInt8Tensor* r8 = nullptr;
  Int32Tensor* params;
  std::vector<uint8_t> code_bytes, ratio_bytes;

  Fixture(Form f, uint32_t blocks, uint32_t seed, std::vector<unsigned> const& ratio_pool = {})
      : form(f), B(blocks) {
    std::mt19937 rng(seed);
    codes = &ts.make<ShflSWeightsTensor>({1, 1, 32, 32 * B});
    // Sized like the output, but two blocks share 1024 bytes of codes, one nibble each, so want
    // reads only the first (B + 1) / 2 of these pages.
    code_bytes.resize(1024 * B);
    for (auto& b : code_bytes) b = static_cast<uint8_t>(rng());
    std::memcpy(codes->raw_data(), code_bytes.data(), code_bytes.size());
    const unsigned rb = f == Form::eight ? 1 : 2;
    // A block needs 32 ratios, one per output channel. The 8-bit form stores them for whole groups
    // of 4 blocks and the others for whole pairs, so B = 5 gives k = 256 or 192, with the unused
    // slots of the last group still present.
    k = f == Form::eight ? 128 * ((B + 3) / 4) : 64 * ((B + 1) / 2);
    // B shifts follow the ratios, plus one spare element.
    const uint32_t n = k + B + 1;
    ratio_bytes.resize(rb * n);
    for (uint32_t i = 0; i < n; ++i) {
      unsigned v = ratio_pool.empty() ? unsigned(rng()) : ratio_pool[rng() % ratio_pool.size()];
      if (i >= k) v = rng() % 8;
      ratio_bytes[rb * i] = uint8_t(v);
      if (rb == 2) ratio_bytes[rb * i + 1] = uint8_t(v >> 8);
    }
    if (rb == 2) {
      r16 = &ts.make<QuantInt16Tensor>({1, 1, 1, n});
      std::memcpy(r16->raw_data(), ratio_bytes.data(), ratio_bytes.size());
    } else {
      r8 = &ts.make<QuantInt8Tensor>({1, 1, 1, n});
      std::memcpy(r8->raw_data(), ratio_bytes.data(), ratio_bytes.size());
    }
    params = &ts.make<Int32Tensor>({1, 1, 1, 2});
    static_cast<int32_t*>(params->raw_data())[0] = 12345;
    // Tells the op at which element the shifts start. The model uses the same k but never looks at
    // element 0 of the parameters.
    static_cast<int32_t*>(params->raw_data())[1] = int32_t(k);
  }
  // Makes a new tensor on each call, so results of an earlier run cannot hide a block that was
  // left out.
  ShflSWeightsTensor& output() { return ts.make<ShflSWeightsTensor>({1, 1, 32, 32 * B}); }
  // Also reads the shifts, at indices from k on. Ratios are unsigned although the tensors have
  // signed types: 40000 must not turn negative.
  unsigned ratio(uint32_t i) const {
    return form == Form::eight ? ratio_bytes[i] : unsigned(ratio_bytes[2 * i] | ratio_bytes[2 * i + 1] << 8);
  }
  int8_t want(uint32_t b, uint32_t j) const {
    const uint8_t byte = code_bytes[1024 * (b / 2) + j];
    // Even blocks take the low nibble and odd blocks the high one. A 128-byte vector holds 32
    // channels of 4 bytes, so c is the channel: j = 137 gives c = 2.
    const unsigned code = (b & 1) ? byte >> 4 : byte & 15, c = (j % 128) / 4, s = ratio(k + b);
    if (form == Form::eight) {
      // Four blocks keep their ratios for a channel side by side in the order 0, 2, 1, 3. For
      // block 5 and c = 2 the index is 128 + 8 + 2 = 138. In the 16-bit forms only pairs
      // interleave: block 3 and c = 2 use 64 + 4 + 1 = 69.
      static constexpr unsigned pos[4] = {0, 2, 1, 3};
      return model8(code, ratio(128 * (b / 4) + 4 * c + pos[b % 4]), s);
    }
    return model16(code, ratio(64 * (b / 2) + 2 * c + (b & 1)), s);
  }
  GraphStatus run(ShflSWeightsTensor& out, trisk::OsS oss) {
    switch (form) {
      case Form::pair:
        return decompress_convert_mxfp4_weights_to_pc_quant_impl<ShflSWeightsTensor, QuantInt16Tensor, 0>(
            out, *codes, *r16, *params, oss);
      case Form::four:
        return decompress_convert_mxfp4_weights_to_pc_quant_impl<ShflSWeightsTensor, QuantInt16Tensor, 1>(
            out, *codes, *r16, *params, oss);
      default:
        return decompress_convert_mxfp4_weights_to_pc_quant_8bit_sg_impl<ShflSWeightsTensor, QuantInt8Tensor>(
            out, *codes, *r8, *params, oss);
    }
  }
};

char const* name(Form f) { return f == Form::pair ? "pair" : f == Form::four ? "four-block" : "8-bit"; }

TEST(Mxfp4Decompress, EveryCodeRatioAndShiftMatchesTheModel) {
  // Values from 32768 up have the top bit set and would come out negative if read as signed 16-bit
  // numbers; 128, 200 and 255 do the same for the 8-bit pool.
  const std::vector<unsigned> pool16 = {0, 1, 3, 4, 5, 255, 256, 257, 1000, 4095, 32767, 32768, 40000, 65535};
  const std::vector<unsigned> pool8 = {0, 1, 2, 3, 10, 100, 127, 128, 200, 255};
  for (Form f : {Form::pair, Form::four, Form::eight})
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      Fixture fx(f, 8, seed, f == Form::eight ? pool8 : pool16);
      // Every code in every channel: nibble (4 v + i + shift) mod 16 for vector v, byte i.
      for (uint32_t p = 0; p < 4; ++p)
        for (uint32_t j = 0; j < 1024; ++j) {
          const uint32_t v = j / 128, i = j % 4;
          // Over the 8 vectors and 4 bytes, 4 v + i runs through 0..31, so a channel meets each
          // code twice. The other offset in the high nibble keeps the two blocks of a pair apart,
          // so swapped nibbles are noticed.
          fx.code_bytes[1024 * p + j] = uint8_t((4 * v + i + p) % 16 | ((4 * v + i + p + 5 + seed) % 16) << 4);
        }
      // The model reads code_bytes and the op reads the tensor, so an edit to one has to be copied
      // to the other before the run.
      std::memcpy(fx.codes->raw_data(), fx.code_bytes.data(), fx.code_bytes.size());
      auto& out = fx.output();
      ASSERT_EQ(fx.run(out, trisk::OsS(1)), 0);
      auto const* o = static_cast<int8_t const*>(out.raw_data());
      for (uint32_t b = 0; b < fx.B; ++b)
        for (uint32_t j = 0; j < 1024; ++j) ASSERT_EQ(o[1024 * b + j], fx.want(b, j)) << name(f) << " " << b << " " << j;
    }
}

// Every ratio (all 65,536 of the 16-bit form, all 256 of the 8-bit form)
// with every shift 0..7 (and a few past the tables' range) and every code, through the kernels (even B) and the
// op's own routines (the four-block and 8-bit forms with a tail, one slice).
TEST(Mxfp4Decompress, ExhaustiveOverRatiosShiftsAndCodes) {
  struct Case {
    Form form;
    uint32_t B;
  };
  // The block counts are chosen for the ratio table: 2048 blocks give 64 * 1024 = 65536 ratios,
  // one for each 16-bit value, and 8 blocks give 256 for the 8-bit form. The odd counts add a last
  // incomplete group, whose ratios start again from 0.
  for (Case c : {Case{Form::pair, 2048}, Case{Form::four, 2049}, Case{Form::eight, 8}, Case{Form::eight, 9}})
    for (unsigned shift : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 15u, 16u, 63u, 255u}) {
      // 255 is the largest shift an 8-bit element can hold; the 16-bit forms use their own
      // largest, 65535, instead.
      if (c.form != Form::eight && shift == 255) shift = 65535;
      SCOPED_TRACE(std::string(name(c.form)) + " B " + std::to_string(c.B) + " shift " + std::to_string(shift));
      Fixture fx(c.form, c.B, shift + 1);
      for (uint32_t p = 0; p < (c.B + 1) / 2; ++p)
        for (uint32_t j = 0; j < 1024; ++j) {
          const uint32_t v = j / 128, i = j % 4;
          fx.code_bytes[1024 * p + j] = uint8_t((4 * v + i) % 16 | ((4 * v + i + 7) % 16) << 4);
        }
      std::memcpy(fx.codes->raw_data(), fx.code_bytes.data(), fx.code_bytes.size());
      const unsigned rb = c.form == Form::eight ? 1 : 2, values = c.form == Form::eight ? 256 : 65536;
      for (uint32_t i = 0; i < fx.k; ++i) {
        const unsigned m = i % values;
        fx.ratio_bytes[rb * i] = uint8_t(m);
        if (rb == 2) fx.ratio_bytes[rb * i + 1] = uint8_t(m >> 8);
      }
      // Running to b == B also sets the spare element after the last shift.
      for (uint32_t b = 0; b <= c.B; ++b) {
        fx.ratio_bytes[rb * (fx.k + b)] = uint8_t(shift);
        if (rb == 2) fx.ratio_bytes[rb * (fx.k + b) + 1] = uint8_t(shift >> 8);
      }
      void* r = c.form == Form::eight ? fx.r8->raw_data() : fx.r16->raw_data();
      std::memcpy(r, fx.ratio_bytes.data(), fx.ratio_bytes.size());
      auto& out = fx.output();
      ASSERT_EQ(fx.run(out, trisk::OsS(1)), 0);
      auto const* o = static_cast<int8_t const*>(out.raw_data());
      for (uint32_t b = 0; b < c.B; ++b)
        for (uint32_t j = 0; j < 1024; ++j) ASSERT_EQ(o[1024 * b + j], fx.want(b, j)) << b << " " << j;
    }
}

TEST(Mxfp4Decompress, SlicesConvertEachBlockOnceAndNothingElse) {
  for (Form f : {Form::pair, Form::four, Form::eight})
    for (uint32_t B = 1; B <= 9; ++B)
      for (uint32_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE(std::string(name(f)) + " B " + std::to_string(B) + " n " + std::to_string(n));
        Fixture fx(f, B, B * 10 + n);
        // Remembers which slice wrote each block, with -1 for none yet, so both a block done twice
        // and a block left out are found.
        std::vector<int> writer(B, -1);
        for (uint32_t i = 0; i < n; ++i) {
          auto& out = fx.output();
          // The low 16 bits carry the number of slices and the bits above them the index of this
          // one: n = 3 and i = 2 give 131075. When n exceeds B some slices have no block to
          // convert, and they must still return 0.
          ASSERT_EQ(fx.run(out, trisk::OsS(n | i << 16)), 0);
          auto const* o = static_cast<uint8_t const*>(out.raw_data());
          for (uint32_t b = 0; b < B; ++b) {
            bool written = false;
            // One changed byte marks the block as written; the full comparison below then rejects
            // a block that was converted only in part.
            for (uint32_t j = 0; j < 1024 && !written; ++j) written = o[1024 * b + j] != kCanary;
            if (!written) continue;
            ASSERT_EQ(writer[b], -1) << "block " << b << " by slices " << writer[b] << " and " << i;
            writer[b] = int(i);
            for (uint32_t j = 0; j < 1024; ++j) ASSERT_EQ(int8_t(o[1024 * b + j]), fx.want(b, j)) << b << " " << j;
          }
          for (uint32_t j = 0; j < 256; ++j) ASSERT_EQ(after_storage(out)[j], kCanary);
        }
        for (uint32_t b = 0; b < B; ++b) EXPECT_NE(writer[b], -1) << "block " << b;
        // All slices at once on their own threads, into one output.
        auto& out = fx.output();
        // The output is made before the threads start, and they only call run, which adds nothing
        // to the fixture. Each lambda copies i because the loop goes on changing it, and the joins
        // come before the output is read or goes out of scope.
        std::vector<std::thread> th;
        for (uint32_t i = 0; i < n; ++i)
          th.emplace_back([&, i] { EXPECT_EQ(fx.run(out, trisk::OsS(n | i << 16)), 0); });
        for (auto& t : th) t.join();
        auto const* o = static_cast<int8_t const*>(out.raw_data());
        for (uint32_t b = 0; b < B; ++b)
          for (uint32_t j = 0; j < 1024; ++j) ASSERT_EQ(o[1024 * b + j], fx.want(b, j)) << b << " " << j;
      }
}

TEST(Mxfp4Decompress, OperandsTooSmallAreRefused) {
  zp_test::LogCapture cap;
  for (Form f : {Form::pair, Form::four, Form::eight}) {
    SCOPED_TRACE(name(f));
    {
      Fixture fx(f, 5, 1);
      // A negative start for the shifts must be refused before anything is written.
      static_cast<int32_t*>(fx.params->raw_data())[1] = -1;
      auto& out = fx.output();
      EXPECT_EQ(fx.run(out, trisk::OsS(1)), 255);
      for (uint32_t j = 0; j < 5 * 1024; ++j) ASSERT_EQ(static_cast<uint8_t const*>(out.raw_data())[j], kCanary);
    }
    {
      // Shifts past the end of the ratio table.
      Fixture fx(f, 5, 2);
      // The table has k + 6 elements for B = 5. Starting at k + 2, the fifth shift would be
      // element k + 6, just one past the end; a start of k + 1 would still fit because of the
      // spare element.
      static_cast<int32_t*>(fx.params->raw_data())[1] = int32_t(fx.k + 2);
      auto& out = fx.output();
      cap.clear();
      EXPECT_EQ(fx.run(out, trisk::OsS(1)), 255);
      EXPECT_TRUE(cap.contains("mxfp4_weights:"));
      for (uint32_t j = 0; j < 5 * 1024; ++j) ASSERT_EQ(static_cast<uint8_t const*>(out.raw_data())[j], kCanary);
    }
  }
}

TEST(Mxfp4Decompress, ThroughTheInterface) {
  OpRunner runner;
  const std::string d = "decompress_convert_mxfp4_weights_to_pc_quant";
  struct Case {
    Form form;
    std::string sig, w, r;
  };
  // The pair form is run under two sets of operand types, the other forms under one each.
  for (Case c : {Case{Form::pair, d + "@xsb*2.fh.fi", "xsb", "fh"}, Case{Form::pair, d + "@Xsb*2.Fh.fi", "Xsb", "Fh"},
                 Case{Form::four, d + "^010@Xsb*2.Fh.fi", "Xsb", "Fh"},
                 Case{Form::eight, d + "@Xsb*2.Fb.fi", "Xsb", "Fb"}}) {
    SCOPED_TRACE(c.sig);
    const uint32_t B = 5;
    Fixture fx(c.form, B, 77);
    // Constants are their storage bytes; the output comes back in element
    // order: element (0, 0, i, o) of [1, 1, 32, 32 B] shuffled weights lies
    // in block o / 32 at byte (i / 4) 128 + (o mod 32) 4 + i mod 4.
    auto pos = [](uint32_t i, uint32_t o) { return 1024 * (o / 32) + (i / 4) * 128 + (o % 32) * 4 + i % 4; };
    // The shape counts elements, not bytes: for B = 5 the 16-bit forms have 396 bytes and so 198
    // elements, the 8-bit form 262.
    const uint32_t rn = uint32_t(fx.ratio_bytes.size() / (c.form == Form::eight ? 1 : 2));
    auto r = runner.run(c.sig,
                        {OpTensor{c.w, {1, 1, 32, 32 * B}, 0, 1.0f, fx.code_bytes, true},
                         OpTensor{c.r, {1, 1, 1, rn}, 0, 1.0f, fx.ratio_bytes, true},
                         OpTensor{"fi", {1, 1, 1, 2}, 0, 1.0f, bytes_of(std::vector<int32_t>{0, int32_t(fx.k)}), true}},
                        OpTensor{c.w, {1, 1, 32, 32 * B}, 0, 1.0f, {}, false});
    ASSERT_EQ(r.load, 0);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.elements.size(), size_t{1024} * B);
    for (uint32_t i = 0; i < 32; ++i)
      for (uint32_t o = 0; o < 32 * B; ++o) {
        // For i = 5 and o = 40, p = 1024 + 128 + 32 + 1 = 1185, so element 5 * 160 + 40 = 840 is
        // checked against block 1, byte 161.
        const uint32_t p = pos(i, o);
        ASSERT_EQ(int8_t(r.elements[i * 32 * B + o]), fx.want(p / 1024, p % 1024)) << i << " " << o;
      }
  }
}

}  // namespace
}  // namespace mxfp4_weights_test
}  // namespace ops_int_test
