// Compilation: each run list becomes an exec list of {function, object, gate,
// done} entries that the continuation loops walk without further lookups,
// closed by trailing entries that the loops never start.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/graph/graph_log.h"
#include "engine/graph/op_storage.h"
#include "engine/graph/runlists/spare_lists.h"
#include "engine/os/ormand_env.h"
#include "engine/tensor/storage_word.h"

namespace {

constexpr const char* kLogFile = "graph_compile.cc";

using trisk::Executable;
using trisk::ListType;
using ExecType = trisk::Executable::ExecType;

constexpr unsigned kLists = 4;

// An object's class pointer word (Executable::vtable, inline for the compile loop).
uintptr_t class_word(Executable const* e) {
  uintptr_t w;
  std::memcpy(&w, static_cast<void const*>(e), sizeof w);
  return w;
}

// The executor's continuation loops walk exec lists as their own entry records.
static_assert(sizeof(ExecType) == sizeof(ExecListEntry) && alignof(ExecType) >= alignof(ExecListEntry));
static_assert(offsetof(ExecType, op) == offsetof(ExecListEntry, op) &&
              offsetof(ExecType, gate) == offsetof(ExecListEntry, wait_word) &&
              offsetof(ExecType, done) == offsetof(ExecListEntry, signal_word));

// Whether the load's accounting pass counts or keeps an entry of these words.
inline bool counted_by_pass(int32_t volatile* done, int32_t volatile* gate, uintptr_t table, uint32_t n,
                            size_t n_starting, uint32_t const* starting) {
  // A word's index from the table's start; null and words outside the
  // table give n or more.
  const uintptr_t d = (reinterpret_cast<uintptr_t>(done) - table) / sizeof(int32_t);
  if (d < n) return true;
  const uintptr_t g = (reinterpret_cast<uintptr_t>(gate) - table) / sizeof(int32_t);
  return g < n && (g >= n_starting || starting[g] != 0);
}

// The first entry from i on (c: none) that the load's accounting pass
// counts or keeps: a done word in the table of n words at base, or a gate
// in it whose starting value is not 0 or lies beyond the first `starting`
// values. The entries before it have no part in the pass. Its own small
// loop: its position stays in a register.
[[gnu::noinline]] size_t next_counted_entry(ExecType const* entries, size_t i, size_t c, int32_t volatile* base,
                                            uint32_t n, size_t n_starting, uint32_t const* starting) {
  const uintptr_t table = reinterpret_cast<uintptr_t>(base);
  for (; i < c; ++i) {
    if (counted_by_pass(entries[i].done, entries[i].gate, table, n, n_starting, starting)) break;
  }
  return i;
}

using SharedGateRun = GraphData::RunLists::SharedGateRun;

// One list's walk of the load's accounting pass: its entries, the compile's
// runs of one gate word and no done word (r: the first not before the
// position), and the table's words.
struct PassWalk {
  ExecType const* entries;
  SharedGateRun const* runs;
  size_t n_runs;
  size_t r;
  int32_t volatile* base;
  uint32_t n;
  size_t n_starting;
  uint32_t const* starting;
};

// As next_counted_entry, with each run judged once by its words: a run the
// pass passes by is skipped whole, its entries unread.
[[gnu::noinline]] size_t next_counted_entry(PassWalk& w, size_t i, size_t c) {
  const uintptr_t table = reinterpret_cast<uintptr_t>(w.base);
  ExecType const* const entries = w.entries;
  SharedGateRun const* const runs = w.runs;
  const size_t n_runs = w.n_runs;
  size_t r = w.r;
  while (i < c) {
    while (r < n_runs && runs[r].end <= i) ++r;
    if (r < n_runs && runs[r].first <= i) {
      // Every entry of the run has these words.
      if (counted_by_pass(nullptr, runs[r].gate, table, w.n, w.n_starting, w.starting)) break;
      i = runs[r].end;
      continue;
    }
    const size_t stop = r < n_runs ? std::min<size_t>(runs[r].first, c) : c;
    for (; i < stop; ++i)
      if (counted_by_pass(entries[i].done, entries[i].gate, table, w.n, w.n_starting, w.starting)) break;
    if (i < stop) break;
  }
  w.r = r;
  return std::min(i, c);
}

constexpr unsigned kClassSlots = 16;

constexpr unsigned kRunBlock = 64;
constexpr unsigned kMinSharedRun = 32;

// Whether op is an object of class cls whose checkpoint indices (a negative
// one is none) lie in a table of n words; gate and done receive them.
inline bool entry_fits(Executable const* op, uintptr_t cls, GraphData::OpInfo const& info, size_t n_words,
                       uint32_t& gate, uint32_t& done) {
  if (op == nullptr || class_word(op) != cls) return false;
  gate = info.gate;
  done = info.done;
  return !((static_cast<int32_t>(gate) >= 0 && gate >= n_words) || (static_cast<int32_t>(done) >= 0 && done >= n_words));
}

// The exec entry {fn, op, gate word, done word} of indices that fit.
inline ExecType make_entry(trisk::exec_fn_t fn, void const* op, uint32_t* words, uint32_t gate, uint32_t done) {
  return {fn, op, static_cast<int32_t>(gate) < 0 ? nullptr : reinterpret_cast<int32_t volatile*>(words + gate),
          static_cast<int32_t>(done) < 0 ? nullptr : reinterpret_cast<int32_t volatile*>(words + done)};
}

// Exec entries {fn, object, gate word, done word} for the entries from i on
// whose objects are of class cls (which compiles every object to fn, not to
// the no-op function), at most up to `end`, into block: up to an entry of
// another class, a null one, or one with a checkpoint index beyond the n
// words (the caller refuses it). Returns the position it stopped at. Its own
// small loop: its position stays in a register.
[[gnu::noinline]] int compile_class_run(Executable* const* ops, GraphData::OpInfo const* infos, int i, int end,
                                        uintptr_t cls, trisk::exec_fn_t fn, uint32_t* words, size_t n_words,
                                        ExecType* block) {
  for (; i < end; ++i) {
    Executable* const op = ops[i];
    uint32_t gate, done;
    if (!entry_fits(op, cls, infos[i], n_words, gate, done)) break;
    *block++ = make_entry(fn, op, words, gate, done);
  }
  return i;
}

// An operand of exactly its parameter's class (c null: any tensor). Another
// answer, a derived class among them, is left to the op's own compile.
inline bool exactly_of_class(Tensor const* t, std::type_info const* c) {
  return t != nullptr && (c == nullptr || &typeid(*t) == c);
}

// The storage check of a list compile: the first op with an operand without
// storage, where one is met.
struct StorageWatch {
  trisk::OperandStorage storage;
  int gap_at = -1;
  int gap_slot = 0;
  // The run's class has operands of classes whose null block is their
  // storage word only (storage_words_answer).
  bool words_answer = false;
};

// Whether every fixed operand of a form is of a class whose null block is
// its storage word: an op found with its operands exactly of those classes
// has storage for all of them when each word is set (a null word, or a class
// of another kind, is asked as before: the bound tensors and storage bytes
// decide).
bool storage_words_answer(Executable::FixedListForm const& f) {
  const unsigned n = unsigned{f.n_out} + f.n_in;
  for (unsigned k = 0; k < n; ++k)
    if (!trisk::null_block_is_storage_word(f.classes[k])) return false;
  return n != 0;
}

// As compile_class_run, for the objects of a class with a fixed list form
// (Executable::fixed_list_form): an entry {form's function, object} for each
// whose operands are each exactly of their parameter's class, which is what
// the class's compile_for_list gives it. It also stops at an object whose
// operands are not: the op's own compile judges it (and refuses it if it
// must), so every op's operands are still checked. With a watch, the
// storage of the operands of each entry written is checked meanwhile, up to
// the first gap.
// NOut, NIn: the form's counts where they are these, kAnyCount where they are
// read from the form (the common arities get a loop of their own, the
// counts and the operand loops known to the compiler).
constexpr unsigned kAnyCount = ~0u;
template <unsigned NOut, unsigned NIn>
[[gnu::noinline]] int compile_fixed_run(Executable* const* ops, GraphData::OpInfo const* infos, int i, int end,
                                        uintptr_t cls, Executable::FixedListForm const& form, uint32_t* words,
                                        size_t n_words, ExecType* block, StorageWatch* watch) {
  const unsigned n_out = NOut != kAnyCount ? NOut : form.n_out;
  const unsigned n_in = NIn != kAnyCount ? NIn : form.n_in;
  std::type_info const* const* const classes = form.classes;
  for (; i < end; ++i) {
    Executable* const op = ops[i];
    uint32_t gate, done;
    if (!entry_fits(op, cls, infos[i], n_words, gate, done)) break;
    char const* const base = reinterpret_cast<char const*>(op);
    auto const* const outs = reinterpret_cast<trisk::uptr_DWD<Tensor> const*>(base + form.outputs_at);
    auto const* const ins = reinterpret_cast<Tensor const* const*>(base + form.inputs_at);
    bool typed = true;
    for (unsigned k = 0; k < n_out; ++k) typed &= exactly_of_class(outs[k].get(), classes[k]);
    for (unsigned k = 0; k < n_in; ++k) typed &= exactly_of_class(ins[k], classes[n_out + k]);
    if (!typed) break;
    if (watch != nullptr) {
      // The operands are of exactly their classes (above). Where each
      // class's null block is its storage word and every word is set, the
      // op has storage for all: no call. Else the classes' own probes.
      bool stored = watch->words_answer;
      if (stored) {
        for (unsigned k = 0; k < n_out; ++k) stored &= !trisk::null_storage_word(outs[k].get());
        for (unsigned k = 0; k < n_in; ++k) stored &= !trisk::null_storage_word(ins[k]);
      }
      if (!stored) {
        if (const int k = watch->storage.first_gap(ins, n_in, outs, n_out, form.null_block_probes); k >= 0) {
          watch->gap_at = i;
          watch->gap_slot = k;
          watch = nullptr;
        }
      }
    }
    *block++ = make_entry(form.function, op, words, gate, done);
  }
  return i;
}

int compile_fixed_run(Executable* const* ops, GraphData::OpInfo const* infos, int i, int end, uintptr_t cls,
                      Executable::FixedListForm const& form, uint32_t* words, size_t n_words, ExecType* block,
                      StorageWatch* watch) {
  if (form.n_out == 1 && form.n_in == 2)
    return compile_fixed_run<1, 2>(ops, infos, i, end, cls, form, words, n_words, block, watch);
  if (form.n_out == 1 && form.n_in == 1)
    return compile_fixed_run<1, 1>(ops, infos, i, end, cls, form, words, n_words, block, watch);
  return compile_fixed_run<kAnyCount, kAnyCount>(ops, infos, i, end, cls, form, words, n_words, block, watch);
}

// Whether the n entries of block (n > 0) have one gate word and no done word:
// it stops at the first that differs.
bool one_gate_no_done(ExecType const* block, size_t n) {
  int32_t volatile* const gate = block[0].gate;
  for (size_t k = 0; k < n; ++k)
    if (block[k].gate != gate || block[k].done != nullptr) return false;
  return true;
}

}  // namespace

