// The tagged arguments of execution and configuration.
#include <gtest/gtest.h>

#include <vector>

#include "engine/api/execute_args.h"
#include "tests/support/log_capture.h"

namespace execute_args_test {
namespace {

using trisk::api::ExecuteArgs;
using trisk::api::parse_execute_args;

// Feeds tagged records to parse_execute_args and checks the ExecuteArgs it fills, its return code
// and its log lines. One helper makes a record and another turns a pointer into the 64-bit address
// that a record carries. An accepted set is tried first, then refused ones, where a single bad
// record fails the whole call with one line.
ormand_nn_tagged_arg arg(uint32_t tag, uint64_t address, uint64_t length) { return {tag, 0, {address, length}}; }
uint64_t addr(void const* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(ExecuteArgs, TensorArraysAndTheSubgraph) {
  ormand_nn_wide_tensordef in[2] = {}, out[1] = {};
  in[1].data = 0x1234;
  in[1].dataLen = 16;
  // The subgraph record stands between the two tensor records, so the parser cannot rely on inputs
  // and outputs being neighbours.
  std::vector<ormand_nn_tagged_arg> a = {arg(ORMAND_NN_ARG_TAG_IO_TENSORS_INPUT, addr(in), 2),
                                         arg(ORMAND_NN_ARG_TAG_SUBGRAPH_EXECUTE, 0xABC0, 3),
                                         arg(ORMAND_NN_ARG_TAG_IO_TENSORS_OUTPUT, addr(out), 1)};
  zp_test::LogCapture cap(4);
  ExecuteArgs e;
  ASSERT_EQ(parse_execute_args(a.data(), 3, e), 0);
  EXPECT_EQ(e.itensors, in);
  EXPECT_EQ(e.n_in, 2u);
  EXPECT_EQ(e.otensors, out);
  EXPECT_EQ(e.n_out, 1u);
  EXPECT_TRUE(e.has_subgraph);
  EXPECT_EQ(e.subgraph, 0xABC0u);
  EXPECT_EQ(e.iters, 3u);
  // The parser reads the tensor array to log it; the data value 0x1234 is no real buffer and is
  // printed padded to 12 digits.
  EXPECT_TRUE(cap.contains("c_interface:1221:itensors[1] = {data=0x000000001234, dataLen=16}\n"));
  EXPECT_TRUE(cap.contains("c_interface:1258:SUBGRAPH_EXECUTE = {graph=0x00000000abc0, iters=3}\n"));
  ExecuteArgs none;
  ASSERT_EQ(parse_execute_args(nullptr, 0, none), 0);
  EXPECT_FALSE(none.any());
}

TEST(ExecuteArgs, RefusedArguments) {
  ormand_nn_wide_tensordef t[1] = {};
  struct Case {
    std::vector<ormand_nn_tagged_arg> args;
    const char* error;
  };
  // Tags 12, 13 and 16 are the input, output and subgraph tags. 0x100000000 is the first address
  // beyond 32 bits. In the last row a good record precedes the unknown tag 20, and the call still
  // fails.
  const Case cases[] = {
      {{arg(12, addr(t), 1), arg(12, addr(t), 1)}, "c_interface:1203::ERROR:only one instance of IO_TENSORS_INPUT expected!\n"},
      {{arg(13, addr(t), 1), arg(13, addr(t), 1)}, "c_interface:1228::ERROR:only one instance of IO_TENSORS_OUTPUT expected!\n"},
      {{arg(16, 1, 1), arg(16, 2, 1)}, "c_interface:1253::ERROR:only one subgraph can be pushed for execution!\n"},
      {{arg(12, 0x100000000ull, 1)}, "c_interface:1208::ERROR:input tensordef pointer 0x000100000000 MUST BE near!\n"},
      {{arg(13, 0x2300000000ull, 1)}, "c_interface:1233::ERROR:output tensordef pointer 0x002300000000 MUST BE near!\n"},
      {{arg(4, 0, 0)}, "c_interface:1262::ERROR:unknown argument tag 4!\n"},
      {{arg(12, addr(t), 1), arg(20, 0, 0)}, "c_interface:1262::ERROR:unknown argument tag 20!\n"},
  };
  for (Case const& c : cases) {
    zp_test::LogCapture cap;
    ExecuteArgs e;
    EXPECT_EQ(parse_execute_args(c.args.data(), static_cast<uint32_t>(c.args.size()), e), -1) << c.error;
    ASSERT_EQ(cap.messages().size(), 1u) << c.error;
    EXPECT_EQ(cap.messages()[0].text, c.error);
  }
}

}  // namespace
}  // namespace execute_args_test
