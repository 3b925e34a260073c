// Core graphs for the graph records of a context read from a context binary.
#include <exception>
#include <vector>

#include "backend/context/spill_fill.h"
#include "backend/objects/dsp_lock.h"
#include "backend/objects/graph_env_table.h"
#include "backend/objects/pexil_context.h"
#include "backend/objects/pexil_graph.h"
#include "backend/router/graph_option_apply.h"
#include "backend/router/router.h"
#include "engine/os/ormand_log.h"

using zelto::DspLock;
using zelto::PexilDeviceKey;
using zelto::pexil::GraphDeserArg;
using zelto::pexil::MemDescriptorRecord;
using zelto::pexil::PexilMemRegistry;
using zelto::pexil::object::InitOptionView;
using zelto::pexil::object::PexilContext;
using zelto::pexil::object::PexilDevice;
using zelto::pexil::object::PexilGraph;

namespace {

constexpr uint32_t kLoadEvent = 1004;
constexpr uint64_t kSpillFillAlignmentMiB = 2;
// The init options a graph created from a binary takes, in this order.
constexpr size_t kInitOptions[] = {28, 24, 25, 55, 56, 46, 36};

unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

uint32_t addressOf(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A view the graph owns the texts of.
void appendOwnedView(PexilGraph& graph, const char* name, const char* value) {
  zelto::pexil::OwnedInitOptionView v = zelto::pexil::makeGraphInitOptionView(name, value);
  graph.initOptionViews().push_back({addressOf(v.name.get()), v.nameSize, addressOf(v.value.get()), v.valueSize});
  graph.initOptionTexts().push_back(std::move(v.name));
  graph.initOptionTexts().push_back(std::move(v.value));
}

GraphDeserArg deserArg(uint32_t tag, uint64_t address, uint64_t length) {
  GraphDeserArg a{};
  a.tag = tag;
  a.iov.address = address;
  a.iov.length = length;
  return a;
}

}  // namespace

uint64_t RouterOrmand::createGraphsFromBinary(zelto::pexil::GraphEnvironmentTable& table, uint32_t mode,
                                              const PexilDevice& device,
                                              PexilContext& context, bool recordTiming,
                                              zelto::pexil::LoadProfileData* profile) {
  // The records are walked on a copy: nothing here adds or removes one.
  const std::vector<zelto::pexil::object::ContextGraphRecord> records = context.getGraphRecords();
  for (const auto& record : records) {
    PexilGraph* graphPtr = record.graph;
    if (!graphPtr) continue;
    PexilGraph& graph = *graphPtr;
    GraphPexilSettings& settings = graph.settings();
    const uint64_t graphId = graph.pexilId();
    std::vector<GraphDeserArg> args;
    uint64_t result = 0;

    auto fail = [&](uint64_t code) {
      OrmandLog::log(1, " <%c> Failed to create graph %llu from buffer with err %d\n", 'E', ull(graphId), int(code));
      return code;
    };

    // 1. The environment of the graph's id, else the default one, else none.
    const uint64_t env = table.getGraphEnvHandle(static_cast<uint32_t>(settings.get<unsigned long>(2)));

    // 2. Init options.
    if (!settings.get<bool>(30)) {
      for (size_t option : kInitOptions)
        GraphPexilSettings::applyOption(*this, graph, context, device, option, env, nullptr, mode);
      zelto::pexil::appendInitOption(graph.initOptionNames(), "io_dma_bypass", std::string("0"));
      if (zelto::pexil::setInitOptions(graph.initOptionViews(), graph.initOptionNames()) != 0) {
        OrmandLog::log(1, " <E> Failed to finalize init options for graph %llu\n", ull(graphId));
        return fail(5005);
      }
    }

    // 3. Buffers the host registered for the context.
    const std::optional<zelto::pexil::object::ExternalSharedBuffers> external = context.externalSharedBuffers();
    if (external) {
      if (external->spillFillMemHandle != 0) {
        MemDescriptorRecord d;
        if (const uint64_t r = PexilMemRegistry::getDescriptor(external->spillFillMemHandle, &d, &m_memHandles))
          return fail(r);
        OrmandLog::log(4, " <V> Use external spill-fill buffer with memHandle 0x%p with buffer VA %lu size %llu\n",
                       reinterpret_cast<void*>(uintptr_t{external->spillFillMemHandle}), ul(d.address), ull(d.size));
        appendOwnedView(graph, "deser_share_spill_fill", "1");
        args.push_back(deserArg(zelto::pexil::kDeserArgSpillFill, d.address, d.size));
      }
      if (external->vtcmBackupMemHandle != 0) {
        MemDescriptorRecord d;
        if (const uint64_t r = PexilMemRegistry::getDescriptor(external->vtcmBackupMemHandle, &d, &m_memHandles))
          return fail(r);
        OrmandLog::log(4, " <V> Use external VTCM Backup buffer with memHandle 0x%p with buffer VA %lu size %llu\n",
                       reinterpret_cast<void*>(uintptr_t{external->vtcmBackupMemHandle}), ul(d.address), ull(d.size));
        args.push_back(deserArg(zelto::pexil::kDeserArgVtcmBackup, d.address, d.size));
      }
    }

    // 4. Buffers shared by the context's group.
    if (context.getSetting<bool>(6)) {
      OrmandLog::log(4, " <V> Allocate spill-fill and VTCM backup buffers for concurrent resource sharing\n");
      if (external) {
        OrmandLog::log(4, " <V> External buffer has been enabled. Turn off internal buffer sharing.\n");
      } else {
        auto groupFail = [&](uint64_t code) {
          OrmandLog::log(1, " <E> Failed to allocate spill-fill and VTCM backup buffer\n");
          return fail(code);
        };
        const std::vector<PexilDeviceKey> keys = context.getDeviceKeys();
        if (keys.empty()) {
          OrmandLog::log(1, " <E> Failed to allocate shared buffers: no device key associated with context %llu\n",
                         ull(context.handle()));
          return groupFail(5000);
        }
        // The key the context joined with stays its key for the group.
        const PexilDeviceKey key = context.groupJoinKey().value_or(keys.front());
        const uint32_t groupId = context.contextGroupId();
        const uint32_t contextId = static_cast<uint32_t>(context.handle());
        GraphSpillFillSizes sizes;
        const void* blob = reinterpret_cast<const void*>(uintptr_t{record.blobAddress});
        uint64_t parsed = 0;
        try {
          parsed = getGraphSpillFillBufferSizes(blob, record.blobSize, 1, sizes);
        } catch (const std::exception&) {
          parsed = 5007;  // a barrel without its multi or content record
        }
        if (const uint64_t r = parsed) {
          OrmandLog::log(1, " <E> Failed to get graph spill-fill buffer size\n");
          return groupFail(r);
        }
        const uint64_t need = sizes.totalSpillFillBufferSize;
        uint64_t groupSize = 0;
        {
          DspLock lock(m_spillFillGroups.mutex());
          groupSize = m_spillFillGroups.getGroupBufferSize(groupId);
        }
        OrmandLog::log(4, " <V> Spill-fill buffer for ContextGroup [%lu]: buffer size is %llu, this graph needs %llu\n",
                       ul(groupId), ull(groupSize), ull(need));
        if (groupId != 0) {
          if (need != 0 && groupSize != 0) {
            OrmandLog::log(4, " <V> Allocate spill-fill buffer for ContextGroup [%lu] with buffer size is %llu\n",
                           ul(groupId), ull(groupSize));
            if (need > groupSize) {
              OrmandLog::log(1, " <E> Required spill-fill size (%llu) exceeds configured max (%llu) for group [%lu]\n",
                             ull(need), ull(groupSize), ul(groupId));
              return groupFail(5010);
            }
            if (const uint64_t r = acquireGroupBuffer(m_spillFillGroups, groupId, key, contextId,
                                                      zelto::pexil::kDeserArgSpillFill, graph, "deser_share_spill_fill",
                                                      "1", kSpillFillAlignmentMiB, args)) {
              OrmandLog::log(1, " <E> Failed to allocate spill-fill buffer\n");
              return groupFail(r);
            }
            if (!context.groupJoinKey()) context.setGroupJoinKey(key);
          }
          uint64_t backupSize = 0;
          {
            DspLock lock(m_vtcmBackupGroups.mutex());
            backupSize = m_vtcmBackupGroups.getGroupBufferSize(groupId);
          }
          if (backupSize != 0) {
            OrmandLog::log(4, " <V> Allocate VTCM Backup buffer for ContextGroup [%lu], buffer size %llu\n",
                           ul(groupId), ull(backupSize));
            if (const uint64_t r = acquireGroupBuffer(m_vtcmBackupGroups, groupId, key, contextId,
                                                      zelto::pexil::kDeserArgVtcmBackup, graph, nullptr, nullptr, 0,
                                                      args)) {
              OrmandLog::log(1, " <E> Failed to allocate VTCM backup buffer\n");
              removeContextFromGroup(m_spillFillGroups, groupId, key, contextId);
              return groupFail(r);
            }
            if (!context.groupJoinKey()) context.setGroupJoinKey(key);
          }
        }
      }
    }

    // 5. and 6. The core graph.
    std::vector<InitOptionView>& views = graph.initOptionViews();
    for (const InitOptionView& v : views)
      OrmandLog::log(4, " <V> Deserialization: Graph %llu with init graph option: %.*s = %.*s\n", ull(graphId),
                     int(v.nameLength), reinterpret_cast<const char*>(uintptr_t{v.name}), int(v.valueLength),
                     reinterpret_cast<const char*>(uintptr_t{v.value}));
    zelto::DspTimestamp start, end;
    start.setNow();
    // A blob the core's 32-bit length cannot state is refused rather than cut.
    OrmandNNGraph* core = nullptr;
    int rc = -1;
    if (record.blobSize <= UINT32_MAX) {
      rc = ormand_nn_deserialize_graph(env, &core, 0, reinterpret_cast<const void*>(uintptr_t{record.blobAddress}),
                                       static_cast<uint32_t>(record.blobSize),
                                       reinterpret_cast<const optionpair*>(views.data()),
                                       static_cast<uint32_t>(views.size()), args.empty() ? nullptr : args.data(),
                                       static_cast<int32_t>(args.size()));
    }
    if (rc != 0) {
      OrmandLog::log(1, " <%c> Failed to create graph %llu from binary.\n", 'E', ull(graphId));
      return fail(5005);
    }
    graph.setCoreHandle(addressOf(core));

    // 7. and 8. The load time.
    end.setNow();
    const uint64_t elapsed = end.since(start);
    OrmandLog::log(5, " <%c> %s time: %llu (ms)\n\n", 'D', zelto::pexil::getProfileEventName(kLoadEvent),
                   ull(elapsed / 1000));
    if (recordTiming && (!profile || zelto::pexil::zeltoProfileSetEventValue(profile, zelto::pexil::kLoadProfile,
                                                                           kLoadEvent, elapsed, 1, nullptr, ~0ull, -1,
                                                                           -1) != 0))
      result = 5009;

    // 9. The compression state.
    if (settings.get<bool>(24) || settings.get<bool>(25)) {
      const uint64_t status = queryCompressionEnabled(core, env);
      OrmandLog::log(4, " <%c> Compression status for TREVO activations: %d, TREVO Weights: %d, for graph %llu\n", 'V',
                     (status & 0xFFFFFFFFu) != 0 ? 1 : 0, (status >> 32) != 0 ? 1 : 0, ull(graphId));
    }

    // 10. and 11.
    settings.set<bool>(5, true, OVERRIDE, 2);
    args.clear();
    if (result != 0) return fail(result);

    // 12. The context's keys become the graph's.
    context.setDeviceKeys({graph.deviceKey()});
  }
  return 0;
}
