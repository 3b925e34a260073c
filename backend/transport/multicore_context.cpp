#include "backend/transport/multicore_context.h"

#include "backend/transport/dispatch_tables.h"
#include "engine/os/ormand_log.h"

namespace {

constexpr uint64_t kDecodeFailed = 1004;
constexpr uint64_t kQueueFailed = 1100;

using zelto::pexil::MulticoreContextRecord;
using zelto::pexil::MulticoreContextTable;
using zelto::pexil::multicoreContextTable;

struct TableLock {
  explicit TableLock(MulticoreContextTable& t) : table(t) { table.mutex.lock(); }
  ~TableLock() { table.mutex.unlock(); }
  MulticoreContextTable& table;
};

}  // namespace

uint64_t openMulticoreContext(PexilBinaryBuffer& in) {
  MulticoreContextTable& table = multicoreContextTable();
  TableLock lock(table);
  MulticoreContextRecord fields;
  uint64_t contextId = 0, queueId = 0;
  // The host's words are checked: a cut message opens no queue under a
  // context id it never carried.
  if (!in.read(8, &contextId) || !in.read(8, &queueId) || !in.read(4, &fields.field0) ||
      !in.read(4, &fields.coreId) || !in.read(4, &fields.profilingWord)) {
    OrmandLog::log(1, " <E> Failed to read multicore context from buffer\n");
    return kDecodeFailed;
  }
  // A second open would orphan the queue that the first one's callback serves.
  if (table.records.count(contextId)) {
    OrmandLog::log(1, " <E> Multicore context 0x%llx is open already\n", static_cast<unsigned long long>(contextId));
    return kQueueFailed;
  }
  fields.contextId = contextId;
  fields.queueId = queueId;
  MulticoreContextRecord& record = table.records.emplace(contextId, fields).first->second;
  int err = dspqueue_import(queueId, &onMulticorePacket, nullptr, &record, &record.queue);
  if (err != 0) {
    OrmandLog::log(1, " <E> Get Error %u when import Queue\n", static_cast<unsigned>(err));
    table.records.erase(contextId);
    return kQueueFailed;
  }
  return 0;
}

uint64_t closeMulticoreContext(PexilBinaryBuffer& in) {
  MulticoreContextTable& table = multicoreContextTable();
  TableLock lock(table);
  uint64_t contextId = 0;
  // Checked as for the open: a cut message names no context.
  if (!in.read(8, &contextId)) {
    OrmandLog::log(1, " <E> Failed to read multicore context from buffer\n");
    return kDecodeFailed;
  }
  auto it = table.records.find(contextId);
  if (it == table.records.end()) {
    OrmandLog::log(2, " <W> Queue related to multicore context 0x%x already closed\n",
                   static_cast<unsigned>(contextId));
    return kQueueFailed;
  }
  OrmandLog::log(4, " <V> Closing Queue related to multicore context 0x%x\n", static_cast<unsigned>(contextId));
  int err = dspqueue_close(it->second.queue);
  if (err != 0) {
    OrmandLog::log(1, " <E> Error 0x%x when closing Queue related to multicore context 0x%x\n",
                   static_cast<unsigned>(err), static_cast<unsigned>(contextId));
    return kQueueFailed;
  }
  table.records.erase(it);
  return 0;
}
