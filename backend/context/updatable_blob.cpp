#include "backend/context/updatable_blob.h"

#include <flatbuffers/flatbuffers.h>

#include <cstring>

#include "backend/context/updatable_blob_generated.h"
#include "engine/os/ormand_log.h"

namespace ub = zelto::pexil::fb::updatable;
using flatbuffers::Offset;
using namespace zelto::context_blob;

bool writeUpdatableTensors(ContextBlobWriter& writer, PexilGraph& graph,
                           std::vector<Offset<ub::UpdatableTensorEntry>>& out) {
  flatbuffers::FlatBufferBuilder& b = writer.builder();
  for (PexilTensor* tensor : graph.allTensors) {
    if (!tensor) return false;
    const zelto::ZeltoTensor& d = tensor->descriptor();
    if (!tensor->hasInputDef()) {
      OrmandLog::log(1, " <E> Tensor %lu never assigned an InputDef\n", static_cast<unsigned long>(d.id));
      return false;
    }
    if (d.type != zelto::kTensorTypeUpdateableStatic) continue;
    // rank values are read from the dimensions: a rank without them is refused.
    if (d.rank != 0 && !d.dimensions) {
      OrmandLog::log(1, " <E> Tensor %lu has no dimensions for rank %u\n", static_cast<unsigned long>(d.id), d.rank);
      return false;
    }
    const auto name = b.CreateString(d.name ? d.name : "");
    const auto dims = b.CreateVector(d.dimensions, d.rank);
    const TensorPexilSettings& s = tensor->settings();
    const uint32_t setting0 = static_cast<uint32_t>(s.get<unsigned long>(0));
    const uint32_t setting1 = static_cast<uint32_t>(s.get<unsigned long>(1));
    const uint32_t setting4 = static_cast<uint32_t>(s.get<unsigned long>(4));
    const auto def = tensor->getInputDef();
    ub::UpdatableTensorV1Builder t(b);
    t.add_id(d.id);
    t.add_inputDefNodeId(def.nodeId);
    t.add_inputDefOutputIndex(def.outputIndex);
    t.add_type(zelto::kTensorTypeUpdateableStatic);
    t.add_dataFormat(d.dataFormat);
    t.add_dataType(acceptDataType(d.dataType));
    t.add_name(name);
    t.add_rank(d.rank);
    t.add_dimensions(dims);
    t.add_memType(acceptMemType(d.memType));
    t.add_setting0(setting0);
    t.add_setting1(setting1);
    t.add_setting4(setting4);
    const auto tv = t.Finish();
    out.push_back(ub::CreateUpdatableTensorEntry(b, ub::UpdatableTensor_UpdatableTensorV1, tv.Union()));
  }
  return true;
}

