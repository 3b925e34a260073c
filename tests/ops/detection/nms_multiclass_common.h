#pragma once
// What the multi-class NMS tests share: the four outputs' bytes, and for the
// signature tests a signature's tags split into outputs and inputs, the
// one-element parameters, the detection outputs and the count's bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/graph/ops/executable.h"
#include "tests/ops/common/const_operands.h"
#include "tests/ops/common/op_graph.h"
#include "tests/ops/common/op_operands.h"

namespace ops_int_test {

// What an op wrote: status and the bytes of its four outputs.
struct NmsOuts {
  GraphStatus status = -1;
  std::vector<uint8_t> boxes, scores, labels, count;
  bool operator==(NmsOuts const&) const = default;
};

template <class T>
std::vector<uint8_t> bytes(T& t) {
  auto const* q = static_cast<uint8_t const*>(t.raw_data());
  return {q, q + t.total_storage_bytes()};
}

// "a.b*3.c" gives a, b, b, b, c.
inline std::vector<std::string> expand_tags(std::string const& tags) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < tags.size()) {
    size_t j = tags.find('.', i);
    if (j == std::string::npos) j = tags.size();
    std::string t = tags.substr(i, j - i);
    const size_t star = t.find('*');
    if (star != std::string::npos && star + 1 < t.size()) {
      for (int k = std::stoi(t.substr(star + 1)); k > 0; --k) out.push_back(t.substr(0, star));
    } else {
      out.push_back(t);
    }
    i = j + 1;
  }
  return out;
}

// The tags after the signature's '@': the first n_out are outputs; a variadic
// form's feature tag after them and its input tail are no inputs.
struct SignatureTags {
  std::vector<std::string> outs, ins;
};
inline SignatureTags signature_tags(std::string const& sig, size_t n_out, bool variadic) {
  const std::vector<std::string> tags = expand_tags(sig.substr(sig.find('@') + 1));
  SignatureTags t;
  t.outs.assign(tags.begin(), tags.begin() + n_out);
  t.ins.assign(tags.begin() + n_out + (variadic ? 1 : 0), tags.end());
  if (variadic) t.ins.pop_back();  // the input tail
  return t;
}

// A parameter of value v: float for the "t" tag, else int32.
inline OpTensor param_tensor(std::string const& tag, float v) {
  return tag == "t" ? tensor("ff", {1, 1, 1, 1}, bytes_of(std::vector<float>{v}))
                    : tensor(tag, {1, 1, 1, 1}, bytes_of(std::vector<int32_t>{int32_t(v)}));
}

// Boxes, scores, labels of S slots and the count; boxes and scores exchanged
// in the DetectionOut order.
inline std::vector<OpTensor> detection_results(std::vector<std::string> const& outs, bool dout, uint32_t S) {
  const OpTensor b = result(outs[dout ? 1 : 0], {1, 1, S, 4}), s = result(outs[dout ? 0 : 1], {1, 1, 1, S});
  return {dout ? s : b, dout ? b : s, result(outs[2], {1, 1, 1, S}), result(outs[3], {1, 1, 1, 1})};
}

// A count output holding n: float for the float tags, else int32.
inline std::vector<uint8_t> count_bytes(std::string const& tag, int32_t n) {
  if (tag == "ff" || tag == "Ff") return bytes_of(std::vector<float>{static_cast<float>(n)});
  return bytes_of(std::vector<int32_t>{n});
}

}  // namespace ops_int_test
