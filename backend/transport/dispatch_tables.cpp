/*
 * Holds the two dispatch tables as function-local statics, each constructed at the first call of
 * its accessor.
 */
#include "backend/transport/dispatch_tables.h"

namespace zelto::pexil {

PollingContextTable& pollingContextTable() {
  static PollingContextTable table;
  return table;
}

MulticoreContextTable& multicoreContextTable() {
  static MulticoreContextTable table;
  return table;
}

}  // namespace zelto::pexil
