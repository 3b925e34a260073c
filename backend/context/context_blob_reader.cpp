/*
 * Reads a FlatBuffers context blob in place and copies out context metadata, feature records,
 * graph settings, graph contents and serialized graphs. The readers that take a size first verify
 * the buffer, then check that its union holds a ContextBlobV1, and only then follow its fields;
 * data of one graph is found by using the same index in parallel vectors. Workers return false
 * after logging the cause, and where an entry point wraps one, it turns false into 5005 with a log
 * line of its own. No state is kept between calls, so each sized call verifies the buffer again.
 */
#include <flatbuffers/flatbuffers.h>

#include "backend/context/context_blob.h"
#include "backend/context/context_blob_generated.h"
#include "backend/objects/host_records.h"
#include "engine/os/ormand_log.h"

namespace fb = zelto::pexil::fb;

namespace zelto::context_blob {

// The writer applies the same filter, so both sides agree on the codes that survive: 13 is kept
// and 14 becomes kTensorUndefined, which stays kTensorUndefined when read back.
uint32_t acceptTensorType(uint32_t type) { return type <= 13 ? type : kTensorUndefined; }

// The accepted codes have gaps, so a range test cannot replace the list: 0x0264 is kept while
// 0x0364 becomes kTensorUndefined. A code missing here is lost on writing and on reading, with no
// log line.
uint32_t acceptDataType(uint32_t t) {
  switch (t) {
    case 0x0002: case 0x0004: case 0x0008: case 0x0016: case 0x0032: case 0x0064:
    case 0x0102: case 0x0104: case 0x0108: case 0x0116: case 0x0132: case 0x0164:
    case 0x0204: case 0x0208: case 0x0216: case 0x0226: case 0x0232: case 0x0264:
    case 0x0302: case 0x0304: case 0x0308: case 0x0316: case 0x0332:
    case 0x0402: case 0x0404: case 0x0408: case 0x0416: case 0x0432:
    case 0x0508: case 0x0608:
      return t;
    default:
      return kTensorUndefined;
  }
}

uint32_t acceptMemType(uint32_t memType) { return memType <= 1 ? memType : kTensorUndefined; }

}  // namespace zelto::context_blob

using namespace zelto::context_blob;

