#pragma once
// The scalar conversions at the edges of float16 convolutions: fold offset and
// scale into a padded float16 input, the output conversions to single
// precision, the per-channel scale and the channel-vector add into croutons.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class TO, class TX, class TS, class TFill>
GraphStatus fp16_flat_input_scalar_fma(TO& out, TX const& x, TS const& scale, TS const& offset,
                                       TensorShape<4> const& pad_before, TensorShape<4> const& start,
                                       TensorShape<4> const& extent, TFill const& fill);
template <class TO, class TX, class TS>
GraphStatus fp16_flat_output_scalar_fma(TO& out, TX const& x, TS const& m, TS const& a);
template <class TO, class TX, class TM, class TA>
GraphStatus fp16_flat_output_scalar_fam(TO& out, TX const& x, TM const& m, TA const& a);
template <class TO, class TX, class TM, class TA>
GraphStatus fp16_flat_output_scalar_fmam(TO& out, TX const& x, TM const& m, TA const& a, TA const& n);
template <class TO, class TX, class TM>
GraphStatus fp16_flat_output_scalar_fm(TO& out, TX const& x, TM const& m);
template <class TO, class TX>
GraphStatus fp16_flat_1x1x1xd_input_scalar_fm(TO& out, TX const& x, PlainFloatTensor const& s);
template <class TX, class TO>
GraphStatus fp16_dual_input_1x1x1xd_add(TO& out, TX const& x, TX const& v);
