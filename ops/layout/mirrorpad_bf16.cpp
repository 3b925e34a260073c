// MirrorPad on bfloat16 croutons: the 16-bit crouton body, behind the checks
// it leaves to the graph.
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/layout/mirror_pad_16.h"

namespace {

constexpr char kLogFile[] = "mirrorpad_bf16";

// The table must hold all four rows of two amounts, and an output not shaped
// as the padded input is refused with 7 like the other refusals (the body
// reports it as -1).
template <class T>
int mirror_pad_bf16(T& out, T const& in, ConcreteTensor<Tdefs::Int32> const& table, Tensor const& mode) {
  const trisk::ops_int::dims4 t = trisk::ops_int::dims_of(table);
  if (t[3] < 2 || trisk::ops_int::count_of(t) < 3ull * t[3] + 2) {
    OPLOG_ERROR("MirrorPad.bf16: the pad table %ux%ux%ux%u holds fewer than four rows of two", t[0], t[1], t[2],
                t[3]);
    return 7;
  }
  const int r = mirror_pad_sarn_16b<T>(out, in, table, mode);
  return r == -1 ? 7 : r;
}

using CG = BFloat16CroutonTensor;
using CT = BFloat16CroutonTensor_TCM;

}  // namespace

ZP_REGISTER_OPS(trisk::op<"q::MirrorPad.bf16", &mirror_pad_bf16<CG>>,
                trisk::op<"q::MirrorPad.bf16.tcm", &mirror_pad_bf16<CT>>);
