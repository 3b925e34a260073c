#pragma once
// What the router handed the core's graph deserializer, call by call. The
// test executable links with --wrap=ormand_nn_deserialize_graph: the wrapper
// copies the views and arguments and calls the real core.
#include <cstdint>
#include <string>
#include <vector>

#include "ormand_nn.h"

namespace zp_test {

struct DeserCall {
  uint64_t env = 0;
  const void* blob = nullptr;
  uint32_t length = 0;
  std::vector<uint8_t> viewBytes;  // n_options records of 16 bytes
  std::vector<std::pair<std::string, std::string>> options;  // their texts, by the lengths given
  std::vector<uint8_t> argBytes;   // n_args records of 24 bytes
  int result = 0;
};

std::vector<DeserCall>& deserCalls();

}  // namespace zp_test
