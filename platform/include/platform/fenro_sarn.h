#pragma once
// RTOS Sarn vector contexts: a thread locks one of the device's Sarn units
// before it runs vector code and unlocks it after. The device has
// DeviceDescription::sarn_units contexts; a lock waits while all are taken.
#ifdef __cplusplus
extern "C" {
#endif

// Locks a context for the calling thread (mode 1: a 128-byte vector context).
// 0 (also when the thread holds one already), -1 for an unknown mode or a
// device without Sarn units.
int fenro_sarn_lock(int mode);
// Unlocks the calling thread's context: 0, or -1 when it holds none.
int fenro_sarn_unlock(void);

#ifdef __cplusplus
}

namespace zp_platform {
// Test-only: contexts locked now.
unsigned sarn_contexts_locked();
}  // namespace zp_platform
#endif
