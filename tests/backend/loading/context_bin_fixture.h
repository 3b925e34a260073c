#pragma once
// Message 15 written field by field with the payload and blob writers: a
// record-stream context blob of test-writer graphs, and every list the
// message carries per graph.
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/context/context_blob.h"
#include "backend/context/graph_config_records.h"
#include "backend/objects/dsp_lock.h"
#include "backend/objects/res_buf_codecs.h"
#include "backend/objects/state_tables.h"
#include "tests/backend/loading/execute_buffers.h"
#include "tests/backend/loading/load_fixture.h"

namespace load_test {

struct ContextGraph {
  ContextGraph(std::string n = "g", uint64_t i = 1) : name(std::move(n)), id(i) {}
  std::string name;
  uint64_t id;
  std::vector<uint8_t> pickle = zp_test::write_sample_graph();
  PexilFeatures features;
  // The FlatBuffers form records the sample graph's two inputs and two
  // outputs (1x2x3x4), so that it can be run; none otherwise.
  bool runnable = false;
};

// The pickle's weights, copied where the host would place them: a shared
// buffer mapped for the library, named by its mapped address. The message
// that names it keeps it (`weightsBuffer`) while its graphs are made.
struct SharedWeights {
  std::shared_ptr<const exec_test::Mapped> buffer;
  uint64_t address = 0;
  uint64_t size = 0;
};
// The sample pickle's weights bytes.
inline const std::vector<uint8_t>& sampleWeightsBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> p = zp_test::write_sample_graph();
    uint32_t offset = 0, size = 0;
    std::vector<uint64_t> co, cs;
    // A graph without a const extent keeps its weights in place: any bytes do.
    if (ZELTO_getWeightOffset(offset, size, p.data(), p.size(), co, cs) != 0) offset = 0;
    return std::vector<uint8_t>(p.begin() + offset, p.end());
  }();
  return bytes;
}
inline SharedWeights sampleWeights() {
  const std::vector<uint8_t>& bytes = sampleWeightsBytes();
  auto shared = std::make_shared<exec_test::Mapped>(static_cast<uint32_t>(bytes.size()));
  EXPECT_NE(shared->dsp, 0u);
  if (shared->host) std::memcpy(shared->host, bytes.data(), bytes.size());
  return SharedWeights{shared, shared->dsp, bytes.size()};
}

inline std::vector<uint8_t> recordStreamBlob(const std::vector<ContextGraph>& graphs, uint32_t featureVersion = 1) {
  auto write = [&](ZeltoPexilBinaryBuffer& b) {
    bool ok = writeGraphConfigHeader(b) && writeGraphConfigRecord(b, graphs.size(), 100);
    if (featureVersion == 1) {
      ok = ok && writeGraphConfigByte(b);
    } else {
      ok = ok && writeU32Section(b, 5, featureVersion);
    }
    for (const ContextGraph& g : graphs) ok = ok && writeGraphConfigList(b, &g.features);
    for (const ContextGraph& g : graphs) {
      void* region = nullptr;
      ok = ok && writeGraphRecord(b, g.name, g.id, 100, 2, nullptr, nullptr, nullptr, g.pickle.size(), region);
      if (region) std::memcpy(region, g.pickle.data(), g.pickle.size());
    }
    return ok;
  };
  ZeltoPexilBinaryBuffer counting(uint64_t{0});
  EXPECT_TRUE(write(counting));
  std::vector<uint8_t> out(counting.getBufferSize(), 0);
  ZeltoPexilBinaryBuffer b(out.data(), out.size());
  EXPECT_TRUE(write(b));
  return out;
}

// The FlatBuffers form of the context blob for the graphs (their pickles go
// apart, as blobs of their own).
inline std::vector<uint8_t> flatContextBlob(const std::vector<ContextGraph>& graphs) {
  std::vector<std::unique_ptr<PexilGraph>> owned;
  std::vector<PexilGraph*> list;
  std::vector<uint32_t> dims = {1, 2, 3, 4};
  PexilTensor tensors[4];
  for (uint32_t i = 0; i < 4; ++i) {
    tensors[i].setInputDef(i + 1, 0);
    tensors[i].descriptor().rank = 4;
    tensors[i].descriptor().dimensions = dims.data();
  }
  for (const ContextGraph& g : graphs) {
    owned.push_back(std::make_unique<PexilGraph>(g.name, 0u, 0u));
    if (g.runnable) {
      owned.back()->inputs = {&tensors[0], &tensors[1]};
      owned.back()->outputs = {&tensors[2], &tensors[3]};
    }
    owned.back()->graphId = g.id;
    owned.back()->settings().set(28, 100ul, OVERRIDE);
    owned.back()->settings().set(46, 2ull, OVERRIDE);
    list.push_back(owned.back().get());
  }
  std::vector<uint8_t> out;
  EXPECT_EQ(serializeContextMetadata(graphs.size(), 100, list, false, false, 0, {}, {}, out), 0u);
  return out;
}

