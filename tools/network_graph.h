#pragma once
// The serialized graph of a sample network, written the way an offline
// preparer lays one out: the class-index records ("Ct", "Co"), the VTCM,
// DDR and weights pools, the graph's inputs and outputs, then the run list
// of "Const" ops (selectors, shapes, scalars, weights in the weights pool),
// the input ops, the network's ops in order and the output ops.
//
// Every tensor has a tag of the engine's type codes ("fB" flat uint8, "cB"
// crouton uint8, upper case for the VTCM twins, "ff" flat float32, "s4" a
// shape, "nf" a float scalar). Each op output gets its own area: VTCM (pool
// 1) for the upper-case tags, DDR (pool 2) otherwise. Needs no engine code.
#include <cstdint>
#include <string>
#include <vector>

namespace zp_tools {

class NetworkGraph {
 public:
  // A value of the graph: the result of an op or a constant.
  using Ref = int;

  struct Desc {
    std::string tag;
    std::vector<uint32_t> dims;  // b, h, w, d
    int32_t offset = 0;
    float step = 1.0f;
    std::string name = {};  // a graph input's or output's tensor name
    // A crouton's padded extents when larger than its blocks need (room a
    // consumer reads past the edges); empty for the least.
    std::vector<uint32_t> max = {};
  };

  // Constants: a shape, a float scalar, and a tensor whose bytes (in
  // (b, h, w, d) order, flat tags only) go to the weights pool.
  Ref shape(const std::vector<uint32_t>& dims);
  Ref scalar(float v);
  Ref scalar_int(int32_t v);  // an "ni" scalar
  Ref weights(const Desc& d, const std::vector<uint8_t>& bytes);
  Ref floats(const std::vector<float>& v);  // an "ff" tensor of 1x1x1xN
  // The next graph input (a flat tag), read by an input op of the form
  // given (the input's tag, or "t" for the generic one).
  Ref input(const Desc& d, const std::string& opName, const std::string& form = {});
  // One op: its signature, its name in the op name map, its operands and
  // its output. A variable-arity op's record carries the count word.
  Ref op(const std::string& signature, const std::string& name, const std::vector<Ref>& operands, const Desc& out,
         bool variadic = false);
  // Waits for every DMA transfer queued so far (the staging ops to and from
  // VTCM queue theirs and go on): the last one's tag recorded, then waited
  // for.
  void dma_barrier();
  // The next graph output, of a flat tensor, written by an output op; its
  // tensor name.
  void output(Ref value, const std::string& opName, const std::string& name);

  Desc const& desc(Ref r) const { return values_.at(static_cast<size_t>(r)).desc; }

  // The serialized graph; with `fields`, the word indices of its field words
  // (shape words and dims, block references, pool records and counts) too,
  // for fuzzers that aim boundary values at them.
  std::vector<uint8_t> pickle(std::vector<size_t>* fields = nullptr) const;
  // The "Co" record's signatures and the op name map (op id, name).
  std::vector<std::string> signatures() const;
  std::vector<std::pair<uint32_t, std::string>> opNames() const;
  // The graph's inputs and outputs in order.
  std::vector<Desc> inputs() const;
  std::vector<Desc> outputs() const;

 private:
  enum class Kind { shape, scalar, weights, input, result };
  struct Value {
    Kind kind;
    Desc desc;
    std::vector<uint8_t> bytes;  // weights
    uint32_t bits = 0;           // scalar
  };
  struct Step {
    std::string signature, name;
    std::vector<Ref> operands;
    Ref out = -1;       // -1 for an output op
    int io = -1;        // the graph input or output index of an input or output op
    bool variadic = false;
    std::vector<uint32_t> payload = {};  // a meta op's words
    bool meta = false;
  };
  Ref add(Value v);

  std::vector<Value> values_;
  std::vector<Step> steps_;
  std::vector<Ref> consts_;
  int inputs_ = 0, outputs_ = 0, barriers_ = 0;
  std::vector<Ref> outputValues_;
  std::vector<std::string> outputNames_;
};

// Bytes per element, crouton-ness and the padded extents of a tag.
uint32_t tag_element_bytes(const std::string& tag);
bool tag_is_crouton(const std::string& tag);
std::vector<uint32_t> tag_padded_dims(const std::string& tag, const std::vector<uint32_t>& dims);
std::vector<uint32_t> padded_dims(const NetworkGraph::Desc& d);

}  // namespace zp_tools
