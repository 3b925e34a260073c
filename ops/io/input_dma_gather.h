/*
 * Turns a block of indices into copies of table rows. A gather resolves the selected index tensor
 * to an address, derives one GatherGeometry from the shapes, checks the extents, brings indices
 * beyond the processor's reach into near memory, and then copies one row per index in order. The
 * graph-ring forms return with their row copies queued, while the worker form waits for its own.
 * The double-input forms wrap a selected table and call the same kernels. The trigram functions
 * stage indices in a similar way but copy rows with memcpy, and the 4-bit unpacking stands alone.
 */
#pragma once
// Embedding-style inputs: rows of a table gathered by indices that arrive in
// a graph input (or a persistent state tensor), moved by DMA into a VTCM
// output; the table may itself be a graph input; a worker form keeps to a
// DMA ring of its own. The same file unpacks 4-bit depth data and builds
// trigram embedding rows.
//
// The index block, the table rows, the output and any scratch are measured
// against their tensors before the first transfer; addresses that decode to
// nothing are never DMA ends.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/graph/ops/op_registration.h"
#include "engine/graph/runlists/runtime_graph2.h"
#include "engine/os/dma_manager.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/gather_16.h"
#include "zeltodsp_log.h"

namespace io_ops {

inline constexpr const char* kGatherFile = "input_dma_gather";
// Given for an extent past its tensor, an address that resolves to none, an index out of range or
// mismatched shapes. A select that yields no usable tensor gives 98 instead.
inline constexpr GraphStatus kGatherBad = 10;
inline constexpr GraphStatus kGatherNoSource = 98;
// A staging or row copy the DMA engine failed ends the gather with -1 rather
// than going on as if it had landed (rows never written reported as done).
inline constexpr GraphStatus kGatherDmaFailed = static_cast<GraphStatus>(-1);
inline constexpr uint32_t kGatherFlags = 0x10000020;  // the graph-ring gathers' op flag word

// Logs and hands back the status, so a caller can refuse in one return statement; the bool helpers
// drop the value and return false. The two numbers are mostly the amount needed and the amount
// present.
inline GraphStatus gather_refused(const char* what, unsigned long long a, unsigned long long b) {
  ZLOG_ERROR(kGatherFile, "%s:180::ERROR:InputGather2DDMAQuant: %s (%llu, %llu)\n", what, a, b);
  return kGatherBad;
}

// Index conversion and DMA flags shared with the 16-bit row gathers.
template <class I>
int32_t gather_index(uint32_t bits) {
  return trisk::ops_int::list_index<I>(bits);
}
template <class T>
uint32_t table_flags(T const& table, uint64_t address) {
  return trisk::ops_int::table_row_flags(table, address);
}
inline uint32_t staging_flags(Zunt::gX graph, uint64_t address, TensorShape<4> const& select) {
  return trisk::ops_int::selected_source_flags(graph, address, select);
}

// H rows of W indices are looked up, starting at element o of the index tensor, with k elements
// skipped after each row. N is the number of table rows an index may name and R the size of one
// row in bytes.
struct GatherGeometry {
  uint32_t H, W, o, k, N, R;
};

template <class T, class TOut>
GatherGeometry gather_geometry(TOut const& out, T const& table, TensorShape<4> const& in_eff,
                               TensorShape<4> const& start) {
  // Take in_eff 6 by 10, out 4 by 8 and start (2, 3) in dims 1 and 2: H = 4, W = 8, o = 2 * 10 + 3
  // = 23, k = 10 - 8 = 2. W + k equals in_eff.dim(2) in every case; an output wider than in_eff
  // gives W = in_eff.dim(2) and k = 0.
  GatherGeometry g{};
  g.H = std::min(out.dim(1), in_eff.dim(1));
  g.W = std::min(out.dim(2), in_eff.dim(2));
  g.o = start.dim(1) * in_eff.dim(2) + start.dim(2);
  // Taking the larger width first keeps the unsigned subtraction from wrapping when the output is
  // wider than in_eff.
  g.k = std::max(in_eff.dim(2), out.dim(2)) - out.dim(2);
  g.N = table.dim(2);
  // The element size is the output's because the table may be a FlatTable, which has no
  // element_size of its own.
  g.R = table.dim(3) * TOut::element_size;
  return g;
}

// The index block (H rows of W indices, E.d2 apart, from element o of a
// tensor of `elements` 32-bit elements) inside its tensor. A start that
// runs the block past the effective rows or columns reads on as it lies.
inline bool index_block_ok(GatherGeometry const& g, TensorShape<4> const& in_eff, TensorShape<4> const& start,
                           uint64_t elements) {
  // An empty block reads nothing, so any start is accepted, and H - 1 below cannot wrap.
  if (g.H == 0 || g.W == 0) return true;
  // Worked out again in 64 bits, because g.o holds the same sum in 32 bits and could have wrapped
  // to a small offset that looks valid.
  const uint64_t first = uint64_t{start.dim(1)} * in_eff.dim(2) + start.dim(2);
  // The last row counts only its W indices, not the gap behind it. With H = 4, W = 8, width 10 and
  // first = 23, the end is 23 + 30 + 8 = 61.
  const uint64_t end = first + uint64_t{g.H - 1} * in_eff.dim(2) + g.W;
  if (end > elements) {
    gather_refused("index block beyond its tensor", end, elements);
    return false;
  }
  return true;
}

// Table rows and the packed output inside their tensors.
template <class T, class TOut>
bool rows_fit(GatherGeometry const& g, T const& table, TOut const& out) {
  // Measures all N rows at once, so that later the test v < N alone proves a row lies inside the
  // table.
  if (uint64_t{g.N} * g.R > table.total_storage_bytes()) {
    gather_refused("table rows beyond the table", uint64_t{g.N} * g.R, table.total_storage_bytes());
    return false;
  }
  // The output is filled without gaps: H * W rows of R bytes, even where W is less than the
  // output's own width.
  if (uint64_t{g.H} * g.W * g.R > out.total_storage_bytes()) {
    gather_refused("gathered rows beyond the output", uint64_t{g.H} * g.W * g.R, out.total_storage_bytes());
    return false;
  }
  return true;
}

// Zero is the mark of an address that did not resolve. The log prints the tensor's own pointer,
// since the resolved value would say nothing.
inline bool decoded(uint64_t a, const char* what, void const* word) {
  if (a != 0) return true;
  ZLOG_ERROR(kGatherFile, "%s:181::ERROR:InputGather2DDMAQuant: %s address 0x%lx resolves to no memory\n", what,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(word)));
  return false;
}