namespace {

// The verifier of every size-given read: default options, no identifier.
bool verified(const void* blob, uint32_t size, uint64_t* computed) {
  // Cleared first, so a null or oversized buffer leaves 0 here and not a leftover value.
  if (computed) *computed = 0;
  // The library's Verifier asserts that the size is below its limit, so larger sizes are refused
  // before it is constructed.
  if (!blob || size >= FLATBUFFERS_MAX_BUFFER_SIZE) return false;
  flatbuffers::Verifier v(static_cast<const uint8_t*>(blob), size, flatbuffers::Verifier::Options());
  // The generated accessors do no bounds checks of their own, so this has to succeed before a
  // sized reader follows the first offset.
  const bool ok = fb::VerifyContextBlobBuffer(v);
  if (computed) *computed = v.GetComputedSize();
  return ok;
}

// Tells why no table was returned: null covers a missing buffer and also one that failed
// verification, while versioning covers a root whose union has another type or no value.
enum class Access { ok, null, versioning };

// A size that stands for "none given": the blob is trusted.
constexpr uint64_t kTrusted = UINT64_MAX;

// The contents of a blob, verified first when a size is given.
const fb::ContextBlobV1* contents(const void* blob, uint64_t size, Access* why) {
  *why = Access::null;
  // The reason is set ahead of each step to what a failure of that step means, so the early
  // returns need not set it.
  if (!blob) return nullptr;
  // The cast loses nothing: sizes arrive as widened uint32_t values, and kTrusted is sorted out
  // before it.
  if (size != kTrusted && !verified(blob, static_cast<uint32_t>(size), nullptr)) return nullptr;
  *why = Access::versioning;
  const fb::ContextBlob* root = fb::GetContextBlob(blob);
  if (root->contents_type() != fb::ContextBlobContents_ContextBlobV1) return nullptr;
  const fb::ContextBlobV1* c = root->contents_as_ContextBlobV1();
  if (c) *why = Access::ok;
  return c;
}

// The access checks shared by the readers, with their two lines.
const fb::ContextBlobV1* access(const void* blob, uint64_t size) {
  Access why;
  const fb::ContextBlobV1* c = contents(blob, size, &why);
  if (why == Access::null) OrmandLog::log(1, " <%c> Unable to access Context Blob contents\n", 'E');
  else if (why == Access::versioning) OrmandLog::log(1, " <%c> Versioning error found in Context Blob contents\n", 'E');
  return c;
}

// An absent vector counts as 0, so loops and length checks treat it like an empty one.
template <typename T>
size_t count(const flatbuffers::Vector<T>* v) {
  return v ? v->size() : 0;
}

// The 64-bit index is compared before it is narrowed, so 4294967296 is refused and cannot wrap to
// element 0. An absent vector and an index past the end both give null, which callers have to
// test.
template <typename T>
auto entry(const flatbuffers::Vector<T>* v, uint64_t i) -> decltype(v->Get(0)) {
  if (!v || i >= v->size()) return nullptr;
  return v->Get(static_cast<flatbuffers::uoffset_t>(i));
}

// The position in v is the position in f.pairs, and writeSettings uses the same numbering:
// enableTrevo is pair 3, enableSlcAlloc is pair 7. Reordering one side alone would swap features
// without an error.
void readFeatures(const fb::GraphSettingsV1* s, PexilFeatures& f) {
  const uint32_t v[9] = {s->feature0(), s->feature1(), s->feature2(), s->enableTrevo(), s->enableTrevoWeights(),
                         s->enableSparseWeightsCompression(), s->feature6(), s->enableSlcAlloc(), s->feature8()};
  for (int i = 0; i < 9; ++i) f.pairs[i].value = v[i];
}

// Creates one PexilTensor per entry and stops at the first bad one. After false, both vectors
// still hold the tensors made so far, the last of them possibly half filled.
bool readTensorEntries(const flatbuffers::Vector<flatbuffers::Offset<fb::TensorEntry>>* list,
                       std::vector<PexilTensor*>& all, std::vector<PexilTensor*>& out) {
  for (size_t i = 0; i < count(list); ++i) {
    const fb::TensorEntry* e = entry(list, i);
    const fb::TensorV1* t = e ? e->tensor_as_TensorV1() : nullptr;
    if (!t) {
      OrmandLog::log(1, " <%c> Failed to get tensor at index %d: nullptr\n", 'E', static_cast<int>(i));
      return false;
    }
    auto* tensor = new PexilTensor();
    // Recorded before the remaining checks, so the caller can free this tensor even when one of
    // them fails.
    all.push_back(tensor);
    out.push_back(tensor);
    if (t->name()) tensor->nameStorage().assign(t->name()->c_str(), t->name()->size());
    tensor->setInputDef(t->inputDefNodeId(), t->inputDefOutputIndex());
    const auto* dims = t->dimensions();
    // The stored dimensions must cover the rank: rank 4 with 3 values is refused, while rank 4
    // with 5 values passes and hands over all 5.
    if (count(dims) < t->rank()) {
      OrmandLog::log(1, " <E> Tensor %u has %zu dimensions for rank %u\n", t->id(), count(dims), t->rank());
      return false;
    }
    const auto* dyn = t->isDynamicDimensions();
    zelto::ZeltoTensor& d = tensor->descriptor();
    d.version = zelto::kTensorVersion2;
    d.id = t->id();
    d.type = acceptTensorType(t->type());
    d.dataType = acceptDataType(t->dataType());
    d.memType = acceptMemType(t->memType());
    d.rank = t->rank();
    d.dataFormat = t->dataFormat();
    // Format 1 needs layout 0 and a HybridCoo member, whose two words are copied. For other
    // formats this function leaves the sparse fields of the descriptor alone.
    if (d.dataFormat == 1) {
      const fb::SparseParams* sp = t->sparseParams();
      const fb::HybridCoo* coo = sp ? sp->hybridCoo_as_HybridCoo() : nullptr;
      if (!sp || sp->layout() != 0 || !coo) {
        OrmandLog::log(1, " <E> Tensor data format is sparse but sparse layout is undefined\n");
        return false;
      }
      d.sparseType = 0;
      d.sparseParams[0] = coo->word0();
      d.sparseParams[1] = coo->word1();
    }
    // Points into the tensor's own name storage, so it is taken after the assignment above;
    // changing that string later could leave d.name dangling.
    d.name = tensor->nameStorage().c_str();
    tensor->setDimensions(dims ? dims->data() : nullptr, count(dims));
    // Flags of another length than the rank are dropped.
    if (dyn && dyn->size() == t->rank())
      tensor->setDynamicDimensions(dyn->data(), dyn->size());
    else
      tensor->setDynamicDimensions(nullptr, 0);
    // Derived from the descriptor, so it has to come after the dynamic flags are stored.
    if (zelto::tensorHasDynamicDimensions(d))
      tensor->settings().set<bool>(5, true, OVERRIDE, TensorPexilSettings::kKeepScope);
  }
  return true;
}

}  // namespace

