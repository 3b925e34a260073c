// "q::*OutputSlice" by DMA: the splitting of 4-D and 5-D windows into
// transfers, the bytes each window delivers (the rest of the destination
// unchanged), the flags, a Kompra-D output surface, and the refusals.
#include "ops/io/output_slice.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "engine/graph/komprad.h"
#include "platform/dma.h"
#include "platform/test_dma.h"
#include "tests/ops/common/io_fixture.h"
#include "tests/support/log_capture.h"

namespace output_slice_test {
namespace {

using io_test::word;

constexpr uint8_t kKeep = 0x5C;

using io_test::Desc;
using io_test::started;

struct Slice : io_test::IoTest {
  // Queued transfers write into the buffers the fixture owns.
  ~Slice() override { g->dma_manager.wait_all(); }
  TensorShape<5>& shape5(std::vector<uint32_t> const& d) {
    auto s = std::make_unique<TensorShape<5>>(nullptr, io_test::def_of(d, DType::Int32), *g);
    TensorShape<5>& r = *s;
    owned.push_back(std::move(s));
    return r;
  }
  std::vector<uint8_t>& bytes(size_t n, uint8_t seed) {
    auto& v = buffers.emplace_back(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed);
    return v;
  }
  TensorShape<4>& shape4(std::vector<uint32_t> const& d) { return shape(d[0], d[1], d[2], d[3]); }
  void wait() { ASSERT_EQ(g->dma_manager.wait_all(), 0); }
  std::list<std::vector<uint8_t>> buffers;
};

// The destination after a window of dims w at start s (element size e) is
// written into a dense destination of full dims f.
template <unsigned N>
std::vector<uint8_t> window_reference(std::vector<uint8_t> dst, std::vector<uint8_t> const& win,
                                      std::vector<uint32_t> const& w, std::vector<uint32_t> const& f,
                                      std::vector<uint32_t> const& s, unsigned e) {
  uint32_t idx[N] = {};
  size_t total = 1;
  for (unsigned i = 0; i < N; ++i) total *= w[i];
  for (size_t k = 0; k < total; ++k) {
    size_t rem = k;
    for (int i = N - 1; i >= 0; --i) {
      idx[i] = static_cast<uint32_t>(rem % w[i]);
      rem /= w[i];
    }
    size_t off = 0;
    for (unsigned i = 0; i < N; ++i) off = off * f[i] + s[i] + idx[i];
    std::memcpy(dst.data() + off * e, win.data() + k * e, e);
  }
  return dst;
}

template <class T>
void four_d_cases(Slice& t) {
  constexpr unsigned e = T::element_size;
  const std::vector<uint32_t> f = {2, 4, 5, 6};
  struct Case {
    const char* what;
    std::vector<uint32_t> w, s;
    size_t transfers;
    bool two_d;
  } const cases[] = {
      {"whole window", {2, 4, 5, 6}, {0, 0, 0, 0}, 2, false},
      {"whole rows", {1, 2, 5, 6}, {1, 1, 0, 0}, 1, false},
      {"whole depth", {2, 3, 2, 6}, {0, 1, 3, 0}, 2, true},
      {"partial depth", {2, 3, 4, 2}, {0, 1, 1, 4}, 2 * 3, true},
      {"one element", {1, 1, 1, 1}, {1, 3, 4, 5}, 1, true},
  };
  for (auto const& c : cases) {
    t.g->outputs.clear();
    auto& dst = t.bytes(2 * 4 * 5 * 6 * e + 64, 0);
    std::fill(dst.begin(), dst.end(), kKeep);
    t.add_output(&t.template make<T>({2, 4, 5, 6}, dst.data()));
    auto& win = t.bytes(size_t(c.w[0]) * c.w[1] * c.w[2] * c.w[3] * e, 7);
    auto& in = t.template make<T>(c.w, win.data());
    zp_test_dma_reset();
    ASSERT_EQ(io_ops::output_slice_via_dma_impl<T>(in, t.shape(9, f[1], f[2], f[3]),
                                                   t.shape(c.s[0], c.s[1], c.s[2], c.s[3]), t.sel(0, 0),
                                                   Zunt::gX(t.g.get())),
              0)
        << c.what;
    t.wait();
    const auto d = started();
    EXPECT_EQ(d.size(), c.transfers) << c.what << " e=" << e;
    for (auto const& x : d) EXPECT_EQ(x.rows() > 1 || x.two_d(), true) << c.what;
    std::vector<uint8_t> before(dst.size(), kKeep);
    EXPECT_EQ(dst, window_reference<4>(before, win, c.w, f, c.s, e)) << c.what << " e=" << e;
  }
}

TEST_F(Slice, FourDimensionalSplitsForEveryElementSize) {
  four_d_cases<QuantUint8Tensor>(*this);
  four_d_cases<QuantUint16Tensor_TCM>(*this);
  four_d_cases<PlainFloatTensor>(*this);
  four_d_cases<Int64Tensor_TCM>(*this);
  four_d_cases<ShflSWeightsTensor_TCM>(*this);  // its storage as flat bytes
}

TEST_F(Slice, FiveDimensionalSplits) {
  const std::vector<uint32_t> f = {2, 3, 4, 5, 6};
  struct Case {
    const char* what;
    std::vector<uint32_t> w, s;
    size_t transfers;
  } const cases[] = {
      {"whole planes", {2, 2, 4, 5, 6}, {0, 1, 0, 0, 0}, 2},
      {"whole rows", {2, 2, 3, 5, 6}, {0, 0, 1, 0, 0}, 2 * 2},
      {"whole last dimension", {1, 3, 2, 3, 6}, {1, 0, 2, 1, 0}, 3},
      {"partial last dimension", {2, 2, 2, 3, 4}, {0, 1, 1, 2, 1}, 2 * 2 * 2},
  };
  for (auto const& c : cases) {
    g->outputs.clear();
    auto& dst = bytes(2 * 3 * 4 * 5 * 6 * 2 + 64, 0);
    std::fill(dst.begin(), dst.end(), kKeep);
    add_output(&make<QuantUint16Tensor_5D>(f, dst.data()));
    auto& win = bytes(size_t(c.w[0]) * c.w[1] * c.w[2] * c.w[3] * c.w[4] * 2, 3);
    auto& in = make<QuantUint16Tensor_5D_TCM>(c.w, win.data());
    zp_test_dma_reset();
    ASSERT_EQ(io_ops::output_slice_via_dma_impl_5d<QuantUint16Tensor_5D_TCM>(
                  in, shape5({9, f[1], f[2], f[3], f[4]}), shape5(c.s), sel(0, 0), Zunt::gX(g.get())),
              0)
        << c.what;
    wait();
    EXPECT_EQ(started().size(), c.transfers) << c.what;
    std::vector<uint8_t> before(dst.size(), kKeep);
    EXPECT_EQ(dst, window_reference<5>(before, win, c.w, f, c.s, 2)) << c.what;
  }
}

TEST_F(Slice, AWholeRowsWindowAboveTheDescriptorLimitGoesInPieces) {
  constexpr uint32_t kRow = 4096, kRows = 4100;  // 16,793,600 bytes: one piece of 0xFFFF00 and the rest
  auto& dst = bytes(size_t(kRows) * kRow, 0);
  add_output(&make<QuantUint8Tensor>({1, kRows, 1, kRow}, dst.data()));
  auto& win = bytes(size_t(kRows) * kRow, 9);
  auto& in = make<QuantUint8Tensor>({1, kRows, 1, kRow}, win.data());
  ASSERT_EQ(io_ops::output_slice_via_dma_impl<QuantUint8Tensor>(in, shape(1, kRows, 1, kRow), shape(0, 0, 0, 0),
                                                                sel(0, 0), Zunt::gX(g.get())),
            0);
  wait();
  const auto d = started();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].width(), 0xFFFF00u);
  EXPECT_EQ(d[1].width(), kRows * kRow - 0xFFFF00u);
  EXPECT_TRUE(dst == win);
}

