// Shape-only and scalar parameter tensors, and the small tensor utilities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine/tensor/scalar_tensor.h"
#include "engine/tensor/shape_tensor.h"
#include "engine/tensor/tensor_types.h"
#include "tests/engine/tensor/tensor_fixtures.h"
#include "tests/support/graph_writer.h"

namespace param_tensor_test {
namespace {

using tensor_test::bits;
using tensor_test::EnumeratedBlocks;
using tensor_test::Reader;
using tensor_test::TestAllocator;
using zp_test::GraphWriter;
using zp_test::runtime_error_text;

using F32Scalar = TensorSclrDT<DType::Float32>;
using I32Scalar = TensorSclrDT<DType::Int32>;

// Builds a shape tensor of rank N by way of an OutputDef, since that is what the constructor reads
// its sizes from. dims needs at least N entries, as the index is not checked, and N has to stay
// below the length of max_sizes because the entry after the last dim is written too.
template <unsigned N>
TensorShape<N> shape_of(std::vector<uint32_t> const& dims) {
  OutputDef d{};
  for (unsigned i = 0; i < N; ++i) d.max_sizes[i] = dims[i];
  d.max_sizes[N] = 99;  // beyond the rank: not taken
  static Graph g;  // not read
  return TensorShape<N>(nullptr, d, g);
}

TEST(ShapeTensors, AnswerAsParametersWithoutData) {
  TensorShape<3> s = shape_of<3>({2, 3, 4});
  // The calls go through the base class, so the virtual overrides are what is tested.
  Tensor& t = s;
  EXPECT_EQ(t.rank(), 3u);
  EXPECT_EQ(t.dim(0), 2u);
  EXPECT_EQ(t.dim(2), 4u);
  Tensor::dims_ref d = t.get_dims();
  EXPECT_EQ(d.first, s.dims());
  EXPECT_EQ(d.second, 3u);
  EXPECT_STREQ(t.true_name(), "s3");
  trisk::InterfaceRef r = t.interface();
  EXPECT_EQ(r.methods, &trisk::ifc_method_table[0]);
  EXPECT_EQ(static_cast<void const*>(r.refobj), static_cast<void const*>(&trisk::ifc_method_table[0]));
  // The hash is the same for dims 2, 3, 4 and for a rank 1 shape of 7. Neither rank nor dims enter
  // it, so a match says nothing about equal shapes; that takes compare_sametype.
  EXPECT_EQ(t.find_content_hash(), 0x113014u);
  EXPECT_EQ(shape_of<1>({7}).find_content_hash(), 0x113014u);
  trisk::InterfaceRef got{};
  long idx[3] = {1, 1, 1};
  // There is no element to point at, but the interface reference is still filled in, with row 0,
  // whose reads give zero.
  EXPECT_EQ(t.element_addr(3, idx, &got), nullptr);
  EXPECT_EQ(got.methods, &trisk::ifc_method_table[0]);
  DTypeScaleOff q = t.get_dtype_intfc();
  EXPECT_EQ(q.dtype, DType::UNKNOWN);
  EXPECT_EQ(q.scale, 1.0f);
  EXPECT_EQ(q.offset, 0);
  EXPECT_EQ(t.get_tensor_info(), 0x20000000u);
  EXPECT_EQ(t.get_tensor_format_code(), 0x20000300u);
  unsigned nd[3] = {9, 9, 9};
  // set_dims reports success and changes nothing: dim(1) is still 3 after both calls.
  EXPECT_TRUE(t.set_dims(nd));
  EXPECT_TRUE(t.set_dims(shape_of<3>({5, 5, 5})));
  EXPECT_EQ(t.dim(1), 3u);
  EXPECT_EQ(t.raw_data(), nullptr);
  EXPECT_EQ(t.total_storage_elements(), 0u);
  EXPECT_EQ(t.total_storage_bytes(), 0u);
  EXPECT_EQ(t.get_checksum(), 0u);
  EXPECT_EQ(t.tile_support_bits(), 0u);
  // The allocator and the block enumerator record what they are asked, so empty lists show that
  // the tensor neither requests memory nor lists a block.
  TestAllocator a;
  t.allocate_func(a, 0);
  EXPECT_TRUE(a.requests.empty());
  EnumeratedBlocks e;
  t.enum_memory_blocks(e);
  EXPECT_TRUE(e.calls.empty());
}

TEST(ShapeTensors, ComparisonIsTheFirstDimDifference) {
  TensorShape<3> a = shape_of<3>({2, 3, 4});
  TensorShape<3> b = shape_of<3>({2, 5, 1});
  TensorShape<3> c = shape_of<3>({2, 3, 4});
  // The second dims differ, 3 - 5 = -2, and the comparison ends there; the third pair, 4 and 1,
  // would have given a positive result. The size of the result is the difference itself, not just
  // -1 or 1.
  EXPECT_EQ(a.compare_sametype(&b), -2);
  EXPECT_EQ(b.compare_sametype(&a), 2);
  EXPECT_EQ(a.compare_sametype(&c), 0);
  // 32-bit differences: a large dim wraps to a negative result.
  TensorShape<1> big = shape_of<1>({0x80000001u});
  TensorShape<1> one = shape_of<1>({1});
  // 0x80000001 - 1 = 0x80000000, the lowest int, so the larger shape sorts first. The order is
  // consistent for equality but is not numeric for dims this far apart.
  EXPECT_EQ(big.compare_sametype(&one), static_cast<int>(0x80000000u));
  EXPECT_EQ(runtime_error_text([&] { a.compare_sametype(nullptr); }), "rhs is nullptr");
}

TEST(ShapeTensors, CloningCopiesTheDimsAndDescribesNoBlocks) {
  TensorShape<4> s = shape_of<4>({1, 2, 3, 4});
  // out already owns a shape with other dims, so the test shows that cloning into a pointer in use
  // leaves it with the source's dims.
  std::unique_ptr<Tensor> out(new TensorShape<4>(shape_of<4>({9, 9, 9, 9})));
  Tensor::tensor_blockinfo bi;
  // A fill of 0xAB tells bytes that clone_util clears from bytes it does not touch.
  std::memset(&bi, 0xAB, sizeof bi);
  EXPECT_EQ(s.clone_util(nullptr, &out, &bi, nullptr), nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->dim(0), 1u);
  EXPECT_EQ(out->dim(3), 4u);
  EXPECT_NE(out.get(), &s);
  uint8_t raw[32];
  std::memcpy(raw, &bi, sizeof raw);
  for (unsigned i = 0; i < 31; ++i) EXPECT_EQ(raw[i], 0) << i;
  EXPECT_EQ(raw[31], 0xAB);  // the first 31 bytes only
}

TEST(ScalarTensors, HoldOneValueInline) {
  F32Scalar f(nullptr, 2.5f);
  I32Scalar i(nullptr, -7);
  Tensor& tf = f;
  Tensor& ti = i;
  EXPECT_STREQ(tf.true_name(), "nf");
  EXPECT_STREQ(ti.true_name(), "ni");
  EXPECT_EQ(f.code_word(), 0x060404u);
  EXPECT_EQ(i.code_word(), 0x040504u);
  EXPECT_EQ(tf.interface().methods, &trisk::ifc_method_table[4]);
  EXPECT_EQ(static_cast<void const*>(tf.interface().refobj), static_cast<void const*>(&trisk::ifc_method_table[4]));
  EXPECT_EQ(ti.interface().methods, &trisk::ifc_method_table[5]);
  EXPECT_EQ(tf.rank(), 0u);
  EXPECT_EQ(tf.dim(0), 1u);
  EXPECT_EQ(tf.dim(3), 1u);
  // Rank 0 has no dims array, so the pointer is null and the count 0, although dim answers 1 for
  // an index past the rank. Code that walks get_dims has to go by the count.
  EXPECT_EQ(tf.get_dims().first, nullptr);
  EXPECT_EQ(tf.get_dims().second, 0u);
  EXPECT_EQ(tf.find_content_hash(), 0xF8A5CC00u);
  EXPECT_EQ(ti.find_content_hash(), 0x76CF3F00u);
  EXPECT_EQ(tf.get_tensor_info(), 0x30000000u);
  EXPECT_EQ(tf.get_tensor_format_code(), 0x30000084u);
  EXPECT_EQ(ti.get_tensor_format_code(), 0x30000085u);
  DTypeScaleOff q = ti.get_dtype_intfc();
  EXPECT_EQ(q.dtype, DType::Int32);
  EXPECT_EQ(q.scale, 1.0f);
  EXPECT_EQ(q.offset, 0);
  EXPECT_EQ(tf.get_dtype_intfc().dtype, DType::Float32);
  // The value's address, whatever the coordinates, also for rank 0 and no indices.
  long far[4] = {5, 6, 7, 8};
  trisk::InterfaceRef r{};
  void* e = tf.element_addr(4, far, &r);
  EXPECT_EQ(e, tf.raw_data());
  // The interface pointer may be null when the caller wants just the address, and with rank 0 no
  // index is read.
  EXPECT_EQ(tf.element_addr(0, nullptr, nullptr), e);
  EXPECT_EQ(r.methods, &trisk::ifc_method_table[4]);
  EXPECT_EQ(r.read_float(e), 2.5f);
  // The row function takes the interface object first. A plain row has no parameters to fetch from
  // it, so null will do here.
  EXPECT_EQ(trisk::ifc_method_table[5].read_float(nullptr, ti.raw_data()), -7.0f);
  // The array is not read, so a null pointer is accepted and still reported as success.
  EXPECT_TRUE(tf.set_dims(static_cast<unsigned const*>(nullptr)));
  EXPECT_TRUE(ti.set_dims(tf));
  // The value lies inside the tensor object, so storage counts are zero even though raw_data is
  // not null. A zero size therefore does not mean that there is no value.
  EXPECT_EQ(tf.total_storage_elements(), 0u);
  EXPECT_EQ(tf.total_storage_bytes(), 0u);
}

// Results are -1, 0 or 1, not a difference: -5 against 3 gives -1. With a NaN on either side the
// float comparison gives 1, and a NaN is not equal even to itself, so only a result of 0 can be
// relied on whichever way round the tensors are passed.
TEST(ScalarTensors, ComparisonAndCloning) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  F32Scalar one(nullptr, 1.0f), two(nullptr, 2.0f), n(nullptr, nan);
  EXPECT_EQ(one.compare_sametype(&two), -1);
  EXPECT_EQ(two.compare_sametype(&one), 1);
  EXPECT_EQ(one.compare_sametype(&one), 0);
  EXPECT_EQ(one.compare_sametype(&n), 1);
  EXPECT_EQ(n.compare_sametype(&one), 1);
  EXPECT_EQ(n.compare_sametype(&n), 1);
  I32Scalar a(nullptr, -5), b(nullptr, 3), c(nullptr, 3);
  EXPECT_EQ(a.compare_sametype(&b), -1);
  EXPECT_EQ(b.compare_sametype(&a), 1);
  EXPECT_EQ(b.compare_sametype(&c), 0);
  EXPECT_EQ(runtime_error_text([&] { one.compare_sametype(nullptr); }), "rhs is nullptr");
  EXPECT_EQ(runtime_error_text([&] { a.compare_sametype(nullptr); }), "rhs is nullptr");

