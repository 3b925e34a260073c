// Float16 sine, cosine, arcsine and arctangent by the unary tile walk.
#include "ops/unary/fp16_trig.h"
#include "ops/unary/fp16_unary_types.h"

#include "engine/graph/ops/op_registration.h"
#include "ops/common/fp16_unary_walk.h"

namespace {

namespace walk = trisk::fp16_walk;
namespace trig = trisk::fp16_trig;

// Applies sine, cosine, arcsine and arctangent to float16 tensors. Each small function object
// forwards one 16-bit value to the lane function of the header, walk::lanes wraps it, and
// walk::unary_tiles carries it over the tensor and supplies the status that the op returns. The
// mathematics and the special values are thus settled in the lane functions, while the op
// functions choose just the lane and the row rule.
struct sin_op {
  uint16_t operator()(uint16_t x) const { return trig::sin_lane(x); }
};
struct cos_op {
  uint16_t operator()(uint16_t x) const { return trig::cos_lane(x); }
};
struct asin_op {
  uint16_t operator()(uint16_t x) const { return trig::asin_lane(x); }
};
struct atan_op {
  uint16_t operator()(uint16_t x) const { return trig::atan_lane(x); }
};

}  // namespace

// Any nonzero Cos selects the cosine, and if constexpr compiles just the chosen branch.
template <class T, int Cos>
GraphStatus sin_cos_fp16_sarn(T& out, T const& x) {
  if constexpr (Cos != 0) {
    return walk::unary_tiles(out, x, walk::RowsRule::min_rows, walk::lanes(cos_op{}));
  } else {
    return walk::unary_tiles(out, x, walk::RowsRule::min_rows, walk::lanes(sin_op{}));
  }
}

template <class T>
GraphStatus asin_fp16_opt(T& out, T const& x) {
  return walk::unary_tiles(out, x, walk::RowsRule::min_rows, walk::lanes(asin_op{}));
}

// Arctangent asks for eight_rows where the other three functions ask for min_rows, so the walk
// calls are not interchangeable.
template <class T>
GraphStatus atan_fp16_opt(T& out, T const& x) {
  return walk::unary_tiles(out, x, walk::RowsRule::eight_rows, walk::lanes(atan_op{}));
}

namespace {
using namespace trisk::fp16_unary_types;
}  // namespace

// The templates are defined in this source, so code that sees just the header links against these
// instances.
template GraphStatus sin_cos_fp16_sarn<FE, 0>(FE&, FE const&);
template GraphStatus sin_cos_fp16_sarn<FT, 0>(FT&, FT const&);
template GraphStatus sin_cos_fp16_sarn<CE, 0>(CE&, CE const&);
template GraphStatus sin_cos_fp16_sarn<CT, 0>(CT&, CT const&);
template GraphStatus sin_cos_fp16_sarn<FE, 1>(FE&, FE const&);
template GraphStatus sin_cos_fp16_sarn<FT, 1>(FT&, FT const&);
template GraphStatus sin_cos_fp16_sarn<CE, 1>(CE&, CE const&);
template GraphStatus sin_cos_fp16_sarn<CT, 1>(CT&, CT const&);
template GraphStatus asin_fp16_opt<CE>(CE&, CE const&);
template GraphStatus asin_fp16_opt<CT>(CT&, CT const&);
template GraphStatus atan_fp16_opt<FE>(FE&, FE const&);
template GraphStatus atan_fp16_opt<FT>(FT&, FT const&);
template GraphStatus atan_fp16_opt<CE>(CE&, CE const&);
template GraphStatus atan_fp16_opt<CT>(CT&, CT const&);

// Sine and cosine use one name for all four tensor types, while arcsine and arctangent have
// separate ".tcm" names. The second template argument must match the name, 0 for Sin and 1 for
// Cos, as both instances have the same signature.
ZP_REGISTER_OPS(trisk::op<"q::Sin_fp16", &sin_cos_fp16_sarn<FE, 0>, 0x4>,
                trisk::op<"q::Sin_fp16", &sin_cos_fp16_sarn<FT, 0>, 0x4>,
                trisk::op<"q::Sin_fp16", &sin_cos_fp16_sarn<CE, 0>, 0x4>,
                trisk::op<"q::Sin_fp16", &sin_cos_fp16_sarn<CT, 0>, 0x4>,
                trisk::op<"q::Cos_fp16", &sin_cos_fp16_sarn<FE, 1>, 0x4>,
                trisk::op<"q::Cos_fp16", &sin_cos_fp16_sarn<FT, 1>, 0x4>,
                trisk::op<"q::Cos_fp16", &sin_cos_fp16_sarn<CE, 1>, 0x4>,
                trisk::op<"q::Cos_fp16", &sin_cos_fp16_sarn<CT, 1>, 0x4>,
                trisk::op<"q::Asin.fp16", &asin_fp16_opt<CE>, 0x4>,
                trisk::op<"q::Asin.fp16.tcm", &asin_fp16_opt<CT>, 0x4>,
                trisk::op<"q::Atan_fp16", &atan_fp16_opt<FE>, 0x4>,
                trisk::op<"q::Atan_fp16.tcm", &atan_fp16_opt<FT>, 0x4>,
                trisk::op<"q::Atan_fp16", &atan_fp16_opt<CE>, 0x4>,
                trisk::op<"q::Atan_fp16.tcm", &atan_fp16_opt<CT>, 0x4>);
