#pragma once
// Test-only control of the loader stand-in: hide symbols from zp_dlsym, so
// that code looking up optional platform functions takes its absent path.
#ifdef __cplusplus
extern "C" {
#endif

// Makes zp_dlsym answer null for `name` (hidden = 1) or find it again (hidden = 0).
void zp_test_loader_hide_symbol(const char* name, int hidden);
// Makes every hidden symbol visible again.
void zp_test_loader_restore(void);

#ifdef __cplusplus
}
#endif
