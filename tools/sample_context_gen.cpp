// Writes the main job's sample context binary:
//
//   cnn          the sample classifier (tools/sample_cnn.h), the default;
//   transformer  the sample encoder block (tools/sample_transformer.h);
//   add          one graph over two float32 inputs a and b that quantizes
//                both to 16 bits, adds and subtracts them in the quantized
//                domain and dequantizes both results (see
//                tests/support/sample_pipeline.h), of the dims given.
//
//   zp_sample_context [--model cnn|transformer|add] [--test_wrong_step] <output file> [dims, add only, e.g. 1,8,8,32]
//
// --test_wrong_step (tests only) writes one layer's output step far below its
// calibrated value: the runner's check against the float reference must then
// fail.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "tools/sample_context.h"
#include "tools/sample_dims.h"

namespace {

void usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--model cnn|transformer|add] [--test_wrong_step] <output file> [dims for add, e.g. %s]\n", self,
               zp_tools::kDefaultDims);
}

}  // namespace

int main(int argc, char** argv) {
  std::string model = "cnn", path, dimsText;
  zp_tools::SampleOptions options;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--model" && i + 1 < argc) {
      model = argv[++i];
    } else if (a == "--test_wrong_step") {
      options.wrongStep = true;
    } else if (a.rfind("--", 0) != 0 && positional == 0) {
      path = a;
      ++positional;
    } else if (a.rfind("--", 0) != 0 && positional == 1) {
      dimsText = a;
      ++positional;
    } else {
      usage(argv[0]);
      return 2;
    }
  }
  if (path.empty() || (model != "add" && model != "cnn" && model != "transformer") || (model != "add" && !dimsText.empty()) ||
      (model == "add" && options.wrongStep)) {
    usage(argv[0]);
    return 2;
  }
  uint32_t status = 0;
  std::vector<uint8_t> bytes;
  std::string what;
  if (model == "add") {
    const std::vector<uint32_t> dims = zp_tools::parse_dims(dimsText.empty() ? zp_tools::kDefaultDims : dimsText);
    if (dims.empty()) {
      std::fprintf(stderr, "dims: one to four numbers from 1 to 4096, separated by commas\n");
      return 2;
    }
    bytes = zp_tools::write_sample_context(dims, &status);
    what = std::string("graph ") + zp_tools::kSampleGraphName + " over a and b of " +
           zp_tools::dims_text(dims.data(), static_cast<uint32_t>(dims.size())) +
           " float32 (y = a + b, z = a - b through 16-bit codes)";
  } else {
    bytes = zp_tools::write_network_context(model, options, &status);
    what = model == "cnn" ? std::string("graph ") + zp_tools::kCnnGraphName +
                                ": a quantized classifier of a 1x64x64x3 uint8 image into 10 classes"
                          : std::string("graph ") + zp_tools::kTransformerGraphName +
                                ": a quantized encoder block over 1x1x64x256 tokens of 16-bit codes";
    if (options.wrongStep) what += " (one layer's output step deliberately wrong)";
  }
  if (bytes.empty()) {
    std::fprintf(stderr, "the context blob writer failed: %u\n", status);
    return 1;
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  std::printf("wrote %s: context binary of %zu bytes, %s\n", path.c_str(), bytes.size(), what.c_str());
  return 0;
}
