#pragma once
// Test-only: capture what reaches the debug output instead of standard error.
#include <string>
#include <vector>

namespace zp_platform {

struct DebugRecord {
  std::string via;  // "Sedu_debug_v2" or "Sedu_debug"
  int prio;
  std::string file;
  int line;
  std::string text;
};

// While a capture is active, debug output is recorded and not written out.
void debug_capture_begin();
std::vector<DebugRecord> debug_capture_end();

}  // namespace zp_platform
