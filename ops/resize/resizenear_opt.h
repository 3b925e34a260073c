#pragma once
// Sliced nearest-neighbour resize: the general path over element interfaces
// and the 8- and 16-bit tile-copy entries, which other resize ops call with
// their own tensors (the 16-bit one copies any 2-byte codes, float16 alike).
#include <cstdint>

#include "engine/tensor/tensor.h"
#include "engine/tensor/tensor_types.h"

// Records: the batch record as words 0 to 5, height and width as flat Int32
// tensors. 0, or 1 when a record or the output cannot serve the slice.
int resize_near_general(Tensor& out, Tensor const& in, int32_t const* b_record, Int32Tensor const& h_params,
                        Int32Tensor const& w_params);

// The slice ops on untyped tensors: the built-in batch record, or b_params.
int resize_near_slice_ref(Tensor& out, Tensor const& in, Int32Tensor const& h_params, Int32Tensor const& w_params);
int resize_near_slice_5d_ref(Tensor& out, Tensor const& in, Int32Tensor const& b_params, Int32Tensor const& h_params,
                             Int32Tensor const& w_params);

// The tile paths (any layout with tile moves); V picks the 16-bit work layout.
template <class TOut, class TIn>
int resize_near_slice_qu8(Tensor& out, Tensor const& in, int32_t const* b_record, Int32Tensor const& h_params,
                          Int32Tensor const& w_params);
template <class TOut, class TIn, int V>
int resize_near_slice_qu16(Tensor& out, Tensor const& in, int32_t const* b_record, Int32Tensor const& h_params,
                           Int32Tensor const& w_params);

extern template int resize_near_slice_qu8<QuantUint8Tensor, QuantUint8Tensor>(Tensor&, Tensor const&, int32_t const*,
                                                                              Int32Tensor const&, Int32Tensor const&);
extern template int resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 0>(Tensor&, Tensor const&,
                                                                                    int32_t const*, Int32Tensor const&,
                                                                                    Int32Tensor const&);
extern template int resize_near_slice_qu16<QuantUint16Tensor, QuantUint16Tensor, 1>(Tensor&, Tensor const&,
                                                                                    int32_t const*, Int32Tensor const&,
                                                                                    Int32Tensor const&);

// The scratch forms (scratch output second) and the fixed-factor kernels.
template <class TOut, class TIn>
int resize_near_slice_qu8_scratch(TOut& out, Int32Tensor& scratch, TIn const& in, Int32Tensor const& h_params,
                                  Int32Tensor const& w_params);
template <class TOut, class TIn>
int resize_near_slice_qu16_scratch(TOut& out, Int32Tensor& scratch, TIn const& in, Int32Tensor const& h_params,
                                   Int32Tensor const& w_params);
template <class T>
int resize_near_slice_special(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params);

extern template int resize_near_slice_qu8_scratch<QUint8CroutonTensor, QUint8CroutonTensor>(
    QUint8CroutonTensor&, Int32Tensor&, QUint8CroutonTensor const&, Int32Tensor const&, Int32Tensor const&);
extern template int resize_near_slice_qu16_scratch<QUint16CroutonTensor, QUint16CroutonTensor>(
    QUint16CroutonTensor&, Int32Tensor&, QUint16CroutonTensor const&, Int32Tensor const&, Int32Tensor const&);
extern template int resize_near_slice_special<QUint8CroutonTensor_TCM>(QUint8CroutonTensor_TCM&,
                                                                       QUint8CroutonTensor_TCM const&,
                                                                       Int32Tensor const&, Int32Tensor const&);
extern template int resize_near_slice_special<QUint16CroutonTensor_TCM>(QUint16CroutonTensor_TCM&,
                                                                        QUint16CroutonTensor_TCM const&,
                                                                        Int32Tensor const&, Int32Tensor const&);
extern template int resize_near_slice_special<F16CroutonTensor_TCM>(F16CroutonTensor_TCM&, F16CroutonTensor_TCM const&,
                                                                    Int32Tensor const&, Int32Tensor const&);

// Bytes of work area the scratch forms need past their 128-byte aligned start.
namespace trisk::resize_near {
constexpr unsigned kScratchBytes8 = 40960, kScratchBytes16 = 53248;
}
