// The Kompra-D loader and surface manager over the wrapper library stand-in.
#include "engine/graph/komprad.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <string>
#include <vector>

#include "engine/tensor/tensor.h"
#include "tests/support/log_capture.h"

namespace komprad_test {
namespace {

using komprad::KompraDManager;
using komprad::KompraDWrapper;
using komprad::SurfaceRecord;

// The stand-in's test controls, from the library the loader opens.
struct StandIn {
  // Opens the same library file the wrapper loads, so both share one set of library state and the
  // controls found here act on what the wrapper sees. This handle also keeps the library mapped
  // while the wrapper loads and unloads it, so a version set here lasts. The reset comes last,
  // once its symbol is found, and gives each test a fresh state.
  StandIn() {
    handle = dlopen(KompraDWrapper::library_path().c_str(), RTLD_NOW);
    EXPECT_NE(handle, nullptr) << dlerror();
    reset = reinterpret_cast<void (*)()>(dlsym(handle, "zp_komprad_test_reset"));
    set_version = reinterpret_cast<void (*)(uint32_t)>(dlsym(handle, "zp_komprad_test_set_version"));
    fail = reinterpret_cast<void (*)(const char*)>(dlsym(handle, "zp_komprad_test_fail"));
    calls_fn = reinterpret_cast<uint32_t (*)(char*, uint32_t)>(dlsym(handle, "zp_komprad_test_calls"));
    live = reinterpret_cast<uint32_t (*)()>(dlsym(handle, "zp_komprad_test_live_surfaces"));
    locks = reinterpret_cast<int (*)(uint32_t, int)>(dlsym(handle, "zp_komprad_test_locks"));
    reset();
  }
  // Gives back this handle alone; the wrapper's loads are counted apart and are dropped in
  // TearDown, which runs before the fixture's members are destroyed.
  ~StandIn() { dlclose(handle); }
  std::string calls() const {
    // The first call, with no buffer, returns the length; one byte more leaves room for the
    // terminator. A log of 11 characters gets a 12-byte string, and pop_back cuts it to 11 again.
    std::string s(calls_fn(nullptr, 0) + 1, '\0');
    calls_fn(s.data(), static_cast<uint32_t>(s.size()));
    s.pop_back();
    return s;
  }
  void* handle;
  void (*reset)();
  void (*set_version)(uint32_t);
  void (*fail)(const char*);
  uint32_t (*calls_fn)(char*, uint32_t);
  uint32_t (*live)();
  int (*locks)(uint32_t, int);
};

// An image tensor [1, h, w, d] of one element type over its own page-aligned buffer.
class ImageTensor : public Tensor {
 public:
  // `storage`: the buffer's bytes when not just the elements (a whole YUV frame).
  ImageTensor(unsigned h, unsigned w, unsigned d, DType t, unsigned storage = 0)
      : dims_{1, h, w, d}, type_(t), storage_(storage) {
    if (!data_) {
      // Rounding up to a page can skip as many as 4095 bytes, so the spare 8192 leave the whole
      // tensor inside the vector. The size comes from dims_, type_ and storage_, which are set
      // before this body runs.
      own_.resize(total_storage_bytes() + 8192);
      // Adding 4095 and clearing the low 12 bits moves up to the next page start: 0x1234 becomes
      // 0x2000, and 0x2000 stays. The vector is not resized again, so the pointer stays good.
      data_ = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(own_.data()) + 4095) & ~uintptr_t{4095});
    }
  }
  trisk::InterfaceRef interface() const override { return {nullptr, nullptr}; }
  unsigned rank() const override { return 4; }
  unsigned dim(unsigned i) const override { return i < 4 ? dims_[i] : 1; }
  dims_ref get_dims() const override { return {dims_, 4}; }
  void* element_addr(unsigned, long const*, trisk::InterfaceRef*) const override { return nullptr; }
  DTypeScaleOff get_dtype_intfc() const override { return {type_, 1.0f, 0}; }
  // Both set_dims forms refuse, because the buffer is sized once, in the constructor.
  bool set_dims(unsigned const*) override { return false; }
  bool set_dims(Tensor const&) override { return false; }
  void* raw_data() override { return data_; }
  unsigned total_storage_elements() const override { return dims_[1] * dims_[2] * dims_[3]; }
  // An explicit storage size wins. Otherwise QUInt8 counts one byte an element and other types
  // two, so 64 x 96 x 1 of QUInt8 is 6144 bytes.
  unsigned total_storage_bytes() const override {
    return storage_ ? storage_ : total_storage_elements() * (type_ == DType::QUInt8 ? 1 : 2);
  }
  void enum_memory_blocks(trisk::MemBlockEnumerator&) const override {}
  void allocate_func(trisk::Allocator&, unsigned) override {}
  int compare_sametype(Tensor const*) const override { return 0; }
  void* clone_util(trisk::Allocator*, std::unique_ptr<Tensor>*, tensor_blockinfo*, OutputDef const*) const override {
    return nullptr;
  }

