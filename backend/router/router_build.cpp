// Graphs built op by op, their serialization into context binaries, context
// configuration checks and the deletion of core graphs. This runtime's core
// serializes nothing, so the serializers end in their failure paths.
#include <new>

#include "backend/context/context_binary_info.h"
#include "backend/objects/pexil_context.h"
#include "backend/objects/pexil_graph.h"
#include "backend/router/router.h"
#include "backend/translate/const_nodes.h"
#include "engine/os/ormand_log.h"

using zelto::pexil::BlobVersion;
using zelto::pexil::object::InitOptionView;
using zelto::pexil::object::PexilContext;
using zelto::pexil::object::PexilDevice;
using zelto::pexil::object::PexilGraph;


namespace {

unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
OrmandNNGraph* coreOf(const PexilGraph& g) { return reinterpret_cast<OrmandNNGraph*>(uintptr_t{g.coreHandle()}); }

}  // namespace

uint64_t RouterOrmand::validateTensor(const zelto::ZeltoTensor& tensor) {
  if (tensor.dataFormat > 1) {
    OrmandLog::log(1, " <E> tensor dataformat %d not supported\n", static_cast<int>(tensor.dataFormat));
    return 7005;
  }
  if (tensor.type == 5) return 0;  // a null tensor carries no data
  return zelto::pexil::validateTensorDataType(tensor.dataType);
}

zelto::pexil::InputDef RouterOrmand::getInputDefinition(uint32_t tensorType, uint32_t constNodeId,
                                                        uint32_t graphInputIndex) {
  return zelto::pexil::getOrmandInputDefinition(tensorType, constNodeId, graphInputIndex);
}

uint64_t RouterOrmand::getDefsForInputs(uint64_t env, OrmandNNGraph* graph, ormand_nn_output* defs) {
  return static_cast<uint64_t>(static_cast<int64_t>(ormand_nn_get_defs_for_inputs(env, graph, defs)));
}

uint64_t RouterOrmand::getDefsForOutputs(uint64_t env, OrmandNNGraph* graph, ormand_nn_output* defs) {
  return static_cast<uint64_t>(static_cast<int64_t>(ormand_nn_get_defs_for_outputs(env, graph, defs)));
}

zelto::pexil::CoreBuildFns RouterOrmand::coreBuildFns() {
  zelto::pexil::CoreBuildFns f;
  f.appendNode = &ormand_nn_append_node;
  f.appendMultiQuantNode = &ormand_nn_append_multi_quant_node;
  f.appendConstNode = &ormand_nn_append_const_node;
  f.fixupNodeShape = &ormand_nn_fixup_node_shape;
  f.fixupAxisConstNode = &ormand_nn_fixup_axis_const_node;
  return f;
}

uint64_t RouterOrmand::addNode(const zelto::pexil::CoreBuildFns& fns, PexilGraph& graph, const zelto::OpConfig& config,
                               uint32_t* nodeId, uint32_t dspArch) {
  const uint64_t r = zelto::pexil::appendOpNodeWithParams(
      fns.appendNode, fns.appendMultiQuantNode, fns.appendConstNode, fns.fixupNodeShape, fns.fixupAxisConstNode,
      graph.id, graph, &m_opPackageManager, config, nodeId, dspArch, false);
  if (r != 0) OrmandLog::log(1, " <E> Failed to construct common node for graph %llu\n", ull(graph.graphId));
  return r;
}

uint64_t RouterOrmand::createConstNode(zelto::pexil::AppendConstNodeFn appendConstNode, PexilGraph& graph,
                                       const zelto::ZeltoTensor& tensor, const void* data, uint32_t* nodeId) {
  uint32_t id = 0;
  const uint64_t r = zelto::pexil::constructSubgraphConst(appendConstNode, graph.id, &id, &graph, &tensor, data);
  if (nodeId) *nodeId = id;
  if (r != 0) OrmandLog::log(1, " <E> Failed to construct const for graph %llu\n", ull(graph.graphId));
  return r;
}

