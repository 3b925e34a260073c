#include <gtest/gtest.h>

#include <random>

#include "engine/tensor/flat_layouts.h"
#include "tests/engine/tensor/tensor_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/tensor_writer.h"

namespace flat_layout_test {
namespace {

using tensor_test::bits;
using tensor_test::EnumeratedBlocks;
using zp_test::runtime_error_text;
using tensor_test::Reader;
using tensor_test::TestAllocator;
using tensor_test::TestTensor;
using zp_test::GraphWriter;

using U8 = ScaleOffsetInterface<unsigned char>;
using I16 = ScaleOffsetInterface<short>;
using F32 = PlainInterface<float>;

OutputDef def_of(std::vector<uint32_t> const& sizes, DType dt = DType::Float32, int32_t offset = 0,
                 float step = 1.0f) {
  OutputDef d{};
  d.rank = static_cast<uint32_t>(sizes.size());
  d.dtype = dt;
  for (size_t i = 0; i < sizes.size(); ++i) d.max_sizes[i] = sizes[i];
  d.zero_offset = offset;
  d.stepsize = step;
  return d;
}

// A tensor of layout L over caller storage, with the given dims and max dims.
template <class L, class I = F32>
struct Made {
  Made(Graph& g, std::vector<uint32_t> const& dims, std::vector<uint32_t> const& max = {})
      : t(def_of(dims), g) {
    Shape<L::rank> s = *t.shape_ptr();
    for (unsigned i = 0; i < L::rank; ++i) s.max_dims[i] = max.empty() ? dims[i] : max[i];
    t.use_shape(Shape<L::rank>::crated_shape(g, s));
    storage.assign(t.total_storage_bytes() + 8, 0);
    t.set_raw_data_despite_danger(storage.data());
  }
  TestTensor<L, I> t;
  std::vector<uint8_t> storage;
};

TEST(FlatLayouts, AddressingWorkedCases) {
  Graph g;
  Made<Ldefs::Flat_32> a(g, {2, 3, 4, 5});
  long idx[4] = {1, 2, 3, 4};
  EXPECT_EQ(a.t.element_addr(4, idx, nullptr), a.storage.data() + 4 * 119);
  EXPECT_EQ(a.t.get_chunk_offset0(4, idx), 119u);
  Made<Ldefs::Flat_8> b(g, {2, 3, 5, 7});
  long i1[4] = {1, 0, 0, 0}, i2[4] = {0, 0, 0, 1};
  EXPECT_EQ(b.t.get_chunk_offset0(4, i1), 105u);
  EXPECT_EQ(b.t.get_chunk_offset0(4, i2), 1u);
  // d0 is never used and nothing is checked: indices past the dims and negative ones are used as they are.
  long past[4] = {3, 0, 0, -1};
  EXPECT_EQ(b.t.get_chunk_offset0(4, past), 3u * 105u - 1u);
}

// Every index in row-major order, the plain way: a counter.
template <class L>
void check_dense_addressing(std::mt19937& rng, Graph& g) {
  constexpr unsigned N = L::rank;
  std::uniform_int_distribution<uint32_t> dim(0, 5), extra(0, 3);
  for (int iter = 0; iter < 30; ++iter) {
    std::vector<uint32_t> dims(N), max(N);
    for (unsigned i = 0; i < N; ++i) {
      dims[i] = dim(rng);
      max[i] = dims[i] + extra(rng);
    }
    Made<L> m(g, dims, max);
    uint64_t prod_max = 1;
    for (uint32_t x : max) prod_max *= x;
    ASSERT_EQ(m.t.total_storage_elements(), prod_max);
    ASSERT_EQ(m.t.total_storage_bytes(), prod_max * L::element_bytes);
    ASSERT_EQ(m.t.blocktab_blocksize(), prod_max);
    ASSERT_EQ(m.t.blocktab_blocksize_bytes(), prod_max * L::element_bytes);
    ASSERT_EQ(m.t.blocktab_len(), 1u);
    uint64_t count = 1;
    for (uint32_t x : dims) count *= x;
    std::vector<long> idx(N, 0);
    for (uint64_t k = 0; k < count; ++k) {
      ASSERT_EQ(m.t.element_addr(N, idx.data(), nullptr), m.storage.data() + k * L::element_bytes);
      for (unsigned i = N; i-- > 0;) {
        if (++idx[i] < static_cast<long>(dims[i])) break;
        idx[i] = 0;
      }
    }
  }
}

TEST(FlatLayouts, AddressingAndSizesOverRandomShapes) {
  std::mt19937 rng(99);
  Graph g;
  check_dense_addressing<Ldefs::Flat_8>(rng, g);
  check_dense_addressing<Ldefs::Flat_16>(rng, g);
  check_dense_addressing<Ldefs::Flat_32>(rng, g);
  check_dense_addressing<Ldefs::Flat_64>(rng, g);
  check_dense_addressing<Ldefs::Flat5D_8>(rng, g);
  check_dense_addressing<Ldefs::Flat5D_16>(rng, g);
  check_dense_addressing<Ldefs::Flat5D_32>(rng, g);
  check_dense_addressing<Ldefs::Flat6D_32>(rng, g);
}

template <class L>
void check_constants(unsigned tile_bits, char const* name) {
  Graph g;
  Made<L> m(g, std::vector<uint32_t>(L::rank, 2));
  EXPECT_EQ(m.t.tile_support_bits(), tile_bits) << name;
  EXPECT_STREQ(LayoutTensor<L>::code_to_type_name(), name);
  EXPECT_EQ(m.t.rank(), L::rank);
}

TEST(FlatLayouts, TileBitsAndTypeNames) {
  check_constants<Ldefs::Flat_8>(0x11, "CODE_TO_TENSORTYPE:yfB LayoutTensor<Ldefs::Flat_8>");
  check_constants<Ldefs::Flat_16>(0x12, "CODE_TO_TENSORTYPE:yfH LayoutTensor<Ldefs::Flat_16>");
  check_constants<Ldefs::Flat_32>(0x14, "CODE_TO_TENSORTYPE:yfI LayoutTensor<Ldefs::Flat_32>");
  check_constants<Ldefs::Flat_64>(0, "CODE_TO_TENSORTYPE:yfL LayoutTensor<Ldefs::Flat_64>");
  check_constants<Ldefs::Flat5D_8>(0, "CODE_TO_TENSORTYPE:yf5B LayoutTensor<Ldefs::Flat5D_8>");
  check_constants<Ldefs::Flat5D_16>(0, "CODE_TO_TENSORTYPE:yf5H LayoutTensor<Ldefs::Flat5D_16>");
  check_constants<Ldefs::Flat5D_32>(0, "CODE_TO_TENSORTYPE:yf5I LayoutTensor<Ldefs::Flat5D_32>");
  check_constants<Ldefs::Flat6D_32>(0, "CODE_TO_TENSORTYPE:yf6I LayoutTensor<Ldefs::Flat6D_32>");
}

TEST(FlatLayouts, ObjectIsInterfaceShapeAndStorageAfterTheTablePointer) {
  Graph g;
  Made<Ldefs::Flat_16, I16> m(g, {1, 2, 3, 4});
  uint32_t words[4];
  std::memcpy(words, &m.t, 16);
  EXPECT_EQ(words[1], reinterpret_cast<uintptr_t>(m.t.interface_ptr()));
  EXPECT_EQ(words[2], reinterpret_cast<uintptr_t>(m.t.shape_ptr()));
  EXPECT_EQ(words[3], reinterpret_cast<uintptr_t>(m.storage.data()));
  EXPECT_EQ(static_cast<void*>(m.t.data_ptr()), reinterpret_cast<char*>(&m.t) + 12);
  static_assert(sizeof(TestTensor<Ldefs::Flat6D_32, F32>) == 16);
}

TEST(FlatLayouts, MadeFromAnOutputDefinition) {
  Graph g;
  OutputDef d = def_of({2, 3, 4, 5}, DType::QUInt8, 7, 0.5f);
  unsigned before = g.crate.record_count();
  TestTensor<Ldefs::Flat_8, U8> a(d, g), b(d, g);
  EXPECT_EQ(g.crate.record_count(), before + 4);  // an interface and a shape each
  EXPECT_EQ(a.raw_data(), nullptr);
  EXPECT_NE(a.interface_ptr(), b.interface_ptr());
  EXPECT_NE(a.shape_ptr(), b.shape_ptr());
  auto const* ia = static_cast<U8 const*>(a.interface_ptr());
  EXPECT_EQ(ia->compare(*static_cast<U8 const*>(b.interface_ptr())), 0);
  EXPECT_EQ(a.interface_offset(), 7);
  EXPECT_EQ(a.interface_scale(), 0.5f);
  EXPECT_EQ(a.interface_scale_recip(), 2.0f);
  Shape<4> const& s = *a.shape_ptr();
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(s.dims[i], d.max_sizes[i]);
    EXPECT_EQ(s.max_dims[i], d.max_sizes[i]);
    EXPECT_EQ(s.pad[i], 0);
  }
  EXPECT_EQ(s.flags, 0);
  EXPECT_EQ(a.dim(3), 5u);
  auto dims = a.get_dims();
  EXPECT_EQ(dims.first, s.dims);
  EXPECT_EQ(dims.second, 4u);
  EXPECT_EQ(a.dims(), s.dims);

