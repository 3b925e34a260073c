// Barrel content records, serialized-graph sizes and the serialized-graph header.
#include "engine/os/barrel.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/os/pickle_header.h"

namespace barrel_test {
namespace {

using Words = std::vector<uint32_t>;

// Packs a section's first word: tag in the upper 16 bits, length in words in the lower 16. The
// length counts this word itself, so a section carrying six values has length 7.
uint32_t section(uint32_t tag, uint32_t words) { return tag << 16 | words; }

// ---- serialized-graph headers ----

struct HeaderSpec {
  // The defaults make a header that both readers accept, so a test changes just the field it is
  // about. They give 21 words: identity at word 2, size at word 5, version at word 12, then two
  // trailing words.
  uint32_t magic = kPickleMagic;
  uint32_t content_type = 1;
  int identity = 3;                              // section length in words; 0 absent
  // The number of values sets the section's length, so a test shortens or lengthens the size
  // section by giving fewer or more of them.
  Words sizes = {0x100, 0x40, 3, 4, 5, 0x77};    // size section values
  std::string version = "v2.51.0.260929181845.";
  int version_text_words = -1;                   // -1: as the text needs
  uint32_t trailing = 2;                         // header words after the version section
  int header_words = -1;                         // -1: as written
};

// The header words; the stream goes on with 0xDEADBEEF after it.
Words header(const HeaderSpec& s) {
  // Word 1 stays 0 until the end, because the length it holds is known only after all sections
  // have been appended.
  Words w = {s.magic, 0};
  if (s.identity > 0) {
    w.push_back(section(kPickleIdentityTag, s.identity));
    // Starts at 1 because the section word already counts towards the length: identity = 3 adds
    // two filler words, identity = 1 adds none.
    for (int i = 1; i < s.identity; ++i) w.push_back(0x1D000000u + i);
  }
  w.push_back(section(kPickleSizeTag, 1 + s.sizes.size()));
  w.insert(w.end(), s.sizes.begin(), s.sizes.end());
  // Rounds the text up to whole words. The default text has 21 characters, so (21 + 3) / 4 = 6
  // words and a section length of 7.
  uint32_t text_words = s.version_text_words >= 0 ? s.version_text_words : (s.version.size() + 3) / 4;
  w.push_back(section(kPickleVersionTag, 1 + text_words));
  std::string text = s.version;
  // Pads the text with zero bytes or cuts it to the section's size: 21 characters become 24 bytes,
  // and version_text_words = 0 leaves no text at all.
  text.resize(4 * text_words, '\0');
  for (uint32_t i = 0; i < text_words; ++i) {
    uint32_t x;
    std::memcpy(&x, text.data() + 4 * i, 4);
    w.push_back(x);
  }
  for (uint32_t i = 0; i < s.trailing; ++i) w.push_back(0x7A000000u + i);
  // An explicit header_words changes just the stored length. The words themselves are all still
  // written, so a case can claim a shorter header than the one present.
  uint32_t len = s.header_words >= 0 ? s.header_words : w.size();
  w[1] = s.content_type << 16 | len;
  return w;
}

// A cursor over words that throws at the end, as the graph cursor does.
struct WordCursor {
  // Held by reference, so the vector must outlive the cursor and must not change size while the
  // cursor is in use.
  const Words& w;
  size_t pos = 0;
  uint32_t deserialize_uint32() {
    // The check comes before the read and throws without moving pos, so pos counts just the words
    // really handed out.
    if (pos >= w.size()) throw std::length_error("deserialize underflow");
    return w[pos++];
  }
  void deserialize_skip_words(unsigned n) {
    // A skip is all or nothing: if fewer than n words are left, it throws and pos stays where it
    // was.
    if (pos + n > w.size()) throw std::length_error("deserialize underflow");
    pos += n;
  }
};

// Both forms of the reader; they must agree. Returns the code; *consumed gets
// the words the cursor form read.
int read_both(const Words& hdr, PickleHeader& h, size_t* consumed = nullptr) {
  // One extra word follows the header, so a cursor that reads one word too many shows up as a
  // wrong consumed count instead of an exception.
  Words stream = hdr;
  stream.push_back(0xDEADBEEFu);
  WordCursor c{stream};
  int rc = read_pickle_header(c, h);
  // Set for refused headers too, where it tells how far the cursor form got before it gave up.
  if (consumed) *consumed = c.pos;
  PickleHeader hb;
  uint32_t bytes = 0;
  int rb = read_pickle_header(stream.data(), 4 * stream.size(), hb, &bytes);
  EXPECT_EQ(rb, rc) << "buffer form";
  if (rc == 0 && rb == 0) {
    // Compares every byte of the two structs, not just the fields the tests name, so a value that
    // one form leaves different shows up here.
    EXPECT_EQ(std::memcmp(&h, &hb, sizeof h), 0) << "buffer form fields";
    // The low half of word 1 is the header length in words, so the default header must report 4 x
    // 21 = 84 bytes, without the extra word appended above.
    EXPECT_EQ(bytes, 4 * (hdr[1] & 0xFFFF));
  }
  return rc;
}

// All six size values are distinct, so two fields read in the wrong order would fail here. The
// version text must come back without its three padding bytes.
TEST(PickleHeader, ReadsEveryFieldAndStopsRightAfterTheHeader) {
  HeaderSpec s;
  s.content_type = 1;
  Words hdr = header(s);
  PickleHeader h;
  size_t consumed = 0;
  ASSERT_EQ(read_both(hdr, h, &consumed), 0);
  EXPECT_EQ(consumed, hdr.size());
  EXPECT_EQ(h.content_type, 1u);
  EXPECT_EQ(h.const_extent_pos, 0x100u);
  EXPECT_EQ(h.vtcm_size_256, 0x40u);
  EXPECT_EQ(h.size_word3, 3u);
  EXPECT_EQ(h.size_word4, 4u);
  EXPECT_EQ(h.size_word5, 5u);
  EXPECT_EQ(h.crate_size_16, 0x77u);
  EXPECT_STREQ(h.version, "v2.51.0.260929181845.");
}

// The refusal code tells which part failed: -1 for the magic or a header length below 7, -3 for
// the size section, -4 for the version section. A missing identity section is accepted, since that
// section is optional.
TEST(PickleHeader, AcceptedAndRefusedHeaders) {
  struct Case {
    const char* what;
    HeaderSpec spec;
    int code;
  };
  auto with = [](auto f) {
    HeaderSpec s;
    f(s);
    return s;
  };
  // With the defaults: 2 + 3 (identity) + 7 (size) + 7 (version) + 2 words.
  const Case cases[] = {
      {"the barrel magic", with([](HeaderSpec& s) { s.magic = kBarrelMagic; }), 0},
      {"another magic", with([](HeaderSpec& s) { s.magic = 0x7309F72Cu; }), -1},
      {"header length 6", with([](HeaderSpec& s) { s.header_words = 6; }), -1},
      {"header length 7 leaves no room for the sections", with([](HeaderSpec& s) {
         s.identity = 0;
         // Four values make a size section of 5 words. With the 2 leading words that fills the
         // claimed length of 7, and a section must leave at least one word after it, hence -3
         // although more words follow in the buffer.
         s.sizes = {1, 2, 3, 4};
         s.header_words = 7;
       }),
       -3},
      {"no identity section", with([](HeaderSpec& s) { s.identity = 0; }), 0},
      {"identity section of 1 word", with([](HeaderSpec& s) { s.identity = 1; }), 0},
      {"size section of 5 words", with([](HeaderSpec& s) { s.sizes = {1, 2, 3, 4}; }), 0},
      {"size section of 4 words", with([](HeaderSpec& s) { s.sizes = {1, 2, 3}; }), -3},
      {"size section of 10 words", with([](HeaderSpec& s) { s.sizes = {1, 2, 3, 4, 5, 6, 7, 8, 9}; }), 0},
      {"version section of 1 word", with([](HeaderSpec& s) { s.version_text_words = 0; }), -4},
      {"version section with one word after it", with([](HeaderSpec& s) { s.trailing = 1; }), 0},
      {"version section ending the header", with([](HeaderSpec& s) { s.trailing = 0; }), -4},
      {"content type 2 is read, not judged", with([](HeaderSpec& s) { s.content_type = 2; }), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PickleHeader h;
    size_t consumed = 0;
    Words hdr = header(c.spec);
    EXPECT_EQ(read_both(hdr, h, &consumed), c.code);
    if (c.code == 0) {
      // Checked for accepted headers alone. It holds for each section layout, including the longer
      // size section, whose extra values must be skipped and not left in the stream.
      EXPECT_EQ(consumed, hdr.size());
    }
  }
}

TEST(PickleHeader, SectionLengthsAreCheckedAgainstTheWordsLeft) {
  // Defaults: L = 21; after the magic and length words 19 words are left.
  struct Case {
    const char* what;
    // Word 2 starts the identity section, word 5 the size section and word 12 the version section.
    // With L = 21 that leaves 19, 16 and 9 words from each start, and a length is accepted only if
    // it is above 0 and below that number.
    size_t index;  // header word to replace
    uint32_t value;
    int code;
  } cases[] = {
      {"identity of length 0", 2, section(kPickleIdentityTag, 0), -2},
      {"identity as long as the words left", 2, section(kPickleIdentityTag, 19), -2},
      {"identity beyond the header", 2, section(kPickleIdentityTag, 0xFFFF), -2},
      {"identity leaving one word", 2, section(kPickleIdentityTag, 18), -3},
      {"size section missing", 5, section(kPickleVersionTag, 7), -3},
      {"size section as long as the words left", 5, section(kPickleSizeTag, 16), -3},
      {"size section beyond the header", 5, section(kPickleSizeTag, 0xFFFF), -3},
      {"version section missing", 12, section(0x4141, 7), -4},
      {"version section as long as the words left", 12, section(kPickleVersionTag, 9), -4},
      {"version section leaving one word", 12, section(kPickleVersionTag, 8), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Words hdr = header(HeaderSpec{});
    // The indices in the table fit this layout alone. If the defaults of HeaderSpec change, this
    // stops the test before it overwrites the wrong word.
    ASSERT_EQ(hdr.size(), 21u);
    // Only the section word changes; L stays 21. An identity length of 18 passes its own check,
    // but the reader then looks for the size section at word 20, the last one, and returns -3.
    hdr[c.index] = c.value;
    PickleHeader h;
    EXPECT_EQ(read_both(hdr, h), c.code);
  }
}

// The text of 80 characters fills 20 words, of which the reader keeps 16, that is 64 characters.
// The other 4 words must still be skipped, or the cursor would stop before the end of the 35-word
// header.
TEST(PickleHeader, VersionTextKeepsSixteenWordsAndTheHeaderIsStillConsumed) {
  HeaderSpec s;
  s.version = std::string(80, 'x').replace(0, 3, "v9.");
  s.version_text_words = 20;
  Words hdr = header(s);
  PickleHeader h;
  size_t consumed = 0;
  ASSERT_EQ(read_both(hdr, h, &consumed), 0);
  EXPECT_EQ(std::string(h.version), s.version.substr(0, 64));
  EXPECT_EQ(consumed, hdr.size());

  // Exactly 64 characters fill 16 words with no zero byte in the section, so the terminator that
  // std::string relies on has to come from the reader.
  s.version = std::string(64, 'y');
  s.version_text_words = 16;
  ASSERT_EQ(read_both(header(s), h), 0);
  EXPECT_EQ(std::string(h.version), s.version);
}

// The size section may hold four, five or more values. Four are required; the fifth goes to
// size_word5 and the sixth to crate_size_16, and each reads as 0 when the section ends before it.
TEST(PickleHeader, AbsentOptionalSizeValuesAreZero) {
  HeaderSpec s;
  s.sizes = {1, 2, 3, 4};
  PickleHeader h;
  ASSERT_EQ(read_both(header(s), h), 0);
  EXPECT_EQ(h.size_word5, 0u);
  EXPECT_EQ(h.crate_size_16, 0u);
  s.sizes = {1, 2, 3, 4, 9};
  ASSERT_EQ(read_both(header(s), h), 0);
  EXPECT_EQ(h.size_word5, 9u);
  EXPECT_EQ(h.crate_size_16, 0u);
}

TEST(PickleHeader, TruncatedInput) {
  Words hdr = header(HeaderSpec{});
  PickleHeader h;
  for (size_t words = 0; words < hdr.size(); ++words) {
    SCOPED_TRACE(words);
    // The cut copy still claims 21 words in word 1 whenever that word is present. The cursor form
    // meets the exception thrown by WordCursor and must turn it into -1; the buffer form must find
    // the shortage from the byte length.
    Words cut(hdr.begin(), hdr.begin() + words);
    WordCursor c{cut};
    EXPECT_EQ(read_pickle_header(c, h), -1);
    EXPECT_EQ(read_pickle_header(cut.data(), 4 * words, h), -1);
  }
  EXPECT_EQ(read_pickle_header(nullptr, 100, h), -1);
  // The buffer form never reads past the buffer, even for a header length beyond it.
  EXPECT_EQ(read_pickle_header(hdr.data(), 4 * hdr.size() - 1, h), -1);
}

// ---- barrels ----

struct Record {
  uint32_t kind;  // the whole table word (bits 24-31 included)
  uint32_t units;  // size in 16-byte units, as listed
  std::vector<uint32_t> body;  // written at the record's place (may be shorter than listed)
};

struct BarrelSpec {
  uint32_t version = 1;
  // Puts a 3-word section ahead of the content table, which moves the table from word 2 to word 5.
  // The tests that patch words by index count on this default.
  bool other_section_first = true;
  bool terminator = true;
  int area_words = -1;  // word 1; -1: the whole barrel
};

// A barrel whose records follow the table, each at its listed place.
Words barrel(const std::vector<Record>& recs, const BarrelSpec& s = {}) {
  Words w = {kBarrelMagic, 0};
  if (s.other_section_first) w.insert(w.end(), {section(0x4142, 3), 0x11, 0x22});
  size_t table = w.size();
  w.push_back(0);  // table header, set below
  w.push_back(s.version);
  w.push_back(0);  // start, set below
  for (const Record& r : recs) w.insert(w.end(), {r.kind, r.units});
  if (s.terminator) w.insert(w.end(), {0, 0});
  // Set before the padding below, so the fill words are not part of the table. Two records with a
  // terminator give 3 + 4 + 2 = 9 words.
  w[table] = section(kBarrelContentTableTag, w.size() - table);
  while (w.size() % 4) w.push_back(0xEEEEEEEEu);
  // Record offsets are in units of 16 bytes, that is 4 words, which is why the table is padded
  // first. With two records the table ends at word 14, is padded to 16, and start becomes 4.
  w[table + 2] = w.size() / 4;
  for (const Record& r : recs) {
    size_t at = w.size();
    w.insert(w.end(), r.body.begin(), r.body.end());
    // Fills the record up to its listed size, so the next one begins exactly where the sum of the
    // sizes before it says.
    w.resize(at + 4 * r.units, 0xCCCCCCCCu);
  }
  w[1] = s.area_words >= 0 ? s.area_words : w.size();
  return w;
}

uint32_t bytes(const Words& w) { return 4 * w.size(); }

TEST(Barrel, FindsARecordByKindAfterTheRecordsBeforeIt) {
  Words b = barrel({{5, 2, {0x55}}, {7, 3, {0x77}}});
  const void* out = nullptr;
  const uint32_t* entry = nullptr;
  // The result is the record's size in bytes: 3 units x 16 = 48. The entry pointer leads to the
  // matching (kind, units) pair inside the table.
  ASSERT_EQ(find_content_record(b.data(), bytes(b), 7, &out, &entry), 48u);
  const auto* base = reinterpret_cast<const uint8_t*>(b.data());
  uint32_t first = b[7] * 16;  // the table's start word (the table is at word 5)
  EXPECT_EQ(out, base + first + 32) << "starts where the 2-unit record of kind 5 ends";
  EXPECT_EQ(*static_cast<const uint32_t*>(out), 0x77u);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry[0], 7u);
  EXPECT_EQ(entry[1], 3u);

  ASSERT_EQ(find_content_record(b.data(), bytes(b), 5, &out, nullptr), 32u);
  EXPECT_EQ(*static_cast<const uint32_t*>(out), 0x55u);
  ASSERT_EQ(mc_metadata_find(b.data(), bytes(b), 7, &out), 48u);
  EXPECT_EQ(*static_cast<const uint32_t*>(out), 0x77u);

  // Both pointers start out non-null, so the checks below prove that a failed lookup clears them
  // and doesn't just leave them alone.
  out = b.data();
  entry = b.data();
  EXPECT_EQ(find_content_record(b.data(), bytes(b), 6, &out, &entry), 0u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(entry, nullptr);
}

// Kinds 0, 0xFFFFFF and 0x1000000, a length below 32 bytes and a null buffer must all be turned
// down from the arguments alone, before the first word is looked at.
TEST(Barrel, RefusesWithoutReadingForBadKindsAndShortLengths) {
  // A page that cannot be read: any read would crash the test.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  // Non-null before the call, so the null check after it shows that even this early refusal clears
  // the output.
  const void* out = page;
  EXPECT_EQ(find_content_record(page, 4096, 0xFFFFFF, &out), 0u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(find_content_record(page, 4096, 0, &out), 0u);
  EXPECT_EQ(find_content_record(page, 4096, 0x1000000, &out), 0u);
  EXPECT_EQ(find_content_record(page, 31, 5, &out), 0u);
  EXPECT_EQ(find_content_record(nullptr, 4096, 5, &out), 0u);
  munmap(page, 4096);
}

TEST(Barrel, TableAndSectionRules) {
  const std::vector<Record> recs = {{5, 1, {0x55}}, {7, 1, {0x77}}};
  struct Case {
    const char* what;
    // Edits count on the layout of barrel(recs): the leading section at word 2, the table at word
    // 5, the pairs at words 8-9 and 10-11, and the terminator at 12-13.
    std::function<void(Words&)> edit;
    uint32_t kind;
    uint32_t size;  // expected result
  } cases[] = {
      {"a plain lookup", [](Words&) {}, 7, 16},
      {"wrong magic", [](Words& b) { b[0] = kPickleMagic; }, 7, 0},
      {"a section of length 0 ends the walk", [](Words& b) { b[2] = section(0x4142, 0); }, 7, 0},
      {"a section running past the section area", [](Words& b) { b[2] = section(0x4142, 0xFFFF); }, 7, 0},
      {"word 1 ends the area before the table", [](Words& b) { b[1] = 6; }, 7, 0},
      {"a matching entry with bits 24-31 set", [](Words& b) { b[10] = 0x01000007; }, 7, 0},
      {"a listed entry with bits 24-31 set is still counted", [](Words& b) { b[8] = 0x02000005; }, 7, 16},
      {"a (0, 0) pair ends the table", [](Words& b) { b[8] = 0, b[9] = 0; }, 7, 0},
      {"a table of 16 bytes after its header", [](Words& b) { b[5] = section(kBarrelContentTableTag, 5); }, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Words b = barrel(recs);
    // Guards the fixed word indices used by the edits. The last case shortens this 9 to 5, which
    // still covers the pair of kind 5, yet the lookup must fail because 16 bytes after the table's
    // header are too few.
    ASSERT_EQ(b[5], section(kBarrelContentTableTag, 9));  // version, start, two pairs, (0, 0)
    c.edit(b);
    const void* out = nullptr;
    EXPECT_EQ(find_content_record(b.data(), bytes(b), c.kind, &out), c.size);
    EXPECT_EQ(out != nullptr, c.size != 0);
  }
  // Without a terminator the table ends with its section.
  Words b = barrel(recs, BarrelSpec{.terminator = false});
  const void* out = nullptr;
  EXPECT_EQ(find_content_record(b.data(), bytes(b), 7, &out), 16u);
  // Here the table ends at word 12, where the record data starts at once. Only the section length
  // stops the walk; without that bound the record bytes would be read as further pairs.
  EXPECT_EQ(find_content_record(b.data(), bytes(b), 8, &out), 0u);
}

// Each case is refused just because the sums are kept in more than 32 bits. For example 16 x
// 0x10000001 is 0x100000010, whose low 32 bits are 0x10, a size that would seem to fit.
TEST(Barrel, OffsetsAndSizesThatWouldWrapIn32BitsAreRefused) {
  // Sums whose low 32 bits would point back into the buffer.
  struct Case {
    const char* what;
    std::vector<Record> recs;
    uint32_t start;  // the table's start word; 0 keeps the one written
    uint32_t kind;
  } cases[] = {
      {"16 x size wraps", {{5, 0x10000001, {}}}, 0, 5},
      {"16 x (start + sizes before) wraps", {{5, 0x0FFFFFFF, {}}, {7, 1, {}}}, 0, 7},
      {"the sizes before wrap", {{5, 0xFFFFFFFF, {}}, {6, 2, {}}, {7, 1, {}}}, 0, 7},
      {"16 x start wraps", {{7, 1, {}}}, 0x10000003, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The records' bodies are written only as far as the buffer has room.
    std::vector<Record> small = c.recs;
    // Builds the barrel with one unit per record, since the real sizes would need gigabytes. The
    // sizes under test are then written into the table alone.
    for (Record& r : small) r.units = 1;
    Words b = barrel(small);
    // Pair i begins at word 8 + 2i and its size is the second word, so record 1 has its size at
    // word 11. In the third case the sizes before kind 7 add up to 0x100000001, which would wrap
    // to 1.
    for (size_t i = 0; i < c.recs.size(); ++i) b[8 + 2 * i + 1] = c.recs[i].units;
    // 16 x 0x10000003 is 0x100000030. Its low 32 bits are 48, the byte offset where the single
    // record really lies, so wrapped arithmetic would find it.
    if (c.start) b[7] = c.start;
    const void* out = nullptr;
    EXPECT_EQ(find_content_record(b.data(), bytes(b), c.kind, &out), 0u);
    EXPECT_EQ(out, nullptr);
  }
}

// A serialized graph whose own size (4 x size word 1) is `graph_bytes`.
Words graph_words(uint32_t graph_bytes, uint32_t total_words) {
  HeaderSpec s;
  // The first size value counts 4-byte words, so graph_bytes should be a multiple of 4: 120 bytes
  // are stored as 30.
  s.sizes = {graph_bytes / 4, 0, 0, 0, 0};
  Words w = header(s);
  // Filler after the 20 header words stands for the graph's body. A total_words below 20 would cut
  // into the header instead.
  w.resize(total_words, 0x99999999u);
  return w;
}

TEST(Barrel, RecordCutShortByTheContainerIsTakenAtTheGraphsOwnSize) {
  // The table lists 100 units (1600 bytes); the buffer holds 40 words of it.
  auto make = [](uint32_t version, uint32_t graph_bytes, bool a_graph) {
    Words body = a_graph ? graph_words(graph_bytes, 40) : Words(40, 0x12345678u);
    Words b = barrel({{9, 1, {}}}, BarrelSpec{.version = version});
    // Drops the 4-word placeholder record, so that the 40-word body starts at word 12, where the
    // table's start word points.
    b.resize(b.size() - 4);
    b.insert(b.end(), body.begin(), body.end());
    // Word 9 is the size of the only pair. It now claims 1600 bytes while 160 are there, so the
    // listed size cannot be used.
    b[9] = 100;
    // The buffer has grown from 16 to 52 words, so the area length is brought up to date as well.
    b[1] = b.size();
    return b;
  };
  const void* out = nullptr;
  Words b = make(1, 120, true);
  ASSERT_EQ(find_content_record(b.data(), bytes(b), 9, &out), 120u);
  EXPECT_EQ(*static_cast<const uint32_t*>(out), kPickleMagic);
  b = make(1, 160, true);  // exactly the 40 words there
  EXPECT_EQ(find_content_record(b.data(), bytes(b), 9, &out), 160u);
  b = make(1, 164, true);  // one word more than there is
  // The graph claims 164 bytes and 160 are left, so its own size doesn't fit either and the lookup
  // fails, clearing out again.
  EXPECT_EQ(find_content_record(b.data(), bytes(b), 9, &out), 0u);
  EXPECT_EQ(out, nullptr);
  b = make(2, 120, true);  // only a version-1 table allows it
  EXPECT_EQ(find_content_record(b.data(), bytes(b), 9, &out), 0u);
  // Without the graph magic at the record's start there is no size of its own to fall back on, so
  // the cut record is refused even in a version-1 table.
  b = make(1, 120, false);
  EXPECT_EQ(find_content_record(b.data(), bytes(b), 9, &out), 0u);
}

TEST(Barrel, ContentVersion) {
  Words b = barrel({{5, 1, {}}}, BarrelSpec{.version = 3});
  const uint32_t* table = nullptr;
  EXPECT_EQ(barrel_content_version(b.data(), bytes(b), &table), 3u);
  // The table pointer leads to the section's first word, not to the version word after it.
  EXPECT_EQ(table, b.data() + 5);
  EXPECT_EQ(barrel_content_version(b.data(), bytes(b)), 3u);

  auto refused = [](const Words& w, uint32_t len) {
    try {
      // A refusal must be a std::runtime_error with exactly this message. A call that returns
      // normally gives false, and an exception of another type escapes and fails the test.
      barrel_content_version(w.data(), len);
    } catch (const std::runtime_error& e) {
      return std::string(e.what()) == "Unable to get content record from barrel.";
    }
    return false;
  };
  EXPECT_TRUE(refused(b, 31));
  Words bad = b;
  bad[0] = 0;
  EXPECT_TRUE(refused(bad, bytes(bad)));
  bad = b;
  bad[5] = section(0x4142, 9);  // no content table
  EXPECT_TRUE(refused(bad, bytes(bad)));
  bad = b;
  // The area then ends right where the table's first word would be, so the table is not found
  // although it is still in the buffer.
  bad[1] = 5;  // the table lies outside the section area
  EXPECT_TRUE(refused(bad, bytes(bad)));
  EXPECT_THROW(barrel_content_version(nullptr, 100), std::runtime_error);
}

TEST(PickleSizeInfo, Codes) {
  struct Case {
    const char* what;
    std::function<Words()> make;
    int len;  // bytes; -1: all
    int code;
  };
  auto graph = [](Words sizes, int identity = 3) {
    // Captures by copy, because the returned lambda runs after graph() has returned and its
    // parameters are gone.
    return [=] {
      HeaderSpec s;
      s.sizes = sizes;
      s.identity = identity;
      return header(s);
    };
  };
  const Case cases[] = {
      {"a full size section", graph({10, 0, 0, 0, 3}), -1, 0},
      {"without an identity section", graph({10, 0, 0, 0, 3}, 0), -1, 0},
      {"2 bytes", graph({10, 0, 0, 0, 3}), 2, 3},
      {"3 bytes: too short for the magic", graph({10, 0, 0, 0, 3}), 3, 3},
      {"the barrel magic", [] { return barrel({{5, 1, {}}}); }, -1, 3},
      {"31 bytes", graph({10, 0, 0, 0, 3}), 31, 4},
      {"header length 6",
       [] {
         HeaderSpec s;
         s.header_words = 6;
         return header(s);
       },
       -1, 4},
      {"size content of 16 bytes", graph({10, 0, 0, 0}), -1, 1},
      {"size content of 12 bytes", graph({10, 0, 0}), -1, 2},
      {"no size section",
       [] {
         Words w = header(HeaderSpec{});
         w[5] = section(0x4142, 7);
         return w;
       },
       -1, 2},
      {"size section beyond the header",
       [] {
         Words w = header(HeaderSpec{});
         w[5] = section(kPickleSizeTag, 0x100);
         return w;
       },
       -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Words w = c.make();
    w.resize(std::max<size_t>(w.size(), 8), 0);
    // 77 marks the outputs as untouched. After a refusal size must still be 77, also for code 1,
    // where the size section exists but is one value short.
    uint64_t size = 77, second = 77;
    uint32_t len = c.len < 0 ? bytes(w) : c.len;
    EXPECT_EQ(pickle_size_info(w.data(), len, &size, &second), c.code);
    if (c.code == 0) {
      // The first size value counts 4-byte words and the fifth counts 64-byte units: 10 gives 40
      // bytes, 3 gives 192.
      EXPECT_EQ(size, 40u);
      EXPECT_EQ(second, 64u * 3);
    } else {
      EXPECT_EQ(size, 77u);
    }
  }
  uint64_t size = 0, second = 0;
  EXPECT_EQ(pickle_size_info(nullptr, 100, &size, &second), 3);
  // Large stored values do not wrap.
  Words w = graph({0x40000001, 0, 0, 0, 0x04000001})();
  ASSERT_EQ(pickle_size_info(w.data(), bytes(w), &size, &second), 0);
  // 4 x 0x40000001 and 64 x 0x04000001 both pass 2^32. In 32 bits they would come out as 4 and 64.
  EXPECT_EQ(size, 0x100000004ull);
  EXPECT_EQ(second, 0x100000040ull);
}

}  // namespace
}  // namespace barrel_test
