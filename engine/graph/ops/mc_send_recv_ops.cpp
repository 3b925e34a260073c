/*
 * Moves data between the cores of a split graph: a send waits for progress on its own doorbells,
 * copies VTCM ranges out by DMA and then posts to its peers' doorbells, while the receive ops post
 * or wait on a single doorbell. Each op reads its words from the stream in its constructor, and
 * its static run function builds an McOpContext from the graph for every run. The send block is
 * walked by one parser, shared by the load-time check, the geometry check and the run itself. An
 * abort during a wait ends the op with success.
 */
#include "engine/graph/ops/mc_send_recv_ops.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <typeinfo>

#include "engine/graph/graph.h"
#include "engine/graph/ops/op_log.h"
#include "engine/os/dma_manager.h"
#include "engine/serial/class_registry.h"
#include "engine/serial/deserz.h"
#include "os_api.h"

namespace trisk {
namespace {

constexpr const char* kLogFile = "mc_send_recv.cc";

struct WaitEntry {
  uint32_t index, count;
};

// The parsed layout of a block: where the counts, copies and posts start.
struct Layout {
  uint32_t counts_at = 0;  // word index of C
  uint32_t copies = 0, posts = 0;
};

// Walks the wait list (f for each entry; false from f ends the walk) and
// finds the rest of the layout. Null when the block holds it all.
template <class F>
char const* parse(uint32_t const* w, uint32_t bytes, Layout& out, F&& f) {
  const uint32_t n = bytes / 4;
  uint32_t i = 0;
  if (n == 0) return "McSend block without a wait list";
  if (w[0] == 0) {
    i = 1;
  } else {
    for (;;) {
      if (i >= n) return "McSend wait list runs past the block";
      const uint32_t e = w[i++];
      WaitEntry we;
      // The short form packs both values: 0x80600005 is doorbell 3, count 5, with another entry to
      // follow. Doorbell 0 or a count above 0x1FFFFF needs the two-word form.
      const uint32_t hi = (e >> 21) & 0x3FFu;
      if (hi != 0) {
        we = {hi, e & 0x1FFFFFu};
      } else {
        if (i >= n) return "McSend wait list runs past the block";
        we = {e & 0x1FFFFFu, w[i++]};
      }
      if (!f(we)) return nullptr;
      if ((e & 0x80000000u) == 0) break;
      // A zero word is the terminator here, so a two-word entry for doorbell 0 is readable only
      // with bit 31 set: 0x80000000, 9, 0 waits for doorbell 0 to reach 9 and ends the list.
      if (i < n && w[i] == 0) {
        ++i;
        break;
      }
    }
  }
  // i never exceeds n at this point, so the subtraction cannot wrap.
  if (n - i < 2) return "McSend counts run past the block";
  out.counts_at = i;
  out.copies = w[i];
  out.posts = w[i + 1];
  // The sum is taken in 64 bits because a copy count of 0x40000000 times 4 would wrap to 0 in 32
  // bits and pass. The smallest block accepted is three zero words.
  const uint64_t need = uint64_t{i} + 2 + 4ull * out.copies + 2ull * out.posts;
  if (need > n) return "McSend copies and posts run past the block";
  return nullptr;
}

// With no waits, 2 copies and 1 post, counts_at is 1, the copies start at words 3 and 7 and the
// post at word 11, for 13 words in all.
uint32_t const* copy_at(uint32_t const* w, Layout const& l, uint32_t k) { return w + l.counts_at + 2 + 4 * k; }
uint32_t const* post_at(uint32_t const* w, Layout const& l, uint32_t k) {
  return w + l.counts_at + 2 + 4 * l.copies + 2 * k;
}

// One copy descriptor in the object's next slot, linked behind the last.
void queue_piece(OverlappedDMABase& o, uint64_t dst, uint64_t src, uint32_t len) {
  PortableDMA2D* d = o.next_slot();
  const uint32_t hi_s = dma::high_byte(src), hi_d = dma::high_byte(dst);
  const bool far = (hi_s | hi_d) != 0;
  d->ctrl = len | dma::kKind2D | (far ? dma::kFarCtrl : 0u);
  d->src = static_cast<uint32_t>(src);
  d->dst = static_cast<uint32_t>(dst);
  d->mode = far ? ((hi_d << 16) | (hi_s << 8) | dma::kModeFar) : dma::kMode;
  d->roi = len | dma::kKind2D;
  d->stride = len << 8;
  d->reserved = 0;
  o.link(d);
}

// Expects a McOpContext named `c` in scope, with a non-null mc.
#define MC_LOG(fmt, ...)                                                                                        \
  ZLOG_VERBOSE(kLogFile, "%s:" ZP_OPLOG_STR(__LINE__) ":MC ID %d:%d: " fmt "\n", static_cast<int>(c.mc->core_id), \
               static_cast<int>(c.vector_ctx) __VA_OPT__(, ) __VA_ARGS__)

// The returned text may live in `why`, so the caller's string has to outlast its use of the
// result.
char const* check_geometry(McOpContext const& c, uint32_t const* w, uint32_t bytes, std::string& why) {
  if (c.mc == nullptr) return "no multi-core mailbox";
  Layout l;
  char const* err = nullptr;
  char const* s = parse(w, bytes, l, [&](WaitEntry const& e) {
    if (c.mc->get_mbox_addr(e.index) == nullptr) {
      why = "no doorbell " + std::to_string(e.index) + " of this core";
      err = why.c_str();
      return false;
    }
    return true;
  });
  if (s != nullptr) return s;
  if (err != nullptr) return err;
  for (uint32_t k = 0; k < l.copies; ++k) {
    uint32_t const* e = copy_at(w, l, k);
    const uint32_t id = e[0], len = e[3];
    // An empty copy moves nothing, so its mcid and offsets are not examined.
    if (len == 0) continue;
    if (id >= c.mc->mcid_addrs.size() || c.mc->mcid_addrs[id] == 0) {
      why = "copy to mcid " + std::to_string(id) + ", which has no address";
      return why.c_str();
    }
    const uint32_t size = id < c.mc->mcid_sizes.size() ? c.mc->mcid_sizes[id] : kMcSizeUnknown;
    // Widening keeps a large offset from wrapping: 0xFFFFFFF0 + 0x20 gives 0x100000010, not 0x10.
    // A peer of unknown size gets no bound check.
    if (size != kMcSizeUnknown && uint64_t{e[1]} + len > size) {
      why = "copy of " + std::to_string(len) + " bytes to offset " + std::to_string(e[1]) + " beyond mcid " +
            std::to_string(id) + " (" + std::to_string(size) + " bytes)";
      return why.c_str();
    }
    if (c.vtcm_base == nullptr || uint64_t{e[2]} + len > c.vtcm_size) {
      why = "copy of " + std::to_string(len) + " bytes from VTCM offset " + std::to_string(e[2]) +
            " beyond the run's " + std::to_string(c.vtcm_size);
      return why.c_str();
    }
  }
  for (uint32_t k = 0; k < l.posts; ++k) {
    uint32_t const* p = post_at(w, l, k);
    // Mailbox words are looked up now, so that a bad post is found before any wait or copy has
    // begun.
    if (c.mc->get_mbox_addr(p[1]) == nullptr || c.mc->make_mbox_addr(p[0] & 0xFFu, p[1]) == nullptr) {
      why = "post to doorbell " + std::to_string(p[1]) + " without a mailbox word";
      return why.c_str();
    }
  }
  return nullptr;
}

}  // namespace

// The pointers are borrowed from the graph and its current run, which is why the ops build a new
// context each time instead of keeping one.
McOpContext mc_op_context(Graph& g) {
  McOpContext c;
  c.mc = &g.vtcm_wrapper.mc;
  c.vtcm_base = g.run_vtcm_base();
  c.vtcm_size = g.run_vtcm_size();
  c.stop_word = g.stop_word_address();
  c.vector_ctx = g.run_vtcm != nullptr && g.run_vtcm->vtcm != nullptr ? g.run_vtcm->vtcm->ctx : 0;
  return c;
}

char const* check_mc_send_block(uint32_t const* words, uint32_t bytes) {
  // Messages with numbers in them are built here, so the returned pointer holds only until the
  // next call on the same thread.
  static thread_local std::string why;
  Layout l;
  char const* err = nullptr;
  char const* s = parse(words, bytes, l, [&](WaitEntry const& e) {
    if (e.index >= kMcDoorbellsPerCore) {
      why = "McSend waits on doorbell " + std::to_string(e.index) + " beyond the mailbox";
      err = why.c_str();
      return false;
    }
    return true;
  });
  if (s != nullptr) return s;
  if (err != nullptr) return err;
  // Only doorbell indices are bounded here; mcids, sizes and offsets depend on the run and are
  // left to check_geometry.
  for (uint32_t k = 0; k < l.posts; ++k) {
    const uint32_t index = post_at(words, l, k)[1];
    if (index >= kMcDoorbellsPerCore) {
      why = "McSend posts to doorbell " + std::to_string(index) + " beyond the mailbox";
      return why.c_str();
    }
  }
  return nullptr;
}

GraphStatus mc_send_execute(McOpContext const& c, uint32_t const* w, uint32_t bytes) {
  std::string why;
  if (char const* err = check_geometry(c, w, bytes, why)) {
    OPLOG_ERROR("bad McSend: %s", err);
    return graph_status::failure;
  }
  void const* block = w;
  Layout l;
  bool aborted = false;
  // The result can be ignored because check_geometry has already parsed these same words. This
  // second walk does the waiting, entry by entry, and fills `l` for the steps below.
  parse(w, bytes, l, [&](WaitEntry const& e) {
    MC_LOG("Send (%p):  Waiting on progress [%d] >= %d", block, static_cast<int>(e.index),
           static_cast<int>(e.count));
    if (c.mc->wait_doorbell(e.index, e.count, c.stop_word) < 0) {
      aborted = true;
      return false;
    }
    return true;
  });
  // Must come before any use of `l`, which an aborted walk has not filled.
  if (aborted) {
    ZLOG_DEBUG(kLogFile, "%s:96:wait in McSend cancelled due to abort\n");
    return graph_status::success;
  }
  MC_LOG("Send (via %s) (%p):  Starting copies (%d cpy, %d done)", "udma", block, static_cast<int>(l.copies),
         static_cast<int>(l.posts));
  if (l.copies != 0) {
    // Every piece of every copy goes into one chain, which is waited for once at the end. If all
    // lengths are 0 the chain stays empty and that wait is skipped.
    OverlappedDMABase o;
    for (uint32_t k = 0; k < l.copies; ++k) {
      uint32_t const* e = copy_at(w, l, k);
      uint64_t dst = c.mc->get_mcid_addr64(e[0]) + e[1];
      uint64_t src = dma::addr32(c.vtcm_base + e[2]);
      // A length of kMax1D + 10 becomes a piece of kMax1D bytes and one of 10.
      for (uint32_t left = e[3]; left != 0;) {
        const uint32_t piece = std::min(left, dma::kMax1D);
        queue_piece(o, dst, src, piece);
        dst += piece;
        src += piece;
        left -= piece;
      }
    }
    // A copy the engine did not complete must not be announced as arrived.
    if (o.count != 0 && o.wait_inner(o.ring, 16, static_cast<PortableDMA2D*>(o.tail)) != 0) {
      OPLOG_ERROR("McSend (%p): a copy failed; nothing posted", block);
      return graph_status::failure;
    }
    MC_LOG("Send (%p):  Done with copies.", block);
  }
  for (uint32_t k = 0; k < l.posts; ++k) {
    uint32_t const* p = post_at(w, l, k);
    // The value is stored less one, so 0x00000403 posts 5 to mcid 3, and a post of 0 cannot be
    // expressed.
    const uint32_t id = p[0] & 0xFFu, value = (p[0] >> 8) + 1, index = p[1];
    MC_LOG("Send (%p):  Posting to doorbell (mcid=%d,idx=%d) := %d", block, static_cast<int>(id),
           static_cast<int>(index), static_cast<int>(value));
    // An abort here leaves the doorbells of earlier posts as they are; the remaining ones are not
    // posted.
    if (c.mc->check_doorbell(id, index, value, c.stop_word) < 0) {
      ZLOG_DEBUG(kLogFile, "%s:120:wait in McSend cancelled due to abort\n");
      return graph_status::success;
    }
  }
  MC_LOG("Send (%p):  Done", block);
  return graph_status::success;
}

// ---- McSendOp ----

McSendOp::McSendOp(Deserz& d) {
  const uint32_t n = d.deserialize_uint32();
  // Bounds n by the stream before it sizes the allocation, which also keeps n + 3 from wrapping.
  if (n > d.bytes_left()) throw deser_error("McSend block beyond the stream");
  // One word for n plus the data rounded up to whole words: 13 bytes take 4 + 16 = 20.
  auto* block = static_cast<uint32_t*>(d.dcrate.take(4 + (n + 3) / 4 * 4, 4));
  block[0] = n;
  // Clears the last word before the read so that its padding bytes are zero: with n = 13, three
  // bytes of block[4] are not covered by the data.
  block[(n + 3) / 4] = 0;
  d.deserialize_fread(block + 1, n, true);
  if (char const* err = check_mc_send_block(block + 1, n)) throw deser_error(err);
  params = block;
}

// Exceptions end here as a plain failure. A caller that uses the compiled pair directly does not
// pass through this handler.
GraphStatus McSendOp::execute(Graph* g, OsS oss) const {
  try {
    exec_pair p = compile(*g);
    return p.first(p.second, g, oss);
  } catch (...) {
    return graph_status::failure;
  }
}
// The pointer is converted to Executable before it becomes void*, since run casts it back through
// that same type; both sides have to agree.
exec_pair McSendOp::compile(Graph&) const { return {&McSendOp::run, static_cast<Executable const*>(this)}; }
uint32_t McSendOp::op_flags(void const*) const { return 0x4u; }
GraphStatus McSendOp::run(void const* object, Graph* g, OsS) {
  auto const* op = static_cast<McSendOp const*>(static_cast<Executable const*>(object));
  return mc_send_execute(mc_op_context(*g), op->params + 1, op->params[0]);
}

// ---- McRecvRdyOp ----

McRecvRdyOp::McRecvRdyOp(Deserz& d) {
  auto w = d.deserialize_uint32_x2();
  if (w[0] >= kMcDoorbellsPerCore) throw deser_error("McRecvRdy doorbell beyond the mailbox");
  index = w[0];
  value = w[1];
}

GraphStatus McRecvRdyOp::execute(Graph* g, OsS oss) const {
  try {
    exec_pair p = compile(*g);
    return p.first(p.second, g, oss);
  } catch (...) {
    return graph_status::failure;
  }
}
exec_pair McRecvRdyOp::compile(Graph&) const { return {&McRecvRdyOp::run, static_cast<Executable const*>(this)}; }
uint32_t McRecvRdyOp::op_flags(void const*) const { return 0x80400u; }
GraphStatus McRecvRdyOp::run(void const* object, Graph* g, OsS) {
  return static_cast<McRecvRdyOp const*>(static_cast<Executable const*>(object))->post(mc_op_context(*g));
}

GraphStatus McRecvRdyOp::post(McOpContext const& c) const {
  MC_LOG("RecvRdy (mcid=0,idx=%lu,val=%lu)", static_cast<unsigned long>(index), static_cast<unsigned long>(value));
  uint32_t* word = c.mc->make_mbox_addr(0, index);
  if (word == nullptr) {
    OPLOG_ERROR("McRecvRdy: no mailbox word %u", index);
    return graph_status::failure;
  }
  // Posting is a single store with no wait, so the stop word plays no part.
  nn_os_store_u32(word, value);
  return graph_status::success;
}

// ---- McRecvDoneOp and McRecvDone2Op ----

McRecvDoneOp::McRecvDoneOp(Deserz& d) : index(d.deserialize_uint32()) {
  if (index >= kMcDoorbellsPerCore) throw deser_error("McRecvDone doorbell beyond the mailbox");
}

// The base constructor runs first, so the stream holds the index and then the count.
McRecvDone2Op::McRecvDone2Op(Deserz& d) : McRecvDoneOp(d), count(d.deserialize_uint32()) {}

GraphStatus McRecvDoneOp::execute(Graph* g, OsS oss) const {
  try {
    exec_pair p = compile(*g);
    return p.first(p.second, g, oss);
  } catch (...) {
    return graph_status::failure;
  }
}
exec_pair McRecvDoneOp::compile(Graph&) const { return {&McRecvDoneOp::run, static_cast<Executable const*>(this)}; }
uint32_t McRecvDoneOp::op_flags(void const*) const { return 0x80800u; }
GraphStatus McRecvDoneOp::run(void const* object, Graph* g, OsS) {
  // wait is virtual, so this one run function, and the compile that returns it, also serve
  // McRecvDone2Op.
  return static_cast<McRecvDoneOp const*>(static_cast<Executable const*>(object))->wait(mc_op_context(*g));
}

GraphStatus McRecvDoneOp::wait(McOpContext const& c) const { return wait_for(c, 1, false); }
GraphStatus McRecvDone2Op::wait(McOpContext const& c) const { return wait_for(c, count, true); }

// `with_count` changes only the log line; the wait itself always uses n.
GraphStatus McRecvDoneOp::wait_for(McOpContext const& c, uint32_t n, bool with_count) const {
  // A doorbell this core does not have would look like an abort.
  if (c.mc == nullptr || c.mc->get_mbox_addr(index) == nullptr) {
    OPLOG_ERROR("McRecvDone: no doorbell %u of this core", index);
    return graph_status::failure;
  }
  if (with_count)
    MC_LOG("RecvDone:  Waiting on doorbell %lu >= %lu", static_cast<unsigned long>(index),
           static_cast<unsigned long>(n));
  else
    MC_LOG("RecvDone:  Waiting on doorbell %lu", static_cast<unsigned long>(index));
  if (c.mc->wait_doorbell(index, n, c.stop_word) < 0) {
    ZLOG_DEBUG(kLogFile, "%s:170:wait in McRecvDone cancelled due to abort\n");
    return graph_status::success;
  }
  MC_LOG("RecvDone:  Proceeding");
  return graph_status::success;
}

// ---- registration ----

namespace {

// The fixed cost of 256 goes in as the parameter that constant_cost returns. No factory is given.
template <class C>
void register_mc_op(char const* key, size_align_code_t code) {
  register_op_info(typeid(C), {&constant_cost, 256.0f}, 0, nullptr, false, key);
  OpClassRegistrar reg(&typeid(C), key, {&destroy_op_in_place, &construct_op<C>, 0, 0, code}, "");
}

// The registrations below pass 34 for the 8-byte ops and 50 for the 12-byte ones as literals. A
// field that changes an op's size stops the build here, and its code then has to change too.
static_assert(sizeof(McSendOp) == 8 && sizeof(McRecvRdyOp) == 12);
static_assert(sizeof(McRecvDoneOp) == 8 && sizeof(McRecvDone2Op) == 12);

}  // namespace

void register_mc_send_recv_ops() {
  register_mc_op<McSendOp>("@McSend", 34);
  register_mc_op<McRecvRdyOp>("@McRecvRdy", 50);
  register_mc_op<McRecvDoneOp>("@McRecvDone", 34);
  register_mc_op<McRecvDone2Op>("@McRecvDone2", 50);
}

namespace {
// The initializer exists for its side effect: the ops are registered during static initialization.
const bool g_registered = (register_mc_send_recv_ops(), true);
}  // namespace

}  // namespace trisk
