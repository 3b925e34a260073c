// The remaining graph-level operations of a program over its subgraphs:
// performance items and events, profiling and info-log readers, abort, tee
// creation, patch barrels and their profiling, and the buffer size of a
// serialized program.
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/c_interface.h"
#include "engine/gpe/gpe_internal.h"
#include "engine/gpe/gpe_log.h"

namespace {

using namespace trisk::gpe;

// Strides of the callers' record arrays, which must match what the ormand_nn functions read and
// write. In a performance record this file uses the first 4 bytes as input and the 8 bytes from
// offset 8 as the count.
constexpr size_t kPerfRecordBytes = 16;
constexpr size_t kProfilingPointBytes = 16;
constexpr size_t kInfoLogEntryBytes = 528;

// Start of record number index: info-log entry 2 lies at byte 2 * 528 = 1056.
uint8_t* at(void* base, uint32_t index, size_t record) { return static_cast<uint8_t*>(base) + size_t{index} * record; }

// Used only for error messages, hence the lookup's own result is not passed on. A null graph gives
// 0.
uint32_t graph_id_of(uint64_t env, OrmandNNGraph* g) {
  uint32_t id = 0;
  if (g) ormand_nn_get_id_from_graph(env, &id, g);
  return id;
}

}  // namespace

extern "C" {

// Stops at the first subgraph that refuses; those before it keep the new item, as nothing is
// rolled back.
int gpe_set_perf_item(uint64_t env, OrmandNNGraph* handle, uint32_t item) {
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_set_perf_item: not a GPE program, falling back to ormand_nn_set_perf_item");
    return ormand_nn_set_perf_item(env, handle, item);
  }
  GPE_LOGV("gpe_set_perf_item: program_id=%u, event=0x%x", p->id, item);
  for (OrmandNNGraph* g : p->subgraph_handles()) {
    if (int r = ormand_nn_set_perf_item(env, g, item)) {
      GPE_LOGE("gpe_set_perf_item: failed on subgraph with result=%d", r);
      return r;
    }
  }
  return 0;
}

// Adds the subgraphs' values straight into *out, which is set to zero first. After a failure *out
// therefore holds the sum of the subgraphs before the failing one, not the caller's old value.
int gpe_get_perf_item(uint64_t env, OrmandNNGraph* handle, uint64_t* out) {
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_get_perf_item: not a GPE program, falling back to ormand_nn_get_perf_item");
    return ormand_nn_get_perf_item(env, handle, out);
  }
  GPE_LOGV("gpe_get_perf_item: program_id=%u", p->id);
  // Only the program path needs this check, because it writes to *out itself; a plain graph's
  // pointer has already gone on unchanged.
  if (!out) return -1;
  *out = 0;
  uint32_t i = 0;
  for (OrmandNNGraph* g : p->subgraph_handles()) {
    uint64_t v = 0;
    if (int r = ormand_nn_get_perf_item(env, g, &v)) {
      GPE_LOGE("gpe_get_perf_item: subgraph[%u] failed with result=%d", i, r);
      return r;
    }
    *out += v;
    ++i;
  }
  GPE_LOGV("gpe_get_perf_item: total cycles=%llu", static_cast<unsigned long long>(*out));
  return 0;
}

// Every subgraph gets the same event list, which is what lets gpe_get_perfinfo add the counts up
// record by record. A failure ends the loop and leaves the earlier subgraphs set.
int gpe_set_perfinfo(uint64_t env, OrmandNNGraph* handle, uint32_t a, const void* events, uint32_t num_events) {
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_set_perfinfo: not a GPE program, falling back to ormand_nn_set_perfinfo");
    return ormand_nn_set_perfinfo(env, handle, a, events, num_events);
  }
  GPE_LOGV("gpe_set_perfinfo: program_id=%u, num_events=%u", p->id, num_events);
  for (OrmandNNGraph* g : p->subgraph_handles()) {
    if (int r = ormand_nn_set_perfinfo(env, g, a, events, num_events)) {
      GPE_LOGE("gpe_set_perfinfo: failed on subgraph with result=%d", r);
      return r;
    }
  }
  return 0;
}

