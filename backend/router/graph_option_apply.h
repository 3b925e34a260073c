#pragma once
// Graph options as engine options: the init-option list of a graph being
// created and the small conversions the options need.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "backend/objects/pexil_graph.h"

namespace zelto::pexil {

// Appends the name, then the value as text: bool "1"/"0", an integer in
// decimal, a float with six decimals, a string as it is.
template <typename T>
void appendInitOption(std::vector<std::string>& initOptionNames, const std::string& name, const T& value) {
  initOptionNames.push_back(name);
  if constexpr (std::is_same_v<T, bool>) {
    initOptionNames.push_back(value ? "1" : "0");
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    initOptionNames.push_back(std::to_string(value));
  } else {
    std::ostringstream text;
    text << value;
    initOptionNames.push_back(text.str());
  }
}

// One view per (name, value) pair, pointing into the strings: 0, or 6000 for
// an odd number of strings (no views then).
uint64_t setInitOptions(std::vector<object::InitOptionView>& records, const std::vector<std::string>& initOptionNames);

// The "execution_priority" value of a validated priority.
uint32_t toPexilThreadPriority(uint32_t priority);

// The SoC model id when it is a known one, else 0.
uint32_t validateSocModel(uint64_t socModel);

}  // namespace zelto::pexil
