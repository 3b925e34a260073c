// NonZero. The scatter forms place every match of a chunk by its prefix
// count and write the coordinates with word scatter stores; the bitonic forms
// compact lane indices with sorting networks and store them in order, the
// 16-bit ones column by column with the unused column tails refilled by DMA.
#include "ops/gather/nonzero.h"

#include <cmath>
#include <cstring>

#include "engine/graph/ops/op_registration.h"
#include "engine/os/dma_manager.h"
#include "engine/tensor/interface.h"
#include "kernels/include/memory_movers.h"
#include "kernels/include/sarn_conventions.h"
#include "kernels/include/search_sort.h"
#include "kernels/include/vector_scatter.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "nonzero";
using trisk::ops_int::dims4;
constexpr uint32_t kNoLane = 0xFFFFFFFFu;

// Coordinate number of output column k of n: the last n of (b, h, w, d),
// b again in the columns before the last three when n > 4.
unsigned coord_of_column(unsigned k, unsigned n) { return k + 4 < n ? 0 : k + 4 - n; }

// Whether a stored element is non-zero: not the zero offset (quantized), not
// either float16 zero.
template <class In, bool IsFloat>
struct NonZeroTest {
  using E = typename In::element_type;
  uint32_t zero;
  explicit NonZeroTest(In const& in) {
    if constexpr (IsFloat) {
      zero = 0;
    } else {
      zero = static_cast<uint32_t>(in.interface_offset());
    }
  }
  // The raw stored bits of element i.
  static uint32_t bits(void const* data, uint64_t i) {
    E v;
    std::memcpy(&v, static_cast<uint8_t const*>(data) + i * sizeof(E), sizeof(E));
    if constexpr (sizeof(E) == 1) {
      uint8_t b;
      std::memcpy(&b, &v, 1);
      return b;
    } else {
      uint16_t h;
      std::memcpy(&h, &v, 2);
      return h;
    }
  }
  bool operator()(void const* data, uint64_t i) const {
    const uint32_t b = bits(data, i);
    if constexpr (IsFloat) {
      return (b & 0x7FFFu) != 0;
    } else {
      return b != zero;
    }
  }
};

template <class Dec>
Dec decoder_of(dims4 const& e) {
  return Dec{e[2], e[1], e[3]};
}

// Rows a row-major output has room for: its third extent, within the allocation.
uint64_t row_room(Tensor const& out, unsigned n) {
  const dims4 o = trisk::ops_int::dims_of(out);
  if (n == 0) return UINT64_MAX;
  const uint64_t alloc = out.total_storage_elements() / n;
  return o[2] < alloc ? o[2] : alloc;
}

GraphStatus too_many(uint64_t matches, uint64_t room) {
  OPLOG_ERROR("nonzero: %llu matches, the output has room for %llu", static_cast<unsigned long long>(matches),
              static_cast<unsigned long long>(room));
  return -1;
}

bool input_ok(Tensor const& in) {
  if (trisk::ops_int::storage_covers_dims(in)) return true;
  OPLOG_ERROR("nonzero: the input has no storage for its elements");
  return false;
}

