#pragma once
// The root of the tensor class tree.
//
//   Tensor                      26 virtual operations, no data
//   RankedTensor<N>             fixes the rank
//   LayoutTensor<Ldefs::L>      interface, shape and storage word; geometry (layout_tensor.h)
//   ConcreteTensor<Tdefs::T>    element type, interface kind, memory class
//
// Ops, the memory planner, the deserializer and the op-package interface see
// tensors only through the virtual operations, whose slot order is fixed:
// declare nothing virtual here out of that order.
//
// Tensors read from a serialized graph live in its crate and are released with
// it, never one by one: the deleting destructor of Tensor and of the layouts
// stops the program. A type whose objects may also live on the heap (made
// from an output definition, a clone) declares ZP_TENSOR_HEAP_ALLOCATION in
// its class body, which frees them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "engine/serial/deserz.h"
#include "engine/serial/wide_iovec.h"
#include "engine/tensor/interface.h"
#include "engine/tensor/tensor_defs.h"

class Graph;
class Op;
class OrmandNNEnv;
class Tensor;

namespace fa {
struct BigBuff;
struct PoolDesc;
}  // namespace fa

// The allocation functions of a tensor type whose objects are freed when
// deleted; placement in a crate stays available.
#define ZP_TENSOR_HEAP_ALLOCATION                                                   \
  static void* operator new(std::size_t n) { return ::operator new(n); }           \
  static void* operator new(std::size_t, void* place) noexcept { return place; }   \
  static void operator delete(void* p) noexcept { ::operator delete(p); }          \
  static void operator delete(void*, void*) noexcept {}

namespace trisk {

class Deserializer;
class Serializer;

// The allocator a tensor asks for storage. The graph engine's allocators
// derive from it; the operations after allocate_n serve the graph's memory
// plan (engine/graph/runtime_allocator.h) and do nothing here.
class Allocator {
 public:
  typedef uint8_t Mode;

  explicit Allocator(Graph* g = nullptr) : graph_(g) {}
  virtual ~Allocator();
  // The request for n blocks of size bytes, aligned to align, in the memory
  // class, whose addresses belong in table[0..n-1]. The allocators of this
  // system take no action on it.
  virtual void allocate_n(void** table, unsigned n, unsigned size, unsigned align, MemoryClass mc, unsigned flags,
                          DType dt);
  virtual void allocate_persistent_blocks(void** table, unsigned n, unsigned size, unsigned align, unsigned flags);
  // Mode 4 is final; a request for mode 3 sets mode 0; other requests change nothing.
  virtual void set_mode(Mode m);
  virtual void set_tcm_pool(void* base, unsigned size);
  virtual void set_largest_memory_alloc_size(unsigned limit);
  virtual void serialize(Serializer& s);
  // Calls the full form with empty placeholder and multicore tensor buffers.
  virtual int deserialize(OrmandNNEnv& env, Deserializer& d, uint64_t weights, unsigned weights_len,
                          ormand_nn_wide_iovec_t const& weights_buffer);
  virtual int deserialize(OrmandNNEnv& env, Deserializer& d, uint64_t weights, unsigned weights_len,
                          ormand_nn_wide_iovec_t const& weights_buffer,
                          ormand_nn_wide_iovec_t const& placeholder_buffer,
                          ormand_nn_wide_iovec_t const& mc_tensor_buffer);
  // The pool id of the k-th replaceable weights pool (counted from 1) into out; 0 when none.
  virtual unsigned find_replaceable_mempool(unsigned k, fa::PoolDesc& out) const;
  // Once every tensor is read: whether each pool the allocator allocated is
  // no larger than what the tensors placed in it reach; else false with why
  // (n bytes) filled.
  virtual bool pools_fit_tensors(char* why, size_t n) const {
    (void)why;
    (void)n;
    return true;
  }
  // Whether a pool holds an address range without memory yet: its graph is
  // read whole, checked by pools_fit_tensors, and then given the memory by
  // commit_reserved_pools (false when the system refuses it) before it compiles.
  virtual bool has_reserved_pools() const { return false; }
  virtual bool commit_reserved_pools() { return true; }

  // Heap arrays recorded in the graph's table (the graph engine defines these):
  // (max(align, 256) + size) / 8 eight-byte units from the front of bb when it
  // has them, else a new recorded array; std::bad_alloc when the heap has no room.
  void* tracked_aligned_alloc(unsigned align, unsigned size, fa::BigBuff* bb);
  // Frees an array tracked_aligned_alloc recorded; anything else is logged and
  // sets TrackedAllocError.
  void tracked_free(void* p);

  Graph* graph() const { return graph_; }

 protected:
  Graph* graph_;