  TestTensor<Ldefs::Flat5D_32, F32> p(def_of({1, 2, 3, 4, 5}), g);
  EXPECT_EQ(p.interface_ptr(), &trisk::ifc_method_table[4]);
  EXPECT_EQ(p.interface_scale(), 1.0f);
  EXPECT_EQ(p.interface_offset(), 0);
  EXPECT_EQ(p.total_storage_elements(), 120u);
  OutputDef back = p.gen_output_def();
  EXPECT_EQ(back.rank, 5u);
  EXPECT_EQ(back.dtype, DType::Float32);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(back.max_sizes[i], i < 5 ? i + 1 : 0u);
  OutputDef qa = a.gen_output_def();
  EXPECT_EQ(qa.zero_offset, 7);
  EXPECT_EQ(qa.stepsize, 0.5f);
}

TEST(FlatLayouts, ReadFromTheStreamSharingShapeAndInterface) {
  alignas(64) static char pool[4096];
  TestAllocator alloc;
  alloc.pools.push_back({reinterpret_cast<uintptr_t>(pool), sizeof pool, 0});
  Graph g;
  GraphWriter w;
  // [interface][shape][block reference], twice with references to the first objects.
  uint32_t ifc = zp_test::write_interface(w, 3, 0.5f);
  uint32_t shp = zp_test::write_shape(w, {{1}, {2}, {3, 4}, {5}});
  zp_test::block_ref_linked(w, {1, 128});
  w.object_ref(ifc).object_ref(shp);
  zp_test::block_ref_linked(w, {1, 512});
  // A plain type: [shape][block reference].
  zp_test::write_shape(w, {{6}, {7}, {8}, {9}, {10}, {11}});
  zp_test::block_ref_linked(w, {1, 1024}, zp_test::RefForm::two_words);
  Reader r(w.bytes(), &g, &alloc, true);
  TestTensor<Ldefs::Flat_16, I16> a(r.d), b(r.d);
  TestTensor<Ldefs::Flat6D_32, F32> c(r.d);
  EXPECT_EQ(r.d.bytes_left(), 0u);
  EXPECT_EQ(a.interface_ptr(), b.interface_ptr());
  EXPECT_EQ(a.shape_ptr(), b.shape_ptr());
  EXPECT_EQ(a.raw_data(), pool + 128);
  EXPECT_EQ(b.raw_data(), pool + 512);
  EXPECT_EQ(c.raw_data(), pool + 1024);
  EXPECT_EQ(a.interface_offset(), 3);
  EXPECT_EQ(a.interface().methods, &trisk::ifc_method_table[3]);
  EXPECT_EQ(a.total_storage_elements(), 1u * 2 * 4 * 5);
  EXPECT_EQ(c.interface_ptr(), &trisk::ifc_method_table[4]);
  EXPECT_EQ(c.dim(5), 11u);
  EXPECT_EQ(c.total_storage_bytes(), 4u * 6 * 7 * 8 * 9 * 10 * 11);

  // Through the tensor class registry of the stream.
  GraphWriter w2;
  w2.class_index_body(zp_test::ClassKind::tensor, {"test_fH"});
  size_t body = w2.word_count();
  w2.tensor_record("test_fH");
  zp_test::write_interface(w2, -1, 2.0f);
  zp_test::write_shape(w2, {{1}, {1}, {1}, {4}});
  zp_test::block_ref_linked(w2, {});
  Reader r2(w2.bytes(), &g, &alloc, false);
  r2.d.auxdata_class_index(static_cast<uint32_t>(body), true);
  trisk::uptr_DWD<Tensor> t = trisk::deserialize_tensor(r2.d);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t.get_deleter().delete_disabled());
  EXPECT_EQ(t->dim(3), 4u);
  EXPECT_EQ(t->raw_data(), nullptr);
  EXPECT_EQ(t->get_dtype_intfc().offset, -1);
  EXPECT_EQ(r2.d.bytes_left(), 0u);
}

