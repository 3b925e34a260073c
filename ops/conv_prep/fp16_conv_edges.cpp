// The scalar conversions at the edges of float16 convolutions. Arithmetic as
// in ops/common/fp16_arith.h: a chain of qf32 steps runs in single precision
// and is converted once; a qf16 step is rounded to float16 where it happens.
#include "ops/conv_prep/fp16_conv_edges.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/null_blocks.h"
#include "kernels/include/memory_movers.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/fp16_arith.h"
#include "ops/common/op_util.h"

namespace {

// Converts single-precision tensors to float16 and back, applying scalar scales and offsets on the
// way. The flat conversions walk storage linearly over the input's padded dims, while the two ops
// that write croutons place 32 channels at a time into interleaved column pairs. Each op reads any
// scalar operands and compares what its tensors hold with what it will touch, and returns kRefused
// with an error line before the first write if that fails. The fold op has a second stage that
// overwrites the margins after the conversion, so its two stages cannot be swapped. Explicit
// instantiations and registrations at the end bind the templates to tensor types.
constexpr char kLogFile[] = "fp16_conv_edges";
constexpr GraphStatus kRefused = 2;

namespace fp16 = trisk::ops_int::fp16;
using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

// The product of a flat tensor's padded dims.
template <class T>
uint64_t padded_count(T const& t) {
  // Padding counts as elements here, so loops using this number run through the storage in one
  // pass and convert the padding as well. The product says nothing about the storage itself;
  // callers compare it with held before touching memory.
  auto const* s = t.shape_ptr();
  uint64_t n = 1;
  for (unsigned i = 0; i < 4; ++i) n *= s->max_dims[i];
  return n;
}
// Elements a flat tensor's storage holds.
uint64_t held(Tensor const& t) { return trisk::has_null_block(t) ? 0 : t.total_storage_elements(); }

template <class T>
auto const* data_of(T const& t) {
  // The const_cast is needed only to call raw_data; the const returns with the result type, so an
  // input cannot be written through this pointer without another cast.
  return static_cast<typename T::element_type const*>(const_cast<T&>(t).raw_data());
}
template <class T>
auto* data_of(T& t) {
  return static_cast<typename T::element_type*>(t.raw_data());
}

// Element 0 of a scalar operand.
template <class T>
bool scalar_of(T const& t, typename T::element_type* v) {
  // On false *v keeps whatever the caller put there. Several callers pass uninitialised variables,
  // so they must return before using the value.
  if (held(t) == 0) return false;
  *v = data_of(t)[0];
  return true;
}

float half_value(uint16_t h) { return fp16::value(h); }
template <class E>
float wide(E e) {
  // The element's size picks the path: two bytes are taken as a half bit pattern and expanded,
  // anything wider is converted as a number. This lets one template take its addend as float16 or
  // float. A bfloat16 element also has two bytes and would be read as a half, so it must not be
  // passed here.
  if constexpr (sizeof(E) == 2)
    return half_value(reinterpret_cast<uint16_t const&>(e));
  else
    return static_cast<float>(e);
}

// The fill word: a Tensor's element 0 as a value truncated toward zero, an
// Int32 operand's element 0 as it is.
bool fill_word(Tensor const& t, int32_t* w) {
  if (!trisk::ops_int::holds_depth(t, 1)) return false;
  trisk::InterfaceRef ref{};
  void const* p = trisk::ops_int::element_at(t, 0, 0, 0, 0, &ref);
  const float f = ref.read_float(p);
  // Converting an out-of-range float to int is undefined in C++, so such values are settled first.
  // The negated comparison also catches NaN, which fails every ordering test: NaN gives 0, 3e9
  // gives INT32_MAX, and -2147483648 takes this path too and gives INT32_MIN, its exact value. In
  // range, -2.7 becomes -2.
  if (!(std::fabs(f) < 2147483648.0f)) {
    *w = std::isnan(f) ? 0 : (f < 0 ? INT32_MIN : INT32_MAX);
    return true;
  }
  *w = static_cast<int32_t>(f);
  return true;
}
// This overload keeps all 32 bits of the operand, whereas the Tensor overload goes through a
// float, which holds integers exactly only up to 2^24.
bool fill_word(Int32Tensor const& t, int32_t* w) {
  if (held(t) == 0) return false;
  *w = data_of(t)[0];
  return true;
}

// The output conversions: out[i] = f(x[i]) for the product of x's padded
// dims, refused when either side holds fewer elements.
template <class TO, class TX, class F>
GraphStatus convert_out(char const* op, TO& out, TX const& x, F f) {
  const uint64_t n = padded_count(x);
  // Mended: the body reads x for its count and writes as many into out; an
  // out or x holding fewer is refused before anything is written.
  if (held(x) < n || held(out) < n) {
    OPLOG_ERROR("%s: %u elements to convert, x holds %u, the output %u", op, unsigned(n), unsigned(held(x)),
                unsigned(held(out)));
    return kRefused;
  }
  float* po = data_of(out);
  auto const* px = reinterpret_cast<uint16_t const*>(data_of(x));
  // f is handed the raw half pattern rather than a number, so each op decides whether to widen
  // first or to do a step in float16.
  for (uint64_t i = 0; i < n; ++i) po[i] = f(px[i]);
  return 0;
}

}  // namespace

