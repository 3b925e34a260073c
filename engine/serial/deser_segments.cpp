// The segment table of a serialized graph and the fixup pass that resolves a
// segment's placeholders once the segments before it are read.
#include <algorithm>
#include "engine/serial/shared_slot.h"
#include <atomic>

#include "engine/serial/deserializer.h"
#include "engine/serial/serial_log.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "deserialize.cc";

// The descriptors come from outside input: every range must ascend and stay
// within the end descriptor and the stream, or the record is not used.
bool segment_table_sane(runlist_auxdata_seg_desc const* r, unsigned n, uint64_t stream_bytes) {
  // The table has n + 1 descriptors; the last one holds the end values that close the final
  // segment's ranges.
  uint32_t const* end = r[n].descriptor;
  if (end[kSegByteOffset] > stream_bytes) return false;
  // No table can have more entries than the stream has words.
  const uint64_t words = stream_bytes / 4 + 1;
  for (unsigned w = kSegListStart; w < kSegDescWords; ++w)
    if (end[w] > words) return false;
  // Tensor and object numbers start at 1, because number - 1 is the table index.
  if (r[0].descriptor[kSegFirstTensor] == 0 || r[0].descriptor[kSegFirstObject] == 0) return false;
  for (unsigned s = 0; s < n; ++s) {
    uint32_t const* a = r[s].descriptor;
    uint32_t const* b = r[s + 1].descriptor;
    // Offsets rise strictly up to the end descriptor, already checked against the stream, so no
    // segment is empty or runs past it.
    if ((a[kSegByteOffset] & 3u) != 0 || a[kSegByteOffset] >= b[kSegByteOffset]) return false;
    // Objects of word alignment are placed from the area's start as it is.
    if ((a[kSegCrateOffset] & 3u) != 0) return false;
    // Crate areas must not overlap: one at 0x100 with 0x80 bytes needs the next to start at 0x180
    // or later. The 64-bit sum keeps two large words from wrapping.
    const uint64_t area_end = uint64_t{a[kSegCrateOffset]} + a[kSegCrateBytes];
    if (area_end > (s + 1 < n ? uint64_t{b[kSegCrateOffset]} : uint64_t{end[kSegCrateOffset]})) return false;
    for (unsigned w = kSegListStart; w < kSegDescWords; ++w)
      if (a[w] > b[w]) return false;
  }
  return true;
}

template <class T>
T load_entry(T const& slot) {
  return read_slot(slot);
}

}  // namespace

// Reads the segment table record. A bad or repeated record is only logged, and any earlier table
// is kept. Whatever the outcome, all nwords are consumed, so that the reader stands at the next
// record.
void Deserializer::auxdata_deserialize_segments(unsigned nwords) {
  unsigned left = nwords;
  bool bad = nwords < kSegMinRecordWords || seg_records != nullptr;
  if (!bad) {
    auto head = deserialize_uint32_x3();
    left -= 3;
    const unsigned n = head[1] & 0xFFFFu;
    // The descriptors must be in the stream before their records are made.
    bad = n < kSegMinCount || (head[0] & ~0x1000u) != kSegTableVersion || uint64_t{15} * n + 18 > nwords ||
          uint64_t{60} * (n + 1) > bytes_left();
    if (!bad) {
      std::unique_ptr<runlist_auxdata_seg_desc[]> records(new runlist_auxdata_seg_desc[n + 1]());
      for (unsigned s = 0; s <= n; ++s) deserialize_buf(sizeof records[s].descriptor, records[s].descriptor);
      left -= kSegDescWords * (n + 1);
      // The table is published together with its count only once it has passed, so other methods
      // never see unchecked ranges.
      if (segment_table_sane(records.get(), n, static_cast<uint64_t>(buffer_limit_ - buffer_start_))) {
        seg_records = std::move(records);
        seg_count = n;
      } else {
        bad = true;
      }
    }
  }
  if (bad) SLOG_WARN("Bad AuxTag_deserializeSegments(Ds) found!");
  while (left > 0) {
    const unsigned piece = std::min(left, 32u);
    deserialize_skip_words(piece);
    left -= piece;
  }
}

uint32_t Deserializer::crate_size_according_to_segments() const {
  if (seg_count == 0 || seg_records == nullptr) return 0;
  return seg_records[seg_count].descriptor[kSegCrateOffset];
}

