// Constant nodes of tensor data and quantization encodings, through a
// recording append function and a real backend graph.
#include "backend/translate/const_nodes.h"
#include "backend/translate/datatype_map.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "tests/backend/translate/core_recorder.h"
#include "tests/support/ormand_log_capture.h"

namespace const_nodes_test {
namespace {

using namespace zelto;
using namespace zelto::pexil;
using zp_test::CoreCall;
using zp_test::CoreRecorder;

// Two distinct values so a mix-up shows: the handle goes in through PexilGraph and must come back
// as the call's graph, while the graph id is passed to each constructor and must come back as env.
constexpr uint32_t kCoreHandle = 0x5150;
constexpr uint32_t kCoreGraphId = 9;

// Checks a one-dimensional constant: n elements padded to rank 4 as {1, 1, 1, n}, with neutral
// quantization unless the caller passes another step. n counts elements, not bytes. A failing
// ASSERT here leaves only this helper, so the calling test carries on.
void expectFlat(const CoreCall& c, uint32_t n, uint32_t elementType, float step = 1.0f) {
  ASSERT_EQ(c.kind, CoreCall::kConst);
  EXPECT_EQ(c.env, uint64_t{kCoreGraphId});
  EXPECT_EQ(c.graph, uintptr_t{kCoreHandle});
  const OutputDefinition& d = c.outputs.at(0);
  EXPECT_EQ(d.rank, 4u);
  EXPECT_EQ(std::vector<uint32_t>(d.max_sizes, d.max_sizes + 4), (std::vector<uint32_t>{1, 1, 1, n}));
  EXPECT_EQ(d.elementType, elementType);
  EXPECT_EQ(d.zero_offset, 0);
  EXPECT_EQ(d.stepsize, step);
}

// Checks the graph's own record of a constant, kept apart from what the append function received.
// size is in bytes, so three floats are 12. The ASSERT on the iterator must come first, since the
// lines after it dereference it.
void expectRecorded(const PexilGraph& g, uint32_t id, uint32_t size, const std::string& name = "") {
  auto it = g.constData().find(id);
  ASSERT_NE(it, g.constData().end()) << id;
  EXPECT_EQ(it->second.dataSize, size);
  EXPECT_EQ(it->second.name, name);
}

// Dimensions are padded on the left, so {2, 3} reaches the append function as {1, 1, 2, 3}, and
// six 8-bit elements give a size of 6 bytes.
TEST(ConstNodes, TensorDataKeepsItsShapeTypeAndName) {
  CoreRecorder core;
  PexilGraph g("g", kCoreHandle, 0);
  std::vector<uint32_t> dims = {2, 3};
  const uint8_t data[6] = {1, 2, 3, 4, 5, 250};
  ZeltoTensor t{};
  t.version = 2;
  t.name = "weights";
  t.type = 4;
  t.dataType = 0x0408;
  t.encodingDefinition = 1;
  t.quantizationEncoding = 0;
  // The offset changes sign on its way out: -3 here is expected as a zero_offset of 3, while the
  // scale passes through unchanged as the step size.
  t.quantization.scaleOffset = {0.5f, -3};
  t.rank = 2;
  t.dimensions = dims.data();
  uint32_t id = 0;
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(constructSubgraphConst(&CoreRecorder::appendConst, kCoreGraphId, &id, &g, &t, data), 0u);
  ASSERT_EQ(core.calls.size(), 1u);
  const CoreCall& c = core.calls[0];
  EXPECT_EQ(c.id, id);
  const OutputDefinition& d = c.outputs[0];
  EXPECT_EQ(std::vector<uint32_t>(d.max_sizes, d.max_sizes + 4), (std::vector<uint32_t>{1, 1, 2, 3}));
  EXPECT_EQ(d.elementType, kQUInt8);
  EXPECT_EQ(d.zero_offset, 3);
  EXPECT_EQ(d.stepsize, 0.5f);
  EXPECT_EQ(c.data, std::vector<uint8_t>(data, data + 6));
  expectRecorded(g, id, 6, "weights");
  EXPECT_TRUE(log.contains(" <V> constructSubgraphConst data with id " + std::to_string(id) + " of size 6 bytes\n"));

  // No name records the empty one; an invalid type with data is 1000 after the id.
  t.name = nullptr;
  ASSERT_EQ(constructSubgraphConst(&CoreRecorder::appendConst, kCoreGraphId, &id, &g, &t, data), 0u);
  expectRecorded(g, id, 6, "");
  t.dataType = 0x0264;
  // Read just before the failing call. Finding this value in id afterwards shows that the id is
  // handed out before the type is refused, so this failure uses one up, unlike the per-axis
  // refusals below.
  const uint32_t before = nodeIdCounter.load();
  EXPECT_EQ(constructSubgraphConst(&CoreRecorder::appendConst, kCoreGraphId, &id, &g, &t, data), 1000u);
  EXPECT_EQ(id, before);
  EXPECT_TRUE(log.contains(" <E> Cannot append a node with 48 data of invalid dtype\n"));
  // Still two calls, from the named and the unnamed tensor: the refused one never reached the
  // append function.
  EXPECT_EQ(core.calls.size(), 2u);
  // An invalid type with no data goes through.
  t.rank = 0;
  // dataType still holds the invalid value from above, so acceptance here comes from the tensor
  // being empty, not from a repaired type.
  t.dimensions = nullptr;
  EXPECT_EQ(constructSubgraphConst(&CoreRecorder::appendConst, kCoreGraphId, &id, &g, &t, nullptr), 0u);
  EXPECT_EQ(core.calls.size(), 3u);
  EXPECT_TRUE(core.calls[2].data.empty());
}

// Null function, graph, tensor or data all give 6000 before anything is appended. Null data is
// refused here because the tensor has a valid type and four elements; the test above shows a case
// where null data is accepted.
TEST(ConstNodes, TensorDataRefusals) {
  CoreRecorder core;
  PexilGraph g("g", kCoreHandle, 0);
  std::vector<uint32_t> dims = {4};
  float data[4] = {};
  ZeltoTensor t{};
  t.type = 4;
  t.dataType = 0x0232;
  t.rank = 1;
  t.dimensions = dims.data();
  uint32_t id = 0;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(constructSubgraphConst(nullptr, kCoreGraphId, &id, &g, &t, data), 6000u);
  EXPECT_TRUE(log.contains(" <E> Invalid function ptr for constructing const graph node\n"));
  EXPECT_EQ(constructSubgraphConst(&CoreRecorder::appendConst, kCoreGraphId, &id, &g, nullptr, data), 6000u);
  EXPECT_EQ(constructSubgraphConst(&CoreRecorder::appendConst, kCoreGraphId, &id, nullptr, &t, data), 6000u);
  EXPECT_EQ(constructSubgraphConst(&CoreRecorder::appendConst, kCoreGraphId, &id, &g, &t, nullptr), 6000u);
  EXPECT_TRUE(core.calls.empty());
  // Makes the recorder fail from call index 0, the very first append. The constructor then returns
  // 7004 and must leave no entry in constData, so an entry there implies a successful append.
  core.failFrom = 0;
  EXPECT_EQ(constructSubgraphConst(&CoreRecorder::appendConst, kCoreGraphId, &id, &g, &t, data), 7004u);
  EXPECT_EQ(g.constData().count(id), 0u);
}

// Four sources of per-axis scales end in the same flat float constant. Only scales are sent: the
// offsets 7 and -2 in the pairs appear nowhere in the expected data.
TEST(ConstNodes, PerAxisScales) {
  CoreRecorder core;
  PexilGraph g("g", kCoreHandle, 0);
  ZeltoScaleOffset pairs[3] = {{0.5f, 7}, {0.25f, -2}, {2.0f, 0}};
  ZeltoQuantizationPayload q{};
  q.axisScaleOffset = {0, 3, pairs};
  uint32_t id = 0;
  ASSERT_EQ(constructAxisQuantConst(&CoreRecorder::appendConst, kCoreGraphId, &id, &g, &q), 0u);
  ASSERT_EQ(core.calls.size(), 1u);
  expectFlat(core.calls[0], 3, kFloat32);
  EXPECT_EQ(core.calls[0].as<float>(), (std::vector<float>{0.5f, 0.25f, 2.0f}));
  expectRecorded(g, id, 12);

  float scales[2] = {3.0f, 4.0f};
  ZeltoQuantizationPayload bw{};
  // The count is 2, and the trailing null pointer is accepted because this constant needs nothing
  // but the scales.
  bw.bwAxisScaleOffset = {4, 0, 2, scales, nullptr};
  ASSERT_EQ(constructBwAxisQuantConst(&CoreRecorder::appendConst, kCoreGraphId, &id, &g, &bw), 0u);
  expectFlat(core.calls[1], 2, kFloat32);
  EXPECT_EQ(core.calls[1].as<float>(), (std::vector<float>{3.0f, 4.0f}));

  // The mapped form has one more number ahead of the count, so the count of 2 is the fourth value
  // here, not the third.
  ZeltoBwAxisScaleOffsetMapped mapped{4, 0, 1, 2, scales, nullptr};
  ASSERT_EQ(constructMappedAxisScalesConst(&CoreRecorder::appendConst, kCoreGraphId, &id, &g, &mapped), 0u);
  EXPECT_EQ(core.calls[2].as<float>(), (std::vector<float>{3.0f, 4.0f}));
  expectRecorded(g, id, 8);

  // Takes a bare count instead of an encoding and fills the constant with 1.0f; a count of 3 gives
  // 12 bytes.
  ASSERT_EQ(constructDefaultScalesConst(&CoreRecorder::appendConst, kCoreGraphId, &id, &g, 3), 0u);
  EXPECT_EQ(core.calls[3].as<float>(), (std::vector<float>{1.0f, 1.0f, 1.0f}));
  expectRecorded(g, id, 12);
}

TEST(ConstNodes, PerAxisRefusalsTakeNoId) {
  CoreRecorder core;
  PexilGraph g("g", kCoreHandle, 0);
  ZeltoQuantizationPayload q{};
  q.axisScaleOffset = {0, 0, nullptr};
  ZeltoQuantizationPayload noArray{};
  noArray.axisScaleOffset = {0, 2, nullptr};
  ZeltoQuantizationPayload bwNoArray{};
  bwNoArray.bwAxisScaleOffset = {4, 0, 2, nullptr, nullptr};
  float s[1] = {1};
  ZeltoBwAxisScaleOffsetMapped mappedNone{4, 0, 1, 0, s, nullptr};
  ZeltoBwAxisScaleOffsetMapped mappedNull{4, 0, 1, 1, nullptr, nullptr};
  uint32_t id = 0;
  struct Case {
    uint64_t status;
    uint64_t got;
    // Null means that only the status is checked for that case.
    const char* line;
  };
  // Must be read before the array below is built, because building it is what runs the calls.
  const uint32_t before = nodeIdCounter.load();
  zp_test::OrmandLogCapture log(5);
  // Each initializer performs its call, in order, so all log lines exist before the loop looks at
  // them. Rows that combine a null function or id pointer with a bad encoding expect 6000, which
  // fixes the order of checks: pointers first, encoding second. The count 0x40000000 is refused
  // because four bytes per float would make 2^32 bytes, one more than a uint32_t size can hold.
  const Case cases[] = {
      {7001, constructAxisQuantConst(&CoreRecorder::appendConst, 0, &id, &g, &q), " <E> Invalid per-axis quantization passed\n"},
      {7001, constructAxisQuantConst(&CoreRecorder::appendConst, 0, &id, &g, &noArray), nullptr},
      {7001, constructAxisQuantConst(&CoreRecorder::appendConst, 0, &id, &g, nullptr), nullptr},
      {7001, constructBwAxisQuantConst(&CoreRecorder::appendConst, 0, &id, &g, &bwNoArray), nullptr},
      {6000, constructBwAxisQuantConst(nullptr, 0, &id, &g, &bwNoArray), " <E> Invalid function ptr for constructing const graph node\n"},
      {6000, constructAxisQuantConst(&CoreRecorder::appendConst, 0, nullptr, &g, &q), nullptr},
      {6000, constructMappedAxisScalesConst(nullptr, 0, &id, &g, &mappedNone), " <E> Null ptr for constructing const graph node\n"},
      {7001, constructMappedAxisScalesConst(&CoreRecorder::appendConst, 0, &id, &g, &mappedNone), nullptr},
      {7001, constructMappedAxisScalesConst(&CoreRecorder::appendConst, 0, &id, &g, &mappedNull), " <E> Invalid null scales pointer\n"},
      {7001, constructDefaultScalesConst(&CoreRecorder::appendConst, 0, &id, &g, 0), nullptr},
      {7001, constructDefaultScalesConst(&CoreRecorder::appendConst, 0, &id, &g, 0x40000000u), nullptr},
      {6000, constructDefaultScalesConst(nullptr, 0, &id, &g, 1), nullptr},
  };
  int i = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.status) << i++;
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
  }
  // An unchanged counter proves that validation runs before an id is taken, so refused encodings
  // leave no gaps in the numbering.
  EXPECT_EQ(nodeIdCounter.load(), before);
  EXPECT_TRUE(core.calls.empty());
  // A single-node failure still logs the added line and records nothing.
  core.failFrom = 0;
  // Two floats make the 8 bytes in the log line. The id has already been taken when the append
  // fails, but constData gets no entry for it.
  EXPECT_EQ(constructDefaultScalesConst(&CoreRecorder::appendConst, 0, &id, &g, 2), 7004u);
  EXPECT_TRUE(log.contains(" <V> Added data with id " + std::to_string(id) + " of size 8 bytes\n"));
  EXPECT_EQ(g.constData().count(id), 0u);
}