// Storage sizes are 32-bit: a stream shape whose bytes do not fit is refused
// instead of wrapping to a small size that the storage block would pass.
TEST(FlatLayouts, AStreamTensorOfMoreThan4GiBIsRefused) {
  alignas(64) static char pool[4096];
  TestAllocator alloc;
  alloc.pools.push_back({reinterpret_cast<uintptr_t>(pool), sizeof pool, 0});
  Graph g;
  struct Case {
    std::vector<zp_test::ShapeDim> dims;
    bool refused;
  };
  const Case cases[] = {
      {{{1}, {1}, {1}, {2048}}, false},      // 4 KiB
      {{{1}, {32768}, {65535}, {1}}, false},  // 128 KiB short of 4 GiB
      {{{1}, {32768}, {32768}, {2}}, true},   // 4 GiB exactly
      {{{1}, {65536}, {65536}, {1}}, true},   // 2^32 elements: 8 GiB, 0 when wrapped
      {{{0x10000}, {0x10000}, {0x10000}, {0x10000}}, true},
  };
  for (Case const& c : cases) {
    GraphWriter w;
    zp_test::write_interface(w, 3, 0.5f);
    zp_test::write_shape(w, c.dims);
    zp_test::block_ref_linked(w, {1, 0});
    Reader r(w.bytes(), &g, &alloc, true);
    if (c.refused) {
      EXPECT_THROW((TestTensor<Ldefs::Flat_16, I16>(r.d)), trisk::deser_error);
    } else {
      EXPECT_NO_THROW((TestTensor<Ldefs::Flat_16, I16>(r.d)));
    }
  }
}

