/*
 * Sizes first, writes second: the slot counters work out how long the header and sections will be,
 * so offsets can be emitted before the bytes they point at exist. write_gpe_blob then pushes slots
 * in the order those counters assume and appends the pickles, so a change to a record's layout
 * must be made in its counter too. Counts and offsets in the spec can be overridden without moving
 * anything, which lets a test write a blob that contradicts itself. gpe_chain_sample uses the same
 * path to build a valid three-node program.
 */
#include "tests/support/gpe_writer.h"

#include <cstring>

namespace zp_test {

namespace {

struct Slots {
  std::vector<uint32_t> w;
  void put(uint32_t v) { w.push_back(v); }
  // Low half first, so the two slots read as one little-endian 64-bit value.
  void put64(uint64_t v) {
    put(static_cast<uint32_t>(v));
    put(static_cast<uint32_t>(v >> 32));
  }
};

// The four fixed slots are magic, version, root id and section count; each section adds one offset
// slot.
uint64_t header_slots(GpeBlobSpec const& s) { return 4 + (s.version == 2 ? 1 : 0) + s.sections.size(); }

// Nine fixed slots: id, offset (2), length (2), type, input count, output count and next id. A
// node with two inputs and two outputs takes 13, or 14 with the loop word.
uint64_t node_slots(GpeNodeSpec const& n) {
  return 9 + n.inputs.size() + n.outputs.size() + ((n.type_slot & 0xFF) == 2 ? 1 : 0);
}

// Two slots for type and count; an IGT record is 7 single slots plus 8 dims, a buffer record 4.
// Raw slots take space here but are not counted as records.
uint64_t section_slots(GpeSectionSpec const& sec) {
  uint64_t n = 2 + sec.raw.size() + 15 * sec.igts.size() + 4 * sec.buffer_lengths.size();
  for (auto const& node : sec.nodes) n += node_slots(node);
  return n;
}

}  // namespace

uint64_t gpe_header_part_bytes(GpeBlobSpec const& spec) {
  uint64_t slots = header_slots(spec);
  for (auto const& sec : spec.sections) slots += section_slots(sec);
  return 4 * slots;
}

std::vector<uint8_t> write_gpe_blob(GpeBlobSpec const& spec) {
  std::vector<uint64_t> pickle_at;
  // Pickles follow the sections with no padding, so each offset is the previous one plus the
  // previous size.
  uint64_t pos = gpe_header_part_bytes(spec);
  for (auto const& p : spec.pickles) {
    pickle_at.push_back(pos);
    pos += p.size();
  }
  Slots s;
  s.put(spec.magic);
  s.put(spec.version);
  s.put(spec.root_id);
  if (spec.version == 2) s.put(spec.flags_slot);
  s.put(spec.section_count >= 0 ? static_cast<uint32_t>(spec.section_count)
                                : static_cast<uint32_t>(spec.sections.size()));
  uint64_t at = 4 * header_slots(spec);
  for (auto const& sec : spec.sections) {
    // An overridden offset changes this slot alone; `at` still advances by the real size, so later
    // sections keep correct offsets.
    s.put(sec.offset >= 0 ? static_cast<uint32_t>(sec.offset) : static_cast<uint32_t>(at));
    at += 4 * section_slots(sec);
  }
  for (auto const& sec : spec.sections) {
    s.put(sec.type_slot);
    const uint64_t records = sec.nodes.size() + sec.igts.size() + sec.buffer_lengths.size();
    s.put(sec.count >= 0 ? static_cast<uint32_t>(sec.count) : static_cast<uint32_t>(records));
    for (auto const& n : sec.nodes) {
      s.put(n.id);
      // An index outside the pickle list falls back to the spec's explicit offset and length,
      // which may point anywhere.
      const bool placed = n.pickle >= 0 && static_cast<size_t>(n.pickle) < spec.pickles.size();
      s.put64(placed ? pickle_at[n.pickle] : n.pickle_offset);
      s.put64(placed ? spec.pickles[n.pickle].size() : n.pickle_length);
      s.put(n.type_slot);
      s.put(n.input_count >= 0 ? static_cast<uint32_t>(n.input_count) : static_cast<uint32_t>(n.inputs.size()));
      for (uint32_t k : n.inputs) s.put(k);
      s.put(n.output_count >= 0 ? static_cast<uint32_t>(n.output_count) : static_cast<uint32_t>(n.outputs.size()));
      for (uint32_t k : n.outputs) s.put(k);
      s.put(n.next_id);
      // Must test the same low byte as node_slots: a type slot of 0x102 also gets the loop word.
      if ((n.type_slot & 0xFF) == 2) s.put(n.loop_word);
    }
    for (auto const& t : sec.igts) {
      s.put(t.kind);
      s.put(t.user_index);
      s.put(t.rank);
      for (uint32_t d : t.dims) s.put(d);
      s.put(t.element_type);
      s.put(t.data_length);
      s.put(t.data);
      s.put(0);
    }
    for (uint64_t len : sec.buffer_lengths) {
      s.put(0);
      s.put64(len);
      s.put(0);
    }
    for (uint32_t w : sec.raw) s.put(w);
  }
  std::vector<uint8_t> out(s.w.size() * 4);
  // Copies the slots in host byte order, so the little-endian format relies on a little-endian
  // host.
  std::memcpy(out.data(), s.w.data(), out.size());
  for (auto const& p : spec.pickles) out.insert(out.end(), p.begin(), p.end());
  return out;
}

GpeIgtSpec gpe_float_igt(uint32_t kind, uint32_t user_or_offset, std::vector<uint32_t> const& dims) {
  GpeIgtSpec t;
  t.kind = kind;
  if (kind == 1 || kind == 2)
    t.user_index = user_or_offset;
  else
    t.data = user_or_offset;
  t.rank = static_cast<uint32_t>(dims.size());
  uint32_t bytes = 4;
  // Dims past the eighth are left out of the list and the byte count, though rank still reports
  // them. {1, 2, 3, 5} gives 4 * 30 = 120 bytes.
  for (size_t i = 0; i < dims.size() && i < 8; ++i) {
    t.dims[i] = dims[i];
    bytes *= dims[i];
  }
  t.element_type = 4;  // float32
  t.data_length = bytes;
  return t;
}

}  // namespace zp_test

