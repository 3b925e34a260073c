#pragma once
// The sample classifier: a 1x64x64x3 uint8 image (values code / 255) through
//
//   conv 3x3 stride 2, 3 -> 16 channels (valid: 31x31)    -> ReLU
//   depthwise 3x3 (valid: 29x29) -> conv 1x1 16 -> 16      -> residual add with the depthwise output
//   conv 3x3 stride 2, 16 -> 32 channels (valid: 14x14)    -> ReLU
//   global average pooling -> fully connected 32 -> 10 -> softmax
//
// Croutons of uint8 codes inside, flat at the edges: the image comes in flat
// and is converted; the logits leave flat, dequantized, with the softmax's
// float probabilities. The convolutions and the fully connected layer run
// on the matrix unit, the depthwise convolution on the vector unit, their
// weights, scale words and bias tables prepared in the graph; every layer
// works on VTCM activations. Weights and the image come from a
// fixed seed. Every activation's step and offset are calibrated on the float
// reference's value range of that activation (network_reference.h); the
// convolution weights are quantized per output channel (symmetric 8-bit codes
// around 128).
#include <cstdint>
#include <vector>

#include "tools/network_graph.h"
#include "tools/network_reference.h"

namespace zp_tools {

constexpr const char* kCnnGraphName = "sample_cnn";
constexpr uint32_t kCnnSize = 64, kCnnChannels = 3, kCnnClasses = 10;

struct SampleOptions {
  // Test only: one layer's output step far below the calibrated one (a
  // quarter in the classifier's first convolution, a sixteenth in the
  // encoder's output projection), as a preparer's slip would leave it.
  bool wrongStep = false;
};

CnnModel cnn_model();
std::vector<uint8_t> cnn_image();
NetworkGraph cnn_graph(const SampleOptions& o);

// Codes in [0, 255] covering [lo, hi] (widened to hold 0): step and offset.
struct Quant {
  int32_t offset;
  float step;
};
Quant quant_of_range(double lo, double hi);
Quant quant_of(const Activation& a);

// A seeded stream of uniform values.
class SampleRandom {
 public:
  explicit SampleRandom(uint32_t seed) : s_(seed) {}
  uint32_t next() {
    s_ = s_ * 1664525u + 1013904223u;
    return s_ >> 8;
  }
  // Uniform in [-a, a).
  float uniform(float a) { return a * (2.0f * static_cast<float>(next()) / 16777216.0f - 1.0f); }

 private:
  uint32_t s_;
};

}  // namespace zp_tools
