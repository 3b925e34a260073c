/*
 * Answers two questions about an element type, its printed name and its info word, from one
 * constant table. Both exported functions go through the same row lookup, which returns static
 * storage, so a returned name stays valid for the whole run.
 */
#include "dtype.h"

namespace {

struct DTypeRow {
  const char* name;
  uint32_t info;
};

constexpr uint32_t info_word(uint32_t code, uint32_t size, uint32_t flags) { return flags | (code << 8) | size; }

constexpr uint32_t Q = DTYPE_FLAG_QUANTIZED, F = DTYPE_FLAG_FLOAT, S = DTYPE_FLAG_SIGNED;

// Codes 0 to 11, in order.
constexpr DTypeRow kRows[] = {
    {"UNKNOWN", 0},
    {"QUInt8", info_word(1, 1, Q)},
    {"QUInt16", info_word(2, 2, Q)},
    {"QInt16", info_word(3, 2, Q | S)},
    {"Float32", info_word(4, 4, F | S)},
    {"Int32", info_word(5, 4, S)},
    {"QInt32", info_word(6, 4, Q | S)},
    {"QInt8", info_word(7, 1, Q | S)},
    {"Float16", info_word(8, 2, F | S)},
    {"Int64", info_word(9, 8, S)},
    {"BFloat16", info_word(10, 2, F | S)},
    {"Bad_DType", 0},
};
// Rows are found by position, so a row inserted or moved near these would give wrong answers
// silently; spot checks stop the build instead.
static_assert(kRows[10].info == 0x060A02 && kRows[3].info == 0x050302 && kRows[1].info == 0x010101);

constexpr DTypeRow kBad = {"Bad_DType", 0};
constexpr DTypeRow kMulti = {"Multi", 0};
// Any other code reads as an unnamed 1-byte quantized type.
constexpr DTypeRow kOther = {"UNKNOWN", info_word(1, 1, Q)};

const DTypeRow& row(DType t) {
  auto code = static_cast<uint32_t>(t);
  // Code 11 still lies in the table; 254 and 255 lie past it and are matched by value, and 12, for
  // example, falls through to kOther.
  if (code < sizeof(kRows) / sizeof(kRows[0])) return kRows[code];
  if (t == DType::Bad_DType) return kBad;
  if (t == DType::Multi) return kMulti;
  return kOther;
}

}  // namespace

extern "C" const char* DType_name(DType t) { return row(t).name; }

extern "C" uint32_t DType_info(DType t) { return row(t).info; }