// The block count is the product over the axes of dimension / block size, rounded to nearest. For
// {10, 7} by {4, 3}, 2.5 becomes 3 and 2.33 becomes 2, giving 6; for {9, 7}, 2.25 becomes 2,
// giving 4, so this is not rounding up. Rank 0 is an empty product, 1. A zero block size gives
// 6000. For {1, 4} by {4, 4}, 0.25 rounds to 0, and zero blocks give 7001.
TEST(ConstNodes, BlockCountsRoundHalfUp) {
  struct Case {
    std::vector<uint32_t> dims, blockSizes;
    uint64_t status;
    uint32_t blocks;
  };
  const std::vector<Case> cases = {
      {{10, 7}, {4, 3}, 0, 6}, {{9, 7}, {4, 3}, 0, 4}, {{}, {}, 0, 1},
      {{4, 4}, {4, 0}, 6000, 0}, {{1, 4}, {4, 4}, 7001, 0},
  };
  for (const Case& c : cases) {
    CoreRecorder core;
    PexilGraph g("g", kCoreHandle, 0);
    // Eight pairs cover the largest case, six blocks. Each scale differs, so a wrong count or
    // order shows in the comparison, and the offsets must not show up in the output.
    std::vector<ZeltoScaleOffset> pairs(8);
    for (int i = 0; i < 8; ++i) pairs[i] = {float(i + 1), -i};
    std::vector<uint32_t> bs = c.blockSizes;
    ZeltoQuantizationPayload q{};
    // The explicit null makes the rank 0 case definite, as data() on an empty vector may or may
    // not be null.
    q.block = {bs.empty() ? nullptr : bs.data(), pairs.data()};
    uint32_t scaleId = 0, sizeId = 0;
    const uint32_t rank = static_cast<uint32_t>(c.dims.size());
    ASSERT_EQ(constructBlockQuantConst(&CoreRecorder::appendConst, kCoreGraphId, &scaleId, &sizeId, &g, &q,
                                       c.dims.empty() ? nullptr : c.dims.data(), rank),
              c.status);
    if (c.status != 0) {
      // A refused case must leave nothing behind, not even the scales, so both constants are
      // validated before the first append.
      EXPECT_TRUE(core.calls.empty());
      continue;
    }
    ASSERT_EQ(core.calls.size(), 2u);
    expectFlat(core.calls[0], c.blocks, kFloat32);
    std::vector<float> scales;
    for (uint32_t i = 0; i < c.blocks; ++i) scales.push_back(float(i + 1));
    EXPECT_EQ(core.calls[0].as<float>(), scales);
    // One block size per axis, so the length is the rank and not the block count. At rank 0 this
    // constant is still appended, with zero elements and a recorded size of 0.
    expectFlat(core.calls[1], rank, kQInt32);
    EXPECT_EQ(core.calls[1].as<uint32_t>(), c.blockSizes);
    EXPECT_EQ(core.calls[0].id, scaleId);
    EXPECT_EQ(core.calls[1].id, sizeId);
    expectRecorded(g, scaleId, c.blocks * 4);
    expectRecorded(g, sizeId, rank * 4);
  }
}

