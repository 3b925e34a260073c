// The reduction and arg-min/max kernels read a tensor object through their own
// view (kernels/include/sarn_tensor_view.h): the shape pointer, then the data
// word. The layouts handed to them must keep both there.
#include <cstddef>

#include "engine/tensor/crouton_layouts.h"
#include "engine/tensor/flat_layouts.h"
#include "sarn_tensor_view.h"

namespace {

template <class T>
constexpr bool kernels_can_read =
    trisk::layout_offsets::shape<T> == offsetof(SarnTensorObject, shape) &&
    trisk::layout_offsets::storage<T> == offsetof(SarnTensorObject, data);

static_assert(kernels_can_read<LayoutTensor<Ldefs::Crouton_8>>);
static_assert(kernels_can_read<LayoutTensor<Ldefs::Crouton_16>>);
static_assert(kernels_can_read<LayoutTensor<Ldefs::Flat_8>>);
static_assert(kernels_can_read<LayoutTensor<Ldefs::Flat_16>>);
static_assert(kernels_can_read<LayoutTensor<Ldefs::Flat_32>>);
static_assert(kernels_can_read<LayoutTensor<Ldefs::Flat5D_8>>);
static_assert(kernels_can_read<LayoutTensor<Ldefs::Flat5D_16>>);

static_assert(sizeof(Shape<4>) == sizeof(SarnShape4));
static_assert(offsetof(Shape<4>, dims) == offsetof(SarnShape4, dims));
static_assert(offsetof(Shape<4>, max_dims) == offsetof(SarnShape4, max_dims));
static_assert(offsetof(Shape<4>, pad) == offsetof(SarnShape4, pad));

}  // namespace
