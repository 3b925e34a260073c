#pragma once
// The updatable blob: per graph of a context the tensors of type 6 whose
// contents may be replaced after loading, with three tensor settings each.
// Built with a ContextBlobWriter, which goes back to empty once the blob is
// copied out. The readers get no size: they trust the buffer's offsets but
// check every table, vector and index before reading through it.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/context/context_blob.h"

namespace flatbuffers {
template <typename T>
struct Offset;
}
namespace zelto::pexil::fb::updatable {
struct UpdatableTensorEntry;
}

struct UpdatableGraphSummary {
  std::string name;
  uint64_t graphKey = 0;
  uint64_t graphValue = 0;
  bool hasUpdatableTensors = false;
  bool graphFlag = false;
};

struct UpdatableBlobInfo {
  bool ok = false;
  uint32_t headerWord = 0;
  uint32_t headerTriple[3] = {0, 0, 0};
  uint64_t numGraphs = 0;
  bool headerFlag = false;
  uint32_t headerValue = 1;
  std::vector<UpdatableGraphSummary> graphs;
};

using UpdatableTensorMap = std::unordered_map<uint32_t, std::unique_ptr<PexilTensor>>;

bool writeUpdatableBlob(ContextBlobWriter& writer, uint64_t numGraphs, uint32_t headerWord,
                        const uint32_t (&headerTriple)[3], bool headerFlag, uint32_t headerValue,
                        const std::vector<PexilGraph*>& graphs, uint64_t& packedSize);
bool writeUpdatableTensors(ContextBlobWriter& writer, PexilGraph& graph,
                           std::vector<flatbuffers::Offset<zelto::pexil::fb::updatable::UpdatableTensorEntry>>& out);
// Copies the blob out and empties the writer for the next build.
bool copyUpdatableBlob(ContextBlobWriter& writer, void* destination, uint64_t capacity);

UpdatableBlobInfo readUpdatableBlobInfo(const void* blob);
// Tensors go into `tensors` (one object per id) and, in entry order, into
// `out`; those made before a failure stay.
bool readUpdatableTensors(const void* blob, uint64_t graphIndex, UpdatableTensorMap& tensors,
                          std::vector<PexilTensor*>& out);
