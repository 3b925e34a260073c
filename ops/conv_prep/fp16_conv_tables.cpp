// Output-stage tables of the float16 Tolm convolutions: per channel, the
// bias in the high half of each word and the stage's mode bits, scales,
// clamp bounds or polynomial coefficient nibbles in the low half. The ops
// usually run once on constant inputs.
//
// Every op checks, before it writes, that its tables hold the rows and the
// channels it writes and that its per-channel inputs hold the channels it
// reads (status 2 and an error line otherwise).
#include "ops/conv_prep/fp16_conv_tables.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/include/float16.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"

namespace {

// Builds the 32-bit words a float16 convolution's output stage reads, one column per channel and
// one to six rows per function. The activation generators take the channel count from the bias,
// check their inputs and tables, then fill a bias table and a scale table side by side; row r of
// one belongs with row r of the other. The polynomial generators share poly_table, which writes a
// single table and takes its channel count from that table's depth. Floating parameters are
// rounded to 16 bits before packing, while bias values are mostly copied as raw patterns. Channels
// past the count are left untouched.
constexpr char kLogFile[] = "fp16_conv_tables";
constexpr GraphStatus kRefused = 2;

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::element_at;
using trisk::ops_int::holds_depth;
using trisk::ops_int::storage_covers_dims;

// The low half is masked so that a wide value cannot spill into the bias: word(0x3C00, 0x0200) is
// 0x3C000200. Excess bits of hi fall off in the shift.
constexpr uint32_t word(uint32_t hi, uint32_t lo) { return (hi << 16) | (lo & 0xFFFFu); }

uint16_t h16(float x) { return Float16::from_float_bits(std::bit_cast<uint32_t>(x)); }
uint16_t hb16(float x) { return BFloat16::from_float_bits(std::bit_cast<uint32_t>(x)); }

// One table: its words, its row length and its rows.
struct Table {
  // A view that does not own its words. put checks no bounds, so table_fits must have passed for
  // the rows and channels written. The index is widened to 64 bits so that r * row cannot wrap.
  uint32_t* w = nullptr;
  uint32_t row = 0;
  void put(uint32_t r, uint32_t c, uint32_t v) const { w[uint64_t{r} * row + c] = v; }
};

// Whether the table holds `rows` rows of at least n words; the rows are the
// product of its leading dims.
bool table_fits(Int32Tensor const& t, uint32_t rows, uint32_t n) {
  // With no channels nothing is written, so even a table without storage passes. Otherwise a shape
  // such as [1, 1, 3, D] counts as three rows.
  if (n == 0) return true;
  const dims4 d = dims_of(t);
  return storage_covers_dims(t) && d[3] >= n && uint64_t{d[0]} * d[1] * d[2] >= rows;
}

// The row length is the table's own depth, which may exceed the channels written: with depth 64
// and 40 channels, row 1 still starts at word 64.
Table table_of(Int32Tensor& t) { return {static_cast<uint32_t*>(t.raw_data()), dims_of(t)[3]}; }

template <class T>
uint16_t const* halves(T const& t) {
  // Gives the raw 16-bit patterns whatever the format, so float16 and bfloat16 values pass through
  // without conversion.
  return static_cast<uint16_t const*>(const_cast<T&>(t).raw_data());
}

// The bias channels: n words of the first row of a flat 16-bit tensor.
template <class T>
uint32_t channels(T const& bias) {
  // A bias whose storage does not cover its dims counts as zero channels. Ops that take their
  // count from here then write no words, and most of them return 0 rather than refusing.
  return storage_covers_dims(bias) ? dims_of(bias)[3] : 0;
}

GraphStatus refuse(char const* op, char const* why) {
  OPLOG_ERROR("%s: %s", op, why);
  return kRefused;
}

// The tables of a two-table op, checked for rows0 and rows1 rows of n words.
bool tables_fit(Int32Tensor const& t0, uint32_t rows0, Int32Tensor const& t1, uint32_t rows1, uint32_t n) {
  return table_fits(t0, rows0, n) && table_fits(t1, rows1, n);
}

constexpr char kShort[] = "a table holds fewer rows or channels than the op writes";

// Element (0, 0, 0, c) of a per-channel or broadcast scalar operand.
float channel_value(Tensor const& t, uint32_t c) {
  // A depth of 1 means one value for all channels, so the index is pinned to 0. The value is read
  // through the tensor's interface as a float, whatever its storage type.
  trisk::InterfaceRef ref{};
  void const* p = element_at(t, 0, 0, 0, dims_of(t)[3] == 1 ? 0 : c, &ref);
  return ref.read_float(p);
}

}  // namespace