// The shared row copy: indices from `idx` (32-bit elements, H rows of W, k
// skipped after each), table rows of R bytes queued on the graph's ring.
template <class I, class T, class TOut>
GraphStatus gather_rows(TOut& out, T const& table, uint32_t const* idx, GatherGeometry const& g,
                        uint64_t table_address, Zunt::gX graph) {
  // One flag word serves the whole loop, as each row comes from the same table.
  const uint32_t F = table_flags(table, table_address);
  uint64_t d = reinterpret_cast<uintptr_t>(out.raw_data());
  for (uint32_t r = 0; r < g.H; ++r) {
    for (uint32_t c = 0; c < g.W; ++c) {
      const int32_t v = gather_index<I>(*idx++);
      // The sign is tested first, so the unsigned comparison sees only values from 0 up. With N =
      // 0 each index is refused.
      if (v < 0 || static_cast<uint32_t>(v) >= g.N) {
        ZLOG_ERROR(kGatherFile, "%s:179::ERROR:bad input in InputGather2DDMAQuant; weight sel = %d; range is 0..%d\n",
                   v, static_cast<int>(g.N - 1));
        return kGatherBad;
      }
      // Rows of zero bytes queue no transfer, but their indices are still checked.
      if (g.R != 0) {
        // The product is formed in 64 bits because the table may lie above 4 GiB. For v = 5 and R
        // = 128 the row starts 640 bytes into the table.
        runtime_graph2::dma_far_memcpy(graph, d, table_address + uint64_t{static_cast<uint32_t>(v)} * g.R, g.R, F);
      }
      d += g.R;
    }
    // idx has already moved on by W, so adding k brings it to the next index row.
    idx += g.k;
  }
  // Zero means that the rows were queued; nothing here waits for them to land.
  return 0;
}