const trisk::TensorClassRegistrar reg_test_fH(typeid(TestTensor<Ldefs::Flat_16, I16>), "test_fH",
                                              &TestTensor<Ldefs::Flat_16, I16>::read);

TEST(FlatLayouts, DimsAndShapesNeverChange) {
  Graph g;
  Made<Ldefs::Flat_32> m(g, {1, 2, 3, 4});
  unsigned nd[4] = {9, 9, 9, 9};
  EXPECT_FALSE(m.t.set_dims(nd));
  Made<Ldefs::Flat_32> other(g, {5, 5, 5, 5});
  EXPECT_FALSE(m.t.set_dims(other.t));
  EXPECT_EQ(m.t.dim(1), 2u);
  trisk::Allocator a;
  std::array<unsigned, 4> arr{1, 1, 1, 1};
  EXPECT_EQ(runtime_error_text([&] { m.t.change_shape(arr, a); }), "change_pad or shape w/o prepare");
  EXPECT_EQ(runtime_error_text([&] { m.t.change_pad(arr, a); }), "change_pad or shape w/o prepare");
  EXPECT_EQ(runtime_error_text([&] { m.t.change_shape_pad(arr, arr, a); }), "change_pad or shape w/o prepare");
  EXPECT_EQ(runtime_error_text([&] { m.t.change_shape_arr(nd, a); }), "change_pad or shape w/o prepare");
  EXPECT_EQ(runtime_error_text([&] { m.t.change_shapepad_impl(a, nd, nd); }), "change_pad or shape w/o prepare");
  EXPECT_EQ(m.t.dim(1), 2u);
}

TEST(FlatLayouts, StorageWordIsTheOneEntryBlockTable) {
  Graph g;
  Made<Ldefs::Flat_64> m(g, {1, 2, 2, 2}, {1, 2, 2, 3});
  void** table = m.t.blocktab_ptr();
  EXPECT_EQ(static_cast<void*>(table), static_cast<void*>(m.t.data_ptr()));
  EXPECT_EQ(m.t.blocktab_at(0), table);
  EXPECT_EQ(m.t.blocktab_at(5), table);
  EXPECT_EQ(static_cast<LayoutTensor<Ldefs::Flat_64> const&>(m.t).blocktab_at(7), table);
  EXPECT_EQ(*table, m.storage.data());
  int other;
  m.t.set_raw_data_despite_danger(&other);
  EXPECT_EQ(m.t.raw_data(), &other);
  EXPECT_EQ(*table, &other);
  EXPECT_EQ(&m.t.layout_base(), &m.t);
  // A zero dim: both sizes 0, one block still.
  Made<Ldefs::Flat5D_8> z(g, {1, 0, 2, 2, 2});
  EXPECT_EQ(z.t.blocktab_len(), 1u);
  EXPECT_EQ(z.t.blocktab_blocksize_bytes(), 0u);
  EXPECT_EQ(z.t.total_storage_bytes(), 0u);
}

