#pragma once
// Stand-ins for the layers above the tensor model: a graph that owns a crate
// and options, a runtime allocator with pools, and test concrete tensors that
// answer the slots a concrete type answers by the layout's operations.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/os/graph_options.h"
#include "engine/serial/deserializer.h"
#include "engine/tensor/flat_layouts.h"
#include "engine/tensor/interface.h"
#include "engine/tensor/tensor.h"
#include "tests/support/error_text.h"

class Graph {
 public:
  trisk::Crate crate;
  GraphOptions options;
  unsigned long id = 3;
  ~Graph() { crate.clear(this); }
};

namespace tensor_test {

// Pools of a runtime allocator: pool k (from 1) is pools[k - 1]. Block
// references map as the graph's allocator maps them.
struct Pool {
  uintptr_t base = 0;
  uint32_t size = 0;
  uint32_t kind = 0;
};

struct AllocRequest {
  void** table;
  unsigned n, size, align;
  MemoryClass mc;
  unsigned flags;
  DType dt;
};

class TestAllocator : public trisk::Allocator, public trisk::BlockReferenceMap {
 public:
  explicit TestAllocator(Graph* g = nullptr) : trisk::Allocator(g) {}
  std::vector<Pool> pools;
  std::vector<AllocRequest> requests;

  void* map_block_reference(unsigned pool, unsigned offset) override;
  char const* deserialize_blocks(trisk::Deserz& d, void const** table, unsigned n, unsigned block_bytes) override;
  void allocate_n(void** table, unsigned n, unsigned size, unsigned align, MemoryClass mc, unsigned flags,
                  DType dt) override {
    requests.push_back({table, n, size, align, mc, flags, dt});
  }
};

struct EnumeratedBlocks : trisk::MemBlockEnumerator {
  struct Call {
    Tensor const* t;
    MemoryClass mc;
    void** table;
    unsigned n, size;
  };
  std::vector<Call> calls;
  void supply_blocks(Tensor const* t, MemoryClass mc, void** table, unsigned n, unsigned size) override {
    calls.push_back({t, mc, table, n, size});
  }
};

// A concrete tensor on layout L with interface kind I, standing in for the
// concrete types: the slots they answer, through the layout's operations.
template <class L, class I>
class TestTensor final : public LayoutTensor<L> {
 public:
  using Base = LayoutTensor<L>;
  static constexpr MemoryClass kMem = MemoryClass::DDR;

  TestTensor(OutputDef const& def, Graph& g) : Base(nullptr, def, g, &trisk::make_interface<I>::from_odef) {}
  explicit TestTensor(trisk::Deserz& d) : Base(d, &trisk::make_interface<I>::deserialize) {}
  TestTensor(TestTensor const& src, trisk::Allocator* a, Interface const* ifc)
      : Base(src, a, ifc, Tensor::clone_plain) {}

  ZP_TENSOR_HEAP_ALLOCATION

  // Points the tensor at another shape record, as a stream would have.
  void use_shape(Shape<L::rank> const* s) { this->shape_ = s; }

  trisk::InterfaceRef interface() const override { return this->interface_ptr()->get_refobj(); }
  const char* true_name() const override { return "test"; }
  void* element_addr(unsigned r, long const* idx, trisk::InterfaceRef* ref) const override {
    if (ref != nullptr) *ref = interface();
    return this->element_addr0(r, idx);
  }
  DTypeScaleOff get_dtype_intfc() const override {
    QuantParms const* q = interface().get_qparms();
    return {I::dtype, q->scale, q->offset};
  }
  void enum_memory_blocks(trisk::MemBlockEnumerator& e) const override {
    this->enum_memory_blocks_layout(e, kMem);
  }
  void allocate_func(trisk::Allocator& a, unsigned flags) override { this->allocate_layout(a, flags, kMem); }
  int compare_sametype(Tensor const* rhs) const override {
    if (rhs == nullptr) throw std::runtime_error("compare_sametype called with null rhs");
    return this->compare_sametype_layout(static_cast<TestTensor const*>(rhs));
  }
  void* clone_util(trisk::Allocator* a, std::unique_ptr<Tensor>* out, Tensor::tensor_blockinfo* info,
                   OutputDef const*) const override {
    TestTensor const* refs = this;
    void* result = nullptr;
    if (out != nullptr) {
      auto* c = new TestTensor(*this, a, this->interface_ptr());
      out->reset(c);
      refs = c;
      result = c->data_ptr();
    }
    if (info == nullptr) return nullptr;
    this->fill_blockinfo_layout(*info, *refs, kMem);
    return result;
  }

  static trisk::uptr_DWD<Tensor> read(trisk::Deserz& d) {
    void* obj = d.emplace_explicit(&construct, nullptr, trisk::make_size_align_code(sizeof(TestTensor), 4));
    return trisk::crate_owned<Tensor>(static_cast<TestTensor*>(obj));
  }

 private:
  static void* construct(void* at, trisk::Deserz& d) { return new (at) TestTensor(d); }
};

// A test tensor of layout L with the scale/offset interface of its element width.
template <unsigned S>
struct quant_of;
template <>
struct quant_of<1> {
  using type = ScaleOffsetInterface<unsigned char>;
};
template <>
struct quant_of<2> {
  using type = ScaleOffsetInterface<unsigned short>;
};
template <>
struct quant_of<4> {
  using type = ScaleOffsetInterface<int>;
};
template <class L>
using QuantTensor = TestTensor<L, typename quant_of<L::element_bytes>::type>;

// A reader over a copy of a writer's bytes, with the graph and allocator attached.
struct Reader {
  Reader(std::vector<uint8_t> const& bytes, Graph* g, TestAllocator* a = nullptr, bool linked = false);
  std::vector<uint8_t> copy;
  trisk::Deserializer d;
};


// An output definition of any rank: the given sizes, step 1, offset 0.
inline OutputDef def_of_rank(std::vector<uint32_t> const& sizes, DType dt) {
  OutputDef d{};
  d.rank = static_cast<uint32_t>(sizes.size());
  d.dtype = dt;
  for (size_t i = 0; i < sizes.size(); ++i) d.max_sizes[i] = sizes[i];
  d.stepsize = 1.0f;
  return d;
}

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
inline float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

}  // namespace tensor_test
