// Sink: consumes one tensor of any type and does nothing.
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"

int sink_impl(Tensor const& in);

int sink_impl(Tensor const&) { return 0; }

ZP_REGISTER_OPS(trisk::op<"q::Sink", &sink_impl, 0x4>,
                trisk::op_impl<"q::SinkRegistryTest_sinkTest", "", trisk::op_class_for_t<&sink_impl, 0x4>, nullptr,
                               false, "registryTest">);