TEST(FlatLayouts, AllocationEnumerationAndBlockInfo) {
  Graph g;
  Made<Ldefs::Flat_16, I16> m(g, {1, 2, 3, 4}, {1, 2, 4, 8});
  TestAllocator a(&g);
  m.t.allocate_layout(a, 0x30, MemoryClass::TCM);
  ASSERT_EQ(a.requests.size(), 1u);
  auto const& q = a.requests[0];
  EXPECT_EQ(q.table, m.t.blocktab_ptr());
  EXPECT_EQ(q.n, 1u);
  EXPECT_EQ(q.size, 2u * 64);
  EXPECT_EQ(q.align, 2u);
  EXPECT_EQ(q.mc, MemoryClass::TCM);
  EXPECT_EQ(q.flags, 0x30u);
  EXPECT_EQ(q.dt, DType::QInt16);
  m.t.allocate_func(a, 4);
  EXPECT_EQ(a.requests.back().mc, MemoryClass::DDR);

  EnumeratedBlocks e;
  m.t.enum_memory_blocks(e);
  ASSERT_EQ(e.calls.size(), 1u);
  EXPECT_EQ(e.calls[0].t, &m.t);
  EXPECT_EQ(e.calls[0].mc, MemoryClass::DDR);
  EXPECT_EQ(e.calls[0].table, m.t.blocktab_ptr());
  EXPECT_EQ(e.calls[0].n, 1u);
  EXPECT_EQ(e.calls[0].size, 128u);

  Tensor::tensor_blockinfo bi;
  std::memset(&bi, 0xAB, sizeof bi);
  EXPECT_EQ(m.t.clone_util(nullptr, nullptr, &bi, nullptr), nullptr);
  EXPECT_EQ(bi.blocktab, m.t.blocktab_ptr());
  EXPECT_EQ(static_cast<void const*>(bi.shape_ref), reinterpret_cast<char const*>(&m.t) + 8);
  EXPECT_EQ(static_cast<void const*>(bi.interface_ref), reinterpret_cast<char const*>(&m.t) + 4);
  EXPECT_EQ(bi.nblocks, 1u);
  EXPECT_EQ(bi.block_bytes, 128u);
  EXPECT_EQ(bi.dtype, DType::QInt16);
  EXPECT_EQ(bi.memclass, MemoryClass::DDR);
  EXPECT_EQ(bi.is_indirect, 0);
  EXPECT_EQ(bi.is_chunked, 0);
  EXPECT_EQ(bi.is_variable_block, 0);

  // A clone shares shape and storage; the description names its members but this tensor's block.
  std::unique_ptr<Tensor> clone;
  void* r = m.t.clone_util(&a, &clone, &bi, nullptr);
  ASSERT_NE(clone, nullptr);
  auto& c = static_cast<TestTensor<Ldefs::Flat_16, I16>&>(*clone);
  EXPECT_EQ(r, c.data_ptr());
  EXPECT_EQ(c.shape_ptr(), m.t.shape_ptr());
  EXPECT_EQ(c.raw_data(), m.t.raw_data());
  EXPECT_EQ(bi.blocktab, m.t.blocktab_ptr());
  EXPECT_EQ(static_cast<void const*>(bi.shape_ref), reinterpret_cast<char const*>(&c) + 8);
  EXPECT_EQ(m.t.clone_util(&a, &clone, nullptr, nullptr), nullptr);
  EXPECT_NE(clone, nullptr);
}

TEST(FlatLayouts, ContentHashIsTheSeedTimesAConstant) {
  Graph g;
  Made<Ldefs::Flat_8> a(g, {1, 2, 3, 4});
  Made<Ldefs::Flat_8> b(g, {4, 4, 4, 4});
  b.storage[0] = 9;
  EXPECT_EQ(a.t.find_content_hash_layout(0x107300, false), 0x107300ul * 0x223131ul);
  EXPECT_EQ(b.t.find_content_hash_layout(0x107300, true), 0x107300ul * 0x223131ul);
  Made<Ldefs::Flat6D_32> c(g, {1, 1, 1, 1, 1, 2});
  EXPECT_EQ(c.t.find_content_hash_layout(0xFFFFFFFF, false), 0xFFFFFFFFul * 0x223131ul);
}

// The element checksum written out: walk b, h, w, d by the dims.
template <class T>
uint64_t reference_element_checksum(T const* p, std::array<uint32_t, 4> d) {
  for (uint32_t x : d)
    if (x == 0) return 0;
  uint64_t e0 = static_cast<std::make_unsigned_t<T>>(p[0]);
  uint64_t s = 0;
  for (uint32_t b = 0; b < d[0]; ++b)
    for (uint32_t h = 0; h < d[1]; ++h)
      for (uint32_t w = 0; w < d[2]; ++w)
        for (uint32_t c = 0; c < d[3]; ++c) {
          uint64_t e = static_cast<std::make_unsigned_t<T>>(p[((b * d[1] + h) * d[2] + w) * d[3] + c]);
          uint64_t x = e ^ e0;
          uint8_t bytes[8];
          std::memcpy(bytes, &x, 8);
          s = trisk::checksum_bytes(s, bytes, sizeof(T));
        }
  return s ^ e0;
}

