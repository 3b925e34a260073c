#pragma once
// The one-time choice of the process-wide SoC model when the router starts,
// and a few small routines of the backend layer.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "socinfo/os_utils.h"

namespace zelto::pexil {

class RsmRegistry;

// Stores the process-wide SoC model; 0 on success.
using SocModelStore = uint32_t (*)(uint32_t model);

// Fixes the process-wide SoC model from the running device: 0; 3 when the
// device maps to no model or to an unsupported one; 4 when storing failed.
// The model goes to `storeModel`, the process settings' setter.
uint32_t setPlatformSocModel(SocModelStore storeModel);
// The router's form: the model goes to the process settings (setGlobalSocModel).
uint32_t setPlatformSocModel();

// The path helper lives with the other path routines.
using zelto::joinPath;

// The engine option that sets a graph's VTCM size.
std::pair<std::string, uint32_t> makeVtcmSizeOption(uint32_t value);

// This platform has no resource-manager interface: always empty.
std::shared_ptr<RsmRegistry> createRsmRegistry();

// Hook points of the message handlers; they do nothing.
struct FlatDataTypeNoOp {
  static void onProviderMember() {}
  static void onContextLoad() {}
  static void onGraphRemoval() {}
  static void onContextFree() {}
};

}  // namespace zelto::pexil
