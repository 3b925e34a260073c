#include "container/torb_record_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "socinfo/os_utils.h"

namespace TorbContainer {

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFF;
// The 30-byte fixed local header and the 44-byte fixed part of its ZIP64 field.
constexpr uint64_t kHeaderFixed = 74;

// p's offset from base, as a signed distance (either may be null).
int64_t distance(const uint8_t* p, const uint8_t* base) {
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)) - static_cast<int64_t>(reinterpret_cast<uintptr_t>(base));
}

}  // namespace

// ---- reader

bool TorbRecordIOReader::inRange() const {
  return entry && entry->offset <= kMax32 && entry->size <= kMax32 - entry->offset;
}

const uint8_t* TorbRecordIOReader::data() {
  if (!inRange() || !entry->buffer) return nullptr;
  // A mapped file is asked for its size each time the bytes are handed out:
  // a record past the end of a file truncated since the open is refused
  // rather than read into a fault.
  if (const auto file = std::dynamic_pointer_cast<mmapped::File>(entry->buffer))
    if (!file->covers(entry->offset, entry->size)) return nullptr;
  const uint8_t* d = entry->buffer->data();
  return d ? d + entry->offset : nullptr;
}

uint32_t TorbRecordIOReader::size() { return inRange() ? static_cast<uint32_t>(entry->size) : 0; }

uint32_t TorbRecordIOReader::offset() { return inRange() ? static_cast<uint32_t>(entry->offset) : 0; }

uint32_t TorbRecordIOReader::alignment() {
  if (!entry || entry->alignment == 0 || entry->alignment > kMax32) return 8;
  return static_cast<uint32_t>(entry->alignment);
}

bool TorbRecordIOReader::releaseRange(const uint8_t* p, uint64_t length) {
  if (!entry || !entry->buffer) return false;
  const std::shared_ptr<mmapped::File> file = std::dynamic_pointer_cast<mmapped::File>(entry->buffer);
  if (!file) return false;
  return mmapped::stub_return_zero(*file, distance(p, file->data()), length);
}

// ---- writer

TorbRecordIOWriter::TorbRecordIOWriter(std::string name, std::ostream* out, std::shared_ptr<mmapped::File> archiveFile,
                                       uint32_t alignment)
    : name_(std::move(name)),
      mode_(ArchiveStream),
      alignment_(alignment),
      out_(out),
      archiveFile_(std::move(archiveFile)) {
  if (reserveHeaderRoom()) {
    out_->seekp(dataOffset_);
    streamFailed(*out_);
  }
}

TorbRecordIOWriter::TorbRecordIOWriter(std::string name, const std::string& directory, std::ostream* out,
                                       uint32_t alignment)
    : name_(std::move(name)), mode_(TempFile), alignment_(alignment), out_(out) {
  if (!isSingleFileName(name_)) {
    failed_ = true;
    return;
  }
  // A new file of a unique name, created exclusively (mode 0600): two
  // archives staging the same record in one directory each get their own,
  // and no file or link that is already there is opened, truncated or later
  // deleted. A fixed name would let them clobber each other.
  std::string path = zelto::joinPath(directory, "torb_record_" + name_ + "_XXXXXX.tmp");
  const int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    failed_ = true;  // nothing of ours is there to delete later
    return;
  }
  tempPath_ = path;
  tempBuffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::binary);
  tempStream_ = std::make_unique<std::ostream>(tempBuffer_.get());
  tempFile_ = std::make_unique<mmapped::File>(tempPath_, false);
}

TorbRecordIOWriter::~TorbRecordIOWriter() { discardTempFile(); }

std::shared_ptr<TorbRecordIOWriter> TorbRecordIOWriter::createTempFileWriter(std::string name,
                                                                             const std::string& directory,
                                                                             std::ostream* out, uint32_t alignment) {
  if (!isSingleFileName(name)) return nullptr;
  return std::make_shared<TorbRecordIOWriter>(std::move(name), directory, out, alignment);
}

