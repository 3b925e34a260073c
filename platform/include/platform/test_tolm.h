#pragma once
// Test-only control of the Tolm unit stand-in (platform/tolm_unit.h), for the
// calling thread's unit.
#include <cstdint>
#include <vector>

#include "platform/tolm_unit.h"

namespace zp_platform {

enum class TolmOp : uint32_t { ActLoad, WtLoad, BiasLoad, AccStore, Convert, CvtStore, Clear, Swap };

// One issued operation and its operands as given (a = address or word).
struct TolmTraceEntry {
  TolmOp op;
  uint32_t a, b, form;
  // Weight loads: 1 when the block was skipped (a compressed code other than 0).
  uint32_t skipped;
};

// Clears accumulators, banks, results and the trace; tracing is left off.
void tolm_reset();
// Records every operation from now on (off by default: kernels issue many).
void tolm_trace_enable(bool on);
const std::vector<TolmTraceEntry>& tolm_trace();
// The raw accumulator of the active set (position 0-63, channel 0-127).
int64_t tolm_acc(uint32_t position, uint32_t channel);

}  // namespace zp_platform
