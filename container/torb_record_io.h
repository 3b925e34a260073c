#pragma once
// Where a record's bytes live: an entry of an opened archive (the reader), or
// a record being written (the writer), straight into the archive stream
// behind room kept for its local header, or into a temporary file beside the
// archive that is copied in when the archive is saved.
//
// Archive positions are 32-bit. A position or size that would pass
// 2^32 - 1, or any failed stream operation, makes the writer's call answer
// false and marks the writer failed: nothing is committed from it afterwards.
#include <cstdint>
#include <ext/stdio_filebuf.h>
#include <memory>
#include <ostream>
#include <string>

#include "container/mmapped_buffer.h"
#include "container/zip_archive.h"

namespace TorbContainer {

class ITorbRecordIO {
 public:
  virtual ~ITorbRecordIO() = default;
  virtual bool write(const uint8_t* bytes, uint32_t count) = 0;
  virtual const uint8_t* data() = 0;
  virtual uint32_t size() = 0;
  virtual bool releaseRange(const uint8_t* p, uint64_t length) = 0;
  virtual uint32_t offset() = 0;
  virtual uint32_t alignment() = 0;
};

// A read-only view of one archive entry; the bytes are borrowed, never copied.
class TorbRecordIOReader final : public ITorbRecordIO {
 public:
  explicit TorbRecordIOReader(std::shared_ptr<mmapped::Header::ZippedFile> entry) : entry(std::move(entry)) {}
  bool write(const uint8_t*, uint32_t) override { return false; }
  const uint8_t* data() override;
  uint32_t size() override;
  bool releaseRange(const uint8_t* p, uint64_t length) override;
  uint32_t offset() override;
  uint32_t alignment() override;

  std::shared_ptr<mmapped::Header::ZippedFile> entry;

 private:
  // The entry's range, when it has one that 32-bit positions can name.
  bool inRange() const;
};

class TorbRecordIOWriter final : public ITorbRecordIO {
 public:
  enum Mode : uint32_t { ArchiveStream = 0, TempFile = 1 };

  // Archive-stream mode: the data goes to `out` behind the header room.
  TorbRecordIOWriter(std::string name, std::ostream* out, std::shared_ptr<mmapped::File> archiveFile,
                     uint32_t alignment);
  // Temp-file mode: the data goes to a temporary file in `directory`. A name
  // that is not a single file-name component builds no path: the writer is
  // failed from the start.
  TorbRecordIOWriter(std::string name, const std::string& directory, std::ostream* out, uint32_t alignment);
  TorbRecordIOWriter(const TorbRecordIOWriter&) = delete;
  TorbRecordIOWriter& operator=(const TorbRecordIOWriter&) = delete;
  ~TorbRecordIOWriter() override;

  // The temp-file writer, or null when the name is refused.
  static std::shared_ptr<TorbRecordIOWriter> createTempFileWriter(std::string name, const std::string& directory,
                                                                  std::ostream* out, uint32_t alignment);
  // Holds no "/", "\\", ".." or NUL byte, so a path built from it stays in its directory.
  static bool isSingleFileName(const std::string& name);

  bool write(const uint8_t* bytes, uint32_t count) override;
  const uint8_t* data() override;
  uint32_t size() override { return size_; }
  bool releaseRange(const uint8_t* p, uint64_t length) override;
  uint32_t offset() override { return dataOffset_; }
  uint32_t alignment() override { return alignment_; }

  void finalize();
  bool commitToArchive(std::shared_ptr<mmapped::File> archiveFile);
  void discardTempFile();
  // The owner of `out` is gone: the stream is forgotten and the writer
  // answers false from now on.
  void detach();

  const std::string& name() const { return name_; }
  uint32_t mode() const { return mode_; }
  uint32_t headerPosition() const { return headerPosition_; }
  uint32_t padding() const { return padding_; }
  const std::string& tempPath() const { return tempPath_; }
  bool finalized() const { return finalized_; }
  bool failed() const { return failed_; }

 private:
  // Header room and padding from the current position of `out`.
  bool reserveHeaderRoom();
  void flushAndRemap();
  bool streamFailed(std::ostream& s);

  std::string name_;
  uint32_t mode_;
  uint32_t alignment_;
  std::ostream* out_;
  std::shared_ptr<mmapped::File> archiveFile_;
  uint32_t headerPosition_ = 0;
  uint32_t padding_ = 0;
  uint32_t dataOffset_ = 0;
  std::string tempPath_;
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> tempBuffer_;
  std::unique_ptr<std::ostream> tempStream_;
  std::unique_ptr<mmapped::File> tempFile_;
  bool dirty_ = false;
  uint32_t size_ = 0;
  bool finalized_ = false;
  bool failed_ = false;
};

}  // namespace TorbContainer
