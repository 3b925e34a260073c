/*
 * Converts binary info records between their in-memory form and FlatBuffers tables, and
 * deep-copies and releases them. packBinaryInfo walks a record down through body, graphs and
 * tensors, building children before the tables that refer to them; unpackBinaryInfo walks the
 * tables the same way into malloc-family memory. The version numbers in records, graphs and
 * tensors decide which fields exist, and the release functions trust them, so a version must be
 * set before a partly filled object is released. Metadata payload bytes live outside the record,
 * in two maps the caller passes alongside it. A failed unpack or copy releases what it had built.
 */
#include "backend/context/binary_info_records.h"

#include <flatbuffers/flatbuffers.h>

#include <cstdlib>
#include <cstring>

#include "backend/context/binary_info_generated.h"
#include "socinfo/api_enum_names.h"

namespace bf = zelto::pexil::fb::binfo;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::Vector;
using zelto::ZeltoBwAxisScaleOffsetMapped;
using zelto::ZeltoQuantizationPayload;
using zelto::toValidDataType;
using zelto::toValidDefinition;
using zelto::toValidQuantizationEncoding;
using zelto::toValidQuantizationEncodingMapping;
using zelto::toValidSparseLayoutType;
using zelto::toValidTensorMemType;

namespace {

// The memory kind decides who owns clientBufData. With kMemRaw the descriptor owns a heap block,
// which copyTensor duplicates and releaseTensor frees. With kMemHandle or kMemRetrieveRaw the
// pointer is borrowed: copyTensor carries over the address alone, and releaseTensor does not free
// it.
constexpr uint32_t kMemRaw = 0;
constexpr uint32_t kMemHandle = 1;
constexpr uint32_t kMemRetrieveRaw = 2;
// The dataFormat value for which readTensor takes sparse parameters from the table; with another
// format they are ignored.
constexpr uint32_t kSparseFormat = 1;

// ---- owned memory

char* dupText(const char* s) {
  // Copies the terminating zero too, so an empty string still gets a one-byte block. Null
  // therefore means either no source or a failed allocation, and callers that care test the source
  // first.
  if (!s) return nullptr;
  const size_t n = std::strlen(s);
  char* d = static_cast<char*>(std::malloc(n + 1));
  if (d) std::memcpy(d, s, n + 1);
  return d;
}

// Makes a flat copy, so pointers inside the elements still refer to the source's memory until the
// caller replaces them. A null result can mean nothing to copy or a failed allocation; a caller
// tells them apart by checking whether n was nonzero, as copyMetadata does.
template <typename T>
T* dupArray(const T* src, size_t n) {
  if (!src || n == 0) return nullptr;
  T* d = static_cast<T*>(std::malloc(n * sizeof(T)));
  if (d) std::memcpy(d, src, n * sizeof(T));
  return d;
}

// The zero fill matters as much as the memory: arrays are filled element by element, and when
// filling stops halfway the release functions run over the whole array and must find null pointers
// in the untouched part.
template <typename T>
T* zeroArray(size_t n) {
  return n ? static_cast<T*>(std::calloc(n, sizeof(T))) : nullptr;
}

// Frees by quantizationEncoding, which tells which payload member is in use. The encoding must
// therefore be set before the first allocation is hung on the payload, and must not be changed
// while it still holds memory. Zeroing the payload afterwards makes a second call free only nulls.
void releaseQuantization(ZeltoTensor& t) {
  switch (t.quantizationEncoding) {
    case zelto::kEncodingAxisScaleOffset:
      std::free(t.quantization.axisScaleOffset.scaleOffsets);
      break;
    case zelto::kEncodingBwAxisScaleOffset:
      std::free(t.quantization.bwAxisScaleOffset.scales);
      std::free(t.quantization.bwAxisScaleOffset.offsets);
      break;
    // The mapped form sits behind its own heap block, so its two arrays have to go before the
    // block that holds their addresses.
    case zelto::kEncodingBwAxisScaleOffsetMapped:
      if (auto* m = t.quantization.bwAxisScaleOffsetMapped) {
        std::free(m->scales);
        std::free(m->offsets);
        std::free(m);
      }
      break;
    default:
      break;
  }
  std::memset(&t.quantization, 0, sizeof t.quantization);
}

// Version and memType are read here to settle ownership, so the memset has to come last. It also
// leaves the descriptor in the all-zero state, where another release frees nothing.
void releaseTensor(ZeltoTensor& t) {
  std::free(const_cast<char*>(t.name));
  std::free(t.dimensions);
  releaseQuantization(t);
  if (t.version == zelto::kTensorVersion2) std::free(t.isDynamicDimensions);
  if (t.memType == kMemRaw) std::free(t.clientBufData);
  std::memset(&t, 0, sizeof t);
}

// Takes the pointer by reference so the owner's copy becomes null. The count must be the one the
// array was allocated with; a null array with a nonzero count is accepted, which is what a failed
// allocation in copyTensors leaves behind.
void releaseTensors(ZeltoTensor*& array, uint32_t count) {
  if (array)
    for (uint32_t i = 0; i < count; ++i) releaseTensor(array[i]);
  std::free(array);
  array = nullptr;
}

// A version outside 1 to 3 marks a graph that holds nothing, and its fields are left alone. Later
// versions add to earlier ones: version 2 brings the extra tensors and version 3 the blob on top
// of them, so a version 3 graph runs through every step here.
void releaseGraph(BinaryInfoGraphRecord& g) {
  if (g.version < 1 || g.version > 3) return;
  std::free(g.graphName);
  releaseTensors(g.graphInputs, g.numGraphInputs);
  releaseTensors(g.graphOutputs, g.numGraphOutputs);
  if (g.version >= 2) releaseTensors(g.extraTensors, g.numExtraTensors);
  if (g.version == 3) std::free(g.graphBlobInfo);
  std::memset(&g, 0, sizeof g);
  // Set after the memset, so the released graph carries the explicit marker that readGraphs and
  // copyGraphs also give to graphs not yet filled.
  g.version = kBinaryInfoUndefined;
}

void releaseGraphs(BinaryInfoGraphRecord*& graphs, uint32_t count) {
  if (graphs)
    for (uint32_t i = 0; i < count; ++i) releaseGraph(graphs[i]);
  std::free(graphs);
  graphs = nullptr;
}

// Works on a half-built record as well: entries come from zeroed or cleared arrays, so an entry
// that was not reached has null items. Payload bytes are not touched, since they belong to the
// caller's maps.
void releaseMetadata(BinaryInfoMetadataRecord*& m) {
  if (!m) return;
  if (m->entries)
    for (uint32_t i = 0; i < m->numEntries; ++i) std::free(m->entries[i].items);
  std::free(m->entries);
  std::free(m);
  m = nullptr;
}

// ---- stored codes

uint32_t storedType(uint32_t type) {
  // Stored codes 11 and 12 are exchanged relative to the descriptor's. The mapping is its own
  // inverse, so packTensor and readTensor share it: a type of 11 is stored as 12 and read back as
  // 11. Codes up to 13 otherwise pass unchanged, and 14 or more becomes undefined.
  if (type == 11) return 12;
  if (type == 12) return 11;
  return type <= 13 ? type : kBinaryInfoUndefined;
}

// ---- packing

template <typename T>
Offset<Vector<T>> vectorOf(FlatBufferBuilder& b, const T* data, size_t n) {
  // Null or empty input still yields a vector of length zero, not an absent field. Readers can
  // tell the two apart, and readTensor depends on that to recognise version 2 descriptors.
  return data && n ? b.CreateVector(data, n) : b.CreateVector(static_cast<const T*>(nullptr), 0);
}

// FlatBuffers does not allow a string, vector or table to be started while another table is open,
// so the name, the vectors and the quantization payload are finished first and only their offsets
// go into the final call. A false return leaves out unset, and comes before anything has been
// written for this descriptor.
bool packTensor(FlatBufferBuilder& b, const ZeltoTensor& d, Offset<bf::BinaryInfoTensor>& out) {
  // Only the two descriptor versions have a stored form; leaving one out would
  // give a vector shorter than its count.
  if (d.version != zelto::kTensorVersion1 && d.version != zelto::kTensorVersion2) return false;
  const ZeltoQuantizationPayload& q = d.quantization;
  // The defaults describe an unknown encoding: code undefined, and a union member that matches the
  // zero scale and offset written in the default case. A payload is present even then, so
  // readQuantization does not turn to the legacy field.
  bf::QuantEncodingPayload member = bf::QuantEncodingPayload_QuantScaleOffset;
  uint32_t encoding = kBinaryInfoUndefined;
  Offset<void> payload;
  switch (d.quantizationEncoding) {
    case zelto::kEncodingScaleOffset:
      encoding = 0;
      // The stored offset is unsigned while the descriptor's is signed. The cast wraps and
      // readQuantization casts back, so -5 is stored as 4294967291 and read as -5.
      payload = bf::CreateQuantScaleOffset(b, q.scaleOffset.scale, static_cast<uint32_t>(q.scaleOffset.offset)).Union();
      break;
    case zelto::kEncodingAxisScaleOffset: {
      std::vector<Offset<bf::QuantScaleOffset>> pairs;
      if (q.axisScaleOffset.scaleOffsets)
        for (uint32_t i = 0; i < q.axisScaleOffset.numScaleOffsets; ++i)
          pairs.push_back(bf::CreateQuantScaleOffset(b, q.axisScaleOffset.scaleOffsets[i].scale,
                                                     static_cast<uint32_t>(q.axisScaleOffset.scaleOffsets[i].offset)));
      // The vector holds offsets to the pair tables, so these must be finished before it is begun.
      // That is why the pairs are first gathered in a std::vector.
      const auto v = b.CreateVector(pairs);
      encoding = 1;
      member = bf::QuantEncodingPayload_QuantAxisScaleOffset;
      payload = bf::CreateQuantAxisScaleOffset(b, static_cast<int32_t>(q.axisScaleOffset.axis),
                                               q.axisScaleOffset.numScaleOffsets, v)
                    .Union();
      break;
    }
    case zelto::kEncodingBwScaleOffset:
      encoding = 2;
      member = bf::QuantEncodingPayload_QuantBwScaleOffset;
      payload = bf::CreateQuantBwScaleOffset(b, q.bwScaleOffset.bitwidth, q.bwScaleOffset.scale, q.bwScaleOffset.offset)
                    .Union();
      break;
    case zelto::kEncodingBwAxisScaleOffset: {
      const auto& p = q.bwAxisScaleOffset;
      const auto scales = vectorOf(b, p.scales, p.numElements);
      const auto offsets = vectorOf(b, p.offsets, p.numElements);
      encoding = 3;
      member = bf::QuantEncodingPayload_QuantBwAxisScaleOffset;
      payload = bf::CreateQuantBwAxisScaleOffset(b, static_cast<int32_t>(p.axis), p.bitwidth, p.numElements, scales,
                                                 offsets)
                    .Union();
      break;
    }
    case zelto::kEncodingBwAxisScaleOffsetMapped:
      encoding = 8;
      if (const ZeltoBwAxisScaleOffsetMapped* m = q.bwAxisScaleOffsetMapped) {
        const auto scales = vectorOf(b, m->scales, m->numElements);
        // Offsets are optional in this encoding. A null array becomes an empty vector, which
        // readQuantization accepts and turns back into null; the scales, in contrast, must match
        // numElements.
        const auto offsets = vectorOf(b, m->offsets, m->offsets ? m->numElements : 0);
        member = bf::QuantEncodingPayload_QuantBwAxisScaleOffsetMapped;
        payload = bf::CreateQuantBwAxisScaleOffsetMapped(b, m->axis, m->bitwidth,
                                                         toValidQuantizationEncodingMapping(m->mapping),
                                                         m->numElements, scales, offsets)
                      .Union();
      } else {
        // With no mapped block, the member type stays at plain scale-offset while the code says
        // mapped. On reading, the accessor for the mapped table returns null because of that
        // mismatch, and the quantization ends up undefined.
        payload = bf::CreateQuantScaleOffset(b, 0.0f, 0).Union();
      }
      break;
    default:
      payload = bf::CreateQuantScaleOffset(b, 0.0f, 0).Union();
      break;
  }
  const auto name = b.CreateString(d.name ? d.name : "");
  const auto dims = vectorOf(b, d.dimensions, d.rank);
  const auto reserved = b.CreateVector(static_cast<const uint32_t*>(nullptr), 0);
  Offset<Vector<uint8_t>> dynamic;
  Offset<bf::BinaryInfoSparseParams> sparse;
  // These two fields are what mark a version 2 descriptor in the stored form, which has no tensor
  // version written by this call. For version 1 both offsets stay zero and the fields are absent;
  // for version 2 both are written even if there are no flags, so readTensor restores the right
  // version.
  if (d.version == zelto::kTensorVersion2) {
    dynamic = vectorOf(b, d.isDynamicDimensions, d.rank);
    const auto coo = bf::CreateBinaryInfoHybridCoo(b, d.sparseParams[0], d.sparseParams[1]);
    sparse = bf::CreateBinaryInfoSparseParams(b, toValidSparseLayoutType(d.sparseType), coo);
  }
  out = bf::CreateBinaryInfoTensor(b, d.id, storedType(d.type), d.dataFormat, toValidDataType(d.dataType),
                                   toValidDefinition(d.encodingDefinition), 0, d.rank, dims, reserved, name,
                                   toValidTensorMemType(d.memType), dynamic, sparse,
                                   toValidQuantizationEncoding(encoding), member, payload);
  return true;
}

// Stops at the first descriptor that cannot be packed. Tables already written for earlier ones
// stay in the builder, which has no undo here, and out is left unset.
bool packTensors(FlatBufferBuilder& b, const ZeltoTensor* array, uint32_t count,
                 Offset<Vector<Offset<bf::BinaryInfoTensor>>>& out) {
  std::vector<Offset<bf::BinaryInfoTensor>> v;
  if (array)
    for (uint32_t i = 0; i < count; ++i) {
      Offset<bf::BinaryInfoTensor> t;
      if (!packTensor(b, array[i], t)) return false;
      v.push_back(t);
    }
  out = b.CreateVector(v);
  return true;
}

bool packGraph(FlatBufferBuilder& b, const BinaryInfoGraphRecord& g, Offset<bf::BinaryInfoGraphEntry>& out) {
  if (g.version < 1 || g.version > 3) return false;
  // A packed graph needs a name and at least one input and one output. Readers are more lenient:
  // readGraphV1 accepts zero counts and a missing name, so a graph that was read successfully may
  // still be refused here.
  if (!g.graphName || !g.numGraphInputs || !g.graphInputs || !g.numGraphOutputs || !g.graphOutputs) return false;
  Offset<Vector<Offset<bf::BinaryInfoTensor>>> in, outs, extra;
  if (!packTensors(b, g.graphInputs, g.numGraphInputs, in) || !packTensors(b, g.graphOutputs, g.numGraphOutputs, outs))
    return false;
  const auto name = b.CreateString(g.graphName);
  // Versions nest: the version 2 table holds the version 1 table, and version 3 holds version 2. A
  // version 3 graph therefore writes three tables, and body moves on to the outermost one.
  const auto v1 = bf::CreateBinaryInfoGraphV1(b, name, g.numGraphInputs, in, g.numGraphOutputs, outs);
  Offset<void> body = v1.Union();
  if (g.version >= 2) {
    if (g.numExtraTensors && !g.extraTensors) return false;
    if (!packTensors(b, g.extraTensors, g.numExtraTensors, extra)) return false;
    const auto v2 = bf::CreateBinaryInfoGraphV2(b, v1, g.numExtraTensors, extra);
    body = v2.Union();
    if (g.version == 3) {
      if (g.graphBlobInfoSize && !g.graphBlobInfo) return false;
      const auto blob = vectorOf(b, g.graphBlobInfo, g.graphBlobInfoSize);
      body = bf::CreateBinaryInfoGraphV3(b, v2, g.graphBlobInfoSize, blob).Union();
    }
  }
  // The version number doubles as the union's type tag, so the enum values must equal the
  // versions. readGraph rejects an entry where the two differ.
  out = bf::CreateBinaryInfoGraphEntry(b, g.version, static_cast<bf::BinaryInfoGraphVersions>(g.version), body);
  return true;
}

bool packGraphs(FlatBufferBuilder& b, const BinaryInfoGraphRecord* graphs, uint32_t count,
                Offset<Vector<Offset<bf::BinaryInfoGraphEntry>>>& out) {
  std::vector<Offset<bf::BinaryInfoGraphEntry>> v;
  if (graphs)
    for (uint32_t i = 0; i < count; ++i) {
      Offset<bf::BinaryInfoGraphEntry> e;
      if (!packGraph(b, graphs[i], e)) return false;
      v.push_back(e);
    }
  out = b.CreateVector(v);
  return true;
}

// The record must not be null; both callers test it first. Items are packed before their entry and
// entries before the outer vector, as nested objects have to be complete before something refers
// to them.
bool packMetadata(FlatBufferBuilder& b, const BinaryInfoMetadataRecord* m, const EntryPayloads& entryPayloads,
                  const ItemPayloads& itemPayloads, Offset<void>& out) {
  if (m->version != 1 || (m->numEntries && !m->entries)) return false;
  std::vector<Offset<bf::MetadataEntry>> entries;
  for (uint32_t i = 0; i < m->numEntries; ++i) {
    const MetadataEntryRecord& e = m->entries[i];
    if (e.version != 1 || (e.numItems && !e.items)) return false;
    std::vector<Offset<bf::MetadataItem>> items;
    for (uint32_t j = 0; j < e.numItems; ++j) {
      const MetadataItemRecord& it = e.items[j];
      if (it.version != 1) return false;
      Offset<Vector<uint8_t>> payload;
      // Payload bytes are looked up by the pair of entry key and item key. When there is no match
      // the offset stays zero and the field is left out, while an empty payload in the map is
      // written as an empty vector, so the difference survives a round trip through readMetadata.
      auto p = itemPayloads.find(itemPayloadKey(e.key, it.key));
      if (p != itemPayloads.end()) payload = b.CreateVector(p->second);
      const auto v1 = bf::CreateMetadataItemV1(b, it.key, it.value, payload);
      items.push_back(bf::CreateMetadataItem(b, bf::MetadataItemVersions_MetadataItemV1, v1.Union()));
    }
    const auto itemsAt = b.CreateVector(items);
    Offset<Vector<uint8_t>> payload;
    // The lookup uses the key alone, so two entries with the same key are written with the same
    // payload.
    auto p = entryPayloads.find(e.key);
    if (p != entryPayloads.end()) payload = b.CreateVector(p->second);
    const auto v1 = bf::CreateMetadataEntryV1(b, e.key, e.value, itemsAt, payload);
    entries.push_back(bf::CreateMetadataEntry(b, bf::MetadataEntryVersions_MetadataEntryV1, v1.Union()));
  }
  const auto v = b.CreateVector(entries);
  out = bf::CreateBinaryInfoMetadataV1(b, v).Union();
  return true;
}

// Also used for the base part of a version 2 record. Missing labels are written as empty strings,
// so after a round trip a null label comes back as an empty one.
bool packBodyV1(FlatBufferBuilder& b, const BinaryInfoRecordV1& r, Offset<bf::BinaryInfoV1>& out) {
  const auto labelA = b.CreateString(r.labelA ? r.labelA : "");
  const auto labelB = b.CreateString(r.labelB ? r.labelB : "");
  // A size without bytes would give an empty vector next to a nonzero size, which readBodyV1 would
  // refuse on the way back.
  if (r.backendInfoBlobSize && !r.backendInfoBlob) return false;
  const auto blob = vectorOf(b, r.backendInfoBlob, r.backendInfoBlobSize);
  Offset<Vector<Offset<bf::BinaryInfoTensor>>> tensors;
  if (!packTensors(b, r.numContextTensors ? r.contextTensors : nullptr, r.numContextTensors, tensors)) return false;
  Offset<Vector<Offset<bf::BinaryInfoGraphEntry>>> graphs;
  if (!packGraphs(b, r.graphs, r.numGraphs, graphs)) return false;
  // These are FlatBuffers structs, stored inline in the table and passed by address. They must
  // stay alive until the create call below has copied them.
  const bf::VersionTriple a(r.versionA.major, r.versionA.minor, r.versionA.patch);
  const bf::VersionTriple vb(r.versionB.major, r.versionB.minor, r.versionB.patch);
  const bf::VersionTriple c(r.versionC.major, r.versionC.minor, r.versionC.patch);
  const bf::VersionTriple d(r.versionD.major, r.versionD.minor, r.versionD.patch);
  out = bf::CreateBinaryInfoV1(b, r.backendId, labelA, &a, &vb, labelB, &c, &d, r.backendInfoBlobSize, blob, 0,
                               r.numContextTensors, tensors, r.numGraphs, graphs, r.contextBlobSize);
  return true;
}

// Differs from packBodyV1 in what surrounds the tensors and graphs: it has no versionD or backend
// blob, but carries metadata, context metadata bytes and socModel directly in one table.
bool packBodyV3(FlatBufferBuilder& b, const BinaryInfoRecordV3& r, const EntryPayloads& ep, const ItemPayloads& ip,
                Offset<bf::BinaryInfoV3>& out) {
  if (r.contextMetadataSize && !r.contextMetadata) return false;
  const auto contextMetadata = vectorOf(b, r.contextMetadata, r.contextMetadataSize);
  Offset<void> metadata;
  // A null record is allowed and leaves the offset at zero, which must go together with the NONE
  // tag chosen below; a union tag and its value have to be both present or both absent.
  if (r.metadata && !packMetadata(b, r.metadata, ep, ip, metadata)) return false;
  const auto labelA = b.CreateString(r.labelA ? r.labelA : "");
  const auto labelB = b.CreateString(r.labelB ? r.labelB : "");
  Offset<Vector<Offset<bf::BinaryInfoTensor>>> tensors;
  if (!packTensors(b, r.numContextTensors ? r.contextTensors : nullptr, r.numContextTensors, tensors)) return false;
  Offset<Vector<Offset<bf::BinaryInfoGraphEntry>>> graphs;
  if (!packGraphs(b, r.graphs, r.numGraphs, graphs)) return false;
  const bf::VersionTriple a(r.versionA.major, r.versionA.minor, r.versionA.patch);
  const bf::VersionTriple vb(r.versionB.major, r.versionB.minor, r.versionB.patch);
  const bf::VersionTriple c(r.versionC.major, r.versionC.minor, r.versionC.patch);
  out = bf::CreateBinaryInfoV3(b, r.backendId, labelA, &a, &vb, labelB, &c, 0, r.numContextTensors, tensors,
                               r.numGraphs, graphs, r.contextBlobSize,
                               r.metadata ? bf::BinaryInfoMetadata_BinaryInfoMetadataV1 : bf::BinaryInfoMetadata_NONE,
                               metadata, r.contextMetadataSize, contextMetadata, r.socModel);
  return true;
}

// ---- unpacking

BinaryInfoVersionTriple tripleOf(const bf::VersionTriple* t) {
  // A struct field that is absent from the table reads as null, and gives a value-initialized
  // triple instead of an error.
  return t ? BinaryInfoVersionTriple{t->major(), t->minor(), t->patch()} : BinaryInfoVersionTriple{};
}

// Treats an absent vector as length zero. Comparing this with a stored count also covers the null
// case, so once a nonzero count has matched, the vector can be dereferenced.
template <typename V>
uint32_t lengthOf(const V* v) {
  return v ? v->size() : 0;
}

// Bad quantization data does not fail the tensor. Whatever is missing, inconsistent or cannot be
// allocated ends in the undefined state, and readTensor goes on with the remaining fields. The
// caller must have set quantizationEncoding to undefined beforehand, since the cleanup goes by it.
void readQuantization(const bf::BinaryInfoTensor* t, ZeltoTensor& d) {
  d.encodingDefinition = toValidDefinition(t->encodingDefinition());
  ZeltoQuantizationPayload& q = d.quantization;
  // Frees what has been attached so far, then clears both codes. The release must come first
  // because it needs the old encoding to find the arrays. Before an encoding has been set it frees
  // nothing and merely zeroes the payload.
  auto undefined = [&d] {
    releaseQuantization(d);
    d.quantizationEncoding = kBinaryInfoUndefined;
    d.encodingDefinition = kBinaryInfoUndefined;
  };
  // Without the union, the older single scale-offset field is used if it is there. When the union
  // exists the legacy field is not consulted, even if the union turns out to be unusable.
  if (!t->quantization()) {
    if (const bf::QuantScaleOffset* so = t->legacyScaleOffset()) {
      d.quantizationEncoding = zelto::kEncodingScaleOffset;
      q.scaleOffset.scale = so->scale();
      q.scaleOffset.offset = static_cast<int32_t>(so->offset());
    } else {
      undefined();
    }
    return;
  }
  const uint32_t encoding = toValidQuantizationEncoding(t->quantizationEncoding());
  const auto member = t->quantization_type();
  switch (encoding) {
    case zelto::kEncodingScaleOffset: {
      const auto* so = t->quantization_as_QuantScaleOffset();
      if (!so) return undefined();
      d.quantizationEncoding = encoding;
      q.scaleOffset.scale = so->scale();
      q.scaleOffset.offset = static_cast<int32_t>(so->offset());
      return;
    }
    case zelto::kEncodingAxisScaleOffset: {
      const auto* a = t->quantization_as_QuantAxisScaleOffset();
      if (!a || lengthOf(a->scaleOffsets()) != a->numScaleOffsets()) return undefined();
      // The encoding is set before the array is allocated, so a later call to undefined() finds
      // the array and frees it. The other allocating cases keep the same order.
      d.quantizationEncoding = encoding;
      q.axisScaleOffset.axis = static_cast<uint32_t>(a->axis());
      q.axisScaleOffset.numScaleOffsets = a->numScaleOffsets();
      if (a->numScaleOffsets()) {
        auto* pairs = zeroArray<zelto::ZeltoScaleOffset>(a->numScaleOffsets());
        if (!pairs) return undefined();
        // Attached before it is filled: if a pair turns out to be null halfway through the loop,
        // the array is already reachable for the release.
        q.axisScaleOffset.scaleOffsets = pairs;
        for (uint32_t i = 0; i < a->numScaleOffsets(); ++i) {
          const bf::QuantScaleOffset* so = a->scaleOffsets()->Get(i);
          if (!so) return undefined();
          pairs[i] = {so->scale(), static_cast<int32_t>(so->offset())};
        }
      }
      return;
    }
    case zelto::kEncodingBwScaleOffset: {
      const auto* s = t->quantization_as_QuantBwScaleOffset();
      if (!s) return undefined();
      d.quantizationEncoding = encoding;
      q.bwScaleOffset.bitwidth = s->bitwidth();
      q.bwScaleOffset.scale = s->scale();
      q.bwScaleOffset.offset = s->offset();
      return;
    }
    case zelto::kEncodingBwAxisScaleOffset: {
      const auto* s = t->quantization_as_QuantBwAxisScaleOffset();
      // The stored element count must agree with both vectors, since the copies below read exactly
      // numElements from them. A count of 4 with 3 offsets makes the quantization undefined.
      if (!s || lengthOf(s->scales()) != s->numElements() || lengthOf(s->offsets()) != s->numElements())
        return undefined();
      d.quantizationEncoding = encoding;
      auto& p = q.bwAxisScaleOffset;
      p.bitwidth = s->bitwidth();
      p.axis = static_cast<uint32_t>(s->axis());
      p.numElements = s->numElements();
      if (p.numElements) {
        p.scales = dupArray(s->scales()->data(), p.numElements);
        p.offsets = dupArray(s->offsets()->data(), p.numElements);
        // If just one of the two copies succeeded, it is already attached to the payload and
        // undefined() frees it.
        if (!p.scales || !p.offsets) return undefined();
      }
      return;
    }
    case zelto::kEncodingBwAxisScaleOffsetMapped: {
      const auto* s = t->quantization_as_QuantBwAxisScaleOffsetMapped();
      if (!s || lengthOf(s->scales()) != s->numElements()) return undefined();
      // Zero offsets are valid and leave the pointer null; otherwise there must be one per
      // element. With numElements 4, lengths 0 and 4 pass and 3 does not.
      const uint32_t offsets = lengthOf(s->offsets());
      if (offsets && offsets != s->numElements()) return undefined();
      auto* m = zeroArray<ZeltoBwAxisScaleOffsetMapped>(1);
      if (!m) return undefined();
      d.quantizationEncoding = encoding;
      // Attached while its arrays are still null, so that a failed copy below releases the block
      // together with whatever it holds by then.
      q.bwAxisScaleOffsetMapped = m;
      m->bitwidth = s->bitwidth();
      m->axis = s->axis();
      m->mapping = toValidQuantizationEncodingMapping(s->mapping());
      m->numElements = s->numElements();
      if (m->numElements) {
        m->scales = dupArray(s->scales()->data(), m->numElements);
        if (!m->scales) return undefined();
      }
      if (offsets) {
        m->offsets = dupArray(s->offsets()->data(), offsets);
        if (!m->offsets) return undefined();
      }
      return;
    }
    default:
      (void)member;
      return undefined();
  }
}

// Fills one descriptor from its table. On failure it may leave a partly filled one, which is
// always in a state releaseTensor can handle; readTensors does that cleanup. clientBufData is not
// read from the table and stays null.
bool readTensor(const bf::BinaryInfoTensor* t, ZeltoTensor& d) {
  std::memset(&d, 0, sizeof d);
  if (!t) return false;
  // The presence of either field decides the version, even when the vector is empty. packTensor
  // relies on this by writing both for version 2 and neither for version 1.
  const bool v2 = t->isDynamicDimensions() || t->sparseParams();
  d.version = v2 ? zelto::kTensorVersion2 : zelto::kTensorVersion1;
  // Zero is a meaningful code for some of these fields, for instance kMemRaw, so unknown has to be
  // set explicitly. It also gives readQuantization the starting state its cleanup needs.
  d.type = d.dataType = d.encodingDefinition = d.quantizationEncoding = d.memType = kBinaryInfoUndefined;
  if (v2) d.sparseType = kBinaryInfoUndefined;
  d.id = t->id();
  if (t->name()) {
    d.name = dupText(t->name()->c_str());
    if (!d.name) return false;
  }
  d.type = storedType(t->type());
  d.dataType = toValidDataType(t->dataType());
  d.dataFormat = t->dataFormat();
  readQuantization(t, d);
  d.rank = t->rank();
  if (d.rank) {
    // An absent vector has length zero and fails here before it is dereferenced. With rank 0 the
    // dimensions are not looked at and the pointer stays null.
    if (lengthOf(t->dimensions()) != d.rank) return false;
    d.dimensions = dupArray(t->dimensions()->data(), d.rank);
    if (!d.dimensions) return false;
  }
  d.memType = toValidTensorMemType(t->memType());
  if (v2) {
    if (const auto* dyn = t->isDynamicDimensions(); dyn && dyn->size()) {
      // At least one flag per dimension, so that a reader of rank flags stays inside.
      const size_t n = std::max<size_t>(dyn->size(), d.rank);
      // Zeroed memory supplies the flags that the table lacks: with rank 4 and two stored flags,
      // four bytes are allocated and the last two read as 0. Six stored flags with rank 4 are kept
      // in full.
      d.isDynamicDimensions = zeroArray<uint8_t>(n);
      if (!d.isDynamicDimensions) return false;
      std::memcpy(d.isDynamicDimensions, dyn->data(), dyn->size());
    }
    if (d.dataFormat == kSparseFormat && t->sparseParams()) {
      d.sparseType = toValidSparseLayoutType(t->sparseParams()->layout());
      // Layout code 0 is the one that has the two hybrid COO parameters. For other layouts they
      // stay zero, and copyTensor follows the same rule.
      if (d.sparseType == 0)
        if (const auto* coo = t->sparseParams()->hybridCoo()) {
          d.sparseParams[0] = coo->numSpecifiedElements();
          d.sparseParams[1] = coo->numSparseDimensions();
        }
    }
  }
  return true;
}

// count descriptors from `v` (whose length must equal it) into a new array.
bool readTensors(const Vector<Offset<bf::BinaryInfoTensor>>* v, uint32_t count, ZeltoTensor*& out) {
  // Cleared first so that a refused length leaves the caller with null, not a stale pointer. The
  // caller has usually stored the count by then, which releaseTensors tolerates for a null array.
  out = nullptr;
  if (lengthOf(v) != count) return false;
  if (!count) return true;
  out = zeroArray<ZeltoTensor>(count);
  if (!out) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (!readTensor(v->Get(i), out[i])) {
      // Descriptors not reached are all zero, which releases to nothing.
      releaseTensors(out, count);
      return false;
    }
  return true;
}

bool readGraphV1(const bf::BinaryInfoGraphV1* t, BinaryInfoGraphRecord& g) {
  if (!t) return false;
  // An empty stored name and an absent one both become null, which is not an error here.
  if (t->graphName() && t->graphName()->size()) {
    g.graphName = dupText(t->graphName()->c_str());
    if (!g.graphName) return false;
  }
  // The results go straight into the graph record, so if the outputs fail after the inputs were
  // read, the inputs are freed later through releaseGraph.
  g.numGraphInputs = t->numGraphInputs();
  if (!readTensors(t->graphInputs(), g.numGraphInputs, g.graphInputs)) return false;
  g.numGraphOutputs = t->numGraphOutputs();
  return readTensors(t->graphOutputs(), g.numGraphOutputs, g.graphOutputs);
}

bool readGraphV2(const bf::BinaryInfoGraphV2* t, BinaryInfoGraphRecord& g) {
  if (!t || !readGraphV1(t->baseGraph(), g)) return false;
  g.numExtraTensors = t->numExtraTensors();
  return readTensors(t->extraTensors(), g.numExtraTensors, g.extraTensors);
}

bool readGraph(const bf::BinaryInfoGraphEntry* e, BinaryInfoGraphRecord& g) {
  // The stored version and the union tag must agree, because the version chooses which accessor is
  // used below.
  if (!e || e->version() < 1 || e->version() > 3 || e->version() != e->info_type() || !e->info()) return false;
  // Set before reading the contents: releaseGraph skips graphs without a valid version, so a
  // failure further down would otherwise leak what had already been read.
  g.version = e->version();
  switch (g.version) {
    case 1:
      return readGraphV1(e->info_as_BinaryInfoGraphV1(), g);
    case 2:
      return readGraphV2(e->info_as_BinaryInfoGraphV2(), g);
    default: {
      const bf::BinaryInfoGraphV3* t = e->info_as_BinaryInfoGraphV3();
      if (!t || !readGraphV2(t->baseGraph(), g)) return false;
      g.graphBlobInfoSize = t->graphBlobInfoSize();
      if (g.graphBlobInfoSize) {
        if (lengthOf(t->graphBlobInfo()) != g.graphBlobInfoSize) return false;
        // An allocation failure leaves the blob none with its size kept.
        g.graphBlobInfo = dupArray(t->graphBlobInfo()->data(), g.graphBlobInfoSize);
      }
      return true;
    }
  }
}

bool readGraphs(const Vector<Offset<bf::BinaryInfoGraphEntry>>* v, uint32_t count, BinaryInfoGraphRecord*& out) {
  out = nullptr;
  if (lengthOf(v) != count) return false;
  if (!count) return true;
  out = zeroArray<BinaryInfoGraphRecord>(count);
  if (!out) return false;
  // Marks the graphs as holding nothing until readGraph gives them a version. When one fails,
  // releaseGraphs goes over the full array and passes by those not reached.
  for (uint32_t i = 0; i < count; ++i) out[i].version = kBinaryInfoUndefined;
  for (uint32_t i = 0; i < count; ++i)
    if (!readGraph(v->Get(i), out[i])) {
      releaseGraphs(out, count);
      return false;
    }
  return true;
}

// On failure out may be left partly built; the caller hands the whole record to releaseBinaryInfo,
// which frees it. The maps are only added to, so callers clear them first. Missing metadata counts
// as success with a null record.
bool readMetadata(bf::BinaryInfoMetadata type, const void* value, BinaryInfoMetadataRecord*& out,
                  EntryPayloads& entryPayloads, ItemPayloads& itemPayloads) {
  out = nullptr;
  if (!value) return true;
  // The value arrives as an untyped pointer, so the tag must be checked before the cast below.
  if (type != bf::BinaryInfoMetadata_BinaryInfoMetadataV1) return false;
  const auto* m = static_cast<const bf::BinaryInfoMetadataV1*>(value);
  out = zeroArray<BinaryInfoMetadataRecord>(1);
  if (!out) return false;
  out->version = 1;
  const auto* entries = m->entries();
  // The count comes from the vector itself and is recorded before the array is allocated. If that
  // allocation fails, releaseMetadata sees a null array and ignores the count.
  out->numEntries = lengthOf(entries);
  if (!out->numEntries) return true;
  out->entries = zeroArray<MetadataEntryRecord>(out->numEntries);
  if (!out->entries) return false;
  for (uint32_t i = 0; i < out->numEntries; ++i) {
    const bf::MetadataEntry* e = entries->Get(i);
    const bf::MetadataEntryV1* ev = e ? e->info_as_MetadataEntryV1() : nullptr;
    if (!ev) return false;
    MetadataEntryRecord& r = out->entries[i];
    r.version = 1;
    r.key = ev->key();
    r.value = ev->value();
    const auto* items = ev->items();
    r.numItems = lengthOf(items);
    if (r.numItems) {
      r.items = zeroArray<MetadataItemRecord>(r.numItems);
      if (!r.items) return false;
    }
    // Only a payload present in the table gets a map entry, including an empty one. If a key
    // occurs twice, the later payload replaces the earlier.
    if (const auto* p = ev->payload()) entryPayloads[r.key] = std::vector<uint8_t>(p->begin(), p->end());
    for (uint32_t j = 0; j < r.numItems; ++j) {
      const bf::MetadataItem* it = items->Get(j);
      const bf::MetadataItemV1* iv = it ? it->info_as_MetadataItemV1() : nullptr;
      if (!iv) return false;
      r.items[j] = {1, iv->key(), iv->value(), 0};
      if (const auto* p = iv->payload())
        itemPayloads[itemPayloadKey(r.key, iv->key())] = std::vector<uint8_t>(p->begin(), p->end());
    }
  }
  return true;
}

// Expects the record's pointers to be null on entry, because an early return leaves them for
// releaseBinaryInfo to free. The legacy flag affects only which stored field supplies the context
// blob size.
bool readBodyV1(const bf::BinaryInfoV1* t, BinaryInfoRecordV1& r, bool legacy) {
  if (!t) return false;
  if (t->labelA() && !(r.labelA = dupText(t->labelA()->c_str()))) return false;
  if (t->labelB() && !(r.labelB = dupText(t->labelB()->c_str()))) return false;
  r.backendId = t->backendId();
  r.contextBlobSize = legacy ? t->legacyContextBlobSize() : t->contextBlobSize();
  r.versionA = tripleOf(t->versionA());
  r.versionB = tripleOf(t->versionB());
  r.versionC = tripleOf(t->versionC());
  r.versionD = tripleOf(t->versionD());
  r.numContextTensors = t->numContextTensors();
  if (!readTensors(t->contextTensors(), r.numContextTensors, r.contextTensors)) return false;
  r.numGraphs = t->numGraphs();
  if (!readGraphs(t->graphs(), r.numGraphs, r.graphs)) return false;
  r.backendInfoBlobSize = t->backendInfoBlobSize();
  if (r.backendInfoBlobSize) {
    // Checked before the copy so that no more bytes are read than the vector has. If the copy
    // cannot be allocated, the pointer stays null with the size kept, and packBodyV1 would refuse
    // such a record.
    if (lengthOf(t->backendInfoBlob()) != r.backendInfoBlobSize) return false;
    r.backendInfoBlob = dupArray(t->backendInfoBlob()->data(), r.backendInfoBlobSize);
  }
  return true;
}

bool readBodyV3(const bf::BinaryInfoV3* t, BinaryInfoRecordV3& r, bool legacy, EntryPayloads& ep, ItemPayloads& ip) {
  if (!t) return false;
  if (t->labelA() && !(r.labelA = dupText(t->labelA()->c_str()))) return false;
  if (t->labelB() && !(r.labelB = dupText(t->labelB()->c_str()))) return false;
  r.backendId = t->backendId();
  r.contextBlobSize = legacy ? t->legacyContextBlobSize() : t->contextBlobSize();
  r.versionA = tripleOf(t->versionA());
  r.versionB = tripleOf(t->versionB());
  r.versionC = tripleOf(t->versionC());
  r.numContextTensors = t->numContextTensors();
  if (!readTensors(t->contextTensors(), r.numContextTensors, r.contextTensors)) return false;
  r.numGraphs = t->numGraphs();
  if (!readGraphs(t->graphs(), r.numGraphs, r.graphs)) return false;
  // Cleared only once tensors and graphs have been read, so payloads from an earlier record do not
  // mix with this one's, while a failure before this point leaves the maps untouched.
  ep.clear();
  ip.clear();
  if (!readMetadata(t->metadata_type(), t->metadata(), r.metadata, ep, ip)) return false;
  r.contextMetadataSize = t->contextMetadataSize();
  if (r.contextMetadataSize) {
    if (lengthOf(t->contextMetadata()) != r.contextMetadataSize) return false;
    r.contextMetadata = dupArray(t->contextMetadata()->data(), r.contextMetadataSize);
  }
  r.socModel = t->socModel();
  return true;
}

// ---- deep copy

bool copyTensor(ZeltoTensor& d, const ZeltoTensor& s) {
  // Copies field by field instead of assigning the struct, so a source pointer gets in only where
  // it is meant to be shared or is replaced at once. A false result comes solely from an unknown
  // memType; a failed allocation just leaves the field null.
  std::memset(&d, 0, sizeof d);
  d.version = s.version;
  d.id = s.id;
  d.type = s.type;
  d.dataFormat = s.dataFormat;
  d.dataType = s.dataType;
  d.rank = s.rank;
  d.memType = s.memType;
  d.encodingDefinition = s.encodingDefinition;
  // Stays undefined unless a case below recognises the source's encoding. An unrecognised payload
  // is therefore neither copied nor released.
  d.quantizationEncoding = kBinaryInfoUndefined;
  d.name = dupText(s.name ? s.name : "");
  d.dimensions = dupArray(s.dimensions, s.rank);
  const ZeltoQuantizationPayload& q = s.quantization;
  switch (s.quantizationEncoding) {
    case zelto::kEncodingScaleOffset:
    case zelto::kEncodingBwScaleOffset:
      d.quantization = q;
      d.quantizationEncoding = s.quantizationEncoding;
      break;
    case zelto::kEncodingAxisScaleOffset:
      // The assignment brings in the source's array address along with the plain fields, so the
      // next statement must replace it or both descriptors would free the same array.
      d.quantization = q;
      d.quantization.axisScaleOffset.scaleOffsets =
          dupArray(q.axisScaleOffset.scaleOffsets, q.axisScaleOffset.numScaleOffsets);
      d.quantizationEncoding = s.quantizationEncoding;
      break;
    case zelto::kEncodingBwAxisScaleOffset:
      d.quantization = q;
      d.quantization.bwAxisScaleOffset.scales = dupArray(q.bwAxisScaleOffset.scales, q.bwAxisScaleOffset.numElements);
      d.quantization.bwAxisScaleOffset.offsets =
          dupArray(q.bwAxisScaleOffset.offsets, q.bwAxisScaleOffset.numElements);
      d.quantizationEncoding = s.quantizationEncoding;
      break;
    case zelto::kEncodingBwAxisScaleOffsetMapped:
      d.quantizationEncoding = s.quantizationEncoding;
      if (const ZeltoBwAxisScaleOffsetMapped* m = q.bwAxisScaleOffsetMapped) {
        // The mapped block needs a copy of its own, and so do the arrays in it. If the block
        // cannot be allocated, the pointer is null while the encoding is kept, a state the release
        // code and packTensor both accept.
        auto* c = zeroArray<ZeltoBwAxisScaleOffsetMapped>(1);
        if (c) {
          *c = *m;
          c->scales = dupArray(m->scales, m->numElements);
          c->offsets = dupArray(m->offsets, m->numElements);
        }
        d.quantization.bwAxisScaleOffsetMapped = c;
      }
      break;
    default:
      break;
  }
  if (s.version == zelto::kTensorVersion2) {
    d.isDynamicDimensions = dupArray(s.isDynamicDimensions, s.rank);
    d.sparseType = s.sparseType;
    if (s.sparseType == 0) {
      d.sparseParams[0] = s.sparseParams[0];
      d.sparseParams[1] = s.sparseParams[1];
    }
  }
  // Only raw memory is duplicated. Handles are shared with the source, so whatever they refer to
  // must outlive the copy; for kMemRetrieveRaw the pointer is carried over just for version 2 and
  // is null otherwise.
  switch (s.memType) {
    case kMemRaw:
      d.clientBufDataSize = s.clientBufDataSize;
      d.clientBufData = dupArray(static_cast<const uint8_t*>(s.clientBufData), s.clientBufDataSize);
      return true;
    case kMemHandle:
      d.clientBufData = s.clientBufData;
      return true;
    case kMemRetrieveRaw:
      if (s.version == zelto::kTensorVersion2) d.clientBufData = s.clientBufData;
      return true;
    case kBinaryInfoUndefined:
      return true;
    default:
      return false;
  }
}

// A failed allocation of the array leaves it none with the count kept.
bool copyTensors(ZeltoTensor*& d, const ZeltoTensor* s, uint32_t count) {
  // When a descriptor fails, the partly filled array stays attached for copyBinaryInfo to release,
  // unlike readTensors, which cleans up by itself.
  d = nullptr;
  if (!s || !count) return true;
  d = zeroArray<ZeltoTensor>(count);
  if (!d) return true;
  for (uint32_t i = 0; i < count; ++i)
    if (!copyTensor(d[i], s[i])) return false;
  return true;
}

bool copyGraph(BinaryInfoGraphRecord& d, const BinaryInfoGraphRecord& s) {
  d = {};
  d.version = s.version;
  if (s.version < 1 || s.version > 3) {
    // Nothing has been copied at this point, and the undefined version tells releaseGraph to skip
    // this graph.
    d.version = kBinaryInfoUndefined;
    return false;
  }
  d.graphName = dupText(s.graphName);
  d.numGraphInputs = s.numGraphInputs;
  d.numGraphOutputs = s.numGraphOutputs;
  if (!copyTensors(d.graphInputs, s.graphInputs, s.numGraphInputs) ||
      !copyTensors(d.graphOutputs, s.graphOutputs, s.numGraphOutputs))
    return false;
  if (s.version >= 2) {
    d.numExtraTensors = s.numExtraTensors;
    if (!copyTensors(d.extraTensors, s.extraTensors, s.numExtraTensors)) return false;
  }
  if (s.version == 3) {
    d.graphBlobInfoSize = s.graphBlobInfoSize;
    d.graphBlobInfo = dupArray(s.graphBlobInfo, s.graphBlobInfoSize);
  }
  return true;
}

bool copyGraphs(BinaryInfoGraphRecord*& d, const BinaryInfoGraphRecord* s, uint32_t count) {
  d = nullptr;
  if (!s || !count) return true;
  d = zeroArray<BinaryInfoGraphRecord>(count);
  if (!d) return true;
  // If a copy stops early, the later graphs still carry this marker and are skipped on release.
  for (uint32_t i = 0; i < count; ++i) d[i].version = kBinaryInfoUndefined;
  for (uint32_t i = 0; i < count; ++i)
    if (!copyGraph(d[i], s[i])) return false;
  return true;
}

bool copyMetadata(BinaryInfoMetadataRecord*& d, const BinaryInfoMetadataRecord* s) {
  d = nullptr;
  if (!s) return true;
  // Stricter than packMetadata: count and pointer must be both empty or both set, so a nonnull
  // array with count 0 is refused too. The full check runs before the first allocation, and
  // nothing has to be undone when it fails.
  if (s->version != 1 || (s->numEntries == 0) != (s->entries == nullptr)) return false;
  for (uint32_t i = 0; i < s->numEntries; ++i) {
    const MetadataEntryRecord& e = s->entries[i];
    if (e.version != 1 || (e.numItems == 0) != (e.items == nullptr)) return false;
    for (uint32_t j = 0; j < e.numItems; ++j)
      if (e.items[j].version != 1) return false;
  }
  d = zeroArray<BinaryInfoMetadataRecord>(1);
  if (!d) return false;
  *d = *s;
  // The struct assignment above copied the source's array pointer; this replaces it. Here a failed
  // allocation is an error, unlike in the tensor and graph copies.
  d->entries = dupArray(s->entries, s->numEntries);
  if (s->numEntries && !d->entries) return false;
  // The flat copy left every entry pointing at the source's items. They are all cleared in a
  // separate pass before the first allocation, because a failure in the next loop leads to
  // releaseMetadata, which would otherwise free items that belong to the source.
  for (uint32_t i = 0; i < s->numEntries; ++i) d->entries[i].items = nullptr;
  for (uint32_t i = 0; i < s->numEntries; ++i) {
    d->entries[i].items = dupArray(s->entries[i].items, s->entries[i].numItems);
    if (s->entries[i].numItems && !d->entries[i].items) return false;
  }
  return true;
}

bool copyBodyV1(BinaryInfoRecordV1& d, const BinaryInfoRecordV1& s) {
  // Takes the plain fields in one go and brings in the source's pointers as well. Each owning
  // pointer must be replaced or nulled before something can fail, or the cleanup in copyBinaryInfo
  // would free the source's memory. A new owning field in this record needs a line here too.
  d = s;
  d.labelA = dupText(s.labelA);
  d.labelB = dupText(s.labelB);
  d.backendInfoBlob = dupArray(s.backendInfoBlob, s.backendInfoBlobSize);
  // Both are nulled up front since a failure in copyTensors means copyGraphs does not run, and
  // graphs would still hold the source's address.
  d.contextTensors = nullptr;
  d.graphs = nullptr;
  return copyTensors(d.contextTensors, s.contextTensors, s.numContextTensors) &&
         copyGraphs(d.graphs, s.graphs, s.numGraphs);
}

}  // namespace

