#pragma once
// ConcreteTensor<Tdefs::T>: the tensors that carry element data. A tensor type
// T (tensor_types.h) fixes the layout (the base LayoutTensor<Ldefs::L>), the
// value interface (plain, or scale-offset) and the memory class (VTCM for the
// *_TCM types, DDR otherwise). The class adds no data: it answers the virtual
// operations whose answer depends on the type, and everything that depends
// only on the type is a constant of the instantiation.
#include <bit>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "engine/serial/uptr_dwd.h"
#include "engine/tensor/interface.h"
#include "engine/tensor/layout_tensor.h"
#include "engine/tensor/tensor_type_tag.h"

namespace trisk {

// The kind nibble (bits 28-31) of tensor-info and format-code words.
enum : uint32_t {
  kTensorKindConcrete = 0x10000000u,
  kTensorKindShape = 0x20000000u,
  kTensorKindScalar = 0x30000000u,
};

// The tensor-info word of a concrete type: 0x10 + DType code, the rank, the
// VTCM bit, the kind. The layout does not show.
constexpr uint32_t concrete_tensor_info(DType dt, unsigned rank, MemoryClass mc) {
  return kTensorKindConcrete | (mc == MemoryClass::TCM ? 0x10000u : 0u) | (rank << 8) |
         (0x10u + static_cast<uint32_t>(dt));
}

// The format-code word: DType code, log2 of the element size, the rank, the
// VTCM bit, the scale-offset bit, the layout class, the kind.
constexpr uint32_t concrete_format_code(DType dt, unsigned element_bytes, unsigned rank, MemoryClass mc,
                                        bool scale_offset, unsigned layout_class) {
  return kTensorKindConcrete | (layout_class << 18) | (scale_offset ? 0x20000u : 0u) |
         (mc == MemoryClass::TCM ? 0x10000u : 0u) | (rank << 8) |
         (static_cast<uint32_t>(std::countr_zero(element_bytes)) << 6) | static_cast<uint32_t>(dt);
}

// The seed of a content hash: the interface's hash (0 for plain types) XOR
// the DType code times 0x107300.
constexpr uint32_t content_hash_seed(DType dt, uint32_t interface_hash) {
  return interface_hash ^ (static_cast<uint32_t>(dt) * 0x107300u);
}

// An object whose address stands for layout L in a cursor's storage-bytes memo.
template <class L>
inline constexpr char layout_memo_key = 0;

template <class I>
inline constexpr bool is_scale_offset_interface = std::is_base_of_v<QuantParms, I>;

constexpr bool is_floating_dtype(DType dt) {
  return dt == DType::Float32 || dt == DType::Float16 || dt == DType::BFloat16;
}

// What a Tdefs type is made of; tensor_types.h adds its tag and type-name text.
template <class L, class I, MemoryClass M>
struct tensor_def {
  using layout = L;
  using interface_type = I;
  static constexpr MemoryClass memclass = M;
};

}  // namespace trisk

// What the concrete types of one layout and one value interface share, the
// memory class apart: the typed accessors and the slots that do not depend on
// it. Op code that only reads elements and quantization takes this base, so
// the DDR and VTCM types of a layout share one compiled body (an upcast).
// Names that depend on the type itself (its tag, memory class, type name) are
// not here.
template <class L, class I>
class ValueTensor : public LayoutTensor<L> {
 public:
  using layout = L;
  using Base = LayoutTensor<layout>;
  using interface_type = I;
  using element_type = typename interface_type::element_type;  // S, the stored element
  using storage_type = typename Base::storage_type;
  static constexpr unsigned N = layout::rank;
  static constexpr DType dtype = interface_type::dtype;
  static constexpr bool is_quantized = trisk::is_scale_offset_interface<interface_type>;
  static constexpr bool is_float = trisk::is_floating_dtype(dtype);
  static constexpr unsigned element_size = sizeof(element_type);

  static_assert(layout::element_bytes == sizeof(element_type), "the layout stores elements of another size");

  using Base::Base;

