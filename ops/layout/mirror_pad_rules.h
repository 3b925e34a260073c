#pragma once
// What every MirrorPad body shares: the pad table (element r N + c, row 0
// batch to 3 depth, column 0 before and 1 after, each through float to an
// unsigned amount, negatives 0), the mode (non-zero: reflect), the index
// mapping and the validation of the amounts.
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "engine/tensor/tensor_types.h"
#include "ops/common/op_util.h"

namespace trisk::ops_int {

struct MirrorPads {
  uint32_t before[4] = {}, after[4] = {};
  uint32_t m = 0;  // 1 reflect, 0 symmetric

  // Reads and validates against the input's extents. False for a violation
  // (no line) or for operands that cannot hold the table or the mode (a line).
  bool read(char const* file, Int32Tensor const& table, Tensor const& mode, dims4 const& e) {
    const dims4 t = dims_of(table);
    const uint32_t N = t[3];
    if (N < 2 || count_of(t) < 3ull * N + 2 || !storage_covers_dims(table) || count_of(dims_of(mode)) == 0 ||
        !holds_elements(mode)) {
      zeltodsp_log(0, "%s:%d::ERROR:MirrorPad wants a pad table of four rows of two and a mode value\n", file,
                   __LINE__);
      return false;
    }
    long i0[4] = {0, 0, 0, 0};
    int32_t const* words = table.element_ptr(4, i0);
    for (unsigned r = 0; r < 4; ++r) {
      before[r] = amount(words[r * N]);
      after[r] = amount(words[r * N + 1]);
    }
    InterfaceRef ref;
    const float mv = ref.read_float(element_at(mode, 0, 0, 0, 0, &ref));
    m = (mv == mv && (mv >= 1.0f || mv <= -1.0f)) ? 1 : 0;
    for (unsigned d = 0; d < 4; ++d) {
      if (!allowed(before[d], e[d]) || !allowed(after[d], e[d])) return false;
    }
    return true;
  }

  // Reflect leaves out the edge: at most L - 1 (only 0 for an empty
  // dimension, rather than a limit that wraps); symmetric at most L.
  bool allowed(uint32_t amount, uint32_t L) const { return m == 1 ? (L == 0 ? amount == 0 : amount <= L - 1) : amount <= L; }

  // Input index of output index i along dim of input length L.
  uint32_t source(unsigned dim, uint32_t L, uint32_t i) const {
    const uint32_t p = before[dim];
    if (i < p) return p - 1 + m - i;
    if (i < p + L) return i - p;
    return 2 * L + p - 1 - m - i;
  }

  dims4 padded(dims4 const& e) const {
    dims4 r;
    for (unsigned d = 0; d < 4; ++d) r[d] = e[d] + before[d] + after[d];
    return r;
  }

  // The bodies write the padded extent: the output must be shaped for it.
  bool output_fits(char const* file, Tensor const& out, Tensor const& in) const {
    const dims4 eo = dims_of(out), want = padded(dims_of(in));
    if (eo != want || !storage_covers_dims(out) || !storage_covers_dims(in)) {
      zeltodsp_log(0, "%s:%d::ERROR:MirrorPad output %ux%ux%ux%u is not the padded %ux%ux%ux%u\n", file, __LINE__,
                   eo[0], eo[1], eo[2], eo[3], want[0], want[1], want[2], want[3]);
      return false;
    }
    return true;
  }

 private:
  static uint32_t amount(int32_t w) {
    const float f = static_cast<float>(w);
    if (!(f > 0.0f)) return 0;
    if (f >= 4294967295.0f) return UINT32_MAX;
    return static_cast<uint32_t>(f);
  }
};

}  // namespace trisk::ops_int
