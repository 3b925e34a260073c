/* The flat plug-in interface of op packages: the records that cross the
   boundary (32-bit words and pointers, little-endian, laid out as packages
   compile them) and the functions the engine exports to them. A package
   describes its operators and kernels in static records, hands them to
   mavo_register_ops_v1 from its mavo_init, and its kernels see their tensors
   only through the mavo_* queries. C, so packages need no engine header. */
#ifndef ZP_MAVO_INTERFACE_H
#define ZP_MAVO_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
class Tensor;
typedef Tensor MavoTensor;
extern "C" {
#else
typedef struct MavoTensor MavoTensor;
#endif

#define MAVO_API __attribute__((visibility("default")))
/* The graph-building calls take arguments this engine ignores. */
#ifdef __cplusplus
#define MAVO_ANY_ARGS ...
#else
#define MAVO_ANY_ARGS
#endif

/* Element types: the engine's type codes, and two of the interface's own. */
enum {
  MAVO_TYPE_ANY = 240,
  MAVO_TYPE_PREPARE_ERROR = 241,
};

/* Layout codes. */
enum {
  MAVO_LAYOUT_NONE = 0,
  MAVO_LAYOUT_SHAPE_ONLY = 1,
  MAVO_LAYOUT_FLAT4 = 2,
  MAVO_LAYOUT_FLAT5 = 3,
  MAVO_LAYOUT_FLAT6 = 4,
  MAVO_LAYOUT_SINGULAR = 5,
  MAVO_LAYOUT_NCHW = 6,
  MAVO_LAYOUT_DEPTH32 = 7,
  MAVO_LAYOUT_WEIGHTS8X4 = 8,
  MAVO_LAYOUT_CROUTON_8 = 9,
  MAVO_LAYOUT_CROUTON_16 = 10,
  MAVO_LAYOUT_CROUTON_32 = 11,
  MAVO_LAYOUT_CROUTON_4X1 = 12,
  MAVO_LAYOUT_CROUTON_2X2 = 13,
  MAVO_LAYOUT_WIDE_CROUTON_8 = 14,
  MAVO_LAYOUT_WIDE_CROUTON_32 = 15,
  MAVO_LAYOUT_WIDE_CROUTON_2X2 = 16,
};

/* Storage of a signature entry. */
enum { MAVO_STORAGE_DIRECT = 0, MAVO_STORAGE_INDIRECT = 1, MAVO_STORAGE_EITHER = 2 };

/* Units a kernel runs on; 15 is every unit at once (an exclusive kernel). */
enum {
  MAVO_RESOURCES_VECTOR = 2,
  MAVO_RESOURCES_MATRIX = 4,
  MAVO_RESOURCES_ELEMENTWISE = 8,
  MAVO_RESOURCES_EXCLUSIVE = 15,
};

typedef struct MavoTensorSig {
  uint32_t element_type;
  uint32_t layout;
  uint8_t storage;
  uint8_t unused[3];
} MavoTensorSig;

typedef struct MavoKernelContext {
  void* graph;
  uint32_t thread_word; /* bits 0-13 slices, 14-15 thread class, 16-31 slice number */
  void* sync_block;
} MavoKernelContext;

typedef uint32_t (*MavoKernelFn)(MavoKernelContext* ctx, uint32_t n_outputs, MavoTensor** outputs,
                                 uint32_t n_inputs, MavoTensor const* const* inputs);
typedef void (*MavoPrecomputeFn)(MavoKernelContext* ctx, void* data, uint32_t n_outputs, MavoTensor** outputs,
                                 uint32_t n_inputs, MavoTensor const* const* inputs);
typedef uint32_t (*MavoPrecomputedKernelFn)(MavoKernelContext* ctx, void const* data);

typedef struct MavoKernelDef {
  char const* name;
  MavoKernelFn function;
  uint8_t resources;
  uint8_t flags; /* bit 0: the op flag 0x400000 */
  uint8_t unused0[2];
  uint32_t min_inputs;
  MavoTensorSig const* input_signature;
  uint32_t min_outputs;
  MavoTensorSig const* output_signature;
  uint32_t unused1;
  uint32_t sync_input; /* non-zero: the last input is the sync block, not passed on */
  uint32_t precomputed_data_size;
  MavoPrecomputeFn do_precomputation_function;
  MavoPrecomputedKernelFn function_with_precomputed_data;
  uint32_t unused2[5];
} MavoKernelDef;

typedef struct MavoOpDef {
  char const* name;
  uint32_t num_kernels;
  MavoKernelDef const* kernels;
  uint32_t unused[10];
} MavoOpDef;

typedef struct MavoShape {
  uint32_t rank;
  uint32_t dims[8];
} MavoShape;

typedef struct MavoChunkedLayout {
  uint32_t rank;
  uint32_t n;
  uint16_t entry[]; /* low byte the axis, high byte the chunk (0: the outer extent) */
} MavoChunkedLayout;

typedef struct MavoQuantParams {
  int32_t zero_offset;
  float step;
} MavoQuantParams;

typedef struct MavoOutputRef {
  uint32_t op;
  uint32_t output_index;
} MavoOutputRef;

typedef struct MavoOutputDef {
  uint32_t element_type;
  int32_t zero_offset;
  float step;
  MavoShape shape;
} MavoOutputDef;

/* Registration. */
MAVO_API uint32_t mavo_register_ops_v1(uint32_t num_ops, MavoOpDef const* ops, char const* package);

/* The kernel context. */
MAVO_API uint32_t mavo_num_slices(MavoKernelContext const* ctx);
MAVO_API uint32_t mavo_slice_number(MavoKernelContext const* ctx);
MAVO_API void* mavo_sync_block(MavoKernelContext const* ctx);
MAVO_API uint32_t mavo_thread_resources(MavoKernelContext const* ctx);
MAVO_API uint32_t mavo_srm_context(MavoKernelContext const* ctx);

/* Tensors; every query takes a null tensor and answers its no-tensor value. */
MAVO_API void mavo_tensor_shape(MavoShape* out, MavoTensor const* t);
MAVO_API void mavo_tensor_padded_shape(MavoShape* out, MavoTensor const* t);
MAVO_API void mavo_tensor_padding(MavoShape* out, MavoTensor const* t);
MAVO_API void mavo_tensor_block_shape(MavoShape* out, MavoTensor const* t);
MAVO_API uint32_t mavo_tensor_layout(MavoTensor const* t);
MAVO_API uint32_t mavo_tensor_type(MavoTensor const* t);
MAVO_API MavoQuantParams mavo_tensor_quant_parameters(MavoTensor const* t);
MAVO_API void* mavo_tensor_raw_data(MavoTensor const* t);
MAVO_API uint32_t mavo_tensor_placement(MavoTensor const* t);
MAVO_API uint32_t mavo_tensor_is_indirect(MavoTensor const* t);
MAVO_API void** mavo_tensor_block_table(MavoTensor const* t);
MAVO_API uint32_t mavo_tensor_block_table_length(MavoTensor const* t);
MAVO_API float mavo_tensor_get(MavoTensor const* t, uint32_t n, ...);
MAVO_API void mavo_tensor_set(MavoTensor const* t, uint32_t n, ...);

/* Layouts and types. */
MAVO_API uint32_t mavo_chunked_layout(uint32_t layout, MavoChunkedLayout* out, uint32_t size);
MAVO_API uint32_t mavo_element_type_size(uint32_t type);

/* Graph building: prepared graphs only run here, so each answers "nothing". */
MAVO_API void* mavo_op_name(MAVO_ANY_ARGS);
MAVO_API void* mavo_op_constant_data(MAVO_ANY_ARGS);
MAVO_API void* mavo_op_create_constant(MAVO_ANY_ARGS);
MAVO_API void* mavo_op_create(MAVO_ANY_ARGS);
MAVO_API void* mavo_output_error_description(MAVO_ANY_ARGS);
MAVO_API void* mavo_op_producer_for(MAVO_ANY_ARGS);
MAVO_API void* mavo_op_create_multi_output(MAVO_ANY_ARGS);
MAVO_API void* mavo_op_create_error(MAVO_ANY_ARGS);
MAVO_API void* mavo_op_error_description(MAVO_ANY_ARGS);
MAVO_API uint32_t mavo_op_num_inputs(MAVO_ANY_ARGS);
MAVO_API uint32_t mavo_op_num_outputs(MAVO_ANY_ARGS);
MAVO_API uint32_t mavo_op_is_constant(MAVO_ANY_ARGS);
MAVO_API uint32_t mavo_option_int(MAVO_ANY_ARGS);
MAVO_API uint32_t mavo_op_num_uses(MAVO_ANY_ARGS);
MAVO_API uint64_t mavo_op_id(MAVO_ANY_ARGS);
MAVO_API uint32_t mavo_op_is_error(MAVO_ANY_ARGS);
MAVO_API uint32_t mavo_output_is_error(MAVO_ANY_ARGS);
MAVO_API MavoOutputRef mavo_op_input(MAVO_ANY_ARGS);
MAVO_API MavoOutputRef mavo_op_slice(MAVO_ANY_ARGS);
MAVO_API MavoOutputRef mavo_op_create_shape(MAVO_ANY_ARGS);
MAVO_API MavoOutputRef mavo_op_concat(MAVO_ANY_ARGS);
MAVO_API void mavo_op_output(MavoOutputDef* out, ...);

#ifdef __cplusplus
}
#endif

#endif
