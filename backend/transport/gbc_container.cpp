#include "backend/transport/gbc_container.h"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstring>

#include "backend/transport/gbc_metadata_generated.h"
#include "engine/os/ormand_log.h"

namespace {

using zelto::gbc::GbcBlob;
using zelto::gbc::GbcMetadata;
using ull = unsigned long long;

constexpr size_t kBuilderInitialSize = 1024;

// value rounded up to a multiple of alignment (not 0); false when that wraps.
bool roundUp(uint64_t value, uint64_t alignment, uint64_t* out) {
  uint64_t r = value % alignment;
  if (r == 0) {
    *out = value;
    return true;
  }
  uint64_t step = alignment - r;
  if (value > UINT64_MAX - step) return false;
  *out = value + step;
  return true;
}

bool addNoWrap(uint64_t a, uint64_t b, uint64_t* out) {
  if (a > UINT64_MAX - b) return false;
  *out = a + b;
  return true;
}

uint64_t metadataSizeOf(const uint8_t* buffer) {
  uint64_t m;
  std::memcpy(&m, buffer + 24, sizeof m);
  return m;
}

// The checks every reader starts with; the caller adds its own line.
bool commonChecks(const void* buffer, uint64_t size) {
  if (!buffer) {
    OrmandLog::log(1, " <E> GBC: Buffer validation failed: null buffer provided\n");
    return false;
  }
  if (size < kGbcHeaderSize) {
    OrmandLog::log(1, " <E> GBC: Buffer validation failed: buffer size %llu is less than required %llu bytes\n",
                   static_cast<ull>(size), static_cast<ull>(kGbcHeaderSize));
    return false;
  }
  return true;
}

const GbcMetadata* metadataOf(const uint8_t* buffer) { return flatbuffers::GetRoot<GbcMetadata>(buffer + 32); }

// The metadata of the blobs in order; offsets, data offset and total size
// from the layout, or all 0.
void buildMetadata(flatbuffers::FlatBufferBuilder& fbb, const std::vector<const GbcBlobDescriptor*>& blobs,
                   const GbcLayout* layout) {
  fbb.ForceDefaults(true);
  std::vector<flatbuffers::Offset<GbcBlob>> tables;
  tables.reserve(blobs.size());
  for (size_t i = 0; i < blobs.size(); ++i) {
    const GbcBlobDescriptor& b = *blobs[i];
    auto name = fbb.CreateString(b.name);
    auto label = fbb.CreateString(b.label);
    flatbuffers::Offset<flatbuffers::Vector<uint8_t>> extra = 0;
    if (b.extraSource) {
      std::vector<uint8_t> bytes = b.extraSource->serialize();
      if (!bytes.empty()) {
        fbb.ForceVectorAlignment(bytes.size(), 1, 8);
        extra = fbb.CreateVector(bytes);
      }
    }
    tables.push_back(zelto::gbc::CreateGbcBlob(fbb, name, b.size, b.alignment, label,
                                               layout ? layout->blobOffsets[i] : 0, extra));
  }
  auto vector = fbb.CreateVector(tables);
  fbb.Finish(zelto::gbc::CreateGbcMetadata(fbb, layout ? layout->dataOffset : 0, layout ? layout->totalSize : 0,
                                           vector));
}

// The reader's view of one blob.
GbcBlobDescriptor describe(const GbcBlob& blob, const uint8_t* buffer) {
  GbcBlobDescriptor d;
  if (blob.name()) d.name = blob.name()->str();
  d.size = blob.size();
  d.alignment = blob.alignment();
  if (blob.label()) d.label = blob.label()->str();
  if (blob.extra()) {
    d.extra = blob.extra()->data();
    d.extraLength = blob.extra()->size();
  }
  d.offset = blob.offset();
  d.data = const_cast<uint8_t*>(buffer) + d.offset;
  return d;
}

// A blob that lies wholly inside the buffer.
bool insideBuffer(const GbcBlob& blob, uint64_t size) {
  uint64_t end;
  return addNoWrap(blob.offset(), blob.size(), &end) && end <= size;
}

const char* nameOf(const GbcBlob& blob) { return blob.name() ? blob.name()->c_str() : ""; }

}  // namespace

