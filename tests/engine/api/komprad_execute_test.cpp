// A graph over compressed image buffers executed through the interface: an
// NV12 frame in each input (the chroma plane in the padded rows), a Y and UV
// output pair. Each request registers the frames, locks the surfaces before
// the run and unlocks them after it, on the wrapper library stand-in.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/graph/komprad.h"
#include "tests/engine/api/api_fixture.h"
#include "tests/support/log_capture.h"

namespace api_test {
namespace komprad_execute_test {
namespace {

using zp_test::SampleGraph;

constexpr uint32_t kH = 16, kW = 128;
constexpr uint32_t kLuma = kH * kW;             // the Y plane: the tensor's dims
constexpr uint32_t kFrame = kLuma * 3 / 2;      // with the UV plane in 8 padded rows
constexpr uint32_t kRows = kH * 3 / 2;

SampleGraph image_graph() {
  SampleGraph g;
  g.dims = {1, kH, kW, 1};
  g.max_dims = {1, kRows, kW, 1};
  g.tensor_code = "fB";
  g.passthrough = true;
  return g;
}

struct StandIn {
  StandIn() {
    handle = dlopen(komprad::KompraDWrapper::library_path().c_str(), RTLD_NOW);
    EXPECT_NE(handle, nullptr) << dlerror();
    reset = reinterpret_cast<void (*)()>(dlsym(handle, "zp_komprad_test_reset"));
    calls_fn = reinterpret_cast<uint32_t (*)(char*, uint32_t)>(dlsym(handle, "zp_komprad_test_calls"));
    locks = reinterpret_cast<int (*)(uint32_t, int)>(dlsym(handle, "zp_komprad_test_locks"));
    live = reinterpret_cast<uint32_t (*)()>(dlsym(handle, "zp_komprad_test_live_surfaces"));
    reset();
  }
  ~StandIn() { dlclose(handle); }
  std::string calls() const {
    std::string s(calls_fn(nullptr, 0) + 1, '\0');
    calls_fn(s.data(), static_cast<uint32_t>(s.size()));
    s.pop_back();
    return s;
  }
  void* handle;
  void (*reset)();
  uint32_t (*calls_fn)(char*, uint32_t);
  int (*locks)(uint32_t, int);
  uint32_t (*live)();
};

// Page-aligned frames: the wrapper registers whole pages.
struct Frames {
  explicit Frames(unsigned n) : bytes(n * 4096 + 4096) {
    base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(bytes.data()) + 4095) & ~uintptr_t{4095});
  }
  uint8_t* frame(unsigned i) { return base + i * 4096; }
  std::vector<uint8_t> bytes;
  uint8_t* base;
};

optionpair opt(const char* name, const char* value) {
  return {name, static_cast<uint32_t>(std::strlen(name)), value, static_cast<uint32_t>(std::strlen(value))};
}

ormand_nn_tensordef record(void* data, uint32_t rank) {
  ormand_nn_tensordef t{};
  t.rank = rank;
  t.data = data;
  t.dataLen = kFrame;
  return t;
}

std::vector<std::string> lines(std::string const& text) {
  std::vector<std::string> v;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    v.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return v;
}

class KompraDExecute : public ApiTest {
 protected:
  StandIn lib;
};

TEST_F(KompraDExecute, CompressedInputsAndAnOutputPairRunSeveralRequests) {
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(image_graph(), &h, {},
                 {opt("enable_komprad", "3"), opt("komprad_buffer_input_types", "2,2"),
                  opt("komprad_buffer_output_types", "3,4")}),
            0);
  Graph* g = as_graph(h);
  ASSERT_NE(g, nullptr);
  // Two NV12 inputs make two surfaces each; the outputs one Y and one UV.
  const auto& ins = g->komprad_manager()->surfaces(true);
  const auto& outs = g->komprad_manager()->surfaces(false);
  ASSERT_EQ(ins.size(), 4u);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0].format, 3u);
  EXPECT_EQ(outs[1].format, 4u);
  const std::string after_load = lib.calls();

  for (int request = 0; request < 3; ++request) {
    Frames f(4);
    for (uint32_t i = 0; i < kFrame; ++i) {
      f.frame(0)[i] = static_cast<uint8_t>(i * 7 + request);
      f.frame(1)[i] = static_cast<uint8_t>(255 - i * 3 - request);
    }
    std::memset(f.frame(2), 0xEE, 2 * 4096);
    ormand_nn_tensordef in[2] = {record(f.frame(0), 4), record(f.frame(1), 4)};
    ormand_nn_tensordef out[2] = {record(f.frame(2), 0), record(f.frame(3), 0)};
    const size_t before = lib.calls().size();
    ASSERT_EQ(ormand_nn_execute(env, h, in, 2, out, 2), 0) << request;
    // The ops move the tensor's elements (the Y plane); the chroma rows are
    // the tensor's padding.
    EXPECT_EQ(std::memcmp(f.frame(2), f.frame(0), kLuma), 0) << "y = a";
    EXPECT_EQ(std::memcmp(f.frame(3), f.frame(1), kLuma), 0) << "z = b";
    EXPECT_EQ(f.frame(2)[kFrame], 0xEE) << "nothing past the frame";

    // This request's calls: each direction registers its planes' frames and
    // then locks them (inputs for reading, outputs for writing); after the run
    // both are unlocked.
    std::string kinds;
    for (std::string const& l : lines(lib.calls().substr(before))) {
      if (l.rfind("frame ", 0) == 0) kinds += "F";
      if (l.rfind("lock r", 0) == 0) kinds += "r";
      if (l.rfind("lock w", 0) == 0) kinds += "w";
      if (l.rfind("unlock", 0) == 0) kinds += "U";
    }
    EXPECT_EQ(kinds, "FFFFrFFwUU") << lib.calls().substr(before);
    // After the request no surface stays locked.
    for (const auto& s : ins) EXPECT_EQ(lib.locks(s.desc.handle, 0), 0);
    for (const auto& s : outs) EXPECT_EQ(lib.locks(s.desc.handle, 1), 0);

    // The lookups answer this request's frames: the UV plane of an input by
    // an address in its chroma rows, the Y plane below them.
    const komprad::SurfaceRecord* y = g->komprad_get_corresponding_surface(0, true, f.frame(0) + 100);
    const komprad::SurfaceRecord* uv = g->komprad_get_corresponding_surface(0, true, f.frame(0) + kLuma + 10);
    ASSERT_NE(y, nullptr);
    ASSERT_NE(uv, nullptr);
    EXPECT_EQ(y->is_second_plane, 0);
    EXPECT_EQ(uv->is_second_plane, 1) << "the partner plane by address";
    EXPECT_EQ(uv->tensor_index, 0u);
    EXPECT_EQ(g->komprad_get_corresponding_surface(1, true, f.frame(1) + kLuma)->is_second_plane, 1);
    EXPECT_EQ(g->komprad_get_corresponding_surface(0, true, f.frame(0) + kFrame + 64), nullptr)
        << "outside the frame nothing answers";
    EXPECT_EQ(g->komprad_get_corresponding_surface(1, false, f.frame(3))->format, 4u);
    const auto base = g->komprad_get_corresponding_surface_base_ptr_and_stride(0, true, f.frame(0) + kLuma);
    EXPECT_EQ(base.base, uv->desc.aperture.base);
    EXPECT_NE(base.stride, 0);
  }
  EXPECT_NE(after_load, lib.calls());
  const uint32_t live = lib.live();
  EXPECT_GE(live, 6u);
  ASSERT_EQ(ormand_nn_delete(env, h), 0);
  EXPECT_EQ(lib.live(), 0u) << "the graph frees its surfaces";
}