  std::unique_ptr<Tensor> out;
  Tensor::tensor_blockinfo bi;
  std::memset(&bi, 0xAB, sizeof bi);
  EXPECT_EQ(a.clone_util(nullptr, &out, &bi, nullptr), nullptr);
  ASSERT_NE(out, nullptr);
  auto const& copy = dynamic_cast<I32Scalar const&>(*out);
  EXPECT_EQ(copy.value(), -5);
  EXPECT_EQ(copy.code_word(), 0x040504u);
  uint32_t w[8];
  std::memcpy(w, &bi, sizeof w);
  // Word 5, bytes 20 to 23, is set to 4 and the others are cleared; a shape tensor leaves that
  // word zero as well.
  for (unsigned k = 0; k < 7; ++k) EXPECT_EQ(w[k], k == 5 ? 4u : 0u) << k;
  // Byte 31 is the top byte of this word on a little-endian target.
  EXPECT_EQ(w[7], 0xAB000000u);  // bytes 28-30 cleared, byte 31 left as it was
  // The block info pointer may be null. out still owns the Int32 clone, which is replaced by a
  // Float32 one, so the reference copy must not be used after this call.
  one.clone_util(nullptr, &out, nullptr, nullptr);
  EXPECT_EQ(dynamic_cast<F32Scalar const&>(*out).value(), 1.0f);
}

TEST(ParameterTensors, ReadFromTheStream) {
  Graph g;
  GraphWriter w;
  // The stream carries bare values with no rank or type in front: three dims, one float, one int,
  // 20 bytes in all. The type whose deserialize is called decides how much is read, so the calls
  // have to follow the order of writing.
  w.words({4, 5, 6});
  w.word(bits(-0.5f));
  w.word(0xFFFFFFF0u);
  Reader r(w.bytes(), &g);
  trisk::uptr_DWD<Tensor> s = TensorShape<3>::deserialize(r.d);
  EXPECT_EQ(r.d.offset(), 12u);
  trisk::uptr_DWD<Tensor> f = F32Scalar::deserialize(r.d);
  EXPECT_EQ(r.d.offset(), 16u);
  trisk::uptr_DWD<Tensor> i = I32Scalar::deserialize(r.d);
  EXPECT_EQ(r.d.bytes_left(), 0u);
  // The tensors lie in the graph's crate, as the record count below shows, so the owning pointer
  // must not delete them and they are usable only while g is alive.
  EXPECT_TRUE(s.get_deleter().delete_disabled());
  EXPECT_EQ(s->dim(2), 6u);
  EXPECT_EQ(dynamic_cast<F32Scalar const&>(*f).value(), -0.5f);
  EXPECT_EQ(dynamic_cast<F32Scalar const&>(*f).code_word(), 0x060404u);
  EXPECT_EQ(dynamic_cast<I32Scalar const&>(*i).value(), -16);
  EXPECT_EQ(g.crate.record_count(), 3u);
  EXPECT_EQ(g.crate.chunk(0)->used, 16u + 12u + 12u);  // four words, then three and three
}

TEST(TensorUtilities, StorageSizeOfAnOutputDefinition) {
  OutputDef d{};
  d.dtype = DType::QUInt8;
  d.max_sizes[0] = 1, d.max_sizes[1] = 3, d.max_sizes[2] = 3, d.max_sizes[3] = 3;
  d.max_sizes[4] = 1000;  // only four sizes count
  // 1 * 3 * 3 * 3 is 27 bytes, reported as 256. The float case below is 9 * 64 * 4 = 2304 bytes,
  // already a multiple of 256, and comes back unchanged.
  EXPECT_EQ(trisk::get_tensor_size(d), 256u);
  d.dtype = DType::Float32;
  d.max_sizes[3] = 64;
  EXPECT_EQ(trisk::get_tensor_size(d), 9u * 64 * 4);
  // One zero dim makes the whole size zero, without being raised to 256.
  d.max_sizes[0] = 0;
  EXPECT_EQ(trisk::get_tensor_size(d), 0u);
  d.dtype = DType::Int64;
  // These two dims alone give 2^32 elements, before the remaining 3 * 64 and the 8 bytes of an
  // Int64. The size function throws instead of returning a wrapped product.
  d.max_sizes[0] = 0x10000, d.max_sizes[1] = 0x10000;
  EXPECT_THROW(trisk::get_tensor_size(d), std::overflow_error);
  EXPECT_EQ(trisk::tensor_generator_scalar(nullptr, d, nullptr, 0), nullptr);
}

}  // namespace
}  // namespace param_tensor_test
