#pragma once
// Test-side archive bytes, written field by field from the format tables (not
// through the library's records), a temporary directory and descriptor counts.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/graph_fuzz.h"

namespace container_test {

// Little-endian bytes; every numeric field's offset and width is kept, so that
// damage can be aimed at them.
struct Bytes {
  struct Field {
    size_t at;
    unsigned width;
  };
  std::vector<uint8_t> b;
  std::vector<Field> fields;

  Bytes& num(uint64_t v, unsigned width) {
    fields.push_back({b.size(), width});
    for (unsigned i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& u16(uint64_t v) { return num(v, 2); }
  Bytes& u32(uint64_t v) { return num(v, 4); }
  Bytes& u64(uint64_t v) { return num(v, 8); }
  Bytes& text(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(const std::vector<uint8_t>& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Bytes& zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  size_t size() const { return b.size(); }
};

inline void put(std::vector<uint8_t>& b, size_t at, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Entry {
  std::string name;
  std::vector<uint8_t> data;
  uint64_t alignment;
};

// Where the parts of an archive landed.
struct Layout {
  std::vector<size_t> localHeader, dataOffset, centralHeader;
  size_t centralDirectory = 0, eocd64 = 0, locator = 0, eocd = 0;
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 7 * i);
  return v;
}

// The local header (30 + n bytes, then the 44 + p extended ZIP64 field and p
// zero bytes), the data, one central header per entry (extra field of 44), the
// 56-byte ZIP64 end record, the 20-byte locator and the 22-byte end record.
// `cdOrder` lists the entries in central-directory order (default: file order).
inline Bytes torbArchive(const std::vector<Entry>& entries, Layout* layout = nullptr,
                         std::vector<size_t> cdOrder = {}) {
  if (cdOrder.empty())
    for (size_t i = 0; i < entries.size(); ++i) cdOrder.push_back(i);
  Bytes a;
  Layout l;
  for (const Entry& e : entries) {
    const uint64_t at = a.size();
    const uint64_t n = e.name.size();
    const uint64_t p = (e.alignment - ((at + 74 + n) % e.alignment)) % e.alignment;
    l.localHeader.push_back(at);
    a.u32(0x04034b50).u16(45).u16(0).u16(0).u16(0).u16(0).u32(0).u32(0xFFFFFFFF).u32(0xFFFFFFFF);
    a.u16(n).u16(44 + p).text(e.name);
    a.u16(1).u16(40 + p).u64(e.data.size()).u64(e.data.size()).u64(0).u32(0).u32(p).u64(e.alignment).zeros(p);
    l.dataOffset.push_back(a.size());
    a.raw(e.data);
  }
  l.centralDirectory = a.size();
  for (const size_t i : cdOrder) {
    const Entry& e = entries[i];
    l.centralHeader.push_back(a.size());
    a.u32(0x02014b50).u16(45).u16(45).u16(0).u16(0).u16(0).u16(0).u32(0).u32(0xFFFFFFFF).u32(0xFFFFFFFF);
    a.u16(e.name.size()).u16(44).u16(0).u16(0).u16(0).u32(0).u32(0xFFFFFFFF).text(e.name);
    a.u16(1).u16(40).u64(e.data.size()).u64(e.data.size()).u64(l.localHeader[i]).u32(0).u32(0).u64(0);
  }
  const uint64_t cdSize = a.size() - l.centralDirectory;
  l.eocd64 = a.size();
  a.u32(0x06064b50).u64(44).u16(45).u16(45).u32(0).u32(0).u64(entries.size()).u64(entries.size());
  a.u64(cdSize).u64(l.centralDirectory);
  l.locator = a.size();
  a.u32(0x07064b50).u32(0).u64(l.eocd64).u32(1);
  l.eocd = a.size();
  const uint64_t count16 = entries.size() & 0xFFFF;  // as the writer: the low 16 bits
  a.u32(0x06054b50).u16(0).u16(0).u16(count16).u16(count16).u32(cdSize).u32(0xFFFFFFFF).u16(0);
  if (layout) *layout = l;
  return a;
}

// A plain stored archive without ZIP64 records or extra fields.
inline Bytes classicArchive(const std::vector<Entry>& entries, const std::string& comment = "",
                            Layout* layout = nullptr) {
  Bytes a;
  Layout l;
  for (const Entry& e : entries) {
    l.localHeader.push_back(a.size());
    a.u32(0x04034b50).u16(20).u16(0).u16(0).u16(0).u16(0).u32(0).u32(e.data.size()).u32(e.data.size());
    a.u16(e.name.size()).u16(0).text(e.name);
    l.dataOffset.push_back(a.size());
    a.raw(e.data);
  }
  l.centralDirectory = a.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    l.centralHeader.push_back(a.size());
    a.u32(0x02014b50).u16(20).u16(20).u16(0).u16(0).u16(0).u16(0).u32(0).u32(e.data.size()).u32(e.data.size());
    a.u16(e.name.size()).u16(0).u16(0).u16(0).u16(0).u32(0).u32(l.localHeader[i]).text(e.name);
  }
  const uint64_t cdSize = a.size() - l.centralDirectory;
  l.eocd = a.size();
  a.u32(0x06054b50).u16(0).u16(0).u16(entries.size()).u16(entries.size()).u32(cdSize).u32(l.centralDirectory);
  a.u16(comment.size()).text(comment);
  if (layout) *layout = l;
  return a;
}

// One stored entry "a" whose local header's extra field fills its 16-bit
// length, and `count` central headers that all point at that local header:
// a reader that reads the local header once per central header copies its
// extra field `count` times.
inline Bytes sharedLocalHeaderArchive(unsigned count) {
  Bytes a;
  a.u32(0x04034b50).u16(20).u16(0).u16(0).u16(0).u16(0).u32(0).u32(4).u32(4).u16(1).u16(0xFFFF).text("a");
  a.u16(0x9999).u16(0xFFFF - 4).zeros(0xFFFF - 4).raw(pattern(4, 1));
  const uint64_t cd = a.size();
  for (unsigned i = 0; i < count; ++i) {
    a.u32(0x02014b50).u16(20).u16(20).u16(0).u16(0).u16(0).u16(0).u32(0).u32(4).u32(4);
    a.u16(1).u16(0).u16(0).u16(0).u16(0).u32(0).u32(0).text("a");
  }
  const uint64_t cdSize = a.size() - cd;
  a.u32(0x06054b50).u16(0).u16(0).u16(count).u16(count).u32(cdSize).u32(cd).u16(0);
  return a;
}

// Bytes in a heap block of exactly their size, so that the sanitizer catches
// any read past the end.
struct ExactBuffer {
  explicit ExactBuffer(const std::vector<uint8_t>& v) : n(v.size()), p(new uint8_t[v.size() ? v.size() : 1]) {
    if (n) std::memcpy(p.get(), v.data(), n);
  }
  bool unchanged(const std::vector<uint8_t>& v) const {
    return v.size() == n && (n == 0 || std::memcmp(p.get(), v.data(), n) == 0);
  }
  const uint8_t* data() const { return p.get(); }
  size_t n;
  std::unique_ptr<uint8_t[]> p;
};

inline uint64_t fieldValue(const std::vector<uint8_t>& b, size_t at, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

// One to four edits, each at a numeric field half of the time and at any
// 1, 2, 4 or 8 bytes otherwise: a boundary value (0, 1, 2^31, 2^32 - 1, 2^62,
// or the field's top bit or largest value),
// the value one up or down, a flipped bit, a random value, or the buffer's
// size less a little (an end-relative offset); now and then the archive is
// cut, loses its head or gains a tail.
inline std::vector<uint8_t> mutateArchive(const Bytes& src, std::mt19937& rng) {
  std::vector<uint8_t> b = src.b;
  const unsigned edits = 1 + rng() % 4;
  for (unsigned e = 0; e < edits && !b.empty(); ++e) {
    size_t at;
    unsigned width;
    if (rng() % 2 && !src.fields.empty()) {
      const auto& f = src.fields[rng() % src.fields.size()];
      at = f.at;
      width = f.width;
    } else {
      width = 1u << (rng() % 4);
      at = rng() % b.size();
    }
    if (at + width > b.size()) width = static_cast<unsigned>(b.size() - at);
    uint64_t v = fieldValue(b, at, width);
    switch (rng() % 6) {
      case 0:
      case 1: {
        // The shared boundary values, and the field's own: its top bit and
        // its largest value (0x8000 and 0xFFFF for a 16-bit count, 2^63 and
        // 2^64 - 1 for a 64-bit size, which the shared ones never give).
        const uint64_t top = uint64_t{1} << (8 * width - 1), own[] = {top, top | (top - 1)};
        const size_t pick = rng() % (std::size(zp_test::kBoundaryValues) + std::size(own));
        v = pick < std::size(zp_test::kBoundaryValues) ? zp_test::kBoundaryValues[pick]
                                                       : own[pick - std::size(zp_test::kBoundaryValues)];
        break;
      }
      case 2:
        v += (rng() % 2) ? 1 : ~uint64_t{0};
        break;
      case 3:
        v ^= uint64_t{1} << (rng() % (8 * width));
        break;
      case 4:
        v = (uint64_t{rng()} << 32) | rng();
        break;
      default:
        // the value as the buffer's size or an end-relative offset
        v = b.size() - (rng() % 64);
        break;
    }
    container_test::put(b, at, v, width);
  }
  switch (rng() % 16) {
    case 0:
      b.resize(rng() % (b.size() + 1));
      break;
    case 1:
      b.erase(b.begin(), b.begin() + static_cast<long>(rng() % (b.size() + 1)));
      break;
    case 2:
      b.insert(b.end(), rng() % 40, static_cast<uint8_t>(rng()));
      break;
    default:
      break;
  }
  return b;
}

class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/zp_container_XXXXXX";
    if (mkdtemp(t.data())) path = t;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string p = file(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  std::string path;
};

inline std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Descriptors of this process that refer to `path`.
inline int openDescriptorsOf(const std::string& path) {
  std::error_code ec;
  const std::string want = std::filesystem::weakly_canonical(path, ec).string();
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (want == target) ++count;
  }
  closedir(d);
  return count;
}

inline int openDescriptorCount() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++count;
  closedir(d);
  return count - 1;  // the directory stream's own
}

}  // namespace container_test
