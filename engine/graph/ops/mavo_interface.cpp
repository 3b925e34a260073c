// The exported queries of the plug-in interface. Kernels see their tensors
// only through these; every one takes a null tensor and answers its
// no-tensor value.
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <typeinfo>

#include "dtype.h"
#include "engine/graph/graph.h"
#include "engine/graph/graph_log.h"
#include "engine/tensor/crouton_layouts.h"
#include "engine/tensor/flat_layouts.h"
#include "engine/tensor/layout_tensor.h"
#include "engine/tensor/shape.h"
#include "engine/tensor/shape_tensor.h"
#include "float16.h"
#include "mavo_interface.h"

namespace {

constexpr const char* kLogFile = "mavo_interface.cc";

// The step of the no-tensor quantization and of the error output definition.
constexpr float kSentinelStep = -1.0f;
constexpr uint32_t kNoTensor = 0x7FFFFFFFu;

const MavoShape kNoShape = [] {
  MavoShape s{};
  s.rank = 0xFFFFFFFFu;
  return s;
}();
const MavoOutputDef kErrorOutput = [] {
  MavoOutputDef d{};
  d.element_type = MAVO_TYPE_PREPARE_ERROR;
  d.zero_offset = 0x7FFFFFFF;
  d.step = kSentinelStep;
  d.shape = kNoShape;
  return d;
}();

// Chunked descriptions: rank, entry count, entries (axis | chunk << 8).
struct Chunked {
  uint32_t rank;
  uint32_t n;
  uint16_t e[9];
};
constexpr uint16_t E(unsigned axis, unsigned chunk) { return static_cast<uint16_t>(axis | chunk << 8); }

bool chunked_of(uint32_t code, Chunked& c) {
  switch (code) {
    case MAVO_LAYOUT_FLAT4: c = {4, 4, {E(0, 0), E(1, 0), E(2, 0), E(3, 0)}}; return true;
    case MAVO_LAYOUT_FLAT5: c = {5, 5, {E(0, 0), E(1, 0), E(2, 0), E(3, 0), E(4, 0)}}; return true;
    case MAVO_LAYOUT_FLAT6: c = {6, 6, {E(0, 0), E(1, 0), E(2, 0), E(3, 0), E(4, 0), E(5, 0)}}; return true;
    case MAVO_LAYOUT_NCHW: c = {4, 4, {E(0, 0), E(3, 0), E(2, 0), E(1, 0)}}; return true;
    case MAVO_LAYOUT_DEPTH32: c = {4, 6, {E(0, 0), E(1, 0), E(3, 0), E(2, 0), E(2, 4), E(3, 32)}}; return true;
    case MAVO_LAYOUT_WEIGHTS8X4:
      c = {4, 9, {E(0, 0), E(1, 0), E(3, 0), E(2, 0), E(0, 8), E(1, 4), E(2, 16), E(3, 32), E(2, 2)}};
      return true;
    case MAVO_LAYOUT_CROUTON_8:
      c = {4, 7, {E(0, 0), E(1, 0), E(2, 0), E(3, 0), E(1, 8), E(2, 8), E(3, 32)}};
      return true;
    case MAVO_LAYOUT_CROUTON_16:
      c = {4, 8, {E(0, 0), E(1, 0), E(2, 0), E(3, 0), E(1, 8), E(2, 2), E(3, 32), E(2, 2)}};
      return true;
    case MAVO_LAYOUT_CROUTON_32:
      c = {4, 7, {E(0, 0), E(1, 0), E(2, 0), E(3, 0), E(1, 8), E(2, 2), E(3, 32)}};
      return true;
    case MAVO_LAYOUT_CROUTON_4X1:
      c = {4, 8, {E(0, 0), E(1, 0), E(2, 0), E(3, 0), E(1, 8), E(2, 2), E(3, 32), E(2, 4)}};
      return true;
    case MAVO_LAYOUT_CROUTON_2X2:
      c = {4, 9, {E(0, 0), E(1, 0), E(2, 0), E(3, 0), E(1, 4), E(2, 4), E(3, 32), E(1, 2), E(2, 2)}};
      return true;
    case MAVO_LAYOUT_WIDE_CROUTON_8:
      c = {4, 7, {E(0, 0), E(1, 0), E(2, 0), E(3, 0), E(1, 2), E(2, 32), E(3, 32)}};
      return true;
    case MAVO_LAYOUT_WIDE_CROUTON_32:
      c = {4, 7, {E(0, 0), E(1, 0), E(2, 0), E(3, 0), E(1, 2), E(2, 8), E(3, 32)}};
      return true;
    case MAVO_LAYOUT_WIDE_CROUTON_2X2:
      c = {4, 8, {E(0, 0), E(1, 0), E(2, 0), E(3, 0), E(2, 16), E(3, 32), E(1, 2), E(2, 2)}};
      return true;
    default: return false;
  }
}

template <class L>
bool is_layout(Tensor const* t) {
  return dynamic_cast<LayoutTensor<L> const*>(t) != nullptr;
}

uint32_t layout_of(Tensor const* t) {
  using namespace Ldefs;
  if (dynamic_cast<TensorShape<2> const*>(t) || dynamic_cast<TensorShape<3> const*>(t) ||
      dynamic_cast<TensorShape<4> const*>(t))
    return MAVO_LAYOUT_SHAPE_ONLY;
  if (is_layout<Flat_8>(t) || is_layout<Flat_16>(t) || is_layout<Flat_32>(t) || is_layout<Flat_64>(t))
    return MAVO_LAYOUT_FLAT4;
  if (is_layout<Flat5D_8>(t) || is_layout<Flat5D_16>(t) || is_layout<Flat5D_32>(t)) return MAVO_LAYOUT_FLAT5;
  if (is_layout<Crouton_8>(t)) return MAVO_LAYOUT_CROUTON_8;
  if (is_layout<Crouton_16>(t)) return MAVO_LAYOUT_CROUTON_16;
  if (is_layout<Crouton_32>(t)) return MAVO_LAYOUT_CROUTON_32;
  if (is_layout<Crouton4x1_8>(t)) return MAVO_LAYOUT_CROUTON_4X1;
  if (is_layout<Crouton2x2_8>(t)) return MAVO_LAYOUT_CROUTON_2X2;
  if (is_layout<WideCrouton_8>(t)) return MAVO_LAYOUT_WIDE_CROUTON_8;
  if (is_layout<WideCrouton_32>(t)) return MAVO_LAYOUT_WIDE_CROUTON_32;
  if (is_layout<WideCrouton2x2_8>(t)) return MAVO_LAYOUT_WIDE_CROUTON_2X2;
  GLOG_DEBUG("did not match layout %s", typeid(*t).name());
  return MAVO_LAYOUT_NONE;
}

bool chunked_layout(uint32_t code) { return code >= MAVO_LAYOUT_CROUTON_8 && code <= MAVO_LAYOUT_WIDE_CROUTON_2X2; }

Tensor::tensor_blockinfo blockinfo_of(Tensor const* t) {
  Tensor::tensor_blockinfo info{};
  t->clone_util(nullptr, nullptr, &info, nullptr);
  return info;
}

// The shape record of a chunked-layout tensor, or null.
Shape<4> const* shape_record(Tensor const* t) {
  const Tensor::tensor_blockinfo info = blockinfo_of(t);
  if (info.shape_ref == nullptr) return nullptr;
  return static_cast<Shape<4> const*>(*info.shape_ref);
}

void plain_shape(MavoShape* out, Tensor const* t) {
  MavoShape s{};
  s.rank = t->rank();
  for (unsigned i = 0; i < s.rank && i < 8; ++i) s.dims[i] = t->dim(i);
  *out = s;
}

// The element of the n variadic indices; null with `why` set on failure.
void* element_of(Tensor const* t, uint32_t n, va_list& ap, uint32_t& why) {
  if (n > 8 || n != t->rank()) {
    why = 2;
    return nullptr;
  }
  long idx[8] = {};
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t v = va_arg(ap, uint32_t);
    if (v >= t->dim(i)) {
      why = 2;
      return nullptr;
    }
    idx[i] = static_cast<long>(v);
  }
  void* p = t->element_addr(n, idx, nullptr);
  if (p == nullptr) why = 3;
  return p;
}

