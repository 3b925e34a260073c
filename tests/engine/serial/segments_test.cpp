/*
 * Tests the segment table that lets several cursors read parts of one graph stream, and the later
 * pass that replaces placeholders by pointers. A "Ds" record is either taken, with a descriptor
 * per segment and a closing one of totals, or skipped with a warning; the shared tables are then
 * sized from the totals and each worker writes its own range of them. References a worker cannot
 * fill in yet become placeholders, chained backwards through its crate area, with a supplemental
 * table for what does not fit. The fixup tests build such chains through the cursor and check that
 * apply_segment_fixups resolves them, or fails with the guard words untouched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/serial/deserializer.h"
#include "tests/engine/serial/serial_fixtures.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"
#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"

namespace segments_test {
namespace {

using serial_test::Reader;
using serial_test::ShapeTensor;
using zp_test::GraphWriter;

constexpr const char* kBadDs = "Bad AuxTag_deserializeSegments(Ds) found!";

// A well-formed "Ds" body: n segments of 64 stream bytes each from offset 0,
// crate areas of 256 bytes from 1,024, eight entries and two tensors, one
// block table and three objects per segment.
std::vector<uint32_t> ds_body(unsigned n, unsigned extra_words = 0) {
  // Three header words (version, segment count and a zero) are followed by n + 1 descriptors of 15
  // words, so n = 8 gives 3 + 15 * 9 = 138 words. The descriptor behind the last segment holds the
  // end of every range, that is, the totals.
  std::vector<uint32_t> b = {892, n, 0};
  for (unsigned s = 0; s <= n; ++s) {
    uint32_t d[15] = {};
    d[0] = 64 * s;
    d[1] = s < n ? 1024 + 256 * s : 1024 + 256 * n;
    d[2] = s < n ? 200 : 0;
    for (unsigned l = 0; l < 4; ++l) {
      d[3 + l] = 2 * s;
      d[7 + l] = 2 * s;
    }
    d[11] = 8 * s;
    // Tensor and object numbers start at 1, block-table numbers at 0. Segment 2 thus owns tensors
    // 5 and 6, block table 2 and objects 7 to 9.
    d[12] = 1 + 2 * s;
    d[13] = s;
    d[14] = 1 + 3 * s;
    b.insert(b.end(), d, d + 15);
  }
  b.resize(b.size() + extra_words, 0xEEEEEEEEu);
  return b;
}

uint32_t& desc(std::vector<uint32_t>& body, unsigned s, unsigned w) { return body[3 + 15 * s + w]; }

// Reads one record of `body` followed by a marker word and a tail that keeps
// every segment inside the stream. The marker must come next.
struct DsRead {
  // The default ~0u means the length of the body. The reader can only be built once the writer is
  // filled, hence the unique_ptr. The tail of 1,024 words is 4,096 bytes, room enough for the 64 *
  // 8 = 512 stream bytes of eight segments.
  explicit DsRead(std::vector<uint32_t> const& body, unsigned nwords = ~0u) {
    w.words(body).word(0xC0FFEEu);
    for (unsigned i = 0; i < 1024; ++i) w.word(i);
    r = std::make_unique<Reader>(w.bytes(), nullptr);
    r->d.auxdata_deserialize_segments(nwords == ~0u ? static_cast<unsigned>(body.size()) : nwords);
  }
  GraphWriter w;
  std::unique_ptr<Reader> r;
};

TEST(SegmentTable, AWellFormedRecordIsRead) {
  zp_test::LogCapture log(4);
  for (unsigned extra : {0u, 5u, 40u}) {
    DsRead ds(ds_body(8, extra));
    trisk::Deserializer& d = ds.r->d;
    ASSERT_EQ(d.seg_count, 8u) << extra;
    EXPECT_EQ(d.seg_records[3].descriptor[0], 192u);
    EXPECT_EQ(d.seg_records[8].descriptor[12], 17u);
    // The predicted crate size is word 1 of the closing descriptor, 3,072 here.
    EXPECT_EQ(d.crate_size_according_to_segments(), 1024u + 256 * 8);
    EXPECT_EQ(d.deserialize_uint32(), 0xC0FFEEu) << "words after the descriptors are skipped";
  }
  EXPECT_FALSE(log.contains(kBadDs));
}

TEST(SegmentTable, Version892WithBit12IsAccepted) {
  std::vector<uint32_t> b = ds_body(9);
  b[0] = 892 | 0x1000;
  b[1] |= 0xABCD0000u;  // the upper half of the count word is not used
  DsRead ds(b);
  EXPECT_EQ(ds.r->d.seg_count, 9u);
}

TEST(SegmentTable, BadRecordsAreSkippedWithTheWarning) {
  struct Case {
    const char* what;
    void (*edit)(std::vector<uint32_t>&);
    int nwords_delta;
  };
  // Some of the edits in numbers: offset 128 + 2 = 130 still ascends but is no multiple of four.
  // The area of segment 7 ends at 2,816 + 200 = 3,016, past the edited crate size of 2,916. For
  // the wrapping size, 1,280 + 0xFFFFFFFF is 1,279 in 32 bits, which would pass as below the next
  // start at 1,536, so the sum has to be wider.
  const Case cases[] = {
      {"seven segments", [](std::vector<uint32_t>& b) { b = ds_body(7, 30); }, 0},
      {"version 893", [](std::vector<uint32_t>& b) { b[0] = 893; }, 0},
      {"version 892 with bit 13", [](std::vector<uint32_t>& b) { b[0] = 892 | 0x2000; }, 0},
      {"record shorter than its descriptors", [](std::vector<uint32_t>& b) { b[1] = 9; }, 0},
      {"byte offsets not ascending", [](std::vector<uint32_t>& b) { desc(b, 4, 0) = desc(b, 3, 0); }, 0},
      {"byte offset not a word", [](std::vector<uint32_t>& b) { desc(b, 2, 0) += 2; }, 0},
      {"segments beyond the stream", [](std::vector<uint32_t>& b) { desc(b, 8, 0) = 0xFFFFFFF0u; }, 0},
      {"crate areas overlap", [](std::vector<uint32_t>& b) { desc(b, 5, 2) = 300; }, 0},
      {"last area beyond the predicted crate", [](std::vector<uint32_t>& b) { desc(b, 8, 1) = 1024 + 256 * 7 + 100; },
       0},
      {"area size wraps", [](std::vector<uint32_t>& b) { desc(b, 1, 2) = 0xFFFFFFFFu; }, 0},
      {"run-list starts descend", [](std::vector<uint32_t>& b) { desc(b, 2, 4) = 100; }, 0},
      {"exec-list starts descend", [](std::vector<uint32_t>& b) { desc(b, 6, 10) = 0; }, 0},
      {"entry ranges descend", [](std::vector<uint32_t>& b) { desc(b, 3, 11) = 50; }, 0},
      {"tensor numbers descend", [](std::vector<uint32_t>& b) { desc(b, 8, 12) = 2; }, 0},
      {"tensor numbers from 0", [](std::vector<uint32_t>& b) { desc(b, 0, 12) = 0; }, 0},
      {"object count beyond the stream", [](std::vector<uint32_t>& b) { desc(b, 8, 14) = 0x80000000u; }, 0},
      {"block-table count beyond the stream", [](std::vector<uint32_t>& b) { desc(b, 8, 13) = 0xFFFFFFFFu; }, 0},
      {"137 words", [](std::vector<uint32_t>& b) { b.resize(137); }, 0},
  };
  for (Case const& c : cases) {
    zp_test::LogCapture log(4);
    std::vector<uint32_t> b = ds_body(8, 20);
    c.edit(b);
    DsRead ds(b);
    // A rejected record must leave no half-built table: count, records and predicted size read as
    // if no record had come.
    EXPECT_EQ(ds.r->d.seg_count, 0u) << c.what;
    EXPECT_EQ(ds.r->d.seg_records, nullptr) << c.what;
    EXPECT_EQ(ds.r->d.crate_size_according_to_segments(), 0u) << c.what;
    EXPECT_TRUE(log.contains(kBadDs)) << c.what;
    EXPECT_EQ(ds.r->d.deserialize_uint32(), 0xC0FFEEu) << c.what;
  }
}

TEST(SegmentTable, ASecondRecordIsBad) {
  zp_test::LogCapture log(4);
  std::vector<uint32_t> b = ds_body(8);
  GraphWriter w;
  w.words(b).words(b).word(0xC0FFEEu);
  for (unsigned i = 0; i < 1024; ++i) w.word(i);
  Reader r(w.bytes(), nullptr);
  r.d.auxdata_deserialize_segments(static_cast<unsigned>(b.size()));
  ASSERT_EQ(r.d.seg_count, 8u);
  r.d.auxdata_deserialize_segments(static_cast<unsigned>(b.size()));
  EXPECT_TRUE(log.contains(kBadDs));
  EXPECT_EQ(r.d.seg_count, 8u);
  EXPECT_EQ(r.d.deserialize_uint32(), 0xC0FFEEu);
}

TEST(SegmentTable, TablesAreSizedToTheTotals) {
  DsRead ds(ds_body(8));
  trisk::Deserializer& d = ds.r->d;
  static ShapeTensor keep;
  d.tensor_list.assign(40, &keep);
  d.resize_object_tables(d.seg_records[8]);
  // The end numbers 17, 25 and 8 for tensors, objects and block tables become sizes 16, 24 and 8,
  // since only the first two kinds count from 1.
  EXPECT_EQ(d.tensor_list.size(), 16u);
  EXPECT_EQ(d.tensor_list[15], &keep) << "kept entries stay";
  EXPECT_EQ(d.object_table.size(), 24u);
  EXPECT_EQ(d.blocktable_list.size(), 8u);
  // With end numbers of 0, taking one off would wrap to 0xFFFFFFFF; the sizes must come out as 0
  // instead.
  trisk::runlist_auxdata_seg_desc zero{};
  d.resize_object_tables(zero);
  EXPECT_EQ(d.tensor_list.size(), 0u);
  EXPECT_EQ(d.object_table.size(), 0u);
  EXPECT_EQ(d.blocktable_list.size(), 0u);
}

TEST(SegmentTable, ForwardSpansStayInTheBuffer) {
  DsRead ds(ds_body(8));
  trisk::Deserializer& d = ds.r->d;
  const unsigned at = d.offset();
  const unsigned len = static_cast<unsigned>(d.buffer_end() - d.buffer_start());
  trisk::deser_segment_span s = d.get_forward_span(at, 0, 64);
  EXPECT_EQ(s.start, d.buffer_start() + at);
  EXPECT_EQ(s.end, d.buffer_start() + at + 64);
  EXPECT_EQ(d.get_forward_span(0, 4, len).end, d.buffer_end());
  struct Bad {
    unsigned base, start, end;
  };
  // Empty and reversed spans are refused, and so is a base past the cursor (at + 4), although that
  // span would still lie in the buffer. len + 1 is one byte too far. at + 0xFFFFFFFF wraps to at -
  // 1 in 32 bits, so a 32-bit sum compared with the end would let it through.
  for (Bad b : {Bad{at, 8, 8}, Bad{at, 9, 8}, Bad{at + 4, 0, 4}, Bad{0, 0, len + 1}, Bad{at, 0, 0xFFFFFFFFu},
                Bad{0, 0x80000000u, 0xFFFFFFFFu}}) {
    EXPECT_EQ(serial_test::runtime_error_text([&] { d.get_forward_span(b.base, b.start, b.end); }),
              "bad get_forward_span")
        << b.base << " " << b.start << " " << b.end;
  }
}

// Workers share the pre-sized tables and write only their own segment's numbers.
TEST(SegmentTable, WorkersDefineOnlyTheirOwnNumbers) {
  DsRead ds(ds_body(8));
  trisk::Deserializer& d = ds.r->d;
  d.tensor_list.assign(16, nullptr);
  trisk::runlist_auxdata_seg_desc& rec = d.seg_records[2];  // tensors [5, 7), block tables [2, 3), objects [7, 10)
  trisk::Deserz c(d);
  // The state carries only the first numbers 5, 2 and 7; the upper bounds 7, 3 and 10 stand in the
  // descriptor of segment 3.
  c.fixup = {2, nullptr, &rec, 5, 2, 7, nullptr, &rec.supplemental};
  struct Case {
    unsigned word;
    uint32_t number;
    bool own;
  };
  for (Case k : {Case{12, 5, true}, Case{12, 6, true}, Case{12, 7, false}, Case{12, 4, false}, Case{12, 0, false},
                 Case{12, 0xFFFFFFFFu, false}, Case{14, 9, true}, Case{14, 10, false}, Case{14, 6, false},
                 Case{13, 2, true}, Case{13, 3, false}, Case{13, 1, false}}) {
    EXPECT_EQ(trisk::owns_segment_number(c, k.word, k.number), k.own) << k.word << " " << k.number;
  }
  EXPECT_TRUE(trisk::owns_segment_number(d, 12, 0xFFFFFFFFu)) << "the whole-graph reader is not limited";
  ShapeTensor t;
  c.next_tensor_number = 7;
  // Number 7 belongs to segment 3 and would go to slot 6 of the shared list. The throw has to come
  // before the store, so that slot stays null.
  EXPECT_THROW(trisk::record_deserialized_tensor(d.tensor_list, c, &t), std::out_of_range);
  EXPECT_EQ(d.tensor_list[6], nullptr);
  c.next_tensor_number = 6;
  trisk::record_deserialized_tensor(d.tensor_list, c, &t);
  EXPECT_EQ(d.tensor_list[5], &t);
}

// Boundary values at the record's words: the record is either used, with every
// range ascending inside the stream, or reported bad and skipped; the cursor
// always ends after it.
TEST(SegmentTableFuzz, MutatedRecordsAreUsedOnlyWhenSane) {
  zp_test::FuzzPlan plan = zp_test::fuzz_plan(5101, 3000);
  std::mt19937 rng(plan.seed);
  unsigned used = 0;
  for (uint64_t it = 0; it < plan.iterations; ++it) {
    zp_test::FuzzInputScope bound("the record", it);
    std::vector<uint32_t> b = ds_body(8 + rng() % 3, rng() % 4);
    const unsigned edits = 1 + rng() % 3;
    for (unsigned e = 0; e < edits; ++e) {
      uint32_t& word = b[rng() % b.size()];
      switch (rng() % 4) {
        case 0: word = static_cast<uint32_t>(zp_test::kBoundaryValues[rng() % 5]); break;
        case 1: word += 1; break;
        case 2: word -= 1; break;
        default: word ^= 1u << (rng() % 32); break;
      }
    }
    zp_test::LogCapture log(4);
    DsRead ds(b);
    trisk::Deserializer& d = ds.r->d;
    ASSERT_EQ(d.deserialize_uint32(), 0xC0FFEEu) << "seed " << plan.seed << " iteration " << it;
    if (d.seg_count == 0) {
      // A count of 0 stands for a rejected record, which must have been reported and not dropped
      // silently.
      ASSERT_TRUE(log.contains(kBadDs)) << "seed " << plan.seed << " iteration " << it;
      continue;
    }
    ++used;
    const unsigned n = d.seg_count;
    const uint64_t len = static_cast<uint64_t>(d.buffer_end() - d.buffer_start());
    for (unsigned s = 0; s < n; ++s) {
      uint32_t const* a = d.seg_records[s].descriptor;
      uint32_t const* c = d.seg_records[s + 1].descriptor;
      ASSERT_LT(a[0], c[0]);
      // Added in 64 bits, so a size near the 32-bit limit cannot wrap to a small sum and pass.
      ASSERT_LE(uint64_t{a[1]} + a[2], c[1]);
      for (unsigned w = 3; w < 15; ++w) ASSERT_LE(a[w], c[w]);
      // Counted from the start of the stream every span is inside it.
      trisk::deser_segment_span sp = d.get_forward_span(0, a[0], c[0]);
      ASSERT_LE(sp.end, d.buffer_start() + len);
    }
    d.resize_object_tables(d.seg_records[n]);
    // Ties the table size to the number of words in the stream, so a changed record word cannot
    // demand a huge allocation.
    ASSERT_LE(d.tensor_list.size(), len / 4 + 1);
  }
  // If every record were rejected, the range checks above would never have run.
  EXPECT_GT(used, 0u) << "some mutations leave the record sane";
}

// ---- fixups ----


// A segment of the whole-graph reader `d`: its crate area, its record and a
// cursor that writes its placeholders.
struct Segment {
  // Eight guard words stand on each side of the area, which is why base() lies eight words into
  // the vector. The byte size in the record gives the area's bounds. The fixup state points into
  // this object's own area and record, so a Segment has to stay where it was built.
  Segment(trisk::Deserializer& d, unsigned words, uint32_t first_tensor, uint32_t first_bt, uint32_t first_object)
      : area(words + 16, 0xA5A5A5A5u), c(d) {
    record.descriptor[trisk::kSegCrateBytes] = words * 4;
    c.fixup = {1, base(), &record, first_tensor, first_bt, first_object, nullptr, &record.supplemental};
  }
  char* base() { return reinterpret_cast<char*>(area.data() + 8); }
  // The index counts pointers, so it matches the uint32_t words of the area only where a pointer
  // is four bytes wide.
  void const** at(unsigned word) { return reinterpret_cast<void const**>(base()) + word; }
  void put(unsigned word, uint32_t w) { *at(word) = reinterpret_cast<void const*>(static_cast<uintptr_t>(w)); }
  bool guards_intact(unsigned words) const {
    for (unsigned i = 0; i < 8; ++i)
      if (area[i] != 0xA5A5A5A5u || area[8 + words + i] != 0xA5A5A5A5u) return false;
    return true;
  }
  // Block-table links as the deferred link recorder writes them.
  void block_near(unsigned word, uint32_t slot, uint32_t k) {
    // Bit 31 marks this form; k sits from bit 23, the distance back from first_blocktable from bit
    // 12, and the words back to the previous placeholder in the low 12 bits. Slot 70,000 with a
    // first number of 70,005, k = 7 and a placeholder one word before gives 0x80000000 |
    // 0x03800000 | 0x5000 | 1 = 0x83805001.
    uint32_t back = c.fixup.first_blocktable - slot;
    put(word, 0x80000000u | (k << 23) | (back << 12) | c.near_distance(at(word)));
  }
  void block_far(unsigned word, uint32_t slot, uint32_t k) {
    trisk::SupplementalFixupTable& sup = c.supplemental_table();
    // Room for the longer form is made before anything is appended. The payload goes in first and
    // the kind word last, because the table is read back from its end. Slot 6 with k = 65 packs
    // into one word, 6 | (65 << 16) = 0x00410006; slot 70,001 exceeds 16 bits, so slot and k take
    // a word each.
    sup.make_room(3);
    uint32_t flag = c.far_kind_word(at(word), trisk::kFixupFarBlockTable1);
    if (slot <= 0xFFFFu && k <= 0xFFFFu) {
      sup.append(slot | (k << 16));
      sup.append(flag);
    } else {
      sup.append(k);
      sup.append(slot);
      // The XOR exchanges one kind for the other and keeps the remaining bits of the word, the
      // distance among them.
      sup.append(flag ^ (trisk::kFixupFarBlockTable1 ^ trisk::kFixupFarBlockTable2));
    }
    // The low 12 bits stay 0 because the distance went into the table; the upper bits hold the
    // position of the kind word.
    put(word, sup.last_position() << 12);
  }
  std::vector<uint32_t> area;
  trisk::runlist_auxdata_seg_desc record{};
  trisk::Deserz c;
};

struct Tables {
  Tables() : w(), r(std::vector<uint8_t>(64, 0), nullptr) {
    // One unrelated tensor fills the slots, so a wrong index resolves to &filler and shows up in
    // the comparisons.
    r.d.tensor_list.assign(600010, &filler);
    r.d.object_table.assign(9000, &filler);
    r.d.blocktable_list.resize(70010, nullptr);
    for (unsigned i = 0; i < 4; ++i) tensors[i].rank = i + 1;
  }
  GraphWriter w;
  Reader r;
  ShapeTensor filler;
  ShapeTensor tensors[4];
  void* table_a[300] = {};
  void* table_b[70] = {};
};

TEST(SegmentFixups, EveryPlaceholderFormResolves) {
  Tables t;
  trisk::Deserializer& d = t.r.d;
  // Tensor and object numbers count from 1 and slots from 0, hence the - 1; block-table numbers
  // are used as they are.
  d.tensor_list[3 - 1] = &t.tensors[0];        // near tensor
  d.tensor_list[12 - 1] = &t.tensors[1];       // far tensor (600,000 - 12 > 524,287)
  d.object_table[4000 - 1] = &t.tensors[2];    // near object (first - 4,096 = 3,904)
  d.object_table[3903 - 1] = &t.tensors[3];    // far object
  d.blocktable_list[5] = t.table_a;            // near block table with offset 7
  d.blocktable_list.length(5) = 300;
  d.blocktable_list[6] = t.table_b;            // kind 6
  d.blocktable_list.length(6) = 70;
  d.blocktable_list[70000] = t.table_a;
  d.blocktable_list.length(70000) = 300;
  d.blocktable_list[70001] = t.table_a;        // kind 7 (number above 16 bits)
  d.blocktable_list.length(70001) = 300;

  const unsigned kWords = 12000;
  Segment s(d, kWords, 600000, 70005, 8000);
  // Placeholders have to be made in the order in which they are chained, since each one records
  // how far back the previous one lies.
  s.put(0, s.c.tensor_placeholder(s.at(0), 3));       // first: distance 0 pushed
  s.put(3, s.c.object_placeholder(s.at(3), 4000));
  s.put(4, s.c.tensor_placeholder(s.at(4), 12));
  s.put(9, s.c.object_placeholder(s.at(9), 3903));
  s.block_near(10, 70000, 7);                          // back 5 from 70,005
  s.block_far(4106, 6, 65);                            // 4,096 words on, in the kind word
  s.block_far(4107, 70001, 299);
  // Enough far references to spill the table past its 64 inline words.
  for (unsigned i = 0; i < 50; ++i) s.put(5000 + 2 * i, s.c.tensor_placeholder(s.at(5000 + 2 * i), 12));
  // A near placeholder far from the last one pushes its distance as a plain word.
  s.put(11999, s.c.object_placeholder(s.at(11999), 4000));
  ASSERT_GT(s.record.supplemental.spilled(), 0u);
  ASSERT_GT(s.record.supplemental.spilled() + s.record.supplemental.count(), 64u);

  trisk::runlist_fixup_state st = s.c.fixup;
  zp_test::LogCapture log(4);
  // The walk starts at the newest placeholder and follows the distances back to the first, taking
  // entries off the end of the supplemental table on the way. It leaves last_placeholder null and
  // the table empty, so a second call finds no chain to follow.
  ASSERT_TRUE(d.apply_segment_fixups(st));
  EXPECT_EQ(*s.at(0), &t.tensors[0]);
  EXPECT_EQ(*s.at(3), &t.tensors[2]);
  EXPECT_EQ(*s.at(4), &t.tensors[1]);
  EXPECT_EQ(*s.at(9), &t.tensors[3]);
  EXPECT_EQ(*s.at(10), static_cast<void const*>(&t.table_a[7]));
  EXPECT_EQ(*s.at(4106), static_cast<void const*>(&t.table_b[65]));
  EXPECT_EQ(*s.at(4107), static_cast<void const*>(&t.table_a[299]));
  for (unsigned i = 0; i < 50; ++i) EXPECT_EQ(*s.at(5000 + 2 * i), &t.tensors[1]) << i;
  EXPECT_EQ(*s.at(11999), &t.tensors[2]);
  EXPECT_EQ(st.last_placeholder, nullptr);
  EXPECT_TRUE(s.record.supplemental.empty());
  EXPECT_EQ(s.record.supplemental.spilled(), 0u);
  EXPECT_TRUE(s.guards_intact(kWords));
  // Nothing left to do the second time.
  EXPECT_TRUE(d.apply_segment_fixups(st));
}

TEST(SegmentFixups, ASegmentWithoutPlaceholdersHasNothingToDo) {
  Tables t;
  Segment s(t.r.d, 16, 10, 0, 10);
  // No placeholder was made, so last_placeholder is still null, which means success and not a
  // broken chain.
  trisk::runlist_fixup_state st = s.c.fixup;
  EXPECT_TRUE(t.r.d.apply_segment_fixups(st));
  EXPECT_TRUE(s.guards_intact(16));
}

// Targets from outside input that are not there, chains that leave the
// segment's area, and tables that do not hold what the chain needs.
TEST(SegmentFixups, UnresolvableChainsFailWithoutWritingOutside) {
  struct Case {
    const char* what;
    const char* line;
    void (*build)(Segment&);
  };
  const Case cases[] = {
      {"tensor number 0", "can't fixup tensor index 0", [](Segment& s) { s.put(1, s.c.tensor_placeholder(s.at(1), 0)); }},
      {"tensor beyond the list", "can't fixup tensor index", [](Segment& s) {
         // With the first number at 0xFFFFFFFF the target lies only 15 below it, so a placeholder
         // can express it; the fixup pass is what must notice that the list has just 600,010
         // entries.
         s.c.fixup.first_tensor = 0xFFFFFFFFu;
         s.put(1, s.c.tensor_placeholder(s.at(1), 0xFFFFFFF0u));
       }},
      {"null tensor entry", "can't fixup tensor index 20", [](Segment& s) { s.put(1, s.c.tensor_placeholder(s.at(1), 20)); }},
      {"null object entry", "can't fixup sharedobj index 30", [](Segment& s) { s.put(1, s.c.object_placeholder(s.at(1), 30)); }},
      {"object beyond the table", "can't fixup sharedobj index", [](Segment& s) {
         s.put(1, 0xFFFFF000u | s.c.near_distance(s.at(1)));  // first + (-1) with first 0
         s.c.fixup.first_object = 0;
       }},
      {"block table not read", "can't fixup blocktable index index 2", [](Segment& s) { s.block_near(1, 2, 0); }},
      {"block table beyond the list", "can't fixup blocktable index index", [](Segment& s) { s.block_far(1, 0xFFFF, 0); }},
      {"view beyond the table", "can't fixup blocktable index index 1", [](Segment& s) { s.block_far(1, 1, 65000); }},
      {"distance before the area", "leaves the segment's crate area", [](Segment& s) {
         s.put(1, s.c.tensor_placeholder(s.at(1), 5));
         s.put(3, (2u << 12) | 4u);  // four words back from word 3 is before the area
         // put() only stores the word, so the hand-made placeholder has to be entered as the
         // chain's newest location here.
         s.c.fixup.last_placeholder = s.at(3);
       }},
      {"newest location outside the area", "outside the segment's crate area", [](Segment& s) {
         s.put(1, s.c.tensor_placeholder(s.at(1), 5));
         // Word 40 lies behind the 32-word area and its eight guard words, so the location has to
         // be refused before it is read.
         s.c.fixup.last_placeholder = s.at(40);
       }},
      {"table emptied", "empty supplemental fixup table", [](Segment& s) {
         s.put(1, s.c.tensor_placeholder(s.at(1), 5));
         // The first placeholder of a chain keeps its distance of 0 in the table; once that is
         // cleared, the walk cannot tell that the chain ends there.
         s.record.supplemental.clear();
       }},
      {"table too short", "supplemental table underflow", [](Segment& s) {
         s.put(1, s.c.tensor_placeholder(s.at(1), 5));
         s.record.supplemental.clear();
         s.record.supplemental.push(trisk::kFixupFarTensor);  // a far kind word without its payload
       }},
  };
  for (Case const& c : cases) {
    Tables t;
    trisk::Deserializer& d = t.r.d;
    d.tensor_list[5 - 1] = &t.tensors[0];
    d.tensor_list[20 - 1] = nullptr;
    d.object_table[30 - 1] = nullptr;
    d.blocktable_list[1] = t.table_b;
    d.blocktable_list.length(1) = 70;
    // The first numbers 100, 10 and 100 lie above the low targets used in the cases, so
    // placeholders can count back to them.
    Segment s(d, 32, 100, 10, 100);
    c.build(s);
    std::vector<uint32_t> before = s.area;
    trisk::runlist_fixup_state st = s.c.fixup;
    zp_test::LogCapture log(4);
    EXPECT_FALSE(d.apply_segment_fixups(st)) << c.what;
    EXPECT_TRUE(log.contains(c.line)) << c.what;
    EXPECT_TRUE(s.guards_intact(32)) << c.what;
  }
}

}  // namespace
}  // namespace segments_test
