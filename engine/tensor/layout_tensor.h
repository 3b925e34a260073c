#pragma once
// LayoutTensor<Ldefs::L>: where the elements of a tensor live and how an index
// becomes an address. A layout object holds, after its virtual-table pointer,
// the interface pointer, the shape pointer and one storage word, in this
// order; kernels read them at those offsets.
//
// A layout is a type Ldefs::L that supplies, as static members, its rank,
// element size and geometry: one family struct per kind of layout (flat and
// single-value in flat_layouts.h, croutons in crouton_layouts.h) implements
// them, and each Ldefs::L derives from its family with its own constants and
// type-name text. Adding a layout of an existing family is one such struct; a
// new family implements:
//
//   rank, element_bytes, tile_support_bits, is_indirect, is_chunked,
//   is_variable_block, alloc_flags                          (constants)
//   format_class                      the layout field of the concrete types'
//                                     format codes: 0 flat, 6 weights,
//                                     7 croutons, 12 single-value
//   storage_type                      void* (direct) or void** (block table)
//   odef_shape(def)                   the shape of a tensor made from def
//   check_output_def(def)             throws for a definition it refuses
//   init_storage(g, shape, storage)   storage of a tensor made from a definition
//   read_storage(d, shape, storage)   storage from the stream; shape is null
//                                     while it is a placeholder (linked mode)
//   clone_storage(a, shape, src, dst) storage of a copy
//   storage_elements(shape), storage_bytes(shape)
//   raw_data(storage), set_raw_data(storage&, p)
//   blocktab(storage&), blocktab_at(storage&, i), blocktab_len(shape), blocktab_blocksize(shape),
//   blocktab_blocksize_bytes(shape), block_align(shape)
//   chunk_offset(shape, idx), element_addr(shape, storage, idx)
//   checksum(shape, storage), compare_data(lshape, lstorage, rshape, rstorage)
//   content_hash(shape, storage, seed, is_float)
//   tile_read(t, ...), tile_write(t, ...)
//   blocktable_accessor(shape, storage), tile_strides(shape)
#include <array>
#include <cstring>
#include <stdexcept>

#include "engine/tensor/shape.h"
#include "engine/tensor/tensor.h"

namespace trisk {
struct layout_offsets;
}  // namespace trisk

template <class L>
class LayoutTensor : public RankedTensor<L::rank> {
 public:
  static constexpr unsigned N = L::rank;
  using layout = L;
  using shape_type = Shape<N>;
  using storage_type = typename L::storage_type;
  using interface_maker = Interface const* (*)(Graph&, OutputDef const&);
  using interface_reader = Interface const* (*)(trisk::Deserz&, Interface const**);

  // From an output definition: the maker's interface, a new shape in the
  // graph's crate, the layout's initial storage. The op is not read.
  LayoutTensor(Op const*, OutputDef const& def, Graph& g, interface_maker make)
      : interface_(nullptr), shape_(nullptr), storage_() {
    L::check_output_def(def);
    interface_ = make(g, def);
    shape_ = init_shape_p(g, def);
    L::init_storage(g, *shape_, storage_);
  }
  // From the stream: interface, shape, storage, in this order.
  LayoutTensor(trisk::Deserz& d, interface_reader read) : interface_(nullptr), shape_(nullptr), storage_() {
    read(d, &interface_);
    void const** pending_before = d.fixup.last_placeholder;
    shape_type::deserialize(d, &shape_);
    // A shape of an earlier segment still being read is a placeholder until
    // the segment's fixups run: the storage reader then gets no shape.
    bool pending = d.fixup.last_placeholder != pending_before &&
                   d.fixup.last_placeholder == reinterpret_cast<void const**>(&shape_);
    L::read_storage(d, pending ? nullptr : shape_, storage_);
  }
  // From parts already resolved (a tensor record whose interface and shape
  // the cursor had resolved before, and its storage).
  struct parts {
    Interface const* interface;
    shape_type const* shape;
    storage_type storage;
  };
  explicit LayoutTensor(parts const& p) : interface_(p.interface), shape_(p.shape), storage_(p.storage) {}
  // A copy with the given interface that shares the source's shape.
  LayoutTensor(LayoutTensor const& src, trisk::Allocator* a, Interface const* ifc, Tensor::clone_mode)
      : RankedTensor<N>(src), interface_(ifc), shape_(src.shape_), storage_() {
    L::clone_storage(a, *src.shape_, src.storage_, storage_);
  }

  // Slots answered by the layout.
  unsigned dim(unsigned i) const final { return shape_->dims[i]; }
  Tensor::dims_ref get_dims() const final { return {shape_->dims, N}; }
  bool set_dims(unsigned const*) final { return false; }
  bool set_dims(Tensor const&) final { return false; }
  void* raw_data() final { return L::raw_data(storage_); }
  void set_raw_data_despite_danger(void* p) final { L::set_raw_data(storage_, p); }
  unsigned total_storage_elements() const final { return L::storage_elements(*shape_); }
  unsigned total_storage_bytes() const final { return L::storage_bytes(*shape_); }
  uint64_t get_checksum() const final { return L::checksum(*shape_, storage_); }
  void* read_tile(unsigned flags, void* buf, unsigned b, int h, int w, int d) const final {
    return L::tile_read(*this, flags, buf, b, h, w, d);
  }
  void write_tile(unsigned flags, void const* buf, unsigned b, int h, int w, int d) final {
    L::tile_write(*this, flags, buf, b, h, w, d);
  }
  unsigned tile_support_bits() const final { return L::tile_support_bits; }

