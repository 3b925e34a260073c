/*
 * Instantiates TensorShape for ranks 1 to 5, declared extern in the header.
 */
#include "engine/tensor/shape_tensor.h"

template class TensorShape<1>;
template class TensorShape<2>;
template class TensorShape<3>;
template class TensorShape<4>;
template class TensorShape<5>;
