// What a loaded graph says about itself through the interface: the option
// listing, the descriptions of its inputs and outputs and its tensors; and
// the building calls, which a loaded graph refuses.
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/c_interface.h"
#include "engine/api/c_interface_defs.h"
#include "engine/graph/graph.h"
#include "ormand_nn.h"
#include "zeltodsp_log.h"

namespace trisk::api {

namespace {
constexpr uint32_t kLastElementType = 10;
}

size_t output_to_def(ormand_nn_output const* in, OutputDef* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (in[i].elementType > kLastElementType) {
      ZLOG_ERROR(kFile, "%s:623::ERROR:Invalid element type %lu\n", static_cast<unsigned long>(in[i].elementType));
      return i;
    }
    out[i].rank = in[i].rank;
    out[i].dtype = static_cast<DType>(in[i].elementType);
    std::memcpy(out[i].max_sizes, in[i].max_sizes, sizeof out[i].max_sizes);
    out[i].zero_offset = in[i].zero_offset;
    out[i].stepsize = in[i].stepsize;
  }
  return n;
}

size_t def_to_output(OutputDef const* in, ormand_nn_output* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t type = static_cast<uint32_t>(in[i].dtype);
    if (type > kLastElementType) {
      ZLOG_ERROR(kFile, "%s:522::ERROR:Invalid element type %lu\n", static_cast<unsigned long>(type));
      return i;
    }
    out[i].rank = in[i].rank;
    out[i].elementType = type;
    std::memcpy(out[i].max_sizes, in[i].max_sizes, sizeof out[i].max_sizes);
    out[i].zero_offset = in[i].zero_offset;
    out[i].stepsize = in[i].stepsize;
  }
  return n;
}

}  // namespace trisk::api

namespace {

using trisk::api::kFile;

static_assert(sizeof(ormand_nn_input) == sizeof(InputDef));

// The option listing: "name=value\n" per option, in table order.
std::string option_text(Graph const& g) {
  std::string text;
  for (auto const& [name, value] : g.options.get_all_options()) {
    text += name;
    text += '=';
    text += value;
    text += '\n';
  }
  return text;
}

// A graph status as the interface reports it: its low byte, signed (255 is -1).
int widened(int status) { return static_cast<int8_t>(static_cast<uint8_t>(status)); }

Tensor* io_tensor(uint32_t graph, uint32_t index, bool input, int line) {
  trisk::GraphRef g = trisk::api::hold_graph(reinterpret_cast<OrmandNNGraph*>(static_cast<uintptr_t>(graph)), line);
  if (!g) return nullptr;
  return g->get_input_output_tensor(static_cast<int>(index), input);
}

int defs_of(OrmandNNGraph* graph, ormand_nn_output* defs, bool inputs, int line) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, line);
  if (!g) return -1;
  std::vector<OutputDef> list;
  if (inputs)
    g->get_defs_for_inputs(list);
  else
    g->get_defs_for_outputs(list);
  if (!defs) return list.empty() ? 0 : -1;
  trisk::api::def_to_output(list.data(), defs, list.size());
  return 0;
}

}  // namespace

extern "C" {

int ormand_nn_get_all_options_size(uint64_t, OrmandNNGraph* graph, uint32_t* size) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 907);
  if (!g || !size) return -1;
  size_t total = 1;
  for (auto const& [name, value] : g->options.get_all_options()) total += name.size() + value.size() + 2;
  *size = static_cast<uint32_t>(total);
  return 0;
}

int ormand_nn_get_all_options(uint64_t, OrmandNNGraph* graph, char* buffer, uint32_t size) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 920);
  if (!g) return -1;
  if (!buffer && size > 0) return -1;
  const std::string text = option_text(*g);
  if (size > text.size()) {
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return 0;
  }
  if (size > 0) {
    std::memcpy(buffer, text.data(), size - 1);
    buffer[size - 1] = '\0';
  }
  ZLOG_WARN(kFile, "%s:926:WARNING:Truncation in ormand_nn_get_all_options\n");
  return 0;
}

