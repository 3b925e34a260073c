/*
 * Checks how tensors are made from an output definition or a stream, and how a FakeTensor answers
 * storage calls. Two expectation tables drive most tests: kStandardRows mirrors the generic lookup
 * table in order, and kCodes lists the map entries that have a type of their own. The tests walk
 * them, call the generators and compare the dynamic type of the result, or the logged text when a
 * lookup is refused.
 */
#include <gtest/gtest.h>

#include <typeindex>

#include "engine/tensor/tensor_generator.h"
#include "tests/engine/tensor/tensor_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/tensor_writer.h"

namespace tensor_generator_test {
namespace {

using tensor_test::Reader;
using tensor_test::TestAllocator;
using zp_test::GraphWriter;
using zp_test::runtime_error_text;

template <class T>
using CT = ConcreteTensor<T>;

// Sizes past the rank are zeroed, so a caller may pass more than it uses: rank 4 with {7, 8, 9,
// 10, 11} leaves max_sizes[4] at 0. Offset 2 and step 0.5 are read back from a tensor's interface
// in a later test.
OutputDef def_of(unsigned rank, DType dt, std::array<uint32_t, 8> sizes = {1, 1, 1, 1, 1, 1, 1, 1}) {
  OutputDef d{};
  d.rank = rank;
  d.dtype = dt;
  for (unsigned i = 0; i < 8; ++i) d.max_sizes[i] = i < rank ? sizes[i] : 0;
  d.zero_offset = 2;
  d.stepsize = 0.5f;
  return d;
}

// The count tells which table was searched: 34 for the generic generator, 0 or 1 for the
// generators of single types. The text is compared exactly, trailing newline included.
std::string lookup_failed(int count) {
  return "tensor_generator:100::ERROR:Lookup in " + std::to_string(count) + " tensor types failed\n";
}

// Rows are matched to the library's table by index, and several share a (rank, dtype) pair, so
// their order is part of what is expected.
struct Row {
  int rank;
  DType dtype;
  std::type_index type;
};

// The standard table, row by row.
std::vector<Row> const kStandardRows = {
    {4, DType::Float32, typeid(CT<Tdefs::PlainFloat>)},
    {5, DType::Float32, typeid(CT<Tdefs::PlainFloat5D>)},
    {4, DType::Float16, typeid(CT<Tdefs::PlainFloat16>)},
    {4, DType::QUInt8, typeid(CT<Tdefs::QuantUint8>)},
    {5, DType::QUInt8, typeid(CT<Tdefs::QuantUint8_5D>)},
    {4, DType::QInt8, typeid(CT<Tdefs::QuantInt8>)},
    {5, DType::QInt8, typeid(CT<Tdefs::QuantInt8_5D>)},
    {4, DType::QUInt16, typeid(CT<Tdefs::QuantUint16>)},
    {5, DType::QUInt16, typeid(CT<Tdefs::QuantUint16_5D>)},
    {4, DType::QInt16, typeid(CT<Tdefs::QuantInt16>)},
    {4, DType::QInt32, typeid(CT<Tdefs::QuantInt32>)},
    {4, DType::Int32, typeid(CT<Tdefs::Int32>)},
    {5, DType::Int32, typeid(CT<Tdefs::Int32_5D>)},
    {6, DType::Int32, typeid(CT<Tdefs::Int32_6D>)},
    {4, DType::QUInt8, typeid(CT<Tdefs::QUint8Crouton>)},
    {4, DType::QInt8, typeid(CT<Tdefs::QInt8Crouton>)},
    {4, DType::QUInt8, typeid(CT<Tdefs::QUint8Crouton4x1>)},
    {4, DType::QUInt8, typeid(CT<Tdefs::QUint8Crouton2x2>)},
    {4, DType::QUInt16, typeid(CT<Tdefs::QUint16Crouton>)},
    {4, DType::QInt16, typeid(CT<Tdefs::QInt16Crouton>)},
    {4, DType::QUInt16, typeid(CT<Tdefs::QUint16Crouton_AR4>)},
    {4, DType::QUInt16, typeid(CT<Tdefs::QUint16Crouton_AR8>)},
    {4, DType::QUInt16, typeid(CT<Tdefs::QUint16H1WideCrouton>)},
    {4, DType::QInt32, typeid(CT<Tdefs::QInt32Crouton>)},
    {4, DType::Int32, typeid(CT<Tdefs::QFloat>)},
    {4, DType::Int32, typeid(CT<Tdefs::QFloatCrouton>)},
    {4, DType::Int32, typeid(CT<Tdefs::Int32Crouton>)},
    {4, DType::Float16, typeid(CT<Tdefs::PlainFloat16_TCM>)},
    {5, DType::Float16, typeid(CT<Tdefs::PlainFloat16_5D>)},
    {4, DType::Int64, typeid(CT<Tdefs::Int64>)},
    {5, DType::QInt16, typeid(CT<Tdefs::QuantInt16_5D>)},
    {4, DType::BFloat16, typeid(CT<Tdefs::PlainBFloat16>)},
    {5, DType::BFloat16, typeid(CT<Tdefs::PlainBFloat16_5D>)},
    {4, DType::BFloat16, typeid(CT<Tdefs::BFloat16Crouton>)},
};

TEST(TensorGenerator, EveryRowOfTheStandardTableMakesItsType) {
  auto const& table = trisk::tensor_generator_lookup<Tensor>::typedescs;
  ASSERT_EQ(table.size(), kStandardRows.size());
  Graph g;
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].rank, kStandardRows[i].rank) << i;
    EXPECT_EQ(table[i].dtype, kStandardRows[i].dtype) << i;
    // Calling the row's own generator reaches rows the generic lookup does not return, such as the
    // croutons. The sizes all differ, so dim(k) == k + 1 also catches swapped or shifted
    // dimensions.
    std::unique_ptr<Tensor> t = table[i].generator(nullptr, def_of(kStandardRows[i].rank, table[i].dtype,
                                                                   {1, 2, 3, 4, 5, 6, 7, 8}), g);
    ASSERT_NE(t, nullptr) << i;
    EXPECT_EQ(std::type_index(typeid(*t)), kStandardRows[i].type) << i;
    EXPECT_EQ(static_cast<int>(t->rank()), kStandardRows[i].rank);
    EXPECT_EQ(t->get_dtype_intfc().dtype, kStandardRows[i].dtype);
    for (int k = 0; k < kStandardRows[i].rank; ++k) EXPECT_EQ(t->dim(k), static_cast<unsigned>(k + 1));
  }
}

