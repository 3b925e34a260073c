// Signed weight conversion against an independent model written from the
// layout offsets, the three tap orders, the 9x9 fold and both value rules:
// direct calls over a grid of filters, depths, offsets and multipliers (with
// canaries behind every output), the slices of the divided path, the
// refusals, and every signature through the exported interface.
#include "ops/conv/conv_opt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/tensor_registry.h"
#include "kernels/include/tolm_params.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_tensors.h"
#include "tests/support/log_capture.h"

namespace conv_opt_weights_test {
namespace {

using ops_int_test::kCanary;

// Selects the output layout, and with it the tap order: slot_of gives only plain and packed a
// stride or chunk order. Plain, shuffled and deep pad the depth to 32, packed only to 4, and deep
// also pads the outputs to 64.
enum class K { plain, packed, shuffled, deep };

// Rounds n up to a multiple of m: up(40, 32) is 64, while up(0, 32) stays 0, which is why the Dout
// 0 test passes its own sizes.
uint32_t up(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }

// Byte offset of element (h, w, d, o) in each layout. H, W, D and O must be the padded output
// sizes, since the block counts come from exact divisions such as D / 32.
uint32_t model_offset(K k, uint32_t H, uint32_t W, uint32_t D, uint32_t O, uint32_t h, uint32_t w, uint32_t d,
                      uint32_t o) {
  // Offset within a 1024-byte block of 32 depths by 32 outputs: 8 depth groups of 128 bytes, each
  // holding 4 consecutive depth bytes per output. Depth 5 of output 33 lands at 1 * 128 + 1 * 4 +
  // 1 = 133.
  const uint32_t in_group = ((d % 32) / 4) * 128 + (o % 32) * 4 + d % 4;
  switch (k) {
    case K::plain:
      return ((((o / 32) * (D / 32) + d / 32) * H + h) * W + w) * 1024 + in_group;
    // Here the depth counts in groups of 4 straight through, so a depth of 36 takes 9 groups
    // instead of two full blocks of 8.
    case K::packed:
      return ((((o / 32) * H + h) * W + w) * (D / 4) + d / 4) * 128 + (o % 32) * 4 + d % 4;
    // The depth block is the outermost index, so a range of depth blocks is one contiguous run of
    // bytes; the sliced test below relies on this.
    case K::shuffled:
      return ((((d / 32) * (O / 32) + o / 32) * H + h) * W + w) * 1024 + in_group;
    // Two neighbouring blocks of 32 outputs share each 2048-byte unit, so O must be a multiple of
    // 64.
    case K::deep:
      return ((((o / 64) * H + h) * W + w) * (D / 32) + d / 32) * 2048 + ((o / 32) % 2) * 1024 + in_group;
  }
  return 0;
}

// Inputs of one conversion, shared by the model and the direct call so that both see the same
// values. Sources are kept as 16 bits for both widths, and Direct narrows them for an 8-bit input.
struct Case {
  K k;
  bool wide;
  uint32_t H, W, Din, Dout;
  int32_t zp;
  bool stride2;
  float flag;
  std::vector<int32_t> m;      // Dout rounded up to 32 values
  std::vector<uint16_t> src;   // H W Din Dout values
};

// Expected output: the padded sizes, and the bytes already placed in layout order with padding
// left at zero.
struct Model {
  uint32_t H, W, D, O;
  std::vector<uint8_t> bytes;
};

// The slot of source tap (sh, sw) in the order of the rule.
uint32_t slot_of(Case const& c, uint32_t sh, uint32_t sw) {
  const uint32_t H = c.H, W = c.W;
  // The shuffled and deep layouts ignore both the stride and the chunk flag and fall through to
  // the plain reversed order.
  const bool plain_or_packed = c.k == K::plain || c.k == K::packed;
  if (plain_or_packed && c.stride2) {
    // Counts of even and odd rows and columns; for an odd size the even phase has one more, so 3
    // gives 2 and 1.
    const uint32_t he = (H + 1) / 2, ho = H / 2, we = (W + 1) / 2, wo = W / 2;
    // Stride 2 groups the taps by parity in the order even-even, even-odd, odd-even, odd-odd, and
    // these are the first slots of each group. For 3x3 they are 0, 4, 6 and 8.
    const uint32_t starts[4] = {0, he * we, he * W, he * W + ho * we};
    const uint32_t n = sw % 2 == 0 ? we : wo;
    // Columns run right to left inside a phase. Tap (1, 2) of a 3x3 is odd-even, so it gets 6 + 0
    // * 2 + (2 - 1 - 1) = 6.
    return starts[2 * (sh % 2) + sw % 2] + (sh / 2) * n + (n - 1 - sw / 2);
  }
  bool chunked = plain_or_packed && c.flag != 0.0f && W > 4;
  // The 16-bit packed case looks at the flag as an integer, so 0.5 counts as 0 here although it is
  // non-zero for the other paths.
  if (c.wide && c.k == K::packed && static_cast<int32_t>(c.flag) == 0) chunked = false;
  if (chunked) {
    // Chunks of 4 columns are counted from the right edge, and the leftmost one may be narrower.
    // With W 7, column 2 falls in chunk 1, whose width ck is 3.
    const uint32_t k = (W - 1 - sw) / 4, ck = W - 4 * k < 4 ? W - 4 * k : 4;
    // All rows of a chunk come before the next chunk. For 3x7, tap (2, 0) gives 3 * 4 * 1 + 2 * 3
    // + (6 - 4 - 0) = 20.
    return H * 4 * k + sh * ck + (W - 1 - 4 * k - sw);
  }
  return sh * W + (W - 1 - sw);
}

// Offset-corrected source times a multiplier with 16 fraction bits, rounded by adding half before
// the shift. 255 with offset 128 and multiplier 32768 is 63.5 and gives 64. The 64-bit product is
// needed because a 16-bit source times 1 << 24 overflows 32 bits.
int64_t product(Case const& c, uint32_t i, uint32_t o) {
  return ((int64_t{c.src[i]} - c.zp) * c.m[o] + 32768) >> 16;
}

// Builds the expected bytes from the source side: each source tap finds its slot, and each value
// its channel and layout offset. The 9x9 fold has its own branch because it changes the output
// height, width and depth.
Model model(Case const& c) {
  Model r{};
  // The fold needs the flag to be exactly 1, not merely non-zero; with flag 2 the same filter
  // stays 9x9 and takes the phased order.
  if (!c.wide && (c.k == K::plain || c.k == K::packed) && c.stride2 && c.H == 9 && c.W == 9 && c.flag == 1.0f) {
    const uint32_t dp = up(c.Din, 32);
    // The four parity phases become four sets of depth channels, so the depth is four times the
    // padded input depth and the 81 taps fit in 5x5 positions.
    r = {5, 5, 4 * dp, up(c.Dout, 32), {}};
    // The odd phases have only 4 rows or columns against 5 for the even ones, so some position and
    // channel pairs get no tap and must stay zero.
    r.bytes.assign(size_t{r.H} * r.W * r.D * r.O, 0);
    for (uint32_t sh = 0; sh < 9; ++sh)
      for (uint32_t sw = 0; sw < 9; ++sw) {
        // Position within the 5x5: half-columns 4 down to 1 fill slots 0 to 19, four per half-row,
        // and half-column 0 goes to slots 20 to 24. Tap (2, 3) has R 1 and S 1 and takes slot 7.
        const uint32_t R = sh / 2, S = sw / 2, slot = S >= 1 ? 4 * R + 4 - S : 20 + R;
        for (uint32_t d = 0; d < c.Din; ++d)
          for (uint32_t o = 0; o < c.Dout; ++o) {
            // Each block of 32 source channels expands to 128, one run of 32 per phase. Channel 2
            // of tap (1, 1) becomes 32 * 3 + 2 = 98.
            const uint32_t ch = 128 * (d / 32) + 32 * (2 * (sh % 2) + sw % 2) + d % 32;
            int64_t s = product(c, ((sh * 9 + sw) * c.Din + d) * c.Dout + o, o);
            s = s < -128 ? -128 : s > 127 ? 127 : s;
            r.bytes[model_offset(c.k, 5, 5, r.D, r.O, slot / 5, slot % 5, ch, o)] = static_cast<uint8_t>(s);
          }
      }
    return r;
  }
  // A 16-bit weight is split over two output channels, a low and a high byte plane, so Dout 40
  // needs 80 planes and pads to 96.
  const uint32_t planes = c.wide ? 2 * c.Dout : c.Dout;
  r = {c.H, c.W, c.k == K::packed ? up(c.Din, 4) : up(c.Din, 32), c.k == K::deep ? up(planes, 64) : up(planes, 32), {}};
  r.bytes.assign(size_t{r.H} * r.W * r.D * r.O, 0);
  for (uint32_t sh = 0; sh < c.H; ++sh)
    for (uint32_t sw = 0; sw < c.W; ++sw) {
      // The slot is a linear position in the unchanged H by W filter, turned back into a row and a
      // column for the layout.
      const uint32_t p = slot_of(c, sh, sw), h = p / c.W, w = p % c.W;
      for (uint32_t d = 0; d < c.Din; ++d)
        for (uint32_t o = 0; o < c.Dout; ++o) {
          int64_t v = product(c, ((sh * c.W + sw) * c.Din + d) * c.Dout + o, o);
          if (!c.wide) {
            v = v < -128 ? -128 : v > 127 ? 127 : v;
            r.bytes[model_offset(c.k, r.H, r.W, r.D, r.O, h, w, d, o)] = static_cast<uint8_t>(v);
          } else {
            // 32639 is 0x7F7F, the largest value that two signed bytes can hold; 32640 has bit 7
            // set and would carry the high byte past 127.
            if (v > 32639) v = 32639;
            // The low plane is read as a signed byte, so a set bit 7 makes it count 256 too little
            // and the high plane takes a carry. 255 becomes 0x1FF: low -1, high 1, and 256 - 1 is
            // 255 again.
            int64_t a = v + ((v & 0x80) ? 256 : 0);
            // The lower clamp has to follow the carry: -32769 carries to -32513 and is still held
            // exactly as high -128 and low -1, which an earlier clamp would lose.
            if (a < -32768) a = -32768;
            // The low byte goes to the even output channel 2 * o and the high byte to the odd one
            // beside it.
            r.bytes[model_offset(c.k, r.H, r.W, r.D, r.O, h, w, d, 2 * o)] = static_cast<uint8_t>(a & 0xFF);
            r.bytes[model_offset(c.k, r.H, r.W, r.D, r.O, h, w, d, 2 * o + 1)] = static_cast<uint8_t>((a >> 8) & 0xFF);
          }
        }
    }
  return r;
}

// Kinds 0 to 2 give fixed factors of 1, 0.5 and 256, the last driving most products into the
// clamps; kind 3 draws factors up to 2. The 32 values beyond the padded count leave something to
// copy even for Dout 0.
std::vector<int32_t> multipliers(uint32_t dout, int kind, std::mt19937& rng) {
  std::vector<int32_t> m(up(dout, 32) + 32);
  for (auto& x : m) {
    switch (kind) {
      case 0: x = 65536; break;
      case 1: x = 32768; break;
      case 2: x = 1 << 24; break;
      default: x = static_cast<int32_t>(rng() % (1u << 17)) + 1; break;
    }
  }
  return m;
}

// The same seed gives the same case. Multipliers are drawn first from the shared generator, so
// kind 3 also shifts the source values, while kinds 0 to 2 draw nothing.
Case make_case(K k, bool wide, uint32_t H, uint32_t W, uint32_t din, uint32_t dout, int32_t zp, bool s2, float flag,
               int mult_kind, uint32_t seed) {
  std::mt19937 rng(seed);
  Case c{k, wide, H, W, din, dout, zp, s2, flag, multipliers(dout, mult_kind, rng), {}};
  c.src.resize(size_t{H} * W * din * dout);
  for (auto& v : c.src) v = static_cast<uint16_t>(wide ? rng() & 0xFFFF : rng() & 0xFF);
  return c;
}

// One direct call; the output storage is exactly the model's extent, canaries behind it.
template <class Out, class In>
struct Direct {
  // Holds the tensors that the pointers below refer to, so those pointers are only good while this
  // object lives.
  ops_int_test::Tensors ts;
  Out* out = nullptr;
  In* in = nullptr;
  QuantUint8Tensor* stride = nullptr;
  PlainFloatTensor* chunk = nullptr;
  QuantInt32Tensor* mult = nullptr;

