// Max pooling 2-D and 3-D: the kernel words, the crouton dispatch on the real
// kernels, the reference and its warning, refusals, the 8x8 and channel ops,
// and every signature from a serialized graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/shape_tensor.h"
#include "float16.h"
#include "kernels/include/pooling_kernels.h"
#include "ops/common/crouton_grid.h"
#include "ops/pool/maxpool.h"
#include "ops/common/op_util.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/ops/common/padded_croutons.h"
#include "tests/support/log_capture.h"

// The calls below pass same_shape and the tensor type explicitly, as in maxpool_impl<false, T>, so
// the order of the template parameters matters. A parameter list that differs from the
// definition's declares another overload, which shows up at link time and not here.
template <bool same_shape, class Ttype>
int maxpool_impl(Ttype& out, Ttype const& in, TensorShape<4> const& window, TensorShape<4> const& stride);
template <class T>
int maxpool_opt(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride);
template <class T>
int maxpoolb8x8t_slice_stride8x8_SE(T& out, T const& in, TensorShape<4> const&, TensorShape<4> const&);
template <class TOut, class TIn>
int maxpool_ub_ChannelWise(TOut& out, TIn const& in);
template <bool same_shape, class T>
int maxpool3d_impl(T& out, T const& in, TensorShape<4> const& window, TensorShape<4> const& stride);

namespace maxpool_test {
namespace {

using ops_int_test::at;
using trisk::maxpool_detail::MaxKernel;

// Shapes are built against g and kept in owned, so references handed to a test stay valid until
// the fixture goes away.
struct MaxPool : ::testing::Test {
  ops_int_test::Tensors ts;
  ops_int_test::PaddedCroutons pc;
  std::unique_ptr<Graph> g = std::make_unique<Graph>(3);
  std::vector<std::unique_ptr<Tensor>> owned;

