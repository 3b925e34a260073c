// Float16 exponential, logarithm and logit.
#include "ops/unary/fp16_exp_log.h"
#include "ops/unary/fp16_unary_types.h"

#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/common/fp16_exp_log.h"
#include "ops/common/fp16_unary_walk.h"
#include "ops/common/op_util.h"
#include "ops/common/scalar_operand.h"
#include "ops/common/signature_text.h"

namespace {

// Computes e^x, ln x and logit lane by lane on float16 bit patterns, with the arithmetic left to
// the shared methods and the traversal mostly to the shared walks. The exponential has its own
// loop over aligned vectors, while the logarithm picks a block, tile or flat walk from the tensor
// type and start positions. Logit clamps its input and subtracts two logarithms in a flat walk.
// Shape and storage checks come before the direct writes, and a nonzero check result is returned
// as the status. The registration table at the end binds these templates to op names.
constexpr char kLogFile[] = "fp16_exp_log";

namespace fp16 = trisk::ops_int::fp16;
namespace walk = trisk::fp16_walk;
namespace methods = trisk::fp16_methods;

// Wraps the logarithm as a function object, so the block, tile and flat walks can all take the
// same per-lane operation.
struct ln_lane {
  uint16_t operator()(uint16_t x) const { return methods::ln_fp16(x); }
};

// The place of element (b, h, w, d) of a crouton.
template <class T>
uint16_t* place(T const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  // The result is mutable even for a const tensor, so callers must write only through places taken
  // from the output.
  return static_cast<uint16_t*>(trisk::ops_int::element_at(t, b, h, w, d, nullptr));
}

}  // namespace

template <class TO, class TX>
GraphStatus fp16_exp(TO& out, TX const& x) {
  // The vectors go to the same places of out as they come from in x: out
  // must have x's blocks and start offsets, or they would land elsewhere.
  if (const int r = walk::check_blocks(out, x, "ElementWiseExp.fp16"); r != 0) return r;
  auto const* so = out.shape_ptr();
  // All four start offsets are compared before the first store, so a refusal here leaves out
  // untouched.
  auto const* sx = x.shape_ptr();
  for (unsigned i = 0; i < 4; ++i)
    if (so->pad[i] != sx->pad[i]) {
      OPLOG_ERROR("ElementWiseExp.fp16: output start offsets differ from the input's");
      return walk::kTileRefused;
    }
  const auto e = trisk::ops_int::dims_of(x);
  // One pass handles two columns of a 32-deep slice, because neighbouring columns alternate lanes
  // in one vector. A depth of 40 takes c = 0 and 1, and a width of 5 takes w = 0, 2 and 4.
  for (unsigned b = 0; b < e[0]; ++b)
    for (unsigned h = 0; h < e[1]; ++h)
      for (unsigned c = 0; 32 * c < e[3]; ++c)
        for (unsigned w = 0; w < e[2]; w += 2) {
          uint16_t const* px = place(x, b, h, w, 32 * c);
          uint16_t* po = place(out, b, h, w, 32 * c);
          // The aligned vector holding the element; its column's lanes are
          // those of the element's parity.
          const uintptr_t lane = (reinterpret_cast<uintptr_t>(px) & 127) / 2;
          // Stepping back by lane reaches the vector's first halfword: an element 6 bytes into its
          // vector has lane 3. The same step is valid for po only because the start offsets were
          // found equal.
          uint16_t const* vx = px - lane;
          uint16_t* vo = po - lane;
          uint16_t v[walk::kLanes];
          for (unsigned k = 0; k < walk::kLanes; ++k) v[k] = methods::exp_fp16(vx[k]);
          // With an odd width the last column has no partner, so the lanes of the other parity are
          // stored as zero instead of the exponential of padding. For width 5 this happens at w =
          // 4.
          if (w + 1 == e[2])
            for (unsigned k = 0; k < walk::kLanes; ++k)
              if ((k & 1) != (lane & 1)) v[k] = 0;
          // The whole vector is stored, so lanes past the logical depth are overwritten too.
          std::memcpy(vo, v, sizeof v);
        }
  return 0;
}