  trisk::InterfaceRef interface() const final {
    if constexpr (is_quantized) {
      return {&row(), this->interface_};
    } else {
      return {&row(), &row()};
    }
  }
  DTypeScaleOff get_dtype_intfc() const final {
    if constexpr (is_quantized) {
      interface_type const* i = interface_typed();
      return {dtype, i->scale, i->offset};
    } else {
      return {dtype, 1.0f, 0};
    }
  }

  // Typed accessors.
  interface_type const* interface_typed() const { return static_cast<interface_type const*>(this->interface_); }
  float interface_scale() const {
    if constexpr (is_quantized) {
      return interface_typed()->scale;
    } else {
      return 1.0f;
    }
  }
  float interface_scale_recip() const {
    if constexpr (is_quantized) {
      return interface_typed()->scale_recip;
    } else {
      return 1.0f;
    }
  }
  int32_t interface_offset() const {
    if constexpr (is_quantized) {
      return interface_typed()->offset;
    } else {
      return 0;
    }
  }
  element_type* element_ptr(unsigned r, long const* idx) {
    return static_cast<element_type*>(this->element_addr0(r, idx));
  }
  element_type const* element_ptr(unsigned r, long const* idx) const {
    return static_cast<element_type const*>(this->element_addr0(r, idx));
  }
  // The layout's name is not the tensor's: only the concrete type answers.
  static char const* code_to_type_name() = delete;

 protected:
  static trisk::InterfaceMethods const& row() { return trisk::ifc_method_table[static_cast<unsigned>(dtype)]; }
};

template <class T>
class ConcreteTensor final : public ValueTensor<typename T::layout, typename T::interface_type> {
 public:
  using tdef = T;
  using layout = typename T::layout;
  using ValueBase = ValueTensor<layout, typename T::interface_type>;
  using Base = LayoutTensor<layout>;
  using interface_type = typename T::interface_type;
  using element_type = typename interface_type::element_type;  // S, the stored element
  using storage_type = typename Base::storage_type;
  static constexpr unsigned N = layout::rank;
  static constexpr DType dtype = interface_type::dtype;
  static constexpr MemoryClass memclass = T::memclass;
  static constexpr bool is_quantized = trisk::is_scale_offset_interface<interface_type>;
  static constexpr bool is_float = trisk::is_floating_dtype(dtype);
  static constexpr unsigned element_size = sizeof(element_type);
  static constexpr uint32_t tensor_info = trisk::concrete_tensor_info(dtype, N, memclass);
  static constexpr uint32_t format_code =
      trisk::concrete_format_code(dtype, element_size, N, memclass, is_quantized, layout::format_class);

  // From an output definition: the type's interface (a new crate record for a
  // scale-offset type), a shape copied into the graph's crate, the layout's
  // initial storage. The op is not read.
  ConcreteTensor(Op const* op, OutputDef const& def, Graph& g) : ValueBase(op, def, g, &maker::from_odef) {}
  // As above, over the given element data.
  ConcreteTensor(Op const* op, OutputDef const& def, Graph& g, element_type* data)
    requires std::is_same_v<storage_type, void*>
      : ValueBase(op, def, g, &maker::from_odef) {
    this->storage_ = data;
  }
  // Block-table types take no initial data: the pointer is not used.
  ConcreteTensor(Op const* op, OutputDef const& def, Graph& g, element_type*)
    requires std::is_same_v<storage_type, void**>
      : ValueBase(op, def, g, &maker::from_odef) {}
  // From the stream: interface, shape, storage.
  explicit ConcreteTensor(trisk::Deserz& d) : ValueBase(d, stream_interface_reader()) {}
  // A copy sharing the source's shape; with a definition, a scale-offset type
  // gets a new interface of the definition's quantization in the crate of the
  // allocator's graph. The clone mode is not used.
  ConcreteTensor(ConcreteTensor const& src, trisk::Allocator* a, Tensor::clone_mode mode, OutputDef const* def)
      : ValueBase(src, a, clone_interface(src, a, def), mode) {}

  ZP_TENSOR_HEAP_ALLOCATION

  using ValueBase::interface;
  using ValueBase::interface_typed;

