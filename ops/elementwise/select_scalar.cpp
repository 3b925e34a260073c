// The scalar selects and the MobileBERT helpers: whole storages chosen by one
// predicate value p = step * (code - offset), copied by DMA on a local ring of
// 16 descriptors or by the vector copy and fill routines.
#include "ops/elementwise/select_scalar.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/elementwise/select_scalar_dma.h"

namespace {

// Picks one whole source storage by a predicate, or masks, clears or regroups blocks for the
// MobileBERT ops. The predicate ops first turn the predicate tensor into a float; the selects take
// x for exactly 1 and y otherwise, while the section clear tests against 0. They then skip data
// already in place and move the rest, the SelectScalar forms through DMA helpers and the
// MobileBERT forms through the vector routines. The mask and repack ops take no predicate and
// check fixed shapes instead. Registration at the end binds the forms to op names and attaches the
// predicate's type hook where one is used.
constexpr char kLogFile[] = "select_scalar";
using trisk::ops_int::dims_of;
using trisk::select_scalar::blocks;
using trisk::select_scalar::kBlock;
using trisk::select_scalar::kMaxPiece;

// One 16-byte vector; two of them cover the 32 channels of a position in the output mask.
typedef uint32_t u32x4 __attribute__((vector_size(16)));

// Matches the level 11 that the debug lines are logged with.
bool debug_on() { return zeltodsp_log_level() > 10; }

// The format must take the file name as %s and then four %zu; the dims are widened to size_t
// because variadic arguments are not converted to fit.
void log_dims(char const* fmt, Tensor const& t) {
  const auto d = dims_of(t);
  zeltodsp_log(11, fmt, kLogFile, size_t{d[0]}, size_t{d[1]}, size_t{d[2]}, size_t{d[3]});
}

// Adds this file's log name to the shared reader. On false the callers return failure without
// using *v.
bool predicate_value(Tensor const& p, float* v, char const* name) {
  return trisk::select_scalar::predicate_value(p, v, kLogFile, name);
}
// Callers index both block tables up to the output's count once this has returned true.
template <class T>
bool blocks_cover(T const& out, T const& src, char const* name) {
  return trisk::select_scalar::blocks_cover(out, src, kLogFile, name);
}

}  // namespace

// Copies the chosen flat storage as raw bytes, so one body serves float, 16-bit and 8-bit element
// types. Shapes are logged but not compared; the byte counts decide whether the copy can run.
template <class P, class T>
GraphStatus select_scalar_flat_impl(T& out, T const& x, T const& y, P const& pred) {
  if (debug_on()) {
    log_dims("%s:171:SelectScalar, x dims: %zu,%zu,%zu,%zu\n", x);
    log_dims("%s:172:SelectScalar, y dims: %zu,%zu,%zu,%zu\n", y);
  }
  float p;
  if (!predicate_value(pred, &p, "SelectScalar")) return trisk::graph_status::failure;
  // The comparison is exact. With step 0.5 and offset 0, code 2 gives 1.0 and picks x, while code
  // 3 gives 1.5 and picks y; a NaN also picks y.
  T const& src = p == 1.0f ? x : y;
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  // The const_cast only reaches the non-const accessor; the source is read, not written.
  auto const* from = static_cast<uint8_t const*>(const_cast<T&>(src).raw_data());
  // Equal start addresses mean the chosen input already is the output, so no transfer is queued.
  if (from == dst) {
    if (debug_on())
      zeltodsp_log(11, "%s:180:SelectScalar op is src destructive. There's no need to copy the data.\n", kLogFile);
    return 0;
  }
  uint32_t n = out.total_storage_bytes();
  // The copy takes the output's extent from the chosen input: refused when
  // the input's storage is smaller.
  if (n != 0 && (dst == nullptr || from == nullptr || src.total_storage_bytes() < n)) {
    OPLOG_ERROR("SelectScalar: the source holds %u bytes, the output %u",
               from == nullptr ? 0u : static_cast<unsigned>(src.total_storage_bytes()), static_cast<unsigned>(n));
    return trisk::graph_status::failure;
  }
  // The ring lives in this frame, so the queued pieces must be brought to an end by finish()
  // before the function returns.
  trisk::OverlappedDMABase dma(0);
  // The strict comparison leaves the last piece, full or partial, to the line after the loop. A
  // size of 2 * kMaxPiece + 5 queues two full pieces and one of 5 bytes; exactly 2 * kMaxPiece
  // queues one here and one below.
  while (n > kMaxPiece) {
    trisk::select_scalar::queue_piece(dma, dst, from, kMaxPiece);
    dst += kMaxPiece;
    from += kMaxPiece;
    n -= kMaxPiece;
  }
  if (n != 0) trisk::select_scalar::queue_piece(dma, dst, from, n);
  // Also reached when the output is empty and nothing was queued; its result becomes the op's
  // status.
  return trisk::select_scalar::finish(dma, kLogFile, "SelectScalar");
}

