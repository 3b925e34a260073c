#include "backend/router/graph_option_apply.h"

#include <cstdint>
#include <string>
#include <variant>

#include "backend/objects/pexil_context.h"
#include "backend/objects/pexil_device.h"
#include "backend/objects/priority.h"
#include "backend/objects/soc_model_setup.h"
#include "backend/router/const_tracking.h"
#include "backend/objects/graph_settings.h"
#include "backend/router/router.h"
#include "engine/os/ormand_log.h"
#include "socinfo/soc_info_registry.h"

namespace zelto::pexil {

uint64_t setInitOptions(std::vector<object::InitOptionView>& records, const std::vector<std::string>& names) {
  records.clear();
  if (names.size() % 2 != 0) {
    OrmandLog::log(1, " <E> Invalid initOptionNames size: %lu (must be even)\n", static_cast<unsigned long>(names.size()));
    return kGraphOptionRefused;
  }
  records.reserve(names.size() / 2);
  auto address = [](const std::string& s) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s.data())); };
  for (size_t i = 0; i < names.size(); i += 2) {
    const std::string& name = names[i];
    const std::string& value = names[i + 1];
    records.push_back({address(name), static_cast<uint32_t>(name.size()), address(value),
                       static_cast<uint32_t>(value.size())});
  }
  return 0;
}

uint32_t toPexilThreadPriority(uint32_t priority) { return toCoreThreadPriority(priority); }

uint32_t validateSocModel(uint64_t socModel) {
  if (socModel == 0x7fffffffu) return 0x7fffffffu;
  if (socModel < 1 || socModel > 123) return 0;
  switch (socModel) {
    case 14: case 22: case 44: case 98: case 121: return 0;
    default: return static_cast<uint32_t>(socModel);
  }
}

}  // namespace zelto::pexil

namespace {

using namespace zelto::pexil;

constexpr uint64_t kRefused = kGraphOptionRefused;
constexpr int32_t kLevelError = 1;
constexpr int32_t kLevelWarn = 2;
constexpr int32_t kLevelVerbose = 4;

uint64_t asU64(const SettingValue& v) {
  return std::visit([](auto x) { return static_cast<uint64_t>(x); }, v);
}

// Emits the pairs of one option: appended in deferred mode, set on the engine
// graph in immediate mode.
struct Emitter {
  RouterOrmand& router;
  object::PexilGraph& graph;
  OrmandNNGraph* engineGraph;
  uint64_t env;
  bool deferred;

  bool emit(const std::string& name, const std::string& value) {
    if (deferred) {
      appendInitOption(graph.initOptionNames(), name, value);
      return true;
    }
    return router.setGraphOption(engineGraph, name.c_str(), value.c_str(), env) == 0;
  }
  uint64_t id() { return router.getIdFromGraph(engineGraph, env); }
  void* idPointer() { return reinterpret_cast<void*>(static_cast<uintptr_t>(id())); }
};

std::string boolText(bool b) { return b ? "1" : "0"; }

}  // namespace

