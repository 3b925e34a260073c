#pragma once
// The allocator interface of a graph, and the graph's tracked heap arrays.
//
// A prepared graph's memory is planned ahead of time, so the per-op allocation
// entry points do nothing; the graph's memory plan lives in the runtime
// allocator (runtime_allocator.h), which derives from this base.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "dtype.h"
#include "engine/graph/heap_array.h"
#include "engine/serial/wide_iovec.h"
#include "zp/types64.h"

class Graph;
class OrmandNNEnv;

// Where a tensor's storage lives: 0 main memory (DDR), 1 VTCM.
enum class MemoryClass : uint32_t { DDR = 0, TCM = 1 };

namespace fa {
struct BigBuff;
struct PoolDesc;
}  // namespace fa

namespace trisk {

class Deserializer;
class Serializer;

// Set when tracked_free was given a pointer it never handed out.
extern std::atomic<bool> TrackedAllocError;

// The graph's table of heap arrays made by tracked_aligned_alloc: aligned
// pointer -> the array holding it. The table owns the arrays.
using tracked_alloc_table = std::map<uintptr_t, std::unique_ptr<void, HeapFree>>;

class Allocator {
 public:
  typedef uint8_t Mode;

  explicit Allocator(Graph& g) : graph(g) {}
  virtual ~Allocator() = default;
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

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

  // align rounded up to 256 at least; (align + size) / 8 eight-byte units from
  // the front of `bb` when it has them (nothing recorded), else a new heap
  // array recorded in the graph's table. Throws std::bad_alloc when the heap
  // has no room.
  void* tracked_aligned_alloc(unsigned align, unsigned size, fa::BigBuff* bb);
  // Frees an array tracked_aligned_alloc recorded; anything else is logged and
  // sets TrackedAllocError.
  void tracked_free(void* p);

  Graph& graph;
  Mode mode = 0;
  uint8_t big_buffer_pools = 0;  // pool memory is held as big-buffer arrays
};

}  // namespace trisk
