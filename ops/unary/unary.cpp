// Unary elementwise ops: seventeen functions under one reference form, typed
// element loops (flat float Exp, 8-bit Exp, 16-bit Tanh, Sigmoid, Sin and
// Cos) and the tiled float form, whose Abs and Neg work on whole vectors.
#include "ops/unary/unary.h"

#include <array>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace {

// Maps one float function F::op over a rank-4 tensor. unary_impl visits single elements, through
// value interfaces for Tensor and by direct addressing for typed tensors. unary_tile32_operation
// goes by tiles: tile_walk reads a tile, a body fills the buffer and write_tile stores it, the
// body being tile_kernel<F> or, for Abs and Neg, a sign-bit operation. Both call operands_fit
// before writing, since the loops take their bounds from the input alone. The macros further down
// instantiate and register these forms.
constexpr char kLogFile[] = "unary";

using trisk::ops_int::zd;

// Every form is defined for rank 4 only, and writes an output of the input's
// dims: this graph's shapes are fixed when it is prepared, so an output of
// other dims is refused before anything is written.
bool operands_fit(Tensor const& out, Tensor const& in) {
  // Rank goes first because the loop below asks both tensors for dims 0 to 3.
  if (in.rank() != 4 || out.rank() != 4) {
    OPLOG_ERROR("rank not 4");
    return false;
  }
  for (unsigned i = 0; i < 4; ++i) {
    if (out.dim(i) != in.dim(i)) {
      OPLOG_ERROR("output dims %ux%ux%ux%u differ from the input's %ux%ux%ux%u", out.dim(0), out.dim(1), out.dim(2),
                  out.dim(3), in.dim(0), in.dim(1), in.dim(2), in.dim(3));
      return false;
    }
  }
  return true;
}

template <class F>
void trace_execute(Tensor const& out, Tensor const& in, std::array<unsigned, 4> const& e) {
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:28:%s execute... dims=%zdx%zdx%zdx%zd \n", kLogFile, F::name, zd(e[0]), zd(e[1]), zd(e[2]),
                 zd(e[3]));
    zeltodsp_log(11, "%s:30:ins=%p out=%p\n", kLogFile, static_cast<void const*>(&in), static_cast<void const*>(&out));
  }
}

// The tile buffer: 8 rows of 64 floats (two columns of 32).
struct alignas(128) TileBuf {
  float v[512];
};
// kRow is the distance between rows and stays 64 even in a tile with one valid column; kCol is the
// column stride and the depth step of the walk.
constexpr unsigned kRow = 64, kCol = 32;

// extent packs two counts, columns in the high 16 bits and valid depth in the low 16: a full tile
// passes 2 << 16 | 32 = 0x20020. dst and src may be the same memory, since each element is
// computed only from the one at its own index.
template <class F>
void tile_kernel(float* dst, float const* src, unsigned rows, unsigned extent) {
  const unsigned nd = extent & 0xFFFF, nw = extent >> 16;
  for (unsigned r = 0; r < rows; ++r) {
    float* o = dst + r * kRow;
    float const* s = src + r * kRow;
    // At full depth the columns lie back to back, so one loop covers 64 floats for nw = 2.
    // Otherwise the padding is skipped: nd = 5 and nw = 2 touch floats 0 to 4 and 32 to 36 of a
    // row.
    if (nd == kCol) {
      for (unsigned k = 0; k < nw * kCol; ++k) o[k] = F::op(s[k]);
    } else {
      for (unsigned c = 0; c < nw; ++c)
        for (unsigned k = 0; k < nd; ++k) o[c * kCol + k] = F::op(s[c * kCol + k]);
    }
  }
}

// The tile walk: batch, rows by 8, columns by 2, depth by 32 innermost.
template <class Body>
void tile_walk(Tensor& out, Tensor const& in, Body body) {
  const std::array<unsigned, 4> e = in.get_dims_4d();
  out.set_dims(in);
  TileBuf buf{};
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h0 = 0; h0 < e[1]; h0 += 8) {
      // Edge tiles shrink in each direction. Dims 1 x 10 x 3 x 40 give heights 8 and 2, widths 2
      // and 1, depths 32 and 8, so eight tiles; the last passes extent 1 << 16 | 8 = 65544.
      const unsigned nh = e[1] - h0 < 8 ? e[1] - h0 : 8;
      for (unsigned w0 = 0; w0 < e[2]; w0 += 2) {
        const unsigned nw = e[2] - w0 < 2 ? e[2] - w0 : 2;
        for (unsigned d0 = 0; d0 < e[3]; d0 += kCol) {
          const unsigned nd = e[3] - d0 < kCol ? e[3] - d0 : kCol;
          // The buffer is both scratch for the read and destination for the body. The body must
          // read through src, which need not be buf.v, and must also work when the two are equal.
          auto const* src = static_cast<float const*>(in.read_tile(nh, buf.v, b, int(h0), int(w0), int(d0)));
          body(buf.v, src, nh, nw << 16 | nd);
          out.write_tile(nh, buf.v, b, int(h0), int(w0), int(d0));
        }
      }
    }
}

