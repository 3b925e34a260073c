#pragma once
// A device configuration: device, core and protection domain.
#include <cstdint>

namespace zelto {

struct PexilDeviceKey {
  uint32_t deviceId;
  uint32_t coreId;  // bit 16 marks a multi-core key
  uint32_t pdId;

  bool operator==(const PexilDeviceKey&) const = default;
};
static_assert(sizeof(PexilDeviceKey) == 12);

}  // namespace zelto