uint64_t RouterOrmand::createQuantEncodingConstNodes(zelto::pexil::AppendConstNodeFn appendConstNode,
                                                     PexilGraph& graph, QuantEncodingNodes& nodes,
                                                     const zelto::ZeltoTensor& tensor) {
  using namespace zelto::pexil;
  const uint32_t coreGraphId = graph.id;
  uint64_t r = 0;
  const char* failure = nullptr;
  switch (tensor.quantizationEncoding) {
    case zelto::kEncodingAxisScaleOffset:
      r = constructAxisQuantConst(appendConstNode, coreGraphId, &nodes.scaleId, &graph, &tensor.quantization);
      failure = " <E> Failed to construct const axis quantization\n";
      break;
    case zelto::kEncodingBwAxisScaleOffset:
      r = constructBwAxisQuantConst(appendConstNode, coreGraphId, &nodes.scaleId, &graph, &tensor.quantization);
      failure = " <E> Failed to construct const bw axis quantization\n";
      break;
    case zelto::kEncodingBlock:
      r = constructBlockQuantConst(appendConstNode, coreGraphId, &nodes.scaleId, &nodes.blockSizeId, &graph,
                                   &tensor.quantization, tensor.dimensions, tensor.rank);
      failure = " <E> Failed to construct const block quantization\n";
      break;
    case zelto::kEncodingBlockwiseExpansion:
      // The expansion is along the last axis; a tensor without one has none.
      if (tensor.rank == 0 || !tensor.dimensions) {
        r = 7001;
      } else {
        r = constructBlockExpansionQuantConst(appendConstNode, coreGraphId, &nodes.scaleId, &nodes.blockScaleId,
                                              &nodes.paramId, &graph, tensor.quantization.blockwiseExpansion,
                                              tensor.dimensions, tensor.rank - 1);
      }
      failure = " <E> Failed to construct const block expansion quantization\n";
      break;
    case zelto::kEncodingVector:
      r = constructVectorQuantConst(appendConstNode, coreGraphId, &nodes.scaleId, &nodes.paramId, &graph,
                                    tensor.quantization.vector);
      failure = " <E> Failed to construct const vector quantization\n";
      break;
    default:
      return 0;
  }
  if (r != 0) OrmandLog::log(1, failure);
  return r;
}

uint64_t RouterOrmand::graphCreate(uint64_t env, PexilGraph& graph, const std::vector<InitOptionView>& options) {
  OrmandLog::log(4, " <V> RouterOrmand call OrmNN graph create\n");
  OrmandNNGraph* core = nullptr;
  const int rc = ormand_nn_init(env, &core, 0,
                                options.empty() ? nullptr : reinterpret_cast<const optionpair*>(options.data()),
                                static_cast<uint32_t>(options.size()));
  if (rc != 0) {
    OrmandLog::log(1, " <%c> RouterOrmand graphCreate failed for graph %s\n", 'E', graph.name().c_str());
    return 1002;
  }
  graph.setCoreHandle(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(core)));
  return 0;
}

uint64_t RouterOrmand::graphApiRecorderCreate(uint64_t env, PexilGraph& graph, const char* path) {
  OrmandLog::log(4, " <V> RouterOrmand call OrmNN graph api recorder create\n");
  OrmandNNGraph* core = nullptr;
  if (ormand_nn_create_graph_recorder(env, &core, path) != 0) {
    OrmandLog::log(1, " <%c> RouterOrmand graphApiRecorderCreate failed for graph %s\n", 'E', graph.name().c_str());
    return 1002;
  }
  graph.setCoreHandle(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(core)));
  return 0;
}

uint64_t RouterOrmand::prepareGraphsForBinary(const std::vector<PexilGraph*>& graphs, const PexilDevice& device,
                                              PexilContext& context, uint64_t env) {
  // The first refused option is the answer; later graphs still get theirs.
  uint64_t first = 0;
  for (PexilGraph* graph : graphs) {
    if (!graph) {
      OrmandLog::log(1, " <%c> Graph does not exist. Cannot create binary\n", 'E');
      return 5000;
    }
    if (!graph->settings().get<bool>(0)) {
      OrmandLog::log(1, " <%c> Graph %s was not finalized. Cannot create binary\n", 'E', graph->name().c_str());
      return 5000;
    }
    if (!graph->settings().get<bool>(30)) {
      const uint64_t r = GraphPexilSettings::applyOption(*this, *graph, context, device, 28, env, coreOf(*graph), 0);
      if (first == 0) first = r;
    }
  }
  return first;
}

