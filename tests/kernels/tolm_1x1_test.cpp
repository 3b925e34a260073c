// The 1x1 Tolm kernels on the host unit against a direct 1x1 convolution plus
// bias, converted in the test, at the valid output positions; every other byte
// of the output arena either is padding of a written tile or stays as it was.
// Weights come from the weight-layout kernels; 4- and 2-bit weights are packed
// from their 8-bit blocks here as the weight-packing ops do.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "platform/test_tolm.h"
#include "tests/kernels/tolm_fixture.h"
#include "tolm_kernels.h"
#include "tolm_params.h"
#include "weight_layout.h"

namespace tolm_1x1_test {
namespace {

using tolm_test::Block;
using tolm_test::TolmTensor;
using tolm_test::up;
using zp_platform::TolmOp;

// How the test lays out the weights for a kernel.
enum class WForm {
  W8Out,      // 8-bit blocks, output-chunk-major
  W8In,       // 8-bit blocks, input-chunk-major (deep)
  W8Dp,       // deep units of output pairs, pair-major (single-tile deep)
  W4Block,    // 4-bit block pairs, output-chunk-major
  W4Block128, // 4-bit block pairs, two pairs per unit, input-chunk-major
  W4Row,      // 4-bit row pairs, output-chunk-major
  W4RowIn,    // 4-bit row pairs, input-chunk-major
  W4RowDp,    // 4-bit row pairs of output pairs, pair-major (single-tile deep)
  W2Out,      // 2-bit, output-chunk-major
  W2In,       // 2-bit, input-chunk-major
  W16,        // 16-bit half-blocks
};
// Selects both the result format and the arithmetic that expect() applies. The Gen1 forms add the
// bias and clamp without a scale. U16 reads two bias blocks per pass unless the weights are
// 16-bit, and U16x1 reads one. Planes splits a 16-bit result into two byte planes, and Lpbq
// converts the sum of each input block separately and adds the results.
enum class Out { U8, U16, Planes, Gen1U8, Gen1U16, U16x1, Lpbq };
enum class Setter { Conv1x1, W4, W2 };

// One kernel run as plain data. The fields depend on each other: the weight form, the setter and
// the flags must describe the same layout, because the setter and flags tell the kernel how to
// walk weights that make_weights() packed according to wf.
struct Case {
  uint32_t bits = 8;
  uint32_t in_d = 32, out_d = 32, h = 8, w = 8, y0 = 0, px = 0;
  WForm wf = WForm::W8Out;
  Setter setter = Setter::Conv1x1;
  uint32_t flags = 0;
  // Number of conversion passes. Each pass has its own bias and scale, and the expected output is
  // the largest of the pass results.
  uint32_t n = 1;
  Out out = Out::U8;
  uint32_t lp_mask = 0;  // single-tile kernels: the row mask 56, 60 or 62
  bool lp_rows = false;  // single-tile kernels: the op's setter arguments h << t and 8 - h
  uint32_t lpbq_k = 1;
  bool builtin = false;  // the kernel uses its built-in words when n = 1
  bool sparse0 = false;  // the last block's range word in the compressed form, code 0
  bool depthwise = false;
  uint32_t seed = 1;
};

using Kernel7 = std::function<void(const CroutonBatchDesc*, const CroutonBatchDesc*, const void*, const void*,
                                   const tolm_params*, const uint32_t*, const void*)>;

// Adapters that give kernels of five, six or seven arguments one call shape. The shorter ones drop
// the trailing arguments: k5 ignores the conversion words and the input base pointer, k6 only the
// base pointer.
template <typename F>
Kernel7 k5(F f) {
  return [f](auto o, auto i, auto w, auto b, auto p, auto, auto) { f(o, i, w, b, p); };
}
template <typename F>
Kernel7 k6(F f) {
  return [f](auto o, auto i, auto w, auto b, auto p, auto c, auto) { f(o, i, w, b, p, c); };
}
template <typename F>
Kernel7 k7(F f) {
  return [f](auto o, auto i, auto w, auto b, auto p, auto c, auto base) { f(o, i, w, b, p, c, base); };
}

// Bound r of the weights, which are drawn from -r to r - 1. For 4-bit weights that is -8 to 7 and
// for 2-bit weights -2 to 1, the full signed ranges. The 16-bit weights stay within 3000.
int32_t value_range(WForm f) {
  switch (f) {
    case WForm::W4Block:
    case WForm::W4Block128:
    case WForm::W4Row:
    case WForm::W4RowIn:
    case WForm::W4RowDp: return 8;
    case WForm::W2Out:
    case WForm::W2In: return 2;
    case WForm::W16: return 3000;
    default: return 128;
  }
}

// Owns the tensors, weights, bias blocks and parameters of one case, together with the reference
// result. The constructor prepares everything, run() calls a kernel on it, and check() compares
// afterwards. Between construction and run() a test may still adjust params() or conv().
class Problem {
 public:
  explicit Problem(const Case& s) : s_(s) {
    const uint32_t elem = s.bits / 8;
    in_ = std::make_unique<TolmTensor>(elem, s.h, s.w, s.in_d, s.seed * 11 + 1, s.y0, s.px);
    in_->fill_random(s.seed * 13 + 2);
    const uint32_t oelem = s.out == Out::U8 || s.out == Out::Gen1U8 || s.out == Out::Planes ? 1 : 2;
    // Byte planes are the batched 16-bit output's, in the 4x1 block form.
    out_ = std::make_unique<TolmTensor>(oelem, s.h, s.w, s.out_d, s.seed * 17 + 3, 0, 0, s.out == Out::Planes ? 2 : 1,
                                        s.out == Out::Planes);
    out_->padding_open();
    // The order matters: make_bias() reads the weights to centre the outputs, and expect() needs
    // the final weights and bias blocks.
    make_weights();
    make_bias();
    make_params();
    expect();
  }

  // The weights on a 128-byte line, as the ops' weight tensors are; `mark`
  // is added to the weight word (the builder's sparsity bit 4).
  void run(const Kernel7& k, uint32_t mark = 0) {
    const CroutonBatchDesc od = out_->out_desc();
    const CroutonBatchDesc id = in_->in_desc();
    const void* base = reinterpret_cast<const void*>(uintptr_t(in_->entry(0)));
    // The copy is rebuilt on each run, so a problem can be run repeatedly. The 256 spare bytes
    // leave room for up to 127 bytes of alignment.
    aligned_.assign(wbytes_.size() + 256, 0);
    const size_t pad = (128 - (reinterpret_cast<uintptr_t>(aligned_.data()) & 127)) & 127;
    std::memcpy(aligned_.data() + pad, wbytes_.data(), wbytes_.size());
    // The mark is added after alignment, so the low seven bits of the weight address hold the mark
    // and nothing else.
    k(&od, &id, aligned_.data() + pad + mark, blocks_.data(), &params_, conv_.data(), base);
  }
  void check(const std::string& what) {
    EXPECT_TOLM_OK(*out_, what);
    EXPECT_TOLM_OK(*in_, what + " (input)");
    // Not all saturated: the case checks arithmetic, not clamping.
    EXPECT_GT(distinct_, 16u) << what << " (first value " << first_ << ")";
  }
  TolmTensor& out() { return *out_; }
  tolm_params& params() { return params_; }
  std::vector<uint32_t>& conv() { return conv_; }

 private:
  // Reads as 0 outside the real depths, so callers can ask for padded channels without running
  // past the table.
  int32_t W(uint32_t i, uint32_t o) const { return i < s_.in_d && o < s_.out_d ? wt_[size_t(i) * outP_ + o] : 0; }

