// 16-bit SwiGLU on croutons: the first min(h, 8) rows of every block, in
// pairs, with the next blocks' rows prefetched.
#include <algorithm>

#include "engine/graph/ops/op_log.h"
#include "engine/graph/ops/op_registration.h"
#include "ops/unary/block_pairs.h"
#include "ops/unary/swish_16.h"

namespace {

// Applies swiglu_element to matching elements of a and b. swiglu_16_impl first fetches eleven
// parameter words and requires the blocks of out to pair up with those of a and of b, then walks
// the three block tables in step. Both checks come before the loop, so a refusal with -1 stores no
// element.
constexpr char kLogFile[] = "swiglu.cpp";
constexpr unsigned kRow = 128;  // elements per 256-byte row

// Steps by 64 bytes: 8 rows of 256 bytes take 32 prefetches, and 0 rows take none.
void prefetch_rows(void const* blk, unsigned rows) {
  auto const* p = static_cast<char const*>(blk);
  for (unsigned k = 0; k < rows * 256; k += 64) __builtin_prefetch(p + k);
}

}  // namespace

template <class T>
GraphStatus swiglu_16_impl(T& out, T const& a, T const& b, Int32Tensor const& P) {
  using namespace trisk::swish16;
  int32_t const* w = trisk::tanh16::param_words(P, 11, kLogFile, "SwiGLU_16");
  if (w == nullptr) return -1;
  if (!trisk::unary::blocks_pair_up(out, a, kLogFile, "SwiGLU_16") ||
      !trisk::unary::blocks_pair_up(out, b, kLogFile, "SwiGLU_16"))
    return -1;
  const GluParams p = glu_params_of(w);
  // h = 5 gives 5 rows and h = 20 gives 8; rows from there on keep what out held.
  const unsigned nb = a.blocktab_len(), rows = std::min(a.dim(1), 8u);
  void* const* ta = a.blocktab_ptr();
  void* const* tb = b.blocktab_ptr();
  void* const* to = out.blocktab_ptr();
  for (unsigned i = 0; i < nb; ++i) {
    // The last block has no successor, and ta[i + 1] would read past the table.
    if (i + 1 < nb) {
      prefetch_rows(ta[i + 1], rows);
      prefetch_rows(tb[i + 1], rows);
    }
    auto const* x = static_cast<uint16_t const*>(ta[i]);
    auto const* y = static_cast<uint16_t const*>(tb[i]);
    auto* d = static_cast<uint16_t*>(to[i]);
    unsigned r = 0;
    for (; r + 2 <= rows; r += 2)
      for (unsigned k = r * kRow; k < (r + 2) * kRow; ++k) d[k] = swiglu_element(p, x[k], y[k]);
    // An odd count leaves one row: 5 rows run as 0-1, 2-3, then 4 alone.
    if (r < rows)
      for (unsigned k = r * kRow; k < rows * kRow; ++k) d[k] = swiglu_element(p, x[k], y[k]);
  }
  return 0;
}

template GraphStatus swiglu_16_impl(QUint16CroutonTensor&, QUint16CroutonTensor const&, QUint16CroutonTensor const&,
                                    Int32Tensor const&);

ZP_REGISTER_OPS(trisk::op<"q::SwiGLU_16", &swiglu_16_impl<QUint16CroutonTensor>, 0x4>,
                trisk::op<"q::SwiGLU_16", &swiglu_16_impl<QUint16CroutonTensor_TCM>, 0x4>);
