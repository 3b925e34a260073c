// Key and value caches in shuffled-weight tensors: the valid part of a cache
// outside the graph fetched into VTCM by one queued DMA transfer, and a block
// of new entries written into a copy of the cache inside a window of
// positions. K holds a position as 32 bytes of rows D x 32 bytes long, V as a
// run of D bytes. Every range is checked against the storage it reads or
// writes before anything moves: positions and lengths come at run time.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "ops/io/input.h"
#include "ops/common/op_util.h"

namespace {

constexpr char kLogFile[] = "scatter_conv_weight";

using S4 = TensorShape<4>;

// Element (0, 0, 0, i) as a real value, truncated toward zero (NaN: -1,
// saturated at the ends of 32 bits).
bool position_at(Tensor const& t, unsigned i, int64_t* v) {
  if (!trisk::ops_int::holds_depth(t, i + 1)) {
    OPLOG_ERROR("position tensor has no element (0, 0, 0, %u)", i);
    return false;
  }
  trisk::InterfaceRef r;
  const float f = r.read_float(trisk::ops_int::element_at(t, 0, 0, 0, i, &r));
  if (f != f) {
    *v = -1;
  } else if (f >= 2147483648.0f) {
    *v = INT32_MAX;
  } else if (f < -2147483648.0f) {
    *v = INT32_MIN;
  } else {
    *v = static_cast<int32_t>(f);
  }
  return true;
}

// The next multiple of 32 above 0, toward zero below.
int64_t r32(int64_t x) { return x > 0 ? (x + 31) / 32 * 32 : x / 32 * 32; }

// [off, off + len) inside size bytes.
bool inside(int64_t off, int64_t len, uint64_t size) {
  return off >= 0 && len >= 0 && static_cast<uint64_t>(off) <= size && static_cast<uint64_t>(len) <= size - off;
}

bool range_ok(char const* what, int64_t off, int64_t len, uint64_t size) {
  if (inside(off, len, size)) return true;
  OPLOG_ERROR("%s bytes [%lld, +%lld) outside its %llu bytes", what, static_cast<long long>(off),
              static_cast<long long>(len), static_cast<unsigned long long>(size));
  return false;
}

// A 2-D region of `rows` rows of `width` bytes, `pitch` apart, from off.
bool rows_ok(char const* what, int64_t off, int64_t rows, int64_t width, int64_t pitch, uint64_t size) {
  if (rows <= 0 || width <= 0) return true;
  return range_ok(what, off, (rows - 1) * pitch + width, size);
}

uint64_t addr64(void const* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

template <class TOut, class TSrc, char KV, unsigned N>
int Inputslice_kvcache_impl(TOut& out, S4 const& start, S4 const&, S4 const& select, S4 const&, S4 const& src_shape,
                            Tensor const& length, Tensor const& window, Zunt::gX graph) {
  static_assert(N == 4 && (KV == 'K' || KV == 'V'));
  Tensor* src = runtime_graph2::input_select(graph, select);
  if (src == nullptr) return -1;
  int64_t p0 = 0, p1 = 0, l = 0;
  if (!position_at(window, 0, &p0) || !position_at(window, 1, &p1) || !position_at(length, 0, &l)) return -1;
  const int64_t e = r32(l);
  const uint64_t a = runtime_graph2::decode_farvm_io_tensor_addr(graph, src->raw_data()).address;
  if (KV == 'K' ? e - p0 <= 0 : e <= p0) return 0;
  // An address of no memory is refused only where a transfer would read it.
  if (a == 0) {
    OPLOG_ERROR("KV cache source address %p resolves to no memory", src->raw_data());
    return -1;
  }
  const int64_t off = ((int64_t{start.dim(0)} * src_shape.dim(1) + start.dim(1)) * int64_t{src_shape.dim(2)} +
                       start.dim(2)) *
                      int64_t{src_shape.dim(3)};
  const uint32_t flags = io_ops::input_dma_flags(graph, select.dim(2) != 1, a, false);
  const uint64_t src_size = src->total_storage_bytes(), out_size = out.total_storage_bytes();
  const int64_t W = out.dim(2), D = out.dim(3);
  void* dst = out.raw_data();
  if (dst == nullptr) return -1;
  if (KV == 'K' && p1 > e) {
    const int64_t rows = W / 32, width = 32 * (e - p0), pitch = (D * 32) / 1024 * 1024;
    if (!rows_ok("KV cache source", off, rows, width, pitch, src_size) || !rows_ok("KV slice", 0, rows, width, pitch, out_size) ||
        width > UINT32_MAX || pitch > UINT32_MAX || rows > UINT32_MAX)
      return -1;
    if (rows == 0) return 0;
    runtime_graph2::dma_far_memcpy2d(graph, addr64(dst), a + off, static_cast<unsigned>(width),
                                     static_cast<unsigned>(rows), static_cast<unsigned>(pitch),
                                     static_cast<unsigned>(pitch), flags);
    return 0;
  }
  const int64_t len = KV == 'V' && p1 > e ? D * e : static_cast<int64_t>(out_size);
  if (!range_ok("KV cache source", off, len, src_size) || !range_ok("KV slice", 0, len, out_size) || len > UINT32_MAX)
    return -1;
  if (len == 0) return 0;
  runtime_graph2::dma_far_memcpy(graph, dst, a + off, static_cast<unsigned>(len), flags);
  return 0;
}

template <class TOut, class TCache, char KV>
int scatter_conv_weight(TOut& out, TCache const& cache, Tensor const& position, TCache const& update,
                        Tensor const& window) {
  static_assert(KV == 'K' || KV == 'V');
  int64_t p1 = 0, p0 = 0, p = 0;
  if (!position_at(window, 1, &p1) || !position_at(window, 0, &p0) || !position_at(position, 0, &p)) return -1;
  auto* o = static_cast<uint8_t*>(out.raw_data());
  auto const* c = static_cast<uint8_t const*>(const_cast<TCache&>(cache).raw_data());
  auto const* u = static_cast<uint8_t const*>(const_cast<TCache&>(update).raw_data());
  const uint64_t out_size = out.total_storage_bytes(), cache_size = cache.total_storage_bytes(),
                 upd_size = update.total_storage_bytes();
  if (o == nullptr || (out_size != 0 && (c == nullptr || u == nullptr))) return -1;
  const int64_t s = r32(p), n_upd = KV == 'K' ? update.dim(3) : update.dim(2), t = s + n_upd;
  if (out_size > INT32_MAX || cache_size > INT32_MAX) return -1;
  if (t <= p0) {
    vmemset_h(o, 0, static_cast<int32_t>(out_size));
    return 0;
  }
  const bool shared = o == c;
  const int64_t a = std::max(s, p0), z = std::min(p1, t), m = z - a;
  const int64_t Wo = out.dim(2), Do = out.dim(3), Du = update.dim(3);
  // What the update and the clearing write, checked before anything moves:
  // the window inside the output's positions, the entries inside the update.
  bool ok = shared || s >= p1 || range_ok("cache", 0, static_cast<int64_t>(cache_size), out_size);
  if (ok && m >= 1) {
    const int64_t positions = KV == 'K' ? Do : Wo;
    if (p1 - p0 > positions) {
      OPLOG_ERROR("window [%lld, %lld) past the output's %lld positions", static_cast<long long>(p0),
                  static_cast<long long>(p1), static_cast<long long>(positions));
      ok = false;
    }
    if (KV == 'K') {
      const int64_t rows = Wo / 32;
      ok = ok && rows_ok("output", 32 * (a - p0), rows, 32 * m, 32 * Do, out_size) &&
           rows_ok("update", 32 * (a - s), rows, 32 * m, 32 * Du, upd_size) && update.dim(2) / 32 >= rows &&
           rows_ok("output", 32 * (z - p0), rows, 32 * (p1 - z), 32 * Do, out_size);
    } else {
      ok = ok && range_ok("output", (a - p0) * Do, m * Do, out_size) && range_ok("update", (a - s) * Do, m * Do, upd_size);
      if (ok && (Wo - t) * Do > 0) ok = range_ok("output", (z - p0) * Do, (Wo - t) * Do, out_size);
    }
  }
  if (!ok) return -1;
  // An update that starts at or past the window's end leaves an unshared
  // output as it was: no copy of the cache.
  if (!shared && s < p1 && cache_size != 0) vmemcpy_h(o, c, static_cast<int32_t>(cache_size));
  if (m < 1) return 0;
  if constexpr (KV == 'K') {
    const int32_t rows = static_cast<int32_t>(Wo / 32);
    vmemcpy_2d_general_asm(static_cast<int32_t>(32 * m), rows, o + 32 * (a - p0), static_cast<int32_t>(32 * Do),
                           u + 32 * (a - s), static_cast<int32_t>(32 * Du));
    if (p1 - z > 0)
      vmemset_2d_h(o + 32 * (z - p0), 0, static_cast<int32_t>(32 * Do), static_cast<int32_t>(32 * (p1 - z)), rows, 1);
  } else {
    vmemcpy_h(o + (a - p0) * Do, u + (a - s) * Do, static_cast<int32_t>(m * Do));
    if ((Wo - t) * Do > 0) vmemset_h(o + (z - p0) * Do, 0, static_cast<int32_t>((Wo - t) * Do));
  }
  return 0;
}

template int Inputslice_kvcache_impl<ShflSWeightsTensor_TCM, ShflSWeightsTensor, 'K', 4>(
    ShflSWeightsTensor_TCM&, S4 const&, S4 const&, S4 const&, S4 const&, S4 const&, Tensor const&, Tensor const&,
    Zunt::gX);
template int Inputslice_kvcache_impl<ShflSWeightsTensor_TCM, ShflSWeightsTensor, 'V', 4>(
    ShflSWeightsTensor_TCM&, S4 const&, S4 const&, S4 const&, S4 const&, S4 const&, Tensor const&, Tensor const&,
    Zunt::gX);
template int scatter_conv_weight<ShflSWeightsTensor_TCM, ShflSWeightsTensor_TCM, 'K'>(
    ShflSWeightsTensor_TCM&, ShflSWeightsTensor_TCM const&, Tensor const&, ShflSWeightsTensor_TCM const&,
    Tensor const&);
template int scatter_conv_weight<ShflSWeightsTensor_TCM, ShflSWeightsTensor_TCM, 'V'>(
    ShflSWeightsTensor_TCM&, ShflSWeightsTensor_TCM const&, Tensor const&, ShflSWeightsTensor_TCM const&,
    Tensor const&);

namespace {

using X = ShflSWeightsTensor_TCM;

}  // namespace

ZP_REGISTER_OPS(
    trisk::op<"q::*InputSliceForKVcache_K", &Inputslice_kvcache_impl<X, ShflSWeightsTensor, 'K', 4>, 0x20>,
    trisk::op<"q::*InputSliceForKVcache_V", &Inputslice_kvcache_impl<X, ShflSWeightsTensor, 'V', 4>, 0x20>,
    trisk::op<"q::ScatterConvWeight_K", &scatter_conv_weight<X, X, 'K'>, 0x400004>,
    trisk::op<"q::ScatterConvWeight_V", &scatter_conv_weight<X, X, 'V'>, 0x400004>);