// Writes the record's tables into the builder and returns the entry's offset; finishing the buffer
// is left to the caller. After a false return the builder may contain tables that nothing refers
// to. The payload maps are used for versions 2 and 3 only.
bool packBinaryInfo(FlatBufferBuilder& b, const BinaryInfoRecord& record, const EntryPayloads& entries,
                    const ItemPayloads& items, Offset<bf::BinaryInfoEntry>& out) {
  Offset<void> body;
  switch (record.version) {
    case 1: {
      Offset<bf::BinaryInfoV1> v1;
      if (!packBodyV1(b, record.body.v1, v1)) return false;
      body = v1.Union();
      break;
    }
    case 2: {
      Offset<bf::BinaryInfoV1> v1;
      if (!packBodyV1(b, record.body.v2.base, v1)) return false;
      Offset<void> metadata;
      const BinaryInfoMetadataRecord* m = record.body.v2.metadata;
      if (m && !packMetadata(b, m, entries, items, metadata)) return false;
      body = bf::CreateBinaryInfoV2(b, v1, m ? bf::BinaryInfoMetadata_BinaryInfoMetadataV1 : bf::BinaryInfoMetadata_NONE,
                                    metadata)
                 .Union();
      break;
    }
    case 3: {
      Offset<bf::BinaryInfoV3> v3;
      if (!packBodyV3(b, record.body.v3, entries, items, v3)) return false;
      body = v3.Union();
      break;
    }
    default:
      return false;
  }
  // As with graphs, the version is also the union tag, and unpackBinaryInfo rejects an entry where
  // they differ.
  out = bf::CreateBinaryInfoEntry(b, record.version, static_cast<bf::BinaryInfoVersions>(record.version), body);
  return true;
}

