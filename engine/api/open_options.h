#pragma once
// The option text of ormand_nn_open: options "&" (or "&_"), a key, "=" and a
// value, in any order and anywhere in the text; text that matches no option is
// ignored. Matched by hand, left to right, as the interface's four patterns
// would match them (ECMAScript, default flags):
//   &_?ormnn_ei=([a-zA-Z0-9_]+),(-?\d+),(-?\d+),(-?\d+)   every match
//   &_?ormnn_prof_out=([^&=,]+)                            first match
//   &_?ormnn_workers=(\d+)                                 first match
//   &_?ormnn_env_priority=([0-9]+)                         first match
#include <cstdint>
#include <string>

namespace trisk {

using ErrorInjectionFn = void (*)(const char* name, int a, int b, int c, bool first);
using ProfFilenameFn = void (*)(const char* filename);

struct OpenOptions {
  bool create_threads = true;
  uint32_t priority = 0;  // as parsed; the environment takes its low 16 bits
};

// Parses `text` (null or empty: the defaults), calling `inject` for every
// error-injection option whose counts fit in 32 bits (the others are logged
// and skipped) and `prof` for the first profiling-output option. False, with
// an error logged, when the priority does not fit in 32 bits.
bool parse_open_options(const char* text, OpenOptions& out, ErrorInjectionFn inject, ProfFilenameFn prof);

}  // namespace trisk
