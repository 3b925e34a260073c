#pragma once
// GBC: named binary blobs in one contiguous buffer. A 32-byte header (three
// version bytes, each at the start of an 8-byte word, then the u64 metadata
// size M), M bytes of FlatBuffers metadata describing every blob, then the data
// region with each blob at its own aligned offset. The writer lays the
// container out and hands out where each blob's bytes go; the readers validate
// a buffer before use and find blob descriptions in it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

constexpr int32_t kGbcOk = 0;
constexpr int32_t kGbcFailed = 5000;
constexpr uint64_t kGbcHeaderSize = 32;

// Supplies a blob's extra bytes when the metadata is built.
class GbcExtraProvider {
 public:
  virtual ~GbcExtraProvider() = default;
  virtual std::vector<uint8_t> serialize() = 0;
};

struct GbcBlobDescriptor {
  std::string name;
  uint64_t size = 0;
  uint64_t alignment = 0;  // 0: none
  std::string label;
  std::shared_ptr<GbcExtraProvider> extraSource;  // writer side only
  const uint8_t* extra = nullptr;                 // reader side: inside the buffer
  uint64_t extraLength = 0;
  uint64_t offset = 0;
  uint8_t* data = nullptr;  // reader side: buffer + offset
};

struct GbcLayout {
  uint64_t metadataSize = 0;
  uint64_t dataOffset = 0;
  uint64_t totalSize = 0;
  std::vector<uint64_t> blobOffsets;  // in layout order
};

class GbcBuilder {
 public:
  GbcBuilder() { offsets_.max_load_factor(1.0f); }

  int32_t registerBlob(const GbcBlobDescriptor& descriptor);
  int32_t requiredSize(uint64_t* out);
  // Writes header and metadata; the data region is left to getBlobData's users.
  int32_t initializeBuffer(void* buffer, uint64_t size, uint8_t version1, uint8_t version2, uint8_t version3);
  int32_t getBlobData(const std::string& name, void** out);

 private:
  // The blobs in layout order (largest alignment first, stable).
  std::vector<const GbcBlobDescriptor*> sorted() const;
  bool layout(const std::vector<const GbcBlobDescriptor*>& blobs, GbcLayout* out) const;

  uint8_t* buffer_ = nullptr;
  uint64_t bufferSize_ = 0;
  std::vector<GbcBlobDescriptor> blobs_;
  std::unordered_map<std::string, uint64_t> offsets_;
};

int32_t gbcCheckHeader(const void* buffer, uint64_t size);
int32_t gbcValidateBuffer(const void* buffer, uint64_t size);
int32_t gbcGetVersion(const void* buffer, uint64_t size, uint32_t out[3]);
int32_t gbcGetBlobDescriptor(const void* buffer, uint64_t size, const std::string& name, GbcBlobDescriptor* out);
int32_t gbcGetBlobDescriptors(const void* buffer, uint64_t size, std::vector<GbcBlobDescriptor>* out);
bool gbcVerifyMetadata(const void* metadata, uint64_t length);
bool gbcGetDataOffset(const void* metadata, uint64_t length, uint64_t* out);