  void make_weights() {
    const uint32_t in = s_.in_d, nc = up(in, 32) / 32;
    const bool pairs = s_.wf == WForm::W4Block || s_.wf == WForm::W8Dp || s_.wf == WForm::W4RowDp;
    // Output depth rounded up to what the layout can hold, with zero weights in the added
    // channels. For 96 outputs the pair forms use 128, because three chunks make one and a half
    // pairs, while the plain forms stay at 96.
    outP_ = up(s_.out_d, s_.wf == WForm::W4Block128 ? 128 : pairs ? 64 : 32);
    wt_.assign(size_t(in) * outP_, 0);
    std::mt19937 rng(s_.seed * 19 + 5);
    const int32_t r = value_range(s_.wf);
    const bool gen1 = s_.out == Out::Gen1U8 || s_.out == Out::Gen1U16;
    for (uint32_t i = 0; i < in; ++i)
      for (uint32_t o = 0; o < s_.out_d; ++o) {
        int32_t v = int32_t(rng() % uint32_t(2 * r)) - r;
        // First-generation results are not scaled down, so most weights are 0 and the others lie
        // between -2 and 2. Full-range weights would push nearly all sums past the clamp limits.
        if (gen1) v = (rng() % 8 == 0) ? v % 3 : 0;
        if (s_.depthwise && i != o) v = 0;
        wt_[size_t(i) * outP_ + o] = v;
      }
    if (s_.wf == WForm::W16) {
      std::vector<uint8_t> src(size_t(in) * outP_ * 2);
      for (size_t k = 0; k < src.size() / 2; ++k) {
        // The 16-bit source is unsigned around 32768 and stored low byte first: weight -3 becomes
        // 32765, or 0x7FFD, stored as FD 7F. The conversion below gets 32768 as its zero point.
        const uint16_t v = uint16_t(32768 + wt_[k]);
        src[2 * k] = uint8_t(v);
        src[2 * k + 1] = uint8_t(v >> 8);
      }
      std::vector<uint8_t> a = aligned8(src);
      wbytes_.assign(size_t(in) * outP_ * 2 + 4096, 0);
      convert_u16_weights_for_conv1x1_sarn(reinterpret_cast<const uint16_t*>(a.data() + pad_),
                                           reinterpret_cast<int8_t*>(wbytes_.data()), nullptr, int32_t(in),
                                           int32_t(outP_), 32768, 0);
      return;
    }
    // 8-bit blocks by the weight-layout kernels: u8 = 128 + v with multiplier
    // 1.0 give v back exactly.
    std::vector<uint8_t> src(size_t(in) * outP_);
    for (size_t k = 0; k < src.size(); ++k) src[k] = uint8_t(128 + wt_[k]);
    std::vector<int32_t> mult(outP_, 65536);
    auto blocks8 = [&](int32_t order) {
      std::vector<uint8_t> b(size_t(nc) * 32 * outP_ + 4096, 0);
      std::vector<uint8_t> a = aligned8(src);
      convert_u8_weights_for_conv_fast(a.data() + pad_, reinterpret_cast<int8_t*>(b.data()), int32_t(in),
                                       int32_t(outP_), 128, mult.data(), order);
      return b;
    };
    // The packed 4-bit and 2-bit forms are all cut from these 8-bit blocks, so they depend on this
    // order being output chunk first.
    const std::vector<uint8_t> out_major = blocks8(0);
    // Row t of 8-bit output block g (output-chunk-major: in / 4 rows of 128).
    auto row8 = [&](uint32_t g, uint32_t t) { return out_major.data() + (size_t(g) * (in / 4) + t) * 128; };
    const uint32_t ochunks = outP_ / 32;
    // Rows present in one input chunk. With 36 inputs there are 9 rows: 8 in chunk 0 and 1 in
    // chunk 1. The division expects the input depth to be a multiple of 4.
    auto rows_in_chunk = [&](uint32_t ic) { return std::min<uint32_t>(8, in / 4 - 8 * ic); };
    wbytes_.assign(size_t(nc) * 32 * outP_ * 2 + 8192, 0);
    uint8_t* d = wbytes_.data();
    switch (s_.wf) {
      case WForm::W8Out:
        std::memcpy(d, out_major.data(), size_t(in) * outP_);
        break;
      case WForm::W8In: {
        // With a single input chunk both block orders are the same sequence, so the existing
        // blocks are reused.
        if (in <= 32) {
          std::memcpy(d, out_major.data(), size_t(in) * outP_);
        } else {
          const std::vector<uint8_t> b = blocks8(1);
          std::memcpy(d, b.data(), size_t(nc) * 32 * outP_);
        }
        break;
      }
      case WForm::W8Dp: {
        std::vector<uint8_t> a = aligned8(src);
        w2h_rearrange_dpsweights(a.data() + pad_, d, 1, 1, int32_t(in), int32_t(outP_), 128, mult.data());
        break;
      }
      // Masking with 15 keeps the two's-complement nibble. Weight -3 in the even block is 0xFD and
      // gives 0xD, weight 5 in the odd block goes to the high half, and the packed byte is 0x5D.
      case WForm::W4Block: {
        // Block pairs: row t of the pair = low nibbles of block 2c, high of 2c + 1.
        for (uint32_t c = 0; c < ochunks / 2; ++c)
          for (uint32_t t = 0; t < in / 4; ++t)
            for (uint32_t l = 0; l < 128; ++l)
              d[(size_t(c) * (in / 4) + t) * 128 + l] = uint8_t((row8(2 * c, t)[l] & 15) | (row8(2 * c + 1, t)[l] & 15) << 4);
        break;
      }
      case WForm::W4Block128: {
        // Size of one unit, which is two block pairs. Deep weights use the full 2 * 8 * 128 = 2048
        // bytes for each input chunk, also when the last chunk has fewer rows, and the unused rows
        // stay zero. A single input chunk takes only its real rows.
        const uint32_t len = in > 32 ? 2048 : 2 * 128 * (in / 4);
        // Distance between input chunks. With 128 outputs there is one unit per input chunk, so
        // chunk 1 starts at 2048; with 256 outputs it starts at 4096.
        const uint32_t S = len * (ochunks / 4);
        for (uint32_t ic = 0; ic < nc; ++ic)
          for (uint32_t u = 0; u < ochunks / 4; ++u)
            for (uint32_t half = 0; half < 2; ++half) {
              const uint32_t c = 2 * u + half;
              for (uint32_t t = 0; t < rows_in_chunk(ic); ++t)
                for (uint32_t l = 0; l < 128; ++l)
                  d[ic * S + u * len + half * (len / 2) + t * 128 + l] =
                      uint8_t((row8(2 * c, 8 * ic + t)[l] & 15) | (row8(2 * c + 1, 8 * ic + t)[l] & 15) << 4);
            }
        break;
      }
      case WForm::W4Row:
      case WForm::W4RowIn:
      case WForm::W4RowDp: {
        // Row pairs of one 32 x 32 tile: (row 2k, row 2k + 1), 512 bytes.
        auto tile = [&](uint32_t g, uint32_t ic, uint8_t* t4) {
          // Rows past the end of the input depth are packed as zero. With 36 inputs, chunk 1 has
          // only row 0, so the first 128 bytes carry low nibbles and the rest of the 512-byte tile
          // is zero.
          const uint32_t rows = rows_in_chunk(ic);
          for (uint32_t k = 0; k < 4; ++k)
            for (uint32_t l = 0; l < 128; ++l) {
              const uint8_t a = 2 * k < rows ? row8(g, 8 * ic + 2 * k)[l] : 0;
              const uint8_t b = 2 * k + 1 < rows ? row8(g, 8 * ic + 2 * k + 1)[l] : 0;
              t4[128 * k + l] = uint8_t((a & 15) | (b & 15) << 4);
            }
        };
        for (uint32_t g = 0; g < ochunks; ++g)
          for (uint32_t ic = 0; ic < nc; ++ic) {
            // The three forms hold the same tiles and differ only in their order. With two input
            // chunks and four output chunks, the tile for output chunk 3 and input chunk 0 is
            // number 6 (byte 3072) in W4Row, number 3 (byte 1536) in W4RowIn and number 5 (byte
            // 2560) in W4RowDp.
            size_t at = 0;
            if (s_.wf == WForm::W4Row) at = (size_t(g) * nc + ic) * 512;
            if (s_.wf == WForm::W4RowIn) at = (size_t(ic) * ochunks + g) * 512;
            if (s_.wf == WForm::W4RowDp) at = ((size_t(g / 2) * nc + ic) * 2 + g % 2) * 512;
            tile(g, ic, d + at);
          }
        break;
      }
      case WForm::W2Out:
      case WForm::W2In: {
        // Four 8-bit rows per 2-bit row, row 4k + q in bits 2q.
        for (uint32_t g = 0; g < ochunks; ++g)
          for (uint32_t ic = 0; ic < nc; ++ic) {
            const size_t at = s_.wf == WForm::W2Out ? (size_t(g) * nc + ic) * 256 : (size_t(ic) * ochunks + g) * 256;
            const uint32_t rows = rows_in_chunk(ic);
            for (uint32_t k = 0; k < 2; ++k)
              for (uint32_t l = 0; l < 128; ++l) {
                uint8_t v = 0;
                // Weights -2, -1, 0 and 1 in four successive rows have the codes 2, 3, 0 and 1,
                // which pack to 2 + 12 + 0 + 64 = 0x4E. Missing rows leave their two bits at zero.
                for (uint32_t q = 0; q < 4; ++q)
                  if (4 * k + q < rows) v |= uint8_t((row8(g, 8 * ic + 4 * k + q)[l] & 3) << (2 * q));
                d[at + 128 * k + l] = v;
              }
          }
        break;
      }
      // Already finished by the early return above; the case is listed so that the switch names
      // each layout.
      case WForm::W16:
        break;
    }
  }