  // The four values travel as max_sizes of an Int32 definition of rank 4. Nothing is checked here,
  // so tests can build zero or absurd entries on purpose.
  TensorShape<4>& shape(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    OutputDef def{};
    def.rank = 4;
    def.dtype = DType::Int32;
    def.max_sizes[0] = a, def.max_sizes[1] = b, def.max_sizes[2] = c, def.max_sizes[3] = d;
    auto s = std::make_unique<TensorShape<4>>(nullptr, def, *g);
    TensorShape<4>& r = *s;
    owned.push_back(std::move(s));
    return r;
  }
  // The shapes were constructed with a reference to the graph, so they go first and the graph
  // after them, whatever the order of the members.
  ~MaxPool() override {
    owned.clear();
    g.reset();
  }
};

// ---- words ----

// The multiplier word from the bits of the ratio, as the op's steps say.
uint32_t word_by_steps(float r) {
  uint32_t bits;
  std::memcpy(&bits, &r, 4);
  // The low nine bits are dropped further down, and 256 is half of that unit, so this rounds to
  // nearest. The carry may run into the exponent: 0.49999997f is 0x3EFFFFFF and becomes
  // 0x3F0000FF, which yields 0.5. It must come before e is read.
  bits += 256;
  const int e = int(bits >> 23 & 0xFF);
  // Fourteen fraction bits plus the implicit one as 0x4000 put M between 0x4000 and 0x7FFF, a
  // fraction of 0x8000 in [0.5, 1). The ratio is that fraction times 2^(e - 126).
  const uint32_t M = (bits >> 9 & 0x3FFF) | 0x4000;
  int left = 0, right = 0;
  // The net shift left - right equals e - 126 on both branches as long as e stays within the
  // field. For 1/3, e is 125: left is min(6, 6) = 6, right is 6 + 126 - 125 = 7, and with M 0x5555
  // the word is 0x06075555.
  if (e > 126) left = e - 126;
  else if (e < 126) left = std::min(6, std::max(e - 119, 0)), right = left + 126 - e;
  return M | uint32_t(right) << 16 | uint32_t(left) << 24;
}

TEST(MaxPoolWords, MultiplierWordForTheRatiosOfTheRange) {
  struct W {
    float r;
    uint32_t want;
  };
  // 1 = 0.5 * 2^1: M 0x4000, left 1; 0.5: e 126, no shifts; 1/256: e 119, left 0, right 7.
  const std::vector<W> ws = {{1.0f, 0x01004000u},      {0.5f, 0x00004000u},        {2.0f, 0x02004000u},
                             {1.0f / 3, 0x06075555u},  {63.9f, 0x06007FCDu},       {1.0f / 256, 0x00074000u}};
  // Two checks on purpose: the literals pin the word itself, and word_by_steps must reach the same
  // value, so a mistake shared by the op and the steps still shows against the literals.
  for (auto w : ws) {
    EXPECT_EQ(trisk::maxpool_detail::multiplier_word(w.r), w.want) << w.r;
    EXPECT_EQ(trisk::maxpool_detail::multiplier_word(w.r), word_by_steps(w.r)) << w.r;
  }
  // Below 2^-1 the pre-shift is e - 119 capped at 6, so left - right = e - 126.
  // Just below 0.5 the mantissa rounds up into 0.5 itself.
  EXPECT_EQ(trisk::maxpool_detail::multiplier_word(0.49999997f), 0x00004000u);
  // These ratios have no literal; the shifts are tied to frexp instead, which also puts the
  // fraction in [0.5, 1). For 0.0625 the exponent is -3, and the word holds left 4 and right 7.
  for (float r : {0.3f, 0.01f, 0.0625f, 0.0079f, 0.4f}) {
    const uint32_t w = trisk::maxpool_detail::multiplier_word(r);
    EXPECT_EQ(w, word_by_steps(r)) << r;
    int e = 0;
    std::frexp(r, &e);
    EXPECT_EQ(int(w >> 24) - int(w >> 16 & 0xFF), e) << r;  // biased exponent - 126
  }
  // The first argument, the output offset in run_case, fills the upper half and the input offset
  // the lower.
  EXPECT_EQ(trisk::maxpool_detail::offsets_word(0x1234, 0xAB), 0x123400ABu);
  // Both halves keep 16 bits: -1 becomes 0xFFFF without spilling over, and 70000, which is
  // 0x11170, loses its top bit and becomes 0x1170.
  EXPECT_EQ(trisk::maxpool_detail::offsets_word(-1, 70000), 0xFFFF1170u);
}

TEST(MaxPoolWords, RatioWindowAndPadIndex) {
  using trisk::maxpool_detail::pad_index;
  using trisk::maxpool_detail::ratio_in_range;
  // The range is half open: 1/256 belongs to it and 64 does not. The neighbouring floats from
  // nextafter make an off-by-one comparison visible, and NaN must come out false.
  EXPECT_TRUE(ratio_in_range(1.0f / 256));
  EXPECT_FALSE(ratio_in_range(std::nextafter(1.0f / 256, 0.0f)));
  EXPECT_TRUE(ratio_in_range(std::nextafter(64.0f, 0.0f)));
  EXPECT_FALSE(ratio_in_range(64.0f));
  EXPECT_FALSE(ratio_in_range(std::nanf("")));
  EXPECT_TRUE(pad_index(true, 8, 16).aligned);
  // The 8-bit values fit (height % 8) * 8 + width % 8: pads 7, 7 give 63, pads 6, 6 give 54 and
  // pads 3, 0 give 24. Pads 8, 16 leave no remainder and count as aligned.
  EXPECT_EQ(pad_index(true, 7, 7).k, 63u);
  EXPECT_EQ(pad_index(true, 6, 6).k, 54u);
  EXPECT_FALSE(pad_index(true, 3, 0).aligned);
  EXPECT_EQ(pad_index(true, 3, 0).k, 24u);
  EXPECT_TRUE(pad_index(false, 0, 4).aligned);
  // For 16 bits the width remainder is taken modulo 4 and the height weighs 4: pads 7, 3 give 7 *
  // 4 + 3 = 31, and pads 2, 6 give 2 * 4 + 2 = 10. That is also why a width pad of 4 is aligned
  // above.
  EXPECT_EQ(pad_index(false, 7, 3).k, 31u);
  EXPECT_EQ(pad_index(false, 2, 6).k, 10u);
}

// ---- the kernel table ----

TEST(MaxPoolDispatch, EveryRowOfTheTableInItsOrder) {
  using trisk::maxpool_detail::choose_kernel;
  using trisk::maxpool_detail::PadIndex;
  constexpr MaxKernel S = MaxKernel::special, G = MaxKernel::general, N = MaxKernel::nxm_stride1,
                      R = MaxKernel::reference;
  // One row states the choice for both element widths. The flag same stands for equal quantization
  // on both sides, which the kernels that take no offset or multiplier word depend on.
  struct Row {
    char const* what;
    uint32_t wh, ww, sh, sw;
    PadIndex p;
    bool same;
    MaxKernel k8, k16;
  };
  // choose_kernel takes the index ready made, so these are written by hand and shared by both
  // widths, without going through pad_index.
  const PadIndex al{true, 0}, k63{false, 63}, k54{false, 54}, k31{false, 31}, pad3{false, 24};
  // The general rows fit a limit of 255 on ww + 32 * sw: 31 wide at stride 7 gives 255 and stays
  // general, 32 wide gives 256 and goes to the reference, as does 2 wide at stride 8 with 258. On
  // 8 bits that last shape still gets stride4n, so the special rows have to be tried before the
  // limit.
  const std::vector<Row> rows = {
      {"2x2 s2 aligned", 2, 2, 2, 2, al, false, S, S},
      {"2x2 s2 height pad 3", 2, 2, 2, 2, pad3, true, G, G},
      {"2x2 s4 aligned same step", 2, 2, 4, 4, al, true, MaxKernel::stride4n, G},
      {"2x2 s8 aligned same step", 2, 2, 8, 8, al, true, MaxKernel::stride4n, R},  // 2 + 256
      {"2x2 s4 other step", 2, 2, 4, 4, al, false, G, G},
      {"3x3 s2 k0", 3, 3, 2, 2, al, false, S, S},
      {"3x3 s2 k63", 3, 3, 2, 2, k63, false, S, G},
      {"3x3 s2 k31", 3, 3, 2, 2, k31, false, G, S},
      {"3x3 s1 k63", 3, 3, 1, 1, k63, false, S, N},
      {"3x3 s1 k0", 3, 3, 1, 1, al, false, N, N},
      {"5x5 s1 k54", 5, 5, 1, 1, k54, false, S, N},
      {"5x5 s2 k54", 5, 5, 2, 2, k54, false, S, G},
      {"5x5 s2 k63", 5, 5, 2, 2, k63, false, S, G},
      {"5x5 s2 k0", 5, 5, 2, 2, al, false, G, G},
      {"7x7 s4 k0", 7, 7, 4, 4, al, false, S, G},
      {"7x7 s4 k54", 7, 7, 4, 4, k54, false, S, G},
      {"7x7 s3 aligned", 7, 7, 3, 3, al, false, G, S},
      {"7x7 s1", 7, 7, 1, 1, al, false, N, N},
      {"31 wide s1", 2, 31, 1, 1, al, false, N, N},
      {"32 wide s1", 2, 32, 1, 1, al, false, G, G},
      {"3x3 s1x2 k63", 3, 3, 1, 2, k63, false, MaxKernel::b3x3_s1x2, G},
      {"1x2 s1x2 aligned same", 1, 2, 1, 2, al, true, MaxKernel::b1x2, G},
      {"1x2 s1x2 other step", 1, 2, 1, 2, al, false, G, G},
      {"2x1 s2x1 aligned same", 2, 1, 2, 1, al, true, MaxKernel::b2x1, MaxKernel::h2x1},
      {"31 wide stride 7", 3, 31, 7, 7, al, false, G, G},
      {"32 wide stride 7", 3, 32, 7, 7, al, false, R, R},
      {"4x3 s2x3", 4, 3, 2, 3, al, false, G, G},
  };
  for (auto const& r : rows) {
    EXPECT_EQ(choose_kernel(true, r.wh, r.ww, r.sh, r.sw, r.p, r.same), r.k8) << r.what;
    EXPECT_EQ(choose_kernel(false, r.wh, r.ww, r.sh, r.sw, r.p, r.same), r.k16) << r.what;
  }
}

// ---- the op on the kernels ----

template <class T>
CroutonBatchDesc view(T const& t, uint32_t b, uint32_t w, uint32_t h, uint32_t d) {
  // The descriptor covers a single batch: the block table is advanced by b * per_batch, while the
  // row and depth block counts stay those of the whole tensor. Width comes before height in the
  // arguments, the reverse of the order in dims.
  const trisk::ops_int::CroutonGrid<T> g(t);
  return {trisk::ops_int::table_addr(g.table + b * g.per_batch), g.depth_blocks, g.row_blocks, w, h, d};
}

using KernelCall = std::function<void(CroutonBatchDesc*, CroutonBatchDesc*, uint32_t zw, uint32_t mw, uint32_t k)>;

// A case names the kernel it expects as a call. The window and stride are written twice, in the
// numeric columns and inside the CALL, and the two must agree or the expected tensor is pooled
// differently from the op's.
struct Case {
  std::string what;
  // Batch, height, width, depth. The pads that follow apply to the input's height and width; the
  // output is made without padding.
  std::array<uint32_t, 4> dims;
  uint8_t h_pad, w_pad;
  uint32_t wh, ww, sh, sw;
  float in_step, out_step;
  KernelCall kernel;  // null: the reference runs
  int32_t zo = -1;    // output offset; -1: the input's when the steps are equal
};

template <class T>
void fill(T& t, uint32_t seed) {
  auto const d = trisk::ops_int::dims_of(t);
  // A fixed seed makes the codes repeat from run to run. The cast keeps the low 8 or 16 bits of
  // each draw, so the whole code range takes part.
  std::mt19937 rng(seed);
  for (unsigned b = 0; b < d[0]; ++b)
    for (unsigned h = 0; h < d[1]; ++h)
      for (unsigned w = 0; w < d[2]; ++w)
        for (unsigned c = 0; c < d[3]; ++c) at(t, b, h, w, c) = static_cast<typename T::element_type>(rng());
}

template <class T>
void run_case(MaxPool& p, Case const& c) {
  SCOPED_TRACE(c.what);
  constexpr bool b8 = T::element_size == 1;
  const int32_t zi = b8 ? 17 : 3000;
  // Equal steps reuse the input offset, which makes the quantization identical and lets the
  // copying kernels be chosen. Different steps get another offset as well, so 0.75 to 1.0 on 8
  // bits runs from 17 to 100. An explicit zo breaks the equality while the steps stay the same.
  const int32_t zo = c.zo >= 0 ? c.zo : c.in_step == c.out_step ? zi : b8 ? 100 : 20000;
  auto& in = p.pc.make<T>(c.dims, {0, c.h_pad, c.w_pad, 0}, zi, c.in_step);
  fill(in, 7);
  // Above stride 1 this is floor((in - window) / stride) + 1 written in one division: 11 rows,
  // window 3, stride 2 give (11 - 3 + 2) / 2 = 5. Strides 0 and 1 share the first form, which
  // avoids dividing by zero.
  const uint32_t oh = c.sh <= 1 ? c.dims[1] - c.wh + 1 : (c.dims[1] - c.wh + c.sh) / c.sh;
  const uint32_t ow = c.sw <= 1 ? c.dims[2] - c.ww + 1 : (c.dims[2] - c.ww + c.sw) / c.sw;
  const std::array<uint32_t, 4> od = {c.dims[0], oh, ow, c.dims[3]};
  auto& out = p.pc.make<T>(od, {0, 0, 0, 0}, zo, c.out_step);
  // The expected values go to a tensor of their own with the same shape and quantization, so the
  // op and the direct kernel call cannot see each other's result.
  auto& want = p.pc.make<T>(od, {0, 0, 0, 0}, zo, c.out_step);
  auto& win = p.shape(1, c.wh, c.ww, 1);
  auto& str = p.shape(1, c.sh, c.sw, 1);
  {
    zp_test::LogCapture log(1);
    ASSERT_EQ(maxpool_opt(out, in, win, str), 0);
    // The warning must appear exactly when the case names no kernel. Equal outputs alone would not
    // show which way the op went, since the reference can produce the same codes.
    EXPECT_EQ(log.contains(":34:WARNING:maxpool using reference...."), c.kernel == nullptr);
  }
  if (c.kernel) {
    const uint32_t zw = trisk::maxpool_detail::offsets_word(zo, zi);
    // The ratio is in_step times the reciprocal, not a division: the two can differ in the last
    // bit, and that could change the rounded multiplier and with it the expected codes.
    const uint32_t mw = trisk::maxpool_detail::multiplier_word(c.in_step * (1.0f / c.out_step));
    // The index depends on the input pads alone. The descriptors carry no padding, so this is how
    // a kernel learns where in its first block the data starts.
    const auto k = trisk::maxpool_detail::pad_index(b8, c.h_pad, c.w_pad).k;
    // A kernel call handles one batch, so the batches are walked here with fresh descriptors; the
    // rows with two batches check that the op advances its tables too.
    for (uint32_t b = 0; b < c.dims[0]; ++b) {
      CroutonBatchDesc vi = view(in, b, c.dims[2], c.dims[1], c.dims[3]);
      CroutonBatchDesc vo = view(want, b, ow, oh, c.dims[3]);
      c.kernel(&vo, &vi, zw, mw, k);
    }
  } else {
    zp_test::LogCapture quiet(0);
    // With no kernel named, the expected tensor comes from the reference called directly, so the
    // comparison shows that the op passed its operands on unchanged.
    ASSERT_EQ((maxpool_impl<false, T>(want, in, win, str)), 0);
  }
  for (uint32_t b = 0; b < od[0]; ++b)
    for (uint32_t y = 0; y < oh; ++y)
      for (uint32_t x = 0; x < ow; ++x)
        for (uint32_t d = 0; d < od[3]; ++d)
          ASSERT_EQ(at(out, b, y, x, d), at(want, b, y, x, d)) << b << " " << y << " " << x << " " << d;
  // Aligned input, equal steps: the kernels agree with the reference.
  if (c.kernel && c.h_pad == 0 && c.w_pad == 0) {
    auto& ref = p.pc.make<T>(od, {0, 0, 0, 0}, zo, c.out_step);
    zp_test::LogCapture quiet(0);
    ASSERT_EQ((maxpool_impl<false, T>(ref, in, win, str)), 0);
    int worst = 0;
    for (uint32_t b = 0; b < od[0]; ++b)
      for (uint32_t y = 0; y < oh; ++y)
        for (uint32_t x = 0; x < ow; ++x)
          for (uint32_t d = 0; d < od[3]; ++d)
            worst = std::max(worst, std::abs(int(at(out, b, y, x, d)) - int(at(ref, b, y, x, d))));
    // One code of difference is allowed because the kernels scale with a 15-bit multiplier and
    // shifts while the reference rounds ties to even, so a value near a half may land on either
    // neighbour. The comparison with the kernel above stays exact.
    EXPECT_LE(worst, 1);
  }
}

// A lambda without captures, so a row can hold the call as a KernelCall. The commas of the call
// sit inside its own parentheses, which is why expr still counts as one macro argument. The void
// casts silence the warnings for kernels that ignore the words.
#define CALL(expr) [](CroutonBatchDesc* o, CroutonBatchDesc* i, uint32_t zw, uint32_t mw, uint32_t k) { \
  (void)zw, (void)mw, (void)k;                                                                           \
  expr;                                                                                                   \
}

TEST_F(MaxPool, EachEightBitDispatchRowRunsItsKernel) {
  // In the special calls the two numbers are window and stride, in the general ones height and
  // width of both. The last three rows probe the ratio limits: 1/256 keeps its kernel, while 64
  // and 1/256.5 go to the reference. The row ending in 40 differs from the one before it by the
  // output offset alone, and that is enough to lose the 2x1 kernel.
  const std::vector<Case> cases = {
      {"2x2 s2 special", {2, 10, 12, 40}, 0, 0, 2, 2, 2, 2, 1.0f, 1.0f, CALL(maxpool_b_special(o, i, 2, 2, zw, mw, k))},
      {"2x2 s2 height pad 3 general", {1, 9, 9, 32}, 3, 0, 2, 2, 2, 2, 1.0f, 1.0f,
       CALL(maxpool_b_general(o, i, 8, 2, 2, 2, 2, zw, mw, k, nullptr))},
      {"2x2 s4 stride4n", {1, 16, 16, 32}, 0, 0, 2, 2, 4, 4, 0.5f, 0.5f,
       CALL(maxpoolb2x2t_slice_stride4n_00(o, i, 4, 4))},
      {"3x3 s2 k0 special", {1, 11, 13, 32}, 0, 0, 3, 3, 2, 2, 0.75f, 1.0f,
       CALL(maxpool_b_special(o, i, 3, 2, zw, mw, k))},
      {"3x3 s2 k63 special", {1, 11, 13, 32}, 7, 7, 3, 3, 2, 2, 1.0f, 1.0f,
       CALL(maxpool_b_special(o, i, 3, 2, zw, mw, k))},
      {"3x3 s1 k63 special", {1, 9, 9, 32}, 7, 7, 3, 3, 1, 1, 1.0f, 2.0f, CALL(maxpool_b_special(o, i, 3, 1, zw, mw, k))},
      {"5x5 s1 k54 special", {1, 12, 12, 32}, 6, 6, 5, 5, 1, 1, 1.0f, 1.0f,
       CALL(maxpool_b_special(o, i, 5, 1, zw, mw, k))},
      {"5x5 s2 k63 special", {1, 12, 12, 32}, 7, 7, 5, 5, 2, 2, 1.0f, 1.0f,
       CALL(maxpool_b_special(o, i, 5, 2, zw, mw, k))},
      {"7x7 s4 k0 special", {1, 15, 15, 32}, 0, 0, 7, 7, 4, 4, 1.0f, 1.0f,
       CALL(maxpool_b_special(o, i, 7, 4, zw, mw, k))},
      {"7x7 s3 general", {1, 15, 15, 32}, 0, 0, 7, 7, 3, 3, 1.0f, 1.0f,
       CALL(maxpool_b_general(o, i, 8, 7, 7, 3, 3, zw, mw, k, nullptr))},
      {"4x3 s1 nxm", {2, 10, 9, 33}, 0, 0, 4, 3, 1, 1, 1.0f, 1.0f,
       CALL(maxpoolNxM_b_stride1(o, i, 8, 4, 3, zw, mw, k, nullptr))},
      {"3x3 s1x2 k63", {1, 9, 12, 32}, 7, 7, 3, 3, 1, 2, 1.0f, 1.0f, CALL(maxpoolb3x3t_stride1x2_11(o, i, zw, mw))},
      {"1x2 s1x2", {1, 8, 16, 32}, 0, 0, 1, 2, 1, 2, 2.0f, 2.0f, CALL(maxpoolb1x2t_slice_stride1x2_00(o, i))},
      {"2x1 s2x1", {1, 16, 8, 32}, 0, 0, 2, 1, 2, 1, 2.0f, 2.0f, CALL(maxpoolb2x1t_slice_stride2x1_00(o, i))},
      {"2x1 s2x1 other offset general", {1, 16, 8, 32}, 0, 0, 2, 1, 2, 1, 2.0f, 2.0f,
       CALL(maxpool_b_general(o, i, 8, 2, 1, 2, 1, zw, mw, k, nullptr)), 40},
      {"31 wide stride 7 general", {1, 4, 40, 32}, 0, 0, 2, 31, 1, 7, 1.0f, 1.0f,
       CALL(maxpool_b_general(o, i, 8, 2, 31, 1, 7, zw, mw, k, nullptr))},
      {"32 wide stride 7 reference", {1, 4, 40, 32}, 0, 0, 2, 32, 1, 7, 1.0f, 1.0f, nullptr},
      {"ratio 1/256 stays", {1, 8, 8, 32}, 0, 0, 3, 3, 1, 1, 1.0f, 256.0f,
       CALL(maxpoolNxM_b_stride1(o, i, 8, 3, 3, zw, mw, k, nullptr))},
      {"ratio 64 reference", {1, 8, 8, 32}, 0, 0, 3, 3, 1, 1, 64.0f, 1.0f, nullptr},
      {"ratio below 1/256 reference", {1, 8, 8, 32}, 0, 0, 3, 3, 1, 1, 1.0f, 256.5f, nullptr},
  };
  for (auto const& c : cases) run_case<QUint8CroutonTensor>(*this, c);
}

TEST_F(MaxPool, EachSixteenBitDispatchRowRunsItsKernel) {
  // Pads 7 and 3 give index 31, which selects special at stride 2 and the NxM kernel at stride 1.
  // The 2x2 stride 4 and 1x2 rows have equal quantization yet expect general, unlike their 8-bit
  // counterparts.
  const std::vector<Case> cases = {
      {"2x2 s2 special", {2, 10, 12, 40}, 0, 0, 2, 2, 2, 2, 1.0f, 1.0f, CALL(maxpool_h_special(o, i, 2, 2, zw, mw, k))},
      {"3x3 s2 k31 special", {1, 11, 13, 32}, 7, 3, 3, 3, 2, 2, 1.0f, 1.0f,
       CALL(maxpool_h_special(o, i, 3, 2, zw, mw, k))},
      {"7x7 s3 special", {1, 15, 15, 32}, 0, 0, 7, 7, 3, 3, 0.5f, 1.0f, CALL(maxpool_h_special(o, i, 7, 3, zw, mw, k))},
      {"3x3 s1 nxm", {1, 9, 9, 32}, 7, 3, 3, 3, 1, 1, 1.0f, 1.0f,
       CALL(maxpoolNxM_h_stride1(o, i, 8, 3, 3, zw, mw, k, nullptr))},
      {"2x2 s4 general", {1, 16, 16, 32}, 0, 0, 2, 2, 4, 4, 1.0f, 1.0f,
       CALL(maxpool_h_general(o, i, 8, 2, 2, 4, 4, zw, mw, k, nullptr))},
      {"2x1 s2x1", {1, 16, 8, 32}, 0, 0, 2, 1, 2, 1, 1.0f, 1.0f, CALL(maxpoolh2x1t_slice_stride2x1_00(o, i))},
      {"1x2 s1x2 general", {1, 8, 16, 32}, 0, 0, 1, 2, 1, 2, 1.0f, 1.0f,
       CALL(maxpool_h_general(o, i, 8, 1, 2, 1, 2, zw, mw, k, nullptr))},
      {"32 wide stride 7 reference", {1, 4, 40, 32}, 0, 0, 2, 32, 1, 7, 1.0f, 1.0f, nullptr},
  };
  for (auto const& c : cases) run_case<QUint16CroutonTensor>(*this, c);
}

TEST_F(MaxPool, TheReferenceWarningNamesItsOwnSignature) {
  // The step of 64 is what forces the reference here; an aligned 3x3 window at stride 1 would
  // otherwise get the NxM kernel.
  auto& in = ts.make<QUint8CroutonTensor>({1, 8, 8, 32}, 0, 64.0f);
  auto& out = ts.make<QUint8CroutonTensor>({1, 6, 6, 32});
  zp_test::LogCapture log(1);
  ASSERT_EQ(maxpool_opt(out, in, shape(1, 3, 3, 1), shape(1, 1, 1, 1)), 0);
  // The text spells out the function's full signature, template parameter names included, so
  // renaming Ttype or same_shape, or reordering the parameters, changes the message and fails this
  // test.
  EXPECT_TRUE(log.contains(
      "maxpool:34:WARNING:maxpool using reference.... int maxpool_impl(Ttype &, const Ttype &, const TensorShape<4> &, "
      "const TensorShape<4> &) [same_shape = false, Ttype = ConcreteTensor<Tdefs::QUint8Crouton>]\n"));
  auto& fin = ts.make<PlainFloatTensor>({1, 4, 4, 1});
  auto& fout = ts.make<PlainFloatTensor>({1, 2, 2, 1});
  ASSERT_EQ((maxpool_impl<false, PlainFloatTensor>(fout, fin, shape(1, 2, 2, 1), shape(1, 2, 2, 1))), 0);
  EXPECT_TRUE(log.contains("[same_shape = false, Ttype = ConcreteTensor<Tdefs::PlainFloat>]"));
  // The same float tensors go through the base class here, which is the instance that has to print
  // plain Tensor.
  ASSERT_EQ((maxpool_impl<false, Tensor>(fout, fin, shape(1, 2, 2, 1), shape(1, 2, 2, 1))), 0);
  EXPECT_TRUE(log.contains("[same_shape = false, Ttype = Tensor]"));
  auto& hin = ts.make<QUint16CroutonTensor>({1, 8, 8, 32}, 0, 1.0f);
  auto& hout = ts.make<QUint16CroutonTensor>({1, 1, 1, 32}, 0, 1.0f);
  ASSERT_EQ(maxpool_opt(hout, hin, shape(1, 8, 40, 1), shape(1, 1, 7, 1)), 255);  // width wraps
  // Called directly because the dispatch above refused its operands; this is the call that has to
  // produce the 16-bit name.
  ASSERT_EQ((maxpool_impl<false, QUint16CroutonTensor>(hout, hin, shape(1, 2, 2, 1), shape(1, 2, 2, 1))), 0);
  EXPECT_TRUE(log.contains("[same_shape = false, Ttype = ConcreteTensor<Tdefs::QUint16Crouton>]"));
}

TEST_F(MaxPool, ReferenceFmaxNaNsAndTiesToEven) {
  // Float: NaNs are left out; a window of NaNs alone stays NaN; empty windows the lowest float.
  auto& fin = ts.make<PlainFloatTensor>({1, 2, 4, 1});
  // A window of width 1 at stride 2 over four columns fills two outputs. The third column is there
  // on purpose, so that its window starts at column 4, past the input.
  auto& fout = ts.make<PlainFloatTensor>({1, 1, 3, 1});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two rows of four: columns 0 and 2 are NaN in both rows, columns 1 and 3 hold numbers. The 2x2
  // windows further down therefore mix NaNs with 1.5 and -2, or with -7 and -9.
  const float v[8] = {nan, 1.5f, nan, -7.0f, nan, -2.0f, nan, -9.0f};
  for (unsigned i = 0; i < 8; ++i) at(fin, 0, i / 4, i % 4, 0) = v[i];
  ASSERT_EQ((maxpool_impl<false, PlainFloatTensor>(fout, fin, shape(1, 2, 1, 1), shape(1, 1, 2, 1))), 0);
  EXPECT_TRUE(std::isnan(at(fout, 0, 0, 0, 0)));
  EXPECT_TRUE(std::isnan(at(fout, 0, 0, 1, 0)));  // column 2: both NaN
  EXPECT_EQ(at(fout, 0, 0, 2, 0), std::numeric_limits<float>::lowest());  // past the input
  ASSERT_EQ((maxpool_impl<false, PlainFloatTensor>(fout, fin, shape(1, 2, 2, 1), shape(1, 1, 1, 1))), 0);
  EXPECT_EQ(at(fout, 0, 0, 0, 0), 1.5f);
  EXPECT_EQ(at(fout, 0, 0, 2, 0), -7.0f);
  // Quantized: ties to even, and a NaN step writes code 0.
  auto& qin = ts.make<QUint8CroutonTensor>({1, 1, 3, 32}, 0, 1.0f);
  // Twice the input step halves the codes, so 1, 3 and 5 all land on a tie. Rounding halves up
  // would give 1, 2 and 3.
  auto& qout = ts.make<QUint8CroutonTensor>({1, 1, 3, 32}, 0, 2.0f);
  at(qin, 0, 0, 0, 0) = 1, at(qin, 0, 0, 1, 0) = 3, at(qin, 0, 0, 2, 0) = 5;
  ASSERT_EQ((maxpool_impl<false, QUint8CroutonTensor>(qout, qin, shape(1, 1, 1, 1), shape(1, 1, 1, 1))), 0);
  EXPECT_EQ(at(qout, 0, 0, 0, 0), 0);  // 0.5
  EXPECT_EQ(at(qout, 0, 0, 1, 0), 2);  // 1.5
  EXPECT_EQ(at(qout, 0, 0, 2, 0), 2);  // 2.5
  auto& nin = ts.make<QUint8CroutonTensor>({1, 4, 4, 32}, 0, nan);
  auto& nout = ts.make<QUint8CroutonTensor>({1, 2, 2, 32}, 0, 1.0f);
  // A nonzero code is planted first, so the zeros found at the end must have been written by the
  // op.
  for (unsigned y = 0; y < 2; ++y)
    for (unsigned x = 0; x < 2; ++x) at(nout, 0, y, x, 0) = 0x77;
  zp_test::LogCapture log(1);
  // A NaN step makes the ratio NaN, which ratio_in_range rejects, so this 2x2 window goes to the
  // reference instead of the special kernel.
  ASSERT_EQ(maxpool_opt(nout, nin, shape(1, 2, 2, 1), shape(1, 2, 2, 1)), 0);
  EXPECT_TRUE(log.contains(":34:WARNING:"));
  for (unsigned y = 0; y < 2; ++y)
    for (unsigned x = 0; x < 2; ++x) EXPECT_EQ(at(nout, 0, y, x, 0), 0);
}

TEST_F(MaxPool, AnExtentTheOutputCannotHoldIsRefusedAndNothingWritten) {
  auto& in = ts.make<QUint8CroutonTensor>({1, 4, 8, 32});
  auto& out = ts.make<QUint8CroutonTensor>({1, 3, 7, 32});
  // The marker lets the last check tell a refusal from a partial write; one tensor serves all
  // three refused calls.
  for (unsigned y = 0; y < 3; ++y)
    for (unsigned x = 0; x < 7; ++x) at(out, 0, y, x, 0) = 0x5A;
  zp_test::LogCapture log(0);
  // A window above the input (the extent wraps), one past its width, and an
  // output one row short.
  EXPECT_EQ(maxpool_opt(out, in, shape(1, 6, 2, 1), shape(1, 1, 1, 1)), 255);
  EXPECT_EQ(maxpool_opt(out, in, shape(1, 2, 10, 1), shape(1, 2, 1, 1)), 255);
  // A window 1 high at stride 1 over four rows needs 4 output rows and 2 wide over eight columns
  // needs 7, so the width fits and the height is what gets refused.
  EXPECT_EQ(maxpool_opt(out, in, shape(1, 1, 2, 1), shape(1, 1, 1, 1)), 255);
  EXPECT_TRUE(log.contains("maxpool:0::ERROR:maxpool: output 1x3x7x32 cannot hold"));
  for (unsigned y = 0; y < 3; ++y)
    for (unsigned x = 0; x < 7; ++x) EXPECT_EQ(at(out, 0, y, x, 0), 0x5A);
  // Zero strides run the reference (the kernels would move no window).
  auto& o2 = ts.make<QUint8CroutonTensor>({1, 3, 7, 32});
  at(in, 0, 0, 0, 0) = 9, at(in, 0, 0, 1, 0) = 3, at(in, 0, 1, 0, 0) = 4, at(in, 0, 1, 1, 0) = 200;
  zp_test::LogCapture warn(1);
  // Stride 0 is sized like stride 1, so a 2x2 window over 4x8 fits the 3x7 output. No window
  // moves, so each position sees the top left values 9, 3, 4 and 200, and even the last one, (2,
  // 6), reads 200.
  EXPECT_EQ(maxpool_opt(o2, in, shape(1, 2, 2, 1), shape(1, 0, 0, 1)), 0);
  EXPECT_TRUE(warn.contains(":34:WARNING:"));
  EXPECT_EQ(at(o2, 0, 2, 6, 0), 200);
}

// ---- the 8x8 op and the channel maximum ----

TEST_F(MaxPool, TheEightByEightOpIgnoresItsShapesAndTakesBlockMaxima) {
  auto& in = ts.make<QUint8CroutonTensor>({2, 16, 24, 64}, 5, 0.5f);
  fill(in, 11);
  // Steps and offsets differ from the input's on purpose. Equal raw codes in the output then show
  // that the op moves codes and does not rescale them.
  auto& a = ts.make<QUint8CroutonTensor>({2, 2, 3, 64}, 9, 3.0f);
  auto& b = ts.make<QUint8CroutonTensor>({2, 2, 3, 64}, 9, 3.0f);
  ASSERT_EQ(maxpoolb8x8t_slice_stride8x8_SE(a, in, shape(1, 2, 2, 1), shape(1, 2, 2, 1)), 0);
  // Zero windows and odd strides must give the same result as the plain call before it.
  ASSERT_EQ(maxpoolb8x8t_slice_stride8x8_SE(b, in, shape(0, 0, 0, 0), shape(7, 99, 1, 3)), 0);
  for (unsigned n = 0; n < 2; ++n)
    for (unsigned i = 0; i < 2; ++i)
      for (unsigned j = 0; j < 3; ++j)
        for (unsigned d = 0; d < 64; ++d) {
          // Zero is the lowest code of an unsigned byte, so it is a neutral start for the maximum.
          uint8_t m = 0;
          for (unsigned r = 0; r < 8; ++r)
            for (unsigned c = 0; c < 8; ++c) m = std::max(m, at(in, n, 8 * i + r, 8 * j + c, d));
          ASSERT_EQ(at(a, n, i, j, d), m) << n << i << j << d;  // no requantization
          ASSERT_EQ(at(b, n, i, j, d), m);
        }
}

TEST_F(MaxPool, ChannelMaximumOverDepthFortyTakesEightChannelsOfTheSecondBlock) {
  // Depth 40 takes two blocks of 32 channels, with 8 channels of the second in use. The output has
  // 32 channels because the maximum is repeated across a whole block.
  auto& in = ts.make<QUint8CroutonTensor>({1, 10, 13, 40});
  auto& out = ts.make<QUint8CroutonTensor>({1, 10, 13, 32});
  fill(in, 3);
  // Keeping the codes below 100 makes the 250 planted next the clear maximum at its position, so
  // an op that skipped the second block would be caught there.
  for (unsigned h = 0; h < 10; ++h)
    for (unsigned w = 0; w < 13; ++w)
      for (unsigned d = 0; d < 40; ++d) at(in, 0, h, w, d) = static_cast<uint8_t>(at(in, 0, h, w, d) % 100);
  // Channel 35 of (3, 4) is the maximum; the second block's lanes past 40 hold 255.
  at(in, 0, 3, 4, 35) = 250;
  const trisk::ops_int::CroutonGrid<QUint8CroutonTensor> g(in);
  // Runs to 16 in both directions, beyond the 10 x 13 of the shape, so the unused lanes of the
  // padded positions are filled too.
  for (unsigned h = 0; h < 16; ++h)
    for (unsigned w = 0; w < 16; ++w) {
      auto* blk = static_cast<uint8_t*>(*g.entry_padded(0, h, w, 32));
      // A block is laid out as 8 rows of 8 columns of 32 channels, hence the factors 256 and 32.
      // Lanes 8 to 31 are channels 40 to 63, and reading one of them would turn the result into
      // 255.
      for (unsigned d = 8; d < 32; ++d) blk[(h % 8) * 256 + (w % 8) * 32 + d] = 255;
    }
  ASSERT_EQ((maxpool_ub_ChannelWise<QUint8CroutonTensor, QUint8CroutonTensor>(out, in)), 0);
  for (unsigned h = 0; h < 10; ++h)
    for (unsigned w = 0; w < 13; ++w) {
      uint8_t m = 0;
      for (unsigned d = 0; d < 40; ++d) m = std::max(m, at(in, 0, h, w, d));
      // Recomputed over the 40 real channels through at, which does not look at the planted lanes.
      // The first and last output channels are checked as the two ends of the repeated maximum.
      ASSERT_EQ(at(out, 0, h, w, 0), m) << h << " " << w;
      ASSERT_EQ(at(out, 0, h, w, 31), m);
    }
  EXPECT_EQ(at(out, 0, 3, 4, 0), 250);
  // Too few output blocks: refused before anything is written.
  auto& small = ts.make<QUint8CroutonTensor>({1, 8, 8, 32});
  at(small, 0, 0, 0, 0) = 0x33;
  zp_test::LogCapture log(0);
  EXPECT_EQ((maxpool_ub_ChannelWise<QUint8CroutonTensor, QUint8CroutonTensor>(small, in)), 255);
  EXPECT_EQ(at(small, 0, 0, 0, 0), 0x33);
}

// ---- 3-D ----

TEST_F(MaxPool, ThreeDimensionalWindowsOverEveryType) {
  auto& in = ts.make<QuantUint8Tensor>({4, 4, 4, 3}, 10, 0.5f);
  auto& out = ts.make<QuantUint8Tensor>({2, 2, 2, 3}, 0, 1.0f);
  fill(in, 5);
  // Entry 3 of window and stride has no effect.
  ASSERT_EQ((maxpool3d_impl<false, QuantUint8Tensor>(out, in, shape(2, 2, 2, 9), shape(2, 2, 2, 0))), 0);
  for (unsigned a = 0; a < 2; ++a)
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned c = 0; c < 2; ++c)
        for (unsigned d = 0; d < 3; ++d) {
          int m = 0;
          // The bits of i are the offsets in the three dimensions: i = 5 is (1, 0, 1).
          for (unsigned i = 0; i < 8; ++i) m = std::max<int>(m, at(in, 2 * a + i / 4, 2 * b + i / 2 % 2, 2 * c + i % 2, d));
          const float real = (float(m) - 10.0f) * 0.5f;
          const float q = std::nearbyint(real);
          // Codes below the offset 10 come out negative and clamp to 0. The upper end needs no
          // clamp, as (255 - 10) * 0.5 is 122.5.
          ASSERT_EQ(at(out, a, b, c, d), q < 0 ? 0 : uint8_t(q)) << a << b << c << d;
        }
  // A NaN step writes code 0 (16-bit).
  auto& hin = ts.make<QuantUint16Tensor>({2, 2, 2, 1}, 0, std::nanf(""));
  auto& hout = ts.make<QuantUint16Tensor>({1, 1, 1, 1}, 0, 1.0f);
  // A nonzero start value, so that the 0 expected below has to come from the op.
  at(hout, 0, 0, 0, 0) = 77;
  ASSERT_EQ((maxpool3d_impl<false, QuantUint16Tensor>(hout, hin, shape(2, 2, 2, 1), shape(1, 1, 1, 1))), 0);
  EXPECT_EQ(at(hout, 0, 0, 0, 0), 0);
}

