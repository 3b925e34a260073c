// Aux-data sections written by the test writer: the framing, every record's
// effect on the graph, and the records the loop refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/memory/runtime_allocator.h"
#include "tests/engine/graph/runlist_fixtures.h"
#include "tests/support/graph_writer.h"
#include "tests/support/error_text.h"
#include "tests/support/log_capture.h"

namespace aux_data_test {
namespace {

using runlist_test::aux;
using runlist_test::kAuxEnd;
using zp_test::GraphWriter;

// Feeds hand-written aux-data sections to Graph::handle_auxdata_deser and checks the status, the
// log and the graph's fields. A section is a run of records, each with a header word, a length and
// payload words, closed by an end marker. AuxTest::read builds such a stream, runs the loop and
// notes whether it stopped exactly after the marker. The tables cover three outcomes: a record
// takes effect or is skipped with 0, a wrongly sized one is logged and passed over with 0, and a
// damaged or refused one ends the loop with 95. Bad aperture values throw instead.
uint16_t tag(char a, char b, bool optional = false) { return GraphWriter::aux_tag(a, b, optional); }

class AuxTest : public runlist_test::RunlistTest {
 protected:
  // Reads a section of the records, closed by the end marker and followed by
  // a sentinel word; returns the status. sentinel_next: the word after the
  // section is the sentinel (the section took exactly its words).
  int read(std::vector<std::vector<uint32_t>> const& records, bool end = true) {
    GraphWriter w;
    for (auto const& r : records) w.words(r);
    if (end) w.word(kAuxEnd);
    w.word(kSentinel);
    // The rest of a graph follows a section; list sizes are checked against it.
    w.words(std::vector<uint32_t>(64, 0));
    trisk::Deserializer& d = open(w);
    // The loop expects its first header word to be read already, so the caller takes it from the
    // stream. For an empty section that word is the end marker itself.
    int r = g->handle_auxdata_deser(d, d.deserialize_uint32(), kAuxEnd);
    // The length test comes first, so a stream that was used up gives false and not a read past
    // its end.
    sentinel_next = d.bytes_left() >= 4 && d.deserialize_uint32() == kSentinel;
    return r;
  }
  static constexpr uint32_t kSentinel = 0x5E171E1u;
  bool sentinel_next = false;
};

// The marker arrives as the first word, so the loop must finish without reading anything more; the
// sentinel would be gone otherwise.
TEST_F(AuxTest, AnEmptySectionChangesNothing) {
  EXPECT_EQ(read({}), 0);
  EXPECT_TRUE(sentinel_next);
  EXPECT_EQ(g->modes_word, 0u);
  EXPECT_EQ(list(2).ops.size(), 0u);
}

TEST_F(AuxTest, RecordsSetTheGraph) {
  struct Case {
    char const* name;
    std::vector<std::vector<uint32_t>> records;
    std::function<void(Graph&)> check;
  };
  // 0x5248 is the tag HR with its second letter in the high byte: 0x52 is R and 0x48 is H. An
  // optional tag also has bit 0x8000 set, which is what separates the skipped 0xC158 from the
  // refused 0x4158 in the failure table.
  Case cases[] = {
      {"HR sizes the matrix list", {aux(0x5248, {12})}, [](Graph& g) { EXPECT_EQ((*g.run_lists)[2].ops.size(), 12u); }},
      {"LR sizes the elementwise list", {aux(tag('L', 'R'), {3})},
       [](Graph& g) { EXPECT_EQ((*g.run_lists)[3].ops.size(), 3u); }},
      {"WC CF CS", {aux(tag('W', 'C'), {1}), aux(tag('C', 'F'), {5}), aux(tag('C', 'S'), {6})},
       [](Graph& g) {
         EXPECT_EQ(g.weights_compressed, 1u);
         EXPECT_EQ(g.weights_compression_format, 5u);
         EXPECT_EQ(g.weights_compression_swizzle, 6u);
       }},
      {"SD FT flags", {aux(tag('S', 'D'), {9, 9}), aux(tag('F', 'T', true), {})},
       [](Graph& g) {
         // These flags are set by the record being there: SD ignores its two payload words and FT
         // has none.
         EXPECT_TRUE(g.shared_doorbells);
         EXPECT_TRUE(g.farvm_io_tensor_addrs);
       }},
      {"PF KM Gc", {aux(tag('P', 'F'), {2}), aux(tag('K', 'M'), {77}), aux(tag('G', 'c', true), {0xC0FFEE})},
       [](Graph& g) {
         // The payload 2 shows that a non-zero word counts as true.
         EXPECT_TRUE(g.pf_flag);
         EXPECT_EQ(g.graph_checksum, 0xC0FFEEu);
       }},
      {"PS of three words and more", {aux(tag('P', 'S'), {2, 7, 9, 11})},
       [](Graph& g) {
         // Words one to three are taken in order, and the fourth, 11, is accepted but not kept.
         EXPECT_EQ(g.persistent_state_count, 2u);
         EXPECT_EQ(g.persistent_state_word2, 7u);
         EXPECT_EQ(g.persistent_state_word3, 9u);
       }},
      {"Ss of two words", {aux(tag('S', 's'), {3, 0})},
       [](Graph& g) {
         EXPECT_EQ(g.extra_vec_capacity, 3u);
         EXPECT_EQ(g.extra_elt_capacity, 0u);
         EXPECT_EQ(g.all_units_ops, 0u);
       }},
      {"Ss of eleven words", {aux(tag('S', 's'), {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 4})},
       [](Graph& g) {
         // In the long form the capacities come from payload words 0, 5 and 10, here 1, 2 and 4;
         // the short form above leaves all_units_ops at 0.
         EXPECT_EQ(g.extra_vec_capacity, 1u);
         EXPECT_EQ(g.extra_elt_capacity, 2u);
         EXPECT_EQ(g.all_units_ops, 4u);
       }},
      {"UI and UO append", {aux(tag('U', 'I', true), {1, 2}), aux(tag('U', 'O', true), {3}), aux(tag('U', 'I', true), {4})},
       [](Graph& g) {
         // The second UI record adds to the first one's list even though a UO record lies between
         // them.
         EXPECT_EQ(g.komprad_inputs, (std::vector<uint32_t>{1, 2, 4}));
         EXPECT_EQ(g.komprad_outputs, (std::vector<uint32_t>{3}));
       }},
      {"Mo keeps the first word", {aux(tag('M', 'o', true), {0x4, 0x99})}, [](Graph& g) { EXPECT_EQ(g.modes_word, 4u); }},
      {"Cw of 1 MiB", {aux(tag('C', 'w', true), {0x100000, 5})},
       [](Graph& g) {
         // 0x100000 is the largest size shown to pass; 0x100001 is turned down in the next table.
         // The graph id 7 comes from the Graph(7) built for the case, not from the record.
         EXPECT_EQ(g.cached_weights.size, 0x100000u);
         EXPECT_EQ(g.cached_weights.graph_id, 7ul);
         EXPECT_EQ(g.cached_weights.guard, cached_weights_guard(g));
       }},
      {"AS apertures", {aux(tag('A', 'S', true), {0x1000, 0, 0x200})},
       [](Graph& g) {
         // Apertures are kept in units of 0x100 bytes: 0x1000 / 0x100 = 16, and 0x200 / 0x100 = 2.
         EXPECT_EQ(g.runtime_allocator()->aperture_size(0), 16u);
         EXPECT_EQ(g.runtime_allocator()->aperture_size(1), 0u);
         EXPECT_EQ(g.runtime_allocator()->aperture_size(2), 2u);
       }},
      {"GV below the limit", {aux(tag('G', 'V'), {0, 5})}, [](Graph&) {}},
      {"KA", {aux(tag('K', 'A'), {1})}, [](Graph&) {}},
      {"skipped records", {aux(tag('F', '6'), {1, 2}), aux(tag('S', 'T'), {}), aux(tag('S', 'I', true), {5}),
                           aux(tag('D', 's', true), {1, 2, 3}), aux(tag('R', 'M', true), {1})},
       [](Graph&) {}},
      {"unknown optional tag", {aux(0xC158, {1, 2, 3})}, [](Graph&) {}},
      {"SP", {aux(tag('S', 'P'), {2, 0x10001, 3})}, [](Graph& g) { EXPECT_TRUE(g.has_switchable_pools); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // A new graph for each case, because records leave state behind: lists grow, and a second DP
    // record on the same graph is an error.
    g = std::make_unique<Graph>(7);
    EXPECT_EQ(read(c.records), 0);
    // Even a record that is skipped must use up exactly its own payload, or the next word would be
    // taken for a header.
    EXPECT_TRUE(sentinel_next) << "the section ends right after its marker";
    c.check(*g);
  }
}

TEST_F(AuxTest, SizeErrorsThatSkipTheRecord) {
  struct Case {
    std::vector<uint32_t> record;
    char const* message;
  } cases[] = {
      {aux(tag('W', 'C'), {1, 2}), "Incorrect payload size when decoding if weights are compressed"},
      {aux(tag('C', 'F'), {}), "Incorrect payload size when decoding weights compression format"},
      {aux(tag('C', 'S'), {1, 2, 3}), "Incorrect payload size when decoding weights compression swizzle"},
      {aux(tag('P', 'S'), {1}), "Incorrect payload size when decoding if graph has persistent state tensors."},
      {aux(tag('G', 'V'), {1}), "Incorrect payload size when decoding if graph has global kernel version."},
      {aux(tag('R', 'M', true), {1, 1}), "Incorrect payload size when decoding if TREVO RM Swizz is disabled"},
      {aux(tag('A', 'S', true), {1, 2}),
       "Incorrect payload size when decoding aperture sizes, defaulting to single aperture"},
      {aux(tag('C', 'w', true), {0x100001}), "bad Wc payload 0x100001"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.message);
    g = std::make_unique<Graph>(7);
    zp_test::LogCapture log;
    // The Mo record placed after the bad one is the probe. Its value 5 arrives only if the loop
    // skipped exactly the bad payload and carried on.
    EXPECT_EQ(read({c.record, aux(tag('M', 'o', true), {5})}), 0);
    EXPECT_TRUE(log.contains(c.message));
    EXPECT_EQ(g->modes_word, 5u) << "decoding goes on after the record";
    EXPECT_TRUE(sentinel_next);
    // The refused values were not stored: these fields still have the values of a new graph.
    EXPECT_EQ(g->weights_compressed, 0u);
    EXPECT_EQ(g->persistent_state_count, 0u);
    EXPECT_EQ(g->cached_weights.size, 0u);
  }
}

TEST_F(AuxTest, FailuresReturn95) {
  struct Case {
    char const* name;
    std::vector<std::vector<uint32_t>> records;
    char const* message;
  } cases[] = {
      {"HR of two words", {aux(0x5248, {12, 1})}, "incorrect payload size when decoding size of TOLM runlist."},
      {"LR of no words", {aux(tag('L', 'R'), {})}, "incorrect payload size when decoding size of DREB runlist."},
      {"a header word whose halves do not match", {{0x5248ADB6u, 1, 12}},
       "bad aux header format, header word = 0x5248adb6"},
      {"a tag character below 0x21", {aux(0x2041, {})}, "bad aux header format, header word = 0x2041dfbe"},
      {"a tag character above 0x7E", {aux(0x7F41, {})}, "bad aux header format, header word = 0x7f4180be"},
      {"an unknown tag that is not optional", {aux(0x4158, {1})}, "unrecognized aux data tag 0x4158"},
      {"a header word below 0x10000", {{0x1234u}}, "unexpected aux data header 0x00001234"},
      {"Ss of one word", {aux(tag('S', 's'), {3})}, "invalid payload for AuxData Ss"},
      {"Ss of twelve words", {aux(tag('S', 's'), std::vector<uint32_t>(12, 1))}, "invalid payload for AuxData Ss"},
      {"Ss with no slack", {aux(tag('S', 's'), std::vector<uint32_t>(11, 0))}, "invalid payload for AuxData Ss"},
      {"GV at the limit", {aux(tag('G', 'V'), {1, 5})}, "Unsupported Global Kernel Version 21474836481 "},
      {"a second DP record", {aux(tag('D', 'P'), {0}), aux(tag('D', 'P'), {0})}, "AuxTag_moeVaTable seen twice for graph"},
      {"a length beyond the stream", {{GraphWriter::aux_header(tag('F', '6')), 1000}}, "runs past the serialized graph"},
      {"PF of two words", {aux(tag('P', 'F'), {1, 0})}, "Incorrect payload size 2 when decoding PF graph flag"},
      {"PF of no words", {aux(tag('P', 'F'), {})}, "Incorrect payload size 0 when decoding PF graph flag"},
      {"KM of two words", {aux(tag('K', 'M'), {1, 2})}, "Incorrect payload size 2 when decoding KM word"},
      {"Gc of three words", {aux(tag('G', 'c', true), {1, 2, 3})}, "Incorrect payload size 3 when decoding graph checksum"},
      {"HR larger than the stream", {aux(0x5248, {100000})}, "TOLM runlist size 100000 exceeds the serialized graph"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    g = std::make_unique<Graph>(7);
    zp_test::LogCapture log;
    // The sentinel is not checked here, since the loop gives up wherever the bad record was found.
    EXPECT_EQ(read(c.records), 95);
    EXPECT_TRUE(log.contains(c.message));
  }
}

TEST_F(AuxTest, RecordsOfTheReaderAreReadThroughIt) {
  GraphWriter keys;
  // The writer keys serves to produce the words of a class index; they are copied out one by one
  // and become the payload of the Co record. n is the number of words written.
  uint32_t n = keys.class_index_body(zp_test::ClassKind::op, {"RlOp@", "RlAll@"});
  std::vector<uint32_t> body;
  for (size_t i = 0; i < n; ++i) body.push_back(keys.word_at(i));
  EXPECT_EQ(read({aux(tag('C', 'o'), body), aux(tag('N', 't', true), {0, 0, 4}), aux(tag('M', 'o', true), {})}), 0);
  EXPECT_TRUE(sentinel_next);
  ASSERT_EQ(reader().op_class_table.size(), 2u);
  // The table keeps the order of the names, so index 1 is the second one.
  EXPECT_EQ(reader().op_class_table[1]->first, "RlAll@");
  // The length 4 comes from the last word of the Nt payload, {0, 0, 4}.
  EXPECT_EQ(reader().blocktable_list.size(), 4u);
  EXPECT_EQ(g->modes_word, 0u) << "a modes record of no words reads nothing";
}

TEST_F(AuxTest, AGlobalKernelVersionJustBelowTheLimitIsAccepted) {
  // {0, 5} is 5 * 4294967296 = 21474836480, one below the value that the failure table sees
  // refused.
  zp_test::LogCapture log(3);
  EXPECT_EQ(read({aux(tag('G', 'V'), {0, 5})}), 0);
  EXPECT_TRUE(log.contains("Pickle global kernel version encoded=21474836480 auxtag"));
}

TEST_F(AuxTest, BadApertureSizesThrow) {
  // 0x1001 is not a multiple of 0x100, so it cannot be expressed in aperture units. The error
  // leaves read() as an exception, not as the status 95.
  EXPECT_EQ(zp_test::runtime_error_text([&] { read({aux(tag('A', 'S', true), {0x1001, 0, 0})}); }),
            "Bad AS aux data payload");
  // The throw may leave the old graph half read, so each following attempt gets a new one.
  g = std::make_unique<Graph>(7);
  // The first aperture is accepted by itself, as the last check shows; adding a second one of
  // 0x100 is what reaches the limit.
  EXPECT_EQ(zp_test::runtime_error_text([&] { read({aux(tag('A', 'S', true), {0xFFFF0000u, 0x100, 0})}); }),
            "AS aux data payload codes >= 4GB");
  g = std::make_unique<Graph>(7);
  EXPECT_EQ(read({aux(tag('A', 'S', true), {0xFFFF0000u, 0, 0})}), 0);
  // 0xFFFF0000 / 0x100 = 0xFFFF00.
  EXPECT_EQ(g->runtime_allocator()->aperture_size(0), 0xFFFF00u);
}

TEST_F(AuxTest, TheSectionMayEndInsideTheLoopOnlyAtItsMarker) {
  zp_test::LogCapture log;
  // A record, then a word that is neither the marker nor a header.
  EXPECT_EQ(read({aux(tag('M', 'o', true), {1}), {7}}, false), 95);
  EXPECT_TRUE(log.contains("unexpected aux data header 0x00000007"));
}

// The end marker is an argument, not a constant of the loop, so the same code reads a section that
// closes with another word.
TEST_F(AuxTest, AnOtherEndMarkerClosesTheTrailerSection) {
  GraphWriter w;
  w.words(aux(tag('G', 'c', true), {9}));
  w.word(0xBEEFF00Du);
  trisk::Deserializer& d = open(w);
  EXPECT_EQ(g->handle_auxdata_deser(d, d.deserialize_uint32(), 0xBEEFF00Du), 0);
  EXPECT_EQ(g->graph_checksum, 9u);
  // No sentinel follows in this stream, so zero bytes left means that the marker was the last word
  // read.
  EXPECT_EQ(d.bytes_left(), 0u);
}

}  // namespace
}  // namespace aux_data_test