// The record is overwritten without being released, so it must not own memory on entry. On success
// the caller owns the contents and frees them with releaseBinaryInfo. The maps are not touched for
// version 1, and after a failure they may hold payloads read before it.
bool unpackBinaryInfo(const bf::BinaryInfoEntry* entry, BinaryInfoRecord& record, EntryPayloads& entryPayloads,
                      ItemPayloads& itemPayloads, bool legacy) {
  record = BinaryInfoRecord{};
  if (!entry || entry->version() < 1 || entry->version() > 3 || entry->version() != entry->info_type() ||
      !entry->info())
    return false;
  const uint32_t version = entry->version();
  bool ok = false;
  switch (version) {
    case 1:
      ok = readBodyV1(entry->info_as_BinaryInfoV1(), record.body.v1, legacy);
      break;
    case 2: {
      const bf::BinaryInfoV2* t = entry->info_as_BinaryInfoV2();
      ok = t && readBodyV1(t->baseInfo(), record.body.v2.base, legacy);
      if (ok) {
        entryPayloads.clear();
        itemPayloads.clear();
        ok = readMetadata(t->metadata_type(), t->metadata(), record.body.v2.metadata, entryPayloads, itemPayloads);
      }
      break;
    }
    default:
      ok = readBodyV3(entry->info_as_BinaryInfoV3(), record.body.v3, legacy, entryPayloads, itemPayloads);
      break;
  }
  // Must be set before the release below, which picks the body to free by this version. The
  // readers leave their partial results in that body.
  record.version = version;
  if (!ok) releaseBinaryInfo(record);
  return ok;
}

