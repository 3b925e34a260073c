// Graph construction with Kompra-D asked for, over the wrapper library stand-in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/graph/komprad.h"
#include "tests/engine/graph/construct_fixtures.h"
#include "tests/support/log_capture.h"

namespace komprad_graph_test {
namespace {

using namespace construct_test;

class KompraDGraph : public ConstructTest {
 protected:
  KompraDGraph() {
    lib_ = dlopen(komprad::KompraDWrapper::library_path().c_str(), RTLD_NOW);
    EXPECT_NE(lib_, nullptr);
    set_version_ = reinterpret_cast<void (*)(uint32_t)>(dlsym(lib_, "zp_komprad_test_set_version"));
    reinterpret_cast<void (*)()>(dlsym(lib_, "zp_komprad_test_reset"))();
  }
  ~KompraDGraph() override {
    // Puts back 1.1.16, the lowest accepted version, while the handle is still open, so a test
    // that lowered it leaves nothing for the next.
    set_version_(0x01010010);
    dlclose(lib_);
  }
  void* lib_;
  void (*set_version_)(uint32_t);
};

TEST_F(KompraDGraph, AGraphAskingForKompraDLoadsRunsAndLetsTheLibraryGo) {
  auto r = load(SmallGraph{}, 0, {{"enable_komprad", 0, "3", 0}});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(komprad::KompraDWrapper::loaded());
  for (int run = 0; run < 3; ++run) EXPECT_EQ(r.graph->execute(*env), 0);
  // No surface was set up for index 0, so the lookups answer with null or zeros instead of
  // failing.
  EXPECT_EQ(r.graph->komprad_get_corresponding_surface(0, true, nullptr), nullptr);
  EXPECT_EQ(r.graph->komprad_get_corresponding_surface_base_ptr_and_stride(0, true, nullptr).base, 0u);
  EXPECT_EQ(r.graph->komprad_get_corresponding_surface_base_ptr_and_stride(0, true, nullptr).stride, 0);
  trisk::graph_registry_delete_all();
  // The fixture's lib_ still holds the library open here, so loaded() tells of the wrapper's own
  // use and not of whether the library is mapped.
  EXPECT_FALSE(komprad::KompraDWrapper::loaded()) << "the last graph unloads the library";
  EXPECT_EQ(komprad::KompraDWrapper::load_count(), 0u);
}

TEST_F(KompraDGraph, ALibraryTooOldRefusesTheGraph) {
  // One step below the minimum: 0x0101000F is 1.1.15. It must be set before load, which is when
  // the version is checked.
  set_version_(0x0101000F);
  zp_test::LogCapture cap(0);
  auto r = load(SmallGraph{}, 0, {{"enable_komprad", 0, "1", 0}});
  EXPECT_EQ(r.graph, nullptr);
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(cap.contains("KOMPRA_D Firmware Version Mismatch. Current Version: 1.1.15"));
  EXPECT_TRUE(cap.contains("Failed to Acquire Kompra-D Compression Hardware"));
  EXPECT_EQ(komprad::KompraDWrapper::load_count(), 0u) << "the refused graph gave its load back";
}

// The loader finds no library beside the program: run in a copy of this
// test program placed in a directory of its own.
class KompraDAbsent : public ConstructTest {};

TEST_F(KompraDAbsent, AMissingLibraryRefusesTheGraph) {
  namespace fs = std::filesystem;
  // The variable tells the two roles apart: without it the process is the parent, which makes the
  // copy and waits; with it, the child, which goes on to the real checks below.
  if (std::getenv("ZP_KOMPRAD_ABSENT") == nullptr) {
    char dir_template[] = "/tmp/zp_komprad_XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a literal.
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const fs::path dir(dir_template);
    const fs::path copy = dir / "engine_graph_tests";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
    std::string filter = "--gtest_filter=KompraDAbsent.AMissingLibraryRefusesTheGraph";
    std::string program = copy.string();
    // argv and envp hold bare pointers into these strings, so the strings must live until
    // posix_spawn returns. Both arrays end with a null pointer.
    char* argv[] = {program.data(), filter.data(), nullptr};
    std::vector<char*> envp;
    std::string flag = "ZP_KOMPRAD_ABSENT=1";
    envp.push_back(flag.data());
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    // Wait before removing the directory, since the child is running from it.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    fs::remove_all(dir);
    // A child killed by a signal has no exit status to read, so this comes before WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the copy's test failed";
    return;
  }
  // In the child the path must lead to nothing, or the load below would not meet a missing
  // library.
  ASSERT_FALSE(fs::exists(komprad::KompraDWrapper::library_path()));
  zp_test::LogCapture cap(11);
  auto r = load(SmallGraph{}, 0, {{"enable_komprad", 0, "1", 0}});
  EXPECT_EQ(r.graph, nullptr);
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(cap.contains("Unable to open KOMPRA-D Library"));
  EXPECT_TRUE(cap.contains("Failed to Acquire Kompra-D Compression Hardware"));
  EXPECT_FALSE(komprad::KompraDWrapper::loaded());
  EXPECT_EQ(komprad::KompraDWrapper::load_count(), 0u) << "the refused graph gave its load back";
  // Without Kompra-D asked for, the same graph loads.
  auto plain = load(SmallGraph{});
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(plain.graph, nullptr);
}

}  // namespace
}  // namespace komprad_graph_test
