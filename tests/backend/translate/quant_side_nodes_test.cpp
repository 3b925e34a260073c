// Side-node collection, the updatable-quantization marker, and arrays of
// encodings with their scale mux.
#include "backend/translate/quant_side_nodes.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/backend/translate/core_recorder.h"
#include "tests/support/ormand_log_capture.h"

namespace quant_side_nodes_test {
namespace {

using namespace zelto;
using namespace zelto::pexil;
using zp_test::CoreCall;
using zp_test::CoreRecorder;

// Shared by all graphs in these tests.
constexpr uint32_t kHandle = 0x900;

// Registers a tensor under `id` and returns it for further setup. The descriptor points at the
// caller's `dims`, so that vector should neither be resized nor go away while the tensor is in
// use. Adding the same id again replaces the earlier tensor and leaves references to it dangling.
PexilTensor& addTensor(PexilGraph& g, uint32_t id, uint32_t type, std::vector<uint32_t>& dims) {
  ZeltoTensor d{};
  d.version = 2;
  d.id = id;
  d.type = type;
  d.dataType = 0x0308;
  d.encodingDefinition = 1;
  // The encoding counts as defined but has no kind yet; tests that need a real one write it into
  // the descriptor afterwards.
  d.quantizationEncoding = kTensorUndefined;
  d.rank = static_cast<uint32_t>(dims.size());
  d.dimensions = dims.data();
  auto t = std::make_unique<PexilTensor>(d);
  // Taken before the move, which empties `t`. The tensor itself does not change address, so the
  // reference holds until its table entry is erased or replaced.
  PexilTensor& r = *t;
  g.tensorTable()[id] = std::move(t);
  return r;
}

// The getters return the tensor's own input definition and put the side-node ids found in its
// settings into the caller's lists.
TEST(QuantSideNodes, GettersCollectNonZeroSettingsInOrder) {
  PexilGraph g("g", kHandle, 0);
  std::vector<uint32_t> dims = {4};
  PexilTensor& t = addTensor(g, 1, 4, dims);
  t.setInputDef(21, 0);
  // Every slot gets a different id, so the lists show which slot was read: 5 comes from slot 0, 6
  // from slot 1 and 8 from slot 4. Slot 2 is set to zero on purpose.
  t.settings().set<unsigned long>(0, 5, 2);
  t.settings().set<unsigned long>(1, 6, 2);
  t.settings().set<unsigned long>(2, 0, 2);
  t.settings().set<unsigned long>(4, 8, 2);
  std::vector<uint32_t> a, b, c;
  EXPECT_EQ(getInputDefWithChannelScale(t, a), (InputDef{21, 0}));
  EXPECT_EQ(a, (std::vector<uint32_t>{5}));
  // The lists are emptied between calls so that each comparison sees the ids of a single getter.
  a.clear();
  EXPECT_EQ(getInputDefWithQuantParams(t, a, b), (InputDef{21, 0}));
  EXPECT_EQ(b, (std::vector<uint32_t>{8}));
  a.clear(), b.clear();
  // Slot 4's id arrives in the third list here but in the second for getInputDefWithQuantParams,
  // so the lists of different getters are not interchangeable.
  getInputDefWithBlockExpansion(t, a, b, c);
  EXPECT_EQ(b, (std::vector<uint32_t>{6}));
  EXPECT_EQ(c, (std::vector<uint32_t>{8}));
  a.clear(), b.clear(), c.clear();
  getInputDefWithFloatBlock(t, a, b, c);
  EXPECT_TRUE(b.empty());  // a zero node id is none
  EXPECT_EQ(c, (std::vector<uint32_t>{8}));
}

TEST(QuantSideNodes, OneMarkerPerUpdateableTensor) {
  CoreRecorder core;
  PexilGraph g("g", kHandle, 0);
  // Graph setting 15 turns the markers on. The graph named "h" further down leaves it unset to
  // show the other case.
  g.settings().set<bool>(15, true, 2);
  std::vector<uint32_t> dims = {3, 3};
  PexilTensor& w = addTensor(g, 1, 6, dims);
  w.setInputDef(30, 0);
  std::vector<uint32_t> scales;
  const InputDef first = resolveInputWithQuantMarker(&CoreRecorder::appendNode, 2, g, w, scales);
  // The repeated call must reuse the first marker: it returns the same definition and the call
  // count stays at one.
  const InputDef second = resolveInputWithQuantMarker(&CoreRecorder::appendNode, 2, g, w, scales);
  ASSERT_EQ(core.calls.size(), 1u);
  const CoreCall& m = core.calls[0];
  EXPECT_EQ(m.opName, "Mark_Updatable_Quant");
  EXPECT_EQ(m.inputs, (std::vector<ormand_nn_input>{{30, 0}}));
  EXPECT_EQ(m.outputs.size(), 1u);
  // The dims {3, 3} are stored padded to rank four, so index 3 holds the last of them.
  EXPECT_EQ(m.outputs[0].max_sizes[3], 3u);
  EXPECT_EQ(first, (InputDef{m.id, 0}));
  EXPECT_EQ(second, first);
  // Tensor setting 7 records that the marker exists. It is set after success, which the failure
  // test below relies on.
  EXPECT_TRUE(w.settings().get<bool>(7));

  // Markers off, or a plain static tensor: the producer itself.
  PexilTensor& s = addTensor(g, 2, 4, dims);
  s.setInputDef(31, 0);
  EXPECT_EQ(resolveInputWithQuantMarker(&CoreRecorder::appendNode, 2, g, s, scales), (InputDef{31, 0}));
  PexilGraph off("h", kHandle, 0);
  // Type 6 again, as for the marked tensor above, so the missing graph setting alone decides that
  // no marker is made.
  PexilTensor& u = addTensor(off, 1, 6, dims);
  u.setInputDef(32, 0);
  EXPECT_EQ(resolveInputWithQuantMarker(&CoreRecorder::appendNode, 2, off, u, scales), (InputDef{32, 0}));
  EXPECT_EQ(core.calls.size(), 1u);
}

// A failed marker must not stop the op. The caller gets the tensor's own producer back, and since
// nothing is recorded on the tensor, the next call makes a new attempt.
TEST(QuantSideNodes, AFailedMarkerIsTriedAgain) {
  CoreRecorder core;
  PexilGraph g("g", kHandle, 0);
  g.settings().set<bool>(15, true, 2);
  std::vector<uint32_t> dims = {2};
  PexilTensor& w = addTensor(g, 1, 8, dims);
  w.setInputDef(2, 0);
  core.failFrom = 0;
  std::vector<uint32_t> scales;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(resolveInputWithQuantMarker(&CoreRecorder::appendNode, 2, g, w, scales), (InputDef{2, 0}));
  EXPECT_TRUE(log.contains(" <E> Failed to create quant marker node\n"));
  EXPECT_FALSE(w.settings().get<bool>(7));
  // A negative value switches the simulated failure off again.
  core.failFrom = -1;
  EXPECT_NE(resolveInputWithQuantMarker(&CoreRecorder::appendNode, 2, g, w, scales), (InputDef{2, 0}));
  EXPECT_EQ(createQuantMarkerNode(nullptr, 2, g, w).first, 1100u);
  EXPECT_TRUE(log.contains(" <E> Node creator function pointer cannot be Null\n"));
  // No input definition was set on this tensor, so a marker would have nothing to read. The status
  // is the same 1100 as for a missing creator function.
  PexilTensor& unproduced = addTensor(g, 3, 6, dims);
  EXPECT_EQ(createQuantMarkerNode(&CoreRecorder::appendNode, 2, g, unproduced).first, 1100u);
}

// A graph with an index tensor, two per-channel weights and an output, plus the mux config naming
// them. The descriptors point into this object's own arrays, so it must stay where it was built
// and not be copied.
struct MuxFixture {
  PexilGraph g{"g", kHandle, 0};
  std::vector<uint32_t> dims = {16};
  ZeltoScaleOffset pairsA[16], pairsB[16];
  float bwScales[16];
  zelto::OpConfig config{};
  std::vector<ZeltoTensor> in, out;