template <class TO, class TX, class TS, class TFill>
GraphStatus fp16_flat_input_scalar_fma(TO& out, TX const& x, TS const& scale, TS const& offset,
                                       TensorShape<4> const& pad_before, TensorShape<4> const& start,
                                       TensorShape<4> const& extent, TFill const& fill) {
  float s = 0, o = 0;
  int32_t word = 0;
  if (!scalar_of(scale, &s) || !scalar_of(offset, &o) || !fill_word(fill, &word)) {
    OPLOG_ERROR("ConvLayer.fp16.fold_offset_scale: a scalar operand holds no element");
    return kRefused;
  }
  const uint64_t n = padded_count(x);
  // Mended: out must hold the n elements written into it.
  if (held(x) < n || held(out) < n) {
    OPLOG_ERROR("ConvLayer.fp16.fold_offset_scale: %u elements to convert, x holds %u, the output %u", unsigned(n),
                unsigned(held(x)), unsigned(held(out)));
    return kRefused;
  }
  auto* po = reinterpret_cast<uint16_t*>(data_of(out));
  float const* px = data_of(x);
  // Element i of x lands at element i of out, so x must already have the output's padded layout.
  // The margins are converted like the rest and overwritten by the fills below.
  for (uint64_t i = 0; i < n; ++i) po[i] = fp16::narrow(px[i] * s + o);

  const dims4 d = dims_of(out);
  const int64_t Ho = d[1], Wo = d[2], Do = d[3];
  // Dims 1 and 2 of the three shapes are rows and columns: the padding before the data, where the
  // output window starts in the padded picture, and the size of the data. Dim 3 of the extent
  // gives the elements per column for the side fills.
  const int64_t ph = pad_before.dim(1), pw = pad_before.dim(2);
  const int64_t sh = start.dim(1), sw = start.dim(2);
  const int64_t eh = extent.dim(1), ew = extent.dim(2), ed = extent.dim(3);
  const int64_t row = Wo * Do;
  // Rows [top, rows_end) of the output hold data. With ph = 1, sh = 0, Ho = 10 and eh = 8, top is
  // 1 and rows_end is 1 + min(9, 8) - 0 = 9, so rows 0 and 9 are filled. A window starting past
  // the padding, sh = 2, has top 0 and begins at data row 1.
  const int64_t top = std::max<int64_t>(ph - sh, 0);
  const int64_t rows_end = top + std::min<int64_t>(sh + Ho - ph, eh) - std::max<int64_t>(sh - ph, 0);
  const int64_t left = std::max<int64_t>(pw - sw, 0);
  const int64_t cols_end = left + std::min<int64_t>(sw + Wo - pw, ew) - std::max<int64_t>(sw - pw, 0);
  // Mended: every fill is clamped to the output's rows and columns, so no
  // fill passes the output whatever P, S and E say.
  const int64_t top_c = std::min(top, Ho);
  const int64_t bottom_c = std::clamp<int64_t>(rows_end, 0, Ho);
  // The outer max keeps the band from getting a negative height when the window holds no data
  // rows; the side fills are then skipped.
  const int64_t band_begin = top_c, band_end = std::max(band_begin, std::min(rows_end, Ho));
  // Side margins are counted in elements, not columns. With Wo = 4, Do = ed = 2, pw = 1, sw = 0
  // and ew = 2, cols_end is 3, so a row of 8 elements gets 2 filled at its start and 2 from
  // element 6 on.
  const int64_t left_n = std::clamp<int64_t>(left * ed, 0, row);
  const int64_t right_at = std::clamp<int64_t>(cols_end * ed, 0, row);
  const int64_t right_n = std::clamp<int64_t>((Wo - cols_end) * ed, 0, row - right_at);
  // The low 16 bits of the fill word are stored as a bit pattern, not converted to float16: a fill
  // of 15360 is 0x3C00, which reads as 1.0, while a fill of 1 is the smallest subnormal half.
  const uint32_t value = static_cast<uint16_t>(word);
  // The check above counted x's elements, but the fills address out by its own dims, so the
  // storage is measured again with those. When this returns, the converted values stay in place
  // without fills and the status is 0.
  if (row <= 0 || held(out) < uint64_t(d[0]) * Ho * row) return 0;
  for (int64_t b = 0; b < d[0]; ++b) {
    uint16_t* base = po + b * Ho * row;
    // Rows above and below the data are contiguous, so each group goes out as a single run of
    // height 1. The side margins below need one short run per data row, stepped by the row length.
    if (top_c > 0) vmemset_2d_h(base, value, int32_t(row), int32_t(top_c * row), 1, 2);
    if (bottom_c < Ho) vmemset_2d_h(base + bottom_c * row, value, int32_t(row), int32_t((Ho - bottom_c) * row), 1, 2);
    const int64_t band = band_end - band_begin;
    if (band > 0 && left > 0 && left_n > 0)
      vmemset_2d_h(base + band_begin * row, value, int32_t(row), int32_t(left_n), int32_t(band), 2);
    if (band > 0 && cols_end < Wo && right_n > 0)
      vmemset_2d_h(base + band_begin * row + right_at, value, int32_t(row), int32_t(right_n), int32_t(band), 2);
  }
  return 0;
}