// Dimensions {4, 4} by blocks {2, 4} give 2 * 1 = 2 blocks, so two pairs are enough. The constants
// are appended in a fixed order: scales, offsets, block sizes.
TEST(ConstNodes, BlockWithOffsetsAndAFailedSecondAppend) {
  CoreRecorder core;
  PexilGraph g("g", kCoreHandle, 0);
  std::vector<uint32_t> dims = {4, 4}, bs = {2, 4};
  ZeltoScaleOffset pairs[2] = {{1.5f, -1}, {2.5f, 7}};
  ZeltoQuantizationPayload q{};
  q.block = {bs.data(), pairs};
  uint32_t s = 0, o = 0, b = 0;
  ASSERT_EQ(constructBlockQuantWithOffsetsConst(&CoreRecorder::appendConst, kCoreGraphId, &s, &o, &b, &g, &q, dims.data(), 2), 0u);
  ASSERT_EQ(core.calls.size(), 3u);
  expectFlat(core.calls[1], 2, kFloat32);
  EXPECT_EQ(core.calls[1].as<int32_t>(), (std::vector<int32_t>{-1, 7}));
  EXPECT_EQ(core.calls[2].as<uint32_t>(), bs);

  // Clearing the calls restarts the index that failFrom is compared with, so the scales at index 0
  // succeed and the block sizes at index 1 fail.
  core.calls.clear();
  core.failFrom = 1;
  zp_test::OrmandLogCapture log(5);
  // Reset so that the ids checked below can only come from the failing call.
  s = b = 0;
  EXPECT_EQ(constructBlockQuantConst(&CoreRecorder::appendConst, kCoreGraphId, &s, &b, &g, &q, dims.data(), 2), 7004u);
  EXPECT_TRUE(log.contains(" <E> Failed to add block-quant params node data\n"));
  EXPECT_EQ(core.calls[0].id, s);
  // There is no rollback: the scales appended before the failure stay in the graph and in
  // constData, and their id is still handed back.
  expectRecorded(g, s, 8);
  EXPECT_EQ(g.constData().count(b), 0u);

  // Missing arrays are refused before any id.
  ZeltoQuantizationPayload none{};
  EXPECT_EQ(constructBlockQuantConst(&CoreRecorder::appendConst, kCoreGraphId, &s, &b, &g, &none, dims.data(), 2), 7001u);
  EXPECT_EQ(constructBlockQuantConst(&CoreRecorder::appendConst, kCoreGraphId, &s, &b, &g, &q, nullptr, 2), 7001u);
  EXPECT_EQ(constructBlockQuantConst(nullptr, 1, &s, &b, &g, &q, dims.data(), 2), 6000u);
  EXPECT_TRUE(log.contains(" <E> Invalid function ptr for constructing const block-quant graph node\n"));
}

