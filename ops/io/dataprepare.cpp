// Staging between DDR and VTCM: whole-storage copies of flat and weight
// tensors on an op-local DMA ring, flat activations converted into VTCM
// croutons (kernels, or an element reference that requantizes), and crouton
// activations copied block by block (or by tiles where their blocks do not
// line up).
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/graph_handle.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/os/dma_manager.h"
#include "engine/tensor/tensor_registry.h"
#include "engine/tensor/tensor_types.h"
#include "engine/tensor/tile_ext.h"
#include "kernels/include/layout_convert.h"
#include "ops/common/crouton_flatten.h"
#include "ops/common/crouton_grid.h"
#include "ops/common/element_move.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "dataprepare";

using trisk::ops_int::dims4;
using trisk::ops_int::dims_of;

template <class T>
uint8_t* bytes_of(T const& t) {
  return static_cast<uint8_t*>(const_cast<T&>(t).raw_data());
}

template <class T>
constexpr bool is_crouton() {
  return T::layout::is_indirect;
}

template <class T>
uint64_t storage_bytes(T const& t) {
  return uint64_t{t.total_storage_elements()} * T::element_size;
}

// The copy as the queue makes it: a fresh overlapped object (count 0, tail
// at slot 15, flags 0), enqueue_memcpy, then the wait for its last
// descriptor; the object's scope-exit wait finds it drained. Out of line: the
// object's room in a frame of its own (see copy_and_wait).
__attribute__((noinline)) int copy_on_object(void* dst, void const* src, uint32_t len) {
  trisk::OverlappedDMAOnStack q;
  q->enqueue_memcpy(dst, src, len);
  return q->wait_all();
}

// One descriptor on a fresh overlapped object, waited for. A copy under
// 64 KiB that the idle engine moves in its link leaves nothing of the object
// to be read: its words (count, tail, flags), the descriptor's link, source
// and destination words and the tail's link word are written only for a copy
// dmlink takes (copy_on_object). The descriptor of the idle road is the
// frame's own; the link stores its word 1 with the done bit after the bytes
// and reports it, which ends the wait. Keeping the object's room out of this
// frame keeps the frame small: a large one slows the load of the arguments
// the caller has just pushed.
[[gnu::always_inline]] inline int copy_and_wait(void* dst, void const* src, uint32_t len) {
  namespace dma = trisk::dma;
  trisk::PortableDMA d;
  // Word 1 is then the length (flags 0).
  if (len - 1 < 0xFFFFu && dmlink_idle_1d(nullptr, &d, len, dma::addr32(src), dma::addr32(dst))) return 0;
  return copy_on_object(dst, src, len);
}

// Out of line, so that the copy's own path stays short.
__attribute__((noinline, cold)) void refuse_copy(uint64_t n, uint64_t room) {
  OPLOG_ERROR("data prepare of %llu bytes into %llu", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(room));
}

}  // namespace

