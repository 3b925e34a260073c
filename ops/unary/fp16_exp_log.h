#pragma once
// Float16 exponential (croutons, by column pairs), natural logarithm (crouton
// blocks or tiles, flat vectors) and logit (flat), on the shared methods of
// ops/common/fp16_exp_log.h.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor_types.h"

template <class TO, class TX>
GraphStatus fp16_exp(TO& out, TX const& x);
template <class T>
GraphStatus fp16_log(T& out, T const& x);
template <class T>
GraphStatus fp16_logit(T& out, T const& x, Tensor const& eps);