  // A copy 128-byte aligned at data() + pad_.
  std::vector<uint8_t> aligned8(const std::vector<uint8_t>& v) {
    std::vector<uint8_t> a(v.size() + 256, 0);
    // The offset is returned through the member, so pad_ belongs to the latest call. Use it before
    // another buffer is aligned. The returned vector may be moved but not copied, since a copy can
    // start at a different alignment.
    pad_ = uint32_t((128 - (reinterpret_cast<uintptr_t>(a.data()) & 127)) & 127);
    std::memcpy(a.data() + pad_, v.data(), v.size());
    return a;
  }

  // Block number of (output chunk or 16-channel half, pass, part).
  uint32_t block_of(uint32_t o, uint32_t pass, uint32_t part) const {
    // Must match the order in which the kernels step through the bias blocks. For output 40 (chunk
    // 1), two passes and pass 1, U8 gives 1 * 2 + 1 = 3 and two-part U16 gives 2 * 3 = 6. The
    // 16-bit weights count halves of 16 channels, so the same output gives 2 * 2 + 1 = 5.
    const uint32_t n = s_.n, g = o / 32;
    switch (s_.out) {
      case Out::U8:
      case Out::U16x1: return g * n + pass;
      case Out::U16: return s_.wf == WForm::W16 ? (o / 16) * n + pass : 2 * (g * n + pass) + part;
      case Out::Planes: return 2 * g + part;
      case Out::Gen1U8:
      case Out::Gen1U16: return g;
      // The pass index here is the input block. With 128 inputs and two chunks per block there are
      // two blocks for each output chunk, so output 40 in input block 1 uses 2 * (1 * 2 + 1) = 6.
      case Out::Lpbq: return 2 * (g * (up(s_.in_d, 32) / 32 / s_.lpbq_k) + pass) + part;
    }
    return 0;
  }
  // Position of an output inside its block. Blocks for 16-bit weights serve 16 channels, so output
  // 20 is entry 4 there and entry 20 in the other forms.
  uint32_t slot_of(uint32_t o) const { return s_.out == Out::U16 && s_.wf == WForm::W16 ? o % 16 : o % 32; }

  // Root mean square of evenly spread values, which is the maximum divided by the square root of
  // 3: 255 gives about 147 and 65535 about 37800. wt_rms() does the same for the weights.
  double act_rms() const { return s_.bits == 8 ? 147.0 : 37800.0; }
  double wt_rms() const { return value_range(s_.wf) / std::sqrt(3.0); }

  void make_bias() {
    const uint32_t ochunks = up(s_.out_d, 32) / 32;
    // A generous upper bound on the block numbers that block_of() can return. Blocks beyond those
    // are filled as well but not used by the reference.
    const uint32_t nb = std::max<uint32_t>(64, 4 * ochunks * s_.n * (up(s_.in_d, 32) / 32 + 2));
    blocks_.assign(nb, Block{});
    std::mt19937 rng(s_.seed * 23 + 7);
    const bool u16 = s_.out != Out::U8 && s_.out != Out::Gen1U8;
    const uint32_t k_in = s_.out == Out::Lpbq ? 32 * s_.lpbq_k : s_.in_d;
    // Expected spread of a sum of random products, which grows with the square root of the number
    // of terms. Depthwise sums have one nonzero term. Block-quantized sums cover only one input
    // block, so their depth is the block's and not the whole input's.
    const double sigma = std::sqrt(double(s_.depthwise ? 1 : k_in)) * act_rms() * wt_rms();
    for (uint32_t b = 0; b < nb; ++b)
      for (uint32_t k = 0; k < 32; ++k) {
        if (s_.out == Out::Gen1U8 || s_.out == Out::Gen1U16) {
          // The bias lies between -50 and 149 for byte results and between -50 and 29949 for
          // 16-bit results. The reference does not read the scale of these forms, so it is filled
          // with arbitrary bits.
          blocks_[b].bias[k] = int32_t(rng() % (u16 ? 30000 : 200)) - 50;
          blocks_[b].scale[k] = rng();
          continue;
        }
        const double target = u16 ? (s_.out == Out::Lpbq ? 8000.0 : 20000.0) : 60.0;
        // Chosen so that one spread of the sum becomes about 60 output steps of 255, or 20000 of
        // 65535, varied by a factor from 0.6 to 1.4 per channel. Block-quantized results use less
        // because several of them are added.
        const float scale = float(target / sigma * (0.6 + 0.8 * double(rng() % 1000) / 1000.0));
        // The wanted centre of the output range, divided by the scale to express it in units of
        // the sum. For bytes it is 120, near the middle.
        int32_t bias = int32_t((u16 ? (s_.out == Out::Lpbq ? 4000.0 : 30000.0) : 120.0) / scale) +
                       int32_t(rng() % 1000) - 500;
        // The 16-bit conversion applies the code's value times 2^8.
        const int32_t code = compute_scale(u16 ? scale / 256 : scale, &bias);
        // The bias is stored only after compute_scale(), which receives it by address.
        blocks_[b].scale[k] = tolm::scale_word(code, rng() & 1);
        blocks_[b].bias[k] = bias;
      }
    // Centre the outputs: take the mean of the sum (activations average half
    // their range) off each channel's bias.
    if (s_.out != Out::Gen1U8 && s_.out != Out::Gen1U16) {
      const double mean_act = s_.bits == 8 ? 127.5 : 32767.5;
      const uint32_t nc = up(s_.in_d, 32) / 32;
      const uint32_t passes = s_.out == Out::Lpbq ? nc / s_.lpbq_k : s_.n;
      for (uint32_t o = 0; o < s_.out_d; ++o)
        for (uint32_t pass = 0; pass < passes; ++pass) {
          const uint32_t i0 = s_.out == Out::Lpbq ? 32 * s_.lpbq_k * pass : 0;
          const uint32_t i1 = s_.out == Out::Lpbq ? i0 + 32 * s_.lpbq_k : s_.in_d;
          double m = 0;
          for (uint32_t i = i0; i < std::min(i1, s_.in_d); ++i) m += mean_act * W(i, o);
          // Only part 0 is corrected here. The copy to the second part therefore has to come after
          // this loop, or the two parts would hold different biases.
          int32_t& b = blocks_[block_of(o, pass, 0)].bias[slot_of(o)];
          // The difference is taken in 64 bits and clamped, because the mean of a 16-bit sum can
          // exceed the 32-bit range of the bias field.
          b = int32_t(std::clamp<int64_t>(int64_t(b) - std::llround(m), INT32_MIN, INT32_MAX));
        }
    }
    // The two parts of a 16-bit result read the same values.
    if (s_.out == Out::U16 && s_.wf != WForm::W16)
      for (uint32_t b = 0; b + 1 < nb; b += 2) blocks_[b + 1] = blocks_[b];
    if (s_.out == Out::Planes || s_.out == Out::Lpbq)
      for (uint32_t b = 0; b + 1 < nb; b += 2) blocks_[b + 1] = blocks_[b];
  }