// The block-table counterpart of the flat select: same rule for x and y, but the data is reached
// through tables of blocks.
template <class P, class T>
GraphStatus select_scalar_crt_impl(T& out, T const& x, T const& y, P const& pred) {
  if (debug_on()) {
    log_dims("%s:54:SelectScalar.crt, x dims: %zu,%zu,%zu,%zu\n", x);
    log_dims("%s:55:SelectScalar.crt, y dims: %zu,%zu,%zu,%zu\n", y);
  }
  float p;
  if (!predicate_value(pred, &p, "SelectScalar.crt")) return trisk::graph_status::failure;
  T const& src = p == 1.0f ? x : y;
  // Compares the tables, not the blocks in them. Distinct tables go to the copy helper even if
  // they list the same blocks.
  if (src.blocktab_ptr() == out.blocktab_ptr()) {
    if (debug_on())
      zeltodsp_log(11, "%s:65:SelectScalar.crt op is src destructive. There's no need to copy the data.\n",
                   kLogFile);
    return 0;
  }
  return trisk::select_scalar::copy_blocks_by_dma(out, src, kLogFile, "SelectScalar.crt");
}

// Same choice as the DMA form, but copied block by block with the vector routine, and without
// debug lines.
template <class P, class T>
GraphStatus mobilebert_select_scalar_crt_impl(T& out, T const& x, T const& y, P const& pred) {
  const unsigned n = out.blocktab_len();
  // An empty output succeeds before the predicate is read, so an unreadable predicate goes
  // unreported here.
  if (n == 0) return 0;
  float p;
  if (!predicate_value(pred, &p, "MobileBertSelectScalar.crt")) return trisk::graph_status::failure;
  T const& src = p == 1.0f ? x : y;
  if (!blocks_cover(out, src, "MobileBertSelectScalar.crt")) return trisk::graph_status::failure;
  uint8_t* const* ob = blocks(out);
  uint8_t* const* sb = blocks(src);
  // Tables may share single blocks; those already hold the right data and are skipped.
  for (unsigned i = 0; i < n; ++i)
    if (ob[i] != sb[i]) vmemcpy_h(ob[i], sb[i], kBlock);
  return 0;
}

// Copies the input when the predicate is exactly 0 and otherwise fills the output with the code
// for zero. Unlike the selects, 0.5, 2 or NaN all fall on the fill side.
template <class P, class T>
GraphStatus mobilebert_section_zero_if_crt_impl(T& out, T const& in, P const& pred) {
  const unsigned n = out.blocktab_len();
  if (n == 0) return 0;
  float p;
  if (!predicate_value(pred, &p, "MobileBertSectionZeroIf.crt")) return trisk::graph_status::failure;
  uint8_t* const* ob = blocks(out);
  if (p == 0.0f) {
    if (!blocks_cover(out, in, "MobileBertSectionZeroIf.crt")) return trisk::graph_status::failure;
    uint8_t* const* ib = blocks(in);
    for (unsigned i = 0; i < n; ++i)
      if (ob[i] != ib[i]) vmemcpy_h(ob[i], ib[i], kBlock);
    return 0;
  }
  // The input's blocks are not needed for a fill, so only the output's are checked here.
  if (trisk::has_null_block(out)) {
    OPLOG_ERROR("MobileBertSectionZeroIf.crt: the output has no storage");
    return trisk::graph_status::failure;
  }
  // The quantised code for real 0 is the offset, taken from the input. Its low byte is the fill
  // value, so an offset of 128 fills with 0x80.
  const int32_t zero = in.interface_offset();
  // Blocks that follow one another in memory are filled by one call.
  for (unsigned i = 0; i < n;) {
    // j ends one past the run. Blocks at A, A + kBlock, A + 2 * kBlock and an unrelated B give one
    // fill of 3 * kBlock bytes and one of kBlock. As j starts at i + 1, every pass advances.
    unsigned j = i + 1;
    while (j < n && ob[j] == ob[j - 1] + kBlock) ++j;
    vmemset_h(ob[i], zero & 0xFF, static_cast<int32_t>((j - i) * kBlock));
    i = j;
  }
  return 0;
}