// Width 0 sends block scales as 8-bit elements and width 1 as 16-bit ones. Axis 1 of {5, 2} has 2
// channels, and 3 blocks per channel make 6 block scales, so the constant is 6 or 12 bytes long.
TEST(ConstNodes, BlockExpansionByScaleWidth) {
  for (uint32_t width : {0u, 1u}) {
    CoreRecorder core;
    PexilGraph g("g", kCoreHandle, 0);
    std::vector<uint32_t> dims = {5, 2};  // channels on axis 1
    ZeltoScaleOffset pairs[2] = {{0.5f, 0}, {0.75f, 0}};
    uint16_t blockScales[6] = {0x0102, 0x0304, 0x0506, 0x0708, 0x090a, 0x0b0c};
    ZeltoBlockwiseExpansion e{0, pairs, 3, 0xABCD, width, blockScales};
    uint32_t s = 0, bsId = 0, p = 0;
    ASSERT_EQ(constructBlockExpansionQuantConst(&CoreRecorder::appendConst, kCoreGraphId, &s, &bsId, &p, &g, &e, dims.data(), 1), 0u);
    ASSERT_EQ(core.calls.size(), 3u);
    expectFlat(core.calls[0], 2, kFloat32);
    EXPECT_EQ(core.calls[0].as<float>(), (std::vector<float>{0.5f, 0.75f}));
    expectFlat(core.calls[1], 6, width ? kQUInt16 : kQUInt8);
    const uint32_t length = width ? 12 : 6;
    EXPECT_EQ(core.calls[1].data.size(), length);
    // The source bytes are copied, not converted: at width 0 the six bytes expected are the first
    // three uint16_t values as they lie in memory.
    EXPECT_EQ(0, std::memcmp(core.calls[1].data.data(), blockScales, length));
    expectFlat(core.calls[2], 3, kQInt32);
    // The third constant carries three fields of the encoding as 32-bit words, in declaration
    // order, hence the 12 bytes recorded below.
    EXPECT_EQ(core.calls[2].as<uint32_t>(), (std::vector<uint32_t>{3, 0xABCD, width}));
    expectRecorded(g, bsId, length);
    expectRecorded(g, p, 12);
  }
  CoreRecorder core;
  PexilGraph g("g", kCoreHandle, 0);
  uint32_t dims[1] = {2}, s, b, p;
  ZeltoBlockwiseExpansion none{};
  EXPECT_EQ(constructBlockExpansionQuantConst(&CoreRecorder::appendConst, kCoreGraphId, &s, &b, &p, &g, &none, dims, 0), 7001u);
  // The encoding is just as empty as in the line above, yet the status is 6000: the null function
  // is noticed first.
  EXPECT_EQ(constructBlockExpansionQuantConst(nullptr, 2, &s, &b, &p, &g, &none, dims, 0), 6000u);
  EXPECT_TRUE(core.calls.empty());
}

