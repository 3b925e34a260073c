// Input windows by DMA: contiguous slices and 5-D runs on the graph's ring,
// sliced and padded windows on the call's own DMA object, against scalar
// references; descriptor words, flags, Kompra-D surfaces and the refusals.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <list>
#include <random>
#include <thread>

#include "engine/graph/komprad.h"
#include "ops/io/input_slice.h"
#include "ops/io/input_slice_pad.h"
#include "platform/dma.h"
#include "platform/test_dma.h"
#include "tests/ops/common/dma_settled.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/support/log_capture.h"

namespace input_slice_test {
namespace {

using io_test::word;

using io_test::Desc;
using io_test::started;

// Keeps the low 32 bits of a host address, the form in which these tests compare it with a
// descriptor's src and dst. On a host with wider pointers the upper half is dropped.
uint32_t addr(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Shared fixture for both op families. A test fills src_bytes through source(), registers a tensor
// over it, calls an op with shapes built here, then compares a local output buffer with the
// pattern and reads the queued descriptors through started(). The slice and Input5D ops return
// before their copy is known to be done, so those tests call wait_ring() before they read the
// output or let it go out of scope. The SlicePad tests read the output as soon as the call
// returns.
struct Slices : io_test::IoTest {
  // Queued transfers write into the buffers the fixture owns.
  ~Slices() override { g->dma_manager.wait_all(); }
  // Builds a rank 5 shape operand whose dims carry the values, and hands it to owned so that the
  // reference stays valid for the rest of the test. Negative entries go through uint32_t and keep
  // their bits: a start of -1 is stored as 0xFFFFFFFF, which is how the negative start cases reach
  // the op.
  TensorShape<5>& shape5(std::vector<int32_t> const& d) {
    std::vector<uint32_t> u(d.begin(), d.end());
    auto s = std::make_unique<TensorShape<5>>(nullptr, io_test::def_of(u, DType::Int32), *g);
    TensorShape<5>& r = *s;
    owned.push_back(std::move(s));
    return r;
  }
  // Reads exactly four elements, so a shorter list would index past its end. Negative values wrap
  // to uint32_t just as in shape5.
  TensorShape<4>& shape4(std::vector<int32_t> const& d) {
    return shape(static_cast<uint32_t>(d[0]), static_cast<uint32_t>(d[1]), static_cast<uint32_t>(d[2]),
                 static_cast<uint32_t>(d[3]));
  }
  // Bytes i * 7 + 1 as graph input 0 (and persistent state 0: bytes 0xC0 + i).
  std::vector<uint8_t>& source(uint32_t bytes) {
    // The 64 bytes beyond the request hold the pattern too, so a read slightly past a tensor gets
    // defined bytes. A later call that needs more room can reallocate and leave tensors built on
    // the old pointer dangling, so size the source before making tensors over it. Registering the
    // tensor as an input is left to the caller.
    src_bytes.resize(bytes + 64);
    // The factor 7 is odd, so the byte value repeats only after 256 bytes. Two offsets less than
    // 256 apart hold different values, which lets a memcmp expose a run that starts at the wrong
    // place.
    for (uint32_t i = 0; i < src_bytes.size(); ++i) src_bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return src_bytes;
  }
  // ASSERT_EQ in a helper returns from the helper alone; a failure here marks the test as failed
  // but does not stop its body.
  void wait_ring() { ASSERT_EQ(g->dma_manager.wait_all(), 0); }
  std::vector<uint8_t> src_bytes;
  // A list, because PadWords keeps references to its elements while adding more; emplace_back on a
  // list leaves existing references valid.
  std::list<std::vector<uint8_t>> owned_bytes;
};

// ---- "q::*InputSlice" and "q::*Input5D" ----

template <class TCM, class T>
int slice4(Slices& t, TCM& out, std::vector<int32_t> pad, std::vector<int32_t> start, std::vector<int32_t> in_dims,
           uint32_t kind = 0) {
  // Argument order is output, pad, start, an all-one shape, the source selector, another all-one
  // shape, in_dims. The tests vary pad, start, in_dims and the kind and keep the rest fixed; the
  // selector's second number is always 0 here.
  return io_ops::Input_ContiguousSlice_dma<TCM, T>(out, t.shape4(pad), t.shape4(start), t.shape4({1, 1, 1, 1}),
                                                  t.sel(kind, 0), t.shape4({1, 1, 1, 1}), t.shape4(in_dims),
                                                  Zunt::gX(t.g.get()));
}

// A row is 8 * 4 = 32 bytes, so start row 6 lies at byte 192 and four rows make 128 bytes. Since 6
// + 4 = 10 equals the input height, the window just fits; start 7 would end at row 11 and is
// refused with 255.
TEST_F(Slices, TheWorkedExampleMovesOneRunAndAWindowPastTheInputIsRefused) {
  auto& in = source(1 * 10 * 8 * 4);
  add_input(&make<QuantUint8Tensor>({1, 10, 8, 4}, in.data()));
  // The 32 bytes after the 128 byte output stay 0xEE unless a copy runs too far.
  std::vector<uint8_t> dst(128 + 32, 0xEE);
  auto& out = make<QuantUint8Tensor_TCM>({1, 4, 8, 4}, dst.data());
  ASSERT_EQ((slice4<QuantUint8Tensor_TCM, QuantUint8Tensor>(*this, out, {0, 0, 0, 0}, {0, 6, 0, 0}, {1, 10, 8, 4})),
            0);
  wait_ring();
  EXPECT_EQ(std::memcmp(dst.data(), in.data() + 192, 128), 0);
  EXPECT_EQ(dst[128], 0xEE);
  auto d = started();
  ASSERT_EQ(d.size(), 1u) << "one run";
  EXPECT_EQ(d[0].src(), addr(in.data() + 192));
  EXPECT_EQ(d[0].dst(), addr(dst.data()));
  EXPECT_EQ(d[0].width(), 128u);
  EXPECT_EQ(d[0].rows(), 1u);
  EXPECT_EQ(d[0].flags(), 0u);

  zp_test::LogCapture cap(0);
  EXPECT_EQ((slice4<QuantUint8Tensor_TCM, QuantUint8Tensor>(*this, out, {0, 0, 0, 0}, {0, 7, 0, 0}, {1, 10, 8, 4})),
            255);
  EXPECT_TRUE(cap.contains("input.cc:103::ERROR:InputSlice with requested padding\n"));
  // The window check comes before the missing source.
  EXPECT_EQ((slice4<QuantUint8Tensor_TCM, QuantUint8Tensor>(*this, out, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 10, 8, 4},
                                                           2)),
            0);
  // With no input left, the two calls that follow tell the checks apart: a window that does not
  // fit still gives 255, while one that fits gets as far as the lookup of the source and gives -1.
  g->inputs.clear();
  EXPECT_EQ((slice4<QuantUint8Tensor_TCM, QuantUint8Tensor>(*this, out, {0, 0, 0, 0}, {0, 7, 0, 0}, {1, 10, 8, 4})),
            255);
  EXPECT_EQ((slice4<QuantUint8Tensor_TCM, QuantUint8Tensor>(*this, out, {0, 0, 0, 0}, {0, 6, 0, 0}, {1, 10, 8, 4})),
            -1);
  wait_ring();
  // The two are the first call and the kind 2 call with start 0, both of which returned 0. The
  // calls that returned 255 or -1 add nothing.
  EXPECT_EQ(started().size(), 2u) << "refusals queue nothing";
}

// Geometry cases for every element size: the output equals the run of the
// input the table names.
template <class TCM, class T>
void slice_geometry_cases(Slices& t) {
  constexpr uint32_t e = TCM::element_size;
  // One row of the table. The first row read is start[0] * 10 + start[1] - pad[1], and L is 3 * 2
  // = 6 elements. For start {1, 3} without pad that is row 13, element 78. For pad 3 and start 2
  // the difference is -1, which a plain copy cannot serve, so the op returns 255.
  struct Case {
    const char* what;
    std::vector<int32_t> pad, start, in_dims;
    std::vector<uint32_t> out;
    int result;
    int64_t first_row;  // r0: the run starts at element r0 * L
  } const cases[] = {
      {"pad 2 start 2 reads row 0", {0, 2, 0, 0}, {0, 2, 0, 0}, {2, 10, 3, 2}, {1, 4, 3, 2}, 0, 0},
      {"d = -1 needs padding", {0, 3, 0, 0}, {0, 2, 0, 0}, {2, 10, 3, 2}, {1, 4, 3, 2}, 255, 0},
      {"start[0] = 1 starts at row 10 + d", {0, 0, 0, 0}, {1, 3, 0, 0}, {2, 10, 3, 2}, {1, 4, 3, 2}, 0, 13},
      {"the last rows", {0, 0, 0, 0}, {1, 6, 0, 0}, {2, 10, 3, 2}, {1, 4, 3, 2}, 0, 16},
  };
  for (auto const& c : cases) {
    // Each pass registers its own tensor, and slice4 selects input 0, so the tensor of the
    // previous pass has to go first.
    t.g->inputs.clear();
    auto& in = t.source(2 * 10 * 3 * 2 * e);
    t.add_input(&t.template make<T>({2, 10, 3, 2}, in.data()));
    std::vector<uint8_t> dst(4 * 3 * 2 * e + 16, 0xEE);
    auto& out = t.template make<TCM>(c.out, dst.data());
    zp_test_dma_reset();
    EXPECT_EQ((slice4<TCM, T>(t, out, c.pad, c.start, c.in_dims)), c.result) << c.what << " e=" << e;
    t.wait_ring();
    if (c.result == 0) {
      // The output is 4 * 3 * 2 = 24 elements of e bytes, taken as one unbroken stretch of the
      // input, even when it starts in the second batch.
      EXPECT_EQ(std::memcmp(dst.data(), in.data() + c.first_row * 6 * e, 24 * e), 0) << c.what << " e=" << e;
    } else {
      EXPECT_EQ(dst[0], 0xEE) << c.what;
    }
    // Checked for refused cases as well, where the whole buffer should still hold its fill.
    EXPECT_EQ(dst[24 * e], 0xEE) << "nothing past the output: " << c.what;
  }
}

TEST_F(Slices, SliceGeometryForEveryElementSize) {
  slice_geometry_cases<QuantUint8Tensor_TCM, QuantUint8Tensor>(*this);
  slice_geometry_cases<QuantUint16Tensor_TCM, QuantUint16Tensor>(*this);
  slice_geometry_cases<Int32Tensor_TCM, Int32Tensor>(*this);
  slice_geometry_cases<Int64Tensor_TCM, Int64Tensor>(*this);
}

// The second dimension of the rank 5 input is the one being windowed, and in_dims gives its extent
// as 5. An output of three steps from start 2 ends at 5 and fits; from start 3 it would end at 6
// and is refused. One step is 2 * 2 * 3 = 12 floats, so start 2 reads from byte 96.
TEST_F(Slices, FiveDimensionalInputsAndTheDepthOfTheirWindow) {
  auto& in = source(5 * 2 * 2 * 3 * 4);
  add_input(&make<PlainFloat5DTensor>({1, 5, 2, 2, 3}, in.data()));
  std::vector<uint8_t> dst(3 * 2 * 2 * 3 * 4 + 8, 0xEE);
  auto& out = make<PlainFloatTensor_TCM>({3, 2, 2, 3}, dst.data());
  auto run = [&](int32_t d) {
    return io_ops::Input_ContiguousSlice_dma<PlainFloatTensor_TCM, PlainFloat5DTensor>(
        out, shape4({0, 0, 0, 0}), shape5({0, d, 0, 0, 0}), shape5({1, 1, 1, 1, 1}), sel(0, 0),
        shape5({1, 1, 1, 1, 1}), shape4({5, 2, 2, 3}), Zunt::gX(g.get()));
  };
  EXPECT_EQ(run(2), 0);
  wait_ring();
  EXPECT_EQ(std::memcmp(dst.data(), in.data() + 2 * 12 * 4, 36 * 4), 0);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(run(3), 255);
  EXPECT_TRUE(cap.contains(":103::ERROR:InputSlice with requested padding"));
}

// These windows pass the row check, start row plus output rows within the height in in_dims, and
// are stopped by the later comparison with the bytes the source really holds. That is why they log
// a different message from the padding refusal although both return 255.
TEST_F(Slices, RunsOutsideTheSourceOrTheOutputAreRefusedBeforeAnythingIsQueued) {
  auto& in = source(1 * 10 * 8 * 4);
  add_input(&make<QuantUint8Tensor>({1, 10, 8, 4}, in.data()));
  std::vector<uint8_t> dst(2 * 4 * 8 * 4, 0xEE);
  auto& out = make<QuantUint8Tensor_TCM>({1, 4, 8, 4}, dst.data());
  auto& two = make<QuantUint8Tensor_TCM>({2, 4, 8, 4}, dst.data());
  // Only 16 bytes long, so a 128 byte window does not fit even at start 0. It is registered as an
  // output and becomes selectable as kind 1 once persistent_state_count is 1.
  auto& state = make<QuantUint8Tensor>({1, 1, 1, 16}, in.data());
  add_output(&state);
  g->persistent_state_count = 1;
  // The input has 320 bytes. Rows of 8 * 8 bytes from in_dims put row 6 at 384, past its end; two
  // output batches from byte 192 would end at 448. In the last case the start row is 0x7FFF *
  // 0x10000 = 0x7FFF0000 and a row has 0x10000 elements. Their product has all of its low 32 bits
  // zero, so 32-bit arithmetic would take it for a valid start at 0.
  struct Case {
    const char* what;
    QuantUint8Tensor_TCM* o;
    std::vector<int32_t> start, in_dims;
    uint32_t kind;
  } const cases[] = {
      {"a batch past the input", &out, {1, 0, 0, 0}, {1, 10, 8, 4}, 0},
      {"a negative batch", &out, {-1, 0, 0, 0}, {1, 10, 8, 4}, 0},
      {"in_dims larger than the input", &out, {0, 6, 0, 0}, {1, 10, 8, 8}, 0},
      {"an output of two batches from the last rows", &two, {0, 6, 0, 0}, {1, 10, 8, 4}, 0},
      {"a persistent state smaller than the window", &out, {0, 0, 0, 0}, {1, 10, 8, 4}, 1},
      {"rows times length past 2^31", &out, {0x7FFF, 0, 0, 0}, {1, 0x10000, 0x100, 0x100}, 0},
  };
  for (auto const& c : cases) {
    zp_test::LogCapture cap(0);
    EXPECT_EQ((slice4<QuantUint8Tensor_TCM, QuantUint8Tensor>(*this, *c.o, {0, 0, 0, 0}, c.start, c.in_dims, c.kind)),
              255)
        << c.what;
    EXPECT_TRUE(cap.contains(":110::ERROR:InputSlice source bytes")) << c.what;
  }
  // Input5D: the run from the start coordinate must lie inside the source.
  auto& in5 = make<QuantUint8Tensor_5D>({1, 2, 2, 2, 4}, in.data());
  // Input5D selects input 0 as well, so the rank 4 tensor makes way for the rank 5 one.
  g->inputs.clear();
  add_input(&in5);
  std::vector<uint8_t> d5(32, 0xEE);
  auto& o5 = make<QuantUint8Tensor_5D_TCM>({1, 1, 2, 2, 4}, d5.data());
  // The source is 32 bytes and the output 16. Start {0, 1, 0, 0, 0} is byte 16 and ends exactly at
  // 32. One element further ends at 33, a second coordinate of 2 begins at 32, and a leading -1
  // begins before the source, so all three are refused.
  auto run5 = [&](std::vector<int32_t> s) {
    return io_ops::Input_ContiguousSlice_dma_5d_to_5d<QuantUint8Tensor_5D_TCM, QuantUint8Tensor_5D>(
        o5, shape5(s), sel(0, 0), Zunt::gX(g.get()));
  };
  EXPECT_EQ(run5({0, 1, 0, 0, 0}), 0);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(run5({0, 1, 0, 0, 1}), 255);
  EXPECT_EQ(run5({0, 2, 0, 0, 0}), 255);
  EXPECT_EQ(run5({-1, 0, 0, 0, 0}), 255);
  EXPECT_TRUE(cap.contains(":110::ERROR:Input5D source bytes"));
  wait_ring();
  // The count covers the whole test, since the queue record is not reset in between: the refused
  // slices above contribute nothing to it either.
  EXPECT_EQ(started().size(), 1u) << "only the accepted run was queued";
  // dst belongs to the slice cases; the accepted 5-D run wrote to d5.
  EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0xEE));
}