int32_t GbcBuilder::registerBlob(const GbcBlobDescriptor& descriptor) {
  for (const GbcBlobDescriptor& b : blobs_)
    if (b.name == descriptor.name) {
      OrmandLog::log(1, " <E> GBC: Blob registration failed: duplicate name '%s'\n", descriptor.name.c_str());
      return kGbcFailed;
    }
  blobs_.push_back(descriptor);
  return kGbcOk;
}

std::vector<const GbcBlobDescriptor*> GbcBuilder::sorted() const {
  std::vector<const GbcBlobDescriptor*> v;
  v.reserve(blobs_.size());
  for (const GbcBlobDescriptor& b : blobs_) v.push_back(&b);
  std::stable_sort(v.begin(), v.end(),
                   [](const GbcBlobDescriptor* a, const GbcBlobDescriptor* b) { return a->alignment > b->alignment; });
  return v;
}

bool GbcBuilder::layout(const std::vector<const GbcBlobDescriptor*>& blobs, GbcLayout* out) const {
  flatbuffers::FlatBufferBuilder fbb(kBuilderInitialSize);
  buildMetadata(fbb, blobs, nullptr);
  GbcLayout l;
  l.metadataSize = fbb.GetSize();
  uint64_t cursor = kGbcHeaderSize + l.metadataSize;
  bool ok = true;
  if (!blobs.empty() && blobs.front()->alignment != 0) ok = roundUp(cursor, blobs.front()->alignment, &cursor);
  l.dataOffset = cursor;
  for (const GbcBlobDescriptor* b : blobs) {
    if (ok && b->alignment != 0) ok = roundUp(cursor, b->alignment, &cursor);
    l.blobOffsets.push_back(cursor);
    if (ok) ok = addNoWrap(cursor, b->size, &cursor);
  }
  if (!ok) {
    // Sizes and alignments the caller gave that no buffer can hold.
    OrmandLog::log(1, " <E> GBC: Buffer layout failed: blob sizes and alignments exceed 64 bits\n");
    return false;
  }
  l.totalSize = cursor;
  *out = std::move(l);
  return true;
}

int32_t GbcBuilder::requiredSize(uint64_t* out) {
  GbcLayout l;
  if (!layout(sorted(), &l)) return kGbcFailed;
  *out = l.totalSize;
  return kGbcOk;
}

int32_t GbcBuilder::initializeBuffer(void* buffer, uint64_t size, uint8_t version1, uint8_t version2,
                                     uint8_t version3) {
  if (!buffer) {
    OrmandLog::log(1, " <E> GBC: Buffer validation failed: null buffer provided\n");
    OrmandLog::log(1, " <E> GBC: Buffer initialization failed: invalid buffer\n");
    return kGbcFailed;
  }
  if (size < kGbcHeaderSize) {
    OrmandLog::log(1, " <E> GBC: Buffer validation failed: buffer size %llu is less than required %llu bytes\n",
                   static_cast<ull>(size), static_cast<ull>(kGbcHeaderSize));
    OrmandLog::log(1, " <E> GBC: Buffer initialization failed: invalid buffer\n");
    return kGbcFailed;
  }
  std::vector<const GbcBlobDescriptor*> blobs = sorted();
  GbcLayout l;
  if (!layout(blobs, &l)) return kGbcFailed;
  if (size < l.totalSize) {
    OrmandLog::log(1, " <E> GBC: Buffer initialization failed: required size %llu exceeds provided buffer size %llu\n",
                   static_cast<ull>(l.totalSize), static_cast<ull>(size));
    return kGbcFailed;
  }
  flatbuffers::FlatBufferBuilder fbb(kBuilderInitialSize);
  buildMetadata(fbb, blobs, &l);
  const uint64_t m = fbb.GetSize();
  if (m != l.metadataSize) {
    // An extra provider answered differently the second time: the layout no
    // longer fits the metadata.
    OrmandLog::log(1, " <E> GBC: Buffer initialization failed: metadata size changed from %llu to %llu\n",
                   static_cast<ull>(l.metadataSize), static_cast<ull>(m));
    return kGbcFailed;
  }
  buffer_ = static_cast<uint8_t*>(buffer);
  bufferSize_ = size;
  offsets_.clear();

  std::memset(buffer_, 0, 24);
  buffer_[0] = version1;
  buffer_[8] = version2;
  buffer_[16] = version3;
  std::memcpy(buffer_ + 24, &m, sizeof m);
  std::memcpy(buffer_ + kGbcHeaderSize, fbb.GetBufferPointer(), static_cast<size_t>(m));
  for (size_t i = 0; i < blobs.size(); ++i) offsets_[blobs[i]->name] = l.blobOffsets[i];
  return kGbcOk;
}

