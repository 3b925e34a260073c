// Keyed row lookup: each lookup key is found by binary search in the sorted
// key list (both compared through single precision); a hit copies the value
// row bit for bit and flags the quantized 1.0, a miss writes raw zero bytes
// and the quantized 0.0.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/graph/ops/typical_op.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "ops/common/op_util.h"

// The op base of two outputs and three inputs: the class pointer, three
// input pointers and two owning pointers.
static_assert(sizeof(trisk::TypicalOpIoBase<2u, 3u>) == 32 && trisk::TypicalOpIoBase<2u, 3u>::size_align_code == 0x82);

namespace {

constexpr char kLogFile[] = "hashtable_lookup";

template <class T>
uint8_t* bytes_of(T const& t) {
  return static_cast<uint8_t*>(const_cast<T&>(t).raw_data());
}

int64_t through_float(int32_t v) { return static_cast<int64_t>(static_cast<float>(v)); }

uint8_t quantized_flag(QuantUint8Tensor const& hits, float real) {
  const float q = std::nearbyint(real * hits.interface_scale_recip() + static_cast<float>(hits.interface_offset()));
  return static_cast<uint8_t>(q != q ? 0.0f : q < 0.0f ? 0.0f : q > 255.0f ? 255.0f : q);
}

}  // namespace

template <class T>
GraphStatus hashtable_lookup(T& out, QuantUint8Tensor& hits, Int32Tensor const& lookups, Int32Tensor const& keys,
                             T const& values) {
  auto [ld, lr] = lookups.get_dims();
  const int64_t n = lr == 0 ? 1 : static_cast<int32_t>(ld[lr - 1]);
  if (n <= 0) return 0;
  auto [kd, kr] = keys.get_dims();
  const uint64_t K = kr == 0 ? 1 : kd[kr - 1];
  auto [vd, vr] = values.get_dims();
  uint64_t R = 1;
  for (unsigned i = 1; i < vr && i < 4; ++i) R *= vd[i];
  const uint64_t row = R * T::element_size;
  // Every row read and written lies inside its tensor, and the tensors hold
  // the rows their shapes claim.
  auto [od, orank] = out.get_dims();
  const bool rows_ok = (vr == 0 || vd[0] >= K) && (orank == 0 || od[0] >= uint64_t(n)) &&
                       trisk::ops_int::count_of(trisk::ops_int::dims_of(hits)) >= uint64_t(n);
  if (!rows_ok || uint64_t(n) > lookups.total_storage_elements() || K > keys.total_storage_elements() ||
      K * R > values.total_storage_elements() || uint64_t(n) * R > out.total_storage_elements() ||
      uint64_t(n) > hits.total_storage_elements() || row > 0x7FFFFFFFu || bytes_of(lookups) == nullptr ||
      bytes_of(hits) == nullptr || (row != 0 && bytes_of(out) == nullptr) ||
      (K != 0 && (bytes_of(keys) == nullptr || (row != 0 && bytes_of(values) == nullptr)))) {
    OPLOG_ERROR("%lld lookups of %llu-element rows among %llu keys do not fit the tensors (values %u, output %u, "
                "hits %u elements)",
                static_cast<long long>(n), static_cast<unsigned long long>(R), static_cast<unsigned long long>(K),
                values.total_storage_elements(), out.total_storage_elements(), hits.total_storage_elements());
    return -1;
  }
  auto const* lk = reinterpret_cast<int32_t const*>(bytes_of(lookups));
  auto const* ks = reinterpret_cast<int32_t const*>(bytes_of(keys));
  uint8_t* flags = bytes_of(hits);
  uint8_t* dst = bytes_of(out);
  uint8_t const* src = bytes_of(values);
  const uint8_t hit = quantized_flag(hits, 1.0f), miss = quantized_flag(hits, 0.0f);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t key = through_float(lk[i]);
    int64_t lo = 0, hi = int64_t(K) - 1, found = -1;
    while (lo <= hi) {
      const int64_t mid = (lo + hi) / 2;
      const int64_t k = through_float(ks[mid]);
      if (k == key) {
        found = mid;
        break;
      }
      if (k < key) {
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    uint8_t* o = dst + uint64_t(i) * row;
    if (found >= 0) {
      flags[i] = hit;
      if (row != 0) vmemcpy_h(o, src + uint64_t(found) * row, int32_t(row));
    } else {
      flags[i] = miss;
      if (row != 0) vmemset_h(o, 0, int32_t(row));
    }
  }
  return 0;
}

ZP_REGISTER_OPS(trisk::op<"q::Hashtable_lookup", &hashtable_lookup<PlainFloatTensor>>,
                trisk::op<"q::Hashtable_lookup", &hashtable_lookup<Int32Tensor>>,
                trisk::op<"q::Hashtable_lookup", &hashtable_lookup<QuantUint8Tensor>>);