// Keeps the two value channels of a position where the mask's code is non-zero and stores code 0
// elsewhere. The values are copied as codes, without rescaling between the offsets of input and
// output.
template <class T>
GraphStatus mobilebert_output_mask(T& out, T const& values, T const& mask) {
  const auto is = [](Tensor const& t, unsigned d) {
    const auto e = dims_of(t);
    return t.rank() == 4 && e[0] == 1 && e[1] == 48 && e[2] == 8 && e[3] == d;
  };
  // The mask's offset must be 0 so that a non-zero code means a non-zero value; the loop below
  // tests the raw byte.
  if (!is(out, 2) || !is(values, 2) || !is(mask, 1) || mask.interface_offset() != 0) return 255;
  const unsigned n = out.blocktab_len();
  // The loop runs over the output's block count, so the inputs may hold more blocks but not fewer.
  if (values.blocktab_len() < n || mask.blocktab_len() < n || trisk::has_null_block(out) ||
      trisk::has_null_block(values) || trisk::has_null_block(mask)) {
    OPLOG_ERROR("MobileBertOutputMask: an input holds fewer blocks than the output");
    return 255;
  }
  uint8_t* const* ob = blocks(out);
  uint8_t* const* vb = blocks(values);
  uint8_t* const* mb = blocks(mask);
  for (unsigned i = 0; i < n; ++i) {
    uint8_t* o = ob[i];
    uint8_t const* v = vb[i];
    uint8_t const* m = mb[i];
    // 64 positions of 32 channels; only the mask's channel 0 is read, and
    // channels 0 and 1 are the only ones the values reach. Each position is
    // read before it is written, so an output over an input's block is fine.
    for (unsigned pos = 0; pos < kBlock; pos += 32) {
      uint16_t pair;
      std::memcpy(&pair, v + pos, 2);
      // Turns the test into a bit mask without a branch: mask code 7 gives 0xFFFFFFFF and keeps
      // the pair, code 0 gives 0 and clears it.
      const uint32_t keep = 0u - static_cast<uint32_t>(m[pos] != 0);
      // Built as vectors: a word array stored piecewise and reloaded whole
      // stalls on store forwarding.
      const u32x4 first = {pair & keep, 0, 0, 0};
      const u32x4 zero = {0, 0, 0, 0};
      // The two stores write all 32 channels, so channels 2 to 31 become 0 whatever the input held
      // there.
      std::memcpy(o + pos, &first, 16);
      std::memcpy(o + pos + 16, &zero, 16);
    }
  }
  return 0;
}

namespace trisk::select_scalar {

// Splits 48 rows into n consecutive bands that differ by at most one row, the first 48 % n taking
// the extra one. For n = 5, q is 9 and r is 3: slices 0 to 2 take 10 rows from 0, 10 and 20, slice
// 3 takes 9 from 30 and slice 4 takes 9 from 39. A count of 0 or 1 gives the whole range.
RowBand repack_rows(unsigned n, unsigned i) {
  if (n <= 1) return {0, 48};
  // A slice number beyond the count takes nothing.
  if (i >= n) return {0, 0};
  const unsigned q = 48 / n, r = 48 % n;
  return {std::min(r, i) + i * q, i < r ? q + 1 : q};
}

}  // namespace trisk::select_scalar