  // `encodingB` selects the second weight's encoding. The first weight uses the axis form in every
  // case, so any other value here makes the two disagree.
  MuxFixture(uint32_t encodingB) {
    for (int i = 0; i < 16; ++i) {
      // The three scale ranges do not overlap: 1 to 16, 100 to 115 and 200 to 215. A value seen in
      // a test thus tells which array it came from.
      pairsA[i] = {float(i + 1), 0};
      pairsB[i] = {float(i + 100), 0};
      bwScales[i] = float(i + 200);
    }
    addTensor(g, 10, 3, dims).setInputDef(70, 0);  // index
    PexilTensor& a = addTensor(g, 11, 4, dims);
    a.descriptor().quantizationEncoding = kEncodingAxisScaleOffset;
    a.descriptor().quantization.axisScaleOffset = {0, 16, pairsA};
    // The id of the weight's scale node. Without a non-zero one, the weight is not collected as a
    // per-channel input.
    a.settings().set<unsigned long>(0, 90, 2);
    PexilTensor& b = addTensor(g, 12, 4, dims);
    b.descriptor().quantizationEncoding = encodingB;
    if (encodingB == kEncodingAxisScaleOffset) {
      b.descriptor().quantization.axisScaleOffset = {0, 16, pairsB};
    } else {
      b.descriptor().quantization.bwAxisScaleOffset = {4, 0, 16, bwScales, nullptr};
    }
    b.settings().set<unsigned long>(0, 91, 2);
    addTensor(g, 13, 3, dims);  // output
    // The config works on copies of the descriptors, so they are taken after the encodings have
    // been written; copied earlier, they would lack them.
    for (uint32_t id : {10u, 11u, 12u}) in.push_back(g.findTensor(id)->descriptor());
    out.push_back(g.findTensor(13)->descriptor());
    config.version = 1;
    config.typeName = "ElementWiseMux";
    config.numOfInputs = 3;
    // Taken once the vector is filled, since a further push_back could move its storage.
    config.inputTensors = in.data();
    config.numOfOutputs = 1;
    config.outputTensors = out.data();
  }
};

// Follows both steps: the output tensor first receives an array of encodings, then that array is
// turned into two scale constants and a mux that selects between them.
TEST(QuantSideNodes, MuxOutputGetsAnArrayOfEncodingsAndWeightsAScaleMux) {
  MuxFixture f(kEncodingAxisScaleOffset);
  ASSERT_EQ(buildArrayOfEncodingForMux(f.g, f.config), 0u);
  PexilTensor& out = *f.g.findTensor(13);
  EXPECT_EQ(out.descriptor().quantizationEncoding, kEncodingArrayOf);
  EXPECT_EQ(out.descriptor().encodingDefinition, 1u);
  // The union's first 32-bit word must be the address of the array held by the output tensor
  // itself, so the descriptor depends on that tensor staying alive.
  uint32_t word;
  std::memcpy(&word, out.descriptor().quantization.raw, 4);
  EXPECT_EQ(word, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&out.arrayOfEncoding())));
  const ArrayOfEncoding& a = out.arrayOfEncoding();
  // The two weights count as elements and the index input does not; it is kept apart in
  // indexTensor, which points at the graph's own tensor and not at the config's copy.
  EXPECT_EQ(a.numElements, 2u);
  EXPECT_EQ(a.encoding, kEncodingAxisScaleOffset);
  EXPECT_EQ(a.indexTensor, f.g.findTensor(10));