// The expected type is that of the earliest row with the same pair. The row {4, QUInt8,
// QUint8Crouton}, for instance, must yield QuantUint8, because that row stands earlier in the
// table.
TEST(TensorGenerator, TheGenericGeneratorTakesTheFirstRowOfThePair) {
  Graph g;
  zp_test::LogCapture log;
  for (Row const& r : kStandardRows) {
    std::unique_ptr<Tensor> t = trisk::tensor_generator<Tensor>(nullptr, def_of(r.rank, r.dtype), g);
    ASSERT_NE(t, nullptr);
    auto first = std::find_if(kStandardRows.begin(), kStandardRows.end(),
                              [&](Row const& x) { return x.rank == r.rank && x.dtype == r.dtype; });
    EXPECT_EQ(std::type_index(typeid(*t)), first->type);
  }
  // Never a crouton, never QFloat.
  EXPECT_EQ(typeid(*trisk::tensor_generator<Tensor>(nullptr, def_of(4, DType::QUInt8), g)),
            typeid(CT<Tdefs::QuantUint8>));
  EXPECT_EQ(typeid(*trisk::tensor_generator<Tensor>(nullptr, def_of(4, DType::Int32), g)), typeid(CT<Tdefs::Int32>));
  EXPECT_TRUE(log.messages().empty());
  // Unknown pairs: the failed lookup and no tensor.
  for (auto [rank, dt] : std::vector<std::pair<unsigned, DType>>{
           {6, DType::Float32}, {3, DType::QUInt8}, {4, DType::UNKNOWN}, {5, DType::QInt32}, {4, DType::Multi}}) {
    log.clear();
    EXPECT_EQ(trisk::tensor_generator<Tensor>(nullptr, def_of(rank, dt), g), nullptr);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].text, lookup_failed(34));
    EXPECT_EQ(log.messages()[0].level, 0);
  }
  EXPECT_EQ(trisk::tensor_generator_lookup<Tensor>::lookup(7, DType::Float32), nullptr);
}

