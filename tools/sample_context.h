#pragma once
// The main job's sample context binary: a context blob of one graph (the
// sample pipeline of tests/support/sample_pipeline.h) written by the
// library's own context-blob writer, with the graph's pickle, its op names
// and its input and output tensors. Tools and host tests write it; the host
// runner reads it back with its own readers.
#include <cstdint>
#include <string>
#include <vector>

namespace zp_tools {

constexpr const char* kSampleGraphName = "sample_add_sub";
constexpr uint64_t kSampleGraphId = 1;

// The blob, or an empty vector when the writer refused (its code in *status).
std::vector<uint8_t> write_sample_context(const std::vector<uint32_t>& dims, uint32_t* status = nullptr);

}  // namespace zp_tools