// A tensor can be laid out for larger dims than it reports. The offset of a start coordinate has
// to come from the layout, or every coordinate beyond the innermost would land in the wrong place.
TEST_F(Slices, Input5DAddressesByTheSourcesMaximumDims) {
  // A [1, 2, 2, 3, 2] 16-bit input laid out in [1, 2, 3, 4, 2].
  OutputDef def = io_test::def_of({1, 2, 3, 4, 2}, DType::QUInt16);
  auto& in = source(1 * 2 * 3 * 4 * 2 * 2);
  auto t = std::make_unique<QuantUint16Tensor_5D>(nullptr, def, *g, reinterpret_cast<uint16_t*>(in.data()));
  // Dims below the layout's maximum, as a graph with padded extents has them.
  auto* shape = const_cast<Shape<5>*>(t->shape_ptr());
  const unsigned dims[5] = {1, 2, 2, 3, 2};
  // Overwrites only the reported dims. The maximum dims the shape was built with stay at [1, 2, 3,
  // 4, 2], and the gap between the two is what this test depends on.
  std::memcpy(shape->dims, dims, sizeof dims);
  ASSERT_EQ(t->dim(2), 2u);
  // The input list is given the raw pointer before ownership moves on; moving a unique_ptr leaves
  // the object where it is.
  add_input(t.get());
  owned.push_back(std::move(t));
  std::vector<uint8_t> dst(8, 0xEE);
  auto& out = make<QuantUint16Tensor_5D_TCM>({1, 1, 1, 1, 2}, dst.data());
  auto run = [&](std::vector<int32_t> s) {
    return io_ops::Input_ContiguousSlice_dma_5d_to_5d<QuantUint16Tensor_5D_TCM, QuantUint16Tensor_5D>(
        out, shape5(s), sel(0, 0), Zunt::gX(g.get()));
  };
  ASSERT_EQ(run({0, 0, 0, 0, 1}), 0);
  wait_ring();
  EXPECT_EQ(std::memcmp(dst.data(), in.data() + 2, 4), 0) << "two bytes in";
  ASSERT_EQ(run({0, 1, 2, 1, 0}), 0);
  wait_ring();
  // This gives element 42, byte 84. The reported dims 2 and 3 would give ((1 * 2 + 2) * 3 + 1) * 2
  // = 26 instead, so the two layouts cannot be confused.
  const uint32_t o = ((1 * 3 + 2) * 4 + 1) * 2;  // by the maximum dims 3 and 4
  EXPECT_EQ(std::memcmp(dst.data(), in.data() + o * 2, 4), 0);
}

