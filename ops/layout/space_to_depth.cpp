// Space to depth: the DCR and CRD references with their checks over any
// tensors, and the short-depth form from a flat input into a crouton output,
// whose 4 x 4 blocks go to the vector kernels (8-bit by output rows across
// the slices of a node), everything else to the reference.
#include "ops/layout/space_to_depth.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/space_depth.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "space_to_depth";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;
using trisk::ops_int::zd;

// Block height and width from the data of the Int32 operand: bh is element
// 0; bw element 1, or bh when `square_if_last_is_1` and dim 3 is 1.
bool read_block(Int32Tensor const& block, bool square_if_last_is_1, int32_t& bh, int32_t& bw) {
  const bool square = square_if_last_is_1 && block.dim(3) == 1;
  const unsigned need = square ? 1 : 2;
  auto const* p = static_cast<int32_t const*>(const_cast<Int32Tensor&>(block).raw_data());
  if (p == nullptr || trisk::ops_int::count_of(dims_of(block)) < need ||
      !trisk::ops_int::storage_covers_dims(block)) {
    OPLOG_ERROR("space to depth block operand holds fewer than %u values", need);
    return false;
  }
  bh = p[0];
  bw = square ? p[0] : p[1];
  return true;
}

// The checks in order, with the DCR (79-96) or CRD (135-152) lines; the
// quotients are signed.
bool checks(bool crd, dims4 const& i, dims4 const& o, int32_t bh, int32_t bw) {
  if (bh < 1) {
    zeltodsp_log(0, crd ? "%s:135::ERROR:Expected block size height to be >= 1\n"
                        : "%s:79::ERROR:Expected block size height to be >= 1\n",
                 kLogFile);
    return false;
  }
  if (bw < 1) {
    zeltodsp_log(0, crd ? "%s:139::ERROR:Expected block size width to be >= 1\n"
                        : "%s:83::ERROR:Expected block size width to be >= 1\n",
                 kLogFile);
    return false;
  }
  if (i[0] != o[0]) {
    zeltodsp_log(0, crd ? "%s:143::ERROR:Expected matching in and out batch\n"
                        : "%s:87::ERROR:Expected matching in and out batch\n",
                 kLogFile);
    return false;
  }
  if (uint64_t{o[1]} * uint32_t(bh) != i[1]) {
    zeltodsp_log(0, crd ? "%s:146::ERROR:Expected out height to be %d got %d\n"
                        : "%s:90::ERROR:Expected out height to be %d got %d\n",
                 kLogFile, static_cast<int>(int32_t(i[1]) / bh), static_cast<int>(o[1]));
    return false;
  }
  if (uint64_t{o[2]} * uint32_t(bw) != i[2]) {
    zeltodsp_log(0, crd ? "%s:149::ERROR:Expected out width to be %d got %d\n"
                        : "%s:93::ERROR:Expected out width to be %d got %d\n",
                 kLogFile, static_cast<int>(int32_t(i[2]) / bw), static_cast<int>(o[2]));
    return false;
  }
  const uint64_t want = uint64_t(uint32_t(bw)) * i[3] * uint32_t(bh);
  if (want != o[3]) {
    zeltodsp_log(0, crd ? "%s:152::ERROR:Expected out depth to be %d got %d\n"
                        : "%s:96::ERROR:Expected out depth to be %d got %d\n",
                 kLogFile, static_cast<int>(want), static_cast<int>(o[3]));
    return false;
  }
  return true;
}

bool storage_there(Tensor const& out, Tensor const& in) {
  if (trisk::ops_int::storage_covers_dims(in) && trisk::ops_int::storage_covers_dims(out)) return true;
  OPLOG_ERROR("space to depth tensor without storage for its extent");
  return false;
}

// Input element (b, h, w, d) into the output's position of the order.
template <bool Crd, class TOut, class TIn>
void move_all(TOut& out, TIn const& in, dims4 const& e, uint32_t bh, uint32_t bw) {
  const trisk::ops_int::ElementMove<TOut, TIn> move(out, in);
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned w = 0; w < e[2]; ++w) {
        const uint32_t ph = h % bh, pw = w % bw;
        for (unsigned d = 0; d < e[3]; ++d) {
          const uint32_t od = Crd ? d * bh * bw + ph * bw + pw : (ph * bw + pw) * e[3] + d;
          move(out, b, h / bh, w / bw, od, in, b, h, w, d);
        }
      }
}

template <bool Crd, class TOut, class TIn>
int checked_reference(TOut& out, TIn const& in, dims4 const& ei, dims4 const& eo, int32_t bh, int32_t bw) {
  if (!checks(Crd, ei, eo, bh, bw) || !storage_there(out, in)) return 255;
  move_all<Crd>(out, in, ei, uint32_t(bh), uint32_t(bw));
  return 0;
}

void warn_shortd() {
  if (zeltodsp_log_level() >= 1) zeltodsp_log(1, "%s:234:WARNING:s2d.shortD.crtout using reference codes\n", kLogFile);
}

}  // namespace

S2dRows s2d_shortd_rows(uint32_t rows, trisk::OsS os) {
  const uint32_t n = os.word & 0x3FFFu, i = os.word >> 16;
  if (n <= 1) return {0, rows};
  const uint32_t p = (rows + 1) / n;
  const uint32_t begin = p * i, end = i == n - 1 ? rows : p * (i + 1);
  return {begin, end < begin ? begin : end};
}