// The definition says rank 5 and Float32, yet a rank 4 QUInt8 crouton is built: rank and type come
// from the template argument, and the definition supplies the sizes, offset and step.
TEST(TensorGenerator, TheTemplateIgnoresTheDefinitionsRankAndType) {
  Graph g;
  OutputDef d = def_of(5, DType::Float32, {1, 5, 9, 40, 7});
  std::unique_ptr<Tensor> t = trisk::make_tensor_template<Tensor, CT<Tdefs::QUint8Crouton>>(nullptr, d, g);
  ASSERT_NE(t, nullptr);
  auto& c = static_cast<CT<Tdefs::QUint8Crouton>&>(*t);
  EXPECT_EQ(c.get_dtype_intfc().dtype, DType::QUInt8);
  EXPECT_EQ(c.interface_offset(), 2);
  EXPECT_EQ(c.interface_scale(), 0.5f);
  // A crouton made from a definition: padded extents, a table of null blocks.
  Shape<4> const& s = *c.shape_ptr();
  // The sizes 5, 9 and 40 are rounded up to 8, 16 and 64, and the fifth size, 7, is dropped. That
  // makes 8 * 16 * 64 = 8192 one-byte elements, or four blocks of 2048 bytes, hence the table
  // length below.
  EXPECT_EQ(std::vector<uint32_t>(s.max_dims, s.max_dims + 4), std::vector<uint32_t>({1, 8, 16, 64}));
  ASSERT_EQ(c.blocktab_len(), 4u);
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(*c.blocktab_at(i), nullptr);
  EXPECT_EQ(c.raw_data(), nullptr);
}

// The map's table: code, type identity, accepted (rank, DType), count logged
// on failure, and whether a stream reader is given.
struct Code {
  unsigned code;
  std::type_index type;
  unsigned rank;
  DType dtype;
  int count;
  bool reader;
};

// The count is 1 for a type that also has a row in kStandardRows and 0 for the others:
// PlainFloat16_TCM is in that table, so code 5 has 1, while F16Crouton is not, so code 41 has 0.
// Codes 0, 1, 6 and 7 are left out, as they share the generic generator.
std::vector<Code> const kCodes = {
    {2, typeid(CT<Tdefs::PlainFloat>), 4, DType::Float32, 1, false},
    {3, typeid(CT<Tdefs::PlainFloat_TCM>), 4, DType::Float32, 0, false},
    {4, typeid(CT<Tdefs::PlainFloat16>), 4, DType::Float16, 1, false},
    {5, typeid(CT<Tdefs::PlainFloat16_TCM>), 4, DType::Float16, 1, false},
    {8, typeid(CT<Tdefs::Int32>), 4, DType::Int32, 1, false},
    {9, typeid(CT<Tdefs::Int32_TCM>), 4, DType::Int32, 0, false},
    {10, typeid(CT<Tdefs::Int32Crouton>), 4, DType::Int32, 1, false},
    {11, typeid(CT<Tdefs::Int32Crouton_TCM>), 4, DType::Int32, 0, false},
    {12, typeid(CT<Tdefs::QuantUint8>), 4, DType::QUInt8, 1, false},
    {13, typeid(CT<Tdefs::QuantUint8_TCM>), 4, DType::QUInt8, 0, false},
    {14, typeid(CT<Tdefs::QuantInt8>), 4, DType::QInt8, 1, false},
    {15, typeid(CT<Tdefs::QuantInt8_TCM>), 4, DType::QInt8, 0, false},
    {16, typeid(CT<Tdefs::QuantUint16>), 4, DType::QUInt16, 1, false},
    {17, typeid(CT<Tdefs::QuantUint16_TCM>), 4, DType::QUInt16, 0, false},
    {18, typeid(CT<Tdefs::QuantInt16>), 4, DType::QInt16, 1, false},
    {19, typeid(CT<Tdefs::QuantInt16_TCM>), 4, DType::QInt16, 0, false},
    {20, typeid(CT<Tdefs::QuantInt32>), 4, DType::QInt32, 1, false},
    {21, typeid(CT<Tdefs::QuantInt32_TCM>), 4, DType::QInt32, 0, false},
    {22, typeid(CT<Tdefs::QUint8Crouton>), 4, DType::QUInt8, 1, false},
    {23, typeid(CT<Tdefs::QUint8Crouton_TCM>), 4, DType::QUInt8, 0, false},
    {24, typeid(CT<Tdefs::QInt8Crouton>), 4, DType::QInt8, 1, false},
    {25, typeid(CT<Tdefs::QInt8Crouton_TCM>), 4, DType::QInt8, 0, false},
    {26, typeid(CT<Tdefs::QUint8Crouton4x1>), 4, DType::QUInt8, 1, true},
    {27, typeid(CT<Tdefs::QUint8Crouton4x1_TCM>), 4, DType::QUInt8, 0, true},
    {28, typeid(CT<Tdefs::QUint8Crouton2x2>), 4, DType::QUInt8, 1, true},
    {29, typeid(CT<Tdefs::QUint8Crouton2x2_TCM>), 4, DType::QUInt8, 0, false},
    {30, typeid(CT<Tdefs::QUint8WideCrouton>), 4, DType::QUInt8, 0, false},
    {31, typeid(CT<Tdefs::QUint8WideCrouton_TCM>), 4, DType::QUInt8, 0, false},
    {32, typeid(CT<Tdefs::QUint8WideCrouton2x2>), 4, DType::QUInt8, 0, true},
    {33, typeid(CT<Tdefs::QUint8WideCrouton2x2_TCM>), 4, DType::QUInt8, 0, false},
    {34, typeid(CT<Tdefs::QUint16Crouton>), 4, DType::QUInt16, 1, false},
    {35, typeid(CT<Tdefs::QUint16Crouton_TCM>), 4, DType::QUInt16, 0, false},
    {36, typeid(CT<Tdefs::QInt32Crouton>), 4, DType::QInt32, 1, false},
    {37, typeid(CT<Tdefs::QInt32Crouton_TCM>), 4, DType::QInt32, 0, false},
    {38, typeid(CT<Tdefs::QInt32WideCrouton>), 4, DType::QInt32, 0, false},
    {39, typeid(CT<Tdefs::QInt32WideCrouton_TCM>), 4, DType::QInt32, 0, false},
    {40, typeid(TensorShape<4>), 4, DType::UNKNOWN, 0, true},
    {41, typeid(CT<Tdefs::F16Crouton>), 4, DType::Float16, 0, false},
    {42, typeid(CT<Tdefs::F16Crouton_TCM>), 4, DType::Float16, 0, false},
    {43, typeid(CT<Tdefs::Predicate>), 4, DType::QUInt8, 0, true},
    {44, typeid(CT<Tdefs::QUint16H1WideCrouton>), 4, DType::QUInt16, 1, false},
    {45, typeid(CT<Tdefs::QUint16H1WideCrouton_TCM>), 4, DType::QUInt16, 0, false},
};