int32_t GbcBuilder::getBlobData(const std::string& name, void** out) {
  auto it = offsets_.find(name);
  if (it == offsets_.end()) {
    OrmandLog::log(1, " <E> GBC: Blob access failed: blob '%s' not found\n", name.c_str());
    *out = nullptr;
    return kGbcFailed;
  }
  *out = buffer_ + it->second;
  return kGbcOk;
}

int32_t gbcCheckHeader(const void* buffer, uint64_t size) { return commonChecks(buffer, size) ? kGbcOk : kGbcFailed; }

bool gbcVerifyMetadata(const void* metadata, uint64_t length) {
  if (!metadata || length < 12) return false;
  // The verifier takes no buffer of the format's largest size or more.
  if (length >= FLATBUFFERS_MAX_BUFFER_SIZE) return false;
  const uint8_t* p = static_cast<const uint8_t*>(metadata);
  uint32_t root;
  std::memcpy(&root, p, sizeof root);
  if (root < 1 || root > length - 1) return false;
  flatbuffers::Verifier verifier(p, static_cast<size_t>(length), 64, 1000000, true);
  return verifier.VerifyBuffer<GbcMetadata>(nullptr);
}

bool gbcGetDataOffset(const void* metadata, uint64_t length, uint64_t* out) {
  if (!gbcVerifyMetadata(metadata, length)) return false;
  *out = flatbuffers::GetRoot<GbcMetadata>(metadata)->dataOffset();
  return true;
}

