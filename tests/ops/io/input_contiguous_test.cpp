// Contiguous input copies: the offset checks, the fixup, the flag table, the
// pieces on the op's own descriptor ring, and the rescale.
#include "ops/io/input_contiguous.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/dma.h"
#include "platform/test_dma.h"
#include "platform/test_mem.h"
#include "tests/ops/common/dma_settled.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/ops/common/shrunk_dims.h"
#include "tests/support/log_capture.h"

namespace input_contiguous_test {
namespace {

using io_test::IoTest;
using io_test::word;

// Fixture for the contiguous copy. Tensors made here point straight into the source and state
// vectors and hold no copy, so either vector may change size only when no tensor still in use
// refers to it. Selector (0, k) names graph input k and selector (1, k) persistent state k.
struct Contiguous : IoTest {
  // Graph input 0: S bytes 0, 1, 2, ...; persistent state 0: S bytes 0xEE.
  void build(uint32_t s) {
    // A second build may move or shrink this buffer, and add_input appends. A test that builds
    // twice therefore clears g->inputs and g->outputs in between, so that the new tensors land at
    // index 0 again.
    source.resize(s);
    for (uint32_t i = 0; i < s; ++i) source[i] = static_cast<uint8_t>(i);
    // 0xEE is 238 and the longest source built here has 100 bytes, so no source byte equals a
    // state byte. A copy taken from the wrong selector kind shows at once.
    state.assign(s, 0xEE);
    add_input(&make<QuantUint8Tensor>({1, 1, 1, s}, source.data()));
    add_output(&make<QuantUint8Tensor>({1, 1, 1, s}, state.data()));
    // The state tensor goes in through add_output. With a count of one, selector (1, 0) finds it
    // and (1, 1) is refused.
    g->persistent_state_count = 1;
  }
  Int32Tensor& ints(int32_t v) {
    // The value lives in its own heap cell because the tensor keeps its address: int_data may grow
    // and move the pointers, but the integers stay where they are.
    auto& p = int_data.emplace_back(std::make_unique<int32_t>(v));
    return make<Int32Tensor>({1, 1, 1, 1}, p.get());
  }
  template <class T>
  GraphStatus shape_op(T& out, uint32_t kind, uint32_t k, int32_t offset, int32_t fixup) {
    // The offset travels as the last dimension of a shape tensor, which is unsigned. A negative
    // offset such as -1 arrives as 0xFFFFFFFF, and the op has to read it back as signed to report
    // it as -1.
    return io_ops::Input_contiguous_shape<T>(out, sel(kind, k), shape(0, 0, 0, static_cast<uint32_t>(offset)),
                                             ints(fixup), Zunt::gX(g.get()));
  }
  std::vector<uint8_t> source, state;
  std::vector<std::unique_ptr<int32_t>> int_data;
};

TEST_F(Contiguous, OffsetsInsideTheSourceAreTakenOthersRefusedWithTheirLines) {
  // The last offset that fits is S - L = 76, which copies bytes 76 to 99. Offset 77 would need
  // byte 100 and is the first one refused.
  constexpr uint32_t S = 100, L = 24;
  build(S);
  std::vector<uint8_t> dst(L, 0x77);
  auto& out = make<QuantUint8Tensor>({1, 2, 3, 4}, dst.data());
  struct Case {
    int64_t offset;
    const char* line;  // null: accepted
  } cases[] = {
      {0, nullptr},
      {S - L, nullptr},
      {S - L + 1, "input_contiguous.cc:60::ERROR:*InputContiguous copy exceeds input: offset=77 copy=24 input=100\n"},
      {S + 1, "input_contiguous.cc:60::ERROR:*InputContiguous copy exceeds input: offset=101 copy=24 input=100\n"},
      {-1, "input_contiguous.cc:51::ERROR:*InputContiguous start offset is negative: -1\n"},
      {INT32_MIN, "input_contiguous.cc:51::ERROR:*InputContiguous start offset is negative: -2147483648\n"},
  };
  // Both forms run inside one capture, so the messages of the second follow those of the first.
  // That is why the exact text is compared with the last message and not with the whole capture.
  for (auto const& c : cases) {
    std::fill(dst.begin(), dst.end(), 0x77);
    zp_test::LogCapture cap(0);
    // The table holds 64-bit offsets, so unsigned expressions such as S - L and INT32_MIN can
    // share one column. The ops take 32 bits, and every value listed fits.
    const int32_t off = static_cast<int32_t>(c.offset);
    // Both forms share the checks.
    for (int form = 0; form < 2; ++form) {
      const GraphStatus r = form == 0 ? shape_op(out, 0, 0, off, 0)
                                      : io_ops::Input_contiguous_compat(out, sel(0, 0), ints(off), Zunt::gX(g.get()));
      if (c.line == nullptr) {
        EXPECT_EQ(r, 0u) << c.offset;
        for (uint32_t i = 0; i < L; ++i) ASSERT_EQ(dst[i], static_cast<uint8_t>(off + i)) << c.offset;
      } else {
        EXPECT_EQ(r, 255u) << c.offset;
        // The fill must survive in full: the offset is checked before any byte moves, so a refused
        // call leaves no partial copy.
        EXPECT_EQ(dst, std::vector<uint8_t>(L, 0x77)) << c.offset;
        auto m = cap.messages();
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.back().text, c.line);
      }
    }
  }
}

TEST_F(Contiguous, AFailedSelectionOrAnAddressOfNoneIsRefused) {
  build(64);
  std::vector<uint8_t> dst(8, 0x77);
  auto& out = make<QuantUint8Tensor>({1, 1, 1, 8}, dst.data());
  zp_test::LogCapture cap(0);
  // The graph has one input. Asking for index 1 reports the number of inputs that would be needed,
  // index + 1 = 2.
  EXPECT_EQ(shape_op(out, 0, 1, 0, 0), 255u);
  EXPECT_TRUE(cap.contains("graph.h:1461::ERROR:Graph does not have 2 inputs\n"));
  EXPECT_EQ(shape_op(out, 1, 1, 0, 0), 255u);
  EXPECT_TRUE(cap.contains("graph.cc:2796::ERROR:Bad index 1 for graph persistent state tensor\n"));
  // A bad source with a negative offset: both lines.
  cap.clear();
  // A failed selection does not end the checks: the offset is still examined, so one call logs
  // twice. The capture is cleared just before, which makes the exact count of two meaningful.
  EXPECT_EQ(shape_op(out, 0, 5, -3, 0), 255u);
  EXPECT_EQ(cap.messages().size(), 2u);
  // Coded source words that name nothing.
  g->farvm_io_tensor_addrs = true;
  std::vector<uint8_t> dummy(64);
  // With coded addresses on, the low bits of a word name a far mapping and 0x100 is a byte offset
  // into it. No mapping has been added in this test, so none of the three words resolves.
  for (uint32_t w : {0x100u | 145, 0x100u | 40, 0x005u}) {
    g->inputs.clear();
    add_input(&make<QuantUint8Tensor>({1, 1, 1, 64}, word(w)));
    const uint32_t completed = static_cast<uint32_t>(zp_test_dma_completed());
    EXPECT_EQ(shape_op(out, 0, 0, 0, 0), 255u) << w;
    EXPECT_EQ(static_cast<uint32_t>(zp_test_dma_completed()), completed) << "nothing queued";
  }
  EXPECT_EQ(dst, std::vector<uint8_t>(8, 0x77));
}

TEST_F(Contiguous, TheFixupFlipsTheTopBitOfQuantizedElements) {
  // Eight bytes fill exactly the outputs used below: eight 8-bit, four 16-bit or two 32-bit
  // elements. One source thus serves every type, and it holds both ends of the signed and the
  // unsigned byte range.
  source = {0x00, 0x7F, 0x80, 0xFF, 0x00, 0x00, 0x00, 0x80};
  add_input(&make<QuantUint8Tensor>({1, 1, 1, 8}, source.data()));
  std::vector<uint8_t> b8(8);
  auto& o8 = make<QuantUint8Tensor>({1, 1, 1, 8}, b8.data());
  EXPECT_EQ(shape_op(o8, 0, 0, 0, 1), 0u);
  EXPECT_EQ(b8, (std::vector<uint8_t>{0x80, 0xFF, 0x00, 0x7F, 0x80, 0x80, 0x80, 0x00}));
  // Of the values tried, 1 alone turns the fixup on. A flag of 2 counts as off, so the op must not
  // treat every nonzero value as true.
  for (int32_t flag : {0, 2}) {
    EXPECT_EQ(shape_op(o8, 0, 0, 0, flag), 0u);
    EXPECT_EQ(b8, source) << "flag " << flag;
  }
  EXPECT_EQ(io_ops::Input_contiguous_compat(o8, sel(0, 0), ints(0), Zunt::gX(g.get())), 0u);
  EXPECT_EQ(b8, source) << "the compatible form never fixes up";

  std::vector<uint16_t> b16(4);
  auto& o16 = make<QuantUint16Tensor>({1, 1, 1, 4}, b16.data());
  EXPECT_EQ(shape_op(o16, 0, 0, 0, 1), 0u);
  // The flip works on whole elements. Bytes 0x00, 0x7F form 0x7F00 in little-endian order and
  // become 0xFF00: the high byte changes and the low byte stays, unlike the 8-bit case, where both
  // bytes change.
  EXPECT_EQ(b16, (std::vector<uint16_t>{0xFF00, 0x7F80, 0x8000, 0x0000}));  // 0x7F00, 0xFF80, 0x0000, 0x8000 flipped

  // Refused after the copy for the types without one.
  struct Case {
    // The three outputs have different tensor types and shape_op is a template, so each case wraps
    // its own call in a function object to fit one array.
    std::function<GraphStatus()> run;
    const char* line;
    std::function<bool()> copied;
  };
  // The buffers start as zeros, so finding the source bytes in them afterwards proves that the
  // copy ran before the fixup was refused.
  std::vector<uint16_t> h(4);
  auto& f16 = make<PlainFloat16Tensor>({1, 1, 1, 4}, h.data());
  std::vector<float> f(2);
  auto& f32 = make<PlainFloatTensor>({1, 1, 1, 2}, f.data());
  std::vector<int32_t> q(2);
  // Being quantized is not enough for the fixup: the 32-bit quantized type is refused just as the
  // float types are.
  auto& q32 = make<QuantInt32Tensor>({1, 1, 1, 2}, q.data());
  Case cases[] = {
      {[&] { return shape_op(f16, 0, 0, 0, 1); },
       "input_contiguous.cc:81::ERROR:*InputContiguous fixup not supported with output tensor element size 2\n",
       [&] { return std::memcmp(h.data(), source.data(), 8) == 0; }},
      {[&] { return shape_op(f32, 0, 0, 0, 1); },
       "input_contiguous.cc:81::ERROR:*InputContiguous fixup not supported with output tensor element size 4\n",
       [&] { return std::memcmp(f.data(), source.data(), 8) == 0; }},
      {[&] { return shape_op(q32, 0, 0, 0, 1); },
       "input_contiguous.cc:81::ERROR:*InputContiguous fixup not supported with output tensor element size 4\n",
       [&] { return std::memcmp(q.data(), source.data(), 8) == 0; }},
  };
  for (auto const& c : cases) {
    zp_test::LogCapture cap(0);
    EXPECT_EQ(c.run(), 255u);
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
    EXPECT_TRUE(c.copied()) << "the copy stands";
  }
}

// The flag table, then the data each kind of source delivers.
TEST_F(Contiguous, FlagsFollowTheSourceAndTheDestinationsMemory) {
  struct Flags {
    const char* what;
    bool tcm;
    // The full source address, near or far. What matters is whether it lies at or above 4 GiB
    // (0x1'0000'0000): 0x41'0000'0000 does, 0x1000 does not.
    uint64_t far;
    bool bypass;
    uint32_t flags;
  } table[] = {
      {"near to DDR", false, 0x1000, false, 0},
      {"near to DDR with bypass", false, 0x1000, true, 0x20000000},
      {"far to DDR", false, 0x41'0000'0000ull, false, 0x30000000},
      {"far to DDR with bypass", false, 0x41'0000'0000ull, true, 0x30000000},
      {"near to VTCM", true, 0x1000, false, 0},
      {"near to VTCM with bypass", true, 0x1000, true, 0x20000000},
      {"far to VTCM", true, 0x41'0000'0000ull, false, 0x30000000},
      {"far to VTCM with bypass", true, 0x41'0000'0000ull, true, 0x30000000},
  };
  // A near source gets 0x20000000 when bypass is asked for and 0 otherwise. A far source gets
  // 0x30000000 whatever the bypass setting. The destination's memory class is a template argument
  // and does not change the result in any row.
  for (auto const& c : table) {
    const uint32_t f = c.tcm ? io_ops::contiguous_dma_flags<QuantUint8Tensor_TCM>(c.far, c.bypass)
                             : io_ops::contiguous_dma_flags<QuantUint8Tensor>(c.far, c.bypass);
    EXPECT_EQ(f, c.flags) << c.what;
  }

  constexpr uint64_t kBase = 0x41'0000'0000ull;
  alignas(256) static uint8_t far_mem[1024];
  for (unsigned i = 0; i < sizeof far_mem; ++i) far_mem[i] = static_cast<uint8_t>(i * 7);
  // The returned number is what a coded word must carry to name this mapping, hence the 17 in the
  // word below. The 0x100 beside it makes the tensor start at kBase + 0x100.
  ASSERT_EQ(g->far_address_table.add_mapping(kBase), 17u);
  g->farvm_io_tensor_addrs = true;
  // Order matters: build puts the near source at input 0, so the far tensor added next becomes
  // input 1. The cases below select them by these numbers.
  build(64);
  add_input(&make<QuantUint8Tensor>({1, 1, 1, 512}, word(0x100 | 17)));
  struct Case {
    const char* what;
    bool bypass, tcm;
    uint32_t kind, k;
  } cases[] = {
      {"near", false, false, 0, 0},      {"near with bypass", true, false, 0, 0},
      {"persistent", true, false, 1, 0}, {"far to DDR", true, false, 0, 1},
      {"near to VTCM", true, true, 0, 0}, {"far to VTCM", false, true, 0, 1},
  };
  std::vector<uint8_t> dst(16);
  auto& ddr = make<QuantUint8Tensor>({1, 1, 1, 16}, dst.data());
  // Both tensors cover the same bytes and differ in type alone, so the cache behaviour seen below
  // follows from the tensor type and not from the address.
  auto& tcm = make<QuantUint8Tensor_TCM>({1, 1, 1, 16}, dst.data());
  for (auto const& c : cases) {
    g->io_dma_bypass[0] = c.bypass ? 1 : 0;
    zp_test_dma_reset();
    // The far address needs two registrations: the graph's table turns the coded word into an
    // address, and this call gives the test engine the memory behind it. It is repeated after the
    // reset in every round.
    ASSERT_EQ(dma_far_map(kBase, far_mem, sizeof far_mem), 0);
    std::fill(dst.begin(), dst.end(), 0);
    // Cleared right before the call, so the count below covers the op's own cache maintenance and
    // nothing from the setup.
    zp_platform::cache_stats_reset();
    EXPECT_EQ(c.tcm ? shape_op(tcm, c.kind, c.k, 8, 0) : shape_op(ddr, c.kind, c.k, 8, 0), 0u) << c.what;
    // Only a DDR destination filled from above 4 GiB is invalidated first.
    const bool inv = !c.tcm && c.k == 1;
    EXPECT_EQ(zp_platform::cache_stats().calls, inv ? 1u : 0u) << c.what;
    if (inv) {
      EXPECT_EQ(zp_platform::cache_stats().last.addr, reinterpret_cast<uintptr_t>(dst.data()));
      EXPECT_EQ(zp_platform::cache_stats().last.size, 16u);
    }
    EXPECT_EQ(zp_test_dma_completed(), 1u) << c.what;
    // For the far case the two offsets add up: 0x100 from the coded word and 8 from the op's start
    // offset give byte 0x108 of the region.
    uint8_t const* want = c.k == 1 ? far_mem + 0x108 : c.kind == 1 ? state.data() + 8 : source.data() + 8;
    EXPECT_EQ(std::memcmp(dst.data(), want, 16), 0) << c.what;
  }
}

TEST_F(Contiguous, TheTraceLineIsWrittenAboveLevelTenOnly) {
  build(16);
  std::vector<uint8_t> dst(8);
  auto& out = make<QuantUint8Tensor>({1, 1, 1, 8}, dst.data());
  // Level 10 is still silent and 11 is the first to print, so the threshold is strictly above ten.
  // The line goes to standard output and not to the log, which is why stdout is captured
  // separately.
  for (int level : {0, 10, 11}) {
    zp_test::LogCapture cap(level);
    testing::internal::CaptureStdout();
    EXPECT_EQ(shape_op(out, 0, 0, 0, 0), 0u);
    const std::string text = testing::internal::GetCapturedStdout();
    if (level > 10) {
      EXPECT_EQ(text.rfind("input_contiguous_core: in.raw_data_const()=", 0), 0u) << text;
      EXPECT_NE(text.find("out.data_ptr()="), std::string::npos);
    } else {
      EXPECT_EQ(text, "") << "level " << level;
    }
  }
}

TEST_F(Contiguous, AnEmptyDestinationQueuesNothing) {
  build(64);
  // A zero among the dimensions makes the storage zero bytes long, so the null data pointer is
  // never used as a copy target.
  auto& out = make<QuantUint8Tensor>({1, 0, 3, 4}, nullptr);
  const uint64_t done = zp_test_dma_completed();
  EXPECT_EQ(shape_op(out, 0, 0, 0, 0), 0u);
  EXPECT_EQ(zp_test_dma_completed(), done);
  std::vector<float> f;
  auto& f32 = make<PlainFloatTensor>({0, 1, 1, 1}, nullptr);
  // The refusal depends on the element type and not on the amount copied: even with nothing to
  // move, asking a float output for the fixup returns 255.
  EXPECT_EQ(shape_op(f32, 0, 0, 0, 1), 255u);
}

// The copy length is the destination's whole storage (its allocated
// dimensions), whatever its current dimensions; the rescale then takes only
// the current last dimension.
TEST_F(Contiguous, CurrentDimensionsBelowTheAllocatedOnesStillMoveTheWholeStorage) {
  build(64);
  std::vector<uint8_t> dst(24, 0x77);
  auto& out = make<QuantUint8Tensor>({1, 2, 3, 4}, dst.data());
  Shape<4> cur{};
  ops_int_test::shrink_dims(out, cur, {1, 1, 1, 4});
  ASSERT_EQ(shape_op(out, 0, 0, 8, 0), 0u);
  for (uint32_t i = 0; i < 24; ++i) ASSERT_EQ(dst[i], static_cast<uint8_t>(8 + i)) << i;
  // Beyond the source by the allocated length (8 + 24 > 30): refused, though
  // the current four elements would fit.
  g->inputs.clear();
  // The outputs are cleared as well, because build adds the state tensor again. Without this the
  // graph would hold two outputs while the state count says one.
  g->outputs.clear();
  build(30);
  zp_test::LogCapture cap(0);
  EXPECT_EQ(shape_op(out, 0, 0, 8, 0), 255u);
  EXPECT_TRUE(cap.contains("copy exceeds input: offset=8 copy=24 input=30\n"));
}

// The pieces of 0xFFFF00 bytes go on the op's ring of 16: the 17th waits for
// the slot of the 1st. The source is a far region over the destination's own
// memory, so that the test needs the large buffer once.
TEST_F(Contiguous, TheSeventeenthPieceWaitsForTheFirst) {
  constexpr uint32_t kPiece = 0xFFFF00;
  // The tensors are L - 256 bytes long, which is 16 * 0xFFFF00 + 256: sixteen full pieces and a
  // short 17th, one more than the ring has slots. The source starts 256 bytes in and so ends
  // exactly at L.
  constexpr uint32_t L = 16 * kPiece + 512;  // the copy: 16 pieces and 256 bytes
  std::unique_ptr<uint8_t[]> mem(new uint8_t[L]);
  // Source and destination overlap, so the buffer holds a single value throughout. The test looks
  // at the queueing and never compares the copied bytes.
  std::memset(mem.get(), 0x3C, L);
  constexpr uint64_t kBase = 0x52'0000'0000ull;
  ASSERT_EQ(dma_far_map(kBase, mem.get(), L), 0);
  ASSERT_EQ(g->far_address_table.add_mapping(kBase), 17u);
  g->farvm_io_tensor_addrs = true;
  add_input(&make<QuantUint8Tensor>({1, 1, 1, L - 256}, word(0x100 | 17)));
  auto& out = make<QuantUint8Tensor>({1, 1, 1, L - 256}, mem.get());
  // Source kBase + 0x100 over destination mem: a copy by 256 bytes down.

  zp_test_dma_pause();
  // Read while the op may still be running, hence atomic. The plain result r is read after the
  // join alone.
  std::atomic<bool> returned{false};
  GraphStatus r = 1;
  // The op blocks while the engine is paused, so it needs its own thread. The pause comes first;
  // otherwise some pieces could finish before the queue is measured.
  std::thread op([&] {
    r = shape_op(out, 0, 0, 0, 0);
    returned = true;
  });
  const uint32_t held = settled_dma_queue();
  EXPECT_EQ(held, 16u) << "sixteen pieces linked, the 17th waits for the slot of the 1st";
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(zp_test_dma_completed(), 0u);
  zp_test_dma_step(1);
  while (zp_test_dma_completed() < 1) std::this_thread::yield();
  // One piece completed plus sixteen linked gives 17: the freed slot was taken by the last piece.
  // The op still has not returned, because it waits for its pieces and not merely for a slot.
  EXPECT_EQ(zp_test_dma_completed() + settled_dma_queue(), 17u) << "the 1st done, the 17th linked behind the other fifteen";
  EXPECT_FALSE(returned.load());
  // Must come before the join, since the op cannot finish while the engine is held.
  zp_test_dma_resume();
  op.join();
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(zp_test_dma_completed(), 17u);
  // The mapping refers to mem, so it is removed before the buffer is freed at the end of the
  // scope.
  EXPECT_EQ(dma_far_unmap(kBase), 0);
}

// ---- rescale ----

float bits_float(uint32_t b) {
  float f;
  // Copies the bit pattern without converting the value, so a test can ask for one exact float,
  // such as the quiet not-a-number 0x7FC00000.
  std::memcpy(&f, &b, 4);
  return f;
}
uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

struct Rescale : Contiguous {
  template <class T>
  GraphStatus run(T& out, float s) {
    // The divisor travels as raw float bits in the last dimension of a shape tensor: 2.0f is
    // passed as 0x40000000. Offset and fixup are both 0, so what the output shows is the copy
    // followed by the division.
    return io_ops::Input_contiguous_scale<T>(out, sel(0, 0), shape(0, 0, 0, 0), ints(0), shape(0, 0, 0, float_bits(s)),
                                             Zunt::gX(g.get()));
  }
  template <class E>
  void source_of(std::vector<E> const& v) {
    // The input is declared as bytes whatever E is, because the copy goes by bytes and the output
    // type decides how they are read. Callers clear g->inputs before a second call, so the new
    // tensor becomes input 0.
    source.resize(v.size() * sizeof(E));
    std::memcpy(source.data(), v.data(), source.size());
    add_input(&make<QuantUint8Tensor>({1, 1, 1, uint32_t(source.size())}, source.data()));
  }
};

TEST_F(Rescale, PlainTypes) {
  source_of(std::vector<float>{3.0f, -1.0f, 0.0f, 7.0f});
  std::vector<float> f(4);
  auto& f32 = make<PlainFloatTensor>({1, 1, 1, 4}, f.data());
  EXPECT_EQ(run(f32, 2.0f), 0u);
  EXPECT_EQ(f, (std::vector<float>{1.5f, -0.5f, 0.0f, 3.5f}));

  g->inputs.clear();
  source_of(std::vector<int32_t>{3, 5, 7, 3, INT32_MAX, INT32_MIN});
  std::vector<int32_t> i(6);
  auto& i32 = make<Int32Tensor>({1, 1, 1, 6}, i.data());
  EXPECT_EQ(run(i32, 2.0f), 0u);
  EXPECT_EQ(i, (std::vector<int32_t>{2, 2, 4, 2, 1073741824, -1073741824})) << "ties to even, the whole last dimension";
  // Each run copies from the source again before dividing, so results do not build up over the
  // calls: 3 / 0.5 gives 6, although the previous run left 2 in this element.
  EXPECT_EQ(run(i32, 0.5f), 0u);
  EXPECT_EQ(i[0], 6);
  EXPECT_EQ(i[4], INT32_MAX) << "saturates";
  EXPECT_EQ(i[5], INT32_MIN);
  EXPECT_EQ(run(i32, 0.0f), 0u);
  EXPECT_EQ(i[0], INT32_MAX) << "an infinite quotient saturates";
  EXPECT_EQ(i[5], INT32_MIN);
  EXPECT_EQ(run(i32, bits_float(0x7FC00000)), 0u);
  EXPECT_EQ(i, std::vector<int32_t>(6, 0)) << "not-a-number gives 0";
}

// The reference: the formula in doubles, exact for these small values, then
// rounded to nearest even and clamped.
int32_t ref_quant(int64_t e, int32_t z, double h, double g, double s, int64_t lo, int64_t hi) {
  // The calls pass the output's scale as h and its reciprocal as g, so the two cancel and the
  // result is z + (e - z) / s. For e = 200, z = 128, s = 2: 72 * 0.5 / 2 * 2 = 36, giving 164.
  double r = double(z) + (double(e - z) * h / s) * g;
  if (std::isnan(r)) return 0;
  double n = std::nearbyint(r);
  // Clamping happens while the value is still a double. Converting an out-of-range double to an
  // integer is undefined, so the cast has to come last.
  return static_cast<int32_t>(std::clamp<double>(n, double(lo), double(hi)));
}

TEST_F(Rescale, QuantizedTypesClampAfterRounding) {
  source_of(std::vector<uint8_t>{200, 128, 255, 0, 129, 131, 10, 250});
  std::vector<uint8_t> b(8);
  auto& q8 = make<QuantUint8Tensor>({1, 1, 1, 8}, b.data(), 128, 0.5f);
  // The divisors cover shrinking, growing past the range, mirroring and a third. With 0.25,
  // element 255 becomes 128 + 127 * 4 = 636 and is clamped to 255; with -1, element 200 becomes
  // 56.
  for (float s : {2.0f, 0.25f, -1.0f, 3.0f}) {
    EXPECT_EQ(run(q8, s), 0u);
    for (unsigned i = 0; i < 8; ++i)
      EXPECT_EQ(b[i], ref_quant(source[i], 128, 0.5, 2.0, s, 0, 255)) << "s " << s << " e " << int(source[i]);
  }
  EXPECT_EQ(run(q8, 2.0f), 0u);
  EXPECT_EQ(b[0], 164);
  EXPECT_EQ(b[1], 128);
  EXPECT_EQ(run(q8, bits_float(0x7FC00000)), 0u);
  EXPECT_EQ(b, std::vector<uint8_t>(8, 0)) << "not-a-number converts to 0 before the clamp";
  EXPECT_EQ(run(q8, 0.0f), 0u);
  EXPECT_EQ(b[0], 255) << "+inf saturates";
  EXPECT_EQ(b[3], 0) << "-inf saturates";

  g->inputs.clear();
  source_of(std::vector<uint16_t>{1000, 32768, 65535, 0});
  std::vector<uint16_t> h(4);
  // With divisor 0.5 the distance from the zero point doubles, which reaches both limits: 1000
  // gives -30768 and becomes 0, 65535 gives 98302 and becomes 65535, while 32768 stays.
  auto& q16 = make<QuantUint16Tensor>({1, 1, 1, 4}, h.data(), 32768, 0.25f);
  EXPECT_EQ(run(q16, 0.5f), 0u);
  for (unsigned i = 0; i < 4; ++i) {
    uint16_t e;
    std::memcpy(&e, source.data() + 2 * i, 2);
    EXPECT_EQ(h[i], ref_quant(e, 32768, 0.25, 4.0, 0.5, 0, 65535)) << i;
  }

  g->inputs.clear();
  source_of(std::vector<int32_t>{100, -100, 7, 0});
  std::vector<int32_t> q(4);
  // Worked through with divisor 4: 100 gives 4 + 96 / 4 = 28, -100 gives -22, 7 gives 4.75 and
  // rounds to 5, and 0 gives 3.
  auto& q32 = make<QuantInt32Tensor>({1, 1, 1, 4}, q.data(), 4, 0.5f);
  EXPECT_EQ(run(q32, 4.0f), 0u);
  for (unsigned i = 0; i < 4; ++i) {
    int32_t e;
    std::memcpy(&e, source.data() + 4 * i, 4);
    EXPECT_EQ(q[i], ref_quant(e, 4, 0.5, 2.0, 4.0, INT32_MIN, INT32_MAX)) << i;
  }
}

// The divisor applies to the output's current last dimension: 1x1x1x8 has all
// eight elements rescaled, 1x1x2x8 only its first eight, the other eight keep
// the copied values (every type, from the same copied bytes).
TEST_F(Rescale, OnlyTheCurrentLastDimensionIsRescaled) {
  {
    source_of(std::vector<float>{3.0f, 5.0f, 7.0f, 9.0f, 11.0f, 13.0f, 15.0f, 17.0f, 2.0f, 4.0f, 6.0f, 8.0f, 10.0f,
                                 12.0f, 14.0f, 16.0f});
    for (uint32_t rows : {1u, 2u}) {
      std::vector<float> f(16, -1.0f);
      auto& t = make<PlainFloatTensor>({1, 1, rows, 8}, f.data());
      ASSERT_EQ(run(t, 2.0f), 0u);
      for (unsigned i = 0; i < 8 * rows; ++i) {
        float copied;
        std::memcpy(&copied, source.data() + 4 * i, 4);
        EXPECT_EQ(f[i], i < 8 ? copied / 2.0f : copied) << rows << " rows, element " << i;
      }
    }
  }
  {
    g->inputs.clear();
    // Both halves hold the same numbers, so any difference between the two output rows comes from
    // the division alone.
    std::vector<int32_t> v = {3, 5, 7, 9, 11, 13, 15, 17, 3, 5, 7, 9, 11, 13, 15, 17};
    source_of(v);
    std::vector<int32_t> i32(16, -1);
    auto& t = make<Int32Tensor>({1, 1, 2, 8}, i32.data());
    ASSERT_EQ(run(t, 2.0f), 0u);
    // 3/2, 5/2, ... to nearest even; the second row as copied.
    EXPECT_EQ(i32, (std::vector<int32_t>{2, 2, 4, 4, 6, 6, 8, 8, 3, 5, 7, 9, 11, 13, 15, 17}));
  }
  {
    g->inputs.clear();
    source_of(std::vector<uint8_t>{200, 128, 255, 0, 130, 126, 140, 100, 200, 128, 255, 0, 130, 126, 140, 100});
    std::vector<uint8_t> q8(16, 7);
    auto& t = make<QuantUint8Tensor>({1, 1, 2, 8}, q8.data(), 128, 0.5f);
    ASSERT_EQ(run(t, 2.0f), 0u);
    // z + (e - z) / 2: 200 -> 164, 128 stays, 255 -> 191.5 -> 192, 0 -> 64, 130 -> 129, 126 -> 127, 140 -> 134,
    // 100 -> 114.
    EXPECT_EQ(q8, (std::vector<uint8_t>{164, 128, 192, 64, 129, 127, 134, 114, 200, 128, 255, 0, 130, 126, 140, 100}));
  }
}

TEST_F(Rescale, AFailingCopyLeavesTheValuesUnscaled) {
  source_of(std::vector<float>{3.0f, 4.0f});
  std::vector<float> f(2, 9.0f);
  auto& f32 = make<PlainFloatTensor>({1, 1, 1, 2}, f.data());
  // The steps run in the order copy, fixup, rescale. Fixup 1 on a float output fails in the
  // middle, and the error must stop the call before the division.
  EXPECT_EQ(io_ops::Input_contiguous_scale(f32, sel(0, 0), shape(0, 0, 0, 0), ints(1), shape(0, 0, 0, float_bits(2)),
                                           Zunt::gX(g.get())),
            255u);
  EXPECT_EQ(f, (std::vector<float>{3.0f, 4.0f})) << "copied, refused fixup, not rescaled";
}

}  // namespace
}  // namespace input_contiguous_test