// The bypass option changes the flags only for an ordinary graph input. Persistent state keeps 0
// with the option on, and a far input has 0x30000000 whether it is on or off. Each case starts at
// row 1 of 16 bytes, hence the + 16 in the expected source pointers.
TEST_F(Slices, FlagsFollowTheSourceKindTheBypassOptionAndFarAddresses) {
  auto& in = source(64);
  add_input(&make<QuantUint8Tensor>({1, 4, 4, 4}, in.data()));
  std::vector<uint8_t> st(64, 0x5A);
  add_output(&make<QuantUint8Tensor>({1, 4, 4, 4}, st.data()));
  g->persistent_state_count = 1;
  // Above 4 GiB, so the address cannot be held in the 32 bits that addr() keeps.
  constexpr uint64_t kBase = 0x41'0000'0000ull;
  alignas(256) static uint8_t far_mem[512];
  for (unsigned i = 0; i < sizeof far_mem; ++i) far_mem[i] = static_cast<uint8_t>(i * 3);
  ASSERT_EQ(g->far_address_table.add_mapping(kBase), 17u);
  g->farvm_io_tensor_addrs = true;
  // The tensor's data word is not a pointer here: 17 is the index add_mapping returned and 0x100
  // the offset from the mapped base. The copy is expected to read far_mem + 0x100 plus the start
  // row.
  add_input(&make<QuantUint8Tensor>({1, 4, 4, 4}, word(0x100 | 17)));
  std::vector<uint8_t> dst(32);
  auto& out = make<QuantUint8Tensor_TCM>({1, 2, 4, 4}, dst.data());
  struct Case {
    const char* what;
    uint32_t kind, k;
    bool bypass;
    uint32_t flags;
    uint8_t const* from;
  } const cases[] = {
      {"graph input", 0, 0, false, 0, in.data() + 16},
      {"graph input, bypass", 0, 0, true, 0x20000000, in.data() + 16},
      {"persistent state, bypass", 1, 0, true, 0, st.data() + 16},
      {"far input", 0, 1, false, 0x30000000, far_mem + 0x100 + 16},
      {"far input, bypass", 0, 1, true, 0x30000000, far_mem + 0x100 + 16},
  };
  for (auto const& c : cases) {
    zp_test_dma_reset();
    ASSERT_EQ(dma_far_map(kBase, far_mem, sizeof far_mem), 0);
    // Set on every pass, since the option would otherwise carry over from the case before.
    g->io_dma_bypass[0] = c.bypass ? 1 : 0;
    auto& s = shape(0, 0, c.kind, c.k);
    ASSERT_EQ((io_ops::Input_ContiguousSlice_dma<QuantUint8Tensor_TCM, QuantUint8Tensor>(
                  out, shape(0, 0, 0, 0), shape(0, 1, 0, 0), shape(1, 1, 1, 1), s, shape(1, 1, 1, 1),
                  shape(1, 4, 4, 4), Zunt::gX(g.get()))),
              0)
        << c.what;
    wait_ring();
    auto d = started();
    ASSERT_EQ(d.size(), 1u) << c.what;
    EXPECT_EQ(d[0].flags(), c.flags) << c.what;
    EXPECT_EQ(d[0].mode(), c.k == 1 ? 10u : 9u) << c.what << ": far copies in far mode";
    EXPECT_EQ(std::memcmp(dst.data(), c.from, 32), 0) << c.what;
  }
}

