#pragma once
// Host side of the remote-call skeleton, for tests and tools: loads the library
// through the Zapcall framework stand-in, packs each method's primary input as
// the skeleton reads it (with crcTx computed here, by the table method) and
// unpacks status and crcRx from the primary output. No engine code.
//
// A call is first marshalled (buffers, argument slots, scalars word), so that a
// test can spoil any part of it before it is sent.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/zapcall.h"

namespace zp_test {

// CRC-32 of the concatenated pieces, by the usual table.
uint32_t table_crc32(const std::vector<std::pair<const void*, uint32_t>>& pieces);

struct SkelReply {
  uint32_t rc = 0;       // the invocation's own result
  uint32_t status = 0;   // from the primary output
  uint32_t crcRx = 0;
  uint64_t address = 0;  // methods 5 and 9
  uint64_t handle = 0;   // method 0
};

struct Marshalled {
  uint32_t method = 0;
  uint32_t scalars = 0;
  uint32_t nIn = 0, nOut = 0, nInHandles = 0, nOutHandles = 0;
  std::deque<std::vector<uint8_t>> storage;  // primaries and other owned bytes
  std::vector<zapcall_arg> args;
  Marshalled() = default;
  Marshalled(Marshalled&&) = default;
  Marshalled& operator=(Marshalled&&) = default;
  Marshalled(const Marshalled&) = delete;

  zapcall_arg& primaryIn() { return args[0]; }
  zapcall_arg& primaryOut() { return args[nIn]; }
  uint8_t* primaryInBytes() { return static_cast<uint8_t*>(args[0].buf.pv); }
  // Writes a little-endian u32 field of the primary input.
  void setIn32(uint32_t offset, uint32_t value);
};

class SkelClient {
 public:
  static constexpr const char* kEntry = "zelto_2_51_0_skel_handle_invoke";

  SkelClient() = default;
  ~SkelClient();
  SkelClient(const SkelClient&) = delete;
  SkelClient& operator=(const SkelClient&) = delete;

  // 0, or the framework's error.
  uint32_t load(const std::string& library);
  const char* uri() const { return zapcall_uri(session_); }
  uint32_t version() const { return zapcall_version(session_); }

  uint32_t open(const std::string& uri, uint64_t* handle);
  uint32_t close(uint64_t handle);

  // Marshalling per method; the CRC word is right unless changed afterwards.
  Marshalled openCall(const std::string& uriBytes, uint32_t uriLen);
  Marshalled configCall(const std::vector<uint8_t>* message, void* reply, uint32_t replyLen);
  Marshalled teardownCall();
  // The in-out and output buffers are given once and used as both the in and
  // the out slot (the host's shared buffers), with their in and out lengths.
  Marshalled runCall(const std::vector<uint8_t>& message, void* inout, uint32_t inoutIn, uint32_t inoutOut,
                     void* output, uint32_t outputIn, uint32_t outputOut);
  Marshalled dmaHandlesCall(uint8_t mode, int32_t fd, uint32_t offset);
  Marshalled cleanDmaHandlesCall(uint8_t mode, int32_t fd, uint64_t offset, uint64_t size, uint64_t address);
  Marshalled executeCall(const std::vector<uint64_t>& words);
  Marshalled pollingCall(uint8_t request, uint32_t value, uint64_t id, uint32_t priority);
  Marshalled sharedBufferCall(uint8_t mode, int32_t fd, uint64_t offset, uint64_t size);

  // Sends the call and unpacks its primary output (when the call returned 0).
  SkelReply send(Marshalled& call, uint64_t handle = 0);

 private:
  Marshalled start(uint32_t method, uint32_t nIn, uint32_t nOut, uint32_t nInH, uint32_t nOutH);
  zapcall_session* session_ = nullptr;
};

}  // namespace zp_test