// Folds a row of 384 columns into 48 rows of 8: input columns 8r to 8r + 7 become output row r.
// Codes are moved unchanged, and a call handles only its own slice's rows.
template <class T>
GraphStatus mobilebert_querypacked_embedding_repack(T& out, T const& in, trisk::OsS oss) {
  const auto di = dims_of(in), d_o = dims_of(out);
  if (in.rank() != 4 || out.rank() != 4 || di != trisk::ops_int::dims4{1, 1, 384, 128} ||
      d_o != trisk::ops_int::dims4{1, 48, 8, 128})
    return 255;
  // Each 256-byte move is one block row: start offsets off the block grid in
  // width or depth would carry it across rows or blocks.
  const auto on_grid = [](T const& t) { return t.shape_ptr()->pad[2] % 8 == 0 && t.shape_ptr()->pad[3] % 32 == 0; };
  if (!on_grid(in) || !on_grid(out) || trisk::has_null_block(in) || trisk::has_null_block(out)) {
    OPLOG_ERROR("MobileBertQueryPackedEmbeddingRepack: operands off the block grid");
    return 255;
  }
  // The bands do not overlap, so slices write separate output rows; the full output needs every
  // slice to run.
  const auto band = trisk::select_scalar::repack_rows(oss.slice_count(), oss.slice_number());
  for (unsigned r = band.first; r < band.first + band.count; ++r)
    for (unsigned d = 0; d < 128; d += 32) {
      // For r = 5 and d = 32 the source starts at column 40, channel 32, and lands in row 5,
      // column 0, channel 32. The 256 bytes are 8 columns of 32 channels.
      long ic[4] = {0, 0, static_cast<long>(8 * r), static_cast<long>(d)};
      long oc[4] = {0, static_cast<long>(r), 0, static_cast<long>(d)};
      auto const* s = static_cast<uint8_t const*>(in.element_addr0(4, ic));
      auto* o = static_cast<uint8_t*>(out.element_addr0(4, oc));
      std::memcpy(o, s, 256);
    }
  return 0;
}

// Explicit instantiations give these templates, defined only in this source, a body that other
// translation units can link to.
#define ZP_SELECT_SCALAR_FORMS(P, T)                                                                  \
  template GraphStatus select_scalar_flat_impl<P, T>(T&, T const&, T const&, P const&);
ZP_SELECT_SCALAR_FORMS(PredicateTensor, PlainFloatTensor)
ZP_SELECT_SCALAR_FORMS(PredicateTensor, PlainFloatTensor_TCM)
ZP_SELECT_SCALAR_FORMS(PredicateTensor, PlainFloat16Tensor)
ZP_SELECT_SCALAR_FORMS(PredicateTensor, PlainFloat16Tensor_TCM)
ZP_SELECT_SCALAR_FORMS(PredicateTensor, QuantUint8Tensor)
ZP_SELECT_SCALAR_FORMS(PredicateTensor, QuantUint8Tensor_TCM)
ZP_SELECT_SCALAR_FORMS(PredicateTensor, QuantUint16Tensor)
ZP_SELECT_SCALAR_FORMS(PredicateTensor, QuantUint16Tensor_TCM)
#undef ZP_SELECT_SCALAR_FORMS
#define ZP_SELECT_SCALAR_CRT(P, T) \
  template GraphStatus select_scalar_crt_impl<P, T>(T&, T const&, T const&, P const&);
ZP_SELECT_SCALAR_CRT(PredicateTensor, F16CroutonTensor)
ZP_SELECT_SCALAR_CRT(PredicateTensor, F16CroutonTensor_TCM)
ZP_SELECT_SCALAR_CRT(PredicateTensor, QUint8CroutonTensor)
ZP_SELECT_SCALAR_CRT(PredicateTensor, QUint8CroutonTensor_TCM)
ZP_SELECT_SCALAR_CRT(PredicateTensor, QUint16CroutonTensor)
ZP_SELECT_SCALAR_CRT(PredicateTensor, QUint16CroutonTensor_TCM)
#undef ZP_SELECT_SCALAR_CRT
template GraphStatus mobilebert_select_scalar_crt_impl<PredicateTensor, QUint8CroutonTensor>(
    QUint8CroutonTensor&, QUint8CroutonTensor const&, QUint8CroutonTensor const&, PredicateTensor const&);
