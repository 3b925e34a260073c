#include "container/torb_record.h"

#include <algorithm>

namespace TorbContainer {

bool TorbRecordV2::prepareWrite(const uint8_t*, uint32_t count) {
  if (count == 0 || state == Replaced) return true;
  if (ownerGone()) return false;
  std::shared_ptr<ITorbRecordIO> next = ioFactory();  // an empty factory throws std::bad_function_call
  // Without a source or a new object to copy into, nothing can be moved: the
  // record stays as it was.
  if (!io || !next) return false;
  const uint32_t size = io->size();
  const uint8_t* bytes = io->data();
  if (size != 0 && bytes == nullptr) return false;
  if (!next->write(bytes, size)) return false;
  io = std::move(next);
  state = Replaced;
  return true;
}

bool TorbRecordV2::release() {
  if (state != Replaced) {
    if (state != Initial) return false;
    // The factory of a record whose container is gone is not called: the
    // record is left as it is.
    if (ownerGone()) return false;
    setRecordIO(ioFactory(), true);
  }
  valid = false;
  io.reset();
  return true;
}

bool TorbRecordV2::setRecordIO(const std::shared_ptr<ITorbRecordIO>& next, bool releaseOld) {
  if (releaseOld && io && next) {
    const uint64_t size = io->size();
    const uintptr_t p = reinterpret_cast<uintptr_t>(io->data());
    for (uint64_t at = 0; at < size; at += kReleaseStep)
      io->releaseRange(reinterpret_cast<const uint8_t*>(p + static_cast<uintptr_t>(at)),
                       std::min(size - at, kReleaseStep));
    state = Replaced;
  }
  io = next;
  valid = next != nullptr;
  return true;
}

}  // namespace TorbContainer