template <class L, class T>
void check_checksums(std::mt19937& rng, Graph& g) {
  std::uniform_int_distribution<uint32_t> dim(0, 4);
  for (int iter = 0; iter < 40; ++iter) {
    std::array<uint32_t, 4> d{dim(rng), dim(rng), dim(rng), dim(rng)};
    std::array<uint32_t, 4> mx{d[0], d[1] + 1, d[2], d[3] + 2};
    Made<L> m(g, {d[0], d[1], d[2], d[3]}, {mx[0], mx[1], mx[2], mx[3]});
    for (auto& byte : m.storage) byte = static_cast<uint8_t>(rng());
    auto const* p = reinterpret_cast<T const*>(m.storage.data());
    EXPECT_EQ(m.t.get_checksum(), reference_element_checksum(p, d));
  }
  // Every element equal to the first: the checksum is that element.
  Made<L> same(g, {1, 2, 2, 3});
  std::memset(same.storage.data(), 0xC7, same.storage.size());
  uint64_t e0 = 0;
  std::memcpy(&e0, same.storage.data(), sizeof(T));
  EXPECT_EQ(same.t.get_checksum(), e0);
  Made<L> zero(g, {1, 2, 0, 3}, {1, 2, 1, 3});
  zero.storage[0] = 1;
  EXPECT_EQ(zero.t.get_checksum(), 0u);
}

TEST(FlatLayouts, ChecksumsOfTheRank4Layouts) {
  std::mt19937 rng(3);
  Graph g;
  check_checksums<Ldefs::Flat_8, uint8_t>(rng, g);
  check_checksums<Ldefs::Flat_16, uint16_t>(rng, g);
  check_checksums<Ldefs::Flat_32, uint32_t>(rng, g);
  check_checksums<Ldefs::Flat_64, uint64_t>(rng, g);
  // One golden value: the bytes 1, 2 and 3 give state 0, then 3, then 2 and
  // finally (the step of 2, XOR 2), XOR the first element 1.
  Made<Ldefs::Flat_8> m(g, {1, 1, 1, 3});
  m.storage[0] = 1, m.storage[1] = 2, m.storage[2] = 3;
  uint8_t fed[3] = {0, 3, 2};
  EXPECT_EQ(m.t.get_checksum(), trisk::checksum_bytes(0, fed, 3) ^ 1);
}

TEST(FlatLayouts, HigherRankChecksumsAreZero) {
  Graph g;
  Made<Ldefs::Flat5D_16> a(g, {1, 2, 3, 4, 5});
  Made<Ldefs::Flat6D_32> b(g, {2, 1, 1, 1, 1, 3});
  for (auto& byte : a.storage) byte = 0x5A;
  b.storage[5] = 1;
  EXPECT_EQ(a.t.get_checksum(), 0u);
  EXPECT_EQ(b.t.get_checksum(), 0u);
}

TEST(FlatLayouts, ComparisonDimsFirstThenEveryStoredByte) {
  Graph g;
  Made<Ldefs::Flat_32> a(g, {1, 2, 3, 4}), b(g, {1, 3, 1, 1});
  b.storage[0] = 0xFF;
  EXPECT_EQ(a.t.compare_sametype(&b.t), -1);
  EXPECT_EQ(b.t.compare_sametype(&a.t), 1);
  // +0.0 and -0.0 differ, by the byte difference.
  Made<Ldefs::Flat_32> p(g, {1, 1, 2, 2}), n(g, {1, 1, 2, 2});
  float zero = 0.0f, neg = -0.0f;
  std::memcpy(p.storage.data() + 4, &zero, 4);
  std::memcpy(n.storage.data() + 4, &neg, 4);
  EXPECT_EQ(p.t.compare_sametype(&n.t), 0x00 - 0x80);
  EXPECT_EQ(n.t.compare_sametype(&p.t), 0x80);
  EXPECT_EQ(p.t.compare_sametype(&p.t), 0);
  // Bytes past the dims but inside the max dims count.
  Made<Ldefs::Flat_8> x(g, {1, 1, 1, 2}, {1, 1, 1, 4}), y(g, {1, 1, 1, 2}, {1, 1, 1, 4});
  y.storage[3] = 5;
  EXPECT_EQ(x.t.compare_sametype(&y.t), -5);
  EXPECT_EQ(runtime_error_text([&] { x.t.compare_sametype(nullptr); }), "compare_sametype called with null rhs");
}