GraphStatus Graph::end_of_run(void const*, Graph* g, trisk::OsS) {
  __atomic_store_n(g->stop_word_address(), kStopEndOfRun, __ATOMIC_RELEASE);
  g->list_cursors[0].index = 0;
  return trisk::graph_status::success;
}

GraphStatus Graph::error_execute(void const*, Graph*, trisk::OsS) {
  GLOG_INFO("Shouldn't get here!");
  GLOG_ERROR("Fatal error in %s function", "error_execute");
  return trisk::graph_status::failure;
}

bool Graph::debugging() const { return options.op_debug || options.op_debug_data_hash || options.op_delay_seed != 0; }

int32_t volatile* Graph::checkpoint_word(uint32_t index) {
  if (static_cast<int32_t>(index) < 0) return nullptr;
  if (index >= checkpoint_table.live.size()) throw std::out_of_range("checkpoint index beyond the table");
  return reinterpret_cast<int32_t volatile*>(&checkpoint_table.live[index]);
}

int Graph::compile_init(OrmandNNEnv& env, unsigned, unsigned main_ops, unsigned vec_ops, unsigned mtx_ops,
                        unsigned elt_ops) {
  GraphData::RunLists& rl = *run_lists;
  const unsigned reserve[kLists] = {main_ops + 2, vec_ops + env.sarn_threads() + 1, mtx_ops + env.tolm_threads() + 1,
                                    elt_ops + env.dreb_threads() + 1};
  for (unsigned l = 0; l < kLists; ++l) {
    rl.lists[l].exec_list.clear();
    rl.shared_gate_runs[l].clear();
    rl.storage_scans[l] = {};
    GraphData::reserve_from_spares(rl.lists[l].exec_list, reserve[l]);
  }
  rl.debug_hooks.clear();
  rl.bound_known = false;
  rl.storage_classes.clear();
  dma_tags.resize(dma_tag_slots.load(), 0);
  return 0;
}