// A buffer can pass verification and still disagree with itself, so the counts are compared as
// well.
bool checkContextBlob(const void* blob, uint32_t size, uint64_t& computedSize) {
  // A null blob fails here too but falls through to the next test, which logs its own message for
  // it.
  if (!verified(blob, size, &computedSize)) {
    if (blob) {
      OrmandLog::log(5, " <%c> Malformed context blob, invalid flatbuffer\n", 'D');
      return false;
    }
  }
  if (!blob) {
    OrmandLog::log(1, " <%c> Unable to access Context Blob contents\n", 'E');
    return false;
  }
  const fb::ContextBlob* root = fb::GetContextBlob(blob);
  if (root->contents_type() != fb::ContextBlobContents_ContextBlobV1) {
    OrmandLog::log(5, " <%c> Context blob contains unknown flatbuffer union type\n", 'D');
    return false;
  }
  const fb::ContextBlobV1* c = root->contents_as_ContextBlobV1();
  if (!c) {
    OrmandLog::log(1, " <%c> Unable to access Context Blob contents\n", 'E');
    return false;
  }
  const uint64_t n = c->numGraphs();
  const size_t lists = count(c->graphSettingsLists()), infos = count(c->graphInfos());
  // Graph g is looked up at index g in both vectors, so numGraphs 2 needs exactly 2 entries in
  // each.
  if (lists != n || infos != n) {
    OrmandLog::log(5,
                   " <%c> Number of graph settings lists (%zu) / graph metadata (%zu) do not match the number of "
                   "graphs specified: (%llu)\n",
                   'D', lists, infos, static_cast<unsigned long long>(n));
    return false;
  }
  // The pickle list is optional, but once present it needs one entry per graph; an empty list
  // beside 2 graphs is refused.
  if (c->pickles() && c->pickles()->size() != n) {
    OrmandLog::log(5, " <%c> Number of pickles (%zu) do not match the number of graphs specified: (%llu)\n", 'D',
                   size_t{c->pickles()->size()}, static_cast<unsigned long long>(n));
    return false;
  }
  return true;
}

uint32_t validateContextBlob(const void* blob, uint32_t size) {
  uint64_t computed = 0;
  if (checkContextBlob(blob, size, computed)) return 0;
  OrmandLog::log(1, " <E> Flatbuffer validation failed\n");
  return 5005;
}

// The outputs are written only after the access checks, so a failure leaves them unchanged. The
// count returned is the size readPexilFeatures expects of its vectors.
bool readContextMetadata(const void* blob, uint32_t size, uint64_t& numGraphs, uint32_t& contextPriority,
                         bool& metadataFlag1, bool& metadataFlag2) {
  const fb::ContextBlobV1* c = access(blob, size);
  if (!c) return false;
  numGraphs = c->numGraphs();
  contextPriority = zelto::toValidPriority(c->contextPriority());
  metadataFlag1 = c->metadataFlag1();
  metadataFlag2 = c->metadataFlag2();
  return true;
}

