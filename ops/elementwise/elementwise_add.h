#pragma once
// The quantized crouton Add and the weighted sum: out = wa A + wb B in real
// values, in integer fixed point over whole 2 KiB blocks. Four paths: the
// compiled record (parameters computed once per compile), the direct block
// path, a tile path for operands whose data start at other positions of their
// blocks, and the float reference when the fixed-point form cannot serve.
#include <cstdint>

#include "engine/graph/ops/typical_op.h"
#include "engine/tensor/tensor_types.h"

namespace trisk {

// Fixed-point parameters of one weighted add.
struct AddFixedPoint {
  int32_t mA = 0, mB = 0, shift = 0, bias = 0;
};

// 8-bit: false when (rA + rB) (1 + 2049 2^-23) is 64 or more (no shift can
// keep the block arithmetic in 16 bits).
bool add_params_u8(float rA, float rB, int32_t offA, int32_t offB, int32_t offOut, AddFixedPoint& p);
// 16-bit: the direct body adds 256 to the bits of max(rA, rB), the compile
// step multiplies it by 1 + 336 2^-23. False when the shift would be negative
// (a ratio of 16384 or more).
bool add_params_u16(float rA, float rB, int32_t offA, int32_t offB, int32_t offOut, bool compiled, AddFixedPoint& p);

// What the compile step of the crouton Add fills: after the recompile link,
// nine words. A null first word (a recompile that found the record cannot
// serve) sends execution back to the direct body.
struct eltwiseAdd_params {
  RecompileNode node;  // the op, the next link
  void* const* a_blocks;
  void* const* b_blocks;
  void* const* out_blocks;
  uint32_t nblocks;
  int32_t mA;
  int32_t mB;
  int32_t shift;
  int32_t bias;
  uint32_t height;

  static constexpr bool recompile = true;
  static constexpr bool recompile_declined = true;

  template <class OpClass>
  bool compute(Graph& g, OpClass const& op);
  template <class OpClass>
  static GraphStatus run_of(eltwiseAdd_params const& p, Graph* g, OsS oss);
  // The recompile check: no while the graph runs its deferred compile pass.
  bool refresh(Graph& g, Op const& op) const;
};
static_assert(sizeof(eltwiseAdd_params) == 44);
static_assert(__builtin_offsetof(eltwiseAdd_params, a_blocks) == 8 &&
              __builtin_offsetof(eltwiseAdd_params, nblocks) == 20 &&
              __builtin_offsetof(eltwiseAdd_params, height) == 40);

// The Add: the weighted body with weights 1 and 1. Returns 0 (the reference
// path's status when the tensors have no storage).
template <class T>
GraphStatus sarn_add(T& out, T const& a, T const& b);
// The weighted sum with the weights read from element (0, 0, 0, 0) of wa and
// wb: the weighted body on crouton tensors, the flat folding on flat ones.
template <class T, class Op>
GraphStatus sarn_wsum(T& out, T const& a, T const& b, Tensor const& wa, Tensor const& wb);

// The compiled Add op classes (op flag words 0x4, and 0x400004 for 16 bits).
using AddCroutonU8Op = TypicalOpWithCompiler<&sarn_add<QUint8CroutonTensor>, eltwiseAdd_params, 0x4>;
using AddCroutonU8TcmOp = TypicalOpWithCompiler<&sarn_add<QUint8CroutonTensor_TCM>, eltwiseAdd_params, 0x4>;
using AddCroutonU16TcmOp =
    TypicalOpWithCompiler<&sarn_add<QUint16CroutonTensor_TCM>, eltwiseAdd_params, 0x400004>;

}  // namespace trisk