// The part shared by the plain and scratch forms. The caller names the tensor that holds the
// indices and where they start in it, so this may be the graph input itself or a scratch already
// packed. It resolves both addresses, checks the extents, stages far indices on the heap and
// leaves the rows to gather_rows.
template <class I, class T, class T_TCM>
GraphStatus gather_rows_dma(T_TCM& out, T const& table, Tensor const& indices, TensorShape<4> const& in_eff,
                            unsigned offset, unsigned skip, Zunt::gX graph, TensorShape<4> const& start,
                            TensorShape<4> const& select) {
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG)) {
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:152:InputGather2DDMAQuant: in eff [%zu, %zu, %zu, %zu]\n", kGatherFile,
                 size_t{in_eff.dim(0)}, size_t{in_eff.dim(1)}, size_t{in_eff.dim(2)}, size_t{in_eff.dim(3)});
  }
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG)) {
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:153:InputGather2DDMAQuant: size [%zu, %zu, %zu, %zu]\n", kGatherFile,
                 size_t{out.dim(0)}, size_t{out.dim(1)}, size_t{out.dim(2)}, size_t{out.dim(3)});
  }
  GatherGeometry g = gather_geometry(out, table, in_eff, start);
  // The caller's offset and skip replace the derived ones, since a packed scratch starts at 0 and
  // has no gaps; H, W, N and R stay as derived.
  g.o = offset;
  g.k = skip;
  const uint64_t A = runtime_graph2::decode_farvm_addr(graph, const_cast<T&>(table).raw_data()).address;
  if (!decoded(A, "table", const_cast<T&>(table).raw_data())) return kGatherBad;
  // Comes before the empty return below, so a table smaller than its shape is refused even when no
  // row is wanted.
  if (!rows_fit(g, table, out)) return kGatherBad;
  // Must precede the span, where H - 1 would wrap for H = 0.
  if (g.H == 0) return 0;
  // The index words: read in place when near, staged through the ring when
  // they lie beyond the processor's reach.
  void* word = const_cast<Tensor&>(indices).raw_data();
  const uint64_t X = runtime_graph2::decode_farvm_io_tensor_addr(graph, word).address;
  if (!decoded(X, "index", word)) return kGatherBad;
  const uint64_t pitch = uint64_t{g.W} + g.k;
  // Words from the first index to the last, gaps included: H = 4, W = 8 and k = 2 give 3 * 10 + 8
  // = 38.
  const uint64_t span = uint64_t{g.H - 1} * pitch + g.W;
  // Measured against the tensor passed in, which is the scratch when the indices were staged by
  // the caller.
  if (g.W != 0 && uint64_t{g.o} + span > indices.total_storage_bytes() / 4) {
    return gather_refused("index block beyond its tensor", uint64_t{g.o} + span, indices.total_storage_bytes() / 4);
  }
  // Needed only until gather_rows has read the indices: the queued row copies read from the table,
  // not from here, so the buffer can go when the function returns.
  std::vector<uint32_t> staged;
  uint32_t const* idx = nullptr;
  // Zero upper bits mean the processor can read the words through a plain pointer.
  if ((X >> 32) == 0) {
    idx = reinterpret_cast<uint32_t const*>(static_cast<uintptr_t>(X)) + g.o;
  } else if (g.W != 0) {
    staged.resize(static_cast<size_t>(span));
    // Both pitches are the source pitch, so the staged copy keeps the gaps and gather_rows can
    // skip k elements as it does in place. The offset o is applied here, so idx starts at the
    // front of the buffer.
    const trisk::dma_id_t id = runtime_graph2::dma_far_memcpy2d(
        graph, reinterpret_cast<uintptr_t>(staged.data()), X + uint64_t{g.o} * 4, g.W * 4, g.H,
        static_cast<unsigned>(pitch * 4), static_cast<unsigned>(pitch * 4), staging_flags(graph, X, select));
    // The processor reads the indices next, so they must have landed; this also ends the engine's
    // use of the heap buffer before it is freed.
    if (runtime_graph2::dma_wait_for(graph, id) != 0) return kGatherDmaFailed;
    idx = staged.data();
  }
  // With W = 0 a far index tensor leaves idx null, so the row loop must not be entered.
  if (g.W == 0) return 0;
  return gather_rows<I>(out, table, idx, g, A, graph);
}

template <class I, class T, class T_TCM>
GraphStatus InputGather2DDMAQuant(T_TCM& out, T const& table, TensorShape<4> const& select, TensorShape<4> const&,
                                  TensorShape<4> const& in_eff, TensorShape<4> const& start, TensorShape<4> const&,
                                  Zunt::gX graph) {
  // The index tensor is chosen at run time, so its size is known only here and is checked on each
  // run.
  Tensor* X = runtime_graph2::input_select(graph, select);
  if (X == nullptr) {
    ZLOG_ERROR(kGatherFile, "%s:277::ERROR:input select failed in InputGather2DDMAQuant\n");
    return kGatherNoSource;
  }
  const GatherGeometry g = gather_geometry(out, table, in_eff, start);
  // Has to come before the call below, which receives only the 32-bit offset and could not tell
  // that it had wrapped.
  if (!index_block_ok(g, in_eff, start, X->total_storage_bytes() / 4)) return kGatherBad;
  return gather_rows_dma<I>(out, table, *X, in_eff, g.o, g.k, graph, start, select);
}

