/*
 * Keeps the sorted maps through which a serialized graph names its op and tensor classes, and
 * resolves the class index of an op record. Registrar objects fill the maps through the register
 * functions. During a read, an index already in the reader's table is answered from there; any
 * other takes a key from the stream, finds it in the reader's map and appends the entry. The table
 * holds pointers to map entries, so an entry must outlive every table that refers to it.
 */
#include "engine/serial/class_registry.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/serial/deserializer.h"
#include "engine/serial/serial_log.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "deser_registry.cc";

}  // namespace

bool fast_strview_less::operator()(std::string_view a, std::string_view b) const noexcept {
  if (a.size() != b.size()) return a.size() < b.size();
  // Sizes are equal here, so equal pointers mean equal keys, and the empty test keeps the
  // middle-byte read in bounds. Of "Conv" and "Relu", index 2 decides: 'l' is below 'n', so "Relu"
  // sorts first.
  if (a.empty() || a.data() == b.data()) return false;
  size_t mid = a.size() / 2;
  unsigned char ma = static_cast<unsigned char>(a[mid]);
  unsigned char mb = static_cast<unsigned char>(b[mid]);
  if (ma != mb) return ma < mb;
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

op_deserializer_map_t& op_deserializer_map() {
  // A function-local static is built on first use, so registrars in other source files can run
  // before this file's own statics are initialised.
  static op_deserializer_map_t m;
  return m;
}

tensor_deserializer_map_t& tensor_deserializer_map() {
  static tensor_deserializer_map_t m;
  return m;
}

void deserialize_op_register(std::type_info const* ti, std::string_view key, op_deserializer_fn const& fn,
                             bool package_op, std::string_view where, int line) {
  (void)line;
  op_deserializer_map_t& m = op_deserializer_map();
  if (key.empty()) {
    if (ti == nullptr) {
      SLOG_ERROR("Op registration failed: op's type_info is nullptr");
      throw std::runtime_error("nullptr op type_info");
    }
    m.emplace(std::string_view(ti->name()), op_class_info{fn, package_op});
    return;
  }
  auto [it, inserted] = m.emplace(key, op_class_info{fn, package_op});
  if (inserted) return;
  // A failed emplace leaves the old entry in place. A repeat of the same class is dropped here,
  // and the first entry's destroy function, size code and package flag stay.
  op_deserializer_fn const& old = it->second.fn;
  if (old.construct == fn.construct && old.word2 == fn.word2 && old.word3 == fn.word3) return;
  std::string k(key);
  std::string w(where);
  SLOG_ERROR("Op registration failed: op [[%s]] has duplication %s", k.c_str(), w.c_str());
  throw std::runtime_error("duplicate op key " + k + " " + w);
}

void deserialize_tensor_register(std::type_info const& ti, char const* code, tensor_deserializer_fn fn) {
  (void)ti;
  tensor_deserializer_map().emplace(std::string_view(code), fn);
}

void erase_package_ops() {
  // Erasing from a std::map does not move the other nodes, so pointers to the remaining entries
  // stay valid.
  std::erase_if(op_deserializer_map(), [](op_class_entry const& e) { return e.second.package_op; });
}

TensorClassRegistrar::TensorClassRegistrar(std::type_info const& ti, char const* code,
                                           tensor_deserializer_fn fn) noexcept {
  // An exception leaving a namespace-scope initialiser would end the process before main, so
  // failure only leaves ok_ false.
  try {
    deserialize_tensor_register(ti, code, fn);
    ok_ = true;
  } catch (...) {
  }
}

OpClassRegistrar::OpClassRegistrar(std::type_info const* ti, std::string_view key, op_deserializer_fn const& fn,
                                   std::string_view where) noexcept {
  try {
    deserialize_op_register(ti, key, fn, false, where, 0);
    ok_ = true;
  } catch (...) {
  }
}

op_class_entry* op_class_for_index(Deserz& d, unsigned long index) {
  if (d.owner == nullptr) throw std::runtime_error("Op deserialization failed");
  std::vector<op_class_entry*>& table = d.owner->op_class_table;
  if (index < table.size()) return table[index];
  return deserialize_op_idx_slow(d, index);
}

op_class_entry* deserialize_op_idx_slow(Deserz& d, unsigned long index) {
  (void)index;  // a new class takes the next free index, whatever the record says
  if (d.owner == nullptr) throw std::runtime_error("Op deserialization failed");
  std::string_view key = d.deserialize_str();
  auto it = d.op_class_map->find(key);
  if (it == d.op_class_map->end()) {
    std::string k(key);
    SLOG_ERROR("Op deserialization failed: op [[%s]] not found", k.c_str());
    throw std::runtime_error("Op deserialization failed");
  }
  op_class_entry* e = &*it;
  // Appended only after a successful lookup, so an unknown key uses up no index. With three
  // classes known, index 3 lands here and is stored at position 3; the next record with 3 is
  // answered from the table.
  d.owner->op_class_table.push_back(e);
  return e;
}

}  // namespace trisk
