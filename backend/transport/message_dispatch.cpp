#include "backend/transport/message_dispatch.h"

// No message type is handled yet: every message is not supported.
uint64_t TransportDspCallBack(uint64_t, const void*, uint32_t, void*, uint32_t, void*, uint32_t) { return 1000; }