template <class I, class I_TCM, class T, class T_TCM>
GraphStatus InputGather2DDMAQuantScratch(T_TCM& out, T const& table, TensorShape<4> const& select,
                                         TensorShape<4> const& unread2, TensorShape<4> const& in_eff,
                                         TensorShape<4> const& start, TensorShape<4> const& unread5, I_TCM& scratch,
                                         Zunt::gX graph) {
  // Selects and resolves the indices first, because their address decides whether the scratch is
  // used at all.
  Tensor* X = runtime_graph2::input_select(graph, select);
  if (X == nullptr) {
    ZLOG_ERROR(kGatherFile, "%s:277::ERROR:input select failed in InputGather2DDMAQuant\n");
    return kGatherNoSource;
  }
  void* word = X->raw_data();
  const uint64_t A = runtime_graph2::decode_farvm_io_tensor_addr(graph, word).address;
  if (!decoded(A, "index", word)) return kGatherBad;
  // Indices in reach are read in place by the plain form, which selects the input again and leaves
  // the scratch untouched. The graph's DMA-only option forces staging even then.
  if ((A >> 32) == 0 && !runtime_graph2::get_option_io_dma_only(graph)) {
    return InputGather2DDMAQuant<I, T, T_TCM>(out, table, select, unread2, in_eff, start, unread5, graph);
  }
  const GatherGeometry g = gather_geometry(out, table, in_eff, start);
  if (!index_block_ok(g, in_eff, start, X->total_storage_bytes() / 4)) return kGatherBad;
  // The scratch holds the indices packed, so the gaps need no room: 4 rows of 8 take 128 bytes.
  if (uint64_t{g.H} * g.W * 4 > scratch.total_storage_bytes()) {
    return gather_refused("index block beyond the scratch", uint64_t{g.H} * g.W * 4, scratch.total_storage_bytes());
  }
  if (g.H != 0 && g.W != 0) {
    // The two pitches differ, which closes the gaps: with W = 8 and an in_eff width of 10, rows
    // are read 40 bytes apart and written 32 bytes apart.
    const trisk::dma_id_t id = runtime_graph2::dma_far_memcpy2d(
        graph, reinterpret_cast<uintptr_t>(scratch.raw_data()), A + uint64_t{g.o} * 4, g.W * 4, g.H, g.W * 4,
        in_eff.dim(2) * 4, staging_flags(graph, A, select));
    // gather_rows reads the scratch with the processor, so the copy has to be complete before
    // going on.
    if (runtime_graph2::dma_wait_for(graph, id) != 0) {
      ZLOG_ERROR(kGatherFile, "%s:1104::ERROR:InputGather2DDMAQuant: staging the indices failed in the DMA engine\n");
      return kGatherDmaFailed;
    }
  }
  // Offset and skip are 0 because the staging has already applied the start and removed the gaps.
  return gather_rows_dma<I>(out, table, scratch, in_eff, 0, 0, graph, start, select);
}

// Double-input forms: the table, too, comes from a graph input (or state).
// Whatever its concrete type, a flat 4-D tensor of T's element size, in main
// memory or in VTCM, is taken as the table: the rows are copied byte for
// byte, so its signedness or memory class does not matter.
class FlatTable {
 public:
  // Keeps a reference and owns nothing, so the tensor must outlive it. The class offers the
  // members the gather templates call on a table, which lets it stand in for a concrete tensor
  // type.
  explicit FlatTable(Tensor& t) : t_(t) {}
  unsigned dim(unsigned i) const { return t_.dim(i); }
  unsigned total_storage_bytes() const { return t_.total_storage_bytes(); }
  // Not const, which fits the const_cast the kernels apply to their table before asking for its
  // data.
  void* raw_data() { return t_.raw_data(); }
  // The shape record of a flat layout tensor, whose dims the tensor reports.
  Shape<4> const* shape_ptr() const {
    // The dims pointer leads into a Shape<4>, so stepping back by the member's offset gives the
    // start of the record. This holds only for tensors that passed is_flat_table.
    unsigned const* dims = t_.get_dims().first;
    if (dims == nullptr) return nullptr;
    return reinterpret_cast<Shape<4> const*>(reinterpret_cast<uint8_t const*>(dims) - offsetof(Shape<4>, dims));
  }

 private:
  Tensor& t_;
};

template <class T>
bool is_flat_table(Tensor const& t) {
  // The format code is read by fields: kind in the top four bits, layout in bits 18 to 23, rank in
  // bits 8 to 15 and log2 of the element size in bits 6 and 7. A flat 4-D tensor of 2-byte
  // elements therefore has 0x440 in these lower fields, from 4 << 8 and 1 << 6.
  const uint32_t code = t.get_tensor_format_code();
  const bool concrete = (code & 0xF0000000u) == trisk::kTensorKindConcrete;
  const uint32_t layout = (code >> 18) & 0x3Fu, rank = (code >> 8) & 0xFFu, log2_bytes = (code >> 6) & 3u;
  // countr_zero gives the logarithm because element sizes are powers of two: 1 becomes 0 and 2
  // becomes 1.
  return concrete && layout == 0 && rank == 4 && log2_bytes == static_cast<uint32_t>(std::countr_zero(T::element_size));
}