  Direct(Case const& c, Model const& mo, std::vector<uint32_t> out_dims = {}, uint32_t n_mult = 0) {
    // Tests of refusals pass their own sizes to make the output smaller than the model's;
    // otherwise the sizes match it exactly.
    if (out_dims.empty()) out_dims = {mo.H, mo.W, mo.D, mo.O};
    out = &ts.make<Out>(out_dims);
    in = &ts.make<In>({c.H, c.W, c.Din, c.Dout}, c.zp);
    // Right for 16-bit inputs. For 8-bit ones it copies raw halves of the values, which the
    // narrowing loop below then overwrites in full. The guard covers Dout 0, where there is no
    // source.
    if (!c.src.empty()) std::memcpy(in->raw_data(), c.src.data(), c.src.size() * sizeof(typename In::element_type));
    if constexpr (sizeof(typename In::element_type) == 1) {
      auto* p = static_cast<uint8_t*>(in->raw_data());
      for (size_t i = 0; i < c.src.size(); ++i) p[i] = static_cast<uint8_t>(c.src[i]);
    }
    const uint32_t s = c.stride2 ? 2 : 1;
    // The stride is carried by the tensor's shape, 1 x s x s x 1, and its contents are never set.
    stride = &ts.make<QuantUint8Tensor>({1, s, s, 1});
    chunk = &ts.make<PlainFloatTensor>({1, 1, 1, 1});
    *static_cast<float*>(chunk->raw_data()) = c.flag;
    mult = &ts.make<QuantInt32Tensor>({1, 1, 1, n_mult ? n_mult : up(c.Dout, 32)});
    // Copies as many values as the tensor holds, so a test's n_mult must not exceed the size of
    // c.m.
    std::memcpy(mult->raw_data(), c.m.data(), mult->total_storage_bytes());
  }
  // The slice word holds the slice index in the high 16 bits and the slice count in the low ones;
  // the default 1 is slice 0 of 1.
  GraphStatus run(uint32_t oss = 1) {
    return weights_rearrange_convert2signed(*out, *in, *stride, *mult, *chunk, trisk::OsS(oss));
  }
  uint8_t const* bytes() { return static_cast<uint8_t const*>(out->raw_data()); }
  // True while the whole output and the 256 bytes behind it still hold the canary, so it only says
  // something before the first run that writes.
  bool untouched() {
    for (unsigned i = 0; i < out->total_storage_bytes() + 256; ++i)
      if (bytes()[i] != kCanary) return false;
    return true;
  }
};

// Runs the conversion in one slice and compares every byte, padding included. A failed ASSERT
// leaves only this function, and the calling test goes on with its next case.
template <class Out, class In>
void expect_conversion(Case const& c, char const* what) {
  SCOPED_TRACE(::testing::Message() << what << " " << c.H << "x" << c.W << " Din " << c.Din << " Dout " << c.Dout
                                    << " zp " << c.zp << " s2 " << c.stride2 << " flag " << c.flag << " m0 "
                                    << c.m[0]);
  const Model mo = model(c);
  Direct<Out, In> d(c, mo);
  ASSERT_EQ(d.run(), 0);
  // Checked before the comparison, because the loop and the canary check both index the output by
  // the model's size.
  ASSERT_EQ(d.out->total_storage_bytes(), mo.bytes.size());
  size_t bad = 0, first = 0;
  // The count rises only on a mismatch, and the first one fixes the index that is printed.
  for (size_t i = 0; i < mo.bytes.size(); ++i)
    if (d.bytes()[i] != mo.bytes[i] && bad++ == 0) first = i;
  EXPECT_EQ(bad, 0u) << "first at byte " << first << ": " << int(d.bytes()[first]) << " vs " << int(mo.bytes[first]);
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(d.bytes()[mo.bytes.size() + i], kCanary) << "canary " << i;
}

struct Filter {
  uint32_t H, W;
};
// Widths of 5, 7 and 9 reach the chunked order, 9x9 with stride 2 also the fold, and the even and
// odd sizes give equal and unequal phases.
const Filter kFilters[] = {{1, 1}, {2, 2}, {3, 3}, {1, 7}, {5, 5}, {7, 7}, {3, 5}, {9, 9}};
// 3 needs padding in every layout, 36 only where the depth pads to 32, and 64 in none.
const uint32_t kDin[] = {3, 36, 64};
const uint32_t kDout[] = {32, 40, 96};
const int32_t kZp[] = {0, 128, 255};

// Over the filters, strides and chunk flags, depths, offsets and multipliers
// rotating with the case number (large filters take small depths).
template <class Out, class In>
void grid(K k, bool wide, char const* what) {
  uint32_t n = 0;
  for (Filter const& f : kFilters)
    for (bool s2 : {false, true})
      for (float flag : {0.0f, 1.0f, 2.0f}) {
        // Only 7x7 and 9x9 count as large; 5x5 is exactly 25 taps and keeps the full depths.
        const bool big = f.H * f.W > 25;
        // The flag loop is innermost and has three values, so n % 3 follows the flag: for small
        // filters flag 0 pairs with 36 and 32, flag 1 with 64 and 40, flag 2 with 3 and 96.
        // Changing the list of flags changes these pairings.
        uint32_t din = kDin[(n + (big ? 0 : 1)) % 3], dout = kDout[n % 3];
        if (big) din = din > 36 ? 36 : din;
        if (big && dout > 40) dout = 40;
        if (k == K::deep) dout = dout == 40 ? 64 : dout;
        // Spreads the offsets over the 16-bit range: 128 becomes 16512 and 255 becomes 32895.
        const uint32_t zp = wide ? kZp[n % 3] * 129 : kZp[n % 3];
        expect_conversion<Out, In>(make_case(k, wide, f.H, f.W, din, dout, zp, s2, flag, n % 4, 100 + n), what);
        ++n;
      }
}

TEST(ConvertToSigned, PlainLayoutOverTheGrid) {
  grid<SWeightsTensor, QuantUint8Tensor>(K::plain, false, "xwb fB");
  grid<SWeightsTensor, QuantUint16Tensor>(K::plain, true, "xwb fH");
}
TEST(ConvertToSigned, PackedLayoutOverTheGrid) {
  grid<PkSWeightsTensor, QuantUint8Tensor>(K::packed, false, "xpb fB");
  grid<PkSWeightsTensor_TCM, QuantUint16Tensor_TCM>(K::packed, true, "Xpb FH");
}
TEST(ConvertToSigned, ShuffledAndDeepLayoutsOverTheGrid) {
  grid<ShflSWeightsTensor, QuantUint8Tensor>(K::shuffled, false, "xsb fB");
  grid<ShflSWeightsTensor, QuantUint16Tensor>(K::shuffled, true, "xsb fH");
  grid<DpSWeightsTensor, QuantUint8Tensor>(K::deep, false, "xdb fB");
}

// The 1x1 fast paths against the same model, multipliers of every kind.
TEST(ConvertToSigned, OneByOneFastPaths) {
  // With a single tap every order gives slot 0, so these cases test the value rules and the
  // channel layout alone.
  for (int mk = 0; mk < 4; ++mk)
    for (int32_t zp : kZp) {
      expect_conversion<SWeightsTensor, QuantUint8Tensor>(make_case(K::plain, false, 1, 1, 64, 96, zp, false, 0, mk, 1),
                                                         "xwb fast");
      expect_conversion<PkSWeightsTensor, QuantUint8Tensor>(make_case(K::packed, false, 1, 1, 36, 64, zp, false, 0, mk, 2),
                                                           "xpb fast");
      expect_conversion<ShflSWeightsTensor, QuantUint8Tensor>(
          make_case(K::shuffled, false, 1, 1, 96, 64, zp, false, 0, mk, 3), "xsb fast");
      expect_conversion<PkSWeightsTensor, QuantUint16Tensor>(
          make_case(K::packed, true, 1, 1, 36, 64, zp * 128, false, 1, mk, 4), "xpb 16 fast");
      expect_conversion<ShflSWeightsTensor, QuantUint16Tensor>(
          make_case(K::shuffled, true, 1, 1, 64, 32, zp * 128, false, 0, mk, 5), "xsb 16 fast");
    }
}

// 16-bit 1x1 weights whose values stay inside the two-plane range: the
// vector kernel's bytes (with and without the multiplier table) against the model.
TEST(ConvertToSigned, OneByOneSixteenBitWithinThePlaneRange) {
  for (int mk : {0, 1}) {
    for (int32_t zp : {20000, 40000}) {
      for (K k : {K::packed, K::shuffled}) {
        Case c = make_case(k, true, 1, 1, k == K::packed ? 36 : 64, 64, zp, false, 1, mk, 17);
        std::mt19937 rng(static_cast<uint32_t>(zp + mk));
        // Sources lie within 20000 of the offset, so 0 to 40000 or 20000 to 60000. With factors of
        // 1 and 0.5 no product reaches a clamp.
        for (auto& v : c.src) v = static_cast<uint16_t>(zp - 20000 + rng() % 40001);
        if (k == K::packed) {
          expect_conversion<PkSWeightsTensor, QuantUint16Tensor>(c, "xpb 16 kernel range");
        } else {
          expect_conversion<ShflSWeightsTensor, QuantUint16Tensor_TCM>(c, "xsb 16 kernel range");
        }
      }
    }
  }
}

TEST(ConvertToSigned, TheCasesOfTheConversionRules) {
  // Din 36, Dout 64, 1x1: packed takes 9 groups per output block, plain pads the depth to 64.
  Case c = make_case(K::packed, false, 1, 1, 36, 64, 7, false, 0, 0, 9);
  // Two output blocks of 9 groups, 128 bytes each.
  EXPECT_EQ(model(c).bytes.size(), 2u * 1152);
  expect_conversion<PkSWeightsTensor, QuantUint8Tensor>(c, "Din 36 packed");
  c.k = K::plain;
  const Model plain = model(c);
  EXPECT_EQ(plain.bytes.size(), 2u * 2048);
  for (size_t i = 1024 + 128; i < 2048; ++i) ASSERT_EQ(plain.bytes[i], 0) << i;  // last 7 groups of block 2
  expect_conversion<SWeightsTensor, QuantUint8Tensor>(c, "Din 36 plain");

  // Slots of a 3x3 stride 1 flag 0, a 7-wide flag 1, and a 3x3 stride 2.
  Case t = make_case(K::plain, false, 3, 3, 32, 32, 0, false, 0, 0, 1);
  EXPECT_EQ(slot_of(t, 1, 2), 3u);
  EXPECT_EQ(slot_of(t, 1, 0), 5u);
  // Only the geometry changes from here on; the source values no longer fit it, so this case may
  // be used for slot_of but not for model.
  t.W = 7;
  t.flag = 1;
  EXPECT_EQ(slot_of(t, 0, 6), 0u);
  EXPECT_EQ(slot_of(t, 2, 3), 11u);
  EXPECT_EQ(slot_of(t, 0, 2), 12u);
  EXPECT_EQ(slot_of(t, 2, 0), 20u);
  t.W = 3;
  t.stride2 = true;
  // Rows and columns are source taps and the entries are slots. The four corners are the even-even
  // phase in slots 0 to 3, and the centre comes last.
  const uint32_t want[3][3] = {{1, 4, 0}, {7, 8, 6}, {3, 5, 2}};
  for (uint32_t h = 0; h < 3; ++h)
    for (uint32_t w = 0; w < 3; ++w) EXPECT_EQ(slot_of(t, h, w), want[h][w]) << h << "," << w;
  // The kernel's phased slots agree.
  for (uint32_t h = 0; h < 3; ++h)
    for (uint32_t w = 0; w < 3; ++w) {
      uint32_t r = 0, col = 0;
      // This helper returns a row and a column, which are joined into a linear slot to compare
      // with the table.
      weight_index(&r, &col, h, w, 3, 3);
      EXPECT_EQ(r * 3 + col, want[h][w]);
    }

  // 9x9 stride 2: flag 1 folds to 5x5 over 4 x 32 channels; flag 2 keeps 9x9 phased.
  Case n9 = make_case(K::plain, false, 9, 9, 3, 32, 128, true, 1, 3, 11);
  EXPECT_EQ(model(n9).H, 5u);
  EXPECT_EQ(model(n9).D, 128u);
  expect_conversion<SWeightsTensor, QuantUint8Tensor>(n9, "9x9 folded");
  n9.k = K::packed;
  expect_conversion<PkSWeightsTensor, QuantUint8Tensor>(n9, "9x9 folded packed");
  n9.flag = 2;
  EXPECT_EQ(model(n9).H, 9u);
  expect_conversion<PkSWeightsTensor, QuantUint8Tensor>(n9, "9x9 flag 2");

  // 8-bit values: zp 128, multiplier 1.0 and 0.5.
  Case v = make_case(K::packed, false, 1, 1, 4, 32, 128, false, 0, 0, 1);
  v.src.assign(v.src.size(), 0);
  // The source runs over outputs fastest, so index Dout is the next input channel of output 0, and
  // 255 - 128 gives 127.
  v.src[v.Dout] = 255;  // input channel 1 of output channel 0: byte 1
  EXPECT_EQ(static_cast<int8_t>(model(v).bytes[0]), -128);
  EXPECT_EQ(static_cast<int8_t>(model(v).bytes[1]), 127);
  v.m.assign(v.m.size(), 32768);
  EXPECT_EQ(static_cast<int8_t>(model(v).bytes[1]), 64);
  expect_conversion<PkSWeightsTensor, QuantUint8Tensor>(v, "values");

  // 16-bit planes: 255, -129, 32639, and a value above 32639 clamped on every path.
  for (bool s2 : {false, true}) {
    for (float flag : {0.0f, 1.0f}) {
      Case w = make_case(K::packed, true, 1, 1, 4, 32, 129, s2, flag, 0, 1);
      // Every source equals the offset and converts to 0, so only the four values set next leave
      // non-zero bytes.
      w.src.assign(w.src.size(), 129);
      w.src[0] = 255 + 129;
      // Gives -129, which is 0xFF7F: bit 7 is clear, so there is no carry, and the planes hold 127
      // and -1.
      w.src[1] = 0;
      w.src[2] = 32639 + 129;
      w.src[3] = 65535;
      const Model mo = model(w);
      EXPECT_EQ(mo.bytes[0], 0xFF);
      EXPECT_EQ(mo.bytes[4], 0x01);
      // Output channel 1 owns planes 2 and 3. A plane is 4 bytes apart from the next, so its low
      // byte is at 8 and its high byte at 12.
      EXPECT_EQ(mo.bytes[8 + 0], 0x7F);
      EXPECT_EQ(mo.bytes[8 + 4], 0xFF);
      EXPECT_EQ(mo.bytes[16], 0x7F);
      EXPECT_EQ(mo.bytes[16 + 4], 0x7F);
      EXPECT_EQ(mo.bytes[24], 0x7F);
      EXPECT_EQ(mo.bytes[24 + 4], 0x7F);
      expect_conversion<PkSWeightsTensor, QuantUint16Tensor>(w, "16-bit planes");
      w.k = K::shuffled;
      w.Din = 4;
      expect_conversion<ShflSWeightsTensor, QuantUint16Tensor>(w, "16-bit planes shuffled");
    }
  }
}

// A chunk flag of 0.5: non-zero, so 8-bit weights and 16-bit plain ones take
// the chunked order for a width above 4, while 16-bit packed weights test
// the flag truncated to an integer (0) and keep the reversed order.
TEST(ConvertToSigned, AFractionalChunkFlag) {
  // Width 7 splits into chunks of 4 and 3, while width 4 is not above 4 and keeps the reversed
  // order for any flag.
  for (uint32_t W : {7u, 4u}) {
    Case c = make_case(K::plain, false, 2, W, 32, 32, 5, false, 0.5f, 3, 21);
    EXPECT_EQ(slot_of(c, 0, W - 1), 0u);
    if (W == 7) {
      EXPECT_EQ(slot_of(c, 0, 2), 8u);  // the second chunk starts at slot H x 4
    }
    expect_conversion<SWeightsTensor, QuantUint8Tensor>(c, "xwb fB flag 0.5");
    c.k = K::packed;
    expect_conversion<PkSWeightsTensor, QuantUint8Tensor>(c, "xpb fB flag 0.5");
    Case w = make_case(K::plain, true, 2, W, 8, 32, 300, false, 0.5f, 1, 22);
    expect_conversion<SWeightsTensor, QuantUint16Tensor>(w, "xwb fH flag 0.5");
    w.k = K::packed;
    EXPECT_EQ(slot_of(w, 0, 2), W - 3);  // reversed: slot W - 1 - 2 of row 0
    expect_conversion<PkSWeightsTensor, QuantUint16Tensor>(w, "xpb fH flag 0.5");
  }
}

// The shuffled 1x1 path divides the input depth among 1-4 slices running at
// once; together they write what one slice writes.
TEST(ConvertToSigned, TheDividedPathOnConcurrentSlices) {
  // 96 is three depth blocks and divides unevenly, and 32 is a single block, so with more slices
  // some have nothing to convert.
  for (uint32_t din : {96u, 128u, 32u}) {
    const Case c = make_case(K::shuffled, false, 1, 1, din, 64, 3, false, 0, 3, din);
    const Model mo = model(c);
    for (uint32_t n = 1; n <= 4; ++n) {
      SCOPED_TRACE(::testing::Message() << "Din " << din << " slices " << n);
      Direct<ShflSWeightsTensor, QuantUint8Tensor> d(c, mo);
      std::vector<std::thread> th;
      // Starts at 1 so that a slice which never stored its status fails the check below.
      std::vector<GraphStatus> st(n, 1);
      // The slice number is captured by value because the loop changes it while earlier threads
      // run; each thread writes only its own status.
      for (uint32_t k = 0; k < n; ++k) th.emplace_back([&, k] { st[k] = d.run((k << 16) | n); });
      for (auto& t : th) t.join();
      for (auto s : st) EXPECT_EQ(s, 0);
      EXPECT_EQ(std::memcmp(d.bytes(), mo.bytes.data(), mo.bytes.size()), 0);
      for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(d.bytes()[mo.bytes.size() + i], kCanary);
    }
  }
  // Din 96 on 2 slices: slice 0 converts channels 0-31, slice 1 channels 32-95.
  const Case c = make_case(K::shuffled, false, 1, 1, 96, 32, 0, false, 0, 0, 5);
  const Model mo = model(c);
  Direct<ShflSWeightsTensor, QuantUint8Tensor> d(c, mo);
  ASSERT_EQ(d.run((0u << 16) | 2u), 0);
  // With Dout 32 one depth block is 1024 bytes, and the depth-first layout puts slice 0's share at
  // the front; the next byte belongs to slice 1.
  EXPECT_EQ(std::memcmp(d.bytes(), mo.bytes.data(), 1024), 0);
  EXPECT_EQ(d.bytes()[1024], kCanary);
  ASSERT_EQ(d.run((1u << 16) | 2u), 0);
  EXPECT_EQ(std::memcmp(d.bytes(), mo.bytes.data(), mo.bytes.size()), 0);
}

// Paths that do not divide their work run in slice 0 only.
TEST(ConvertToSigned, UndividedPathsWriteOnceInSliceZero) {
  const Case cases[] = {make_case(K::plain, false, 3, 3, 36, 40, 5, false, 1, 3, 1),
                        make_case(K::shuffled, false, 3, 3, 64, 32, 5, false, 0, 3, 2),
                        make_case(K::deep, false, 2, 2, 32, 64, 5, false, 0, 3, 3)};
  for (Case const& c : cases) {
    const Model mo = model(c);
    // Generic because each layout has its own Direct type. Slice 1 has to run first: once slice 0
    // has written, untouched could no longer show that slice 1 wrote nothing.
    auto check = [&](auto& d) {
      ASSERT_EQ(d.run((1u << 16) | 2u), 0);
      EXPECT_TRUE(d.untouched());
      ASSERT_EQ(d.run((0u << 16) | 2u), 0);
      EXPECT_EQ(std::memcmp(d.bytes(), mo.bytes.data(), mo.bytes.size()), 0);
    };
    if (c.k == K::plain) {
      Direct<SWeightsTensor, QuantUint8Tensor> d(c, mo);
      check(d);
    } else if (c.k == K::shuffled) {
      Direct<ShflSWeightsTensor, QuantUint8Tensor> d(c, mo);
      check(d);
    } else {
      Direct<DpSWeightsTensor, QuantUint8Tensor> d(c, mo);
      check(d);
    }
  }
}

TEST(ConvertToSigned, DoutZeroWritesNothing) {
  Case c = make_case(K::plain, false, 3, 3, 32, 0, 0, false, 0, 0, 1);
  // Built by hand because model would give an output of no channels, and the test needs real
  // storage to show that it stays untouched.
  Model mo{3, 3, 32, 32, {}};
  Direct<SWeightsTensor, QuantUint8Tensor> d(c, mo, {3, 3, 32, 32}, 1);
  EXPECT_EQ(d.run(), 0);
  EXPECT_TRUE(d.untouched());
}

// An output or multiplier tensor too small for the path: a line, 255, nothing written.
TEST(ConvertToSigned, TooSmallOutputsAndMultipliersAreRefused) {
  zp_test::LogCapture log(0);
  {
    const Case c = make_case(K::plain, false, 3, 3, 36, 40, 0, false, 0, 0, 1);
    // Dout 40 pads to 64 outputs, so 3 * 3 * 64 * 64 = 36864 bytes are needed and 32 outputs give
    // half of that.
    Direct<SWeightsTensor, QuantUint8Tensor> d(c, model(c), {3, 3, 64, 32});
    EXPECT_EQ(d.run(), 255);
    EXPECT_TRUE(d.untouched());
    EXPECT_TRUE(log.contains(":ERROR:weights output holds 18432 bytes, the conversion writes 36864\n"));
  }
  {
    const Case c = make_case(K::packed, false, 9, 9, 3, 32, 0, true, 1, 0, 1);
    // One depth channel short of the 4 * 32 that the folded form needs.
    Direct<PkSWeightsTensor, QuantUint8Tensor> d(c, model(c), {5, 5, 127, 32});
    EXPECT_EQ(d.run(), 255);
    EXPECT_TRUE(d.untouched());
  }
  {
    const Case c = make_case(K::shuffled, false, 1, 1, 64, 64, 0, false, 0, 0, 1);
    Direct<ShflSWeightsTensor, QuantUint8Tensor> d(c, model(c), {1, 1, 32, 64});
    // Slice 1 of 2 must refuse as well, so the output size is checked even when slice 0 does not
    // run.
    EXPECT_EQ(d.run((1u << 16) | 2u), 255);
    EXPECT_TRUE(d.untouched());
  }
  {
    const Case c = make_case(K::deep, false, 1, 1, 32, 64, 0, false, 0, 0, 1);
    // Empty sizes keep the output at its full extent, so the missing multiplier is the only reason
    // to refuse.
    Direct<DpSWeightsTensor, QuantUint8Tensor> d(c, model(c), {}, 63);
    EXPECT_EQ(d.run(), 255);
    EXPECT_TRUE(d.untouched());
    EXPECT_TRUE(log.contains(":ERROR:63 multipliers for 64 output channels\n"));
  }
  {
    // Dout 40 needs 64 multipliers.
    const Case c = make_case(K::packed, true, 2, 2, 8, 40, 0, true, 0, 0, 1);
    Direct<PkSWeightsTensor, QuantUint16Tensor> d(c, model(c), {}, 40);
    EXPECT_EQ(d.run(), 255);
    EXPECT_TRUE(d.untouched());
  }
}

// Element order of a model's bytes: what the store of the graph test reads.
std::vector<uint8_t> in_element_order(K k, Model const& mo) {
  // Undoes the layout by reading the bytes in h, w, d, o order, padded channels included, so the
  // runner's elements can be compared directly.
  std::vector<uint8_t> v;
  for (uint32_t h = 0; h < mo.H; ++h)
    for (uint32_t w = 0; w < mo.W; ++w)
      for (uint32_t d = 0; d < mo.D; ++d)
        for (uint32_t o = 0; o < mo.O; ++o) v.push_back(mo.bytes[model_offset(k, mo.H, mo.W, mo.D, mo.O, h, w, d, o)]);
  return v;
}

struct Sig {
  std::string name, out, in;
  K k;
};

TEST(ConvertToSignedGraphs, EverySignatureThroughTheInterface) {
  using ops_int_test::OpTensor;
  trisk::register_builtin_ops();
  const std::string base = "ConvLayer.opt.convert_weights_to_signed";
  const Sig sigs[] = {
      {base, "xwb", "fB", K::plain},
      {base, "xwb", "fH", K::plain},
      {base + ".packed", "xpb", "fB", K::packed},
      {base + ".packed", "xpb", "FB", K::packed},
      {base + ".packed", "xpb", "fH", K::packed},
      {base + ".packed", "xpb", "FH", K::packed},
      {base + ".packed", "Xpb", "FH", K::packed},
      {base + ".packed.tcm", "Xpb", "fB", K::packed},
      {base + ".packed.tcm", "Xpb", "fH", K::packed},
      {base + ".packed.tcm", "Xpb", "FB", K::packed},
      {base + ".packed.tcm", "Xpb", "FH", K::packed},
      {"ConvLayer.convert_weights_to_signed.packed", "xpb", "fB", K::packed},
      {base + ".shuffled", "xsb", "fB", K::shuffled},
      {base + ".shuffled", "xsb", "FB", K::shuffled},
      {base + ".shuffled", "Xsb", "FB", K::shuffled},
      {base + ".shuffled", "xsb", "fH", K::shuffled},
      {base + ".shuffled", "xsb", "FH", K::shuffled},
      {base + ".shuffled", "Xsb", "FH", K::shuffled},
      {base + ".shuffled_512b", "xdb", "fB", K::deep},
      {base + ".shuffled_512b", "xdb", "FB", K::deep},
  };
  ops_int_test::OpRunner runner;
  uint32_t n = 0;
  for (Sig const& s : sigs) {
    const std::string sig = s.name + "@" + s.out + "." + s.in + ".t.fs.t";
    SCOPED_TRACE(sig);
    const bool wide = s.in.back() == 'H';
    for (int variant = 0; variant < 2; ++variant, ++n) {
      // A 3x3 stride-2 filter, and a 1x1 (the fast paths where there are any).
      const bool one = variant == 1;
      const Case c = make_case(s.k, wide, one ? 1 : 3, one ? 1 : 3, one ? 64 : 36, s.k == K::deep ? 64 : 32,
                               wide ? 300 : 100, !one, 1.0f, 3, n);
      const Model mo = model(c);
      std::vector<uint8_t> src;
      for (uint16_t v : c.src) {
        // A 16-bit source goes in low byte first, an 8-bit one as a single byte.
        src.push_back(static_cast<uint8_t>(v));
        if (wide) src.push_back(static_cast<uint8_t>(v >> 8));
      }
      const float flag = c.flag;
      std::vector<uint8_t> flag_bytes(4);
      std::memcpy(flag_bytes.data(), &flag, 4);
      OpTensor in{s.in, {c.H, c.W, c.Din, c.Dout}, c.zp, 1.0f, src, true};
      OpTensor stride{"s4", {1, c.stride2 ? 2u : 1u, c.stride2 ? 2u : 1u, 1}, 0, 1.0f, {}, true};
      OpTensor mult{"fs", {1, 1, 1, up(c.Dout, 32)}, 0, 1.0f, ops_int_test::bytes_of(c.m), true};
      // Drops the 32 spare multipliers so that the element bytes match the declared size: Dout 32
      // keeps 128 of 256 bytes.
      mult.elements.resize(4 * up(c.Dout, 32));
      OpTensor chunk{"nf", {1, 1, 1, 1}, 0, 1.0f, flag_bytes, true};
      OpTensor out{s.out, {mo.H, mo.W, mo.D, mo.O}, 0, 1.0f, {}, false};
      auto r = runner.run(sig, {in, stride, mult, chunk}, out);
      ASSERT_EQ(r.load, 0);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.elements, in_element_order(s.k, mo));
    }
  }
}

}  // namespace
}  // namespace conv_opt_weights_test