GraphStatus genReluParamsFP16(Int32Tensor& bias_t, Int32Tensor& scale_t, PlainFloat16Tensor const& bias) {
  const uint32_t n = channels(bias);
  if (!tables_fit(bias_t, 1, scale_t, 1, n)) return refuse("genReluParamsFP16", kShort);
  const Table tb = table_of(bias_t), ts = table_of(scale_t);
  uint16_t const* b = halves(bias);
  // A bias of 0x3800 gives the words 0x38000200 and 0x00003C00. The mode bits sit below the bias,
  // and the scale is one.
  for (uint32_t c = 0; c < n; ++c) {
    tb.put(0, c, word(b[c], 0x0200));
    ts.put(0, c, word(0, 0x3C00));
  }
  return 0;
}

template <class BT>
GraphStatus genNopParamsFP16(Int32Tensor& bias_t, Int32Tensor& scale_t, BT const& bias) {
  // The scale of one has to be in the bias's own format, since the table word does not record
  // which format it holds.
  constexpr uint16_t one = std::is_same_v<BT, PlainBFloat16Tensor> ? 0x3F80 : 0x3C00;
  const uint32_t n = channels(bias);
  if (!tables_fit(bias_t, 1, scale_t, 1, n)) return refuse("genNopParamsFP16", kShort);
  const Table tb = table_of(bias_t), ts = table_of(scale_t);
  uint16_t const* b = halves(bias);
  for (uint32_t c = 0; c < n; ++c) {
    tb.put(0, c, word(b[c], 0));
    ts.put(0, c, word(0, one));
  }
  return 0;
}

template <class BT>
GraphStatus genNopWithScaleParamsFP16(Int32Tensor& bias_t, Int32Tensor& scale_t, BT const& bias,
                                      Tensor const& scale) {
  constexpr bool bf = std::is_same_v<BT, PlainBFloat16Tensor>;
  const uint32_t n = channels(bias);
  const uint32_t sd = dims_of(scale)[3];
  // The scale must match the bias depth or have depth 1. This test comes before the one for an
  // empty bias, so a scale of depth 5 is refused even when there are no channels.
  if (sd != n && sd != 1) {
    ZLOG_ERROR(kLogFile,
               ZP_OPLOG_AT ":ERROR:genNopWithScaleParamsFP16/BF16 mismatched scale and bias dimensions: bias dim %lu "
                           "scale dim %lu do not match and cannot broadcast\n",
               static_cast<unsigned long>(n), static_cast<unsigned long>(sd));
    return kRefused;
  }
  if (n == 0) return 0;
  if (!holds_depth(scale, sd)) return refuse("genNopWithScaleParamsFP16", "the scale holds no elements");
  if (!tables_fit(bias_t, 1, scale_t, 1, n)) return refuse("genNopWithScaleParamsFP16", kShort);
  const Table tb = table_of(bias_t), ts = table_of(scale_t);
  uint16_t const* b = halves(bias);
  for (uint32_t c = 0; c < n; ++c) {
    const float s = channel_value(scale, c);
    tb.put(0, c, word(b[c], 0));
    // The scale goes through float and is rounded to the bias's format, so it may be of a
    // different type. The Sarn form below copies patterns instead and needs both tensors to be of
    // one type.
    ts.put(0, c, word(0, bf ? hb16(s) : h16(s)));
  }
  return 0;
}