#include "tests/support/sample_graph.h"

namespace zp_test {

GpeChainSample gpe_chain_sample(std::vector<uint32_t> const& dims) {
  SampleGraph g;
  g.dims = dims;
  // Pads with leading ones: {2, 3, 5} becomes {1, 2, 3, 5}. The subtraction is unsigned, so dims
  // may have at most four entries.
  std::vector<uint32_t> d4(4 - dims.size(), 1);
  d4.insert(d4.end(), dims.begin(), dims.end());
  GpeChainSample c;
  c.tensor_bytes = sample_tensor_bytes(g);
  c.buffer_bytes = 3 * c.tensor_bytes;
  const uint32_t n = c.tensor_bytes;
  GpeSectionSpec igt{.type_slot = 1};
  // A record's position here is the tensor number the nodes use: 0 and 1 are A and B, 2 and 3 I0
  // and I1, 4 O0, 5 I2, 6 and 7 O1 and O2.
  igt.igts = {gpe_float_igt(1, 0, d4), gpe_float_igt(1, 1, d4), gpe_float_igt(0, 0, d4), gpe_float_igt(0, n, d4),
              gpe_float_igt(2, 0, d4), gpe_float_igt(0, 2 * n, d4), gpe_float_igt(2, 1, d4), gpe_float_igt(2, 2, d4)};
  GpeSectionSpec nodes{.type_slot = 0};
  // Stored out of execution order: the chain starts at root id 10 and follows next_id to 20 and
  // 30, where the default 0xFFFFFFFF ends it.
  nodes.nodes = {GpeNodeSpec{.id = 30, .pickle = 2, .inputs = {4, 5}, .outputs = {6, 7}},
                 GpeNodeSpec{.id = 10, .pickle = 0, .inputs = {0, 1}, .outputs = {2, 3}, .next_id = 20},
                 GpeNodeSpec{.id = 20, .pickle = 1, .inputs = {2, 3}, .outputs = {4, 5}, .next_id = 30}};
  GpeSectionSpec buffer{.type_slot = 2};
  buffer.buffer_lengths = {c.buffer_bytes};
  c.spec.root_id = 10;
  c.spec.sections = {nodes, igt, buffer};
  const std::vector<uint8_t> pickle = write_sample_graph(g);
  c.spec.pickles = {pickle, pickle, pickle};
  c.blob = write_gpe_blob(c.spec);
  return c;
}

}  // namespace zp_test