TEST_F(Slice, FlagsForBypassFarDestinationsAndStateTensors) {
  constexpr uint64_t kBase = 0x41'0000'0000ull;
  alignas(256) static uint8_t far_mem[1024];
  std::memset(far_mem, kKeep, sizeof far_mem);
  ASSERT_EQ(g->far_address_table.add_mapping(kBase), 17u);
  g->farvm_io_tensor_addrs = true;
  auto& near = bytes(64, 0);
  add_output(&make<QuantUint8Tensor>({1, 2, 4, 8}, near.data()));
  add_output(&make<QuantUint8Tensor>({1, 2, 4, 8}, word(0x100 | 17)));
  auto& state = bytes(64, 0);
  add_output(&make<QuantUint8Tensor>({1, 2, 4, 8}, state.data()));
  g->persistent_state_count = 1;
  auto& win = bytes(32, 1);
  auto& ddr = make<QuantUint8Tensor>({1, 1, 4, 8}, win.data());
  auto& tcm = make<QuantUint8Tensor_TCM>({1, 1, 4, 8}, win.data());
  struct Case {
    const char* what;
    uint32_t kind, k;
    bool bypass, vtcm;
    uint32_t flags;
  } const cases[] = {
      {"near", 0, 0, false, false, 0},
      {"near, bypass", 0, 0, true, false, 0x10000000},
      {"far from DDR", 0, 1, false, false, 0x30000000},
      {"far from VTCM, bypass", 0, 1, true, true, 0x30000000},
      {"state tensor, bypass", 1, 0, true, false, 0},
  };
  for (auto const& c : cases) {
    zp_test_dma_reset();
    ASSERT_EQ(dma_far_map(kBase, far_mem, sizeof far_mem), 0);
    g->io_dma_bypass[1] = c.bypass ? 1 : 0;
    const int r = c.vtcm ? io_ops::output_slice_via_dma_impl<QuantUint8Tensor_TCM>(
                               tcm, shape(1, 2, 4, 8), shape(0, 1, 0, 0), sel(c.kind, c.k), Zunt::gX(g.get()))
                         : io_ops::output_slice_via_dma_impl<QuantUint8Tensor>(
                               ddr, shape(1, 2, 4, 8), shape(0, 1, 0, 0), sel(c.kind, c.k), Zunt::gX(g.get()));
    ASSERT_EQ(r, 0) << c.what;
    wait();
    const auto d = started();
    ASSERT_EQ(d.size(), 1u) << c.what;
    // Bits 28-30 of the descriptor: 0x10000000 bypass, 0x30000000 both; the
    // cleaning bit of a DDR window is cache maintenance before the copy.
    EXPECT_EQ(d[0].flags(), c.flags) << c.what;
    uint8_t const* landed = c.k == 1 ? far_mem + 0x100 : c.kind == 1 ? state.data() : near.data();
    EXPECT_EQ(std::memcmp(landed + 32, win.data(), 32), 0) << c.what;
  }
  EXPECT_EQ(io_ops::slice_flags<QuantUint8Tensor>(Zunt::gX(g.get()), {true, true, nullptr, 0, 0}, kBase), 0x30000080u);
  EXPECT_EQ(io_ops::slice_flags<QuantUint8Tensor_TCM>(Zunt::gX(g.get()), {true, true, nullptr, 0, 0}, kBase),
            0x30000000u);
  EXPECT_EQ(dma_far_unmap(kBase), 0);
}

