#pragma once
// The driver client: opens device nodes of kernel drivers and invokes their
// numbered methods. The only driver behind it here is the compute engine
// ("/dev/ceng", and "/dev/ceng_srm", its resource-manager node), whose Trevo
// bandwidth-compression methods the engine uses.
//
// Model of this stand-in (see test_u2g.h to change it in a test):
// - By default the device has no compute engine: opening either node fails
//   with U2G_ERR_NO_DEVICE and every method call fails with U2G_ERR_BAD_HANDLE.
// - With a compute engine, each open gives a new positive handle; the
//   resource-manager node can be made absent.
// - Methods (arguments are 32-bit words; pointers in this 32-bit image):
//   258 (id)            releases a configured region
//   259 (buf)           fills 12 bytes: the three words of the revision record
//   260 (arg)           0
//   261 ()              clears the statistics
//   262 (request, ids)  configures the regions of a 1,096-byte request (a count
//                       word, then 136-byte records from offset 8) and writes
//                       one identifier per region into ids
//   263 (selector, out) writes the value of a property selector into *out
//                       (1: the hardware version, 4: the extended capability)
//   264 (arg)           0
//   320 (buf)           fills 16 bytes, the hardware version in word 2
//   any other           U2G_ERR_NO_METHOD
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  U2G_ERR_BAD_HANDLE = -9,
  U2G_ERR_NO_DEVICE = -19,
  U2G_ERR_INVALID = -22,
  U2G_ERR_NO_METHOD = -38,
  U2G_ERR_INJECTED = -1000,  // a failure a test asked for
};

// A handle (positive), or a negative error.
int u2g_client_open(const char* path);
// 0, or U2G_ERR_BAD_HANDLE for a handle that is not open.
int u2g_client_close(int handle);

// The driver-invocation call in its three forms: a 0 word, the client handle,
// the method number, then no, one or two argument words. The method's result:
// not negative on success.
int fenro_driver_invoke0(int zero, int handle, uint32_t method);
int fenro_driver_invoke1(int zero, int handle, uint32_t method, uintptr_t a);
int fenro_driver_invoke2(int zero, int handle, uint32_t method, uintptr_t a, uintptr_t b);

#ifdef __cplusplus
}
#endif