// The 42 codes of kCodes and the 4 generic ones make up the 46 entries, so a code added to the map
// needs a row in kCodes and new bounds here.
TEST(TensorInfoMap, HoldsCodesZeroToFortyFive) {
  auto const& map = trisk::get_tensor_info_map();
  ASSERT_EQ(map.size(), 46u);
  EXPECT_EQ(map.begin()->first, 0);
  EXPECT_EQ(map.rbegin()->first, 45);
  for (unsigned code : {0u, 1u, 6u, 7u}) {
    trisk::TensorTypeInfo const& i = map.at(static_cast<uint8_t>(code));
    EXPECT_EQ(*i.type, typeid(Tensor));
    EXPECT_FALSE(i.has_deserializer);
    EXPECT_EQ(i.deserializer, nullptr);
    EXPECT_EQ(i.generator, &trisk::tensor_generator<Tensor>);
  }
  for (Code const& c : kCodes) {
    trisk::TensorTypeInfo const& i = map.at(static_cast<uint8_t>(c.code));
    EXPECT_EQ(std::type_index(*i.type), c.type) << c.code;
    EXPECT_EQ(i.has_deserializer, c.reader) << c.code;
    EXPECT_EQ(i.deserializer != nullptr, c.reader) << c.code;
    EXPECT_NE(i.generator, nullptr);
  }
  // Filling again keeps every entry.
  trisk::tensor_generator_fn before = map.at(2).generator;
  // Key 2 is already present, so emplace inserts nothing and the entry for int is dropped;
  // assigning to the key instead would replace the generator.
  trisk::get_tensor_info_map().emplace(uint8_t{2}, trisk::TensorTypeInfo{&typeid(int), false, nullptr, nullptr});
  EXPECT_EQ(map.at(2).generator, before);
}

