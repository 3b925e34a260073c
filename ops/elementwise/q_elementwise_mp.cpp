// The mixed-precision multiply: 8-bit croutons, a 16-bit crouton product, on
// the broadcast tile walker or a block loop without broadcasting.
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/graph/ops/plugin_op.h"
#include "mavo_interface.h"
#include "ops/common/op_util.h"
#include "ops/elementwise/q_elementwise.h"

namespace trisk {

namespace {

// Multiplies two 8-bit operands into 16-bit codes with one element formula, MulTileMP, built from
// the parameter record. The crouton op checks the record's length, then either indexes the three
// block tables directly or hands the same functor to the tile walker, so both roads share the
// arithmetic. An output block holds 4 columns where an input block holds 8, so an input block
// serves up to two output blocks, one per half. Separately, a small kernel that zeroes bytes is
// described by static tables and hooked in while the library's static objects are initialised.
constexpr char kLogFile[] = "q_elementwise_mp";

// Byte offset of (row, column, channel) in a 16-bit block or tile.
unsigned at16(unsigned r, unsigned c, unsigned k) { return r * 256 + (c / 2) * 128 + k * 4 + (c % 2) * 2; }

}  // namespace

// The reads reach byte 23 of the record, so the record must hold 24 bytes before this runs. The
// shift is clamped to 0..62 to keep the 64-bit shifts of the element form defined: -3 becomes 0
// and 70 becomes 62.
MulTileMP::MulTileMP(EwiseRecord const& r)
    : m(r.u16(6)), bias(r.i32(16)), za(r.byte(8)), zb(r.byte(9)), k(r.i16(12)),
      shift(static_cast<uint32_t>(r.i32(20) < 0 ? 0 : r.i32(20) > 62 ? 62 : r.i32(20))) {}

// The sum equals (a - za)(b - zb) when k is za * zb. As an example of the wrap, codes 255 and 255
// with za, zb and k all 0 give 65025, which the lane holds as -511.
uint16_t MulTileMP::operator()(uint8_t a, uint8_t b) const {
  // The 16-bit lane form: it wraps where (a - za)(b - zb) leaves the lane.
  const int32_t x = static_cast<int16_t>(static_cast<uint16_t>(k + int32_t{a} * b - int32_t{a} * zb - int32_t{b} * za));
  // Widened to 64 bits before the multiply, so neither the product nor the bias can overflow. With
  // x = 100, m = 3 and bias = 1, y is 301 and z is 150; a shift of 2 then gives (150 + 2) >> 2 =
  // 38.
  const int64_t y = int64_t{x} * m + bias;
  // Division truncates towards zero, so negative values take the second arm: y = -3 gives -(4 / 2)
  // = -2.
  const int64_t z = y >= 0 ? y / 2 : -((-y + 1) / 2);  // floor
  // Half the divisor is added first, so ties round up. Shift 0 is split off because it would ask
  // for a shift by -1.
  const int64_t q = shift == 0 ? z : (z + (int64_t{1} << (shift - 1))) >> shift;
  return static_cast<uint16_t>(q < 0 ? 0 : q > 65535 ? 65535 : q);
}

// Fills one output block from the left (half 0) or right (half 1) 4 columns of an input block
// pair. Output rows from `rows` onwards keep their bytes.
void MulTileMP::operator()(uint8_t* o, uint8_t const* a, uint8_t const* b, unsigned half, unsigned rows) const {
  for (unsigned r = 0; r < rows; ++r)
    for (unsigned c = 0; c < 4; ++c)
      for (unsigned k = 0; k < 32; ++k) {
        // Row 1, half 1, column 2, channel 3 reads byte 256 + 6 * 32 + 3 = 451 and writes at 256 +
        // 128 + 12 = 396.
        const unsigned i8 = r * 256 + (4 * half + c) * 32 + k;
        const uint16_t v = (*this)(a[i8], b[i8]);
        std::memcpy(o + at16(r, c, k), &v, 2);
      }
}

namespace {

// True when block positions can be computed from the dims alone: no start offset in any dimension,
// and a table without null entries.
template <class T>
bool aligned_blocks(T const& t) {
  Shape<4> const* s = t.shape_ptr();
  void* const* table = t.blocktab_ptr();
  if (s->pad[0] != 0 || s->pad[1] != 0 || s->pad[2] != 0 || s->pad[3] != 0 || table == nullptr) return false;
  for (unsigned i = 0; i < t.blocktab_len(); ++i)
    if (table[i] == nullptr) return false;
  return true;
}

}  // namespace

template <class Out, class In1, class In2>
int elementwise_mul_mp_crouton_impl(Out& out, In1 const& a, In2 const& b, Int32Tensor const& params) {
  const ops_int::dims4 e = ops_int::dims_of(out);
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, "%s:71:Mul u8->u16 crouton execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, ops_int::zd(e[0]),
                 ops_int::zd(e[1]), ops_int::zd(e[2]), ops_int::zd(e[3]));
  const EwiseRecord r(params);
  // Checked before either road builds MulTileMP, which reads up to the record's last required
  // byte.
  if (r.size() < 24) {
    OPLOG_ERROR("parameter record of %u bytes, 24 needed", r.size());
    return -1;
  }
  // The loop pairs blocks by position: equal dims, data from the first
  // position of every table; anything else takes the walker.
  if (!(ops_int::dims_of(a) == e && ops_int::dims_of(b) == e && aligned_blocks(out) && aligned_blocks(a) &&
        aligned_blocks(b) && std::memcmp(a.shape_ptr()->max_dims, b.shape_ptr()->max_dims, 16) == 0))
    return elementwise_tile_walk_mp(out, a, b, 0u, MulTileMP(r));
  const MulTileMP f(r);
  Shape<4> const* so = out.shape_ptr();
  Shape<4> const* si = a.shape_ptr();
  // Table extents in blocks come from max_dims, the stored size, not from the logical dims. Output
  // blocks are 8 x 4 x 32 and input blocks 8 x 8 x 32, hence the different width divisors.
  const unsigned hb = so->max_dims[1] / 8, wb16 = so->max_dims[2] / 4, db = so->max_dims[3] / 32;
  const unsigned wb8 = si->max_dims[2] / 8, hb8 = si->max_dims[1] / 8, db8 = si->max_dims[3] / 32;
  // Only a height below 8 shortens the rows. With height 12 the second block row is still computed
  // in full, its last 4 rows being padding. Width 10 gives 3 groups.
  const unsigned rows = e[1] < 8 ? e[1] : 8u, groups = (e[2] + 3) / 4;
  void* const* to = out.blocktab_ptr();
  void* const* ta = a.blocktab_ptr();
  void* const* tb = b.blocktab_ptr();
  for (unsigned n = 0; n < e[0]; ++n) {
    // This batch's part of the three tables, 64-byte lines.
    const unsigned per16 = hb * wb16 * db, per8 = hb8 * wb8 * db8;
    for (unsigned k = 0; k < per16; k += 16) __builtin_prefetch(to + n * per16 + k);
    for (unsigned k = 0; k < per8; k += 16) {
      __builtin_prefetch(ta + n * per8 + k);
      __builtin_prefetch(tb + n * per8 + k);
    }
    for (unsigned dc = 0; dc * 32 < e[3]; ++dc)
      for (unsigned h = 0; h < e[1]; h += 8)
        for (unsigned g = 0; g < groups; ++g) {
          // Both inputs use this one index, which is why their max_dims had to match. With stored
          // width 16 and depth 64, n = 0, h = 8, g = 2 and dc = 1 give input block (1 * 2 + 1) * 2
          // + 1 = 7 and output block (1 * 4 + 2) * 2 + 1 = 13.
          const unsigned i8 = ((n * hb8 + h / 8) * wb8 + g / 2) * db8 + dc;
          const unsigned i16 = ((n * hb + h / 8) * wb16 + g) * db + dc;
          f(static_cast<uint8_t*>(to[i16]), static_cast<uint8_t const*>(ta[i8]), static_cast<uint8_t const*>(tb[i8]),
            g % 2, rows);
        }
  }
  return 0;
}

