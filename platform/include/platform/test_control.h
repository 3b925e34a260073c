#pragma once
// Test-only control of the platform stand-ins: make optional functions absent.
// Each stand-in area has its own test control header beside this one
// (test_debug.h, ...). Engine code never includes these.
#ifdef __cplusplus
extern "C" {
#endif

// Makes the optional function `name` absent (present = 0) or present again.
// Returns -1 when no optional function of that name exists.
int zp_test_set_optional_present(const char* name, int present);
// Makes every optional function present again.
void zp_test_restore_optionals(void);

#ifdef __cplusplus
}
#endif