 private:
  unsigned dims_[4];
  DType type_;
  unsigned storage_;
  void* data_ = nullptr;
  std::vector<uint8_t> own_;
};

class KompraD : public ::testing::Test {
 protected:
  // Each test of this fixture starts with a load count of 1, which the counts checked in the tests
  // include.
  void SetUp() override { ASSERT_EQ(KompraDWrapper::load(), 0); }
  void TearDown() override {
    // The vote handle is shared by all managers, so one left behind would reach the next test.
    // Managers local to a test body are already gone by now.
    EXPECT_EQ(KompraDManager::vote_handle(), 0u) << "a test leaves no vote handle behind";
    while (KompraDWrapper::load_count() > 0) KompraDWrapper::unload();
  }
  StandIn lib;
};

TEST_F(KompraD, FirmwareVersions) {
  // Drops the load made in SetUp; the version is to be read by a first load, not by one that only
  // adds to the count.
  KompraDWrapper::unload();
  ASSERT_FALSE(KompraDWrapper::loaded());
  // The top byte is the major number, the next the minor, and the low part the patch: 0x0101000F
  // is 1.1.15. They compare in that order, so 1.2.0 passes with a patch of 0, while 1.0.32 fails
  // although 32 is above 16.
  const struct {
    uint32_t version;
    int result;
    const char* line;
  } cases[] = {
      {0x01010010, 0, nullptr},
      {0x02000000, 0, nullptr},
      {0x01020000, 0, nullptr},
      {0x0101000F, -1, "kompra_d_Wrapper_loader:85::ERROR:KOMPRA_D Firmware Version Mismatch. Current Version: 1.1.15, "
                       "Minimum Version: 1.1.16"},
      {0x01000020, -1, "kompra_d_Wrapper_loader:85::ERROR:KOMPRA_D Firmware Version Mismatch. Current Version: 1.0.32"},
      {0x00090000, -1, "kompra_d_Wrapper_loader:90::ERROR:KOMPRA_D Firmware Version Mismatch. Current Version: 0.9.0, "
                       "Minimum Version: 1.1.16"},
  };
  for (const auto& c : cases) {
    lib.set_version(c.version);
    zp_test::LogCapture cap(0);
    EXPECT_EQ(KompraDWrapper::load(), c.result) << std::hex << c.version;
    EXPECT_EQ(KompraDWrapper::loaded(), c.result == 0);
    if (c.line) {
      EXPECT_TRUE(cap.contains(c.line)) << c.line;
    }
    // Runs after refused loads as well, so the next case starts with nothing loaded.
    KompraDWrapper::unload();
    EXPECT_FALSE(KompraDWrapper::loaded());
  }
  lib.set_version(0x01010010);
}

TEST_F(KompraD, LoadCountsAndTheLastUnloadCloses) {
  EXPECT_EQ(KompraDWrapper::load(), 0);
  // One load from SetUp and one from this test.
  EXPECT_EQ(KompraDWrapper::load_count(), 2u);
  KompraDWrapper::unload();
  EXPECT_TRUE(KompraDWrapper::loaded());
  KompraDWrapper::unload();
  EXPECT_FALSE(KompraDWrapper::loaded());
  // An unload at zero must leave the count at zero and not wrap it round.
  KompraDWrapper::unload();  // nothing left to drop
  EXPECT_EQ(KompraDWrapper::load_count(), 0u);
  // The library is never looked for in the current directory.
  EXPECT_EQ(KompraDWrapper::library_path().front(), '/');
  EXPECT_NE(KompraDWrapper::library_path().find("/libKompraD.so"), std::string::npos);
}

