#pragma once
// One named record of a container: its bytes sit behind a record IO object,
// first an archive entry (Initial), then, once the record has to leave that
// source, an object its factory makes (Replaced).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "container/torb_record_io.h"

namespace TorbContainer {

class MutableTorbContainer;

class TorbRecordV2 {
 public:
  enum State : uint8_t { Initial = 0, Replaced = 1 };
  using IOFactory = std::function<std::shared_ptr<ITorbRecordIO>()>;

  // The most a single page-release request covers.
  static constexpr uint64_t kReleaseStep = 104857600;

  TorbRecordV2(const std::string& name, const std::shared_ptr<ITorbRecordIO>& io, uint8_t state,
               const IOFactory& factory)
      : name(name), io(io), state(state), ioFactory(factory), valid(io != nullptr) {}

  const std::string& getName() const { return name; }
  bool isValid() const { return valid; }
  uint32_t getSize() const { return valid ? io->size() : 0; }
  const uint8_t* getData() const { return valid ? io->data() : nullptr; }
  uint32_t getOffset() const { return valid && io ? io->offset() : 0; }
  bool releaseRange(const uint8_t* p, uint64_t length) const { return valid && io->releaseRange(p, length); }
  bool prepareWrite(const uint8_t* bytes, uint32_t count);
  bool release();
  bool setRecordIO(const std::shared_ptr<ITorbRecordIO>& next, bool releaseOld);

  uint8_t getState() const { return state; }
  const std::shared_ptr<ITorbRecordIO>& getRecordIO() const { return io; }

 private:
  friend class MutableTorbContainer;
  // True when the record belongs to a container that is gone: its factory
  // can no longer be asked.
  bool ownerGone() const { return hasOwner && owner.expired(); }

  std::string name;
  std::shared_ptr<ITorbRecordIO> io;
  uint8_t state;
  IOFactory ioFactory;
  bool valid;
  std::weak_ptr<const void> owner;
  bool hasOwner = false;
};

}  // namespace TorbContainer
