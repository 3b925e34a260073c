#include "engine/graph/runlists/op_record.h"

namespace trisk {

void read_op_header(Deserz& d, uint32_t& h, op_class_entry*& entry, uint64_t& id, uint32_t& gate, uint32_t& done) {
  h = d.deserialize_uint32();
  const uint32_t index = h & 0x0FFFFFFFu;
  // A known class straight from the owner's table; a new one (or a cursor
  // without owner) through op_class_for_index, which reads it or refuses it.
  entry = d.owner != nullptr && index < d.owner->op_class_table.size() ? d.owner->op_class_table[index]
                                                                        : op_class_for_index(d, index);
  id = d.deserialize_uint64();
  gate = 0;
  done = 0xFFFFFFFFu;
  switch ((h >> 28) & 3u) {
    case 0:
      gate = d.deserialize_uint32();
      done = d.deserialize_uint32();
      break;
    case 1:
      break;
    case 2:
      done = d.deserialize_uint32();
      break;
    default:
      gate = d.deserialize_uint32();
      break;
  }
}

op_record_read deserialize_op_record(Deserz& d) {
  op_record_fields f;
  op_class_memo memo;
  Op* op = read_op_record(d, memo, f);
  return {crate_owned<Op>(op), f.list};
}

}  // namespace trisk