TEST_F(KompraDExecute, AFailedLockFailsTheRequestAndTheNextOneRuns) {
  OrmandNNGraph* h = nullptr;
  ASSERT_EQ(load(image_graph(), &h, {},
                 {opt("enable_komprad", "1"), opt("komprad_buffer_input_types", "2,0")}),
            0);
  auto fail = reinterpret_cast<void (*)(const char*)>(dlsym(lib.handle, "zp_komprad_test_fail"));
  Frames f(4);
  std::memset(f.frame(0), 9, kFrame);
  std::memset(f.frame(1), 4, kFrame);
  ormand_nn_tensordef in[2] = {record(f.frame(0), 4), record(f.frame(1), 4)};
  ormand_nn_tensordef out[2] = {record(f.frame(2), 0), record(f.frame(3), 0)};
  {
    zp_test::LogCapture cap(0);
    fail("MultiSurfaceLock");
    EXPECT_EQ(ormand_nn_execute(env, h, in, 2, out, 2), -1);
    EXPECT_TRUE(cap.contains("Error Locking Multi Surface For Input"));
    fail("");
  }
  // The failure unlocked the surfaces that exist; the next request locks
  // and unlocks them in pairs.
  const auto& ins = as_graph(h)->komprad_manager()->surfaces(true);
  ASSERT_EQ(ins.size(), 2u);
  const int held = lib.locks(ins[0].desc.handle, 0);
  EXPECT_NE(lib.calls().find("unlock r"), std::string::npos);
  ASSERT_EQ(ormand_nn_execute(env, h, in, 2, out, 2), 0);
  EXPECT_EQ(lib.locks(ins[0].desc.handle, 0), held);
  EXPECT_EQ(lib.locks(ins[1].desc.handle, 0), held);
  EXPECT_EQ(f.frame(2)[kLuma - 1], 9);
  EXPECT_EQ(f.frame(3)[0], 4);
}

}  // namespace
}  // namespace komprad_execute_test
}  // namespace api_test