  CoreRecorder core;
  uint32_t mux = 0;
  ASSERT_EQ(createScaleMuxForArrayOf(&CoreRecorder::appendNode, &CoreRecorder::appendConst, 4, f.g, &a, &mux), 0u);
  ASSERT_EQ(core.calls.size(), 3u);
  EXPECT_EQ(core.calls[0].as<float>()[0], 1.0f);
  // The last scale of the second weight: i is 15, and 15 + 100 gives 115.
  EXPECT_EQ(core.calls[1].as<float>()[15], 115.0f);
  const CoreCall& m = core.calls[2];
  EXPECT_EQ(m.opName, "ZELTO_ElementWiseMux");
  EXPECT_EQ(m.id, mux);
  // The index producer comes first, then the scale constants in the order of the weights. Swapping
  // the constants would select the wrong scales.
  EXPECT_EQ(m.inputs, (std::vector<ormand_nn_input>{{70, 0}, {core.calls[0].id, 0}, {core.calls[1].id, 0}}));
  ASSERT_EQ(m.outputs.size(), 1u);
  EXPECT_EQ(std::vector<uint32_t>(m.outputs[0].max_sizes, m.outputs[0].max_sizes + 4),
            (std::vector<uint32_t>{1, 1, 1, 16}));
  EXPECT_EQ(m.outputs[0].elementType, kFloat32);

