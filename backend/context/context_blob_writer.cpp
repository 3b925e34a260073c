/*
 * Builds a context blob with a FlatBufferBuilder and copies the finished bytes out. Work runs from
 * the leaves up, with settings and tensors first, then graph infos, optional pickles and the root
 * last, because FlatBuffers needs a child to exist before the table that refers to it. A writer
 * serves for one blob: packed turns true at the end of a successful write, and only then do
 * getPackedSize and copyContextBlob succeed. serializeContextMetadata runs the whole sequence for
 * callers who just want a byte vector.
 */
#include <flatbuffers/flatbuffers.h>

#include <cstring>

#include "backend/context/context_blob.h"
#include "backend/context/context_blob_generated.h"
#include "backend/objects/host_records.h"
#include "engine/os/ormand_log.h"

namespace fb = zelto::pexil::fb;
using flatbuffers::Offset;
using namespace zelto::context_blob;

// Without forced defaults, a field equal to its schema default is left out: it reads back as that
// default, but a presence test reports it absent. Tables with the same layout share one vtable,
// which keeps blobs with many tensors smaller.
ContextBlobWriter::ContextBlobWriter(size_t initialCapacity)
    : m_builder(std::make_unique<flatbuffers::FlatBufferBuilder>(initialCapacity, nullptr, false, 8)) {
  m_builder->ForceDefaults(false);
  m_builder->DedupVtables(true);
}

// Defined here because unique_ptr needs the complete FlatBufferBuilder to delete it, and the
// header only forward-declares that class.
ContextBlobWriter::~ContextBlobWriter() = default;

bool getPackedSize(ContextBlobWriter& writer, uint64_t& size) {
  if (!writer.packed) {
    OrmandLog::log(1, " <E> Getting size not allowed before FB packing\n");
    return false;
  }
  size = writer.packedSize;
  return true;
}

bool copyContextBlob(ContextBlobWriter& writer, void* destination, uint64_t capacity) {
  if (!writer.packed) {
    OrmandLog::log(5, " <%c> Can only serialize a finished flatbuffer into context blob\n", 'D');
    return false;
  }
  // A smaller destination is refused before a byte is copied; in a larger one the tail keeps its
  // old contents.
  if (writer.packedSize > capacity) {
    OrmandLog::log(1, " <%c> Unexpected context blob size encountered during serialization\n", 'E');
    OrmandLog::log(5, " <%c> Context blob flatbuffer was changed from when size was obtained.\n", 'D');
    return false;
  }
  // A null destination copies nothing and still counts as success.
  if (destination && writer.packedSize != 0)
    std::memcpy(destination, writer.builder().GetBufferPointer(), static_cast<size_t>(writer.packedSize));
  return true;
}