TEST(FlatLayouts, ComparisonNeverReadsPastTheSmallerStorage) {
  Graph g;
  // Equal dims, the right one with smaller max dims: its storage ends first.
  Made<Ldefs::Flat_8> l(g, {1, 1, 2, 2}, {1, 1, 2, 64}), r(g, {1, 1, 2, 2}, {1, 1, 2, 2});
  std::vector<uint8_t> exact(4, 0);  // exactly the right tensor's bytes
  r.t.set_raw_data_despite_danger(exact.data());
  EXPECT_EQ(l.t.compare_sametype(&r.t), 1);
  EXPECT_EQ(r.t.compare_sametype(&l.t), -1);
  l.storage[1] = 1;
  EXPECT_EQ(l.t.compare_sametype(&r.t), 1);
  exact[1] = 3;
  EXPECT_EQ(l.t.compare_sametype(&r.t), -2);
}

TEST(FlatLayouts, TilesOfUntiledLayoutsAreRefused) {
  Graph g;
  Made<Ldefs::Flat5D_16> m(g, {1, 1, 1, 1, 8});
  char buf[2048];
  testing::internal::CaptureStderr();
  EXPECT_EQ(runtime_error_text([&] { m.t.read_tile(0, buf, 0, 0, 0, 0); }), "error");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unsupported: read tile on tensor type: test\n");
  Made<Ldefs::Flat_64> w(g, {1, 1, 1, 8});
  testing::internal::CaptureStderr();
  EXPECT_EQ(runtime_error_text([&] { w.t.write_tile(0, buf, 0, 0, 0, 0); }), "error");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unsupported: write tile on tensor type: test\n");
}

using Pred = TestTensor<Ldefs::R4Singular_8, U8>;
using Pred16 = TestTensor<Ldefs::R4Singular_16, ScaleOffsetInterface<unsigned short>>;

TEST(SingularLayouts, OneElementForEveryIndex) {
  Graph g;
  OutputDef one = def_of({1, 1, 1, 1}, DType::QUInt8, 0, 1.0f);
  Pred p(one, g);
  uint8_t v = 0x9C;
  p.set_raw_data_despite_danger(&v);
  long a[4] = {0, 0, 0, 0}, b[4] = {5, -3, 7, 100};
  EXPECT_EQ(p.element_addr(4, a, nullptr), &v);
  EXPECT_EQ(p.element_addr(4, b, nullptr), &v);
  EXPECT_EQ(p.get_chunk_offset0(4, b), 0u);
  EXPECT_EQ(p.total_storage_elements(), 1u);
  EXPECT_EQ(p.total_storage_bytes(), 1u);
  EXPECT_EQ(p.tile_support_bits(), 0u);
  EXPECT_EQ(p.rank(), 4u);
  EXPECT_EQ(p.blocktab_at(3), p.blocktab_ptr());
  trisk::InterfaceRef ref{};
  p.element_addr(4, a, &ref);
  EXPECT_EQ(ref.methods, &trisk::ifc_method_table[1]);

  for (auto sizes : {std::vector<uint32_t>{1, 1, 1, 2}, {2, 1, 1, 1}, {1, 0, 1, 1}}) {
    EXPECT_EQ(runtime_error_text([&] { Pred(def_of(sizes, DType::QUInt8), g); }), "singular tensor with shape not 1's");
  }
  // The 16-bit layout takes any sizes; its storage is still one element.
  Pred16 wide(def_of({1, 1, 1, 2}, DType::QUInt16), g);
  EXPECT_EQ(wide.dim(3), 2u);
  EXPECT_EQ(wide.total_storage_elements(), 1u);
  EXPECT_EQ(wide.total_storage_bytes(), 2u);
  EXPECT_EQ(wide.blocktab_blocksize_bytes(), 2u);
}

