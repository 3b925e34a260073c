#pragma once
// 16-bit gathers: slices of a flat tensor chosen by an index list and copied
// by a copy plan; rows of a table chosen by indices that arrive in a graph
// input (or a persistent state tensor) and moved by DMA, on the graph's ring
// (returning with the copies queued) or on a ring of the call's own.
//
// Every extent a copy reaches (the plan against both tensors, the rows and
// the front part against the output, the index list against its tensor and
// the scratch) is measured before the first copy; an address that decodes to
// nothing is never a DMA end.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/graph/ops/executable.h"
#include "engine/graph/ops/op_log.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/os/dma_manager.h"
#include "engine/tensor/tensor_types.h"
#include "kernels/include/memory_movers.h"
#include "zeltodsp_log.h"

namespace trisk::ops_int {

// ---- shared by the row gathers of every element type ----

// Index value of a 32-bit list word: Int32 as stored; a float truncated
// toward zero, one outside the signed 32-bit range (or NaN) giving INT32_MIN,
// which no table accepts.
template <class I>
int32_t list_index(uint32_t bits) {
  if constexpr (std::is_same_v<I, PlainFloatTensor> || std::is_same_v<I, PlainFloatTensor_TCM>) {
    float f;
    std::memcpy(&f, &bits, 4);
    if (!(f > -2147483649.0f && f < 2147483648.0f)) return INT32_MIN;
    return static_cast<int32_t>(f);
  } else {
    return static_cast<int32_t>(bits);
  }
}

// DMA flags of table reads: both bypass bits above 4 GiB, else source bypass
// when bit 0 of the table's shape flag word asks for it.
template <class T>
uint32_t table_row_flags(T const& table, uint64_t address) {
  if ((address >> 32) != 0) return 0x30000000;
  auto const* s = table.shape_ptr();
  return s != nullptr && (s->flags & 1) != 0 ? 0x20000000 : 0;
}

// DMA flags of a copy out of a selected graph tensor: both bypass bits above
// 4 GiB; source bypass for a graph input (never a state tensor) while the
// graph asks for input bypass.
inline uint32_t selected_source_flags(Zunt::gX graph, uint64_t address, TensorShape<4> const& select) {
  if ((address >> 32) != 0) return 0x30000000;
  return select.dim(2) != 1 && runtime_graph2::graph_input_dma_uses_bypass(graph) ? 0x20000000 : 0;
}

// ---- the gather by a copy plan ----

inline constexpr char kGather16File[] = "gather_16";
inline constexpr GraphStatus kGatherRefused = 10;

template <class TOut, class TIn>
GraphStatus gather_16_impl(TOut& out, TIn const& data, Int32Tensor const& axis, Int32Tensor const& indices,
                           Int32Tensor const& plan) {
  static_assert(TOut::element_size == 2 && TIn::element_size == 2);
  constexpr const char* kLogFile = kGather16File;
  // A plan of fewer than six words would be read past its tensor.
  if (plan.total_storage_bytes() < 24 || axis.total_storage_bytes() < 4) {
    OPLOG_ERROR("Gather could not generate valid parameters!");
    return kGatherRefused;
  }
  uint32_t w[6];
  std::memcpy(w, const_cast<Int32Tensor&>(plan).raw_data(), sizeof w);
  if (w[5] != 0) {
    OPLOG_ERROR("Gather could not generate valid parameters!");
    return kGatherRefused;
  }
  const uint32_t K = w[0], S = w[1], O = w[2], T = w[3];
  int32_t a_word;
  std::memcpy(&a_word, const_cast<Int32Tensor&>(axis).raw_data(), 4);
  const float af = static_cast<float>(a_word);
  const uint32_t a = af > 0.0f ? static_cast<uint32_t>(af) : 0u;
  // An axis past the fourth dimension names no dimension of data.
  if (a > 3) {
    OPLOG_ERROR("Gather axis %u names no dimension of the data", a);
    return kGatherRefused;
  }
  const uint32_t D = data.dim(a);
  if (O == 0) return 0;
  auto const* idx = static_cast<int32_t const*>(const_cast<Int32Tensor&>(indices).raw_data());
  // The plan is measured against both tensors before anything is copied: the
  // slices packed into out, and every slice the walk reaches inside data (up
  // to a bad index, where the walk stops in outer step 0).
  const uint64_t out_bytes = uint64_t{O} * K * S;
  if (out_bytes > out.total_storage_bytes()) {
    OPLOG_ERROR("Gather plan writes %llu bytes, the output holds %u", static_cast<unsigned long long>(out_bytes),
                static_cast<unsigned>(out.total_storage_bytes()));
    return kGatherRefused;
  }
  if (uint64_t{K} * 4 > indices.total_storage_bytes()) {
    OPLOG_ERROR("Gather plan uses %u indices, the index list holds %u", K,
                static_cast<unsigned>(indices.total_storage_bytes() / 4));
    return kGatherRefused;
  }
  uint64_t top = 0;  // one past the highest slice used, in slices
  bool bad = false;
  for (uint32_t i = 0; i < K && !bad; ++i) {
    int32_t x = idx[i];
    if (x < 0) x += static_cast<int32_t>(D);
    if (static_cast<uint32_t>(x) >= D) {
      bad = true;
    } else if (uint64_t{static_cast<uint32_t>(x)} + 1 > top) {
      top = uint64_t{static_cast<uint32_t>(x)} + 1;
    }
  }
  if (top != 0) {
    const uint64_t last_step = bad ? 0 : O - 1;
    const uint64_t reach = last_step * T + top * S;
    if (reach > data.total_storage_bytes()) {
      OPLOG_ERROR("Gather plan reads %llu bytes, the data holds %u", static_cast<unsigned long long>(reach),
                  static_cast<unsigned>(data.total_storage_bytes()));
      return kGatherRefused;
    }
  }
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  auto const* src = static_cast<uint8_t const*>(const_cast<TIn&>(data).raw_data());
  // Every outer step checks the same indices: once they pass, steps that
  // copy nothing (K or S zero) change nothing, however many the plan names.
  const uint32_t steps = K == 0 || S == 0 ? 1 : O;
  for (uint32_t o = 0; o < steps; ++o) {
    uint8_t const* base = src + size_t{o} * T;
    for (uint32_t i = 0; i < K; ++i) {
      int32_t x = idx[i];
      if (x < 0) x += static_cast<int32_t>(D);
      if (static_cast<uint32_t>(x) >= D) {
        OPLOG_ERROR("Gather index: %u is larger than input dim: %u size: %zu", static_cast<uint32_t>(x), a,
                    static_cast<size_t>(D));
        return kGatherRefused;
      }
      vmemcpy_h(dst, base + size_t{static_cast<uint32_t>(x)} * S, static_cast<int32_t>(S));
      dst += S;
    }
  }
  return 0;
}

// ---- row gathers from graph inputs ----

// What a row gather logs and returns: its log file, the name in its messages
// and the status of a rejected operand.
struct RowGatherKind {
  const char* file;
  const char* name;
  GraphStatus bad;
};

inline constexpr RowGatherKind kInputGather2DDMA{kGather16File, "InputGather2DDMA", 10};
inline constexpr RowGatherKind kInputGatherConcat{kGather16File, "InputGatherConcatWithInput", 10};
inline constexpr RowGatherKind kInputGatherWorker{kGather16File, "InputGather2DDMAWorker", 10};

inline GraphStatus row_gather_refused(RowGatherKind const& k, const char* what, unsigned long long need,
                                      unsigned long long have) {
  ZLOG_ERROR(k.file, "%s:190::ERROR:%s: %s (%llu > %llu)\n", k.name, what, need, have);
  return k.bad;
}

// The near address of a selected tensor's list (read in place); 0 after a
// log line when it decodes to nothing or lies above 4 GiB.
inline uint32_t const* near_list(RowGatherKind const& k, Zunt::gX graph, Tensor const& X) {
  void const* word = const_cast<Tensor&>(X).raw_data();
  const uint64_t a = runtime_graph2::decode_farvm_io_tensor_addr(graph, word).address;
  if (a == 0 || (a >> 32) != 0) {
    ZLOG_ERROR(k.file, "%s:191::ERROR:%s: index list address 0x%lx is not readable in place\n", k.name,
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(word)));
    return nullptr;
  }
  return reinterpret_cast<uint32_t const*>(static_cast<uintptr_t>(a));
}

