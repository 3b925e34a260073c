#pragma once
// The value type of every graph setting: one table for the graph's defaults
// and for the settings consolidated from the graph, its context and device.
#include <cstddef>
#include <cstdint>

namespace zelto::pexil {

enum class GraphSettingType : uint8_t { kBool, kUnsignedLong, kUnsignedLongLong, kNone, kUnknown };

constexpr GraphSettingType graphSettingType(size_t index) {
  switch (index) {
    case 0: case 1: case 3: case 4: case 5: case 6: case 7: case 10: case 11: case 12: case 13: case 14: case 15:
    case 17: case 18: case 19: case 20: case 21: case 23: case 24: case 25: case 27: case 29: case 30: case 32:
    case 33: case 37: case 41: case 43: case 44: case 45: case 49: case 50: case 51: case 52: case 53: case 54:
    case 57: case 58: case 59: case 60: case 61: case 62: case 63: case 64:
      return GraphSettingType::kBool;
    case 2: case 8: case 9: case 16: case 26: case 28: case 31: case 34: case 35: case 36: case 38: case 39:
    case 40: case 42: case 48: case 55: case 56:
      return GraphSettingType::kUnsignedLong;
    case 46: case 47:
      return GraphSettingType::kUnsignedLongLong;
    case 65:
      return GraphSettingType::kNone;
    default:
      return GraphSettingType::kUnknown;
  }
}

}  // namespace zelto::pexil
