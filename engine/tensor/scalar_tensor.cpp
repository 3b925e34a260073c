/*
 * Provides the single instantiation of both scalar tensors that the header declares extern.
 */
#include "engine/tensor/scalar_tensor.h"

template class TensorSclrDT<DType::Float32>;
template class TensorSclrDT<DType::Int32>;
