#pragma once
// "q::*Input": a whole graph input (or persistent state tensor) copied into the
// op's output, element by element through the two tensors' interfaces.
#include <cstdint>
#include <exception>

#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/tensor/tensor_copy.h"
#include "engine/tensor/tensor_types.h"
#include "zeltodsp_log.h"

namespace io_ops {

inline constexpr const char* kInputFile = "input.cc";

// The text the level-11 trace names each instance by.
template <class T>
struct input_impl_text;
#define ZP_INPUT_IMPL_TEXT(type, text)                                                                       \
  template <>                                                                                                \
  struct input_impl_text<type> {                                                                             \
    static constexpr char const value[] =                                                                    \
        "int input_impl(Ttype &, const TensorShape<4> &, const TensorShape<4> &, const TensorShape<4> &, "   \
        "trisk::GHandleX) [Ttype = " text "]";                                                               \
  };
ZP_INPUT_IMPL_TEXT(Tensor, "Tensor")
ZP_INPUT_IMPL_TEXT(PlainFloatTensor, "ConcreteTensor<Tdefs::PlainFloat>")
ZP_INPUT_IMPL_TEXT(QuantUint8Tensor, "ConcreteTensor<Tdefs::QuantUint8>")
ZP_INPUT_IMPL_TEXT(QuantInt8Tensor, "ConcreteTensor<Tdefs::QuantInt8>")
ZP_INPUT_IMPL_TEXT(QuantInt16Tensor, "ConcreteTensor<Tdefs::QuantInt16>")
ZP_INPUT_IMPL_TEXT(PlainBFloat16Tensor, "ConcreteTensor<Tdefs::PlainBFloat16>")
#undef ZP_INPUT_IMPL_TEXT

// The DMA flags of a transfer of the input DMA ops from a resolved source
// address: source bypass for a graph input while the graph's input-bypass
// option is set, and always from a compressed surface; both bypass bits for a
// source above 4 GiB. No cache maintenance is asked for.
inline uint32_t input_dma_flags(Zunt::gH graph, bool graph_input, uint64_t address, bool compressed) {
  uint32_t f = 0;
  if ((graph_input && runtime_graph2::graph_input_dma_uses_bypass(graph)) || compressed) f |= 0x20000000;
  if ((address >> 32) != 0) f |= 0x30000000;
  return f;
}

// A source of another rank or larger than the output is refused like a
// missing one: nothing of it is written past the output.
template <class Ttype>
int input_impl(Ttype& out, TensorShape<4> const& select, TensorShape<4> const&, TensorShape<4> const&,
               trisk::GHandleX graph) {
  Tensor const* src = runtime_graph2::input_select(graph, select);
  if (src != nullptr && ZLOG_ENABLED(ZLOG_LEVEL_DEBUG)) {
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:45:(fake) input execute %s out=%p\n", kInputFile,
                 input_impl_text<Ttype>::value, static_cast<void*>(&out));
  }
  if (src != nullptr) {
    try {
      trisk::tensor_copy_4d(out, *src);
      return 0;
    } catch (std::exception const&) {
    }
  }
  ZLOG_ERROR(kInputFile, "%s:44::ERROR:bad input to input_impl.\n");
  return -1;
}

}  // namespace io_ops