// Four 32-bit lanes: a 128-byte vector of 32 lanes is handled as eight such
// pieces, which the compiler keeps in registers.
typedef uint32_t u32x4 __attribute__((vector_size(16), aligned(4), may_alias));

// Abs and Neg: every valid (row, column) pair of a tile is one vector, all
// its lanes transformed; write_tile stores only the valid part.
template <bool Neg>
GraphStatus sign_bit_tiles(Tensor& out, Tensor const& in) {
  // Neg flips the sign bit and Abs clears it, without float arithmetic: 1.0 is 0x3F800000 and
  // becomes 0xBF800000 (-1.0), while -2.0 is 0xC0000000 and becomes 0x40000000 (2.0). Neg turns
  // 0.0 into -0.0.
  const uint32_t bit = Neg ? 0x80000000u : 0x7FFFFFFFu;
  const u32x4 mask = {bit, bit, bit, bit};
  tile_walk(out, in, [&mask](float* dst, float const* src, unsigned rows, unsigned extent) {
    // The depth in the low half of extent goes unused: all 32 lanes are processed even when 5 are
    // valid, so src must be readable for the whole column.
    const unsigned nw = extent >> 16;
    for (unsigned r = 0; r < rows; ++r)
      for (unsigned c = 0; c < nw; ++c) {
        // u32x4 is may_alias, so float memory can be read as integers, and aligned(4), so src
        // needs only float alignment. Without these the casts would break the aliasing rules or
        // assume 16-byte addresses.
        auto const* s = reinterpret_cast<u32x4 const*>(src + r * kRow + c * kCol);
        auto* d = reinterpret_cast<u32x4*>(dst + r * kRow + c * kCol);
        for (unsigned q = 0; q < kCol / 4; ++q) {
          if constexpr (Neg) {
            d[q] = s[q] ^ mask;
          } else {
            d[q] = s[q] & mask;
          }
        }
      }
  });
  return 0;
}

}  // namespace

// Taking the kernel as a function pointer lets one instantiation of tile_walk serve the different
// functions passed here, for one indirect call per tile. The trace line precedes the check, so a
// refused call is traced too.
GraphStatus unary_tile32_loop(Tensor& out, Tensor const& in, unary_tile_kernel kernel, char const* name) {
  if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:133:%s execute... \n", kLogFile, name);
  if (!operands_fit(out, in)) return -1;
  tile_walk(out, in, kernel);
  return 0;
}

template <class T, class F>
GraphStatus unary_tile32_operation(T& out, T const& in) {
  if constexpr (std::is_same_v<F, abs_operation<float>> || std::is_same_v<F, neg_operation<float>>) {
    if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:133:%s execute... \n", kLogFile, F::name);
    if (!operands_fit(out, in)) return -1;
    return sign_bit_tiles<std::is_same_v<F, neg_operation<float>>>(out, in);
  } else {
    return unary_tile32_loop(out, in, &tile_kernel<F>, F::name);
  }
}