// The wrapper library stand-in: the loader opens it beside the test program.
struct Surfaces : Slices {
  // The graph's surfaces go before the library does.
  ~Surfaces() override { g->komprad_manager()->clear(); }
  void set_stride(int64_t s) { lib.set_stride(s); }
  // Graph input 0 as an RGBA surface of `rows` rows of 200 bytes; the
  // surface's memory holds bytes 3i + 2.
  komprad::SurfaceRecord const& surface(Tensor* input) {
    // The calls run in a fixed order: set up the surface, set up the hardware, count the graph as
    // active, register the frame, and only then read the record. They are checked with EXPECT
    // because ASSERT needs a function that returns void.
    komprad::KompraDManager& m = *g->komprad_manager();
    EXPECT_EQ(m.setup_surface(true, 0, input, 1), 0);
    EXPECT_EQ(m.setup_hardware(true), 0);
    m.add_active_graph();
    EXPECT_EQ(m.register_frame(true, 0, input, nullptr, 1, false), 0);
    komprad::SurfaceRecord const& r = m.surfaces(true)[0];
    // The surface memory gets a different pattern from the tensor's own bytes, so the output shows
    // which of the two the copy read.
    auto* mem = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(r.desc.aperture.base));
    for (uint32_t i = 0; i < r.desc.aperture.size; ++i) mem[i] = static_cast<uint8_t>(i * 3 + 2);
    return r;
  }
  io_test::KompraDStandIn lib;
};

// Rows in the surface are farther apart than in the tensor, so three contiguous rows of the tensor
// become a two-dimensional copy: 200 bytes wide, 3 rows, reading every 256 bytes and writing every
// 200 so that the output is packed.
TEST_F(Surfaces, ASliceOfACompressedInputReadsTheSurfaceAtItsPitch) {
  set_stride(128);
  auto& in = source(8 * 200);
  auto& t = make<QuantUint8Tensor>({1, 8, 200, 1}, in.data());
  add_input(&t);
  komprad::SurfaceRecord const& s = surface(&t);
  // With the option off, the 0x20000000 expected below can only come from the surface.
  g->io_dma_bypass[0] = 0;
  std::vector<uint8_t> dst(3 * 200 + 8, 0xEE);
  auto& out = make<QuantUint8Tensor_TCM>({1, 3, 200, 1}, dst.data());
  ASSERT_EQ((slice4<QuantUint8Tensor_TCM, QuantUint8Tensor>(*this, out, {0, 0, 0, 0}, {0, 2, 0, 0}, {1, 8, 200, 1})),
            0);
  wait_ring();
  auto d = started();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d[0].two_d());
  // Row 2 is therefore at byte 512. The fill pattern repeats every 256 bytes, so at this pitch all
  // rows hold the same bytes and it is this address that tells them apart.
  EXPECT_EQ(d[0].src(), s.desc.aperture.base + 256 * 2) << "pitch 256: 200 rounded up to the stride 128";
  EXPECT_EQ(d[0].width(), 200u);
  EXPECT_EQ(d[0].rows(), 3u);
  EXPECT_EQ(d[0].src_stride(), 256u);
  EXPECT_EQ(d[0].dst_stride(), 200u);
  EXPECT_EQ(d[0].flags(), 0x20000000u);
  auto const* mem = reinterpret_cast<uint8_t const*>(static_cast<uintptr_t>(s.desc.aperture.base));
  for (int r = 0; r < 3; ++r) EXPECT_EQ(std::memcmp(dst.data() + r * 200, mem + (2 + r) * 256, 200), 0) << r;
  EXPECT_EQ(dst[600], 0xEE);

  // A persistent state tensor over the same bytes is never looked up.
  add_output(&make<QuantUint8Tensor>({1, 8, 200, 1}, in.data()));
  g->persistent_state_count = 1;
  zp_test_dma_reset();
  ASSERT_EQ((slice4<QuantUint8Tensor_TCM, QuantUint8Tensor>(*this, out, {0, 0, 0, 0}, {0, 2, 0, 0}, {1, 8, 200, 1},
                                                           1)),
            0);
  wait_ring();
  // Byte 400 is row 2 at the tensor's own 200 bytes per row, and the flags are 0: the surface
  // plays no part although the data pointer is the same.
  EXPECT_EQ(started()[0].src(), addr(in.data() + 400));
  EXPECT_EQ(started()[0].flags(), 0u);

  // A surface of row stride 0 is refused.
  set_stride(0);
  // The frame is registered again so that the surface record takes up the new stride.
  ASSERT_EQ(g->komprad_manager()->register_frame(true, 0, &t, nullptr, 1, false), 0);
  zp_test::LogCapture cap(0);
  // The earlier copies have written to dst, so it is filled again before the check that a refusal
  // leaves it alone.
  std::fill(dst.begin(), dst.end(), 0xEE);
  EXPECT_EQ((slice4<QuantUint8Tensor_TCM, QuantUint8Tensor>(*this, out, {0, 0, 0, 0}, {0, 2, 0, 0}, {1, 8, 200, 1})),
            255);
  EXPECT_TRUE(cap.contains(":2915::ERROR:InputSlice compressed surface has row stride 0"));
  EXPECT_EQ(dst[0], 0xEE);
}

// ---- "q::*InputSlicePad" ----

// The scalar reference: block k from outer index q(k), positions outside the
// input take the pad element's bytes.
template <class TCM>
std::vector<uint8_t> pad_reference(std::vector<uint8_t> const& in, int64_t Hin, int64_t Win, int64_t Din, int64_t B,
                                   int64_t H, int64_t W, std::function<int64_t(int64_t)> q_of, int64_t ph, int64_t pw_,
                                   int64_t sh, int64_t sw, uint64_t pad_bytes) {
  // The input is addressed as [outer, height, width, depth] with the outer dimensions already
  // flattened by q_of. Neither q_of's result nor the depth is checked against the input, so
  // callers keep both in range.
  constexpr uint32_t es = TCM::element_size;
  std::vector<uint8_t> r(static_cast<size_t>(B * H * W * Din * es));
  for (int64_t k = 0; k < B; ++k) {
    for (int64_t h = 0; h < H; ++h) {
      for (int64_t w = 0; w < W; ++w) {
        // Output row h takes input row sh - ph + h, and columns work the same way. With start 1
        // and pad 3, rows 0 and 1 map to -2 and -1 and are padded, and row 2 takes input row 0.
        const int64_t ih = sh - ph + h, iw = sw - pw_ + w;
        const bool inside = ih >= 0 && ih < Hin && iw >= 0 && iw < Win;
        for (int64_t d = 0; d < Din; ++d) {
          uint8_t* o = r.data() + (((k * H + h) * W + w) * Din + d) * es;
          if (inside) {
            std::memcpy(o, in.data() + (((q_of(k) * Hin + ih) * Win + iw) * Din + d) * es, es);
          } else {
            // Copies the first es bytes of the 64-bit word, which on a little-endian host are its
            // low bytes. One word thus serves every element size.
            std::memcpy(o, &pad_bytes, es);
          }
        }
      }
    }
  }
  return r;
}

// A window over the 5 by 6 input of pad44_cases: pads, starts, then the output height and width.
// Pad on the far side is not given but follows from the output size. "past the end" covers rows 4
// to 7 and columns 5 to 8, of which only row 4, column 5 exists; "missing the input" starts at row
// 9 and is still accepted.
struct PadCase {
  const char* what;
  int32_t ph, pw, sh, sw;
  int32_t H, W;
};

PadCase const kPadCases[] = {
    {"inside", 0, 0, 1, 2, 3, 4},
    {"pad above and left", 2, 1, 0, 0, 5, 5},
    {"past the end", 0, 0, 4, 5, 4, 4},
    {"all around", 1, 2, 0, 0, 8, 9},
    {"pad larger than start", 3, 3, 1, 1, 4, 4},
    {"missing the input: all pad", 0, 0, 9, 0, 2, 2},
};

