#pragma once
// Test-side writer of flat messages, from the format alone: a {u32 length,
// u32 type} header, then fields each padded with zeros to a multiple of 8 bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zp_test {

class FlatWriter {
 public:
  explicit FlatWriter(uint32_t type) : bytes_(8, 0) { std::memcpy(bytes_.data() + 4, &type, 4); }

  FlatWriter& raw(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    bytes_.resize((bytes_.size() + 7) / 8 * 8, 0);
    return *this;
  }
  FlatWriter& u8(uint8_t v) { return raw(&v, 1); }
  FlatWriter& u16(uint16_t v) { return raw(&v, 2); }
  FlatWriter& u32(uint32_t v) { return raw(&v, 4); }
  FlatWriter& i32(int32_t v) { return raw(&v, 4); }
  FlatWriter& u64(uint64_t v) { return raw(&v, 8); }
  // A 64-bit length, then the bytes.
  FlatWriter& str(const std::string& s) {
    u64(s.size());
    if (!s.empty()) raw(s.data(), s.size());
    return *this;
  }

  // Bytes written so far, the header's eight included.
  size_t size() const { return bytes_.size(); }

  // The message with its length word filled in.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out = bytes_;
    uint32_t n = static_cast<uint32_t>(out.size());
    std::memcpy(out.data(), &n, 4);
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace zp_test
