/*
 * Checks the conversions between floats and stored tensor elements, through the rows of
 * ifc_method_table and through the typed classes ScaleOffsetInterface and PlainInterface, which
 * have to agree. An Interface carries a code word; get_refobj turns it into an InterfaceRef, a
 * table row paired with an object, and reads and writes go through that pair. Later tests hash and
 * compare quantized records, place them in a graph's crate and read them from a stream, while
 * plain types share the table row itself and add no record. Accessors then tie an element to its
 * interface.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/tensor/interface.h"
#include "tests/engine/tensor/tensor_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/tensor_writer.h"

namespace interface_test {
namespace {

using tensor_test::bits;
using zp_test::runtime_error_text;
using tensor_test::from_bits;
using tensor_test::Reader;
using trisk::ifc_method_table;
using zp_test::GraphWriter;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(MethodTable, RowsCarryTheInfoWordsAndTheirKind) {
  for (unsigned dt = 0; dt < trisk::kInterfaceRows; ++dt) {
    trisk::InterfaceMethods const& row = ifc_method_table[dt];
    EXPECT_EQ(row.code, DType_info(static_cast<DType>(dt))) << dt;
    bool quantized = (row.code & DTYPE_FLAG_QUANTIZED) != 0;
    // Rows without the quantized flag hold null hash and compare pointers, so code that calls
    // through a row has to test the flag first. The read, write and get_qparms pointers are set in
    // each row and need no such test.
    EXPECT_EQ(row.hash != nullptr, quantized) << dt;
    EXPECT_EQ(row.compare != nullptr, quantized) << dt;
    ASSERT_NE(row.read_float, nullptr);
    ASSERT_NE(row.write_float, nullptr);
    ASSERT_NE(row.get_qparms, nullptr);
  }
  // A plain row is the interface object of its type and answers the null parameters.
  for (unsigned dt : {4u, 5u, 8u, 9u, 10u}) {
    // The row doubles as an Interface because it begins with a code word of its own. Resolving it
    // leads back to the same row, so methods and refobj are one address here, unlike a quantized
    // record, where refobj is the record.
    Interface const* ifc = &ifc_method_table[dt];
    trisk::InterfaceRef r = ifc->get_refobj();
    EXPECT_EQ(r.methods, &ifc_method_table[dt]);
    EXPECT_EQ(r.refobj, ifc);
    EXPECT_EQ(r.get_qparms(), &Interface::null_parms);
  }
  // shared() returns the row's address, not a new object, so plain interfaces of one type can be
  // told equal by pointer.
  EXPECT_EQ(PlainInterface<float>::shared(), &ifc_method_table[4]);
  EXPECT_EQ(PlainInterface<int>::shared(), &ifc_method_table[5]);
  EXPECT_EQ(PlainInterface<long long>::shared(), &ifc_method_table[9]);
  EXPECT_EQ(PlainInterface<Float16>::shared(), &ifc_method_table[8]);
  EXPECT_EQ(PlainInterface<BFloat16>::shared(), &ifc_method_table[10]);
}

TEST(MethodTable, RowZeroReadsZeroAndIgnoresWrites) {
  // The second-lowest byte, 0x0C, is the 12. The reference falls back to row 0 for both of its
  // halves, so the odd object itself is not handed on to the row's functions.
  Interface odd{0x00010C01};  // a quantized code word naming DType 12
  trisk::InterfaceRef r = odd.get_refobj();
  EXPECT_EQ(r.methods, &ifc_method_table[0]);
  EXPECT_EQ(r.refobj, &ifc_method_table[0]);
  // These are the bits of 1.0f, so a read that really looked at the element would give 1.0 and not
  // 0.0, and a stored 5.0f would change them.
  uint32_t element = 0x3F800000;
  EXPECT_EQ(r.read_float(&element), 0.0f);
  r.write_float(&element, 5.0f);
  EXPECT_EQ(element, 0x3F800000u);
  EXPECT_EQ(r.get_qparms(), &Interface::null_parms);
}

// Quantizes x by two routes, the table row's write_float and the class's own convert_from_float,
// and expects the same element from both. A mismatch is reported but does not stop the caller,
// which still gets the value written through the row.
template <class T>
T quantize(int32_t offset, float scale, float x) {
  ScaleOffsetInterface<T> ifc(offset, scale);
  T q{};
  ifc.get_refobj().write_float(&q, x);
  EXPECT_EQ(q, ifc.convert_from_float(x));
  return q;
}

// With offset 0 and scale 1 the steps can be seen one at a time: round with ties to even, saturate
// to the int32 range, then clamp to the element type. For -1.5 the rounded value is -2, which
// signed types keep and unsigned types clamp to 0. For 1e10 the int32 step gives INT32_MAX, which
// then clamps to 255, 127, 65535 or 32767.
TEST(Quantize, RoundsToNearestEvenSaturatesThenClamps) {
  struct Case {
    float x;
    // Expected values are held as int32_t for each width, so one table serves the signed and
    // unsigned types without narrowing.
    int32_t u8, i8, u16, i16, i32;
  };
  const Case cases[] = {
      {0.5f, 0, 0, 0, 0, 0},
      {1.5f, 2, 2, 2, 2, 2},
      {2.5f, 2, 2, 2, 2, 2},
      {-0.5f, 0, 0, 0, 0, 0},
      {-1.5f, 0, -2, 0, -2, -2},
      {-2.5f, 0, -2, 0, -2, -2},
      {1000.0f, 255, 127, 1000, 1000, 1000},
      {-1000.0f, 0, -128, 0, -1000, -1000},
      {70000.0f, 255, 127, 65535, 32767, 70000},
      {-40000.0f, 0, -128, 0, -32768, -40000},
      {1e10f, 255, 127, 65535, 32767, INT32_MAX},
      {-1e10f, 0, -128, 0, -32768, INT32_MIN},
      {kInf, 255, 127, 65535, 32767, INT32_MAX},
      {-kInf, 0, -128, 0, -32768, INT32_MIN},
      // A NaN becomes -1 before the clamp.
      {kNaN, 0, -1, 0, -1, -1},
  };
  for (Case const& c : cases) {
    // The expectations below do not print the input, so the trace adds x to a failure message.
    SCOPED_TRACE(c.x);
    EXPECT_EQ(quantize<unsigned char>(0, 1.0f, c.x), c.u8);
    EXPECT_EQ(quantize<signed char>(0, 1.0f, c.x), c.i8);
    EXPECT_EQ(quantize<unsigned short>(0, 1.0f, c.x), c.u16);
    EXPECT_EQ(quantize<short>(0, 1.0f, c.x), c.i16);
    EXPECT_EQ(quantize<int>(0, 1.0f, c.x), c.i32);
  }
}

TEST(Quantize, OffsetAndReciprocalInOneFusedMultiplyAdd) {
  // 1.5 * (1/3) is 0.5000000149: rounded on its own it is 0.5, and 2^23 + 0.5
  // would round to even (8388608). Fused, the sum rounds up.
  EXPECT_EQ(quantize<int>(8388608, 3.0f, 1.5f), 8388609);
  // 1.0 * 2 + 128 = 130: the write multiplies by the reciprocal of the scale and then adds the
  // offset.
  EXPECT_EQ(quantize<unsigned char>(128, 0.5f, 1.0f), 130);
  // The offset goes in before the clamp: -70 * 2 + 128 = -12, which clamps to 0. Clamping -140
  // first and adding 128 afterwards would give 128.
  EXPECT_EQ(quantize<unsigned char>(128, 0.5f, -70.0f), 0);
  EXPECT_EQ(quantize<signed char>(-5, 0.25f, 1.0f), -1);
}

// A read is (element - offset) * scale, here (130 - 128) * 0.5 = 1.0. The cases that follow use
// offsets that push the difference out of the element's own range, so it has to be taken in a
// wider integer.
TEST(Dequantize, SmallTypesSubtractInIntegersQInt32InFloats) {
  unsigned char u8 = 130;
  ScaleOffsetInterface<unsigned char> a(128, 0.5f);
  EXPECT_EQ(a.get_refobj().read_float(&u8), 1.0f);
  short i16 = -32768;
  ScaleOffsetInterface<short> b(32767, 1.0f);
  // -32768 - 32767 = -65535 does not fit in 16 bits; a wrapped difference would read as 1.
  EXPECT_EQ(b.get_refobj().read_float(&i16), -65535.0f);
  unsigned short u16 = 65535;
  ScaleOffsetInterface<unsigned short> c(-3, 2.0f);
  // 65535 + 3 = 65538, times 2 is 131076, again beyond 16 bits before the scale is applied.
  EXPECT_EQ(c.get_refobj().read_float(&u16), 131076.0f);
  signed char i8 = -128;
  ScaleOffsetInterface<signed char> e(127, 0.5f);
  EXPECT_EQ(e.get_refobj().read_float(&i8), -127.5f);
  // QInt32: float(16777217) - float(1) = 16777215; the integer difference
  // 16777216 would give 16777216.
  int q = 16777217;
  // 16777217 is 2^24 + 1, which a float cannot hold, so it becomes 16777216 before the offset of 1
  // is taken away.
  ScaleOffsetInterface<int> d(1, 1.0f);
  EXPECT_EQ(d.get_refobj().read_float(&q), 16777215.0f);
  EXPECT_EQ(d.convert_to_float(q), 16777215.0f);
}

TEST(PlainRows, ConvertEachElementType) {
  struct Case {
    unsigned dtype;
    float x;
    uint64_t stored;  // the element's bits after the write
  };
  // Integer rows round ties to even, saturate at the limits of their own width and turn NaN into
  // -1: 2.5 gives 2, 3.5 gives 4 and -3.5 gives -4. For the two 16-bit float rows a NaN has to
  // stay a NaN: simply dropping the low half of 0x7F800001 would leave 0x7F80, which is infinity,
  // so 0x7FA0 is expected. Of the last two ties, 0x3F808000 goes down to 0x3F80 and 0x3F818000 up
  // to 0x3F82, both even.
  const Case writes[] = {
      {4, 1.5f, 0x3FC00000},
      {4, -0.0f, 0x80000000},
      {5, 2.5f, 2},
      {5, 3.5f, 4},
      {5, -2.5f, 0xFFFFFFFEu},
      {5, kNaN, 0xFFFFFFFFu},
      {5, 1e10f, 0x7FFFFFFF},
      {5, -1e10f, 0x80000000},
      {9, 2.5f, 2},
      {9, -3.5f, 0xFFFFFFFFFFFFFFFCull},
      {9, kNaN, 0xFFFFFFFFFFFFFFFFull},
      {9, 1e19f, 0x7FFFFFFFFFFFFFFFull},
      {9, -1e19f, 0x8000000000000000ull},
      {9, 1099511627776.0f, 1ull << 40},
      {8, 1.0f, 0x3C00},
      {8, 65520.0f, 0x7C00},   // the tie rounds to even: infinity
      {8, 65519.0f, 0x7BFF},
      {8, from_bits(0x33000001), 0x0001},  // just above 2^-25: the smallest subnormal
      {8, from_bits(0xFFC00001), 0xFE00},
      {10, 1.0f, 0x3F80},
      {10, from_bits(0x7F800001), 0x7FA0},
      {10, from_bits(0x3F808000), 0x3F80},  // tie to even
      {10, from_bits(0x3F818000), 0x3F82},
  };
  for (Case const& c : writes) {
    SCOPED_TRACE(testing::Message() << "dtype " << c.dtype << " x " << c.x);
    trisk::InterfaceRef r = ifc_method_table[c.dtype].get_refobj();
    // The element starts as eight zero bytes and is compared whole, so a row that writes more than
    // its own width fails too: Int32 -2 has to leave the upper word zero. The expected values
    // assume a little-endian target.
    uint64_t element = 0;
    r.write_float(&element, c.x);
    EXPECT_EQ(element, c.stored);
  }
  struct Read {
    unsigned dtype;
    uint64_t element;
    float value;
  };
  const Read reads[] = {
      {4, 0x40490FDB, from_bits(0x40490FDB)},
      {5, 0xFFFFFFF9u, -7.0f},
      {5, 16777217, 16777216.0f},
      {9, 0xFFFFFFFFFFFFFFFFull, -1.0f},
      {9, 1ull << 62, 4611686018427387904.0f},
      {8, 0x3C00, 1.0f},
      {8, 0x0001, from_bits(0x33800000)},  // 2^-24
      {8, 0xFC00, -kInf},
      {10, 0x3F80, 1.0f},
      {10, 0xC049, from_bits(0xC0490000)},
  };
  for (Read const& c : reads) {
    SCOPED_TRACE(testing::Message() << "dtype " << c.dtype << " element " << c.element);
    // Comparing bit patterns asks for the exact float, including the sign of zero, which == would
    // ignore.
    EXPECT_EQ(bits(ifc_method_table[c.dtype].get_refobj().read_float(&c.element)), bits(c.value));
  }
  EXPECT_EQ(PlainInterface<int>::convert_from_float(-0.5f), 0);
  EXPECT_EQ(PlainInterface<long long>::convert_from_float(kNaN), -1);
  EXPECT_EQ(PlainInterface<long long>::convert_to_float(3), 3.0f);
}

TEST(Interfaces, StaticMembersDescribeTheElementType) {
  EXPECT_EQ(PlainInterface<float>::get_dt_info(), 0x060404u);
  EXPECT_EQ(PlainInterface<long long>::element_size(), 8u);
  EXPECT_EQ(PlainInterface<int>::is_quantized(), 0);
  // A plain interface has no parameters to mix in, so its hash is just its DType number: 4, 5 and
  // 9, the same numbers that index the table.
  EXPECT_EQ(PlainInterface<float>::interface_hash(), 4u);
  EXPECT_EQ(PlainInterface<int>::interface_hash(), 5u);
  EXPECT_EQ(PlainInterface<long long>::interface_hash(), 9u);
  EXPECT_EQ(PlainInterface<float>::compare(PlainInterface<float>()), 0);
  EXPECT_EQ(PlainInterface<int>::get_qparms(), &Interface::null_parms);
  DTypeScaleOff p = PlainInterface<float>::get_dtype_scaleoff();
  EXPECT_EQ(p.dtype, DType::Float32);
  EXPECT_EQ(p.scale, 1.0f);
  EXPECT_EQ(p.offset, 0);
  // This reader has no data behind it. The plain constructor takes a Deserz so that it has the
  // same form as the quantized one, but sets the code word from its type.
  trisk::Deserz nothing(nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(PlainInterface<int>(nothing).code, 0x040504u);

  EXPECT_EQ(ScaleOffsetInterface<unsigned char>::dtype, DType::QUInt8);
  EXPECT_EQ(ScaleOffsetInterface<unsigned short>::dtype, DType::QUInt16);
  EXPECT_EQ(ScaleOffsetInterface<short>::get_dt_info(), 0x050302u);
  EXPECT_EQ(ScaleOffsetInterface<signed char>::get_dt_info(), 0x050701u);
  EXPECT_EQ(ScaleOffsetInterface<int>::get_dt_info(), 0x050604u);
  EXPECT_EQ(ScaleOffsetInterface<unsigned short>::element_size(), 2u);
  EXPECT_EQ(ScaleOffsetInterface<int>::is_quantized(), 1);

  // get_method_table is a copy of the row.
  trisk::InterfaceMethods m = ScaleOffsetInterface<short>::get_method_table();
  EXPECT_EQ(m.code, ifc_method_table[3].code);
  EXPECT_EQ(m.read_float, ifc_method_table[3].read_float);
  EXPECT_EQ(m.compare, ifc_method_table[3].compare);
  trisk::InterfaceMethods pm = PlainInterface<Float16>::get_method_table();
  EXPECT_EQ(pm.write_float, ifc_method_table[8].write_float);

  // The record: code, offset, scale, reciprocal; its parameters are the last three words.
  ScaleOffsetInterface<unsigned char> so(-7, 3.0f);
  uint32_t words[4];
  // Copying the object out as words fixes its layout: 16 bytes, with the code word at offset 0 and
  // no virtual table pointer before it. A new field or a virtual method would break this.
  std::memcpy(words, &so, 16);
  EXPECT_EQ(words[0], 0x010101u);
  EXPECT_EQ(words[1], static_cast<uint32_t>(-7));
  EXPECT_EQ(words[2], bits(3.0f));
  EXPECT_EQ(words[3], 0x3EAAAAABu);  // 1/3 by IEEE division
  // get_qparms returns an address inside the record, just past the code word, so the pointer is
  // good only as long as the record is.
  EXPECT_EQ(static_cast<void const*>(so.get_qparms()), reinterpret_cast<char const*>(&so) + 4);
  EXPECT_EQ(so.get_refobj().get_qparms(), so.get_qparms());
  DTypeScaleOff q = so.get_dtype_scaleoff();
  EXPECT_EQ(q.dtype, DType::QUInt8);
  EXPECT_EQ(q.scale, 3.0f);
  EXPECT_EQ(q.offset, -7);
  ScaleOffsetInterface<short> dflt;
  EXPECT_EQ(dflt.offset, 0);
  EXPECT_EQ(dflt.scale, 1.0f);
  EXPECT_EQ(dflt.scale_recip, 1.0f);
}

// The row hash is offset * 0x10661 XOR the scale's bits shifted left by one, in 32 bits. For
// offset 0 and scale 1.0 that is 0x3F800000 << 1 = 0x7F000000. interface_hash then XORs in the
// DType number, giving 0x7F000001 for QUInt8 and 0x7F000002 for QUInt16, so equal parameters of
// different types hash apart.
TEST(Interfaces, HashesOfTheRowAndOfTheRecord) {
  ScaleOffsetInterface<unsigned char> a(0, 1.0f);
  ScaleOffsetInterface<unsigned short> b(0, 1.0f);
  EXPECT_EQ(a.interface_hash(), 0x7F000001u);
  EXPECT_EQ(b.interface_hash(), 0x7F000002u);
  EXPECT_EQ(ifc_method_table[1].hash(&a), 0x7F000000u);
  EXPECT_EQ(ifc_method_table[2].hash(&b), 0x7F000000u);
  ScaleOffsetInterface<int> c(-3, 0.5f);
  // The multiplication binds before the XOR. The shift drops the scale's sign bit, so 0.0 and -0.0
  // hash alike, in keeping with compare, which calls them equal. Here the parts are 0xFFFCECDD and
  // 0x7E000000, so h is 0x81FCECDD.
  uint32_t h = static_cast<uint32_t>(-3) * 0x10661u ^ (bits(0.5f) << 1);
  EXPECT_EQ(c.row_hash(), h);
  EXPECT_EQ(c.interface_hash(), h ^ 6u);
  // The reciprocal is not hashed.
  ScaleOffsetInterface<int> d = c;
  d.scale_recip = 9.0f;
  EXPECT_EQ(d.interface_hash(), c.interface_hash());
}

// The scale is looked at only when the offsets are equal, so 3 against 5 gives -1 although the
// scales are 9 and 1. A NaN scale gives 1 whichever side holds it, and even against itself;
// swapping the arguments therefore does not always flip the sign, and compare_eq is false for such
// a pair.
TEST(Interfaces, ThreeWayComparisonOffsetFirstThenScale) {
  using SO = ScaleOffsetInterface<unsigned char>;
  struct Case {
    int32_t lo;
    float ls;
    int32_t ro;
    float rs;
    int expect;
  };
  const Case cases[] = {
      {3, 9.0f, 5, 1.0f, -1},       {5, 1.0f, 3, 9.0f, 1},
      {-1, 1.0f, 1, 1.0f, -1},      {4, 0.5f, 4, 0.25f, 1},
      {4, 0.25f, 4, 0.5f, -1},      {4, 0.5f, 4, 0.5f, 0},
      {4, 0.0f, 4, -0.0f, 0},       {4, kNaN, 4, 1.0f, 1},
      {4, 1.0f, 4, kNaN, 1},        {4, kNaN, 4, kNaN, 1},
  };
  for (Case const& c : cases) {
    SO l(c.lo, c.ls), r(c.ro, c.rs);
    SCOPED_TRACE(testing::Message() << c.lo << " " << c.ls << " vs " << c.ro << " " << c.rs);
    EXPECT_EQ(l.compare(r), c.expect);
    EXPECT_EQ(ifc_method_table[1].compare(&l, &r), c.expect);
    EXPECT_EQ(l.compare_eq(r), c.expect == 0);
  }
  // The reciprocal is not compared.
  SO a(1, 2.0f), b(1, 2.0f);
  b.scale_recip = 7.0f;
  EXPECT_EQ(a.compare(b), 0);
  EXPECT_TRUE(a.compare_eq(b));
}

TEST(Interfaces, FromAnOutputDefinition) {
  OutputDef def{};
  def.rank = 4;
  def.dtype = DType::QUInt8;
  def.zero_offset = 17;
  def.stepsize = 0.125f;
  ScaleOffsetInterface<unsigned char> a(def);
  EXPECT_EQ(a.offset, 17);
  EXPECT_EQ(a.scale, 0.125f);
  // The definition has no reciprocal; the constructor works it out as 1 / 0.125 = 8.
  EXPECT_EQ(a.scale_recip, 8.0f);

  // A zero step still produces an interface, with an infinite reciprocal. For -0.0 the infinity is
  // negative, which is why its magnitude is compared.
  for (float zero : {0.0f, -0.0f}) {
    def.stepsize = zero;
    {
      // The message has level 11, so a capture at 10 stays empty. The inner block ends this
      // capture before the next one begins.
      zp_test::LogCapture quiet(10);
      ScaleOffsetInterface<short> z(def);
      EXPECT_EQ(std::fabs(z.scale_recip), kInf);
      EXPECT_TRUE(quiet.messages().empty());
    }
    zp_test::LogCapture debug(11);
    ScaleOffsetInterface<short> z(def);
    EXPECT_EQ(std::fabs(z.scale_recip), kInf);
    auto m = debug.messages();
    // An assertion, since m[0] below must not be read when nothing was logged.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].level, 11);
    EXPECT_EQ(m[0].format, "%s:699:Oops: zero stepsize\n");
    EXPECT_EQ(m[0].text, "interface:699:Oops: zero stepsize\n");
  }
  zp_test::LogCapture debug(11);
  def.stepsize = kNaN;  // not zero: no message
  ScaleOffsetInterface<short> n(def);
  EXPECT_TRUE(debug.messages().empty());
}

TEST(Interfaces, MadeInTheGraphsCrateAndNeverShared) {
  Graph g;
  using SO = ScaleOffsetInterface<signed char>;
  SO ex(-3, 0.75f);
  // Counts are taken relative to this value. The test adds five records in all: two copies of ex,
  // two from the output definition and one 64-bit copy. The plain interface adds none.
  unsigned before = g.crate.record_count();
  SO const* a = trisk::make_interface<SO>::from_exemplar(g, ex);
  SO const* b = trisk::make_interface<SO>::to_crate(g, ex);
  EXPECT_NE(a, b);
  EXPECT_EQ(g.crate.record_count(), before + 2);
  // The 16 bytes are the whole record, so the copy includes the code word and the reciprocal as
  // well as the two parameters.
  EXPECT_EQ(std::memcmp(a, &ex, 16), 0);
  EXPECT_EQ(std::memcmp(b, &ex, 16), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4, 0u);
  // The bounds hold when both records lie in the current chunk, a before b.
  trisk::Crate::chunkhdr* c = g.crate.current_chunk();
  EXPECT_GE(reinterpret_cast<char const*>(a), c->data());
  EXPECT_LT(reinterpret_cast<char const*>(b), c->data() + c->capacity);

  OutputDef def{};
  def.zero_offset = 9;
  def.stepsize = 2.0f;
  Interface const* x = trisk::make_interface<SO>::from_odef(g, def);
  Interface const* y = trisk::make_interface<SO>::from_odef(g, def);
  // Equal definitions still give two records. Code that wants to know whether two quantized
  // interfaces match has to use compare, as on the next line, not the addresses.
  EXPECT_NE(x, y);
  EXPECT_EQ(static_cast<SO const*>(x)->compare(*static_cast<SO const*>(y)), 0);
  EXPECT_EQ(x->get_refobj().refobj, x);
  EXPECT_EQ(x->get_refobj().methods, &ifc_method_table[7]);
  // The 64-bit instance is only copied.
  ScaleOffsetInterface<long long> wide(1, 2.0f);
  auto const* w = trisk::make_interface<ScaleOffsetInterface<long long>>::to_crate(g, wide);
  EXPECT_EQ(w->offset, 1);
  EXPECT_EQ(trisk::make_interface<PlainInterface<float>>::from_odef(g, def), &ifc_method_table[4]);
  EXPECT_EQ(g.crate.record_count(), before + 5);
}

TEST(Interfaces, AGraphWithoutACrateCannotMakeOne) {
  Graph g;
  // The link is set by a free function and outlives this test's Graph, so the old value is kept
  // and put back; otherwise later tests could make no records.
  trisk::GraphLink saved = trisk::set_graph_link({});
  // EXPECT_EQ carries on after a mismatch where ASSERT_EQ would return, so the line that restores
  // the link is still reached.
  EXPECT_EQ(runtime_error_text([&] { trisk::make_interface<ScaleOffsetInterface<short>>::to_crate(g, {}); }),
            "no crate for interface records");
  trisk::set_graph_link(saved);
}

TEST(Interfaces, ReadFromTheStreamAsSharedObjects) {
  Graph g;
  GraphWriter w;
  // The stream holds a definition, a reference back to it and a second definition. Three reads
  // therefore make two records, and the second read gives p1 again.
  uint32_t n = zp_test::write_interface(w, -12, 0.25f);
  w.object_ref(n);
  zp_test::write_interface(w, 5, 3.0f);
  Reader r(w.bytes(), &g);
  using M = trisk::make_interface<ScaleOffsetInterface<unsigned short>>;
  Interface const *p1 = nullptr, *p2 = nullptr, *p3 = nullptr;
  unsigned before = g.crate.record_count();
  // EXPECT_EQ takes its operands by reference, so p1 is compared after deserialize has filled it
  // in.
  EXPECT_EQ(M::deserialize(r.d, &p1), p1);
  EXPECT_EQ(M::deserialize(r.d, &p2), p1);
  M::deserialize(r.d, &p3);
  EXPECT_EQ(p1, p2);
  EXPECT_NE(p1, p3);
  EXPECT_EQ(g.crate.record_count(), before + 2);
  EXPECT_EQ(r.d.bytes_left(), 0u);
  auto const* so = static_cast<ScaleOffsetInterface<unsigned short> const*>(p1);
  EXPECT_EQ(so->code, 0x010202u);
  EXPECT_EQ(so->offset, -12);
  EXPECT_EQ(so->scale, 0.25f);
  // Not in the stream: the reader computes it as 1 / 0.25.
  EXPECT_EQ(so->scale_recip, 4.0f);
  EXPECT_EQ(static_cast<ScaleOffsetInterface<unsigned short> const*>(p3)->scale_recip, 1.0f / 3.0f);
  // Definitions enter the object table in stream order, while the back reference adds no entry.
  EXPECT_EQ(r.d.object_table.size(), 2u);
  EXPECT_EQ(r.d.object_table[0], p1);

  // Plain interfaces read nothing.
  Interface const* plain = nullptr;
  char const* at = r.d.cursor();
  EXPECT_EQ(trisk::make_interface<PlainInterface<BFloat16>>::deserialize(r.d, &plain), &ifc_method_table[10]);
  EXPECT_EQ(plain, &ifc_method_table[10]);
  EXPECT_EQ(r.d.cursor(), at);
}

TEST(Interfaces, ReadIntoAPlacementRegionUntilItIsFull) {
  Graph g;
  GraphWriter w;
  zp_test::write_interface(w, 1, 1.0f);
  zp_test::write_interface(w, 2, 1.0f);
  Reader r(w.bytes(), &g);
  // Room for one 16-byte record and 4 bytes over, so the second read runs out of space. While the
  // region is set, records go there and the graph's crate stays at zero.
  alignas(4) char region[20];
  r.d.setup_dcrate_out(region, sizeof region);
  using M = trisk::make_interface<ScaleOffsetInterface<short>>;
  Interface const* a = nullptr;
  M::deserialize(r.d, &a);
  EXPECT_EQ(static_cast<void const*>(a), region);
  EXPECT_EQ(g.crate.record_count(), 0u);
  Interface const* b = nullptr;
  EXPECT_THROW(M::deserialize(r.d, &b), trisk::dcrate_seg_overflow_error);
  // The failed request leaves the position where the first record ended.
  EXPECT_EQ(r.d.dcrate.next, region + 16);
}

TEST(Interfaces, TruncatedObjectFailsWithTheCursorsError) {
  Graph g;
  GraphWriter w;
  uint32_t n = w.define_object();
  (void)n;
  w.word(7);  // the offset; the step is missing
  Reader r(w.bytes(), &g);
  // Starts null and has to be null after the throw: the caller's pointer is not set for an object
  // that could not be read in full.
  Interface const* p = nullptr;
  EXPECT_THROW(trisk::make_interface<ScaleOffsetInterface<int>>::deserialize(r.d, &p), std::length_error);
  EXPECT_EQ(p, nullptr);
}

TEST(Accessors, ReadWriteAndRequantize) {
  using SO = ScaleOffsetInterface<unsigned char>;
  SO src_ifc(128, 0.5f), dst_ifc(0, 0.25f);
  unsigned char s = 130, d = 0;
  SO::Acsr src(&s, &src_ifc), dst(&d, &dst_ifc);
  EXPECT_EQ(src.value(), 130);
  EXPECT_EQ(src.as_float(), 1.0f);
  EXPECT_EQ(static_cast<float>(src), 1.0f);
  // Assigning one accessor to another goes through the float value, not the raw element: 130 reads
  // as 1.0 under the source's parameters and is stored as 1.0 * 4 = 4 under the target's. The
  // expression yields the float.
  EXPECT_EQ(dst = src, 1.0f);
  EXPECT_EQ(d, 4);
  // The result is the float assigned, 2.6, not the 2.5 that the stored 10 would read back as.
  EXPECT_EQ(dst = 2.6f, 2.6f);
  EXPECT_EQ(d, 10);  // 10.4 rounds to 10
  // set_value stores the raw element without conversion, whereas set_float quantizes: -1.0 becomes
  // -4 and clamps to 0.
  dst.set_value(200);
  EXPECT_EQ(d, 200);
  dst.set_float(-1.0f);
  EXPECT_EQ(d, 0);

  SO::AcsrRO ro(src);
  s = 0;
  EXPECT_EQ(ro.value(), 130);  // copied when made
  EXPECT_EQ(ro.as_float(), 1.0f);
  EXPECT_EQ(dst = ro, 1.0f);
  EXPECT_EQ(d, 4);
  unsigned short u16 = 65535;
  ScaleOffsetInterface<unsigned short> wide(0, 1.0f);
  ScaleOffsetInterface<unsigned short>::AcsrRO from_address(&u16, &wide);
  EXPECT_EQ(from_address.as_float(), 65535.0f);
}

TEST(Accessors, SelfAssignmentStoresNothing) {
  // An Int32 element of 16777217 reads as 16777216.0: storing the value read
  // would change it.
  int e = 16777217;
  PlainInterface<int>::Acsr a(&e, PlainInterface<int>::shared());
  PlainInterface<int>::Acsr& same = a;
  EXPECT_EQ(a = same, 16777216.0f);
  EXPECT_EQ(e, 16777217);
  // Self-assignment is recognised by the accessor, not by the element. This second accessor refers
  // to the same int, yet assigning from it goes through the float and rewrites 16777217 as
  // 16777216.
  PlainInterface<int>::Acsr other(&e, PlainInterface<int>::shared());
  EXPECT_EQ(a = other, 16777216.0f);
  EXPECT_EQ(e, 16777216);

  float f = 1.0f;
  PlainInterface<float>::Acsr fa(&f, PlainInterface<float>::shared());
  fa = 2.5f;
  EXPECT_EQ(f, 2.5f);
  long long ll = 0;
  PlainInterface<long long>::Acsr la(&ll, PlainInterface<long long>::shared());
  // Halfway between -8 and -7, so it rounds to the even -8.
  la = -7.5f;
  EXPECT_EQ(ll, -8);
}

TEST(Interfaces, GraphPoolStaysEmptyAndClears) {
  trisk::GraphInterfaces pool;
  pool.u8.insert(ScaleOffsetInterface<unsigned char>(1, 1.0f));
  pool.i64.insert(ScaleOffsetInterface<long long>(1, 1.0f));
  pool.i32.insert(ScaleOffsetInterface<int>(1, 1.0f));
  // Equal to the record inserted just before, so the pool keeps one: u8, i64 and i32 hold one
  // each, three in all.
  pool.i32.insert(ScaleOffsetInterface<int>(1, 1.0f));
  EXPECT_EQ(pool.size(), 3u);
  pool.clear();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_TRUE(pool.u8.empty());
}

}  // namespace
}  // namespace interface_test