// Runs each window with one and two blocks, starting at outer index 1, so two blocks read images 1
// and 2 of the three.
template <class TCM, class T>
void pad44_cases(Slices& t) {
  constexpr uint32_t es = TCM::element_size;
  constexpr int32_t N0 = 3, Hin = 5, Win = 6, Din = 3;
  auto& in = t.source(N0 * Hin * Win * Din * es);
  t.g->inputs.clear();
  t.add_input(&t.template make<T>({N0, Hin, Win, Din}, in.data()));
  std::vector<uint8_t> pad_data(4);
  const float pad_value = -7.0f;
  std::memcpy(pad_data.data(), &pad_value, 4);
  auto& pad = t.template make<PlainFloatTensor>({1, 1, 1, 1}, pad_data.data());
  // The integer outputs take -7 sign-extended to 64 bits, of which the element size picks the low
  // bytes: F9 for one byte, FFF9 for two, all eight for Int64. Float outputs take the bits of
  // -7.0f, C0E00000, instead.
  const uint64_t pw = static_cast<uint64_t>(int64_t{-7});
  uint64_t pad_bytes = pw;
  if constexpr (std::is_same_v<typename TCM::element_type, float>) {
    uint32_t b;
    std::memcpy(&b, &pad_value, 4);
    pad_bytes = b;
  }
  for (auto const& c : kPadCases) {
    for (int32_t b0 : {1, 2}) {
      const int64_t n = int64_t{b0} * c.H * c.W * Din * es;
      std::vector<uint8_t> dst(static_cast<size_t>(n) + 64, 0xEE);
      // The output sits in the middle of the buffer with 32 guard bytes on each side, so a write
      // before its start is noticed as well as one after its end.
      auto& out = t.template make<TCM>({uint32_t(b0), uint32_t(c.H), uint32_t(c.W), Din}, dst.data() + 32);
      zp_test_dma_reset();
      const int r = io_ops::Input_SlicePad_impl<TCM, T, Tensor>(
          out, t.shape4({0, c.ph, c.pw, 0}), t.shape4({1, c.sh, c.sw, 0}), t.shape4({1, 1, 1, 1}), pad, t.sel(0, 0),
          t.shape4({1, 1, 1, 1}), t.shape4({N0, Hin, Win, Din}), Zunt::gX(t.g.get()));
      ASSERT_EQ(r, 0) << c.what << " es=" << es;
      const auto want = pad_reference<TCM>(in, Hin, Win, Din, b0, c.H, c.W, [](int64_t k) { return 1 + k; }, c.ph,
                                           c.pw, c.sh, c.sw, pad_bytes);
      EXPECT_EQ(std::vector<uint8_t>(dst.begin() + 32, dst.begin() + 32 + n), want) << c.what << " es=" << es;
      EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + 32), std::vector<uint8_t>(32, 0xEE)) << c.what;
      EXPECT_EQ(std::vector<uint8_t>(dst.begin() + 32 + n, dst.end()), std::vector<uint8_t>(32, 0xEE)) << c.what;
    }
  }
}

TEST_F(Slices, SlicePadFourDimensionalAgainstTheReferenceForEveryElementSize) {
  pad44_cases<QuantUint8Tensor_TCM, QuantUint8Tensor>(*this);
  pad44_cases<QuantUint16Tensor_TCM, QuantUint16Tensor>(*this);
  pad44_cases<PlainFloatTensor_TCM, PlainFloatTensor>(*this);
  pad44_cases<Int32Tensor_TCM, Int32Tensor>(*this);
  pad44_cases<Int64Tensor_TCM, Int64Tensor>(*this);
}

// Odd iterations use a rank 5 output and even ones a rank 4 output, both from the same rank 5
// input. Starts may lie beyond the input, as with sh up to 5 for height 4, so some windows are pad
// alone. The seed is fixed.
TEST_F(Slices, SlicePadRandomWindowsInAllThreeForms) {
  std::mt19937 rng(1234);
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  constexpr int32_t N0 = 2, N1 = 3, Hin = 4, Win = 5, Din = 2;
  auto& in = source(N0 * N1 * Hin * Win * Din);
  add_input(&make<QuantUint8Tensor_5D>({N0, N1, Hin, Win, Din}, in.data()));
  std::vector<uint8_t> pad_data(4);
  const float pv = 200.0f;
  std::memcpy(pad_data.data(), &pv, 4);
  auto& pad = make<PlainFloatTensor>({1, 1, 1, 1}, pad_data.data());
  for (int iter = 0; iter < 60; ++iter) {
    const int ph = rnd(0, 3), pw = rnd(0, 3), sh = rnd(0, 5), sw = rnd(0, 6), H = rnd(1, 7), W = rnd(1, 7);
    const bool five_out = iter % 2 == 1;
    const int s0 = rnd(0, 1), s1 = five_out ? rnd(0, 1) : rnd(0, 2);
    const int B0 = five_out ? rnd(1, N0 - s0) : rnd(1, 2), B1 = five_out ? rnd(1, N1 - s1) : 1;
    // For a rank 4 output the blocks are consecutive outer indices and may run from one leading
    // index into the next: s0 = 0, s1 = 2 with two blocks reads 2 and 3.
    std::function<int64_t(int64_t)> q_of = [&](int64_t k) { return int64_t{s0} * N1 + s1 + k; };
    // For a rank 5 output each leading index restarts at s1, so the sequence can have gaps. With
    // s0 = 0, s1 = 1 and B1 = 2, blocks 0 to 3 read outer indices 1, 2, 4 and 5.
    if (five_out) q_of = [&](int64_t k) { return (s0 + k / B1) * int64_t{N1} + s1 + k % B1; };
    const int64_t B = int64_t{B0} * B1;
    // Starting at s0 = 1, s1 = 2 with two blocks would ask for outer index 6 of 6. Such draws are
    // left out, as this test is about accepted windows and the reference does no bounds check.
    if (!five_out && q_of(B - 1) >= N0 * N1) continue;
    std::vector<uint8_t> dst(static_cast<size_t>(B * H * W * Din) + 64, 0xEE);
    int r;
    zp_test_dma_reset();
    if (five_out) {
      auto& out = make<QuantUint8Tensor_5D_TCM>({uint32_t(B0), uint32_t(B1), uint32_t(H), uint32_t(W), Din},
                                                dst.data() + 32);
      r = io_ops::Input_SlicePad_impl<QuantUint8Tensor_5D_TCM, QuantUint8Tensor_5D, Tensor>(
          out, shape5({0, 0, ph, pw, 0}), shape5({s0, s1, sh, sw, 0}), shape5({1, 1, 1, 1, 1}), pad, sel(0, 0),
          shape5({1, 1, 1, 1, 1}), shape5({N0, N1, Hin, Win, Din}), Zunt::gX(g.get()));
    } else {
      auto& out = make<QuantUint8Tensor_TCM>({uint32_t(B0), uint32_t(H), uint32_t(W), Din}, dst.data() + 32);
      r = io_ops::Input_SlicePad_impl<QuantUint8Tensor_TCM, QuantUint8Tensor_5D, Tensor>(
          out, shape4({0, ph, 0, pw}), shape5({s0, s1, sh, sw, 0}), shape4({1, 1, 1, 1}), pad, sel(0, 0),
          shape5({1, 1, 1, 1, 1}), shape5({N0, N1, Hin, Win, Din}), Zunt::gX(g.get()));
    }
    ASSERT_EQ(r, 0) << iter;
    const auto want = pad_reference<QuantUint8Tensor_TCM>(in, Hin, Win, Din, B, H, W, q_of, ph, pw, sh, sw, 200);
    const int64_t n = B * H * W * Din;
    ASSERT_EQ(std::vector<uint8_t>(dst.begin() + 32, dst.begin() + 32 + n), want) << iter;
    ASSERT_EQ(dst[31], 0xEE);
    ASSERT_EQ(dst[32 + n], 0xEE);
  }
}