// The whole max-dims storage of the input into the output by DMA, waited
// for; a crouton output converts element by element (the reference).
template <class OutType, class InType>
int data_prepare(OutType& out, InType const& in, Zunt::gX) {
  if constexpr (is_crouton<OutType>()) {
    if (zeltodsp_log_level() >= 1) {
      constexpr char const* sig =
          std::is_same_v<OutType, QInt8CroutonTensor_TCM>
              ? "int data_prepare(OutType &, const InType &, trisk::GHandleX) [OutType = ConcreteTensor<Tdefs::QInt8Crouton_TCM>, InType = ConcreteTensor<Tdefs::QuantInt8>]"
          : std::is_same_v<OutType, QUint16CroutonTensor_TCM>
              ? "int data_prepare(OutType &, const InType &, trisk::GHandleX) [OutType = ConcreteTensor<Tdefs::QUint16Crouton_TCM>, InType = ConcreteTensor<Tdefs::QuantUint16_TCM>]"
              : "int data_prepare(OutType &, const InType &, trisk::GHandleX) [OutType = ConcreteTensor<Tdefs::Int32Crouton_TCM>, InType = ConcreteTensor<Tdefs::Int32>]";
      zeltodsp_log(1, "%s:125:WARNING:Data Prepare reference code: %s\n", kLogFile, sig);
    }
    const dims4 ei = dims_of(in), eo = dims_of(out);
    // The loop walks the input's extent through the output's blocks.
    if (!trisk::ops_int::covers(eo, ei) || !trisk::ops_int::storage_covers_dims(in) ||
        !trisk::ops_int::storage_covers_dims(out)) {
      ZP_OPINT_SMALL_OUTPUT(eo, ei);
      return -1;
    }
    const trisk::ops_int::ElementMove<OutType, InType> move(out, in);
    trisk::ops_int::for_each_element(ei, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
      move(out, b, h, w, d, in, b, h, w, d);
    });
    return 0;
  } else {
    // The byte count in 32 bits: a storage of 4 GiB or more is refused below.
    const uint32_t elems = in.total_storage_elements();
    constexpr uint32_t esize = InType::element_size;
    const uint32_t n = elems * esize;
    // Tensors of one interned shape and element size hold the same storage.
    const bool fits = (OutType::element_size == esize && static_cast<void const*>(out.shape_ptr()) == in.shape_ptr()) ||
                      uint64_t{n} <= storage_bytes(out);
    if (elems > UINT32_MAX / esize || !fits || (n != 0 && (bytes_of(in) == nullptr || bytes_of(out) == nullptr))) {
      refuse_copy(storage_bytes(in), storage_bytes(out));
      return -1;
    }
    if (n == 0) return 0;
    // A wait the engine's error state ended is a failed copy.
    return copy_and_wait(bytes_of(out), bytes_of(in), n) == 0 ? 0 : -1;
  }
}

// Flat to crouton by the converter kernels, one batch at a time from the
// first block of the batch (the output's start offsets are not applied).
template <class Out, class In>
int data_prep_flin_crout_totcm(Out& out, In const& in, Zunt::gX) {
  const dims4 e = dims_of(in);
  if (e[0] == 0) return 0;
  auto const* s = out.shape_ptr();
  if (e[0] > s->max_dims[0] || e[1] > s->max_dims[1] || e[2] > s->max_dims[2] || e[3] > s->max_dims[3] ||
      !trisk::ops_int::storage_covers_dims(in)) {
    OPLOG_ERROR("flat %ux%ux%ux%u does not fit the crouton %ux%ux%ux%u", e[0], e[1], e[2], e[3], s->max_dims[0],
                s->max_dims[1], s->max_dims[2], s->max_dims[3]);
    return -1;
  }
  for (unsigned i = 0; i < out.blocktab_len(); ++i) {
    if (out.blocktab_ptr()[i] == nullptr) {
      OPLOG_ERROR("crouton output without its blocks");
      return -1;
    }
  }
  trisk::ops_int::flat_to_crouton_kernels(out, in);
  return 0;
}