// The far address of a table; 0 after a log line when it decodes to nothing.
template <class T>
uint64_t table_address(RowGatherKind const& k, Zunt::gX graph, T const& table) {
  void const* p = const_cast<T&>(table).raw_data();
  const uint64_t A = runtime_graph2::decode_farvm_addr(graph, p).address;
  if (A == 0) {
    ZLOG_ERROR(k.file, "%s:192::ERROR:%s: table address 0x%lx resolves to no memory\n", k.name,
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  }
  return A;
}

// The rows of a table (R rows of B bytes) as the gathers see it, measured
// against its storage.
template <class T>
struct TableRows {
  uint32_t R, B;
  explicit TableRows(T const& t) : R(t.dim(2)), B(t.dim(3) * T::element_size) {}
  bool fits(RowGatherKind const& k, T const& t) const {
    if (uint64_t{R} * B > t.total_storage_bytes())
      return row_gather_refused(k, "table rows beyond the table", uint64_t{R} * B, t.total_storage_bytes()), false;
    return true;
  }
};

inline void touch_list(uint32_t const* list, uint32_t n) {
  auto const* p = reinterpret_cast<char const*>(list);
  for (uint64_t i = 0; i < uint64_t{n} * 4; i += 64) __builtin_prefetch(p + i);
}

// The row loop on the graph's ring: row k of the list to out + first + k·B.
// Stops at the first index outside the table; rows queued before it stay
// queued.
template <class I, class T>
GraphStatus queue_rows(RowGatherKind const& k, Zunt::gX graph, uint64_t first, T const& table, uint64_t A,
                       uint32_t const* list, uint32_t N) {
  const TableRows<T> t(table);
  const uint32_t F = table_row_flags(table, A);
  for (uint32_t q = 0; q < N; ++q) {
    const int32_t x = list_index<I>(list[q]);
    if (static_cast<uint32_t>(x) >= t.R) {
      ZLOG_ERROR(k.file, "%s:193::ERROR:bad input in %s; weight sel = %d; range is 0...%d\n", k.name, x,
                 static_cast<int>(t.R - 1));
      return k.bad;
    }
    if (t.B != 0)
      runtime_graph2::dma_far_memcpy(graph, first + uint64_t{q} * t.B, A + uint64_t{static_cast<uint32_t>(x)} * t.B,
                                     t.B, F);
  }
  return 0;
}

// The plain row gather over a given list (in place or in scratch) of `have`
// elements; `front` bytes of out precede the rows.
template <class I, class TOut, class T>
GraphStatus gather_rows_from(RowGatherKind const& k, TOut& out, T const& table, uint32_t const* list, uint64_t have,
                             uint32_t N, uint64_t front, Zunt::gX graph, uint64_t A) {
  const TableRows<T> t(table);
  if (!t.fits(k, table)) return k.bad;
  if (front + uint64_t{N} * t.B > out.total_storage_bytes())
    return row_gather_refused(k, "rows beyond the output", front + uint64_t{N} * t.B, out.total_storage_bytes());
  if (N > have) return row_gather_refused(k, "index count beyond the index list", N, have);
  touch_list(list, N);
  if (N == 0) return 0;
  return queue_rows<I>(k, graph, reinterpret_cast<uintptr_t>(out.raw_data()) + front, table, A, list, N);
}

// The selected index tensor; null after the engine's own log line (a
// selector naming a tensor the graph does not have).
inline Tensor* selected(Zunt::gX graph, TensorShape<4> const& sel) { return runtime_graph2::input_select(graph, sel); }

// The selected index tensor, the table's address and the index list read in
// place; list null after the log line when any of them is missing.
struct ListedGather {
  Tensor* X = nullptr;
  uint64_t A = 0;
  uint32_t const* list = nullptr;
};
template <class T>
ListedGather listed_gather(RowGatherKind const& k, Zunt::gX graph, T const& table, TensorShape<4> const& index_sel) {
  ListedGather r;
  r.X = selected(graph, index_sel);
  if (r.X == nullptr) return r;
  r.A = table_address(k, graph, table);
  if (r.A == 0) return r;
  r.list = near_list(k, graph, *r.X);
  return r;
}

template <class TOut, class T, class I>
GraphStatus input_gather_2d(RowGatherKind const& k, TOut& out, T const& table, TensorShape<4> const& index_sel,
                            TensorShape<4> const& count, Zunt::gX graph) {
  const auto [X, A, list] = listed_gather(k, graph, table, index_sel);
  if (list == nullptr) return k.bad;
  return gather_rows_from<I>(k, out, table, list, X->total_storage_bytes() / 4, count.dim(3), 0, graph, A);
}

// The index list brought into scratch by DMA when it lies above 4 GiB or the
// graph moves its inputs by DMA only; read in place otherwise.
template <class TOut, class T, class I, class TScratch, class Rows>
GraphStatus with_scratch_list(RowGatherKind const& k, TScratch& scratch, TensorShape<4> const& index_sel,
                              TensorShape<4> const& count, Zunt::gX graph, Rows&& rows) {
  Tensor* X = selected(graph, index_sel);
  if (X == nullptr) return k.bad;
  void const* word = X->raw_data();
  const uint64_t a = runtime_graph2::decode_farvm_io_tensor_addr(graph, word).address;
  if (a == 0) {
    ZLOG_ERROR(k.file, "%s:194::ERROR:%s: index list address 0x%lx resolves to no memory\n", k.name,
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(word)));
    return k.bad;
  }
  const uint64_t have = X->total_storage_bytes() / 4;
  if ((a >> 32) == 0 && !runtime_graph2::get_option_io_dma_only(graph))
    return rows(reinterpret_cast<uint32_t const*>(static_cast<uintptr_t>(a)), have);
  const uint32_t N = count.dim(3);
  if (N > have) return row_gather_refused(k, "index count beyond the index list", N, have);
  if (uint64_t{N} * 4 > scratch.total_storage_bytes())
    return row_gather_refused(k, "index list beyond the scratch", uint64_t{N} * 4, scratch.total_storage_bytes());
  if (N != 0) {
    const trisk::dma_id_t id = runtime_graph2::dma_far_memcpy(
        graph, reinterpret_cast<uintptr_t>(scratch.raw_data()), a, N * 4, selected_source_flags(graph, a, index_sel));
    if (runtime_graph2::dma_wait_for(graph, id) != 0) {
      ZLOG_ERROR(k.file, "%s:195::ERROR:%s: the DMA engine failed the index list copy\n", k.name);
      return k.bad;
    }
  }
  return rows(static_cast<uint32_t const*>(scratch.raw_data()), N);
}

