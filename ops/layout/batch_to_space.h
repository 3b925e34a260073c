#pragma once
// Batch to space: input batch (offh bw + offw) OB + ob holds block offset
// (offh, offw) of output batch ob; rows and columns past the output's extent
// are dropped. Also the batch-to-space fallback of x2s_opt.
#include "engine/tensor/tensor.h"

// 0, or -1 after an error line with nothing written: a zero block product or
// an input batch it does not divide, no output batch for a non-empty input,
// or an output depth other than the input's.
template <class T>
int batch_to_space_ref_impl(T& out, T const& in, Tensor const& block);