// Clears what a context leaves registered (the context-free message's part).
inline void forgetContext(uint64_t contextId) {
  {
    auto& m = zelto::pexil::getGraphVaMap();
    zelto::DspLock lock(m.mutex());
    m.eraseIf([&](auto& e) { return e.first.contextId == contextId; });
  }
  {
    auto& m = zelto::pexil::getContextVaMap();
    zelto::DspLock lock(m.mutex());
    m.erase(contextId);
  }
  auto& r = zelto::pexil::getReservedBufferContexts();
  zelto::DspLock lock(r.mutex());
  r.entries().erase(contextId);
  bundle()->contextRegistry->remove(static_cast<uint32_t>(contextId));
}

struct ReservedEntry {
  uint64_t graphId;
  zelto::pexil::NswVaResBufMapInfo record;
};

struct ContextMessage {
  bool abortable = false;
  uint64_t contextId = 40;
  std::vector<ContextGraph> graphs;
  std::vector<uint8_t> blob;  // empty: the record stream of `graphs`
  bool flat = false;          // the FlatBuffers form, pickles apart
  uint32_t policy = 0;
  uint32_t target[11] = {8192, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0x00010000};  // byte 42 (bypass) 1
  uint8_t field1 = 0;            // bit 0 says a segment blob follows (none is written)
  bool omitMetadata = false;     // no multi-core metadata blobs for several cores
  uint8_t field32 = 0;           // bit 0 says intermediate buffer pairs follow (none are written)
  bool hasPatch = false;
  bool omitPatchBlob = false;  // field 12 says a patch follows, and none does
  std::vector<uint8_t> patch;
  std::string selection;  // empty: '0' per graph
  uint64_t n = ~0ull;     // ~0: the number of graphs
  zelto::pexil::SwVaResBufMapInfo shared;
  uint8_t hasReserved = 0, reservedAbsent = 0;
  std::vector<ReservedEntry> reserved[2];
  uint32_t numCores = 1;
  bool hasReplaceable = false;
  std::vector<uint32_t> replaceable;
  std::vector<std::pair<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>>> weightsVa;  // empty: one per graph
  uint64_t sharedCount = 0;
  // Field 26's multi-core and core spill-fill buffers {size, address} of
  // graph `spillFillGraph` (the others have none), field 27's VTCM backup
  // buffer {size, address}; none by default.
  uint64_t spillFillGraph = 0;
  uint64_t multicoreSpillFill[2] = {0, 0};
  uint64_t coreSpillFill[2] = {0, 0};
  uint64_t vtcmBackup[2] = {0, 0};
  // What weightsVa names, kept with the message; the default weights are
  // mapped when the message is first written.
  std::shared_ptr<const exec_test::Mapped> weightsBuffer;
  mutable std::optional<SharedWeights> defaultWeights;
  bool registryIds = false;
  std::vector<uint64_t> ids;
  // Where to stop writing (the field number whose writing is left out), 0: whole.
  int cutBefore = 0;
  std::function<void(zelto::BinaryBuffer&, int)> extra;  // writes after field k

  uint64_t graphCount() const { return n == ~0ull ? graphs.size() : n; }