// The caller's records are input and output at once: the first 4 bytes of each go to every
// subgraph, and the 8 bytes at offset 8 return the sum. Counts of 100 and 40 for record 0 give 140
// at byte 8; record 1 has its sum at byte 16 + 8 = 24. After a failure the records hold the sums
// so far.
int gpe_get_perfinfo(uint64_t env, OrmandNNGraph* handle, void* records, uint32_t num_events) {
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_get_perfinfo: not a GPE program, falling back to ormand_nn_get_perfinfo");
    return ormand_nn_get_perfinfo(env, handle, records, num_events);
  }
  GPE_LOGV("gpe_get_perfinfo: program_id=%u, num_events=%u", p->id, num_events);
  if (!records && num_events > 0) return -1;
  auto* out = static_cast<uint8_t*>(records);
  // Clears only the sums; the first 8 bytes of each record stay as the caller set them, since they
  // are read again for every subgraph.
  for (uint32_t k = 0; k < num_events; ++k) std::memset(out + k * kPerfRecordBytes + 8, 0, 8);
  uint32_t i = 0;
  // Subgraphs write here instead of into the caller's array, where a second subgraph's counts
  // would replace the first's rather than be added.
  std::vector<uint8_t> scratch(size_t{num_events} * kPerfRecordBytes);
  for (OrmandNNGraph* g : p->subgraph_handles()) {
    // Rebuilt for every subgraph, so that no count of the previous one can be added twice if a
    // subgraph leaves a record untouched.
    std::fill(scratch.begin(), scratch.end(), 0);
    for (uint32_t k = 0; k < num_events; ++k)
      std::memcpy(&scratch[k * kPerfRecordBytes], out + k * kPerfRecordBytes, 4);
    if (int r = ormand_nn_get_perfinfo(env, g, scratch.data(), num_events)) {
      GPE_LOGE("gpe_get_perfinfo: subgraph[%u] failed with result=%d", i, r);
      return r;
    }
    for (uint32_t k = 0; k < num_events; ++k) {
      // Copied with memcpy because both arrays are plain bytes, and the caller's pointer carries
      // no promise of 8-byte alignment.
      uint64_t sum, add;
      std::memcpy(&sum, out + k * kPerfRecordBytes + 8, 8);
      std::memcpy(&add, &scratch[k * kPerfRecordBytes + 8], 8);
      sum += add;
      std::memcpy(out + k * kPerfRecordBytes + 8, &sum, 8);
    }
    ++i;
  }
  GPE_LOGV("gpe_get_perfinfo: aggregated %u events across %u subgraphs", num_events, i);
  return 0;
}

// Ends at the first failure, in which case the subgraphs after it have not been asked to clear
// anything.
int gpe_clear_profiling_info(uint64_t env, OrmandNNGraph* handle) {
  GPE_LOGV("gpe_clear_profiling_info called");
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_clear_profiling_info: not a GPE program, falling back to ormand_nn_clear_profiling_info");
    return ormand_nn_clear_profiling_info(env, handle);
  }
  GPE_LOGV("gpe_clear_profiling_info: GPE program found, program_id=%u", p->id);
  for (OrmandNNGraph* g : p->subgraph_handles())
    if (int r = ormand_nn_clear_profiling_info(env, g)) return r;
  return 0;
}

// Sum of the subgraphs' counts, to size the array for gpe_get_profiling_info. Unlike
// gpe_get_trace_info_size, a failure leaves count untouched, so it must not be read after a
// non-zero result.
int gpe_get_profiling_info_size(uint64_t env, OrmandNNGraph* handle, uint32_t* count) {
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_get_profiling_info_size: not a GPE program, falling back to ormand_nn_get_profiling_info_size");
    return ormand_nn_get_profiling_info_size(env, handle, count);
  }
  GPE_LOGV("gpe_get_profiling_info_size: program_id=%u", p->id);
  const std::vector<OrmandNNGraph*> subs = p->subgraph_handles();
  GPE_LOGV("gpe_get_profiling_info_size: num_subgraphs=%u", static_cast<unsigned>(subs.size()));
  uint32_t total = 0, i = 0;
  for (OrmandNNGraph* g : subs) {
    uint32_t n = 0;
    if (int r = ormand_nn_get_profiling_info_size(env, g, &n)) {
      GPE_LOGE("gpe_get_profiling_info_size: subgraph[%u] failed with result=%d", i, r);
      return r;
    }
    GPE_LOGV("gpe_get_profiling_info_size: subgraph[%u] timepoints=%u", i, n);
    total += n;
    ++i;
  }
  if (count) *count = total;
  GPE_LOGV("gpe_get_profiling_info_size: total num_timepoints=%u", total);
  return 0;
}