bool writeUpdatableBlob(ContextBlobWriter& writer, uint64_t numGraphs, uint32_t headerWord,
                        const uint32_t (&headerTriple)[3], bool headerFlag, uint32_t headerValue,
                        const std::vector<PexilGraph*>& graphs, uint64_t& packedSize) {
  if (writer.packed) {
    // The blob built before stays for copying; the out size is left as the
    // caller had it (getPackedSize gives it while packed).
    OrmandLog::log(4, " <V> Already finished packing flatbuffer. We will re-use\n");
    return true;
  }
  flatbuffers::FlatBufferBuilder& b = writer.builder();
  const ub::UpdatableTriple triple(headerTriple[0], headerTriple[1], headerTriple[2]);
  const auto header = ub::CreateUpdatableHeaderV1(b, headerWord, &triple, numGraphs, headerFlag, headerValue);
  const auto headerEntry = ub::CreateUpdatableHeaderEntry(b, ub::UpdatableHeader_UpdatableHeaderV1, header.Union());
  std::vector<Offset<ub::UpdatableGraphEntry>> entries;
  for (PexilGraph* g : graphs) {
    if (!g) return false;
    const bool flag19 = g->settings().lookup<bool>(19).value_or(false);
    const bool flag18 = g->settings().lookup<bool>(18).value_or(false);
    const bool has = flag19 && g->updatableMarker != 0;
    std::vector<Offset<ub::UpdatableTensorEntry>> tensors;
    if (has && !writeUpdatableTensors(writer, *g, tensors)) return false;
    const auto name = b.CreateString(g->name());
    const auto tensorsAt = b.CreateVector(tensors);
    ub::UpdatableGraphV1Builder gb(b);
    gb.add_graphValue(g->values.value9);
    gb.add_graphKey(g->keyValue);
    gb.add_tensors(tensorsAt);
    gb.add_name(name);
    gb.add_graphFlag(flag18);
    gb.add_hasUpdatableTensors(has);
    const auto gv = gb.Finish();
    entries.push_back(ub::CreateUpdatableGraphEntry(b, ub::UpdatableGraph_UpdatableGraphV1, gv.Union()));
  }
  const auto graphsAt = b.CreateVector(entries);
  ub::UpdatableBlobV1Builder v1(b);
  v1.add_graphs(graphsAt);
  v1.add_header(headerEntry);
  const auto contents = v1.Finish();
  b.Finish(ub::CreateUpdatableBlob(b, ub::UpdatableBlobContents_UpdatableBlobV1, contents.Union()));
  writer.packedSize = b.GetSize();
  packedSize = writer.packedSize;
  writer.packed = true;
  return true;
}

bool copyUpdatableBlob(ContextBlobWriter& writer, void* destination, uint64_t capacity) {
  if (!writer.packed) {
    OrmandLog::log(1, " <E> Can only serialize a finished flatbuffer into updatable blob\n");
    return false;
  }
  if (writer.packedSize > capacity) {
    OrmandLog::log(1, " <E> Unexpected updable blob size encountered during serialization\n");
    return false;
  }
  if (!destination) return false;
  std::memcpy(destination, writer.builder().GetBufferPointer(), static_cast<size_t>(writer.packedSize));
  writer.packed = false;
  writer.packedSize = 0;
  writer.builder().Clear();
  return true;
}

namespace {

const ub::UpdatableBlobV1* contentsOf(const void* blob) {
  if (!blob) return nullptr;
  const auto* root = flatbuffers::GetRoot<ub::UpdatableBlob>(blob);
  return root->contents_type() == ub::UpdatableBlobContents_UpdatableBlobV1 ? root->contents_as_UpdatableBlobV1()
                                                                           : nullptr;
}

const ub::UpdatableHeaderV1* headerOf(const ub::UpdatableBlobV1* c) {
  const ub::UpdatableHeaderEntry* e = c->header();
  if (!e || e->header_type() != ub::UpdatableHeader_UpdatableHeaderV1) return nullptr;
  return e->header_as_UpdatableHeaderV1();
}

const ub::UpdatableGraphV1* graphOf(const ub::UpdatableGraphEntry* e) {
  if (!e || e->graph_type() != ub::UpdatableGraph_UpdatableGraphV1) return nullptr;
  return e->graph_as_UpdatableGraphV1();
}

}  // namespace

UpdatableBlobInfo readUpdatableBlobInfo(const void* blob) {
  UpdatableBlobInfo info;
  const ub::UpdatableBlobV1* c = contentsOf(blob);
  const ub::UpdatableHeaderV1* h = c ? headerOf(c) : nullptr;
  if (!h) {
    OrmandLog::log(1, " <%c> Unable to access Context Blob contents\n", 'E');
    return info;
  }
  info.headerWord = h->headerWord();
  if (const ub::UpdatableTriple* t = h->headerTriple()) {
    info.headerTriple[0] = t->word0();
    info.headerTriple[1] = t->word1();
    info.headerTriple[2] = t->word2();
  }
  info.numGraphs = h->numGraphs();
  info.headerFlag = h->headerFlag();
  info.headerValue = h->headerValue();
  const auto* graphs = c->graphs();
  const uint64_t count = graphs ? graphs->size() : 0;
  if (count != info.numGraphs) return info;
  for (uint32_t i = 0; i < count; ++i) {
    const ub::UpdatableGraphV1* g = graphOf(graphs->Get(i));
    if (!g) {
      OrmandLog::log(1, " <%c> Unable to access graph %zu\n", 'E', static_cast<size_t>(i));
      return info;
    }
    UpdatableGraphSummary s;
    if (g->name()) s.name = g->name()->str();
    s.graphKey = g->graphKey();
    s.graphValue = g->graphValue();
    s.hasUpdatableTensors = g->hasUpdatableTensors();
    s.graphFlag = g->graphFlag();
    info.graphs.push_back(std::move(s));
  }
  info.ok = true;
  return info;
}