// The scatter walk: chunks of L elements, each match's row from the prefix
// count of its chunk.
template <unsigned L, class Dec, class Out, class In, class Nz>
GraphStatus scatter_walk(Out& out, In const& in, Nz const& nz) {
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  const uint32_t bytes = out.total_storage_bytes();
  vmemset_h(dst, 0xFF, int32_t(bytes));
  const dims4 id = trisk::ops_int::dims_of(in);
  const uint64_t N = trisk::ops_int::count_of(id);
  if (N == 0) return 0;
  if (!input_ok(in)) return -1;
  const unsigned n = trisk::ops_int::dims_of(out)[3];
  const uint64_t room = row_room(out, n);
  const Dec dec = decoder_of<Dec>(id);
  void const* src = const_cast<In&>(in).raw_data();
  uint64_t base = 0;
  uint32_t prefix[L], offs[L], vals[L];
  for (uint64_t c0 = 0; c0 < N; c0 += L) {
    const unsigned lanes = N - c0 < L ? unsigned(N - c0) : L;
    uint32_t p = 0;
    for (unsigned l = 0; l < lanes; ++l) {
      p += nz(src, c0 + l) ? 1 : 0;
      prefix[l] = p;
    }
    for (unsigned k = 0; k < n && p != 0; ++k) {
      const unsigned c = coord_of_column(k, n);
      for (unsigned l = 0; l < lanes; ++l) {
        const bool hit = (l == 0 ? prefix[0] : prefix[l] - prefix[l - 1]) != 0;
        const uint64_t row = base + prefix[l] - 1;
        offs[l] = hit && row < room ? uint32_t(4 * (row * n + k)) : kNoLane;
        vals[l] = dec.coord(uint32_t(c0 + l), c);
      }
      for (unsigned g = 0; g < lanes; g += 32)
        vscatter_w(dst, bytes, offs + g, vals + g, int32_t(lanes - g < 32 ? lanes - g : 32));
    }
    base += p;
  }
  vscatter_release(dst);
  return base > room ? too_many(base, room) : 0;
}

}  // namespace

uint32_t nonzero_general_decoder::coord(uint32_t i, unsigned c) const {
  const uint64_t wd = uint64_t{W} * D, hwd = wd * H;
  switch (c) {
    case 3: return D <= 1 ? 0 : i % D;
    case 2: return W <= 1 ? 0 : uint32_t((i / D) % W);
    case 1: return H <= 1 ? 0 : uint32_t((i / wd) % H);
    default: return uint32_t(i / hwd);
  }
}

unsigned nonzero_fast_decoder::shift_of(uint64_t x) {
  return x <= 1 ? 0 : 64 - unsigned(__builtin_clzll(x - 1));
}

uint32_t nonzero_fast_decoder::coord(uint32_t i, unsigned c) const {
  auto shr = [](uint32_t v, unsigned s) { return s >= 32 ? 0u : v >> s; };
  const uint64_t wd = uint64_t{W} * D, hwd = wd * H;
  switch (c) {
    case 3: return i & (D - 1);
    case 2: return shr(i, shift_of(D)) & (W - 1);
    case 1: return shr(i, shift_of(wd)) & (H - 1);
    default: return shr(i, shift_of(hwd));
  }
}

template <class Out, class In>
GraphStatus nonZero_reference_impl(Out& out, In const& in) {
  if (zeltodsp_log_level() > 0)
    zeltodsp_log(1, "%s:48:WARNING:Running reference implementation for nonZero op...\n", kLogFile);
  const dims4 id = trisk::ops_int::dims_of(in), od = trisk::ops_int::dims_of(out);
  const unsigned n = od[3], R = od[2];
  if (n > 4) {
    OPLOG_ERROR("nonzero: %u coordinates a row, the reference gives 1 to 4", n);
    return -1;
  }
  if (!input_ok(in)) return -1;
  if (!trisk::ops_int::storage_covers_dims(out)) {
    OPLOG_ERROR("nonzero: the output has no storage for its elements");
    return -1;
  }
  auto put = [&](unsigned r, unsigned k, float v) {
    trisk::InterfaceRef ref;
    void* p = trisk::ops_int::element_at(out, 0, 0, r, k, &ref);
    ref.write_float(p, v);
  };
  uint64_t r = 0;
  trisk::ops_int::for_each_element(id, [&](unsigned b, unsigned h, unsigned w, unsigned d) {
    trisk::InterfaceRef ref;
    void const* p = trisk::ops_int::element_at(in, b, h, w, d, &ref);
    const float v = ref.read_float(p);
    if (v == 0.0f || std::isnan(v)) return;
    if (r < R) {
      const unsigned c[4] = {b, h, w, d};
      for (unsigned k = 0; k < n; ++k) put(unsigned(r), k, static_cast<float>(c[k + 4 - n]));
    }
    ++r;
  });
  for (uint64_t q = r; q < R; ++q)
    for (unsigned k = 0; k < n; ++k) put(unsigned(q), k, -1.0f);
  return r > R ? too_many(r, R) : 0;
}