// Pad has four elements here while start has five, so the two do not line up by position: the
// height pad is element 1 and the width pad element 3.
TEST_F(Slices, TheFiveToFourFormTakesItsWidthPadFromElementThree) {
  constexpr int32_t N1 = 4;
  auto& in = source(2 * N1 * 3 * 3 * 1);
  add_input(&make<QuantUint8Tensor_5D>({2, N1, 3, 3, 1}, in.data()));
  std::vector<uint8_t> pad_data(4, 0);
  auto& pad = make<Int32Tensor>({1, 1, 1, 1}, pad_data.data());
  std::vector<uint8_t> dst(2 * 4 * 5, 0xEE);
  auto& out = make<QuantUint8Tensor_TCM>({2, 4, 5, 1}, dst.data());
  // Input blocks are 3 * 3 = 9 bytes and output blocks 4 * 5 = 20, which is where the factors 9, 5
  // and 20 in the checks come from. Start (1, 2) gives 1 * 4 + 2 = 6.
  auto run = [&](std::vector<int32_t> p, std::vector<int32_t> s) {
    return io_ops::Input_SlicePad_impl<QuantUint8Tensor_TCM, QuantUint8Tensor_5D, Tensor>(
        out, shape4(p), shape5(s), shape4({1, 1, 1, 1}), pad, sel(0, 0), shape5({1, 1, 1, 1, 1}),
        shape5({2, N1, 3, 3, 1}), Zunt::gX(g.get()));
  };
  ASSERT_EQ(run({0, 1, 0, 2}, {0, 0, 0, 0, 0}), 0);
  // Block 0: one pad row, then rows of two pad columns and three input bytes.
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(dst[5 + 0], 0);
  EXPECT_EQ(dst[5 + 1], 0);
  EXPECT_EQ(dst[5 + 2], in[0]);
  EXPECT_EQ(dst[5 + 4], in[2]);
  ASSERT_EQ(run({0, 1, 2, 0}, {0, 0, 0, 0, 0}), 0);
  EXPECT_EQ(dst[5], in[0]) << "element 2 is no width pad in this form";
  // start (1, 2): block i reads outer index 6 + i.
  ASSERT_EQ(run({0, 0, 0, 0}, {1, 2, 0, 0, 0}), 0);
  EXPECT_EQ(dst[0], in[6 * 9]);
  EXPECT_EQ(dst[20], in[7 * 9]);
}

// The pad word depends on both the output type and the static type of the pad operand. The same
// float 1.0 gives a half output 0x3C00 through a float operand type, but the integer 1 through the
// generic Tensor type.
TEST_F(Slices, PadWords) {
  std::vector<uint8_t> pad_bytes(16);
  // Each value gets its own list element, so tensors made earlier keep their bytes while more are
  // added.
  auto as_float = [&](float f) -> PlainFloatTensor& {
    auto& p = owned_bytes.emplace_back(4);
    std::memcpy(p.data(), &f, 4);
    return make<PlainFloatTensor>({1, 1, 1, 1}, p.data());
  };
  auto bits_float = [](uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  };
  using Scalar = TensorSclrDT<DType::Float32>;
  // -1.5 truncates toward zero to -1, whose low byte is FF. A float output gets the bit pattern of
  // -1.5 instead.
  EXPECT_EQ((io_ops::pad_word<QuantUint8Tensor_TCM, Tensor>(as_float(-1.5f)) & 0xFF), 0xFFu);
  EXPECT_EQ((io_ops::pad_word<PlainFloatTensor_TCM, Tensor>(as_float(-1.5f))), 0xBFC00000u);
  // 65520 lies halfway between 65504, the largest finite half value, and 65536, so it rounds to
  // infinity, 0x7C00. The NaN 0x7F800001 has its only payload bit in the low half; cutting off its
  // top 16 bits would leave 0x7F80, which is infinity, so the bfloat16 case checks that a NaN
  // comes out.
  const Scalar one(nullptr, 1.0f), snan(nullptr, bits_float(0x7F800001)), big(nullptr, 65520.0f);
  EXPECT_EQ((io_ops::pad_word<PlainFloat16Tensor_TCM, Scalar>(one)), 0x3C00u);
  EXPECT_EQ((io_ops::pad_word<PlainBFloat16Tensor_TCM, Scalar>(one)), 0x3F80u);
  EXPECT_EQ((io_ops::pad_word<PlainFloat16Tensor_TCM, Scalar>(snan)), 0x7E00u);
  EXPECT_EQ((io_ops::pad_word<PlainBFloat16Tensor_TCM, Scalar>(snan)), 0x7FA0u);
  EXPECT_EQ((io_ops::pad_word<PlainFloat16Tensor_TCM, Scalar>(big)), 0x7C00u);
  EXPECT_EQ((io_ops::pad_word<PlainFloat16Tensor_TCM, PlainFloatTensor>(as_float(1.0f))), 0x3C00u);
  EXPECT_EQ((io_ops::pad_word<PlainBFloat16Tensor_TCM, PlainFloatTensor>(as_float(1.0f))), 0x3F80u);
  // A generic pad operand gives a half output the truncated integer, whose low
  // 16 bits the fills write: no conversion to a half value.
  const struct {
    float value;
    uint32_t word;  // trunc(value) as a two's-complement 32-bit word
  } generic[] = {
      {1.0f, 0x00000001},
      {2.9f, 0x00000002},
      {-1.5f, 0xFFFFFFFF},
      {1.0f + 0x1p-11f, 0x00000001},
      {-0.75f, 0x00000000},
      {65520.0f, 0x0000FFF0},
  };
  for (auto const& c : generic) {
    EXPECT_EQ((io_ops::pad_word<PlainFloat16Tensor_TCM, Tensor>(as_float(c.value))), c.word) << c.value;
    EXPECT_EQ((io_ops::pad_word<PlainBFloat16Tensor_TCM, Tensor>(as_float(c.value))), c.word) << c.value;
  }
  // An Int32 pad operand into a float output: its bits unchanged.
  auto& p = owned_bytes.emplace_back(4);
  // A NaN pattern, which would not survive a conversion from integer to float.
  const uint32_t bits = 0x7FC00001;
  std::memcpy(p.data(), &bits, 4);
  EXPECT_EQ((io_ops::pad_word<PlainFloatTensor_TCM, Int32Tensor>(make<Int32Tensor>({1, 1, 1, 1}, p.data()))), bits);

  // Through the op: the fills of every output type.
  auto& in = source(2 * 2 * 2 * 8);
  add_input(&make<Int64Tensor>({1, 2, 2, 1}, in.data()));
  std::vector<uint8_t> dst(3 * 3 * 8, 0);
  auto& o64 = make<Int64Tensor_TCM>({1, 3, 3, 1}, dst.data());
  ASSERT_EQ((io_ops::Input_SlicePad_impl<Int64Tensor_TCM, Int64Tensor, Tensor>(
                o64, shape4({0, 1, 1, 0}), shape4({0, 0, 0, 0}), shape4({1, 1, 1, 1}), as_float(-3.0f), sel(0, 0),
                shape4({1, 1, 1, 1}), shape4({1, 2, 2, 1}), Zunt::gX(g.get()))),
            0);
  int64_t first;
  std::memcpy(&first, dst.data(), 8);
  EXPECT_EQ(first, -3) << "all eight bytes";
  // Element 4 is row 1, column 1 of the 3 by 3 output, the first position past the pad, so it has
  // to equal input element 0.
  std::memcpy(&first, dst.data() + 4 * 8, 8);
  int64_t want;
  std::memcpy(&want, in.data(), 8);
  EXPECT_EQ(first, want);
  (void)pad_bytes;
}