int32_t gbcValidateBuffer(const void* buffer, uint64_t size) {
  if (!commonChecks(buffer, size)) {
    OrmandLog::log(1, " <E> GBC: Buffer validation failed: invalid buffer\n");
    return kGbcFailed;
  }
  const uint8_t* b = static_cast<const uint8_t*>(buffer);
  const uint64_t m = metadataSizeOf(b);
  uint64_t metaEnd;
  if (!addNoWrap(m, kGbcHeaderSize, &metaEnd)) {
    OrmandLog::log(1, " <E> GBC: Buffer validation failed: metadata size %llu exceeds 64 bits with the header\n",
                   static_cast<ull>(m));
    return kGbcFailed;
  }
  if (size < metaEnd) {
    OrmandLog::log(1, " <E> GBC: Buffer validation failed: buffer size %llu insufficient for metadata (needs %llu)\n",
                   static_cast<ull>(size), static_cast<ull>(metaEnd));
    return kGbcFailed;
  }
  if (!gbcVerifyMetadata(b + kGbcHeaderSize, m)) {
    OrmandLog::log(1, " <E> GBC: Buffer validation failed: metadata structure verification failed\n");
    return kGbcFailed;
  }
  const GbcMetadata* meta = metadataOf(b);
  const uint64_t d = meta->dataOffset();
  if (d < metaEnd) {
    OrmandLog::log(1,
                   " <E> GBC: Buffer validation failed: data region offset %llu overlaps metadata (expected >= %llu)\n",
                   static_cast<ull>(d), static_cast<ull>(metaEnd));
    return kGbcFailed;
  }
  if (size < d) {
    OrmandLog::log(1, " <E> GBC: Buffer validation failed: data region offset %llu exceeds buffer size %llu\n",
                   static_cast<ull>(d), static_cast<ull>(size));
    return kGbcFailed;
  }
  const uint64_t t = meta->totalSize();
  if (t != 0 && size < t) {
    OrmandLog::log(1, " <E> GBC: Buffer validation failed: buffer size %llu less than declared size %llu (file truncated)\n",
                   static_cast<ull>(size), static_cast<ull>(t));
    return kGbcFailed;
  }
  const auto* blobs = meta->blobs();
  if (!blobs) return kGbcOk;
  struct Placed {
    uint64_t start, end;
    size_t index;
  };
  std::vector<Placed> placed;
  placed.reserve(blobs->size());
  for (size_t i = 0; i < blobs->size(); ++i) {
    const GbcBlob& blob = *blobs->Get(static_cast<flatbuffers::uoffset_t>(i));
    // Every blob is checked, also one at offset 0: it would lie in the header,
    // and skipped its size would never be compared with the buffer's.
    const uint64_t offset = blob.offset();
    if (offset < d) {
      OrmandLog::log(1,
                     " <E> GBC: Buffer validation failed: blob '%s' at index %zu has invalid offset %llu (overlaps "
                     "header region, minimum=%llu)\n",
                     nameOf(blob), i, static_cast<ull>(offset), static_cast<ull>(d));
      return kGbcFailed;
    }
    const uint64_t alignment = blob.alignment();
    if (alignment != 0 && offset % alignment != 0) {
      OrmandLog::log(1,
                     " <E> GBC: Buffer validation failed: blob '%s' at index %zu has misaligned offset %llu (required "
                     "alignment=%llu)\n",
                     nameOf(blob), i, static_cast<ull>(offset), static_cast<ull>(alignment));
      return kGbcFailed;
    }
    uint64_t end;
    if (!addNoWrap(offset, blob.size(), &end)) {
      OrmandLog::log(1,
                     " <E> GBC: Buffer validation failed: blob '%s' at index %zu has offset %llu and size %llu whose "
                     "end exceeds 64 bits\n",
                     nameOf(blob), i, static_cast<ull>(offset), static_cast<ull>(blob.size()));
      return kGbcFailed;
    }
    if (t != 0 && t < end) {
      OrmandLog::log(1,
                     " <E> GBC: Buffer validation failed: blob '%s' at index %zu extends beyond declared size "
                     "(end=%llu > declared=%llu)\n",
                     nameOf(blob), i, static_cast<ull>(end), static_cast<ull>(t));
      return kGbcFailed;
    }
    if (size < end) {
      OrmandLog::log(1,
                     " <E> GBC: Buffer validation failed: blob '%s' at index %zu extends beyond buffer (end=%llu > "
                     "size=%llu)\n",
                     nameOf(blob), i, static_cast<ull>(end), static_cast<ull>(size));
      return kGbcFailed;
    }
    placed.push_back({offset, end, i});
  }
  if (placed.size() >= 2) {
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.start < b.start; });
    for (size_t k = 1; k < placed.size(); ++k) {
      const Placed& prev = placed[k - 1];
      const Placed& cur = placed[k];
      if (cur.start < prev.end) {
        OrmandLog::log(1,
                       " <E> GBC: Buffer validation failed: blob '%s' (end=%llu) overlaps with blob '%s' "
                       "(start=%llu)\n",
                       nameOf(*blobs->Get(static_cast<flatbuffers::uoffset_t>(prev.index))),
                       static_cast<ull>(prev.end), nameOf(*blobs->Get(static_cast<flatbuffers::uoffset_t>(cur.index))),
                       static_cast<ull>(cur.start));
        return kGbcFailed;
      }
    }
  }
  return kGbcOk;
}

