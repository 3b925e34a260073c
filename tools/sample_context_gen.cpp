// Writes the main job's sample context binary: one graph over two float32
// inputs a and b that quantizes both to 16 bits, adds and subtracts them in
// the quantized domain and dequantizes both results (see
// tests/support/sample_pipeline.h).
//
//   zp_sample_context <output file> [dims, e.g. 1,8,8,32]
#include <cstdio>
#include <fstream>
#include <string>

#include "tools/sample_context.h"
#include "tools/sample_dims.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <output file> [dims, e.g. %s]\n", argv[0], zp_tools::kDefaultDims);
    return 2;
  }
  const std::vector<uint32_t> dims = zp_tools::parse_dims(argc > 2 ? argv[2] : zp_tools::kDefaultDims);
  if (dims.empty()) {
    std::fprintf(stderr, "dims: one to four numbers from 1 to 4096, separated by commas\n");
    return 2;
  }
  uint32_t status = 0;
  const std::vector<uint8_t> bytes = zp_tools::write_sample_context(dims, &status);
  if (bytes.empty()) {
    std::fprintf(stderr, "the context blob writer failed: %u\n", status);
    return 1;
  }
  std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("wrote %s: context binary of %zu bytes, graph %s over a and b of %s float32 (y = a + b, z = a - b "
              "through 16-bit codes)\n",
              argv[1], bytes.size(), zp_tools::kSampleGraphName,
              zp_tools::dims_text(dims.data(), static_cast<uint32_t>(dims.size())).c_str());
  return 0;
}
