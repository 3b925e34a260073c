/*
 * Declares calls that work in two stages: a create call yields a container handle, lookups on it
 * yield record handles, and the record calls then take the record handle alone. Both kinds of
 * handle are plain uint32_t, so the compiler will not notice one passed in place of the other.
 */
#pragma once
// The container library's flat interface: open a container from a file or a
// buffer, reach its records, names, data, children and static weights by
// 32-bit handles. Every operation returns a status and writes its results
// through the caller's pointers.
#include <stdbool.h>
#include <stdint.h>

#include "zp/export.h"

// Success is zero, so a status tested as a boolean is true on failure; compare it with this value
// instead.
#define ZELTO_TORB_OK 0ull
#define ZELTO_TORB_NOT_OPENED 1002ull
#define ZELTO_TORB_INVALID_HANDLE 30000ull
#define ZELTO_TORB_INVALID_ARGUMENT 30001ull
#define ZELTO_TORB_NO_RECORDS 30010ull

ZP_API uint64_t ZeltoSystemTorb_createFromFile(uint32_t logHandle, const char* path, uint32_t* torbHandle);
ZP_API uint64_t ZeltoSystemTorb_createFromBuffer(uint32_t logHandle, const void* buffer, uint64_t size,
                                                 uint32_t* torbHandle);
ZP_API uint64_t ZeltoSystemTorb_free(uint32_t torbHandle);
ZP_API uint64_t ZeltoSystemTorb_getRecordHandle(uint32_t torbHandle, const char* recordName, uint32_t* recordHandle);
// The caller supplies no array, only places for a pointer and a count. In
// TorbReader::getRecordsByType, a true selectCache narrows a multi-record cache type to the one
// selected record, and the result is empty when none can be chosen.
ZP_API uint64_t ZeltoSystemTorb_getRecordHandlesByType(uint32_t torbHandle, int32_t recordType, bool selectCache,
                                                       const uint32_t** recordHandles, uint32_t* numRecordHandles);
ZP_API uint64_t ZeltoSystemTorb_getRecordHandleByPrefix(uint32_t torbHandle, const char* prefix, int32_t recordType,
                                                        uint32_t* recordHandle);
ZP_API uint64_t ZeltoSystemTorb_getChildRecordHandles(uint32_t parentRecordHandle, const uint32_t** recordHandles,
                                                      uint32_t* numRecordHandles);
ZP_API uint64_t ZeltoSystemTorb_freeRecordHandle(uint32_t recordHandle);
ZP_API uint64_t ZeltoSystemTorb_isRecordHandleValid(uint32_t recordHandle, bool* valid);
ZP_API uint64_t ZeltoSystemTorb_getRecordType(uint32_t recordHandle, int32_t* recordType);
ZP_API uint64_t ZeltoSystemTorb_getRecordName(uint32_t recordHandle, const char** name, uint32_t* length);
ZP_API uint64_t ZeltoSystemTorb_getRecordDataSize(uint32_t recordHandle, uint64_t* size);
ZP_API uint64_t ZeltoSystemTorb_getRecordData(uint32_t recordHandle, const void** data, uint64_t* size);
// TorbReader::freeRecordRange counts the offset from the record's first byte and refuses an empty,
// wrapping or overlong range: in a 100-byte record, offset 90 with size 10 is in range, with size
// 11 it is not.
ZP_API uint64_t ZeltoSystemTorb_freeRecordRange(uint32_t recordHandle, uint64_t offset, uint64_t size);
// One count covers the whole list and no name lengths are returned, unlike getRecordName.
ZP_API uint64_t ZeltoSystemTorb_getRecordNames(uint32_t torbHandle, const char* const** names, uint32_t* numRecords);
ZP_API uint64_t ZeltoSystemTorb_getNumRecords(uint32_t torbHandle, uint32_t* numRecords);
ZP_API uint64_t ZeltoSystemTorb_hasRecordType(uint32_t torbHandle, int32_t recordType, bool* exists);
ZP_API uint64_t ZeltoSystemTorb_getStaticTensorWeights(uint32_t torbHandle, const char* name,
                                                       const char* const* tensorNames, uint32_t numTensors,
                                                       const void** weightData, uint64_t* weightSize);