// Reads the subgraphs one behind another into a single array. With counts of 4 and 6 the second
// subgraph writes from byte 4 * 16 = 64, and num_points must be at least 10; spare records at the
// end are not touched.
int gpe_get_profiling_info(uint64_t env, OrmandNNGraph* handle, void* points, uint32_t num_points) {
  if (!points && num_points > 0) {
    GPE_LOGE("gpe_get_profiling_info: null buffer with num_timepoints=%u", num_points);
    return -1;
  }
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_get_profiling_info: not a GPE program, falling back to ormand_nn_get_profiling_info");
    return ormand_nn_get_profiling_info(env, handle, points, num_points);
  }
  const std::vector<OrmandNNGraph*> subs = p->subgraph_handles();
  GPE_LOGV("gpe_get_profiling_info: num_subgraphs=%u, num_timepoints=%u", static_cast<unsigned>(subs.size()),
           num_points);
  uint32_t offset = 0, i = 0;
  for (OrmandNNGraph* g : subs) {
    uint32_t n = 0;
    if (int r = ormand_nn_get_profiling_info_size(env, g, &n)) {
      GPE_LOGE("gpe_get_profiling_info: subgraph[%u] get_size failed with result=%d", i, r);
      return r;
    }
    GPE_LOGV("gpe_get_profiling_info: subgraph[%u] timepoints=%u offset=%u", i, n, offset);
    // The 64-bit sum cannot wrap, so an oversized count is refused before the subgraph writes. It
    // also catches records added since the caller asked for the size.
    if (uint64_t{offset} + n > num_points) return -1;
    if (int r = ormand_nn_get_profiling_info(env, g, at(points, offset, kProfilingPointBytes), n)) {
      GPE_LOGE("gpe_get_profiling_info: subgraph[%u] get_info failed with result=%d", i, r);
      return r;
    }
    offset += n;
    ++i;
  }
  GPE_LOGV("gpe_get_profiling_info: total timepoints written=%u", offset);
  return 0;
}

// Sum of the subgraphs' entry counts; count is optional and is written only when all subgraphs
// have answered.
int gpe_get_info_log_size(uint64_t env, OrmandNNGraph* handle, uint32_t* count) {
  GPEProgram* p = program_of(handle);
  if (!p) return ormand_nn_get_info_log_size(env, handle, count);
  GPE_LOGV("gpe_get_info_log_size: program_id=%u", p->id);
  uint32_t total = 0, i = 0;
  for (OrmandNNGraph* g : p->subgraph_handles()) {
    uint32_t n = 0;
    if (int r = ormand_nn_get_info_log_size(env, g, &n)) {
      GPE_LOGE("gpe_get_info_log_size: subgraph[%u] failed with result=%d", i, r);
      return r;
    }
    total += n;
    ++i;
  }
  if (count) *count = total;
  GPE_LOGV("gpe_get_info_log_size: total num_info_entries=%u", total);
  return 0;
}

// Same scheme as gpe_get_profiling_info, with 528-byte entries. The null check follows the handle
// lookup here, so for a plain graph the arguments go on unchecked.
int gpe_get_info_log(uint64_t env, OrmandNNGraph* handle, void* entries, uint32_t num_entries) {
  GPEProgram* p = program_of(handle);
  if (!p) return ormand_nn_get_info_log(env, handle, entries, num_entries);
  GPE_LOGV("gpe_get_info_log: program_id=%u", p->id);
  if (!entries && num_entries > 0) return -1;
  uint32_t offset = 0, i = 0;
  for (OrmandNNGraph* g : p->subgraph_handles()) {
    uint32_t n = 0;
    if (int r = ormand_nn_get_info_log_size(env, g, &n)) {
      GPE_LOGE("gpe_get_info_log: subgraph[%u] get_size failed with result=%d", i, r);
      return r;
    }
    // Checked before each read, so nothing is written past num_entries; the entries of earlier
    // subgraphs remain in the array when -1 is returned.
    if (uint64_t{offset} + n > num_entries) {
      GPE_LOGE("gpe_get_info_log: subgraph[%u] offset+entries=%u exceeds num_info_entries=%u", i, offset + n,
               num_entries);
      return -1;
    }
    if (int r = ormand_nn_get_info_log(env, g, at(entries, offset, kInfoLogEntryBytes), n)) {
      GPE_LOGE("gpe_get_info_log: subgraph[%u] get_info failed with result=%d", i, r);
      return r;
    }
    offset += n;
    ++i;
  }
  GPE_LOGV("gpe_get_info_log: total info_entries written=%u", offset);
  return 0;
}