namespace {

// The byte position of element (0, 0, 0, 0) inside its block.
template <class T>
uint32_t in_block_key(T const& t) {
  auto const* s = t.shape_ptr();
  const uint32_t ph = s->pad[1], pw = s->pad[2], pd = s->pad[3];
  if constexpr (std::is_same_v<typename T::layout, Ldefs::H1WideCrouton_16>) {
    return 2 * (((pw / 2) % 16) * 64 + (pd % 32) * 2 + (pw % 2));
  } else if constexpr (T::element_size == 1) {
    return (ph % 8) * 256 + (pw % 8) * 32 + (pd % 32);
  } else if constexpr (T::element_size == 2) {
    return 2 * ((ph % 8) * 128 + ((pw / 2) % 2) * 64 + (pd % 32) * 2 + (pw % 2));
  } else {
    return 4 * ((ph % 8) * 64 + (pw % 2) * 32 + (pd % 32));
  }
}

template <class Out, class In>
int crouton_copy(Out& out, In const& in) {
  const unsigned no = out.blocktab_len(), ni = in.blocktab_len();
  if (no != ni && zeltodsp_log_level() >= 1)
    zeltodsp_log(1, "%s:302:WARNING:using activations_from_vtcm for unaligned tensor\n", kLogFile);
  for (unsigned i = 0; i < no; ++i)
    if (out.blocktab_ptr()[i] == nullptr) return -1;
  for (unsigned i = 0; i < ni; ++i)
    if (in.blocktab_ptr()[i] == nullptr) return -1;
  // Block for block only where both tables walk the same blocks the same way.
  if (no == ni && in_block_key(out) == in_block_key(in)) {
    for (unsigned i = 0; i < no; ++i) std::memcpy(out.blocktab_ptr()[i], in.blocktab_ptr()[i], 2048);
    return 0;
  }
  if (!trisk::ops_int::covers(dims_of(in), dims_of(out)) || !trisk::ops_int::storage_covers_dims(in) ||
      !trisk::ops_int::storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(dims_of(in), dims_of(out));
    return -1;
  }
  // Tiles are 32 channels from a chunk start: a depth start inside a chunk,
  // or the wide layout, moves element by element.
  constexpr bool wide = std::is_same_v<typename Out::layout, Ldefs::H1WideCrouton_16>;
  if (!wide && out.shape_ptr()->pad[3] % 32 == 0 && in.shape_ptr()->pad[3] % 32 == 0) {
    tileExt::raw_copy_by_tiles<In::element_size>(out, in, 0);
    return 0;
  }
  trisk::ops_int::for_each_element(dims_of(out), [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    long idx[4] = {long(b), long(h), long(w), long(d)};
    *out.element_ptr(4, idx) = *in.element_ptr(4, idx);
  });
  return 0;
}

}  // namespace

template <class Out, class In>
int data_prep_crout_totcm(Out& out, In const& in, Zunt::gX) {
  return crouton_copy(out, in);
}

template <class Out, class In>
int data_prep_crout_fromtcm(Out& out, In const& in, Zunt::gX) {
  return crouton_copy(out, in);
}

// The DDR to DDR form the tests drive directly.
template int data_prepare(QuantUint8Tensor&, QuantUint8Tensor const&, Zunt::gX);


namespace {

// The address of element (0, 0, 0, 0) relative to the storage word.
template <class T>
uint64_t first_element_offset(T const& t) {
  long i0[4] = {0, 0, 0, 0};
  auto const* base = static_cast<uint8_t const*>(const_cast<T&>(t).raw_data());
  auto const* e = static_cast<uint8_t const*>(t.element_addr(4, i0, nullptr));
  return static_cast<uint64_t>(e - base);
}

}  // namespace

// One DMA copy of a whole weight, bias or flat tensor into (or out of) VTCM,
// queued and not waited for. The ConvLayer forms (Cached) leave out a copy
// into the cached-weights region and may ask for bypass and a compressed source.
template <class Out, class In, bool Cached>
int data_prepare_dma(Out& out, In const& in, Zunt::gX graph) {
  // The storage words are decoded first and element (0, 0, 0, 0)'s offset
  // added after, so a token in the word's low bits stays intact.
  auto* dst = bytes_of(out);
  if (dst == nullptr) return -1;
  dst += first_element_offset(out);
  if constexpr (Cached) {
    if (runtime_graph2::can_skip_copy_to_tcm_at(graph, dst)) return 0;
  }
  const runtime_graph2::translated_address src = runtime_graph2::decode_farvm_addr(graph, const_cast<In&>(in).raw_data());
  if (src.address == 0) {
    OPLOG_ERROR("weights staging from a word that decodes to no address");
    return 0;
  }
  auto const* s = in.shape_ptr();
  uint64_t count = uint64_t{s->max_dims[0]} * s->max_dims[1] * s->max_dims[2] * s->max_dims[3] * In::element_size;
  const bool compressed = (src.flags & 2) != 0;
  if (compressed) count = (count + 255) / 256 * 256;
  const uint64_t src_off = first_element_offset(in), dst_off = first_element_offset(out);
  if (src_off + count > storage_bytes(in) + (compressed ? 255 : 0) || dst_off + count > storage_bytes(out) ||
      count > UINT32_MAX) {
    OPLOG_ERROR("weights staging of %llu bytes passes the end of a tensor's storage",
                static_cast<unsigned long long>(count));
    return -1;
  }
  uint32_t mode = 0;
  if constexpr (Cached) {
    if (s->flags & 1) {
      mode |= 0x20000000u;
      if (compressed) mode |= 0x08000000u;
    }
  }
  if ((src.flags & 3) == 1 && runtime_graph2::get_option_slc_alloc_all_weights(graph)) mode |= 2;
  if (count != 0) runtime_graph2::dma_far_memcpy(graph, dst, uint64_t{src.address} + src_off, uint32_t(count), mode);
  return 0;
}

