// The GPE blob format: the reader's rules, the writers' slots, and the
// support writer checked against the smallest example byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/gpe/gpe_format.h"
#include "tests/support/gpe_writer.h"
#include "tests/support/ormand_log_capture.h"

namespace format_test {
namespace {

using namespace trisk::gpe;
using zp_test::GpeBlobSpec;
using zp_test::GpeIgtSpec;
using zp_test::GpeNodeSpec;
using zp_test::GpeSectionSpec;
using zp_test::OrmandLogCapture;

// Reads program blobs given either as plain 32-bit words or as specs run through the support
// writer, and checks the nodes, links and tables that the reader leaves in a GPEProgram, or its
// refusal with status 255 and a log line. The last tests go the other way: a measuring writer
// counts the bytes of a record, a storing writer fills a buffer of that size, and the node reader
// takes the record back. Both directions rest on the same layout of 4-byte slots, low byte first,
// in which a 64-bit value takes two slots and smaller values are padded to a full one.
std::vector<uint8_t> bytes_of(std::vector<uint32_t> const& words) {
  std::vector<uint8_t> b(words.size() * 4);
  std::memcpy(b.data(), words.data(), b.size());
  return b;
}

// Gives 0 on success and 255 on a refusal. The program is the caller's, so a test can look at what
// a refused blob left in it.
uint8_t read_into(GPEProgram& p, std::vector<uint8_t> const& blob) {
  GpeDeserializer r(blob.data(), blob.data() + blob.size());
  return r.deserialize(p);
}

// Keeps the order of p.nodes, so comparing the result checks the placing of the root as well as
// the set of ids.
std::vector<uint32_t> ids(GPEProgram const& p) {
  std::vector<uint32_t> v;
  for (auto const& n : p.nodes) v.push_back(n->id);
  return v;
}

// Section type 0 carries node records.
GpeSectionSpec node_section(std::vector<GpeNodeSpec> nodes) {
  GpeSectionSpec s;
  s.type_slot = 0;
  s.nodes = std::move(nodes);
  return s;
}

// Section type 1 carries IGT records. An empty {} is still a record and takes up an index.
GpeSectionSpec igt_section(std::vector<GpeIgtSpec> igts) {
  GpeSectionSpec s;
  s.type_slot = 1;
  s.igts = std::move(igts);
  return s;
}

TEST(GpeFormat, TheSupportWriterReproducesTheSmallestExample) {
  // Version 1, one node section with node 7 (no inputs, outputs or next) and
  // its pickle at 64, as the format's smallest example lays it out.
  const std::vector<uint32_t> pickle_words = {0x7309F72Bu, 0, 0, 0};
  // After magic, version, root id 7 and section count 1 comes the section's offset, 20, right
  // behind these five words. There stand type 0 and count 1, then the nine-word node: id, pickle
  // offset 64 and length 16 in two words each, type 1, two empty list counts and the next id. That
  // makes 16 words, or 64 bytes, which is where the pickle begins.
  const std::vector<uint8_t> expected = bytes_of({0x47504500u, 1, 7, 1, 20, 0, 1, 7, 64, 0, 16, 0, 1, 0, 0, 0xFFFFFFFFu,
                                                  0x7309F72Bu, 0, 0, 0});
  GpeBlobSpec spec;
  spec.root_id = 7;
  spec.sections = {node_section({GpeNodeSpec{.id = 7, .pickle = 0}})};
  spec.pickles = {bytes_of(pickle_words)};
  EXPECT_EQ(zp_test::write_gpe_blob(spec), expected);
  EXPECT_EQ(zp_test::gpe_header_part_bytes(spec), 64u);

  GPEProgram p(1);
  ASSERT_EQ(read_into(p, expected), 0);
  ASSERT_EQ(p.nodes.size(), 1u);
  CFG::Node* root = p.cfg_root();
  EXPECT_EQ(root->id, 7u);
  EXPECT_EQ(root->type, 1);
  EXPECT_EQ(root->pickle_offset, 64u);
  EXPECT_EQ(root->pickle_length, 16u);
  EXPECT_EQ(root->next, nullptr);
  // A node without a successor shows kUnlinkedNextId once the whole program has been read. The
  // single record read in the round trip at the end keeps kNoNextId.
  EXPECT_EQ(root->next_id, kUnlinkedNextId);
}

TEST(GpeFormat, VersionsFlagsAndEmptyPrograms) {
  for (uint32_t version : {0u, 1u, 2u}) {
    GpeBlobSpec spec;
    spec.version = version;
    // The lowest byte, 0x5A, is stored first and differs from the other three, so reading the
    // wrong byte or the whole word would show.
    spec.flags_slot = 0xA5A5A55Au;
    spec.root_id = 3;
    spec.sections = {node_section({GpeNodeSpec{.id = 3}})};
    GPEProgram p(1);
    ASSERT_EQ(read_into(p, zp_test::write_gpe_blob(spec)), 0) << version;
    EXPECT_EQ(ids(p), std::vector<uint32_t>{3});
    EXPECT_EQ(p.header_flags, version == 2 ? 0x5A : 0) << "only version 2 has the flags slot, read by its first byte";
  }
  // No sections at all is a valid program: the read succeeds with no nodes and a null root.
  GpeBlobSpec none;
  std::vector<uint8_t> blob = zp_test::write_gpe_blob(none);
  blob.resize(20, 0);  // the least length a reader takes
  GPEProgram p(1);
  EXPECT_EQ(read_into(p, blob), 0);
  EXPECT_TRUE(p.nodes.empty());
  EXPECT_EQ(p.cfg_root(), nullptr);
}

TEST(GpeFormat, RecordsAreMatchedByIdAndTheRootComesFirst) {
  struct Case {
    uint32_t root;
    std::vector<uint32_t> want;
  };
  // The records are written as 5, 3. Root 5 is moved to the front; root 9 names no record, which
  // is accepted and leaves the nodes in ascending id order, 3 then 5.
  for (Case c : {Case{5, {5, 3}}, Case{9, {3, 5}}, Case{3, {3, 5}}}) {
    GpeBlobSpec spec;
    spec.root_id = c.root;
    spec.sections = {node_section({GpeNodeSpec{.id = 5, .next_id = 3}, GpeNodeSpec{.id = 3}})};
    GPEProgram p(1);
    ASSERT_EQ(read_into(p, zp_test::write_gpe_blob(spec)), 0);
    EXPECT_EQ(ids(p), c.want) << "root " << c.root;
  }
  // The later of two records of one id wins; a next id naming no node ends the chain.
  GpeBlobSpec spec;
  spec.root_id = 4;
  // The second record of id 4 replaces the first along with its next id, so the link to 8 is lost
  // and 77 leads nowhere. Node 8 stays in the program although no node points to it.
  spec.sections = {node_section({GpeNodeSpec{.id = 4, .pickle_offset = 1, .next_id = 8},
                                 GpeNodeSpec{.id = 4, .pickle_offset = 2, .next_id = 77}, GpeNodeSpec{.id = 8}})};
  GPEProgram p(1);
  ASSERT_EQ(read_into(p, zp_test::write_gpe_blob(spec)), 0);
  EXPECT_EQ(ids(p), (std::vector<uint32_t>{4, 8}));
  EXPECT_EQ(p.cfg_root()->pickle_offset, 2u);
  EXPECT_EQ(p.cfg_root()->next, nullptr);
  EXPECT_EQ(p.cfg_root()->next_id, kUnlinkedNextId);
}

TEST(GpeFormat, SectionsTheirTypesAndBufferDescriptions) {
  GpeBlobSpec spec;
  spec.root_id = 1;
  GpeSectionSpec ignored;
  ignored.type_slot = 7;  // unknown, but without records
  GpeSectionSpec buffers;
  buffers.type_slot = 2;
  // The second length is 2^32 + 16, whose low word is 16. Neither the 100 of the first record nor
  // the high word must come through.
  buffers.buffer_lengths = {100, (uint64_t{1} << 32) | 16};
  // The low byte of the type slot is 1, a basic node, and the set bit above it has to be ignored.
  // The inputs name IGT records by their number across all sections.
  GpeNodeSpec n{.id = 1, .type_slot = 0x00000101u, .inputs = {2, 4}};
  // The first IGT section holds records 0 and 1, the last one 2, 3 and 4, so inputs 2 and 4 find
  // the lengths 10 and 30. The node section stands before the records it names, so they can be
  // looked up only after all sections have been read.
  spec.sections = {ignored, igt_section({{}, {}}), node_section({n}), buffers,
                   igt_section({{.data_length = 10}, {}, {.data_length = 30}})};
  GPEProgram p(1);
  ASSERT_EQ(read_into(p, zp_test::write_gpe_blob(spec)), 0);
  EXPECT_EQ(p.buffer_size, 16u) << "the last record's low word";
  EXPECT_EQ(p.igt.size(), 5u) << "IGT records are numbered across sections";
  CFG::Node* root = p.cfg_root();
  EXPECT_EQ(root->type, 1) << "only the first byte of a type slot counts";
  ASSERT_EQ(root->input_tdefs.size(), 2u);
  EXPECT_EQ(root->input_tdefs[0].dataLen, 10u);
  EXPECT_EQ(root->input_tdefs[1].dataLen, 30u);
  EXPECT_EQ(root->input_tdefs[1].data_valid_len, 30u);

  spec.sections = {ignored};
  // The same unknown type passed above while it had no records. Nine words are supplied behind the
  // count so that the type, not a lack of bytes, is the ground for refusal.
  spec.sections[0].count = 1;
  spec.sections[0].raw = std::vector<uint32_t>(9, 0);
  OrmandLogCapture log;
  EXPECT_EQ(read_into(p, zp_test::write_gpe_blob(spec)), 255);
  EXPECT_TRUE(log.contains("GPE deserialize: unknown section type 7"));
}

TEST(GpeFormat, StaticLoopNodesKeepTheirWord) {
  GpeBlobSpec spec;
  spec.root_id = 2;
  // A type 2 record carries one more word than a basic one. Node 6 follows it directly, so it can
  // be read correctly only if the reader steps past that word.
  spec.sections = {node_section({GpeNodeSpec{.id = 2, .type_slot = 2, .next_id = 6, .loop_word = 0xC0FFEE},
                                 GpeNodeSpec{.id = 6}})};
  GPEProgram p(1);
  ASSERT_EQ(read_into(p, zp_test::write_gpe_blob(spec)), 0);
  auto* loop = dynamic_cast<CFG::StaticLoopNode*>(p.cfg_root());
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->loop_word, 0xC0FFEEu);
  EXPECT_EQ(loop->next_id, 6u);
  EXPECT_EQ(loop->next, p.nodes[1].get());
}

// Each refusal: the status, the line, and nothing left in the program.
TEST(GpeFormat, RefusalsAsOneTable) {
  // Wraps the nodes in one section under root 1, so a row in the table below needs to spell out
  // only what is wrong with its nodes.
  auto with_nodes = [](std::vector<GpeNodeSpec> nodes, uint32_t root = 1) {
    GpeBlobSpec s;
    s.root_id = root;
    s.sections = {node_section(std::move(nodes))};
    return zp_test::write_gpe_blob(s);
  };
  // Four words are 16 bytes, one slot short of the least length; the two blobs after it have the
  // full 20, so they get as far as the magic and the version.
  std::vector<uint8_t> short_blob = bytes_of({0x47504500u, 1, 0, 0});
  std::vector<uint8_t> bad_magic = bytes_of({0x47504501u, 1, 0, 0, 0});
  std::vector<uint8_t> v3 = bytes_of({0x47504500u, 3, 0, 0, 0});
  GpeBlobSpec sec7;
  sec7.sections = {GpeSectionSpec{.type_slot = 7, .count = 1, .raw = std::vector<uint32_t>(9, 0)}};
  GpeBlobSpec huge;
  // The count claims 4294967295 records and none follow. It has to be refused by comparing it with
  // the bytes left, before anything is read or reserved for it.
  huge.sections = {GpeSectionSpec{.type_slot = 1, .count = 0xFFFFFFFF}};
  GpeBlobSpec huge_list;
  huge_list.sections = {node_section({GpeNodeSpec{.id = 1, .input_count = 0xFFFFFFFF}})};
  GpeBlobSpec igt_past;
  igt_past.root_id = 1;
  // Two records exist, numbered 0 and 1. Output 0 names a valid one and output 1 names number 2,
  // the first past the table, so the message has to single out output 1.
  igt_past.sections = {igt_section({{}, {}}), node_section({GpeNodeSpec{.id = 1, .outputs = {0, 2}}})};
  struct Case {
    char const* name;
    std::vector<uint8_t> blob;
    char const* line;
  };
  // In the cycle row the chain runs 1, 2, 3 and back to 2, so the node it returns to is not the
  // one it started from; a check against the root alone would miss it and never end.
  const std::vector<Case> cases = {
      {"too short", short_blob, "GPE deserialize: blob too short (16 bytes, need at least 20)"},
      {"bad magic", bad_magic, "GPE deserialize: bad magic 0x47504501 (expected 0x47504500)"},
      {"version 3", v3, "GPE deserialize: unsupported version 3 (expected <= 2)"},
      {"section 7 with a record", zp_test::write_gpe_blob(sec7), "GPE deserialize: unknown section type 7"},
      {"node type 0", with_nodes({GpeNodeSpec{.id = 1, .type_slot = 0}}), "Found invalid GPE CFG Node type of 0"},
      {"cycle", with_nodes({GpeNodeSpec{.id = 1, .next_id = 2}, GpeNodeSpec{.id = 2, .next_id = 3},
                            GpeNodeSpec{.id = 3, .next_id = 2}}),
       "GPE deserialize: the chain from node 1 returns to node 2"},
      {"self-loop", with_nodes({GpeNodeSpec{.id = 1, .next_id = 1}}),
       "GPE deserialize: the chain from node 1 returns to node 1"},
      {"record count 0xFFFFFFFF", zp_test::write_gpe_blob(huge), "GPE deserialize: IGT record count 4294967295"},
      {"list count 0xFFFFFFFF", zp_test::write_gpe_blob(huge_list), "GPE deserialize: input count 4294967295"},
      {"IGT index past the table", zp_test::write_gpe_blob(igt_past),
       "GPE deserialize: node 1 output 1 names IGT record 2 of 2"},
  };
  for (auto const& c : cases) {
    OrmandLogCapture log;
    GPEProgram p(1);
    p.buffer_size = 5;
    EXPECT_EQ(read_into(p, c.blob), 255) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name;
    // This holds for the late refusals too: in the last row the IGT section is sound and comes
    // first, yet none of its records may stay behind.
    EXPECT_TRUE(p.nodes.empty()) << c.name;
    EXPECT_TRUE(p.igt.empty()) << c.name;
  }
}

TEST(GpeFormat, ARecordCutShortAndASectionPastTheEndAreRefused) {
  // One node record of the nine slots it needs at least, cut after its type.
  OrmandLogCapture log;
  // Of the 13 words five are the header with its one offset and two the section's type and count.
  // That leaves six words, 24 bytes, for a record that needs 36.
  std::vector<uint8_t> blob = bytes_of({0x47504500u, 1, 1, 1, 20, 0, 1, 1, 0, 0, 0, 0, 1});
  GPEProgram p(1);
  EXPECT_EQ(read_into(p, blob), 255);
  EXPECT_TRUE(log.contains("GPE deserialize: node record count 1 needs 36 bytes, 24 left"));
  // A section offset beyond the end used to leave the cursor after the
  // table and the section was read from there: the read fails instead.
  blob = bytes_of({0x47504500u, 1, 1, 1, 4096, 0, 0});
  // Seven words make 28 bytes, so an offset of 4096 points far outside the blob.
  EXPECT_EQ(read_into(p, blob), 255);
  EXPECT_TRUE(log.contains("GPE deserialize: section offset 4096 lies outside the 28-byte blob"));
  EXPECT_TRUE(p.nodes.empty());
}

// ---- writers ----

TEST(GpeWriters, TheMeasuringTwinCountsSlots) {
  GpeSerializerT<true> m;
  m.write_u64(0x1122334455667788ull);
  m.write_u8(1);
  m.write_u8_node(2);
  // The slot's four bytes are counted when it is reserved; filling it later adds nothing to the
  // total.
  auto fill = m.make_deferred_serialize();
  fill(9);
  EXPECT_EQ(m.bytes_written(), 20u) << "8 + 4 + 4 + 4";
  EXPECT_EQ(m.size(), 20u);
}

TEST(GpeWriters, ADeferredSlotIsFilledLowByteFirst) {
  uint8_t buf[12];
  // A non-zero background shows that the padding bytes and the reserved slot are really written as
  // 0 and not just left as they were.
  std::memset(buf, 0xEE, sizeof buf);
  GpeSerializerT<false> w(buf, sizeof buf);
  w.write_u16(0xBEEF);
  auto fill = w.make_deferred_serialize();
  w.write_u8(0x7F);
  EXPECT_EQ(buf[4], 0);  // reserved as 0
  // The value lands in the slot reserved at byte 4 although the slot after it has been written in
  // the meantime, so a fill must not move the write position.
  fill(0x11223344u);
  const uint8_t want[12] = {0xEF, 0xBE, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x7F, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf, want, sizeof want), 0);
  EXPECT_EQ(w.bytes_written(), 12u);