// Fetches two triples directly from the tables without building a record, so there is nothing to
// release. Both must be stored even if the caller asks for one by passing null for the other, and
// the outputs are written only on success.
bool readVersionTriples(const bf::BinaryInfoEntry* entry, BinaryInfoVersionTriple* versionA,
                        BinaryInfoVersionTriple* versionB) {
  if (!entry || entry->version() < 1 || entry->version() > 3 || entry->version() != entry->info_type() ||
      !entry->info())
    return false;
  const bf::VersionTriple *a = nullptr, *b = nullptr;
  if (entry->version() == 3) {
    const bf::BinaryInfoV3* t = entry->info_as_BinaryInfoV3();
    if (t) a = t->versionA(), b = t->versionB();
  } else {
    // Version 2 keeps these fields in its nested version 1 table, so both versions end up reading
    // the same type.
    const bf::BinaryInfoV1* t =
        entry->version() == 1 ? entry->info_as_BinaryInfoV1()
                              : (entry->info_as_BinaryInfoV2() ? entry->info_as_BinaryInfoV2()->baseInfo() : nullptr);
    if (t) a = t->versionA(), b = t->versionB();
  }
  if (!a || !b) return false;
  if (versionA) *versionA = tripleOf(a);
  if (versionB) *versionB = tripleOf(b);
  return true;
}