  void make_params() {
    std::memset(&params_, 0, sizeof params_);
    const uint32_t M = s_.lp_mask ? s_.lp_mask : 56;
    const uint32_t mode = s_.bits == 8 ? 32 * M : 32 * M + 11;
    // Rows left in the first tile below the start row. Start row 3 gives 5, and the mask turns the
    // 8 of an aligned start into 0.
    uint32_t srow = (8 - s_.y0) & 7;
    // The same for columns. An 8-bit tile is 8 columns wide, so column 5 gives 3. A 16-bit tile is
    // 4 wide and the offset is counted in bytes, so column 3 gives 2 * 1 = 2.
    uint32_t ox = s_.bits == 8 ? (8 - s_.px) & 7 : 2 * ((4 - s_.px) & 3);
    if (s_.lp_rows) {
      // t: the column bits of the row mask (3, 2 or 1).
      ox = s_.h << (M == 62 ? 1 : M == 60 ? 2 : 3);
      srow = 8 - s_.h;
    }
    switch (s_.setter) {
      case Setter::Conv1x1: set_tolm_params_conv1x1(&params_, mode, s_.in_d, ox, srow, s_.flags); break;
      case Setter::W4: {
        // The 4-bit record gives an input column offset as the start column.
        const uint32_t cx = s_.bits == 8 && !s_.lp_rows ? (8 - s_.px) & 7 : 0;
        set_tolm_params_convw4b1x1(&params_, mode, s_.in_d, s_.lp_rows ? ox : 0, cx, srow, s_.flags);
        break;
      }
      case Setter::W2: set_tolm_params_convw2b1x1(&params_, mode, s_.in_d, 0, srow, s_.flags); break;
    }
    if (s_.sparse0) {
      // Compressed form of the last block's run, code 0: bytes - 128.
      const uint32_t len = params_.wt_range_a + 1;
      // Has to follow the setter, which fills in the range. The field holds the length minus one,
      // so a 1024-byte run is stored as 1023 and becomes 1024 - 128 = 896. The low seven bits are
      // left at zero, which is code 0.
      params_.wt_range_a = (len - 128) & ~127u;
    }
    // The first word is the pass count, followed by the words of each pass: one for byte output,
    // two otherwise. Two byte passes give three words in all.
    if (s_.out == Out::U8) {
      conv_ = {s_.n};
      for (uint32_t i = 0; i < s_.n; ++i) conv_.push_back(0x55u << 16);
    } else {
      conv_ = {s_.n};
      for (uint32_t i = 0; i < s_.n; ++i) {
        conv_.push_back(0x401);
        conv_.push_back(0x120C);
      }
    }
  }

  int64_t sum(uint32_t r, uint32_t c, uint32_t o, uint32_t i0, uint32_t i1) const {
    // Needs 64 bits: 96 products of a 16-bit activation and a weight near 3000 reach about 1.9 *
    // 10^10. The upper bound is cut to the real depth, so a partial last block simply adds fewer
    // terms.
    int64_t acc = 0;
    for (uint32_t i = i0; i < std::min(i1, s_.in_d); ++i) acc += int64_t(in_->get(r, c, i)) * W(i, o);
    return acc;
  }

  void expect() {
    std::vector<uint32_t> seen;
    for (uint32_t r = 0; r < s_.h; ++r)
      for (uint32_t c = 0; c < s_.w; ++c)
        for (uint32_t o = 0; o < s_.out_d; ++o) {
          const uint32_t k = slot_of(o);
          int64_t v = 0;
          if (s_.out == Out::Lpbq) {
            const uint32_t span = 32 * s_.lpbq_k;
            for (uint32_t b = 0; b * span < up(s_.in_d, 32); ++b) {
              const Block& B = blocks_[block_of(o, b, 0)];
              // Each block's converted value is added with saturation, so the running total is
              // limited to 65535 after each block and not just at the end.
              v = std::min<int64_t>(65535, v + mxconvert_to_u16(sum(r, c, o, b * span, (b + 1) * span) * 256,
                                                                B.bias[k], B.scale[k]));
            }
          } else {
            const int64_t S = sum(r, c, o, 0, s_.in_d);
            for (uint32_t pass = 0; pass < s_.n; ++pass) {
              const Block& B = blocks_[block_of(o, pass, 0)];
              int64_t x = 0;
              switch (s_.out) {
                case Out::U8: x = mxconvert_to_u8(int32_t(S), B.bias[k], B.scale[k]); break;
                case Out::U16:
                case Out::U16x1:
                // The factor 256 is the counterpart of the scale divided by 256 in make_bias(), so
                // both together leave the intended scale.
                case Out::Planes: x = mxconvert_to_u16(S * 256, B.bias[k], B.scale[k]); break;
                case Out::Gen1U8: x = std::clamp<int64_t>(S + B.bias[k], 0, 255); break;
                case Out::Gen1U16: x = std::clamp<int64_t>(S + B.bias[k], 0, 65535); break;
                case Out::Lpbq: break;
              }
              // The first pass sets the value and later ones can only raise it, as the kernels
              // keep the maximum over the passes.
              v = pass ? std::max(v, x) : x;
            }
          }
          // A result of 0x1234 is expected as 0x34 in plane 0 and 0x12 in plane 1.
          if (s_.out == Out::Planes) {
            out_->expect(r, c, o, uint32_t(v) & 255, 0);
            out_->expect(r, c, o, uint32_t(v) >> 8, 1);
          } else {
            out_->expect(r, c, o, uint32_t(v));
          }
          if (seen.empty()) first_ = uint32_t(v);
          // Collecting stops at 64 distinct values, which keeps the linear search short and is
          // still well above the limit that check() asks for.
          if (seen.size() < 64 && std::find(seen.begin(), seen.end(), uint32_t(v)) == seen.end())
            seen.push_back(uint32_t(v));
        }
    distinct_ = uint32_t(seen.size());
  }

