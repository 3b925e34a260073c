#pragma once
// Shared by the pool tests: an output operand of a tag and dims, and the text
// after a key in the first captured log line that has it.
#include <string>
#include <utility>

#include "tests/ops/common/fp16_values.h"
#include "tests/ops/common/op_graph.h"
#include "tests/support/log_capture.h"

namespace ops_int_test::pool_support {

inline OpTensor output(std::string tag, fp16_values::Dims d) { return fp16_values::out_t(std::move(tag), std::move(d)); }

inline std::string trace_of(zp_test::LogCapture const& log, std::string const& key) {
  for (auto const& m : log.messages()) {
    const size_t p = m.text.find(key);
    if (p != std::string::npos) {
      std::string s = m.text.substr(p + key.size());
      while (!s.empty() && s.back() == '\n') s.pop_back();
      return s;
    }
  }
  return "";
}

}  // namespace ops_int_test::pool_support
