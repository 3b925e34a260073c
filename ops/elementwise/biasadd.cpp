// BiasAdd: output(b, h, w, d) = input(b, h, w, d) + bias(0, 0, 0, d) in
// single precision; a reference form over the element interfaces and a flat
// float form.
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/tensor/tensor_types.h"
#include "ops/elementwise/biasadd.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "biasadd";

}  // namespace

template <class T>
GraphStatus biasadd_impl(T& out, T const& in, Tensor const& bias) {
  using namespace trisk::ops_int;
  const dims4 e = dims_of(in);
  if (zeltodsp_log_level() > 10) {
    zeltodsp_log(11, "%s:19:biasadd execute... dims=%zdx%zdx%zdx%zd\n", kLogFile, zd(e[0]), zd(e[1]), zd(e[2]),
                 zd(e[3]));
    zeltodsp_log_fwd(11, "%s:20:in=%p out=%p\n", kLogFile, static_cast<void const*>(&in),
                     static_cast<void const*>(&out));
  }
  if (e[3] != dims_of(bias)[3]) return 2;
  if (!storage_covers_dims(bias) || !storage_covers_dims(in)) return 2;
  if constexpr (std::is_same_v<T, Tensor>) {
    out.set_dims(in);
  }
  // A layout tensor keeps the dims it was prepared with: they must be the input's.
  if (dims_of(out) != e || !storage_covers_dims(out)) {
    ZP_OPINT_SMALL_OUTPUT(dims_of(out), e);
    return 2;
  }
  std::vector<float> b(e[3]);
  for (unsigned d = 0; d < e[3]; ++d) {
    trisk::InterfaceRef r;
    void const* p = element_at(bias, 0, 0, 0, d, &r);
    b[d] = r.read_float(p);
  }
  if constexpr (std::is_same_v<T, Tensor>) {
    for_each_element(e, [&](unsigned n, unsigned y, unsigned x, unsigned c) {
      trisk::InterfaceRef ri, ro;
      void const* pi = element_at(in, n, y, x, c, &ri);
      void* po = element_at(out, n, y, x, c, &ro);
      ro.write_float(po, ri.read_float(pi) + b[c]);
    });
  } else {
    float const* src = static_cast<float const*>(in.storage_word());
    float* dst = static_cast<float*>(out.raw_data());
    const uint64_t n = count_of(e);
    for (uint64_t i = 0; i < n; ++i) dst[i] = src[i] + b[i % e[3]];
  }
  return 0;
}

template GraphStatus biasadd_impl(Tensor&, Tensor const&, Tensor const&);
template GraphStatus biasadd_impl(PlainFloatTensor&, PlainFloatTensor const&, Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::BiasAdd", &biasadd_impl<Tensor>>, trisk::op<"q::BiasAdd", &biasadd_impl<PlainFloatTensor>>);