// Through the op: a float16 output padded from a generic pad tensor holding 1.0
// (the integer 1 in its 16 bits, 0x0001), and an
// outer index bounded by the input's storage, not by in_dims element 0.
TEST_F(Slices, SlicePadPadsHalfOutputsWithTheTruncatedIntegersLowBitsAndIgnoresInDimsZero) {
  auto& in = source(2 * 2 * 2 * 2 * 2);
  add_input(&make<PlainFloat16Tensor>({2, 2, 2, 2}, in.data()));
  auto& p = owned_bytes.emplace_back(4);
  const float one = 1.0f;
  std::memcpy(p.data(), &one, 4);
  Tensor& pad = make<PlainFloatTensor>({1, 1, 1, 1}, p.data());
  std::vector<uint8_t> dst(3 * 3 * 2 * 2, 0xEE);
  auto& out = make<PlainFloat16Tensor_TCM>({1, 3, 3, 2}, dst.data());
  // Image 1 of the two the input holds, while in_dims says one image.
  ASSERT_EQ((io_ops::Input_SlicePad_impl<PlainFloat16Tensor_TCM, PlainFloat16Tensor, Tensor>(
                out, shape4({0, 1, 1, 0}), shape4({1, 0, 0, 0}), shape4({1, 1, 1, 1}), pad, sel(0, 0),
                shape4({1, 1, 1, 1}), shape4({1, 2, 2, 2}), Zunt::gX(g.get()))),
            0);
  auto half = [&](uint32_t h, uint32_t w, uint32_t d) {
    uint16_t v;
    std::memcpy(&v, dst.data() + ((h * 3 + w) * 2 + d) * 2, 2);
    return v;
  };
  auto input = [&](uint32_t q, uint32_t h, uint32_t w, uint32_t d) {
    uint16_t v;
    std::memcpy(&v, in.data() + (((q * 2 + h) * 2 + w) * 2 + d) * 2, 2);
    return v;
  };
  for (uint32_t h = 0; h < 3; ++h)
    for (uint32_t w = 0; w < 3; ++w)
      for (uint32_t d = 0; d < 2; ++d) {
        // The pads of one row and one column shift the image by (1, 1); everything in row 0 or
        // column 0 is pad.
        const uint16_t want = h == 0 || w == 0 ? 0x0001 : input(1, h - 1, w - 1, d);
        EXPECT_EQ(half(h, w, d), want) << h << " " << w << " " << d;
      }
}

// The checks have to finish before any pad is written: each case in the table asks for pad rows
// and columns, yet the output must still be all 0xEE after the refusal.
TEST_F(Slices, SlicePadRefusalsLeaveTheOutputUntouched) {
  auto& in = source(2 * 4 * 4 * 2);
  add_input(&make<QuantUint8Tensor>({2, 4, 4, 2}, in.data()));
  std::vector<uint8_t> pd(4, 0);
  auto& pad = make<Int32Tensor>({1, 1, 1, 1}, pd.data());
  std::vector<uint8_t> dst(2 * 4 * 4 * 4, 0xEE);
  auto& out = make<QuantUint8Tensor_TCM>({1, 4, 4, 2}, dst.data());
  auto& deep = make<QuantUint8Tensor_TCM>({1, 4, 4, 4}, dst.data());
  auto& two = make<QuantUint8Tensor_TCM>({2, 4, 4, 2}, dst.data());
  auto& deeper = make<QuantUint8Tensor_TCM>({1, 4, 4, 8}, dst.data());
  // The storage is 64 bytes, 32 per image. Two blocks from start 1 would need image 2. A height of
  // 8 makes a block 64 bytes, so block 1 begins where the storage ends. Depth 8 in both output and
  // in_dims passes the depth comparison, but then a single block needs 128 bytes.
  struct Case {
    const char* what;
    QuantUint8Tensor_TCM* o;
    std::vector<int32_t> start, in_dims;
    const char* line;
  } const cases[] = {
      {"depth differs", &deep, {0, 0, 0, 0}, {2, 4, 4, 2}, "output depth differs from the input's"},
      // The outer extent is the storage's (in_dims element 0 is not read).
      {"outer index past the input", &two, {1, 0, 0, 0}, {2, 4, 4, 2}, "block outside the input's storage"},
      {"negative outer index", &out, {-1, 0, 0, 0}, {2, 4, 4, 2}, "outer index outside the input"},
      {"in_dims beyond the storage", &out, {1, 0, 0, 0}, {2, 8, 4, 2}, "block outside the input's storage"},
      {"depth beyond the storage", &deeper, {0, 0, 0, 0}, {2, 4, 4, 8}, "block outside the input's storage"},
  };
  for (auto const& c : cases) {
    zp_test::LogCapture cap(0);
    zp_test_dma_reset();
    EXPECT_EQ((io_ops::Input_SlicePad_impl<QuantUint8Tensor_TCM, QuantUint8Tensor, Tensor>(
                  *c.o, shape4({0, 1, 1, 0}), shape4(c.start), shape4({1, 1, 1, 1}), pad, sel(0, 0),
                  shape4({1, 1, 1, 1}), shape4(c.in_dims), Zunt::gX(g.get()))),
              255)
        << c.what;
    EXPECT_TRUE(cap.contains(c.line)) << c.what;
    EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0xEE)) << c.what;
    // The record is reset at the top of each pass, so zero refers to this case alone.
    EXPECT_EQ(started().size(), 0u) << c.what;
  }
  // No source: -1; an empty batch: 0 with nothing queued; an address of none: 255.
  EXPECT_EQ((io_ops::Input_SlicePad_impl<QuantUint8Tensor_TCM, QuantUint8Tensor, Tensor>(
                out, shape4({0, 0, 0, 0}), shape4({0, 0, 0, 0}), shape4({1, 1, 1, 1}), pad, sel(0, 4),
                shape4({1, 1, 1, 1}), shape4({2, 4, 4, 2}), Zunt::gX(g.get()))),
            -1);
  auto& none = make<QuantUint8Tensor_TCM>({0, 4, 4, 2}, dst.data());
  EXPECT_EQ((io_ops::Input_SlicePad_impl<QuantUint8Tensor_TCM, QuantUint8Tensor, Tensor>(
                none, shape4({0, 0, 0, 0}), shape4({0, 0, 0, 0}), shape4({1, 1, 1, 1}), pad, sel(0, 0),
                shape4({1, 1, 1, 1}), shape4({2, 4, 4, 2}), Zunt::gX(g.get()))),
            0);
  g->farvm_io_tensor_addrs = true;
  g->inputs.clear();
  // No mapping was added for this index, so the word resolves to no address and the call is
  // refused before any copy or fill.
  add_input(&make<QuantUint8Tensor>({2, 4, 4, 2}, word(0x100 | 145)));
  zp_test_dma_reset();
  EXPECT_EQ((io_ops::Input_SlicePad_impl<QuantUint8Tensor_TCM, QuantUint8Tensor, Tensor>(
                out, shape4({0, 0, 0, 0}), shape4({0, 0, 0, 0}), shape4({1, 1, 1, 1}), pad, sel(0, 0),
                shape4({1, 1, 1, 1}), shape4({2, 4, 4, 2}), Zunt::gX(g.get()))),
            255);
  EXPECT_EQ(started().size(), 0u);
  EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0xEE));
}

