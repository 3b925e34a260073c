#include "backend/oppackage/param_maps.h"

#include <string>

PkgParamTmpMap& getPkgParamTmpMap() {
  static PkgParamTmpMap map;
  return map;
}

PkgNameSetTmpMap& getPkgParamAxesTmpMap() {
  static PkgNameSetTmpMap map;
  return map;
}

PkgNameSetTmpMap& getPkgPerChannelOpsTmpMap() {
  static PkgNameSetTmpMap map;
  return map;
}

namespace zelto::pexil {

void erasePkgParamTmpMapEntry(const char* name, size_t length) {
  getPkgParamTmpMap().erase(std::string(name, length));
}
void erasePkgParamAxesTmpMapEntry(const char* name, size_t length) {
  getPkgParamAxesTmpMap().erase(std::string(name, length));
}
void erasePkgPerChannelOpsTmpMapEntry(const char* name, size_t length) {
  getPkgPerChannelOpsTmpMap().erase(std::string(name, length));
}
void clearPkgParamTmpMap() { getPkgParamTmpMap().clear(); }
void clearPkgParamAxesTmpMap() { getPkgParamAxesTmpMap().clear(); }
void clearPkgPerChannelOpsTmpMap() { getPkgPerChannelOpsTmpMap().clear(); }

void clearPkgTmpMaps() {
  clearPkgParamTmpMap();
  clearPkgParamAxesTmpMap();
  clearPkgPerChannelOpsTmpMap();
}

}  // namespace zelto::pexil