bool TorbRecordIOWriter::isSingleFileName(const std::string& name) {
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

bool TorbRecordIOWriter::streamFailed(std::ostream& s) {
  if (s) return false;
  failed_ = true;
  return true;
}

bool TorbRecordIOWriter::reserveHeaderRoom() {
  headerPosition_ = 0xFFFFFFFF;
  padding_ = 0;
  dataOffset_ = 0;
  // The local header holds the name length and the extra length in 16 bits.
  if (out_ == nullptr || alignment_ == 0 || name_.size() > 0xFFFF || !*out_) {
    failed_ = true;
    return false;
  }
  const std::streamoff at = out_->tellp();
  if (at < 0 || static_cast<uint64_t>(at) > kMax32) {
    failed_ = true;
    return false;
  }
  const uint64_t base = static_cast<uint64_t>(at) + name_.size() + kHeaderFixed;
  const uint64_t r = base % alignment_;
  const uint64_t padding = r == 0 ? 0 : alignment_ - r;
  if (base + padding > kMax32 || 44 + padding > 0xFFFF) {
    failed_ = true;
    return false;
  }
  headerPosition_ = static_cast<uint32_t>(at);
  padding_ = static_cast<uint32_t>(padding);
  dataOffset_ = static_cast<uint32_t>(base + padding);
  return true;
}

bool TorbRecordIOWriter::write(const uint8_t* bytes, uint32_t count) {
  if (count == 0) return true;
  if (failed_) return false;
  // Once its header is written, the stream belongs to the next record: bytes
  // from here would land inside it.
  if (mode_ == ArchiveStream && finalized_) return false;
  std::ostream* s = mode_ == TempFile ? tempStream_.get() : out_;
  const uint64_t total = uint64_t{size_} + count;
  const uint64_t end = (mode_ == TempFile ? 0 : uint64_t{dataOffset_}) + total;
  if (s == nullptr || bytes == nullptr || total > kMax32 || end > kMax32) {
    failed_ = true;
    return false;
  }
  s->write(reinterpret_cast<const char*>(bytes), count);
  if (streamFailed(*s)) return false;
  size_ = static_cast<uint32_t>(total);
  dirty_ = true;
  return true;
}

void TorbRecordIOWriter::flushAndRemap() {
  if (mode_ == ArchiveStream) {
    if (out_) {
      out_->flush();
      streamFailed(*out_);
    }
    if (archiveFile_) archiveFile_->reset(false);
  } else {
    if (tempStream_) {
      tempStream_->flush();
      streamFailed(*tempStream_);
    }
    if (tempFile_) tempFile_->reset(false);
  }
  dirty_ = false;
}

const uint8_t* TorbRecordIOWriter::data() {
  if (dirty_) flushAndRemap();
  mmapped::File* f = mode_ == ArchiveStream ? archiveFile_.get() : tempFile_.get();
  if (f == nullptr || f->data() == nullptr) return nullptr;
  const uint64_t start = mode_ == ArchiveStream ? dataOffset_ : 0;
  if (start + size_ > f->size()) return nullptr;  // the mapping does not hold the record
  return f->data() + start;
}

bool TorbRecordIOWriter::releaseRange(const uint8_t* p, uint64_t length) {
  if (mode_ == TempFile) {
    if (!tempFile_) return false;
    return mmapped::stub_return_zero(*tempFile_, distance(p, tempFile_->data()), length);
  }
  const std::shared_ptr<mmapped::File> file = archiveFile_;
  if (!file) return false;
  return mmapped::stub_return_zero(*file, distance(p, file->data()), length);
}

void TorbRecordIOWriter::finalize() {
  if (finalized_) return;
  finalized_ = true;
  if (mode_ == TempFile || failed_ || out_ == nullptr) return;
  if (dirty_) flushAndRemap();
  if (failed_) return;
  out_->seekp(headerPosition_);
  if (streamFailed(*out_)) return;
  *out_ << mmapped::Header::LFHRecord(name_, size_, padding_, alignment_);
  if (streamFailed(*out_)) return;
  out_->seekp(0, std::ios::end);
  streamFailed(*out_);
}

bool TorbRecordIOWriter::commitToArchive(std::shared_ptr<mmapped::File> archiveFile) {
  if (mode_ != TempFile) return false;
  const auto refuse = [this] {
    failed_ = true;
    discardTempFile();
    return false;
  };
  if (failed_ || out_ == nullptr || tempPath_.empty()) return refuse();
  if (tempStream_) {
    tempStream_->flush();
    if (streamFailed(*tempStream_)) return refuse();
  }
  if (!reserveHeaderRoom() || uint64_t{dataOffset_} + size_ > kMax32) return refuse();
  out_->seekp(dataOffset_);
  if (streamFailed(*out_)) return refuse();
  {
    std::ifstream in(tempPath_, std::ios::binary);
    if (!in) return refuse();
    std::vector<char> chunk(1 << 16);
    uint64_t copied = 0;
    while (in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const std::streamsize n = in.gcount();
      if (n <= 0) break;
      out_->write(chunk.data(), n);
      if (streamFailed(*out_)) return refuse();
      copied += static_cast<uint64_t>(n);
    }
    // The file must hold exactly what was written to it.
    if (in.bad() || copied != size_) return refuse();
  }
  out_->seekp(0, std::ios::end);
  if (streamFailed(*out_)) return refuse();
  discardTempFile();
  mode_ = ArchiveStream;
  archiveFile_ = std::move(archiveFile);
  return true;
}

void TorbRecordIOWriter::detach() {
  out_ = nullptr;
  failed_ = true;
}

void TorbRecordIOWriter::discardTempFile() {
  if (mode_ != TempFile || tempPath_.empty()) return;
  try {
    if (tempStream_) {
      tempStream_.reset();
      tempBuffer_->close();
      tempBuffer_.reset();
    }
    if (tempFile_) {
      tempFile_->unmap();
      tempFile_.reset();  // closes its descriptor
    }
    if (zelto::fileExists(tempPath_)) zelto::removeFile(tempPath_);
    tempPath_.clear();
  } catch (...) {
  }
}

}  // namespace TorbContainer