  bool write(zelto::BinaryBuffer& b, std::vector<uint8_t>& blobBytes) const {
    using namespace zelto::pexil;
    auto u8 = [&](uint8_t v) { return b.write(1, &v); };
    auto u32 = [&](uint32_t v) { return b.write(4, &v); };
    auto u64 = [&](uint64_t v) { return b.write(8, &v); };
    // The lists are the graphs'; only field 13 says otherwise.
    const uint64_t n = graphs.size();
    int field = 0;
    auto at = [&](int f) {
      field = f;
      if (extra) extra(b, f);
      return cutBefore == 0 || f < cutBefore;
    };
    if (!at(1) || !u8(field1)) return true;
    if (!at(3) || !u8(abortable)) return true;
    if (!at(4) || !u32(5)) return true;
    if (!at(5) || !u64(contextId)) return true;
    if (!at(6) || !u8(flat ? 0 : 1)) return true;
    void* region = nullptr;
    if (flat) {
      if (!at(7) || !writeTaggedBlob(b, blobBytes.size(), &region)) return true;
      if (region) std::memcpy(region, blobBytes.data(), blobBytes.size());
      if (!u64(graphs.size())) return true;
      for (const ContextGraph& g : graphs) {
        void* p = nullptr;
        if (!writeTaggedBlob(b, g.pickle.size(), &p)) return true;
        if (p && !g.pickle.empty()) std::memcpy(p, g.pickle.data(), g.pickle.size());
      }
    } else {
      if (!at(7) || !writeTaggedBlobWithId(b, blobBytes.size(), &region, contextId)) return true;
      if (region) std::memcpy(region, blobBytes.data(), blobBytes.size());
    }
    if (!at(8) || !u32(policy)) return true;
    if (!at(9) || !b.write(44, target)) return true;
    if (!at(10) || !u8(1) || !at(11) || !u32(0) || !at(12) || !u8(hasPatch)) return true;
    if (!at(13) || !u64(graphCount())) return true;
    if (hasPatch && !omitPatchBlob) {
      void* p = nullptr;
      if (!at(14) || !writeTaggedBlob(b, patch.size(), &p)) return true;
      if (p && !patch.empty()) std::memcpy(p, patch.data(), patch.size());
    }
    if (!at(15) || !b.writeString(selection.empty() ? std::string(n, '0') : selection)) return true;
    if (!at(16) || !writeSwVaResBufMapInfo(b, shared)) return true;
    if (!at(17) || !u8(hasReserved) || !u8(0) || !u8(0) || !u32(0) || !u32(numCores) || !u64(0)) return true;
    if (!at(23) || !u64(reserved[0].size()) || !u8(reservedAbsent)) return true;
    if ((hasReserved & 1) && !(reservedAbsent & 1))
      for (const auto& list : reserved)
        for (const ReservedEntry& e : list)
          if (!at(25) || !u64(e.graphId) || !writeNswVaResBufMapInfo(b, e.record)) return true;
    for (uint64_t i = 0; i < n; ++i)
      if (!at(26) || !u64(i == spillFillGraph ? multicoreSpillFill[0] : 0) ||
          !u64(i == spillFillGraph ? multicoreSpillFill[1] : 0) || !u64(i == spillFillGraph ? coreSpillFill[0] : 0) ||
          !u64(i == spillFillGraph ? coreSpillFill[1] : 0))
        return true;
    if (!at(27) || !u64(vtcmBackup[0]) || !u64(vtcmBackup[1]) || !at(28) || !u32(0xFFFFFFFFu)) return true;
    if (!at(29) || !u8(hasReplaceable)) return true;
    if (hasReplaceable)
      for (uint32_t r : replaceable)
        if (!at(30) || !u32(r)) return true;
    if (numCores > 1 && !omitMetadata)
      for (uint64_t i = 0; i < n; ++i) {
        void* md = nullptr;
        if (!at(31) || !writeTaggedBlob(b, 8, &md)) return true;
      }
    if (!at(32) || !u8(field32)) return true;
    auto vas = weightsVa;
    if (vas.empty()) {
      if (!defaultWeights) defaultWeights = sampleWeights();
      const SharedWeights& w = *defaultWeights;
      for (const ContextGraph& g : graphs)
        vas.push_back({g.id, {{w.address, w.size}}});
    }
    if (!at(34) || !u64(vas.size()) || !at(35) || !u64(sharedCount)) return true;
    for (const auto& [id, regions] : vas)
      if (!at(36) || !writeWeightsVaList(b, id, regions) || !u8(0)) return true;
    if (registryIds) {
      if (!at(37) || !u32(0xBE990035u) || !u32(static_cast<uint32_t>(ids.size()))) return true;
      for (uint64_t id : ids)
        if (!u64(id)) return true;
    }
    at(38);
    (void)field;
    return true;
  }

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> blobBytes = !blob.empty() ? blob : flat ? flatContextBlob(graphs) : recordStreamBlob(graphs);
    zelto::BinaryBuffer counting(8);
    write(counting, blobBytes);
    std::vector<uint8_t> out(counting.getBufferSize(), 0);
    zelto::BinaryBuffer b(out.size(), out.data(), 8);
    write(b, blobBytes);
    const uint32_t type = 15, len = static_cast<uint32_t>(out.size());
    std::memcpy(out.data(), &len, 4);
    std::memcpy(out.data() + 4, &type, 4);
    return out;
  }
};

}  // namespace load_test