uint32_t deserializeContextMetadata(const void* blob, uint32_t size, uint64_t& numGraphs, uint32_t& contextPriority,
                                    bool& metadataFlag1, bool& metadataFlag2) {
  if (readContextMetadata(blob, size, numGraphs, contextPriority, metadataFlag1, metadataFlag2)) return 0;
  OrmandLog::log(1, " <E> Failed to deserialize context metadata from flatbuffer\n");
  return 5005;
}

namespace {

bool contextLists(const void* blob, std::vector<uint64_t>* listA, std::vector<uint64_t>* listB, uint64_t size) {
  const fb::ContextBlobV1* c = access(blob, size);
  if (!c) return false;
  // An absent list leaves the caller's vector as it was, without clearing it. A null destination
  // skips that list.
  if (listA && c->metadataListA()) listA->assign(c->metadataListA()->begin(), c->metadataListA()->end());
  if (listB && c->metadataListB()) listB->assign(c->metadataListB()->begin(), c->metadataListB()->end());
  return true;
}

}  // namespace

bool readContextLists(const void* blob, std::vector<uint64_t>* listA, std::vector<uint64_t>* listB) {
  return contextLists(blob, listA, listB, kTrusted);
}

bool readContextLists(const void* blob, std::vector<uint64_t>* listA, std::vector<uint64_t>* listB, uint32_t size) {
  // Even the largest uint32_t, 4294967295, stays distinct from kTrusted once widened, so this form
  // always verifies.
  return contextLists(blob, listA, listB, size);
}

bool readPexilFeatures(const void* blob, uint32_t size, std::vector<PexilFeatures>& primary,
                       std::vector<PexilFeatures>& secondary) {
  const fb::ContextBlobV1* c = access(blob, size);
  if (!c) return false;
  const uint64_t n = c->numGraphs();
  // Records are overwritten in place and not appended, so the caller sizes the vectors to the
  // graph count beforehand.
  if (primary.size() != n) {
    OrmandLog::log(1, " <%c> There are %llu graphs but %zu sets of PexilFeatures were read\n", 'E',
                   static_cast<unsigned long long>(n), primary.size());
    return false;
  }
  // The secondary records are written at the same indices: they must be there too.
  if (secondary.size() != n) {
    OrmandLog::log(1, " <%c> There are %llu graphs but %zu sets of PexilFeatures were read\n", 'E',
                   static_cast<unsigned long long>(n), secondary.size());
    return false;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const fb::GraphSettingsList* list = entry(c->graphSettingsLists(), i);
    const fb::GraphSettingsV1* p = list ? list->primarySettings_as_GraphSettingsV1() : nullptr;
    if (!p) {
      OrmandLog::log(1, " <%c> Versioning error found in Context Blob contents\n", 'E');
      return false;
    }
    const fb::GraphSettingsV1* s = list->secondarySettings_as_GraphSettingsV1();
    readFeatures(p, primary[i]);
    // When the secondary settings are absent or of another type, the primary ones stand in and
    // both records get equal values.
    readFeatures(s ? s : p, secondary[i]);
  }
  return true;
}

uint32_t deserializePexilFeatures(const void* blob, uint32_t size, std::vector<PexilFeatures>& primary,
                                  std::vector<PexilFeatures>& secondary) {
  if (readPexilFeatures(blob, size, primary, secondary)) return 0;
  OrmandLog::log(1, " <E> Failed to deserialize PEXIL features from flatbuffer\n");
  return 5005;
}