TEST(TensorInfoMap, PerTypeGeneratorsMakeTheirTypeOrLogTheirCount) {
  Graph g;
  zp_test::LogCapture log;
  auto const& map = trisk::get_tensor_info_map();
  for (Code const& c : kCodes) {
    SCOPED_TRACE(c.code);
    trisk::tensor_generator_fn gen = map.at(static_cast<uint8_t>(c.code)).generator;
    std::unique_ptr<Tensor> t = gen(nullptr, def_of(c.rank, c.dtype), g);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::type_index(typeid(*t)), c.type);
    EXPECT_TRUE(log.messages().empty());
    // Another rank, then another DType.
    EXPECT_EQ(gen(nullptr, def_of(5, c.dtype), g), nullptr);
    // The conditional picks a DType that differs from the row's: Int64, or Float32 should a row
    // use Int64 itself. The rank stays 4, so the DType alone causes this refusal.
    EXPECT_EQ(gen(nullptr, def_of(4, c.dtype == DType::Int64 ? DType::Float32 : DType::Int64), g), nullptr);
    auto m = log.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].text, lookup_failed(c.count));
    EXPECT_EQ(m[1].text, lookup_failed(c.count));
    log.clear();
  }
  // The generic codes.
  EXPECT_EQ(map.at(6).generator(nullptr, def_of(6, DType::Float32), g), nullptr);
  EXPECT_EQ(log.messages().at(0).text, lookup_failed(34));
}

TEST(TensorInfoMap, ShapeAndPredicateGenerators) {
  Graph g;
  zp_test::LogCapture log;
  auto const& map = trisk::get_tensor_info_map();
  std::unique_ptr<Tensor> s = map.at(40).generator(nullptr, def_of(4, DType::UNKNOWN, {7, 8, 9, 10, 11}), g);
  ASSERT_NE(s, nullptr);
  auto const& shape = static_cast<TensorShape<4> const&>(*s);
  EXPECT_EQ(std::vector<unsigned>(shape.dims(), shape.dims() + 4), std::vector<unsigned>({7, 8, 9, 10}));
  // The shape's entry accepts UNKNOWN as its DType, so QUInt8 is refused even with the right rank.
  // The logged count is 0 because TensorShape<4> has no row in the standard table.
  EXPECT_EQ(map.at(40).generator(nullptr, def_of(4, DType::QUInt8), g), nullptr);
  EXPECT_EQ(log.messages().at(0).text, lookup_failed(0));
  // A predicate holds one value: other sizes are refused, and nothing stays but crate records.
  unsigned records = g.crate.record_count();
  // Rank and DType pass the lookup here; the last size, 2, makes construction throw, where a
  // failed lookup would log and return null.
  EXPECT_EQ(runtime_error_text([&] { map.at(43).generator(nullptr, def_of(4, DType::QUInt8, {1, 1, 1, 2}), g); }),
            "singular tensor with shape not 1's");
  // One record may stay in the crate after the throw, so the check is an upper bound and not an
  // equality.
  EXPECT_LE(g.crate.record_count(), records + 1);
  std::unique_ptr<Tensor> p = map.at(43).generator(nullptr, def_of(4, DType::QUInt8), g);
  EXPECT_EQ(p->total_storage_elements(), 1u);
}

TEST(TensorInfoMap, StreamReadersOfTheMap) {
  Graph g;
  alignas(2048) static uint8_t blocks[4 * 2048];
  TestAllocator alloc;
  // Kind 0 adds no bits to an offset, so reference {1, 2048} maps to blocks + 2048. An offset at
  // or past the pool's 8192 bytes would map to null; the largest used is 6144.
  alloc.pools.push_back({reinterpret_cast<uintptr_t>(blocks), sizeof blocks, 0});
  GraphWriter w;
  zp_test::write_interface(w, 9, 0.125f);
  zp_test::write_shape(w, {{1}, {5, 8}, {9, 16}, {40, 64}});
  zp_test::blocktable_plain(w, {{1, 0}, {1, 2048}, {1, 4096}, {1, 6144}});
  w.words({3, 4, 5, 6});  // a shape tensor
  zp_test::write_interface(w, 1, 1.0f);
  zp_test::write_shape(w, {{1}, {1}, {1}, {1}});
  zp_test::block_ref_plain(w, {1, 256});  // a predicate
  Reader r(w.bytes(), &g, &alloc);
  auto const& map = trisk::get_tensor_info_map();
  unsigned records = g.crate.record_count();
  // Each reader takes up where the one before stopped, so these calls must keep the order of the
  // writes above. Zero bytes left afterwards shows that the three together consumed the whole
  // stream.
  trisk::uptr_DWD<Tensor> c = map.at(26).deserializer(r.d);
  trisk::uptr_DWD<Tensor> s = map.at(40).deserializer(r.d);
  trisk::uptr_DWD<Tensor> p = map.at(43).deserializer(r.d);
  EXPECT_EQ(r.d.bytes_left(), 0u);
  EXPECT_GT(g.crate.record_count(), records);
  ASSERT_EQ(typeid(*c), typeid(CT<Tdefs::QUint8Crouton4x1>));
  // The object lives in the graph's crate, so the pointer's deleter must leave it alone; deleting
  // it here would release memory that the crate manages.
  EXPECT_TRUE(c.get_deleter().delete_disabled());
  long idx[4] = {0, 4, 9, 33};
  // Index 9 lies in the second block of 8 and index 33 in the second of 32, so the table entry is
  // 1 * 2 + 1 = 3. Inside that block, index 4 contributes 4 * 256 = 1024 and the two remainders of
  // 1 contribute 5, giving 1029.
  EXPECT_EQ(c->element_addr(4, idx, nullptr), blocks + 3 * 2048 + 1029);
  EXPECT_EQ(c->get_dtype_intfc().offset, 9);
  ASSERT_EQ(typeid(*s), typeid(TensorShape<4>));
  EXPECT_EQ(s->dim(3), 6u);
  ASSERT_EQ(typeid(*p), typeid(CT<Tdefs::Predicate>));
  EXPECT_EQ(p->raw_data(), blocks + 256);

  // A pre-sized segment without room for the object.
  GraphWriter w2;
  zp_test::write_interface(w2, 9, 0.125f);
  Reader r2(w2.bytes(), &g, &alloc);
  alignas(8) static char region[8];
  // Eight bytes cannot hold the tensor object, and the stream holds an interface with no shape
  // after it, so the overflow must be raised before shape or block data is needed.
  r2.d.setup_dcrate_out(region, sizeof region);
  EXPECT_THROW(map.at(32).deserializer(r2.d), trisk::dcrate_seg_overflow_error);
}