void Graph::compile_exec_list(GraphData::RunListSet& list, ListType type) {
  compile_exec_list(list, type, 0, static_cast<int>(list.ops.size()));
}

void Graph::compile_exec_list(GraphData::RunListSet& list, ListType type, int first, int last) {
  if (first < 0 || last < first || static_cast<size_t>(last) > list.ops.size() ||
      list.op_infos.size() < list.ops.size())
    throw std::out_of_range("compile range beyond the run list");
  const bool debug = debugging();
  // The checkpoint table does not change while a list compiles: its words are
  // looked up from one base and size, not through checkpoint_word per entry.
  uint32_t* const words = checkpoint_table.live.data();
  const size_t n_words = checkpoint_table.live.size();
  auto word = [&](uint32_t index) -> int32_t volatile* {
    if (static_cast<int32_t>(index) < 0) return nullptr;
    if (index >= n_words) throw std::out_of_range("checkpoint index beyond the table");
    return reinterpret_cast<int32_t volatile*>(words + index);
  };
  // Room for every entry of the range first (one growth at most; compile_init
  // reserved it already), then the kept entries appended: nothing is
  // zero-filled ahead of them, and on every way out the list holds exactly
  // the entries kept.
  // The entries go to a vector of this frame that holds the list's buffer
  // meanwhile (back in the list on every way out): the list's own size word
  // lies beside the crate's fields, which the loading thread reads per op
  // while the init worker compiles, and is written once here, not per entry.
  struct Held {
    explicit Held(std::vector<ExecType>& l) : list(l) { v.swap(list); }
    ~Held() { v.swap(list); }
    std::vector<ExecType>& list;
    std::vector<ExecType> v;
  } held(list.exec_list);
  std::vector<ExecType>& out = held.v;
  out.reserve(out.size() + static_cast<size_t>(last - first));
  Executable* const* const ops = list.ops.data();
  GraphData::OpInfo const* const infos = list.op_infos.data();
  // The list's runs of one gate word, and its storage scan, when it is one
  // of the graph's lists.
  std::vector<SharedGateRun>* runs = nullptr;
  GraphData::RunLists::StorageScan* scan = nullptr;
  if (run_lists) {
    for (unsigned l = 0; l < kLists; ++l) {
      if (&run_lists->lists[l] != &list) continue;
      runs = &run_lists->shared_gate_runs[l];
      // The scan goes on where the last compile of the list ended; a range
      // out of that order is left to the load's own walk.
      if (run_lists->storage_scans[l].covered == static_cast<uint32_t>(first)) scan = &run_lists->storage_scans[l];
    }
  }
  // Whether the ops' tensors are checked here: until the list's first gap.
  bool checking = scan != nullptr && scan->gap_at == GraphData::RunLists::StorageScan::none;
  StorageWatch watch{trisk::OperandStorage(*this)};
  auto gap = [&](int at, int k) {
    scan->gap_at = static_cast<uint32_t>(at);
    scan->gap_slot = static_cast<uint32_t>(k);
    checking = false;
  };
  // Classes seen lately and the function all their objects compile to (null:
  // each object is asked), or their fixed list form: one question per class,
  // not per entry, also where classes alternate.
  struct ClassSlot {
    uintptr_t word = 0;  // no object has class word 0
    trisk::exec_fn_t function = nullptr;
    bool has_form = false;
    bool check_known = false;
    bool words_answer = false;  // storage_words_answer(form), known with check
    Executable::FixedListForm form{};
    trisk::OperandStorage::ClassCheck check{};
  };
  ClassSlot classes[kClassSlots];
  ExecType block[kRunBlock];
  // What each class asks of the storage check (its casts): once a load, not
  // once a range, nor again where classes that share a slot alternate.
  auto class_check = [&](Executable const* op, uintptr_t c) {
    auto& known = run_lists->storage_classes;
    auto it = known.find(c);
    if (it == known.end()) it = known.emplace(c, trisk::OperandStorage::class_check(op)).first;
    return it->second;
  };
  // The storage of the ops [from, to) of one class, checked as slot says.
  auto check_storage = [&](ClassSlot const& slot, int from, int to) {
    if (slot.check.nothing()) return;
    for (int j = from; j < to; ++j) {
      if (const int k = watch.storage.first_gap(ops[j], slot.check); k >= 0) return gap(j, k);
    }
  };
  for (int i = first; i < last; ++i) {
    Executable* op = ops[i];
    if (op == nullptr) throw std::runtime_error("run-list entry without an op");
    const uintptr_t c = class_word(op);
    ClassSlot& slot = classes[((c >> 2) ^ (c >> 6)) % kClassSlots];
    if (slot.word != c) {
      slot.word = c;
      slot.function = op->list_function();
      slot.has_form = slot.function == nullptr && op->fixed_list_form(slot.form);
      slot.check_known = false;
    }
    if (checking && !slot.check_known) {
      slot.check = class_check(op, c);
      slot.words_answer = slot.has_form && storage_words_answer(slot.form);
      slot.check_known = true;
    }
    const bool by_class = slot.function != nullptr && slot.function != &Executable::no_op_function;
    if (!debug && (by_class || slot.has_form)) {
      // This entry and the next ones of its class (whose slot holds it still).
      const int stop = std::min(last, i + static_cast<int>(kRunBlock));
      int end;
      if (by_class) {
        end = compile_class_run(ops, infos, i, stop, c, slot.function, words, n_words, block);
        if (checking) check_storage(slot, i, end);
      } else {
        // The operands the run reads for their classes are checked there.
        const bool watched = checking && !slot.check.nothing();
        watch.words_answer = slot.words_answer;
        end = compile_fixed_run(ops, infos, i, stop, c, slot.form, words, n_words, block, watched ? &watch : nullptr);
        if (watched && watch.gap_at >= 0) gap(watch.gap_at, watch.gap_slot);
      }
      const auto at = static_cast<uint32_t>(out.size());
      out.insert(out.end(), block, block + (end - i));
      if (end > i && runs != nullptr && one_gate_no_done(block, static_cast<size_t>(end - i))) {
        // One gate word and no done word: the accounting pass judges the block
        // once. A short one alone is not kept: a list with runs takes the
        // pass's longer walk at each entry it counts.
        const uint32_t to = at + static_cast<uint32_t>(end - i);
        if (!runs->empty() && runs->back().end == at && runs->back().gate == block[0].gate) {
          runs->back().end = to;
        } else if (end - i >= static_cast<int>(kMinSharedRun)) {
          runs->push_back({at, to, block[0].gate});
        }
      }
      if (end > i) {
        i = end - 1;
        continue;
      }
      // A checkpoint index the table lacks, or an operand of another class
      // than its parameter's: judged below.
    }
    const trisk::exec_pair p =
        slot.function != nullptr ? trisk::exec_pair{slot.function, op} : op->compile_for_list(*this, type);
    GraphData::OpInfo const& info = infos[i];
    ExecType e{p.first, p.second, word(info.gate), word(info.done)};
    if (checking) check_storage(slot, i, i + 1);
    // A no-op entry is not executed and leaves its checkpoints alone.
    if (p.first == &Executable::no_op_function) continue;
    if (debug) {
      run_lists->debug_hooks.push_back({p.first, p.second, op, type});
      e.function = &Graph::debug_op_hook;
      e.op = &run_lists->debug_hooks.back();
      trisk::OpExtraInfo& x = extra_info.find_or_insert(trisk::extra_info_key(op));
      x.op_id = info.op_id;
      x.gate = static_cast<int32_t>(info.gate);
      x.done = static_cast<int32_t>(info.done);
      x.type_name = info.type_name;
      x.flags = info.flags & 0xFC00u;
      x.flags2 = info.flags2;
      x.counter0 = 0;
      x.counter1 = 0;
    }
    out.push_back(e);
  }
  if (scan != nullptr) scan->covered = static_cast<uint32_t>(last);
}