bool readUpdatableTensors(const void* blob, uint64_t graphIndex, UpdatableTensorMap& tensors,
                          std::vector<PexilTensor*>& out) {
  const ub::UpdatableBlobV1* c = contentsOf(blob);
  if (!c) {
    OrmandLog::log(1, " <%c> Unable to access Context Blob contents while reading updatable tensors\n", 'E');
    return false;
  }
  const ub::UpdatableHeaderV1* h = headerOf(c);
  const uint64_t numGraphs = h ? h->numGraphs() : 0;
  if (!h || graphIndex >= numGraphs) {
    OrmandLog::log(1, " <%c> Graph index %llu is beyond the %llu graphs of the updatable blob\n", 'E',
                   static_cast<unsigned long long>(graphIndex), static_cast<unsigned long long>(numGraphs));
    return false;
  }
  const auto* graphs = c->graphs();
  const ub::UpdatableGraphV1* g = graphs && graphIndex < graphs->size()
                                      ? graphOf(graphs->Get(static_cast<uint32_t>(graphIndex)))
                                      : nullptr;
  if (!g) {
    OrmandLog::log(1, " <%c> Unable to access graph %llu\n", 'E', static_cast<unsigned long long>(graphIndex));
    return false;
  }
  const auto* entries = g->tensors();
  const uint32_t n = entries ? entries->size() : 0;
  for (uint32_t i = 0; i < n; ++i) {
    const ub::UpdatableTensorEntry* e = entries->Get(i);
    const ub::UpdatableTensorV1* t =
        e && e->tensor_type() == ub::UpdatableTensor_UpdatableTensorV1 ? e->tensor_as_UpdatableTensorV1() : nullptr;
    if (!t) {
      OrmandLog::log(1, " <%c> Failed to get tensor at index %d: nullptr\n", 'E', static_cast<int>(i));
      return false;
    }
    const auto* dims = t->dimensions();
    const uint32_t rank = t->rank();
    // Dimensions are copied up to the rank: fewer stored ones are refused.
    if ((dims ? dims->size() : 0) < rank) {
      OrmandLog::log(1, " <%c> Tensor %u has %u dimensions for rank %u\n", 'E', t->id(), dims ? dims->size() : 0u,
                     rank);
      return false;
    }
    auto& slot = tensors[t->id()];
    if (!slot) slot = std::make_unique<PexilTensor>();
    PexilTensor& tensor = *slot;
    out.push_back(&tensor);
    tensor.nameStorage() = t->name() ? t->name()->str() : std::string();
    tensor.setInputDef(t->inputDefNodeId(), t->inputDefOutputIndex());
    tensor.setDimensions(rank ? dims->data() : nullptr, rank);
    zelto::ZeltoTensor& d = tensor.descriptor();
    d.version = zelto::kTensorVersion1;
    d.id = t->id();
    d.type = acceptTensorType(t->type());
    d.dataType = acceptDataType(t->dataType());
    d.dataFormat = t->dataFormat();
    d.rank = rank;
    d.memType = acceptMemType(t->memType());
    d.name = tensor.nameStorage().c_str();
    tensor.settings().set<unsigned long>(0, t->setting0(), OVERRIDE);
    tensor.settings().set<unsigned long>(1, t->setting1(), OVERRIDE);
    tensor.settings().set<unsigned long>(4, t->setting4(), OVERRIDE);
  }
  return true;
}