int32_t gbcGetVersion(const void* buffer, uint64_t size, uint32_t out[3]) {
  if (!commonChecks(buffer, size)) {
    OrmandLog::log(1, " <E> GBC: Buffer version extraction failed: invalid buffer\n");
    return kGbcFailed;
  }
  const uint8_t* b = static_cast<const uint8_t*>(buffer);
  out[0] = b[0];
  out[1] = b[8];
  out[2] = b[16];
  return kGbcOk;
}

int32_t gbcGetBlobDescriptor(const void* buffer, uint64_t size, const std::string& name, GbcBlobDescriptor* out) {
  if (!commonChecks(buffer, size)) {
    OrmandLog::log(1, " <E> GBC: Blob descriptor retrieval failed: invalid buffer\n");
    return kGbcFailed;
  }
  const uint8_t* b = static_cast<const uint8_t*>(buffer);
  const uint64_t m = metadataSizeOf(b);
  if (size - kGbcHeaderSize < m) {
    uint64_t needs = m > UINT64_MAX - kGbcHeaderSize ? UINT64_MAX : m + kGbcHeaderSize;
    OrmandLog::log(1, " <E> GBC: Blob descriptor retrieval failed: buffer size %llu insufficient for metadata (needs %llu)\n",
                   static_cast<ull>(size), static_cast<ull>(needs));
    return kGbcFailed;
  }
  if (!gbcVerifyMetadata(b + kGbcHeaderSize, m)) return kGbcFailed;
  const auto* blobs = metadataOf(b)->blobs();
  if (!blobs) return kGbcFailed;
  for (const GbcBlob* blob : *blobs) {
    if (!blob->name() || blob->name()->str() != name) continue;
    if (!insideBuffer(*blob, size)) {
      OrmandLog::log(1,
                     " <E> GBC: Blob descriptor retrieval failed: blob '%s' (offset %llu, size %llu) lies outside the "
                     "buffer of %llu bytes\n",
                     name.c_str(), static_cast<ull>(blob->offset()), static_cast<ull>(blob->size()),
                     static_cast<ull>(size));
      return kGbcFailed;
    }
    *out = describe(*blob, b);
    return kGbcOk;
  }
  return kGbcFailed;
}

int32_t gbcGetBlobDescriptors(const void* buffer, uint64_t size, std::vector<GbcBlobDescriptor>* out) {
  if (!commonChecks(buffer, size)) {
    OrmandLog::log(1, " <E> GBC: Blob descriptors retrieval failed: invalid buffer\n");
    return kGbcFailed;
  }
  const uint8_t* b = static_cast<const uint8_t*>(buffer);
  const uint64_t m = metadataSizeOf(b);
  if (size - kGbcHeaderSize < m) {
    uint64_t needs = m > UINT64_MAX - kGbcHeaderSize ? UINT64_MAX : m + kGbcHeaderSize;
    OrmandLog::log(1,
                   " <E> GBC: Blob descriptors retrieval failed: buffer size %llu insufficient for metadata (needs %llu)\n",
                   static_cast<ull>(size), static_cast<ull>(needs));
    return kGbcFailed;
  }
  if (!gbcVerifyMetadata(b + kGbcHeaderSize, m)) return kGbcFailed;
  std::vector<GbcBlobDescriptor> list;
  if (const auto* blobs = metadataOf(b)->blobs()) {
    list.reserve(blobs->size());
    for (const GbcBlob* blob : *blobs) {
      if (!insideBuffer(*blob, size)) {
        OrmandLog::log(1,
                       " <E> GBC: Blob descriptors retrieval failed: blob '%s' (offset %llu, size %llu) lies outside "
                       "the buffer of %llu bytes\n",
                       nameOf(*blob), static_cast<ull>(blob->offset()), static_cast<ull>(blob->size()),
                       static_cast<ull>(size));
        return kGbcFailed;
      }
      list.push_back(describe(*blob, b));
    }
  }
  *out = std::move(list);
  return kGbcOk;
}
