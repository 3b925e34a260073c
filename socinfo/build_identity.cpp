#include "socinfo/build_identity.h"

namespace zelto {

namespace {

// The value of `key` in one build-information line: the text after the line's
// first colon, trimmed of `trim` at both ends.
bool parseValue(const std::string& line, const std::string& key, const std::string& trim, std::string& value) {
  if (line.empty() || line.find(key) == std::string::npos) return false;
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  std::string text = line.substr(colon);
  size_t last = text.find_last_not_of(trim);
  if (last == std::string::npos) {
    text.clear();
  } else {
    text.erase(last + 1);
    text.erase(0, text.find_first_not_of(trim));
  }
  value = text;
  return !value.empty();
}

}  // namespace

bool BuildInfoParser::parseProductFlavor(const std::string& line, std::string& value) {
  static const std::string key = "Product_Flavor";
  static const std::string trim = ": \"\n,";
  return parseValue(line, key, trim, value);
}

bool BuildInfoParser::parseMetaBuildId(const std::string& line, std::string& value) {
  static const std::string key = "Meta_Build_ID";
  static const std::string trim = ": \"\n,";
  return parseValue(line, key, trim, value);
}

std::string getMetaBuildId() { return std::string(); }

bool isKnownBuild(const std::string& buildId) {
  static const std::string knownBuilds[2] = {"ZPX.ORM.1.0-00412-STD.PROD-1", "ZPX.ORM.1.0-00520-STD.PROD-2"};
  for (const auto& known : knownBuilds)
    if (buildId == known) return true;
  return false;
}

bool isCurrentBuildKnown() { return isKnownBuild(getMetaBuildId()); }

std::string getSkuName() {
  static const std::string sku = "NO_SKU";
  return sku;
}

}  // namespace zelto
