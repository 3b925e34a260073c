// "op_debug" and "op_debug_dumpdir" given at load: compilation installs the
// debug hook, and a run of the sample graph dumps every op's outputs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ormand_nn.h"
#include "tests/engine/api/api_fixture.h"
#include "tests/support/log_capture.h"

namespace api_test {
namespace op_debug_api_test {
namespace {

// A file that is missing or can't be opened gives an empty string instead of an exception, so a
// dump that was not written shows up as a failed comparison in the caller.
std::string read_all(std::filesystem::path const& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The result points into both strings and copies nothing, so the caller's strings must live until
// the load that takes the options returns. The tests keep them in named locals for this.
optionpair pair(std::string const& name, std::string const& value) {
  return {name.c_str(), static_cast<uint32_t>(name.size()), value.c_str(), static_cast<uint32_t>(value.size())};
}

struct OpDebugApi : ApiTest {
  OpDebugApi() {
    // The process id keeps test processes that run side by side out of each other's directory.
    // Removing it first clears what an earlier process with the same id may have left, which the
    // emptiness check below relies on.
    dir = std::filesystem::temp_directory_path() / ("zp_op_debug_api_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~OpDebugApi() override { std::filesystem::remove_all(dir); }

  // Fits only a sample of dims {3, 5} with one output: 15 floats, 60 bytes per tensor. The caller
  // must size y to at least 15 floats.
  int run(OrmandNNGraph* g, std::vector<float>& y) {
    std::vector<float> a(15), b(15);
    for (int i = 0; i < 15; ++i) {
      a[i] = float(i);
      b[i] = 0.25f * float(i);
    }
    ormand_nn_tensordef in[2] = {};
    in[0] = {{}, 4, a.data(), 60, 0, 0};
    in[1] = {{}, 4, b.data(), 60, 0, 0};
    ormand_nn_tensordef out = {{}, 0, y.data(), 60, 0, 0};
    return ormand_nn_execute(env, g, in, 2, &out, 1);
  }

  std::filesystem::path dir;
};

TEST_F(OpDebugApi, ARunDumpsEachOpsOutputsAndDescribesThem) {
  zp_test::SampleGraph s;
  s.dims = {3, 5};
  s.outputs = 1;
  const std::string dump = dir.string();
  OrmandNNGraph* g = nullptr;
  const std::string on = "1", key = "op_debug", dir_key = "op_debug_dumpdir";
  ASSERT_EQ(load(s, &g, {}, {pair(key, on), pair(dir_key, dump)}), 0);
  // No expected sum is negative, so an element the run failed to write can't pass for a result.
  std::vector<float> y(15, -1.0f);
  // Made after the load, so the messages checked below come from the run alone.
  zp_test::LogCapture log(11);
  ASSERT_EQ(run(g, y), 0);
  // The sum is i + 0.25 * i, for example 3 + 0.75 = 3.75 at i = 3. These values are exact in
  // float, so plain equality holds.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(y[i], 1.25f * float(i));
  EXPECT_TRUE(log.contains("ID 0x0000000000001006: list=main, gate=0, done=-1\n1 outputs:\n  0: ")) << "the add";
  EXPECT_TRUE(log.contains("1 outputs:"));

  // The add (op 0x1006): its output of dims 1, 1, 3, 5.
  EXPECT_EQ(read_all(dir / "meta_0000000000001006_00.py"),
            "{\t'id':0x0000000000001006, 'out_idx':0,\n\t'dims':[1,1,3,5],\n}\n");
  const std::string raw = read_all(dir / "data_0000000000001006_00.raw");
  ASSERT_EQ(raw.size(), 60u);
  std::vector<float> v(15);
  std::memcpy(v.data(), raw.data(), 60);
  // The raw dump must hold the same floats the caller received, in the same order and with no
  // header, as its 60 bytes are exactly 15 * 4.
  EXPECT_EQ(v, y);
  // The two input ops' outputs too; the output op has none.
  for (unsigned id = 0x1004; id <= 0x1006; ++id) {
    char name[64];
    // The id is padded to 16 hex digits, so 0x1004 gives meta_0000000000001004_00.py.
    std::snprintf(name, sizeof name, "meta_%016x_00.py", id);
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "meta_0000000000001007_00.py"));
}

TEST_F(OpDebugApi, WithoutTheOptionNothingIsWritten) {
  zp_test::SampleGraph s;
  s.dims = {3, 5};
  s.outputs = 1;
  OrmandNNGraph* g = nullptr;
  const std::string dump = dir.string(), dir_key = "op_debug_dumpdir";
  // Only the directory is given, which must not switch the dump on by itself. The fixture made the
  // directory empty, so any file in it would come from the load or the run.
  ASSERT_EQ(load(s, &g, {}, {pair(dir_key, dump)}), 0);
  std::vector<float> y(15, -1.0f);
  ASSERT_EQ(run(g, y), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

}  // namespace
}  // namespace op_debug_api_test
}  // namespace api_test
