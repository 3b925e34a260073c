// Persistent state tensors (outputs whose contents carry over from one
// inference to the next, the last entries of the outputs), the outputs of
// persistent ops, and the accessors of the graph's input and output tensors.
#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "engine/os/dma_manager.h"
#include "engine/serial/serial_log.h"
#include "engine/tensor/tensor.h"

namespace {

constexpr const char* kLogFile = "graph_persistent.cc";
constexpr uint32_t kRowBytes = 256;
// A multiple of 256, so splitting a long copy keeps the alignment of both addresses to 256 bytes.
constexpr uint32_t kMaxDmaCopy = 0xFFFF00u;

// Far means that the address doesn't fit in 32 bits; such memory is written through DMA here, not
// through a pointer.
bool is_far(uint64_t a) { return (a >> 32) != 0; }
void* near_pointer(uint64_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }
// 0 stays 0, 1 becomes 256, 256 stays 256. Takes 64 bits so that sizes near 4 GiB don't wrap.
uint64_t round_up_256(uint64_t n) { return (n + 255u) & ~uint64_t{255}; }

// Writes the fill word over `bytes` bytes at the far address dst: rows of a
// 256-byte pattern (source stride 0), at most 0xFFFF rows a descriptor, the
// rest in one last descriptor.
void dma_fill(uint64_t dst, uint32_t fill, uint32_t bytes) {
  // The DMA reads this array from the stack, so the function must not return before wait_all.
  alignas(128) uint32_t pattern[kRowBytes / 4];
  std::fill(std::begin(pattern), std::end(pattern), fill);
  uint32_t src = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pattern));
  trisk::OverlappedDMABase dma;
  // For 600 bytes this queues 2 rows (512 bytes), and the last descriptor below covers the other
  // 88.
  for (uint32_t rows = bytes / kRowBytes; rows != 0;) {
    uint32_t n = std::min(rows, trisk::dma::kMaxRows);
    dma.enqueue_far_memcpy2d(dst, src, kRowBytes, n, kRowBytes, 0);
    dst += uint64_t{n} * kRowBytes;
    rows -= n;
  }
  if (uint32_t rest = bytes % kRowBytes) dma.enqueue_far_memcpy(dst, src, rest, 0);
  dma.wait_all();
}

// Copies len bytes between addresses of which one or both are far.
void dma_copy(uint64_t dst, uint64_t src, uint64_t len) {
  trisk::OverlappedDMABase dma;
  for (uint64_t off = 0; off < len;) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len - off, kMaxDmaCopy));
    dma.enqueue_far_memcpy(dst + off, src + off, n, 0);
    off += n;
  }
  dma.wait_all();
}

}  // namespace

Tensor* Graph::get_persistent_state_tensor(int k) const {
  // The last test keeps the subtraction below from wrapping when the graph claims more state
  // tensors than it has outputs.
  if (k < 0 || static_cast<unsigned>(k) >= persistent_state_count || persistent_state_count > outputs.size()) {
    ZLOG_ERROR("graph.cc", "%s:2796::ERROR:Bad index %d for graph persistent state tensor\n", k);
    return nullptr;
  }
  // With 5 outputs and 2 state tensors, k = 0 is outputs[3] and k = 1 is outputs[4].
  return outputs[outputs.size() - persistent_state_count + static_cast<unsigned>(k)].get();
}

// Despite its name it writes the zero point, not zero bytes. Tensors that are not quantized, or
// whose zero point is 0, are left alone, because for them zeroed memory is already right; clearing
// it is the caller's part.
int Graph::zero_fill_persistent_state_tensor(Tensor* t, trisk::far_vm_ptr_tmpl_t addr, unsigned bytes) {
  DTypeScaleOff dso = t->get_dtype_intfc();
  uint32_t info = DType_info(dso.dtype);
  if ((info & DTYPE_FLAG_QUANTIZED) == 0 || dso.offset == 0) return 0;
  uint32_t elbytes = dtype_info_size(info);
  uint32_t zp = static_cast<uint32_t>(dso.offset);
  // Repeats the zero point until it fills a 32-bit word: 0x80 becomes 0x00800080 for 2-byte
  // elements and 0x80808080 for 1-byte ones. Other sizes use the word as it is.
  uint32_t fill = elbytes == 2 ? (zp & 0xFFFFu) * 0x10001u : elbytes == 1 ? (zp & 0xFFu) * 0x01010101u : zp;
  uint32_t words = bytes / 4;
  if (is_far(addr.address)) {
    dma_fill(addr.address, fill, words * 4);
  } else {
    uint32_t* p = static_cast<uint32_t*>(near_pointer(addr.address));
    for (uint32_t i = 0; i < words; ++i) p[i] = fill;
  }
  SLOG_DEBUG("Initialized quantized state tensor with zero_point32=0x%lx (elbytes=%d)", static_cast<unsigned long>(fill),
             static_cast<int>(elbytes));
  return 0;
}

