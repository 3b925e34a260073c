/*
 * Owns a file descriptor and, for files opened read-only, a private mapping of the whole file.
 * Opening for writing creates or resizes the file but maps nothing; a later reset reopens it
 * read-only, and only then does its content appear in memory. Range checks and page release work
 * on that mapping and give an empty or false result without one.
 */
#include "container/mmapped_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <limits>

namespace mmapped {

const std::string& DataBuffer::path() {
  static const std::string empty;
  return empty;
}

std::pair<int, uint64_t> openAndStat(const std::string& path, int flags, int mode) {
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return {-1, 0};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);  // the descriptor is not dropped open
    return {-1, 0};
  }
  return {fd, static_cast<uint64_t>(st.st_size)};
}

File::File(std::string path, bool writable) : path_(std::move(path)) { open(writable, 0); }

// The source is left with descriptor -1 and no mapping, so its destructor releases nothing that
// now belongs here.
File::File(File&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      writable_(std::exchange(other.writable_, false)) {
  other.path_.clear();
}

// The old descriptor and mapping pass to the source object and are released when that is
// destroyed.
File& File::operator=(File&& other) noexcept {
  swap(other);
  return *this;
}

void File::swap(File& other) noexcept {
  std::swap(path_, other.path_);
  std::swap(fd_, other.fd_);
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(writable_, other.writable_);
}

File::~File() {
  // The mapping and the descriptor are the file's own: nothing else closes them.
  unmap();
  close();
}

bool File::open(bool writable, uint64_t size) {
  // A mapped file is not reopened: its mapping stays valid, and the caller has to unmap or reset
  // first.
  if (fd_ != -1 && data_ != nullptr) {
    writable_ = false;
    return false;
  }
  if (size != 0 && !writable) return false;
  close();  // an open, unmapped file gets a new descriptor, not a second one
  const int flags = writable ? (O_RDWR | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC);
  const auto [fd, fileSize] = openAndStat(path_, flags, writable ? 0600 : 0);
  if (fd < 0) {
    fd_ = -1;
    return false;
  }
  if (!writable) {
    // Only a regular file can be mapped: a directory opened read-only is refused.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      fd_ = -1;
      return false;
    }
  }
  fd_ = fd;
  // Size 0 keeps the present length. Without O_TRUNC, existing bytes up to the new size survive.
  if (size != 0 && fileSize != size) {
    if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::ftruncate(fd_, static_cast<off_t>(size)) != 0)
      return false;
  }
  data_ = nullptr;
  size_ = 0;
  // mmap rejects length 0, so an empty file stays unmapped. That case and a failed mmap still
  // return true, so success does not imply that data_ is set.
  if (!writable && fileSize != 0 && fileSize <= std::numeric_limits<size_t>::max()) {
    void* p = ::mmap(nullptr, static_cast<size_t>(fileSize), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p != MAP_FAILED) {
      data_ = static_cast<uint8_t*>(p);
      size_ = fileSize;
    }
  }
  writable_ = writable;
  return true;
}

bool File::covers(uint64_t offset, uint64_t length) const {
  // Subtracting from size_ rather than adding offset and length keeps huge values from wrapping
  // round.
  if (data_ == nullptr || offset > size_ || length > size_ - offset) return false;
  struct stat st {};
  if (fd_ == -1 || ::fstat(fd_, &st) != 0 || st.st_size < 0) return false;
  // The file may have shrunk since it was mapped, and touching pages past its present end raises
  // SIGBUS, so the current length is checked too.
  const uint64_t now = static_cast<uint64_t>(st.st_size);
  return offset <= now && length <= now - offset;
}

bool File::reset(bool forgetOnly) {
  if (!forgetOnly) {
    writable_ = false;
    // Opened again so that the mapping shows what was written since; the old
    // mapping and descriptor go first.
    unmap();
    close();
    return open(false, 0);
  }
  // When only forgetting, a read-only mapping stays in place.
  if (writable_) unmap();
  writable_ = false;
  return false;
}

bool File::unmap() {
  writable_ = false;
  if (data_ == nullptr) return false;
  const bool ok = ::munmap(data_, static_cast<size_t>(size_)) == 0;
  data_ = nullptr;
  size_ = 0;
  return ok;
}

bool File::close() {
  if (fd_ == -1) return true;
  const bool ok = ::close(fd_) == 0;
  fd_ = -1;
  return ok;
}

void File::finishWrite(uint64_t finalSize) {
  if (writable_) {
    // A final size of 0 leaves the length alone. If resizing fails, writable_ stays set.
    if (finalSize != 0 && finalSize != size_) {
      if (finalSize > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
          ::ftruncate(fd_, static_cast<off_t>(finalSize)) != 0)
        return;
    }
    unmap();
  }
  writable_ = false;
}

File::Region File::pageAlignedRange(uint64_t offset, uint64_t length) {
  const uint64_t p = static_cast<uint64_t>(pageSize());
  if (data_ == nullptr || p == 0 || reinterpret_cast<uintptr_t>(data_) % p != 0) return {};
  // Only pages of the mapping itself: the range is cut at its end.
  if (offset >= size_) return {};
  const uint64_t last = length > size_ - offset ? size_ : offset + length;
  if (offset > std::numeric_limits<uint64_t>::max() - (p - 1)) return {};
  // The start rounds up and the end down, so no page partly outside the range is included. With
  // 4096-byte pages and a 10000-byte file, offset 100 and length 9000 end at 9100 and give bytes
  // 4096 to 8192.
  const uint64_t start = (offset + p - 1) - ((offset + p - 1) % p);
  const uint64_t end = last - (last % p);
  if (start >= end) return {};
  return {data_ + start, end - start};
}

int64_t File::pageSize() {
  static const int64_t size = ::sysconf(_SC_PAGESIZE);
  return size;
}

bool stub_return_zero(File& file, int64_t offset, uint64_t length) {
  if (offset < 0) return false;
  const File::Region r = file.pageAlignedRange(static_cast<uint64_t>(offset), length);
  if (r.length == 0) return false;
  // The mapping is private and read-only, so dropped pages are read from the file again on the
  // next access.
  return ::madvise(r.data, static_cast<size_t>(r.length), MADV_DONTNEED) == 0;
}

}  // namespace mmapped
