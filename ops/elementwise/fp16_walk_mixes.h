#pragma once
// The sixteen placements of a float16 broadcasting walk op: the four layout
// mixes (out, a, b), each in DDR and in the three VTCM mixes that the
// serialized graphs name. X(TO, TA, TB, ...) is expanded once per placement,
// S() between two of them.
#include "engine/tensor/tensor_types.h"

namespace trisk::fp16_walk::mix {
using CE = F16CroutonTensor;
using CT = F16CroutonTensor_TCM;
using FE = PlainFloat16Tensor;
using FT = PlainFloat16Tensor_TCM;
}  // namespace trisk::fp16_walk::mix

#define ZP_FP16_WALK_MIXES(X, S, ...)                                                                           \
  ZP_FP16_WALK_MIXES_OF(X, S, ::trisk::fp16_walk::mix::CE, ::trisk::fp16_walk::mix::CT,                        \
                        ::trisk::fp16_walk::mix::FE, ::trisk::fp16_walk::mix::FT, __VA_ARGS__)
#define ZP_FP16_WALK_MIXES_OF(X, S, CE, CT, FE, FT, ...)                                                        \
  X(CE, CE, CE, __VA_ARGS__) S() X(CT, CE, CT, __VA_ARGS__) S() X(CT, CT, CE, __VA_ARGS__) S()                 \
      X(CT, CT, CT, __VA_ARGS__) S() X(CE, CE, FE, __VA_ARGS__) S() X(CT, CE, FT, __VA_ARGS__) S()             \
      X(CT, CT, FE, __VA_ARGS__) S() X(CT, CT, FT, __VA_ARGS__) S() X(CE, FE, CE, __VA_ARGS__) S()             \
      X(CT, FE, CT, __VA_ARGS__) S() X(CT, FT, CE, __VA_ARGS__) S() X(CT, FT, CT, __VA_ARGS__) S()             \
      X(FE, FE, FE, __VA_ARGS__) S() X(FT, FE, FT, __VA_ARGS__) S() X(FT, FT, FE, __VA_ARGS__) S()             \
      X(FT, FT, FT, __VA_ARGS__)
#define ZP_COMMA() ,
#define ZP_SEMICOLON() ;