// Gives each state tensor its place in the persistent pool and queues its first contents. Having
// no allocator or no pool is not an error; false means that the tensors don't fit or can't be
// addressed.
bool Graph::init_persistent_state_pool() {
  fa::RuntimeAllocator* a = runtime_allocator();
  if (a == nullptr) return true;
  fa::PersistentBuffer const& pool = a->persistent_buffer();
  if (pool.address == 0) return true;
  if (persistent_state_count > outputs.size()) {
    SLOG_ERROR("graph has %u persistent state tensors but %zu outputs", persistent_state_count, outputs.size());
    return false;
  }
  // A reserved pool's memory comes after the graph is read: the writes wait
  // for it, in order. Its fresh pages read zero already, so it is not
  // cleared (a fuzzed size must not touch all of them).
  if (pool.supplied == 0 && !a->untouched_reserved(pool.address, pool.size)) {
    // Queued before the zero-point fills of the loop below, which write into the same memory; in
    // the other order this clear would wipe them.
    a->when_committed([address = pool.address, size = pool.size] {
      if (is_far(address)) {
        dma_fill(address, 0, size);
      } else {
        std::memset(near_pointer(address), 0, size);
      }
    });
  }
  // Tensors lie one after another at multiples of 256: sizes of 300 and 10 bytes go to offsets 0
  // and 512 and need a pool of 768.
  uint64_t offset = 0;
  for (uint32_t k = 0; k < persistent_state_count; ++k) {
    Tensor* t = get_persistent_state_tensor(static_cast<int>(k));
    // In 64 bits: a size just below 4 GiB must not round to 0 and fit.
    uint64_t size = round_up_256(t->total_storage_bytes());
    if (offset + size > pool.size) {
      SLOG_ERROR("persistent state tensor %u (%llu bytes at offset %llu) does not fit the pool of %u bytes", k,
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(offset), pool.size);
      return false;
    }
    uint64_t address = pool.address + offset;
    void* data;
    if (!is_far(address)) {
      data = near_pointer(address);
    } else {
      uint16_t index = far_address_table.find_io_tensor_entry(address, size);
      if (index == far_address_translator_t::kNone) {
        SLOG_ERROR("persistent state tensor %u at 0x%llx: no I/O range for it", k,
                   static_cast<unsigned long long>(address));
        return false;
      }
      // A far address doesn't fit the tensor's data pointer, so the pointer holds a token instead:
      // the range index in the upper 16 bits, combined with the I/O table's token.
      // init_persistent_op_data turns such a value back into an address.
      data = reinterpret_cast<void*>(uintptr_t{(uint32_t{index} << 16) | far_address_table.io_table_token()});
    }
    t->set_raw_data_despite_danger(data);
    // May run long after this function returns, so the graph and the tensor must still exist at
    // commit. The size fits in 32 bits because it passed the pool check.
    a->when_committed([this, t, address, size] {
      zero_fill_persistent_state_tensor(t, {address}, static_cast<unsigned>(size));
    });
    offset += size;
  }
  return true;
}

// Sets the starting contents of an op's first output: from the caller's entry in
// persistent_op_init if there is one, otherwise by the zero-point fill.
void Graph::init_persistent_op_data(Op* op, unsigned long long op_id) {
  if (op->num_inputs_outputs().second == 0) return;
  Tensor* t = const_cast<Tensor*>(op->get_input_output(0, false));
  if (t == nullptr) return;
  uint32_t size = static_cast<uint32_t>(round_up_256(t->total_storage_bytes()));
  uint32_t w = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t->raw_data()));
  // raw_data() may be a plain address or a far token; decoding gives the full address in both
  // cases.
  uint64_t address = far_address_table.decode_farvm_addr(w).address;
  if (address == 0) {
    SLOG_ERROR("persistent tensor init for op 0x%llx: the tensor has no memory", op_id);
    return;
  }
  fa::RuntimeAllocator* a = runtime_allocator();
  bool pre_zeroed = a != nullptr && a->persistent_buffer().supplied != 0;
  trisk::persistent_op_init const* entry = persistent_op_init.find(op_id);
  // With an allocator the write waits until reserved memory is committed; without one it runs at
  // once.
  auto write = [&](std::function<void()> w) {
    if (a != nullptr) {
      a->when_committed(std::move(w));
    } else {
      w();
    }
  };
  if (entry == nullptr) {
    // Memory supplied by the caller keeps its contents when the op has no entry.
    if (!pre_zeroed) write([this, t, address, size] { zero_fill_persistent_state_tensor(t, {address}, size); });
    return;
  }
  // Compared with the rounded size: for a tensor of 300 bytes the entry must say 512.
  if (entry->size != size) {
    SLOG_ERROR("persistent tensor init for op 0x%llx: user size %llu != tensor size %llu", op_id,
               static_cast<unsigned long long>(entry->size), static_cast<unsigned long long>(size));
    return;
  }
  if (entry->address == 0) return;
  // The source is read when the write runs, not now, so the caller's buffer has to stay valid
  // until the commit.
  write([address, from = entry->address, size] {
    if (is_far(from) || is_far(address)) {
      dma_copy(address, from, size);
    } else {
      std::memcpy(near_pointer(address), near_pointer(from), size);
    }
  });
}

Tensor* Graph::get_input_output_tensor(int index, bool input) const {
  auto const& v = input ? inputs : outputs;
  // The range is that of the whole vector, so for outputs the state tensors can be reached too,
  // past num_outputs().
  if (index < 0 || static_cast<size_t>(index) >= v.size()) return nullptr;
  return v[static_cast<size_t>(index)].get();
}

unsigned Graph::num_outputs() const {
  // The min keeps the result at 0 when the state count exceeds the outputs, where a plain
  // subtraction would wrap.
  return static_cast<unsigned>(outputs.size() - std::min<size_t>(persistent_state_count, outputs.size()));
}

void Graph::get_defs_for_inputs(std::vector<OutputDef>& defs) const {
  defs.resize(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) defs[i] = inputs[i]->gen_output_def();
}

void Graph::get_defs_for_outputs(std::vector<OutputDef>& defs) const {
  // Sized by num_outputs(), so callers don't see the persistent state tensors as outputs.
  defs.resize(num_outputs());
  for (size_t i = 0; i < defs.size(); ++i) defs[i] = outputs[i]->gen_output_def();
}
