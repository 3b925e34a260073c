#pragma once
// The whole-graph reader: the cursor over the entire serialized graph, and the
// tables that references in the stream point into (shared objects, tensors,
// block tables, op and tensor classes), the string buffer, the maps of
// const-extent descriptors and named weight buffers, and the state of
// concurrent segmented reading. It lives for one load; the objects built from
// the stream belong to the crate and stay.
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/serial/const_extent.h"
#include "engine/serial/deserz.h"
#include "engine/serial/wide_iovec.h"

namespace trisk {

class DMA_Manager;

struct NamedWeightBuf {
  u64_a8 address;
  u64_a8 length;
};

// A const-extent descriptor header reached by its 64-bit address: in place
// (owned false, words_available 0: the caller knows the size), or a copy.
struct LoadedDescHeader {
  uint32_t const* words = nullptr;
  bool owned = false;
  unsigned words_available = 0;
  std::unique_ptr<uint32_t[]> storage;
};

// The link slots of block tables that several tensors share: each slot's
// table, its entry count and the block size its entries were checked for, so
// that a view into it can be checked against them. Workers of several
// segments fill and read the slots: a slot's count and block size are stored
// before its table is published.
class BlockTableSlots {
 public:
  void resize(size_t n, void** fill = nullptr) {
    tables_.resize(n, fill);
    lengths_.resize(n, 0);
    block_bytes_.resize(n, 0);
  }
  size_t size() const { return tables_.size(); }
  void**& operator[](size_t i) { return tables_[i]; }
  void** operator[](size_t i) const { return tables_[i]; }
  std::vector<void**>::const_iterator begin() const { return tables_.begin(); }
  std::vector<void**>::const_iterator end() const { return tables_.end(); }
  uint32_t& length(size_t i) { return lengths_[i]; }
  uint32_t length(size_t i) const { return lengths_[i]; }
  uint32_t& block_bytes(size_t i) { return block_bytes_[i]; }
  uint32_t block_bytes(size_t i) const { return block_bytes_[i]; }

 private:
  std::vector<void**> tables_;
  std::vector<uint32_t> lengths_;
  std::vector<uint32_t> block_bytes_;
};

class Deserializer : public Deserz {
 public:
  // Reads [buf, buf + len); with a graph, objects go to trisk::graph_crate(*g).
  Deserializer(char const* buf, unsigned len, Graph* g);
  ~Deserializer() override;
  Deserializer(const Deserializer&) = delete;
  Deserializer& operator=(const Deserializer&) = delete;

  // For a reader made before its graph.
  void set_graph(Graph& g);

  // Const-extent tables: empty when there is no valid table inside the words there.
  std::vector<uint32_t> extract_const_extent_table(unsigned word_index) const;
  std::vector<uint32_t> extract_const_extent_table(uint64_t address, uint64_t size) const;
  // Copies len bytes at offset within the serialized graph; false outside it.
  bool extract_const_extent_data(uint64_t offset, unsigned len, void* dst, DMA_Manager* dma) const;
  // Copies len bytes at base + offset; false when offset + len exceeds limit.
  bool extract_const_extent_data(uint64_t offset, unsigned len, void* dst, uint64_t base, uint64_t limit) const;
  LoadedDescHeader load_header(uint64_t address) const;
  // The name in a descriptor's trailer; throws std::runtime_error "can't read
  // hash from buffer" for a null address, a bad magic or a descriptor longer
  // than its buffer; "<no-hash>" when it has no trailer.
  std::string get_name(uint64_t address, uint64_t size) const;
  std::string name_from_weight_data(uint64_t address, uint64_t size) const { return get_name(address, size); }
  void store_named_weight_bufs(std::vector<ormand_nn_wide_iovec_t const*> const& bufs);

  // Aux-data record bodies of nwords words at the cursor.
  int auxdata_read_const_extent_descriptor(unsigned nwords);  // "KS": 0, or -1 with the cursor unchanged
  int extract_const_extent_name(unsigned nwords, std::string& name) const;
  void auxdata_temparr_sizes(unsigned nwords);
  void auxdata_class_index(unsigned nwords, bool tensors);  // "Ct" (tensors) or "Co"

  // Shared objects, entry = number - 1; null while an object is being read. A
  // deque: slots handed out stay valid while later objects are appended.
  std::deque<void const*> object_table;
  std::vector<Tensor*> tensor_list;  // numbered tensors, entry = number - 1
  // Room in tensor_list for `more` tensors beyond those it holds (the run
  // lists' entry count: most ops write one), in a list a finished load left
  // where one fits: a list grown by doubling moved its entries five times in
  // a large load and faulted in fresh pages each time. The list is given
  // back, emptied, when the reader goes.
  void reserve_tensor_list(size_t more);
  uint8_t const_extent_flag = 0;     // bit 0: the graph carries const extents
  char string_buffer[kMaxString];

