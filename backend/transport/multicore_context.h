#pragma once
// Messages 48 and 51: open and close the DSP queue of a multi-core context.
#include <cstdint>

#include "backend/transport/binary_buffer.h"
#include "platform/dspqueue.h"

// Reads {context id, queue id, three 32-bit fields} and imports the queue with
// onMulticorePacket; 0, 1004 for a short message, 1100 when the import fails
// or the context is open already.
uint64_t openMulticoreContext(PexilBinaryBuffer& in);
// Reads the context id and closes its queue; 0, 1004 for a short message,
// 1100 for an unknown id or a failed close.
uint64_t closeMulticoreContext(PexilBinaryBuffer& in);

// The packet callback of a multi-core context's queue; the record is its
// MulticoreContextRecord.
extern "C" void onMulticorePacket(dspqueue_t queue, int status, void* record);

// The execute layer above installs the real callback when the library loads.
using MulticorePacketHandler = void (*)(dspqueue_t queue, int status, void* record);
void setMulticorePacketHandler(MulticorePacketHandler handler);
