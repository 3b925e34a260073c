#include "backend/context/graph_config_records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "backend/objects/host_records.h"
#include "tests/support/ormand_log_capture.h"

namespace graph_config_records_test {
namespace {

using zelto::ZeltoTensor;

// The flat form as the test expects it, item by item, each padded to 8.
struct Image {
  std::vector<uint8_t> b;
  Image& raw(const void* p, size_t n) {
    const size_t at = b.size();
    b.resize(at + (n + 7) / 8 * 8, 0);
    if (n) std::memcpy(&b[at], p, n);
    return *this;
  }
  Image& u32(uint32_t v) { return raw(&v, 4); }
  Image& u64(uint64_t v) { return raw(&v, 8); }
  Image& str(const std::string& s) { return u64(s.size()).raw(s.data(), s.size()); }
  Image& tag(uint16_t id, uint8_t version) { return u64(0xBD000000ull | uint64_t{id} << 8 | version); }
  // The tag as the section table gives it.
  Image& tag(uint16_t id) {
    static const zelto::RecordTagTable table = [] {
      zelto::RecordTagTable t;
      zelto::initRecordTagTable(t);
      return t;
    }();
    return u64(table.at(id).magic);
  }
};

struct Graph {
  std::string name = "net";
  uint64_t id = 0x123456789ull;
  uint32_t priority = 100;
  uint64_t sarn = 4;
  std::map<uint32_t, std::string> idNames = {{3, "c"}, {1, "a"}};
  std::vector<uint8_t> blob = {1, 2, 3, 4, 5};
  std::vector<std::unique_ptr<PexilTensor>> own;
  std::vector<PexilTensor*> inputs, outputs;
  std::vector<uint32_t> dims = {1, 2, 3};

