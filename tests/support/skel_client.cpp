#include "tests/support/skel_client.h"

#include <cstring>

namespace zp_test {

namespace {

uint32_t g_table[256];
bool g_tableBuilt = [] {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    g_table[i] = c;
  }
  return true;
}();

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

uint32_t table_crc32(const std::vector<std::pair<const void*, uint32_t>>& pieces) {
  uint32_t c = 0xFFFFFFFFu;
  for (const auto& [p, n] : pieces) {
    auto* b = static_cast<const uint8_t*>(p);
    for (uint32_t i = 0; i < n; ++i) c = g_table[(c ^ b[i]) & 0xFF] ^ (c >> 8);
  }
  return ~c;
}

void Marshalled::setIn32(uint32_t offset, uint32_t value) { put32(primaryInBytes() + offset, value); }

SkelClient::~SkelClient() { zapcall_release(session_); }

uint32_t SkelClient::load(const std::string& library) { return zapcall_load(library.c_str(), kEntry, &session_); }

uint32_t SkelClient::open(const std::string& uri, uint64_t* handle) { return zapcall_open(session_, uri.c_str(), handle); }

uint32_t SkelClient::close(uint64_t handle) { return zapcall_close(session_, handle); }

Marshalled SkelClient::start(uint32_t method, uint32_t nIn, uint32_t nOut, uint32_t nInH, uint32_t nOutH) {
  Marshalled m;
  m.method = method;
  m.nIn = nIn;
  m.nOut = nOut;
  m.nInHandles = nInH;
  m.nOutHandles = nOutH;
  m.scalars = ZAPCALL_SCALARS(method, nIn, nOut, nInH, nOutH);
  m.args.resize(nIn + nOut + nInH + nOutH + 1);  // one spare: a test may add a slot
  return m;
}

namespace {
// A primary buffer owned by the call, filled with a marker so that untouched
// bytes show.
zapcall_arg owned(Marshalled& m, uint32_t length, uint8_t fill = 0) {
  m.storage.emplace_back(length + 8, fill);
  zapcall_arg a;
  a.buf = {m.storage.back().data(), length};
  return a;
}
}  // namespace

Marshalled SkelClient::openCall(const std::string& uriBytes, uint32_t uriLen) {
  Marshalled m = start(0, 2, 0, 0, 1);
  m.args[0] = owned(m, 4);
  put32(m.primaryInBytes(), uriLen);
  m.storage.emplace_back(uriBytes.begin(), uriBytes.end());
  m.args[1].buf = {m.storage.back().data(), static_cast<uint32_t>(uriBytes.size())};
  m.args[2].h = 0x5A5A5A5A5A5A5A5Aull;
  return m;
}

Marshalled SkelClient::configCall(const std::vector<uint8_t>* message, void* reply, uint32_t replyLen) {
  Marshalled m = start(2, 2, 2, 0, 0);
  m.args[0] = owned(m, 12);
  uint32_t msgLen = message ? static_cast<uint32_t>(message->size()) : 0;
  if (message) {
    m.storage.push_back(*message);
    m.args[1].buf = {m.storage.back().data(), msgLen};
  } else {
    m.args[1].buf = {nullptr, 0};
  }
  m.args[2] = owned(m, 8, 0xCC);
  m.args[3].buf = {reply, replyLen};
  std::vector<std::pair<const void*, uint32_t>> pieces;
  if (message) pieces.push_back({m.args[1].buf.pv, msgLen});
  pieces.push_back({&msgLen, 4});
  if (reply) pieces.push_back({reply, replyLen});
  pieces.push_back({&replyLen, 4});
  uint8_t* p = m.primaryInBytes();
  put32(p, msgLen);
  put32(p + 4, replyLen);
  put32(p + 8, table_crc32(pieces));
  return m;
}

Marshalled SkelClient::teardownCall() {
  Marshalled m = start(3, 0, 1, 0, 0);
  m.args[0] = owned(m, 8, 0xCC);
  return m;
}

Marshalled SkelClient::runCall(const std::vector<uint8_t>& message, void* inout, uint32_t inoutIn, uint32_t inoutOut,
                               void* output, uint32_t outputIn, uint32_t outputOut) {
  Marshalled m = start(4, 4, 3, 0, 0);
  m.args[0] = owned(m, 24);
  m.storage.push_back(message);
  uint32_t msgLen = static_cast<uint32_t>(message.size());
  m.args[1].buf = {message.empty() ? nullptr : m.storage.back().data(), msgLen};
  m.args[2].buf = {inout, inoutIn};
  m.args[3].buf = {output, outputIn};
  m.args[4] = owned(m, 8, 0xCC);
  m.args[5].buf = {inout, inoutOut};
  m.args[6].buf = {output, outputOut};
  std::vector<std::pair<const void*, uint32_t>> pieces;
  if (m.args[1].buf.pv) pieces.push_back({m.args[1].buf.pv, msgLen});
  pieces.push_back({&msgLen, 4});
  if (inout) pieces.push_back({inout, inoutOut});
  pieces.push_back({&inoutOut, 4});
  if (output) pieces.push_back({output, outputOut});
  pieces.push_back({&outputOut, 4});
  uint8_t* p = m.primaryInBytes();
  put32(p, msgLen);
  put32(p + 4, inoutIn);
  put32(p + 8, inoutOut);
  put32(p + 12, outputIn);
  put32(p + 16, outputOut);
  put32(p + 20, table_crc32(pieces));
  return m;
}

Marshalled SkelClient::dmaHandlesCall(uint8_t mode, int32_t fd, uint32_t offset) {
  Marshalled m = start(5, 1, 1, 0, 1);
  m.args[0] = owned(m, 8);
  m.args[1] = owned(m, 16, 0xCC);
  m.args[2].dma = {fd, offset};
  uint32_t dmaLen = 0;
  bralo_mmap_fd_getinfo(fd, &dmaLen);  // the host knows its buffer's length
  uint8_t* p = m.primaryInBytes();
  p[0] = mode;
  put32(p + 4, table_crc32({{&mode, 1}, {&fd, 4}, {&offset, 4}, {&dmaLen, 4}}));
  return m;
}

Marshalled SkelClient::cleanDmaHandlesCall(uint8_t mode, int32_t fd, uint64_t offset, uint64_t size,
                                           uint64_t address) {
  Marshalled m = start(6, 1, 1, 0, 0);
  m.args[0] = owned(m, 36);
  m.args[1] = owned(m, 8, 0xCC);
  uint8_t* p = m.primaryInBytes();
  p[0] = mode;
  put32(p + 4, static_cast<uint32_t>(fd));
  put64(p + 8, offset);
  put64(p + 16, size);
  put64(p + 24, address);
  put32(p + 32, table_crc32({{&mode, 1}, {&fd, 4}, {&offset, 8}, {&size, 8}, {&address, 8}}));
  return m;
}

Marshalled SkelClient::executeCall(const std::vector<uint64_t>& words) {
  Marshalled m = start(7, 2, 1, 0, 0);
  m.args[0] = owned(m, 8);
  uint32_t count = static_cast<uint32_t>(words.size());
  m.storage.emplace_back(words.size() * 8);
  if (!words.empty()) std::memcpy(m.storage.back().data(), words.data(), words.size() * 8);
  m.args[1].buf = {m.storage.back().data(), count * 8};
  m.args[2] = owned(m, 8, 0xCC);
  uint8_t* p = m.primaryInBytes();
  put32(p, count);
  put32(p + 4, table_crc32({{m.args[1].buf.pv, count * 8}, {&count, 4}}));
  return m;
}

Marshalled SkelClient::pollingCall(uint8_t request, uint32_t value, uint64_t id, uint32_t priority) {
  Marshalled m = start(8, 1, 1, 0, 0);
  m.args[0] = owned(m, 24);
  m.args[1] = owned(m, 8, 0xCC);
  uint8_t* p = m.primaryInBytes();
  p[0] = request;
  put32(p + 4, value);
  put64(p + 8, id);
  put32(p + 16, priority);
  put32(p + 20, table_crc32({{&request, 1}, {&value, 4}, {&id, 8}, {&priority, 4}}));
  return m;
}

Marshalled SkelClient::sharedBufferCall(uint8_t mode, int32_t fd, uint64_t offset, uint64_t size) {
  Marshalled m = start(9, 1, 1, 0, 0);
  m.args[0] = owned(m, 28);
  m.args[1] = owned(m, 16, 0xCC);
  uint8_t* p = m.primaryInBytes();
  p[0] = mode;
  put32(p + 4, static_cast<uint32_t>(fd));
  put64(p + 8, offset);
  put64(p + 16, size);
  put32(p + 24, table_crc32({{&mode, 1}, {&fd, 4}, {&offset, 8}, {&size, 8}}));
  return m;
}

SkelReply SkelClient::send(Marshalled& call, uint64_t handle) {
  SkelReply r;
  r.rc = zapcall_invoke_raw(session_, handle, call.scalars, call.args.data());
  if (r.rc != 0) return r;
  if (call.method == 0) {
    r.handle = call.args[2].h;
    return r;
  }
  if (call.nOut == 0) return r;
  const auto* out = static_cast<const uint8_t*>(call.primaryOut().buf.pv);
  if (call.method == 5 || call.method == 9) {
    r.address = uint64_t{get32(out)} | uint64_t{get32(out + 4)} << 32;
    r.status = get32(out + 8);
    r.crcRx = get32(out + 12);
  } else {
    r.status = get32(out);
    r.crcRx = get32(out + 4);
  }
  return r;
}

}  // namespace zp_test