int ormand_nn_get_defs_for_inputs(uint64_t, OrmandNNGraph* graph, ormand_nn_output* defs) {
  return defs_of(graph, defs, true, 540);
}

int ormand_nn_get_defs_for_outputs(uint64_t, OrmandNNGraph* graph, ormand_nn_output* defs) {
  return defs_of(graph, defs, false, 554);
}

void* ormand_nn_get_input_tensor(uint32_t graph, uint32_t index) { return io_tensor(graph, index, true, 498); }

void* ormand_nn_get_output_tensor(uint32_t graph, uint32_t index) { return io_tensor(graph, index, false, 509); }

int ormand_nn_append_node(uint64_t, OrmandNNGraph* graph, uint32_t node_id, const char* op_name,
                          const ormand_nn_input* inputs, uint32_t n_inputs, const ormand_nn_output* outputs,
                          uint32_t n_outputs) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 690);
  if (!g) return -1;
  if ((!inputs && n_inputs > 0) || (!outputs && n_outputs > 0) || !op_name) return -1;
  std::vector<OutputDef> defs(n_outputs);
  if (trisk::api::output_to_def(outputs, defs.data(), n_outputs) != n_outputs) return -1;
  ZLOG_DEBUG(kFile, "%s:711:I should append op id <<%lx>> type <<%s>> %lu inputs, %lu outputs\n",
             static_cast<unsigned long>(node_id), op_name, static_cast<unsigned long>(n_inputs),
             static_cast<unsigned long>(n_outputs));
  return widened(g->append_node(op_name, node_id, reinterpret_cast<InputDef const*>(inputs), n_inputs, defs.data(),
                                n_outputs, nullptr));
}

int ormand_nn_append_const_node(uint64_t, OrmandNNGraph* graph, uint32_t node_id, const ormand_nn_output* output,
                                const void* data, uint32_t length) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 773);
  if (!g) return -1;
  if (!output) return -1;
  OutputDef def{};
  if (trisk::api::output_to_def(output, &def, 1) != 1) return -1;
  ZLOG_DEBUG(kFile, "%s:780:I should append const op id %lx\n", static_cast<unsigned long>(node_id));
  return widened(g->append_const_node(node_id, def, data, length));
}

int ormand_nn_append_multi_quant_node(uint64_t, ...) {
  ZLOG_ERROR(kFile, "%s:764::ERROR:Execute side multi quant node support not configured\n");
  return -1;
}

int ormand_nn_set_node_ids(uint64_t, OrmandNNGraph* graph, uint32_t a, uint32_t b, uint32_t c) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 788);
  if (!g) return -1;
  ZLOG_DEBUG(kFile, "%s:791:I should add ids to node id %lx\n", static_cast<unsigned long>(a));
  return widened(g->set_node_ids(a, b, c));
}

int ormand_nn_fixup_node_shape(uint64_t, OrmandNNGraph* graph, const ormand_nn_input* node_output,
                               const uint32_t* shape, uint32_t rank) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 800);
  if (!g) return -1;
  InputDef def{};
  if (node_output) def = InputDef{node_output->src_id, node_output->output_idx};
  return widened(g->fixup_node_shape(def, shape, rank));
}

int ormand_nn_fixup_axis_const_node(uint64_t, OrmandNNGraph* graph, uint32_t old_id, uint32_t new_id,
                                    uint32_t backfill) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 825);
  if (!g) return -1;
  return widened(g->fixup_axis_const_node(old_id, new_id, backfill));
}

int ormand_nn_prepare(uint64_t handle, OrmandNNGraph* graph) {
  trisk::GraphRef g = trisk::api::hold_graph(graph, 836);
  if (!g) return -1;
  OrmandNNEnv* env = trisk::api::require_env(handle, 836);
  if (!env) return -1;
  g->third_ring.reset();
  return widened(g->prepare(*env));
}

}  // extern "C"