// Goes on after a failure, unlike the setters here, because one subgraph that cannot be aborted
// should not keep the others running. Results of 0, 5 and 7 are all logged where non-zero, and 5
// is returned.
int gpe_trigger_graph_abort(uint64_t env, OrmandNNGraph* handle) {
  GPE_LOGV("gpe_trigger_graph_abort called");
  GPEProgram* p = program_of(handle);
  if (!p) {
    GPE_LOGV("gpe_trigger_graph_abort: not a GPE program, falling back to orm-nn");
    const int r = ormand_nn_trigger_graph_abort(env, handle);
    if (r != 0)
      GPE_LOGE("gpe_trigger_graph_abort: ormand_nn_trigger_graph_abort failed for graph %u with error %d",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)), r);
    return r;
  }
  GPE_LOGV("gpe_trigger_graph_abort: GPE program found, aborting subgraphs of program %u", p->id);
  int first = 0;
  for (OrmandNNGraph* g : p->subgraph_handles()) {
    const int r = ormand_nn_trigger_graph_abort(env, g);
    if (r == 0) continue;
    GPE_LOGE(
        "gpe_trigger_graph_abort: ormand_nn_trigger_graph_abort failed for subgraph %u of program %u with error %d",
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(g)), p->id, r);
    // Later failures are logged but must not replace the first one.
    if (first == 0) first = r;
  }
  return first;
}

int gpe_create_graph_tee_with_options(uint64_t env, OrmandNNGraph** handle_in, OrmandNNGraph** handle_out,
                                      int32_t* fd_out, const char* path, uint32_t option) {
  GPEProgram* p = handle_in ? program_of(*handle_in) : nullptr;
  if (!p) return ormand_nn_create_graph_tee_with_options(env, handle_out, path, nullptr, 0);
  // For a program no graph is created here: the call only notes the tee settings on the program
  // and hands back its own handle, so input and output handle refer to the same program and must
  // not be deleted separately.
  p->tee_flag = 1;
  p->apirec_template = path ? path : "";
  p->tee_option = option;
  if (handle_out) *handle_out = handle_of(p);
  // Tells the caller that there is no descriptor to read from or close.
  if (fd_out) *fd_out = -1;
  return 0;
}

// Splits a barrel into one patch per chain node and applies them in chain order. The barrel
// carries no node ids, so the match is by position alone. For two nodes with patches of 10 and 6
// bytes: the count takes bytes 0 to 3, the first patch starts at 12, the second at 30, and the
// barrel ends at 36.
int gpe_apply_graph_patch(uint64_t env, OrmandNNGraph* handle, const void* buffer, uint64_t length) {
  GPEProgram* p = program_of(handle);
  if (!p) return ormand_nn_apply_graph_patch(env, handle, buffer, static_cast<uint32_t>(length));
  if (!p->cfg_root()) {
    GPE_LOGE("No CFG root found in program");
    return -1;
  }
  if (length < 4 || !buffer) {
    GPE_LOGE("gpe_apply_graph_patch: buffer too small for program %u", p->id);
    return -1;
  }
  const std::vector<CFG::Node*> chain = chain_of(*p);
  auto const* bytes = static_cast<uint8_t const*>(buffer);
  uint32_t count;
  std::memcpy(&count, bytes, 4);
  // Since patches are matched by position, a different count would mean that some node gets no
  // patch or some patch has no node.
  if (count != chain.size()) {
    GPE_LOGE("gpe_apply_graph_patch: barrel subgraph count %u does not match program node count %zu", count,
             chain.size());
    return -1;
  }
  // The whole barrel is framed before the first patch goes to a subgraph, so
  // that a damaged barrel leaves every subgraph as it was.
  std::vector<std::pair<uint64_t, uint32_t>> parts;  // (offset, size) per node
  // Starts behind the 4-byte count. It never passes length, as every step below is checked against
  // the bytes left, so length - cursor cannot wrap.
  uint64_t cursor = 4;
  for (size_t i = 0; i < chain.size(); ++i) {
    const uint64_t remaining = length - cursor;
    // Room for the 8-byte size field has to be certain before it is read, and the subtraction of 8
    // in the next check relies on it.
    if (remaining < 8) {
      GPE_LOGE("gpe_apply_graph_patch: subgraph %zu: buffer too small to read patch size", i);
      return -1;
    }
    uint32_t size;
    std::memcpy(&size, bytes + cursor, 4);
    // Compared with the space left instead of adding size to cursor, so the check itself cannot
    // overflow. A patch that ends exactly at the end of the barrel passes.
    if (size > remaining - 8) {
      GPE_LOGE("gpe_apply_graph_patch: subgraph %zu: patch out of bounds (size=%zu, remaining=%zu)", i,
               static_cast<size_t>(size), static_cast<size_t>(remaining - 8));
      return -1;
    }
    parts.emplace_back(cursor + 8, size);
    cursor += 8 + uint64_t{size};
  }
  // By now all parts are known to lie inside the buffer. A subgraph can still refuse its patch;
  // the loop then stops, and the subgraphs before it stay patched.
  for (size_t i = 0; i < chain.size(); ++i) {
    OrmandNNGraph* g = node_graph(*chain[i]);
    if (int r = ormand_nn_apply_graph_patch(env, g, bytes + parts[i].first, parts[i].second)) {
      GPE_LOGE("gpe_apply_graph_patch: failed to apply patch to subgraph %zu (graph %d)", i,
               static_cast<int>(graph_id_of(env, g)));
      return r;
    }
  }
  return 0;
}

