#pragma once
// The op debug dump: each output of a debugged op as a meta file a script
// loads ("%s/%smeta_%016llx_%02d.py") and its values as 32-bit floats in a
// data file ("%s/%sdata_%016llx_%02d.raw").
#include <cstdint>

class Tensor;

namespace trisk {

// Writes the two files of output `index` of op `op_id` into `dir`: 0, or -1
// when a name does not fit 2,047 characters or a file cannot be written.
int write_op_debug_files(char const* dir, char const* prefix, uint64_t op_id, unsigned index, Tensor const& t);

}  // namespace trisk
