#pragma once
// The names of the op packages recorded in this process (the built-in "q" at
// the first graph initialisation, and every registered package).
#include <cstddef>
#include <string>
#include <utility>

namespace trisk {

// Adds the name; (the recorded name, true when it was not recorded before).
std::pair<std::string const*, bool> record_package_name(char const* name, size_t length);
bool is_package_name_recorded(char const* name, size_t length);
void clear_package_names();
// Removes one recorded name (an unloaded package).
void forget_package_name(char const* name, size_t length);

}  // namespace trisk