TEST_F(Slice, RefusalsWriteAndQueueNothing) {
  auto& dst = bytes(2 * 4 * 5 * 6, 0);
  std::fill(dst.begin(), dst.end(), kKeep);
  add_output(&make<QuantUint8Tensor>({2, 4, 5, 6}, dst.data()));
  auto& win = bytes(3 * 4 * 5 * 6, 1);
  auto& in = make<QuantUint8Tensor>({1, 2, 3, 4}, win.data());
  auto& big = make<QuantUint8Tensor>({3, 4, 5, 6}, win.data());
  struct Case {
    const char* what;
    QuantUint8Tensor* window;
    std::vector<uint32_t> full, start;
    uint32_t kind, k;
    const char* line;
  } const cases[] = {
      {"past the full shape's width", &in, {2, 4, 5, 6}, {0, 0, 3, 0}, 0, 0, "window outside the full shape"},
      {"past the full shape's depth", &in, {2, 4, 5, 6}, {0, 0, 0, 3}, 0, 0, "window outside the full shape"},
      {"a start that wraps 32 bits", &in, {2, 4, 5, 6}, {0, 0xFFFFFFFF, 0, 0}, 0, 0, "window outside the full shape"},
      {"batches past the destination", &in, {2, 4, 5, 6}, {2, 0, 0, 0}, 0, 0, "beyond the destination's storage"},
      {"a full shape beyond the destination", &in, {1, 10, 5, 6}, {0, 8, 0, 0}, 0, 0,
       "beyond the destination's storage"},
      {"three batches into two", &big, {3, 4, 5, 6}, {0, 0, 0, 0}, 0, 0, "beyond the destination's storage"},
      {"no such output", &in, {2, 4, 5, 6}, {0, 0, 0, 0}, 0, 1, "bad input in output_slice_via_dma"},
  };
  for (auto const& c : cases) {
    zp_test_dma_reset();
    zp_test::LogCapture cap(0);
    EXPECT_EQ(io_ops::output_slice_via_dma_impl<QuantUint8Tensor>(*c.window, shape4(c.full), shape4(c.start),
                                                                  sel(c.kind, c.k), Zunt::gX(g.get())),
              -1)
        << c.what;
    EXPECT_TRUE(cap.contains(c.line)) << c.what;
    wait();
    EXPECT_EQ(started().size(), 0u) << c.what;
    EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), kKeep)) << c.what;
  }
  // A destination word that decodes to nothing.
  g->farvm_io_tensor_addrs = true;
  g->outputs.clear();
  add_output(&make<QuantUint8Tensor>({2, 4, 5, 6}, word(0x100 | 150)));
  zp_test::LogCapture cap(0);
  EXPECT_EQ(io_ops::output_slice_via_dma_impl<QuantUint8Tensor>(in, shape(2, 4, 5, 6), shape(0, 0, 0, 0), sel(0, 0),
                                                                Zunt::gX(g.get())),
            -1);
  EXPECT_TRUE(cap.contains(":307::ERROR:output destination 0x196 has no address"));
  // An empty window queues nothing.
  auto& none = make<QuantUint8Tensor>({0, 2, 3, 4}, win.data());
  g->farvm_io_tensor_addrs = false;
  g->outputs.clear();
  add_output(&make<QuantUint8Tensor>({2, 4, 5, 6}, dst.data()));
  EXPECT_EQ(io_ops::output_slice_via_dma_impl<QuantUint8Tensor>(none, shape(2, 4, 5, 6), shape(0, 0, 0, 0), sel(0, 0),
                                                                Zunt::gX(g.get())),
            0);
  wait();
  EXPECT_EQ(started().size(), 0u);
}

