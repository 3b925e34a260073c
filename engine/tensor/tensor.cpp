/*
 * Holds default behaviour of tensors and allocators and reads block pointers and block tables from
 * a serialized graph. deserialize_blocktable_generic reads a table for one tensor or links the
 * tensor to a shared slot. A tensor that carries the shared table fills the slot; one that only
 * refers to it takes the published table, or leaves a placeholder through record_deferred_link.
 * Workers of several segments use the slots, so a slot's length and block size must be set before
 * its table is published.
 */
#include "engine/tensor/tensor.h"
#include "engine/serial/shared_slot.h"

#include <atomic>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "engine/os/graph_options.h"
#include "engine/serial/deserializer.h"
#include "engine/serial/graph_link.h"
#include "engine/tensor/tile_ext.h"

namespace trisk {
namespace {

void delete_tensor(Tensor* t) noexcept { delete t; }

// Owning pointers of tensors delete through the tensor's deleting destructor.
const bool g_tensor_deleter_installed = (dwd_delete_fn<Tensor> = &delete_tensor, true);

// n block references read into a new table, each a block of block_bytes (0:
// not known). Each reference takes at least one word, so a count beyond the
// words left is malformed.
void** read_block_table(Deserz& d, unsigned n, unsigned block_bytes) {
  // Dividing the bytes left, rather than multiplying n, keeps the test free of overflow, and it
  // runs before any memory is taken: with 40 bytes left, n may be at most 10.
  if (n > d.bytes_left() / 4) throw deser_error("block table longer than the serialized data");
  void** t = indirect_layout_mem::make_blocktab_for_overwrite(n, &d.dcrate);
  if (n != 0) {
    if (d.allocator == nullptr) throw std::runtime_error("block table read without an allocator");
    d.allocator->deserialize_blocks(d, const_cast<void const**>(t), n, block_bytes);
  }
  return t;
}

}  // namespace

void throw_storage_beyond_pool() { throw deser_error("tensor storage beyond the end of its pool"); }
void throw_reference_without_allocator() {
  throw std::runtime_error("block reference read without an allocator");
}

Allocator::~Allocator() = default;

void Allocator::allocate_n(void**, unsigned, unsigned, unsigned, MemoryClass, unsigned, DType) {}
void Allocator::allocate_persistent_blocks(void**, unsigned, unsigned, unsigned, unsigned) {}

// Mode 4 is final here. Otherwise only m == 3 has an effect, and it sets mode to 0.
void Allocator::set_mode(Mode m) {
  if (mode == 4) return;
  if (m == 3) mode = 0;
}

void Allocator::set_tcm_pool(void*, unsigned) {}
void Allocator::set_largest_memory_alloc_size(unsigned) {}
void Allocator::serialize(Serializer&) {}

int Allocator::deserialize(OrmandNNEnv& env, Deserializer& d, uint64_t weights, unsigned weights_len,
                           ormand_nn_wide_iovec_t const& weights_buffer) {
  ormand_nn_wide_iovec_t none{0, 0};
  return deserialize(env, d, weights, weights_len, weights_buffer, none, none);
}

int Allocator::deserialize(OrmandNNEnv&, Deserializer&, uint64_t, unsigned, ormand_nn_wide_iovec_t const&,
                           ormand_nn_wide_iovec_t const&, ormand_nn_wide_iovec_t const&) {
  return 0;
}

unsigned Allocator::find_replaceable_mempool(unsigned, fa::PoolDesc&) const { return 0; }

// The seed is the running state, so passing one run's result as the next seed gives the checksum
// of both runs joined.
uint64_t checksum_bytes(uint64_t seed, uint8_t const* bytes, unsigned n) {
  uint64_t s = seed;
  for (unsigned i = 0; i < n; ++i) s = checksum_step(s, bytes[i]);
  return s;
}

// Without options the wide form counts as disabled, while the tall one below counts as enabled.
bool tensor_wide_crouton_disabled(Graph const& g) {
  GraphOptions const* o = graph_options(g);
  return o != nullptr ? o->disable_wide_croutons : true;
}

bool tensor_tall_crouton_disabled(Graph const& g) {
  GraphOptions const* o = graph_options(g);
  return o != nullptr ? o->disable_tall_croutons : false;
}

// Returns false with out untouched in segment 0, or when the slot is not below the segment's first
// block table. True means out holds an encoded link, not yet a usable pointer.
bool record_deferred_link(Deserz& d, uint32_t slot, uint32_t k, void*** out) {
  runlist_fixup_state const& s = d.fixup;
  if (s.seg_index == 0 || slot >= s.first_blocktable) return false;
  uint32_t back = s.first_blocktable - slot;
  void const** loc = static_cast<void const**>(static_cast<void*>(out));
  uint32_t placeholder;
  // Near form: bit 31, k from bit 23, the distance back from bit 12. With first_blocktable 100,
  // slot 90 and k 2 this is 0x8100A000 before near_distance is merged in.
  if (k <= 252 && back <= 2047) {
    placeholder = 0x80000000u | (k << 23) | (back << 12);
    placeholder |= d.near_distance(loc);
  } else {
    SupplementalFixupTable& sup = d.supplemental_table();
    sup.make_room(3);
    uint32_t flag = d.far_kind_word(loc, kFixupFarBlockTable1);
    // Two words if slot and k fit 16 bits each, else three, which make_room(3) covers. The flag
    // word comes last in both, and the XOR turns its kind from 1 to 2.
    if (slot <= 0xFFFFu && k <= 0xFFFFu) {
      sup.append(slot | (k << 16));
      sup.append(flag);
    } else {
      sup.append(k);
      sup.append(slot);
      sup.append(flag ^ (kFixupFarBlockTable1 ^ kFixupFarBlockTable2));
    }
    placeholder = sup.last_position() << 12;
  }
  *out = reinterpret_cast<void**>(static_cast<uintptr_t>(placeholder));
  return true;
}

}  // namespace trisk