 public:
  Mode mode = 0;
  uint8_t big_buffer_pools = 0;  // pool memory is held as big-buffer arrays
};

[[noreturn]] void throw_storage_beyond_pool();
[[noreturn]] void throw_reference_without_allocator();

// A block of `bytes` at offset of pool; a block that would pass the pool's end
// is refused, whatever the reference's encoding. So is one that starts at or
// past the end (the allocator maps it to null): its tensor would have no
// storage. A block of unknown size (0) needs its first byte in the pool.
// Inline: every tensor record with storage takes it.
[[gnu::always_inline]] inline void* map_reference(Deserz& d, unsigned pool, unsigned offset, uint64_t bytes = 0) {
  if (pool == 0) return nullptr;
  if (d.allocator == nullptr) throw_reference_without_allocator();
  bool fits = false;
  void* p = bytes <= 0xFFFFFFFFu
                ? d.allocator->map_block_span32(pool, offset, bytes != 0 ? static_cast<uint32_t>(bytes) : 1u, fits)
                : d.allocator->map_block_span(pool, offset, bytes, fits);
  if (!fits) [[unlikely]]
    throw_storage_beyond_pool();
  return p;
}

// Receives the memory blocks of tensors, once per enum_memory_blocks call.
class MemBlockEnumerator {
 public:
  // Inline: a stack enumerator whose calls are resolved at compile time (a
  // load's null-block check of each new tensor) then costs no call at all.
  virtual ~MemBlockEnumerator() = default;
  virtual void supply_blocks(Tensor const* t, MemoryClass mc, void** table, unsigned n, unsigned block_bytes) = 0;
};

// The 64-bit byte checksum behind every tensor checksum: per byte the state is
// stepped twice by s = (s >> 1) | (parity(s & 0x1B) << 63), then the byte is
// XOR-ed into its low 8 bits.
inline uint64_t checksum_step(uint64_t s, uint8_t b) {
  // Both steps at once: the second step's taps are bits 1, 2, 4 and 5 of s.
  uint64_t first = static_cast<uint64_t>(__builtin_parityll(s & 0x1Bu));
  uint64_t second = static_cast<uint64_t>(__builtin_parityll(s & 0x36u));
  return ((s >> 2) | (first << 62) | (second << 63)) ^ b;
}
uint64_t checksum_bytes(uint64_t seed, uint8_t const* bytes, unsigned n);

// The graph options that select the wide and tall crouton forms (defaults 1
// and 0 while no graph engine is linked).
bool tensor_wide_crouton_disabled(Graph const& g);
bool tensor_tall_crouton_disabled(Graph const& g);

// Records that link slot `slot`, advanced by k entries, is to be stored at
// *out once that slot's table exists (a table of an earlier segment that
// another worker is still reading): writes a link placeholder at *out and
// chains it into the segment's fixups. False when the cursor cannot defer
// (not a segment cursor, or the slot is not of an earlier segment).
bool record_deferred_link(Deserz& links, uint32_t slot, uint32_t k, void*** out);

}  // namespace trisk

namespace indirect_layout_mem {
// A table of n block addresses, entries not initialised: from the open
// segment when there is one (trisk::dcrate_seg_overflow_error when full),
// else a crate record (null for n = 0).
void** make_blocktab_for_overwrite(unsigned n, trisk::DCrate* dcrate);
}  // namespace indirect_layout_mem

class Tensor {
 public:
  // The block description that clone_util fills; the op-package interface reads it.
  struct tensor_blockinfo {
    void** blocktab;              // the block table; a direct tensor's storage word, a table of one
    void const** shape_ref;       // where the Shape<N> const* is kept
    Interface const** interface_ref;
    uint32_t nblocks;
    uint32_t block_bytes;
    DType dtype;
    MemoryClass memclass;
    uint8_t is_indirect;
    uint8_t is_chunked;
    uint8_t is_variable_block;
  };

  enum clone_mode : uint32_t { clone_plain = 0 };

  using dims_ref = std::pair<unsigned const*, unsigned>;  // (the dims, their count)
  using block_set = std::set<void*>;

