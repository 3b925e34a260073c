// Tensor records and tensor references of the serialized graph.
#include <atomic>
#include "engine/serial/shared_slot.h"
#include <string>

#include "engine/serial/deserializer.h"
#include "engine/serial/serial_log.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "tensor_deser.cc";

Deserializer& owner_of(Deserz& d) {
  if (d.owner == nullptr) throw std::runtime_error("tensor deserialization failed");
  return *d.owner;
}

}  // namespace

// The stream spells out a class name once. An index inside the table is answered from it, and one
// past its end is followed by the name, whose reader is appended. With three entries, index 3
// reads a name and fills the fourth place; the next index 3 reads no name.
tensor_deserializer_fn tensor_class_for_index(Deserz& d, unsigned index) {
  std::vector<tensor_deserializer_fn>& table = owner_of(d).tensor_class_table;
  if (index < table.size()) return table[index];
  std::string_view key = d.deserialize_str();
  auto it = d.tensor_class_map->find(key);
  if (it == d.tensor_class_map->end()) {
    std::string k(key);
    ZLOG_WARN(kLogFile, "%s:212:WARNING:tensor deserialization failed: tensor [[%s] not found\n", k.c_str());
    throw std::runtime_error("tensor deserialization failed");
  }
  table.push_back(it->second);
  return it->second;
}

uptr_DWD<Tensor> deserialize_tensor(Deserz& d) { return read_tensor_record(d); }

// Tensor numbers start at 1, so tensor n sits at list[n - 1] and 0 names no tensor.
void record_deserialized_tensor(std::vector<Tensor*>& list, Deserz& d, Tensor* t) {
  uint32_t number = d.next_tensor_number;
  if (d.is_whole_graph_reader()) {
    if (list.capacity() == 0) list.reserve(4096);
    list.push_back(t);
  } else {
    // Segment cursors share the pre-sized list; workers of later segments read it.
    if (number == 0 || number > list.size()) throw std::out_of_range("tensor number beyond the tensor list");
    // Checked before the store, so that a worker cannot overwrite a slot belonging to another
    // segment.
    if (!owns_segment_number(d, kSegFirstTensor, number)) throw std::out_of_range("tensor number of another segment");
    publish_slot(list[number - 1], t);
  }
  d.next_tensor_number = number + 1;
}

void deserialize_tensor_refs(std::vector<Tensor*> const& list, Deserz& d, Tensor const** dst, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    uint32_t t = d.deserialize_uint32();
    if (t == 0 || t > list.size()) throw std::out_of_range("tensor reference out of range");
    // This acquire load pairs with the release in publish_slot: a non-null pointer means the
    // tensor's contents are visible too.
    Tensor* e = read_slot(list[t - 1]);
    if (e != nullptr) {
      dst[i] = e;
      continue;
    }
    // Not built yet: a tensor of an earlier segment that another worker is still reading.
    if (d.class_index_flag != 0 && d.fixup.seg_index != 0 && t < d.fixup.first_tensor) {
      // The entry now holds a 32-bit placeholder word, not an address, and must not be
      // dereferenced until it is replaced.
      uint32_t ph = d.tensor_placeholder(reinterpret_cast<void const**>(&dst[i]), t);
      dst[i] = reinterpret_cast<Tensor const*>(static_cast<uintptr_t>(ph));
      continue;
    }
    // Never hand an op a null input.
    throw std::runtime_error("can't make tensor fixup");
  }
}

void fixup_tensor_pointers(std::vector<Tensor*>& list, Deserz& d) {
  (void)list;
  // The word is read and dropped to keep the cursor in step with the stream.
  d.deserialize_uint32();
}

}  // namespace trisk