// The scale's raw patterns: blocks of 32 channels while 64 or more remain
// ahead (a block's loads span 64 values), the rest one at a time.
template <class BT>
GraphStatus genNopWithScaleParamsFP16Sarn(Int32Tensor& bias_t, Int32Tensor& scale_t, BT const& bias,
                                          BT const& scale) {
  const uint32_t n = channels(bias);
  // The scale's total element count is compared, not its depth, because its values are read
  // linearly. There is no broadcast: a scale of one value is refused for two or more channels.
  if (n != 0 && (!storage_covers_dims(scale) || trisk::ops_int::count_of(dims_of(scale)) < n))
    return refuse("genNopWithScaleParamsFP16", "the scale holds fewer values than the bias");
  if (!tables_fit(bias_t, 1, scale_t, 1, n)) return refuse("genNopWithScaleParamsFP16", kShort);
  uint32_t* wb = table_of(bias_t).w;
  uint32_t* ws = table_of(scale_t).w;
  uint16_t const* b = halves(bias);
  uint16_t const* s = halves(scale);
  uint32_t c = 0;
  // c never exceeds n, so the unsigned difference cannot wrap. For n = 100 the blocks start at 0
  // and 32, where 100 and 68 values remain; at 64 only 36 are left and the tail loop takes them.
  for (; n - c >= 64; c += 32) {
    uint32_t hb[32], ls[32];
    // The shift leaves the low half zero and the widening of s leaves the high half zero, so these
    // words equal those of the tail loop. Changing one loop's packing means changing the other's.
    for (uint32_t k = 0; k < 32; ++k) hb[k] = uint32_t{b[c + k]} << 16, ls[k] = s[c + k];
    std::memcpy(wb + c, hb, sizeof hb);
    std::memcpy(ws + c, ls, sizeof ls);
  }
  for (; c < n; ++c) {
    wb[c] = word(b[c], 0);
    ws[c] = word(0, s[c]);
  }
  return 0;
}

GraphStatus genPreluParamsFP16(Int32Tensor& bias_t, Int32Tensor& scale_t, Tensor const& alpha,
                               PlainFloat16Tensor const& bias) {
  const uint32_t n = channels(bias);
  if (n == 0) return 0;
  const uint32_t ad = dims_of(alpha)[3];
  // An alpha of depth 1 is broadcast by channel_value, so it needs just one element; otherwise it
  // must cover every bias channel.
  if (!holds_depth(alpha, ad == 1 ? 1 : n)) return refuse("genPreluParamsFP16", "the alpha holds fewer values than the bias");
  if (!tables_fit(bias_t, 2, scale_t, 2, n)) return refuse("genPreluParamsFP16", kShort);
  const Table tb = table_of(bias_t), ts = table_of(scale_t);
  uint16_t const* b = halves(bias);
  for (uint32_t c = 0; c < n; ++c) {
    // Both rows carry the same bias and differ in mode and scale: row 0 pairs 0x0100 with alpha,
    // row 1 pairs 0x0200 with one. An alpha of 0.25 gives 0x00003400 in row 0 of the scale table
    // and 0x7BFF3C00 in row 1, the latter independent of alpha.
    tb.put(0, c, word(b[c], 0x0100));
    tb.put(1, c, word(b[c], 0x0200));
    ts.put(0, c, word(0, h16(channel_value(alpha, c))));
    ts.put(1, c, word(0x7BFF, 0x3C00));
  }
  return 0;
}

// Flag 0: the low bound folded into the bias (b - m) and the two bounds in
// the scale table. Flag 1: a three-row form for a bias table of three rows,
// else a two-row form in which the low bound only picks the mode (a non-zero
// minimum goes nowhere: the stage's mode bits are what they are).
template <int Flag>
GraphStatus genReluMinMaxParamsFP16(Int32Tensor& bias_t, Int32Tensor& scale_t, Tensor const& min, Tensor const& max,
                                    PlainFloat16Tensor const& bias) {
  const uint32_t n = channels(bias);
  float lo = 0.0f, hi = 0.0f;
  bool got;
  if constexpr (Flag == 0) {
    got = trisk::ops_int::scalar_value(min, &lo) && trisk::ops_int::scalar_value(max, &hi);
  } else {
    got = trisk::ops_int::scalar_value(max, &hi) && trisk::ops_int::scalar_value(min, &lo);
  }
  // Both bounds are required even in the two-row form, where the low one is merely compared with
  // zero. This check also precedes the channel count, so a missing bound is refused for an empty
  // bias too.
  if (!got) return refuse("genReluMinMaxParamsFP16", "a bound holds no element");
  const uint16_t m = h16(lo), M = h16(hi);
  uint16_t const* b = halves(bias);
  if constexpr (Flag == 0) {
    if (!tables_fit(bias_t, 2, scale_t, 2, n)) return refuse("genReluMinMaxParamsFP16", kShort);
    const Table tb = table_of(bias_t), ts = table_of(scale_t);
    // Flipping the sign bit negates the bound without rounding, so the subtraction below is one
    // float16 addition. With bias 1.0, bounds -1 and 6, the sum is 2.0 and row 0 of the bias table
    // is 0x40000200; the scale rows are 0xBC003C00 and 0x46000000.
    const Float16 neg = Float16::from_bits(uint16_t(m ^ 0x8000));
    for (uint32_t c = 0; c < n; ++c) {
      tb.put(0, c, word((Float16::from_bits(b[c]) + neg).bits(), 0x0200));
      tb.put(1, c, 0);
      ts.put(0, c, word(m, 0x3C00));
      ts.put(1, c, word(M, 0));
    }
  } else {
    // The bias table's dim 2 selects the form, and the scale table must then hold as many rows. A
    // bias table of three rows laid out along another dim gets the two-row form.
    const bool three = dims_of(bias_t)[2] == 3;
    const uint32_t rows = three ? 3 : 2;
    if (!tables_fit(bias_t, rows, scale_t, rows, n)) return refuse("genReluMinMaxParamsFP16", kShort);
    const Table tb = table_of(bias_t), ts = table_of(scale_t);
    // The float is compared before rounding: 1e-9 becomes zero as a half but still selects 0x0100,
    // while -0 counts as zero.
    const uint32_t mode = lo == 0.0f ? 0x0200 : 0x0100;
    for (uint32_t c = 0; c < n; ++c) {
      tb.put(0, c, word(b[c], three ? 0 : mode));
      tb.put(1, c, 0);
      ts.put(0, c, word(0, 0x3C00));
      if (three) {
        tb.put(2, c, 0);
        // The three-row form keeps each bound in the high half of its own row, so the high bound
        // moves from row 1 to row 2. For bounds -1 and 6 the scale rows are 0x00003C00, 0xBC000000
        // and 0x46000000.
        ts.put(1, c, word(m, 0));
        ts.put(2, c, word(M, 0));
      } else {
        ts.put(1, c, word(M, 0));
      }
    }
  }
  return 0;
}

