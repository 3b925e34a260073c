#pragma once
// What several convolution tests share: the ops a source file registers, the
// leading pads of a crouton operand and the depthwise requantization model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <string>

#include "engine/graph/ops/op_registry.h"
#include "engine/tensor/shape.h"
#include "engine/tensor/tensor.h"

namespace ops_int_test {

// Signature -> size code (the low byte of the size/align word) of the ops
// `file` registers, each entry's op name checked against its implementation
// name: "q::" + that name, or the op that `op_of` gives for it.
inline std::map<std::string, uint32_t> registered(std::string const& file,
                                                  std::map<std::string, std::string> const& op_of = {}) {
  trisk::register_builtin_ops();
  std::map<std::string, uint32_t> got;
  for (auto const& g : trisk::builtin_op_files()) {
    trisk::OpFileRecord const* rec = g.record();
    if (std::string(rec->short_path, rec->short_path_len) != file) continue;
    for (uint32_t i = 0; i < rec->n_impls; ++i) {
      const std::string sig = rec->sigs + rec->impls[i].sig_off;
      got[sig] = rec->impls[i].size_align_code & 0xFF;
      const std::string impl = sig.substr(0, sig.find('@'));
      const auto op = op_of.find(impl);
      EXPECT_EQ(op == op_of.end() ? "q::" + impl : op->second, std::string(rec->names + rec->impls[i].name_off))
          << sig;
    }
  }
  return got;
}

// Turns the first `pad` rows/columns of t into leading pads: t then reads its
// shape from `keep`, which must outlive it.
template <class T>
void set_leading_pads(T& t, Shape<4>& keep, std::array<uint8_t, 4> pad) {
  keep = *t.shape_ptr();
  for (unsigned i = 0; i < 4; ++i) {
    keep.pad[i] = pad[i];
    keep.dims[i] -= pad[i];
  }
  Tensor::tensor_blockinfo info{};
  t.clone_util(nullptr, nullptr, &info, nullptr);
  *info.shape_ref = &keep;
}

// The depthwise requantization on exact integers: the accumulator wraps to 32
// bits, shifts by s (left for s >= 0), scales by M / 2^15, rounds off r bits
// and clamps to [0, top].
inline int32_t model_requant(int64_t acc, int32_t s, int32_t M, unsigned r, int64_t top) {
  int64_t t;
  if (s >= 32) {
    t = 0;
  } else if (s >= 0) {
    t = int32_t(uint32_t(acc) << s);
  } else if (s > -32) {
    t = int32_t(acc) >> -s;
  } else {
    t = int32_t(acc) < 0 ? -1 : 0;
  }
  int64_t p = (int64_t(M) * t) >> 15;
  p = std::clamp<int64_t>(p, INT32_MIN, INT32_MAX);
  if (r > 0) p = std::clamp<int64_t>(p + (int64_t(1) << (r - 1)), INT32_MIN, INT32_MAX) >> r;
  return int32_t(std::clamp<int64_t>(p, 0, top));
}

// The same from a scale word: M in the high half, s the signed low 7 bits.
inline int32_t model_requant_word(int64_t acc, uint32_t sw, unsigned r, int64_t top) {
  return model_requant(acc, int32_t(sw << 25) >> 25, int32_t(sw) >> 16, r, top);
}

}  // namespace ops_int_test
