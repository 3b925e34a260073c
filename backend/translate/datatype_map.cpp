#include "backend/translate/datatype_map.h"

#include "engine/os/ormand_log.h"

namespace zelto::pexil {

uint32_t convertZeltoDataTypeToDType(uint32_t dataType) {
  switch (dataType) {
    case 0x0008: return kQInt8;
    case 0x0016: return kQInt16;
    case 0x0032: return kInt32;
    case 0x0064: return kInt64;
    case 0x0108: return kQUInt8;
    case 0x0116: return kQUInt16;
    case 0x0132:
      OrmandLog::log(4, " <V> zelto_uint_32 to pexil_int32\n");
      return kInt32;
    // Narrow floats travel as raw bytes.
    case 0x0204: return kQUInt8;
    case 0x0208: return kQUInt8;
    case 0x0216: return kFloat16;
    case 0x0226: return kBFloat16;
    case 0x0232: return kFloat32;
    case 0x0308: return kQInt8;
    case 0x0316: return kQInt16;
    case 0x0332: return kQInt32;
    case 0x0408: return kQUInt8;
    case 0x0416: return kQUInt16;
    case 0x0432:
      OrmandLog::log(4, " <V> zelto_quint_32 to pexil_qint32\n");
      return kQInt32;
    case 0x0508: return kQUInt8;
    default: return kDTypeNone;
  }
}

uint64_t validateTensorDataType(uint32_t dataType) {
  if (convertZeltoDataTypeToDType(dataType) != kDTypeNone) return 0;
  OrmandLog::log(1, " <E> tensor datatype %u not supported\n", dataType);
  return 7004;
}

InputDef getOrmandInputDefinition(uint32_t tensorType, uint32_t constNodeId, uint32_t graphInputIndex) {
  switch (tensorType) {
    case 0:   // app write
    case 2:   // app read-write
    case 8:   // updateable app write
    case 10:  // updateable app read-write
      return {kGraphInputNode, graphInputIndex};
    case 1:  // app read
    case 3:  // native
    case 7:  // updateable native
    case 9:  // updateable app read
      return {};  // set when an op produces the tensor
    case 4:  // static
    case 6:  // updateable static
      return {constNodeId, 0};
    case 5:  // null
      return {kAbsentInputNode, 0};
    default:
      OrmandLog::log(2, " <W> Attempt to initialize ormand input definition for UNDEFINED tensor\n");
      return {};
  }
}

}  // namespace zelto::pexil