namespace {

// The features come from f and the rest from the graph's settings, so the primary and secondary
// records of a graph differ in their features alone.
Offset<fb::GraphSettingsV1> writeSettings(flatbuffers::FlatBufferBuilder& b, const PexilFeatures& f,
                                          const GraphPexilSettings& s) {
  const uint32_t priority = zelto::toValidPriority(s.get<unsigned long>(28));
  const uint32_t sarn = static_cast<uint32_t>(s.get<unsigned long long>(46));
  const uint32_t tolm = static_cast<uint32_t>(s.get<unsigned long long>(47));
  // A flag without a value in the settings is written as false.
  const bool flag11 = s.lookup<bool>(11).value_or(false);
  const bool flag12 = s.lookup<bool>(12).value_or(false);
  const uint32_t v40 = s.get<unsigned long>(40), v39 = s.get<unsigned long>(39), v16 = s.get<unsigned long>(16);
  fb::GraphSettingsV1Builder t(b);
  t.add_feature0(f.pairs[0].value);
  t.add_feature1(f.pairs[1].value);
  t.add_feature2(f.pairs[2].value);
  t.add_enableTrevo(f.pairs[3].value);
  t.add_priority(priority);
  t.add_sarnThreads(sarn);
  t.add_enableTrevoWeights(f.pairs[4].value);
  t.add_enableSparseWeightsCompression(f.pairs[5].value);
  t.add_feature6(f.pairs[6].value);
  t.add_settingFlag11(flag11);
  t.add_settingFlag12(flag12);
  t.add_settingValue40(v40);
  t.add_settingValue39(v39);
  t.add_tolmBgThreads(tolm);
  t.add_settingValue16(v16);
  t.add_enableSlcAlloc(f.pairs[7].value);
  t.add_feature8(f.pairs[8].value);
  return t.Finish();
}

// Appends one entry per tensor, in the order given. After false, the objects already created
// remain in the builder, with no root referring to them.
bool writeTensorEntries(ContextBlobWriter& writer, const std::vector<PexilTensor*>& tensors,
                        std::vector<Offset<fb::TensorEntry>>& out) {
  flatbuffers::FlatBufferBuilder& b = writer.builder();
  for (const PexilTensor* tensor : tensors) {
    if (!tensor) return false;
    const zelto::ZeltoTensor& d = tensor->descriptor();
    if (!tensor->hasInputDef()) {
      OrmandLog::log(1, " <E> Tensor %lu never assigned an InputDef\n", static_cast<unsigned long>(d.id));
      return false;
    }
    // rank values are read from the dimensions: a rank without them is refused.
    if (d.rank != 0 && !d.dimensions) {
      OrmandLog::log(1, " <E> Tensor %lu has no dimensions for rank %u\n", static_cast<unsigned long>(d.id), d.rank);
      return false;
    }
    std::vector<uint8_t> dyn;
    Offset<fb::SparseParams> sparse;
    // Dynamic flags and sparse fields are taken only from version 2 descriptors. Otherwise dyn
    // stays empty, and the reader drops flags whose count is not the rank: a rank 3 tensor needs
    // exactly 3.
    if (d.version == zelto::kTensorVersion2) {
      if (d.isDynamicDimensions) dyn.assign(d.isDynamicDimensions, d.isDynamicDimensions + d.rank);
      if (d.dataFormat == 1) {
        if (d.sparseType != 0) {
          OrmandLog::log(1, " <E> Tensor data format is sparse but sparse layout is undefined\n");
          return false;
        }
        const fb::HybridCoo coo(d.sparseParams[0], d.sparseParams[1]);
        // The struct is placed before SparseParamsBuilder starts its table, since FlatBuffers does
        // not allow an object to be created while a table is open.
        const Offset<void> cooAt = b.CreateStruct(coo).Union();
        fb::SparseParamsBuilder sp(b);
        sp.add_hybridCoo_type(fb::SparseLayoutParams_HybridCoo);
        sp.add_hybridCoo(cooAt);
        sparse = sp.Finish();
      }
    }
    // The name and both vectors must likewise be finished before TensorV1Builder opens its table.
    // A null name is stored as an empty string.
    const Offset<flatbuffers::String> name = b.CreateString(d.name ? d.name : "");
    const auto dims = b.CreateVector(d.dimensions, d.rank);
    const auto dynAt = b.CreateVector(dyn);
    fb::TensorV1Builder t(b);
    t.add_id(d.id);
    const auto def = tensor->getInputDef();
    t.add_inputDefNodeId(def.nodeId);
    t.add_inputDefOutputIndex(def.outputIndex);
    t.add_type(acceptTensorType(d.type));
    t.add_dataFormat(d.dataFormat);
    t.add_dataType(acceptDataType(d.dataType));
    t.add_name(name);
    t.add_rank(d.rank);
    t.add_dimensions(dims);
    t.add_memType(acceptMemType(d.memType));
    t.add_isDynamicDimensions(dynAt);
    // The offset is null unless the sparse branch above built a table, so dense tensors carry no
    // such field.
    if (!sparse.IsNull()) t.add_sparseParams(sparse);
    const Offset<fb::TensorV1> tv = t.Finish();
    out.push_back(fb::CreateTensorEntry(b, fb::Tensor_TensorV1, tv.Union()));
  }
  return true;
}

}  // namespace

