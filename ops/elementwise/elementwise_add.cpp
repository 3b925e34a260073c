// The quantized crouton Add ("q::Add", "q::Add.tcm") and the weighted sum
// ("q::WeightedSum"), with the compile step that precomputes the Add's
// fixed-point record and enters the op in the graph's recompile lists.
#include "ops/elementwise/elementwise_add.h"

#include <cmath>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "elementwise_kernels.h"
#include "engine/graph/graph.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/elementwise/elementwise.h"
#include "ops/common/op_util.h"
#include "ops/elementwise/q_elementwise.h"

namespace trisk {

namespace {

// Computes out = wa A + wb B on quantized block-table tensors, and on flat 8-bit ones for the
// weighted sum. Scales, weights and offsets are first folded into two integer multipliers, a shift
// and a bias. The direct body then applies them block by block or tile by tile, and leaves
// broadcasts and ratios too large for the integers to a per-element float reference. For the Add,
// compute() keeps the parameters and block tables in a record that run_of() replays, and a null
// first pointer there returns to the direct body. Both routes use the same layout tests and
// parameter functions.
constexpr char kLogFile[] = "elementwise";

// Copying the bytes is the defined way to see a float's bits; reading them through a uint32_t
// pointer would break the aliasing rules.
uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
float bits_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Round to nearest (ties to even), clamped to [lo, hi]; NaN gives 0.
int32_t rne_clamped(float v, float lo, float hi) {
  // NaN is the one value unequal to itself. It must leave here, because both comparisons below are
  // false for it and the cast to int would be undefined.
  if (!(v == v)) return 0;
  const float r = std::nearbyintf(v);
  // The limits are tested before the cast, so infinities and values beyond int32 are not
  // converted. With the 16-bit limits, 32767.6 rounds to 32768 and comes back as 32767.
  return r <= lo ? static_cast<int32_t>(lo) : r >= hi ? static_cast<int32_t>(hi) : static_cast<int32_t>(r);
}

template <class T>
constexpr bool kWide = T::element_size == 2;
// A block is 2048 bytes either way: 8 rows x 8 columns x 32 channels of one byte, or 8 x 4 x 32 of
// two bytes. A row is 256 bytes in both.
template <class T>
constexpr unsigned kBlockCols = kWide<T> ? 4u : 8u;

// Where the first element lies inside its block.
struct Origin {
  unsigned h, w, d;
  bool operator==(Origin const&) const = default;
};
template <class T>
Origin origin_of(T const& t) {
  Shape<4> const* s = t.shape_ptr();
  // Padding by whole blocks drops out: a depth padding of 40 gives d = 8, the same as a padding of
  // 8. Batch padding takes no part.
  return {s->pad[1] % 8u, s->pad[2] % kBlockCols<T>, s->pad[3] % 32u};
}

template <class T>
bool same_dims(T const& x, T const& y) {
  return std::memcmp(x.shape_ptr()->dims, y.shape_ptr()->dims, sizeof(uint32_t) * 4) == 0;
}
template <class T>
bool same_max_dims(T const& x, T const& y) {
  return std::memcmp(x.shape_ptr()->max_dims, y.shape_ptr()->max_dims, sizeof(uint32_t) * 4) == 0;
}

// Every block of the table is there (a serialized graph may leave a tensor
// without storage).
template <class T>
bool blocks_present(T const& t) {
  void** table = t.blocktab_ptr();
  const unsigned n = t.blocktab_len();
  // An empty table passes even with a null pointer, since there is no entry to read.
  if (n != 0 && table == nullptr) return false;
  for (unsigned i = 0; i < n; ++i) {
    if (table[i] == nullptr) return false;
  }
  return true;
}

// Whether the block kernel can walk the three tensors block by block: equal
// dims, padded dims and origins, storage present. With an output height of 1
// the 8-bit kernel computes row 0 of each block only, so the data must start there.
template <class T>
bool block_walk_fits(T const& out, T const& a, T const& b) {
  // Only padded dims, origins and the height rule are tested here. Both callers test the data dims
  // and the block storage themselves, and must go on doing so.
  if (!same_max_dims(out, a) || !same_max_dims(out, b)) return false;
  const Origin o = origin_of(out);
  if (!(origin_of(a) == o) || !(origin_of(b) == o)) return false;
  if constexpr (!kWide<T>) {
    if (out.dim(1) == 1 && o.h != 0) return false;
  }
  return true;
}

// The brackets fix the order of the products. Float multiplication is not associative, and another
// order could change the last bit and with it a rounded multiplier.
float ratio(float w, float step, float out_recip) { return (w * step) * out_recip; }

struct WeightedAdd {
  static constexpr char const* name = "add";
  float wa, wb;
  float operator()(float x, float y) const { return wa * x + wb * y; }
};

template <class T>
void block_kernel(T& out, T const& a, T const& b, uint32_t nblocks, AddFixedPoint const& p) {
  if constexpr (kWide<T>) {
    elementwise_add_crouton_u16(out.blocktab_ptr(), a.blocktab_ptr(), b.blocktab_ptr(),
                                static_cast<int32_t>(nblocks), p.mA, p.mB, p.shift, p.bias);
  } else {
    elementwise_add_crouton_u8(out.blocktab_ptr(), a.blocktab_ptr(), b.blocktab_ptr(), static_cast<int32_t>(nblocks),
                               p.mA, p.mB, p.shift, p.bias, static_cast<int32_t>(out.dim(1)));
  }
}

// The block arithmetic over the first nvec vectors of one tile.
template <class T>
void tile_arith(void* o, void const* a, void const* b, unsigned nvec, AddFixedPoint const& p) {
  if constexpr (kWide<T>) {
    // Without a mask the masked form is the plain 16-bit add (the products of
    // 15-bit multipliers cannot leave 32 bits).
    elementwise_addsub_crouton_u16(&o, &a, &b, 1, p.mA, p.mB, p.shift, p.bias, 0, static_cast<int32_t>(nvec));
  } else if (nvec >= 16) {
    // The address of each pointer parameter serves as a block table with one entry. Height 8 is
    // passed whatever the tensor's height, because a height of 1 makes the kernel stop after row
    // 0.
    elementwise_add_crouton_u8(&o, &a, &b, 1, p.mA, p.mB, p.shift, p.bias, 8);
  } else {
    // One row (two vectors) per call.
    for (unsigned r = 0; r < nvec / 2; ++r) {
      // Height 1 limits the kernel to row 0, so each row is presented as the start of a block of
      // its own. A tensor of height 3 has nvec = 6 and takes three calls, at bytes 0, 256 and 512.
      void* orow = static_cast<uint8_t*>(o) + 256 * r;
      void const* arow = static_cast<uint8_t const*>(a) + 256 * r;
      void const* brow = static_cast<uint8_t const*>(b) + 256 * r;
      elementwise_add_crouton_u8(&orow, &arow, &brow, 1, p.mA, p.mB, p.shift, p.bias, 1);
    }
  }
}

// Tiles address h and w by data coordinates but depth by the padded extent,
// and a tile is stored whole depth chunks: the walk goes over the output's
// depth chunks that hold data and reads each input at the same data
// channels (a chunk's padding positions are computed too).
template <class T>
void tile_path(T& out, T const& a, T const& b, AddFixedPoint const& p) {
  const ops_int::dims4 e = ops_int::dims_of(out);
  if (e[0] == 0 || e[1] == 0 || e[2] == 0 || e[3] == 0) return;
  // From height 8 up, tiles are computed whole, including a last one that is partly filled: height
  // 10 takes 16 vectors at h = 0 and at h = 8. Below that only the data rows are computed, so
  // height 3 gives rows = 3 and nvec = 6.
  const unsigned rows = e[1] > 7 ? 0u : e[1];
  const unsigned nvec = e[1] > 7 ? 16u : 2u * e[1];
  const int pad_o = out.shape_ptr()->pad[3], pad_a = a.shape_ptr()->pad[3], pad_b = b.shape_ptr()->pad[3];
  // Starts at the chunk holding the first data channel. With output padding 40, depth 30 and a's
  // padding 16, d takes 32 and 64, data_d is -8 and 24, and a is read at 8 and 40. Output position
  // 40 and a's position 16, the first channel of each, thus meet at the same place in the tile.
  const int d_first = pad_o / 32 * 32, d_end = pad_o + static_cast<int>(e[3]);
  alignas(128) uint8_t buf_a[2048] = {}, buf_b[2048] = {}, buf_o[2048] = {};
  const bool in_place = (out.tile_support_bits() & 0x20u) != 0;
  for (unsigned bb = 0; bb < e[0]; ++bb)
    for (unsigned h = 0; h < e[1]; h += 8)
      for (unsigned w = 0; w < e[2]; w += kBlockCols<T>)
        for (int d = d_first; d < d_end; d += 32) {
          const int hi = static_cast<int>(h), wi = static_cast<int>(w), data_d = d - pad_o;
          void const* ta = a.read_tile(rows, buf_a, bb, hi, wi, data_d + pad_a);
          void const* tb = b.read_tile(rows, buf_b, bb, hi, wi, data_d + pad_b);
          // An output that offers in-place tiles may hand back a pointer to its own storage, and
          // the arithmetic then writes there directly. When the pointer is buf_o instead, the
          // write_tile below has to carry the result over.
          void* to = in_place ? out.read_tile(rows | 0x100u, buf_o, bb, hi, wi, d) : buf_o;
          tile_arith<T>(to, ta, tb, nvec, p);
          if (to == buf_o) out.write_tile(rows, buf_o, bb, hi, wi, d);
        }
}

void trace(float wa, float wb, Tensor const& out) {
  if (zeltodsp_log_level() > 10) {
    const ops_int::dims4 e = ops_int::dims_of(out);
    zeltodsp_log(11, "%s:217:Elementwise WeightedSum Add! a_weight=%f b_weight=%f out=%zdx%zdx%zdx%zd\n", kLogFile,
                 static_cast<double>(wa), static_cast<double>(wb), ops_int::zd(e[0]), ops_int::zd(e[1]),
                 ops_int::zd(e[2]), ops_int::zd(e[3]));
  }
}

// The fixed-point parameters of the three tensors; false when only the
// float reference can compute them.
template <class T>
bool params_of(T const& out, T const& a, T const& b, float wa, float wb, bool compiled, AddFixedPoint& p) {
  const float recip = out.interface_scale_recip();
  // A ratio says how many output steps one input step is worth after weighting; the parameter
  // functions see the scales in no other form.
  const float rA = ratio(wa, a.interface_scale(), recip), rB = ratio(wb, b.interface_scale(), recip);
  if constexpr (kWide<T>) {
    return add_params_u16(rA, rB, a.interface_offset(), b.interface_offset(), out.interface_offset(), compiled, p);
  } else {
    return add_params_u8(rA, rB, a.interface_offset(), b.interface_offset(), out.interface_offset(), p);
  }
}

// The direct body: out = wa a + wb b.
template <class T>
GraphStatus weighted_add(T& out, T const& a, T const& b, float wa, float wb) {
  trace(wa, wb, out);
  const WeightedAdd reference{wa, wb};
  // Operands of other shapes broadcast, which only the reference does.
  if (!same_dims(out, a) || !same_dims(out, b) || !blocks_present(out) || !blocks_present(a) ||
      !blocks_present(b))
    return elementwise_apply(out, a, b, reference);
  if constexpr (kWide<T>) {
    const float step_in = a.interface_scale() > b.interface_scale() ? a.interface_scale() : b.interface_scale();
    // The bits 0x39000000 are 2^-13, so the message appears when the larger input step exceeds
    // 8192 output steps. It does not stop the op: parameters exist for ratios up to nearly 16384,
    // and beyond that the reference takes over.
    if (step_in * bits_float(0x39000000u) > out.interface_scale())
      zeltodsp_log(0, "%s:277::ERROR:add or sub q16 out of scaling range\n", kLogFile);
  }
  AddFixedPoint p;
  if (!params_of(out, a, b, wa, wb, false, p)) {
    // Only the 8-bit form logs this fallback; the 16-bit form goes to the reference without this
    // warning.
    if constexpr (!kWide<T>) ZLOG_WARN(kLogFile, "%s:248:WARNING:Oops: scale for add/sub is too large, trying to bail...\n");
    return elementwise_apply(out, a, b, reference);
  }
  if (block_walk_fits(out, a, b)) {
    block_kernel(out, a, b, a.blocktab_len(), p);
    return 0;
  }
  // One case arrives here without a warning: 8-bit data of height 1 whose origins agree but do not
  // lie in row 0. The layouts match, yet the block kernel would compute the wrong row, so the tile
  // path handles it.
  if (!(origin_of(out) == origin_of(a)) || !(origin_of(out) == origin_of(b)) || !same_max_dims(out, a) ||
      !same_max_dims(out, b)) {
    if constexpr (kWide<T>) {
      ZLOG_WARN(kLogFile, "%s:294:WARNING:Oops: bad origin, bailing to tile impl...\n");
    } else {
      ZLOG_WARN(kLogFile, "%s:265:WARNING:Oops: bad origin, bailing to tile impl...\n");
    }
  }
  tile_path(out, a, b, p);
  return 0;
}

// Element (0, 0, 0, 0) of a weight operand as a float.
bool read_weight(Tensor const& w, float& v) {
  // Both tests come before element_at, so an empty weight tensor or one without storage is
  // reported instead of read. v is untouched on failure.
  if (ops_int::count_of(ops_int::dims_of(w)) == 0 || !ops_int::storage_covers_dims(w)) return false;
  InterfaceRef r;
  void const* p = ops_int::element_at(w, 0, 0, 0, 0, &r);
  v = r.read_float(p);
  return true;
}

// The body's first parameter, stripped of reference and const, is the output's tensor class.
// compute() casts the output and both inputs to it, so a body used here must take all three as the
// same class.
template <class OpClass>
using body_tensor_t = std::remove_cvref_t<std::tuple_element_t<0, typename OpClass::traits::params>>;

}  // namespace

bool add_params_u8(float rA, float rB, int32_t offA, int32_t offB, int32_t offOut, AddFixedPoint& p) {
  // The factor nudges the sum up slightly, so that a sum just below a power of two already counts
  // as the next one and the rounded multipliers keep their headroom.
  const float S = (rA + rB) * bits_float(0x3F800801u);  // 1 + 2049 2^-23
  const int32_t e = static_cast<int32_t>((float_bits(S) >> 23) & 0xFF);
  // The exponent field is 133 from 64 upward, and 255 for infinity and NaN, so these are refused
  // as well.
  if (e > 132) return false;
  // S is below 2^(e - 126), so for ratios that are not negative the multipliers sum to about 2^14
  // at most. Ratios 1 and 1 give S just over 2, e = 128, shift 4, scale 4096 and mA = mB = 4096.
  // Sums below 0.5 stay at shift 7.
  p.shift = 132 - e < 7 ? 132 - e : 7;
  const float scale = std::ldexp(1.0f, 8 + p.shift);
  p.mA = rne_clamped(rA * scale, -32768.0f, 32767.0f);
  p.mB = rne_clamped(rB * scale, -32768.0f, 32767.0f);
  // The multipliers carry 8 more fraction bits than the bias, hence the rounded >> 8. With
  // multipliers 4096, shift 4, input offsets 10 and 20 and output offset 5, the bias is 80 - 480 =
  // -400. The unsigned steps keep wraparound defined.
  p.bias = static_cast<int32_t>((static_cast<uint32_t>(offOut) << p.shift) -
                                static_cast<uint32_t>((int64_t{p.mA} * offA + int64_t{p.mB} * offB + 128) >> 8));
  return true;
}

bool add_params_u16(float rA, float rB, int32_t offA, int32_t offB, int32_t offOut, bool compiled,
                    AddFixedPoint& p) {
  const float M = rA > rB ? rA : rB;
  // The nudge catches ratios whose multiplier would round up to 32768. For 0.99999, scale 32768
  // would give 32768, clamped to 32767; nudged past 1 it takes scale 16384 and multiplier 16384.
  // The compiled factor reaches a little further, so just under a power of two the two forms can
  // choose different shifts.
  const float Mr = compiled ? M * bits_float(0x3F800150u) : bits_float(float_bits(M) + 256);  // 1 + 336 2^-23
  const int32_t e = static_cast<int32_t>((float_bits(Mr) >> 23) & 0xFF);
  // k is the power of two above the nudged ratio, so the larger multiplier stays within 15 bits.
  // Ratio 1 gives e = 127, k = 1, shift 13 and multiplier 16384. Ratios below 0.25 keep k = -1 and
  // lose multiplier bits instead.
  const int32_t k = e - 126 > -1 ? e - 126 : -1;
  if (k > 14) return false;  // a negative shift, which the kernel does not define
  p.shift = 14 - k;
  const float scale = std::ldexp(1.0f, 15 - k);
  p.mA = rne_clamped(rA * scale, 0.0f, 32767.0f);
  p.mB = rne_clamped(rB * scale, 0.0f, 32767.0f);
  // Unsigned arithmetic is needed: with both multipliers at 32767 and both offsets at 65535 the
  // sum is 4294770690, which fits 32 unsigned bits but not signed ones.
  const uint32_t sum = static_cast<uint32_t>(p.mA) * static_cast<uint32_t>(offA) +
                       static_cast<uint32_t>(p.mB) * static_cast<uint32_t>(offB);
  // The multipliers have one fraction bit more than the shift, hence the halving. For ratios of 1,
  // input offsets 100 and 200 and output offset 50, the bias is 409600 - 2457600 = -2048000.
  p.bias = static_cast<int32_t>((static_cast<uint32_t>(offOut) << p.shift) - (sum >> 1));
  return true;
}

template <class OpClass>
bool eltwiseAdd_params::compute(Graph&, OpClass const& op) {
  using T = body_tensor_t<OpClass>;
  // Clearing comes before the tests, so that each early return leaves a_blocks null, the mark
  // run_of() looks for.
  clear_after_recompile_link(*this);
  T const& out = static_cast<T const&>(*op.output(0));
  T const& a = static_cast<T const&>(*op.input(0));
  T const& b = static_cast<T const&>(*op.input(1));
  if (!same_dims(out, a) || !same_dims(out, b) || !block_walk_fits(out, a, b) || !blocks_present(out) ||
      !blocks_present(a) || !blocks_present(b))
    return false;
  AddFixedPoint p;
  if (!params_of(out, a, b, 1.0f, 1.0f, true, p)) return false;
  // The record keeps the table addresses, not copies of the entries, so the kernel reads the block
  // pointers afresh on each run.
  a_blocks = a.blocktab_ptr();
  b_blocks = b.blocktab_ptr();
  out_blocks = out.blocktab_ptr();
  nblocks = out.blocktab_len();
  mA = p.mA;
  mB = p.mB;
  shift = p.shift;
  bias = p.bias;
  height = out.dim(1);
  return true;
}

template <class OpClass>
GraphStatus eltwiseAdd_params::run_of(eltwiseAdd_params const& p, Graph* g, OsS oss) {
  // A recompile left the record empty: the direct body decides.
  if (p.a_blocks == nullptr) return static_cast<OpClass const*>(p.node.op)->execute(g, oss);
  // Fetches the pointer tables, not the blocks. The record's asserted layout implies 4-byte
  // pointers, so 16 entries span 64 bytes.
  for (uint32_t i = 0; i < p.nblocks; i += 16) {
    __builtin_prefetch(p.a_blocks + i);
    __builtin_prefetch(p.b_blocks + i);
    __builtin_prefetch(p.out_blocks + i);
  }
  using T = body_tensor_t<OpClass>;
  if constexpr (kWide<T>) {
    elementwise_add_crouton_u16(p.out_blocks, p.a_blocks, p.b_blocks, static_cast<int32_t>(p.nblocks), p.mA, p.mB,
                                p.shift, p.bias);
  } else {
    elementwise_add_crouton_u8(p.out_blocks, p.a_blocks, p.b_blocks, static_cast<int32_t>(p.nblocks), p.mA, p.mB,
                               p.shift, p.bias, static_cast<int32_t>(p.height));
  }
  return 0;
}

bool eltwiseAdd_params::refresh(Graph& g, Op const&) const { return g.state != GRAPH_STATE_COMPILE_DEFERRED; }

template <class T>
GraphStatus sarn_add(T& out, T const& a, T const& b) {
  return weighted_add(out, a, b, 1.0f, 1.0f);
}

template <class T, class Op>
GraphStatus sarn_wsum(T& out, T const& a, T const& b, Tensor const& wa_t, Tensor const& wb_t) {
  float wa = 0.0f, wb = 0.0f;
  // The weights are read on each execution, which is why the weighted sum has no compiled record.
  if (!read_weight(wa_t, wa) || !read_weight(wb_t, wb)) {
    OPLOG_ERROR("a weight operand has no element");
    return -1;
  }
  if constexpr (T::layout::is_indirect) {
    return weighted_add(out, a, b, wa, wb);
  } else {
    trace(wa, wb, out);
    // The flat routine walks all three as one run of elements; other shapes
    // broadcast, and a ratio sum the fixed-point form cannot take is left to
    // the reference too.
    if (ops_int::dims_of(out) == ops_int::dims_of(a) && ops_int::dims_of(out) == ops_int::dims_of(b) &&
        q_addsub_flat_u8(out, a, b, false, wa, wb) == 0)
      return 0;
    return elementwise_apply(out, a, b, WeightedAdd{wa, wb});
  }
}

// The template bodies are defined in this source file alone, so other sources can link just the
// types instantiated here. A further tensor type needs its own line.
template GraphStatus sarn_add(QUint8CroutonTensor&, QUint8CroutonTensor const&, QUint8CroutonTensor const&);
template GraphStatus sarn_add(QUint8CroutonTensor_TCM&, QUint8CroutonTensor_TCM const&,
                              QUint8CroutonTensor_TCM const&);
template GraphStatus sarn_add(QUint16CroutonTensor_TCM&, QUint16CroutonTensor_TCM const&,
                              QUint16CroutonTensor_TCM const&);
template GraphStatus sarn_wsum<QuantUint8Tensor, add_operation<float>>(QuantUint8Tensor&, QuantUint8Tensor const&,
                                                                       QuantUint8Tensor const&, Tensor const&,
                                                                       Tensor const&);
template GraphStatus sarn_wsum<QuantUint8Tensor_TCM, add_operation<float>>(QuantUint8Tensor_TCM&,
                                                                           QuantUint8Tensor_TCM const&,
                                                                           QuantUint8Tensor_TCM const&,
                                                                           Tensor const&, Tensor const&);
template GraphStatus sarn_wsum<QUint8CroutonTensor, add_operation<float>>(QUint8CroutonTensor&,
                                                                          QUint8CroutonTensor const&,
                                                                          QUint8CroutonTensor const&, Tensor const&,
                                                                          Tensor const&);
template GraphStatus sarn_wsum<QUint8CroutonTensor_TCM, add_operation<float>>(QUint8CroutonTensor_TCM&,
                                                                              QUint8CroutonTensor_TCM const&,
                                                                              QUint8CroutonTensor_TCM const&,
                                                                              Tensor const&, Tensor const&);

// compute() and run_of() are member templates over the op class, so each compiled Add class needs
// both instantiated.
#define ZP_ELTWISE_ADD_OP(Class)                                                                     \
  template bool eltwiseAdd_params::compute<Class>(Graph&, Class const&);                             \
  template GraphStatus eltwiseAdd_params::run_of<Class>(eltwiseAdd_params const&, Graph*, OsS);
ZP_ELTWISE_ADD_OP(AddCroutonU8Op)
ZP_ELTWISE_ADD_OP(AddCroutonU8TcmOp)
ZP_ELTWISE_ADD_OP(AddCroutonU16TcmOp)
#undef ZP_ELTWISE_ADD_OP

}  // namespace trisk

namespace {

template <class T>
using wsum = trisk::TypicalOp<&trisk::sarn_wsum<T, trisk::add_operation<float>>, 0x4>;

static_assert(trisk::op_of_class<"q::Add", trisk::AddCroutonU8Op>::size_align_code == 0x102);
static_assert(trisk::op_of_class<"q::Add.tcm", trisk::AddCroutonU16TcmOp>::size_align_code == 0x102);

}  // namespace

// The two classes under q::Add.tcm, and the four under q::WeightedSum, are told apart by their
// tensor types.
ZP_REGISTER_OPS(trisk::op_of_class<"q::Add", trisk::AddCroutonU8Op>,
                trisk::op_of_class<"q::Add.tcm", trisk::AddCroutonU8TcmOp>,
                trisk::op_of_class<"q::Add.tcm", trisk::AddCroutonU16TcmOp>,
                trisk::op_of_class<"q::WeightedSum", wsum<QuantUint8Tensor>>,
                trisk::op_of_class<"q::WeightedSum", wsum<QuantUint8Tensor_TCM>>,
                trisk::op_of_class<"q::WeightedSum", wsum<QUint8CroutonTensor>>,
                trisk::op_of_class<"q::WeightedSum", wsum<QUint8CroutonTensor_TCM>>);
