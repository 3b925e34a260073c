/*
 * Packs one graph into a context blob in memory. The two public functions gather what describes
 * the graph (pickle, op names, input and output shapes) and pass it to write_context, which builds
 * the tensors, fills a PexilGraph and runs the blob writer in two stages, sizing and then copying.
 * A refusal at either stage comes back as an empty vector with status 5007; success sets the
 * status to 0.
 */
#include "tools/sample_context.h"

#include <memory>

#include "backend/context/context_blob.h"
#include "backend/objects/pexil_tensor.h"
#include "tests/support/sample_pipeline.h"
#include "tools/sample_cnn.h"
#include "tools/sample_transformer.h"

namespace zp_tools {

namespace {

using zelto::pexil::object::PexilTensor;

constexpr uint32_t kFloat32 = 0x0232, kUfixed8 = 0x0408, kUfixed16 = 0x0416;
constexpr uint32_t kAppWrite = 0, kAppRead = 1;

// The descriptor's name is taken from the tensor's own storage, so setName has to run before that
// line.
std::unique_ptr<PexilTensor> graph_tensor(uint32_t id, const char* name, uint32_t type, uint32_t dataType,
                                          const std::vector<uint32_t>& dims) {
  auto t = std::make_unique<PexilTensor>();
  t->setName(name);
  t->setDimensions(dims.data(), dims.size());
  t->setInputDef(0, 0);
  zelto::ZeltoTensor& d = t->descriptor();
  d.version = 1;
  d.id = id;
  d.name = t->nameStorage().c_str();
  d.type = type;
  d.dataFormat = 0;
  d.dataType = dataType;
  d.rank = static_cast<uint32_t>(dims.size());
  d.memType = 0;
  return t;
}

}  // namespace

namespace {

struct IoTensor {
  std::string name;
  uint32_t dataType;
  std::vector<uint32_t> dims;
};

// A context blob of one graph: its pickle, op names and the tensors of its
// inputs and outputs, written by the library's context-blob writer.
std::vector<uint8_t> write_context(const char* graphName, uint64_t graphId, const std::vector<uint8_t>& pickle,
                                   const std::vector<std::pair<uint32_t, std::string>>& opNames,
                                   const std::vector<IoTensor>& ins, const std::vector<IoTensor>& outs,
                                   uint32_t* status) {
  // The writer is given a pointer to this vector, so it must stay alive and unchanged until
  // copyContextBlob has returned.
  const std::vector<std::vector<uint8_t>> pickles = {pickle};
  PexilGraph graph(graphName, 0u, 0u);
  graph.graphId = graphId;
  graph.settings().set(28, 100ul, OVERRIDE);  // priority
  graph.settings().set(46, 2ull, OVERRIDE);   // Sarn threads
  for (const auto& [id, name] : opNames) graph.idNames[id] = name;
  std::vector<std::unique_ptr<PexilTensor>> tensors;
  // Ids run on from inputs to outputs: two inputs and two outputs get 1, 2 and then 3, 4.
  uint32_t id = 1;
  for (const IoTensor& t : ins) {
    tensors.push_back(graph_tensor(id++, t.name.c_str(), kAppWrite, t.dataType, t.dims));
    graph.inputs.push_back(tensors.back().get());
  }
  for (const IoTensor& t : outs) {
    tensors.push_back(graph_tensor(id++, t.name.c_str(), kAppRead, t.dataType, t.dims));
    graph.outputs.push_back(tensors.back().get());
  }

  ContextBlobWriter writer(4096);
  writer.pickles = &pickles;
  uint64_t size = 0;
  std::vector<uint8_t> out;
  uint32_t rc = 5007;
  if (writeContextBlob(writer, 1, 100, {&graph}, 8, {}, {}, false, size, false)) {
    // The call above reports the blob's size, so the buffer can be allocated only between it and
    // the copy.
    out.assign(static_cast<size_t>(size), 0);
    rc = copyContextBlob(writer, out.data(), out.size()) ? 0 : 5007;
  }
  // Locals are destroyed in reverse order, so the tensors go before the graph; clearing its lists
  // first leaves it no pointers to freed tensors.
  graph.inputs.clear();
  graph.outputs.clear();
  if (rc != 0) out.clear();
  if (status) *status = rc;
  return out;
}

// The blob's data type of a flat tag: float32, or unsigned 8- or 16-bit codes.
uint32_t data_type_of(const std::string& tag) {
  // The last letter decides: "ff" gives float32, "fH" 16-bit codes, and any ending but f or H
  // falls to 8-bit. The tag must not be empty.
  return tag.back() == 'f' ? kFloat32 : tag.back() == 'H' ? kUfixed16 : kUfixed8;
}

std::vector<IoTensor> io_of(const std::vector<NetworkGraph::Desc>& descs) {
  std::vector<IoTensor> v;
  for (const NetworkGraph::Desc& d : descs) v.push_back({d.name, data_type_of(d.tag), d.dims});
  return v;
}

}  // namespace

std::vector<uint8_t> write_sample_context(const std::vector<uint32_t>& dims, uint32_t* status) {
  zp_test::SamplePipeline p;
  p.dims = dims;
  // The graph's tensors are rank 4: the sample's dims are the trailing ones.
  std::vector<uint32_t> shape(4 - dims.size(), 1);
  // Dims of {8, 32} become {1, 1, 8, 32}. The list may hold at most four entries, since the
  // unsigned 4 - dims.size() would wrap beyond that.
  shape.insert(shape.end(), dims.begin(), dims.end());
  std::vector<std::pair<uint32_t, std::string>> names;
  for (const zp_test::SampleOp& op : zp_test::sample_pipeline_ops()) names.push_back({op.id, op.name});
  return write_context(kSampleGraphName, kSampleGraphId, zp_test::write_sample_pipeline(p), names,
                       {{"a", kFloat32, shape}, {"b", kFloat32, shape}}, {{"y", kFloat32, shape}, {"z", kFloat32, shape}},
                       status);
}

std::vector<uint8_t> write_network_context(const std::string& model, const SampleOptions& o, uint32_t* status,
                                           std::vector<size_t>* pickleFields) {
  if (model != "cnn" && model != "transformer") {
    if (status) *status = 5007;
    return {};
  }
  const bool cnn = model == "cnn";
  const NetworkGraph g = cnn ? cnn_graph(o) : transformer_graph(o);
  return write_context(cnn ? kCnnGraphName : kTransformerGraphName, kSampleGraphId, g.pickle(pickleFields), g.opNames(),
                       io_of(g.inputs()), io_of(g.outputs()), status);
}

}  // namespace zp_tools
