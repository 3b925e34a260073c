#include "engine/graph/ops/op_names.h"

#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace trisk {
namespace opname_hash_ns {

unsigned opname_hash_functor::operator()(std::string_view s) const noexcept {
  uint32_t h = 0;
  for (char c : s) h = h * 897u + static_cast<unsigned char>(c);
  return h & 0xFFFFu;
}

}  // namespace opname_hash_ns

template <class Hash>
string_registry_two<Hash>::~string_registry_two() {
  while (chunks_ != nullptr) {
    chunk* next = chunks_->next;
    delete chunks_;
    chunks_ = next;
  }
}

template <class Hash>
typename string_registry_two<Hash>::entry const* string_registry_two<Hash>::map_empty_str() {
  static const entry empty{std::string_view("", 0), 0};
  return &empty;
}

template <class Hash>
char* string_registry_two<Hash>::need_bulk(unsigned n) {
  if (n > BULKN) throw std::length_error("string too long");
  if (chunks_ != nullptr && chunks_->used + n <= BULKN) {
    char* p = chunks_->text + chunks_->used;
    chunks_->used += n;
    return p;
  }
  chunk* c = new chunk;
  c->next = chunks_;
  c->used = n;
  std::memset(c->text, 0, sizeof c->text);
  chunks_ = c;
  return c->text;
}

template <class Hash>
typename string_registry_two<Hash>::entry const* string_registry_two<Hash>::map_str(std::string_view s) {
  if (s.empty()) return map_empty_str();
  auto it = map_.find(s);
  if (it != map_.end()) return &*it;
  if (s.size() >= BULKN) throw std::length_error("string too long");
  char* copy = need_bulk(static_cast<unsigned>(s.size() + 1));
  std::memcpy(copy, s.data(), s.size());
  copy[s.size()] = '\0';
  auto ins = map_.emplace(std::string_view(copy, s.size()), get_hash(s)).first;
  ++count_;
  return &*ins;
}

template <class Hash>
typename string_registry_two<Hash>::entry const* string_registry_two<Hash>::map_str_checked(std::string_view s) const {
  auto it = map_.find(s);
  return it == map_.end() ? map_empty_str() : &*it;
}

template <class Hash>
void string_registry_two<Hash>::clear() {
  map_.clear();
  count_ = 0;
  if (chunks_ == nullptr) return;
  chunk* keep = chunks_;
  chunk* c = keep->next;
  while (c != nullptr) {
    chunk* next = c->next;
    delete c;
    c = next;
  }
  keep->next = nullptr;
  keep->used = 0;
  std::memset(keep->text, 0, sizeof keep->text);
}

template class string_registry_two<opname_hash_ns::opname_hash_functor>;

namespace {

std::mutex& interning_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

opname_registry& string_tag_t::globalStringReg() {
  static opname_registry r;
  return r;
}

string_tag_t string_tag_t::map_str(std::string_view s) {
  std::lock_guard<std::mutex> lock(interning_mutex());
  return string_tag_t(globalStringReg().map_str(s));
}

string_tag_t string_tag_t::map_str_checked(std::string_view s) {
  std::lock_guard<std::mutex> lock(interning_mutex());
  return string_tag_t(globalStringReg().map_str_checked(s));
}

string_tag_t make_opname(char const* op, char const* package) {
  std::string_view o(op);
  if (o.starts_with('$') || o.find("::") != std::string_view::npos) return string_tag_t::map_str(o);
  std::string full(package != nullptr ? package : "");
  full += "::";
  full += o;
  return string_tag_t::map_str(full);
}

}  // namespace trisk