template <class T>
int space_to_depth_impl(T& out, T const& in, Int32Tensor const& block) {
  int32_t bh, bw;
  if (!read_block(block, true, bh, bw)) return 255;
  return checked_reference<false>(out, in, dims_of(in), dims_of(out), bh, bw);
}

template <class T>
int space_to_depth_crd_ref_impl(T& out, T const& in, Int32Tensor const& block) {
  const dims4 ei = dims_of(in), eo = dims_of(out);
  if (zeltodsp_log_level() >= 1)
    zeltodsp_log(1,
                 "%s:131:WARNING:SpaceToDepth_crd using reference code! in(b x h x w x d)=%zdx%zdx%zdx%zd, "
                 "out(b x h x w x d)=%zdx%zdx%zdx%zd\n",
                 kLogFile, zd(ei[0]), zd(ei[1]), zd(ei[2]), zd(ei[3]), zd(eo[0]), zd(eo[1]), zd(eo[2]), zd(eo[3]));
  int32_t bh, bw;
  if (!read_block(block, true, bh, bw)) return 255;
  return checked_reference<true>(out, in, ei, eo, bh, bw);
}

// The short-depth form checks what the references check: a zero block
// would divide by zero and unmatched dims would move data outside both
// tensors. Work that covers the whole output is done by slice 0 alone, so
// no two slices of a node write one byte; the 8-bit kernel's row split of
// depths 3 and 4 stays.
template <class TOut, class TIn>
int s2d_shortd_crtout_impl(TOut& out, TIn const& in, Int32Tensor const& block, trisk::OsS os) {
  int32_t bh, bw;
  if (!read_block(block, false, bh, bw)) return 255;
  const dims4 ei = dims_of(in), eo = dims_of(out);
  if (!checks(false, ei, eo, bh, bw) || !storage_there(out, in)) return 255;
  const bool slice0 = (os.word >> 16) == 0;
  if constexpr (!std::is_same_v<TOut, Tensor>) {
    const trisk::ops_int::CroutonGrid<TOut> go(out);
    // The kernels write from padded coordinate 0 and serve depths up to 4.
    const bool zero_offsets = go.pad[1] == 0 && go.pad[2] == 0 && go.pad[3] == 0;
    if (bh == 4 && bw == 4 && zero_offsets && ei[3] >= 1 && ei[3] <= 4) {
      using E = typename TIn::element_type;
      auto const* src = static_cast<E const*>(const_cast<TIn&>(in).raw_data());
      const uint64_t per_batch = uint64_t{ei[1]} * ei[2] * ei[3];
      constexpr bool b8 = sizeof(E) == 1;
      const bool split = b8 && ei[3] >= 3;
      if (!split && !slice0) return 0;
      const S2dRows rows = split ? s2d_shortd_rows(eo[1], os) : S2dRows{0, eo[1]};
      if (rows.end <= rows.begin) return 0;
      for (unsigned b = 0; b < ei[0]; ++b) {
        const CroutonBatchDesc d = go.desc(b, eo[2], eo[1], eo[3]);
        if constexpr (b8) {
          s2d_shortd_crtout_u8(&d, reinterpret_cast<uint8_t const*>(src + b * per_batch), 8, 4, int32_t(rows.begin),
                               int32_t(rows.end));
        } else {
          s2d_shortd_crtout_u16(&d, reinterpret_cast<uint16_t const*>(src + b * per_batch), 8, 4);
        }
      }
      return 0;
    }
  }
  warn_shortd();
  if (!slice0) return 0;
  move_all<false>(out, in, ei, uint32_t(bh), uint32_t(bw));
  return 0;
}

namespace {

template <class T>
using dcr = trisk::op<"q::SpaceToDepth", &space_to_depth_impl<T>, 4>;
template <class T>
using crd = trisk::op<"q::SpaceToDepth_crd", &space_to_depth_crd_ref_impl<T>, 4>;
template <class TOut, class TIn>
using shortd = trisk::op<"q::s2d.shortd.crtout", &s2d_shortd_crtout_impl<TOut, TIn>, 4>;

}  // namespace

ZP_REGISTER_OPS(dcr<Tensor>, crd<Tensor>, shortd<Tensor, Tensor>, shortd<QUint8CroutonTensor, QuantUint8Tensor>,
                shortd<QUint8CroutonTensor_TCM, QuantUint8Tensor_TCM>, shortd<QUint16CroutonTensor, QuantUint16Tensor>,
                shortd<QUint16CroutonTensor_TCM, QuantUint16Tensor_TCM>, shortd<F16CroutonTensor, PlainFloat16Tensor>,
                shortd<F16CroutonTensor_TCM, PlainFloat16Tensor_TCM>,
                shortd<BFloat16CroutonTensor, PlainBFloat16Tensor>,
                shortd<BFloat16CroutonTensor_TCM, PlainBFloat16Tensor_TCM>);

// The forms the tests call directly.
template int space_to_depth_impl(Tensor&, Tensor const&, Int32Tensor const&);
template int s2d_shortd_crtout_impl(QUint8CroutonTensor&, QuantUint8Tensor const&, Int32Tensor const&, trisk::OsS);
template int s2d_shortd_crtout_impl(QUint16CroutonTensor&, QuantUint16Tensor const&, Int32Tensor const&, trisk::OsS);
template int space_to_depth_crd_ref_impl(Tensor&, Tensor const&, Int32Tensor const&);
template int s2d_shortd_crtout_impl(Tensor&, Tensor const&, Int32Tensor const&, trisk::OsS);