  // Slots that depend on the type.
  const char* true_name() const override { return T::code; }
  unsigned long find_content_hash() const override {
    uint32_t h = 0;
    if constexpr (is_quantized) h = interface_typed()->row_hash();
    return this->find_content_hash_layout(trisk::content_hash_seed(dtype, h), is_float);
  }
  void* element_addr(unsigned r, long const* idx, trisk::InterfaceRef* ref) const override {
    if (ref != nullptr) *ref = interface();
    return this->element_addr0(r, idx);
  }
  uint32_t get_tensor_info() const override { return tensor_info; }
  uint32_t get_tensor_format_code() const override { return format_code; }
  void enum_memory_blocks(trisk::MemBlockEnumerator& e) const override {
    this->enum_memory_blocks_layout(e, memclass);
  }
  void allocate_func(trisk::Allocator& a, unsigned flags) override { this->allocate_layout(a, flags, memclass); }
  // The caller guarantees that rhs is of this type. Interfaces are compared by
  // value (offset, then step size; a NaN step gives +1), then the layout decides.
  int compare_sametype(Tensor const* rhs) const override {
    if (rhs == nullptr) throw std::runtime_error("compare_sametype called with null rhs");
    auto const* r = static_cast<ConcreteTensor const*>(rhs);
    if constexpr (is_quantized) {
      if (int c = interface_typed()->compare(*r->interface_typed()); c != 0) return c;
    }
    return this->compare_sametype_layout(r);
  }
  // With a destination: a copy (with def's quantization for a scale-offset
  // type) replaces its content. With a block-info record: this tensor's blocks
  // and the clone's (or this tensor's) shape and interface members; the
  // result is the clone's block table (a flat tensor's: its storage member).
  // Without a record: null.
  void* clone_util(trisk::Allocator* a, std::unique_ptr<Tensor>* out, Tensor::tensor_blockinfo* info,
                   OutputDef const* def) const override {
    ConcreteTensor const* refs = this;
    void* result = nullptr;
    if (out != nullptr) {
      auto* c = new ConcreteTensor(*this, a, Tensor::clone_plain, is_quantized ? def : nullptr);
      out->reset(c);
      refs = c;
      result = c->blocktab_ptr();
    }
    if (info == nullptr) return clone_answers_storage_word ? result : nullptr;
    this->fill_blockinfo_layout(*info, *refs, memclass);
    return result;
  }

  static char const* code_to_type_name() { return T::type_name; }

  // The registered reader of the type's tag: the tensor in the cursor's crate
  // segment or crate, owned by the crate.
  static trisk::uptr_DWD<Tensor> deserialize(trisk::Deserz& d) { return read_inline(d); }
  // Its body, for a reader that knows the record is of this class (the
  // output of an op whose parameter is this class): no indirect call.
  [[gnu::always_inline]] static trisk::uptr_DWD<Tensor> read_inline(trisk::Deserz& d) {
    if constexpr (kReadsRemembered) {
      if (ConcreteTensor* t = read_remembered(d)) return trisk::crate_owned<Tensor>(t);
    }
    void* obj = d.emplace_explicit(&construct, nullptr, kSizeAlignCode);
    return trisk::crate_owned<Tensor>(static_cast<ConcreteTensor*>(obj));
  }
  // Whether read_inline is worth a copy in such a reader: the records that
  // are built in one step.
  static constexpr bool reads_inline = [] {
    if constexpr (!std::is_same_v<storage_type, void*> || !requires { layout::storage_bytes_wide; }) {
      return false;
    } else if constexpr (requires { layout::stream_interface_float16; }) {
      return !layout::stream_interface_float16;
    } else {
      return true;
    }
  }();

 private:
  explicit ConcreteTensor(typename Base::parts const& p) : ValueBase(p) {}

  // Direct storage and the type's own interface reader: the records that
  // read_remembered takes.
  static constexpr bool kReadsRemembered = reads_inline;