  // Concurrent segmented reading.
  // "Ds": the segment table; a bad record is logged and skipped (the graph is
  // then read in stream order).
  void auxdata_deserialize_segments(unsigned nwords);
  // 0 without a segment table, else the predicted crate size.
  uint32_t crate_size_according_to_segments() const;
  // Sizes the tensor, object and block-table lists to the totals of `end`.
  void resize_object_tables(runlist_auxdata_seg_desc const& end);
  // [start, end) counted from base; std::runtime_error "bad get_forward_span"
  // unless start < end, base is not past the cursor and base + end is in the buffer.
  deser_segment_span get_forward_span(unsigned base, unsigned start, unsigned end) const;
  unsigned seg_count = 0;
  std::unique_ptr<runlist_auxdata_seg_desc[]> seg_records;
  unsigned worker_count = 0;
  std::vector<Deserz> worker_cursors;
  std::vector<uint32_t> seg_extra_bytes;  // per segment: extra crate bytes the load was asked for
  char* seg_crate_chunk_start = nullptr;
  char* seg_crate_areas_end = nullptr;
  void* seg_job_state = nullptr;

  uint32_t const_extent_table_posn = 0;  // word index of the appended const-extent table
  std::map<std::string, ConstExtentDesc> const_extent_descs;
  std::map<std::string, NamedWeightBuf> named_weight_bufs;
  std::vector<op_class_entry*> op_class_table;
  std::vector<tensor_deserializer_fn> tensor_class_table;
  BlockTableSlots blocktable_list;
  // Views of linked block tables that a later segment reads: the viewing
  // tensor's extent is checked once its segment's fixups resolve the link.
  // One list per segment, written only by that segment's worker.
  struct DeferredView {
    uint32_t slot, first, blocks, block_bytes;
  };
  std::vector<std::vector<DeferredView>> deferred_views;

 private:
  std::vector<uint32_t> const_extent_table_from(char const* p, uint64_t available) const;
  std::string name_from_trailer(char const* p, uint64_t desc_bytes) const;
};

// The tensor readers of op records, inline for the common case: a class of
// the reader's table, the whole-graph reader's tensor list with room, and
// references to tensors built before. Anything else takes the out-of-line
// readers, with the same answers and refusals in the same order.
template <class Expected>
[[gnu::always_inline]] inline uptr_DWD<Tensor> read_record_body(tensor_deserializer_fn f, Deserz& d) {
  if constexpr (std::is_void_v<Expected>) {
    return f(d);
  } else {
    // The registered reader is &Expected::deserialize, whose body read_inline is.
    return f == &Expected::deserialize ? Expected::read_inline(d) : f(d);
  }
}

// Expected: the class the reader expects (an op's output parameter class,
// with a read_inline of its registered reader's body), void for none. A
// record whose class is that one is read inline, without the indirect call;
// any other through its class's reader.
template <class Expected = void>
[[gnu::always_inline]] inline uptr_DWD<Tensor> read_tensor_record(Deserz& d) {
  const uint32_t c = d.deserialize_uint32();
  const unsigned index = c & 0x7FFFFFFFu;
  Deserializer* o = d.owner;
  const tensor_deserializer_fn f = o != nullptr && index < o->tensor_class_table.size()
                                       ? o->tensor_class_table[index]
                                       : tensor_class_for_index(d, index);
  if (d.class_index_flag == 0) d.deserialize_skip_words(1);
  uptr_DWD<Tensor> t = read_record_body<Expected>(f, d);
  // A failing record deletes the tensor unless the crate owns it.
  if ((c & 0x80000000u) == 0) {
    // The owner is there: tensor_class_for_index refuses a cursor without one.
    std::vector<Tensor*>& list = d.owner->tensor_list;
    if (static_cast<Deserz*>(d.owner) == &d && list.size() < list.capacity()) [[likely]] {
      list.push_back(t.get());
      ++d.next_tensor_number;
    } else {
      record_deserialized_tensor(list, d, t.get());
    }
  }
  return t;
}

// n tensor references into dst; the cursor's owner is there.
[[gnu::always_inline]] inline void read_tensor_refs(Deserz& d, Tensor const** dst, unsigned n) {
  std::vector<Tensor*> const& list = d.owner->tensor_list;
  for (unsigned i = 0; i < n; ++i) {
    char const* p = d.peek_window(4);
    Tensor* e = nullptr;
    if (p != nullptr) {
      uint32_t t;
      std::memcpy(&t, p, 4);
      if (t != 0 && t <= list.size()) e = read_slot(list[t - 1]);
    }
    if (e == nullptr) [[unlikely]] {
      deserialize_tensor_refs(list, d, dst + i, n - i);
      return;
    }
    d.take_peeked(4);
    dst[i] = e;
  }
}

// A segment cursor of its owner's segment table may define only its own
// segment's numbers: false for a number outside [descriptor word w of its
// segment, that of the next). Always true for other cursors.
bool owns_segment_number(Deserz const& d, unsigned w, uint32_t number);

// The key under which a demand-paged descriptor is stored a second time.
constexpr const char* kDemandPagedWeightsKey = "<demand_paged_weights>";

}  // namespace trisk