TEST_F(MaxPool, HalfPrecisionNaNsSubnormalsAndNarrowing) {
  auto& in = ts.make<PlainFloat16Tensor>({1, 1, 8, 1});
  auto& out = ts.make<PlainFloat16Tensor>({1, 1, 4, 1});
  auto h = [](uint16_t b) { return Float16::from_bits(b); };
  // pairs: (NaN, 1.0); (NaN, NaN with payload); (subnormals 1 and 3); (-inf, -65504)
  const uint16_t bits[8] = {0x7E00, 0x3C00, 0x7E55, 0x7E00, 0x0001, 0x0003, 0xFC00, 0xFBFF};
  for (unsigned i = 0; i < 8; ++i) at(in, 0, 0, i, 0) = h(bits[i]);
  ASSERT_EQ((maxpool3d_impl<false, PlainFloat16Tensor>(out, in, shape(1, 1, 2, 1), shape(1, 1, 2, 1))), 0);
  EXPECT_EQ(at(out, 0, 0, 0, 0).bits(), 0x3C00);
  EXPECT_EQ(at(out, 0, 0, 1, 0).bits(), 0x7E55);  // the first NaN, payload kept
  EXPECT_EQ(at(out, 0, 0, 2, 0).bits(), 0x0003);       // exact subnormal
  EXPECT_EQ(at(out, 0, 0, 3, 0).bits(), 0xFBFF);
  // Output windows past the input: the lowest float narrows to -infinity.
  auto& wide = ts.make<PlainFloat16Tensor>({1, 1, 6, 1});
  ASSERT_EQ((maxpool3d_impl<false, PlainFloat16Tensor>(wide, in, shape(1, 1, 2, 1), shape(1, 1, 2, 1))), 0);
  EXPECT_EQ(at(wide, 0, 0, 5, 0).bits(), 0xFC00);
  // Dimension 0 of 0: nothing written.
  auto& none = ts.make<PlainFloat16Tensor>({0, 1, 1, 1});
  EXPECT_EQ((maxpool3d_impl<false, PlainFloat16Tensor>(none, in, shape(1, 1, 1, 1), shape(1, 1, 1, 1))), 0);
}