template <class Out, class In, class Dec>
GraphStatus nonzero_sarn_impl(Out& out, In const& in) {
  return scatter_walk<128, Dec>(out, in, NonZeroTest<In, false>(in));
}

template <class Out, class In, class Dec, bool IsFloat>
GraphStatus nonzero_fp16_and_quint16_sarn_impl(Out& out, In const& in) {
  return scatter_walk<64, Dec>(out, in, NonZeroTest<In, IsFloat>(in));
}

template <class Out, class In>
GraphStatus nonzero_bitonic_impl(Out& out, In const& in) {
  auto* dst = static_cast<int32_t*>(out.raw_data());
  vmemset_h(dst, 0xFF, int32_t(out.total_storage_bytes()));
  const dims4 id = trisk::ops_int::dims_of(in);
  const unsigned n = trisk::ops_int::dims_of(out)[3];
  if (n < 1 || n > 4 || trisk::ops_int::count_of(id) == 0) return 0;
  if (!input_ok(in)) return -1;
  const uint64_t room = row_room(out, n);
  const NonZeroTest<In, false> nz(in);
  void const* src = const_cast<In&>(in).raw_data();
  const unsigned B = id[0], H = id[1], W = id[2], D = id[3];
  uint64_t r = 0;
  alignas(128) uint8_t lanes[256];
  for (unsigned b = 0; b < B; ++b)
    for (unsigned h = 0; h < H; ++h)
      for (unsigned w = 0; w < W; ++w) {
        const uint64_t row0 = ((uint64_t{b} * H + h) * W + w) * D;
        for (unsigned d0 = 0; d0 < D; d0 += 256) {
          unsigned c = 0;
          for (unsigned j = 0; j < 256; ++j) {
            const bool hit = d0 + j < D && nz(src, row0 + d0 + j);
            lanes[j] = hit ? uint8_t(j) : 0xFF;
            c += hit;
          }
          if (c == 0) continue;
          sarn_nonzero_bitonic_step_b(lanes, lanes + 128);
          for (unsigned t = 0; t < c; ++t, ++r) {
            if (r >= room) continue;
            const uint32_t co[4] = {b, h, w, d0 + lanes[t]};
            std::memcpy(dst + r * n, co + 4 - n, 4 * n);
          }
        }
      }
  return r > room ? too_many(r, room) : 0;
}