// Adds up two 64-bit values over the chain, each taken from byte 8 of a 16-byte record. The
// outputs are written only after the last subgraph has answered, so a failure leaves both as they
// were.
int gpe_get_apply_graph_patch_profiling(uint64_t env, OrmandNNGraph* handle, void* first, void* second) {
  GPEProgram* p = program_of(handle);
  if (!p) return ormand_nn_get_apply_graph_patch_profiling(env, handle, first, second);
  uint64_t sum_a = 0, sum_b = 0;
  for (CFG::Node* n : chain_of(*p)) {
    OrmandNNGraph* g = node_graph(*n);
    // Zeroed for each node, so a subgraph that leaves a record unwritten adds 0.
    uint8_t a[16] = {}, b[16] = {};
    if (int r = ormand_nn_get_apply_graph_patch_profiling(env, g, a, b)) {
      GPE_LOGE("Failed to get profiling for graph %d", static_cast<int>(graph_id_of(env, g)));
      return r;
    }
    uint64_t va, vb;
    std::memcpy(&va, a + 8, 8);
    std::memcpy(&vb, b + 8, 8);
    sum_a += va;
    sum_b += vb;
  }
  // Only bytes 8 to 15 of the caller's record are set; the first 8 keep whatever the caller had
  // there.
  if (first) std::memcpy(static_cast<uint8_t*>(first) + 8, &sum_a, 8);
  if (second) std::memcpy(static_cast<uint8_t*>(second) + 8, &sum_b, 8);
  return 0;
}

// Works on the serialized bytes alone, without a program or environment. Failures are 1 here, not
// -1, and leave out untouched.
int gpe_deserialize_get_buffer_size(const void* buffer, uint64_t* out) {
  GPE_LOGV("gpe_deserialize_get_buffer_size called");
  if (!buffer) return 1;
  // No end is given because the caller passes no length, so the buffer must hold at least a
  // complete header.
  GpeBlobTools reader(buffer, nullptr);
  uint32_t result[2] = {0, 0};
  if (gpe_read_buffer_size(reader, result) != 0) return 1;
  // The size comes as two 32-bit halves, low one first: 16 and 1 give 4294967296 + 16 =
  // 4294967312.
  if (out) *out = uint64_t{result[0]} | uint64_t{result[1]} << 32;
  return 0;
}

}  // extern "C"

// Switches the subgraphs one by one and returns at the first failure, so a program can be left
// with tracing changed on only its leading subgraphs.
int trisk::gpe::set_op_tracing(OrmandNNGraph* handle, bool on) {
  GPEProgram* p = program_of(handle);
  if (!p) return trisk::api::set_op_tracing(handle, on);
  for (OrmandNNGraph* g : p->subgraph_handles()) {
    if (int r = trisk::api::set_op_tracing(g, on)) return r;
  }
  return 0;
}