// The destination is overwritten, not released, so it must hold nothing that still needs freeing.
// Copying a record onto itself returns at once, as the reset below would otherwise wipe the
// source.
bool copyBinaryInfo(BinaryInfoRecord& destination, const BinaryInfoRecord& source) {
  if (&destination == &source) return true;
  destination = BinaryInfoRecord{};
  // Set before the copying starts, so that a failure can be released through the matching body.
  destination.version = source.version;
  bool ok = false;
  switch (source.version) {
    case 1:
      ok = copyBodyV1(destination.body.v1, source.body.v1);
      break;
    case 2:
      destination.body.v2.metadata = nullptr;
      ok = copyBodyV1(destination.body.v2.base, source.body.v2.base) &&
           copyMetadata(destination.body.v2.metadata, source.body.v2.metadata);
      break;
    case 3: {
      BinaryInfoRecordV3& d = destination.body.v3;
      const BinaryInfoRecordV3& s = source.body.v3;
      // Same pattern as copyBodyV1: the five nested pointers and both labels are replaced or
      // nulled before the first step that can fail. The chain below stops at its first failure,
      // leaving the later pointers null.
      d = s;
      d.labelA = dupText(s.labelA);
      d.labelB = dupText(s.labelB);
      d.contextTensors = nullptr;
      d.graphs = nullptr;
      d.metadata = nullptr;
      d.contextMetadata = dupArray(s.contextMetadata, s.contextMetadataSize);
      ok = copyTensors(d.contextTensors, s.contextTensors, s.numContextTensors) &&
           copyGraphs(d.graphs, s.graphs, s.numGraphs) && copyMetadata(d.metadata, s.metadata);
      break;
    }
    default:
      destination.version = kBinaryInfoUndefined;
      return false;
  }
  // A failed copy holds nothing.
  if (!ok) releaseBinaryInfo(destination);
  return ok;
}