TEST_F(KompraD, Nv12TensorMakesYAndUvRecords) {
  KompraDManager m;
  ImageTensor t(64, 96, 1, DType::QUInt8);
  // Code 2 is the pair: one call adds a Y record, which keeps code 2, and a UV record with code 4.
  ASSERT_EQ(m.setup_surface(true, 0, &t, 2), 0);
  ASSERT_EQ(m.surfaces(true).size(), 2u);
  const SurfaceRecord &y = m.surfaces(true)[0], &uv = m.surfaces(true)[1];
  EXPECT_EQ(y.format, 2u) << "the first record keeps the combined code";
  EXPECT_EQ(uv.format, 4u);
  EXPECT_EQ(uv.is_second_plane, 1);
  // The colour is that of the plane alone, so Y takes the colour of code 3 although its format
  // field says 2.
  EXPECT_EQ(y.desc.colour, komprad::surface_colour(3));
  EXPECT_EQ(uv.desc.colour, komprad::surface_colour(4));
  EXPECT_EQ(y.desc.height, 64);
  EXPECT_EQ(y.desc.width, 96);
  // The width of 96 rounds up to a stride of 128, so the Y plane takes 64 * 128 = 8192 bytes and
  // not 6144.
  EXPECT_EQ(y.desc.frame_size, 64u * 128) << "rows aligned to the stand-in's stride";
  EXPECT_EQ(m.handle_count(true), 2u);
  // Element size and uncompressed refusals.
  zp_test::LogCapture cap(0);
  // Elements of two bytes, against a format that has one.
  ImageTensor wide(4, 4, 1, DType::QUInt16);
  EXPECT_EQ(m.setup_surface(true, 1, &wide, 2), 1);
  EXPECT_TRUE(cap.contains("kompra_d_manager:38::ERROR:Element size 1 doesn't match element size of KOMPRA Format "
                           "KOMPRA_NV12_YUV"));
  // Format 0 stands for an uncompressed buffer, which has no surface to set up.
  EXPECT_EQ(m.setup_surface(true, 1, &t, 0), 1);
  EXPECT_TRUE(cap.contains(":45::ERROR:Tried to set up KOMPRA Surface for uncompressed buffer"));
  EXPECT_EQ(m.setup_surface(true, 1, nullptr, 1), 1);
  // A code with no name gives a printable text, so callers can log it as it is.
  EXPECT_EQ(komprad::format_name(33), std::string("UNKNOWN_FORMAT"));
}

TEST_F(KompraD, TheSeventeenthHandleIsRefused) {
  KompraDManager m;
  ImageTensor t(8, 8, 1, DType::QUInt8);
  for (unsigned i = 0; i < 7; ++i) ASSERT_EQ(m.setup_surface(true, i, &t, 2), 0) << i;  // 14 handles
  ASSERT_EQ(m.setup_surface(true, 7, &t, 1), 0);                                         // 15
  zp_test::LogCapture cap(0);
  // The pair is refused whole: had one plane been kept, the count would be 16 already and the
  // single surface after it would fail.
  EXPECT_EQ(m.setup_surface(true, 8, &t, 2), 1) << "a pair would make 17";
  EXPECT_TRUE(cap.contains("kompra_d_manager:59::ERROR:KOMPRA-D surface handle max is 16"));
  EXPECT_EQ(m.setup_surface(true, 8, &t, 1), 0);  // 16
  EXPECT_EQ(m.setup_surface(true, 9, &t, 1), 1);
  // Still 16 after two refusals, so a refused call adds nothing to the count.
  EXPECT_EQ(m.handle_count(true), 16u);
  EXPECT_EQ(m.setup_surface(false, 0, &t, 1), 0) << "each direction counts its own";
}

