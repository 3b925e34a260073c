#pragma once
// Whether a blob is a serialized graph that suits a device, answered without
// building a graph: a single serialized graph (a pickle) or a barrel of them.
//
// Each pickle's header and its aux records (up to their end word) are read
// through a serialized-graph cursor, never outside the blob. With a device
// description its VTCM, architecture, Tolm threads and cores are checked;
// without one (null) only the form is.
#include <cstdint>

namespace trisk {

// The caller's description of the device a blob is checked against.
// The target record the backend hands over (eleven words); validation reads
// words 0, 1, 3, 5 and 6.
struct PickleTarget {
  uint32_t vtcm_kib;        // 0: VTCM available
  uint32_t arch;            // 1: architecture version
  uint32_t hw_threads;      // 2: hardware threads, not read here
  uint32_t tolm_threads;    // 3: matrix-unit threads
  uint32_t word4;           // 4: not read here
  uint32_t second_threads;  // 5: the threads a pickle with an "LR" record needs
  uint32_t tesk_cores;      // 6: cores a barrel's pickles are spread over
  uint32_t words[4];        // 7-10: passed through
};
static_assert(sizeof(PickleTarget) == 44);

inline constexpr int kPickleValid = 0;
inline constexpr int kPickleInvalid = 1;
inline constexpr int kPickleValidSubOptimal = 2;  // fits a device that offers more than it was prepared for

// Aux-record tags the check knows (tags with bit 15 set are optional and skipped unread).
inline constexpr uint16_t kAuxTolmRunlistTag = 0x5248;
inline constexpr uint16_t kAuxSecondThreadsTag = 0x524C;
inline constexpr uint16_t kAuxTensorClassesTag = 0x7443;
inline constexpr uint16_t kAuxOpClassesTag = 0x6F43;

// 0 valid, 1 invalid (logged, except a null or 2-byte blob and the second
// thread count case), or 2. A barrel without a usable content table throws
// std::runtime_error "Unable to get content record from barrel.".
int validate_pickle_blob(PickleTarget const* target, void const* blob, unsigned size);

// One pickle of `size` bytes: 0, 1 or 2 as above.
int validate_one_pickle(PickleTarget const* target, void const* blob, unsigned size);

}  // namespace trisk
