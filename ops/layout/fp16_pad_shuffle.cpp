// Float16 mirror padding and channel shuffle: the 16-bit crouton bodies
// (mirror_pad_16.h, channelShuffleOpt) registered for float16 croutons.
#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"
#include "ops/layout/mirror_pad_16.h"

// Defined with its other instances in chanshuffle.cpp.
template <class TOut, class TIn>
int channelShuffleOpt(TOut& out, TIn const& in, Tensor const& groups);

namespace {

constexpr char kLogFile[] = "fp16_pad_shuffle";

// The table must hold all four rows of two amounts, and an output not shaped
// as the padded input is refused with 7 like the other refusals (the body
// reports it as -1).
template <class T>
int mirror_pad_fp16(T& out, T const& in, ConcreteTensor<Tdefs::Int32> const& table, Tensor const& mode) {
  const trisk::ops_int::dims4 t = trisk::ops_int::dims_of(table);
  if (t[3] < 2 || trisk::ops_int::count_of(t) < 3ull * t[3] + 2) {
    OPLOG_ERROR("MirrorPad.fp16: the pad table %ux%ux%ux%u holds fewer than four rows of two", t[0], t[1], t[2],
                t[3]);
    return 7;
  }
  const int r = mirror_pad_sarn_16b<T>(out, in, table, mode);
  return r == -1 ? 7 : r;
}

using CE = F16CroutonTensor;
using CT = F16CroutonTensor_TCM;

}  // namespace

// The shuffle's mixed-placement rows are damaged: both readings of each are
// registered as candidates.
ZP_REGISTER_OPS(trisk::op<"q::MirrorPad.fp16", &mirror_pad_fp16<CE>>,
                trisk::op<"q::MirrorPad.fp16.tcm", &mirror_pad_fp16<CT>>,
                trisk::op<"q::ChannelShuffle.fp16", &channelShuffleOpt<CE, CE>>,
                trisk::op<"q::ChannelShuffle.fp16", &channelShuffleOpt<CE, CT>>,
                trisk::op<"q::ChannelShuffle.fp16", &channelShuffleOpt<CT, CE>>,
                trisk::op<"q::ChannelShuffle.fp16.tcm", &channelShuffleOpt<CT, CT>>,
                trisk::op<"q::ChannelShuffle.fp16.tcm", &channelShuffleOpt<CT, CE>>,
                trisk::op<"q::ChannelShuffle.fp16.tcm", &channelShuffleOpt<CE, CT>>);
