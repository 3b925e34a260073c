// The form check of a blob before it is loaded: single serialized graphs and
// barrels of them, from the test writer.
#include "engine/graph/pickle_validate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "tests/support/graph_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/sample_graph.h"

namespace {

using trisk::kPickleInvalid;
using trisk::kPickleValid;
using zp_test::BarrelRecord;
using zp_test::GraphWriter;

std::vector<uint8_t> header_only(GraphWriter::PickleHeader const& h) {
  GraphWriter w;
  w.pickle_header(h);
  return w.bytes();
}

int check(std::vector<uint8_t> const& b) {
  return trisk::validate_pickle_blob(nullptr, b.data(), static_cast<unsigned>(b.size()));
}

TEST(PickleValidate, ASerializedGraphWithAGoodHeaderIsValid) {
  EXPECT_EQ(check(zp_test::write_sample_graph()), kPickleValid);
  EXPECT_EQ(check(header_only({})), kPickleValid) << "only the header is read";
}

TEST(PickleValidate, BadFormsAreInvalid) {
  GraphWriter::PickleHeader type2;
  type2.content_type = 2;
  GraphWriter::PickleHeader short_length;
  short_length.length = 6;
  const std::vector<uint8_t> good = zp_test::write_sample_graph();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* logged;  // null: nothing
  } cases[] = {
      {"content type 2", header_only(type2), "Expected content type 1, got 2"},
      {"header length below 7", header_only(short_length), "Bad header, code = -1"},
      {"header cut by the blob's end", std::vector<uint8_t>(good.begin(), good.begin() + 20), "Bad header, code = -1"},
      {"three bytes", {0x2B, 0xF7, 0x09}, nullptr},
      {"unknown magic", {1, 2, 3, 4, 5, 6, 7, 8}, nullptr},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    zp_test::LogCapture cap;
    EXPECT_EQ(check(c.bytes), kPickleInvalid);
    if (c.logged) {
      EXPECT_TRUE(cap.contains(c.logged));
    }
  }
  EXPECT_EQ(trisk::validate_pickle_blob(nullptr, nullptr, 100), kPickleInvalid);
  EXPECT_EQ(trisk::validate_pickle_blob(nullptr, good.data(), 2), kPickleInvalid);
}

TEST(PickleValidate, EveryPickleOfABarrelIsChecked) {
  const std::vector<uint8_t> good = zp_test::write_sample_graph();
  GraphWriter::PickleHeader type3;
  type3.content_type = 3;
  EXPECT_EQ(check(zp_test::barrel({{0x10001, good}})), kPickleValid);
  EXPECT_EQ(check(zp_test::barrel({{0x10000, good}, {0x20000, good}, {0x7, {9, 9, 9, 9}}})), kPickleValid)
      << "a record that is no pickle is passed over";
  zp_test::LogCapture cap;
  EXPECT_EQ(check(zp_test::barrel({{0x10000, good}, {0x20000, header_only(type3)}})), kPickleInvalid);
  EXPECT_TRUE(cap.contains("Expected content type 1, got 3"));
  EXPECT_EQ(check(zp_test::barrel({{0x1000000, header_only(type3)}})), kPickleValid) << "an unusable entry";
  std::vector<uint8_t> none = zp_test::barrel({{0x10000, header_only(type3)}});
  const uint32_t zero = 0;
  std::memcpy(none.data() + 4 * (2 + 1), &zero, 4);  // the entry count
  EXPECT_EQ(check(none), kPickleValid) << "no entries";
}

TEST(PickleValidate, ABarrelIsReadOnlyInsideTheBlob) {
  std::vector<uint8_t> b = zp_test::barrel({{0x10001, zp_test::write_sample_graph()}});
  // The entry's size in 16-byte units grows far past the blob: its pickle is
  // read as far as the blob goes, and still checks out.
  uint32_t units;
  std::memcpy(&units, b.data() + 4 * (2 + 4), 4);
  units += 0x100000;
  std::memcpy(b.data() + 4 * (2 + 4), &units, 4);
  EXPECT_EQ(check(b), kPickleValid);
  // A base past the blob leaves nothing to read.
  uint32_t base = 0x0FFFFFFF;
  std::memcpy(b.data() + 4 * (2 + 2), &base, 4);
  EXPECT_EQ(check(b), kPickleValid);
  // A count of entries beyond the content record reads none past it.
  uint32_t count = 0xFFFFFFFF;
  std::memcpy(b.data() + 4 * (2 + 1), &count, 4);
  EXPECT_EQ(check(b), kPickleValid);
}

TEST(PickleValidate, ABarrelWithoutAContentTableThrows) {
  std::vector<uint8_t> b = zp_test::barrel({{0x10001, zp_test::write_sample_graph()}});
  uint32_t header;
  std::memcpy(&header, b.data() + 8, 4);
  header = (0x1234u << 16) | (header & 0xFFFF);  // the table's tag is gone
  std::memcpy(b.data() + 8, &header, 4);
  try {
    check(b);
    FAIL() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "Unable to get content record from barrel.");
  }
  EXPECT_THROW(check(std::vector<uint8_t>(b.begin(), b.begin() + 31)), std::runtime_error);
}

}  // namespace