GraphStatus genHardSwishParamsFP16(Int32Tensor& bias_t, Int32Tensor& scale_t, PlainFloat16Tensor const& bias) {
  const uint32_t n = channels(bias);
  if (!tables_fit(bias_t, 2, scale_t, 2, n)) return refuse("genHardSwishParamsFP16", kShort);
  const Table tb = table_of(bias_t), ts = table_of(scale_t);
  uint16_t const* b = halves(bias);
  for (uint32_t c = 0; c < n; ++c) {
    // The function takes no parameters, so the bias is all that varies by channel; the scale words
    // are the same in every column. Row 0 carries mode bits and row 1 has none, with the bias
    // repeated in both.
    tb.put(0, c, word(b[c], 0x0050));
    tb.put(1, c, word(b[c], 0));
    ts.put(0, c, word(0x3800, 0x3155));
    ts.put(1, c, word(0, 0x3C00));
  }
  return 0;
}

GraphStatus genBatchNormReluParamsFP16(Int32Tensor& bias_t, Int32Tensor& scale_t, PlainFloat16Tensor const& bias,
                                       PlainFloat16Tensor const& second, PlainFloat16Tensor const& third) {
  const uint32_t n = channels(bias);
  if (n != 0 && (!holds_depth(second, n) || !holds_depth(third, n)))
    return refuse("genBatchNormReluParamsFP16", "a per-channel input holds fewer values than the bias");
  if (!tables_fit(bias_t, 1, scale_t, 1, n)) return refuse("genBatchNormReluParamsFP16", kShort);
  const Table tb = table_of(bias_t), ts = table_of(scale_t);
  uint16_t const *b = halves(bias), *s = halves(second), *t = halves(third);
  for (uint32_t c = 0; c < n; ++c) {
    tb.put(0, c, word(b[c], 0));
    // The third input goes in the high half and the second in the low one, the reverse of their
    // parameter order: second 0x3C00 and third 0x4000 give 0x40003C00. Both are raw patterns,
    // without conversion or broadcast.
    ts.put(0, c, word(t[c], s[c]));
  }
  return 0;
}

GraphStatus genHardSigmoidParamsFP16(Int32Tensor& bias_t, Int32Tensor& scale_t, PlainFloat16Tensor const& bias,
                                     Tensor const& alpha, Tensor const& beta) {
  const uint32_t n = channels(bias);
  float a = 0.0f, be = 0.0f;
  if (!trisk::ops_int::scalar_value(alpha, &a) || !trisk::ops_int::scalar_value(beta, &be))
    return refuse("genHardSigmoidParamsFP16", "alpha or beta holds no element");
  if (!tables_fit(bias_t, 2, scale_t, 2, n)) return refuse("genHardSigmoidParamsFP16", kShort);
  const Table tb = table_of(bias_t), ts = table_of(scale_t);
  // Alpha and beta are scalars, so their word is built once for all channels, beta above alpha:
  // alpha 0.25 and beta 0.5 give 0x38003400.
  const uint32_t s0 = word(h16(be), h16(a));
  uint16_t const* b = halves(bias);
  for (uint32_t c = 0; c < n; ++c) {
    tb.put(0, c, word(b[c], 0));
    // The bias is applied in row 0 only; row 1 has a zero bias word, and its scale word keeps its
    // constant in the high half.
    tb.put(1, c, 0);
    ts.put(0, c, s0);
    ts.put(1, c, word(0x3C00, 0));
  }
  return 0;
}

