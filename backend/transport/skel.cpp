#include "backend/transport/skel.h"

#include <cstring>
#include <vector>

#include "backend/transport/crc32.h"
#include "backend/transport/dsp_queue_polling.h"
#include "backend/transport/execute_request.h"
#include "backend/transport/message_dispatch.h"
#include "backend/transport/shared_memory.h"
#include "engine/os/ormand_log.h"

std::atomic<bool> transportCrcEnabled{true};

extern "C" ZP_EXPORT const char zelto_2_51_0_skel_handle_invoke_uri[] =
    "file:///libzelto_2_51_0_skel.so?zelto_2_51_0_skel_handle_invoke&_modver=1.0";
extern "C" ZP_EXPORT const uint32_t zelto_2_51_0_skel_handle_invoke_bivok_version = 10049;

int32_t transportSharedMemoryMod(uint8_t mode, int32_t fd, uint64_t offset, uint64_t size, uint64_t* address) {
  std::vector<uint64_t*> slots{address};
  return sharedMemoryMod(mode, fd, size, offset, slots, false);
}

namespace {

using zelto::Crc32Piece;

// Primary buffers are packed without alignment: fields are read and written
// byte by byte, little-endian.
uint32_t rd32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t rd64(const uint8_t* p) { return uint64_t{rd32(p)} | uint64_t{rd32(p + 4)} << 32; }
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void wr64(uint8_t* p, uint64_t v) {
  wr32(p, static_cast<uint32_t>(v));
  wr32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The pieces of one CRC, on the stack.
struct Pieces {
  Crc32Piece list[8];
  uint32_t count = 0;
  Pieces& add(const void* p, uint32_t n) {
    list[count++] = {p, n};
    return *this;
  }
  // The bytes of a buffer only when it has an address.
  Pieces& addIfPresent(const void* p, uint32_t n) { return p ? add(p, n) : *this; }
  uint32_t check(uint32_t expected) const { return zelto::checkCrc32Buffers(list, count, expected); }
  uint32_t generate(uint32_t* out) const { return zelto::crc32Buffers(list, count, out); }
};

// Out-CRC texts print the location given for crcRx, as a 32-bit word.
int addressWord(const void* p) { return static_cast<int>(reinterpret_cast<uintptr_t>(p)); }

constexpr const char* kConfigName = "zelto_2_51_0_transport_config";
constexpr const char* kTeardownName = "zelto_2_51_0_transport_teardown";
constexpr const char* kRunName = "zelto_2_51_0_transport_run";
constexpr const char* kDmaHandlesName = "zelto_2_51_0_transport_dmahandles";
constexpr const char* kCleanDmaHandlesName = "zelto_2_51_0_transport_clean_dmahandles";
constexpr const char* kExecuteName = "zelto_2_51_0_transport_execute_dmahandles";
constexpr const char* kPollingName = "zelto_2_51_0_transport_execute_fasterIpc_start_polling";
constexpr const char* kSharedBufferName = "zelto_2_51_0_transport_shared_buffer";

int zelto_2_51_0_open(uint64_t, const char*, uint32_t, uint64_t* handle) {
  *handle = 0;
  return 0;
}

int zelto_2_51_0_close(uint64_t) { return 0; }

int zelto_2_51_0_transport_config(uint64_t, const uint8_t* msg, uint32_t msgLen, uint8_t* reply, uint32_t replyLen,
                                  uint32_t crcTx, uint32_t* status, uint32_t* crcRx) {
  uint32_t msgLenWord = msg ? msgLen : 0;
  Pieces in;
  in.addIfPresent(msg, msgLen).add(&msgLenWord, 4).addIfPresent(reply, replyLen).add(&replyLen, 4);
  if (in.check(crcTx) != 0) {
    OrmandLog::log(1, " <E> Skel: %s crc check failure  crcTX:%x\n", kConfigName, crcTx);
    *status = kSkelCrcCheckFailed;
    return 0;
  }
  uint32_t zero = 0;
  if (Pieces().add(&zero, 4).generate(crcRx) != 0) {
    OrmandLog::log(1, " <E> Transport config crc32_generate for RX failed   crcRx:%d\n", addressWord(crcRx));
    *status = kSkelCrcGenerateFailed;
  }
  if (!msg || msgLen <= 4) return 0;
  if (rd32(msg) != BCS_ENABLEMENT) {
    OrmandLog::log(1, " <E> Transport config unknow msg type\n");
    *status = 0;
    return 0;
  }
  if (msgLen != 5) {
    OrmandLog::log(1, " <E> Transport config for BCS_ENABLEMENT without msg data\n");
    *status = 0;
    return 0;
  }
  bool on = msg[4] != 0;
  transportCrcEnabled.store(on);
  OrmandLog::log(4, " <V> Transport config for BCS_ENABLEMENT to %d\n", on ? 1 : 0);
  *status = 0;
  return 0;
}

int zelto_2_51_0_transport_teardown(uint64_t, uint32_t* status, uint32_t* crcRx) {
  // Nothing to release: opening created nothing.
  *status = 0;
  if (transportCrcEnabled.load() && Pieces().add(status, 4).generate(crcRx) != 0) {
    OrmandLog::log(1, " <E> %s crc check failure  crcRx:%d\n", kTeardownName, addressWord(crcRx));
    *status = kSkelCrcGenerateFailed;
  }
  return 0;
}

int zelto_2_51_0_transport_run(uint64_t handle, const uint8_t* msg, uint32_t msgLen, uint8_t* inout,
                               uint32_t inoutLen, uint8_t* output, uint32_t outputLen, uint32_t crcTx,
                               uint32_t* status, uint32_t* crcRx) {
  const bool crc = transportCrcEnabled.load();
  if (crc) {
    Pieces in;
    in.addIfPresent(msg, msgLen).add(&msgLen, 4);
    in.addIfPresent(inout, inoutLen).add(&inoutLen, 4);
    in.addIfPresent(output, outputLen).add(&outputLen, 4);
    if (in.check(crcTx) != 0) {
      OrmandLog::log(1, " <E> %s crc check failure   crcTx:%x\n", kRunName, crcTx);
      *status = kSkelCrcCheckFailed;
      return 0;
    }
  }
  *status = static_cast<uint32_t>(TransportDspCallBack(handle, msg, msgLen, inout, inoutLen, output, outputLen));
  if (crc && *status == 0 && Pieces().add(status, 4).generate(crcRx) != 0) {
    OrmandLog::log(1, " <E> Skel ZELTO_SAFE_TRANSPORT_RUN crcRX failed  crcRx:%d\n", addressWord(crcRx));
    *status = kSkelCrcGenerateFailed;
  }
  return 0;
}

int zelto_2_51_0_transport_dmahandles(uint64_t, uint8_t mode, int32_t fd, uint32_t offset, uint32_t dmaLen,
                                      uint32_t crcTx, uint64_t* address, uint32_t* status, uint32_t* crcRx) {
  const bool crc = transportCrcEnabled.load();
  if (crc && Pieces().add(&mode, 1).add(&fd, 4).add(&offset, 4).add(&dmaLen, 4).check(crcTx) != 0) {
    OrmandLog::log(1, " <E> %s crc check failure   crcTx:%d\n", kDmaHandlesName, static_cast<int>(crcTx));
    *status = kSkelCrcCheckFailed;
    return 0;
  }
  *status = static_cast<uint32_t>(transportSharedMemoryMod(mode, fd, offset, dmaLen, address));
  if (crc && *status == 0 && Pieces().add(address, 8).add(status, 4).generate(crcRx) != 0) {
    OrmandLog::log(1, " <E> %scrc check failure after callback  crcRx:%d\n", kDmaHandlesName, addressWord(crcRx));
    *status = kSkelCrcGenerateFailed;
  }
  return 0;
}

int zelto_2_51_0_transport_clean_dmahandles(uint64_t, uint8_t mode, int32_t fd, uint64_t offset, uint64_t size,
                                            uint64_t address, uint32_t crcTx, uint32_t* status, uint32_t* crcRx) {
  const bool crc = transportCrcEnabled.load();
  if (crc &&
      Pieces().add(&mode, 1).add(&fd, 4).add(&offset, 8).add(&size, 8).add(&address, 8).check(crcTx) != 0) {
    OrmandLog::log(1, " <E> %s crc check failure\n", kCleanDmaHandlesName);
    *status = kSkelCrcCheckFailed;
    return 0;
  }
  *status = static_cast<uint32_t>(transportSharedMemoryMod(mode, fd, offset, size, &address));
  if (crc && *status == 0 && Pieces().add(status, 4).generate(crcRx) != 0) {
    OrmandLog::log(1, " <E> %s crc check failure aftercallback   crcRx:%d\n", kCleanDmaHandlesName,
                   addressWord(crcRx));
    *status = kSkelCrcGenerateFailed;
  }
  return 0;
}

int zelto_2_51_0_transport_execute_dmahandles(uint64_t, const uint8_t* words, uint32_t count, uint32_t crcTx,
                                              uint32_t* status, uint32_t* crcRx) {
  const bool crc = transportCrcEnabled.load();
  if (crc && Pieces().add(words, count * 8).add(&count, 4).check(crcTx) != 0) {
    OrmandLog::log(1, " <E> %s crc check failure  crcTx:%d\n", kExecuteName, static_cast<int>(crcTx));
    *status = kSkelCrcCheckFailed;
    return 0;
  }
  int32_t result = 0;
  transportExecuteDmaHandleCallback(reinterpret_cast<const uint64_t*>(words), count, &result);
  *status = static_cast<uint32_t>(result);
  if (crc && *status == 0 && Pieces().add(status, 4).generate(crcRx) != 0) {
    OrmandLog::log(1, " <E> %s crc check failure after callback  crcRx:%d\n", kExecuteName, addressWord(crcRx));
    *status = kSkelCrcGenerateFailed;
  }
  return 0;
}

int zelto_2_51_0_transport_execute_fasterIpc_start_polling(uint64_t, uint8_t request, uint32_t value, uint64_t id,
                                                           uint32_t priority, uint32_t crcTx, uint32_t* status,
                                                           uint32_t* crcRx) {
  const bool crc = transportCrcEnabled.load();
  if (crc) {
    uint32_t err = Pieces().add(&request, 1).add(&value, 4).add(&id, 8).add(&priority, 4).check(crcTx);
    if (err != 0) {
      OrmandLog::log(1, " <E> %s crc check failure, errCode:%x, crcTx:%d\n", kPollingName, err,
                     static_cast<int>(crcTx));
      *status = kSkelCrcCheckFailed;
    }
  }
  if (*status == 0) {
    int32_t result = 0;
    handleDspQueueRequest(request, value, id, static_cast<int32_t>(priority), &result);
    *status = static_cast<uint32_t>(result);
  }
  if (crc && *status == 0 && Pieces().add(status, 4).generate(crcRx) != 0) {
    OrmandLog::log(1, " <E> %s crc check failure after callback  crcRx:%d\n", kPollingName, addressWord(crcRx));
    *status = kSkelCrcGenerateFailed;
  }
  return 0;
}

int zelto_2_51_0_transport_shared_buffer(uint64_t, uint8_t mode, int32_t fd, uint64_t offset, uint64_t size,
                                         uint32_t crcTx, uint64_t* address, uint32_t* status, uint32_t* crcRx) {
  const bool crc = transportCrcEnabled.load();
  if (crc && Pieces().add(&mode, 1).add(&fd, 4).add(&offset, 8).add(&size, 8).check(crcTx) != 0) {
    OrmandLog::log(1, " <E> %s crc check failure  crcTx:%d\n", kSharedBufferName, static_cast<int>(crcTx));
    *status = kSkelCrcCheckFailed;
    return 0;
  }
  *status = static_cast<uint32_t>(transportSharedMemoryMod(mode, fd, offset, size, address));
  if (crc && *status == 0 && Pieces().add(address, 8).add(status, 4).generate(crcRx) != 0) {
    OrmandLog::log(1, " <E> %s crc check failure after callback  crcRx:%d\n", kSharedBufferName,
                   addressWord(crcRx));
    *status = kSkelCrcGenerateFailed;
  }
  return 0;
}

// Counts per method: input buffers, output buffers, input handles, output
// handles; and the least lengths of the primary input and output.
struct MethodShape {
  uint8_t in, out, inHandles, outHandles;
  uint32_t primaryIn, primaryOut;
};
constexpr MethodShape kMethods[10] = {
    {2, 0, 0, 1, 4, 0},  {0, 0, 1, 0, 0, 0},  {2, 2, 0, 0, 12, 8}, {0, 1, 0, 0, 0, 8},  {4, 3, 0, 0, 24, 8},
    {1, 1, 0, 1, 8, 16}, {1, 1, 0, 0, 36, 8}, {2, 1, 0, 0, 8, 8},  {1, 1, 0, 0, 24, 8}, {1, 1, 0, 0, 28, 16},
};

uint8_t* bytes(const zapcall_arg& a) { return static_cast<uint8_t*>(a.buf.pv); }

}  // namespace

extern "C" ZP_EXPORT uint32_t zelto_2_51_0_skel_handle_invoke(uint64_t handle, uint32_t scalars, zapcall_arg* args) {
  const uint32_t method = (scalars >> 24) & 0x1f;
  if (method > 9) return kSkelUnsupported;
  const MethodShape& m = kMethods[method];
  if (((scalars >> 16) & 0xff) != m.in || ((scalars >> 8) & 0xff) != m.out || ((scalars >> 4) & 0xf) != m.inHandles ||
      (scalars & 0xf) != m.outHandles)
    return kSkelBadParameter;
  if (!args && (m.in || m.out || m.inHandles || m.outHandles)) return kSkelBadParameter;
  // The primary buffers hold fields the skeleton reads and writes: they must
  // exist and be long enough.
  const zapcall_arg* pin = m.in ? &args[0] : nullptr;
  zapcall_arg* pout = m.out ? &args[m.in] : nullptr;
  if (m.primaryIn && (pin->buf.nLen < m.primaryIn || !pin->buf.pv)) return kSkelBadParameter;
  if (m.primaryOut && (pout->buf.nLen < m.primaryOut || !pout->buf.pv)) return kSkelBadParameter;
  const uint8_t* in = pin ? bytes(*pin) : nullptr;
  uint8_t* out = pout ? bytes(*pout) : nullptr;

  uint32_t status = 0, crcRx = 0;
  uint64_t address = 0;
  switch (method) {
    case 0: {
      uint32_t uriLen = rd32(in);
      const zapcall_arg& uri = args[1];
      if (uriLen > uri.buf.nLen || uriLen < 1 || !uri.buf.pv || bytes(uri)[uriLen - 1] != 0) return kSkelBadParameter;
      uint64_t h = 0;
      zelto_2_51_0_open(handle, static_cast<const char*>(uri.buf.pv), uriLen, &h);
      args[2].h = h;
      return 0;
    }
    case 1:
      zelto_2_51_0_close(args[0].h);
      return 0;
    case 2: {
      uint32_t msgLen = rd32(in), replyLen = rd32(in + 4), crcTx = rd32(in + 8);
      if (msgLen > args[1].buf.nLen || replyLen > args[3].buf.nLen) return kSkelBadParameter;
      zelto_2_51_0_transport_config(handle, bytes(args[1]), msgLen, bytes(args[3]), replyLen, crcTx, &status, &crcRx);
      break;
    }
    case 3:
      zelto_2_51_0_transport_teardown(handle, &status, &crcRx);
      break;
    case 4: {
      uint32_t msgLen = rd32(in), ioIn = rd32(in + 4), ioOut = rd32(in + 8), outIn = rd32(in + 12),
               outOut = rd32(in + 16), crcTx = rd32(in + 20);
      if (msgLen > args[1].buf.nLen || ioIn > args[2].buf.nLen || ioOut > args[5].buf.nLen ||
          outIn > args[3].buf.nLen || outOut > args[6].buf.nLen)
        return kSkelBadParameter;
      // Both pairs are checked before either is copied: a refused call writes nothing.
      const struct {
        const zapcall_arg& from;
        const zapcall_arg& to;
        uint32_t inLen, outLen;
      } pairs[2] = {{args[2], args[5], ioIn, ioOut}, {args[3], args[6], outIn, outOut}};
      for (const auto& p : pairs) {
        if (p.inLen > p.outLen) return kSkelBadParameter;
        if (p.inLen > 0 && p.from.buf.pv != p.to.buf.pv && (!p.from.buf.pv || !p.to.buf.pv)) return kSkelBadParameter;
      }
      for (const auto& p : pairs)
        if (p.inLen > 0 && p.from.buf.pv != p.to.buf.pv) std::memmove(p.to.buf.pv, p.from.buf.pv, p.inLen);
      zelto_2_51_0_transport_run(handle, bytes(args[1]), msgLen, bytes(args[5]), ioOut, bytes(args[6]), outOut, crcTx,
                                 &status, &crcRx);
      break;
    }
    case 5: {
      uint8_t mode = in[0];
      uint32_t crcTx = rd32(in + 4);
      int32_t fd = args[2].dma.fd;
      uint32_t offset = args[2].dma.offset, dmaLen = 0;
      if (bralo_mmap_fd_getinfo(fd, &dmaLen) != 0) return kSkelBadParameter;
      zelto_2_51_0_transport_dmahandles(handle, mode, fd, offset, dmaLen, crcTx, &address, &status, &crcRx);
      wr64(out, address);
      wr32(out + 8, status);
      wr32(out + 12, crcRx);
      return 0;
    }
    case 6:
      zelto_2_51_0_transport_clean_dmahandles(handle, in[0], static_cast<int32_t>(rd32(in + 4)), rd64(in + 8),
                                              rd64(in + 16), rd64(in + 24), rd32(in + 32), &status, &crcRx);
      break;
    case 7: {
      uint32_t count = rd32(in), crcTx = rd32(in + 4);
      if (count > args[1].buf.nLen / 8) return kSkelBadParameter;
      zelto_2_51_0_transport_execute_dmahandles(handle, bytes(args[1]), count, crcTx, &status, &crcRx);
      break;
    }
    case 8:
      zelto_2_51_0_transport_execute_fasterIpc_start_polling(handle, in[0], rd32(in + 4), rd64(in + 8), rd32(in + 16),
                                                             rd32(in + 20), &status, &crcRx);
      break;
    case 9:
      zelto_2_51_0_transport_shared_buffer(handle, in[0], static_cast<int32_t>(rd32(in + 4)), rd64(in + 8),
                                           rd64(in + 16), rd32(in + 24), &address, &status, &crcRx);
      wr64(out, address);
      wr32(out + 8, status);
      wr32(out + 12, crcRx);
      return 0;
  }
  wr32(out, status);
  wr32(out + 4, crcRx);
  return 0;
}