// A crouton into VTCM, one 2,048-byte descriptor per block, queued on the
// graph's ring and not waited for; stops at the first block in the cached
// region (except the wide form).
template <class Out, class In, bool Wide>
GraphStatus data_prepare_crouton_dma(Out& out, In const& in, Zunt::gX graph) {
  const unsigned n = in.blocktab_len();
  if (n == 0) return 0;
  // The walk indexes the output's table with the input's count.
  if (n > out.blocktab_len()) {
    OPLOG_ERROR("crouton staging of %u blocks into %u", n, out.blocktab_len());
    return -1;
  }
  const bool bypass = (in.shape_ptr()->flags & 1) != 0;
  for (unsigned i = 0; i < n; ++i) {
    void* dst = out.blocktab_ptr()[i];
    if constexpr (!Wide) {
      if (runtime_graph2::can_skip_copy_to_tcm_at(graph, dst)) return 0;
    }
    const runtime_graph2::translated_address src = runtime_graph2::decode_farvm_addr(graph, in.blocktab_ptr()[i]);
    if (src.address == 0 || dst == nullptr) continue;  // no transfer from or to address 0
    uint32_t mode = 0;
    if (bypass) {
      mode |= 0x20000000u;
      if (src.flags & 2) mode |= 0x08000000u;
    }
    runtime_graph2::dma_far_memcpy(graph, dst, uint64_t{src.address}, 2048, mode);
  }
  return 0;
}

namespace {

// Flags of the op classes: 0x10004 the copies, 0x4 the conversions, 0 a few.
template <class Out, class In, uint32_t Flags = 0x10004>
using to_vtcm = trisk::op<"q::flat_to_vtcm", &data_prepare<Out, In>, Flags>;
template <class Out, class In, uint32_t Flags = 0x10004>
using from_vtcm = trisk::op<"q::flat_from_vtcm", &data_prepare<Out, In>, Flags>;

template <class T>
constexpr trisk::op_hook_fn reg = &trisk::register_tensor_type<T>;

template <trisk::fixed_string Name, auto F, uint32_t Flags, trisk::op_hook_fn Hook = nullptr, trisk::fixed_string Tag = "core">
using entry = trisk::op_impl<Name, "", trisk::op_class_for_t<F, Flags>, Hook, false, Tag>;


}  // namespace

