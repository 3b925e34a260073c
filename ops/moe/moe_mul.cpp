// The elementwise product of two gathered tensors on the blocks that hold the
// expert's tokens, the blocks shared among the slices.
#include "engine/graph/ops/op_registration.h"
#include "kernels/include/elementwise_kernels.h"
#include "ops/moe/moe_token_map.h"
#include "ops/common/op_util.h"

namespace {

// Multiplies only the blocks that the token count makes active, leaving the rest of the output as
// it was. The op checks the parameter record and the operands' storage, takes its slice's run of
// active blocks, and hands the kernel three block tables advanced to that run. Slices therefore
// write separate blocks and need no ordering among themselves.
constexpr char kLogFile[] = "moe_mul.cpp";

// Repeats the low 16 bits in both halves, dropping the upper ones: 0x12345 becomes 0x23452345.
uint32_t both_halves(uint32_t h) { return (h & 0xFFFFu) | (h << 16); }

}  // namespace

template <class T>
GraphStatus MoeMul_16_impl(T& out, T const& a, T const& b, Int32Tensor const& params, Tensor const& count_t,
                           trisk::OsS oss) {
  using namespace trisk::moe;
  const int32_t count = scalar_int(count_t);
  // This test comes before the parameters are read, so an expert without tokens succeeds whatever
  // its record holds.
  if (count <= 0) {
    if (zeltodsp_log_level() > 10) zeltodsp_log(11, "%s:58:MoeMul_16: gather_count=%d, skip\n", kLogFile, count);
    return 0;
  }
  int32_t const* w = flat_words(params);
  if (w == nullptr || words_held(params) < 6) {
    zeltodsp_log(0, "%s:0::ERROR:MoeMul_16: the parameter record holds fewer than 6 words\n", kLogFile);
    return 255;
  }
  // The flags are the upper half of word 0. Either of their two lowest bits stops the op, so a
  // word 0 of 0x00010000 is refused.
  const uint32_t flags = static_cast<uint32_t>(w[0]) >> 16;
  if ((flags & 3) != 0) {
    zeltodsp_log(0, "%s:69::ERROR:MoeMul_16: unexpected broadcast flags=0x%x\n", kLogFile, flags);
    return 255;
  }
  const trisk::ops_int::dims4 e = trisk::ops_int::dims_of(out);
  const uint32_t N = active_blocks(e[1], e[2], e[3], count);
  const Share sh = slice_share(N, oss);
  if (sh.empty()) return 0;
  // The tables need to reach only the end of this slice's run, as no later entry is passed on.
  if (out.blocktab_len() < sh.end || a.blocktab_len() < sh.end || b.blocktab_len() < sh.end ||
      !trisk::ops_int::storage_covers_dims(out) || !trisk::ops_int::storage_covers_dims(a) ||
      !trisk::ops_int::storage_covers_dims(b)) {
    zeltodsp_log(0, "%s:0::ERROR:MoeMul_16: an operand holds fewer than %zu active blocks\n", kLogFile, size_t{N});
    return 255;
  }
  if (zeltodsp_log_level() > 10)
    zeltodsp_log(11,
                 "%s:132:MoeMul_16[slice %u/%u]: dims=%zdx%zdx%zdx%zd gather_count=%zu active_blocks=%zu "
                 "first=%zu count=%zu\n",
                 kLogFile, oss.slice_number(), oss.slice_count(), trisk::ops_int::zd(e[0]), trisk::ops_int::zd(e[1]),
                 trisk::ops_int::zd(e[2]), trisk::ops_int::zd(e[3]), size_t(count), size_t{N}, size_t{sh.start},
                 size_t{sh.size()});
  const uint32_t w3 = static_cast<uint32_t>(w[3]);
  // A block has up to 8 rows of two 128-byte vectors: height 3 gives 6 vectors, height 20 gives
  // 16.
  const int32_t nvec = 2 * static_cast<int32_t>(e[1] < 8 ? e[1] : 8);
  // Word 3 packs two 16-bit values, each spread over both halves of its argument. Words 2, 4 and 5
  // go through unchanged.
  elementwise_mul_crouton_u16(out.blocktab_ptr() + sh.start, a.blocktab_ptr() + sh.start,
                              b.blocktab_ptr() + sh.start, static_cast<int32_t>(sh.size()), w[2], both_halves(w3),
                              both_halves(w3 >> 16), w[4], w[5], nvec, 0);
  return 0;
}

// The template's body is in this source file, so other files can link only against the
// instantiations made here.
template GraphStatus MoeMul_16_impl<QUint16CroutonTensor>(QUint16CroutonTensor&, QUint16CroutonTensor const&,
                                                          QUint16CroutonTensor const&, Int32Tensor const&,
                                                          Tensor const&, trisk::OsS);
template GraphStatus MoeMul_16_impl<QUint16CroutonTensor_TCM>(QUint16CroutonTensor_TCM&,
                                                              QUint16CroutonTensor_TCM const&,
                                                              QUint16CroutonTensor_TCM const&, Int32Tensor const&,
                                                              Tensor const&, trisk::OsS);

ZP_REGISTER_OPS(trisk::op<"q::MoeMul_16.qu16", &MoeMul_16_impl<QUint16CroutonTensor>>,
                trisk::op<"q::MoeMul_16.qu16.tcm", &MoeMul_16_impl<QUint16CroutonTensor_TCM>>);