  virtual trisk::InterfaceRef interface() const = 0;  // 0
  virtual const char* true_name() const;              // 1: the dynamic type's name
  virtual ~Tensor();                                  // 2, 3 (deleting: see operator delete)
  virtual unsigned rank() const = 0;                  // 4
  virtual unsigned dim(unsigned i) const = 0;         // 5
  virtual dims_ref get_dims() const = 0;              // 6
  virtual unsigned long find_content_hash() const;    // 7: 0
  virtual void* element_addr(unsigned rank, long const* indices, trisk::InterfaceRef* ref) const = 0;  // 8
  virtual DTypeScaleOff get_dtype_intfc() const = 0;  // 9
  virtual uint32_t get_tensor_info() const;           // 10: 0
  virtual uint32_t get_tensor_format_code() const;    // 11: 0
  virtual bool set_dims(unsigned const* dims) = 0;    // 12
  virtual bool set_dims(Tensor const& src) = 0;       // 13
  virtual void* raw_data() = 0;                       // 14
  virtual void set_raw_data_despite_danger(void* p);  // 15: does nothing
  virtual unsigned total_storage_elements() const = 0;                      // 16
  virtual unsigned total_storage_bytes() const = 0;                         // 17
  virtual void enum_memory_blocks(trisk::MemBlockEnumerator& e) const = 0;  // 18
  virtual uint64_t get_checksum() const;                                    // 19: 0
  // 20, 21: tensors without tile support report the type and throw.
  virtual void* read_tile(unsigned flags, void* buf, unsigned b, int h, int w, int d) const;
  virtual void write_tile(unsigned flags, void const* buf, unsigned b, int h, int w, int d);
  virtual unsigned tile_support_bits() const;                         // 22: 0
  virtual void allocate_func(trisk::Allocator& a, unsigned flags) = 0;  // 23
  virtual int compare_sametype(Tensor const* rhs) const = 0;            // 24
  virtual void* clone_util(trisk::Allocator* a, std::unique_ptr<Tensor>* out, tensor_blockinfo* info,
                           OutputDef const* def) const = 0;  // 25

  // Reached only by deleting an object that is not the heap's: stops the program.
  static void operator delete(void* p) noexcept;

  // The definition that describes this tensor: rank, dtype, dims, quantization.
  OutputDef gen_output_def() const;
  // The four dims; std::runtime_error "rank not 4" for another rank.
  std::array<unsigned, 4> get_dims_4d() const;

  // One block reference of the stream: the address it names, or null. With
  // bytes given, a block that would pass the end of its pool is a deser_error.
  static void* deserialize_block_pointer(trisk::Deserz& d, uint64_t bytes = 0);
  // A block table of the stream, stored at *out. nblocks is the layout's block
  // count of the shape just read (0 while that shape is a placeholder). Linked
  // streams carry their own count: a table, or the view of a linked table,
  // with fewer than nblocks entries from the viewed entry is rejected. Each
  // block is block_bytes (0: not known, only its start is checked) and must
  // end inside its pool; a linked table is viewed only for blocks no larger
  // than those it was read for.
  static void deserialize_blocktable_generic(trisk::Deserz& d, void*** out, unsigned nblocks,
                                             unsigned block_bytes = 0);

  // Content-hash and cloning hooks; this system keeps them inert.
  static unsigned long build_hash(unsigned const* words, int n, unsigned long seed) {
    (void)words;
    (void)n;
    return seed;
  }
  static unsigned long content_hash_data(void const* data, unsigned bytes, bool is_float) {
    (void)data;
    (void)bytes;
    (void)is_float;
    return 0;
  }
  static unsigned long content_hash_data_indirect(unsigned long seed, void** table, unsigned n, unsigned block_bytes,
                                                  bool is_float) {
    (void)table;
    (void)n;
    (void)block_bytes;
    (void)is_float;
    return seed;
  }
  block_set get_memory_blocks(int) const { return {}; }
  void get_memory_blocks(block_set&, int) const {}
  std::unique_ptr<Tensor> persistent_clone(trisk::Allocator*, bool) const { return nullptr; }
  std::unique_ptr<Tensor> shallow_clone_Op(trisk::Allocator*) const { return nullptr; }
  std::unique_ptr<Tensor> reallocate_clone(trisk::Allocator*, bool, OutputDef const*) const { return nullptr; }
  void persistent_decref(trisk::Allocator*, bool) const {}

 protected:
  Tensor() = default;
  Tensor(Tensor const&) = default;
  Tensor& operator=(Tensor const&) = delete;
};
static_assert(sizeof(Tensor::tensor_blockinfo) == 32);
static_assert(__builtin_offsetof(Tensor::tensor_blockinfo, nblocks) == 12);
static_assert(__builtin_offsetof(Tensor::tensor_blockinfo, memclass) == 24);
static_assert(__builtin_offsetof(Tensor::tensor_blockinfo, is_indirect) == 28);

// A tensor of fixed rank N (1 to 6).
template <unsigned N>
class RankedTensor : public Tensor {
  static_assert(N >= 1 && N <= 6);

 public:
  static constexpr unsigned Rank = N;
  unsigned rank() const final { return N; }

 protected:
  RankedTensor() = default;
  RankedTensor(RankedTensor const&) = default;
};
