#include "engine/os/pickle_header.h"

namespace {

// Words of a buffer whose header length has been checked against it: the
// reader never reads past the L header words.
struct HeaderWords {
  const uint8_t* p;
  uint32_t deserialize_uint32() {
    uint32_t w;
    std::memcpy(&w, p, 4);
    p += 4;
    return w;
  }
  void deserialize_skip_words(unsigned n) { p += 4 * n; }
};

}  // namespace

int read_pickle_header(const void* buf, uint32_t len, PickleHeader& h, uint32_t* header_bytes) {
  h = PickleHeader{};
  if (!buf || len < 8) return -1;
  HeaderWords peek{static_cast<const uint8_t*>(buf)};
  peek.deserialize_uint32();
  const uint32_t header_words = peek.deserialize_uint32() & 0xFFFF;
  if (uint64_t{header_words} * 4 > len) return -1;  // the header runs past the buffer
  HeaderWords c{static_cast<const uint8_t*>(buf)};
  const int rc = read_pickle_header(c, h);
  if (rc == 0 && header_bytes) *header_bytes = 4 * header_words;
  return rc;
}