// numGraphs is stored as given and not compared with graphs.size(). A direct caller must keep them
// equal, or checkContextBlob refuses the result.
bool writeContextBlob(ContextBlobWriter& writer, uint64_t numGraphs, uint32_t contextPriority,
                      const std::vector<PexilGraph*>& graphs, uint64_t metadataValue,
                      const std::vector<uint64_t>& metadataListA, const std::vector<uint64_t>& metadataListB,
                      bool metadataFlag1, uint64_t& packedSize, bool metadataFlag2) {
  if (writer.packed) {
    OrmandLog::log(5, " <%c> Context blob flatbuffer already finished, cannot reserialize\n", 'D');
    return false;
  }
  flatbuffers::FlatBufferBuilder& b = writer.builder();
  const PexilFeatures fresh;
  std::vector<Offset<fb::GraphSettingsList>> lists;
  for (PexilGraph* g : graphs) {
    // This loop refuses null graphs, which is why the next loop dereferences g without a test.
    if (!g) return false;
    // A graph without a feature record gets a default-constructed one, so both settings are
    // present for each graph and the reader's fallback is not needed here.
    const auto primary = writeSettings(b, g->primaryFeatures ? *g->primaryFeatures : fresh, g->settings());
    const auto secondary = writeSettings(b, g->secondaryFeatures ? *g->secondaryFeatures : fresh, g->settings());
    fb::GraphSettingsListBuilder l(b);
    l.add_secondarySettings_type(fb::GraphSettings_GraphSettingsV1);
    l.add_secondarySettings(secondary.Union());
    l.add_primarySettings_type(fb::GraphSettings_GraphSettingsV1);
    l.add_primarySettings(primary.Union());
    lists.push_back(l.Finish());
  }
  std::vector<Offset<fb::GraphInfoEntry>> infos;
  for (PexilGraph* g : graphs) {
    std::vector<Offset<fb::TensorEntry>> in, out;
    if (!writeTensorEntries(writer, g->inputs, in) || !writeTensorEntries(writer, g->outputs, out)) return false;
    std::vector<Offset<fb::IdName>> idNames;
    for (const auto& [id, text] : g->idNames) {
      const auto s = b.CreateString(text);
      idNames.push_back(fb::CreateIdName(b, id, s));
    }
    std::vector<Offset<fb::NamedIdList>> named;
    // This map is unordered, so two graphs with equal contents can yield blobs whose bytes differ.
    for (const auto& [text, ids] : g->namedIdLists) {
      const auto s = b.CreateString(text);
      const auto v = b.CreateVector(ids);
      named.push_back(fb::CreateNamedIdList(b, s, v));
    }
    const auto namedVec = b.CreateVector(named);
    const auto namedAt = fb::CreateNamedIdLists(b, namedVec);
    const auto idNamesAt = b.CreateVector(idNames);
    const auto inAt = b.CreateVector(in);
    const auto outAt = b.CreateVector(out);
    const auto nameAt = b.CreateString(g->name());
    fb::GraphInfoV1Builder i(b);
    i.add_idNames(idNamesAt);
    i.add_inputs(inAt);
    i.add_outputs(outAt);
    i.add_name(nameAt);
    i.add_id(g->graphId);
    i.add_value5(g->values.value5);
    i.add_value6(g->values.value6);
    i.add_value7(g->values.value7);
    i.add_value8(g->values.value8);
    i.add_value9(g->values.value9);
    i.add_namedIdLists(namedAt);
    const auto info = i.Finish();
    infos.push_back(fb::CreateGraphInfoEntry(b, fb::GraphInfo_GraphInfoV1, info.Union()));
  }
  const auto listsAt = b.CreateVector(lists);
  const auto infosAt = b.CreateVector(infos);
  const auto listA = b.CreateVector(metadataListA);
  const auto listB = b.CreateVector(metadataListB);
  Offset<flatbuffers::Vector<Offset<fb::Pickle>>> picklesAt;
  if (writer.pickles) {
    // Pickles are found by graph index, so a list of another length is refused before it is
    // written.
    if (writer.pickles->size() != graphs.size()) return false;
    std::vector<Offset<fb::Pickle>> pickles;
    // The padding depends on the length of the vector that follows, so it is requested anew for
    // each pickle: with 8 bytes already in the builder and 20 to add, 4 padding bytes bring the
    // total to 32. The alignment is relative to the blob's start, so a copy has to begin on a
    // 16-byte boundary too.
    for (const std::vector<uint8_t>& p : *writer.pickles) {
      // Serialized graphs are read in words: their bytes start on a 16-byte boundary.
      b.ForceVectorAlignment(p.size(), 1, 16);
      const auto data = b.CreateVector(p);
      pickles.push_back(fb::CreatePickle(b, data));
    }
    picklesAt = b.CreateVector(pickles);
  }
  fb::ContextBlobV1Builder c(b);
  // Without pickles the field stays absent, which getGraphPickle reports as success with its
  // outputs untouched.
  if (writer.pickles) c.add_pickles(picklesAt);
  c.add_numGraphs(numGraphs);
  c.add_contextPriority(zelto::toValidPriority(contextPriority));
  c.add_graphSettingsLists(listsAt);
  c.add_graphInfos(infosAt);
  c.add_metadataFlag1(metadataFlag1);
  c.add_metadataValue(metadataValue);
  c.add_metadataListA(listA);
  c.add_metadataListB(listB);
  c.add_metadataFlag2(metadataFlag2);
  const auto v1 = c.Finish();
  const auto root = fb::CreateContextBlob(b, fb::ContextBlobContents_ContextBlobV1, v1.Union());
  // No file identifier is given, matching the reader's verification. Finish adds the root offset
  // and the last padding, so the size is taken only afterwards.
  b.Finish(root);
  writer.packed = true;
  writer.packedSize = b.GetSize();
  packedSize = writer.packedSize;
  return true;
}

uint32_t serializeContextMetadata(uint64_t numGraphs, uint32_t contextPriority, const std::vector<PexilGraph*>& graphs,
                                  bool metadataFlag1, bool metadataFlag2, uint64_t metadataValue,
                                  const std::vector<uint64_t>& metadataListA, const std::vector<uint64_t>& metadataListB,
                                  std::vector<uint8_t>& out) {
  if (graphs.size() != numGraphs) {
    OrmandLog::log(1, " <E> num graphs specified does not match num graphs provided\n");
    return 5000;
  }
  // 4096 is just the starting capacity, as the builder grows when needed. This path sets no
  // pickles, so its blobs carry none.
  ContextBlobWriter writer(4096);
  uint64_t size = 0;
  if (!writeContextBlob(writer, numGraphs, contextPriority, graphs, metadataValue, metadataListA, metadataListB,
                        metadataFlag1, size, metadataFlag2)) {
    OrmandLog::log(1, " <E> Failed to serialize context metadata to flatbuffer\n");
    return 5007;
  }
  // Sized only after a successful write, so earlier errors leave out unchanged; the length is
  // exactly the packed size, which copyContextBlob accepts.
  out.assign(static_cast<size_t>(size), 0);
  return copyContextBlob(writer, out.data(), out.size()) ? 0 : 5007;
}
