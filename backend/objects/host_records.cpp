#include "backend/objects/host_records.h"

namespace zelto {

OpConfigView readOpConfig(const OpConfig& config) {
  OpConfigView v;
  if (config.version != 1) return v;
  v.name = config.name;
  v.packageName = config.packageName ? config.packageName : "";
  v.typeName = config.typeName ? config.typeName : "";
  v.numOfParams = config.numOfParams;
  v.params = config.params;
  v.numOfInputs = config.numOfInputs;
  v.inputTensors = config.inputTensors;
  v.numOfOutputs = config.numOfOutputs;
  v.outputTensors = config.outputTensors;
  return v;
}

}  // namespace zelto