TEST(SingularLayouts, StorageRequestsAndChecksums) {
  Graph g;
  Pred16 t(def_of({1, 1, 1, 1}, DType::QUInt16), g);
  uint16_t v = 0xBEEF;
  t.set_raw_data_despite_danger(&v);
  TestAllocator a(&g);
  t.allocate_layout(a, 0x10, MemoryClass::DDR);
  ASSERT_EQ(a.requests.size(), 1u);
  EXPECT_EQ(a.requests[0].size, 2u);
  EXPECT_EQ(a.requests[0].align, 2u);
  EXPECT_EQ(a.requests[0].flags, 0x11u);
  EXPECT_EQ(a.requests[0].table, t.blocktab_ptr());
  EnumeratedBlocks e;
  t.enum_memory_blocks(e);
  ASSERT_EQ(e.calls.size(), 1u);
  EXPECT_EQ(e.calls[0].size, 2u);
  EXPECT_EQ(e.calls[0].n, 1u);
  Tensor::tensor_blockinfo bi{};
  t.clone_util(nullptr, nullptr, &bi, nullptr);
  EXPECT_EQ(bi.nblocks, 1u);
  EXPECT_EQ(bi.block_bytes, 2u);
  EXPECT_EQ(t.get_checksum(), 0xBEEFu);
  EXPECT_EQ(t.find_content_hash_layout(0x20E600, false), 0x20E600ul * 0x223131ul);

  // A stream shape with dims beyond one: the checksum is still the element, zero dims give 0.
  alignas(64) static char pool[256];
  TestAllocator alloc;
  alloc.pools.push_back({reinterpret_cast<uintptr_t>(pool), sizeof pool, 0});
  GraphWriter w;
  zp_test::write_interface(w, 0, 1.0f);
  zp_test::write_shape(w, {{1}, {1}, {3}, {2}});
  zp_test::block_ref_linked(w, {1, 64});
  zp_test::write_interface(w, 0, 1.0f);
  zp_test::write_shape(w, {{1}, {0}, {1}, {1}});
  zp_test::block_ref_linked(w, {1, 128});
  Reader r(w.bytes(), &g, &alloc, true);
  pool[64] = 0x42;
  pool[65] = 0x01;
  pool[128] = 0x07;
  Pred16 s(r.d), z(r.d);
  EXPECT_EQ(s.raw_data(), pool + 64);
  EXPECT_EQ(s.get_checksum(), 0x0142u);
  EXPECT_EQ(s.total_storage_bytes(), 2u);
  EXPECT_EQ(z.get_checksum(), 0u);
}

TEST(SingularLayouts, ComparisonDimsThenTheStoredElement) {
  Graph g;
  OutputDef one = def_of({1, 1, 1, 1}, DType::QUInt8);
  Pred a(one, g), b(one, g);
  uint8_t x = 200, y = 13;
  a.set_raw_data_despite_danger(&x);
  b.set_raw_data_despite_danger(&y);
  EXPECT_EQ(a.compare_sametype(&b), 187);
  EXPECT_EQ(b.compare_sametype(&a), -187);
  y = 200;
  EXPECT_EQ(a.compare_sametype(&b), 0);
  Pred16 c(def_of({1, 1, 1, 1}, DType::QUInt16), g), d(def_of({1, 1, 1, 2}, DType::QUInt16), g);
  uint16_t u = 0x0102, v = 0x0201;
  c.set_raw_data_despite_danger(&u);
  d.set_raw_data_despite_danger(&v);
  EXPECT_EQ(c.compare_sametype(&d), -1);  // dims first
  Pred16 e(def_of({1, 1, 1, 1}, DType::QUInt16), g);
  e.set_raw_data_despite_danger(&v);
  EXPECT_EQ(c.compare_sametype(&e), 0x02 - 0x01);  // the first byte in memory decides
}

// A crate-owned tensor deleted through its deleting destructor stops the program.
TEST(FlatLayoutsDeathTest, DeletingACrateTensorStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Crated final : LayoutTensor<Ldefs::Flat_8> {
    using LayoutTensor::LayoutTensor;
    trisk::InterfaceRef interface() const override { return F32::get_refobj(); }
    void* element_addr(unsigned, long const*, trisk::InterfaceRef*) const override { return nullptr; }
    DTypeScaleOff get_dtype_intfc() const override { return {}; }
    void enum_memory_blocks(trisk::MemBlockEnumerator&) const override {}
    void allocate_func(trisk::Allocator&, unsigned) override {}
    int compare_sametype(Tensor const*) const override { return 0; }
    void* clone_util(trisk::Allocator*, std::unique_ptr<Tensor>*, tensor_blockinfo*, OutputDef const*) const override {
      return nullptr;
    }
  };
  EXPECT_DEATH(
      {
        Graph g;
        alignas(Crated) static char place[sizeof(Crated)];
        Tensor* t = new (place) Crated(nullptr, def_of({1, 1, 1, 1}), g, &trisk::make_interface<F32>::from_odef);
        trisk::uptr_DWD<Tensor> owned(t);  // an enabled deleter
      },
      "deleting destructor called on an object owned by a crate");
}

TEST(FlatLayouts, HeapTensorsAreDeletedThroughTheirOwningPointer) {
  Graph g;
  auto* t = new TestTensor<Ldefs::Flat_32, F32>(def_of({1, 1, 1, 1}), g);
  trisk::uptr_DWD<Tensor> owned(t);
  owned.reset();  // freed by its own operator delete; the sanitizer build checks it
  trisk::uptr_DWD<Tensor> crated = trisk::crate_owned<Tensor>(
      new (g.crate.add_record_slot(16, 4).address) TestTensor<Ldefs::Flat_32, F32>(def_of({1, 1, 1, 1}), g));
  crated.reset();  // disabled: nothing happens
}

}  // namespace
}  // namespace flat_layout_test
