// Index convolution, the scalar reference through the tensor interfaces.
// Every offset to apply and every pair it reads are checked before the
// output is touched: a pair outside the points, a count above the pairs
// held or a mirrored offset below 0 would reach past the operands.
#include "ops/conv/indice_conv.h"

#include <cmath>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "indice_conv";

using trisk::ops_int::dims_of;
using trisk::ops_int::element_at;

// Integers of the index operands pass through float32 and are truncated.
int64_t through_float(int32_t v) { return static_cast<int64_t>(static_cast<float>(v)); }

bool holds(Int32Tensor const& t, uint64_t n) {
  return n == 0 || (trisk::ops_int::count_of(dims_of(t)) >= n && n <= t.total_storage_elements() &&
                    trisk::ops_int::storage_covers_dims(t));
}

int32_t const* words(Int32Tensor const& t) {
  return static_cast<int32_t const*>(const_cast<Int32Tensor&>(t).raw_data());
}

struct Apply {
  uint32_t k;
  uint32_t count;
};

}  // namespace

template <class TOut, class TIn>
GraphStatus indice_conv_ref(TOut& out, TIn const& features, TIn const& filters, Int32Tensor const& pairs,
                            Int32Tensor const& counts, Int32Tensor const& out_count, Int32Tensor const& submanifold) {
  const auto fd = dims_of(features), wd = dims_of(filters), pd = dims_of(pairs);
  const uint32_t nin = features.rank() < 3 ? 1 : fd[2];
  const uint32_t K = wd[1], cin = wd[2], cout = wd[3];
  const uint32_t K2 = pd[2], np = pd[3];
  auto [cdims, crank] = counts.get_dims();
  const uint32_t kk = crank == 0 ? 1 : cdims[crank - 1];
  if (!holds(out_count, 1) || !holds(submanifold, 1) || !holds(counts, kk) || !holds(pairs, uint64_t{2} * K2 * np) ||
      !trisk::ops_int::holds_elements(features) || !trisk::ops_int::holds_elements(filters) || fd[3] < cin ||
      (cin != 0 && fd[2] < nin)) {
    OPLOG_ERROR("indice_conv: an operand does not hold the elements its shape names");
    return -1;
  }
  const int64_t m = through_float(words(out_count)[0]);
  if (m < 0) {
    OPLOG_ERROR("indice_conv: output count %lld", static_cast<long long>(m));
    return -1;
  }
  const bool sub = words(submanifold)[0] != 0;
  const uint32_t centre = K / 2;
  std::vector<Apply> plan;
  auto count_of_offset = [&](uint32_t i) { return through_float(words(counts)[i]); };
  if (sub) plan.push_back({centre, nin});
  bool any = false;
  for (uint32_t i = 0; i < kk; ++i) any |= count_of_offset(i) > 0;
  if (kk != 0 && !(sub && (!any || K == 1))) {
    for (uint32_t i = 0; i < kk; ++i) {
      int64_t c = count_of_offset(i);
      if (sub) {
        if (i == centre) continue;
        if (i > centre) {
          const int64_t mirror = int64_t{K} - 1 - i;
          if (mirror < 0) {
            OPLOG_ERROR("indice_conv: offset %u mirrors offset %lld of %u", i, static_cast<long long>(mirror), K);
            return -1;
          }
          c = count_of_offset(static_cast<uint32_t>(mirror));
        }
      }
      if (c > 0) plan.push_back({i, static_cast<uint32_t>(c > UINT32_MAX ? UINT32_MAX : c)});
    }
  }
  int32_t const* pw = words(pairs);
  for (auto const& a : plan) {
    if (a.k >= K || a.k >= K2 || a.count > np) {
      OPLOG_ERROR("indice_conv: offset %u with %u pairs; %u filter offsets, %u rows of %u pairs", a.k, a.count, K, K2,
                  np);
      return -1;
    }
    for (uint32_t p = 0; p < a.count; ++p) {
      const int64_t in = through_float(pw[p + uint64_t{np} * a.k]);
      const int64_t o = through_float(pw[p + uint64_t{np} * (K2 + a.k)]);
      if (in < 0 || in >= nin || o < 0 || o >= m) {
        OPLOG_ERROR("indice_conv: pair %u of offset %u joins point %lld of %u to point %lld of %lld", p, a.k,
                    static_cast<long long>(in), nin, static_cast<long long>(o), static_cast<long long>(m));
        return -1;
      }
    }
  }
  const unsigned nd[4] = {1, 1, static_cast<unsigned>(m), cout};
  out.set_dims(nd);
  const auto od = dims_of(out);
  if (od[2] < m || od[3] < cout || !trisk::ops_int::holds_elements(out)) {
    OPLOG_ERROR("indice_conv: output %ux%ux%ux%u cannot hold 1x1x%lldx%u", od[0], od[1], od[2], od[3],
                static_cast<long long>(m), cout);
    return -1;
  }
  for (unsigned i = 0; i < od[2]; ++i)
    for (unsigned c = 0; c < od[3]; ++c) {
      trisk::InterfaceRef r;
      void* e = element_at(out, 0, 0, i, c, &r);
      r.write_float(e, 0.0f);
    }
  for (auto const& a : plan)
    for (uint32_t p = 0; p < a.count; ++p) {
      const auto in = static_cast<unsigned>(through_float(pw[p + uint64_t{np} * a.k]));
      const auto o = static_cast<unsigned>(through_float(pw[p + uint64_t{np} * (K2 + a.k)]));
      for (uint32_t co = 0; co < cout; ++co) {
        float acc = 0.0f;
        for (uint32_t ci = 0; ci < cin; ++ci) {
          trisk::InterfaceRef rf, rw;
          void const* x = element_at(features, 0, 0, in, ci, &rf);
          void const* w = element_at(filters, 0, a.k, ci, co, &rw);
          acc = std::fma(rf.read_float(x), rw.read_float(w), acc);
        }
        trisk::InterfaceRef ro;
        void* y = element_at(out, 0, 0, o, co, &ro);
        ro.write_float(y, ro.read_float(y) + acc);
      }
    }
  return 0;
}

template GraphStatus indice_conv_ref(Tensor&, Tensor const&, Tensor const&, Int32Tensor const&, Int32Tensor const&,
                                     Int32Tensor const&, Int32Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::IndiceConv", &indice_conv_ref<Tensor, Tensor>>);