template <class T>
Tensor* select_table(Zunt::gX graph, TensorShape<4> const& table_select, unsigned line) {
  Tensor* t = runtime_graph2::input_select(graph, table_select);
  // The null test must come first, as is_flat_table reads the tensor. A tensor of the wrong format
  // is reported like a failed select.
  if (t == nullptr || !is_flat_table<T>(*t)) {
    // The line argument only picks which of two fixed log texts is used.
    ZLOG_ERROR(kGatherFile, line == 382 ? "%s:382::ERROR:input select failed in DoubleInputGather2DDMAQuant\n"
                                        : "%s:403::ERROR:input select failed in DoubleInputGather2DDMAQuant\n");
    return nullptr;
  }
  return t;
}

template <class I, class T, class T_TCM>
GraphStatus DoubleInputGather2DDMAQuant(T_TCM& out, TensorShape<4> const& table_select,
                                        TensorShape<4> const& index_select, TensorShape<4> const& unread2,
                                        TensorShape<4> const& in_eff, TensorShape<4> const& start,
                                        TensorShape<4> const& unread5, Zunt::gX graph) {
  // T matters only in this check; from here on the table is a FlatTable and the row size comes
  // from the output's element size.
  Tensor* table = select_table<T>(graph, table_select, 382);
  if (table == nullptr) return kGatherNoSource;
  // The temporary FlatTable lives until the call returns, and the queued copies hold addresses,
  // not the wrapper.
  return InputGather2DDMAQuant<I, FlatTable, T_TCM>(out, FlatTable(*table), index_select, unread2, in_eff, start,
                                                    unread5, graph);
}

template <class I, class I_TCM, class T, class T_TCM>
GraphStatus DoubleInputGather2DDMAQuantScratch(T_TCM& out, TensorShape<4> const& table_select,
                                               TensorShape<4> const& index_select, TensorShape<4> const& unread2,
                                               TensorShape<4> const& in_eff, TensorShape<4> const& start,
                                               TensorShape<4> const& unread5, I_TCM& scratch, Zunt::gX graph) {
  // Same order as the form without a scratch: the table is settled before the indices are
  // selected, so a bad table ends the call before any transfer.
  Tensor* table = select_table<T>(graph, table_select, 403);
  if (table == nullptr) return kGatherNoSource;
  return InputGather2DDMAQuantScratch<I, I_TCM, FlatTable, T_TCM>(out, FlatTable(*table), index_select, unread2,
                                                                   in_eff, start, unread5, scratch, graph);
}