int Graph::compile(int type, int first, int last) {
  if (type < 0 || type > 3) return 0;
  compile_exec_list(run_lists->lists[type], static_cast<ListType>(type), first, last);
  return 0;
}

int Graph::compile_lists(GraphData::RunLists& lists) {
  for (unsigned l = 0; l < kLists; ++l) compile_exec_list(lists.lists[l], static_cast<ListType>(l));
  return 0;
}

void Graph::finish_compile_bkgrnd_list(GraphData::RunListSet& list, unsigned workers, int32_t volatile* park,
                                       ExecType const*& base_out, uint32_t& count_out) {
  if (list.ops.empty()) return;
  if (checkpoint_table.live.size() < 2) throw std::out_of_range("checkpoint table without counter 1");
  count_out = static_cast<uint32_t>(list.exec_list.size());
  int32_t volatile* one = checkpoint_word(1);
  for (unsigned w = 0; w < workers; ++w) list.exec_list.push_back({&Graph::error_execute, nullptr, park, one});
  base_out = list.exec_list.data();
}

int Graph::compile_finish(OrmandNNEnv& env, GraphData::RunLists& lists) {
  if (checkpoint_table.live.empty()) throw std::out_of_range("empty checkpoint table");
  int32_t volatile* park = checkpoint_word(static_cast<uint32_t>(checkpoint_table.live.size() - 1));
  int32_t volatile* zero = checkpoint_word(0);

  auto& main = lists.lists[0].exec_list;
  const unsigned long main_count = main.size();
  main.push_back({&Graph::end_of_run, nullptr, park, zero});
  main.push_back({&Graph::error_execute, nullptr, park, zero});
  list_cursors[0].base = main.data();
  list_cursors[0].count = static_cast<uint32_t>(main_count);

  const unsigned workers[kLists] = {0, env.sarn_threads(), env.tolm_threads(), env.dreb_threads()};
  for (unsigned l = 1; l < kLists; ++l)
    finish_compile_bkgrnd_list(lists.lists[l], workers[l], park, list_cursors[l].base, list_cursors[l].count);
  resize_optraces();
  // Segments read after the first compiles may have raised the count.
  dma_tags.resize(dma_tag_slots.load(), 0);
  if (options.chkpt_check && validate_checkpoint_accounting() != 0) return 255;
  return 0;
}

