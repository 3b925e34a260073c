// Op traces for the host: the trace records the continuation loops wrote in
// the last run, turned into events that name their ops.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op.h"
#include "engine/graph/op_info.h"
#include "engine/graph/runlists/runlist_wrappers.h"
#include "engine/serial/serial_log.h"

namespace {

constexpr const char* kLogFile = "graph_optrace.cc";

uint32_t word_of(void const* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

unsigned records_in(Graph::trace_buffer const& b) { return static_cast<unsigned>(b.end - b.storage.get()); }

// A time check as an event: the cycle count's high and low words, the
// microseconds, op id 1.
traceevent time_check_event(trisk::Event const& t) {
  traceevent ev{};
  ev.start_cycles = t.start_cycles;  // high word
  ev.end_cycles = t.end_cycles;      // low word
  ev.tag = t.tag;                    // microseconds
  ev.op_id = 1;
  return ev;
}

}  // namespace

void Graph::trace_free::operator()(trisk::Event* p) const noexcept { std::free(p); }

void Graph::resize_optrace(unsigned list, unsigned n) {
  trace_buffer& b = trace_buffers[list];
  trisk::Event* records = nullptr;
  if (n != 0) {
    static_assert(std::is_trivially_default_constructible_v<trisk::Event> && std::is_trivially_destructible_v<trisk::Event>);
    records = static_cast<trisk::Event*>(std::calloc(n, sizeof(trisk::Event)));
    if (records == nullptr) throw std::bad_alloc();
  }
  b.storage.reset(records);
  b.cursor = b.storage.get();
  b.end = n != 0 ? b.storage.get() + n : nullptr;
}

void Graph::update_optrace_decoder(std::vector<trisk::Executable::ExecType> const& exec_list,
                                   std::vector<trisk::Executable*> const& ops) {
  size_t k = 0;
  for (trisk::Executable* e : ops) {
    if (k >= exec_list.size()) break;
    Op* op = static_cast<Op*>(e);
    if (!trisk::op_is_listed(op)) continue;
    void const* entry = &exec_list[k++];
    if (auto* sd = dynamic_cast<trisk::SliceDispatchOp*>(op); sd != nullptr && sd->wrapped != nullptr) {
      // The dispatched op stands for its slices and takes the dispatcher's record.
      if (trisk::OpExtraInfo const* x = extra_info.find(trisk::extra_info_key(sd))) {
        trisk::OpExtraInfo copy;
        copy.op_id = x->op_id;
        copy.gate = x->gate;
        copy.done = x->done;
        copy.type_name = x->type_name;
        copy.flags = x->flags;
        copy.flags2 = x->flags2;
        set_extra_info(sd->wrapped, copy);
      }
      op = sd->wrapped;
    }
    optrace_decoder[reinterpret_cast<uintptr_t>(entry)] = op;
  }
  // The entries after the ops' own (the end of the list) have records of their own.
  for (; k < exec_list.size(); ++k) {
    trisk::OpExtraInfo& x = extra_info.find_or_insert(word_of(&exec_list[k]));
    x.op_id = 0;
  }
}

Op* Graph::locate_op(void const* addr) {
  if (extra_info.empty()) update_extra_info_map();
  if (optrace_decoder.empty()) {
    for (unsigned l = 0; l < 4; ++l) update_optrace_decoder((*run_lists)[l].exec_list, (*run_lists)[l].ops);
  }
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  auto it = optrace_decoder.upper_bound(a);
  if (it != optrace_decoder.begin()) return std::prev(it)->second;
  if (extra_info.find(word_of(addr)) != nullptr) return static_cast<Op*>(const_cast<void*>(addr));
  return nullptr;
}

Graph::op_id_and_addr Graph::get_op_id_and_addr(void const* addr) {
  Op* op = locate_op(addr);
  trisk::OpExtraInfo const* x = op != nullptr ? extra_info.find(trisk::extra_info_key(op)) : nullptr;
  if (x == nullptr) return {0, 0, 0};
  if (x->op_id == 0) return {0, word_of(x->type_name), 0};
  return {x->op_id, word_of(trisk::Executable::execute_address(op)), word_of(x->type_name)};
}

void Graph::copy_trace_info_item(traceevent& ev, trisk::Event const& rec) {
  ev.start_cycles = rec.start_cycles;
  ev.end_cycles = rec.end_cycles;
  ev.start_packets = rec.start_packets;
  ev.end_packets = rec.end_packets;
  ev.tag = rec.tag;
  if (rec.entry == nullptr) {
    ev.exec_address = 0;
    ev.op_id = 1;
  } else if (rec.tag == 0) {
    // A subgraph start: its id where the entry would be.
    ev.exec_address = 2;
    ev.type_name = 2;
    ev.start_packets = 0;
    ev.op_id = word_of(rec.entry);
  } else {
    op_id_and_addr r = get_op_id_and_addr(rec.entry);
    ev.exec_address = r.exec_address;
    ev.type_name = r.type_name;
    ev.op_id = r.op_id;
  }
}

unsigned Graph::optrace_size() const {
  if (list_cursors[0].index == 0) {
    unsigned n = 2;
    for (trace_buffer const& b : trace_buffers) n += records_in(b);
    return n;
  }
  unsigned n = 0;
  for (exec_list_cursor const& c : list_cursors) n += c.index;
  return n + (options.enable_pexilcore_optrace ? 4 : 2);
}

unsigned Graph::optrace_get(traceevent* buf, unsigned n) {
  unsigned limit = std::min(optrace_size(), n);
  if (limit < 2) {
    SLOG_ERROR("Optrace buffer size is too small.");
    return 0;
  }
  unsigned w = 0;
  buf[w++] = time_check_event(run_start_check);
  // Records of one list, never beyond its buffer and leaving room for the last event.
  auto copy_list = [&](unsigned l, unsigned count) {
    trace_buffer const& b = trace_buffers[l];
    count = std::min(count, records_in(b));
    for (unsigned i = 0; i < count && w + 1 < limit; ++i) copy_trace_info_item(buf[w++], b.storage[i]);
  };
  unsigned main = list_cursors[0].index;
  if (options.enable_pexilcore_optrace) main += 2;
  if (subgraph_trace) main = list_cursors[0].index + 1;
  copy_list(0, main);
  for (unsigned l = 1; l < 4; ++l) copy_list(l, list_cursors[l].index);
  buf[w++] = time_check_event(run_end_check);
  return w;
}
