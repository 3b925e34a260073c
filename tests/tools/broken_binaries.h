#pragma once
// Broken context binaries made from a good one, for the host road and the
// runner: single-byte flips of tensor dimensions, graph counts that hide the
// graph lists, a blob of no graph, and cuts at the start of every record of
// the blob. Fields are found through the blob schema's readers, not by fixed
// offsets, so the cases follow the sample writer.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "backend/context/context_blob_generated.h"

namespace broken_binaries {

namespace fb = zelto::pexil::fb;

// What a host must see of a broken binary.
enum class Expect {
  kRefusedByHost,     // the host's own size checks refuse it; nothing is sent
  kRefusedByLibrary,  // the library's load answers 5005
  kNoGraph,           // it loads, but holds no graph to run
};

struct Case {
  std::string name;
  std::vector<uint8_t> bytes;
  Expect expect;
};

inline const fb::ContextBlobV1* contents(const std::vector<uint8_t>& b) {
  return fb::GetContextBlob(b.data())->contents_as_ContextBlobV1();
}

inline size_t offsetOf(const std::vector<uint8_t>& b, const void* p) {
  return static_cast<size_t>(static_cast<const uint8_t*>(p) - b.data());
}

// The offset of byte `byte` of dimension `dim` of the graph tensor `name`.
inline size_t dimensionByte(const std::vector<uint8_t>& b, const std::string& name, uint32_t dim, uint32_t byte) {
  const fb::GraphInfoV1* gi = contents(b)->graphInfos()->Get(0)->info_as_GraphInfoV1();
  for (const auto* list : {gi->inputs(), gi->outputs()})
    for (const fb::TensorEntry* e : *list) {
      const fb::TensorV1* t = e->tensor_as_TensorV1();
      if (t->name()->str() == name) return offsetOf(b, t->dimensions()->data() + dim) + byte;
    }
  return SIZE_MAX;
}

// The start of every table, vector and string the blob's graphs are read from.
inline std::set<size_t> recordStarts(const std::vector<uint8_t>& b) {
  std::set<size_t> at;
  auto add = [&](const void* p) {
    if (p) at.insert(offsetOf(b, p));
  };
  const fb::ContextBlob* root = fb::GetContextBlob(b.data());
  const fb::ContextBlobV1* c = contents(b);
  add(root);
  add(c);
  add(c->graphSettingsLists());
  for (const fb::GraphSettingsList* l : *c->graphSettingsLists()) {
    add(l);
    add(l->primarySettings());
    add(l->secondarySettings());
  }
  add(c->graphInfos());
  for (const fb::GraphInfoEntry* e : *c->graphInfos()) {
    add(e);
    const fb::GraphInfoV1* gi = e->info_as_GraphInfoV1();
    add(gi);
    add(gi->name());
    add(gi->idNames());
    for (const fb::IdName* n : *gi->idNames()) add(n);
    for (const auto* list : {gi->inputs(), gi->outputs()}) {
      add(list);
      for (const fb::TensorEntry* t : *list) {
        add(t);
        add(t->tensor_as_TensorV1());
        add(t->tensor_as_TensorV1()->name());
        add(t->tensor_as_TensorV1()->dimensions());
      }
    }
  }
  add(c->pickles());
  for (const fb::Pickle* p : *c->pickles()) {
    add(p);
    add(p->data());
  }
  at.erase(0);
  return at;
}

// A blob that describes no graph.
inline std::vector<uint8_t> noGraphBlob() {
  flatbuffers::FlatBufferBuilder builder;
  const auto lists = builder.CreateVector(std::vector<flatbuffers::Offset<fb::GraphSettingsList>>{});
  const auto infos = builder.CreateVector(std::vector<flatbuffers::Offset<fb::GraphInfoEntry>>{});
  fb::ContextBlobV1Builder v(builder);
  v.add_numGraphs(0);
  v.add_graphSettingsLists(lists);
  v.add_graphInfos(infos);
  const auto contentsAt = v.Finish();
  builder.Finish(fb::CreateContextBlob(builder, fb::ContextBlobContents_ContextBlobV1, contentsAt.Union()));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

inline std::vector<Case> cases(const std::vector<uint8_t>& good) {
  std::vector<Case> out;
  auto flip = [&](const std::string& name, size_t at, Expect e) {
    std::vector<uint8_t> b = good;
    b.at(at) ^= 0xFF;
    out.push_back({name, std::move(b), e});
  };
  // Dimension 0 of input b becomes 0xFF000001: 64-bit sizes that a 32-bit
  // cut would make small (a write past the buffer); the same of output z (a
  // read past it); input b's last dimension (an allocation that fails).
  flip("input b dimension 0 high byte", dimensionByte(good, "b", 0, 3), Expect::kRefusedByHost);
  flip("output z dimension 0 high byte", dimensionByte(good, "z", 0, 3), Expect::kRefusedByHost);
  flip("input b dimension 3 high byte", dimensionByte(good, "b", 3, 3), Expect::kRefusedByHost);
  flip("output y dimension 2 high byte", dimensionByte(good, "y", 2, 3), Expect::kRefusedByHost);

  // The graph count against the graph lists.
  auto count = [&](const std::string& name, uint64_t n, Expect e) {
    std::vector<uint8_t> b = good;
    // Generated tables are tables privately: the field's place through the base.
    const uint8_t* field =
        reinterpret_cast<const flatbuffers::Table*>(contents(good))->GetAddressOf(fb::ContextBlobV1::VT_NUMGRAPHS);
    std::memcpy(b.data() + offsetOf(good, field), &n, 8);
    out.push_back({name, std::move(b), e});
  };
  count("graph count 0 hides the lists", 0, Expect::kRefusedByLibrary);
  count("graph count 2 beyond the lists", 2, Expect::kRefusedByLibrary);
  count("graph count 2^62", uint64_t{1} << 62, Expect::kRefusedByLibrary);
  out.push_back({"a blob of no graph", noGraphBlob(), Expect::kNoGraph});

  for (size_t at : recordStarts(good)) {
    out.push_back({"cut at " + std::to_string(at), std::vector<uint8_t>(good.begin(), good.begin() + at),
                   Expect::kRefusedByLibrary});
  }
  return out;
}

}  // namespace broken_binaries