int Graph::compile(OrmandNNEnv& env, GraphData::RunLists& lists) {
  compile_init(env, static_cast<unsigned>(lists.lists[0].ops.size()), static_cast<unsigned>(lists.lists[0].ops.size()),
               static_cast<unsigned>(lists.lists[1].ops.size()), static_cast<unsigned>(lists.lists[2].ops.size()),
               static_cast<unsigned>(lists.lists[3].ops.size()));
  compile_lists(lists);
  return compile_finish(env, lists);
}

int Graph::compile(OrmandNNEnv& env) {
  for (unsigned l = 0; l < kLists; ++l) {
    GraphData::RunListSet& set = run_lists->lists[l];
    set.op_infos.resize(set.ops.size(), GraphData::OpInfo{});
    for (size_t i = 0; i < set.ops.size(); ++i) {
      trisk::OpExtraInfo const& x = extra_info.at(trisk::extra_info_key(set.ops[i]));
      GraphData::OpInfo& info = set.op_infos[i];
      info.op_id = x.op_id;
      info.gate = static_cast<uint32_t>(x.gate);
      info.done = static_cast<uint32_t>(x.done);
      info.type_name = x.type_name;
    }
  }
  return compile(env, *run_lists);
}

void Graph::resize_optraces() {
  for (unsigned l = 0; l < kLists; ++l)
    resize_optrace(l, op_tracing_ ? static_cast<unsigned>(run_lists->lists[l].exec_list.size()) : 0);
}

