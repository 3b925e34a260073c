#pragma once
// Ops that own an output and never write it.
#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"

template <class T>
GraphStatus get_placeholder_impl(T& out);