template <class TO, class TX, class TS>
GraphStatus fp16_flat_output_scalar_fma(TO& out, TX const& x, TS const& m, TS const& a) {
  typename TS::element_type mv, av;
  if (!scalar_of(m, &mv) || !scalar_of(a, &av)) {
    OPLOG_ERROR("fp16_flat_output_scalar_fma: a scalar operand holds no element");
    return kRefused;
  }
  // The scalars stay as bit patterns because the addition happens in float16; only the multiplier
  // is widened, inside the lambda. The addend comes first despite the parameter order: x = 2, m =
  // 3, a = 1 gives (2 + 1) * 3 = 9. Rounding the sum loses small addends, as 2048 + 0.5 becomes
  // 2048 where halves are 2 apart.
  const uint16_t mh = reinterpret_cast<uint16_t const&>(mv), ah = reinterpret_cast<uint16_t const&>(av);
  // x + a in qf16 (rounded to half there), then the exact product.
  return convert_out("fp16_flat_output_scalar_fma", out, x,
                     [&](uint16_t h) { return half_value(fp16::add(h, ah)) * half_value(mh); });
}

template <class TO, class TX, class TM, class TA>
GraphStatus fp16_flat_output_scalar_fam(TO& out, TX const& x, TM const& m, TA const& a) {
  typename TM::element_type mv;
  typename TA::element_type av;
  if (!scalar_of(m, &mv) || !scalar_of(a, &av)) {
    OPLOG_ERROR("fp16_flat_output_scalar_fam: a scalar operand holds no element");
    return kRefused;
  }
  // Here the product comes first and nothing is rounded to float16: x = 2, m = 3, a = 1 gives 7,
  // where fp16_flat_output_scalar_fma gives 9. The two cannot replace each other.
  const float mf = wide(mv), af = wide(av);
  return convert_out("fp16_flat_output_scalar_fam", out, x, [&](uint16_t h) { return half_value(h) * mf + af; });
}