struct Surface : Slice {
  // The graph's surfaces go before the library does.
  ~Surface() override { g->komprad_manager()->clear(); }
  void set_stride(int64_t s) { lib.set_stride(s); }
  io_test::KompraDStandIn lib;
};

TEST_F(Surface, AWindowIntoACompressedOutputIsOneTransferAtTheSurfacesPitch) {
  set_stride(128);
  // Destination rows of 200 bytes, 4 rows; the stand-in's frame holds rows
  // of 256 bytes.
  auto& dst = bytes(4 * 200, 0);
  auto& out = make<QuantUint8Tensor>({1, 4, 200, 1}, dst.data());
  add_output(&out);
  komprad::KompraDManager& m = *g->komprad_manager();
  ASSERT_EQ(m.setup_surface(false, 0, &out, 1), 0);
  ASSERT_EQ(m.setup_hardware(false), 0);
  m.add_active_graph();
  ASSERT_EQ(m.register_frame(false, 0, &out, nullptr, 1, false), 0);
  auto const& s = m.surfaces(false)[0];
  auto& win = bytes(200, 4);
  auto& row = make<QuantUint8Tensor_TCM>({1, 1, 200, 1}, win.data());
  ASSERT_EQ(io_ops::output_slice_via_dma_impl<QuantUint8Tensor_TCM>(row, shape(1, 4, 200, 1), shape(0, 2, 0, 0),
                                                                    sel(0, 0), Zunt::gX(g.get())),
            0);
  wait();
  auto d = started();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].flags(), 0x50000000u & 0x70000000u);
  EXPECT_EQ(d[0].dst(), s.desc.aperture.base + 2 * 256) << "destination pitch 256";
  EXPECT_EQ(d[0].dst_stride(), 256u);
  EXPECT_EQ(d[0].src_stride(), 256u) << "the row length raised to a multiple of 256";
  EXPECT_EQ(d[0].width(), 200u);
  EXPECT_EQ(d[0].rows(), 1u);
  auto const* mem = reinterpret_cast<uint8_t const*>(static_cast<uintptr_t>(s.desc.aperture.base));
  EXPECT_EQ(std::memcmp(mem + 512, win.data(), 200), 0);
  // Two rows of 200 bytes would be read 256 bytes apart: refused, as are two
  // images; a state tensor over the same bytes is written plainly.
  auto& two = make<QuantUint8Tensor_TCM>({1, 2, 200, 1}, win.data());
  zp_test::LogCapture cap(0);
  EXPECT_EQ(io_ops::output_slice_via_dma_impl<QuantUint8Tensor_TCM>(two, shape(1, 4, 200, 1), shape(0, 0, 0, 0),
                                                                    sel(0, 0), Zunt::gX(g.get())),
            -1);
  EXPECT_TRUE(cap.contains("into a surface"));
  // A pitch that would carry the row past the surface's frame is refused.
  set_stride(512);
  ASSERT_EQ(m.register_frame(false, 0, &out, nullptr, 1, false), 0);
  EXPECT_EQ(io_ops::output_slice_via_dma_impl<QuantUint8Tensor_TCM>(row, shape(1, 4, 200, 1), shape(0, 2, 0, 0),
                                                                    sel(0, 0), Zunt::gX(g.get())),
            -1);
  EXPECT_TRUE(cap.contains("window beyond the surface's frame"));
  wait();
  EXPECT_EQ(started().size(), 1u) << "the refusals queued nothing";
  add_output(&make<QuantUint8Tensor>({1, 4, 200, 1}, dst.data()));
  g->persistent_state_count = 1;
  zp_test_dma_reset();
  ASSERT_EQ(io_ops::output_slice_via_dma_impl<QuantUint8Tensor_TCM>(row, shape(1, 4, 200, 1), shape(0, 2, 0, 0),
                                                                    sel(1, 0), Zunt::gX(g.get())),
            0);
  wait();
  EXPECT_EQ(started()[0].flags(), 0u);
  EXPECT_EQ(std::memcmp(dst.data() + 400, win.data(), 200), 0);
}

}  // namespace
}  // namespace output_slice_test
