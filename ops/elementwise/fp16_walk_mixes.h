#pragma once
// The sixteen placements of a float16 tile walk (out, a, b): the four layout
// mixes, each in DDR and in the three VTCM mixes that the serialized graphs
// name. The includer names the four types CE, CT (crouton, DDR and VTCM) and
// FE, FT (flat); X(TO, TA, TB, ...) is expanded for each, S() between them.
#define ZP_FP16_WALK_MIXES(X, S, ...) \
  X(CE, CE, CE, __VA_ARGS__) S() X(CT, CE, CT, __VA_ARGS__) S() X(CT, CT, CE, __VA_ARGS__) S() \
      X(CT, CT, CT, __VA_ARGS__) S() X(CE, CE, FE, __VA_ARGS__) S() X(CT, CE, FT, __VA_ARGS__) S() \
      X(CT, CT, FE, __VA_ARGS__) S() X(CT, CT, FT, __VA_ARGS__) S() X(CE, FE, CE, __VA_ARGS__) S() \
      X(CT, FE, CT, __VA_ARGS__) S() X(CT, FT, CE, __VA_ARGS__) S() X(CT, FT, CT, __VA_ARGS__) S() \
      X(FE, FE, FE, __VA_ARGS__) S() X(FT, FE, FT, __VA_ARGS__) S() X(FT, FT, FE, __VA_ARGS__) S() \
      X(FT, FT, FT, __VA_ARGS__)
#define ZP_COMMA() ,
#define ZP_SEMICOLON() ;