void Graph::set_op_tracing(bool on) {
  if (on == op_tracing_) return;
  op_tracing_ = on;
  resize_optraces();
}

// ---- recompilation ----

void Graph::add_for_recompile(RecompileNode* node) {
  // Set before a pass starts its threads, so read here without the mutex,
  // which the pass may hold.
  if (recompile_flags[0]) return;
  std::lock_guard<std::mutex> lock(mutex);
  node->next = nullptr;
  RecompileList& l = recompile_lists[recompile_rr];
  if (l.tail) {
    l.tail->next = node;
  } else {
    l.head = node;
  }
  l.tail = node;
  recompile_rr = (recompile_rr + 1) % kRecompileLists;
}

// An exception must not leave a thread: it is logged and recorded instead.
void Graph::compile_only_marked_for_recompile_thread(Graph& g, int t) {
  try {
    for (RecompileNode* n = g.recompile_lists[t].head; n != nullptr; n = n->next) {
      if (n->op->check_constraint_for_recompile(g)) n->op->compile(g);
    }
  } catch (std::exception const& e) {
    GLOG_ERROR("recompile of a marked op failed: %s", e.what());
    g.compile_failed = true;
  }
}

void Graph::compile_only_marked_for_recompile() {
  // The compiles of the pass must not enter their ops again: the lists are
  // being walked. Set before the threads start; the caller's value comes back.
  struct InProgress {
    uint8_t& flag;
    uint8_t saved;
    ~InProgress() { flag = saved; }
  } in_progress{recompile_flags[0], recompile_flags[0]};
  recompile_flags[0] = 1;
  std::vector<std::thread> threads;
  threads.reserve(kRecompileLists);
  try {
    for (unsigned t = 0; t < kRecompileLists; ++t)
      threads.emplace_back(&Graph::compile_only_marked_for_recompile_thread, std::ref(*this), static_cast<int>(t));
  } catch (...) {
    for (std::thread& th : threads) th.join();
    throw;
  }
  for (std::thread& th : threads) th.join();
}

bool Graph::run_deferred_compile_pass() {
  std::lock_guard<std::mutex> lock(mutex);
  if (state != GRAPH_STATE_COMPILE_DEFERRED) {
    GLOG_ERROR("Cannot run deferred compile pass in current graph state");
    return false;
  }
  recompile_flags[0] = recompile_flags[1] = 1;
  struct ClearFlags {
    uint8_t* f;
    ~ClearFlags() { f[0] = f[1] = 0; }
  } clear{recompile_flags};
  compile_failed = false;
  compile_only_marked_for_recompile();
  if (compile_failed) return false;  // still deferred: nothing runs
  state = GRAPH_STATE_PREPARED;
  return true;
}

