// Placeholder writers: a tensor's bytes copied into a placeholder's storage,
// whose address word the graph decodes when the op runs (a plain address, or
// a token of the graph's far regions or I/O ranges). The copy goes on the
// graph's DMA ring and is complete when the op returns.
#include "ops/io/write_placeholder.h"

#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/tensor/tensor_types.h"

namespace {

constexpr char kLogFile[] = "write_placeholder";

inline void const* as_word(uint32_t w) { return reinterpret_cast<void const*>(static_cast<uintptr_t>(w)); }

template <class T>
uint64_t placeholder_bytes(T const& t) {
  auto const* s = t.shape_ptr();
  return uint64_t{s->max_dims[0]} * s->max_dims[1] * s->max_dims[2] * s->max_dims[3] * T::element_size;
}

}  // namespace

GraphStatus write_placeholder_dma(uint32_t dst_word, void const* src, uint32_t length, Zunt::gH graph) {
  if (length == 0) return 0;
  const uint32_t src_word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(src));
  const runtime_graph2::translated_address dst = runtime_graph2::decode_farvm_addr(graph, as_word(dst_word));
  const runtime_graph2::translated_address from = runtime_graph2::decode_farvm_addr(graph, src);
  // A word that decodes to 0 names no buffer: no copy is started.
  if (dst.address == 0 || from.address == 0) {
    OPLOG_ERROR("write_placeholder: %s word 0x%x names no buffer", dst.address == 0 ? "destination" : "source",
                static_cast<unsigned>(dst.address == 0 ? dst_word : src_word));
    return trisk::graph_status::failure;
  }
  // Only bits 0-39 of an address reach a descriptor.
  const uint64_t last_dst = dst.address + (length - 1), last_src = from.address + (length - 1);
  if (((last_dst | last_src) >> 40) != 0) {
    OPLOG_ERROR("write_placeholder: %u bytes at 0x%llx from 0x%llx pass the 40-bit address space",
                static_cast<unsigned>(length), static_cast<unsigned long long>(dst.address),
                static_cast<unsigned long long>(from.address));
    return trisk::graph_status::failure;
  }
  // The copy must fit the range the graph keeps for each word (its I/O ranges).
  const uint64_t room = runtime_graph2::farvm_range_bytes(graph, as_word(dst_word));
  const uint64_t have = runtime_graph2::farvm_range_bytes(graph, src);
  if (room < length || have < length) {
    OPLOG_ERROR("write_placeholder: %u bytes do not fit the %s range of %llu bytes", static_cast<unsigned>(length),
                room < length ? "destination" : "source",
                static_cast<unsigned long long>(room < length ? room : have));
    return trisk::graph_status::failure;
  }
  // Longer copies go in pieces of 0xFFFF00 bytes; up to 0xFFFFFF bytes one
  // descriptor of the graph's ring carries.
  const trisk::dma_id_t id = runtime_graph2::dma_far_memcpy(graph, static_cast<unsigned long long>(dst.address),
                                                            static_cast<unsigned long long>(from.address), length, 0);
  // An engine error is a failure of the op, not only the wait's log line.
  if (runtime_graph2::dma_wait_for(graph, id) != 0) {
    OPLOG_ERROR("write_placeholder: the DMA engine did not complete the copy of %u bytes",
                static_cast<unsigned>(length));
    return trisk::graph_status::failure;
  }
  return 0;
}

template <class TO, class TI>
GraphStatus write_placeholder_typed(TO& out, TI const& in, TO const&, Zunt::gH graph) {
  const uint64_t length = placeholder_bytes(out);
  // The source is read over the output's length: it must hold that much.
  if (length > UINT32_MAX || in.total_storage_bytes() < length) {
    OPLOG_ERROR("write_placeholder: the source holds %u bytes, the placeholder %llu",
                static_cast<unsigned>(in.total_storage_bytes()), static_cast<unsigned long long>(length));
    return trisk::graph_status::failure;
  }
  const uint32_t dst_word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out.storage_word()));
  return write_placeholder_dma(dst_word, const_cast<TI&>(in).raw_data(), static_cast<uint32_t>(length), graph);
}

#define ZP_WRITE_PLACEHOLDER(name, TO, TI)                                  \
  GraphStatus name(TO& out, TI const& in, TO const& unused, Zunt::gH g) {   \
    return write_placeholder_typed(out, in, unused, g);                     \
  }
ZP_WRITE_PLACEHOLDER(write_placeholder_i32_i32, Int32Tensor, Int32Tensor)
ZP_WRITE_PLACEHOLDER(write_placeholder_i32_i32tcm, Int32Tensor, Int32Tensor_TCM)
ZP_WRITE_PLACEHOLDER(write_placeholder_f32_f32, PlainFloatTensor, PlainFloatTensor)
ZP_WRITE_PLACEHOLDER(write_placeholder_f32_f32tcm, PlainFloatTensor, PlainFloatTensor_TCM)
ZP_WRITE_PLACEHOLDER(write_placeholder_fp16_fp16, PlainFloat16Tensor, PlainFloat16Tensor)
ZP_WRITE_PLACEHOLDER(write_placeholder_fp16_fp16tcm, PlainFloat16Tensor, PlainFloat16Tensor_TCM)
ZP_WRITE_PLACEHOLDER(write_placeholder_bf16_bf16, PlainBFloat16Tensor, PlainBFloat16Tensor)
ZP_WRITE_PLACEHOLDER(write_placeholder_bf16_bf16tcm, PlainBFloat16Tensor, PlainBFloat16Tensor_TCM)
ZP_WRITE_PLACEHOLDER(write_placeholder_qu16_qu16, QuantUint16Tensor, QuantUint16Tensor)
ZP_WRITE_PLACEHOLDER(write_placeholder_qu16_qu16tcm, QuantUint16Tensor, QuantUint16Tensor_TCM)
ZP_WRITE_PLACEHOLDER(write_placeholder_qu8_qu8, QuantUint8Tensor, QuantUint8Tensor)
ZP_WRITE_PLACEHOLDER(write_placeholder_qu8_qu8tcm, QuantUint8Tensor, QuantUint8Tensor_TCM)
#undef ZP_WRITE_PLACEHOLDER

namespace {

template <auto F>
using writer = trisk::op<"q::write_placeholder.impl", F, 0>;

static_assert(writer<&write_placeholder_i32_i32>::signature.view() == "write_placeholder.impl@fi*3");
static_assert(writer<&write_placeholder_qu8_qu8tcm>::signature.view() == "write_placeholder.impl@fB.FB.fB");

}  // namespace

ZP_REGISTER_OPS(writer<&write_placeholder_i32_i32>, writer<&write_placeholder_i32_i32tcm>,
                writer<&write_placeholder_f32_f32>, writer<&write_placeholder_f32_f32tcm>,
                writer<&write_placeholder_fp16_fp16>, writer<&write_placeholder_fp16_fp16tcm>,
                writer<&write_placeholder_bf16_bf16>, writer<&write_placeholder_bf16_bf16tcm>,
                writer<&write_placeholder_qu16_qu16>, writer<&write_placeholder_qu16_qu16tcm>,
                writer<&write_placeholder_qu8_qu8>, writer<&write_placeholder_qu8_qu8tcm>);