TEST_F(KompraD, OutputsMustBeOneSurfaceOrOnePair) {
  ImageTensor t(8, 8, 1, DType::QUInt8);
  // One capture serves all the blocks; the line number within each message tells which check
  // refused.
  zp_test::LogCapture cap(0);
  {
    KompraDManager m;
    // Formats 1 and 3 are two separate surfaces that do not form a pair. setup_surface accepts
    // them one at a time; setup_hardware is where the set is judged, and its refusal also empties
    // the list.
    m.setup_surface(false, 0, &t, 1);
    m.setup_surface(false, 1, &t, 3);
    EXPECT_EQ(m.setup_hardware(false), -1);
    EXPECT_TRUE(cap.contains(":140::ERROR:KOMPRA-D is only supported for One Output Pair of the same type"));
    EXPECT_TRUE(m.surfaces(false).empty());
  }
  {
    KompraDManager m;
    // The pair already counts as two, so the single surface makes three outputs.
    m.setup_surface(false, 0, &t, 2);
    m.setup_surface(false, 1, &t, 1);
    EXPECT_EQ(m.setup_hardware(false), -1);
    EXPECT_TRUE(cap.contains(":126::ERROR:KOMPRA-D is only supported for one output surface or output surface pair"));
  }
  {
    KompraDManager m;
    m.setup_surface(false, 0, &t, 4);
    m.setup_surface(false, 1, &t, 3);
    EXPECT_EQ(m.setup_hardware(false), 0) << "a UV and a Y plane of one family, either order";
    // Successful hardware setup leaves a vote handle. Counted as active, this manager is the last
    // graph when it is destroyed and frees the handle, which TearDown requires.
    m.add_active_graph();
  }
  {
    KompraDManager m;
    m.setup_surface(true, 0, &t, 1);
    // Failures are chosen by the name of the library call, and must be set before the step that
    // makes it.
    lib.fail("AllocMultiSurfaces");
    EXPECT_EQ(m.setup_hardware(true), -1);
    EXPECT_TRUE(cap.contains(":178::ERROR:Failed to allocate KOMPRA-D Multi Surface"));
    lib.fail("");
  }
}

TEST_F(KompraD, VotesAndTeardownKeepTheVoteHandleUntilTheLastGraph) {
  ImageTensor t(8, 8, 1, DType::QUInt8);
  // Both managers are on the heap so that the test can delete them in a chosen order.
  auto* first = new KompraDManager;
  first->setup_surface(true, 0, &t, 1);
  ASSERT_EQ(first->setup_hardware(true), 0);
  const uint32_t vote = KompraDManager::vote_handle();
  ASSERT_EQ(vote, first->surfaces(true)[0].desc.handle);
  first->add_active_graph();
  // A repeated call by one manager must not count twice, or the count would not reach 0 when both
  // are deleted and the vote handle would stay.
  first->add_active_graph();  // counted once
  EXPECT_EQ(KompraDManager::active_graphs(), 1);

  auto* second = new KompraDManager;
  second->setup_surface(true, 0, &t, 1);
  second->setup_surface(true, 1, &t, 1);
  ASSERT_EQ(second->setup_hardware(true), 0);
  second->add_active_graph();
  EXPECT_EQ(KompraDManager::vote_handle(), vote) << "the first handle ever stays the vote handle";

  EXPECT_EQ(first->vote_clock(true, 0, 0), 0);
  EXPECT_EQ(first->vote_clock(true, 0, 0), 0);
  // The vote last sent is shared by the managers: the same vote from a second graph sends nothing.
  EXPECT_EQ(second->vote_clock(true, 0, 0), 0);
  // These values differ from the last vote, so a disabling line goes out first. The 10 is sent as
  // 320, 32 times as much, and the 30 unchanged; the zeros of the earlier votes were sent as
  // 100000 and 20.
  EXPECT_EQ(first->vote_clock(true, 10, 30), 0);
  EXPECT_EQ(first->vote_clock(false, 0, 0), 0);
  EXPECT_EQ(first->vote_clock(false, 0, 0), 0);
  // The log also holds the calls made during setup, so the comparison starts at the first vote.
  EXPECT_EQ(lib.calls().substr(lib.calls().find("vote")),
            "vote 796800000 100000 20\n"  // equal votes send one
            "vote 0 0 0\n"                // a changed vote first disables the old one
            "vote 796800000 320 30\n"
            "vote 0 0 0\n");

  // Taken just before the delete, to show that removing the first graph frees no surface: its only
  // one is the handle the second graph still votes with.
  const uint32_t before = lib.live();
  delete first;
  EXPECT_EQ(lib.live(), before) << "the first graph's only surface is the vote handle";
  EXPECT_EQ(KompraDManager::vote_handle(), vote);
  EXPECT_EQ(KompraDManager::active_graphs(), 1);
  delete second;
  EXPECT_EQ(KompraDManager::vote_handle(), 0u);
  EXPECT_EQ(KompraDManager::active_graphs(), 0);
  EXPECT_EQ(lib.live(), 0u) << "the last graph frees its surfaces and the vote handle";
}

