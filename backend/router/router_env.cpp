// The router's graph environments, option setting, environment switch, log
// level and core log forwarding, Sarn thread count, graph custom
// configurations, start-up and platform answers.
#include <exception>
#include <map>
#include <string>

#include "backend/objects/graph_env_table.h"
#include "backend/objects/platform_info.h"
#include "backend/objects/priority.h"
#include "backend/objects/soc_model_setup.h"
#include "backend/router/graph_env_ops.h"
#include "backend/router/router.h"
#include "backend/transport/process_settings.h"
#include "engine/os/ormand_log.h"
#include "ormand_nn.h"
#include "socinfo/soc_info_registry.h"

using zelto::pexil::PexilFeatureRecord;

// The GPE layer's performance items. Bound weakly: an image without the GPE
// layer reads every status query as a failure.
extern "C" {
int gpe_set_perf_item(uint64_t env, void* graph, uint32_t item) __attribute__((weak));
int gpe_get_perf_item(uint64_t env, void* graph, uint64_t* value) __attribute__((weak));
}

uint64_t RouterOrmand::queryCompressionEnabled(OrmandNNGraph* graph, uint64_t env) {
  constexpr uint32_t kCompressionItem = 1027;
  if (!gpe_set_perf_item || gpe_set_perf_item(env, graph, kCompressionItem) != 0) {
    OrmandLog::log(1, " <%c> Failed to set perf info for compression enable\n", 'E');
    return 0;
  }
  uint64_t status = 0;
  if (!gpe_get_perf_item || gpe_get_perf_item(env, graph, &status) != 0) {
    OrmandLog::log(1, " <%c> Failed to get compression enable status\n", 'E');
    return 0;
  }
  if (gpe_set_perf_item(env, graph, 0) != 0) {
    OrmandLog::log(1, " <%c> Failed to reset perf info for compression enable\n", 'E');
    return 0;
  }
  return status;
}

uint32_t RouterOrmand::toEnvironmentPriority(uint32_t apiPriority) {
  return zelto::pexil::toCoreThreadPriority(apiPriority);
}

GraphEnvResult RouterOrmand::createGraphEnvironment(uint32_t priority) {
  const std::string options = "&ormnn_env_priority=" + std::to_string(toEnvironmentPriority(priority));
  uint64_t handle = 0;
  const int r = ormand_nn_open(options.c_str(), &handle);
  if (r != 0) {
    OrmandLog::log(1, " <E> Failed to created graph environment\n");
    return {static_cast<uint64_t>(static_cast<int64_t>(r)), 0};
  }
  OrmandLog::log(4, " <V> Created graph environment %llu\n", static_cast<unsigned long long>(handle));
  return {0, handle};
}

uint64_t RouterOrmand::setGraphEnvThreadCount(uint64_t env, uint32_t kind, uint32_t count) {
  if (ormand_nn_set_thread_count(env, kind, count) != 0) {
    char unit[4] = {'T', kind == 0 ? 'V' : 'M', 'U', '\0'};
    OrmandLog::log(1, " <E> Failed to set %s thread count to %u\n", unit, count);
    return 1004;
  }
  return 0;
}

void RouterOrmand::destroyGraphEnvironment(uint64_t env) {
  if (env != 0) ormand_nn_close(env);
}

int64_t RouterOrmand::setGraphOption(OrmandNNGraph* graph, const char* name, const char* value, uint64_t env) {
  return ormand_nn_set_option(env, graph, name, value);
}

uint64_t RouterOrmand::getIdFromGraph(OrmandNNGraph* graph, uint64_t env) {
  uint32_t id = 0;
  if (ormand_nn_get_id_from_graph(env, &id, graph) != 0) return 0;
  return id;
}

BinarySectionGeneratorResult RouterOrmand::createBinarySectionGenerator(const std::string&, uint32_t,
                                                                        const std::string&, uint64_t) {
  uint32_t words[4];
  initPendingResult(words);
  return {uint64_t(words[0]) | uint64_t(words[1]) << 32, words[2], words[3]};
}