template <class T, class F>
GraphStatus unary_impl(T& out, T const& in) {
  if (!operands_fit(out, in)) return -1;
  const std::array<unsigned, 4> e = in.get_dims_4d();
  trace_execute<F>(out, in, e);
  if constexpr (std::is_same_v<T, Tensor>) {
    // Only this branch sets the dims; the typed one relies on the equality operands_fit has
    // checked.
    out.set_dims(in);
    trisk::ops_int::for_each_element({e[0], e[1], e[2], e[3]}, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      trisk::InterfaceRef ri, ro;
      void const* s = trisk::ops_int::element_at(in, b, h, w, d, &ri);
      void* o = trisk::ops_int::element_at(out, b, h, w, d, &ro);
      // ri and ro are filled by the element_at calls above, so those must come first. Each
      // converts by its own tensor's rules, and only the function itself works in float.
      ro.write_float(o, F::op(ri.read_float(s)));
    });
  } else {
    // Inline addressing and the interfaces' own conversions: the same
    // operations, in the same order, as the value interfaces.
    trisk::ops_int::for_each_element({e[0], e[1], e[2], e[3]}, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      const long idx[4] = {long(b), long(h), long(w), long(d)};
      // q is a copy taken before the store. A quantized code becomes a float by the input's
      // interface and returns to a code by the output's, so the two may differ in scale; plain
      // floats skip both conversions.
      auto const q = *in.element_ptr(4, idx);
      auto* o = out.element_ptr(4, idx);
      if constexpr (T::is_quantized) {
        *o = out.interface_typed()->convert_from_float(F::op(in.interface_typed()->convert_to_float(q)));
      } else {
        *o = F::op(q);
      }
    });
  }
  return 0;
}

// The registered instances, also for direct callers.
#define ZP_UNARY_AS(T, fn) template GraphStatus unary_impl<T, fn<float>>(T&, T const&);
#define ZP_UNARY_TILE(T, fn) template GraphStatus unary_tile32_operation<T, fn<float>>(T&, T const&);
#define ZP_UNARY_BOTH(fn) ZP_UNARY_AS(Tensor, fn) ZP_UNARY_TILE(PlainFloatTensor, fn)
#define ZP_UNARY_ALL(fn) ZP_UNARY_BOTH(fn) ZP_UNARY_TILE(PlainFloatTensor_TCM, fn)
#define ZP_UNARY_ALL_16(fn)                                                                                       \
  ZP_UNARY_ALL(fn)                                                                                                \
  ZP_UNARY_AS(QuantUint16Tensor, fn) ZP_UNARY_AS(QuantUint16Tensor_TCM, fn) ZP_UNARY_AS(QUint16CroutonTensor, fn) \
      ZP_UNARY_AS(QUint16CroutonTensor_TCM, fn)
// Exp has no tiled form and Sqrt no TCM tile, matching the rows registered below.
ZP_UNARY_AS(Tensor, exp_operation)
ZP_UNARY_AS(PlainFloatTensor, exp_operation)
ZP_UNARY_AS(QuantUint8Tensor, exp_operation)
ZP_UNARY_AS(QUint8CroutonTensor, exp_operation)
ZP_UNARY_BOTH(sqrt_operation)
ZP_UNARY_ALL(abs_operation)
ZP_UNARY_ALL(neg_operation)
ZP_UNARY_ALL(logical_not_operation)
ZP_UNARY_ALL(ceil_operation)
ZP_UNARY_ALL(floor_operation)
ZP_UNARY_ALL(round_afz_operation)
ZP_UNARY_ALL(round_te_operation)
ZP_UNARY_ALL(recip_operation)
ZP_UNARY_ALL(recip_sqrt_operation)
ZP_UNARY_ALL(hardswish_operation)
ZP_UNARY_ALL(log_operation)
ZP_UNARY_ALL_16(tanh_operation)
ZP_UNARY_ALL_16(sigmoid_operation)
ZP_UNARY_ALL_16(sin_operation)
ZP_UNARY_ALL_16(cos_operation)
#undef ZP_UNARY_ALL_16
#undef ZP_UNARY_ALL
#undef ZP_UNARY_BOTH
#undef ZP_UNARY_TILE
#undef ZP_UNARY_AS

namespace {

// One op name's rows.
template <trisk::fixed_string Name, class F>
using ref_row = trisk::op<Name, &unary_impl<Tensor, F>, 4>;
template <trisk::fixed_string Name, class F, class T>
using typed_row = trisk::op<Name, &unary_impl<T, F>, 4>;
template <trisk::fixed_string Name, class F, class T>
using tile_row = trisk::op<Name, &unary_tile32_operation<T, F>, 4>;

}  // namespace

#define ZP_UNARY_TILED(name, fn) \
  ref_row<name, fn<float>>, tile_row<name, fn<float>, PlainFloatTensor>, tile_row<name, fn<float>, PlainFloatTensor_TCM>
