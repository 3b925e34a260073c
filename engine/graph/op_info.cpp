// What the graph knows of its ops beyond their classes (the extra info map),
// the op listing handed to the host, and small graph services: op-name
// queries, new ids, the VTCM size options.
#include "engine/graph/op_info.h"

#include "engine/graph/graph.h"
#include "engine/graph/ops/op.h"
#include "engine/graph/ops/op_names.h"
#include "engine/graph/ops/op_package_registry.h"
#include "engine/graph/ops/op_registry.h"
#include "engine/graph/runlists/runlist_wrappers.h"
#include "engine/serial/serial_log.h"

namespace {

constexpr const char* kLogFile = "graph_opinfo.cc";
constexpr uint16_t kKeptFlagBits = 0xFC00;  // bits 10-15

Op const* as_op(trisk::Executable const* e) { return static_cast<Op const*>(e); }

}  // namespace

bool trisk::op_is_listed(Op const* op) {
  return (op->op_flags(nullptr) & kOpFlagNoInfo) == 0 && !op->is_const();
}

void Graph::set_extra_info(Op const* op, trisk::OpExtraInfo const& info) {
  trisk::OpExtraInfo& r = extra_info.find_or_insert(trisk::extra_info_key(op));
  r.op_id = info.op_id;
  r.gate = info.gate;
  r.done = info.done;
  r.type_name = info.type_name;
  r.flags = info.flags & kKeptFlagBits;
  r.flags2 = info.flags2;
  r.counter0 = 0;
  r.counter1 = 0;
  std::vector<uint32_t>().swap(r.owned);
}

void Graph::release_load_records() {
  if (options.op_debug || options.op_debug_data_hash || options.op_delay_seed != 0) return;
  extra_info.clear();
}

trisk::OpExtraInfo& Graph::get_extra_info(Op const* op) {
  return const_cast<trisk::OpExtraInfo&>(static_cast<Graph const*>(this)->get_extra_info(op));
}

trisk::OpExtraInfo const& Graph::get_extra_info(Op const* op) const {
  return extra_info.at(trisk::extra_info_key(op));
}

void Graph::update_extra_info_map() {
  for (unsigned l = 0; l < 4; ++l) {
    GraphData::RunListSet const& set = (*run_lists)[l];
    for (size_t i = 0; i < set.ops.size(); ++i) {
      GraphData::OpInfo const& oi = set.op_infos[i];
      trisk::OpExtraInfo e;
      e.op_id = oi.op_id;
      e.gate = static_cast<int32_t>(oi.gate);
      e.done = static_cast<int32_t>(oi.done);
      e.type_name = oi.type_name;
      e.flags = oi.flags;
      e.flags2 = oi.flags2;
      set_extra_info(as_op(set.ops[i]), e);
    }
  }
}

unsigned Graph::get_opinfo_size(std::vector<trisk::Executable*> const& ops) const {
  unsigned n = 0;
  for (trisk::Executable const* e : ops) n += trisk::op_is_listed(as_op(e)) ? 1 : 0;
  return n;
}

unsigned Graph::get_num_opinfos() const {
  unsigned n = 0;
  for (unsigned l = 0; l < 4; ++l) n += get_opinfo_size((*run_lists)[l].ops);
  return n;
}

opinfo* Graph::get_opinfo_data(opinfo* buf, unsigned n) {
  if (extra_info.empty()) update_extra_info_map();
  unsigned written = 0;
  for (unsigned l = 0; l < 4 && written < n; ++l) {
    for (trisk::Executable const* e : (*run_lists)[l].ops) {
      if (written == n) break;
      Op const* op = as_op(e);
      if (!trisk::op_is_listed(op)) continue;
      trisk::OpExtraInfo const& x = get_extra_info(op);
      uint32_t flags = op->op_flags(nullptr);
      if (l == 1) {
        if (auto const* sd = dynamic_cast<trisk::SliceDispatchOp const*>(op); sd != nullptr && sd->wrapped) {
          SLOG_DEBUG("dispatch %p from %p", static_cast<void const*>(sd->wrapped), static_cast<void const*>(sd));
          flags = sd->wrapped->op_flags(nullptr);
        }
      }
      opinfo& o = buf[written++];
      o.op_id = x.op_id;
      o.gate = static_cast<uint32_t>(x.gate);
      o.done = static_cast<uint32_t>(x.done);
      o.flags = flags;
    }
  }
  return buf + written;
}

bool Graph::is_opname_registered(std::string const& name) const {
  trisk::string_tag_t tag = trisk::string_tag_t::map_str_checked(name);
  if (tag.view().empty()) return false;
  const auto reading = trisk::get_op_package_registry().hold_op_maps();
  trisk::op_name_map_t const& ops = trisk::get_registered_ops();
  return ops.find(tag) != ops.end();
}

unsigned long long Graph::new_id(unsigned long long x) {
  unsigned long long id = (static_cast<unsigned long long>(id_counter) << 32) | (x & 0xFFFFFFFFull);
  ++id_counter;
  return id;
}

unsigned Graph::get_vtcm_option_size() const {
  if (options.vtcm_size != -1) return static_cast<unsigned>(options.vtcm_size);
  if (static_cast<uint32_t>(options.vtcm_kb) != 0xFFFFFFFFu) return static_cast<unsigned>(options.vtcm_kb) * 1024u;
  return static_cast<unsigned>(options.vtcm_mb) * 1048576u;
}