// The worker form: everything on a DMA object of the call's own, complete
// on return.
template <class I, class T, class T_TCM>
GraphStatus InputGather2DDMAQuantWorker(T_TCM& out, T const& table, TensorShape<4> const& select,
                                        TensorShape<4> const&, TensorShape<4> const& in_eff,
                                        TensorShape<4> const& start, TensorShape<4> const&, Int32Tensor_TCM& scratch,
                                        Zunt::gX graph) {
  // Unlike the scratch form there is no path that reads the indices in place: they are staged
  // through the scratch wherever they lie.
  Tensor* X = runtime_graph2::input_select(graph, select);
  if (X == nullptr) {
    ZLOG_ERROR(kGatherFile, "%s:277::ERROR:input select failed in InputGather2DDMAQuant\n");
    return kGatherNoSource;
  }
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG)) {
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:287:InputGather2DDMAQuant: in eff [%zu, %zu, %zu, %zu]\n", kGatherFile,
                 size_t{in_eff.dim(0)}, size_t{in_eff.dim(1)}, size_t{in_eff.dim(2)}, size_t{in_eff.dim(3)});
  }
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG)) {
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:288:InputGather2DDMAQuant: size [%zu, %zu, %zu, %zu]\n", kGatherFile,
                 size_t{out.dim(0)}, size_t{out.dim(1)}, size_t{out.dim(2)}, size_t{out.dim(3)});
  }
  if (ZLOG_ENABLED(ZLOG_LEVEL_DEBUG)) {
    zeltodsp_log(ZLOG_LEVEL_DEBUG, "%s:289:InputGather2DDMAQuant: start [%zu, %zu, %zu, %zu]\n", kGatherFile,
                 size_t{start.dim(0)}, size_t{start.dim(1)}, size_t{start.dim(2)}, size_t{start.dim(3)});
  }
  void* word = X->raw_data();
  const uint64_t A = runtime_graph2::decode_farvm_io_tensor_addr(graph, word).address;
  const uint64_t Tab = runtime_graph2::decode_farvm_addr(graph, const_cast<T&>(table).raw_data()).address;
  // The index address is tested first, so when neither resolves only that one is logged.
  if (!decoded(A, "index", word) || !decoded(Tab, "table", const_cast<T&>(table).raw_data())) return kGatherBad;
  const GatherGeometry g = gather_geometry(out, table, in_eff, start);
  if (!index_block_ok(g, in_eff, start, X->total_storage_bytes() / 4) || !rows_fit(g, table, out)) return kGatherBad;
  // This form does not go through gather_rows_dma, so it makes the index, table, output and
  // scratch checks itself before the DMA object exists.
  if (uint64_t{g.H} * g.W * 4 > scratch.total_storage_bytes()) {
    return gather_refused("index block beyond the scratch", uint64_t{g.H} * g.W * 4, scratch.total_storage_bytes());
  }
  trisk::OverlappedDMABase dma;
  // The 2-D enqueue below takes no flag argument, so the staging flags are set on the object; the
  // row copies pass their own.
  dma.flags = staging_flags(graph, A, select);
  auto* idx = static_cast<uint32_t*>(scratch.raw_data());
  if (g.H != 0 && g.W != 0) {
    // Packs the index rows as in the scratch form, so the loop below can run straight through
    // without skips.
    dma.enqueue_far_memcpy2d(reinterpret_cast<uintptr_t>(idx), A + uint64_t{g.o} * 4, g.W * 4, g.H, g.W * 4,
                             in_eff.dim(2) * 4);
    // The loop reads idx with the processor, so the staged words must be there first.
    if (dma.wait_inner(dma.ring, 16, dma.tail) != 0) {
      ZLOG_ERROR(kGatherFile, "%s:1278::ERROR:InputGather2DDMAQuant: staging the indices failed in the DMA engine\n");
      return kGatherDmaFailed;
    }
  }
  const uint32_t F = table_flags(table, Tab);
  uint64_t d = reinterpret_cast<uintptr_t>(out.raw_data());
  // One counter covers the block because the scratch has no gaps; rows and columns no longer
  // matter.
  for (uint64_t q = 0; q < uint64_t{g.H} * g.W; ++q) {
    // The word is taken as a plain 32-bit integer rather than through gather_index.
    const int32_t v = static_cast<int32_t>(idx[q]);
    if (v < 0 || static_cast<uint32_t>(v) >= g.N) {
      ZLOG_ERROR(kGatherFile, "%s:329::ERROR:bad input in InputGather2DDMAQuant; weight sel = %d; range is 0..%d\n",
                 v, static_cast<int>(g.N - 1));
      // Rows queued before the bad index still write to the output, so they are waited for before
      // the local DMA object goes away.
      dma.wait_all();
      return kGatherBad;
    }
    if (g.R != 0) dma.enqueue_far_memcpy(d, Tab + uint64_t{static_cast<uint32_t>(v)} * g.R, g.R, F);
    d += g.R;
  }
  // Reports a failed row copy to the caller, which the graph-ring forms cannot do at this point
  // because they return before their rows have landed.
  if (dma.count != 0 && dma.wait_inner(dma.ring, 16, dma.tail) != 0) {
    ZLOG_ERROR(kGatherFile, "%s:1278::ERROR:InputGather2DDMAQuant: a row copy failed in the DMA engine\n");
    return kGatherDmaFailed;
  }
  return 0;
}

// "q::unpack_4bit_depth": two signed nibbles a byte (low first) to bytes
// z + value.
template <class TOut, class TIn>
GraphStatus unpack_4bit_depth_impl(TOut& out, TIn const& in) {
  const uint32_t b = in.dim(0), h = in.dim(1), w = in.dim(2), d = in.dim(3);
  // The doubled depth is compared in 64 bits, so a large d cannot wrap round to match a small
  // output.
  if (out.dim(0) != b || out.dim(1) != h || out.dim(2) != w || uint64_t{out.dim(3)} != uint64_t{d} * 2) {
    ZLOG_ERROR(kGatherFile,
               "%s:355::ERROR:unpack_4bit_depth: shape mismatch (in [%zu,%zu,%zu,%zu] vs out [%zu,%zu,%zu,%zu]); "
               "require d_out == 2 * d_in\n",
               size_t{b}, size_t{h}, size_t{w}, size_t{d}, size_t{out.dim(0)}, size_t{out.dim(1)}, size_t{out.dim(2)},
               size_t{out.dim(3)});
    return kGatherBad;
  }
  const uint32_t n = b * h * w * d;
  // One test covers both tensors, n bytes read and 2 * n written, but the log gives the input's
  // size in either case.
  if (uint64_t{n} > in.total_storage_bytes() || uint64_t{n} * 2 > out.total_storage_bytes()) {
    return gather_refused("unpack_4bit_depth beyond its tensors", n, in.total_storage_bytes());
  }
  // Flipping the top bit of a signed nibble adds 8 to its value, so c takes the 8 off again along
  // with adding the zero point z.
  const uint8_t c = static_cast<uint8_t>(static_cast<uint8_t>(out.interface_offset()) - 8);
  auto const* x = static_cast<uint8_t const*>(const_cast<TIn&>(in).raw_data());
  auto* y = static_cast<uint8_t*>(out.raw_data());
  // Blocks of 256 and 128 bytes on the unit; the same bytes here.
  for (uint32_t i = 0; i < n; ++i) {
    // Both nibbles are flipped at once. With z = 128, c is 120; the byte 0x2F becomes 0xA7, its
    // low nibble gives 7 + 120 = 127, which is z - 1, and its high nibble 10 + 120 = 130, which is
    // z + 2.
    const uint8_t v = x[i] ^ 0x88;
    // The sum is kept to 8 bits with no clamp; a z from 8 to 248 holds the whole range of -8 to 7.
    y[2 * i] = static_cast<uint8_t>((v & 0x0F) + c);
    y[2 * i + 1] = static_cast<uint8_t>((v >> 4) + c);
  }
  return 0;
}

