#pragma once
// The sample's shape on the command line of the main job's tools: "1,2,3,4".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace zp_tools {

// One to four dims from 1 to 4096 each, or an empty list for bad text.
inline std::vector<uint32_t> parse_dims(const std::string& text) {
  std::vector<uint32_t> dims;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    if (part.empty() || part.size() > 4 || part.find_first_not_of("0123456789") != std::string::npos) return {};
    unsigned long v = std::strtoul(part.c_str(), nullptr, 10);
    if (v == 0 || v > 4096) return {};
    dims.push_back(static_cast<uint32_t>(v));
    pos = end + 1;
  }
  if (dims.empty() || dims.size() > 4) return {};
  return dims;
}

inline std::string dims_text(const uint32_t* dims, uint32_t rank) {
  std::string s;
  for (uint32_t i = 0; i < rank; ++i) s += (i ? "x" : "") + std::to_string(dims[i]);
  return s;
}

// The sample's default shape.
inline const char* kDefaultDims = "1,8,8,32";

}  // namespace zp_tools