template <class T>
GraphStatus fp16_log(T& out, T const& x) {
  if constexpr (trisk::ops_int::is_crouton_tensor<T>()) {
    // Blocks can be paired directly only when both tensors start at the same position. Otherwise
    // the tile walk is used, and its status is returned as it is.
    if (walk::start_position(out) == walk::start_position(x)) {
      if (const int r = walk::check_blocks(out, x, "fp16_log"); r != 0) return r;
      walk::each_block(out, x, ln_lane{});
      return 0;
    }
    ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "crouton mismatch! fall back to tile impl\n");
    return walk::unary_tiles(out, x, walk::RowsRule::eight_rows, walk::lanes(ln_lane{}));
  } else {
    if (const int r = walk::check_elements(out, x, "fp16_log"); r != 0) return r;
    // The count is x's storage elements, not its logical dims, so any padding goes through the
    // logarithm too.
    walk::flat_vectors(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t const*>(walk::data_of(x)),
                       x.total_storage_elements(), ln_lane{});
    return 0;
  }
}

template <class T>
GraphStatus fp16_logit(T& out, T const& x, Tensor const& eps) {
  ZLOG_DEBUG(kLogFile, ZP_OPLOG_AT "optimized fp16 logit impl (%s)\n",
             trisk::ops_int::joined_text<"int fp16_logit(Ttype &, const Ttype &, const Tensor &) [Ttype = ",
                                         trisk::ops_int::tensor_type_text<T>, "]">());
  if (const int r = walk::check_elements(out, x, "Logit_fp16"); r != 0) return r;
  float ev = 0.0f;
  (void)trisk::ops_int::scalar_value(eps, &ev);
  // For eps = 0.25 the bounds are 0.25 and 0.75. An input of 1 becomes p = 0.75 and q = 0.25,
  // giving ln 3, about 1.0986.
  const uint16_t lo = fp16::narrow(ev), hi = fp16::narrow(1.0f - ev);
  walk::flat_vectors(static_cast<uint16_t*>(out.raw_data()), static_cast<uint16_t const*>(walk::data_of(x)),
                     x.total_storage_elements(), [lo, hi](uint16_t v) {
                       // The upper bound is applied last, so it wins if eps exceeds 0.5 and the
                       // bounds cross.
                       const uint16_t p = fp16::min(fp16::max(v, lo), hi);
                       const uint16_t q = fp16::sub(fp16::kOne, p);
                       return fp16::sub(methods::ln_fp16(p), methods::ln_fp16(q));
                     });
  return 0;
}

namespace {
using namespace trisk::fp16_unary_types;
}  // namespace

// The template bodies live in this source file, so a type needs an instantiation here as well as a
// row in the table below.
template GraphStatus fp16_exp(CE&, CE const&);
template GraphStatus fp16_exp(CT&, CT const&);
template GraphStatus fp16_log(CE&, CE const&);
template GraphStatus fp16_log(CT&, CT const&);
template GraphStatus fp16_log(FE&, FE const&);
template GraphStatus fp16_log(FT&, FT const&);
template GraphStatus fp16_logit(FE&, FE const&, Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::ElementWiseExp.fp16", &fp16_exp<CE, CE>, 0x4>,
                trisk::op<"q::ElementWiseExp.fp16.tcm", &fp16_exp<CT, CT>, 0x4>,
                trisk::op<"q::fp16_log", &fp16_log<CE>, 0x4>, trisk::op<"q::fp16_log", &fp16_log<CT>, 0x4>,
                trisk::op<"q::fp16_log", &fp16_log<FE>, 0x4>, trisk::op<"q::fp16_log", &fp16_log<FT>, 0x4>,
                trisk::op<"q::Logit_fp16", &fp16_logit<FE>, 0x4>);
