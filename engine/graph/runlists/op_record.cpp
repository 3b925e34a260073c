#include "engine/graph/runlists/op_record.h"

#include "engine/serial/crate.h"
#include "engine/serial/deserz.h"

namespace trisk {

op_record_read deserialize_op_record(Deserz& d) {
  uint32_t h = d.deserialize_uint32();
  op_class_entry* entry = op_class_for_index(d, h & 0x0FFFFFFFu);
  uint64_t id = d.deserialize_uint64();
  uint32_t gate = 0;
  uint32_t done = 0xFFFFFFFFu;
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
  d.current_op_entry = entry;
  d.current_op_type_name = entry->first.data();
  d.current_op_id = id;
  d.current_op_extra[0] = gate;
  d.current_op_extra[1] = done;
  op_deserializer_fn const& fn = entry->second.fn;
  // Without a segment's region the object goes straight to the crate (what
  // Deserz::emplace_explicit would do, one call fewer per record).
  void* obj = d.dcrate.next == nullptr && d.dcrate.crate != nullptr
                  ? d.dcrate.crate->emplace_explicit(d, fn.construct, fn.destroy, fn.code)
                  : d.emplace_explicit(fn.construct, fn.destroy, fn.code);
  return {crate_owned<Op>(static_cast<Op*>(static_cast<Executable*>(obj))), h >> 30};
}

}  // namespace trisk
