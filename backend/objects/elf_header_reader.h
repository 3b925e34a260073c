#pragma once
// The class and processor flags of an op package's shared object, from at most
// the first 64 bytes of its ELF header. No descriptor stays open on return.
#include <cstdint>
#include <string>

class ElfHeaderReader {
 public:
  bool open(const std::string& path);
  bool openFromMemory(const uint8_t* bytes, uint32_t length);
  bool isValid() const { return valid; }
  uint32_t getFlags() const { return flags; }
  uint8_t getElfClass() const { return elfClass; }

  bool readHeaderFromFile(const std::string& path);
  bool parseHeader(const uint8_t* bytes, uint32_t length);

 private:
  uint8_t elfClass = 0;
  uint32_t flags = 0;
  bool valid = false;
};
