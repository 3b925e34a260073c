#pragma once
// The block forms of the 16-bit unary ops walk the input's and the output's
// block tables in step: the output must have every block the input has, and
// each of those blocks its storage (a serialized graph may leave one out).
#include "engine/graph/ops/op_log.h"

namespace trisk::unary {

// False, with the error line of the op's file, when some input block has no
// output block or either has no storage.
template <class T>
bool blocks_pair_up(T& out, T const& in, char const* kLogFile, char const* op) {
  const unsigned nb = in.blocktab_len();
  if (out.blocktab_len() < nb) {
    OPLOG_ERROR("%s: the output holds %u blocks, the input %u", op, out.blocktab_len(), nb);
    return false;
  }
  void* const* ti = in.blocktab_ptr();
  void* const* to = out.blocktab_ptr();
  for (unsigned i = 0; i < nb; ++i) {
    if (ti[i] == nullptr || to[i] == nullptr) {
      OPLOG_ERROR("%s: block %u has no storage", op, i);
      return false;
    }
  }
  return true;
}

}  // namespace trisk::unary