template <class TO, class TX, class TM, class TA>
GraphStatus fp16_flat_output_scalar_fmam(TO& out, TX const& x, TM const& m, TA const& a, TA const& n) {
  typename TM::element_type mv;
  typename TA::element_type av, nv;
  if (!scalar_of(m, &mv) || !scalar_of(a, &av) || !scalar_of(n, &nv)) {
    OPLOG_ERROR("fp16_flat_output_scalar_fmam: a scalar operand holds no element");
    return kRefused;
  }
  // The second scale n applies to the sum, addend included: x = 2, m = 3, a = 1, n = 2 gives (6 +
  // 1) * 2 = 14. Both a and n share the type TA.
  const float mf = wide(mv), af = wide(av), nf = wide(nv);
  return convert_out("fp16_flat_output_scalar_fmam", out, x,
                     [&](uint16_t h) { return (half_value(h) * mf + af) * nf; });
}

template <class TO, class TX, class TM>
GraphStatus fp16_flat_output_scalar_fm(TO& out, TX const& x, TM const& m) {
  typename TM::element_type mv;
  if (!scalar_of(m, &mv)) {
    OPLOG_ERROR("fp16_flat_output_scalar_fm: a scalar operand holds no element");
    return kRefused;
  }
  // Two halves have 11 significant bits each, so their product fits the 24 of a float and no
  // rounding takes place.
  const float mf = wide(mv);
  return convert_out("fp16_flat_output_scalar_fm", out, x, [&](uint16_t h) { return half_value(h) * mf; });
}

template <class TO, class TX>
GraphStatus fp16_flat_1x1x1xd_input_scalar_fm(TO& out, TX const& x, PlainFloatTensor const& s) {
  float sv = 0;
  // Rounded up, so a partial last group still gets a block: D = 40 needs two. No blocks are needed
  // for D = 0, and the loop then writes nothing.
  const unsigned D = dims_of(x)[3], groups = (D + 31) / 32;
  if (!scalar_of(s, &sv) || held(x) < D || out.blocktab_len() < groups || trisk::has_null_block(out)) {
    OPLOG_ERROR("fp16_flat_1x1x1xd_input_scalar_fm: %u channels, x holds %u, the output %u blocks", D,
                unsigned(held(x)), unsigned(out.blocktab_len()));
    return kRefused;
  }
  float const* px = data_of(x);
  auto* const* table = reinterpret_cast<uint16_t* const*>(out.blocktab_ptr());
  for (unsigned k = 0; k < groups; ++k) {
    // Block k takes channels 32k to 32k + 31, which relies on the block table listing the depth
    // groups in order. Just the first 64 halves of each block are written; the rest keeps its
    // contents. With D = 40, lanes 8 to 31 of the second block become zero instead of reading past
    // x.
    uint16_t* v = table[k];
    // Row 0, columns 0 and 1: the product, then +0.
    for (unsigned i = 0; i < 32; ++i) {
      const unsigned c = 32 * k + i;
      v[2 * i] = c < D ? fp16::narrow(px[c] * sv) : uint16_t(0);
      v[2 * i + 1] = 0;
    }
  }
  return 0;
}

template <class TX, class TO>
GraphStatus fp16_dual_input_1x1x1xd_add(TO& out, TX const& x, TX const& v) {
  const dims4 dx = dims_of(x);
  trisk::ops_int::CroutonGrid<TO> grid(out);
  // Columns are stored in interleaved pairs, so an odd width is rounded up and the partner column
  // written as zero: width 3 fills 4 columns. The output's padded width must have room for it.
  const unsigned wpairs = (dx[2] + 1) / 2 * 2;
  const bool fits = dx[0] <= grid.max_dims[0] && dx[1] <= grid.max_dims[1] && wpairs <= grid.max_dims[2] &&
                    dx[3] <= grid.max_dims[3] && !trisk::has_null_block(out);
  // Depth has to be a multiple of 32 because the inner loop always reads 32 channels from x and v.
  // x is read densely by its plain dims, hence count_of rather than the padded count.
  if (dx[3] % 32 != 0 || held(v) < dx[3] || held(x) < trisk::ops_int::count_of(dx) || !fits) {
    OPLOG_ERROR("fp16_dual_input_1x1x1xd_add: x [%u, %u, %u, %u] with %u channel values does not fit the output",
                dx[0], dx[1], dx[2], dx[3], unsigned(held(v)));
    return kRefused;
  }
  float const* px = data_of(x);
  float const* pv = data_of(v);
  const unsigned D = dx[3];
  for (unsigned b = 0; b < dx[0]; ++b)
    for (unsigned h = 0; h < dx[1]; ++h)
      for (unsigned w = 0; w < wpairs; ++w)
        for (unsigned g = 0; g < D; g += 32) {
          auto* blk = static_cast<uint16_t*>(*grid.entry_padded(b, h, w, g));
          // A block holds 8 rows of 128 halves, each row two column pairs of 64, and a pair
          // alternates its even and odd column channel by channel. For h = 9, w = 3 the lane
          // starts at 128 + 64 + 1 = 193, and channel 5 of the group sits at 193 + 10 = 203.
          uint16_t* lane = blk + (h % 8) * 128 + (w % 4) / 2 * 64 + (w % 2);
          float const* src = px + ((uint64_t(b) * dx[1] + h) * dx[2] + w) * D + g;
          for (unsigned i = 0; i < 32; ++i)
            lane[2 * i] = w < dx[2] ? fp16::narrow(src[i] + pv[g + i]) : uint16_t(0);
        }
  return 0;
}

