#include "engine/graph/runlists/op_record.h"

namespace trisk {

op_record_read deserialize_op_record(Deserz& d) {
  op_record_fields f;
  Op* op = read_op_record(d, f);
  return {crate_owned<Op>(op), f.list};
}

}  // namespace trisk
