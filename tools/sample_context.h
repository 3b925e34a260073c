#pragma once
// The main job's sample context binaries: a context blob of one graph (the
// sample pipeline of tests/support/sample_pipeline.h, or a sample network) written by the
// library's own context-blob writer, with the graph's pickle, its op names
// and its input and output tensors. Tools and host tests write it; the host
// runner reads it back with its own readers.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/sample_cnn.h"
#include "tools/sample_transformer.h"

namespace zp_tools {

constexpr const char* kSampleGraphName = "sample_add_sub";
constexpr uint64_t kSampleGraphId = 1;

// The blob, or an empty vector when the writer refused (its code in *status).
std::vector<uint8_t> write_sample_context(const std::vector<uint32_t>& dims, uint32_t* status = nullptr);

// The blob of a sample network ("cnn" or "transformer"; see sample_cnn.h and
// sample_transformer.h), likewise; with `pickleFields`, the field words of
// its graph's pickle (NetworkGraph::pickle), by word index in the pickle.
std::vector<uint8_t> write_network_context(const std::string& model, const SampleOptions& o = {},
                                           uint32_t* status = nullptr, std::vector<size_t>* pickleFields = nullptr);

}  // namespace zp_tools
