/*
 * Reads the running device's SoC model from the registry and passes it to a setter once it is
 * known and supported; the remaining routines build one engine option and return an empty registry
 * pointer.
 */
#include "backend/objects/soc_model_setup.h"

#include "backend/transport/process_settings.h"
#include "engine/os/ormand_log.h"
#include "socinfo/soc_info_registry.h"

namespace zelto::pexil {

uint32_t setPlatformSocModel(SocModelStore storeModel) {
  SocInfoRegistry& registry = SocInfoRegistry::instance();
  const int32_t model = registry.getCurrentSocInfo().getSocModel();
  if (model == 0) {
    OrmandLog::log(1, " <E> Chip family id translated to unknown CorvaleModel %d\n", 0);
    return 3;
  }
  if (!registry.isCurrentSocModelSupported()) {
    OrmandLog::log(1, " <E> Chip family id translated to unsupported CorvaleModel %d\n", model);
    return 3;
  }
  // The store comes last, so a rejected model never reaches the setter; a null setter gives 4, as
  // a non-zero result does.
  if (!storeModel || storeModel(static_cast<uint32_t>(model)) != 0) {
    OrmandLog::log(1, " <E> Fail to set platform socModel\n");
    return 4;
  }
  return 0;
}

uint32_t setPlatformSocModel() { return setPlatformSocModel(&::setGlobalSocModel); }

std::pair<std::string, uint32_t> makeVtcmSizeOption(uint32_t value) { return {"vtcm_size", value}; }

std::shared_ptr<RsmRegistry> createRsmRegistry() { return {}; }

}  // namespace zelto::pexil