#define ZP_UNARY_TILED_16(name, fn)                                                                        \
  ZP_UNARY_TILED(name, fn), typed_row<name, fn<float>, QuantUint16Tensor>,                                 \
      typed_row<name, fn<float>, QuantUint16Tensor_TCM>, typed_row<name, fn<float>, QUint16CroutonTensor>, \
      typed_row<name, fn<float>, QUint16CroutonTensor_TCM>

// A row that files seeing only the declaration should also call directly needs its line in the
// instantiation list above.
ZP_REGISTER_OPS(ref_row<"q::Exp", exp_operation<float>>, typed_row<"q::Exp", exp_operation<float>, PlainFloatTensor>,
                typed_row<"q::Exp", exp_operation<float>, QuantUint8Tensor>,
                typed_row<"q::Exp", exp_operation<float>, QUint8CroutonTensor>, ZP_UNARY_TILED("q::Abs", abs_operation),
                ZP_UNARY_TILED("q::Neg", neg_operation), ZP_UNARY_TILED("q::LogicalNot", logical_not_operation),
                ref_row<"q::Sqrt", sqrt_operation<float>>, tile_row<"q::Sqrt", sqrt_operation<float>, PlainFloatTensor>,
                ZP_UNARY_TILED("q::Ceil", ceil_operation), ZP_UNARY_TILED("q::Floor", floor_operation),
                ZP_UNARY_TILED("q::Round_afz", round_afz_operation), ZP_UNARY_TILED("q::Round_te", round_te_operation),
                ZP_UNARY_TILED_16("q::Tanh", tanh_operation), ZP_UNARY_TILED_16("q::Sigmoid", sigmoid_operation),
                ZP_UNARY_TILED("q::Reciprocal", recip_operation), ZP_UNARY_TILED("q::RSqrt", recip_sqrt_operation),
                ZP_UNARY_TILED("q::HardSwish", hardswish_operation), ZP_UNARY_TILED("q::Log", log_operation),
                ZP_UNARY_TILED_16("q::Sin", sin_operation), ZP_UNARY_TILED_16("q::Cos", cos_operation));

// The registration records of the Dreb unit's source files (elementwise sign,
// exponent, Hadamard transform, 16-bit SwiGLU and swish), their optimization
// files and an optimization test file: in this build they list no ops.
namespace {

template <trisk::fixed_string Path>
struct no_ops_file {
  // Path is a template parameter object with static storage, so the stored pointer stays valid for
  // the whole run. Each distinct path gets its own pair of records.
  static constexpr trisk::OpFileRecord record = {nullptr, 0, "",           0,
                                                 "",      0, Path.c_str(), static_cast<uint32_t>(Path.size())};
  static constexpr trisk::OpFilePathRecord path_record = {0, 0, Path.c_str(), static_cast<uint32_t>(Path.size())};
  static trisk::OpFileRecord const* get_record() { return &record; }
  static trisk::OpFilePathRecord const* get_path() { return &path_record; }
};

// The used attribute keeps an entry that no code here refers to, which the compiler could
// otherwise drop; the section attribute gathers the entries in zp_op_files.
#define ZP_NO_OPS_FILE(id, path)                                                                                  \
  [[gnu::used, gnu::section("zp_op_files")]] constexpr trisk::OpFileGetters id = {&no_ops_file<path>::get_record, \
                                                                                  &no_ops_file<path>::get_path};
ZP_NO_OPS_FILE(zp_dreb_sign, "dreb/elementwise_sign.cpp")
ZP_NO_OPS_FILE(zp_dreb_exponent, "dreb/exponent.cpp")
ZP_NO_OPS_FILE(zp_dreb_hadamard, "dreb/hadamard_transform.cpp")
ZP_NO_OPS_FILE(zp_dreb_swiglu, "dreb/swiglu_16.cpp")
ZP_NO_OPS_FILE(zp_dreb_swish, "dreb/swish_16.cpp")
ZP_NO_OPS_FILE(zp_dreb_sign_opt, "dreb/elementwise_sign_opt.cpp")
ZP_NO_OPS_FILE(zp_dreb_exponent_opt, "dreb/exponent_opt.cpp")
ZP_NO_OPS_FILE(zp_dreb_swiglu_opt, "dreb/swiglu_16_opt.cpp")
ZP_NO_OPS_FILE(zp_dreb_swish_opt, "dreb/swish_16_opt.cpp")
ZP_NO_OPS_FILE(zp_dreb_opt_test, "dreb/dreb_opt_test.cpp")
#undef ZP_NO_OPS_FILE

}  // namespace
