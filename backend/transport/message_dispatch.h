#pragma once
// The flat-message dispatcher behind the run method of the skeleton.
//
// A flat message is a {u32 length, u32 type} header followed by 8-byte padded
// fields. The dispatcher answers a few types itself; the rows whose handlers
// live in the layers above are installed by those layers when the library
// loads (`setFlatHandler`), and a row with no handler answers 1000.
#include <cstdint>

#include "backend/transport/binary_buffer.h"

// Reads the message's type and hands it to its handler; the result code is
// the run call's status. Every message first has the provider initialized;
// while it is not, the message is refused with 1100.
uint64_t TransportDspCallBack(uint64_t handle, const void* input, uint32_t inputLen, void* inout, uint32_t inoutLen,
                              void* output, uint32_t outputLen);

// The provider's start, which the provider installs when the library loads:
// initializes the provider when it is not yet and returns its Bundle (null
// while there is none).
typedef void* (*ProviderStartFn)();
void setProviderStart(ProviderStartFn fn);

// What a row's handler receives of one run call.
struct FlatCall {
  uint64_t handle;             // the skeleton's remote handle
  PexilBinaryBuffer* input;    // cursor over the message, after the header
  const void* message;         // the raw message, header included
  uint32_t messageLen;
  void* inout;
  uint32_t inoutLen;
  void* output;
  uint32_t outputLen;
  void* bundle;                // the provider's Bundle, never null here
  bool noExitLog;              // a handler sets it for a return without the exit line
};
typedef uint64_t (*FlatHandler)(FlatCall& call);

// Installs (or, with null, removes) the handler of a type of 2 to 63.
void setFlatHandler(uint32_t type, FlatHandler handler);

// "FlatDataType_t::NAME", or "unknown" for a type without a name.
const char* flatDataTypeName(uint32_t type);

namespace FlatMessage {
// The 32-bit word at byte 4 of the buffer's memory; 0xFFFFFFFF without memory.
uint32_t getType(const zelto::BinaryBuffer& buffer);
// Over memory: the low 32 bits of the buffer's size into bytes 0-3, the type
// into bytes 4-7. Nothing in size-counting mode.
void setHeader(zelto::BinaryBuffer& buffer, uint32_t type);
}  // namespace FlatMessage