// ---- registrations and graphs ----

TEST(MaxPoolRegistration, TheSignaturesAndTheirCodes) {
  // The map is filled by the registration, so this has to run before the lookups.
  trisk::register_builtin_ops();
  auto& ops = trisk::op_deserializer_map();
  const std::vector<std::pair<std::string, uint32_t>> sigs = {
      {"MaxPool_valid@t*2.s4*2", 0x62},
      {"MaxPool_valid@ff*2.s4*2", 0x62},
      {"MaxPool_valid.tcm@Ff*2.s4*2", 0x62},
      {"MaxPool_valid@cB*2.s4*2", 0x62},
      {"MaxPool_valid.tcm@CB*2.s4*2", 0x62},
      {"MaxPool_valid@cH*2.s4*2", 0x62},
      {"MaxPool_valid.tcm@CH*2.s4*2", 0x62},
      {"MaxPool_W8x8_S8x8_SE_valid.crt@cB*2.s4*2", 0x62},
      {"MaxPool_W8x8_S8x8_SE_valid.crt.tcm@CB*2.s4*2", 0x62},
      {"Maxpool_ub_Channel@cB*2", 0x42},
      {"Maxpool_ub_Channel.tcm@CB*2", 0x42},
      {"MaxPool3d_valid@t*2.s4*2", 0x62},
      {"MaxPool3d_valid@fB*2.s4*2", 0x62},
      {"MaxPool3d_valid@fH*2.s4*2", 0x62},
      {"MaxPool3d_valid@fe*2.s4*2", 0x62},
  };
  for (auto const& [sig, code] : sigs) {
    auto it = ops.find(sig);
    // Has to stop the test: the next line dereferences the iterator, which is invalid when the
    // signature is missing.
    ASSERT_NE(it, ops.end()) << sig;
    EXPECT_EQ(it->second.fn.code, code) << sig;
  }
}