template <class TOut, class T, class I, class TScratch>
GraphStatus input_gather_2d_scratch(RowGatherKind const& k, TOut& out, T const& table, TensorShape<4> const& index_sel,
                                    TensorShape<4> const& count, TScratch& scratch, Zunt::gX graph) {
  const uint64_t A = table_address(k, graph, table);
  if (A == 0) return k.bad;
  return with_scratch_list<TOut, T, I>(k, scratch, index_sel, count, graph, [&](uint32_t const* list, uint64_t have) {
    return gather_rows_from<I>(k, out, table, list, have, count.dim(3), 0, graph, A);
  });
}

// The front part: M single-precision values of the tensor front_sel names,
// checked against that tensor and out; its far address in *y.
template <class TOut>
GraphStatus front_source(RowGatherKind const& k, TOut& out, TensorShape<4> const& front_sel,
                         TensorShape<4> const& front_shape, Zunt::gX graph, uint64_t* y, uint64_t* bytes) {
  Tensor* Y = selected(graph, front_sel);
  if (Y == nullptr) return k.bad;
  const uint64_t M = uint64_t{front_shape.dim(1)} * front_shape.dim(2) * front_shape.dim(3);
  *bytes = 4 * M;
  if (4 * M > Y->total_storage_bytes())
    return row_gather_refused(k, "front part beyond its tensor", 4 * M, Y->total_storage_bytes());
  if (4 * M > out.total_storage_bytes())
    return row_gather_refused(k, "front part beyond the output", 4 * M, out.total_storage_bytes());
  void const* word = Y->raw_data();
  *y = runtime_graph2::decode_farvm_io_tensor_addr(graph, word).address;
  if (*y == 0) {
    ZLOG_ERROR(k.file, "%s:196::ERROR:%s: front address 0x%lx resolves to no memory\n", k.name,
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(word)));
    return k.bad;
  }
  return 0;
}