uint64_t RouterOrmand::getSerializedGraphSize(PexilGraph& graph, std::vector<uint64_t>& sizes, uint64_t env) {
  const unsigned long cores = graph.settings().get<unsigned long>(48);
  if (cores != 1) {
    OrmandLog::log(1, " <E> Invalid number of cores (%d) specified for the graph %s\n", int(cores), graph.name().c_str());
    return 30001;
  }
  uint32_t size = 0;
  if (ormand_nn_serialize(env, coreOf(graph), nullptr, 0, &size) != 0) {
    OrmandLog::log(1, " <E> Failed to serialize ormNNGraphHandle 0x%x\n", unsigned(graph.coreHandle()));
    return 1002;
  }
  if (size == 0) {
    OrmandLog::log(1, " <E> Graph %s size calculation failed\n", graph.name().c_str());
    return 1002;
  }
  sizes.push_back(size);
  return 0;
}

uint64_t RouterOrmand::serializeGraph(PexilGraph& graph, void* buffer, uint64_t size, uint64_t env) {
  // A graph of another core count has no serialized form here; its size query
  // refuses it first, so nothing is written for it.
  if (graph.settings().get<unsigned long>(48) != 1) return 0;
  uint32_t written = 0;
  if (size > UINT32_MAX ||
      ormand_nn_serialize(env, coreOf(graph), buffer, static_cast<uint32_t>(size), &written) != 0) {
    OrmandLog::log(1, " <E> Graph %s serialization failed\n", graph.name().c_str());
    return 1002;
  }
  return 0;
}

uint64_t RouterOrmand::getContextBlob(const void* binary, uint64_t size, const uint8_t** blob, uint64_t* blobSize,
                                      BlobVersion* version) {
  BinaryInfoVersionTriple triple{0, 0, 0};
  const uint8_t* found = nullptr;
  uint64_t foundSize = 0;
  const uint32_t r = ContextBinaryInfo::getContextBlob(binary, size, &found, &foundSize, nullptr, &triple);
  if (version) *version = BlobVersion{triple.major, triple.minor, triple.patch};
  if (r != 0) {
    OrmandLog::log(1, " <%c> Serializer failed to get context blob.\n", 'E');
    return r;
  }
  if (foundSize == 0) {
    OrmandLog::log(1, " <%c> Serializer getContextBlob gets context blob size is 0.\n", 'E');
    return 5005;
  }
  if (triple.major > 5 || (triple.major == 5 && triple.minor > 51)) {
    OrmandLog::log(1, " <E> Using newer context binary on old SDK\n");
    return 5000;
  }
  if (blob) *blob = found;
  if (blobSize) *blobSize = foundSize;
  return 0;
}

uint64_t RouterOrmand::setContextBlob(ContextBinaryInfo& info, const void* buffer, uint64_t size) {
  if (const uint32_t r = info.setBuffer(buffer, size, false)) {
    OrmandLog::log(1, " <E> Serializer failed to set context blob.\n");
    return r;
  }
  return 0;
}

uint64_t RouterOrmand::allocateContextBlobBuffer(bool zeroFill, uint64_t size, std::unique_ptr<uint8_t[]>& buffer) {
  // The buffer is always of the size asked for: its users write that much.
  uint8_t* bytes = nullptr;
  if (size <= SIZE_MAX) {
    const size_t n = size == 0 ? 1 : static_cast<size_t>(size);
    bytes = zeroFill ? new (std::nothrow) uint8_t[n]() : new (std::nothrow) uint8_t[n];
  }
  if (!bytes) {
    OrmandLog::log(1, " <E> Error malloc context blob.\n");
    return 1002;
  }
  buffer.reset(bytes);
  return 0;
}