// A window onto memory the tensor does not own.
class Window final : public FakeTensor {
 public:
  ZP_TENSOR_HEAP_ALLOCATION
  trisk::InterfaceRef interface() const override { return ifc_.get_refobj(); }
  // Just the descriptive methods are overridden; storage operations stay with FakeTensor, whose
  // own answers the test below examines.
  unsigned rank() const override { return 4; }
  unsigned dim(unsigned) const override { return 1; }
  dims_ref get_dims() const override { return {dims_, 4}; }
  void* element_addr(unsigned, long const*, trisk::InterfaceRef*) const override { return nullptr; }
  DTypeScaleOff get_dtype_intfc() const override { return {DType::QUInt8, 1.0f, 0}; }
  bool set_dims(unsigned const*) override { return false; }
  bool set_dims(Tensor const&) override { return false; }

 private:
  Interface ifc_{0x010101};
  unsigned dims_[4] = {1, 1, 1, 1};
};

// Returns the text of the FakeTensor_badmethod that fn throws. If nothing is thrown, the fixed
// text returned matches no method name and the comparison fails; an exception of another type
// passes through.
template <class Fn>
std::string badmethod_text(Fn fn) {
  try {
    fn();
  } catch (FakeTensor_badmethod const& e) {
    return e.what();
  }
  return "(no FakeTensor_badmethod)";
}

TEST(FakeTensor, StorageOperationsItCannotPerform) {
  zp_test::LogCapture log;
  Window w;
  // Unlike the storage queries below, raw_data() does not throw: it logs an error and returns
  // null.
  EXPECT_EQ(w.raw_data(), nullptr);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].text, "fake_tensor:65::ERROR:FakeTensor bad method call\n");
  w.set_raw_data_despite_danger(&w);
  EXPECT_EQ(badmethod_text([&] { w.total_storage_elements(); }), "total_storage_elements");
  // The byte count fails under the name total_storage_elements, not its own.
  EXPECT_EQ(badmethod_text([&] { w.total_storage_bytes(); }), "total_storage_elements");
  trisk::Allocator a;
  EXPECT_EQ(badmethod_text([&] { w.allocate_func(a, 0); }), "allocate");
  EXPECT_EQ(badmethod_text([&] { w.compare_sametype(&w); }), "compare_sametype");
  EXPECT_EQ(badmethod_text([&] { w.clone_util(nullptr, nullptr, nullptr, nullptr); }), "clone_util");
  tensor_test::EnumeratedBlocks e;
  // Enumeration does not throw either: it supplies no blocks, so code that walks the memory of
  // many tensors can include a fake one.
  w.enum_memory_blocks(e);
  EXPECT_TRUE(e.calls.empty());
  EXPECT_EQ(w.get_checksum(), 0u);
  EXPECT_EQ(runtime_error_text([&] { w.allocate_func(a, 0); }), "allocate");  // a std::runtime_error
}

}  // namespace
}  // namespace tensor_generator_test
