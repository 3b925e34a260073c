#pragma once
// Whether a blob is a serialized graph that can be loaded, answered without
// building a graph: a single serialized graph (a pickle) or a barrel of them.
//
// This is the check of the blob's form. It reads each pickle's header (and
// nothing past it) and never reads outside the blob; the device description
// is taken but not yet read, so no device-fit check (VTCM, architecture,
// unit threads, number of cores) is made and the result is never 2.
#include <cstdint>

namespace trisk {

// The caller's description of the device a blob is checked against.
struct PickleTarget;

inline constexpr int kPickleValid = 0;
inline constexpr int kPickleInvalid = 1;
inline constexpr int kPickleValidSubOptimal = 2;  // fits a device that offers more than it was prepared for

// 0 valid, 1 invalid (logged, except a null or 2-byte blob), or 2. A barrel
// without a usable content table throws std::runtime_error "Unable to get
// content record from barrel.".
int validate_pickle_blob(PickleTarget const* target, void const* blob, unsigned size);

// One pickle of `size` bytes: its header must read (code 0) and give content
// type 1. 0 or 1 (logged).
int validate_one_pickle(PickleTarget const* target, void const* blob, unsigned size);

}  // namespace trisk