uint64_t RouterOrmand::getContextBlobVersion(BlobVersion* version, uint8_t* flag) {
  if (flag) *flag = 0;
  if (!version) {
    OrmandLog::log(1, " <E> Error null pt for contextBlobVersion.\n");
    return 5002;
  }
  *version = BlobVersion{4, 0, 6};
  return 0;
}

uint64_t RouterOrmand::checkContextConfigBeforeCreate(uint32_t option) {
  switch (option) {
    case 5: OrmandLog::log(1, " <E> Enable Graphs is not supported\n"); return 1000;
    case 6: OrmandLog::log(1, " <E> Memory Limit Hint is not supported\n"); return 1000;
    case 7: OrmandLog::log(1, " <E> Persistent Binary is not supported\n"); return 1000;
    case 8: OrmandLog::log(1, " <E> ZELTO_CONTEXT_CONFIG_BINARY_COMPATIBILITY is not supported\n"); return 1000;
    case 10: OrmandLog::log(1, " <E> Graph Retention Order is not supported\n"); return 1000;
    default:
      OrmandLog::log(5, " <%c> Config option: %lu not supported in pre context creation\n", 'D', ul(option));
      return 0;
  }
}

uint64_t RouterOrmand::applyPexilContextCustomConfig(PexilContext& context,
                                                     const zelto::pexil::ContextCustomConfig* config) {
  if (!config) {
    OrmandLog::log(1, " <%c> NULL ptr to PEXIL custom config option\n", 'E');
    return 5000;
  }
  switch (config->option) {
    case 7: {
      context.setSetting<bool>(4, (config->value & 0xFF) != 0);
      OrmandLog::log(4, " <V> Setting Prepare-Execution decoupling to: %d\n", int(context.getSetting<bool>(4)));
      return 0;
    }
    case 12:
    case 23:
      OrmandLog::log(2, " <W> This option (%d) is only for create context from binary use case.\n", int(config->option));
      return 0;
    case 20:
    case 22:
    case 26:
      OrmandLog::log(2,
                     " <W> Ignoring graph splitting context config option (%d). This platform does not support graph "
                     "splitting at prepare time and this flag has no runtime effect.\n",
                     int(config->option));
      return 0;
    default:
      OrmandLog::log(1, " <%c> PEXIL Config option: %lu not supported for this target\n", 'E', ul(config->option));
      return 1000;
  }
}

uint64_t RouterOrmand::checkSharedWeightsConfig(size_t sharedWeightsBuffers) {
  if (sharedWeightsBuffers != 0) {
    OrmandLog::log(1, " <E> Shared weights buffer isn't supported on this platform\n");
    return 1000;
  }
  return 0;
}

uint64_t RouterOrmand::deleteCoreGraph(PexilGraph& graph, uint64_t env) {
  if (graph.coreHandle() == 0) {
    OrmandLog::log(2, " <W> ormNNGraphHandle is already destroyed!\n");
    return 0;
  }
  if (ormand_nn_delete(env, coreOf(graph)) != 0) {
    OrmandLog::log(1, " <E> Failed to destroy ormNNGraphHandle 0x%x\n", unsigned(graph.coreHandle()));
    return 6001;
  }
  graph.setCoreHandle(0);
  return 0;
}

uint64_t RouterOrmand::recordDeinitTime(const zelto::DspTimestamp& start, const zelto::DspTimestamp& end, bool record,
                                        zelto::pexil::FreeProfileData* profile) {
  constexpr uint32_t kDeinitEvent = 4003;
  const uint64_t elapsed = end.since(start);
  OrmandLog::log(5, " <%c> %s time: %llu (ms)\n\n", 'D', zelto::pexil::getProfileEventName(kDeinitEvent),
                 ull(elapsed / 1000));
  if (record && (!profile || zelto::pexil::zeltoProfileSetEventValue(profile, zelto::pexil::kFreeProfile, kDeinitEvent,
                                                                      elapsed, 1, nullptr, ~0ull, -1, -1) != 0))
    return 5009;
  return 0;
}
