#include "tests/support/segmented_graph.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/tensor_writer.h"

namespace zp_test {

namespace {

constexpr uint32_t kAuxEnd = 0xFA0000FAu;
constexpr uint32_t kTrailer = 0xBEEFF00Du;
constexpr uint32_t kDdrPool = 2;

uint32_t round256(uint32_t n) { return (n + 255) & ~255u; }

// The head of a linked block table: its header word and its link (slot, 0).
void blocktable_linked_head(GraphWriter& w, uint32_t count, uint32_t slot) {
  w.word((count << 14) | 0x40000000u);
  if (slot <= 0x7FFF) {
    w.word(slot << 16);
  } else {
    w.word(0x80000000u | slot).word(0);
  }
}

void class_index_record(GraphWriter& w, ClassKind kind, std::vector<std::string> const& keys) {
  GraphWriter scratch;
  const uint32_t n = scratch.class_index_body(kind, keys);
  w.word(GraphWriter::aux_header(kind == ClassKind::op ? GraphWriter::aux_tag('C', 'o') : GraphWriter::aux_tag('C', 't')));
  w.word(n);
  w.class_index_body(kind, keys);
}

}  // namespace

SegmentTable::SegmentTable(GraphWriter& w, unsigned n, unsigned extra_words) : w_(w), n_(n) {
  std::vector<uint32_t> body(3 + 15 * size_t{n + 1} + extra_words, 0);
  body[0] = kVersion;
  body[1] = n;
  payload_ = w.word_count() + 2;
  w.aux_record(GraphWriter::aux_tag('D', 's', true), body);
}

void SegmentTable::begin() { base_bytes_ = w_.size(); }

void SegmentTable::start(SegmentStart const& s) {
  if (marks_.size() >= n_) throw std::invalid_argument("more segments than the table has");
  marks_.push_back({s, static_cast<uint32_t>(w_.size() - base_bytes_), w_.tensors_numbered() + 1,
                    w_.objects_defined() + 1});
}

void SegmentTable::finish(SegmentStart const& totals, uint32_t crate_base) {
  if (marks_.size() != n_) throw std::invalid_argument("a segment table with segments not started");
  marks_.push_back({totals, static_cast<uint32_t>(w_.size() - base_bytes_), w_.tensors_numbered() + 1,
                    w_.objects_defined() + 1});
  uint32_t crate = crate_base;
  for (unsigned s = 0; s <= n_; ++s) {
    Mark const& m = marks_[s];
    uint32_t d[15] = {};
    d[0] = m.byte_offset;
    d[1] = crate;
    d[2] = s < n_ ? m.s.crate_bytes : 0;
    crate += d[2];
    for (unsigned l = 0; l < 4; ++l) {
      d[3 + l] = m.s.lists[l];
      d[7 + l] = m.s.exec[l] < 0 ? m.s.lists[l] : static_cast<uint32_t>(m.s.exec[l]);
    }
    d[11] = m.s.entry;
    d[12] = m.first_tensor;
    d[13] = m.s.block_table;
    d[14] = m.first_object;
    for (unsigned k = 0; k < 15; ++k) w_.set_word(word_index(s, k), d[k]);
  }
}

uint32_t segmented_elements(SegmentedGraph const& g) { return g.dims[0] * g.dims[1] * g.dims[2] * g.dims[3]; }

GraphWriter segmented_graph_writer(SegmentedGraph const& g) {
  const unsigned n = g.segments;
  if (n < 8) throw std::invalid_argument("a segment table has at least 8 segments");
  const unsigned middle = n - 2;
  const uint32_t slot = round256(4 * segmented_elements(g));
  const std::vector<ShapeDim> dims = {{g.dims[0]}, {g.dims[1]}, {g.dims[2]}, {g.dims[3]}};

  constexpr uint32_t kTableBlocks = 254;
  constexpr uint32_t kBlockBytes = 2048;
  constexpr uint32_t kHighSlot = 65600;
  GraphWriter w;
  // The header's crate estimate is the table's: read without the table the
  // crate is the same.
  w.pickle_header({.vtcm_256 = 32, .crate_16 = (g.crate_base + n * g.segment_bytes + 15) / 16});
  // Segment cursors cannot read inline class keys: every class is indexed first.
  if (g.gated != 0) {
    class_index_record(w, ClassKind::tensor, {"s4", "ff", "zG", "zC", "zP", "cB"});
  } else {
    class_index_record(w, ClassKind::tensor, {"s4", "ff"});
  }
  class_index_record(w, ClassKind::op, {"Const", "*Input@ff.s4*3.", "Add@ff*3", "Mul@ff*3", "*Output@ff.s4*2."});
  // The block-table count ("Nt": tensors, objects, block tables).
  if (g.gated != 0 && g.block_tables) w.aux_record(GraphWriter::aux_tag('N', 't', true), {0, 0, kHighSlot + 1});
  std::optional<SegmentTable> table;
  if (g.with_table) table.emplace(w, n);
  w.word(kAuxEnd);
  if (g.gated >= middle) throw std::invalid_argument("the gate waits for middle segments only");
  const bool tables = g.gated != 0 && g.block_tables;
  std::vector<AllocPool> pools = {{4096, 2048, 1, {}}, {slot * (3 + middle), 256, 0, {}}};
  if (tables) pools.push_back({kTableBlocks * kBlockBytes, kBlockBytes, 0, {}});
  w.allocator_section(0, pools);

  uint32_t io_shape = 0;
  auto flat = [&](std::optional<BlockRef> storage, uint32_t shape_ref, bool new_shape) {
    const uint32_t t = w.tensor_record("ff");
    uint32_t shape = shape_ref;
    if (new_shape) {
      shape = write_shape(w, dims);
    } else {
      w.object_ref(shape_ref);
    }
    block_ref_linked(w, storage.value_or(BlockRef{}));
    return std::pair<uint32_t, uint32_t>{t, shape};
  };
  w.word(2);
  io_shape = flat({}, 0, true).second;
  flat({}, io_shape, false);
  w.word(2);
  flat({}, io_shape, false);
  flat({}, io_shape, false);
  w.checkpoint_section({0, 0, 0});

  // Entries: 5 in segment 0, one per middle segment, 2 in the last; gated,
  // the gate, a counter per gated segment, and segment 1's pad and extra op.
  constexpr unsigned kFarRefs = 40;
  const uint32_t total = 5 + middle + 2 + (g.gated != 0 ? 1 + g.gated + 2 : 0) +
                         (g.gated != 0 && g.far_objects != 0 ? g.far_objects + kFarRefs : 0) +
                         (g.gated != 0 && g.block_tables ? 5 : 0);
  if (table) table->begin();
  w.runlist_header(total, total, 0);
  uint64_t id = 0x2000;
  uint32_t entry = 0;
  uint32_t exec = 0;  // constants leave no exec-list entry
  auto op = [&](std::string const& sig) {
    w.runlist_attributes(false);
    w.op_record(sig, ++id);
    ++entry;
    if (sig != "Const") ++exec;
  };
  uint32_t block_table = 0;  // the next block-table number
  auto start = [&](uint32_t crate_bytes) {
    if (!table) return;
    SegmentStart s;
    s.block_table = block_table;
    s.entry = entry;
    s.lists[0] = entry;
    s.exec[0] = exec;
    s.crate_bytes = crate_bytes;
    table->start(s);
  };
  uint32_t offset = 0;
  auto next_slot = [&] {
    BlockRef r{kDdrPool, offset};
    offset += slot;
    return r;
  };

  auto constant = [&](const char* code, uint32_t value) {
    op("Const");
    w.tensor_record(code);
    w.word(value);
  };
  start(g.segment_bytes);
  if (g.gated != 0) constant("zG", g.gated);
  const auto [sel0, sel1, unread] = io_selectors(w, op);
  op("*Input@ff.s4*3.");
  w.typical_op_inputs({sel0, unread, unread});
  auto [t, shape] = flat(next_slot(), 0, true);
  op("*Input@ff.s4*3.");
  w.typical_op_inputs({sel1, unread, unread});
  const uint32_t lb = flat(next_slot(), shape, false).first;
  const uint32_t first_shape = shape;
  uint32_t table_interface = 0;
  for (uint32_t slot : {0u, kHighSlot}) {
    if (!tables) break;
    // A linked table of 254 blocks of pool 3, one at slot 0 and one at a
    // number above 16 bits.
    op("Const");
    w.tensor_record("cB");
    if (table_interface == 0) {
      table_interface = write_interface(w, 3, 0.5f);
    } else {
      w.object_ref(table_interface);
    }
    write_shape(w, {{1}, {8}, {8}, {32 * kTableBlocks}});
    blocktable_linked_head(w, kTableBlocks, slot);
    w.words(BlockList().short_select(3, 0).stride_run(kTableBlocks - 1, kBlockBytes).words());
    block_table = kHighSlot + 1;
  }
  // The reader takes a table of no more entries than words follow it: the
  // far objects' constants follow.
  const bool far = g.gated != 0 && g.far_objects != 0;
  for (unsigned i = 0; far && i < g.far_objects; ++i) {
    op("Const");
    flat({}, 0, true);
  }

  for (unsigned s = 1; s <= middle; ++s) {
    start(g.segment_bytes);
    const bool add = s % 2 == 1;
    op(add ? "Add@ff*3" : "Mul@ff*3");
    w.typical_op_inputs({t, lb});
    // Even segments define the shape their successor shares; segment 1
    // shares segment 0's.
    auto r = flat(next_slot(), shape, !add);
    t = r.first;
    shape = r.second;
    if (g.gated != 0 && s == 1) {
      constant("zP", 0);
      op("Add@ff*3");
      w.typical_op_inputs({lb, lb});
      flat(next_slot(), shape, false);
      for (unsigned i = 0; far && i < kFarRefs; ++i) {
        op("Const");
        flat({}, first_shape, false);
      }
      // Views of segment 0's table: the near form with its word offset, then
      // an offset beyond the near form's 8 bits.
      uint32_t view_shape = 0;
      struct View {
        uint32_t slot, k;
      };
      for (View v : {View{kHighSlot, 7}, View{0, 9}, View{kHighSlot, 253}}) {
        if (!tables) break;
        op("Const");
        w.tensor_record("cB");
        w.object_ref(table_interface);
        if (view_shape == 0) {
          view_shape = write_shape(w, {{1}, {8}, {8}, {32}});
        } else {
          w.object_ref(view_shape);
        }
        blocktable_linked(w, {}, TableLink{v.slot, v.k});
      }
    }
    if (s <= g.gated) constant("zC", s);
  }
  start(g.segment_bytes);
  op("*Output@ff.s4*2.");
  w.typical_op_inputs({t, unread, sel0});
  op("*Output@ff.s4*2.");
  w.typical_op_inputs({lb, unread, sel1});
  if (table) {
    SegmentStart end;
    end.entry = total;
    end.lists[0] = total;
    end.exec[0] = exec;
    end.block_table = block_table;
    table->finish(end, g.crate_base);
  }
  w.word(0);  // read and ignored by the pointer fix-up
  w.word(kTrailer);
  if (table && g.edit) g.edit(w, *table);
  return w;
}

std::vector<float> segmented_reference(SegmentedGraph const& g, std::vector<float> const& a,
                                       std::vector<float> const& b) {
  std::vector<float> y = a;
  for (unsigned s = 1; s + 1 < g.segments; ++s)
    for (size_t i = 0; i < y.size(); ++i) y[i] = s % 2 == 1 ? y[i] + b[i] : y[i] * b[i];
  return y;
}

}  // namespace zp_test