// ---- polynomial tables ----

namespace {

// A function's two coefficient columns, rounded once to single precision.
struct Poly {
  // rows must not exceed 6, the size of both columns, of kRowMode and of the word buffer in
  // poly_table. Entries a five-row function leaves out are zero and are not read.
  uint32_t rows;
  double a[6], b[6];
};
// Tanh is the one function with six rows, so its output table needs a row more than the others.
constexpr Poly kTanh = {6,
                        {0.011023052, 0.36914322, 1.1057557, 0.0, 1.0, -1.0},
                        {0.0089717578, 0.0, 1.0836381, 0.96342372, 0.0, 0.0}};
constexpr Poly kGelu = {5,
                        {-0.0079827395, 0.10689884, 0.45310730, 0.50000038, 0.0},
                        {0.0039346869, 0.71464715, 0.54956689, 0.38743296, 1.0}};
constexpr Poly kSigmoid = {5,
                           {0.00068977851, 0.046268549, 0.27669725, 0.49999987, 1.0},
                           {0.00028309370, 0.0, 0.24942455, 0.23845704, 0.0}};
// Differs from kSigmoid in the last row only, where the 1.0 moves from the a column to the b
// column. A change to the shared coefficients belongs in both.
constexpr Poly kSwish = {5,
                         {0.00068977851, 0.046268549, 0.27669725, 0.49999987, 0.0},
                         {0.00028309370, 0.0, 0.24942455, 0.23845704, 1.0}};
// These bits lie at 8 and above, clear of the two coefficient nibbles in bits 0 to 7, so the three
// parts can be combined with OR.
constexpr uint32_t kRowMode[6] = {0x0300, 0x0700, 0x0700, 0, 0, 0};

// Bits 12..9 of the single-precision pattern (0 for zero).
uint32_t nibble(double x) {
  // A half keeps bits 22 to 13 of a float's mantissa, so these are the next four, cut off rather
  // than rounded; sign and exponent are not included. For 1.1057557 the pattern is 0x3F8D8967 and
  // the nibble is 4.
  const float f = static_cast<float>(x);
  return f == 0.0f ? 0u : (std::bit_cast<uint32_t>(f) >> 9) & 0xFu;
}

GraphStatus poly_table(char const* op, Poly const& p, Int32Tensor& out, PlainFloat16Tensor const& bias) {
  // The output's depth sets the channel count here, unlike the generators above, so the bias must
  // hold at least that many values and may hold more.
  const uint32_t D = dims_of(out)[3];
  if (!table_fits(out, p.rows, D)) return refuse(op, kShort);
  if (D != 0 && (!storage_covers_dims(bias) || trisk::ops_int::count_of(dims_of(bias)) < D))
    return refuse(op, "the bias holds fewer values than the table's channels");
  const Table t = table_of(out);
  uint16_t const* b = halves(bias);
  uint32_t lo[6];
  // The low halves do not depend on the channel, so they are computed once per row. For row 2 of
  // tanh the nibbles are 4 and 0xA, which gives 0x0700 | 0x04 | 0xA0 = 0x07A4.
  for (uint32_t r = 0; r < p.rows; ++r) lo[r] = kRowMode[r] | nibble(p.a[r]) | nibble(p.b[r]) << 4;
  for (uint32_t c = 0; c < D; ++c)
    for (uint32_t r = 0; r < p.rows; ++r) t.put(r, c, word(b[c], lo[r]));
  return 0;
}

}  // namespace