// Queued before any row, so that the ring performs it first.
template <class TOut>
void queue_front(TOut& out, TensorShape<4> const& front_sel, Zunt::gX graph, uint64_t y, uint64_t bytes) {
  if (bytes != 0)
    runtime_graph2::dma_far_memcpy(graph, reinterpret_cast<uintptr_t>(out.raw_data()), y, static_cast<unsigned>(bytes),
                                   selected_source_flags(graph, y, front_sel));
}

// Everything a concat gather reads and writes, measured before the front copy.
template <class TOut, class T>
GraphStatus concat_fits(RowGatherKind const& k, TOut& out, T const& table, TensorShape<4> const& front_shape,
                        uint32_t N) {
  const TableRows<T> t(table);
  if (!t.fits(k, table)) return k.bad;
  const uint64_t need = 4 * (uint64_t{front_shape.dim(1)} * front_shape.dim(2) * front_shape.dim(3)) +
                        uint64_t{N} * t.B;
  if (need > out.total_storage_bytes())
    return row_gather_refused(k, "front part and rows beyond the output", need, out.total_storage_bytes());
  return 0;
}

template <class TOut, class T, class I>
GraphStatus input_gather_concat(RowGatherKind const& k, TOut& out, T const& table, TensorShape<4> const& index_sel,
                                TensorShape<4> const& count, TensorShape<4> const& front_sel,
                                TensorShape<4> const& front_shape, Zunt::gX graph) {
  const auto [X, A, list] = listed_gather(k, graph, table, index_sel);
  if (list == nullptr) return k.bad;
  const uint32_t N = count.dim(3);
  if (const GraphStatus r = concat_fits(k, out, table, front_shape, N)) return r;
  if (N > X->total_storage_bytes() / 4)
    return row_gather_refused(k, "index count beyond the index list", N, X->total_storage_bytes() / 4);
  uint64_t y = 0, front = 0;
  if (const GraphStatus r = front_source(k, out, front_sel, front_shape, graph, &y, &front)) return r;
  queue_front(out, front_sel, graph, y, front);
  return gather_rows_from<I>(k, out, table, list, X->total_storage_bytes() / 4, N, front, graph, A);
}