namespace indirect_layout_mem {

void** make_blocktab_for_overwrite(unsigned n, trisk::DCrate* dc) {
  bool region = dc->next != nullptr;
  if (n == 0 && !region) return nullptr;
  // A table whose size passes 32 bits cannot be placed: never a truncated one.
  if (n > 0x3FFFFFFFu) {
    if (region) trisk::throw_dcrate_seg_overflow_error();
    throw std::bad_alloc();
  }
  return static_cast<void**>(dc->take(4 * n, 4));
}

}  // namespace indirect_layout_mem

Tensor::~Tensor() = default;

void Tensor::operator delete(void*) noexcept { trisk::crate_object_deleted(); }

const char* Tensor::true_name() const { return typeid(*this).name(); }

unsigned long Tensor::find_content_hash() const { return 0; }

uint32_t Tensor::get_tensor_info() const { return 0; }

uint32_t Tensor::get_tensor_format_code() const { return 0; }

void Tensor::set_raw_data_despite_danger(void*) {}

uint64_t Tensor::get_checksum() const { return 0; }

void* Tensor::read_tile(unsigned flags, void* buf, unsigned, int, int, int) const {
  trisk::tileExt_priv::unsupported_read(this, flags, static_cast<unsigned char*>(buf));
}

void Tensor::write_tile(unsigned, void const*, unsigned, int, int, int) { trisk::tileExt_priv::unsupported_write(this); }

unsigned Tensor::tile_support_bits() const { return 0; }

OutputDef Tensor::gen_output_def() const {
  DTypeScaleOff t = get_dtype_intfc();
  unsigned r = rank();
  OutputDef o{};
  o.rank = r;
  o.dtype = t.dtype;
  o.zero_offset = t.offset;
  o.stepsize = t.scale;
  for (unsigned i = 0; i < r && i < 8; ++i) o.max_sizes[i] = dim(i);
  return o;
}

std::array<unsigned, 4> Tensor::get_dims_4d() const {
  dims_ref d = get_dims();
  if (d.second != 4) throw std::runtime_error("rank not 4");
  return {d.first[0], d.first[1], d.first[2], d.first[3]};
}

void* Tensor::deserialize_block_pointer(trisk::Deserz& d, uint64_t bytes) {
  uint32_t w = d.deserialize_uint32();
  if (d.class_index_flag != 0) {
    // A first word of 0x40000000 or more has its offset in a second word. This form can express
    // number 0 at offset 0; in the one-word form that value means null.
    if (w >= 0x40000000u) {
      uint32_t x = d.deserialize_uint32();
      return trisk::map_reference(d, w & 0x0FFFFFFFu, x, bytes);
    }
    if (w == 0) return nullptr;
    return trisk::map_reference(d, w >> 16, (w & 0xFFFFu) * 64u, bytes);
  }
  // This form takes three words and the one below two, null included, so the skips must run before
  // any return.
  if ((w & 2u) != 0) {
    uint32_t x = d.deserialize_uint32();
    d.deserialize_skip_words(1);
    return trisk::map_reference(d, w >> 3, x, bytes);
  }
  d.deserialize_skip_words(1);
  if (w == 1) return nullptr;
  // For w = 0x00C00014 the number is 3 and the offset 5 * 256 = 1280.
  return trisk::map_reference(d, w >> 22, ((w >> 2) & 0xFFFFFu) * 256u, bytes);
}

