/*
 * Instantiates the six weight layout tensors once; the header's extern declarations leave other
 * sources to link against these.
 */
#include "engine/tensor/weight_layouts.h"

template class LayoutTensor<Ldefs::Weights_8>;
template class LayoutTensor<Ldefs::shuffledWeights_8>;
template class LayoutTensor<Ldefs::packedWeights_8>;
template class LayoutTensor<Ldefs::deepWeights_8>;
template class LayoutTensor<Ldefs::Weights_F16>;
template class LayoutTensor<Ldefs::packedWeights_F16>;