  core.calls.clear();
  core.failFrom = 2;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(createScaleMuxForArrayOf(&CoreRecorder::appendNode, &CoreRecorder::appendConst, 4, f.g, &a, &mux), 6020u);
  EXPECT_EQ(createScaleMuxForArrayOf(&CoreRecorder::appendNode, &CoreRecorder::appendConst, 4, f.g, nullptr, &mux),
            6000u);
  EXPECT_TRUE(log.contains(" <E> createScaleMuxForArrayOf: invalid arrayOf (null=1, numElements=0, indexTensor null=1)\n"));
  // Everything but the encoding is kept from the valid array, so the 1000 is due to the encoding
  // alone.
  ArrayOfEncoding bad = a;
  bad.encoding = 0;
  EXPECT_EQ(createScaleMuxForArrayOf(&CoreRecorder::appendNode, &CoreRecorder::appendConst, 4, f.g, &bad, &mux), 1000u);
}

TEST(QuantSideNodes, MuxTransformEdges) {
  {
    MuxFixture f(kEncodingBwAxisScaleOffset);
    zp_test::OrmandLogCapture log(5);
    // Both weights have a scale node and are collected, but one is in the axis form and the other
    // in the bw axis form, which a single array cannot describe.
    EXPECT_EQ(buildArrayOfEncodingForMux(f.g, f.config), 6005u);
    EXPECT_TRUE(log.contains(" <E> ElementWiseMux inputs have inconsistent quantization encodings\n"));
  }
  {
    MuxFixture f(kEncodingAxisScaleOffset);
    f.g.findTensor(12)->settings().set<unsigned long>(0, 0, 2);  // no scale node: not collected
    zp_test::OrmandLogCapture log(5);
    // A single per-channel input is not an error: the step reports success and leaves the output's
    // encoding as it was.
    EXPECT_EQ(buildArrayOfEncodingForMux(f.g, f.config), 0u);
    EXPECT_TRUE(log.contains(" <V> buildArrayOfEncodingForMux: 1 per-channel inputs, skipping ARRAY_OF transform\n"));
    EXPECT_NE(f.g.findTensor(13)->descriptor().quantizationEncoding, kEncodingArrayOf);
  }
  {
    MuxFixture f(kEncodingAxisScaleOffset);
    f.g.eraseTensor(13);
    EXPECT_EQ(buildArrayOfEncodingForMux(f.g, f.config), 6004u);
    MuxFixture h(kEncodingAxisScaleOffset);
    h.g.eraseTensor(10);
    EXPECT_EQ(buildArrayOfEncodingForMux(h.g, h.config), 6004u);
    // Tensor 10 is still missing from this graph, yet the status changes from 6004 to 6005, so the
    // config's output array is checked before the index tensor is looked up.
    h.config.outputTensors = nullptr;
    EXPECT_EQ(buildArrayOfEncodingForMux(h.g, h.config), 6005u);
  }
}

}  // namespace
}  // namespace quant_side_nodes_test
