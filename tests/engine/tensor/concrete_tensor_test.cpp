// The slots the concrete types answer: interfaces, dtype records, content
// hashes, same-type comparison, cloning, allocation and enumeration, and the
// four constructors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/tensor/tensor_types.h"
#include "tests/engine/tensor/tensor_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/tensor_writer.h"

namespace concrete_tensor_test {
namespace {

using tensor_test::bits;
using tensor_test::EnumeratedBlocks;
using tensor_test::Reader;
using tensor_test::TestAllocator;
using zp_test::GraphWriter;
using zp_test::runtime_error_text;

using U8 = ScaleOffsetInterface<unsigned char>;

// Value initialisation leaves the sizes past the rank, and the fields not named here, at zero. The
// caller must not pass more sizes than max_sizes can hold, as the loop does not check.
OutputDef def_of(std::vector<uint32_t> const& sizes, DType dt, int32_t offset = 0, float step = 1.0f) {
  OutputDef d{};
  d.rank = static_cast<uint32_t>(sizes.size());
  d.dtype = dt;
  for (size_t i = 0; i < sizes.size(); ++i) d.max_sizes[i] = sizes[i];
  d.zero_offset = offset;
  d.stepsize = step;
  return d;
}

// The flat types multiply their seed by this factor; the crouton types in the last test return the
// seed without it.
constexpr unsigned long kFlatHashFactor = 0x223131;

TEST(ConcreteTensors, MadeFromAnOutputDefinition) {
  Graph g;
  PlainFloatTensor f(nullptr, def_of({1, 2, 3, 4}, DType::Float32), g);
  // A plain type has no quantization to store, so its interface is an entry of a static table
  // rather than a record in the crate.
  EXPECT_EQ(f.interface_ptr(), &trisk::ifc_method_table[4]);
  EXPECT_EQ(f.raw_data(), nullptr);
  EXPECT_EQ(f.dim(3), 4u);
  EXPECT_EQ(f.shape_ptr()->max_dims[2], 3u);

  // Scale-offset types: a new interface record of the definition for every tensor.
  unsigned before = g.crate.record_count();
  OutputDef qd = def_of({1, 1, 2, 8}, DType::QUInt8, 5, 0.5f);
  // The two tensors get separate interfaces although they come from the same definition, so
  // equality has to be judged by value and not by pointer.
  QuantUint8Tensor_TCM a(nullptr, qd, g), b(nullptr, qd, g);
  EXPECT_EQ(g.crate.record_count(), before + 4);
  EXPECT_NE(a.interface_ptr(), b.interface_ptr());
  EXPECT_EQ(a.interface_typed()->offset, 5);
  EXPECT_EQ(a.interface_typed()->scale, 0.5f);
  // The reciprocal is stored beside the step size: 1 / 0.5 = 2.
  EXPECT_EQ(a.interface_typed()->scale_recip, 2.0f);
  EXPECT_EQ(a.interface_typed()->code, 0x010101u);
  QuantInt16Tensor_5D s(nullptr, def_of({1, 2, 1, 1, 3}, DType::QInt16, -7, 0.125f), g);
  EXPECT_EQ(s.interface_offset(), -7);
  EXPECT_EQ(s.interface_typed()->code, 0x050302u);

  // Over given element data.
  int32_t data[6] = {};
  Int32Tensor_TCM over(nullptr, def_of({1, 1, 2, 3}, DType::Int32), g, data);
  EXPECT_EQ(over.raw_data(), data);
  // For sizes 1, 1, 2, 3 the last index moves fastest, so this is element 1 * 3 + 2 = 5.
  long idx[4] = {0, 0, 1, 2};
  EXPECT_EQ(over.element_ptr(4, idx), data + 5);

  // A predicate holds one element: its definition must be all 1's; a 16-bit
  // predicate is not checked.
  unsigned records = g.crate.record_count();
  EXPECT_EQ(runtime_error_text([&] { PredicateTensor p(nullptr, def_of({1, 1, 2, 1}, DType::QUInt8), g); }),
            "singular tensor with shape not 1's");
  // The shape is checked before anything is created, so the refused tensor leaves no record
  // behind.
  EXPECT_EQ(g.crate.record_count(), records);
  Predicate16Tensor p16(nullptr, def_of({1, 1, 2, 1}, DType::QUInt16), g);
  EXPECT_EQ(p16.dim(2), 2u);
  // The scale-offset tensors above hold pointers to interfaces made in this crate, so clearing it
  // has to come after their last use.
  g.crate.clear(&g);
}

TEST(ConcreteTensors, InterfaceReferencesAndDtypeRecords) {
  Graph g;
  PlainFloat16Tensor_5D p(nullptr, def_of({1, 1, 1, 1, 2}, DType::Float16), g);
  trisk::InterfaceRef r = p.interface();
  EXPECT_EQ(r.methods, &trisk::ifc_method_table[8]);
  // With no record of its own, a plain tensor passes the method table entry as the object too. The
  // scale of 1 and offset of 0 below are therefore the same for all tensors of that type.
  EXPECT_EQ(static_cast<void const*>(r.refobj), static_cast<void const*>(&trisk::ifc_method_table[8]));
  DTypeScaleOff d = p.get_dtype_intfc();
  EXPECT_EQ(d.dtype, DType::Float16);
  EXPECT_EQ(d.scale, 1.0f);
  EXPECT_EQ(d.offset, 0);
  EXPECT_EQ(p.interface_scale(), 1.0f);
  EXPECT_EQ(p.interface_scale_recip(), 1.0f);
  EXPECT_EQ(p.interface_offset(), 0);

  QuantInt32Tensor q(nullptr, def_of({1, 1, 1, 4}, DType::QInt32, -3, 4.0f), g);
  r = q.interface();
  EXPECT_EQ(r.methods, &trisk::ifc_method_table[6]);
  // A quantized tensor refers to its own record instead, which is where the methods find the scale
  // and offset.
  EXPECT_EQ(r.refobj, q.interface_ptr());
  d = q.get_dtype_intfc();
  EXPECT_EQ(d.dtype, DType::QInt32);
  EXPECT_EQ(d.scale, 4.0f);
  EXPECT_EQ(d.offset, -3);
  EXPECT_EQ(q.interface_scale_recip(), 0.25f);

  // element_addr fills the reference as interface() does and addresses as the layout does.
  int32_t data[4] = {-3, -2, 5, 9};
  q.set_raw_data_despite_danger(data);
  long idx[4] = {0, 0, 0, 2};
  // Zeroed first, so the values checked below must have been written by element_addr.
  trisk::InterfaceRef got{};
  void* e = q.element_addr(4, idx, &got);
  EXPECT_EQ(e, data + 2);
  EXPECT_EQ(e, q.element_ptr(4, idx));
  EXPECT_EQ(got.methods, r.methods);
  EXPECT_EQ(got.refobj, r.refobj);
  // The value read is (stored - offset) * scale: (5 - (-3)) * 4 = 32.
  EXPECT_EQ(got.read_float(e), (5.0f + 3.0f) * 4.0f);
  // The reference is optional; with null the address is still returned.
  EXPECT_EQ(q.element_addr(4, idx, nullptr), e);
  g.crate.clear(&g);
}

TEST(ConcreteTensors, ContentHashesAreTheTypesSeedTimesTheFlatFactor) {
  Graph g;
  struct Plain {
    unsigned long hash;
    unsigned long seed;
  };
  PlainFloatTensor f(nullptr, def_of({1, 2, 3, 4}, DType::Float32), g);
  PlainFloatTensor_TCM f2(nullptr, def_of({4, 1, 1, 1}, DType::Float32), g);
  Int32Tensor i(nullptr, def_of({1, 1, 1, 1}, DType::Int32), g);
  QFloatTensor_TCM qf(nullptr, def_of({1, 1, 1, 1}, DType::Int32), g);
  PlainFloat16Tensor h(nullptr, def_of({1, 1, 1, 1}, DType::Float16), g);
  Int64Tensor l(nullptr, def_of({1, 1, 1, 1}, DType::Int64), g);
  PlainBFloat16Tensor_5D bf(nullptr, def_of({1, 1, 1, 1, 1}, DType::BFloat16), g);
  Int32Tensor_6D i6(nullptr, def_of({1, 1, 1, 1, 1, 7}, DType::Int32), g);
  // The seed follows the element type. Float tensors in either memory class share one, and the 4D,
  // TCM and 6D tensors holding 32-bit integers share another, so neither rank nor memory class
  // enters the hash.
  for (Plain c : std::vector<Plain>{{f.find_content_hash(), 0x41CC00},
                                    {f2.find_content_hash(), 0x41CC00},
                                    {i.find_content_hash(), 0x523F00},
                                    {qf.find_content_hash(), 0x523F00},
                                    {h.find_content_hash(), 0x839800},
                                    {l.find_content_hash(), 0x940B00},
                                    {bf.find_content_hash(), 0xA47E00},
                                    {i6.find_content_hash(), 0x523F00}}) {
    EXPECT_EQ(c.hash, c.seed * kFlatHashFactor);
  }
  // Shape and data do not enter it.
  float data[24] = {1.0f};
  f.set_raw_data_despite_danger(data);
  EXPECT_EQ(f.find_content_hash(), f2.find_content_hash());

  // Scale-offset types XOR the interface's hash into the seed; the reciprocal is not hashed.
  QuantUint8Tensor a(nullptr, def_of({1, 1, 1, 1}, DType::QUInt8, 3, 0.5f), g);
  QuantUint8Tensor b(nullptr, def_of({1, 1, 1, 1}, DType::QUInt8, 4, 0.5f), g);
  // The shift drops the sign bit of the step size. For offset 3 and step 0.5 this is 0x31323 ^
  // 0x7E000000 = 0x7E031323, and the XOR with the seed below gives 0x7E136023 before the
  // multiplication.
  uint32_t ha = (3u * 0x10661u) ^ (bits(0.5f) << 1);
  EXPECT_EQ(a.find_content_hash(), static_cast<unsigned long>((ha ^ 0x107300u) * kFlatHashFactor));
  EXPECT_NE(a.find_content_hash(), b.find_content_hash());
  QuantInt8Tensor_5D_TCM c(nullptr, def_of({1, 1, 1, 1, 1}, DType::QInt8, -1, 2.0f), g);
  // The offset -1 enters as 0xFFFFFFFF and the product wraps modulo 2^32, to 0xFFFEF99F.
  uint32_t hc = (0xFFFFFFFFu * 0x10661u) ^ (bits(2.0f) << 1);
  EXPECT_EQ(c.find_content_hash(), static_cast<unsigned long>((hc ^ 0x732500u) * kFlatHashFactor));
  Predicate16Tensor p(nullptr, def_of({1, 1, 1, 1}, DType::QUInt16, 0, 1.0f), g);
  // With offset 0 the product vanishes, which leaves the step size and the seed.
  EXPECT_EQ(p.find_content_hash(), static_cast<unsigned long>(((bits(1.0f) << 1) ^ 0x20E600u) * kFlatHashFactor));
  g.crate.clear(&g);
}

// Builds a T from a definition whose sizes are all 1, because the single-element predicate type
// refuses any other shape and this function has to work for every listed type. The type's name is
// added to a failure, since one test covers them all.
template <class T>
void expect_null_rhs_refused(Graph& g) {
  OutputDef d{};
  d.dtype = T::dtype;
  for (unsigned i = 0; i < T::N; ++i) d.max_sizes[i] = 1;
  T t(nullptr, d, g);
  EXPECT_EQ(runtime_error_text([&] { t.compare_sametype(nullptr); }), "compare_sametype called with null rhs")
      << t.true_name();
}

// Takes the seven columns of the type list and uses the alias alone. The semicolon is part of the
// macro because the list expands its entries without separators, and a variable g must be in scope
// where it is used.
#define ZP_EXPECT_NULL_RHS_REFUSED(name, alias, layout, interface, mem, tag, reg) expect_null_rhs_refused<alias>(g);

TEST(ConcreteTensors, ComparisonRefusesANullRightHandSideOnEveryType) {
  Graph g;
  ZP_TENSOR_TYPES(ZP_EXPECT_NULL_RHS_REFUSED)
  g.crate.clear(&g);
}

TEST(ConcreteTensors, ComparisonOfInterfacesComesBeforeTheData) {
  Graph g;
  // The first two checks below pair the lower offset with the larger bytes, so a comparison that
  // looked at the data first would return the opposite sign.
  uint8_t lo[4] = {9, 9, 9, 9}, hi[4] = {1, 1, 1, 1};
  // The returned pointer owns the tensor but not the bytes it points to. As a temporary the tensor
  // lives until the end of the whole check, long enough for the comparison.
  auto make = [&](int32_t offset, float step, uint8_t* data) {
    auto* t = new QuantUint8Tensor(nullptr, def_of({1, 1, 2, 2}, DType::QUInt8, offset, step), g);
    t->set_raw_data_despite_danger(data);
    return std::unique_ptr<QuantUint8Tensor>(t);
  };
  float nan = std::numeric_limits<float>::quiet_NaN();
  // Offsets first, as signed integers: no data byte is looked at.
  EXPECT_EQ(make(3, 1.0f, lo)->compare_sametype(make(4, 1.0f, hi).get()), -1);
  EXPECT_EQ(make(4, 1.0f, hi)->compare_sametype(make(3, 1.0f, lo).get()), 1);
  // Compared as unsigned numbers, -1 would be the largest offset and the result would be +1.
  EXPECT_EQ(make(-1, 1.0f, hi)->compare_sametype(make(1, 1.0f, lo).get()), -1);
  // Then the step sizes; a NaN on either side gives +1.
  EXPECT_EQ(make(3, 0.5f, lo)->compare_sametype(make(3, 1.0f, hi).get()), -1);
  EXPECT_EQ(make(3, 2.0f, hi)->compare_sametype(make(3, 1.0f, lo).get()), 1);
  // This check and the next swap the sides and still both give +1, so with a NaN the result is not
  // a consistent order. Even two equal NaN steps do not compare as 0.
  EXPECT_EQ(make(3, nan, hi)->compare_sametype(make(3, 1.0f, lo).get()), 1);
  EXPECT_EQ(make(3, 1.0f, hi)->compare_sametype(make(3, nan, lo).get()), 1);
  EXPECT_EQ(make(3, nan, hi)->compare_sametype(make(3, nan, hi).get()), 1);
  // Equal interfaces (by value, separate records): the layout decides, dims then data.
  EXPECT_EQ(make(3, 1.0f, hi)->compare_sametype(make(3, 1.0f, hi).get()), 0);
  // The interfaces are equal in value here, so the bytes decide: 9 against 1 gives a positive
  // result.
  EXPECT_GT(make(3, 1.0f, lo)->compare_sametype(make(3, 1.0f, hi).get()), 0);
  // A plain type compares the layout only.
  float x[1] = {1.0f}, y[1] = {2.0f};
  PlainFloatTensor a(nullptr, def_of({1, 1, 1, 1}, DType::Float32), g);
  PlainFloatTensor b(nullptr, def_of({1, 1, 1, 2}, DType::Float32), g);
  PlainFloatTensor c(nullptr, def_of({1, 1, 1, 1}, DType::Float32), g);
  a.set_raw_data_despite_danger(x);
  c.set_raw_data_despite_danger(y);
  // The last size, 1 against 2, settles this. b has no data pointer, so the dims have to be
  // compared before any element is read.
  EXPECT_EQ(a.compare_sametype(&b), -1);
  EXPECT_NE(a.compare_sametype(&c), 0);
  EXPECT_EQ(a.compare_sametype(&a), 0);
  g.crate.clear(&g);
}

TEST(ConcreteTensors, CloningAndTheBlockDescription) {
  Graph g;
  TestAllocator alloc(&g);
  uint16_t data[2 * 3 * 4];
  QuantUint16Tensor_TCM t(nullptr, def_of({1, 2, 3, 4}, DType::QUInt16, 10, 0.5f), g);
  t.set_raw_data_despite_danger(data);

  // A pure query: this tensor's placement and blocks.
  Tensor::tensor_blockinfo bi;
  // Filled with a pattern so that a field the query fails to write cannot pass as a zero.
  std::memset(&bi, 0xAB, sizeof bi);
  EXPECT_EQ(t.clone_util(nullptr, nullptr, &bi, nullptr), nullptr);
  EXPECT_EQ(bi.blocktab, t.blocktab_ptr());
  EXPECT_EQ(static_cast<void*>(bi.blocktab), static_cast<void*>(t.data_ptr()));
  // These offsets hold for four-byte pointers: the virtual table pointer comes first, the
  // interface pointer at byte 4 and the shape pointer at byte 8. Adding a member or changing the
  // order breaks them.
  EXPECT_EQ(static_cast<void const*>(bi.shape_ref), reinterpret_cast<char const*>(&t) + 8);
  EXPECT_EQ(static_cast<void const*>(bi.interface_ref), reinterpret_cast<char const*>(&t) + 4);
  EXPECT_EQ(bi.nblocks, 1u);
  EXPECT_EQ(bi.block_bytes, 24u * 2);
  EXPECT_EQ(bi.dtype, DType::QUInt16);
  EXPECT_EQ(bi.memclass, MemoryClass::TCM);
  EXPECT_EQ(bi.is_indirect, 0);
  EXPECT_EQ(bi.is_chunked, 0);
  EXPECT_EQ(bi.is_variable_block, 0);

  // A destination and no record: the clone is made, the result is null.
  std::unique_ptr<Tensor> out;
  EXPECT_EQ(t.clone_util(&alloc, &out, nullptr, nullptr), nullptr);
  ASSERT_NE(out, nullptr);
  auto* c = dynamic_cast<QuantUint16Tensor_TCM*>(out.get());
  ASSERT_NE(c, nullptr);
  // The clone is shallow: it points to the same shape, data and interface as t, which therefore
  // have to outlive it.
  EXPECT_EQ(c->shape_ptr(), t.shape_ptr());
  EXPECT_EQ(c->raw_data(), static_cast<void*>(data));
  EXPECT_EQ(c->interface_ptr(), t.interface_ptr());

  // Both, with a definition: the clone takes the definition's quantization in
  // a new record of the allocator's graph and replaces the previous clone.
  OutputDef nd = def_of({9, 9, 9, 9}, DType::QUInt16, -2, 0.25f);
  unsigned records = g.crate.record_count();
  void* r = t.clone_util(&alloc, &out, &bi, &nd);
  // The earlier clone was destroyed when out was replaced, so c must not be used from here on.
  auto* c2 = dynamic_cast<QuantUint16Tensor_TCM*>(out.get());
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(r, static_cast<void*>(c2->data_ptr()));
  // One new record for the interface; the shape is shared and adds none.
  EXPECT_EQ(g.crate.record_count(), records + 1);
  EXPECT_EQ(c2->interface_offset(), -2);
  EXPECT_EQ(c2->interface_scale(), 0.25f);
  EXPECT_EQ(c2->shape_ptr(), t.shape_ptr());
  EXPECT_EQ(c2->raw_data(), static_cast<void*>(data));
  EXPECT_EQ(t.interface_offset(), 10);
  // The description names this tensor's block and the clone's members.
  EXPECT_EQ(bi.blocktab, t.blocktab_ptr());
  EXPECT_EQ(static_cast<void const*>(bi.shape_ref), reinterpret_cast<char const*>(c2) + 8);
  EXPECT_EQ(static_cast<void const*>(bi.interface_ref), reinterpret_cast<char const*>(c2) + 4);
  // Without the allocator's graph no interface can be made.
  trisk::Allocator no_graph;
  EXPECT_EQ(runtime_error_text([&] { t.clone_util(&no_graph, &out, nullptr, &nd); }),
            "clone with an output definition needs the allocator's graph");

  // Plain types pass no definition on: the static interface.
  PlainFloatTensor f(nullptr, def_of({1, 1, 1, 3}, DType::Float32), g);
  OutputDef fd = def_of({1, 1, 1, 3}, DType::Float32, 5, 3.0f);
  // A null allocator is accepted even with a definition, because a plain type makes no interface
  // record and so needs no graph.
  f.clone_util(nullptr, &out, nullptr, &fd);
  EXPECT_EQ(dynamic_cast<PlainFloatTensor&>(*out).interface_ptr(), &trisk::ifc_method_table[4]);
  out.reset();

  // Single-value layouts: one block of the element size.
  PredicateTensor p(nullptr, def_of({1, 1, 1, 1}, DType::QUInt8, 0, 1.0f), g);
  // bi still holds the values of the uint16 tensor, so the checks below also show that the query
  // overwrites them.
  p.clone_util(nullptr, nullptr, &bi, nullptr);
  EXPECT_EQ(bi.nblocks, 1u);
  EXPECT_EQ(bi.block_bytes, 1u);
  EXPECT_EQ(bi.memclass, MemoryClass::DDR);
  EXPECT_EQ(bi.dtype, DType::QUInt8);
  g.crate.clear(&g);
}

TEST(ConcreteTensors, AllocationAndEnumerationInTheTypesMemoryClass) {
  Graph g;
  TestAllocator alloc(&g);
  QuantInt8Tensor_TCM v(nullptr, def_of({1, 2, 2, 8}, DType::QInt8, 1, 1.0f), g);
  Int64Tensor d(nullptr, def_of({1, 1, 1, 3}, DType::Int64), g);
  Predicate16Tensor p(nullptr, def_of({1, 1, 1, 1}, DType::QUInt16, 1, 1.0f), g);
  v.allocate_func(alloc, 0x40);
  d.allocate_func(alloc, 0);
  p.allocate_func(alloc, 0x40);
  ASSERT_EQ(alloc.requests.size(), 3u);
  EXPECT_EQ(alloc.requests[0].mc, MemoryClass::TCM);
  // 1 * 2 * 2 * 8 elements of one byte; the Int64 request below is 3 * 8 = 24 bytes.
  EXPECT_EQ(alloc.requests[0].size, 32u);
  EXPECT_EQ(alloc.requests[0].dt, DType::QInt8);
  EXPECT_EQ(alloc.requests[0].flags, 0x40u);
  // The request carries the address of the tensor's own table, which is where the allocator can
  // store the block it assigns.
  EXPECT_EQ(alloc.requests[0].table, v.blocktab_ptr());
  EXPECT_EQ(alloc.requests[1].mc, MemoryClass::DDR);
  EXPECT_EQ(alloc.requests[1].size, 24u);
  EXPECT_EQ(alloc.requests[1].align, 8u);
  EXPECT_EQ(alloc.requests[2].flags, 0x41u);  // single-value types set bit 0
  EXPECT_EQ(alloc.requests[2].size, 2u);

  // Enumeration reports blocks through the calls it makes on e, in the order the tensors are
  // visited.
  EnumeratedBlocks e;
  v.enum_memory_blocks(e);
  d.enum_memory_blocks(e);
  ASSERT_EQ(e.calls.size(), 2u);
  EXPECT_EQ(e.calls[0].t, &v);
  EXPECT_EQ(e.calls[0].mc, MemoryClass::TCM);
  EXPECT_EQ(e.calls[0].n, 1u);
  EXPECT_EQ(e.calls[0].size, 32u);
  EXPECT_EQ(e.calls[1].mc, MemoryClass::DDR);

  // The storage member is the one-entry block table, whatever the index.
  EXPECT_EQ(v.blocktab_at(7), v.blocktab_at(0));
  EXPECT_EQ(static_cast<void*>(v.blocktab_at(0)), static_cast<void*>(v.data_ptr()));
  g.crate.clear(&g);
}

TEST(ConcreteTensors, ReadFromTheStreamIntoTheCrateOrTheOpenSegment) {
  alignas(256) static char pool[4096];
  TestAllocator alloc;
  alloc.pools.push_back({reinterpret_cast<uintptr_t>(pool), sizeof pool, 0});
  Graph g;
  GraphWriter w;
  // [interface][shape][block reference]; a plain type has no interface.
  zp_test::write_interface(w, -4, 0.75f);
  zp_test::write_shape(w, {{1}, {1}, {3}, {5, 8}});
  // The second number is a byte offset into the pool, as the check against pool + 512 below shows.
  // The references can be resolved because the pool was added to the allocator first.
  zp_test::block_ref_linked(w, {1, 512});
  zp_test::write_shape(w, {{1}, {2}, {2}, {2}, {2}});
  zp_test::block_ref_linked(w, {1, 1024});
  Reader r(w.bytes(), &g, &alloc, true);
  trisk::uptr_DWD<Tensor> a = QuantInt8Tensor::deserialize(r.d);
  // The tensor's memory belongs to the crate, so the owning pointer must not free it.
  EXPECT_TRUE(a.get_deleter().delete_disabled());
  auto& qa = dynamic_cast<QuantInt8Tensor&>(*a);
  EXPECT_EQ(qa.interface_offset(), -4);
  EXPECT_EQ(qa.interface_scale(), 0.75f);
  EXPECT_EQ(qa.dim(3), 5u);
  EXPECT_EQ(qa.shape_ptr()->max_dims[3], 8u);
  EXPECT_EQ(qa.raw_data(), static_cast<void*>(pool + 512));
  // Storage follows the max dims, not the dims: 1 * 1 * 3 * 8 = 24 bytes, where the dims alone
  // would give 15.
  EXPECT_EQ(qa.total_storage_bytes(), 24u);

  // With an open segment, the tensor takes its four words there, then its shape.
  alignas(4) char region[16 + sizeof(Shape<5>)];
  r.d.setup_dcrate_out(region, sizeof region);
  unsigned records = g.crate.record_count();
  trisk::uptr_DWD<Tensor> b = PlainFloat5DTensor::deserialize(r.d);
  EXPECT_EQ(static_cast<void*>(b.get()), static_cast<void*>(region));
  EXPECT_EQ(static_cast<void const*>(dynamic_cast<PlainFloat5DTensor const&>(*b).shape_ptr()), region + 16);
  // The segment is used up exactly, and the unchanged record count below shows that nothing went
  // to the graph's crate instead.
  EXPECT_EQ(r.d.dcrate.next, region + sizeof region);
  EXPECT_EQ(g.crate.record_count(), records);
  EXPECT_EQ(b->raw_data(), static_cast<void*>(pool + 1024));
  EXPECT_EQ(b->interface().methods, &trisk::ifc_method_table[4]);
  EXPECT_EQ(r.d.bytes_left(), 0u);

  // A full segment refuses the next tensor.
  GraphWriter w2;
  zp_test::write_shape(w2, {{1}, {1}, {1}, {1}});
  zp_test::block_ref_linked(w2, {});
  Reader r2(w2.bytes(), &g, &alloc, true);
  // Twelve bytes cannot hold even the 16-byte tensor, whatever room its shape would need.
  alignas(4) char small[12];
  r2.d.setup_dcrate_out(small, sizeof small);
  EXPECT_THROW(Int32Tensor::deserialize(r2.d), trisk::dcrate_seg_overflow_error);
  g.crate.clear(&g);
}

TEST(ConcreteTensors, CroutonTypesKeepABlockTable) {
  Graph g;
  TestAllocator alloc(&g);
  // Max dims raised to whole blocks, a table of null blocks.
  QUint8CroutonTensor c(nullptr, def_of({1, 5, 9, 33}, DType::QUInt8, 2, 0.5f), g);
  Shape<4> const& s = *c.shape_ptr();
  // The dims keep the requested sizes while the max dims round up to blocks of 8 by 8 by 32: 5
  // becomes 8, 9 becomes 16 and 33 becomes 64. That is 1 * 1 * 2 * 2 = 4 blocks, which is the
  // table length checked below.
  EXPECT_EQ(s.dims[1], 5u);
  EXPECT_EQ(s.max_dims[0], 1u);
  EXPECT_EQ(s.max_dims[1], 8u);
  EXPECT_EQ(s.max_dims[2], 16u);
  EXPECT_EQ(s.max_dims[3], 64u);
  ASSERT_EQ(c.blocktab_len(), 4u);
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(*c.blocktab_at(i), nullptr);
  EXPECT_EQ(c.interface_offset(), 2);

  alignas(2048) static uint8_t blocks[4][2048];
  // The table starts out empty, so it has to be given blocks before an element address can be
  // computed.
  for (unsigned i = 0; i < 4; ++i) *c.blocktab_at(i) = blocks[i];
  long idx[4] = {0, 4, 9, 33};
  trisk::InterfaceRef ref{};
  void* e = c.element_addr(4, idx, &ref);
  EXPECT_EQ(e, static_cast<void*>(c.element_ptr(4, idx)));
  // Indices 9 and 33 each fall in the second block of their dimension, so the table entry is 1 * 2
  // + 1 = 3. Inside the block the remainders are 4, 1 and 1, with 8 * 32 = 256 bytes per step of
  // the first and 32 per step of the second.
  EXPECT_EQ(e, static_cast<void*>(&blocks[3][4 * 256 + 1 * 32 + 1]));
  EXPECT_EQ(ref.refobj, c.interface_ptr());

  // The hash of a crouton is the seed.
  uint32_t h = (2u * 0x10661u) ^ (bits(0.5f) << 1);
  EXPECT_EQ(c.find_content_hash(), static_cast<unsigned long>(h ^ 0x107300u));
  F16CroutonTensor_TCM f(nullptr, def_of({1, 1, 1, 1}, DType::Float16), g);
  EXPECT_EQ(f.find_content_hash(), 0x839800u);

  // The description: every block, indirect and chunked, in the type's memory class.
  QInt16CroutonTensor_TCM t(nullptr, def_of({1, 8, 4, 64}, DType::QInt16, 0, 1.0f), g);
  Tensor::tensor_blockinfo bi{};
  t.clone_util(nullptr, nullptr, &bi, nullptr);
  EXPECT_EQ(bi.blocktab, t.blocktab_ptr());
  // 8 * 4 * 64 elements of two bytes are 4096 bytes, which is two blocks of 2048.
  EXPECT_EQ(bi.nblocks, 2u);
  EXPECT_EQ(bi.block_bytes, 2048u);
  EXPECT_EQ(bi.memclass, MemoryClass::TCM);
  EXPECT_EQ(bi.is_indirect, 1);
  EXPECT_EQ(bi.is_chunked, 1);
  t.allocate_func(alloc, 0);
  ASSERT_EQ(alloc.requests.size(), 1u);
  // One request covers the whole table, with the block count in n, rather than one request per
  // block.
  EXPECT_EQ(alloc.requests[0].n, 2u);
  EXPECT_EQ(alloc.requests[0].mc, MemoryClass::TCM);
  EXPECT_EQ(alloc.requests[0].table, t.blocktab_ptr());

  // A clone has its own copy of the table, with the same blocks.
  std::unique_ptr<Tensor> out;
  c.clone_util(&alloc, &out, nullptr, nullptr);
  auto& k = dynamic_cast<QUint8CroutonTensor&>(*out);
  // Separate tables mean that changing an entry in the clone leaves c's entry alone, while the
  // blocks themselves are shared until then.
  EXPECT_NE(k.blocktab_ptr(), c.blocktab_ptr());
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(*k.blocktab_at(i), blocks[i]);
  EXPECT_EQ(k.shape_ptr(), c.shape_ptr());
  // The clone goes before the crate is cleared, because it still shares c's shape.
  out.reset();
  g.crate.clear(&g);
}

}  // namespace
}  // namespace concrete_tensor_test

#undef ZP_EXPECT_NULL_RHS_REFUSED