using ops_int_test::shape4;

// 2x2 windows at stride 2 over 1 x 4 x 4 x 32 small integers: every signature
// from a serialized graph through the exported interface.
TEST(MaxPoolInterface, EverySignatureRunsFromASerializedGraph) {
  using ops_int_test::OpTensor;
  ops_int_test::OpRunner runner;
  // The modulus keeps the values between 0 and 49, which a byte, a half and a float all hold
  // exactly, so one pattern serves every element type and the comparison can be on bytes.
  auto value = [](uint32_t h, uint32_t w, uint32_t d) { return ((h * 4 + w) * 7 + d * 3) % 50; };
  struct Sig {
    std::string sig, tag;
    bool three_d;
  };
  // The tag names the operand layout that is sent, which need not repeat the signature: the two
  // generic @t entries run on float tensors.
  const std::vector<Sig> sigs = {
      {"MaxPool_valid@t*2.s4*2", "ff", false},         {"MaxPool_valid@ff*2.s4*2", "ff", false},
      {"MaxPool_valid.tcm@Ff*2.s4*2", "Ff", false},    {"MaxPool_valid@cB*2.s4*2", "cB", false},
      {"MaxPool_valid.tcm@CB*2.s4*2", "CB", false},    {"MaxPool_valid@cH*2.s4*2", "cH", false},
      {"MaxPool_valid.tcm@CH*2.s4*2", "CH", false},    {"MaxPool3d_valid@t*2.s4*2", "ff", true},
      {"MaxPool3d_valid@fB*2.s4*2", "fB", true},       {"MaxPool3d_valid@fH*2.s4*2", "fH", true},
      {"MaxPool3d_valid@fe*2.s4*2", "fe", true},
  };
  for (auto const& s : sigs) {
    SCOPED_TRACE(s.sig);
    const unsigned es = ops_int_test::element_bytes(s.tag);
    std::vector<uint8_t> in_bytes, want;
    // Appends one element in the encoding of the tag: four bytes for the floats, the half's bits
    // low byte first, or the integer itself. For 16-bit integers the high byte is 0 because the
    // values stay below 50.
    auto put = [&](std::vector<uint8_t>& v, uint32_t x) {
      if (s.tag == "ff" || s.tag == "Ff") {
        const float f = float(x);
        v.insert(v.end(), reinterpret_cast<uint8_t const*>(&f), reinterpret_cast<uint8_t const*>(&f) + 4);
      } else if (s.tag == "fe") {
        const uint16_t b = Float16(float(x)).bits();
        v.push_back(uint8_t(b)), v.push_back(uint8_t(b >> 8));
      } else {
        v.push_back(uint8_t(x));
        if (es == 2) v.push_back(0);
      }
    };
    for (uint32_t h = 0; h < 4; ++h)
      for (uint32_t w = 0; w < 4; ++w)
        for (uint32_t d = 0; d < 32; ++d) put(in_bytes, value(h, w, d));
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 2; ++x)
        for (uint32_t d = 0; d < 32; ++d) {
          uint32_t m = 0;
          // i / 2 and i % 2 walk the 2x2 window, so i = 3 reads the lower right value.
          for (uint32_t i = 0; i < 4; ++i) m = std::max(m, value(2 * y + i / 2, 2 * x + i % 2, d));
          put(want, m);
        }
    // 3-D: dimension 0 window 1 over the batch.
    OpTensor in = ops_int_test::tensor(s.tag, {1, 4, 4, 32}, in_bytes);
    // The same window and stride operands serve the 2-D and 3-D ops, and the result shape is the
    // same for both.
    auto r = runner.run(s.sig, {in, shape4({1, 2, 2, 1}), shape4({1, 2, 2, 1})},
                        ops_int_test::out_of(s.tag, {1, 2, 2, 32}));
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    // A failed load or run has already been reported, so its elements are left alone. Since these
    // are not fatal checks, the remaining signatures still run.
    if (r.load == 0 && r.status == 0) {
      EXPECT_EQ(r.elements, want);
    }
  }
}

