/*
 * Loads the graphs of one serialized context: contextFromBin drives four stages that share one
 * ContextLoad. First decode reads the message fields in their fixed order, then prepare opens the
 * context blob, checks that its graph count agrees with the message and reads the features. After
 * that createOne runs once per graph, in index order, and complete copies the patch back, retires
 * the abort entry and destroys the created graphs if the load failed or was aborted. An abortable
 * load also shares the context signal map with other threads, under that map's mutex, and looks
 * there for an abort request before each graph.
 */
#include "backend/loading/context_from_bin.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/context/context_blob.h"
#include "backend/context/graph_config_records.h"
#include "backend/loading/graph_creation.h"
#include "backend/loading/reserved_buffers.h"
#include "backend/objects/dsp_lock.h"
#include "backend/objects/res_buf_codecs.h"
#include "backend/provider/pexil_provider_internal.h"
#include "backend/profiling/profile_flat_data.h"
#include "engine/os/ormand_log.h"
#include "gpe_interface.h"
#include "platform/device.h"
#include "platform/optional.h"
#include "platform/sedu_mem.h"
#include "socinfo/os_utils.h"

namespace zelto::pexil {

namespace {

constexpr uint64_t kPatchUnreadable = 1002;
constexpr uint64_t kNoProvider = 1100;
constexpr uint64_t kVersionCheck = 5004;
constexpr uint64_t kBadContext = 5005;
constexpr uint64_t kSubOptimal = 5011;
constexpr uint64_t kAborted = 5012;
// Width of one graph's text in the patch; graph i starts at 159 * i, so graph 2 starts at byte
// 318.
constexpr uint64_t kSlotBytes = 159;
// Marks the optional registry id list at the end of the payload; decode looks for it without
// consuming it.
constexpr uint32_t kRegistryIdsTag = 0xBE990035;
// Bytes field 26 takes per graph: the least any graph count must find in the payload.
constexpr uint64_t kPerGraphBytes = 32;
// The least a tagged blob takes (tag and length).
constexpr uint64_t kBlobBytes = 16;

using ull = unsigned long long;
using VaPairs = std::vector<std::pair<uint64_t, uint64_t>>;

Bundle* bundle() { return PexilSingletonProviderInternal::getInstance()->getBundle(); }

Bundle* bundleOrLog() {
  Bundle* b = bundle();
  if (!b) OrmandLog::log(1, " <%c> provider isn't initialized\n", 'E');
  return b;
}

// Bytes between the cursor and the end. A counting buffer gives 0, and so does a cursor at or past
// the end, where the unsigned subtraction would otherwise wrap to a huge value. The count checks
// in decode rest on this.
uint64_t remaining(const zelto::BinaryBuffer& b) {
  if (b.isCounting()) return 0;
  const uint8_t* base = static_cast<const uint8_t*>(b.getBufferBase());
  const uint8_t* at = static_cast<const uint8_t*>(b.getBufferCursor());
  const uint64_t used = static_cast<uint64_t>(at - base);
  return used >= b.getBufferSize() ? 0 : b.getBufferSize() - used;
}

// The next 32-bit word without moving the cursor.
bool peekU32(const zelto::BinaryBuffer& b, uint32_t& v) {
  if (remaining(b) < 4) return false;
  // Copied bytewise because the cursor need not be aligned for a 32-bit load.
  std::memcpy(&v, b.getBufferCursor(), 4);
  return true;
}

// A borrowed range: it owns nothing, so the memory it names has to outlive the load.
struct Blob {
  const void* address = nullptr;
  uint64_t length = 0;
};

// The decoded payload and what the message keeps across its graphs.
struct ContextLoad {
  const void* message = nullptr;  // the whole message, the ranges it may name in itself
  uint64_t messageLength = 0;
  bool abortable = false;
  bool madeSignalEntry = false;  // this message added the context's abort-map entry
  uint32_t vtcmRequestTimeout = 0;
  uint64_t contextId = 0;
  bool recordStream = false;
  Blob contextBlob;
  std::vector<Blob> pickles;
  uint32_t subOptimalPolicy = 0;
  PickleTargetInfo target;
  bool versionsMatch = false;
  uint32_t extraSizeKb = 0;
  bool hasPatch = false;
  // Graph count as the message states it; it sizes the per-graph lists here. graphCount further
  // down comes from the context blob, and prepare refuses the load unless the two agree.
  uint64_t n = 0;
  std::string patch;
  Blob patchBlob;
  std::string selection;
  SwVaResBufMapInfo sharedRecord;
  uint8_t hasReserved = 0;
  bool deferredCompiles = false;
  bool nearMemory = false;
  uint32_t coreId = 0;
  uint32_t numCores = 1;
  uint64_t multicoreContextId = 0;
  uint8_t reservedAbsent = 0;
  // Reserved buffer records by graph id, in two kinds. Kind 1 is passed over when the message has
  // replaceable weights.
  ReservedRecordLists reserved[2];
  std::vector<SizedBuffer> multicoreSpillFill, coreSpillFill;
  SizedBuffer vtcmBackup;
  uint32_t vtcmContextGroup = 0xFFFFFFFFu;
  bool hasReplaceable = false;
  // Per graph, the position of its replaceable weight within its weight list; 0xFFFFFFFF means it
  // has none.
  std::vector<uint32_t> replaceable;
  std::vector<Blob> metadata;
  std::vector<uint64_t> intermediate;
  uint64_t graphsWithVas = 0;
  uint64_t sharedWeightsCount = 0;
  std::unordered_map<uint64_t, VaPairs> weightsVa;
  std::vector<uint64_t> registryIds;
  uint64_t graphCount = 0;
  std::unique_ptr<ZeltoPexilBinaryBuffer> records;
  std::vector<PexilFeatures> features, secondFeatures;
  // Graph ids created by this message so far; complete walks them to roll back.
  std::vector<uint64_t> created;
};

template <typename T>
bool readScalar(zelto::BinaryBuffer& b, T& v) {
  return b.read(sizeof v, &v);
}

bool readBlob(zelto::BinaryBuffer& b, Blob& blob) { return readTaggedBlob(b, &blob.address, &blob.length); }

// Steps 1 to 16; 0 or the failure's code.
uint64_t decode(zelto::BinaryBuffer& b, ContextLoad& c) {
  uint8_t byte = 0;
  readScalar(b, byte);
  if (byte & 1) {
    Blob segment;
    if (!readSegmentBlob(b, &segment.address, &segment.length)) {
      OrmandLog::log(1, " <E> failed to read segment blob.\n");
      return kBadContext;
    }
  }
  // Cleared before each flag, so that a read which stores nothing gives false and not the
  // preceding flag. Only bit 0 of a flag byte counts.
  byte = 0;
  readScalar(b, byte);
  c.abortable = byte & 1;
  readScalar(b, c.vtcmRequestTimeout);
  readScalar(b, c.contextId);
  byte = 0;
  readScalar(b, byte);
  c.recordStream = byte & 1;
  // The message has two shapes. A record stream is a single blob that also names each graph's
  // pickle; otherwise the context blob is followed by a counted list of separate pickles.
  if (c.recordStream) {
    if (!readTaggedBlobWithId(b, &c.contextBlob.address, &c.contextBlob.length, c.contextId)) return kBadContext;
  } else {
    readBlob(b, c.contextBlob);
    uint64_t count = 0;
    readScalar(b, count);
    // Checked before the resize, so a false count cannot ask for a huge allocation: with 160 bytes
    // left, at most 10 pickles are accepted.
    if (count > remaining(b) / kBlobBytes) {
      OrmandLog::log(1, " <E> Pickle count %llu is more than the payload holds\n", ull(count));
      return kBadContext;
    }
    c.pickles.resize(count);
    for (Blob& p : c.pickles) readBlob(b, p);
  }
  if (c.abortable) {
    Bundle* bd = bundleOrLog();
    if (!bd) return kNoProvider;
    DspLock lock(bd->contextSignalMap->mutex);
    // An existing entry keeps its state, so an abort requested earlier is not lost. The second
    // member tells whether this message made the entry, which decides in leaveEarly who removes
    // it.
    c.madeSignalEntry = bd->contextSignalMap->states.try_emplace(c.contextId).second;
    OrmandLog::log(4, " <%c> Context[%llu]: context added to Context Signal Map\n", 'V', ull(c.contextId));
  }
  readScalar(b, c.subOptimalPolicy);
  readScalar(b, c.target);
  byte = 0;
  readScalar(b, byte);
  c.versionsMatch = byte & 1;
  readScalar(b, c.extraSizeKb);
  byte = 0;
  readScalar(b, byte);
  c.hasPatch = byte & 1;
  readScalar(b, c.n);
  // Field 26 alone takes 32 bytes a graph: a larger count cannot be this payload's.
  if (c.n > remaining(b) / kPerGraphBytes) {
    OrmandLog::log(1, " <E> Graph count %llu is more than the payload holds\n", ull(c.n));
    return kBadContext;
  }
  // The bound on n above also keeps this product from overflowing. Without a patch blob the text
  // stays zeroed.
  c.patch.assign(c.n * kSlotBytes, '\0');
  if (c.hasPatch) {
    if (!readBlob(b, c.patchBlob)) {
      OrmandLog::log(1, " <E> Failed to read memory in context binary for Concurrent Deserialization Patch.\n");
      return kPatchUnreadable;
    }
    // The patch now has the blob's length, which need not be 159 bytes per graph; later slot
    // accesses are therefore bounded by patch.size().
    c.patch.assign(static_cast<const char*>(c.patchBlob.address), c.patchBlob.length);
  }
  // With no string in the message no graph is selected. A string that was read replaces the
  // default at whatever length it has, and prepare compares that length with the graph count.
  c.selection.assign(c.n, '0');
  {
    std::string s;
    if (b.readString(s)) c.selection = std::move(s);
  }
  readSwVaResBufMapInfo(b, c.sharedRecord);
  completePickleTargetInfo(c.target);

  readScalar(b, c.hasReserved);
  byte = 0;
  readScalar(b, byte);
  c.deferredCompiles = byte & 1;
  byte = 0;
  readScalar(b, byte);
  c.nearMemory = byte & 1;
  readScalar(b, c.coreId);
  if (!readScalar(b, c.numCores)) c.numCores = 1;
  readScalar(b, c.multicoreContextId);
  uint64_t m = 0;
  readScalar(b, m);
  readScalar(b, c.reservedAbsent);
  // The record count is read in any case, but the lists follow only when the context has reserved
  // buffers and they are not flagged absent. The whole of list 0 precedes list 1.
  if ((c.hasReserved & 1) && !(c.reservedAbsent & 1)) {
    // Each entry takes at least its graph id: a larger count is not this payload's.
    if (m > remaining(b) / 16) {
      OrmandLog::log(1, " <E> Reserved buffer record count %llu is more than the payload holds\n", ull(m));
      return kBadContext;
    }
    readReservedBufferRecordLists(c.reserved[0], m, b);
    readReservedBufferRecordLists(c.reserved[1], m, b);
  }
  c.multicoreSpillFill.resize(c.n);
  c.coreSpillFill.resize(c.n);
  for (uint64_t i = 0; i < c.n; ++i) {
    readScalar(b, c.multicoreSpillFill[i].size);
    readScalar(b, c.multicoreSpillFill[i].address);
    readScalar(b, c.coreSpillFill[i].size);
    readScalar(b, c.coreSpillFill[i].address);
  }
  readScalar(b, c.vtcmBackup.size);
  readScalar(b, c.vtcmBackup.address);
  if (!readScalar(b, c.vtcmContextGroup)) c.vtcmContextGroup = 0xFFFFFFFFu;
  byte = 0;
  readScalar(b, byte);
  c.hasReplaceable = byte & 1;
  c.replaceable.assign(c.n, 0xFFFFFFFFu);
  if (c.hasReplaceable)
    for (uint32_t& index : c.replaceable) readScalar(b, index);
  c.metadata.resize(c.n);
  // Single-core messages carry no metadata blobs. The list is still sized to n, so createOne can
  // index it and finds a null address and zero length.
  if (c.numCores > 1) {
    for (Blob& md : c.metadata)
      if (!readBlob(b, md)) {
        OrmandLog::log(1, " <%c> Failed to read MC metadata blob.\n", 'E');
        return kBadContext;
      }
  }
  c.intermediate.assign(c.n, 0);
  byte = 0;
  readScalar(b, byte);
  if (byte & 1) {
    // Each graph has two values here; the second is read only to move the cursor to the next
    // graph.
    for (uint64_t& va : c.intermediate) {
      uint64_t unused = 0;
      if (!readScalar(b, va) || !readScalar(b, unused)) {
        OrmandLog::log(1, " <E> Could not write intermediate buffer info\n");
        return kBadContext;
      }
    }
  }
  if (!readScalar(b, c.graphsWithVas)) {
    OrmandLog::log(1, " <%c> Could not read number of graph of virtual addresses from serialized binary\n", 'E');
    return kBadContext;
  }
  if (!readScalar(b, c.sharedWeightsCount)) {
    OrmandLog::log(1, " <%c> Could not read number of shared weights from serialized binary\n", 'E');
    return kBadContext;
  }
  // The count itself is not bounded beforehand: nothing is allocated from it, and the first read
  // past the payload ends the loop with an error.
  for (uint64_t i = 0; i < c.graphsWithVas; ++i) {
    uint64_t graphId = 0;
    VaPairs pairs;
    if (!readWeightsVaList(b, graphId, pairs)) {
      OrmandLog::log(1, " <E> Failed to read weights VA for graphId:%llu, i:%llu\n", ull(graphId), ull(i));
      return kBadContext;
    }
    // If a graph id occurs twice, the later list replaces the earlier one.
    c.weightsVa[graphId] = std::move(pairs);
    uint8_t hasMc = 0;
    if (!readScalar(b, hasMc)) {
      OrmandLog::log(1, " <E> Failed to read hasMcMetadata field\n");
      return kBadContext;
    }
    // Both values are dropped, but they must be read or the next graph's list would start at the
    // wrong byte.
    if (hasMc) {
      uint64_t va = 0, size = 0;
      if (!readScalar(b, va)) {
        OrmandLog::log(1, " <E> Failed to read MC metadata VA\n");
        return kBadContext;
      }
      if (!readScalar(b, size)) {
        OrmandLog::log(1, " <E> Failed to read MC metadata size\n");
        return kBadContext;
      }
    }
  }
  c.registryIds.assign(c.n, 0);
  uint32_t tag = 0;
  // Peeked first, so a payload without the list is accepted and leaves the ids at 0.
  if (peekU32(b, tag) && tag == kRegistryIdsTag) {
    uint32_t count = 0;
    readScalar(b, tag);
    if (!readScalar(b, count)) {
      OrmandLog::log(1, " <E> Failed to read graphRegistryId count from context binary\n");
      return kBadContext;
    }
    // The list may be longer or shorter than the graph count. With n = 2, a count of 3 reads and
    // drops the third id, and a count of 1 leaves registryIds[1] at 0.
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t id = 0;
      if (!readScalar(b, id)) {
        if (i < c.n)
          OrmandLog::log(1, " <E> Failed to read graphRegistryId[%u] from context binary\n", i);
        else
          OrmandLog::log(1, " <E> Failed to skip excess graphRegistryId[%u] from context binary\n", i);
        return kBadContext;
      }
      if (i < c.n) c.registryIds[i] = id;
    }
  }
  // Last on purpose: a message that fails to decode never registers its context here. createOne
  // asks this table whether to map reserved weights.
  getReservedBufferContexts().add(c.contextId, c.hasReserved);
  return 0;
}

// Steps 17 to 21.
uint64_t prepare(ContextLoad& c, void* flatData, uint32_t flatDataLength, bool* profilingActive,
                 LoadProfileData* profile) {
  if (!(c.reservedAbsent & 1)) {
    // Walks the graphs that have a weight list, so reserved records of a graph without one are not
    // added to the graph VA map. Records whose first flag is clear are passed over too.
    for (const auto& [graphId, pairs] : c.weightsVa) {
      (void)pairs;
      for (const NswVaResBufMapInfo& r : c.reserved[0][graphId])
        if (r.flags[0]) addGraphVaRecord(r, c.contextId, graphId, 0);
      if (!c.hasReplaceable)
        for (const NswVaResBufMapInfo& r : c.reserved[1][graphId])
          if (r.flags[0]) addGraphVaRecord(r, c.contextId, graphId, 1);
    }
  }
  if (c.sharedRecord.flags[0]) addContextVaRecord(c.contextId, c.sharedRecord);

  void* blob = const_cast<void*>(c.contextBlob.address);
  if (c.recordStream) {
    // Kept in ContextLoad because the reader is sequential: header, graph count, feature version,
    // feature lists, then one record per graph in createOne. Reading any of these out of turn
    // would shift what follows.
    c.records = std::make_unique<ZeltoPexilBinaryBuffer>(blob, c.contextBlob.length);
    if (!readGraphConfigHeader(*c.records)) {
      OrmandLog::log(1, " <%c> ZELTO binary blob version check failed\n", 'E');
      return kVersionCheck;
    }
    uint32_t priority = 0;
    if (!readGraphConfigRecord(*c.records, c.graphCount, priority)) {
      OrmandLog::log(1, " <%c> Failed to read out the number of graphs in the binary.\n", 'E');
      return kBadContext;
    }
  } else {
    uint32_t priority = 0;
    bool flag1 = false, flag2 = false;
    auto unreadable = [](uint32_t rc) {
      OrmandLog::log(1, " <%c> Failed to read out the number of graphs and context priority in the binary.\n", 'E');
      return rc;
    };
    // The reader takes a 32-bit size: a longer blob is refused, not cut.
    if (c.contextBlob.length > UINT32_MAX) return unreadable(kBadContext);
    const uint32_t size = static_cast<uint32_t>(c.contextBlob.length);
    // The blob comes from the host: its counts are checked against its lists
    // before any of them is read by index. A blob that fails the check is
    // refused as one the metadata reader could not read.
    if (uint32_t rc = validateContextBlob(blob, size)) return unreadable(rc);
    if (uint32_t rc = deserializeContextMetadata(blob, size, c.graphCount, priority, flag1, flag2))
      return unreadable(rc);
  }
  // Every per-graph list was sized by the message: the blob must agree with it.
  if (c.graphCount != c.n || c.selection.size() != c.n || (!c.recordStream && c.pickles.size() != c.n)) {
    OrmandLog::log(1, " <E> Context binary holds %llu graphs, the message %llu (pickles %llu, selection %llu)\n",
                   ull(c.graphCount), ull(c.n), ull(c.pickles.size()), ull(c.selection.size()));
    return kBadContext;
  }
  c.features.assign(c.graphCount, PexilFeatures{});
  c.secondFeatures.assign(c.graphCount, PexilFeatures{});
  if (c.recordStream) {
    uint32_t version = 0;
    if (!readGraphConfigByte(*c.records, version)) {
      OrmandLog::log(1, " <%c> Failed to read out pexil feature version in the binary\n", 'E');
      return kBadContext;
    }
    if (version != 1) {
      OrmandLog::log(1, " <%c> Invalid zelto pexil feature version\n", 'E');
      return kBadContext;
    }
    // The feature lists of the graphs stand together ahead of the graph records, so they are all
    // read before the first graph is created.
    for (uint64_t i = 0; i < c.graphCount; ++i) {
      uint32_t entries = 0;
      if (!readGraphConfigList(*c.records, c.features[i], entries)) {
        OrmandLog::log(1, " <%c> Failed to read out graph %d pexil features in the binary\n", 'E', static_cast<int>(i));
        return kBadContext;
      }
    }
  } else if (deserializePexilFeatures(blob, static_cast<uint32_t>(c.contextBlob.length), c.features,
                                      c.secondFeatures) != 0) {
    OrmandLog::log(1, " <%c> Failed to read out pexil features in the binary\n", 'E');
    return kBadContext;
  }
  void* record = flatData;
  if (attachProfileToLoad(&record, flatDataLength, profile) != 0) {
    OrmandLog::log(1, " <E> Fail to set create from binary flat data\n");
    return kBadContext;
  }
  *profilingActive = record != nullptr;
  OrmandLog::log(4, " <%c> UnBlobbing %llu graphs\n", 'V', ull(c.graphCount));
  return 0;
}

// The first pair with the id wins. A missing id gives 0, so callers cannot tell it from a feature
// stored as 0.
uint32_t featureValue(const PexilFeatures& f, uint32_t id) {
  for (const auto& p : f.pairs)
    if (p.id == id) return p.value;
  return 0;
}

// Erases the context's entry (under the map's mutex); the last one takes the storage.
void eraseSignalEntry(Bundle& b, uint64_t contextId) {
  DspLock lock(b.contextSignalMap->mutex);
  b.contextSignalMap->eraseLocked(contextId);
}

// A return before completion: the entry this message made goes, so that a
// stale state cannot abort a retry. An entry another load of the context
// made is that load's and stays.
uint64_t leaveEarly(ContextLoad& c, uint64_t code) {
  // Graph creation may have added the entry as well, when the one found during decode had gone in
  // the meantime; madeSignalEntry covers both cases.
  if (c.abortable && c.madeSignalEntry)
    if (Bundle* b = bundle()) eraseSignalEntry(*b, c.contextId);
  return code;
}

// What the loop does next: kNext skips the graph, kCreated goes on, kFail ends the loop and lets
// complete roll back, and kReturn leaves at once through leaveEarly.
enum class Step { kNext, kCreated, kFail, kReturn };

// One graph of the loop (steps 1 to 13). `result` takes the code.
Step createOne(ContextLoad& c, uint64_t i, bool* profilingActive, LoadProfileData* profile, uint64_t& result) {
  GraphInfo info;
  info.priority = 100;
  info.sarnThreads = 0;
  info.tolmThreads = 1001;
  info.ioDmaBypass = 1;
  info.contextId = c.contextId;
  info.registryHandle = c.registryIds[i];
  info.vtcmRequestTimeout = c.vtcmRequestTimeout;
  info.deferredCompiles = c.deferredCompiles;

  if (c.abortable) {
    Bundle* b = bundleOrLog();
    if (!b) return Step::kFail;
    DspLock lock(b->contextSignalMap->mutex);
    // The entry may have been erased since decode, for instance when another load of the same
    // context completed, so it is made again and then counts as this message's.
    auto [entry, made] = b->contextSignalMap->states.try_emplace(c.contextId);
    if (made) c.madeSignalEntry = true;
    if (entry->second.state == ContextSignalMap::kAbortRequested) {
      OrmandLog::log(4, " <V> Context[%llu]: aborted before reading graph data\n", ull(c.contextId));
      // The result is left as it is: complete sees the same request in the map and answers 5012.
      return Step::kFail;
    }
  }

  Blob pickle;
  bool read;
  if (c.recordStream) {
    uint64_t sarn = 0;
    // Must run even for a graph that is skipped further down, because it moves the stream on to
    // the next graph's record.
    read = readGraphNameAndConfig(*c.records, info.name, info.graphId, info.priority, sarn, pickle.length,
                                  pickle.address);
    info.sarnThreads = sarn;
  } else {
    ::GraphInfo config;
    config.priority = info.priority;
    read = fastDeserializeGraph(c.contextBlob.address, static_cast<uint32_t>(c.contextBlob.length), i, config) == 0;
    if (read) {
      info.name = config.name;
      info.graphId = config.id;
      info.priority = config.priority;
      info.sarnThreads = config.sarnThreads;
      // The execute request's tensor slots are sized by these.
      info.numInputs = config.numInputs;
      info.numOutputs = config.numOutputs;
      pickle = c.pickles[i];
      // An empty pickle means there is nothing to create for this graph; it is skipped without an
      // error.
      if (pickle.length == 0) return Step::kNext;
    }
  }
  if (!read) {
    OrmandLog::log(1, " <E> Failed to read out graph %llu.\n", ull(i));
    result = kBadContext;
    return Step::kFail;
  }

  // Equal counts mean no graph is filtered. With 3 graphs and 2 weight lists, the graph whose id
  // has no list is skipped, while 4 lists for 3 graphs is an error.
  if (c.graphsWithVas != c.graphCount) {
    if (c.graphsWithVas > c.graphCount) {
      OrmandLog::log(1, " <E> Can't have more VAs than graphs in the context binary!\n");
      result = kBadContext;
      return Step::kReturn;
    }
    if (c.weightsVa.find(info.graphId) == c.weightsVa.end()) {
      OrmandLog::log(4, " <V> Graph %lu of context %lu enabled but not selected, skip.\n",
                     static_cast<unsigned long>(info.graphId), static_cast<unsigned long>(c.contextId));
      return Step::kNext;
    }
  }

  const PexilFeatures& f = c.features[i];
  info.trevoCompression = featureValue(f, 3) != 0;
  OrmandLog::log(4, " <V> %s: enableTrevo: %s for graph_id: %llu\n", "contextFromBin",
                 info.trevoCompression ? "true" : "false", ull(info.graphId));
  info.trevoWeightCompression = featureValue(f, 4) != 0;
  OrmandLog::log(4, " <V> %s: enableTrevoWeights: %s for graph_id: %llu\n", "contextFromBin",
                 info.trevoWeightCompression ? "true" : "false", ull(info.graphId));
  OrmandLog::log(4, " <V> %s: enableSparseWeightsCompression: %s for graph_id: %llu\n", "contextFromBin",
                 featureValue(f, 5) != 0 ? "true" : "false", ull(info.graphId));
  info.ioDmaBypass = c.target.ioDmaBypass();
  info.slcMode = featureValue(f, 7);
  OrmandLog::log(4, " <V> %s: enableSlcAlloc: %d for graph_id: %llu\n", "contextFromBin",
                 static_cast<int>(info.slcMode), ull(info.graphId));

  std::vector<AddressRange> regular;
  AddressRange replaceable;
  // Splits this graph's weights into regular ones and its own replaceable one. With a shared count
  // of 3, replaceable indices {1, 2} and four pairs, graph 0 keeps pairs 0 and 3 as regular, takes
  // pair 1 as replaceable, leaves out pair 2, and the shared count drops to 1.
  uint64_t shared = c.sharedWeightsCount;
  const auto found = c.weightsVa.find(info.graphId);
  static const VaPairs kNone;
  const VaPairs& pairs = found == c.weightsVa.end() ? kNone : found->second;
  for (uint64_t j = 0; j < pairs.size(); ++j) {
    bool isReplaceable = false;
    // Compares with the indices of all graphs, not only this one's, so a position that is
    // replaceable for another graph is kept out of the regular list too.
    for (uint32_t index : c.replaceable)
      if (index == j) isReplaceable = true;
    if (!isReplaceable) {
      regular.push_back({pairs[j].first, pairs[j].second});
      continue;
    }
    --shared;
    if (c.replaceable[i] == j) {
      replaceable = {pairs[j].first, pairs[j].second};
      if (replaceable.address == 0 && replaceable.size == 0) {
        OrmandLog::log(1, " <%c> Failed to read correct replaceable weight VA for graph %llu\n", 'E',
                       ull(info.graphId));
        result = kBadContext;
        return Step::kReturn;
      }
    }
  }
  // A pair of two zeros stands for an address that could not be obtained. One zero alone is let
  // through.
  for (const AddressRange& w : regular)
    if (w.address == 0 && w.size == 0) {
      OrmandLog::log(1, " <%c> Failed to read correct VA\n", 'E');
      result = kBadContext;
      return Step::kReturn;
    }

  Bundle* b = bundleOrLog();
  if (!b) {
    result = kBadContext;
    return Step::kFail;
  }
  const uint64_t defaultEnv = getDefaultGraphEnvHandle(*b->graphEnvRegistry);
  // Checks the pickle against the completed target before anything is mapped for this graph. 0 is
  // optimal, 2 is sub-optimal, and other values are refused; policy 1 turns a 2 into failure 5011.
  const int valid = gpe_validate_pickle(defaultEnv, &c.target, pickle.address, static_cast<int32_t>(pickle.length));
  if (valid == 0) {
    OrmandLog::log(4, " <V> Context is validated and is optimal.\n");
  } else if (valid == 2 && c.subOptimalPolicy == 1) {
    OrmandLog::log(1, " <E> Context is sub-optimal. Please re-prepare the context.\n");
    result = kSubOptimal;
    return Step::kFail;
  } else if (valid == 2) {
    OrmandLog::log(4, " <V> Context is validated and sub-optimal.\n");
    OrmandLog::log(4, " <V> Context can be re-prepared for better performance.\n");
  } else {
    OrmandLog::log(1, " <E> Context is invalid. Please re-prepare the context.\n");
    result = kBadContext;
    return Step::kFail;
  }

  ReservedBufferMapping mapping;
  mapping.graphId = info.graphId;
  mapping.contextId = c.contextId;
  mapping.coreId = c.coreId;
  // Only contexts with reserved buffers map weights here. From this point on, each way out of the
  // function has to release the mapping.
  if (getReservedBufferContexts().find(c.contextId)) {
    if (uint64_t rc = mapReservedNonSharedWeights(mapping)) {
      releaseReservedBufferMapping(mapping);
      result = rc;
      return Step::kReturn;
    }
  }

  // Slot i of the patch, as far as the patch reaches; past its end the text is empty.
  std::string text;
  const uint64_t slotAt = kSlotBytes * i;
  const bool slotInPatch = c.hasPatch && slotAt < c.patch.size();
  if (slotInPatch) {
    // The last slot may be cut short: with a patch of 200 bytes, slot 1 starts at 159 and has 41
    // bytes. The text ends at the first zero byte or at that limit.
    const uint64_t slotLength = std::min<uint64_t>(kSlotBytes, c.patch.size() - slotAt);
    const char* slot = c.patch.data() + slotAt;
    text.assign(slot, strnlen(slot, slotLength));
    if (text == "no_segments") text.clear();
  }

  GraphCreateRequest r;
  r.blobLength = pickle.length;
  r.blob = pickle.address;
  r.info = &info;
  r.profilingActive = *profilingActive;
  r.profile = profile;
  r.event = 1004;
  r.multicoreSpillFill = c.multicoreSpillFill[i];
  r.coreSpillFill = c.coreSpillFill[i];
  r.vtcmBackup = c.vtcmBackup;
  r.vtcmContextGroup = static_cast<int32_t>(c.vtcmContextGroup);
  r.weights = std::move(regular);
  r.replaceableWeights = replaceable;
  r.sharedWeightsCount = static_cast<uint32_t>(shared);
  r.abortable = c.abortable;
  // Selection holds one character per graph; anything but '1' counts as not selected.
  r.concurrentSelected = c.selection[i] == '1';
  r.nearMemory = c.nearMemory;
  r.numCores = c.numCores;
  r.coreId = c.coreId;
  r.multicoreContextId = c.multicoreContextId;
  r.multicoreMetadata = {c.metadata[i].address, c.metadata[i].length};
  r.intermediateBuffer = c.intermediate[i];
  r.extraSizeKb = c.extraSizeKb;
  r.versionsMatch = c.versionsMatch;
  // The request borrows this local text as well as info, so both must live until creation returns.
  // Null, unlike an empty text, says that the message had no patch.
  r.patch = c.hasPatch ? &text : nullptr;
  // The host ranges the graph will use, checked once its reserved weights are
  // mapped: one in no mapping fails the load (the graphs made so far go).
  if (!namedRangesHeld(r, c.message, c.messageLength)) {
    releaseReservedBufferMapping(mapping);
    result = kBadContext;
    return Step::kFail;
  }
  // The reservations its reserved buffers are mapped into around each run stay
  // while the graph lives (one this side does not hold is refused at the map).
  auto keepReservation = [&r](const VaResBufMapInfo& record) {
    if (record.flags[0] && !record.addresses.empty())
      sharedMemoryPinReservation(record.addresses.front(), record.size, r.kept);
  };
  if (!(c.reservedAbsent & 1)) {
    // Kind 1 is left out when there are replaceable weights, the same rule prepare uses when it
    // adds the graph VA records.
    for (int kind = 0; kind < (c.hasReplaceable ? 1 : 2); ++kind)
      if (auto found = c.reserved[kind].find(info.graphId); found != c.reserved[kind].end())
        for (const NswVaResBufMapInfo& record : found->second) keepReservation(record);
  }
  keepReservation(c.sharedRecord);
  const uint64_t created = createGraphFromBinary(r);

  // Written back within the slot and the patch, without a terminating zero.
  if (slotInPatch) {
    const uint64_t room = std::min<uint64_t>(kSlotBytes, c.patch.size() - slotAt);
    // The limit stops a text longer than 159 bytes from running into the next graph's slot, and a
    // cut last slot from being written past the end of the patch.
    std::memcpy(c.patch.data() + slotAt, text.data(), std::min<uint64_t>(text.size(), room));
  }

  Step step = Step::kCreated;
  if (created != 0) {
    Sedu_mem_stats_t stats{};
    Sedu_mem_get_stats(&stats);
    OrmandLog::log(1, " <E> Failed to deserialize graph %lu. %u bytes of memory on DSP allocated\n",
                   static_cast<unsigned long>(info.graphId), static_cast<uint32_t>(stats.heap_used));
    result = kBadContext;
    step = Step::kFail;
  } else {
    // Recorded only on success, so a roll-back touches just the graphs this message really made.
    c.created.push_back(info.graphId);
    result = 0;
  }
  // The mapping serves creation only and is released whether or not the graph was made.
  releaseReservedBufferMapping(mapping);
  return step;
}

// Completion: patch back to the host, the signal entry retired, roll-back.
uint64_t complete(ContextLoad& c, bool failed, uint64_t result) {
  // The slots were edited in c.patch, a private copy, so the result has to be copied back. This
  // happens for failed loads too, and never beyond the length of the host's blob.
  if (c.hasPatch && c.patchBlob.address)
    zelto::boundedMemcpy(const_cast<void*>(c.patchBlob.address), c.patchBlob.length, c.patch.data(), c.patch.size());
  if (c.abortable) {
    Bundle* b = bundleOrLog();
    if (!b) return kNoProvider;
    // Held from the check to the erase, so an abort request cannot arrive between the two and be
    // lost.
    DspLock lock(b->contextSignalMap->mutex);
    auto& states = b->contextSignalMap->states;
    auto it = states.find(c.contextId);
    if (it != states.end() && it->second.state == ContextSignalMap::kAbortRequested) {
      OrmandLog::log(4, " <%c> Context[%llu]: aborted successfully\n", 'V', ull(c.contextId));
      result = kAborted;
      // The graphs of an aborted context go as well, also when the abort
      // came after the last one: the host is answered 5012 and would never
      // hear of graphs left loaded.
      failed = true;
    }
    b->contextSignalMap->eraseLocked(c.contextId);
    OrmandLog::log(4, " <%c> Context[%llu]: context data cleared from Context Signal Map\n", 'V', ull(c.contextId));
  }
  if (failed) {
    bool allGone = true;
    // Goes on after a graph that could not be destroyed, so the others still go. Such a failure is
    // logged and does not change the code returned.
    for (uint64_t graphId : c.created)
      if (destroyGraph(graphId, c.contextId) != 0) allGone = false;
    if (!allGone) OrmandLog::log(1, " <E> Failed to destroy graphs associated with context id %llu\n", ull(c.contextId));
  }
  return result;
}

}  // namespace