// Trigram rows: position p = [row(i(p+1)), row(i(p)), row(i(p-1))], a fill
// row beyond either end.
template <class Tab>
GraphStatus gather_trigram_rows(QuantUint8Tensor_TCM& out, Tensor const& indices, Int32Tensor const& fill,
                                Tab const& table, TensorShape<4> const& seq, Zunt::gX graph, uint32_t const* x) {
  (void)graph;
  // The row size is fixed here and the table's last dimension is not consulted; a position takes
  // three rows, 384 bytes.
  constexpr uint32_t kRow = 128;
  const uint32_t L = seq.dim(2), N = table.dim(2);
  // The first two indices are read without a loop, so a sequence must have both.
  if (L < 2) return gather_refused("trigram sequence shorter than 2", L, 2);
  // The tensor serves only for its size, while the words are read through x; a caller must pass
  // the pair that belongs together.
  if (uint64_t{L} * 4 > indices.total_storage_bytes()) {
    return gather_refused("trigram indices beyond their tensor", uint64_t{L} * 4, indices.total_storage_bytes());
  }
  // For L = 128 this asks for 128 * 3 * 128 = 49152 bytes.
  if (uint64_t{L} * 3 * kRow > out.total_storage_bytes()) {
    return gather_refused("trigram rows beyond the output", uint64_t{L} * 3 * kRow, out.total_storage_bytes());
  }
  // Covers all N rows, so the range test on an index is enough before its row is read.
  if (uint64_t{N} * kRow > table.total_storage_bytes()) {
    return gather_refused("trigram table rows beyond the table", uint64_t{N} * kRow, table.total_storage_bytes());
  }
  // The index words are always read as floats here, whichever form calls.
  auto idx = [&](uint32_t k) { return gather_index<PlainFloatTensor>(x[k]); };
  auto const* tab = static_cast<uint8_t const*>(const_cast<Tab&>(table).raw_data());
  uint8_t fill_row[kRow];
  auto const* f = static_cast<uint8_t const*>(const_cast<Int32Tensor&>(fill).raw_data());
  // Only the first byte of the fill tensor is used, repeated over the row; an empty tensor or one
  // without data gives zeros.
  std::memset(fill_row, f != nullptr && fill.total_storage_bytes() >= 1 ? f[0] : 0, kRow);
  auto row = [&](int32_t v) { return tab + size_t(static_cast<uint32_t>(v)) * kRow; };
  auto* o = static_cast<uint8_t*>(out.raw_data());
  auto put = [&](uint32_t p, uint8_t const* a, uint8_t const* b, uint8_t const* c) {
    std::memcpy(o + p * 3 * kRow, a, kRow);
    std::memcpy(o + p * 3 * kRow + kRow, b, kRow);
    std::memcpy(o + p * 3 * kRow + 2 * kRow, c, kRow);
  };
  const int32_t i0 = idx(0), i1 = idx(1);
  // Both are checked together, since the first position already needs the row of its successor.
  if (i0 < 0 || static_cast<uint32_t>(i0) >= N || i1 < 0 || static_cast<uint32_t>(i1) >= N) {
    ZLOG_ERROR(kGatherFile, "%s:624::ERROR:bad inputs in BadMobileBertPattern; index pair = %d,%d; range is 0..%d\n", i0,
               i1, static_cast<int>(N - 1));
    return kGatherBad;
  }
  // Position 0 has no predecessor, so its last third is the fill row.
  put(0, row(i1), row(i0), fill_row);
  // A window over the last two indices, so each one is converted and checked once although its row
  // is used in up to three positions.
  int32_t prev2 = i0, prev1 = i1;
  // k runs one ahead of the position written. For indices a, b, c, d the loop writes [c, b, a] at
  // position 1 and [d, c, b] at position 2.
  for (uint32_t k = 2; k < L; ++k) {
    const int32_t v = idx(k);
    if (v < 0 || static_cast<uint32_t>(v) >= N) {
      ZLOG_ERROR(kGatherFile, "%s:636::ERROR:bad inputs in BadMobileBertPattern; index = %d; range is 0..%d\n", v,
                 static_cast<int>(N - 1));
      return kGatherBad;
    }
    // Must come before the window moves, as prev1 is still the centre of this position.
    put(k - 1, row(v), row(prev1), row(prev2));
    prev2 = prev1;
    prev1 = v;
  }
  // The last position has no successor. When L is 2 the loop has not run and this writes [fill,
  // i1, i0].
  put(L - 1, fill_row, row(prev1), row(prev2));
  return 0;
}