namespace {
using FF = PlainFloatTensor;
using FFT = PlainFloatTensor_TCM;
using FE = PlainFloat16Tensor;
using FET = PlainFloat16Tensor_TCM;
using CE = F16CroutonTensor;
using CT = F16CroutonTensor_TCM;
}  // namespace

// The templates are defined in this .cpp, so callers that see only the header's declarations link
// against these instantiations. A new type mix needs a line here as well as a registration.
#define ZP_FOLD(TO, TX, TS, TF)                                                                              \
  template GraphStatus fp16_flat_input_scalar_fma<TO, TX, TS, TF>(TO&, TX const&, TS const&, TS const&,     \
                                                                  TensorShape<4> const&, TensorShape<4> const&, \
                                                                  TensorShape<4> const&, TF const&)
ZP_FOLD(FE, FF, FF, Tensor);
ZP_FOLD(FET, FFT, FF, Tensor);
ZP_FOLD(FET, FF, FFT, Tensor);
ZP_FOLD(FE, FF, FF, Int32Tensor);
ZP_FOLD(FET, FFT, FF, Int32Tensor);
ZP_FOLD(FET, FF, FFT, Int32Tensor);
#undef ZP_FOLD
template GraphStatus fp16_flat_output_scalar_fma(FF&, FE const&, FE const&, FE const&);
template GraphStatus fp16_flat_output_scalar_fma(FFT&, FET const&, FE const&, FE const&);
template GraphStatus fp16_flat_output_scalar_fma(FFT&, FE const&, FET const&, FET const&);
template GraphStatus fp16_flat_output_scalar_fam(FF&, FE const&, FE const&, FF const&);
template GraphStatus fp16_flat_output_scalar_fam(FFT&, FET const&, FE const&, FF const&);
template GraphStatus fp16_flat_output_scalar_fam(FFT&, FE const&, FET const&, FFT const&);
template GraphStatus fp16_flat_output_scalar_fmam(FF&, FE const&, FE const&, FF const&, FF const&);
template GraphStatus fp16_flat_output_scalar_fmam(FFT&, FET const&, FE const&, FF const&, FF const&);
template GraphStatus fp16_flat_output_scalar_fmam(FFT&, FE const&, FET const&, FFT const&, FFT const&);
template GraphStatus fp16_flat_output_scalar_fm(FF&, FE const&, FE const&);
template GraphStatus fp16_flat_output_scalar_fm(FFT&, FET const&, FE const&);
template GraphStatus fp16_flat_output_scalar_fm(FFT&, FE const&, FET const&);
template GraphStatus fp16_flat_1x1x1xd_input_scalar_fm(CT&, FF const&, FF const&);
template GraphStatus fp16_flat_1x1x1xd_input_scalar_fm(CT&, FFT const&, FF const&);
// This template takes the input type first and the output type second, the reverse of the others,
// so the argument lists here and in the registrations are not interchangeable with theirs.
template GraphStatus fp16_dual_input_1x1x1xd_add<FF, CE>(CE&, FF const&, FF const&);
template GraphStatus fp16_dual_input_1x1x1xd_add<FFT, CT>(CT&, FFT const&, FFT const&);
template GraphStatus fp16_dual_input_1x1x1xd_add<FF, CT>(CT&, FF const&, FF const&);

