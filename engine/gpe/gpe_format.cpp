/*
 * Reads a GPE program out of its blob and writes node records in the same field order. The reader
 * checks the header, collects the section offsets, then visits each section, gathering nodes and
 * tensor records in local containers. Nodes are linked and given their tensor records only after
 * the last section, since they may refer to records in any of them. The program receives both
 * containers at the very end, once the chain is known to terminate. Counts taken from the blob are
 * compared with the bytes left before they drive an allocation or loop. The writer advances a
 * cursor through a bounded buffer and drops what does not fit.
 */
#include "engine/gpe/gpe_format.h"

#include <cstring>
#include <unordered_map>

#include "engine/gpe/gpe_log.h"

namespace trisk::gpe {

using ul = unsigned long;

// A reader without an end has no known limit, so it reports UINT64_MAX and every count_fits check
// passes. A null cursor or one beyond the end counts as nothing left.
uint64_t bytes_left(GpeBlobTools const& r) {
  if (!r.end()) return UINT64_MAX;
  if (!r.cursor() || r.cursor() > r.end()) return 0;
  return static_cast<uint64_t>(r.end() - r.cursor());
}

// The low word comes first in the blob. Two separate statements fix the order of the reads, which
// the operands of a single `|` expression would not. Words 5 and 1 give 0x100000005.
uint64_t read_u64(GpeBlobTools& r) {
  const uint64_t lo = r.readWord();
  const uint64_t hi = r.readWord();
  return lo | (hi << 32);
}

namespace {

// A count of `count` records (or list entries) of `slots` slots each must fit
// in the bytes left, so that no count makes the reader allocate or loop past
// the blob.
bool count_fits(GpeBlobTools const& r, uint32_t count, uint32_t slots, char const* what) {
  // The product is formed in 64 bits. In 32 bits a count of 0x40000000 with one slot each would
  // wrap to 0 bytes and pass.
  const uint64_t need = uint64_t{count} * slots * 4;
  const uint64_t left = bytes_left(r);
  if (need <= left) return true;
  GPE_LOGE("GPE deserialize: %s count %u needs %llu bytes, %llu left", what, count,
           static_cast<unsigned long long>(need), static_cast<unsigned long long>(left));
  return false;
}

bool read_index_list(GpeBlobTools& r, std::vector<uint32_t>& out, char const* what) {
  const uint32_t n = r.readWord();
  if (!count_fits(r, n, 1, what)) return false;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.push_back(r.readWord());
  return true;
}

ormand_nn_tensordef read_igt(GpeBlobTools& r, uint8_t& kind, uint32_t& user) {
  kind = r.readFlag();
  user = r.readWord();
  ormand_nn_tensordef t{};
  t.rank = r.readWord();
  for (auto& d : t.dims) d = r.readWord();
  t.data_type = r.readWord();
  t.dataLen = r.readWord();
  // The blob stores one length, which fills both length fields.
  t.data_valid_len = t.dataLen;
  // The stored 32-bit word is only widened into the pointer field; nothing is read through it
  // here.
  t.data = reinterpret_cast<void*>(static_cast<uintptr_t>(r.readWord()));
  // The record's last slot is unused but must be consumed, or the next record would start one slot
  // early.
  r.skipWord();
  return t;
}

// Refuses a chain that comes back to a node it passed: every walk over the
// chain would loop. Each node is walked once: a walk stops at a node an
// earlier walk finished.
bool chain_is_acyclic(std::vector<std::unique_ptr<CFG::Node>> const& nodes) {
  std::unordered_map<CFG::Node const*, uint32_t> walk_of;  // node -> the walk that reached it
  uint32_t walk = 0;
  for (auto const& start : nodes) {
    ++walk;
    for (CFG::Node const* n = start.get(); n; n = n->next) {
      // emplace leaves an existing entry alone, so `it->second` is the walk that first reached the
      // node. For 1 -> 2 -> 3 -> 1, walk 1 meets node 1 again under its own number and the chain
      // is refused. For 1 -> 3 and 2 -> 3, walk 2 finds node 3 marked by walk 1 and stops without
      // error.
      auto [it, fresh] = walk_of.emplace(n, walk);
      if (fresh) continue;
      if (it->second != walk) break;  // joins a chain already known to end
      GPE_LOGE("GPE deserialize: the chain from node %u returns to node %u", start->id, n->id);
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- nodes ----

std::unique_ptr<CFG::Node> CFG::Node::deserialize(GpeBlobTools& r) {
  const uint32_t id = r.readWord();
  GPE_LOGV("deserializing node with id %lu", ul{id});
  const uint64_t offset = read_u64(r);
  GPE_LOGV("pickle_offset: %lu", static_cast<ul>(offset));
  const uint64_t length = read_u64(r);
  GPE_LOGV("pickle_length: %lu", static_cast<ul>(length));
  const uint8_t type = r.readFlag();
  std::vector<uint32_t> in, out;
  // Both lists lie between the type and the type's own trailing words, so they have to be read
  // before the type is dispatched on.
  if (!read_index_list(r, in, "input") || !read_index_list(r, out, "output")) return nullptr;
  std::unique_ptr<Node> n;
  if (type == 1) {
    n = BasicNode::deserialize(r, id);
  } else if (type == 2) {
    n = StaticLoopNode::deserialize(r, id);
  } else {
    GPE_LOGE("Found invalid GPE CFG Node type of %u", unsigned{type});
    // Node records vary in length, so the reader cannot step over a type it does not know; the
    // whole read fails.
    return nullptr;
  }
  n->input_igt = std::move(in);
  n->output_igt = std::move(out);
  n->pickle_offset = offset;
  n->pickle_length = length;
  return n;
}

std::unique_ptr<CFG::Node> CFG::BasicNode::deserialize(GpeBlobTools& r, uint32_t id) {
  // Only the id is kept for now, because the node it names may not have been read yet.
  // GpeDeserializer::deserialize turns it into a pointer later.
  const uint32_t next = r.readWord();
  GPE_LOGV("deserialized BasicNode with id: %lu and next id: %lu", ul{id}, ul{next});
  return std::make_unique<BasicNode>(id, next);
}

std::unique_ptr<CFG::Node> CFG::StaticLoopNode::deserialize(GpeBlobTools& r, uint32_t id) {
  const uint32_t next = r.readWord();
  const uint32_t loop = r.readWord();
  return std::make_unique<StaticLoopNode>(id, next, loop);
}

// Writes the part common to all node types, in the order Node::deserialize reads it. The derived
// serializers append their own words after it, so a field added here needs its counterpart in the
// reader at the same place.
void CFG::Node::serialize(GpeSerializerBase& w, std::vector<uint32_t> const& in,
                          std::vector<uint32_t> const& out) const {
  w.write_u32_node(id);
  w.write_u64(pickle_offset);
  w.write_u64(pickle_length);
  w.write_u8_node(type);
  w.write_u32_node(static_cast<uint32_t>(in.size()));
  for (uint32_t k : in) w.write_u32_node(k);
  w.write_u32_node(static_cast<uint32_t>(out.size()));
  for (uint32_t k : out) w.write_u32_node(k);
}

void CFG::BasicNode::serialize(GpeSerializerBase& w, std::vector<uint32_t> const& in,
                               std::vector<uint32_t> const& out) const {
  const std::vector<uint32_t> i = in, o = out;
  Node::serialize(w, i, o);
  w.write_u32_node(serialized_next_id());
}

void CFG::StaticLoopNode::serialize(GpeSerializerBase& w, std::vector<uint32_t> const& in,
                                    std::vector<uint32_t> const& out) const {
  const std::vector<uint32_t> i = in, o = out;
  Node::serialize(w, i, o);
  w.write_u32_node(serialized_next_id());
  w.write_u32_node(loop_word);
}

// ---- the program reader ----

uint8_t GpeDeserializer::deserialize(GPEProgram& program) {
  // The old graph goes first, so a refused blob does not leave the previous nodes in place.
  // `header_flags` and `buffer_size` are written during the read and may already have changed when
  // a later check fails.
  program.clear_cfg();
  program.applied_base = 0;
  if (end() && uint64_t(end() - start()) < kGpeMinBlobBytes) {
    GPE_LOGE("GPE deserialize: blob too short (%zu bytes, need at least %zu)", static_cast<size_t>(end() - start()),
             static_cast<size_t>(kGpeMinBlobBytes));
    return 255;
  }
  const uint32_t magic = readWord();
  if (magic != kGpeBlobMagic) {
    GPE_LOGE("GPE deserialize: bad magic 0x%08x (expected 0x%08x)", magic, kGpeBlobMagic);
    return 255;
  }
  const uint32_t version = readWord();
  if (version > kGpeMaxVersion) {
    GPE_LOGE("GPE deserialize: unsupported version %u (expected <= %u)", version, kGpeMaxVersion);
    return 255;
  }
  const uint32_t root_id = readWord();
  // Only version 2 has this slot. Reading it for another version would take the section count for
  // the flags.
  if (version == 2) program.header_flags = readFlag();
  const uint32_t n_sections = readWord();
  if (!count_fits(*this, n_sections, 1, "section")) return 255;
  std::vector<uint32_t> offsets;
  offsets.reserve(n_sections);
  // The offset table is read whole before the first seek, which moves the cursor away from it.
  for (uint32_t i = 0; i < n_sections; ++i) offsets.push_back(readWord());
  GPE_LOGV("Found %lu sections", ul{n_sections});
  for (uint32_t i = 0; i < n_sections; ++i) GPE_LOGV("%lu: %lu", ul{i}, ul{offsets[i]});

  // Being ordered by id, the map also fixes the order in which nodes other than the root end up in
  // the program.
  std::map<uint32_t, std::unique_ptr<CFG::Node>> table;
  std::vector<std::unique_ptr<ormand_nn_tensordef>> igt;
  UserMap users;
  for (uint32_t off : offsets) {
    // A section past the end fails the read: the seek there would leave the
    // cursor where it was, and the reader would take the bytes at the cursor
    // for the section, while the size query stops at such an offset.
    if (end() && uint64_t{off} > uint64_t(end() - start())) {
      GPE_LOGE("GPE deserialize: section offset %u lies outside the %llu-byte blob", off,
               static_cast<unsigned long long>(end() - start()));
      return 255;
    }
    seek(off);
    const uint8_t type = readFlag();
    const uint32_t count = readWord();
    GPE_LOGV("section type %hhu", type);
    GPE_LOGV("section count %lu", ul{count});
    GPE_LOGV("Found a section with a count of %lu", ul{count});
    // This comes before the type check, so an empty section is accepted whatever its type.
    if (count == 0) continue;
    if (type > 2) {
      GPE_LOGE("GPE deserialize: unknown section type %u", unsigned{type});
      return 255;
    }
    static constexpr uint32_t kSlots[3] = {kMinNodeRecordSlots, kIgtRecordSlots, kBufferDescSlots};
    static constexpr char const* kWhat[3] = {"node record", "IGT record", "BufferDesc record"};
    // The check above keeps `type` within both tables. For nodes the slot count is a minimum;
    // their index lists are checked again as they are read.
    if (!count_fits(*this, count, kSlots[type], kWhat[type])) return 255;
    for (uint32_t k = 0; k < count; ++k) {
      if (type == 0) {
        std::unique_ptr<CFG::Node> n = CFG::Node::deserialize(*this);
        if (!n) return 255;
        GPE_LOGV("Found node %lu", ul{n->id});
        const uint32_t nid = n->id;
        table[nid] = std::move(n);  // a later record of an id replaces the earlier one
      } else if (type == 1) {
        uint8_t kind;
        uint32_t user;
        auto t = std::make_unique<ormand_nn_tensordef>(read_igt(*this, kind, user));
        // The key is the record's position over all IGT sections, taken before the push. If an
        // earlier section held three records, the first one here gets key 3. Records of other
        // kinds have no entry in `users`.
        if (kind == 1 || kind == 2) users[static_cast<uint32_t>(igt.size())] = {kind == 1, user};
        igt.push_back(std::move(t));
      } else {
        skipWord();
        const uint64_t length = read_u64(*this);
        skipWord();
        GPE_LOGV("Found a BufferDesc section with length %llu", static_cast<unsigned long long>(length));
        // If there are several BufferDesc records, the last one read determines the size.
        program.buffer_size = static_cast<uint32_t>(length);
      }
    }
  }

  // A `next_id` that matches no node leaves `next` null, which ends the chain there.
  for (auto& [nid, n] : table) {
    CFG::Node* next = nullptr;
    if (n->next_id != kNoNextId) {
      auto it = table.find(n->next_id);
      if (it != table.end()) next = it->second.get();
    }
    n->set_next(next);
    if (gatherTensordefs(*n, igt, users) != 0) return 255;
  }
  std::vector<std::unique_ptr<CFG::Node>> list;
  list.reserve(table.size());
  // The root is placed at the front. Its map entry must be erased after the move, or the loop
  // below would add a null node. If no node has `root_id`, the list simply starts with the lowest
  // id.
  if (auto it = table.find(root_id); it != table.end()) {
    list.push_back(std::move(it->second));
    table.erase(it);
  }
  for (auto& [nid, n] : table) list.push_back(std::move(n));
  // Every node is a starting point, so a cycle that the root never reaches is refused as well.
  if (!chain_is_acyclic(list)) return 255;
  program.igt = std::move(igt);
  program.nodes = std::move(list);
  return 0;
}

// ---- writers ----

void GpeSerializerBase::seek(uint64_t) { GPE_LOGE("GpeSerializer::seek called in execute-only build"); }

// The cursor is compared with the end before the subtraction, which would otherwise wrap to a huge
// room. Each write takes four bytes, whatever the field's width.
bool GpeSerializerT<false>::room() {
  if (cursor_ == 0 || cursor_ > end_ || end_ - cursor_ < 4) {
    GPE_LOGE("GpeSerializer trying to write past end of buffer");
    return false;
  }
  return true;
}

// Without room the value is dropped and the cursor stays put, so later writes fail too. Four bytes
// are handled apart because shifting a 32-bit 1 by 32 is undefined. With `bytes` 1, 0x1FF is
// masked to 0xFF.
void GpeSerializerT<false>::store(uint32_t v, unsigned bytes) {
  if (!room()) return;
  // The rest of a narrow field's slot is written as zeros.
  const uint32_t slot = bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
  std::memcpy(reinterpret_cast<void*>(cursor_), &slot, 4);
  cursor_ += 4;
}

// Reserves a zeroed slot for a value known only later and returns the function that fills it. That
// function holds the slot's raw address, so the buffer must still exist at the same place when it
// is called. Without room the returned function does nothing.
GpeSerializerBase::Deferred GpeSerializerT<false>::make_deferred_serialize() {
  if (!room()) return [](uint32_t) {};
  auto* slot = reinterpret_cast<uint8_t*>(cursor_);
  std::memset(slot, 0, 4);
  cursor_ += 4;
  return [slot](uint32_t v) {
    // Bytes go out lowest first whatever the host's byte order: 0x11223344 is stored as 44 33 22
    // 11.
    for (int i = 0; i < 4; ++i) slot[i] = static_cast<uint8_t>(v >> (8 * i));
  };
}

}  // namespace trisk::gpe