// Logs the failure for both trigram forms; they turn the null into status 98.
inline Tensor* trigram_select(Zunt::gX graph, TensorShape<4> const& select) {
  Tensor* X = runtime_graph2::input_select(graph, select);
  if (X == nullptr) ZLOG_ERROR(kGatherFile, "%s:1419::ERROR:input select failed in tripleMobileBertPattern\n");
  return X;
}

template <class Tab, class I>
GraphStatus tripleMobileBertPattern(QuantUint8Tensor_TCM& out, TensorShape<4> const& select, Int32Tensor const& fill,
                                    Tab const& table, TensorShape<4> const& seq, Zunt::gX graph) {
  Tensor* X = trigram_select(graph, select);
  if (X == nullptr) return kGatherNoSource;
  void* word = X->raw_data();
  const uint64_t A = runtime_graph2::decode_farvm_io_tensor_addr(graph, word).address;
  if (!decoded(A, "index", word)) return kGatherBad;
  // The rows are built by the processor, which reads the indices through a plain pointer, and this
  // form has nowhere to stage them.
  if ((A >> 32) != 0) return gather_refused("trigram indices above 4 GiB need the scratch form", A >> 32, 0);
  return gather_trigram_rows(out, *X, fill, table, seq, graph,
                             reinterpret_cast<uint32_t const*>(static_cast<uintptr_t>(A)));
}

template <class Tab, class I, class I_TCM>
GraphStatus tripleMobileBertPatternScratch(QuantUint8Tensor_TCM& out, TensorShape<4> const& select,
                                           Int32Tensor const& fill, Tab const& table, TensorShape<4> const& seq,
                                           I_TCM& scratch, Zunt::gX graph) {
  Tensor* X = trigram_select(graph, select);
  if (X == nullptr) return kGatherNoSource;
  void* word = X->raw_data();
  const uint64_t A = runtime_graph2::decode_farvm_io_tensor_addr(graph, word).address;
  if (!decoded(A, "index", word)) return kGatherBad;
  // The same choice as in the gather scratch form: indices in reach are used in place unless the
  // graph insists on DMA.
  if ((A >> 32) == 0 && !runtime_graph2::get_option_io_dma_only(graph)) {
    return gather_trigram_rows(out, *X, fill, table, seq, graph,
                               reinterpret_cast<uint32_t const*>(static_cast<uintptr_t>(A)));
  }
  const uint32_t L = seq.dim(2);
  const uint64_t bytes = uint64_t{L} * 4;
  // Both ends of the copy are checked here, because gather_trigram_rows later sees only the
  // scratch.
  if (bytes > X->total_storage_bytes() || bytes > scratch.total_storage_bytes()) {
    return gather_refused("trigram indices beyond their tensors", bytes, scratch.total_storage_bytes());
  }
  trisk::OverlappedDMABase dma;
  // An empty sequence queues nothing and is then refused by the length check in
  // gather_trigram_rows.
  if (bytes != 0) {
    dma.enqueue_far_memcpy(reinterpret_cast<uintptr_t>(scratch.raw_data()), A, static_cast<uint32_t>(bytes),
                           staging_flags(graph, A, select));
    // The indices are read from the scratch straight after, so the copy has to have finished.
    if (dma.wait_inner(dma.ring, 16, dma.tail) != 0) {
      ZLOG_ERROR(kGatherFile, "%s:1392::ERROR:tripleMobileBertPattern: staging the indices failed in the DMA engine\n");
      return kGatherDmaFailed;
    }
  }
  // The scratch is passed both as the tensor to measure and as the words to read, so the size
  // check applies to the staged copy.
  const GraphStatus r =
      gather_trigram_rows(out, scratch, fill, table, seq, graph, static_cast<uint32_t const*>(scratch.raw_data()));
  dma.wait_all();
  return r;
}

}  // namespace io_ops