uint64_t GraphPexilSettings::applyOption(RouterOrmand& router, object::PexilGraph& graph,
                                         object::PexilContext& context, const object::PexilDevice& device,
                                         size_t option, uint64_t env, OrmandNNGraph* engineGraph,
                                         uint32_t callerIsGraphCreate) {
  if (graphSettingCounterparts().count(option) == 0) {
    OrmandLog::log(kLevelError, " <E> Unexpected GraphPexilSettings option %zu\n", option);
    return kRefused;
  }
  const GraphSettingSources sources = graphSettingSources(graph, context, device);
  const ConsolidatedGraphSetting setting = getConsolidatedGraphSetting(sources, option);
  if (setting.status != 0) return setting.status;
  if (!setting.found) return 0;

  const bool deferred = callerIsGraphCreate == 1;
  Emitter out{router, graph, engineGraph, env, deferred};
  const uint64_t u = asU64(setting.value);
  const bool b = u != 0;
  const GraphPexilSettings& own = graph.settings();
  const DevicePexilSettings& dev = device.settings();

  // A bool option emitting its value, with a failure line taking the graph id.
  auto boolById = [&](const char* name, const char* failure) -> uint64_t {
    if (out.emit(name, boolText(b))) return 0;
    OrmandLog::log(kLevelError, failure, static_cast<int>(out.id()));
    return kRefused;
  };
  // A bool option emitting "1" when true only; its failure line takes %p.
  auto trueOnly = [&](const char* name, const char* failure) -> uint64_t {
    if (!b) return 0;
    if (out.emit(name, "1")) return 0;
    OrmandLog::log(kLevelError, failure, out.idPointer());
    return kRefused;
  };
  auto flagWithValue = [&](const char* name, const char* failure) -> uint64_t {
    if (out.emit(name, boolText(b))) return 0;
    OrmandLog::log(kLevelError, failure, static_cast<unsigned long>(b ? 1 : 0),
                   static_cast<unsigned long long>(out.id()));
    return kRefused;
  };
  auto decimalById = [&](const char* name, const std::string& text, const char* failure) -> uint64_t {
    if (out.emit(name, text)) return 0;
    OrmandLog::log(kLevelError, failure, static_cast<int>(out.id()));
    return kRefused;
  };

  switch (option) {
    case 8: case 30: case 36: case 62:
      return 0;
    case 39: case 40:
      if (u != 0)
        OrmandLog::log(kLevelWarn,
                       " <W> VTCM_OFFSET/VTCM_TOTAL_SIZE are no longer supported after PGE removal and will be ignored.\n");
      return 0;
    case 43:
      OrmandLog::log(kLevelVerbose,
                     " <V> Precision custom config and fp16_relaxed_precision values are ignored in Pexil backend. "
                     "Pexil backend uses fp16 math for fp operations on SoCs with FP support.\n");
      return 0;

    case 23: {
      const std::string text = boolText(b);
      if (out.emit("enable_cost_based", text)) return 0;
      OrmandLog::log(kLevelError, " <E> Failed to set graph option enable_cost_based to value %s for graph %d\n",
                     text.c_str(), static_cast<int>(out.id()));
      return kRefused;
    }
    case 24: return boolById("enable_trevo", " <E> Failed to set TREVO setting for graph %d\n");
    case 32: return boolById("scatter_kv_enable", " <E> Failed to set SCATTER_KV_ENABLE setting for graph %d\n");
    case 33: return boolById("output_native_kv", " <E> Failed to set OUTPUT_NATIVE_KV setting for graph %d\n");
    case 37:
      return boolById("sparsity_weight_compression",
                      " <E> Failed to set SPARSE_WEIGHTS_COMPRESSION setting for graph %d\n");
    case 44:
      return flagWithValue("fold_relu_flag", " <E> Failed to set graph option fold_relu with value %lu for graph %llu\n");
    case 45:
      return flagWithValue("tolm_short_conv_flag",
                           " <E> Failed to set graph option tolm_short_conv with value %lu for graph %llu\n");
    case 52:
      return flagWithValue("compress_weights", " <E> Failed to set weights packing with value %lu for graph %llu\n");
    case 57:
    case 58: {
      const char* name = option == 57 ? "enable_advanced_activation_fusion" : "use_high_precision_fp16_sigmoid";
      if (out.emit(name, boolText(b))) return 0;
      OrmandLog::log(kLevelError,
                     option == 57 ? " <E> Failed to set graph option advanced activation fusion for graph %p\n"
                                  : " <E> Failed to set graph option high precision sigmoid for graph %p\n",
                     out.idPointer());
      return kRefused;
    }

    case 49: return trueOnly("assume_same_quant", " <E> Failed to set graph option assume same quant for graph %p\n");
    case 50: return trueOnly("share_io_buffer", " <E> Failed to set graph option share io buffer for graph %p\n");
    case 59: return trueOnly("monolithic_lstm_flag", " <E> Failed to set graph option monolithic lstm for graph %p\n");
    case 60: {
      if (uint64_t r = trueOnly("tolm_extra_8b_acc",
                                " <E> Failed to set precision compensation option (tolm_extra_8b_acc) for graph %p\n"))
        return r;
      return trueOnly("tolm_bias_comp", " <E> Failed to set precision compensation option (tolm_bias_comp) for graph %p\n");
    }
    case 63: return trueOnly("enable_predication", " <E> Failed to set graph option enable_predication for graph %p\n");
    case 64: return trueOnly("fp16_clamp_overflow", " <E> Failed to set fp16_clamp_overflow for graph %p\n");

    case 31:
      if (out.emit("memory_alloc_limit", std::to_string(u))) return 0;
      OrmandLog::log(kLevelError, " <E> Failed to set memory allocation limit for graph %llu\n",
                     static_cast<unsigned long long>(graph.pexilId()));
      return kRefused;
    case 34:
      return decimalById("sim_bus_voltage_corner", std::to_string(u), " <E> Failed to set bus voltage for graph %d\n");
    case 35:
      return decimalById("sim_core_voltage_corner", std::to_string(u), " <E> Failed to set core voltage for graph %d\n");

    case 25: {
      const bool shared = getContextSettingLocked(context.settings(), context.mutex(), 18);
      const unsigned long arch = dev.get<unsigned long>(6);
      uint32_t v = b ? 1 : 0;
      if (v == 1 && shared && arch == 85) v += 4;
      OrmandLog::log(kLevelVerbose, " <V> Setting TREVO for weights to %u and shared weights to %u\n", v & 1u, v >> 2);
      return decimalById("trevo_weight_compression", std::to_string(v),
                         " <E> Failed to set TREVO_WEIGHTS setting for graph %d\n");
    }
    case 26: {
      if (u == router.getDefaultMinArch()) return 0;
      const std::string text = std::to_string(u);
      if (!deferred)
        OrmandLog::log(kLevelVerbose, " <%c> Setting graph %llu min_arch to %s\n", 'V',
                       static_cast<unsigned long long>(out.id()), text.c_str());
      if (out.emit("min_arch", text)) return 0;
      OrmandLog::log(kLevelError, " <E> Failed to set graph option min arch with value %s\n", text.c_str());
      return kRefused;
    }
    case 27:
      // A value found in a store disables gather/scatter, whichever it is.
      if (out.emit("is_gather_scatter_disabled", "1.0")) return 0;
      OrmandLog::log(kLevelError,
                     " <E> Failed to set graph option is_gather_scatter_disabled with value 1.0 for graph %d\n",
                     static_cast<int>(out.id()));
      return kRefused;
    case 28: {
      const uint32_t e = toPexilThreadPriority(toValidPriority(u));
      const std::string text = std::to_string(e);
      if (!deferred)
        OrmandLog::log(kLevelVerbose, " <%c> Attempting to set graph execution priority to %s\n", 'V', text.c_str());
      return decimalById("execution_priority", text, " <E> Failed to set priority for graph %d\n");
    }
    case 29: {
      const ConsolidatedGraphSetting soc = consolidateGraphSetting<unsigned long>(sources, 36);
      const uint32_t model = validateSocModel(soc.found ? asU64(soc.value) : 0);
      if (model == 0) {
        OrmandLog::log(kLevelError, " <E> Unknown SoC model for ormtimate enable\n");
        return kRefused;
      }
      const std::string name = zelto::SocInfoRegistry::instance().getSocName(static_cast<int32_t>(model));
      if (!out.emit("soc_type", name)) {
        OrmandLog::log(kLevelError, " <E> Failed to set graph option soc_type with value %s\n", name.c_str());
        return kRefused;
      }
      return boolById("ormtimate", " <E> Failed to set ormtimate for graph %d\n");
    }
    case 38: {
      const uint64_t offset = own.get<unsigned long>(39);
      const uint64_t total = own.get<unsigned long>(40);
      const uint64_t limit = total != 0 ? total : u;
      // In 64 bits: a 32-bit sum could wrap below the limit.
      if (offset + u > limit) {
        OrmandLog::log(kLevelError, " <E> Violated VTCM constraint that vtcm size + offset <= total size\n");
        return kRefused;
      }
      const std::pair<std::string, uint32_t> vtcm = makeVtcmSizeOption(static_cast<uint32_t>(u));
      return decimalById(vtcm.first.c_str(), std::to_string(vtcm.second), " <E> Failed to set VTCM size for graph %d\n");
    }
    case 41:
    case 61: {
      if (!b) return 0;
      const unsigned long arch = dev.get<unsigned long>(6);
      if (arch == 68 || arch == 69) return 0;
      if (own.get<bool>(25) && (option == 61 || arch != 85)) {
        OrmandLog::log(kLevelError,
                       option == 41 ? " <E> Weight sharing feature with TREVO Weights is not supported. These cannot be "
                                      "set together. Provide one of the two options during prepare.\n"
                                    : " <E> Reference weight sharing feature with TREVO Weights is not supported. These "
                                      "cannot be set together. Provide one of the two options during prepare.\n");
        return kRefused;
      }
      if (out.emit(option == 41 ? "weight_sharing_enabled" : "weight_sharing_metadata_only", "1")) return 0;
      OrmandLog::log(kLevelError,
                     option == 41 ? " <E> Failed to set graph option WEIGHT SHARING with value %d for graph %p\n"
                                  : " <E> Failed to set graph option REFERENCE_WEIGHT_SHARING with value %d for graph %p\n",
                     1, out.idPointer());
      return kRefused;
    }
    case 42: {
      const float level = static_cast<float>(u);
      if (out.emit("O", std::to_string(level))) return 0;
      OrmandLog::log(kLevelError, " <E> Failed to set graph option Optimization with value %f for graph %llu\n",
                     static_cast<double>(level), static_cast<unsigned long long>(out.id()));
      return kRefused;
    }
    case 46: {
      int32_t n;
      if (u == 0 || u > 0x7fffffffull) {
        OrmandLog::log(kLevelWarn, " <W> Sanitizing the value for sarn_threads and setting to default\n");
        n = -1;
      } else {
        n = static_cast<int32_t>(u);
      }
      if (out.emit("sarn_threads", std::to_string(n))) return 0;
      OrmandLog::log(kLevelError, " <E> Failed to set graph option sarn_threads with value %llu for graph %llu\n",
                     static_cast<unsigned long long>(u), static_cast<unsigned long long>(out.id()));
      return kRefused;
    }
    case 47: {
      const unsigned long long threads = own.get<unsigned long long>(47);
      if (threads == 0 || threads == 1001) return 0;
      if (uint64_t r = decimalById("tolm_type", "bg", " <E> Failed to set tolm_type for graph %d\n")) return r;
      return decimalById("tolm_bg_threads", std::to_string(threads), " <E> Failed to set tolm_bg_threads for graph %d\n");
    }
    case 48: {
      graph.settings().set<unsigned long>(48, static_cast<unsigned long>(u), OVERRIDE);
      OrmandLog::log(kLevelVerbose, " <V> [NUM_CORES] applyAllGraphSettings: graph=%llu num_cores=%u callerIsGraphCreate=%s\n",
                     static_cast<unsigned long long>(graph.pexilId()), static_cast<unsigned>(u),
                     deferred ? "true" : "false");
      if (out.emit("num_tesks", std::to_string(u))) return 0;
      OrmandLog::log(kLevelError, " <E> Failed to set graph option num_cores with value %lu for graph %llu\n",
                     static_cast<unsigned long>(u), static_cast<unsigned long long>(out.id()));
      return kRefused;
    }
    case 51:
      if (!b) return 0;
      if (deferred) {
        appendInitOption(graph.initOptionNames(), "disable_const_reduce", std::string("1"));
        return 0;
      }
      enableConstTracking(router, graph, env);
      return 0;
    case 53: {
      static const char* const kFailures[] = {
          " <E> Failed to set tolm_bounding_enable for graph %d\n",
          " <E> Failed to set tolm_bounding_maxtime_us for graph %d\n",
          " <E> Failed to set tolm_bounding_is_hard for graph %d\n",
          " <E> Failed to set tolm_bounding_tolm_freq_mhz for graph %d\n",
          " <E> Failed to set tolm_bounding_cpu_freq_mhz for graph %d\n",
      };
      auto disable = [&]() { return decimalById("tolm_bounding_enable", "0", kFailures[0]); };
      const unsigned long model = dev.get<unsigned long>(9);
      if (object::getPexilDeviceCoreType(device) != 0) {
        OrmandLog::log(kLevelVerbose, " <V> TOLM Op Bounding only supported on TESK core type\n");
        return disable();
      }
      float tolmClock;
      float cpuClock;
      if (b) {
        OrmandLog::log(kLevelVerbose, " <V> TOLM Op Bounding enabled by graph settings\n");
        tolmClock = graph.tolmBoundingTolmFreqMhz;
        cpuClock = graph.tolmBoundingCpuFreqMhz;
      } else {
        const soc::DspInfo& dsp = zelto::SocInfoRegistry::instance().getSocInfo(static_cast<int32_t>(model)).getDspInfo(0);
        if (!dsp.SupportsTolmBounding) return disable();
        OrmandLog::log(kLevelVerbose, " <V> TOLM Op Bounding enabled by default\n");
        tolmClock = dsp.DspTolmFreq;
        cpuClock = dsp.DspCoreFreq;
      }
      const std::pair<const char*, std::string> pairs[] = {
          {"tolm_bounding_enable", "1"},
          {"tolm_bounding_maxtime_us", "50"},
          {"tolm_bounding_is_hard", "1"},
          {"tolm_bounding_tolm_freq_mhz", std::to_string(tolmClock)},
          {"tolm_bounding_cpu_freq_mhz", std::to_string(cpuClock)},
      };
      for (size_t i = 0; i < 5; ++i)
        if (uint64_t r = decimalById(pairs[i].first, pairs[i].second, kFailures[i])) return r;
      return 0;
    }
    case 54: {
      if (!b) return 0;
      const unsigned long arch = dev.get<unsigned long>(6);
      const unsigned long model = dev.get<unsigned long>(9);
      if (!(arch > 80 || model == 72 || model == 114)) {
        OrmandLog::log(kLevelError,
                       " <E> Failed to enable extended UDMA which is only available for DSP architectures >= 81\n");
        return kRefused;
      }
      if (!out.emit("extended_udma", "1")) {
        OrmandLog::log(kLevelError, " <E> Failed to enable extended UDMA\n");
        return kRefused;
      }
      if (!deferred) OrmandLog::log(kLevelVerbose, " <V> Enabled extended UDMA successfully\n");
      return 0;
    }
    case 55:
      return decimalById("slc_allocate", u == 1 ? "1" : "0", " <E> Failed to set SLC Allocator setting for graph %d\n");
    case 56:
      return decimalById("cached_weights", u != 0 ? "1" : "0", " <E> Failed to set Cached Weights setting for graph %d\n");
    default:
      return 0;  // 65 is never found
  }
}
