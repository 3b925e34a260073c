// Float16 arg-min/max: the strided walks of axes 0-2 (flat: 64 channels side
// by side along the axis' element stride; crouton: 32 channels of a column
// per block line, the leading pads honoured), the depth axis (flat depth 2 by
// the pairwise rule, other depths by the row routine; crouton by 32-channel
// blocks) and the crouton direct path of axis 1 for one batch of one block
// row and one depth block.
#include "ops/reduce/fp16_argminmax.h"

#include <algorithm>
#include <type_traits>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/fp16_argmax_row.h"
#include "ops/common/op_util.h"
#include "ops/common/signature_text.h"

namespace {

constexpr char kLogFile[] = "fp16_argminmax";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
namespace am = trisk::ops_int::fp16_argmax;

template <class T>
constexpr bool kCrouton = std::is_same_v<T, F16CroutonTensor> || std::is_same_v<T, F16CroutonTensor_TCM>;

template <class O, class I, bool M, int V>
constexpr char const* signature_text() {
  using trisk::ops_int::bool_text;
  using trisk::ops_int::joined_text;
  using trisk::ops_int::tensor_type_text;
  if constexpr (V == 0)
    return joined_text<"GraphStatus argminmax_fp16(OType &, const IType &, const Int32Tensor &) [OType = ",
                       tensor_type_text<O>, ", IType = ", tensor_type_text<I>, ", IS_MAX = ", bool_text<M>,
                       ", VERSION = 0]">();
  else
    return joined_text<"GraphStatus argminmax_fp16(OType &, const IType &, const Int32Tensor &) [OType = ",
                       tensor_type_text<O>, ", IType = ", tensor_type_text<I>, ", IS_MAX = ", bool_text<M>,
                       ", VERSION = 1]">();
}

// Where the results go: element (b, h, w, d) of out's own dims.
struct OutIndex {
  int32_t* data;
  dims4 o;
  int32_t& at(unsigned b, unsigned h, unsigned w, unsigned d) const {
    return data[((uint64_t{b} * o[1] + h) * o[2] + w) * o[3] + d];
  }
};

// The reduction over the two coordinates of axes 0-2 that stay: (x, y) name
// (b, h, w) with the axis coordinate 0.
inline void outer_of(unsigned axis, unsigned x, unsigned y, unsigned* b, unsigned* h, unsigned* w) {
  switch (axis) {
    case 0: *b = 0, *h = x, *w = y; break;
    case 1: *b = x, *h = 0, *w = y; break;
    default: *b = x, *h = y, *w = 0; break;
  }
}
inline void outer_extents(unsigned axis, dims4 const& e, unsigned* nx, unsigned* ny) {
  switch (axis) {
    case 0: *nx = e[1], *ny = e[2]; break;
    case 1: *nx = e[0], *ny = e[2]; break;
    default: *nx = e[0], *ny = e[1]; break;
  }
}

// Flat, axes 0-2: 64 channels of one outer position per pass, the axis walked
// with its element stride.
template <bool M>
void flat_strided(OutIndex const& out, uint16_t const* in, dims4 const& e, unsigned axis) {
  constexpr unsigned L = 64;
  const uint64_t stride = axis == 0 ? uint64_t{e[1]} * e[2] * e[3] : axis == 1 ? uint64_t{e[2]} * e[3] : e[3];
  const unsigned n = e[axis];
  unsigned nx, ny;
  outer_extents(axis, e, &nx, &ny);
  int32_t k[L];
  for (unsigned x = 0; x < nx; ++x)
    for (unsigned y = 0; y < ny; ++y) {
      unsigned b, h, w;
      outer_of(axis, x, y, &b, &h, &w);
      uint16_t const* base = in + ((uint64_t{b} * e[1] + h) * e[2] + w) * e[3];
      for (unsigned d0 = 0; d0 < e[3]; d0 += L) {
        const unsigned lanes = std::min(L, e[3] - d0);
        am::Lanes<L> best;
        for (unsigned i = 0; i < n; ++i) {
          uint16_t const* p = base + i * stride + d0;
          for (unsigned j = 0; j < lanes; ++j) k[j] = am::key<M>(p[j]);
          best.feed(k, static_cast<int32_t>(i), lanes);
        }
        for (unsigned j = 0; j < lanes; ++j) out.at(b, h, w, d0 + j) = best.pos[j];
      }
    }
}

// Flat depth 2: 1 when the second is greater; VERSION 1 also when only the
// first is a NaN.
template <bool M, int V>
void flat_depth2(int32_t* out, uint16_t const* in, uint64_t rows) {
  for (uint64_t r = 0; r < rows; ++r) {
    const uint16_t a = in[2 * r], b = in[2 * r + 1];
    const int32_t ka = am::key<M>(a), kb = am::key<M>(b);
    const bool na = ka == am::kNanKey, nb = kb == am::kNanKey;
    bool second = !na && !nb && kb > ka;
    if constexpr (V == 1) second = second || (na && !nb);
    out[r] = second ? 1 : 0;
  }
}

// Crouton addressing of 16-bit blocks (8 rows, 4 columns, 32 channels; the
// two columns of a pair interleaved per channel).
template <class T>
struct CroutonHalves {
  trisk::ops_int::CroutonGrid<T> g;
  explicit CroutonHalves(T const& t) : g(t) {}
  // Element (b, h, w, d) at logical coordinates; the channels of the same
  // block follow at a stride of 2 halves.
  uint16_t const* at(unsigned b, unsigned h, unsigned w, unsigned d) const {
    const unsigned hp = h + g.pad[1], wp = w + g.pad[2], dp = d + g.pad[3];
    return static_cast<uint16_t const*>(*g.entry(b, h, w, d)) + (hp % 8) * 128 + ((wp / 2) % 2) * 64 +
           (dp % 32) * 2 + wp % 2;
  }
  // Whether logical channel chunks of 32 are whole blocks.
  bool chunks_aligned() const { return g.pad[3] % 32 == 0; }
  // Channels d0 .. d0 + n - 1 (n <= 32) of (b, h, w) into v.
  void read(uint16_t* v, unsigned b, unsigned h, unsigned w, unsigned d0, unsigned n) const {
    if (chunks_aligned()) {
      uint16_t const* p = at(b, h, w, d0);
      for (unsigned j = 0; j < n; ++j) v[j] = p[2 * j];
    } else {
      for (unsigned j = 0; j < n; ++j) v[j] = *at(b, h, w, d0 + j);
    }
  }
};

// Crouton, axes 0-2: 32 channels of one column per pass.
template <bool M, class T>
void crouton_strided(OutIndex const& out, CroutonHalves<T> const& in, dims4 const& e, unsigned axis) {
  constexpr unsigned L = 32;
  const unsigned n = e[axis];
  unsigned nx, ny;
  outer_extents(axis, e, &nx, &ny);
  uint16_t v[L];
  int32_t k[L];
  for (unsigned x = 0; x < nx; ++x)
    for (unsigned y = 0; y < ny; ++y) {
      unsigned b, h, w;
      outer_of(axis, x, y, &b, &h, &w);
      for (unsigned d0 = 0; d0 < e[3]; d0 += L) {
        const unsigned lanes = std::min(L, e[3] - d0);
        am::Lanes<L> best;
        for (unsigned i = 0; i < n; ++i) {
          unsigned c[3] = {b, h, w};
          c[axis] = i;
          in.read(v, c[0], c[1], c[2], d0, lanes);
          for (unsigned j = 0; j < lanes; ++j) k[j] = am::key<M>(v[j]);
          best.feed(k, static_cast<int32_t>(i), lanes);
        }
        for (unsigned j = 0; j < lanes; ++j) out.at(b, h, w, d0 + j) = best.pos[j];
      }
    }
}

// Crouton direct path: one batch, one block row, one depth block, no leading
// pads; each column's line of every row read once from the block.
template <bool M, class T>
void crouton_direct(OutIndex const& out, trisk::ops_int::CroutonGrid<T> const& g, dims4 const& e) {
  for (unsigned w = 0; w < e[2]; ++w) {
    uint16_t const* blk = static_cast<uint16_t const*>(*g.entry_padded(0, 0, w, 0)) + ((w / 2) % 2) * 64 + w % 2;
    am::Lanes<32> best;
    int32_t k[32];
    for (unsigned h = 0; h < e[1]; ++h) {
      uint16_t const* line = blk + h * 128;
      for (unsigned j = 0; j < 32; ++j) k[j] = am::key<M>(line[2 * j]);
      best.feed(k, static_cast<int32_t>(h));
    }
    for (unsigned j = 0; j < 32; ++j) out.at(0, 0, w, j) = best.pos[j];
  }
}

// Crouton depth axis: per position, the channels block by block; a later
// block's best replaces only when strictly greater.
template <bool M, class T>
void crouton_depth(int32_t* out, CroutonHalves<T> const& in, dims4 const& e) {
  uint16_t v[32];
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        int32_t best = am::kMinusInfKey, pos = 0;
        for (unsigned d0 = 0; d0 < e[3]; d0 += 32) {
          const unsigned n = std::min(32u, e[3] - d0);
          in.read(v, b, h, w, d0, n);
          for (unsigned j = 0; j < n; ++j) {
            const int32_t k = am::key<M>(v[j]);
            if (k > best) {
              best = k;
              pos = static_cast<int32_t>(d0 + j);
            }
          }
        }
        out[(uint64_t{b} * e[1] + h) * e[2] + w] = pos;
      }
}

}  // namespace