  Case s_;
  std::unique_ptr<TolmTensor> in_, out_;
  std::vector<int32_t> wt_;
  uint32_t outP_ = 32, pad_ = 0;
  std::vector<uint8_t> aligned_;
  std::vector<uint8_t> wbytes_;
  std::vector<Block> blocks_;
  tolm_params params_{};
  std::vector<uint32_t> conv_;
  uint32_t distinct_ = 0, first_ = 0;
};

class Tolm1x1 : public ::testing::Test {
 protected:
  // The unit's state and trace are global, so they are reset before and after each test. Otherwise
  // operations recorded by one test would be counted in the next.
  void SetUp() override { zp_platform::tolm_reset(); }
  void TearDown() override {
    zp_platform::tolm_trace_enable(false);
    zp_platform::tolm_reset();
  }
};

std::string name_of(const Case& s) {
  return "in " + std::to_string(s.in_d) + " out " + std::to_string(s.out_d) + " " + std::to_string(s.h) + "x" +
         std::to_string(s.w) + " y0 " + std::to_string(s.y0) + " px " + std::to_string(s.px) + " n " +
         std::to_string(s.n) + " flags " + std::to_string(s.flags);
}

void run_case(const Case& s, const Kernel7& k, const std::string& what) {
  Problem p(s);
  p.run(k);
  p.check(what + ": " + name_of(s));
}

// Depths, extents and offsets every 8-bit family runs through.
std::vector<Case> shapes8(Case base) {
  std::vector<Case> v;
  // The depths are paired by index, not crossed, so there are five cases per base. An input depth
  // of 4 is a partial chunk and 36 is one full chunk plus a single weight row. Outputs of 16 fill
  // half a chunk.
  const uint32_t ins[] = {4, 32, 36, 64, 96}, outs[] = {16, 32, 64, 96, 160};
  for (uint32_t i = 0; i < 5; ++i) {
    Case s = base;
    s.in_d = ins[i];
    s.out_d = outs[i];
    s.h = 5 + 3 * i;
    s.w = 11 - i;
    s.seed = i + 1;
    v.push_back(s);
  }
  return v;
}

TEST_F(Tolm1x1, FirstGenerationEightBitAlignedAndUnaligned) {
  Case base;
  base.out = Out::Gen1U8;
  for (Case s : shapes8(base)) run_case(s, k5(tolm_convbbb1x1_stride1), "convbbb");
  // With 13 rows and 17 columns the region crosses tile borders in both directions at each of
  // these offsets.
  for (uint32_t y0 = 1; y0 < 8; y0 += 2)
    for (uint32_t px : {0u, 1u, 5u, 7u}) {
      Case s = base;
      s.in_d = 36;
      s.out_d = 64;
      s.h = 13;
      s.w = 17;
      s.y0 = y0;
      s.px = px;
      s.seed = y0 * 8 + px;
      run_case(s, k5(tolm_convbbb1x1_stride1), "convbbb unaligned");
    }
}

TEST_F(Tolm1x1, SecondGenerationEightBitPlainDeepAndUnaligned) {
  for (uint32_t n : {1u, 2u}) {
    Case base;
    base.n = n;
    for (Case s : shapes8(base)) run_case(s, k6(tolm_v73_convbbb1x1_stride1), "v73 bbb");
    base.wf = WForm::W8In;
    // The deep flag and the input-chunk-major layout are switched together, here and in the tests
    // below. Setting only one would make the kernel walk the weights in an order they are not
    // stored in.
    base.flags = 0x20;
    for (Case s : shapes8(base)) run_case(s, k6(tolm_v73_convbbb1x1_stride1), "v73 bbb deep");
  }
  for (uint32_t y0 : {0u, 1u, 6u})
    for (uint32_t px : {0u, 2u, 7u})
      for (bool deep : {false, true}) {
        // The aligned position is covered by the loop above.
        if (y0 == 0 && px == 0) continue;
        Case s;
        s.in_d = 64;
        s.out_d = 96;
        s.h = 10;
        s.w = 19;
        s.y0 = y0;
        s.px = px;
        s.n = 1 + (px & 1);
        s.wf = deep ? WForm::W8In : WForm::W8Out;
        s.flags = deep ? 0x20 : 0;
        s.seed = 40 + y0 * 8 + px;
        run_case(s, k6(tolm_v73_convbbb1x1_stride1), deep ? "v73 unaligned deep" : "v73 unaligned");
      }
}

TEST_F(Tolm1x1, UnalignedInputsGiveTheAlignedResults) {
  // The same values placed at row and column offsets inside their tiles.
  Case a;
  a.in_d = 36;
  a.out_d = 32;
  a.h = 9;
  a.w = 12;
  Problem aligned(a);
  aligned.run(k6(tolm_v73_convbbb1x1_stride1));
  aligned.check("aligned");
  for (uint32_t y0 : {3u, 7u})
    for (uint32_t px : {1u, 4u}) {
      // Copying the case keeps the seed, from which weights, bias and activations are drawn. Only
      // the placement differs, so outputs at the same logical position must be equal.
      Case s = a;
      s.y0 = y0;
      s.px = px;
      Problem p(s);
      p.run(k6(tolm_v73_convbbb1x1_stride1));
      p.check("offset " + std::to_string(y0) + "," + std::to_string(px));
      for (uint32_t r = 0; r < a.h; ++r)
        for (uint32_t c = 0; c < a.w; ++c)
          for (uint32_t k = 0; k < a.out_d; ++k)
            ASSERT_EQ(p.out().get(r, c, k), aligned.out().get(r, c, k)) << r << "," << c << "," << k;
    }
}

TEST_F(Tolm1x1, SparseCodeZeroIsDense) {
  // Three variants of the same kernel: output-major weights with a partial input chunk, deep
  // weights, and an input that starts at row 2 of its tile.
  for (uint32_t i = 0; i < 3; ++i) {
    Case s;
    s.in_d = i == 0 ? 36 : 64;
    s.out_d = 64;
    s.h = 9;
    s.w = 9;
    s.sparse0 = true;
    s.seed = 70 + i;
    if (i == 1) {
      s.wf = WForm::W8In;
      s.flags = 0x20;
    }
    if (i == 2) s.y0 = 2;
    run_case(s, k6(tolm_v73_convbbb1x1_stride1_sparsity), "v73 sparse");
  }
  Case s;
  s.wf = WForm::W4Block;
  s.setter = Setter::W4;
  s.in_d = 36;
  s.out_d = 96;
  s.sparse0 = true;
  run_case(s, k6(tolm_v73_convbnb1x1_stride1_sparsity), "v73 bnb sparse");
  Case h;
  h.bits = 16;
  h.out = Out::U16;
  h.in_d = 36;
  h.out_d = 64;
  h.sparse0 = true;
  run_case(h, k6(tolm_v73_convhbh1x1_stride1_sparsity), "v73 hbh sparse");
}

TEST_F(Tolm1x1, FourAndTwoBitWeightsEightBitActivations) {
  for (uint32_t n : {1u, 2u}) {
    Case b;
    b.wf = WForm::W4Block;
    b.setter = Setter::W4;
    b.n = n;
    for (Case s : shapes8(b)) run_case(s, k6(tolm_v73_convbnb1x1_stride1), "v73 bnb");
    Case d = b;
    d.wf = WForm::W4Block128;
    d.flags = 0x20;
    for (Case s : shapes8(d)) run_case(s, k6(tolm_v73_convbnb1x1_stride1), "v73 bnb deep");
    Case u = b;
    u.y0 = 5;
    u.flags = 0x8;  // the row offset
    for (Case s : shapes8(u)) run_case(s, k6(tolm_v73_convbnb1x1_stride1), "v73 bnb unaligned");
    // An input starting at a column inside its tile (bit 2), with and
    // without a row offset: the ops' record for left pads.
    for (uint32_t y0 : {0u, 3u})
      for (uint32_t px : {2u, 7u}) {
        Case x = b;
        x.y0 = y0;
        x.px = px;
        // Bit 3 announces a row offset and bit 2 a column offset, so 0xC stands for both and 0x4
        // for the column alone.
        x.flags = y0 ? 0xC : 0x4;
        x.seed = 90 + y0 * 8 + px;
        for (Case s : shapes8(x)) run_case(s, k6(tolm_v73_convbnb1x1_stride1), "v73 bnb column offset");
      }
    Case c;
    c.wf = WForm::W2Out;
    c.setter = Setter::W2;
    c.n = n;
    for (Case s : shapes8(c)) run_case(s, k6(tolm_v73_convbcb1x1_stride1), "v73 bcb");
    c.wf = WForm::W2In;
    c.flags = 0x20;
    for (Case s : shapes8(c)) run_case(s, k6(tolm_v73_convbcb1x1_stride1), "v73 bcb deep");
  }
}

TEST_F(Tolm1x1, SixteenBitOutputsOfEightBitActivationsInBytePlanes) {
  Case b;
  b.wf = WForm::W8In;
  b.flags = 0x20;  // 64 outputs per pass: the deep weight runs
  b.out = Out::Planes;
  for (Case s : shapes8(b)) run_case(s, k6(tolm_v75_convbbh1x1_stride1), "v75 bbh");
  Case n;
  n.wf = WForm::W4Block128;
  n.setter = Setter::W4;
  n.flags = 0x20;
  n.out = Out::Planes;
  for (Case s : shapes8(n)) run_case(s, k6(tolm_v73_convbnh1x1_stride1), "v73 bnh");
}

TEST_F(Tolm1x1, DepthwiseReadsOneInputChunkPerOutputChunk) {
  for (uint32_t d : {32u, 64u, 96u})
    for (uint32_t n : {1u, 2u}) {
      Case s;
      // Both depths must be equal, because make_weights() keeps only the diagonal, where output o
      // reads input o.
      s.in_d = d;
      s.out_d = d;
      s.h = 11;
      s.w = 13;
      s.n = n;
      s.depthwise = true;
      s.seed = d + n;
      // The op's depthwise weights: one diagonal block per chunk, in the
      // output-chunk-major order of a one-chunk-deep filter.
      Problem p(s);
      // Rebuild the runs: block g of the depthwise stream is block (g, g).
      p.run(k6([](auto o, auto i, auto w, auto b, auto pr, auto c) {
        const uint32_t nc = i->depth_blocks;
        std::vector<uint8_t> dw(size_t(nc) * 1024);
        const uint8_t* src = static_cast<const uint8_t*>(w);
        // The full weights hold nc blocks for each output chunk, and only the diagonal ones carry
        // values. With three chunks these are blocks 0, 4 and 8, which are packed here into one
        // block per chunk.
        for (uint32_t g = 0; g < nc; ++g) std::memcpy(dw.data() + 1024 * g, src + (size_t(g) * nc + g) * 1024, 1024);
        // The parameters are changed in a copy, since the kernel interface passes them as const.
        // Each output chunk now reads one 1024-byte block, so the range becomes 1024 - 1 and no
        // longer depends on the input depth.
        tolm_params q = *pr;
        q.wt_range_a = 1023;
        tolm_v73_dwconvbbb1x1_stride1(o, i, dw.data(), b, &q, c);
      }));
      p.check("dwconv");
    }
}

std::vector<Case> shapes16(Case base) {
  std::vector<Case> v;
  const uint32_t ins[] = {4, 32, 36, 64, 96}, outs[] = {16, 32, 64, 96, 160};
  for (uint32_t i = 0; i < 5; ++i) {
    Case s = base;
    s.in_d = ins[i];
    s.out_d = outs[i];
    // Heights run from 4 to 16 and widths from 7 down to 3. A 16-bit tile is four columns wide, so
    // the cases cover regions of one and of two tiles across.
    s.h = 4 + 3 * i;
    s.w = 7 - i;
    s.seed = 100 + i;
    v.push_back(s);
  }
  return v;
}

TEST_F(Tolm1x1, FirstGenerationSixteenBit) {
  Case b;
  b.bits = 16;
  b.out = Out::Gen1U16;
  for (Case s : shapes16(b)) run_case(s, k5(tolm_convhbh1x1_stride1), "convhbh");
  b.wf = WForm::W8In;
  b.flags = 0x20;
  for (Case s : shapes16(b)) run_case(s, k5(tolm_convhbh1x1_stride1), "convhbh deep");
  Case n;
  n.bits = 16;
  n.out = Out::Gen1U16;
  n.wf = WForm::W4Row;
  n.setter = Setter::W4;
  for (Case s : shapes16(n)) run_case(s, k5(tolm_convhnh1x1_stride1), "convhnh");
  for (uint32_t y0 : {1u, 4u})
    for (uint32_t px : {0u, 1u, 3u}) {
      Case s = b;
      // The base was switched to the deep layout above, so layout and flags are put back together.
      s.wf = WForm::W8Out;
      s.flags = 0;
      s.in_d = 64;
      s.out_d = 32;
      s.h = 11;
      s.w = 9;
      s.y0 = y0;
      s.px = px;
      run_case(s, k5(tolm_convhbh1x1_stride1), "convhbh unaligned");
    }
}

TEST_F(Tolm1x1, SecondGenerationSixteenBitActivations) {
  for (uint32_t n : {1u, 2u}) {
    Case b;
    b.bits = 16;
    b.out = Out::U16;
    b.n = n;
    for (Case s : shapes16(b)) run_case(s, k6(tolm_v75_convhbh1x1_stride1), "v75 hbh");
    Case d = b;
    d.wf = WForm::W8In;
    d.flags = 0x20;
    for (Case s : shapes16(d)) run_case(s, k6(tolm_v75_convhbh1x1_stride1), "v75 hbh deep");
    // The same deep cases go through the separate deep entry, which must give the same reference
    // results.
    for (Case s : shapes16(d)) run_case(s, k6(tolm_v73_convhbh1x1deep_stride1), "v73 hbh deep");
    Case h = b;
    h.wf = WForm::W16;
    for (Case s : shapes16(h)) run_case(s, k6(tolm_v73_convhhh1x1_stride1), "v73 hhh");
    Case nn = b;
    nn.wf = WForm::W4Row;
    nn.setter = Setter::W4;
    for (Case s : shapes16(nn)) run_case(s, k6(tolm_v73_convhnh1x1_stride1), "v73 hnh");
    nn.wf = WForm::W4RowIn;
    nn.flags = 0x20;
    for (Case s : shapes16(nn)) run_case(s, k6(tolm_v73_convhnh1x1_stride1), "v73 hnh deep");
    Case c = b;
    c.wf = WForm::W2Out;
    c.setter = Setter::W2;
    for (Case s : shapes16(c)) run_case(s, k6(tolm_v73_convhch1x1_stride1), "v73 hch");
    c.wf = WForm::W2In;
    c.flags = 0x20;
    for (Case s : shapes16(c)) run_case(s, k6(tolm_v73_convhch1x1_stride1), "v73 hch deep");
  }
  for (uint32_t y0 : {2u, 7u})
    for (uint32_t px : {0u, 1u, 2u, 3u}) {
      Case s;
      s.bits = 16;
      s.out = Out::U16;
      s.in_d = 36;
      s.out_d = 64;
      s.h = 10;
      s.w = 9;
      s.y0 = y0;
      s.px = px;
      s.seed = 200 + px;
      run_case(s, k6(tolm_v75_convhbh1x1_stride1), "v75 hbh unaligned");
      // run_case() builds a new problem, so changing the layout here repacks the weights and
      // renumbers the bias blocks for the second kernel.
      s.wf = WForm::W16;
      run_case(s, k6(tolm_v73_convhhh1x1_stride1), "v73 hhh unaligned");
    }
}

TEST_F(Tolm1x1, SingleTileKernels) {
  struct M {
    uint32_t mask, h, w;
  } masks[] = {{56, 6, 4}, {60, 1, 2}, {62, 1, 1}};
  for (const M& m : masks)
    for (uint32_t d : {32u, 64u}) {
      Case s;
      s.bits = 16;
      s.out = Out::U16;
      s.lp_mask = m.mask;
      s.h = m.h;
      s.w = m.w;
      s.in_d = d;
      s.out_d = 96;
      s.seed = m.mask + d;
      run_case(s, k7(tolm_v73_convhbh1x1_lp_stride1), "v73 hbh lp mask " + std::to_string(m.mask));
      Case n = s;
      n.wf = WForm::W4Row;
      n.setter = Setter::W4;
      run_case(n, k7(tolm_v73_convhnh1x1_lp_stride1), "v73 hnh lp");
      // The pair-major layouts are tried only with two input chunks. The 96 outputs are padded to
      // 128 there, so the last pair has one chunk of zero weights.
      if (d == 64) {
        Case dp = s;
        dp.wf = WForm::W8Dp;
        dp.flags = 0x20;
        run_case(dp, k7(tolm_v73_convhbh1x1_lp_stride1), "v73 hbh deep lp");
        // This kernel reads one bias block per pass where the previous one reads two, so only the
        // output kind changes and the weights keep their layout.
        dp.out = Out::U16x1;
        run_case(dp, k7(tolm_v85_convhbh1x1deep_lp_stride1), "v85 hbh deep lp");
        Case nd = n;
        nd.wf = WForm::W4RowDp;
        nd.flags = 0x20;
        run_case(nd, k7(tolm_v73_convhnh1x1_lp_stride1), "v73 hnh deep lp");
      }
    }
}

// The single-tile convolution op's record: the setters get h << t as the
// output column and 8 - h as the upper rows, so the load and the store both
// start h rows into the tile (the row after the region); the results land on
// the region's own rows for every region smaller than a tile.
TEST_F(Tolm1x1, SingleTileKernelsWithTheOpsRowArguments) {
  struct M {
    // With mask 56 and five rows the setter gets 40 and 3. A full tile of eight rows gets 64 and
    // 0, and the single element under mask 62 gets 2 and 7.
    uint32_t mask, h, w;
  } shapes[] = {{56, 2, 3}, {56, 3, 4}, {56, 5, 1}, {56, 7, 2}, {56, 8, 4}, {60, 1, 2}, {62, 1, 1}};
  uint32_t seed = 300;
  for (const M& m : shapes)
    for (uint32_t d : {32u, 64u}) {
      Case s;
      s.bits = 16, s.out = Out::U16, s.lp_mask = m.mask, s.lp_rows = true, s.h = m.h, s.w = m.w, s.in_d = d;
      s.out_d = 64, s.seed = seed++;
      const std::string what = "mask " + std::to_string(m.mask) + " " + name_of(s);
      run_case(s, k7(tolm_v73_convhbh1x1_lp_stride1), "v73 hbh lp " + what);
      Case n = s;
      n.wf = WForm::W4Row, n.setter = Setter::W4;
      run_case(n, k7(tolm_v73_convhnh1x1_lp_stride1), "v73 hnh lp " + what);
    }
}

// The op's weight word of sparse weights has bit 4 set; the kernels read the
// runs from the line it marks.
TEST_F(Tolm1x1, SparseKernelsTakeTheMarkedWeightWord) {
  Case s;
  s.in_d = 64, s.out_d = 64, s.h = 9, s.w = 9, s.sparse0 = true, s.seed = 77;
  {
    Problem p(s);
    // The 16 is bit 4. run() aligns the weights to 128 bytes first, so the bit is free to carry
    // the mark.
    p.run(k6(tolm_v73_convbbb1x1_stride1_sparsity), 16);
    p.check("v73 bbb sparse, marked: " + name_of(s));
  }
  Case n = s;
  n.wf = WForm::W4Block, n.setter = Setter::W4;
  {
    Problem p(n);
    p.run(k6(tolm_v73_convbnb1x1_stride1_sparsity), 16);
    p.check("v73 bnb sparse, marked: " + name_of(n));
  }
  Case h = s;
  h.bits = 16, h.out = Out::U16, h.w = 7;
  {
    Problem p(h);
    p.run(k6(tolm_v73_convhbh1x1_stride1_sparsity), 16);
    p.check("v73 hbh sparse, marked: " + name_of(h));
  }
}

TEST_F(Tolm1x1, BlockQuantizedSumsConvertEachBlock) {
  struct K {
    uint32_t k;
    Kernel7 ch, nh;
  } ks[] = {{1, k6(tolm_v81_convhch1x1_stride1_lpbq_bs32), k6(tolm_v81_convhnh1x1_stride1_lpbq_bs32)},
            {2, k6(tolm_v81_convhch1x1_stride1_lpbq_bs64), k6(tolm_v81_convhnh1x1_stride1_lpbq_bs64)},
            {4, k6(tolm_v81_convhch1x1_stride1_lpbq_bs128), k6(tolm_v81_convhnh1x1_stride1_lpbq_bs128)}};
  for (const K& k : ks) {
    Case s;
    s.bits = 16;
    s.out = Out::Lpbq;
    s.lpbq_k = k.k;
    // 128 inputs are four chunks, a multiple of each block size, so the sums split into four, two
    // and one converted blocks.
    s.in_d = 128;
    s.out_d = 64;
    s.h = 9;
    s.w = 6;
    s.wf = WForm::W2Out;
    s.setter = Setter::W2;
    s.seed = 300 + k.k;
    run_case(s, k.ch, "lpbq hch k " + std::to_string(k.k));
    s.wf = WForm::W4Row;
    s.setter = Setter::W4;
    run_case(s, k.nh, "lpbq hnh k " + std::to_string(k.k));
  }
}

TEST_F(Tolm1x1, PassCountOneLoadsEachChunksBiasOnce) {
  for (uint32_t n : {1u, 2u}) {
    Case s;
    s.in_d = 64;
    s.out_d = 64;
    s.h = 16;
    s.w = 16;
    s.n = n;
    Problem p(s);
    zp_platform::tolm_trace_enable(true);
    p.run(k6(tolm_v73_convbbb1x1_stride1));
    zp_platform::tolm_trace_enable(false);
    p.check("n");
    uint32_t bias = 0, conv = 0, stores = 0;
    for (const auto& e : zp_platform::tolm_trace()) {
      bias += e.op == TolmOp::BiasLoad;
      conv += e.op == TolmOp::Convert;
      stores += e.op == TolmOp::CvtStore;
    }
    // A 16 x 16 region of 8-bit tiles is 2 x 2 tiles, and with two output chunks that makes 8
    // windows.
    const uint32_t windows = 2 * 2 * 2;  // row blocks x column windows x output chunks
    // A single pass keeps one bias block loaded for a whole output chunk, hence 2 loads. With two
    // passes the blocks alternate inside each window, which makes 8 * 2 = 16.
    EXPECT_EQ(bias, n == 1 ? 2u : windows * n);
    EXPECT_EQ(conv, windows * n);
    // The passes of a window are combined before the store, so the number of stores does not grow
    // with the pass count.
    EXPECT_EQ(stores, windows);
    // Later generations clear once, at exit.
    EXPECT_EQ(zp_platform::tolm_trace().back().op, TolmOp::Clear);
    // The next round counts from an empty trace.
    zp_platform::tolm_reset();
  }
}

TEST_F(Tolm1x1, DeepPassesLoadBiasBlocksIntoBanksZeroAndOne) {
  Case s;
  s.in_d = 64;
  s.out_d = 96;
  s.wf = WForm::W8In;
  s.flags = 0x20;
  Problem p(s);
  zp_platform::tolm_trace_enable(true);
  p.run(k6(tolm_v73_convbbb1x1_stride1));
  const auto& t = zp_platform::tolm_trace();
  std::vector<uint32_t> bias;
  for (const auto& e : t)
    if (e.op == TolmOp::BiasLoad) bias.push_back(e.a);
  // Fatal, because the lines below index the first three entries.
  ASSERT_GE(bias.size(), 3u);
  // A block is 32 bias and 32 scale words, 256 bytes. The second address is therefore the next
  // block plus 1, where the low bit selects bank one.
  EXPECT_EQ(bias[1] - bias[0], 257u);  // b and b + 257 for the pair
  EXPECT_EQ(bias[2] - bias[0], 512u);  // the final single chunk's block
  // The final single chunk uses plain loads of half the run.
  uint32_t plain = 0;
  for (const auto& e : t)
    if (e.op == TolmOp::WtLoad && (e.form & TOLM_WT_KIND) == TOLM_WT_8) {
      // The range describes the run of an output pair, and a single chunk needs half of it. A run
      // of 2048 bytes would give 1023 here.
      EXPECT_EQ(e.b, (p.params().wt_range_a + 1) / 2 - 1);
      ++plain;
    }
  EXPECT_GT(plain, 0u);
  p.check("deep trace");
}

TEST_F(Tolm1x1, AlignedKernelHandsOverWithUnchangedArguments) {
  // A start row inside the tile sends the aligned entry to the unaligned one:
  // both issue the same operations.
  Case s;
  s.in_d = 32;
  s.out_d = 32;
  s.y0 = 3;
  Problem a(s), b(s);
  zp_platform::tolm_trace_enable(true);
  a.run(k6(tolm_v73_convbbb1x1_stride1));
  // This has to be a copy, since the reset below empties the trace before the second run.
  const auto first = zp_platform::tolm_trace();
  zp_platform::tolm_reset();
  zp_platform::tolm_trace_enable(true);
  b.run(k6(tolm_v73_convbbb1x1_stride1_unaligned));
  const auto& second = zp_platform::tolm_trace();
  ASSERT_EQ(first.size(), second.size());
  // Only operation and form are compared. The two problems own separate buffers, so the addresses
  // in their traces differ.
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].op, second[i].op);
    EXPECT_EQ(first[i].form, second[i].form);
  }
  a.check("aligned entry");
  b.check("unaligned entry");
}