void Tensor::deserialize_blocktable_generic(trisk::Deserz& d, void*** out, unsigned nblocks, unsigned block_bytes) {
  // In this encoding no count is read: nblocks sets how many references are taken, and one more
  // word follows them.
  if (d.class_index_flag == 0) {
    void** t = trisk::read_block_table(d, nblocks, block_bytes);
    d.deserialize_skip_words(1);
    *out = t;
    return;
  }
  // The stream gives the count; the tensor addresses nblocks entries from the
  // entry it views.
  auto check_view = [nblocks](uint32_t len, uint32_t k) {
    if (uint64_t{k} + nblocks > len) {
      throw trisk::deser_error(k == 0 ? "block table shorter than the tensor's blocks"
                                      : "block table view beyond the linked table");
    }
  };
  uint32_t h = d.deserialize_uint32();
  uint32_t count = (h >> 14) & 0x3FFFu;
  uint32_t e = h & 0x3FFFu;
  // Bits 27 and 13 are the top bits of the two 14-bit fields, so one test rules out the 0x3FFF
  // escape in both. The extra word for e precedes the one for count. h = 0x00010002 gives count 4
  // and e 2.
  if ((h & 0x08002000u) != 0) {
    if (e == 0x3FFFu) d.deserialize_skip_words(1);
    if (count == 0x3FFFu) count = d.deserialize_uint32();
  }
  if ((h & 0x40000000u) == 0) {
    check_view(count, 0);
    *out = trisk::read_block_table(d, count, block_bytes);
    return;
  }
  // Linked to a shared slot: tensors that name one slot share its blocks,
  // each a view k entries into the table.
  uint32_t x = d.deserialize_uint32();
  uint32_t slot, k;
  // The short form packs both: 0x00050002 is slot 5, entry 2. A slot above 0x7FFF or a k above
  // 0xFFFF needs the long form.
  if ((x & 0x80000000u) == 0) {
    slot = x >> 16;
    k = x & 0xFFFFu;
  } else {
    slot = x & 0x7FFFFFFFu;
    k = d.deserialize_uint32();
  }
  if (d.owner == nullptr || slot >= d.owner->blocktable_list.size()) throw std::runtime_error("link index");
  // Workers of other segments read and fill the slots.
  trisk::BlockTableSlots& slots = d.owner->blocktable_list;
  void**& entry = slots[slot];
  // A non-zero count means the table itself follows, and only the segment that owns the slot may
  // fill it. The view is checked before any reference is read.
  if (count > 0) {
    if (!trisk::owns_segment_number(d, trisk::kSegFirstBlockTable, slot)) throw std::out_of_range("block table of another segment");
    check_view(count, k);
    void** t = trisk::read_block_table(d, count, block_bytes);
    slots.length(slot) = count;
    slots.block_bytes(slot) = block_bytes;
    trisk::publish_slot(entry, t);
    *out = t + k;
    return;
  }
  if (void** t = trisk::read_slot(entry)) {
    check_view(slots.length(slot), k);
    // Its entries were checked for blocks of the size of the tensor that read it.
    if (block_bytes > slots.block_bytes(slot)) {
      throw trisk::deser_error("linked block table viewed with larger blocks than it was read for");
    }
    *out = t + k;
    return;
  }
  // The slot's table is not read yet: its length is known only when the
  // segment's fixups resolve the link.
  if (!trisk::record_deferred_link(d, slot, k, out)) throw std::runtime_error("link sequence");
  // The recorded link carries only slot and k, so nblocks and block_bytes are kept here for
  // checking the view once the table's length is known.
  if (d.fixup.seg_index < d.owner->deferred_views.size())
    d.owner->deferred_views[d.fixup.seg_index].push_back({slot, k, nblocks, block_bytes});
}
