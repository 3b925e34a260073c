/*
 * Reads the start of an ELF file, or takes bytes already in memory, and extracts the class byte
 * and e_flags. Both open calls reset the fields and rely on parseHeader, which writes class and
 * flags after its last check, so a failed open leaves both at 0. The valid flag is set by the two
 * open calls, not by the helpers they use.
 */
#include "backend/objects/elf_header_reader.h"

#include <fcntl.h>

#include <cstring>

#include "engine/os/ormand_log.h"
#include "socinfo/os_utils.h"

namespace {

constexpr uint32_t kIdentSize = 16;
constexpr uint32_t kHeaderBytes = 64;
constexpr uint32_t kElf32Size = 52;
constexpr uint32_t kElf64Size = 64;

}  // namespace

bool ElfHeaderReader::open(const std::string& path) {
  elfClass = 0;
  flags = 0;
  valid = false;
  valid = readHeaderFromFile(path);
  return valid;
}

bool ElfHeaderReader::openFromMemory(const uint8_t* bytes, uint32_t length) {
  elfClass = 0;
  flags = 0;
  valid = false;
  valid = parseHeader(bytes, length);
  return valid;
}

bool ElfHeaderReader::readHeaderFromFile(const std::string& path) {
  const int fd = zelto::openFileDescriptor(path, O_RDONLY, 0777);
  if (fd < 0) {
    OrmandLog::log(2, " <W> Failed to open ELF file: %s\n", path.c_str());
    return false;
  }
  uint8_t buffer[kHeaderBytes] = {};
  uint32_t got = 0;
  // A read may return fewer bytes than asked, so the loop goes on until 64 are there or the file
  // ends. A 52-byte ELF32 file ends the loop with got at 52, which is still enough for
  // parseHeader.
  while (got < kHeaderBytes) {
    const uint32_t ask = kHeaderBytes - got;
    const ssize_t r = zelto::readFileDescriptor(fd, buffer + got, ask);
    if (r < 0) {
      OrmandLog::log(2, " <W> Failed to read ELF header from file: %s\n", path.c_str());
      if (zelto::closeFileDescriptor(fd) == -1)
        OrmandLog::log(2, " <W> Failed to close ELF file descriptor after read error: %s\n", path.c_str());
      return false;
    }
    if (r == 0) {
      if (got < kIdentSize)
        OrmandLog::log(2, " <W> Reached EOF while reading ELF header: read %u bytes, need at least %zu bytes\n", got,
                       static_cast<size_t>(kIdentSize));
      break;
    }
    // Accepting such a count would let got claim more bytes than the buffer holds.
    if (static_cast<size_t>(r) > ask) {
      OrmandLog::log(2, " <W> ELF header read returned %u bytes, exceeding remaining buffer size %u for file: %s\n",
                     static_cast<unsigned>(r), ask, path.c_str());
      if (zelto::closeFileDescriptor(fd) == -1)
        OrmandLog::log(2, " <W> Failed to close ELF file descriptor after oversized read: %s\n", path.c_str());
      return false;
    }
    got += static_cast<uint32_t>(r);
  }
  if (zelto::closeFileDescriptor(fd) == -1)
    OrmandLog::log(2, " <W> Failed to close ELF file descriptor, proceeding with parsed header data: %s\n",
                   path.c_str());
  return parseHeader(buffer, got);
}

bool ElfHeaderReader::parseHeader(const uint8_t* bytes, uint32_t length) {
  // Compared as signed, so a length of 0x80000000 or more counts as negative and is refused here.
  if (static_cast<int32_t>(length) < static_cast<int32_t>(kIdentSize)) {
    OrmandLog::log(2, " <W> ELF header is truncated: read %d bytes, need at least %zu bytes for e_ident\n",
                   static_cast<int>(length), static_cast<size_t>(kIdentSize));
    return false;
  }
  if (!bytes || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') return false;
  uint32_t needed = 0, at = 0;
  // Byte 4 of e_ident is the class. e_flags follows three address-sized fields that start at byte
  // 24, which gives 24 + 3*8 = 48 for ELF64 and 24 + 3*4 = 36 for ELF32.
  if (bytes[4] == 2) {
    needed = kElf64Size;
    at = 48;
  } else if (bytes[4] == 1) {
    needed = kElf32Size;
    at = 36;
  } else {
    return false;
  }
  if (length < needed) {
    OrmandLog::log(2,
                   bytes[4] == 2 ? " <W> ELF64 header is truncated: read %d bytes, need at least %zu bytes\n"
                                 : " <W> ELF32 header is truncated: read %d bytes, need at least %zu bytes\n",
                   static_cast<int>(length), static_cast<size_t>(needed));
    return false;
  }
  std::memcpy(&flags, bytes + at, 4);
  elfClass = bytes[4];
  return true;
}