// A call has 16 descriptor slots, so block 17 has to wait until the first one is done. Pausing the
// engine makes that wait visible, and the op runs on its own thread because it cannot return until
// the engine resumes.
TEST_F(Slices, SeventeenBlocksReuseTheFirstDescriptorAndAnEngineErrorFailsTheCall) {
  constexpr uint32_t B = 17;
  auto& in = source(B * 2 * 4 * 1);
  add_input(&make<QuantUint8Tensor>({B, 2, 4, 1}, in.data()));
  std::vector<uint8_t> pd(4, 0);
  auto& pad = make<Int32Tensor>({1, 1, 1, 1}, pd.data());
  std::vector<uint8_t> dst(B * 3 * 4, 0xEE);
  auto& out = make<QuantUint8Tensor_TCM>({B, 3, 4, 1}, dst.data());
  auto run = [&] {
    return io_ops::Input_SlicePad_impl<QuantUint8Tensor_TCM, QuantUint8Tensor, Tensor>(
        out, shape4({0, 1, 0, 0}), shape4({0, 0, 0, 0}), shape4({1, 1, 1, 1}), pad, sel(0, 0), shape4({1, 1, 1, 1}),
        shape4({B, 2, 4, 1}), Zunt::gX(g.get()));
  };
  zp_test_dma_pause();
  std::atomic<bool> returned{false};
  // A plain int is enough: it is read only after join(), which orders the thread's write before
  // the read. The flag is atomic because it is read while the thread may still be running.
  int r = 1;
  std::thread op([&] {
    r = run();
    returned = true;
  });
  // These checks are EXPECT on purpose of order: a fatal return here would destroy a thread that
  // has not been joined, which ends the process, and would leave the engine paused.
  EXPECT_EQ(settled_dma_queue(), 16u) << "the 17th block waits for the slot of the 1st";
  EXPECT_FALSE(returned.load());
  zp_test_dma_resume();
  op.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(zp_test_dma_completed(), 17u);
  // An output block is 3 rows of 4 bytes, one pad row and then the 8 bytes of its input image.
  for (uint32_t k = 0; k < B; ++k) {
    EXPECT_EQ(dst[k * 12], 0) << "pad row of block " << k;
    EXPECT_EQ(std::memcmp(dst.data() + k * 12 + 4, in.data() + k * 8, 8), 0) << k;
  }

  zp_test_dma_reset();
  // The failure is injected part way through the 17 blocks, and the whole call then reports -1
  // with a log line.
  zp_test_dma_fail_after(3);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(run(), -1);
  EXPECT_TRUE(cap.contains("InputSlicePad transfer failed"));
  zp_test_dma_reset();
}

}  // namespace
}  // namespace input_slice_test

namespace input_slice_test {
namespace {

TEST_F(Slices, SlicePadFromAboveFourGigabytesUsesFarTwoDimensionalCopies) {
  constexpr uint64_t kBase = 0x41'0000'0000ull;
  alignas(256) static uint8_t far_mem[1024];
  for (unsigned i = 0; i < sizeof far_mem; ++i) far_mem[i] = static_cast<uint8_t>(i * 5 + 3);
  ASSERT_EQ(dma_far_map(kBase, far_mem, sizeof far_mem), 0);
  ASSERT_EQ(g->far_address_table.add_mapping(kBase), 17u);
  g->farvm_io_tensor_addrs = true;
  g->io_dma_bypass[0] = 1;
  add_input(&make<QuantUint8Tensor>({2, 4, 8, 2}, word(0x100 | 17)));
  std::vector<uint8_t> pd(4, 0);
  auto& pad = make<Int32Tensor>({1, 1, 1, 1}, pd.data());
  std::vector<uint8_t> dst(2 * 5 * 8 * 2, 0xEE);
  auto& out = make<QuantUint8Tensor_TCM>({2, 5, 8, 2}, dst.data());
  ASSERT_EQ((io_ops::Input_SlicePad_impl<QuantUint8Tensor_TCM, QuantUint8Tensor, Tensor>(
                out, shape4({0, 1, 2, 0}), shape4({0, 0, 0, 0}), shape4({1, 1, 1, 1}), pad, sel(0, 0),
                shape4({1, 1, 1, 1}), shape4({2, 4, 8, 2}), Zunt::gX(g.get()))),
            0);
  // The reference reads the same memory the mapping exposes: offset 0x100 and 2 * 4 * 8 * 2 = 128
  // bytes.
  const std::vector<uint8_t> source(far_mem + 0x100, far_mem + 0x100 + 128);
  const auto want = pad_reference<QuantUint8Tensor_TCM>(source, 4, 8, 2, 2, 5, 8, [](int64_t k) { return k; }, 1, 2,
                                                        0, 0, 0);
  EXPECT_EQ(dst, want);
  auto d = started();
  ASSERT_EQ(d.size(), 2u);
  // One copy per block. The pad of 2 columns leaves 6 of the 8 output columns, so a row is 12
  // bytes while both strides stay at 16. All 4 input rows fit under the single pad row.
  for (auto const& x : d) {
    EXPECT_EQ(x.mode(), 10u) << "far mode";
    EXPECT_EQ(x.flags(), 0x30000000u);
    EXPECT_EQ(x.width(), 6u * 2);
    EXPECT_EQ(x.rows(), 4u);
    EXPECT_EQ(x.src_stride(), 16u);
    EXPECT_EQ(x.dst_stride(), 16u);
  }
  // far_mem is static and outlives the test, so the mapping is taken down explicitly.
  EXPECT_EQ(dma_far_unmap(kBase), 0);
}

// Start 2 less pad 1 is row 1, so the window lies inside the input and no pad element is written.
// Rows are read at the surface pitch of 256 and packed to 200 bytes, which makes an output block
// 800 bytes.
TEST_F(Surfaces, SlicePadFromACompressedInputReadsTheSurfaceForEveryBlock) {
  set_stride(128);
  auto& in = source(2 * 8 * 200);
  auto& t = make<QuantUint8Tensor>({2, 8, 200, 1}, in.data());
  add_input(&t);
  komprad::SurfaceRecord const& s = surface(&t);
  g->io_dma_bypass[0] = 0;
  std::vector<uint8_t> pd(4, 0);
  auto& pad = make<Int32Tensor>({1, 1, 1, 1}, pd.data());
  std::vector<uint8_t> dst(2 * 4 * 200, 0xEE);
  auto& out = make<QuantUint8Tensor_TCM>({2, 4, 200, 1}, dst.data());
  ASSERT_EQ((io_ops::Input_SlicePad_impl<QuantUint8Tensor_TCM, QuantUint8Tensor, Tensor>(
                out, shape4({0, 1, 0, 0}), shape4({0, 2, 0, 0}), shape4({1, 1, 1, 1}), pad, sel(0, 0),
                shape4({1, 1, 1, 1}), shape4({2, 8, 200, 1}), Zunt::gX(g.get()))),
            0);
  auto d = started();
  ASSERT_EQ(d.size(), 2u);
  auto const* mem = reinterpret_cast<uint8_t const*>(static_cast<uintptr_t>(s.desc.aperture.base));
  for (unsigned k = 0; k < 2; ++k) {
    EXPECT_EQ(d[k].flags(), 0x20000000u) << k;
    // The expected source has no term in k: both blocks start at the same surface address and
    // differ only in where they are written.
    EXPECT_EQ(d[k].src(), s.desc.aperture.base + 1 * 256) << "first row 1 at pitch 256";
    EXPECT_EQ(d[k].src_stride(), 256u);
    EXPECT_EQ(d[k].rows(), 4u) << "start 2 less pad 1: input rows 1 to 4";
    for (unsigned r = 0; r < 4; ++r) EXPECT_EQ(std::memcmp(dst.data() + k * 800 + r * 200, mem + (1 + r) * 256, 200), 0);
  }
}

}  // namespace
}  // namespace input_slice_test
