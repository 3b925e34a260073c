#pragma once
// The short-time Fourier transform, reference form: every element read and
// written through the tensors' value interfaces.
#include "engine/graph/ops/executable.h"
#include "engine/tensor/tensor.h"

// out (I, F, K, 2): bin k of frame f of signal i, real then imaginary part;
// signal (., I, L, Q), complex when Q = 2; window (0, 0, 0, n); frame_step,
// frame_length and onesided scalar operands.
template <class T>
GraphStatus stft_fp16_ref_impl(T& out, T const& signal, T const& window, T const& frame_step,
                               T const& frame_length, T const& onesided);