template <class OType, class IType, bool IS_MAX, int VERSION>
GraphStatus argminmax_fp16(OType& out, IType const& in, Int32Tensor const& axis_t) {
  if (!trisk::ops_int::holds_depth(axis_t, 1)) {
    OPLOG_ERROR("argminmax_fp16: the axis tensor holds no value");
    return 2;
  }
  const int32_t raw = *static_cast<int32_t const*>(const_cast<Int32Tensor&>(axis_t).raw_data());
  const float fa = static_cast<float>(raw);
  int32_t axis = fa >= 2147483648.0f ? INT32_MAX : static_cast<int32_t>(fa);
  if (axis >= -4 && axis <= 3) {
    if (axis < 0) axis += 4;
  } else {
    OPLOG_ERROR("Axis value %d is out of range. Must be in the range -%d < axis < %d", axis, 4, 4);
    // A bad axis is an error of the graph: refused, out untouched.
    return 2;
  }
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11, ZP_OPLOG_AT "argminmax_fp16 %s execute!\n", kLogFile,
                 signature_text<OType, IType, IS_MAX, VERSION>());

  const dims4 e = dims_of(in);
  const dims4 o = dims_of(out);
  // Out must hold what is written: B x H x W consecutive results for the
  // depth, the reduced shape within out's own dims otherwise.
  const uint64_t rows = uint64_t{e[0]} * e[1] * e[2];
  bool fits;
  if (axis == 3) {
    fits = rows == 0 || (const_cast<OType&>(out).raw_data() != nullptr && out.total_storage_elements() >= rows);
  } else {
    dims4 k = e;
    k[axis] = 1;
    fits = trisk::ops_int::count_of(k) == 0 ||
           (o[0] >= k[0] && o[1] >= k[1] && o[2] >= k[2] && o[3] >= k[3] &&
            trisk::ops_int::storage_covers_dims(out));
  }
  if (!fits) {
    OPLOG_ERROR("argminmax_fp16: output %ux%ux%ux%u cannot hold the results of input %ux%ux%ux%u on axis %d", o[0],
                o[1], o[2], o[3], e[0], e[1], e[2], e[3], axis);
    return 2;
  }
  if (!trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("argminmax_fp16: the input has no storage for its elements");
    return 2;
  }
  int32_t* od = static_cast<int32_t*>(out.raw_data());
  const OutIndex oi{od, o};
  if constexpr (kCrouton<IType>) {
    CroutonHalves<IType> ci(in);
    if (axis == 3) {
      crouton_depth<IS_MAX>(od, ci, e);
    } else if (axis == 1 && e[0] == 1 && e[1] <= 8 && e[2] % 4 == 0 && e[3] == 32 && ci.g.pad[0] == 0 &&
               ci.g.pad[1] == 0 && ci.g.pad[2] == 0 && ci.g.pad[3] == 0) {
      // The direct path reads the blocks from their origin, so only inputs
      // without leading pads take it.
      crouton_direct<IS_MAX>(oi, ci.g, e);
    } else {
      crouton_strided<IS_MAX>(oi, ci, e, static_cast<unsigned>(axis));
    }
  } else {
    uint16_t const* id = static_cast<uint16_t const*>(const_cast<IType&>(in).raw_data());
    if (axis == 3) {
      if (e[3] == 2) {
        flat_depth2<IS_MAX, VERSION>(od, id, rows);
      } else {
        // A NaN in a row of the other depths takes the strided rule in both
        // versions (never selected; a row of NaN gives 0).
        am::argminmax_rows<IS_MAX>(od, id, static_cast<int32_t>(e[0]), static_cast<int32_t>(e[1]),
                                   static_cast<int32_t>(e[2]), static_cast<int32_t>(e[3]));
      }
    } else {
      flat_strided<IS_MAX>(oi, id, e, static_cast<unsigned>(axis));
    }
  }
  return 0;
}

