/*
 * Builds small streams word by word and reads them back, pinning down how numbered objects and
 * tensors are defined, looked up, replaced by placeholders and placed in memory. GraphWriter
 * produces the words, Reader wraps its bytes together with a Graph or null, and each read consumes
 * the next words, so the order of calls has to follow the order of writes. Numbers are one-based,
 * and a set high bit in an object word marks a definition. The whole-graph reader may append to
 * its tables, whereas a SegmentCursor works on the owner's pre-sized tables and emits placeholders
 * for what earlier segments own. Streams with a class table need auxdata_class_index to consume it
 * before the first tensor.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "engine/serial/deserializer.h"
#include "tests/engine/serial/serial_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace references_test {
namespace {

using serial_test::runtime_error_text;
using serial_test::PairTensor;
using serial_test::Reader;
using serial_test::ShapeTensor;
using serial_test::SharedPair;
using zp_test::ClassKind;
using zp_test::GraphWriter;

template <class T>
T const& as(trisk::uptr_DWD<Tensor> const& t) {
  // Casting to a reference makes a tensor of another class throw std::bad_cast instead of yielding
  // null. The result borrows from t, which must not be null and must outlive it.
  return dynamic_cast<T const&>(*t);
}

// Placeholders are plain 32-bit words stored where a pointer belongs, so such a pointer may be
// compared as a number but not dereferenced.
uint32_t word_of(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A segment cursor as a worker reads segment `index` with it.
struct SegmentCursor {
  SegmentCursor(trisk::Deserializer& d, uint32_t index, uint32_t first_tensor, uint32_t first_object) : c(d) {
    // The fix-up state points at this struct's own record and supplemental table, so a copied
    // SegmentCursor would still write into the original. The next tensor number is not set here; a
    // test that reads tensors through the cursor sets it itself.
    c.fixup = {index, nullptr, &record, first_tensor, 0, first_object, nullptr, &supplemental};
  }
  // Declared before the cursor that points at them, so these members are destroyed after it.
  trisk::runlist_auxdata_seg_desc record{};
  trisk::SupplementalFixupTable supplemental;
  trisk::Deserz c;
};

TEST(SharedObjects, DefinedOnceAndResolvedByLaterReferences) {
  Graph g;
  GraphWriter w;
  w.class_index_body(ClassKind::tensor, {"tq"});
  size_t body = w.word_count();
  w.tensor_record("tq");
  uint32_t pair = w.define_object();
  w.words({11, 22}).word(100);
  w.tensor_record("tq");
  w.object_ref(pair).word(200);
  Reader r(w.bytes(), &g);
  // The body length is passed in words and must match what was written, because the first tensor
  // record starts right behind it.
  r.d.auxdata_class_index(static_cast<uint32_t>(body), true);
  auto t1 = trisk::deserialize_tensor(r.d);
  auto t2 = trisk::deserialize_tensor(r.d);
  // The tensor belongs to the graph's crate, so its unique pointer must not delete it; clearing
  // the crate at the end releases it.
  EXPECT_TRUE(t1.get_deleter().delete_disabled());
  ASSERT_NE(as<PairTensor>(t1).pair, nullptr);
  EXPECT_EQ(as<PairTensor>(t1).pair, as<PairTensor>(t2).pair);
  EXPECT_EQ(as<PairTensor>(t1).pair->a, 11u);
  EXPECT_EQ(as<PairTensor>(t1).pair->b, 22u);
  EXPECT_EQ(as<PairTensor>(t2).storage, 200u);
  EXPECT_EQ(r.d.object_table.size(), 1u);
  EXPECT_EQ(r.d.bytes_left(), 0u);
  g.crate.clear(&g);
}

// While appending, a definition takes the next free entry whatever number it carries. The stream
// defines 1 and 5, refers to 1 and 2, then ends with a zero word.
TEST(SharedObjects, NumbersAreNotComparedWithTheTableWhenAppending) {
  GraphWriter w;
  w.words({0x80000001u, 0x80000005u, 1u, 2u, 0u});
  Reader r(w.bytes(), nullptr);
  void const* loc = nullptr;
  static const int first = 1;
  // A definition returns a slot for the caller to fill once the object exists; a reference returns
  // the object and a null slot.
  trisk::shared_obj_ref a = r.d.deserialize_shared_obj_func(&loc);
  ASSERT_NE(a.slot, nullptr);
  *a.slot = &first;
  trisk::shared_obj_ref b = r.d.deserialize_shared_obj_func(&loc);  // "object 5" becomes entry 2
  EXPECT_EQ(r.d.object_table.size(), 2u);
  EXPECT_EQ(b.slot, &r.d.object_table[1]);
  trisk::shared_obj_ref c = r.d.deserialize_shared_obj_func(&loc);
  EXPECT_EQ(c.object, &first);
  EXPECT_EQ(c.slot, nullptr);
  // Word 2 names the entry that "object 5" received. Its slot was not filled, so the entry is
  // still null and the reference fails.
  EXPECT_EQ(runtime_error_text([&] { r.d.deserialize_shared_obj_func(&loc); }), "object failed to resolve");
  trisk::shared_obj_ref zero = r.d.deserialize_shared_obj_func(&loc);  // word 0 appends too
  EXPECT_NE(zero.slot, nullptr);
  EXPECT_EQ(r.d.object_table.size(), 3u);
}

// References alternate between objects, and a number defined again resolves
// to its new object from then on (no answer kept from before).
TEST(SharedObjects, ReferencesResolveToTheLatestDefinition) {
  GraphWriter w;
  w.words({0x80000001u, 0x80000002u, 1u, 2u, 1u, 2u, 0x80000001u, 1u, 2u, 5u});
  Reader r(w.bytes(), nullptr);
  void const* loc = nullptr;
  static const int a = 1, b = 2, c = 3;
  *r.d.deserialize_shared_obj_func(&loc).slot = &a;
  *r.d.deserialize_shared_obj_func(&loc).slot = &b;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(r.d.deserialize_shared_obj_func(&loc).object, &a);
    EXPECT_EQ(r.d.deserialize_shared_obj_func(&loc).object, &b);
  }
  trisk::shared_obj_ref again = r.d.deserialize_shared_obj_func(&loc);
  ASSERT_EQ(again.slot, &r.d.object_table[0]);
  // Defining a number again clears its entry before handing out the slot, so the old object cannot
  // be found while the new one is being built.
  EXPECT_EQ(r.d.object_table[0], nullptr);
  *again.slot = &c;
  EXPECT_EQ(r.d.deserialize_shared_obj_func(&loc).object, &c);
  EXPECT_EQ(r.d.deserialize_shared_obj_func(&loc).object, &b);
  // A number beyond the table still appends.
  trisk::shared_obj_ref beyond = r.d.deserialize_shared_obj_func(&loc);
  EXPECT_NE(beyond.slot, nullptr);
  EXPECT_EQ(r.d.object_table.size(), 3u);
}

// What the whole-graph reader resolved is answered inline from then on, for
// reference words only; a copy of the cursor (a segment worker's) and a
// definition of the number answer nothing, and a number whose memo entry
// another number took is answered by the general lookup again.
TEST(SharedObjects, OnlyTheWholeReaderAnswersWhatItResolvedInline) {
  // Numbers 1 and 5 are chosen because they share one memo entry: five definitions, then
  // references to 1 and 5, then a new definition of 1.
  GraphWriter w;
  w.words({0x80000001u, 0x80000002u, 0x80000003u, 0x80000004u, 0x80000005u, 1u, 5u, 0x80000001u});
  Reader r(w.bytes(), nullptr);
  void const* loc = nullptr;
  static const int a = 1, b = 2, other = 0;
  EXPECT_EQ(r.d.remembered_shared_object(1u), nullptr);
  *r.d.deserialize_shared_obj_func(&loc).slot = &a;
  for (int i = 2; i <= 4; ++i) *r.d.deserialize_shared_obj_func(&loc).slot = &other;
  *r.d.deserialize_shared_obj_func(&loc).slot = &b;  // number 5: the same entry as 1
  EXPECT_EQ(r.d.remembered_shared_object(1u), nullptr) << "nothing resolved by reference yet";
  EXPECT_EQ(r.d.deserialize_shared_obj_func(&loc).object, &a);
  EXPECT_EQ(r.d.remembered_shared_object(1u), &a);
  // The definition word for number 1 must miss the memo although the number matches, since its
  // caller needs a slot and not the old object.
  EXPECT_EQ(r.d.remembered_shared_object(0x80000001u), nullptr);
  EXPECT_EQ(r.d.remembered_shared_object(5u), nullptr);
  trisk::Deserz copy(r.d);
  EXPECT_EQ(copy.remembered_shared_object(1u), nullptr);
  trisk::Deserz assigned(r.d);
  // Assignment is checked apart from copy construction because either one could carry the memo
  // over.
  assigned = r.d;
  EXPECT_EQ(assigned.remembered_shared_object(1u), nullptr);
  EXPECT_EQ(r.d.deserialize_shared_obj_func(&loc).object, &b);
  EXPECT_EQ(r.d.remembered_shared_object(5u), &b);
  EXPECT_EQ(r.d.remembered_shared_object(1u), nullptr) << "5 took the entry";
  r.d.deserialize_shared_obj_func(&loc);  // defines 1 again
  // The new definition of 1 empties the shared entry even though 5 held it. That costs 5 only a
  // general lookup, while a stale answer for 1 would be wrong.
  EXPECT_EQ(r.d.remembered_shared_object(5u), nullptr);
}

// A slot is handed out before its object exists, and more definitions may follow before it is
// filled. The table therefore has to keep its elements in place as it grows; relocating them would
// leave the slot dangling.
TEST(SharedObjects, SlotsStayValidWhileTheTableGrows) {
  GraphWriter w;
  for (int i = 0; i < 5000; ++i) w.define_object();
  Reader r(w.bytes(), nullptr);
  void const* loc;
  trisk::shared_obj_ref first = r.d.deserialize_shared_obj_func(&loc);
  for (int i = 1; i < 5000; ++i) r.d.deserialize_shared_obj_func(&loc);
  static const int v = 0;
  *first.slot = &v;  // still the first entry after 4,999 appends
  EXPECT_EQ(r.d.object_table[0], &v);
}

TEST(SharedObjects, ADefinitionIntoAPresizedEntry) {
  GraphWriter w;
  w.words({0x80000002u, 2u});
  Reader r(w.bytes(), nullptr);
  static const int old = 0;
  r.d.object_table.assign(3, &old);
  void const* loc;
  trisk::shared_obj_ref def = r.d.deserialize_shared_obj_func(&loc);
  EXPECT_EQ(def.slot, &r.d.object_table[1]);
  // The entry held a non-null pointer before, so null here shows that the definition reset it
  // rather than merely finding it.
  EXPECT_EQ(r.d.object_table[1], nullptr);
  EXPECT_EQ(r.d.object_table.size(), 3u);
}

// The segment's first object is 4500. Number 404 lies 4,096 below it and gets the near form, 400
// lies 4,100 below and gets the far form, 4500 is the segment's own, and 6000 exceeds the table of
// 5,000.
TEST(SharedObjects, SegmentCursorsWritePlaceholdersForEarlierSegmentsOnly) {
  GraphWriter w;
  w.words({404, 400, 4500, 6000});
  Reader r(w.bytes(), nullptr);
  r.d.object_table.assign(5000, nullptr);
  SegmentCursor s(r.d, 1, 1, 4500);
  void const* locs[4] = {};
  trisk::shared_obj_ref near = s.c.deserialize_shared_obj_func(&locs[0]);
  EXPECT_TRUE(near.placeholder);
  // 4,096 below the first object number: near form, first placeholder pushes distance 0.
  EXPECT_EQ(word_of(near.object), 0xFF000000u);
  trisk::shared_obj_ref far = s.c.deserialize_shared_obj_func(&locs[1]);
  EXPECT_TRUE(far.placeholder);
  // The near placeholder pushed its location distance 0. The far one pushed the object number 400
  // and a kind word whose low bits say that its location is one slot after the previous one.
  EXPECT_EQ(s.supplemental.contents(), (std::vector<uint32_t>{0, 400, 0xA0000001u}));
  // A far placeholder holds the position of its kind word in the supplemental table, here index 2,
  // above 12 zero bits.
  EXPECT_EQ(word_of(far.object), 2u << 12);
  EXPECT_EQ(s.c.fixup.last_placeholder, &locs[1]);
  // Objects of this segment are never placeholders; numbers beyond the shared table are refused.
  EXPECT_EQ(runtime_error_text([&] { s.c.deserialize_shared_obj_func(&locs[2]); }), "object failed to resolve");
  EXPECT_THROW(s.c.deserialize_shared_obj_func(&locs[3]), std::out_of_range);
  EXPECT_EQ(r.d.object_table.size(), 5000u);
}

// A segment cursor writes into the owner's table, so a number without an entry there is an error
// even for segment 0, where the whole-graph reader would append.
TEST(SharedObjects, SegmentZeroAndPlainCursorsNeverAppend) {
  GraphWriter w;
  w.words({3, 0x80000001u});
  Reader r(w.bytes(), nullptr);
  r.d.object_table.assign(1, nullptr);
  SegmentCursor s(r.d, 0, 1, 1);
  void const* loc;
  EXPECT_THROW(s.c.deserialize_shared_obj_func(&loc), std::out_of_range);
  // The slot lies in r.d's table although the cursor is a copy, so what a segment defines is
  // visible to the owner.
  trisk::shared_obj_ref def = s.c.deserialize_shared_obj_func(&loc);  // its own pre-sized entry
  EXPECT_EQ(def.slot, &r.d.object_table[0]);
}

// Distances count 4-byte units from the previous placeholder and have 12 bits in the word, hence
// the limit of 4095. A longer distance goes to the supplemental table and the word carries 0.
TEST(Placeholders, DistancesUpTo16380BytesStayInTheLowBits) {
  GraphWriter w;
  Reader r(w.bytes(), nullptr);
  SegmentCursor s(r.d, 2, 10, 10);
  std::vector<void const*> locs(3 * 4096 + 8);
  EXPECT_EQ(s.c.near_distance(&locs[0]), 0u);
  EXPECT_EQ(s.c.near_distance(&locs[4095]), 4095u);         // 16,380 bytes on
  EXPECT_EQ(s.c.near_distance(&locs[4095 + 4096]), 0u);     // 16,384 bytes on: pushed
  EXPECT_EQ(s.supplemental.contents(), (std::vector<uint32_t>{0, 4096}));
  EXPECT_EQ(s.c.far_kind_word(&locs[4095 + 4096 + 3], 0xC0000000u), 0xC0000003u);
  EXPECT_THROW(s.c.near_distance(&locs[1]), std::runtime_error);  // locations only grow
}

TEST(Placeholders, TheSupplementalTableSpillsAfter64InlineWords) {
  trisk::SupplementalFixupTable t;
  for (uint32_t i = 0; i < 63; ++i) t.push(i);
  // Both words of a pair must stay together: 63 + 2 exceeds 64, so the 63 held words are spilled
  // first and the pair starts an empty inline buffer.
  t.push2(63, 64);  // 63 words held: a pair no longer fits inline
  EXPECT_EQ(t.spilled(), 63u);
  EXPECT_EQ(t.count(), 2u);
  // Positions count spilled words too: 63 + 2 - 1 = 64. Placeholders store such positions, so
  // spilling must not renumber anything.
  EXPECT_EQ(t.last_position(), 64u);
  for (uint32_t i = 65; i < 200; ++i) t.push(i);
  std::vector<uint32_t> all = t.contents();
  ASSERT_EQ(all.size(), 200u);
  for (uint32_t i = 0; i < 200; ++i) EXPECT_EQ(all[i], i);
  t.clear();
  EXPECT_TRUE(t.contents().empty());
  // A three-word record flushes when more than 61 words are held.
  for (uint32_t i = 0; i < 61; ++i) t.push(i);
  // 61 + 3 = 64 still fits exactly, so nothing spills; with one more word held, 62 + 3 = 65 does
  // not, and all 62 go.
  t.make_room(3);
  EXPECT_EQ(t.spilled(), 0u);
  t.append(61);
  t.make_room(3);
  EXPECT_EQ(t.spilled(), 62u);
  EXPECT_EQ(t.count(), 0u);
}

TEST(TensorRecords, NumberedAndUnnumberedTensorsOfALinkedStream) {
  Graph g;
  GraphWriter w;
  uint32_t ct = w.class_index_body(ClassKind::tensor, {"s4", "nf"});
  EXPECT_EQ(w.shape_tensor({1, 2, 3, 4}), 1u);
  // Zero means that the scalar received no number, so it must not take a place in the tensor list
  // or shift the numbers after it.
  EXPECT_EQ(w.scalar_tensor("nf", 0x40490FDBu, false), 0u);
  EXPECT_EQ(w.shape_tensor({5, 6, 7, 8}), 2u);
  w.tensor_ref(2).tensor_ref(1);
  w.word(0x5EED);  // the fix-up word
  Reader r(w.bytes(), &g);
  r.d.auxdata_class_index(ct, true);
  EXPECT_EQ(r.d.class_index_flag, 1u);
  auto a = trisk::deserialize_tensor(r.d);
  unsigned after_s4 = r.d.offset();
  auto s = trisk::deserialize_tensor(r.d);
  EXPECT_EQ(r.d.offset() - after_s4, 8u);  // class word and exactly one value word
  auto b = trisk::deserialize_tensor(r.d);
  EXPECT_EQ(as<ShapeTensor>(a).rank, 4u);
  EXPECT_EQ(as<ShapeTensor>(a).dims[3], 4u);
  EXPECT_EQ(as<serial_test::ScalarTensor>(s).info, 0x00060404u);
  EXPECT_EQ(as<serial_test::ScalarTensor>(s).bits, 0x40490FDBu);
  EXPECT_EQ(as<ShapeTensor>(b).dims[0], 5u);
  // Two entries for three tensors: the unnumbered scalar is left out, although it has a crate
  // record like the others, as the record count below shows.
  ASSERT_EQ(r.d.tensor_list.size(), 2u);
  EXPECT_EQ(r.d.tensor_list[0], a.get());
  EXPECT_EQ(r.d.tensor_list[1], b.get());
  EXPECT_EQ(r.d.next_tensor_number, 3u);
  Tensor const* refs[2];
  trisk::deserialize_tensor_refs(r.d.tensor_list, r.d, refs, 2);
  EXPECT_EQ(refs[0], b.get());
  EXPECT_EQ(refs[1], a.get());
  // Consumes the single fix-up word, so it has to come after the references that precede that word
  // in the stream.
  trisk::fixup_tensor_pointers(r.d.tensor_list, r.d);
  EXPECT_EQ(r.d.bytes_left(), 0u);
  EXPECT_EQ(g.crate.record_count(), 3u);
  g.crate.clear(&g);
}

TEST(TensorRecords, APlainStreamCarriesKeysInlineAndOneExtraWord) {
  Graph g;
  GraphWriter w;
  w.shape_tensor({9});
  w.shape_tensor({10, 11});
  w.shape_tensor({12});  // class index 0 again: no key
  Reader r(w.bytes(), &g);
  auto a = trisk::deserialize_tensor(r.d);
  auto b = trisk::deserialize_tensor(r.d);
  auto c = trisk::deserialize_tensor(r.d);
  EXPECT_EQ(as<ShapeTensor>(a).dims[0], 9u);
  EXPECT_EQ(as<ShapeTensor>(b).dims[1], 11u);
  EXPECT_EQ(as<ShapeTensor>(c).dims[0], 12u);
  // Three tensors but two classes: the rank-1 class is entered at its first use and found by index
  // at its second, where reading a key would misalign the stream.
  EXPECT_EQ(r.d.tensor_class_table.size(), 2u);
  EXPECT_EQ(r.d.bytes_left(), 0u);
  g.crate.clear(&g);
}

TEST(TensorRecords, AnUnknownTypeCodeIsRefusedWithItsWarning) {
  zp_test::LogCapture log(1);
  GraphWriter w;
  w.tensor_record("zz");
  Reader r(w.bytes(), nullptr);
  EXPECT_EQ(runtime_error_text([&] { trisk::deserialize_tensor(r.d); }), "tensor deserialization failed");
  EXPECT_TRUE(log.contains(":212:WARNING:tensor deserialization failed: tensor [[zz] not found"));
  // A refused key must leave no entry behind, or later classes in the stream would get shifted
  // indexes.
  EXPECT_TRUE(r.d.tensor_class_table.empty());
}

TEST(TensorRecords, ASegmentCursorStoresByNumberAndRefusesNumbersBeyondTheList) {
  Graph g;
  GraphWriter w;
  w.class_index_body(ClassKind::tensor, {"th", "s1"});
  size_t body = w.word_count();
  w.tensor_record("th");
  w.word(1);
  w.tensor_record("th");
  w.word(2);
  w.shape_tensor({3});
  Reader r(w.bytes(), &g);
  r.d.auxdata_class_index(static_cast<uint32_t>(body), true);
  r.d.tensor_list.assign(2, nullptr);
  SegmentCursor s(r.d, 1, 2, 1);
  // The cursor must start at the segment's first tensor number, since it stores by number: tensor
  // 2 lands in tensor_list[1].
  s.c.next_tensor_number = 2;
  auto t = trisk::deserialize_tensor(s.c);
  EXPECT_EQ(r.d.tensor_list[1], t.get());
  EXPECT_FALSE(t.get_deleter().delete_disabled());
  // Number 3 is beyond the list: a heap tensor is deleted, a crate tensor left to its crate.
  int deleted = serial_test::heap_tensors_deleted;
  // The tensor is already built when its number is refused, so the reader still owns it and has to
  // delete it before the exception leaves.
  EXPECT_THROW(trisk::deserialize_tensor(s.c), std::out_of_range);
  EXPECT_EQ(serial_test::heap_tensors_deleted, deleted + 1);
  EXPECT_THROW(trisk::deserialize_tensor(s.c), std::out_of_range);
  EXPECT_EQ(serial_test::heap_tensors_deleted, deleted + 1);
  // The first tensor is a heap one owned by t, so resetting it accounts for the second deletion.
  t.reset();
  EXPECT_EQ(serial_test::heap_tensors_deleted, deleted + 2);
  g.crate.clear(&g);
}

TEST(TensorRefs, ZeroAndNumbersBeyondTheListAreOutOfRange) {
  GraphWriter w;
  w.words({0, 3, 1});
  Reader r(w.bytes(), nullptr);
  serial_test::ShapeTensor t1, t2;
  r.d.tensor_list = {&t1, &t2};
  Tensor const* dst[1];
  // Number 0 must be rejected before one is subtracted for the index. Each failed call has still
  // consumed its word, so the next one reads 3 and then 1.
  EXPECT_THROW(trisk::deserialize_tensor_refs(r.d.tensor_list, r.d, dst, 1), std::out_of_range);
  EXPECT_THROW(trisk::deserialize_tensor_refs(r.d.tensor_list, r.d, dst, 1), std::out_of_range);
  trisk::deserialize_tensor_refs(r.d.tensor_list, r.d, dst, 1);
  EXPECT_EQ(dst[0], &t1);
}

TEST(TensorRefs, ATensorNotReadYetIsAPlaceholderOnlyForEarlierSegments) {
  GraphWriter w;
  w.words({2, 2, 1, 600000, 100000, 700001});
  Reader r(w.bytes(), nullptr);
  serial_test::ShapeTensor t1;
  r.d.tensor_list.assign(700001, nullptr);
  r.d.tensor_list[0] = &t1;
  Tensor const* dst[4];
  // Without a segment a missing tensor is refused, whatever the stream mode.
  EXPECT_EQ(runtime_error_text([&] { trisk::deserialize_tensor_refs(r.d.tensor_list, r.d, dst, 1); }),
            "can't make tensor fixup");
  r.d.class_index_flag = 1;
  EXPECT_EQ(runtime_error_text([&] { trisk::deserialize_tensor_refs(r.d.tensor_list, r.d, dst, 1); }),
            "can't make tensor fixup");
  // With 700000 as the segment's first tensor, 1 is already present, 600000 and 100000 belong to
  // earlier segments, and 700001 is the segment's own.
  SegmentCursor s(r.d, 3, 700000, 1);
  s.c.class_index_flag = 1;
  trisk::deserialize_tensor_refs(r.d.tensor_list, s.c, dst, 3);
  EXPECT_EQ(dst[0], &t1);
  // The 100000 here is the distance 700000 - 600000, stored positive, unlike the negated distance
  // of an object. The 100000 in the supplemental table below is the far tensor's number.
  EXPECT_EQ(word_of(dst[1]), (100000u << 12) | 0u);                      // near; first distance pushed
  EXPECT_EQ(word_of(dst[2]), 2u << 12);                                 // far: t, then kind word
  EXPECT_EQ(s.supplemental.contents(), (std::vector<uint32_t>{0, 100000, 0x80000001u}));
  EXPECT_EQ(runtime_error_text([&] { trisk::deserialize_tensor_refs(r.d.tensor_list, s.c, dst, 1); }),
            "can't make tensor fixup");  // this segment's own tensor 700001
}

TEST(PlacementRegion, ObjectsGoToTheRegionWithoutRecordsUntilItIsFull) {
  Graph g;
  GraphWriter w;
  w.class_index_body(ClassKind::tensor, {"s2"});
  size_t body = w.word_count();
  for (int i = 0; i < 3; ++i) w.shape_tensor({1, 2});
  Reader r(w.bytes(), &g);
  r.d.auxdata_class_index(static_cast<uint32_t>(body), true);
  alignas(8) char region[2 * sizeof(ShapeTensor)];
  // From here on objects are placed back to back in the caller's buffer. No crate record is made
  // for them, so clearing the crate would not touch them.
  r.d.setup_dcrate_out(region, sizeof region);
  auto a = trisk::deserialize_tensor(r.d);
  auto b = trisk::deserialize_tensor(r.d);
  EXPECT_EQ(static_cast<void*>(a.get()), region);
  EXPECT_EQ(reinterpret_cast<char*>(static_cast<ShapeTensor*>(b.get())), region + sizeof(ShapeTensor));
  EXPECT_EQ(g.crate.record_count(), 0u);
  try {
    trisk::deserialize_tensor(r.d);
    FAIL();
  } catch (trisk::dcrate_seg_overflow_error const& e) {
    EXPECT_STREQ(e.what(), "Segment memory overflow");
  }
  // The failed third placement leaves the position at the end of the region, not past it.
  EXPECT_EQ(r.d.dcrate.next, region + sizeof region);
}

TEST(PlacementRegion, AlignsAbove4AndRestoresItsPositionWhenConstructionThrows) {
  trisk::DCrate dc;
  // Without a region the result is null rather than an overflow, so "no region" can be told from
  // "region full".
  EXPECT_EQ(dc.take_from_region(4, 4), nullptr);
  alignas(256) char region[128];  // the next 256 boundary lies past the region
  dc.next = region + 4;
  dc.end = region + sizeof region;
  // Rounds offset 4 up to 32 and takes 16 bytes, so the next free byte is at 48.
  EXPECT_EQ(dc.take_from_region(16, 32), region + 32);
  EXPECT_EQ(dc.take_from_region(4, 4), region + 48);
  EXPECT_THROW(dc.take_from_region(100, 4), trisk::dcrate_seg_overflow_error);
  // The next 256 boundary is region + 256, already beyond the end at 128. An unsigned end minus
  // that address would wrap and look like ample room.
  EXPECT_THROW(dc.take_from_region(8, 256), trisk::dcrate_seg_overflow_error);

  GraphWriter w;
  Reader r(w.bytes(), nullptr);
  r.d.setup_dcrate_out(region, sizeof region);
  auto thrower = [](void*, trisk::Deserz&) -> void* { throw std::runtime_error("bad payload"); };
  EXPECT_THROW(r.d.emplace_explicit(thrower, nullptr, 0x42), std::runtime_error);
  // A construction that throws gives its space back, so the position is at the start again and no
  // half-built object occupies the region.
  EXPECT_EQ(r.d.dcrate.next, region);
  r.d.setup_dcrate_out(nullptr, 0);
  // With neither a region nor a graph there is nowhere to build. The text differs from the
  // thrower's, which shows that the check comes before the construction.
  EXPECT_EQ(runtime_error_text([&] { r.d.emplace_explicit(thrower, nullptr, 0x42); }),
            "no crate to place deserialized objects in");
}

}  // namespace
}  // namespace references_test
