/*
 * Collects a network as growing lists of values and steps, then serializes them as one graph
 * pickle. Calls that create a value return a Ref, its index, which later calls take as an operand,
 * so the order of calls is the run order. pickle() first gives every op result and weights tensor
 * a place in a pool, then writes the header, class indexes, pools, graph inputs and outputs, and
 * run list. opNames() and signatures() walk the same lists, and must stay in step with what
 * pickle() writes.
 */
#include "tools/network_graph.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "tests/support/graph_writer.h"
#include "tests/support/tensor_writer.h"

namespace zp_tools {

namespace {

using zp_test::BlockRef;
using zp_test::ClassKind;
using zp_test::GraphWriter;

constexpr uint32_t kTrailer = 0xBEEFF00Du;
constexpr uint32_t kTcmPool = 1, kDdrPool = 2, kWeightsPool = 3;
constexpr uint32_t kBlock = 2048;
constexpr uint32_t kFirstId = 0x1001;

// Rounds up to a multiple of m: 33 with m = 32 gives 64, while 64 stays 64.
uint32_t round_to(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }

// Decided by the tag's last letter; these are the tensors whose record carries an offset and a
// step.
bool quantized(const std::string& tag) {
  const char c = tag.back();
  return c == 'B' || c == 'b' || c == 'H' || c == 'h' || c == 's';
}
// An upper-case first letter places the tensor in the VTCM pool, any other in DDR.
bool in_tcm(const std::string& tag) { return tag[0] >= 'A' && tag[0] <= 'Z'; }

// Counts the padded extents, not the real ones. A zero extent still yields 1, so no tensor has an
// empty area.
uint32_t storage_bytes(const NetworkGraph::Desc& d) {
  uint32_t n = tag_element_bytes(d.tag);
  for (uint32_t e : padded_dims(d)) n *= e;
  return std::max<uint32_t>(n, 1);
}

// The body's length goes before the body, so it is first written to a scratch writer just to learn
// n. Both calls must get the same kind and keys.
void class_index_record(GraphWriter& w, ClassKind kind, const std::vector<std::string>& keys) {
  GraphWriter scratch;
  const uint32_t n = scratch.class_index_body(kind, keys);
  w.word(GraphWriter::aux_header(kind == ClassKind::op ? GraphWriter::aux_tag('C', 'o') : GraphWriter::aux_tag('C', 't')));
  w.word(n);
  w.class_index_body(kind, keys);
}

// One tensor record: the type, the quantization, the shape (padded extents
// for croutons), then the storage: a block table for croutons, one block
// reference otherwise (none for the graph's own inputs and outputs).
uint32_t tensor_record(GraphWriter& w, const NetworkGraph::Desc& d, BlockRef storage) {
  const uint32_t t = w.tensor_record(d.tag);
  if (quantized(d.tag)) zp_test::write_interface(w, d.offset, d.step);
  const std::vector<uint32_t> padded = padded_dims(d);
  std::vector<zp_test::ShapeDim> dims;
  for (size_t i = 0; i < d.dims.size(); ++i) dims.push_back({d.dims[i], padded[i], 0});
  zp_test::write_shape(w, dims);
  if (tag_is_crouton(d.tag)) {
    // The table's header word (its count in bits 14-27), then one pool
    // select per block.
    const uint32_t n = storage_bytes(d) / kBlock;
    // The count field has 14 bits. The largest count accepted is 16382 blocks, just under 32 MiB.
    if (n >= 0x3FFF) throw std::invalid_argument("a crouton of more blocks than a table header counts");
    zp_test::BlockList list;
    // Block k lies 2048 * k bytes into the area, so a crouton needs one contiguous area that
    // starts at storage.offset.
    for (uint32_t k = 0; k < n; ++k) list.short_select(storage.pool, storage.offset + kBlock * k);
    w.word(n << 14);
    w.words(list.words());
  } else {
    zp_test::block_ref_linked(w, storage);
  }
  return t;
}

}  // namespace

uint32_t tag_element_bytes(const std::string& tag) {
  switch (tag.back()) {
    case 'B':
    case 'b':
      return 1;
    case 'H':
    case 'h':
    case 'e':
      return 2;
    default:
      return 4;
  }
}

bool tag_is_crouton(const std::string& tag) { return tag[0] == 'c' || tag[0] == 'C'; }

// Croutons need four extents here; flat tensors of any rank pass through. For {1, 10, 10, 40},
// one-byte elements give {1, 16, 16, 64} and two-byte elements {1, 16, 12, 64}. Either way a block
// is 2048 bytes: 8 x 8 x 32 x 1 or 8 x 4 x 32 x 2.
std::vector<uint32_t> tag_padded_dims(const std::string& tag, const std::vector<uint32_t>& dims) {
  if (!tag_is_crouton(tag)) return dims;
  // Blocks of 8 rows x 8 columns (4 for 16-bit elements) x 32 channels.
  const uint32_t cols = tag_element_bytes(tag) == 1 ? 8 : 4;
  return {dims[0], round_to(dims[1], 8), round_to(dims[2], cols), round_to(dims[3], 32)};
}

std::vector<uint32_t> padded_dims(const NetworkGraph::Desc& d) {
  const std::vector<uint32_t> least = tag_padded_dims(d.tag, d.dims);
  // A max of another rank, such as an empty one, means no larger extents were asked for.
  if (d.max.size() != least.size()) return least;
  // Whole blocks still: the larger extents rounded as the tag's blocks are.
  std::vector<uint32_t> m = tag_padded_dims(d.tag, d.max);
  // A max below the real extents cannot shrink the storage.
  for (size_t i = 0; i < m.size(); ++i) m[i] = std::max(m[i], least[i]);
  return m;
}

NetworkGraph::Ref NetworkGraph::add(Value v) {
  values_.push_back(std::move(v));
  return static_cast<Ref>(values_.size() - 1);
}

// The dims are the constant's content as well: pickle() writes them out as the shape tensor.
NetworkGraph::Ref NetworkGraph::shape(const std::vector<uint32_t>& dims) {
  const Ref r = add({Kind::shape, {"s4", dims}, {}, 0});
  consts_.push_back(r);
  return r;
}

NetworkGraph::Ref NetworkGraph::scalar(float v) {
  uint32_t bits;
  // Keeps the bit pattern, not a converted number: 1.0f is stored as 0x3F800000.
  std::memcpy(&bits, &v, 4);
  const Ref r = add({Kind::scalar, {"nf", {1, 1, 1, 1}}, {}, bits});
  consts_.push_back(r);
  return r;
}

NetworkGraph::Ref NetworkGraph::scalar_int(int32_t v) {
  const Ref r = add({Kind::scalar, {"ni", {1, 1, 1, 1}}, {}, static_cast<uint32_t>(v)});
  consts_.push_back(r);
  return r;
}

NetworkGraph::Ref NetworkGraph::weights(const Desc& d, const std::vector<uint8_t>& bytes) {
  if (tag_is_crouton(d.tag) || in_tcm(d.tag)) throw std::invalid_argument("weights are flat DDR tensors");
  const Ref r = add({Kind::weights, d, bytes, 0});
  // Fits the data to the described size: short data is filled with zeros, longer data is cut.
  values_.back().bytes.resize(storage_bytes(d), 0);
  consts_.push_back(r);
  return r;
}

NetworkGraph::Ref NetworkGraph::floats(const std::vector<float>& v) {
  std::vector<uint8_t> bytes(v.size() * 4);
  std::memcpy(bytes.data(), v.data(), bytes.size());
  return weights({"ff", {1, 1, 1, static_cast<uint32_t>(v.size())}}, bytes);
}

NetworkGraph::Ref NetworkGraph::input(const Desc& d, const std::string& opName, const std::string& form) {
  const Ref r = add({Kind::result, d, {}, 0});
  // form replaces the tag in the signature only; the value itself keeps d.tag. The step has both a
  // result and an io index, which is how inputs() and pickle() recognize an input.
  steps_.push_back({"*Input@" + (form.empty() ? d.tag : form) + ".s4*3.", opName, {}, r, inputs_++});
  return r;
}

NetworkGraph::Ref NetworkGraph::op(const std::string& signature, const std::string& name,
                                   const std::vector<Ref>& operands, const Desc& out, bool variadic) {
  // Operands must exist before the op that uses them, so the steps are already in a valid run
  // order and pickle() needs no sorting.
  for (Ref o : operands)
    if (o < 0 || static_cast<size_t>(o) >= values_.size()) throw std::invalid_argument("operand of " + name);
  const Ref r = add({Kind::result, out, {}, 0});
  steps_.push_back({signature, name, operands, r, -1, variadic});
  return r;
}

// Both steps share one number in their names. They have no operands and no result; being meta,
// they are written as a payload of one zero word.
void NetworkGraph::dma_barrier() {
  const std::string n = std::to_string(++barriers_);
  steps_.push_back({"@DmaCheckpointSet", "dma_tag_" + n, {}, -1, -1, false, {0}, true});
  steps_.push_back({"@DmaCheckpointWait", "dma_wait_" + n, {}, -1, -1, false, {0}, true});
}

void NetworkGraph::output(Ref value, const std::string& opName, const std::string& name) {
  const Desc& d = desc(value);
  // No result but an io index marks an output step.
  steps_.push_back({"*Output@" + d.tag + ".s4*2.", opName, {value}, -1, outputs_++});
  outputValues_.push_back(value);
  outputNames_.push_back(name);
}

std::vector<NetworkGraph::Desc> NetworkGraph::inputs() const {
  std::vector<Desc> v;
  for (const Step& s : steps_)
    if (s.out >= 0 && s.io >= 0) v.push_back(desc(s.out));
  return v;
}

std::vector<NetworkGraph::Desc> NetworkGraph::outputs() const {
  std::vector<Desc> v;
  for (size_t i = 0; i < outputValues_.size(); ++i) {
    v.push_back(desc(outputValues_[i]));
    v.back().name = outputNames_[i];
  }
  return v;
}

std::vector<std::string> NetworkGraph::signatures() const {
  // Const comes first because pickle() always writes Const records, for the unread shape at least,
  // even when no step uses that signature.
  std::vector<std::string> sigs = {"Const"};
  for (const Step& s : steps_)
    if (std::find(sigs.begin(), sigs.end(), s.signature) == sigs.end()) sigs.push_back(s.signature);
  return sigs;
}

// The ids must match the ones pickle() counts out. With one input, two outputs and three
// constants, the selectors get 0x1001 and 0x1002, the unread shape 0x1003, the constants 0x1004 to
// 0x1006 and the first step 0x1007.
std::vector<std::pair<uint32_t, std::string>> NetworkGraph::opNames() const {
  // The selectors and the unread shape, the constants, then the run order.
  std::vector<std::pair<uint32_t, std::string>> names;
  uint32_t id = kFirstId;
  const int selectors = std::max(inputs_, outputs_);
  for (int i = 0; i < selectors; ++i) names.push_back({id++, "select_" + std::to_string(i)});
  names.push_back({id++, "unread_shape"});
  for (size_t i = 0; i < consts_.size(); ++i) names.push_back({id++, "const_" + std::to_string(i)});
  for (const Step& s : steps_) names.push_back({id++, s.name});
  return names;
}

std::vector<uint8_t> NetworkGraph::pickle(std::vector<size_t>* fields) const {
  // Pool areas: every op result in VTCM or DDR, the constants in the weights pool.
  std::map<Ref, BlockRef> at;
  uint32_t tcm = 0, ddr = 0;
  std::vector<uint8_t> weights;
  for (const Step& s : steps_) {
    if (s.out < 0) continue;
    const Desc& d = desc(s.out);
    // Whole blocks keep every area aligned to 2048 bytes. Each result has an area of its own; none
    // is reused after its last reader.
    const uint32_t n = round_to(storage_bytes(d), kBlock);
    if (in_tcm(d.tag)) {
      at[s.out] = {kTcmPool, tcm};
      tcm += n;
    } else {
      at[s.out] = {kDdrPool, ddr};
      ddr += n;
    }
  }
  for (Ref r : consts_) {
    const Value& v = values_[static_cast<size_t>(r)];
    if (v.kind != Kind::weights) continue;
    // The current size is already a multiple of the block, thanks to the resize below, so it
    // serves as this tensor's offset.
    at[r] = {kWeightsPool, static_cast<uint32_t>(weights.size())};
    weights.insert(weights.end(), v.bytes.begin(), v.bytes.end());
    weights.resize(round_to(static_cast<uint32_t>(weights.size()), kBlock), 0);
  }
  // No pool is left empty: each gets at least one block.
  if (weights.empty()) weights.resize(kBlock);
  tcm = std::max(tcm, kBlock);
  ddr = std::max(ddr, kBlock);

  std::vector<std::string> tags;
  auto tag = [&](const std::string& t) {
    if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
  };
  // The selectors and the unread shape use this tag even when no value of the network does.
  tag("s4");
  for (const Value& v : values_) tag(v.desc.tag);

  GraphWriter w;
  w.pickle_header({.vtcm_256 = tcm / 256});
  class_index_record(w, ClassKind::tensor, tags);
  class_index_record(w, ClassKind::op, signatures());
  w.aux_end();
  // The pools are listed in the order of their numbers, 1 to 3, which the block references use.
  w.allocator_section(0, {{tcm, kBlock, 1, {}}, {ddr, 256, 0, {}},
                          {static_cast<uint32_t>(weights.size()), kBlock, 15, weights}});

  // Graph inputs and outputs: their storage comes with each execution.
  w.word(static_cast<uint32_t>(inputs_));
  for (const Desc& d : inputs()) tensor_record(w, d, {});
  w.word(static_cast<uint32_t>(outputs_));
  for (const Desc& d : outputs()) tensor_record(w, d, {});
  w.checkpoint_section({0, 0, 0});

  const int selectors = std::max(inputs_, outputs_);
  // Must equal the number of record() calls below, or the run list header would state a wrong
  // count.
  const uint32_t n_ops = static_cast<uint32_t>(selectors + 1 + consts_.size() + steps_.size());
  w.runlist_header(n_ops, n_ops, 0);
  uint64_t id = kFirstId;
  auto record = [&](const std::string& sig) {
    w.runlist_attributes(false);
    w.op_record(sig, id++);
  };
  // Selectors (x, x, kind 0, index) of the graph's inputs and outputs, and
  // the shape operand the input and output ops do not read.
  std::vector<uint32_t> sel;
  // Input i and output i share selector i, so the larger of the two counts is enough.
  for (int i = 0; i < selectors; ++i) {
    record("Const");
    sel.push_back(w.shape_tensor({0, 0, 0, static_cast<uint32_t>(i)}));
  }
  record("Const");
  const uint32_t unread = w.shape_tensor({1, 1, 1, 1});
  // Maps a Ref to its tensor number in the pickle. It fills up in writing order, so at() throws
  // for an operand that has not been written yet.
  std::map<Ref, uint32_t> num;
  for (Ref r : consts_) {
    const Value& v = values_[static_cast<size_t>(r)];
    record("Const");
    if (v.kind == Kind::shape) {
      num[r] = w.shape_tensor(v.desc.dims);
    } else if (v.kind == Kind::scalar) {
      num[r] = w.scalar_tensor(v.desc.tag, v.bits);
    } else {
      num[r] = tensor_record(w, v.desc, at[r]);
    }
  }
  for (const Step& s : steps_) {
    record(s.signature);
    // Tested first: a meta step has no result either and would otherwise be taken for an output,
    // whose operand it lacks.
    if (s.meta) {
      w.words(s.payload);
      continue;
    }
    if (s.out >= 0 && s.io >= 0) {
      w.typical_op_inputs({sel.at(static_cast<size_t>(s.io)), unread, unread});
    } else if (s.out < 0) {
      // The operand order follows the signatures: an input op takes three shape operands, an
      // output op the value and then two.
      w.typical_op_inputs({num.at(s.operands.at(0)), unread, sel.at(static_cast<size_t>(s.io))});
      continue;
    } else {
      std::vector<uint32_t> refs;
      for (Ref o : s.operands) refs.push_back(num.at(o));
      if (s.variadic) {
        w.variadic_op_inputs(refs, 1);
      } else {
        w.typical_op_inputs(refs);
      }
    }
    // Written after the operands, and numbered here so that later steps can refer to it.
    num[s.out] = tensor_record(w, desc(s.out), at[s.out]);
  }
  w.word(0);  // read and ignored by the pointer fix-up
  w.word(kTrailer);
  if (fields) *fields = w.fields();
  return w.bytes();
}

}  // namespace zp_tools
