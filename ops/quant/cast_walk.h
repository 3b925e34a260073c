#pragma once
// What the 16-bit casts share: the flat element count checked against both
// tensors, and the tile walk's extents.
#include <cstdint>

#include "engine/graph/ops/op_log.h"
#include "ops/common/op_util.h"

namespace trisk::cast_walk {

template <class T>
void* data_of(T const& t) {
  return const_cast<T&>(t).raw_data();
}

// Counts from the input's dims, with room for them in the output: the whole
// padded buffer would read the input's slack and could run past a smaller
// output. kLogFile is the caller's log tag.
template <class TOut, class TIn>
bool flat_pair(char const* kLogFile, TOut const& out, TIn const& in, uint64_t& n) {
  using trisk::ops_int::count_of;
  using trisk::ops_int::dims_of;
  using trisk::ops_int::storage_covers_dims;
  n = count_of(dims_of(in));
  const uint64_t room = count_of(dims_of(out));
  if (room < n || !storage_covers_dims(in) || !storage_covers_dims(out)) {
    OPLOG_ERROR("cast: the output holds %llu elements, the input has %llu", static_cast<unsigned long long>(room),
                static_cast<unsigned long long>(n));
    return false;
  }
  return true;
}

struct Walk {
  unsigned b, h, w, d, flag, rows;
};

// Extents from the output's dims; the height flag and the rows per tile from
// the whole height.
template <class T>
inline bool walk_of(T const& out, Walk& k) {
  const auto e = trisk::ops_int::dims_of(out);
  k = {e[0], e[1], e[2], e[3], e[1] >= 8 ? 0u : e[1], e[1] < 8 ? e[1] : 8u};
  return k.b && k.h && k.w && k.d;
}

}  // namespace trisk::cast_walk
