#pragma once
// Names, validators and data-type sizes of the interface's 32-bit enumerations.
// Every function is pure and reentrant; value-to-name functions return static
// names and "UNKNOWN" for a value without one.
#include <cstdint>
#include <string>

namespace zelto {

// The undefined member of every enumeration that has one.
inline constexpr uint32_t kEnumUndefined = 0x7FFFFFFF;

// ---- data types: category in bits 8-31, width code in bits 0-7

// Element size in bytes (0.25 and 0.5 for the 2- and 4-bit types; 0 for a non-type).
float getDataTypeElementSize(uint32_t dataType);
// Element size in whole bytes (1 for the 2- and 4-bit types).
uint32_t getDataTypeByteSize(uint32_t dataType);
uint32_t getDataTypeBitWidth(uint32_t dataType);
// Bytes that `elementCount` elements occupy, rounded up to whole bytes, in
// exact integer arithmetic (saturating at UINT64_MAX); 0 for a non-type.
uint64_t getDataTypeDataSize(uint32_t dataType, uint64_t elementCount);

bool isSignedIntegerDatatype(uint32_t dataType);
bool isUnsignedIntegerDatatype(uint32_t dataType);
bool isIntegerDatatype(uint32_t dataType);
bool isFloatDatatype(uint32_t dataType);
bool isSignedFixedPointDatatype(uint32_t dataType);
bool isUnsignedFixedPointDatatype(uint32_t dataType);
bool isFixedPointDatatype(uint32_t dataType);

const char* dataTypeToString(uint32_t dataType);
uint32_t dataTypeFromString(const std::string& name);

// ---- validators: the value when a stored tensor record may hold it, else kEnumUndefined

uint32_t toValidDataType(uint32_t dataType);
uint32_t toValidDefinition(uint32_t definition);
uint32_t toValidTensorMemType(uint32_t memType);
uint32_t toValidSparseLayoutType(uint32_t layoutType);
uint32_t toValidQuantizationEncoding(uint32_t encoding);
uint32_t toValidQuantizationEncodingMapping(uint32_t mapping);

// ---- names of the other enumerations

const char* propertyToString(uint32_t property);
const char* priorityToString(uint32_t priority);
// 100 (normal) for a text that names no priority.
uint32_t priorityFromString(const std::string& name);

const char* tensorVersionToString(const uint32_t& version);
uint32_t tensorVersionFromString(const char* name);
const char* tensorTypeToString(const uint32_t& type);
uint32_t tensorTypeFromString(const char* name);
const char* tensorMemTypeToString(const uint32_t& memType);
uint32_t tensorMemTypeFromString(const char* name);
const char* tensorDataFormatToString(const uint32_t& format);
// 0 (flat buffer) for a text that names no format.
uint32_t tensorDataFormatFromString(const char* name);
const char* sparseLayoutTypeToString(const uint32_t& layoutType);

const char* devicePlatformInfoVersionToString(const uint32_t& version);
// "UNKOWN" for a value without a name.
const char* deviceHardwareDeviceInfoVersionToString(const uint32_t& version);
const char* deviceCoreInfoVersionToString(const uint32_t& version);
const char* systemContextBinaryInfoVersionToString(const uint32_t& version);
const char* systemContextGraphInfoVersionToString(const uint32_t& version);
uint32_t systemContextGraphInfoVersionFromString(const char* name);

const char* definitionToString(const uint32_t& definition);
uint32_t definitionFromString(const char* name);
const char* quantizationEncodingToString(const uint32_t& encoding);
uint32_t quantizationEncodingFromString(const char* name);
const char* quantizationEncodingMappingToString(const uint32_t& mapping);
uint32_t quantizationEncodingMappingFromString(const char* name);
const char* floatEncodingToString(const uint32_t& encoding);
uint32_t floatEncodingFromString(const char* name);

}  // namespace zelto
