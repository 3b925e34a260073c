#pragma once
// What the 16- and 8-bit RMS normalization files share: code reads through
// the tensor's own addressing and the checks before a body writes. The error
// lines carry the calling file's name (kLogFile).
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "ops/norm/layernorm.h"
#include "ops/common/op_util.h"

namespace trisk::ops_int {

inline uint32_t rms_ceil_div(uint32_t a, uint32_t b) { return static_cast<uint32_t>((uint64_t{a} + b - 1) / b); }

// The raw code at (b, h, w, d); 0 where the position has no storage.
template <class E>
uint32_t rms_code(Tensor const& t, unsigned b, unsigned h, unsigned w, unsigned d) {
  auto const* p = static_cast<E const*>(element_at(t, b, h, w, d, nullptr));
  return p == nullptr ? 0u : uint32_t{*p};
}

// The first element read as a real value through its interface.
inline float rms_first_real(Tensor const& t) {
  InterfaceRef r;
  void const* p = element_at(t, 0, 0, 0, 0, &r);
  return r.read_float(p);
}

inline bool rms_input_there(Tensor const& in, char const* kLogFile) {
  if (storage_covers_dims(in)) return true;
  OPLOG_ERROR("the input's storage does not cover its extents");
  return false;
}

template <class E, class T>
bool rms_rows_hold(FlatRows<E, T> const& r, unsigned rows, uint64_t span, char const* what, char const* kLogFile) {
  if (span <= 0xFFFFFFFFu && r.holds(rows, span)) return true;
  OPLOG_ERROR("%s of last extent %u and %u elements cannot hold %u rows of %llu", what, r.R,
              static_cast<unsigned>(r.storage), rows, static_cast<unsigned long long>(span));
  return false;
}

inline bool rms_output_covers(Tensor const& out, dims4 const& in, char const* kLogFile) {
  const dims4 o = dims_of(out);
  if (covers(o, in) && storage_covers_dims(out)) return true;
  ZP_OPINT_SMALL_OUTPUT(o, in);
  return false;
}

}  // namespace trisk::ops_int
