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
#include <cstring>

#include "engine/graph/ops/op.h"
#include "engine/serial/deserializer.h"

namespace trisk {

struct op_record_read {
  uptr_DWD<Op> op;  // owned by the crate (or the reader's placement region)
  unsigned list;    // bits 30-31 of the class word
};

// Reads one op record and builds its op: in the reader's placement region
// while one is set, else in the crate. The reader remembers the class entry,
// its type name, the op id and the checkpoint words as the current op's.
op_record_read deserialize_op_record(Deserz& d);

// What read_op_record read besides the op: the reader's loop takes them from
// here, not back from the cursor's fields (which it would reload in other
// widths than they were stored in, a store-forwarding stall per record).
struct op_record_fields {
  unsigned list = 0;  // bits 30-31 of the class word
  uint64_t id = 0;
  uint32_t gate = 0;
  uint32_t done = 0xFFFFFFFFu;
  char const* type_name = nullptr;
};

// The class index and entry of the last record whose class was found in the
// owner's table (a cursor's table only grows and keeps its entries, so an
// index found there stays there). No index is ~0: indices have 28 bits.
struct op_class_memo {
  uint32_t index = 0xFFFFFFFFu;
  op_class_entry* entry = nullptr;
};

// The header of a record of a class in the owner's table, decoded from p
// (the window holds 20 bytes from there, the most a header has): its length
// in bytes, or 0 (nothing decoded) for a class not in the table, or a
// cursor without owner. Nothing is consumed. A run of records of one class
// looks the class up once.
[[gnu::always_inline]] inline unsigned decode_op_header(Deserz const& d, char const* p, op_class_memo& memo,
                                                        uint32_t& h, op_class_entry*& entry, uint64_t& id,
                                                        uint32_t& gate, uint32_t& done) {
  std::memcpy(&h, p, 4);
  const uint32_t index = h & 0x0FFFFFFFu;
  if (index == memo.index) [[likely]] {
    entry = memo.entry;
  } else {
    if (d.owner == nullptr || index >= d.owner->op_class_table.size()) [[unlikely]]
      return 0;
    entry = d.owner->op_class_table[index];
    memo = {index, entry};
  }
  std::memcpy(&id, p + 4, 8);
  uint32_t w[2];
  std::memcpy(w, p + 12, 8);
  switch ((h >> 28) & 3u) {
    case 0:
      gate = w[0];
      done = w[1];
      return 20;
    case 1:
      gate = 0;
      done = 0xFFFFFFFFu;
      return 12;
    case 2:
      gate = 0;
      done = w[0];
      return 16;
    default:
      gate = w[0];
      done = 0xFFFFFFFFu;
      return 16;
  }
}

// The header read word by word (a new class's signature follows its class
// word, read by op_class_for_index, or the window ends within the header).
void read_op_header(Deserz& d, uint32_t& h, op_class_entry*& entry, uint64_t& id, uint32_t& gate, uint32_t& done);

// The op of a record whose header was read: the cursor's current op fields
// set, the object built in the reader's placement region while one is set,
// else in the crate; the record's fields in `f`.
[[gnu::always_inline]] inline Op* build_op_record(Deserz& d, uint32_t h, op_class_entry* entry, uint64_t id,
                                                  uint32_t gate, uint32_t done, op_record_fields& f) {
  d.current_op_entry = entry;
  d.current_op_type_name = entry->first.data();
  d.current_op_id = id;
  d.current_op_extra[0] = gate;
  d.current_op_extra[1] = done;
  f.id = id;
  f.gate = gate;
  f.done = done;
  f.type_name = entry->first.data();
  op_deserializer_fn const& fn = entry->second.fn;
  // Without a segment's region the object goes straight to the crate (what
  // Deserz::emplace_explicit would do, one call fewer per record).
  void* obj = d.dcrate.next == nullptr && d.dcrate.crate != nullptr
                  ? d.dcrate.crate->emplace_explicit(d, fn.construct, fn.destroy, fn.code)
                  : d.emplace_explicit(fn.construct, fn.destroy, fn.code);
  f.list = h >> 30;
  return static_cast<Op*>(static_cast<Executable*>(obj));
}

// The same, inline for the run-list reader's loop (a large load reads one per
// op): the op, and the record's fields in `f`. memo is the reader's, kept
// from record to record of one cursor.
[[gnu::always_inline]] inline Op* read_op_record(Deserz& d, op_class_memo& memo, op_record_fields& f) {
  uint32_t h;
  op_class_entry* entry;
  uint64_t id;
  uint32_t gate;
  uint32_t done;
  // A record of a known class whose header lies in the window: read from one
  // pointer, taken at once.
  char const* p = d.peek_window(20);
  if (const unsigned n = p != nullptr ? decode_op_header(d, p, memo, h, entry, id, gate, done) : 0; n != 0) [[likely]] {
    d.take_peeked(n);
  } else {
    read_op_header(d, h, entry, id, gate, done);
  }
  return build_op_record(d, h, entry, id, gate, done, f);
}

}  // namespace trisk