TEST_F(Tolm1x1, EmptyEntriesReturnMinusOneAndLeaveTheOutputAlone) {
  using F6 = int (*)(TOLM_ARGS6);
  using F7 = int (*)(TOLM_ARGS7);
  const F6 six[] = {tolm_v73_convhbh1x1_stride1,          tolm_v85_convhbh1x1_stride1,
                    tolm_v85_convhbh1x1_stride1_unaligned, tolm_v85_convhbh1x1deep_stride1,
                    tolm_v85_convhnh1x1_stride1,          tolm_v85_convhnh1x1deep_stride1,
                    tolm_v85_convhnh1x1_stride1_lpbq_bs32, tolm_v85_convhnh1x1_stride1_lpbq_bs64,
                    tolm_v85_convhnh1x1_stride1_lpbq_bs128, tolm_v85_convhnh1x1deep_stride1_lpbq_bs32,
                    tolm_v85_convhnh1x1deep_stride1_lpbq_bs64, tolm_v85_convhnh1x1deep_stride1_lpbq_bs128,
                    tolm_v85_convhnh_5x5_stride1,         tolm_v85_convhnh_NxN_stride1,
                    tolm_v85_convhnh_NxN_stride1_unaligned, tolm_v85_convhnh_stride1,
                    tolm_v85_convhnh_stride1_aligned,     tolm_v85_convhnh_stride2,
                    tolm_v85_convhnh1xN_stride2,          tolm_v85_convhnhNx1_stride2,
                    tolm_v73_convhbh_stride1_aligned,     tolm_v73_convhbh_stride2};
  const F7 seven[] = {tolm_v85_convhbh1x1_lp_stride1, tolm_v85_convhnh1x1_lp_stride1,
                      tolm_v85_convhnh1x1deep_lp_stride1};
  Case s;
  s.bits = 16;
  s.out = Out::U16;
  Problem p(s);
  // Both descriptors refer to this one tensor, so a write through either of them would show up in
  // the final comparison.
  TolmTensor fresh(2, 8, 8, 32, 999);
  const CroutonBatchDesc od = fresh.out_desc(), id = fresh.in_desc();
  uint32_t conv[3] = {1, 0x401, 0x120C};
  std::vector<uint8_t> w(4096), b(4096);
  zp_platform::tolm_trace_enable(true);
  for (F6 f : six) EXPECT_EQ(f(&od, &id, w.data(), b.data(), &p.params(), conv), -1);
  for (F7 f : seven) EXPECT_EQ(f(&od, &id, w.data(), b.data(), &p.params(), conv, w.data()), -1);
  EXPECT_EQ(tolm_v73_convhbh_dilate_stride1(&od, &id, w.data(), b.data(), &p.params(), conv, conv), -1);
  // Stronger than an unchanged output: the entries must not issue a single operation to the unit.
  EXPECT_TRUE(zp_platform::tolm_trace().empty());
  EXPECT_TOLM_OK(fresh, "empty entries");
}

