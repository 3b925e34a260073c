// Binding an execution's caller tensors to a graph's inputs and outputs.
#include <string>

#include "backend/objects/pexil_graph.h"
#include "engine/os/ormand_log.h"

namespace zelto::pexil::object {

namespace {

constexpr uint64_t kBindRefused = 6004;
constexpr uint64_t kTensorRefused = 7001;
constexpr uint64_t kNotSupported = 1000;
constexpr uint32_t kMemTypeRaw = 0;
constexpr uint32_t kMemTypeSharedBuffer = 1;

unsigned long ul(uint32_t v) { return static_cast<unsigned long>(v); }

bool isZeroDInput(const ZeltoTensor& t, const std::vector<uint32_t>& prepared) {
  return prepared.empty() && t.rank == 0 && t.dimensions == nullptr && t.type == kTensorTypeAppWrite;
}

std::string dimsText(const ZeltoTensor& t) {
  std::string out;
  if (t.rank == 0 || !t.dimensions) return out;
  for (uint32_t i = 0; i < t.rank; ++i) {
    if (i) out += 'x';
    out += std::to_string(t.dimensions[i]);
  }
  return out;
}

// The prepared batch: element 0 of the prepared list, 1 for a 0-D input, 0
// when the tensor has none (refused by the callers).
uint32_t preparedBatch(const ZeltoTensor& t, const std::vector<uint32_t>& prepared) {
  if (isZeroDInput(t, prepared)) return 1;
  return prepared.empty() ? 0 : prepared[0];
}

}  // namespace

void copyTensorDescriptors(const std::vector<PexilTensor*>& tensors, std::vector<ZeltoTensor>& descriptors,
                           std::vector<std::vector<uint32_t>>& dims) {
  descriptors.reserve(tensors.size());
  dims.reserve(tensors.size());
  for (PexilTensor* t : tensors) {
    descriptors.push_back(t->descriptor());
    ZeltoTensor& copy = descriptors.back();
    if (copy.rank != 0 && copy.dimensions) {
      dims.emplace_back(copy.dimensions, copy.dimensions + copy.rank);
      copy.dimensions = dims.back().data();
    } else {
      dims.emplace_back();
    }
  }
}

void PexilGraph::buildIoDescriptorSets(uint32_t count) {
  m_inputSets.clear();
  m_outputSets.clear();
  m_inputSetDims.clear();
  m_outputSetDims.clear();
  const uint32_t sets = count == 0 ? 1 : count;
  for (uint32_t k = 0; k < sets; ++k) {
    // Each dimension list is its own heap block: growing the outer list moves
    // the lists, not their storage.
    copyTensorDescriptors(m_inputTensors, m_inputSets[k], m_inputSetDims[k]);
    copyTensorDescriptors(m_outputTensors, m_outputSets[k], m_outputSetDims[k]);
  }
}

std::vector<ZeltoTensor>* PexilGraph::inputDescriptorSet(uint32_t set) {
  auto it = m_inputSets.find(set);
  return it == m_inputSets.end() ? nullptr : &it->second;
}

std::vector<ZeltoTensor>* PexilGraph::outputDescriptorSet(uint32_t set) {
  auto it = m_outputSets.find(set);
  return it == m_outputSets.end() ? nullptr : &it->second;
}

uint64_t sanitizeUserTensor(ZeltoTensor& bound, ZeltoTensor& user, const std::vector<uint32_t>& prepared,
                            bool dynamic) {
  const uint32_t batch = preparedBatch(bound, prepared);
  if (user.type == 0 || user.type == 1 || user.type == 5) {
    OrmandLog::log(4, " <V> Set sanitized tensor type %d to user tensor type %d\n", int(bound.type), int(user.type));
    bound.type = user.type;
  }
  bound.memType = user.memType;
  if (user.memType != kMemTypeRaw) {
    if (!user.clientBufData) {
      OrmandLog::log(1, " <%c> No memHandle provided. Unable to execute.\n", 'E');
      return kTensorRefused;
    }
    bound.clientBufData = user.clientBufData;
  } else {
    if (!user.clientBufData || user.clientBufDataSize == 0) {
      OrmandLog::log(1, " <%c> Tensor ID %lu clientBuf is null\n", 'E', ul(bound.id));
      return kTensorRefused;
    }
    bound.clientBufData = user.clientBufData;
    bound.clientBufDataSize = user.clientBufDataSize;
  }
  if (!user.dimensions) return 0;

  // Both dimension arrays are read up to the bound rank below: the caller's
  // must be as long, and the bound entry must have one.
  if (user.rank != bound.rank) {
    OrmandLog::log(1, " <E> Tensor ID %lu rank mismatch. Provided rank %u, expected rank %u\n", ul(bound.id),
                   unsigned(user.rank), unsigned(bound.rank));
    return kBindRefused;
  }
  if (bound.rank == 0) return 0;
  if (!bound.dimensions) {
    OrmandLog::log(1, " <E> Tensor ID %lu has no dimensions to bind\n", ul(bound.id));
    return kBindRefused;
  }

  if (!dynamic) {
    if (batch == 0) {
      OrmandLog::log(1, " <E> Tensor ID %lu has no prepared batch\n", ul(bound.id));
      return kBindRefused;
    }
    if (bound.dimensions[0] != 0 && user.dimensions[0] % batch != 0) {
      OrmandLog::log(1, " <E> Tensor ID %lu batch (dim[0]) incompatible. (%d, %d)\n", ul(bound.id),
                     int(user.dimensions[0]), int(bound.dimensions[0]));
      return kTensorRefused;
    }
    bound.dimensions[0] = user.dimensions[0];
    for (uint32_t i = 1; i < bound.rank; ++i) {
      if (bound.dimensions[i] != user.dimensions[i]) {
        OrmandLog::log(1, " <E> Tensor ID %lu dim %d mismatch. %d != %d\n", ul(bound.id), int(i),
                       int(bound.dimensions[i]), int(user.dimensions[i]));
        return kTensorRefused;
      }
    }
    return 0;
  }

  if (bound.type == kTensorTypeAppRead || bound.type == kTensorTypeAppWrite) {
    if (prepared.size() < bound.rank) {
      OrmandLog::log(1, " <E> Tensor ID %lu has %u prepared dims for rank %u\n", ul(bound.id),
                     unsigned(prepared.size()), unsigned(bound.rank));
      return kBindRefused;
    }
  }
  if (bound.type == kTensorTypeAppRead) {
    OrmandLog::log(4, " <V> Sanitize dynamic output tensor with ID %lu\n", ul(bound.id));
    for (uint32_t i = 0; i < bound.rank; ++i) user.dimensions[i] = prepared[i];
    return 0;
  }
  if (bound.type == kTensorTypeAppWrite) {
    OrmandLog::log(4, " <V> Sanitize dynamic input tensor with ID %lu\n", ul(bound.id));
    for (uint32_t i = 0; i < bound.rank; ++i) {
      const uint32_t p = prepared[i], a = user.dimensions[i];
      if (a > p) {
        OrmandLog::log(1, " <E> Tensor ID %lu dynamic tensor actual dim (%d) cannot be larger than the prepared dim (%d)\n",
                       ul(bound.id), int(a), int(p));
        return kTensorRefused;
      }
      if (a < p && user.version == kTensorVersion2 && user.isDynamicDimensions && user.isDynamicDimensions[i] == 1)
        bound.dimensions[i] = a;
    }
    return 0;
  }
  OrmandLog::log(1, " <E> Dynamic tensors can only be APP_WRITE and APP_READ type\n");
  return kBindRefused;
}

uint64_t PexilGraph::bindIoTensors(uint32_t count, const ZeltoTensor* userTensors,
                                   const std::vector<PexilTensor*>& graphTensors, std::vector<ZeltoTensor>& set,
                                   uint32_t& batchMultiplier) {
  if (graphTensors.size() != count) {
    OrmandLog::log(1, " <E> Number of tensors mismatch. Provided %u tensors, expected %zu tensors.\n", unsigned(count),
                   graphTensors.size());
    return kBindRefused;
  }
  const bool reused = set.size() == count;
  if (!reused) {
    set.clear();
    set.reserve(count);
  }
  if (count == 0) return 0;
  if (!userTensors) {
    OrmandLog::log(1, " <E> No user-provided tensors for %u graph tensors\n", unsigned(count));
    return kBindRefused;
  }
  const bool dynamic = m_graphSettings.get<bool>(11) || m_graphSettings.get<bool>(12);
  const bool kompra = m_graphSettings.get<unsigned long>(16) != 0;
  // The batch multiple shared by every tensor that has a batch; 0 until one is
  // seen. The run repeats the graph that many times over every buffer, so all
  // batched tensors must agree, and one without a batch (0-D, dynamic) keeps it
  // rather than resetting it to 1 (the later batches would go unrun).
  uint32_t multiple = 0;
  batchMultiplier = 1;
  for (uint32_t i = 0; i < count; ++i) {
    PexilTensor& graphTensor = *graphTensors[i];
    const ZeltoTensor& own = graphTensor.descriptor();
    if (own.version != kTensorVersion1 && own.version != kTensorVersion2) {
      OrmandLog::log(1, " <E> Unsupported tensor version %d\n", int(own.version));
      return kBindRefused;
    }
    if (!reused) set.push_back(own);
    ZeltoTensor& entry = set[i];

    const ZeltoTensor* found = nullptr;
    for (uint32_t u = 0; u < count && !found; ++u)
      if (userTensors[u].id == entry.id) found = &userTensors[u];
    if (!found) {
      OrmandLog::log(1,
                     " <E> Expected Tensor ID: %lu not found in user-provided tensors. Logging missing tensor info "
                     "below:\n",
                     ul(entry.id));
      OrmandLog::log(1,
                     " <E> ZeltoTensor Info: \n Tensor ID: %lu, Name: %s, Version: %d, Type: %d, Data Type: %d, "
                     "Dimensions: %s\n",
                     ul(entry.id), entry.name ? entry.name : "", int(entry.version), int(entry.type),
                     int(entry.dataType), dimsText(entry).c_str());
      return kBindRefused;
    }
    ZeltoTensor& user = const_cast<ZeltoTensor&>(*found);

    const std::vector<uint32_t>& prepared = graphTensor.preparedDimensions();
    uint32_t batch = 0;
    if (isZeroDInput(entry, prepared)) {
      OrmandLog::log(4, " <V> Handling 0D input tensor\n");
      batch = 1;
    } else if (!prepared.empty()) {
      batch = prepared[0];
    }
    if (sanitizeUserTensor(entry, user, prepared, dynamic) != 0) return kBindRefused;

    if (!dynamic && entry.rank != 0) {
      if (batch == 0 || !entry.dimensions) {
        OrmandLog::log(1, " <E> Graph I/O tensor (ID %d) has no prepared batch!\n", int(entry.id));
        return kBindRefused;
      }
      const uint32_t d = entry.dimensions[0];
      const uint32_t q = d / batch;
      if (q * batch != d) {
        OrmandLog::log(1, " <E> Graph I/O tensor (ID %d) has batch that is not a multiple of prepared batch!\n",
                       int(entry.id));
        return kBindRefused;
      }
      // A batch of 0 would run the graph no times (and divide by 0 later).
      if (q == 0) {
        OrmandLog::log(1, " <E> Graph I/O tensor (ID %d) has batch 0!\n", int(entry.id));
        return kBindRefused;
      }
      if (multiple != 0 && q != multiple) {
        OrmandLog::log(1, " <E> Graph I/O tensor (ID %d) has batch multiple %d, other tensors have %d!\n",
                       int(entry.id), int(q), int(multiple));
        return kBindRefused;
      }
      multiple = q;
      batchMultiplier = q;
      OrmandLog::log(4, " <V> Graph I/O tensor (ID %d) has batch size %d\n", int(entry.id), int(q));
      entry.dimensions[0] = batch;
    }
    if (entry.memType != kMemTypeSharedBuffer && kompra) {
      OrmandLog::log(1, " <%c> KOMPRA feature only supported with shared_buffer\n", 'E');
      return kNotSupported;
    }
  }
  return 0;
}

}  // namespace zelto::pexil::object