template <class TOut, class T, class I, class TScratch>
GraphStatus input_gather_concat_scratch(RowGatherKind const& k, TOut& out, T const& table,
                                        TensorShape<4> const& index_sel, TensorShape<4> const& count,
                                        TensorShape<4> const& front_sel, TensorShape<4> const& front_shape,
                                        TScratch& scratch, Zunt::gX graph) {
  const uint64_t A = table_address(k, graph, table);
  if (A == 0) return k.bad;
  const uint32_t N = count.dim(3);
  if (const GraphStatus r = concat_fits(k, out, table, front_shape, N)) return r;
  uint64_t y = 0, front = 0;
  if (const GraphStatus r = front_source(k, out, front_sel, front_shape, graph, &y, &front)) return r;
  return with_scratch_list<TOut, T, I>(k, scratch, index_sel, count, graph, [&](uint32_t const* list, uint64_t have) {
    if (N > have) return row_gather_refused(k, "index count beyond the index list", N, have);
    queue_front(out, front_sel, graph, y, front);
    return gather_rows_from<I>(k, out, table, list, have, N, front, graph, A);
  });
}

// List positions P ... P + N - 1 into rows 0 ... N - 1, on a ring of the
// call's own; complete on return, also after a bad index.
template <class TOut, class T, class I>
GraphStatus input_gather_worker(RowGatherKind const& k, TOut& out, T const& table, TensorShape<4> const& index_sel,
                                TensorShape<4> const& start, TensorShape<4> const& count, Zunt::gX graph) {
  const auto [X, A, list] = listed_gather(k, graph, table, index_sel);
  if (list == nullptr) return k.bad;
  const TableRows<T> t(table);
  const uint32_t P = start.dim(3), N = count.dim(3);
  if (!t.fits(k, table)) return k.bad;
  if (uint64_t{N} * t.B > out.total_storage_bytes())
    return row_gather_refused(k, "rows beyond the output", uint64_t{N} * t.B, out.total_storage_bytes());
  const uint64_t have = X->total_storage_bytes() / 4;
  if (uint64_t{P} + N > have) return row_gather_refused(k, "list positions beyond the index list", uint64_t{P} + N, have);
  if (N == 0) return 0;
  const uint32_t F = table_row_flags(table, A);
  const uint64_t d = reinterpret_cast<uintptr_t>(out.raw_data());
  trisk::OverlappedDMABase dma;
  for (uint32_t q = 0; q < N; ++q) {
    const int32_t x = list_index<I>(list[uint64_t{P} + q]);
    if (static_cast<uint32_t>(x) >= t.R) {
      ZLOG_ERROR(k.file, "%s:197::ERROR:bad input in %s; weight sel = %d; range is 0...%d\n", k.name, x,
                 static_cast<int>(t.R - 1));
      dma.wait_all();
      return k.bad;
    }
    if (t.B != 0) dma.enqueue_far_memcpy(d + uint64_t{q} * t.B, A + uint64_t{static_cast<uint32_t>(x)} * t.B, t.B, F);
  }
  if (dma.count != 0 && dma.wait_inner(dma.ring, 16, dma.tail) != 0) {
    ZLOG_ERROR(k.file, "%s:198::ERROR:%s: the DMA engine failed a row copy\n", k.name);
    return k.bad;
  }
  return 0;
}

}  // namespace trisk::ops_int

