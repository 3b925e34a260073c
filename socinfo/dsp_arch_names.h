#pragma once
#include <cstdint>
#include <string>

// The printable name of a DSP architecture code ("V81"), or "" for a code without one.
std::string getDspArchName(int32_t arch);