TEST_F(Tolm1x1, FourThreadsRunKernelsAtOnceWithSingleThreadResults) {
  std::vector<Case> cases;
  for (uint32_t t = 0; t < 4; ++t) {
    Case s;
    s.in_d = 64;
    s.out_d = 96;
    s.h = 12;
    s.w = 14;
    // The four threads differ in row offset, column offset, pass count and weight layout, so they
    // are in different kernel paths at the same time.
    s.y0 = t;
    s.px = t % 2 ? 3 : 0;
    s.n = 1 + t % 2;
    s.wf = t == 2 ? WForm::W8In : WForm::W8Out;
    s.flags = t == 2 ? 0x20 : 0;
    s.seed = 500 + t;
    cases.push_back(s);
  }
  // All problems are built before the first thread starts. Each thread then touches only its own
  // problem, and the shared vector is no longer changed.
  std::vector<std::unique_ptr<Problem>> probs;
  for (const Case& s : cases) probs.push_back(std::make_unique<Problem>(s));
  std::vector<std::thread> th;
  for (uint32_t t = 0; t < 4; ++t)
    th.emplace_back([&, t] {
      for (int rep = 0; rep < 3; ++rep) probs[t]->run(k6(tolm_v73_convbbb1x1_stride1));
    });
  // Joining comes before the checks, which read the outputs that the threads write.
  for (auto& x : th) x.join();
  for (uint32_t t = 0; t < 4; ++t) probs[t]->check("thread " + std::to_string(t));
}

}  // namespace
}  // namespace tolm_1x1_test

