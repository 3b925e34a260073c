/*
 * Checks how ops and tensor classes are registered under string keys, and how the reader turns
 * class-index records and inline keys from a stream into tables of those registrations. The maps
 * are process-wide and partly filled before the tests start, so the tests that add op entries take
 * them out again. Record tests build bytes, run a parsing step on them and often read a marker
 * word next, which shows that the cursor stopped right behind the record.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/serial/deserializer.h"
#include "tests/engine/serial/serial_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace registry_test {
namespace {

using serial_test::runtime_error_text;
using serial_test::Reader;
using zp_test::ClassKind;
using zp_test::GraphWriter;

constexpr const char* kLongCode = "long.tensor.code.for.boundaries";  // 31 bytes

// Both readers do the same; the tests only compare their addresses to see which one the map holds.
trisk::uptr_DWD<Tensor> read_nothing(trisk::Deserz&) { return trisk::uptr_DWD<Tensor>(); }
trisk::uptr_DWD<Tensor> read_other(trisk::Deserz&) { return trisk::uptr_DWD<Tensor>(); }

// Registers during static initialisation, so the code is in the map before a test looks it up.
const trisk::TensorClassRegistrar reg_long(typeid(int), kLongCode, &read_nothing);

void* other_construct(void* p, trisk::Deserz&) { return p; }

TEST(KeyOrder, LengthFirstThenTheMiddleByteThenAllBytes) {
  trisk::fast_strview_less less;
  struct Case {
    const char* a;
    const char* b;
  };
  // "ff" precedes "f5f" on length alone. "fB" precedes "cb" because the middle byte, at index 1
  // here, is compared before the rest: 'B' (0x42) is below 'b' (0x62), although 'f' is above 'c'.
  // "ab" and "bb" tie on that byte, so the full comparison decides.
  for (Case c : std::vector<Case>{{"ff", "f5f"}, {"fB", "fb"}, {"c#B", "cHB"}, {"fB", "cb"}, {"ab", "bb"}, {"", "a"}}) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_TRUE(less(c.a, c.b));
    EXPECT_FALSE(less(c.b, c.a));
  }
  // Equal text in two separate strings must be equivalent, just as a string is to itself;
  // otherwise a lookup would miss a key that lies in other memory.
  std::string x = "s4", y = "s4";
  EXPECT_FALSE(less(x, y));
  EXPECT_FALSE(less(y, x));
  EXPECT_FALSE(less(std::string_view(x), std::string_view(x)));
  EXPECT_FALSE(less("", ""));
}

TEST(Registries, StartWithTheEntriesTheirFilesRegistered) {
  auto& tensors = trisk::tensor_deserializer_map();
  for (unsigned i = 0; i < serial_test::kStartupTensorCodeCount; ++i)
    EXPECT_EQ(tensors.count(serial_test::kStartupTensorCodes[i]), 1u) << serial_test::kStartupTensorCodes[i];
  EXPECT_EQ(tensors.count("f"), 0u);
  auto it = trisk::op_deserializer_map().find(serial_test::kStartupOpKey);
  ASSERT_NE(it, trisk::op_deserializer_map().end());
  EXPECT_FALSE(it->second.package_op);
  EXPECT_EQ(it->second.fn.construct, &serial_test::construct_test_op);
}

TEST(Registries, ARepeatedOpRegistrationIsSilentAndAConflictingOneThrows) {
  zp_test::LogCapture log;
  auto& m = trisk::op_deserializer_map();
  trisk::op_deserializer_fn fn = serial_test::test_op_fn();
  trisk::deserialize_op_register(nullptr, "Dup@x", fn, false, "a.cc", 1);
  trisk::deserialize_op_register(nullptr, "Dup@x", fn, false, "b.cc", 2);
  EXPECT_TRUE(log.messages().empty());

  trisk::op_deserializer_fn other = fn;
  other.construct = &other_construct;
  // construct stays equal here, so this record conflicts through word3 alone: a differing data
  // word counts as much as a differing function.
  trisk::op_deserializer_fn other_words = fn;
  other_words.word3 = 5;
  for (trisk::op_deserializer_fn const& f : {other, other_words}) {
    log.clear();
    EXPECT_EQ(runtime_error_text([&] { trisk::deserialize_op_register(nullptr, "Dup@x", f, false, "c.cc", 3); }),
              "duplicate op key Dup@x c.cc");
    EXPECT_TRUE(log.contains("::ERROR:Op registration failed: op [[Dup@x]] has duplication c.cc"));
    EXPECT_EQ(m.find("Dup@x")->second.fn.construct, &serial_test::construct_test_op);
    EXPECT_EQ(m.find("Dup@x")->second.fn.word3, 0u);
  }
  // The registrar reports the same conflict through ok() instead of throwing; an exception that
  // leaves the constructor of a static object would end the program.
  trisk::OpClassRegistrar failed(nullptr, "Dup@x", other, "d.cc");
  EXPECT_FALSE(failed.ok());
  m.erase("Dup@x");
}

// A type used by this file alone, so its typeid name is not yet a key when the test counts the new
// entries.
struct UnnamedOp {};

TEST(Registries, AnEmptyKeyNamesTheOpByItsType) {
  zp_test::LogCapture log;
  auto& m = trisk::op_deserializer_map();
  trisk::op_deserializer_fn fn = serial_test::test_op_fn();
  EXPECT_EQ(runtime_error_text([&] { trisk::deserialize_op_register(nullptr, "", fn, false, "x.cc", 1); }),
            "nullptr op type_info");
  EXPECT_TRUE(log.contains("::ERROR:Op registration failed: op's type_info is nullptr"));
  size_t before = m.size();
  trisk::deserialize_op_register(&typeid(UnnamedOp), "", fn, false, "x.cc", 1);
  EXPECT_EQ(m.size(), before + 1);
  trisk::op_deserializer_fn other = fn;
  other.construct = &other_construct;
  // The same disagreement threw under the explicit key "Dup@x"; under a type's name the first
  // entry wins without an error.
  trisk::deserialize_op_register(&typeid(UnnamedOp), "", other, false, "y.cc", 1);  // kept silently
  auto it = m.find(typeid(UnnamedOp).name());
  ASSERT_NE(it, m.end());
  EXPECT_EQ(it->second.fn.construct, &serial_test::construct_test_op);
  m.erase(it);
}

// reg_long already holds the code, so registering another function changes nothing and does not
// throw, unlike an op conflict under an explicit key.
TEST(Registries, ATensorCodeKeepsItsFirstFunction) {
  trisk::deserialize_tensor_register(typeid(int), kLongCode, &read_other);
  EXPECT_EQ(trisk::tensor_deserializer_map().at(kLongCode), &read_nothing);
  EXPECT_TRUE(reg_long.ok());
}

TEST(Registries, ErasingPackageOpsKeepsTheBuiltInOnes) {
  auto& m = trisk::op_deserializer_map();
  size_t before = m.size();
  trisk::deserialize_op_register(nullptr, "pkg::A@x", serial_test::test_op_fn(), true, "pkg", 0);
  trisk::deserialize_op_register(nullptr, "pkg::B@x", serial_test::test_op_fn(), true, "pkg", 0);
  EXPECT_EQ(m.size(), before + 2);
  trisk::erase_package_ops();
  EXPECT_EQ(m.size(), before);
  EXPECT_EQ(m.count("pkg::A@x"), 0u);
  EXPECT_EQ(m.count(serial_test::kStartupOpKey), 1u);
}

// A class-index record body of hand-picked words, then a marker word.
std::vector<uint8_t> record(std::vector<uint32_t> const& body) {
  GraphWriter w;
  w.words(body).word(0xFEEDu);
  return w.bytes();
}

TEST(ClassIndexRecords, AnEmptyRecordIsValid) {
  Reader r(record({0, 0}), nullptr);
  r.d.auxdata_class_index(2, false);
  EXPECT_EQ(r.d.class_index_flag, 1u);
  EXPECT_TRUE(r.d.op_class_table.empty());
  EXPECT_EQ(r.d.error_text, nullptr);
  EXPECT_EQ(r.d.deserialize_uint32(), 0xFEEDu);
}

TEST(ClassIndexRecords, ARecordShorterThanTwoWordsThrows) {
  // Fewer than two words cannot hold N and the key-area size, so this throws instead of leaving an
  // error text. class_index_flag is set all the same.
  for (unsigned n : {0u, 1u}) {
    zp_test::LogCapture log;
    Reader r(record({1}), nullptr);
    EXPECT_EQ(runtime_error_text([&] { r.d.auxdata_class_index(n, true); }),
              "Aux Data must be at least 2 words long");
    EXPECT_TRUE(log.contains("::ERROR:bad Ct Aux Data: Aux Data must be at least 2 words long"));
    EXPECT_EQ(r.d.class_index_flag, 1u);
  }
}

TEST(ClassIndexRecords, InconsistentCountsLeaveTheErrorTextAndSkipTheRecord) {
  struct Case {
    const char* what;
    std::vector<uint32_t> body;
  };
  // "s4\0\0" is one key word.
  const uint32_t s4 = 0x00003473u;
  // A record is N, the key-area size in words, the key area, then one word per key. N = 2 with one
  // key word makes 2 + 1 + 2 = 5 words, more than the 4 given. A key takes at least two bytes, a
  // character and its NUL, so N keys need (N + 1) / 2 words. For N = 0xFFFFFFFF that sum wraps to
  // 0 in 32 bits, so N has to be bounded first.
  std::vector<Case> cases = {
      {"N not below the length", {3, 1, s4}},
      {"too short for N keys and N words", {2, 1, s4, 0}},
      {"key area below (N + 1) / 2", {1, 0, s4, 0}},
      {"key area beyond the record", {1, 3, s4, 0}},
      {"huge N", {0xFFFFFFFFu, 1, s4, 0, 0}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r(record(c.body), nullptr);
    r.d.auxdata_class_index(static_cast<unsigned>(c.body.size()), true);
    EXPECT_STREQ(r.d.error_text, "bad Ct Aux Data");
    EXPECT_TRUE(r.d.tensor_class_table.empty());
    EXPECT_EQ(r.d.deserialize_uint32(), 0xFEEDu);
  }
}

TEST(ClassIndexRecords, ASecondRecordOfAKindIsBad) {
  GraphWriter w;
  uint32_t first = w.class_index_body(ClassKind::op, {serial_test::kStartupOpKey});
  uint32_t second = w.class_index_body(ClassKind::op, {serial_test::kStartupOpKey});
  uint32_t tensors = w.class_index_body(ClassKind::tensor, {"s1"});
  Reader r(w.bytes(), nullptr);
  r.d.auxdata_class_index(first, false);
  EXPECT_EQ(r.d.error_text, nullptr);
  r.d.auxdata_class_index(second, false);
  EXPECT_STREQ(r.d.error_text, "bad Co Aux Data");
  EXPECT_EQ(r.d.op_class_table.size(), 1u);
  r.d.auxdata_class_index(tensors, true);  // the other kind is still fine; the first error stays
  EXPECT_EQ(r.d.tensor_class_table.size(), 1u);
  EXPECT_STREQ(r.d.error_text, "bad Co Aux Data");
  EXPECT_EQ(r.d.bytes_left(), 0u);
}

TEST(ClassIndexRecords, FewerKeysThanAnnouncedLeaveTheErrorText) {
  // N = 3 but the key area holds two keys and zeros.
  GraphWriter w;
  w.words({3, 3});
  // The explicit length keeps the embedded NULs; built from the pointer alone, the string would
  // end after "s1".
  w.block(std::string("s1\0s2\0\0\0\0\0\0\0", 12));
  w.words({0, 0, 0, 0xFEEDu});
  Reader r(w.bytes(), nullptr);
  r.d.auxdata_class_index(8, true);
  EXPECT_STREQ(r.d.error_text, "bad Ct Aux Data");
  // Keys found before the shortage stay in the table, so it is error_text that tells the record
  // was bad.
  EXPECT_EQ(r.d.tensor_class_table.size(), 2u);
  EXPECT_EQ(r.d.deserialize_uint32(), 0xFEEDu);
}

TEST(ClassIndexRecords, UnknownKeysThrow) {
  zp_test::LogCapture log;
  GraphWriter w;
  uint32_t ct = w.class_index_body(ClassKind::tensor, {"s1", "zz"});
  uint32_t co = w.class_index_body(ClassKind::op, {"Nope@x"});
  Reader r(w.bytes(), nullptr);
  EXPECT_EQ(runtime_error_text([&] { r.d.auxdata_class_index(ct, true); }), "tensor class name not found");
  EXPECT_TRUE(log.contains("::ERROR:Ct deserialization failed: tensor [zz] not found"));
  Reader r2(w.bytes(), nullptr);
  // The op record lies behind the tensor record, so a new reader steps over the latter to reach a
  // known start.
  r2.d.deserialize_skip_words(ct);
  EXPECT_EQ(runtime_error_text([&] { r2.d.auxdata_class_index(co, false); }), "op class name not found");
  EXPECT_TRUE(log.contains("::ERROR:Co deserialization failed: op [Nope@x] not found"));
}

TEST(ClassIndexRecords, KeysCrossingThe256WordBufferAreReassembled) {
  std::vector<std::string> keys;
  // Two 32-byte keys and one of 3 bytes make 67 bytes a round, so keys start at shifting offsets
  // within a word. Fifteen rounds end at byte 1,005 of the key area, and the long key after them
  // runs across byte 1,024, the size of 256 words.
  for (int i = 0; i < 60; ++i) keys.push_back(i % 3 == 2 ? "s5" : kLongCode);
  GraphWriter w;
  uint32_t n = w.class_index_body(ClassKind::tensor, keys);
  w.word(0xFEEDu);
  ASSERT_GT(n, 300u);
  Reader r(w.bytes(), nullptr);
  r.d.auxdata_class_index(n, true);
  EXPECT_EQ(r.d.error_text, nullptr);
  ASSERT_EQ(r.d.tensor_class_table.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(r.d.tensor_class_table[i], trisk::tensor_deserializer_map().at(keys[i])) << i;
  EXPECT_EQ(r.d.deserialize_uint32(), 0xFEEDu);
}

TEST(ClassIndexRecords, AKeyLongerThanTheBufferStopsTheWalk) {
  GraphWriter w;
  // 1,100 bytes exceed the buffer's 256 * 4 = 1,024, so no refill can bring the whole key into it.
  std::string huge(1100, 'k');
  uint32_t n = w.class_index_body(ClassKind::tensor, {huge});
  w.word(0xFEEDu);
  Reader r(w.bytes(), nullptr);
  r.d.auxdata_class_index(n, true);
  EXPECT_STREQ(r.d.error_text, "bad Ct Aux Data");
  EXPECT_EQ(r.d.deserialize_uint32(), 0xFEEDu);
}

TEST(InlineClasses, AnOpClassIsReadAtItsFirstUseAndIndexedAfterwards) {
  GraphWriter w;
  auto idx = [](uint32_t i) { return i; };
  w.class_word(ClassKind::op, serial_test::kStartupOpKey, idx);
  w.class_word(ClassKind::op, serial_test::kStartupOpKey, idx);
  Reader r(w.bytes(), nullptr);
  uint32_t c = r.d.deserialize_uint32();
  EXPECT_EQ(c, 0u);
  // The table is still empty, so index 0 lies past its end: the key is read from the stream and
  // its entry appended.
  trisk::op_class_entry* e = trisk::op_class_for_index(r.d, c);
  EXPECT_EQ(e->first, serial_test::kStartupOpKey);
  EXPECT_EQ(r.d.op_class_table.size(), 1u);
  // Index 0 is now inside the table, so the same entry comes back and no key is read. That no
  // bytes are left confirms that the second use carried its number only.
  EXPECT_EQ(trisk::op_class_for_index(r.d, r.d.deserialize_uint32()), e);
  EXPECT_EQ(r.d.bytes_left(), 0u);
}

TEST(InlineClasses, UnknownInlineKeysAndSegmentCursorsFail) {
  zp_test::LogCapture log;
  GraphWriter w;
  w.str("Missing@x").str(serial_test::kStartupOpKey);
  Reader r(w.bytes(), nullptr);
  EXPECT_EQ(runtime_error_text([&] { trisk::op_class_for_index(r.d, 0); }), "Op deserialization failed");
  EXPECT_TRUE(log.contains("::ERROR:Op deserialization failed: op [[Missing@x]] not found"));
  // A worker cursor cannot read an inline key, so a class that is not yet in the table fails
  // there. The failed calls leave the main reader in front of the second key, which the last check
  // uses.
  trisk::Deserz worker(r.d);
  EXPECT_EQ(runtime_error_text([&] { trisk::op_class_for_index(worker, 0); }), "bad deserialize_str");
  EXPECT_EQ(runtime_error_text([&] { trisk::tensor_class_for_index(worker, 0); }), "bad deserialize_str");
  EXPECT_NE(trisk::op_class_for_index(r.d, 5), nullptr);  // any index past the table reads a key
}

}  // namespace
}  // namespace registry_test