#define ZP_AM_INST(O, I)                                                                 \
  template GraphStatus argminmax_fp16<O, I, false, 0>(O&, I const&, Int32Tensor const&); \
  template GraphStatus argminmax_fp16<O, I, false, 1>(O&, I const&, Int32Tensor const&); \
  template GraphStatus argminmax_fp16<O, I, true, 0>(O&, I const&, Int32Tensor const&);  \
  template GraphStatus argminmax_fp16<O, I, true, 1>(O&, I const&, Int32Tensor const&);
ZP_AM_INST(Int32Tensor, PlainFloat16Tensor)
ZP_AM_INST(Int32Tensor, F16CroutonTensor)
#undef ZP_AM_INST

// Each op name over every placement its instance allows: the plain names
// with output and input in either memory, the ".tcm" names with at least one
// of them in VTCM.
#define ZP_AM(NAME, IMPL, O, I, M, V) trisk::op_paired<NAME, IMPL, &argminmax_fp16<O, I, M, V>, 0, V>
#define ZP_AM_PLAIN(NAME, IMPL, I, IT, M, V)                                                         \
  ZP_AM(NAME, IMPL, Int32Tensor, I, M, V), ZP_AM(NAME, IMPL, Int32Tensor_TCM, I, M, V),            \
      ZP_AM(NAME, IMPL, Int32Tensor, IT, M, V), ZP_AM(NAME, IMPL, Int32Tensor_TCM, IT, M, V)