  // Operations the concrete types build their slots from.
  void* element_addr0(unsigned, long const* idx) const { return L::element_addr(*shape_, storage_, idx); }
  uint32_t get_chunk_offset0(unsigned, long const* idx) const { return L::chunk_offset(*shape_, idx); }
  void allocate_layout(trisk::Allocator& a, unsigned flags, MemoryClass mc) {
    DType dt = this->get_dtype_intfc().dtype;
    a.allocate_n(blocktab_ptr(), blocktab_len(), blocktab_blocksize_bytes(), L::block_align(*shape_), mc,
                 flags | L::alloc_flags, dt);
  }
  void enum_memory_blocks_layout(trisk::MemBlockEnumerator& e, MemoryClass mc) const {
    e.supply_blocks(this, mc, blocktab_ptr(), blocktab_len(), blocktab_blocksize_bytes());
  }
  unsigned long find_content_hash_layout(unsigned long seed, bool is_float) const {
    return L::content_hash(*shape_, storage_, seed, is_float);
  }
  // Dims first (the first differing dim decides, unsigned), then the data.
  int compare_sametype_layout(LayoutTensor const* rhs) const {
    for (unsigned i = 0; i < N; ++i) {
      uint32_t a = shape_->dims[i], b = rhs->shape_->dims[i];
      if (a != b) return a < b ? -1 : 1;
    }
    return L::compare_data(*shape_, storage_, *rhs->shape_, rhs->storage_);
  }
  // The block description of clone_util: this tensor's blocks, the shape and
  // interface members of refs (the clone, or this tensor).
  void fill_blockinfo_layout(Tensor::tensor_blockinfo& bi, LayoutTensor const& refs, MemoryClass mc) const {
    bi.blocktab = blocktab_ptr();
    bi.shape_ref = reinterpret_cast<void const**>(const_cast<shape_type const**>(&refs.shape_));
    bi.interface_ref = const_cast<Interface const**>(&refs.interface_);
    bi.nblocks = blocktab_len();
    bi.block_bytes = blocktab_blocksize_bytes();
    bi.dtype = this->get_dtype_intfc().dtype;
    bi.memclass = mc;
    bi.is_indirect = L::is_indirect;
    bi.is_chunked = L::is_chunked;
    bi.is_variable_block = L::is_variable_block;
  }

  // Members and geometry.
  Interface const*& interface_ptr_ref() { return interface_; }
  Interface const* interface_ptr() const { return interface_; }
  shape_type const* shape_ptr() const { return shape_; }
  unsigned const* dims() const { return shape_->dims; }
  storage_type storage_word() const { return storage_; }
  // The address of the storage member.
  storage_type* data_ptr() { return &storage_; }
  storage_type const* data_ptr() const { return &storage_; }
  float interface_scale() const { return this->interface().get_qparms()->scale; }
  float interface_scale_recip() const { return this->interface().get_qparms()->scale_recip; }
  int32_t interface_offset() const { return this->interface().get_qparms()->offset; }

  void** blocktab_ptr() const { return L::blocktab(const_cast<storage_type&>(storage_)); }
  void** blocktab_at(unsigned i) { return L::blocktab_at(storage_, i); }
  void* const* blocktab_at(unsigned i) const { return L::blocktab_at(const_cast<storage_type&>(storage_), i); }
  unsigned blocktab_len() const { return L::blocktab_len(*shape_); }
  unsigned blocktab_blocksize() const { return L::blocktab_blocksize(*shape_); }
  unsigned blocktab_blocksize_bytes() const { return L::blocktab_blocksize_bytes(*shape_); }
  auto blocktable_accessor() const { return L::blocktable_accessor(*shape_, storage_); }
  auto tile_strides() const { return L::tile_strides(*shape_); }
  LayoutTensor& layout_base() { return *this; }
  LayoutTensor const& layout_base() const { return *this; }

  // Graphs arrive prepared: shapes never change here.
  [[noreturn]] void change_shape(std::array<unsigned, N> const&, trisk::Allocator&) { refuse_change(); }
  [[noreturn]] void change_pad(std::array<unsigned, N> const&, trisk::Allocator&) { refuse_change(); }
  [[noreturn]] void change_shape_pad(std::array<unsigned, N> const&, std::array<unsigned, N> const&,
                                     trisk::Allocator&) {
    refuse_change();
  }
  [[noreturn]] void change_shape_arr(unsigned const*, trisk::Allocator&) { refuse_change(); }
  [[noreturn]] void change_shapepad_impl(trisk::Allocator&, unsigned const*, unsigned const*) { refuse_change(); }

  static char const* code_to_type_name()
    requires requires { L::type_name; }
  {
    return L::type_name;
  }
  // The shape of a new tensor of this layout, copied into the graph's crate.
  static shape_type const* init_shape_p(Graph& g, OutputDef const& def) {
    return shape_type::canonical_shape(g, L::odef_shape(def));
  }

 protected:
  Interface const* interface_;
  shape_type const* shape_;
  storage_type storage_;

 private:
  friend struct trisk::layout_offsets;
  [[noreturn]] static void refuse_change() { throw std::runtime_error("change_pad or shape w/o prepare"); }
};

namespace trisk {

// Where kernels find a layout tensor's members.
struct layout_offsets {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  template <class T>
  static constexpr unsigned interface = __builtin_offsetof(T, interface_);
  template <class T>
  static constexpr unsigned shape = __builtin_offsetof(T, shape_);
  template <class T>
  static constexpr unsigned storage = __builtin_offsetof(T, storage_);
#pragma GCC diagnostic pop
};

// A layout tensor is four words: virtual table, interface, shape, storage.
template <class T>
constexpr bool has_layout_object_shape = sizeof(T) == 16 && layout_offsets::interface<T> == 4 &&
                                         layout_offsets::shape<T> == 8 && layout_offsets::storage<T> == 12;

}  // namespace trisk