// The four wrappers only select a coefficient set and the name used in error lines. A table with
// too few rows for the function is refused by poly_table.
GraphStatus genTanhBiasFP16(Int32Tensor& out, PlainFloat16Tensor const& bias) {
  return poly_table("genTanhBiasFP16", kTanh, out, bias);
}
GraphStatus genGeluBiasFP16(Int32Tensor& out, PlainFloat16Tensor const& bias) {
  return poly_table("genGeluBiasFP16", kGelu, out, bias);
}
GraphStatus genSwishBiasFP16(Int32Tensor& out, PlainFloat16Tensor const& bias) {
  return poly_table("genSwishBiasFP16", kSwish, out, bias);
}
GraphStatus genSigmoidBiasFP16(Int32Tensor& out, PlainFloat16Tensor const& bias) {
  return poly_table("genSigmoidBiasFP16", kSigmoid, out, bias);
}

namespace {
using FE = PlainFloat16Tensor;
using FB = PlainBFloat16Tensor;
using FET = PlainFloat16Tensor_TCM;
using FBT = PlainBFloat16Tensor_TCM;
// All six scale variants share the name kNws; the Sarn ones add kNwsSarn as a second name to tell
// them from the generic form.
constexpr trisk::fixed_string kNws = "q::genNopWithScaleParamsFP16";
constexpr trisk::fixed_string kNwsSarn = "genNopWithScaleParamsFP16_sarn";
}  // namespace

// The two min-max forms are registered under different names, so the graph's choice of name, not
// the tensor types, picks the Flag. The Sarn entries cover both formats in plain and TCM tensors,
// with bias and scale of the same type in each.
ZP_REGISTER_OPS(trisk::op<"q::genPreluParamsFP16", &genPreluParamsFP16>,
                trisk::op_twin<"q::genReluMinMaxParamsFP16", &genReluMinMaxParamsFP16<0>>,
                trisk::op_as<"q::genReluMinMaxParamsFP16^010", "genReluMinMaxParamsFP16^010",
                             &genReluMinMaxParamsFP16<1>>,
                trisk::op<"q::genHardSwishParamsFP16", &genHardSwishParamsFP16>,
                trisk::op<"q::genReluParamsFP16", &genReluParamsFP16>,
                trisk::op<"q::genNopParamsFP16", &genNopParamsFP16<FE>>,
                trisk::op<"q::genNopParamsFP16", &genNopParamsFP16<FB>>,
                trisk::op<kNws, &genNopWithScaleParamsFP16<FE>>, trisk::op<kNws, &genNopWithScaleParamsFP16<FB>>,
                trisk::op_as<kNws, kNwsSarn, &genNopWithScaleParamsFP16Sarn<FE>>,
                trisk::op_as<kNws, kNwsSarn, &genNopWithScaleParamsFP16Sarn<FB>>,
                trisk::op_as<kNws, kNwsSarn, &genNopWithScaleParamsFP16Sarn<FET>>,
                trisk::op_as<kNws, kNwsSarn, &genNopWithScaleParamsFP16Sarn<FBT>>,
                trisk::op<"q::genBatchNormReluParamsFP16", &genBatchNormReluParamsFP16>,
                trisk::op<"q::genHardSigmoidParamsFP16", &genHardSigmoidParamsFP16>,
                trisk::op<"q::genTanhBiasFP16", &genTanhBiasFP16>, trisk::op<"q::genGeluBiasFP16", &genGeluBiasFP16>,
                trisk::op<"q::genSwishBiasFP16", &genSwishBiasFP16>,
                trisk::op<"q::genSigmoidBiasFP16", &genSigmoidBiasFP16>);

// The template bodies live in this .cpp, so these lines emit the versions that code seeing only
// declarations can link to.
template GraphStatus genNopParamsFP16<FE>(Int32Tensor&, Int32Tensor&, FE const&);
template GraphStatus genNopParamsFP16<FB>(Int32Tensor&, Int32Tensor&, FB const&);
template GraphStatus genNopWithScaleParamsFP16<FE>(Int32Tensor&, Int32Tensor&, FE const&, Tensor const&);
template GraphStatus genNopWithScaleParamsFP16<FB>(Int32Tensor&, Int32Tensor&, FB const&, Tensor const&);
template GraphStatus genNopWithScaleParamsFP16Sarn<FE>(Int32Tensor&, Int32Tensor&, FE const&, FE const&);
template GraphStatus genNopWithScaleParamsFP16Sarn<FB>(Int32Tensor&, Int32Tensor&, FB const&, FB const&);
template GraphStatus genReluMinMaxParamsFP16<0>(Int32Tensor&, Int32Tensor&, Tensor const&, Tensor const&, FE const&);
template GraphStatus genReluMinMaxParamsFP16<1>(Int32Tensor&, Int32Tensor&, Tensor const&, Tensor const&, FE const&);