// The input gathers by their names, over the float16 and float32 tables.
template <class TOut, class T, class I>
GraphStatus InputGather2DDMA(TOut& out, T const& table, TensorShape<4> const& index_sel, TensorShape<4> const& count,
                             Zunt::gX graph) {
  return trisk::ops_int::input_gather_2d<TOut, T, I>(trisk::ops_int::kInputGather2DDMA, out, table, index_sel, count,
                                                     graph);
}

template <class TOut, class T, class I, class TScratch>
GraphStatus InputGather2DDMAScratch(TOut& out, T const& table, TensorShape<4> const& index_sel,
                                    TensorShape<4> const& count, TScratch& scratch, Zunt::gX graph) {
  return trisk::ops_int::input_gather_2d_scratch<TOut, T, I>(trisk::ops_int::kInputGather2DDMA, out, table, index_sel,
                                                             count, scratch, graph);
}

template <class TOut, class T, class I>
GraphStatus InputGatherConcatWithInput(TOut& out, T const& table, TensorShape<4> const& index_sel,
                                       TensorShape<4> const& count, TensorShape<4> const& front_sel,
                                       TensorShape<4> const& front_shape, Zunt::gX graph) {
  return trisk::ops_int::input_gather_concat<TOut, T, I>(trisk::ops_int::kInputGatherConcat, out, table, index_sel,
                                                         count, front_sel, front_shape, graph);
}

template <class TOut, class T, class I, class TScratch>
GraphStatus InputGatherConcatWithInputScratch(TOut& out, T const& table, TensorShape<4> const& index_sel,
                                              TensorShape<4> const& count, TensorShape<4> const& front_sel,
                                              TensorShape<4> const& front_shape, TScratch& scratch, Zunt::gX graph) {
  return trisk::ops_int::input_gather_concat_scratch<TOut, T, I>(trisk::ops_int::kInputGatherConcat, out, table,
                                                                 index_sel, count, front_sel, front_shape, scratch,
                                                                 graph);
}

template <class TOut, class T, class I>
GraphStatus InputGather2DDMAWorker(TOut& out, T const& table, TensorShape<4> const& index_sel, TensorShape<4> const&,
                                   TensorShape<4> const& start, TensorShape<4> const& count, Zunt::gX graph) {
  return trisk::ops_int::input_gather_worker<TOut, T, I>(trisk::ops_int::kInputGatherWorker, out, table, index_sel,
                                                         start, count, graph);
}
