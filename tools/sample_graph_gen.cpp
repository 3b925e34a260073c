// Writes the sample graph of the main job: a serialized graph over two
// float32 inputs a and b of one shape with outputs y = a + b and z = a * b,
// computed by the sample ops of the library's test build.
//
//   zp_sample_graph <output file> [dims, e.g. 1,8,8,32]
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/sample_graph.h"
#include "tools/sample_dims.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <output file> [dims, e.g. %s]\n", argv[0], zp_tools::kDefaultDims);
    return 2;
  }
  zp_test::SampleGraph g;
  g.dims = zp_tools::parse_dims(argc > 2 ? argv[2] : zp_tools::kDefaultDims);
  if (g.dims.empty()) {
    std::fprintf(stderr, "dims: one to four numbers from 1 to 4096, separated by commas\n");
    return 2;
  }
  std::vector<uint8_t> bytes = zp_test::write_sample_graph(g);
  std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("wrote %s: sample graph of %zu bytes, inputs a and b of %s float32, outputs a + b and a * b\n", argv[1],
              bytes.size(), zp_tools::dims_text(g.dims.data(), static_cast<uint32_t>(g.dims.size())).c_str());
  return 0;
}