TEST(MaxPoolInterface, TheFixedAndChannelOpsRunFromASerializedGraph) {
  ops_int_test::OpRunner runner;
  for (std::string tag : {"cB", "CB"}) {
    SCOPED_TRACE(tag);
    auto in = ops_int_test::tensor_of(tag, {1, 8, 16, 40}, 4);
    // Both lists are built in batch, height, width, depth order, because the elements of the
    // result are compared as a whole in that order.
    std::vector<uint8_t> want8, wantc;
    for (uint32_t j = 0; j < 2; ++j)
      for (uint32_t d = 0; d < 40; ++d) {
        uint8_t m = 0;
        for (uint32_t r = 0; r < 8; ++r)
          for (uint32_t c = 0; c < 8; ++c) m = std::max(m, in.elements[ops_int_test::index_of(in.dims, 0, r, 8 * j + c, d)]);
        want8.push_back(m);
      }
    const std::string sfx = tag == "CB" ? ".tcm" : "";
    // The 3x3 window and stride 1 contradict the expected 8x8 blocks on purpose: the op must
    // ignore them through the serialized path as well.
    auto r = runner.run("MaxPool_W8x8_S8x8_SE_valid.crt" + sfx + "@" + tag + "*2.s4*2",
                        {in, shape4({1, 3, 3, 1}), shape4({1, 1, 1, 1})},
                        ops_int_test::out_of(tag, {1, 1, 2, 40}));
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, want8);
    for (uint32_t h = 0; h < 8; ++h)
      for (uint32_t w = 0; w < 16; ++w) {
        uint8_t m = 0;
        for (uint32_t d = 0; d < 40; ++d) m = std::max(m, in.elements[ops_int_test::index_of(in.dims, 0, h, w, d)]);
        // The output depth is 32 against 40 in the input, and each of its channels carries the
        // same maximum, so it is appended 32 times.
        for (uint32_t d = 0; d < 32; ++d) wantc.push_back(m);
      }
    r = runner.run("Maxpool_ub_Channel" + sfx + "@" + tag + "*2", {in}, ops_int_test::out_of(tag, {1, 8, 16, 32}));
    EXPECT_EQ(r.load, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.elements, wantc);
  }
}

}  // namespace
}  // namespace maxpool_test
