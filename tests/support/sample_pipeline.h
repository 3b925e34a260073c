#pragma once
// The main job's sample graph: two float32 inputs a and b of one shape, each
// quantized to 16 bits (step 1/16, offset 32768), then in the quantized
// domain
//
//   y = a + b   ("Add@fH*3")            output 0
//   z = a - b   ("Sub@t*3")             output 1
//
// each dequantized back to float32. The steps are powers of two and the
// offsets exact, so inputs on the 1/16 grid give codes that plain integer
// arithmetic predicts bit for bit (sample_reference).
//
// The graph carries its class-index records ("Ct", then "Co" with every op
// signature it uses), so a reader finds the graph's op classes before any op.
// Needs no engine code.
#include <cstdint>
#include <string>
#include <vector>

namespace zp_test {

struct SamplePipeline {
  std::vector<uint32_t> dims = {1, 8, 8, 32};  // rank 1 to 4
};

// The signatures of the graph's "Co" record, in its order.
std::vector<std::string> sample_pipeline_signatures();

// One op of the graph: its id and its name for the op name map.
struct SampleOp {
  uint32_t id;
  std::string name;
};
std::vector<SampleOp> sample_pipeline_ops();

std::vector<uint8_t> write_sample_pipeline(SamplePipeline const& p = {});

// Inputs on the 1/16 grid in [-128, 128), from a seed: the integers k with
// a = k / 16.
std::vector<int32_t> sample_input_steps(size_t count, uint32_t seed);
float sample_step_value(int32_t k);

// What the graph computes from the input steps, through the 16-bit codes:
// y = a + b and z = a - b as float32.
void sample_reference(std::vector<int32_t> const& a, std::vector<int32_t> const& b, std::vector<float>& y,
                      std::vector<float>& z);

}  // namespace zp_test