  // Most records of a large graph name an interface and a shape that the
  // whole-graph reader resolved just before (its shared-object memo holds
  // them). Such a record of the class-index form, whole in the window, with
  // room in the crate's current chunk (raw mode) is built here in one step:
  // no shared-object lookups, no call per part. Null, nothing read, for any
  // other record: the general reader then reads it and gives the same
  // tensor, or the same refusal. The storage checks are the general
  // reader's (the 4 GiB bound, then map_reference's pool check).
  [[gnu::always_inline]] static ConcreteTensor* read_remembered(trisk::Deserz& d)
    requires kReadsRemembered
  {
    if (d.class_index_flag == 0 || d.dcrate.next != nullptr || d.dcrate.crate == nullptr) return nullptr;
    trisk::Crate& crate = *d.dcrate.crate;
    trisk::Crate::chunkhdr* chunk = crate.current_chunk();
    constexpr uint32_t kBytes = trisk::size_align_code_size(kSizeAlignCode);
    if (!crate.raw_mode() || chunk == nullptr || chunk->free_bytes() < kBytes) return nullptr;
    // [interface], shape, then the block word and, in its long form, the offset.
    constexpr unsigned kHead = is_quantized ? 12u : 8u;
    char const* p = d.cursor();
    const size_t avail = static_cast<size_t>(d.window_end() - p);
    if (avail < kHead) return nullptr;
    uint32_t w[3];
    std::memcpy(w, p, kHead);
    Interface const* ifc;
    if constexpr (is_quantized) {
      ifc = static_cast<Interface const*>(d.remembered_shared_object(w[0]));
      if (ifc == nullptr) return nullptr;
    } else {
      ifc = interface_type::shared();
    }
    constexpr unsigned k = is_quantized ? 1u : 0u;
    auto const* shape = static_cast<typename Base::shape_type const*>(d.remembered_shared_object(w[k]));
    if (shape == nullptr) return nullptr;
    // Consecutive records name one shape: its bytes are computed once.
    void const* const key = &trisk::layout_memo_key<layout>;
    uint32_t bytes;
    if (d.storage_memo.shape == shape && d.storage_memo.layout_key == key) {
      bytes = d.storage_memo.bytes;
    } else {
      const uint64_t wide = layout::storage_bytes_wide(*shape);
      if (wide > 0xFFFFFFFFu) return nullptr;
      bytes = static_cast<uint32_t>(wide);
      d.storage_memo = {shape, key, bytes};
    }
    const uint32_t b = w[k + 1];
    unsigned pool, offset, len = kHead;
    if (b >= 0x40000000u) {
      if (avail < kHead + 4) return nullptr;
      std::memcpy(&offset, p + kHead, 4);
      pool = b & 0x0FFFFFFFu;
      len += 4;
    } else {
      pool = b >> 16;
      offset = (b & 0xFFFFu) * 64u;
    }
    if (pool != 0 && d.allocator == nullptr) return nullptr;
    d.take_peeked(len);
    void* storage = trisk::map_reference(d, pool, offset, bytes);
    char* at = chunk->data() + chunk->used;
    chunk->used += (kBytes + 3u) & ~3u;
    return new (at) ConcreteTensor(typename Base::parts{ifc, shape, storage});
  }

  using maker = trisk::make_interface<interface_type>;
  static constexpr trisk::size_align_code_t kSizeAlignCode = 0x42;  // four words

  // Layouts that read no interface from the stream keep the plain Float16
  // record in the interface word (the slots still answer the type's own row).
  static constexpr typename Base::interface_reader stream_interface_reader() {
    if constexpr (requires { layout::stream_interface_float16; }) {
      if constexpr (layout::stream_interface_float16) {
        return &trisk::make_interface<PlainInterface<Float16>>::deserialize;
      }
    }
    return &maker::deserialize;
  }
  static constexpr bool clone_answers_storage_word = [] {
    if constexpr (requires { layout::clone_answers_storage_word; }) {
      return layout::clone_answers_storage_word;
    } else {
      return false;
    }
  }();

  using ValueBase::row;
  static void* construct(void* at, trisk::Deserz& d) { return new (at) ConcreteTensor(d); }
  static Interface const* clone_interface(ConcreteTensor const& src, trisk::Allocator* a, OutputDef const* def) {
    if (def == nullptr) return src.interface_;
    if constexpr (is_quantized) {
      if (a == nullptr || a->graph() == nullptr) {
        throw std::runtime_error("clone with an output definition needs the allocator's graph");
      }
      return maker::from_odef(*a->graph(), *def);
    } else {
      return &row();
    }
  }
};
