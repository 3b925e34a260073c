#pragma once
// Expected error texts in tests.
#include <stdexcept>
#include <string>

namespace zp_test {

// The text of the std::runtime_error fn throws, or "(no exception)".
template <class Fn>
std::string runtime_error_text(Fn fn) {
  try {
    fn();
  } catch (std::runtime_error const& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace zp_test