template <class Out, class In, class Dec, bool IsFloat>
GraphStatus nonzero_bitonic_fp16_and_quint16_sarn_impl(Out& out, In const& in) {
  auto* dst = static_cast<int32_t*>(out.raw_data());
  const uint32_t alloc = out.total_storage_elements();
  vmemset_h(dst, 0xFF, int32_t(out.total_storage_bytes()));
  const dims4 od = trisk::ops_int::dims_of(out), id = trisk::ops_int::dims_of(in);
  const unsigned n = od[2], S = od[3];
  // Entries of every column inside the allocation.
  const uint64_t last_col = n == 0 ? 0 : uint64_t{n - 1} * S;
  const uint64_t room = n == 0 ? UINT64_MAX : alloc < last_col ? 0 : alloc - last_col < S ? alloc - last_col : S;
  const uint64_t N = trisk::ops_int::count_of(id);
  if (N != 0 && !input_ok(in)) return -1;
  const NonZeroTest<In, IsFloat> nz(in);
  const Dec dec = decoder_of<Dec>(id);
  void const* src = N == 0 ? nullptr : const_cast<In&>(in).raw_data();
  uint64_t base = 0;
  for (uint64_t c0 = 0; c0 < N; c0 += 64) {
    SarnVector keys[2];
    unsigned cnt[2] = {0, 0};
    for (unsigned half = 0; half < 2; ++half)
      for (unsigned l = 0; l < 32; ++l) {
        const uint64_t i = c0 + 32 * half + l;
        const bool hit = i < N && nz(src, i);
        const uint32_t key = hit ? uint32_t(i) : kNoLane;
        std::memcpy(keys[half].bytes + 4 * l, &key, 4);
        cnt[half] += hit;
      }
    if (cnt[0] + cnt[1] == 0) continue;
    alignas(128) uint32_t sorted[2][32];
    sarn_bitonic_sort_u32_fillmax(sorted[0], sorted[1], 0, keys[0], keys[1]);
    for (unsigned k = 0; k < n; ++k) {
      const unsigned c = coord_of_column(k, n);
      uint64_t at = base;
      for (unsigned half = 0; half < 2; ++half)
        for (unsigned t = 0; t < cnt[half]; ++t, ++at) {
          if (at >= room) continue;
          const uint32_t key = sorted[half][t];
          dst[uint64_t{k} * S + at] = int32_t(dec.coord(key == kNoLane ? 0 : key, c));
        }
    }
    base += cnt[0] + cnt[1];
  }
  // The column tails: -1 from a vector of ones, at most 32 entries a descriptor.
  alignas(128) static const uint8_t ones[128] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  {
    trisk::OverlappedDMABase dma;
    const uint64_t from = base < room ? base : room;
    for (unsigned k = 0; k < n; ++k) {
      bool queued = false;
      for (uint64_t e = from; e < room; e += 32) {
        const uint32_t len = uint32_t(room - e < 32 ? room - e : 32);
        dma.enqueue_memcpy2d(dst + uint64_t{k} * S + e, ones, 4 * len, 1, 4 * len, 128);
        queued = true;
      }
      if (queued) dma.wait_inner(dma.ring, 16, dma.tail);
    }
    dma.wait_all();
  }
  return base > room ? too_many(base, room) : 0;
}

template GraphStatus nonZero_reference_impl<Tensor, Tensor>(Tensor&, Tensor const&);
#define ZP_NZ_SCATTER(O, I, Dec) template GraphStatus nonzero_sarn_impl<O, I, Dec>(O&, I const&);
ZP_NZ_SCATTER(Int32Tensor, QuantUint8Tensor, nonzero_general_decoder)
ZP_NZ_SCATTER(Int32Tensor, QuantUint8Tensor, nonzero_fast_decoder)
ZP_NZ_SCATTER(QuantInt32Tensor, QuantUint8Tensor, nonzero_general_decoder)
#undef ZP_NZ_SCATTER
#define ZP_NZ_16(F, I, Dec, IsF) template GraphStatus F<Int32Tensor, I, Dec, IsF>(Int32Tensor&, I const&);
ZP_NZ_16(nonzero_fp16_and_quint16_sarn_impl, QuantUint16Tensor, nonzero_general_decoder, false)
ZP_NZ_16(nonzero_fp16_and_quint16_sarn_impl, PlainFloat16Tensor, nonzero_general_decoder, true)
ZP_NZ_16(nonzero_fp16_and_quint16_sarn_impl, QuantUint16Tensor, nonzero_fast_decoder, false)
ZP_NZ_16(nonzero_fp16_and_quint16_sarn_impl, PlainFloat16Tensor, nonzero_fast_decoder, true)
ZP_NZ_16(nonzero_bitonic_fp16_and_quint16_sarn_impl, QuantUint16Tensor, nonzero_general_decoder, false)
ZP_NZ_16(nonzero_bitonic_fp16_and_quint16_sarn_impl, PlainFloat16Tensor, nonzero_general_decoder, true)
ZP_NZ_16(nonzero_bitonic_fp16_and_quint16_sarn_impl, QuantUint16Tensor, nonzero_fast_decoder, false)
ZP_NZ_16(nonzero_bitonic_fp16_and_quint16_sarn_impl, PlainFloat16Tensor, nonzero_fast_decoder, true)
#undef ZP_NZ_16
template GraphStatus nonzero_bitonic_impl<Int32Tensor, QuantUint8Tensor>(Int32Tensor&, QuantUint8Tensor const&);
template GraphStatus nonzero_bitonic_impl<Int32Tensor_TCM, QuantUint8Tensor>(Int32Tensor_TCM&,
                                                                             QuantUint8Tensor const&);