uint64_t RouterOrmand::switchGraphEnvironment(GraphPexilSettings& graph, zelto::pexil::GraphEnvironmentTable& table) {
  zelto::pexil::GraphEnvConfig request;
  request.handle = 0;
  request.priority = zelto::pexil::toValidPriority(graph.get<unsigned long>(28));
  request.vtcmSize1 = static_cast<uint32_t>(graph.get<unsigned long>(38));
  request.vtcmSize2 = static_cast<uint32_t>(graph.get<unsigned long>(38));
  request.sarnThreads = static_cast<uint32_t>(graph.get<unsigned long long>(46));
  request.tolmThreads = static_cast<uint32_t>(graph.get<unsigned long long>(47));
  zelto::pexil::GraphEnvOpenResult r = zelto::pexil::updateGraphEnvironment(*this, table, graph, request);
  if (r.status != 0) {
    OrmandLog::log(1, " <E> Failed to switch graph environment with error %d\n", static_cast<int>(r.status));
    return 1100;
  }
  return 0;
}

int32_t RouterOrmand::toCoreLogLevel(int32_t apiLevel) {
  if (apiLevel < 1) return 3;
  static constexpr int32_t kMap[] = {0, 1, 3, 4};
  return apiLevel > 4 ? 4 : kMap[apiLevel - 1];
}

int32_t RouterOrmand::toBackendLogLevel(int32_t coreLevel) {
  static constexpr int32_t kMap[] = {1, 2, 3, 3, 4, 3, 3, 3, 3, 3, 3, 5};
  if (coreLevel < 0 || coreLevel > 11) return 3;
  return kMap[coreLevel];
}

uint64_t RouterOrmand::setLogLevel(int32_t level, uint64_t env) {
  ormand_nn_set_log_level(env, toCoreLogLevel(level));
  ormand_nn_set_log_callback(&RouterOrmand::coreLogCallback);
  return 0;
}

void RouterOrmand::coreLogCallback(int level, const char* format, va_list args) {
  try {
    const int32_t backend = toBackendLogLevel(level);
    if (OrmandLog::getLevel() < backend) return;
    if (OrmandLogCallback cb = OrmandLog::getCallback()) {
      va_list copy;
      va_copy(copy, args);
      cb(format, backend, 0, copy);
      va_end(copy);
    } else {
      va_list copy;
      va_copy(copy, args);
      OrmandLog::defaultPrint(backend, format, copy);
      va_end(copy);
    }
  } catch (...) {
  }
}

void RouterOrmand::resolveSarnThreadCount(uint64_t& count) {
  const uint32_t max = getNumSarnThreads(0);
  if (count == 0 || (count > max && count == 1001)) {
    OrmandLog::log(4,
                   " <%c> Number of SARN threads to be used not explicitly specified. Max available (%u) will be "
                   "used.\n",
                   'V', max);
    count = max;
    return;
  }
  if (count <= max) return;
  OrmandLog::log(2,
                 " <%c> Invalid number of SARN thread configuration (%llu) for this SoC. It should be less than or "
                 "equal to %u, will clip it to the maximum supported number.\n",
                 'W', static_cast<unsigned long long>(count), max);
  count = max;
}

