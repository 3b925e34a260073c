#include "engine/graph/runlists/op_record.h"

namespace trisk {

op_record_read deserialize_op_record(Deserz& d) {
  unsigned list = 0;
  Op* op = read_op_record(d, list);
  return {crate_owned<Op>(op), list};
}

}  // namespace trisk
