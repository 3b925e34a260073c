#pragma once
// The archive reader: finds the end records and the central directory, reads
// the local header of every entry and hands out entries by name as handles on
// a byte range of the archive's buffer. Nothing is copied or decompressed.
//
// Bad archives never read outside the buffer: an entry is listed only when
// its local header has the local-header signature and its central header's
// name, reads completely and its data [offset, offset + size) lies inside
// the buffer. The parse fails when the central directory is not the one the
// end record describes (entry count and size), and when two central headers
// share a local header, so that an open allocates in proportion to the
// archive's size.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "container/mmapped_buffer.h"
#include "container/mmapped_reader.h"
#include "container/zip_headers.h"

namespace mmapped {

namespace Header {

// One archive entry. It keeps the archive's bytes alive and may outlive the
// archive; `close` of the archive empties it.
class ZippedFile {
 public:
  ZippedFile(std::shared_ptr<BufferLike> buffer, std::string name, uint64_t offset, uint64_t size,
             uint64_t alignment);
  ZippedFile(const ZippedFile&) = delete;
  ZippedFile& operator=(const ZippedFile&) = delete;
  ~ZippedFile();
  void reset();

  std::shared_ptr<BufferLike> buffer;
  std::string name;
  uint64_t offset;
  uint64_t size;
  uint64_t alignment;  // 0 when the entry declares none
};

}  // namespace Header

class ZipIndex {
 public:
  // Throws std::runtime_error with the failing step's message.
  void parse(MmappedReader& reader);
  bool parseFiles(MmappedReader& reader);
  std::vector<Header::LFH> readLocalHeaders(MmappedReader& reader);
  Header::LFH readLocalHeader(MmappedReader& reader, const std::string& name);
  std::shared_ptr<Header::ZippedFile> getFile(MmappedReader& reader, const std::string& name);
  void invalidateFiles();

  int64_t centralDirectoryOffset = -1;  // >= 0: parsed
  std::vector<Header::FileHeader> centralHeaders;
  Header::EOCD eocd;
  Header::EOCD64Locator eocd64Locator;
  Header::EOCD64 eocd64;
  std::map<std::string, Header::LFH> localHeaders;
  std::map<std::string, std::weak_ptr<Header::ZippedFile>> openFiles;
  std::vector<std::string> fileNames;
};

class ZipArchive {
 public:
  ZipArchive() = default;
  explicit ZipArchive(std::string path);
  ZipArchive(std::string path, bool parseNow);
  // A literal path must not take the (bytes, size) form.
  ZipArchive(const char* path, bool parseNow) : ZipArchive(std::string(path), parseNow) {}
  ZipArchive(const void* data, uint64_t size);
  ZipArchive(ZipArchive&&) noexcept = default;
  ZipArchive& operator=(ZipArchive&&) noexcept = default;

  void open(std::string path);
  void open(const void* data, uint64_t size);
  bool isValid() const;
  bool parse();  // never throws
  const std::vector<std::string>& fileNames();
  std::shared_ptr<Header::ZippedFile> getFile(const std::string& name);
  std::shared_ptr<Header::ZippedFile> findFile(const std::string& name);
  const std::string& path() const;
  void close();
  void reset();
  bool scanLocalHeaders();
  [[noreturn]] void verifyCrc32();

  std::shared_ptr<BufferLike> buffer;
  std::shared_ptr<MmappedReader> reader;
  std::vector<Header::LFH> scannedLocalHeaders;
  ZipIndex index;
};

}  // namespace mmapped