template int elementwise_mul_mp_crouton_impl(QUint16CroutonTensor&, QUint8CroutonTensor const&,
                                             QUint8CroutonTensor const&, Int32Tensor const&);
template int elementwise_mul_mp_crouton_impl(QUint16CroutonTensor_TCM&, QUint8CroutonTensor_TCM const&,
                                             QUint8CroutonTensor_TCM const&, Int32Tensor const&);

}  // namespace trisk

ZP_REGISTER_OPS(
    trisk::op<"q::mul_op", &trisk::elementwise_tile_impl<3, QUint16CroutonTensor, QUint8CroutonTensor,
                                                         QUint8CroutonTensor>>,
    trisk::op<"q::mul_op", &trisk::elementwise_tile_impl<3, QUint16CroutonTensor_TCM, QUint8CroutonTensor_TCM,
                                                         QUint8CroutonTensor_TCM>>,
    trisk::op_as<"q::mul_op", "mul_op_crt",
                 &trisk::elementwise_mul_mp_crouton_impl<QUint16CroutonTensor, QUint8CroutonTensor,
                                                         QUint8CroutonTensor>>,
    trisk::op_as<"q::mul_op", "mul_op_crt",
                 &trisk::elementwise_mul_mp_crouton_impl<QUint16CroutonTensor_TCM, QUint8CroutonTensor_TCM,
                                                         QUint8CroutonTensor_TCM>>);