  OrmandLogCapture log;
  // The twelve bytes are used up. The write, the reservation and the fill of the slot that was
  // never reserved log two lines between them, and the count of bytes stays where it was.
  w.write_u32(1);
  auto none = w.make_deferred_serialize();
  none(5);
  EXPECT_EQ(log.count("GpeSerializer trying to write past end of buffer"), 2u);
  EXPECT_EQ(w.bytes_written(), 12u) << "nothing stored past the end";
  w.seek(0);
  EXPECT_TRUE(log.contains("GpeSerializer::seek called in execute-only build"));
}

// A node written through either writer takes exactly the bytes the reader
// consumes for it, and reads back as written.
TEST(GpeWriters, NodeRecordsRoundTripThroughTheReader) {
  struct Case {
    bool loop;
    std::vector<uint32_t> in, out;
    bool has_next;
  };
  const std::vector<Case> cases = {
      {false, {}, {}, false}, {false, {0, 5, 9}, {2}, true}, {true, {1}, {}, true}, {true, {}, {3, 4, 5, 6}, false}};
  for (auto const& c : cases) {
    std::unique_ptr<CFG::Node> n;
    if (c.loop)
      n = std::make_unique<CFG::StaticLoopNode>(11, 0, 0xABCD0123u);
    else
      n = std::make_unique<CFG::BasicNode>(11, 0);
    // The offset lies above 2^32, so a writer or reader that dropped the high word would give back
    // 0x40.
    n->pickle_offset = 0x100000040ull;
    n->pickle_length = 0x2000;
    CFG::BasicNode next(12, kNoNextId);
    // The node was built with next id 0. A null successor has to be written as kNoNextId, or the
    // record would read as a link to a node with id 0.
    n->set_next(c.has_next ? &next : nullptr);

    GpeSerializerT<true> m;
    n->serialize(m, c.in, c.out);
    // Eight bytes of 0xCC follow the measured size, and the writer is told only of that size, so a
    // write running over it shows up in the first of them.
    std::vector<uint8_t> buf(m.bytes_written() + 8, 0xCC);
    GpeSerializerT<false> w(buf.data(), m.bytes_written());
    // Both passes must get the same index lists, since the size of a record depends on their
    // lengths.
    n->serialize(w, c.in, c.out);
    EXPECT_EQ(w.bytes_written(), m.bytes_written());
    EXPECT_EQ(buf[m.bytes_written()], 0xCC) << "nothing past the measured size";

    // The reader is given the guard bytes as well, so stopping exactly at the measured size shows
    // that it goes by the record's own counts and not by the end of the buffer.
    GpeBlobTools r(buf.data(), buf.data() + buf.size());
    std::unique_ptr<CFG::Node> back = CFG::Node::deserialize(r);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(static_cast<uint64_t>(r.cursor() - buf.data()), m.bytes_written()) << "the reader consumed the record";
    EXPECT_EQ(back->id, 11u);
    EXPECT_EQ(back->type, c.loop ? 2 : 1);
    EXPECT_EQ(back->pickle_offset, n->pickle_offset);
    EXPECT_EQ(back->pickle_length, n->pickle_length);
    EXPECT_EQ(back->input_igt, c.in);
    EXPECT_EQ(back->output_igt, c.out);
    EXPECT_EQ(back->next_id, c.has_next ? 12u : kNoNextId);
    if (c.loop) {
      EXPECT_EQ(dynamic_cast<CFG::StaticLoopNode&>(*back).loop_word, 0xABCD0123u);
    }
  }
}

}  // namespace
}  // namespace format_test