TEST_F(KompraD, FramesLocksAndLookups) {
  // One page holds the Y plane and, at the chroma offset, the UV plane.
  ImageTensor t(16, 100, 1, DType::QUInt8, 16 * 128 * 3 / 2);
  KompraDManager m;
  ASSERT_EQ(m.setup_surface(true, 0, &t, 2), 0);
  ASSERT_EQ(m.setup_hardware(true), 0);
  m.add_active_graph();
  ASSERT_EQ(m.register_frame(true, 0, &t, nullptr, 2, false), 0);
  const SurfaceRecord &y = m.surfaces(true)[0], &uv = m.surfaces(true)[1];
  const auto base = reinterpret_cast<uintptr_t>(t.raw_data());
  EXPECT_EQ(y.desc.address, base & ~uintptr_t{0xFFF});
  EXPECT_EQ(y.desc.length, 16u * 128);
  // Both planes lie in one page, so the UV length counts from the page start: 2048 bytes of Y and
  // 1024 of UV give 3072.
  EXPECT_EQ(uv.desc.length, t.total_storage_bytes()) << "from the page start to the plane's end";
  EXPECT_NE(y.desc.aperture.base, 0u);
  EXPECT_EQ(y.desc.aperture.stride, 128u);
  auto* data = static_cast<uint8_t*>(t.raw_data());
  EXPECT_EQ(m.find_surface(true, 0, data + 10), &y);
  // Offset 2053 lies past the 2048 bytes of Y, so the lookup for index 0 must go on to the second
  // plane's record.
  EXPECT_EQ(m.find_surface(true, 0, data + 16 * 128 + 5), &uv) << "the partner plane by address";
  // The address is a known one, but index 1 was not set up; the index has to match too.
  EXPECT_EQ(m.find_surface(true, 1, data), nullptr);

  ASSERT_EQ(m.setup_surfaces(true), 0);
  // Locking the surfaces raises the count for this handle to 1, and release_surfaces brings it
  // back to 0.
  EXPECT_EQ(lib.locks(y.desc.handle, 0), 1);
  EXPECT_EQ(m.release_surfaces(), 0);
  EXPECT_EQ(lib.locks(y.desc.handle, 0), 0);
  lib.fail("MultiSurfaceLock");
  zp_test::LogCapture cap(0);
  EXPECT_NE(m.setup_surfaces(true), 0);
  EXPECT_TRUE(cap.contains(":556::ERROR:Error Locking Multi Surface For Input"));
  lib.fail("register_frame");
  // The same arguments succeeded above, so the refusal comes from the failing library call alone.
  EXPECT_EQ(m.register_frame(true, 0, &t, nullptr, 2, false), -1);
  EXPECT_TRUE(cap.contains(":291::ERROR:Failed to register KOMPRA-D Frame"));
  lib.fail("");
  // Index 3 has no surface record, so registration stops with an error of its own.
  EXPECT_EQ(m.register_frame(true, 3, &t, nullptr, 2, false), -1);
  EXPECT_TRUE(cap.contains(":256::ERROR:Error finding corresponding KOMPRA Hardware Surface"));
  // Worked out from the stride of 128 and not the width: 16 * 128 * 3 / 2 is 3072, where a width
  // of 100 would give 2400.
  EXPECT_EQ(m.get_expected_size(&t, 2), 16u * 128 * 3 / 2);
}

// The stand-in's state is the library's own: when the last user closes the
// library (here the loader alone holds it), nothing it allocated stays
// behind. Shown by the leak checker of the sanitizer build.
TEST(KompraDStandIn, ClosingTheLibraryLeavesNothingAllocated) {
#ifdef __SANITIZE_ADDRESS__
  // This test uses no fixture, since a StandIn would hold the library open and the unload below
  // would not close it. A count of 0 shows that earlier tests left no load behind either.
  ASSERT_EQ(KompraDWrapper::load_count(), 0u);
  ASSERT_EQ(KompraDWrapper::load(), 0);  // reads the firmware version: the state is made
  KompraDWrapper::unload();
  ASSERT_FALSE(KompraDWrapper::loaded());
  // Checks for leaks at this point and returns nonzero if it finds one, without ending the
  // process. It has to follow the unload: while the library is mapped, its own variables can still
  // point to what it allocated.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
  GTEST_SKIP() << "the leak checker runs in the sanitizer build";
#endif
}

}  // namespace
}  // namespace komprad_test