void Deserializer::resize_object_tables(runlist_auxdata_seg_desc const& end) {
  // The end value is one past the last number, so 11 means ten tensors; max() keeps a zero from
  // wrapping. Block tables are numbered from 0 and need no such step. New slots are null, which
  // the fixup pass takes as not yet read.
  const uint32_t tensors = std::max<uint32_t>(end.descriptor[kSegFirstTensor], 1) - 1;
  const uint32_t objects = std::max<uint32_t>(end.descriptor[kSegFirstObject], 1) - 1;
  tensor_list.resize(tensors, nullptr);
  object_table.resize(objects, nullptr);
  forget_shared_objects();
  blocktable_list.resize(end.descriptor[kSegFirstBlockTable], nullptr);
  deferred_views.assign(seg_count + 1, {});
}

// Gives a view into the stream buffer without moving the cursor. With base 100, start 8 and end 40
// it covers bytes 108 up to 140; an empty range is refused, and so is a base beyond the current
// position.
deser_segment_span Deserializer::get_forward_span(unsigned base, unsigned start, unsigned end) const {
  const uint64_t length = static_cast<uint64_t>(buffer_limit_ - buffer_start_);
  if (start >= end || base > offset() || uint64_t{base} + end > length) throw std::runtime_error("bad get_forward_span");
  return {buffer_start_ + base + start, buffer_start_ + base + end};
}

// Tells whether a number of the kind chosen by w belongs to the cursor's segment. Starts of 11
// here and 21 in the next descriptor allow 11 to 20. The next descriptor exists even for the last
// segment, as the end descriptor follows it. A cursor without a record in the table is not
// restricted.
bool owns_segment_number(Deserz const& d, unsigned w, uint32_t number) {
  runlist_auxdata_seg_desc const* rec = d.fixup.seg_record;
  if (d.owner == nullptr || d.owner->seg_records == nullptr || rec == nullptr) return true;
  runlist_auxdata_seg_desc const* first = d.owner->seg_records.get();
  if (rec < first || rec >= first + d.owner->seg_count) return true;
  return number >= rec[0].descriptor[w] && number < rec[1].descriptor[w];
}

namespace {

// The tensors that viewed a table read later must fit it as the ones that
// viewed a table already read were checked to.
bool deferred_views_fit(Deserializer const& o, uint32_t segment) {
  if (segment >= o.deferred_views.size()) return true;
  for (Deserializer::DeferredView const& v : o.deferred_views[segment]) {
    // A view of 4 blocks from block 6 needs a table of at least 10.
    if (v.slot >= o.blocktable_list.size() || uint64_t{v.first} + v.blocks > o.blocktable_list.length(v.slot) ||
        v.block_bytes > o.blocktable_list.block_bytes(v.slot)) {
      SLOG_ERROR("block table view beyond the linked table %u", v.slot);
      return false;
    }
  }
  return true;
}

}  // namespace

