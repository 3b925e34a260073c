#pragma once
// Interned op names. An interned text is stored once, NUL-terminated, in the
// text chunks of a registry; the address of its map entry {view of the copy,
// 16-bit hash} is its identity, so a trisk::string_tag_t is one word and two
// tags of one text are equal by address.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace trisk {

namespace opname_hash_ns {
// h = h * 897 + byte over the text, modulo 65536.
struct opname_hash_functor {
  unsigned operator()(std::string_view s) const noexcept;
};
}  // namespace opname_hash_ns

template <class Hash>
class string_registry_two {
 public:
  typedef std::pair<std::string_view const, unsigned> entry;
  static constexpr unsigned BULKN = 4088;  // text bytes of a chunk

  string_registry_two() = default;
  ~string_registry_two();
  string_registry_two(string_registry_two const&) = delete;
  string_registry_two& operator=(string_registry_two const&) = delete;

  // The entry of s, adding a copy when it is new; the empty text has one
  // static entry. A text that does not fit a chunk (4088 bytes with its NUL)
  // throws std::length_error "string too long".
  entry const* map_str(std::string_view s);
  entry const* map_str(std::string const& s) { return map_str(std::string_view(s)); }
  entry const* map_str(char const* s) { return map_str(std::string_view(s)); }
  // The entry of an interned s, or the empty-text entry; adds nothing.
  entry const* map_str_checked(std::string_view s) const;
  static entry const* map_empty_str();
  static unsigned get_hash(std::string_view s) { return Hash()(s); }

  size_t size() const { return count_; }
  // Drops every entry and every chunk but one, which becomes empty.
  void clear();

  static char const* c_str(entry const* e) { return e->first.data(); }
  static std::string unmap(entry const* e) { return std::string(e->first); }
  static std::string_view unmap_sv(entry const* e) { return e->first; }

  // n bytes of text space.
  char* need_bulk(unsigned n);

 private:
  struct chunk {
    chunk* next;  // older chunk
    uint32_t used;
    char text[BULKN];
  };
  static_assert(sizeof(chunk) == 4096);

  std::map<std::string_view, unsigned> map_;
  chunk* chunks_ = nullptr;  // the newest first; it is the current one
  size_t count_ = 0;
};

typedef string_registry_two<opname_hash_ns::opname_hash_functor> opname_registry;

// An interned op name: the address of its registry entry.
class string_tag_t {
 public:
  typedef opname_registry::entry entry;

  string_tag_t() noexcept : e_(opname_registry::map_empty_str()) {}
  explicit string_tag_t(entry const* e) noexcept : e_(e) {}

  // Interns in the global registry, under the global interning mutex.
  static string_tag_t map_str(std::string_view s);
  static string_tag_t map_str(std::string const& s) { return map_str(std::string_view(s)); }
  static string_tag_t map_str(char const* s) { return map_str(std::string_view(s)); }
  // The tag of an interned text, or the empty-text tag; adds nothing.
  static string_tag_t map_str_checked(std::string_view s);
  // The process's registry, made on first use.
  static opname_registry& globalStringReg();

  entry const* get() const { return e_; }
  std::string_view view() const { return e_->first; }
  char const* c_str() const { return e_->first.data(); }
  unsigned hash() const { return e_->second; }

  bool operator==(string_tag_t o) const { return e_ == o.e_; }
  bool operator==(std::string_view s) const { return e_->first == s; }
  bool operator==(std::string const& s) const { return e_->first == s; }
  bool operator==(char const* s) const { return e_->first == std::string_view(s); }

 private:
  entry const* e_;
};

// Interns op unchanged when it begins with "$" or holds "::", else
// package + "::" + op. op must not be null.
string_tag_t make_opname(char const* op, char const* package);

}  // namespace trisk