ZP_REGISTER_OPS(
    from_vtcm<QuantUint8Tensor, QuantUint8Tensor_TCM>, from_vtcm<QuantInt8Tensor, QuantInt8Tensor_TCM>,
    from_vtcm<QuantUint16Tensor, QuantUint16Tensor_TCM>, from_vtcm<QuantInt16Tensor, QuantInt16Tensor_TCM>,
    from_vtcm<PlainFloatTensor, PlainFloatTensor_TCM>, from_vtcm<Int32Tensor, Int32Tensor_TCM>,
    from_vtcm<Int64Tensor, Int64Tensor_TCM>, from_vtcm<Int32Tensor_5D, Int32Tensor_5D_TCM>,
    from_vtcm<Int32Tensor, Int32Tensor>, from_vtcm<SWeightsTensor, SWeightsTensor_TCM>,
    from_vtcm<QuantInt32Tensor, QuantInt32Tensor_TCM>, from_vtcm<PlainFloat16Tensor, PlainFloat16Tensor_TCM>,
    from_vtcm<PlainBFloat16Tensor, PlainBFloat16Tensor_TCM>, from_vtcm<QuantUint8Tensor_5D, QuantUint8Tensor_5D_TCM>,
    from_vtcm<QuantInt8Tensor_5D, QuantInt8Tensor_5D_TCM>, from_vtcm<QuantUint16Tensor_5D, QuantUint16Tensor_5D_TCM>,
    from_vtcm<PlainFloat5DTensor, PlainFloatTensor_5D_TCM>, from_vtcm<PlainFloat16Tensor_5D, PlainFloat16Tensor_5D_TCM>,
    from_vtcm<PlainBFloat16Tensor_5D, PlainBFloat16Tensor_5D_TCM>,
    entry<"q::flat_from_vtcm", &data_prepare<WeightsF16Tensor, WeightsF16Tensor_TCM>, 0x10004, reg<WeightsF16Tensor>>,
    entry<"q::flat_from_vtcm", &data_prepare<WeightsB16Tensor, WeightsB16Tensor_TCM>, 0x10004, reg<WeightsB16Tensor>>,
    from_vtcm<PkWeightsF16Tensor, PkWeightsF16Tensor_TCM>, from_vtcm<PkWeightsB16Tensor, PkWeightsB16Tensor_TCM>,
    to_vtcm<QuantUint8Tensor_TCM, QuantUint8Tensor>, to_vtcm<QuantUint16Tensor_TCM, QuantUint16Tensor>,
    to_vtcm<QuantInt16Tensor_TCM, QuantInt16Tensor>, to_vtcm<QuantInt8Tensor_TCM, QuantInt8Tensor>,
    to_vtcm<QuantInt32Tensor_TCM, QuantInt32Tensor>, to_vtcm<PlainFloatTensor_TCM, PlainFloatTensor>,
    to_vtcm<PlainFloat16Tensor_TCM, PlainFloat16Tensor>, to_vtcm<PlainBFloat16Tensor_TCM, PlainBFloat16Tensor>,
    to_vtcm<Int32Tensor_TCM, Int32Tensor>, to_vtcm<Int64Tensor_TCM, Int64Tensor>,
    to_vtcm<Int32Tensor_5D_TCM, Int32Tensor_5D>, to_vtcm<WeightsF16Tensor_TCM, WeightsF16Tensor>,
    to_vtcm<PkWeightsF16Tensor_TCM, PkWeightsF16Tensor>,
    entry<"q::flat_to_vtcm", &data_prepare<WeightsB16Tensor_TCM, WeightsB16Tensor>, 0x10004, reg<WeightsB16Tensor_TCM>>,
    to_vtcm<PkWeightsB16Tensor_TCM, PkWeightsB16Tensor>, to_vtcm<QuantUint8Tensor_5D_TCM, QuantUint8Tensor_5D>,
    to_vtcm<QuantInt8Tensor_5D_TCM, QuantInt8Tensor_5D>, to_vtcm<QuantUint16Tensor_5D_TCM, QuantUint16Tensor_5D>,
    to_vtcm<PlainFloatTensor_5D_TCM, PlainFloat5DTensor>,
    entry<"q::flat_to_vtcm", &data_prepare<PlainFloat16Tensor_5D_TCM, PlainFloat16Tensor_5D>, 0x10004,
          reg<PlainFloat16Tensor_5D_TCM>>,
    to_vtcm<PlainBFloat16Tensor_5D_TCM, PlainBFloat16Tensor_5D>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare<QuantUint8Tensor_5D_TCM, QuantUint8Tensor_5D>, 0x10004>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare<QuantUint16Tensor_5D_TCM, QuantUint16Tensor_5D>, 0x10004>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare<PlainFloat16Tensor_5D_TCM, PlainFloat16Tensor_5D>, 0x10004,
          reg<PlainFloat16Tensor_5D_TCM>>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare<PlainBFloat16Tensor_5D_TCM, PlainBFloat16Tensor_5D>, 0x10004>,
    entry<"q::ConvLayer.opt.activations_to_vtcm", &data_prepare<PlainFloatTensor_TCM, PlainFloatTensor>, 0x10004>,
    entry<"q::ConvLayer.opt.activations_from_vtcm", &data_prepare<PlainFloatTensor, PlainFloatTensor_TCM>, 0x10004>,
    entry<"q::ConvLayer.opt.activations_from_vtcm", &data_prepare<PlainFloatTensor, PlainFloatTensor>, 0>,
    entry<"q::flatfloat16_to_weights", &data_prepare<F16WeightsTensor, PlainFloat16Tensor>, 0, reg<F16WeightsTensor>>,
    entry<"q::weights_to_flatfloat16", &data_prepare<PlainFloat16Tensor, F16WeightsTensor>, 0>,
    // Crouton activations.
    entry<"q::ConvLayer.opt.activations_to_vtcm", &data_prep_flin_crout_totcm<QUint8CroutonTensor_TCM, QuantUint8Tensor>, 0x4>,
    entry<"q::ConvLayer.opt.activations_to_vtcm", &data_prepare<QInt8CroutonTensor_TCM, QuantInt8Tensor>, 0x0>,
    entry<"q::ConvLayer.opt.activations_to_vtcm", &data_prep_crout_totcm<QUint8CroutonTensor_TCM, QUint8CroutonTensor>, 0x10004>,
    entry<"q::ConvLayer.opt.activations_to_vtcm", &data_prep_crout_totcm<QInt8CroutonTensor_TCM, QInt8CroutonTensor>, 0x10004>,
    entry<"q::ConvLayer.opt.activations_to_vtcm", &data_prep_flin_crout_totcm<QUint16CroutonTensor_TCM, QuantUint16Tensor>, 0x4,
          nullptr, "Qu16_h8w4d32">,
    entry<"q::ConvLayer.opt.activations_to_vtcm", &data_prepare<QUint16CroutonTensor_TCM, QuantUint16Tensor_TCM>, 0x4,
          nullptr, "Qu16_h8w4d32">,
    entry<"q::ConvLayer.opt.activations_to_vtcm", &data_prep_crout_totcm<QUint16CroutonTensor_TCM, QUint16CroutonTensor>, 0x10004>,
    entry<"q::ConvLayer.opt.activations_to_vtcm",
          &data_prep_crout_totcm<QUint16H1WideCroutonTensor_TCM, QUint16H1WideCroutonTensor>, 0x10004, nullptr,
          "Qu16_h1w32d32">,
    entry<"q::ConvLayer.opt.activations_to_vtcm", &data_prep_crout_totcm<QInt16CroutonTensor_TCM, QInt16CroutonTensor>, 0x10004>,
    entry<"q::ConvLayer.opt.activations_to_vtcm", &data_prep_flin_crout_totcm<F16CroutonTensor_TCM, PlainFloat16Tensor>, 0x4>,
    entry<"q::ConvLayer.opt.activations_to_vtcm", &data_prep_crout_totcm<F16CroutonTensor_TCM, F16CroutonTensor>, 0x10004>,
    entry<"q::ConvLayer.opt.activations_to_vtcm", &data_prep_flin_crout_totcm<BFloat16CroutonTensor_TCM, PlainBFloat16Tensor>, 0x4>,
    entry<"q::ConvLayer.opt.activations_to_vtcm", &data_prep_crout_totcm<BFloat16CroutonTensor_TCM, BFloat16CroutonTensor>, 0x10004>,
    entry<"q::ConvLayer.opt.activations_to_vtcm", &data_prepare<Int32CroutonTensor_TCM, Int32Tensor>, 0x4>,
    entry<"q::ConvLayer.opt.activations_to_vtcm", &data_prep_crout_totcm<Int32CroutonTensor_TCM, Int32CroutonTensor>, 0x10004>,
    entry<"q::ConvLayer.opt.activations_from_vtcm", &data_prep_crout_fromtcm<QUint8CroutonTensor, QUint8CroutonTensor_TCM>, 0x10004>,
    entry<"q::ConvLayer.opt.activations_from_vtcm", &data_prep_crout_fromtcm<QInt8CroutonTensor, QInt8CroutonTensor_TCM>, 0x10004>,
    entry<"q::ConvLayer.opt.activations_from_vtcm", &data_prep_crout_fromtcm<QUint16CroutonTensor, QUint16CroutonTensor_TCM>, 0x10004>,
    entry<"q::ConvLayer.opt.activations_from_vtcm",
          &data_prep_crout_fromtcm<QUint16H1WideCroutonTensor, QUint16H1WideCroutonTensor_TCM>, 0x10004, nullptr,
          "Qu16_h1w32d32">,
    entry<"q::ConvLayer.opt.activations_from_vtcm", &data_prep_crout_fromtcm<F16CroutonTensor, F16CroutonTensor_TCM>, 0x10004>,
    entry<"q::ConvLayer.opt.activations_from_vtcm", &data_prep_crout_fromtcm<BFloat16CroutonTensor, BFloat16CroutonTensor_TCM>, 0x10004>,
    entry<"q::ConvLayer.opt.activations_from_vtcm", &data_prep_crout_fromtcm<Int32CroutonTensor, Int32CroutonTensor_TCM>, 0x10004>,
    // DMA staging.
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<SWeightsTensor_TCM, SWeightsTensor, true>, 0x10022>,
    entry<"q::flat_to_vtcm", &data_prepare_dma<SWeightsTensor_TCM, SWeightsTensor, false>, 0x10022>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<PkSWeightsTensor_TCM, PkSWeightsTensor, true>, 0x10022>,
    entry<"q::flat_to_vtcm", &data_prepare_dma<PkSWeightsTensor_TCM, PkSWeightsTensor, false>, 0x10022>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<ShflSWeightsTensor_TCM, ShflSWeightsTensor, true>, 0x10022>,
    entry<"q::flat_from_vtcm", &data_prepare_dma<ShflSWeightsTensor, ShflSWeightsTensor_TCM, false>, 0x10022>,
    entry<"q::flat_to_vtcm", &data_prepare_dma<ShflSWeightsTensor_TCM, ShflSWeightsTensor, false>, 0x10022>,
    entry<"q::flat_from_vtcm", &data_prepare_dma<PkSWeightsTensor, PkSWeightsTensor_TCM, false>, 0x10022>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<F16WeightsTensor_TCM, F16WeightsTensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<WeightsF16Tensor_TCM, WeightsF16Tensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<PkWeightsF16Tensor_TCM, PkWeightsF16Tensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<WeightsB16Tensor_TCM, WeightsB16Tensor, true>, 0x10022,
          reg<WeightsB16Tensor_TCM>>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<PkWeightsB16Tensor_TCM, PkWeightsB16Tensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<QuantInt8Tensor_TCM, QuantInt8Tensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<QuantUint8Tensor_TCM, QuantUint8Tensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<QuantUint16Tensor_TCM, QuantUint16Tensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<PlainFloat16Tensor_TCM, PlainFloat16Tensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.bias_to_vtcm", &data_prepare_dma<PlainFloat16Tensor_TCM, PlainFloat16Tensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<PlainBFloat16Tensor_TCM, PlainBFloat16Tensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.bias_to_vtcm", &data_prepare_dma<PlainBFloat16Tensor_TCM, PlainBFloat16Tensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<Int32Tensor_TCM, Int32Tensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.bias_to_vtcm", &data_prepare_dma<Int32Tensor_TCM, Int32Tensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<QuantInt32Tensor_TCM, QuantInt32Tensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.bias_to_vtcm", &data_prepare_dma<QuantInt32Tensor_TCM, QuantInt32Tensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.bias_to_vtcm", &data_prepare_dma<PlainFloatTensor_TCM, PlainFloatTensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<PlainFloatTensor_TCM, PlainFloatTensor, true>, 0x10022>,
    entry<"q::ConvLayer.opt.weights_to_vtcm", &data_prepare_dma<QuantInt16Tensor_TCM, QuantInt16Tensor, true>, 0x10022>,
    // Crouton staging by DMA, under signatures of their own.
    trisk::op_impl<"q::ConvLayer.opt.activations_to_vtcm", "ConvLayer.opt.activations_to_vtcm_dma",
                   trisk::op_class_for_t<&data_prepare_crouton_dma<QUint16CroutonTensor_TCM, QUint16CroutonTensor, false>, 0x10022>>,
    trisk::op_impl<"q::ConvLayer.opt.activations_to_vtcm_dma", "",
                   trisk::op_class_for_t<&data_prepare_crouton_dma<QUint16H1WideCroutonTensor_TCM, QUint16H1WideCroutonTensor, true>, 0>,
                   nullptr, false, "Qu16_h1w32d32">,
    trisk::op_impl<"q::ConvLayer.opt.activations_to_vtcm", "ConvLayer.opt.activations_to_vtcm_dma",
                   trisk::op_class_for_t<&data_prepare_crouton_dma<QUint8CroutonTensor_TCM, QUint8CroutonTensor, false>, 0x10022>>,
    trisk::op_impl<"q::ConvLayer.opt.activations_to_vtcm", "ConvLayer.opt.activations_to_vtcm_dma",
                   trisk::op_class_for_t<&data_prepare_crouton_dma<F16CroutonTensor_TCM, F16CroutonTensor, false>, 0x10022>>,
    trisk::op_impl<"q::ConvLayer.opt.activations_to_vtcm", "ConvLayer.opt.activations_to_vtcm_dma",
                   trisk::op_class_for_t<&data_prepare_crouton_dma<BFloat16CroutonTensor_TCM, BFloat16CroutonTensor, false>, 0x10022>>);