// ---- "q::sync_zero": the library's own op of the plug-in interface ----

namespace {

// Clears the first N bytes of its output, N being its fourth dimension (the
// rest of a larger output keeps its bytes); a rank below 4 clears nothing. 1
// without storage.
uint32_t sync_zero_kernel(MavoKernelContext*, uint32_t n_outputs, MavoTensor** outputs, uint32_t, MavoTensor const* const*) {
  if (n_outputs == 0 || outputs == nullptr) return 1;
  void* data = mavo_tensor_raw_data(outputs[0]);
  if (data == nullptr) return 1;
  // Zeroed first, so a shape the call leaves unfilled has rank 0 and clears nothing.
  MavoShape s{};
  mavo_tensor_shape(&s, outputs[0]);
  const size_t n = s.rank >= 4 ? size_t{s.dims[3]} : 0;
  std::memset(data, 0, n);
  return 0;
}

// These tables point to one another, kernel to output signature and op to kernel, so they have
// static storage.
const MavoTensorSig kSyncZeroOutput = {1, MAVO_LAYOUT_FLAT4, MAVO_STORAGE_DIRECT, {0, 0, 0}};
const MavoKernelDef kSyncZeroKernel = {"q::sync_zero", &sync_zero_kernel, MAVO_RESOURCES_VECTOR, 0, {0, 0}, 0, nullptr, 1,
                                       &kSyncZeroOutput, 0, 0, 0, nullptr, nullptr, {0, 0, 0, 0, 0}};
const MavoOpDef kSyncZeroOp = {"q::sync_zero", 1, &kSyncZeroKernel, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};

}  // namespace

uint32_t q_elementwise_mp_register_ops() { return trisk::mavo_register_ops_impl(1, &kSyncZeroOp, 1, "q"); }

namespace {
// The bool exists for its initialiser, which hands over the registration callback during static
// initialisation. The callback drops the registration's result.
const bool g_sync_zero_hooked = [] {
  trisk::add_builtin_plugin_registration([] { (void)q_elementwise_mp_register_ops(); });
  return true;
}();
}  // namespace
