/*
 * Feeds a sample network's fixed input to the graph and scores the outputs against a float
 * reference computed in this process. The check is picked by graph name, and its constructor
 * computes the whole reference before any execution. The caller then uses fillInputs, observe
 * after each timed execution, and report, in that order: fillInputs verifies the element counts
 * that the later steps rely on when they read the session's buffers.
 */
#include "tools/network_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "tools/network_reference.h"
#include "tools/sample_cnn.h"
#include "tools/sample_transformer.h"

namespace zp_tools {

namespace {

// The ranks are compared first, so the loop cannot index past the end of dims.
bool dims_are(const TensorInfo& t, const std::vector<uint32_t>& dims) {
  if (t.rank != dims.size()) return false;
  for (uint32_t i = 0; i < t.rank; ++i)
    if (t.dims[i] != dims[i]) return false;
  return true;
}

// n counts elements, not bytes; copying avoids any demand on the alignment of p.
std::vector<float> floats_of(const uint8_t* p, uint64_t n) {
  std::vector<float> v(n);
  std::memcpy(v.data(), p, n * 4);
  return v;
}


// Keeps the graph by reference, so the GraphInfo must outlive the check. The pointers that
// outputs() hands out lead into ref_ and hold only as long as this object.
class CnnCheck : public NetworkCheck {
 public:
  explicit CnnCheck(const GraphInfo& g) : g_(g), image_(cnn_image()), ref_(cnn_reference(cnn_model(), image_, kCnnSize, kCnnSize)) {}

  bool fillInputs(HostSession& s) const override {
    if (g_.inputs.size() != 1 || g_.outputs.size() != 2 || g_.inputs[0].dataType != 0x0408 ||
        !dims_are(g_.inputs[0], {1, kCnnSize, kCnnSize, kCnnChannels})) {
      std::printf("graph %s: its inputs and outputs are not the classifier's\n", g_.name.c_str());
      return false;
    }
    for (size_t i = 0; i < 2; ++i)
      if (const TensorInfo& t = g_.outputs[i]; t.dataType != 0x0232 || t.elements() != kCnnClasses) {
        std::printf("graph %s: its outputs are not the classifier's\n", g_.name.c_str());
        return false;
      }
    std::memcpy(s.input(0), image_.data(), image_.size());
    return true;
  }

  std::vector<Output> outputs() const override { return {{"logits", &ref_.logits.v}, {"probs", &ref_.probs.v}}; }
  const char* what() const override { return "the sample image"; }
  // Reads output 1 as the probabilities, the same order as outputs(). A differing top class fails
  // the check even when both ratios clear the threshold.
  bool more(const HostSession& s) const override {
    const std::vector<float> probs = floats_of(s.output(1), kCnnClasses);
    const uint32_t got = top1(probs), want = top1(ref_.probs.v);
    std::printf("  top-1 class %u (p %.3f), float reference %u (p %.3f)%s\n", got, static_cast<double>(probs[got]), want,
                ref_.probs.v[want], got == want ? "" : ": DIFFERENT");
    return got == want;
  }

 private:
  const GraphInfo& g_;
  std::vector<uint8_t> image_;
  // Must stay declared after image_: members are initialized in declaration order, and the
  // reference is computed from the image.
  CnnActivations ref_;
};

class TransformerCheck : public NetworkCheck {
 public:
  explicit TransformerCheck(const GraphInfo& g)
      : g_(g), tokens_(transformer_tokens()), ref_(transformer_reference(transformer_model(), transformer_input())) {}

  bool fillInputs(HostSession& s) const override {
    if (g_.inputs.size() != 1 || g_.outputs.size() != 1 || g_.inputs[0].dataType != 0x0416 ||
        !dims_are(g_.inputs[0], {1, 1, kTokens, kModelDim}) || g_.outputs[0].dataType != 0x0232 ||
        g_.outputs[0].elements() != uint64_t{kTokens} * kModelDim) {
      std::printf("graph %s: its inputs and outputs are not the encoder block's\n", g_.name.c_str());
      return false;
    }
    // The length is in bytes, two for each 16-bit value.
    std::memcpy(s.input(0), tokens_.data(), tokens_.size() * 2);
    return true;
  }

  std::vector<Output> outputs() const override { return {{"y", &ref_.y.v}}; }
  const char* what() const override { return "the sample tokens"; }

 private:
  const GraphInfo& g_;
  std::vector<uint16_t> tokens_;
  TransformerActivations ref_;
};

}  // namespace

void NetworkCheck::observe(const HostSession& s) {
  const std::vector<Output> outs = outputs();
  // Only the first call adds entries, at infinity so that any finite ratio replaces them; later
  // calls keep the running minima. Ratios of 41, 38 and 45 dB leave 38.
  lowest_.resize(outs.size(), std::numeric_limits<double>::infinity());
  for (size_t i = 0; i < outs.size(); ++i)
    lowest_[i] = std::min(lowest_[i], snr_db(*outs[i].ref, floats_of(s.output(i), outs[i].ref->size())));
  ++runs_;
}

bool NetworkCheck::report(const HostSession& s) const {
  std::printf("network check (%s, weights of the writer's seed; the lowest of %zu executions):\n", what(), runs_);
  const std::vector<Output> outs = outputs();
  // Without an observed execution lowest_ is empty and the loop tests nothing, so the run count
  // itself has to fail the check.
  bool ok = runs_ > 0;
  for (size_t i = 0; i < outs.size() && i < lowest_.size(); ++i) {
    const bool clears = lowest_[i] >= kSnrThresholdDb;
    std::printf("  %s: SNR %.1f dB against the float reference (threshold %.0f dB)%s\n", outs[i].name, lowest_[i],
                kSnrThresholdDb, clears ? "" : ": BELOW");
    ok = ok && clears;
  }
  // more() comes first so that its lines are printed even when a ratio was too low.
  return more(s) && ok;
}

// Matches on the name alone; a graph that bears the name but has other tensors is turned away
// later by fillInputs.
std::unique_ptr<NetworkCheck> NetworkCheck::of(const GraphInfo& g) {
  if (g.name == kCnnGraphName) return std::make_unique<CnnCheck>(g);
  if (g.name == kTransformerGraphName) return std::make_unique<TransformerCheck>(g);
  return nullptr;
}

}  // namespace zp_tools