// Two words and three bytes become five 32-bit values, 20 bytes in all. Bytes widen without sign,
// so 0xFF becomes 255 and 0x80 becomes 128.
TEST(ConstNodes, VectorParametersWidenBytes) {
  CoreRecorder core;
  PexilGraph g("g", kCoreHandle, 0);
  float scales[2] = {0.125f, 8.0f};
  ZeltoVectorEncoding v{};
  v.numScales = 2;
  v.scales = scales;
  v.word20 = 11;
  v.word24 = 0xFFFFFFFF;
  v.byte28 = 0xFF;
  v.byte29 = 1;
  v.byte30 = 0x80;
  // Set to a nonzero value so that it would be noticed if it leaked into the parameters; the
  // expected five values leave it out.
  v.byte31 = 0x55;
  uint32_t s = 0, p = 0;
  ASSERT_EQ(constructVectorQuantConst(&CoreRecorder::appendConst, kCoreGraphId, &s, &p, &g, &v), 0u);
  ASSERT_EQ(core.calls.size(), 2u);
  EXPECT_EQ(core.calls[0].as<float>(), (std::vector<float>{0.125f, 8.0f}));
  expectFlat(core.calls[1], 5, kQInt32);
  EXPECT_EQ(core.calls[1].as<uint32_t>(), (std::vector<uint32_t>{11, 0xFFFFFFFF, 255, 1, 128}));
  expectRecorded(g, p, 20);
  v.scales = nullptr;
  EXPECT_EQ(constructVectorQuantConst(&CoreRecorder::appendConst, kCoreGraphId, &s, &p, &g, &v), 7001u);
  EXPECT_EQ(constructVectorQuantConst(nullptr, 3, &s, &p, &g, &v), 6000u);
}