namespace {

// The value truncated towards zero; NaN and values below 1 give 0, values past
// the 32-bit range its largest value (the host's float is never converted
// outside the target's range).
uint32_t truncatedValue(float value) {
  if (!(value >= 1.0f)) return 0;
  if (value >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

}  // namespace

bool RouterOrmand::applyActivationCompressionConfig(GraphPexilSettings& graph, const GraphCustomConfig& config) {
  if (config.option != 4) return false;
  graph.set(24, truncatedValue(config.value) != 0, OVERRIDE);
  return true;
}

bool RouterOrmand::applySlcAllocationConfig(GraphPexilSettings& graph, const GraphCustomConfig& config) {
  if (config.option != 7) return false;
  graph.set(55, static_cast<unsigned long>(truncatedValue(config.value)), OVERRIDE);
  return true;
}

bool RouterOrmand::applyCachedWeightsConfig(GraphPexilSettings& graph, const GraphCustomConfig& config) {
  if (config.option != 9) return false;
  graph.set(56, static_cast<unsigned long>(truncatedValue(config.value)), OVERRIDE);
  return true;
}

void RouterOrmand::setMonolithicLstm(GraphPexilSettings& graph, const GraphBoolConfig& config) {
  graph.set(59, config.value != 0, OVERRIDE);
  OrmandLog::log(4, " <V> Set monolithic lstm to %d\n", config.value != 0 ? 1 : 0);
}

void RouterOrmand::setPrecisionCompensation(GraphPexilSettings& graph, const GraphBoolConfig& config) {
  graph.set(60, config.value != 0, OVERRIDE);
  OrmandLog::log(4, " <V> Set precision compensation to %d\n", config.value != 0 ? 1 : 0);
}

uint64_t RouterOrmand::startup(std::unordered_map<uint32_t, PexilFeatureRecord>& features) {
  if (getGlobalSocModel() == 0) {
    if (uint32_t r = zelto::pexil::setPlatformSocModel()) {
      OrmandLog::log(1, " <E> Pexil startup on load failed\n");
      return r;
    }
  }
  std::map<uint32_t, PexilFeatureRecord> built;
  if (uint64_t r = zelto::pexil::initSupportedFeatures(built, getGlobalSocModel())) {
    OrmandLog::log(1, " <E> Fail to initialize supported PEXIL features with err %d\n", static_cast<int>(r));
    return r;
  }
  for (auto& [core, record] : built) features[core] = record;
  return 0;
}

void RouterOrmand::buildOptionNameTable(std::unordered_map<uint32_t, std::string>& out) {
  static const std::pair<uint32_t, const char*> kNames[] = {
      {1, "sched_threshold_ratio"},  {3, "O"},
      {4, "enable_trevo"},           {7, "slc_allocate"},
      {8, "vtcm_retention"},         {9, "cached_weights"},
      {64, "collect_timing"},        {65, "skip_optimize"},
      {66, "sched_timeout"},         {67, "sched_full_retries"},
      {68, "sched_afterburner"},     {69, "sched_outer_timeout"},
      {70, "sched_abort_on_mistake"}, {71, "sched_threshold_ratio"},
      {72, "sched_early_out"},       {73, "sched_hint_depthwise"},
      {74, "sched_delay_dma"},       {75, "sched_lower_threshold_ratio"},
      {76, "relaxed_precision_flag"}};
  out.clear();
  out.max_load_factor(1.0f);
  for (const auto& [id, name] : kNames) out.emplace(id, name);
}

bool RouterOrmand::supportsByteVtcm(const PexilFeatureRecord& record) {
  soc::SocInfo& soc = zelto::SocInfoRegistry::instance().getSocInfo(static_cast<int32_t>(record.getSocModel()));
  return soc.getDspInfo(0).SupportsByteVtcm;
}

uint64_t RouterOrmand::supports64BitUdma(uint8_t& out) {
  soc::SocInfo& soc = zelto::SocInfoRegistry::instance().getCurrentSocInfo();
  const auto& dsps = soc.getDspInfos();
  const soc::DspInfo* chosen = dsps.empty() ? nullptr : &dsps.front();
  for (const soc::DspInfo& d : dsps)
    if (d.DeviceType != 1) {
      chosen = &d;
      break;
    }
  out = chosen ? chosen->Supports64BitUDMA : 0;
  return 0;
}

bool RouterOrmand::isKompraSupported(const zelto::pexil::object::PexilDevice& device,
                                     const PexilFeatureRecord& record) {
  if (record.getSocModel() == 0) {
    OrmandLog::log(1, " <E> Unsupported CorvaleModel = %d by PEXIL backend\n", 0);
    return false;
  }
  soc::SocInfo& soc = zelto::SocInfoRegistry::instance().getSocInfo(static_cast<int32_t>(record.getSocModel()));
  const uint32_t core = zelto::pexil::object::getPexilDeviceCoreType(device);
  const auto& dsps = soc.getDspInfos();
  if (core >= dsps.size() || !dsps[core].SupportsKompra) {
    OrmandLog::log(1, " <E> KOMPRA Feature unsupported on soc %s\n", soc.getSocName().c_str());
    return false;
  }
  return true;
}
