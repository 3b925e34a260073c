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

namespace pickle_validate_test {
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
  EXPECT_EQ(check(header_only({})), kPickleInvalid) << "the aux records run past the end of a bare header";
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

// ---- against a device ----

// A pickle needing `vtcm_256` x 256 bytes of VTCM and architecture
// `min_arch` (the size section's third value), with the given aux records.
std::vector<uint8_t> device_pickle(uint32_t vtcm_256, uint32_t min_arch,
                                   std::vector<std::pair<uint16_t, std::vector<uint32_t>>> aux = {}) {
  zp_test::PickleSpec s;
  s.header.vtcm_256 = vtcm_256;
  s.aux = std::move(aux);
  std::vector<uint8_t> p = zp_test::pickle(s);
  std::memcpy(p.data() + 4 * 5, &min_arch, 4);
  return p;
}

int check_on(trisk::PickleTarget const& t, std::vector<uint8_t> const& b) {
  return trisk::validate_pickle_blob(&t, b.data(), static_cast<unsigned>(b.size()));
}

TEST(PickleValidate, AgainstADeviceDescription) {
  const trisk::PickleTarget dev = {1024, 73, 4, 1, 0, 1, 2, {}};  // 1 MiB of VTCM, architecture 73
  using trisk::kPickleValidSubOptimal;
  const uint16_t lr = 0x524C, hr = 0x5248, optional = GraphWriter::aux_tag('z', 'q', true);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    trisk::PickleTarget target;
    int result;
    const char* logged;  // null: nothing asked
  };
  const std::vector<Case> cases = {
      {"exactly the device's VTCM", device_pickle(4096, 73, {{hr, {}}}), dev, kPickleValid, nullptr},
      {"one KiB more", device_pickle(4100, 73, {{hr, {}}}), dev, kPickleInvalid, "Pickle requires 1025 vtcm, available 1024"},
      {"a newer architecture", device_pickle(16, 75, {{hr, {}}}), dev, kPickleInvalid, "Pickle requires min_arch 75, got 73"},
      {"an older architecture", device_pickle(16, 69, {{hr, {}}}), dev, kPickleValidSubOptimal, nullptr},
      {"no Tolm run list for two Tolm threads", device_pickle(16, 73), {1024, 73, 4, 2, 0, 1, 2, {}}, kPickleValidSubOptimal,
       nullptr},
      {"a Tolm run list without Tolm threads", device_pickle(16, 73, {{hr, {1, 2}}}), {1024, 73, 4, 0, 0, 1, 2, {}},
       kPickleInvalid, "No TOLM threads were specified but the pickle has TOLM runlist"},
      {"second threads needed, none given", device_pickle(16, 73, {{hr, {}}, {lr, {7}}}), {1024, 73, 4, 1, 0, 0, 2, {}},
       kPickleInvalid, nullptr},
      {"an optional record is skipped unread", device_pickle(16, 73, {{optional, {1, 2, 3}}, {hr, {}}}), dev,
       kPickleValid, nullptr},
      {"an unknown record", device_pickle(16, 73, {{GraphWriter::aux_tag('z', 'q'), {}}}), dev, kPickleInvalid,
       "Aux Record not recognized, tag = 0x0000717a"},
      {"tensor classes go to the class-index reader", device_pickle(16, 73, {{0x7443, {1, 1, 0x7A7A, 0}}, {hr, {}}}),
       dev, kPickleInvalid, "Ct deserialization failed: tensor [zz] not found"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    zp_test::LogCapture cap;
    EXPECT_EQ(check_on(c.target, c.bytes), c.result);
    if (c.logged) {
      EXPECT_TRUE(cap.contains(c.logged));
    }
  }
  // A header word whose low half is not the complement of its tag.
  std::vector<uint8_t> bad = device_pickle(16, 73, {{hr, {}}});
  zp_test::LogCapture cap;
  const size_t at = bad.size() - 4 * 7;  // the record's two words, the end word, the four of the allocator section
  uint32_t hw;
  std::memcpy(&hw, bad.data() + at, 4);
  ASSERT_EQ(hw >> 16, hr);
  hw ^= 1;
  std::memcpy(bad.data() + at, &hw, 4);
  EXPECT_EQ(check_on(dev, bad), kPickleInvalid);
  EXPECT_TRUE(cap.contains("Bad aux header format, header word = 0x5248adb6"));
}

TEST(PickleValidate, ABarrelMayNotHoldMorePicklesThanCores) {
  const std::vector<uint8_t> p = device_pickle(16, 73, {{0x5248, {}}});
  const trisk::PickleTarget two = {1024, 73, 4, 1, 0, 1, 2, {}};
  EXPECT_EQ(check_on(two, zp_test::barrel({{0x10000, p}, {0x20000, p}})), kPickleValid);
  zp_test::LogCapture cap;
  EXPECT_EQ(check_on(two, zp_test::barrel({{0x10000, p}, {0x20000, p}, {0x30000, p}})), kPickleInvalid);
  EXPECT_TRUE(cap.contains("Number of pickles in the barrel are greater than number of Tesks"));
}

}  // namespace
}  // namespace pickle_validate_test
