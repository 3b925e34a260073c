#pragma once
// Byte sources of the container reader: a block of bytes with a size, a data
// pointer, a validity test and a path. Always made with std::make_shared of
// the concrete type and shared as std::shared_ptr<BufferLike>.
#include <cstdint>
#include <string>
#include <utility>

namespace mmapped {

class BufferLike {
 public:
  virtual bool isValid() = 0;
  virtual uint64_t size() = 0;
  virtual const uint8_t* data() = 0;
  virtual const std::string& path() = 0;

 protected:
  // Never deleted through the base: the shared pointer's control block
  // destroys the concrete type.
  ~BufferLike() = default;
};

// The caller's bytes, read in place and never written. They must outlive
// every owner of the buffer (the archive and every entry handed out of it).
class DataBuffer final : public BufferLike {
 public:
  DataBuffer(const void* data, uint64_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  bool isValid() override { return data_ != nullptr && size_ != 0; }
  uint64_t size() override { return size_; }
  const uint8_t* data() override { return data_; }
  const std::string& path() override;

 private:
  const uint8_t* data_;
  uint64_t size_;
};

// A file named by a path. A read-only file is mapped whole (PROT_READ,
// MAP_PRIVATE) so that archives opened by path are read like archives in
// memory; a file opened for writing is opened and sized but never mapped.
class File final : public BufferLike {
 public:
  struct Region {
    uint8_t* data = nullptr;
    uint64_t length = 0;
  };

  File(std::string path, bool writable);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  void swap(File& other) noexcept;

  bool isValid() override { return fd_ != -1 && data_ != nullptr; }
  uint64_t size() override { return size_; }
  const uint8_t* data() override { return data_; }
  const std::string& path() override { return path_; }
  int fd() const { return fd_; }
  bool writable() const { return writable_; }

  // Whether [offset, offset + length) lies inside the mapping and inside the
  // file as it is now: a mapped page past the end of a file that shrank
  // since it was mapped faults (SIGBUS) when read.
  bool covers(uint64_t offset, uint64_t length) const;

  bool open(bool writable, uint64_t size);
  bool reset(bool forgetOnly);
  // Unmaps the file; true when a mapping was there and is gone.
  bool unmap();
  bool close();
  void finishWrite(uint64_t finalSize);
  Region pageAlignedRange(uint64_t offset, uint64_t length);
  static int64_t pageSize();

 private:
  std::string path_;
  int fd_ = -1;
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  bool writable_ = false;
};

// {descriptor, file size}, or {-1, 0} when the open or the fstat fails (the
// descriptor is closed then).
std::pair<int, uint64_t> openAndStat(const std::string& path, int flags, int mode);

// Gives the whole pages inside [offset, offset + length) of the file's mapping
// back to the system; true when there were any. An unmapped file releases
// nothing.
bool stub_return_zero(File& file, int64_t offset, uint64_t length);

}  // namespace mmapped