// Accepts complete and partly built records, since null pointers are skipped whatever their counts
// say. A version outside 1 to 3 gives false, and the record is reset without freeing, because
// there is no telling which body is in use.
bool releaseBinaryInfo(BinaryInfoRecord& record) {
  const uint32_t version = record.version;
  if (version < 1 || version > 3) {
    record = BinaryInfoRecord{};
    return false;
  }
  if (version == 3) {
    BinaryInfoRecordV3& r = record.body.v3;
    std::free(r.labelA);
    std::free(r.labelB);
    releaseTensors(r.contextTensors, r.numContextTensors);
    releaseGraphs(r.graphs, r.numGraphs);
    releaseMetadata(r.metadata);
    std::free(r.contextMetadata);
  } else {
    // Versions 1 and 2 share this body type; version 2 only adds the metadata, which is freed
    // separately below.
    BinaryInfoRecordV1& r = version == 2 ? record.body.v2.base : record.body.v1;
    std::free(r.labelA);
    std::free(r.labelB);
    releaseTensors(r.contextTensors, r.numContextTensors);
    releaseGraphs(r.graphs, r.numGraphs);
    std::free(r.backendInfoBlob);
    if (version == 2) releaseMetadata(record.body.v2.metadata);
  }
  // The reset drops the freed pointers, so the record can be passed to unpackBinaryInfo or
  // copyBinaryInfo again.
  record = BinaryInfoRecord{};
  return true;
}