namespace {

// Null covers three cases: no entry at that index, a union of another type, and a union without a
// value.
const fb::GraphInfoV1* graphInfoOf(const fb::ContextBlobV1* c, uint64_t g) {
  const fb::GraphInfoEntry* e = entry(c->graphInfos(), g);
  const fb::GraphInfoV1* info = e ? e->info_as_GraphInfoV1() : nullptr;
  if (!info) OrmandLog::log(1, " <%c> Unable to access GraphInfo contents\n", 'E');
  return info;
}

}  // namespace

// Gives the settings and tensor counts of a graph without creating tensors. All checks come before
// the first assignment, so a failure leaves config unchanged.
bool readGraphLoadConfig(const void* blob, uint32_t size, uint64_t g, GraphLoadConfig& config) {
  const fb::ContextBlobV1* c = access(blob, size);
  if (!c) return false;
  // A blob that stores no numGraphs is treated as having no graphs. With 2 graphs, indices 0 and 1
  // pass and 2 is refused.
  if (!flatbuffers::IsFieldPresent(c, fb::ContextBlobV1::VT_NUMGRAPHS) || g >= c->numGraphs()) {
    OrmandLog::log(5, " <%c> Trying to get graphIndex %llu but only %llu graphs exist\n", 'D',
                   static_cast<unsigned long long>(g), static_cast<unsigned long long>(c->numGraphs()));
    return false;
  }
  const fb::GraphInfoV1* info = graphInfoOf(c, g);
  if (!info) return false;
  const fb::GraphSettingsList* list = entry(c->graphSettingsLists(), g);
  const fb::GraphSettingsV1* p = list ? list->primarySettings_as_GraphSettingsV1() : nullptr;
  if (!p) {
    OrmandLog::log(1, " <%c> Versioning error found in Context Blob contents\n", 'E');
    return false;
  }
  config.name = info->name() ? info->name()->str() : std::string();
  config.id = info->id();
  config.priority = zelto::toValidPriority(p->priority());
  config.sarnThreads = p->sarnThreads();
  config.tolmBgThreads = p->tolmBgThreads();
  config.settingValue40 = p->settingValue40();
  config.settingValue39 = p->settingValue39();
  config.settingFlag11 = p->settingFlag11();
  config.settingFlag12 = p->settingFlag12();
  config.settingValue16 = p->settingValue16();
  config.numInputs = static_cast<uint32_t>(count(info->inputs()));
  config.numOutputs = static_cast<uint32_t>(count(info->outputs()));
  return true;
}

uint32_t fastDeserializeGraph(const void* blob, uint32_t size, uint64_t g, GraphLoadConfig& config) {
  if (readGraphLoadConfig(blob, size, g, config)) return 0;
  OrmandLog::log(1, " <E> Failed to fast deserialize graph %llu from flatbuffer\n", static_cast<unsigned long long>(g));
  return 5005;
}

bool readGraphInfo(const void* blob, uint32_t size, uint64_t g, GraphLoadConfig& config,
                   std::map<uint32_t, std::string>& idNames, std::vector<PexilTensor*>& tensors,
                   std::vector<PexilTensor*>& inputs, std::vector<PexilTensor*>& outputs, PexilGraphValues& values,
                   std::unordered_map<std::string, std::vector<uint32_t>>& namedIdLists) {
  if (!readGraphLoadConfig(blob, size, g, config)) return false;
  // readGraphLoadConfig hands back no table, so the contents are fetched again, at the cost of a
  // second verification.
  const fb::ContextBlobV1* c = access(blob, size);
  if (!c) return false;
  const fb::GraphInfoV1* info = graphInfoOf(c, g);
  if (!info) return false;
  for (size_t i = 0; i < count(info->idNames()); ++i) {
    const fb::IdName* e = entry(info->idNames(), i);
    if (!e) continue;
    // When an id occurs twice, emplace keeps the first name; for the named lists below, the last
    // one wins, because assign replaces the earlier ids.
    idNames.emplace(e->id(), e->name() ? e->name()->str() : std::string());
  }
  if (!readTensorEntries(info->inputs(), tensors, inputs)) return false;
  if (!readTensorEntries(info->outputs(), tensors, outputs)) return false;
  values.value5 = info->value5();
  values.value6 = info->value6();
  values.value7 = info->value7();
  values.value8 = info->value8();
  values.value9 = info->value9();
  // Cleared only once no check is left that can fail: deserializeGraph passes the graph's own map,
  // which a refused blob must leave intact.
  namedIdLists.clear();
  const fb::NamedIdLists* lists = info->namedIdLists();
  for (size_t i = 0; lists && i < count(lists->lists()); ++i) {
    const fb::NamedIdList* l = entry(lists->lists(), i);
    if (!l || !l->name() || !l->ids()) continue;
    namedIdLists[l->name()->str()].assign(l->ids()->begin(), l->ids()->end());
  }
  return true;
}