  Graph() {
    for (int i = 0; i < 2; ++i) {
      own.push_back(std::make_unique<PexilTensor>());
      PexilTensor* t = own.back().get();
      t->nameStorage() = i ? "out" : "in";
      t->setInputDef(10u + i, 1);
      ZeltoTensor& d = t->descriptor();
      d.id = 7 + i;
      d.name = t->nameStorage().c_str();
      d.type = i;
      d.dataFormat = 0;
      d.dataType = 0x0232;
      d.rank = 3;
      d.dimensions = dims.data();
      (i ? outputs : inputs).push_back(t);
    }
  }
};

// One context of one graph through every writer; the blob is copied in after
// the writing pass.
bool writeAll(ZeltoPexilBinaryBuffer& buf, Graph& g) {
  PexilFeatures f;
  f.pairs[2].value = 9;
  void* region = nullptr;
  const bool ok = writeGraphConfigHeader(buf) && writeGraphConfigRecord(buf, 1, 200) && writeGraphConfigByte(buf) &&
                  writeGraphConfigList(buf, &f) &&
                  writeGraphRecord(buf, g.name, g.id, g.priority, g.sarn, &g.inputs, &g.outputs, &g.idNames,
                                   g.blob.size(), region);
  if (ok && region) std::memcpy(region, g.blob.data(), g.blob.size());
  return ok;
}

Image tensorImage(const Graph& g, int i) {
  Image t;
  t.tag(16).tag(17).u32(10 + i).u32(1);
  t.tag(20).u32(7 + i).u32(i).u32(0).u32(0x0232).str(i ? "out" : "in").u32(3).raw(g.dims.data(), 12);
  return t;
}

Image expectedImage(const Graph& g) {
  Image m;
  m.u32(2).u32(2).u32(0);
  m.tag(2).tag(3).u64(1).tag(4).u32(200);
  m.tag(5);
  m.tag(6).u32(9);
  for (uint32_t i = 0; i < 9; ++i) m.tag(7).u32(i).tag(8).u32(i == 2 ? 9 : i == 6 ? 1 : 0);
  Image part;
  part.tag(13).u64(2).u32(1).str("a").u32(3).str("c");
  part.tag(18).u64(1);
  Image t0 = tensorImage(g, 0), t1 = tensorImage(g, 1);
  part.b.insert(part.b.end(), t0.b.begin(), t0.b.end());
  part.tag(19).u64(1);
  part.b.insert(part.b.end(), t1.b.begin(), t1.b.end());
  m.tag(9).tag(10).u64(part.b.size());
  m.b.insert(m.b.end(), part.b.begin(), part.b.end());
  m.tag(12).str(g.name).tag(11).u64(g.id).tag(15).u32(g.priority).tag(21).u64(g.sarn);
  m.tag(14).u64(g.blob.size()).raw(g.blob.data(), g.blob.size());
  return m;
}

TEST(SectionTable, TwentyTwoKinds) {
  zelto::RecordTagTable t;
  zelto::initRecordTagTable(t);
  EXPECT_EQ(t.size(), 22u);
  EXPECT_EQ(t.at(9).magic, 0xBD000904ull);
  EXPECT_EQ(t.at(20).version, 3);
  EXPECT_EQ(t.at(32767).magic, 0xBD7FFF00ull);
  EXPECT_EQ(t.count(22), 0u);
}

TEST(FlatForm, CountingEqualsWritingAndTheImage) {
  Graph g;
  ZeltoPexilBinaryBuffer counting(0);
  ASSERT_TRUE(writeAll(counting, g));
  const uint64_t size = counting.getBufferSize();
  std::vector<uint8_t> mem(size, 0);
  ZeltoPexilBinaryBuffer buf(mem.data(), size);
  ASSERT_TRUE(writeAll(buf, g));
  EXPECT_EQ(static_cast<uint8_t*>(buf.getBufferCursor()) - mem.data(), static_cast<ptrdiff_t>(size));
  EXPECT_EQ(mem, expectedImage(g).b);
  // Too small a buffer refuses the record.
  std::vector<uint8_t> small(size - 8, 0);
  ZeltoPexilBinaryBuffer tight(small.data(), small.size());
  EXPECT_FALSE(writeAll(tight, g));
}

TEST(FlatForm, LoadRoadReadsInHandlerOrder) {
  Graph g;
  std::vector<uint8_t> mem = expectedImage(g).b;
  ZeltoPexilBinaryBuffer buf(mem.data(), mem.size());
  ASSERT_TRUE(readGraphConfigHeader(buf));
  uint64_t count = 0;
  uint32_t prio = 0, version = 9, entries = 0;
  ASSERT_TRUE(readGraphConfigRecord(buf, count, prio));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(prio, 200u);
  ASSERT_TRUE(readGraphConfigByte(buf, version));
  EXPECT_EQ(version, 1u);
  PexilFeatures f;
  ASSERT_TRUE(readGraphConfigList(buf, f, entries));
  EXPECT_EQ(entries, 9u);
  EXPECT_EQ(f.pairs[2].value, 9u);
  std::string name;
  uint64_t id = 0, sarn = 0, len = 0;
  uint32_t gp = 0;
  const void* blob = nullptr;
  ASSERT_TRUE(readGraphNameAndConfig(buf, name, id, gp, sarn, len, blob));
  EXPECT_EQ(name, "net");
  EXPECT_EQ(id, g.id);
  EXPECT_EQ(gp, 100u);
  EXPECT_EQ(sarn, 4u);
  ASSERT_EQ(len, 5u);
  EXPECT_GE(static_cast<const uint8_t*>(blob), mem.data());
  EXPECT_LE(static_cast<const uint8_t*>(blob) + len, mem.data() + mem.size());
  EXPECT_EQ(std::memcmp(blob, g.blob.data(), 5), 0);
}

TEST(FlatForm, FullReaderReadsTheTensorPart) {
  Graph g;
  std::vector<uint8_t> mem = expectedImage(g).b;
  ZeltoPexilBinaryBuffer buf(mem.data(), mem.size());
  uint64_t count;
  uint32_t prio, v, e;
  PexilFeatures f;
  ASSERT_TRUE(readGraphConfigHeader(buf) && readGraphConfigRecord(buf, count, prio) && readGraphConfigByte(buf, v) &&
              readGraphConfigList(buf, f, e));
  std::string name;
  uint64_t id, sarn = 0, len;
  uint32_t gp = 0;
  const void* blob;
  std::vector<std::unique_ptr<PexilTensor>> tensors;
  std::vector<PexilTensor*> in, out;
  std::map<uint32_t, std::string> idNames;
  ASSERT_TRUE(readGraphRecord(buf, name, id, gp, sarn, tensors, in, out, idNames, len, blob));
  EXPECT_EQ(idNames, g.idNames);
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  const ZeltoTensor& d = out[0]->descriptor();
  EXPECT_EQ(d.id, 8u);
  EXPECT_STREQ(d.name, "out");
  EXPECT_EQ(d.rank, 3u);
  // The dimensions are the tensor's own copy, not the message's.
  EXPECT_EQ(d.dimensions, out[0]->currentDimensions().data());
  EXPECT_EQ(out[0]->currentDimensions(), g.dims);
  EXPECT_EQ(out[0]->preparedDimensions(), g.dims);
  EXPECT_EQ(out[0]->getInputDef().nodeId, 11u);
  EXPECT_EQ(d.memType, 0u);
}

bool header(uint32_t first) {
  Image m;
  m.u32(first).u32(77).u32(88);
  ZeltoPexilBinaryBuffer buf(m.b.data(), m.b.size());
  return readGraphConfigHeader(buf);
}

TEST(FlatForm, VersionCases) {
  for (uint32_t v : {0u, 2u, 3u, 4u}) EXPECT_TRUE(header(v)) << v;
  for (uint32_t v : {1u, 5u, 0xFFFFFFFFu}) EXPECT_FALSE(header(v)) << v;

  struct TagCase {
    uint64_t value;
    uint16_t id;
    bool accepted;
  };
  for (const TagCase& c : std::vector<TagCase>{{0xFFFF0000BD000301ull, 3, true},
                                               {0xBD000302ull, 3, false},
                                               {0xBC000301ull, 3, false},
                                               {0xBD000301ull, 4, false},
                                               {0xBD000903ull, 9, true},
                                               {0xBD000905ull, 9, false}}) {
    Image m;
    m.u64(c.value);
    ZeltoPexilBinaryBuffer buf(m.b.data(), m.b.size());
    EXPECT_EQ(readSectionTag(buf, c.id, nullptr), c.accepted) << std::hex << c.value;
  }
  {
    Image m;
    m.tag(5, 0);
    ZeltoPexilBinaryBuffer buf(m.b.data(), m.b.size());
    uint32_t fv = 9;
    ASSERT_TRUE(readGraphConfigByte(buf, fv));
    EXPECT_EQ(fv, 0u);
  }
  // Graph records of versions 1 to 4: priority from 2, threads from 4.
  for (uint8_t v = 1; v <= 4; ++v) {
    Image m;
    m.tag(9, v).tag(10, 1).u64(0).tag(12, 1).str("g").tag(11, 1).u64(5);
    if (v >= 2) m.tag(15, 1).u32(42);
    if (v >= 4) m.tag(21, 1).u64(6);
    m.tag(14, 1).u64(1).u32(0);
    ZeltoPexilBinaryBuffer buf(m.b.data(), m.b.size());
    std::string name;
    uint64_t id, sarn = 111, len;
    uint32_t prio = 222;
    const void* blob;
    ASSERT_TRUE(readGraphNameAndConfig(buf, name, id, prio, sarn, len, blob)) << int(v);
    EXPECT_EQ(prio, v >= 2 ? 0x7FFFFFFFu : 222u);  // 42 is not a priority
    EXPECT_EQ(sarn, v >= 4 ? 6u : 111u);
  }
  // Section 14 must match its tag in all 64 bits.
  for (uint64_t t : {0xBD000E00ull, 0x1BD000E01ull}) {
    zp_test::OrmandLogCapture log(5);
    Image m;
    m.tag(9, 1).tag(10, 1).u64(0).tag(12, 1).str("g").tag(11, 1).u64(5).u64(t).u64(1).u32(0);
    ZeltoPexilBinaryBuffer buf(m.b.data(), m.b.size());
    std::string name;
    uint64_t id, sarn, len;
    uint32_t prio;
    const void* blob;
    EXPECT_FALSE(readGraphNameAndConfig(buf, name, id, prio, sarn, len, blob));
    EXPECT_TRUE(log.contains("Magic check failed. Expecting bd000e01"));
  }
  // Tensor descriptors of versions 1, 2 and 3.
  for (uint8_t v = 1; v <= 3; ++v) {
    Image m;
    m.tag(20, v).u32(1).u32(2).u32(0).u32(0x0008);
    if (v <= 2) m.raw(std::vector<uint8_t>(40, 0xEE).data(), 40);
    if (v >= 2) m.str("named");
    const uint32_t dims[2] = {5, 6};
    m.u32(2).raw(dims, 8);  // the dimensions are one block
    ZeltoPexilBinaryBuffer buf(m.b.data(), m.b.size());
    PexilTensor t;
    ASSERT_TRUE(readTensorDescriptor(buf, t.descriptor(), t.nameStorage())) << int(v);
    EXPECT_STREQ(t.descriptor().name, v >= 2 ? "named" : "defaultTensor");
    EXPECT_EQ(t.descriptor().dimensions[1], 6u);
  }
}

TEST(FlatForm, ContentFromTheMessageNeverStepsOutside) {
  zp_test::OrmandLogCapture log(5);
  struct Case {
    const char* name;
    Image image;
  };
  Image pastL;
  pastL.tag(9, 4).tag(10, 1).u64(0x7FFFFFFFFFFFFFF0ull).tag(12, 1).str("g");
  Image pastBlob;
  pastBlob.tag(9, 1).tag(10, 1).u64(0).tag(12, 1).str("g").tag(11, 1).u64(5).tag(14, 1).u64(0xFFFFFFFFull).u32(0);
  for (Case c : std::vector<Case>{{"section-10 length past the payload", pastL}, {"blob past the payload", pastBlob}}) {
    SCOPED_TRACE(c.name);
    ZeltoPexilBinaryBuffer buf(c.image.b.data(), c.image.b.size());
    std::string name;
    uint64_t id, sarn, len;
    uint32_t prio;
    const void* blob = reinterpret_cast<const void*>(1);
    EXPECT_FALSE(readGraphNameAndConfig(buf, name, id, prio, sarn, len, blob));
    const auto* cur = static_cast<const uint8_t*>(buf.getBufferCursor());
    EXPECT_LE(cur, c.image.b.data() + c.image.b.size());
  }
  // Ten feature entries do not fit the record.
  Image ten;
  ten.tag(6, 1).u32(10);
  for (uint32_t i = 0; i < 10; ++i) ten.tag(7, 1).u32(i).tag(8, 1).u32(i);
  ZeltoPexilBinaryBuffer buf(ten.b.data(), ten.b.size());
  PexilFeatures f;
  uint32_t n = 0;
  EXPECT_FALSE(readGraphConfigList(buf, f, n));
  EXPECT_EQ(f.pairs[0].value, 0u);
  // A rank whose byte count wraps at 32 bits.
  Image wide;
  wide.tag(20, 3).u32(1).u32(0).u32(0).u32(8).str("t").u32(0x40000001u).u32(9);
  ZeltoPexilBinaryBuffer wb(wide.b.data(), wide.b.size());
  PexilTensor t;
  EXPECT_FALSE(readTensorDescriptor(wb, t.descriptor(), t.nameStorage()));
  EXPECT_EQ(t.descriptor().memType, 0u);
  // Reading in the counting pass never succeeds.
  ZeltoPexilBinaryBuffer counting(0);
  EXPECT_FALSE(readGraphConfigHeader(counting));
}

TEST(FlatForm, TaggedSizesAndPriorities) {
  std::vector<uint8_t> mem(16, 0);
  ZeltoPexilBinaryBuffer w(mem.data(), mem.size());
  ASSERT_TRUE(writeTaggedSize(w, 42, 0xABCD));
  ZeltoPexilBinaryBuffer r(mem.data(), mem.size());
  size_t n = 0;
  EXPECT_TRUE(readTaggedSize(r, n, 0xABCD));
  EXPECT_EQ(n, 42u);
  zp_test::OrmandLogCapture log(5);
  ZeltoPexilBinaryBuffer r2(mem.data(), mem.size());
  EXPECT_FALSE(readTaggedSize(r2, n, 0xABCE));
  EXPECT_TRUE(log.contains("Magic check failed. Expecting abce got abcd"));
  for (uint32_t p : {0u, 50u, 100u, 150u, 200u, 300u, 400u, 500u}) EXPECT_EQ(zelto::toValidPriority(p), p);
  for (uint32_t p : {1u, 42u, 250u, 600u, 0x7FFFFFFFu}) EXPECT_EQ(zelto::toValidPriority(p), 0x7FFFFFFFu);
}

}  // namespace
}  // namespace graph_config_records_test
