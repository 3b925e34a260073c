#pragma once
// One op record of a serialized graph's run lists:
//   word H     bits 0-27 the op class index (a new class carries its type
//              signature inline), bits 28-29 the form of the checkpoint
//              words, bits 30-31 the run list
//   2 words    the op id, low word first
//   0-2 words  checkpoint words: form 0 gate and done, 1 none (gate 0, done
//              0xFFFFFFFF), 2 done only (gate 0), 3 gate only (done 0xFFFFFFFF)
//   payload    read by the op class's deserializing constructor
#include <cstdint>

#include "engine/graph/ops/op.h"

namespace trisk {

struct op_record_read {
  uptr_DWD<Op> op;  // owned by the crate (or the reader's placement region)
  unsigned list;    // bits 30-31 of the class word
};

// Reads one op record and builds its op: in the reader's placement region
// while one is set, else in the crate. The reader remembers the class entry,
// its type name, the op id and the checkpoint words as the current op's.
op_record_read deserialize_op_record(Deserz& d);

}  // namespace trisk
