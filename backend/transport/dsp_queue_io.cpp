/*
 * Reads, writes and closes DSP queues, turning platform results into the transport's status
 * values. The blocking and non-blocking entry points share one write and one read helper, which
 * differ only in the platform call chosen by `block`; the name passed along appears in the log
 * when the queue is null. dspQueueTakeOversized stands apart: it returns the platform's result
 * untranslated.
 */
#include "backend/transport/dsp_queue_io.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "backend/transport/dsp_queue_import.h"
#include "engine/os/ormand_log.h"

namespace {

// 5 is a value dspQueueStatusFromPlatform never returns, so a caller can tell a null queue from a
// platform failure.
uint32_t invalid(const char* name) {
  OrmandLog::log(1, " <E> Invalid Queue passed to %s\n", name);
  return 5;
}

uint32_t write(dspqueue_t queue, uint32_t* flags, const std::vector<dspqueue_buffer>& buffers, const uint8_t* message,
               uint32_t length, bool block, const char* name) {
  if (!queue) return invalid(name);
  // Null flags count as 0. The buffers bit is added whenever descriptors are sent, and the
  // combined word is stored back before the write, so the caller sees it even when the write
  // fails.
  uint32_t f = flags ? *flags : 0;
  if (!buffers.empty()) f |= DSPQUEUE_FLAG_BUFFERS;
  if (flags) *flags = f;
  const auto n = static_cast<uint32_t>(buffers.size());
  const dspqueue_buffer* b = buffers.empty() ? nullptr : buffers.data();
  const int rc = block ? dspqueue_write(queue, f, n, b, length, message, DSPQUEUE_TIMEOUT_NONE)
                       : dspqueue_write_noblock(queue, f, n, b, length, message);
  return dspQueueStatusFromPlatform(static_cast<uint32_t>(rc));
}

uint32_t read(dspqueue_t queue, uint32_t* flags, const uint32_t* maxBuffers, uint32_t* received,
              std::vector<dspqueue_buffer>& buffers, uint8_t* message, uint32_t* length, bool block,
              const char* name) {
  if (!queue) return invalid(name);
  // Emptied before the read, so a failed read leaves no descriptors of an earlier packet behind.
  buffers.clear();
  // The limit given to the platform may not exceed the size of `got`; a null maxBuffers asks for
  // no descriptors at all.
  const uint32_t most = maxBuffers ? std::min<uint32_t>(*maxBuffers, DSPQUEUE_MAX_BUFFERS) : 0;
  dspqueue_buffer got[DSPQUEUE_MAX_BUFFERS];
  uint32_t f = 0, n = 0, len = 0;
  const uint32_t room = length ? *length : 0;
  const int rc = block ? dspqueue_read(queue, &f, most, &n, got, room, &len, message, DSPQUEUE_TIMEOUT_NONE)
                       : dspqueue_read_noblock(queue, &f, most, &n, got, room, &len, message);
  // The outputs change only on success. After a failure *length still holds the room the caller
  // passed in, not a received length.
  if (rc == 0) {
    n = std::min(n, most);
    buffers.assign(got, got + n);
    if (flags) *flags = f;
    if (received) *received = n;
    if (length) *length = len;
  }
  return dspQueueStatusFromPlatform(static_cast<uint32_t>(rc));
}

}  // namespace

uint32_t dspQueueWrite(dspqueue_t queue, uint32_t* flags, const std::vector<dspqueue_buffer>& buffers,
                       const uint8_t* message, uint32_t length) {
  return write(queue, flags, buffers, message, length, true, "dspQueueWrite");
}
uint32_t dspQueueWriteNoBlock(dspqueue_t queue, uint32_t* flags, const std::vector<dspqueue_buffer>& buffers,
                              const uint8_t* message, uint32_t length) {
  return write(queue, flags, buffers, message, length, false, "dspQueueWriteNoBlock");
}
uint32_t dspQueueRead(dspqueue_t queue, uint32_t* flags, const uint32_t* maxBuffers, uint32_t* received,
                      std::vector<dspqueue_buffer>& buffers, uint8_t* message, uint32_t* length) {
  return read(queue, flags, maxBuffers, received, buffers, message, length, true, "dspQueueRead");
}
uint32_t dspQueueReadNoBlock(dspqueue_t queue, uint32_t* flags, const uint32_t* maxBuffers, uint32_t* received,
                             std::vector<dspqueue_buffer>& buffers, uint8_t* message, uint32_t* length) {
  return read(queue, flags, maxBuffers, received, buffers, message, length, false, "dspQueueReadNoBlock");
}
uint32_t dspQueueClose(dspqueue_t queue) {
  if (!queue) return invalid("dspQueueClose");
  return dspQueueStatusFromPlatform(static_cast<uint32_t>(dspqueue_close(queue)));
}

int dspQueueTakeOversized(dspqueue_t queue, uint8_t* message, uint32_t room, uint32_t* length) {
  // Room for the largest possible message is taken from the heap, which keeps it off the calling
  // thread's stack.
  auto whole = std::make_unique<uint8_t[]>(DSPQUEUE_MAX_MESSAGE);
  dspqueue_buffer buffers[DSPQUEUE_MAX_BUFFERS];
  uint32_t flags = 0, n = 0, len = 0;
  const int rc = dspqueue_read_noblock(queue, &flags, DSPQUEUE_MAX_BUFFERS, &n, buffers, DSPQUEUE_MAX_MESSAGE, &len,
                                       whole.get());
  if (rc == 0) {
    // With a room of 64 and a packet of 200 bytes, 64 bytes are copied and *length becomes 200, so
    // a length above the room tells the caller that the message was cut. The packet's flags and
    // descriptors stay in locals and are dropped.
    std::memcpy(message, whole.get(), std::min(room, len));
    *length = len;
  }
  return rc;
}
