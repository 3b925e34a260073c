#pragma once
// The GPE program blob: its reader and the two writers (one stores, its twin
// only counts). The format: 4-byte little-endian slots; a header (magic,
// version, root id, flags in version 2, section count, section offsets), then
// sections of node, IGT and BufferDesc records, then the subgraph pickles.
#include <cstdint>
#include <functional>

#include "engine/gpe/gpe_program.h"
#include "engine/os/gpe_blob_tools.h"

namespace trisk::gpe {

inline constexpr uint32_t kGpeBlobMagic = 0x47504500u;
inline constexpr uint32_t kGpeMaxVersion = 2;
inline constexpr uint64_t kGpeMinBlobBytes = 20;
inline constexpr uint32_t kIgtRecordSlots = 15;
inline constexpr uint32_t kBufferDescSlots = 4;
inline constexpr uint32_t kMinNodeRecordSlots = 9;  // id, offset, length, type, two counts, next id

// Bytes between the cursor and the end; UINT64_MAX for an unbounded blob.
uint64_t bytes_left(GpeBlobTools const& r);
uint64_t read_u64(GpeBlobTools& r);

class GpeDeserializer : public GpeBlobTools {
 public:
  using GpeBlobTools::GpeBlobTools;
  // Fills `program` (cleared first) from the blob: 0, or 255 (logged) with
  // the program left without nodes and IGT table.
  uint8_t deserialize(GPEProgram& program);
};

class GpeSerializerBase {
 public:
  using Deferred = std::function<void(uint32_t)>;
  GpeSerializerBase(uintptr_t start, uintptr_t end) : start_(start), end_(end), cursor_(start) {}
  virtual ~GpeSerializerBase() = default;
  virtual void write_u32(uint32_t v) = 0;
  virtual void write_u32_node(uint32_t v) = 0;  // the u32 fields of node records
  virtual void write_u32_alt(uint32_t v) = 0;
  virtual void write_u16(uint16_t v) = 0;
  virtual void write_u16_alt(uint16_t v) = 0;
  virtual void write_u8(uint8_t v) = 0;
  virtual void write_u8_node(uint8_t v) = 0;  // the node type
  virtual void write_u64(uint64_t v) = 0;
  // Reserves the slot at the cursor; the callable fills it later.
  virtual Deferred make_deferred_serialize() = 0;
  virtual void seek(uint64_t offset);
  virtual uint64_t bytes_written() const { return cursor_ - start_; }
  virtual uint64_t size() const { return cursor_ - start_; }

 protected:
  uintptr_t start_, end_, cursor_;
};

template <bool Measure>
class GpeSerializerT;

// Counts the bytes a pass would write.
template <>
class GpeSerializerT<true> final : public GpeSerializerBase {
 public:
  GpeSerializerT() : GpeSerializerBase(0, 0) {}
  void write_u32(uint32_t) override { cursor_ += 4; }
  void write_u32_node(uint32_t) override { cursor_ += 4; }
  void write_u32_alt(uint32_t) override { cursor_ += 4; }
  void write_u16(uint16_t) override { cursor_ += 4; }
  void write_u16_alt(uint16_t) override { cursor_ += 4; }
  void write_u8(uint8_t) override { cursor_ += 4; }
  void write_u8_node(uint8_t) override { cursor_ += 4; }
  void write_u64(uint64_t v) override {
    write_u32_node(static_cast<uint32_t>(v));
    write_u32_node(static_cast<uint32_t>(v >> 32));
  }
  Deferred make_deferred_serialize() override {
    cursor_ += 4;
    return [](uint32_t) {};
  }
};

// Stores into [buffer, buffer + size); a slot that would pass the end is not
// written (logged).
template <>
class GpeSerializerT<false> final : public GpeSerializerBase {
 public:
  GpeSerializerT(void* buffer, uint64_t size)
      : GpeSerializerBase(reinterpret_cast<uintptr_t>(buffer), reinterpret_cast<uintptr_t>(buffer) + size) {}
  void write_u32(uint32_t v) override { store(v, 4); }
  void write_u32_node(uint32_t v) override { store(v, 4); }
  void write_u32_alt(uint32_t v) override { store(v, 4); }
  void write_u16(uint16_t v) override { store(v, 2); }
  void write_u16_alt(uint16_t v) override { store(v, 2); }
  void write_u8(uint8_t v) override { store(v, 1); }
  void write_u8_node(uint8_t v) override { store(v, 1); }
  void write_u64(uint64_t v) override {
    write_u32_node(static_cast<uint32_t>(v));
    write_u32_node(static_cast<uint32_t>(v >> 32));
  }
  Deferred make_deferred_serialize() override;

 private:
  bool room();
  void store(uint32_t v, unsigned bytes);
};

}  // namespace trisk::gpe

namespace trisk::gpe {
// The intermediate-buffer length of a serialized program, read from its
// header and section table (the last BufferDesc record counts; 0 without
// one) into result[0] (low word) and result[1]. 0, or 255 when the reader
// holds fewer than 4 bytes, no GPE magic or a version above 2.
uint8_t gpe_read_buffer_size(GpeBlobTools& reader, uint32_t result[2]);
}  // namespace trisk::gpe