template GraphStatus mobilebert_section_zero_if_crt_impl<PredicateTensor, QUint8CroutonTensor>(
    QUint8CroutonTensor&, QUint8CroutonTensor const&, PredicateTensor const&);
template GraphStatus mobilebert_output_mask<QUint8CroutonTensor_TCM>(QUint8CroutonTensor_TCM&,
                                                                     QUint8CroutonTensor_TCM const&,
                                                                     QUint8CroutonTensor_TCM const&);
template GraphStatus mobilebert_querypacked_embedding_repack<QUint8CroutonTensor>(QUint8CroutonTensor&,
                                                                                  QUint8CroutonTensor const&,
                                                                                  trisk::OsS);

namespace {

using PB = PredicateTensor;
// Passed with each op that takes a predicate, so the predicate's tensor type is registered along
// with it.
constexpr trisk::op_hook_fn kPred = &trisk::register_tensor_type<PredicateTensor>;

// Binds a name, function and flags to the predicate hook. The repack and mask ops have no
// predicate operand and use the plain trisk::op form.
template <trisk::fixed_string Name, auto F, uint32_t Flags>
using entry = trisk::op_impl<Name, "", trisk::op_class_for_t<F, Flags>, kPred>;

template <class T>
using flat = entry<"q::SelectScalar", &select_scalar_flat_impl<PB, T>, 0x400004>;
template <class T>
using crt = entry<"q::SelectScalar.crt", &select_scalar_crt_impl<PB, T>, 0x400004>;
template <class T>
using mb_select = entry<"q::MobileBertSelectScalar.crt", &mobilebert_select_scalar_crt_impl<PB, T>, 0x400004>;
template <class T>
using mb_zero_if = entry<"q::MobileBertSectionZeroIf.crt", &mobilebert_section_zero_if_crt_impl<PB, T>, 0x400004>;
template <class T>
using mb_repack = trisk::op<"q::MobileBertQueryPackedEmbeddingRepack", &mobilebert_querypacked_embedding_repack<T>, 0x4>;
using mb_mask = trisk::op<"q::MobileBertOutputMask", &mobilebert_output_mask<QUint8CroutonTensor_TCM>, 0x400004>;

// These pin the signatures at compile time, so a changed operand list or tensor type stops the
// build. Here three tensors of one type (the output, x and y) are followed by the predicate.
static_assert(flat<PlainFloatTensor_TCM>::signature.view() == "SelectScalar@Ff*3.qB");
static_assert(crt<F16CroutonTensor>::signature.view() == "SelectScalar.crt@ce*3.qB");
static_assert(mb_zero_if<QUint8CroutonTensor_TCM>::signature.view() == "MobileBertSectionZeroIf.crt@CB*2.qB");
static_assert(mb_mask::signature.view() == "MobileBertOutputMask@CB*3");
// Two tensors only: the slice argument does not appear in the signature.
static_assert(mb_repack<QUint8CroutonTensor>::signature.view() == "MobileBertQueryPackedEmbeddingRepack@cB*2");

}  // namespace

// The mask op is listed only for the TCM crouton type, the one it is instantiated with; the other
// ops here have both memory forms.
ZP_REGISTER_OPS(flat<PlainFloatTensor_TCM>, flat<PlainFloatTensor>, flat<PlainFloat16Tensor_TCM>,
                flat<PlainFloat16Tensor>, flat<QuantUint8Tensor>, flat<QuantUint8Tensor_TCM>,
                flat<QuantUint16Tensor>, flat<QuantUint16Tensor_TCM>, crt<F16CroutonTensor>,
                crt<F16CroutonTensor_TCM>, crt<QUint8CroutonTensor>, crt<QUint8CroutonTensor_TCM>,
                crt<QUint16CroutonTensor>, crt<QUint16CroutonTensor_TCM>, mb_select<QUint8CroutonTensor>,
                mb_select<QUint8CroutonTensor_TCM>, mb_zero_if<QUint8CroutonTensor>,
                mb_zero_if<QUint8CroutonTensor_TCM>, mb_mask, mb_repack<QUint8CroutonTensor>,
                mb_repack<QUint8CroutonTensor_TCM>);
