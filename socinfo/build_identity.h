#pragma once
// The device's build identity: values parsed from build-information lines,
// the build id, the known-build test and the SKU name.
#include <string>

namespace zelto {

class BuildInfoParser {
 public:
  // True when `line` carries a non-empty "Product_Flavor" value, written to `value`.
  bool parseProductFlavor(const std::string& line, std::string& value);
  // True when `line` carries a non-empty "Meta_Build_ID" value, written to `value`.
  bool parseMetaBuildId(const std::string& line, std::string& value);

 private:
  std::string m_text;
};

// The device's build id; this system has no source for it, so it is empty.
std::string getMetaBuildId();
// True when `buildId` is exactly one of the two known build ids.
bool isKnownBuild(const std::string& buildId);
bool isCurrentBuildKnown();
std::string getSkuName();

}  // namespace zelto
