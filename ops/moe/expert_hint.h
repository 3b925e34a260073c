#pragma once
// Expert hint: expert indices passed through a mixture-of-experts graph.
#include "engine/graph/ops/graph_handle.h"
#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

template <class T, class TPool>
GraphStatus expert_hint_impl(T& out, T const& indices, TPool const& pool, Zunt::gH graph);