// Fills in target words that were left at 0 and keeps given values, except word 5. Word 2 takes
// the thread count from the platform if that query exists, and stays 0 if the query fails; without
// the query it becomes word 4 plus 2, so 4 gives 6.
void completePickleTargetInfo(PickleTargetInfo& info) {
  if (info.words[2] == 0) {
    if (auto query = ZP_PLATFORM_OPTIONAL(fenro_sysenv_get_hw_threads)) {
      unsigned int threads = 0;
      if (query(&threads) == 0) info.words[2] = threads;
    } else {
      info.words[2] = info.words[4] + 2;
    }
  }
  // Overrides word 5 whatever it held; a word 1 of exactly 84 leaves it alone.
  if (info.words[1] > 84) info.words[5] = 2;
  if (info.words[3] == 0) info.words[3] = 1;
}

uint64_t contextFromBin(zelto::BinaryBuffer& payload, void* flatData, uint32_t flatDataLength, bool* profilingActive,
                        LoadProfileData* profile) {
  ContextLoad c;
  // Taken before decoding, so createOne can tell whether a range named by a graph lies within the
  // message itself.
  c.message = payload.getBufferBase();
  c.messageLength = payload.getBufferSize();
  if (uint64_t rc = decode(payload, c)) return leaveEarly(c, rc);
  if (uint64_t rc = prepare(c, flatData, flatDataLength, profilingActive, profile)) return leaveEarly(c, rc);
  uint64_t result = 0;
  bool failed = false;
  // Stops at the first failed graph. Skipped graphs do not end the loop, so a load in which no
  // graph is created can still return 0.
  for (uint64_t i = 0; i < c.graphCount && !failed; ++i) {
    switch (createOne(c, i, profilingActive, profile, result)) {
      case Step::kNext:
      case Step::kCreated:
        break;
      case Step::kFail:
        failed = true;
        break;
      case Step::kReturn:
        return leaveEarly(c, result);
    }
  }
  return complete(c, failed, result);
}

}  // namespace zelto::pexil
