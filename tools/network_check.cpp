#include "tools/network_check.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "tools/network_reference.h"
#include "tools/sample_cnn.h"
#include "tools/sample_transformer.h"

namespace zp_tools {

namespace {

bool dims_are(const TensorInfo& t, const std::vector<uint32_t>& dims) {
  if (t.rank != dims.size()) return false;
  for (uint32_t i = 0; i < t.rank; ++i)
    if (t.dims[i] != dims[i]) return false;
  return true;
}

std::vector<float> floats_of(const uint8_t* p, uint64_t n) {
  std::vector<float> v(n);
  std::memcpy(v.data(), p, n * 4);
  return v;
}

// One output against its reference: its line of the report.
bool report_output(const char* name, const std::vector<double>& ref, const std::vector<float>& got) {
  const double snr = snr_db(ref, got);
  const bool ok = snr >= kSnrThresholdDb;
  std::printf("  %s: SNR %.1f dB against the float reference (threshold %.0f dB)%s\n", name, snr, kSnrThresholdDb,
              ok ? "" : ": BELOW");
  return ok;
}

class CnnCheck : public NetworkCheck {
 public:
  explicit CnnCheck(const GraphInfo& g) : g_(g), image_(cnn_image()), ref_(cnn_reference(cnn_model(), image_, kCnnSize, kCnnSize)) {}

  bool fillInputs(HostSession& s) const override {
    if (g_.inputs.size() != 1 || g_.outputs.size() < 2 || g_.inputs[0].dataType != 0x0408 ||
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

  bool report(const HostSession& s) const override {
    const std::vector<float> logits = floats_of(s.output(0), kCnnClasses), probs = floats_of(s.output(1), kCnnClasses);
    std::printf("network check (the sample image, weights of the writer's seed):\n");
    bool ok = report_output("logits", ref_.logits.v, logits);
    ok = report_output("probs", ref_.probs.v, probs) && ok;
    const uint32_t got = top1(probs), want = top1(ref_.probs.v);
    std::printf("  top-1 class %u (p %.3f), float reference %u (p %.3f)%s\n", got, static_cast<double>(probs[got]), want,
                ref_.probs.v[want], got == want ? "" : ": DIFFERENT");
    return ok && got == want;
  }

 private:
  const GraphInfo& g_;
  std::vector<uint8_t> image_;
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
    std::memcpy(s.input(0), tokens_.data(), tokens_.size() * 2);
    return true;
  }

  bool report(const HostSession& s) const override {
    std::printf("network check (the sample tokens, weights of the writer's seed):\n");
    return report_output("y", ref_.y.v, floats_of(s.output(0), ref_.y.v.size()));
  }

 private:
  const GraphInfo& g_;
  std::vector<uint16_t> tokens_;
  TransformerActivations ref_;
};

}  // namespace

std::unique_ptr<NetworkCheck> NetworkCheck::of(const GraphInfo& g) {
  if (g.name == kCnnGraphName) return std::make_unique<CnnCheck>(g);
  if (g.name == kTransformerGraphName) return std::make_unique<TransformerCheck>(g);
  return nullptr;
}

}  // namespace zp_tools