#define ZP_AM_TCM(NAME, IMPL, I, IT, M, V)                                                            \
  ZP_AM(NAME, IMPL, Int32Tensor_TCM, I, M, V), ZP_AM(NAME, IMPL, Int32Tensor, IT, M, V),              \
      ZP_AM(NAME, IMPL, Int32Tensor_TCM, IT, M, V)
#define ZP_AM_ALL(I, IT)                                                                                      \
  ZP_AM_PLAIN("q::Argmin.fp16", "Argmin.fp16", I, IT, false, 0),                                              \
      ZP_AM_TCM("q::Argmin.fp16.tcm", "Argmin.fp16.tcm", I, IT, false, 0),                                    \
      ZP_AM_PLAIN("q::Argmin.fp16^010", "Argmin.fp16^010", I, IT, false, 1),                                  \
      ZP_AM_TCM("q::Argmin.fp16.tcm^010", "Argmin.fp16.tcm^010", I, IT, false, 1),                            \
      ZP_AM_PLAIN("q::Argmax.fp16", "Argmax.fp16", I, IT, true, 0),                                           \
      ZP_AM_TCM("q::Argmax.fp16.tcm", "Argmax.fp16.tcm", I, IT, true, 0),                                     \
      ZP_AM_PLAIN("q::Argmax.fp16^010", "Argmax.fp16^010", I, IT, true, 1),                                   \
      ZP_AM_TCM("q::Argmax.fp16.tcm^010", "Argmax.fp16.tcm^010", I, IT, true, 1)

ZP_REGISTER_OPS(ZP_AM_ALL(PlainFloat16Tensor, PlainFloat16Tensor_TCM));
ZP_REGISTER_OPS(ZP_AM_ALL(F16CroutonTensor, F16CroutonTensor_TCM));

#undef ZP_AM_ALL
#undef ZP_AM_TCM
#undef ZP_AM_PLAIN
#undef ZP_AM