void Graph::purge_recompile_list() {
  // The links go back to unlisted, so that a later compile lists their ops anew.
  for (RecompileList& l : recompile_lists) {
    for (RecompileNode* n = l.head; n != nullptr;) {
      RecompileNode* next = n->next;
      *n = RecompileNode{};
      n = next;
    }
    l = RecompileList{};
  }
  recompile_flags[1] = 0;
}

// ---- checkpoint accounting ----

namespace {

constexpr char const* kListNames[kLists] = {"main", "vec", "mtx", "elt"};

}  // namespace

GraphStatus Graph::validate_checkpoint_accounting() { return check_checkpoint_accounting(true); }

GraphStatus Graph::check_checkpoint_accounting(bool whole) {
  const uint32_t n = checkpoint_table.size();
  if (n <= 1) return 0;
  int32_t volatile* const base = checkpoint_word(0);
  auto index_of = [&](int32_t volatile* w) -> int64_t {
    if (w == nullptr) return -1;
    const ptrdiff_t k = w - base;
    return k >= 0 && k < static_cast<ptrdiff_t>(n) ? k : -2;
  };
  // The counted entries of each list: the trailing ones are never started.
  auto counted = [&](unsigned l) {
    GraphData::RunListSet const& list = run_lists->lists[l];
    return std::min<size_t>(l == 0 || !list.ops.empty() ? list_cursors[l].count : 0, list.exec_list.size());
  };
  // Per checkpoint, the entries of each list that report to it.
  std::vector<std::array<uint32_t, kLists>> counts(n, std::array<uint32_t, kLists>{});
  // The starting values from one base (the table does not change here); an
  // index beyond them is refused as CheckpointTable::value refuses it.
  uint32_t const* const starting = checkpoint_table.starting_values.data();
  const size_t n_starting = checkpoint_table.starting_values.size();
  auto starting_value = [&](size_t k) {
    if (k >= n_starting) throw std::out_of_range("checkpoint index beyond the starting values");
    return starting[k];
  };
  auto background = [&](size_t k) { return counts[k][1] + counts[k][2] + counts[k][3]; };
  // The entry waits on a counter that nothing that can run first brings to zero.
  auto report_unreleased = [&](unsigned l, size_t i, size_t k, uint32_t init) {
    GLOG_ERROR("chkpt_check: %s[%lu] waits on checkpoint %u (init=%u), which nothing that can run first brings "
               "to zero",
               kListNames[l], static_cast<unsigned long>(i), static_cast<unsigned>(k), init);
  };

  // The load's check (the gate rule only) in one pass over the entries: a gate
  // is decided where the pass meets it, or kept until the background lists'
  // counts are complete. The two passes below give the same answers and log
  // lines; they also run when a gate lies beyond the starting values, so that
  // the refusal comes after the same lines.
  if (!whole) {
    struct Pending {
      unsigned list;
      size_t at;
      size_t k;
      uint32_t init;
    };
    std::vector<Pending> pending;
    std::vector<uint8_t> stored(n, 0);
    bool beyond = false;
    for (unsigned l = 0; l < kLists; ++l) {
      GraphData::RunListSet const& list = run_lists->lists[l];
      ExecType const* const entries = list.exec_list.data();
      // The compile's runs of one gate word, where they lie within the list.
      std::vector<SharedGateRun> const& runs = run_lists->shared_gate_runs[l];
      PassWalk walk{entries, runs.data(), !runs.empty() && runs.back().end <= list.exec_list.size() ? runs.size() : 0,
                    0, base, n, n_starting, starting};
      for (size_t i = 0, c = counted(l); i < c; ++i) {
        if (!beyond) {
          i = walk.n_runs != 0 ? next_counted_entry(walk, i, c)
                               : next_counted_entry(entries, i, c, base, n, n_starting, starting);
          if (i == c) break;
        }
        ExecType const& e = entries[i];
        const int64_t d = index_of(e.done);
        if (d >= 0) ++counts[static_cast<size_t>(d)][l];
        if (beyond) continue;
        if (const int64_t g = index_of(e.gate); g >= 0) {
          const auto k = static_cast<size_t>(g);
          if (k >= n_starting) {
            beyond = true;
            continue;
          }
          const uint32_t init = starting[k];
          // The main list is walked first: its counts are complete for the
          // background lists, and its earlier entries' stores are known.
          if (init != 0 && !(l == 0 ? stored[k] != 0 : counts[k][0] != 0)) pending.push_back({l, i, k, init});
        }
        if (l == 0 && d >= 0) stored[static_cast<size_t>(d)] = 1;
      }
    }
    if (!beyond) {
      bool good = true;
      for (Pending const& p : pending) {
        if (background(p.k) >= p.init) continue;
        report_unreleased(p.list, p.at, p.k, p.init);
        good = false;
      }
      return good ? 0 : 255;
    }
    for (auto& c : counts) c = {};
  }

  bool good = true;
  for (unsigned l = 0; l < kLists; ++l) {
    GraphData::RunListSet const& list = run_lists->lists[l];
    for (size_t i = 0, c = counted(l); i < c; ++i) {
      ExecType const& e = list.exec_list[i];
      const auto at = static_cast<unsigned long>(i);
      if (e.gate == nullptr && whole) {
        GLOG_ERROR("chkpt_check: %s[%lu] has a null gate checkpoint", kListNames[l], at);
        good = false;
      }
      const int64_t k = index_of(e.done);
      if (k >= 0) {
        ++counts[static_cast<size_t>(k)][l];
      } else if (k == -2 && whole) {
        GLOG_ERROR("chkpt_check: %s[%lu] done checkpoint is outside the checkpoint array", kListNames[l], at);
        good = false;
      } else if (k == -1 && l != 0 && whole) {
        GLOG_ERROR("chkpt_check: %s[%lu] on a background list has a null done checkpoint", kListNames[l], at);
        good = false;
      }
    }
  }

  // No entry may wait on a counter that nothing can bring to zero. The main
  // loop stores 0 into the counter of an entry it ran; the background loops
  // count theirs down by one. A main entry waits in list order: only main
  // entries before it, or enough background entries, release it; a background
  // entry may be released by any main entry.
  std::vector<uint8_t> stored(n, 0);
  for (unsigned l = 0; l < kLists; ++l) {
    GraphData::RunListSet const& list = run_lists->lists[l];
    for (size_t i = 0, c = counted(l); i < c; ++i) {
      ExecType const& e = list.exec_list[i];
      const int64_t g = index_of(e.gate);
      if (g >= 0) {
        const auto k = static_cast<size_t>(g);
        const uint32_t init = starting_value(k);
        const bool released = init == 0 || background(k) >= init || (l == 0 ? stored[k] != 0 : counts[k][0] != 0);
        if (!released) {
          report_unreleased(l, i, k, init);
          good = false;
        }
      }
      if (l == 0) {
        if (const int64_t d = index_of(e.done); d >= 0) stored[static_cast<size_t>(d)] = 1;
      }
    }
  }
  if (!whole) return good ? 0 : 255;

  // Exactly as many entries as a counter starts at report to it (0 and 1,
  // the trailing entries' counters, aside).
  for (uint32_t k = 2; k + 1 < n; ++k) {
    const uint32_t init = checkpoint_table.value(static_cast<int>(k));
    const uint32_t sum = counts[k][0] + background(k);
    if (init == sum) continue;
    GLOG_ERROR("chkpt_check: checkpoint %u init=%u but %u entries decrement it (main %u vec %u mtx %u elt %u)", k, init,
               sum, counts[k][0], counts[k][1], counts[k][2], counts[k][3]);
    good = false;
  }
  if (const uint32_t sum = counts[n - 1][0] + background(n - 1); sum != 0) {
    GLOG_ERROR("chkpt_check: the end-of-list gate (checkpoint %u) is decremented by %u entries", n - 1, sum);
    good = false;
  }
  for (uint32_t j = 0; j < all_units_ops; ++j) {
    for (unsigned l = 0; l < kLists; ++l) {
      const int64_t k = int64_t{n} - 4 * int64_t{all_units_ops} - 1 + 4 * int64_t{j} + l;
      if (k < 0 || k >= int64_t{n}) continue;
      for (unsigned m = 0; m < kLists; ++m) {
        const uint32_t c = counts[static_cast<size_t>(k)][m];
        if (m == l || c == 0) continue;
        GLOG_ERROR("chkpt_check: exclusive op %u scratch for list %u is also decremented by %u entries on list %u", j, l,
                   c, m);
        good = false;
      }
    }
  }
  if (!good) return 255;
  GLOG_INFO("chkpt_check: checkpoint accounting validated (%u checkpoints, %u exclusive ops)", n, all_units_ops);
  return 0;
}