// Forms the tests and benches call directly.
template int data_prepare(QuantUint8Tensor_TCM&, QuantUint8Tensor const&, Zunt::gX);
template int data_prep_crout_totcm(QUint8CroutonTensor_TCM&, QUint8CroutonTensor const&, Zunt::gX);
template int data_prepare(Int32CroutonTensor_TCM&, Int32Tensor const&, Zunt::gX);
template int data_prep_flin_crout_totcm(QUint8CroutonTensor_TCM&, QuantUint8Tensor const&, Zunt::gX);
template int data_prepare_dma<QuantUint8Tensor_TCM, QuantUint8Tensor, true>(QuantUint8Tensor_TCM&,
                                                                          QuantUint8Tensor const&, Zunt::gX);
template int data_prepare_dma<SWeightsTensor_TCM, SWeightsTensor, false>(SWeightsTensor_TCM&, SWeightsTensor const&,
                                                                       Zunt::gX);
template GraphStatus data_prepare_crouton_dma<QUint8CroutonTensor_TCM, QUint8CroutonTensor, false>(
    QUint8CroutonTensor_TCM&, QUint8CroutonTensor const&, Zunt::gX);
template GraphStatus data_prepare_crouton_dma<QUint16H1WideCroutonTensor_TCM, QUint16H1WideCroutonTensor, true>(
    QUint16H1WideCroutonTensor_TCM&, QUint16H1WideCroutonTensor const&, Zunt::gX);