// This constant departs from the others in two ways: its step size is 0 instead of 1, and a
// successful append adds nothing to constData. Code that looks up constants by id there will not
// find it.
TEST(ConstNodes, MicroscalingBlockScalesAreNotRecorded) {
  CoreRecorder core;
  PexilGraph g("g", kCoreHandle, 0);
  uint8_t bytes[3] = {9, 8, 7};
  ZeltoMicroscalingEncoding m{};
  m.numBlockScaleBytes = 3;
  m.blockScales = bytes;
  uint32_t id = 0;
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(constructMicroscalingBlockScalesConst(&CoreRecorder::appendConst, kCoreGraphId, &id, &g, &m), 0u);
  expectFlat(core.calls.at(0), 3, kQUInt8, 0.0f);
  EXPECT_EQ(core.calls[0].data, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_TRUE(g.constData().empty());
  EXPECT_TRUE(log.contains(" <V> Added microscaling block scales with id " + std::to_string(id) + " of size 3 bytes\n"));
  m.blockScales = nullptr;
  EXPECT_EQ(constructMicroscalingBlockScalesConst(&CoreRecorder::appendConst, kCoreGraphId, &id, &g, &m), 7001u);
  EXPECT_TRUE(log.contains(" <E> Invalid microscaling block scales\n"));
}

// Each thread writes only to its own vector, and the outer vector is sized beforehand, so the id
// counter is the only thing the threads compete for.
TEST(ConstNodes, ConcurrentIdsNeverRepeat) {
  std::vector<std::vector<uint32_t>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < 1000; ++i) got[t].push_back(nextNodeId());
    });
  }
  // All threads must be joined before the vectors are read.
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  // A set drops duplicates, so 4 * 1000 distinct entries mean that no id was given out twice. Gaps
  // are not checked, only that no id is below 16.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_GE(*all.begin(), 16u);
}

}  // namespace
}  // namespace const_nodes_test
