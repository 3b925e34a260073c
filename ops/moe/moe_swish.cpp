// Swish on the blocks of a gathered tensor that hold the expert's tokens, the
// blocks shared among the slices.
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/quant_activation.h"
#include "ops/moe/moe_token_map.h"
#include "ops/common/op_util.h"

namespace {

// Each slice turns the gathered token count into a number of active blocks, takes its own
// contiguous range of them and passes the matching input and output block pointers to one kernel
// call. The ranges do not overlap, so no two slices write the same output block. Blocks past the
// active ones are not written and keep whatever they held.
constexpr char kLogFile[] = "moe_swish.cpp";

}  // namespace

// The 64 values of 16 bits fill exactly the 128 bytes of the alignment. The extern declaration in
// the header gives this const external linkage; without it the table would be local to this file.
alignas(128) const int16_t kMoeSwishTable[64] = {
    -1125,  -58,    -742,  -117,   -1192,  -250,   -1725,  -475,   -2424,  -837,   -3266,  -1392,  -4178,
    -2214,  -5006,  -3385, -5405,  -4987,  -4952,  -7078,  -3158,  -9658,  262,    -12622, 4941,   -15726,
    9594,   -18595, 12789, -20788, 13087,  -21927, -36,    32766,  -390,   32746,  -672,   32702,  -1115,
    32613,  -1760,  32453, -2667,  32179,  -3894,  31735,  -5465,  31044,  -7354,  30007,  -9406,  28509,
    -11296, 26426,  -12509, 23647, -12443, 20101,  -10586, 15800,  -6953,  10858,  -2101,  5494};

template <class T>
GraphStatus MoeSwish_16_impl(T& out, T const& in, Int32Tensor const& params, Tensor const& count_t, trisk::OsS oss) {
  using namespace trisk::moe;
  const int32_t count = scalar_int(count_t);
  // A count operand without an element reads as 0 and also ends here, with success and the output
  // untouched.
  if (count <= 0) {
    if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:60:MoeSwish_16: gather_count=%d, skip\n", kLogFile, count);
    return 0;
  }
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(in);
  // With H = 8, W = 64, K = 64 and count = 40, two width steps, two depth blocks and one height
  // block give N = 4; three slices then take 1, 1 and 2 blocks.
  const uint32_t N = active_blocks(e[1], e[2], e[3], count);
  const Share sh = slice_share(N, oss);
  if (sh.empty()) return 0;
  int32_t const* w = flat_words(params);
  // The block tables must reach sh.end, not just sh.size() entries, because the pointers below
  // start at sh.start.
  if (w == nullptr || words_held(params) < 6 || out.blocktab_len() < sh.end || in.blocktab_len() < sh.end ||
      !trisk::ops_int::storage_covers_dims(in) || !trisk::ops_int::storage_covers_dims(out)) {
    zeltodsp_log(0, "%s:0::ERROR:MoeSwish_16: parameters or blocks short of %zu active blocks\n", kLogFile,
                 size_t{N});
    return 255;
  }
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11,
                 "%s:118:MoeSwish_16[slice %u/%u]: dims=%zdx%zdx%zdx%zd gather_count=%zu active_blocks=%zu "
                 "first=%zu count=%zu\n",
                 kLogFile, oss.slice_number(), oss.slice_count(), trisk::ops_int::zd(e[0]), trisk::ops_int::zd(e[1]),
                 trisk::ops_int::zd(e[2]), trisk::ops_int::zd(e[3]), size_t(count), size_t{N}, size_t{sh.start},
                 size_t{sh.size()});
  auto* const* o = reinterpret_cast<uint16_t* const*>(out.blocktab_ptr()) + sh.start;
  auto const* const* i = reinterpret_cast<uint16_t const* const*>(in.blocktab_ptr()) + sh.start;
  // The parameter words go in as 2, 0, 1, 4, 3, 5, not in stored order.
  swish_u16_crouton(o, i, kMoeSwishTable, static_cast<int32_t>(sh.size()), 8, w[2], w[0], w[1], w[4], w[3], w[5]);
  return 0;
}

template GraphStatus MoeSwish_16_impl<QUint16CroutonTensor>(QUint16CroutonTensor&, QUint16CroutonTensor const&,
                                                            Int32Tensor const&, Tensor const&, trisk::OsS);
template GraphStatus MoeSwish_16_impl<QUint16CroutonTensor_TCM>(QUint16CroutonTensor_TCM&,
                                                                QUint16CroutonTensor_TCM const&, Int32Tensor const&,
                                                                Tensor const&, trisk::OsS);

ZP_REGISTER_OPS(trisk::op<"q::MoeSwish_16.qu16", &MoeSwish_16_impl<QUint16CroutonTensor>>,
                trisk::op<"q::MoeSwish_16.qu16.tcm", &MoeSwish_16_impl<QUint16CroutonTensor_TCM>>);