// Resolves a chain of placeholders, starting at the last and walking down in memory. Each word
// names its target and the distance to the placeholder before it, and is overwritten with the
// target's pointer. The targets must already be in the owner's tables. On failure the pointers
// written so far remain.
bool Deserz::apply_segment_fixups(runlist_fixup_state& st) const {
  if (st.last_placeholder == nullptr) return true;
  if (owner == nullptr || st.supplemental == nullptr || st.seg_record == nullptr || st.placement_start == nullptr) {
    SLOG_ERROR("empty supplemental fixup table");
    return false;
  }
  SupplementalFixupTable& sup = *st.supplemental;
  if (sup.spilled() != 0 && sup.count() != 0) sup.flush();
  // Even a chain of one needs an entry, because its end is marked by a zero distance taken from
  // this table.
  if (sup.empty()) {
    SLOG_ERROR("empty supplemental fixup table");
    return false;
  }
  // Placeholders live inside the segment's own objects.
  const uintptr_t area_lo = reinterpret_cast<uintptr_t>(st.placement_start);
  const uint64_t area_hi = uint64_t{area_lo} + st.seg_record->descriptor[kSegCrateBytes];
  Deserializer const& o = *owner;
  uintptr_t at = reinterpret_cast<uintptr_t>(st.last_placeholder);
  for (;;) {
    // Checked before the word is read or written: the whole pointer must lie in this segment's
    // area.
    if (at < area_lo || uint64_t{at} + sizeof(void*) > area_hi || (at & 3u) != 0) {
      SLOG_ERROR("placeholder at %p outside the segment's crate area", reinterpret_cast<void*>(at));
      return false;
    }
    void const** loc = reinterpret_cast<void const**>(at);
    const uint32_t w = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*loc));
    enum { tensor, object, blocktable } kind = tensor;
    int64_t number = 0;
    uint32_t offset = 0;
    uint32_t d = w & kPlaceholderDistanceMask;
    bool near = true;
    // A zero distance sends us to the supplemental table. An entry with a clear top bit supplies
    // just the distance, with the target still in w. Otherwise the entry's top three bits give the
    // target's kind, and one or two further entries its number.
    if (d == 0) {
      uint32_t k;
      if (!sup.pop(k)) {
        SLOG_ERROR("supplemental table underflow");
        return false;
      }
      if ((k & 0x80000000u) == 0) {
        d = k;
      } else {
        near = false;
        d = k & 0x1FFFFFFFu;
        uint32_t p0, p1 = 0;
        if (!sup.pop(p0) || ((k >> 29) == 7 && !sup.pop(p1))) {
          SLOG_ERROR("supplemental table underflow");
          return false;
        }
        switch (k >> 29) {
          case 4:
            kind = tensor;
            number = p0;
            break;
          case 5:
            kind = object;
            number = p0;
            break;
          case 6:
            kind = blocktable;
            // Table and offset share one entry: 0x00030002 is table 2, offset 3. Larger values use
            // the two-entry form below.
            number = p0 & 0xFFFFu;
            offset = p0 >> 16;
            break;
          default:
            kind = blocktable;
            number = p0;
            offset = p1;
            break;
        }
      }
    }
    if (near) {
      if ((w & 0x80000000u) == 0) {
        kind = tensor;
        // Near targets count back from the segment's first number: with first_tensor 50 and 3 in
        // the upper bits, this is tensor 47.
        number = int64_t{st.first_tensor} - (w >> 12);
      } else if ((w >> 24) == 0xFFu) {
        kind = object;
        // The signed shift yields a negative step: 0xFFFFE000 gives -2, the object two before
        // first_object.
        number = int64_t{st.first_object} + (static_cast<int32_t>(w) >> 12);
      } else {
        kind = blocktable;
        // 0x81003000 means three tables back, offset 2. Offsets 254 and 255 would set the whole
        // top byte and read as an object, so they cannot be written in this form.
        number = int64_t{st.first_blocktable} - ((w >> 12) & 0x7FFu);
        offset = (w >> 23) & 0xFFu;
      }
    }
    void const* value = nullptr;
    if (kind == tensor) {
      // The number is signed, so counting back past the first entry gives a value below 1 and
      // leaves value null, just like an unread slot.
      if (number >= 1 && static_cast<uint64_t>(number) <= o.tensor_list.size())
        value = load_entry(o.tensor_list[static_cast<size_t>(number - 1)]);
      if (value == nullptr) {
        SLOG_ERROR("can't fixup tensor index %d at %p", static_cast<int>(number), static_cast<void*>(loc));
        return false;
      }
    } else if (kind == object) {
      if (number >= 1 && static_cast<uint64_t>(number) <= o.object_table.size())
        value = load_entry(o.object_table[static_cast<size_t>(number - 1)]);
      if (value == nullptr) {
        SLOG_ERROR("can't fixup sharedobj index %d at %p", static_cast<int>(number), static_cast<void*>(loc));
        return false;
      }
    } else {
      void** table = nullptr;
      if (number >= 0 && static_cast<uint64_t>(number) < o.blocktable_list.size()) {
        table = load_entry(o.blocktable_list[static_cast<size_t>(number)]);
        // A view must stay within the table it names.
        if (table != nullptr && offset > o.blocktable_list.length(static_cast<size_t>(number))) table = nullptr;
      }
      if (table == nullptr) {
        SLOG_ERROR("can't fixup blocktable index index %d at %p", static_cast<int>(number), static_cast<void*>(loc));
        return false;
      }
      value = table + offset;
    }
    __builtin_prefetch(loc, 1);
    *loc = value;
    // End of the chain. Clearing the start keeps a second call from treating the finished pointers
    // as placeholders.
    if (d == 0) {
      st.last_placeholder = nullptr;
      sup.clear();
      return deferred_views_fit(o, st.seg_index);
    }
    // Distances are in words, so 3 moves down 12 bytes. Testing before subtracting keeps the
    // address from wrapping, and since each step goes down, the loop must end.
    if (uint64_t{d} * 4 > at - area_lo) {
      SLOG_ERROR("placeholder distance %u at %p leaves the segment's crate area", d, static_cast<void*>(loc));
      return false;
    }
    at -= uintptr_t{d} * 4;
  }
}

}  // namespace trisk