float nan_with(uint32_t payload) {
  const uint32_t bits = 0x7FC00000u | payload;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

template <class T>
T load(void const* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Truncation toward zero into a 32-bit integer; out of range or NaN gives the
// pattern the conversion instruction gives (0x80000000).
int32_t trunc_i32(float f) {
  if (!(f > -2147483904.0f && f < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(f);
}
uint32_t trunc_u32(float f) {
  if (!(f > -1.0f && f < 4294967296.0f)) return f < 0.0f ? 0u : (std::isnan(f) ? 0u : 0xFFFFFFFFu);
  return static_cast<uint32_t>(f);
}

}  // namespace

extern "C" {

MAVO_API uint32_t mavo_num_slices(MavoKernelContext const* ctx) { return ctx ? ctx->thread_word & 0x3FFFu : 0; }
MAVO_API uint32_t mavo_slice_number(MavoKernelContext const* ctx) { return ctx ? ctx->thread_word >> 16 : 0; }
MAVO_API void* mavo_sync_block(MavoKernelContext const* ctx) { return ctx ? ctx->sync_block : nullptr; }
MAVO_API uint32_t mavo_thread_resources(MavoKernelContext const* ctx) {
  static constexpr uint32_t kBits[4] = {0, 2, 4, 8};
  return ctx ? kBits[(ctx->thread_word >> 14) & 3u] : 0;
}
MAVO_API uint32_t mavo_srm_context(MavoKernelContext const* ctx) {
  if (ctx == nullptr || ctx->graph == nullptr) return 0;
  return static_cast<Graph const*>(ctx->graph)->tolm_lock_word();
}

MAVO_API void mavo_tensor_shape(MavoShape* out, MavoTensor const* t) {
  if (out == nullptr) return;
  if (t == nullptr) {
    *out = kNoShape;
    return;
  }
  plain_shape(out, t);
}

MAVO_API void mavo_tensor_padded_shape(MavoShape* out, MavoTensor const* t) {
  if (out == nullptr) return;
  if (t == nullptr) {
    *out = kNoShape;
    return;
  }
  Shape<4> const* s = chunked_layout(layout_of(t)) ? shape_record(t) : nullptr;
  if (s == nullptr) {
    plain_shape(out, t);
    return;
  }
  MavoShape r{};
  r.rank = 4;
  for (unsigned i = 0; i < 4; ++i) r.dims[i] = s->max_dims[i];
  *out = r;
}

MAVO_API void mavo_tensor_padding(MavoShape* out, MavoTensor const* t) {
  if (out == nullptr) return;
  if (t == nullptr) {
    *out = kNoShape;
    return;
  }
  MavoShape r{};
  Shape<4> const* s = chunked_layout(layout_of(t)) ? shape_record(t) : nullptr;
  if (s == nullptr) {
    r.rank = t->rank();
  } else {
    r.rank = 4;
    for (unsigned i = 0; i < 4; ++i) r.dims[i] = s->pad[i];
  }
  *out = r;
}

MAVO_API void mavo_tensor_block_shape(MavoShape* out, MavoTensor const* t) {
  if (out == nullptr) return;
  if (t == nullptr) {
    *out = kNoShape;
    return;
  }
  MavoShape r{};
  Chunked c{};
  const uint32_t code = layout_of(t);
  if (chunked_layout(code) && chunked_of(code, c)) {
    r.rank = c.rank;
    for (uint32_t k = 0; k < c.n; ++k) {
      const unsigned axis = c.e[k] & 0xFFu, chunk = c.e[k] >> 8;
      if (axis < 8) r.dims[axis] = chunk > 1 ? chunk : 1;
    }
  }
  *out = r;
}

MAVO_API uint32_t mavo_tensor_layout(MavoTensor const* t) { return t ? layout_of(t) : kNoTensor; }

MAVO_API uint32_t mavo_tensor_type(MavoTensor const* t) {
  return t ? static_cast<uint32_t>(t->get_dtype_intfc().dtype) : uint32_t{MAVO_TYPE_PREPARE_ERROR};
}

MAVO_API MavoQuantParams mavo_tensor_quant_parameters(MavoTensor const* t) {
  if (t == nullptr) return {0x7FFFFFFF, kSentinelStep};
  const DTypeScaleOff d = t->get_dtype_intfc();
  return {d.offset, d.scale};
}

MAVO_API void* mavo_tensor_raw_data(MavoTensor const* t) { return t ? const_cast<Tensor*>(t)->raw_data() : nullptr; }

MAVO_API uint32_t mavo_tensor_placement(MavoTensor const* t) {
  if (t == nullptr) return kNoTensor;
  return blockinfo_of(t).memclass == MemoryClass::TCM ? 1u : 0u;
}

MAVO_API uint32_t mavo_tensor_is_indirect(MavoTensor const* t) { return t ? blockinfo_of(t).is_indirect : 0u; }
MAVO_API void** mavo_tensor_block_table(MavoTensor const* t) { return t ? blockinfo_of(t).blocktab : nullptr; }
MAVO_API uint32_t mavo_tensor_block_table_length(MavoTensor const* t) { return t ? blockinfo_of(t).nblocks : 0u; }

MAVO_API float mavo_tensor_get(MavoTensor const* t, uint32_t n, ...) {
  if (t == nullptr) return nan_with(1);
  va_list ap;
  va_start(ap, n);
  uint32_t why = 0;
  void* p = element_of(t, n, ap, why);
  va_end(ap);
  if (p == nullptr) return nan_with(why);
  switch (t->get_dtype_intfc().dtype) {
    case DType::QUInt8: return static_cast<float>(load<uint8_t>(p));
    case DType::QUInt16: return static_cast<float>(load<uint16_t>(p));
    case DType::QInt16: return static_cast<float>(load<int16_t>(p));
    case DType::QInt8: return static_cast<float>(load<int8_t>(p));
    case DType::Int32:
    case DType::QInt32: return static_cast<float>(load<int32_t>(p));
    case DType::Int64: return static_cast<float>(load<int64_t>(p));
    case DType::Float32: return load<float>(p);
    case DType::Float16: return static_cast<float>(Float16::from_bits(load<uint16_t>(p)));
    default: return nan_with(4);
  }
}

MAVO_API void mavo_tensor_set(MavoTensor const* t, uint32_t n, ...) {
  if (t == nullptr) return;
  va_list ap;
  va_start(ap, n);
  uint32_t why = 0;
  void* p = element_of(t, n, ap, why);
  const double value = p ? va_arg(ap, double) : 0.0;
  va_end(ap);
  if (p == nullptr) return;
  const float f = static_cast<float>(value);
  switch (t->get_dtype_intfc().dtype) {
    case DType::QUInt8: store(p, static_cast<uint8_t>(trunc_u32(f))); break;
    case DType::QUInt16: store(p, static_cast<uint16_t>(trunc_u32(f))); break;
    case DType::QInt8: store(p, static_cast<int8_t>(trunc_i32(f))); break;
    case DType::QInt16: store(p, static_cast<int16_t>(trunc_i32(f))); break;
    case DType::Int32:
    case DType::QInt32: store(p, trunc_i32(f)); break;
    case DType::Int64: {
      const int64_t v = (f > -9.2233720368547758e18f && f < 9.2233720368547758e18f) ? static_cast<int64_t>(f) : INT64_MIN;
      store(p, v);
      break;
    }
    case DType::Float32: store(p, f); break;
    case DType::Float16: {
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      store(p, Float16::from_float_bits(bits));
      break;
    }
    default: break;
  }
}

MAVO_API uint32_t mavo_chunked_layout(uint32_t layout, MavoChunkedLayout* out, uint32_t size) {
  Chunked c{};
  if (!chunked_of(layout, c)) return 1;
  if (out == nullptr || size < 12 + 2 * c.n) return 2;
  out->rank = c.rank;
  out->n = c.n;
  std::memcpy(out->entry, c.e, 2 * c.n);
  return 0;
}

MAVO_API uint32_t mavo_element_type_size(uint32_t type) {
  if (type == 0 || type >= 10) return 0;
  return dtype_info_size(DType_info(static_cast<DType>(type)));
}

MAVO_API void* mavo_op_name(...) { return nullptr; }
MAVO_API void* mavo_op_constant_data(...) { return nullptr; }
MAVO_API void* mavo_op_create_constant(...) { return nullptr; }
MAVO_API void* mavo_op_create(...) { return nullptr; }
MAVO_API void* mavo_output_error_description(...) { return nullptr; }
MAVO_API void* mavo_op_producer_for(...) { return nullptr; }
MAVO_API void* mavo_op_create_multi_output(...) { return nullptr; }
MAVO_API void* mavo_op_create_error(...) { return nullptr; }
MAVO_API void* mavo_op_error_description(...) { return nullptr; }
MAVO_API uint32_t mavo_op_num_inputs(...) { return 0; }
MAVO_API uint32_t mavo_op_num_outputs(...) { return 0; }
MAVO_API uint32_t mavo_op_is_constant(...) { return 0; }
MAVO_API uint32_t mavo_option_int(...) { return 0; }
MAVO_API uint32_t mavo_op_num_uses(...) { return 0; }
MAVO_API uint64_t mavo_op_id(...) { return 0; }
MAVO_API uint32_t mavo_op_is_error(...) { return 1; }
MAVO_API uint32_t mavo_output_is_error(...) { return 1; }
MAVO_API MavoOutputRef mavo_op_input(...) { return {0, 0xFFFFFFFFu}; }
MAVO_API MavoOutputRef mavo_op_slice(...) { return {0, 0xFFFFFFFFu}; }
MAVO_API MavoOutputRef mavo_op_create_shape(...) { return {0, 0xFFFFFFFFu}; }
MAVO_API MavoOutputRef mavo_op_concat(...) { return {0, 0xFFFFFFFFu}; }
MAVO_API void mavo_op_output(MavoOutputDef* out, ...) {
  if (out) *out = kErrorOutput;
}

}  // extern "C"