// The ".tcm" rows whose VTCM mix is lost register each mix the types allow
// that matches what is left of the row: the output in VTCM with x in VTCM and
// the scalars in DDR, or x in DDR and the scalars in VTCM.
#define ZP_FOLD_OP(Name, TO, TX, TS, TF) \
  trisk::op_as<"q::" Name, Name, &fp16_flat_input_scalar_fma<TO, TX, TS, TF>, 0x4>
// Variadic because a template argument list contains commas, which the preprocessor would
// otherwise split into separate macro arguments.
#define ZP_OP(Name, ...) trisk::op_as<"q::" Name, Name, &__VA_ARGS__, 0x4>
// Entries sharing a name differ in their tensor types alone, so one op name covers several memory
// placements, and for the fold op both kinds of fill operand.
ZP_REGISTER_OPS(
    ZP_FOLD_OP("ConvLayer.fp16.fold_offset_scale", FE, FF, FF, Tensor),
    ZP_FOLD_OP("ConvLayer.fp16.fold_offset_scale.tcm", FET, FFT, FF, Tensor),
    ZP_FOLD_OP("ConvLayer.fp16.fold_offset_scale.tcm", FET, FF, FFT, Tensor),
    ZP_FOLD_OP("ConvLayer.fp16.fold_offset_scale", FE, FF, FF, Int32Tensor),
    ZP_FOLD_OP("ConvLayer.fp16.fold_offset_scale.tcm", FET, FFT, FF, Int32Tensor),
    ZP_FOLD_OP("ConvLayer.fp16.fold_offset_scale.tcm", FET, FF, FFT, Int32Tensor),
    ZP_OP("fp16_flat_output_scalar_fma", fp16_flat_output_scalar_fma<FF, FE, FE>),
    ZP_OP("fp16_flat_output_scalar_fma.tcm", fp16_flat_output_scalar_fma<FFT, FET, FE>),
    ZP_OP("fp16_flat_output_scalar_fma.tcm", fp16_flat_output_scalar_fma<FFT, FE, FET>),
    ZP_OP("fp16_flat_output_scalar_fam", fp16_flat_output_scalar_fam<FF, FE, FE, FF>),
    ZP_OP("fp16_flat_output_scalar_fam.tcm", fp16_flat_output_scalar_fam<FFT, FET, FE, FF>),
    ZP_OP("fp16_flat_output_scalar_fam.tcm", fp16_flat_output_scalar_fam<FFT, FE, FET, FFT>),
    ZP_OP("fp16_flat_output_scalar_fmam", fp16_flat_output_scalar_fmam<FF, FE, FE, FF>),
    ZP_OP("fp16_flat_output_scalar_fmam.tcm", fp16_flat_output_scalar_fmam<FFT, FET, FE, FF>),
    ZP_OP("fp16_flat_output_scalar_fmam.tcm", fp16_flat_output_scalar_fmam<FFT, FE, FET, FFT>),
    ZP_OP("fp16_flat_output_scalar_fm", fp16_flat_output_scalar_fm<FF, FE, FE>),
    ZP_OP("fp16_flat_output_scalar_fm.tcm", fp16_flat_output_scalar_fm<FFT, FET, FE>),
    ZP_OP("fp16_flat_output_scalar_fm.tcm", fp16_flat_output_scalar_fm<FFT, FE, FET>),
    ZP_OP("fp16_flat_1x1x1xd_input_scalar_fm.tcm", fp16_flat_1x1x1xd_input_scalar_fm<CT, FF>),
    ZP_OP("fp16_flat_1x1x1xd_input_scalar_fm.tcm", fp16_flat_1x1x1xd_input_scalar_fm<CT, FFT>),
    ZP_OP("fp16_dual_input_1x1x1xd_add", fp16_dual_input_1x1x1xd_add<FF, CE>),
    ZP_OP("fp16_dual_input_1x1x1xd_add.tcm", fp16_dual_input_1x1x1xd_add<FFT, CT>),
    ZP_OP("fp16_dual_input_1x1x1xd_add.tcm", fp16_dual_input_1x1x1xd_add<FF, CT>));
#undef ZP_OP
#undef ZP_FOLD_OP