namespace tolm_1x1_test {
namespace {

// The compressed-weight twins with code-0 (dense) runs, and the entries the
// families above reach only through hand-overs.
TEST_F(Tolm1x1, SparseTwinsAndDirectEntries) {
  struct Row {
    const char* name;
    Kernel7 k;
    Case c;
  };
  // Builds the case of a table row. The sparse argument changes only the range word in the
  // parameters; the weights stay dense, so the ordinary reference applies.
  auto make = [](uint32_t bits, Out out, WForm wf, Setter st, uint32_t flags, uint32_t y0, bool sparse) {
    Case c;
    c.bits = bits;
    c.out = out;
    c.wf = wf;
    c.setter = st;
    c.flags = flags;
    c.y0 = y0;
    c.sparse0 = sparse;
    c.in_d = 36;
    c.out_d = 96;
    c.h = 11;
    c.w = 9;
    return c;
  };
  const Row rows[] = {
      {"bnb unaligned sparse", k6(tolm_v73_convbnb1x1_stride1_sparsity),
       make(8, Out::U8, WForm::W4Block, Setter::W4, 0x8, 3, true)},
      {"bnb deep sparse", k6(tolm_v73_convbnb1x1_stride1_sparsity),
       make(8, Out::U8, WForm::W4Block128, Setter::W4, 0x20, 0, true)},
      {"bbb unaligned sparse", k6(tolm_v73_convbbb1x1_stride1_unaligned_sparsity),
       make(8, Out::U8, WForm::W8Out, Setter::Conv1x1, 0, 5, true)},
      {"bbb unaligned entry", k5(tolm_convbbb1x1_stride1_unaligned),
       make(8, Out::Gen1U8, WForm::W8Out, Setter::Conv1x1, 0, 6, false)},
      {"hbh unaligned sparse", k6(tolm_v73_convhbh1x1_stride1_sparsity),
       make(16, Out::U16, WForm::W8Out, Setter::Conv1x1, 0, 3, true)},
      {"hbh deep sparse", k6(tolm_v73_convhbh1x1_stride1_sparsity),
       make(16, Out::U16, WForm::W8In, Setter::Conv1x1, 0x20, 0, true)},
      {"hnh sparse", k6(tolm_v73_convhnh1x1_stride1_sparsity),
       make(16, Out::U16, WForm::W4RowIn, Setter::W4, 0x20, 0, true)},
      {"hhh sparse", k6(tolm_v73_convhhh1x1_stride1_sparsity),
       make(16, Out::U16, WForm::W16, Setter::Conv1x1, 0, 0, true)},
      {"hhh unaligned sparse", k6(tolm_v73_convhhh1x1_stride1_sparsity),
       make(16, Out::U16, WForm::W16, Setter::Conv1x1, 0, 4, true)},
      {"hhh deep entry", k6(tolm_v73_convhhh1x1deep_stride1),
       make(16, Out::U16, WForm::W16, Setter::Conv1x1, 0, 0, false)},
      {"convhnh unaligned", k5(tolm_convhnh1x1_stride1),
       make(16, Out::Gen1U16, WForm::W4Row, Setter::W4, 0, 3, false)},
      {"convhnh deep", k5(tolm_convhnh1x1_stride1),
       make(16, Out::Gen1U16, WForm::W4RowIn, Setter::W4, 0x20, 0, false)},
      {"v73 hbh unaligned entry", k6(tolm_v73_convhbh1x1_stride1_unaligned),
       make(16, Out::U16, WForm::W8Out, Setter::Conv1x1, 0, 2, false)},
  };
  for (const Row& r : rows)
    for (uint32_t in : {36u, 64u}) {
      Case c = r.c;
      c.in_d = in;
      // The name's length varies the data between rows while keeping it repeatable: a ten-letter
      // name gives the seeds 46 and 74.
      c.seed = in + uint32_t(std::string(r.name).size());
      run_case(c, r.k, r.name);
    }
}

}  // namespace
}  // namespace tolm_1x1_test
