#include "socinfo/dsp_arch_names.h"

#include <map>

std::string getDspArchName(int32_t arch) {
  static const std::map<int32_t, std::string> dspArchNames = {
      {68, "V68"}, {69, "V69"}, {73, "V73"}, {75, "V75"}, {79, "V79"}, {81, "V81"}, {85, "V85"}, {89, "V89"},
  };
  const auto it = dspArchNames.find(arch);
  return it == dspArchNames.end() ? std::string() : it->second;
}