namespace {
using trisk::op;
using Gen = nonzero_general_decoder;
using Fast = nonzero_fast_decoder;
constexpr uint32_t kOpFlags = 4;
using U8 = QuantUint8Tensor;
using U16 = QuantUint16Tensor;
using F16 = PlainFloat16Tensor;
using I32 = Int32Tensor;
using nz_ref = op<"q::NonZero.ref", &nonZero_reference_impl<Tensor, Tensor>, kOpFlags>;
using nz_b = op<"q::NonZero", &nonzero_sarn_impl<I32, U8, Gen>, kOpFlags>;
using nz_h = op<"q::NonZero", &nonzero_fp16_and_quint16_sarn_impl<I32, U16, Gen, false>, kOpFlags>;
using nz_e = op<"q::NonZero", &nonzero_fp16_and_quint16_sarn_impl<I32, F16, Gen, true>, kOpFlags>;
using nzf_b = op<"q::NonZero.fast", &nonzero_sarn_impl<I32, U8, Fast>, kOpFlags>;
using nzf_h = op<"q::NonZero.fast", &nonzero_fp16_and_quint16_sarn_impl<I32, U16, Fast, false>, kOpFlags>;
using nzf_e = op<"q::NonZero.fast", &nonzero_fp16_and_quint16_sarn_impl<I32, F16, Fast, true>, kOpFlags>;
using nt_b = op<"q::NonZero.non.tcm", &nonzero_bitonic_impl<I32, U8>, kOpFlags>;
using ntf_b = op<"q::NonZero.non.tcm.fast", &nonzero_bitonic_impl<I32, U8>, kOpFlags>;
using bt_b = op<"q::NonZero.bitonic.tcm", &nonzero_bitonic_impl<I32, U8>, kOpFlags>;
using bt_bt = op<"q::NonZero.bitonic.tcm", &nonzero_bitonic_impl<Int32Tensor_TCM, U8>, kOpFlags>;
using bi_b = op<"q::NonZero.bitonic", &nonzero_bitonic_impl<I32, U8>, kOpFlags>;
using bi_bt = op<"q::NonZero.bitonic", &nonzero_bitonic_impl<Int32Tensor_TCM, U8>, kOpFlags>;
using nt_h = op<"q::NonZero.non.tcm", &nonzero_bitonic_fp16_and_quint16_sarn_impl<I32, U16, Gen, false>, kOpFlags>;
using ntf_h = op<"q::NonZero.non.tcm.fast", &nonzero_bitonic_fp16_and_quint16_sarn_impl<I32, U16, Fast, false>, kOpFlags>;
using nt_e = op<"q::NonZero.non.tcm", &nonzero_bitonic_fp16_and_quint16_sarn_impl<I32, F16, Gen, true>, kOpFlags>;
using ntf_e = op<"q::NonZero.non.tcm.fast", &nonzero_bitonic_fp16_and_quint16_sarn_impl<I32, F16, Fast, true>, kOpFlags>;
using nz_s = op<"q::NonZero", &nonzero_sarn_impl<QuantInt32Tensor, U8, Gen>, kOpFlags>;
static_assert(nz_ref::signature.view() == "NonZero.ref@t*2");
static_assert(nz_b::signature.view() == "NonZero@fi.fB");
static_assert(nz_s::signature.view() == "NonZero@fs.fB");
}  // namespace

ZP_REGISTER_OPS(nz_ref, nz_b, nz_h, nz_e, nzf_b, nzf_h, nzf_e, nt_b, ntf_b, bt_b, bt_bt, bi_b, bi_bt, nt_h, ntf_h,
                nt_e, ntf_e, nz_s);
