#pragma once
// Masked softmax on quantized crouton tensors: the mask translate, process
// (run lists of partly and fully valid depth blocks per tile) and apply ops,
// the 16-bit and H1-wide masked softmax through the Sarn kernels, and the
// float reference.
#include <cstdint>

#include "engine/graph/ops/op.h"
#include "engine/tensor/tensor_types.h"
#include "ops/softmax/softmax.h"

namespace trisk {

// The fold of a masked softmax variant: VERSION 0 as the plain crouton
// softmax, VERSION 1 clamping the shifts.
SoftmaxWord masked_fold16(float p, int version);
SoftmaxWord masked_fold8(float p, int version);
SoftmaxWord masked_fold_out(float step_out, int version);

}  // namespace trisk

template <class Tout, class Tin, bool ZERO_VALID>
GraphStatus translate_mask_impl(Tout& out, Tin const& in);
template <class Tout, class Tin>
GraphStatus process_mask_impl(Tout& out, Tin const& in);
// The cache form: the flag (element 0) and the mask blocks of each tile's
// partly valid run.
template <class Tout, class Tcache, class Tin>
GraphStatus process_mask_impl(Tout& out, Int32Tensor& flag, Tcache& cache, Tin const& in);
template <class Tout, class Tin, class Tmask>
GraphStatus softmax_apply_mask_impl(Tout& out, Tin const& in, Tmask const& mask);
template <class Tout, class Tin, class Tmask, int VERSION>
GraphStatus maskedsoftmax_crouton_impl(Tout& out, Tin const& in, Tmask const& mask, Tmask const& processed,
                                       Tensor const& beta, trisk::OsS oss);
template <class Tout, class Tin, class Tmask, class Tproc, class Tcache, int VERSION>
GraphStatus maskedsoftmax_crouton_impl(Tout& out, Tin const& in, Tmask const& mask, Tproc const& processed,
                                       Tensor const& flag, Tcache const& cache, Tensor const& beta, trisk::OsS oss);
// The 8-bit forms: the scratch output is the kernel's work area (512 bytes
// per depth chunk); the fixed form takes m, s and m_out from elements 0 to 2
// of its parameter tensor (s_out 20).
template <class Tout, class Tscratch, class Tin, class Tproc, int VERSION>
GraphStatus maskedsoftmax_crouton_impl(Tout& out, Tscratch& scratch, Tin const& in, Tin const& mask,
                                       Tproc const& processed, Tensor const& beta, trisk::OsS oss);
template <class Tout, class Tscratch, class Tin, class Tproc>
GraphStatus maskedsoftmax_crouton_fixed_impl(Tout& out, Tscratch& scratch, Tin const& in, Tin const& mask,
                                             Tproc const& processed, Tensor const& params, trisk::OsS oss);
template <class OutTtype, class InTtype>
GraphStatus maskedsoftmax_ref_impl(OutTtype& out, InTtype const& in, InTtype const& mask, Tensor const& beta);