// Results are gathered in locals and moved into the graph at the end, so after 5005 the graph is
// unchanged, though config and tensors may already have been filled. The load settings go to
// config and are not applied to the graph.
uint32_t deserializeGraph(const void* blob, uint32_t size, uint64_t g, PexilGraph& graph, GraphLoadConfig& config,
                          std::vector<PexilTensor*>& tensors) {
  std::map<uint32_t, std::string> idNames;
  std::vector<PexilTensor*> inputs, outputs;
  PexilGraphValues values;
  if (!readGraphInfo(blob, size, g, config, idNames, tensors, inputs, outputs, values, graph.namedIdLists)) {
    OrmandLog::log(1, " <E> Failed to deserialize graph %llu from flatbuffer\n", static_cast<unsigned long long>(g));
    return 5005;
  }
  graph.setName(config.name);
  graph.graphId = config.id;
  // The previous pointers are replaced without deleting their tensors.
  graph.inputs = std::move(inputs);
  graph.outputs = std::move(outputs);
  graph.idNames = std::move(idNames);
  graph.values = values;
  return 0;
}

namespace {

bool graphPickle(const void* blob, uint64_t g, uint64_t& pickleSize, const uint8_t*& pickle, uint64_t size) {
  Access why;
  const fb::ContextBlobV1* c = contents(blob, size, &why);
  if (!c) {
    if (why == Access::null) OrmandLog::log(1, " <%c> Unable to access Context Blob contents\n", 'E');
    else OrmandLog::log(1, " <%c> Failed to parse zelto pexil context binary\n", 'E');
    return false;
  }
  const bool hasN = flatbuffers::IsFieldPresent(c, fb::ContextBlobV1::VT_NUMGRAPHS);
  // With 3 graphs, index 3 fails here. When the count is 0 or not stored, the index is checked
  // against the pickle list alone.
  if (hasN && c->numGraphs() != 0 && g > c->numGraphs() - 1) {
    OrmandLog::log(1, " <%c> Trying to get graph at index %llu but there are only %llu graphs\n", 'E',
                   static_cast<unsigned long long>(g), static_cast<unsigned long long>(c->numGraphs()));
    return false;
  }
  // A blob without pickles counts as success and leaves pickleSize and pickle untouched, so
  // callers initialise both to recognise this case.
  if (count(c->pickles()) == 0) return true;
  const fb::Pickle* p = entry(c->pickles(), g);
  if (!p) {
    OrmandLog::log(1, " <%c> Trying to get graph at index %llu but there are only %llu graphs\n", 'E',
                   static_cast<unsigned long long>(g), static_cast<unsigned long long>(c->pickles()->size()));
    return false;
  }
  pickleSize = count(p->data());
  // The pointer leads into the blob and is valid only while the caller keeps that buffer.
  pickle = p->data() ? p->data()->data() : nullptr;
  return true;
}

}  // namespace

bool getGraphPickle(const void* blob, uint64_t g, uint64_t& pickleSize, const uint8_t*& pickle) {
  return graphPickle(blob, g, pickleSize, pickle, kTrusted);
}

bool getGraphPickle(const void* blob, uint64_t g, uint64_t& pickleSize, const uint8_t*& pickle, uint32_t size) {
  return graphPickle(blob, g, pickleSize, pickle, size);
}
