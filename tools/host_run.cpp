/*
 * Reads a context blob into graph descriptions, checks that their tensors fit a 32-bit host, and
 * drives a remote-call skeleton to load, execute and free those graphs. The parsed graphs keep raw
 * pointers into the blob's bytes, and loadContext turns those pointers into addresses within the
 * shared copy of the blob, so it needs the very vector that was parsed. The calls go in the order
 * start, loadContext, prepare, execute, freeContext, stop. The session owns its shared mappings,
 * and each step that replaces a buffer first unmaps the old one through the handle start obtained.
 */
#include "tools/host_run.h"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstring>

#include "backend/context/context_blob_generated.h"
#include "tests/support/flat_writer.h"

namespace zp_tools {

namespace {

namespace fb = zelto::pexil::fb;

constexpr uint32_t kPickleMagic = 0x7309F72Bu;
constexpr uint32_t kAuxEnd = 0xFA0000FAu;
constexpr uint16_t kOpClassTag = 0x6F43;  // "Co"
constexpr uint64_t kBlobTag = 0xBE990032u;
constexpr uint64_t kFreeMagic = 0xBE600013u;
constexpr uint32_t kMapMode = 1;    // map for reading and writing
constexpr uint32_t kUnmapMode = 3;  // undo a mapping of this side

// The execute profile record (type 19): its fixed part, then N op records.
constexpr uint32_t kOpSlots = 64;
constexpr uint32_t kProfileOps = 1144;
// The op records begin at byte 1144 and take 16 bytes each, so 64 slots give 1144 + 1024 = 2168
// bytes.
constexpr uint32_t kProfileBytes = kProfileOps + 16 * kOpSlots;

// Copying with memcpy lets p have any alignment; the value is taken in the host's byte order.
uint32_t word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t word64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// A null entry, or one that is not a TensorV1, gives a default TensorInfo of rank 0. Dimensions
// past the eighth are dropped from dims, but listedDims keeps the full count so that
// checkGraphSizes can refuse the tensor.
TensorInfo tensorOf(const fb::TensorEntry* e) {
  TensorInfo t;
  const fb::TensorV1* v = e ? e->tensor_as_TensorV1() : nullptr;
  if (!v) return t;
  if (v->name()) t.name = v->name()->str();
  t.dataType = v->dataType();
  const auto* d = v->dimensions();
  t.listedDims = d ? d->size() : 0;
  t.rank = std::min<uint32_t>(t.listedDims, 8);
  for (uint32_t i = 0; i < t.rank; ++i) t.dims[i] = d->Get(i);
  return t;
}

// A record in the two host buffers of a run call: in and out are the same.
uint32_t sendRun(zp_test::SkelClient& c, uint64_t handle, const std::vector<uint8_t>& msg, std::vector<uint8_t>& inout) {
  zp_test::Marshalled m = c.runCall(msg, inout.data(), static_cast<uint32_t>(inout.size()),
                                    static_cast<uint32_t>(inout.size()), nullptr, 0, 0);
  const zp_test::SkelReply r = c.send(m, handle);
  // A failed invocation hides the message's own status, so callers get one number and cannot tell
  // which of the two it was.
  return r.rc != 0 ? r.rc : r.status;
}

}  // namespace

uint32_t TensorInfo::elementBytes() const {
  // Only the low byte sets the width: 0x0232 and 0x0132 both reduce to 0x32, 4 bytes. An unknown
  // width counts as 1 byte.
  switch (dataType & 0xFF) {
    case 0x08: return 1;
    case 0x16: return 2;
    case 0x32: return 4;
    case 0x64: return 8;
    default: return 1;
  }
}

namespace {

// a * b, UINT64_MAX when it does not fit.
uint64_t timesSaturated(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

// Rank 0 means no elements, not one. A zero dimension gives 0 even after an earlier product has
// saturated, since the next multiplication is by 0. Dimensions {2, 3} give 6, hence 24 bytes for
// float32.
uint64_t TensorInfo::elements() const {
  uint64_t n = rank ? 1 : 0;
  for (uint32_t i = 0; i < rank; ++i) n = timesSaturated(n, dims[i]);
  return n;
}

uint64_t TensorInfo::bytes() const { return timesSaturated(elements(), elementBytes()); }

bool checkGraphSizes(const std::vector<GraphInfo>& graphs, std::string& why) {
  for (const GraphInfo& g : graphs) {
    uint64_t total = 0;
    for (const auto* list : {&g.inputs, &g.outputs}) {
      for (const TensorInfo& t : *list) {
        const std::string which = "tensor " + (t.name.empty() ? std::string("-") : t.name) + " of graph " + g.name;
        // The size is computed from the eight kept dimensions, so a tensor that lists more would
        // be measured too small.
        if (t.listedDims > 8) {
          why = which + " has " + std::to_string(t.listedDims) + " dimensions, more than 8";
          return false;
        }
        // Each buffer takes at least one byte.
        total += std::min(std::max<uint64_t>(t.bytes(), 1), kMaxGraphBufferBytes + 1);
        // The running total cannot wrap: it is at most the limit before each addition, and the
        // amount added is cut to the limit plus one. The reason names the tensor that crossed the
        // limit, which need not be the largest.
        if (t.bytes() > kMaxGraphBufferBytes || total > kMaxGraphBufferBytes) {
          why = which + " needs " + (t.bytes() == UINT64_MAX ? std::string("more than 2^64") : std::to_string(t.bytes())) +
                " bytes: the graph's buffers do not fit the " + std::to_string(kMaxGraphBufferBytes) +
                " bytes a 32-bit host can share";
          return false;
        }
      }
    }
    // The request and reply records: 88 bytes per tensor.
    const uint64_t records = 88 * (uint64_t{g.inputs.size()} + g.outputs.size());
    // The subtraction cannot go below zero, because the loop above returned for any total over the
    // limit.
    if (records > kMaxGraphBufferBytes - total) {
      why = "graph " + g.name + " has too many tensors for its request records";
      return false;
    }
  }
  return true;
}

// The whole code must match here, while elementBytes looks at the low byte alone: 0x0064 is named
// "other" yet is 8 bytes wide.
const char* dataTypeName(uint32_t t) {
  switch (t) {
    case 0x0232: return "float32";
    case 0x0216: return "float16";
    case 0x0008: return "int8";
    case 0x0016: return "int16";
    case 0x0032: return "int32";
    case 0x0108: return "uint8";
    case 0x0116: return "uint16";
    case 0x0132: return "uint32";
    case 0x0408: return "ufixed8";
    case 0x0416: return "ufixed16";
    default: return "other";
  }
}

bool readContextBinary(const std::vector<uint8_t>& bytes, std::vector<GraphInfo>& graphs, std::string& why) {
  graphs.clear();
  flatbuffers::Verifier v(bytes.data(), bytes.size());
  // The generated accessors used below follow offsets without bounds checks, so nothing may be
  // read from the blob before this passes.
  if (bytes.size() < 8 || !fb::VerifyContextBlobBuffer(v)) {
    why = "not a context blob the schema's verifier accepts";
    return false;
  }
  const fb::ContextBlobV1* c = fb::GetContextBlob(bytes.data())->contents_as_ContextBlobV1();
  if (!c) {
    why = "the blob holds no version 1 contents";
    return false;
  }
  const uint64_t n = c->numGraphs();
  const auto* infos = c->graphInfos();
  const auto* pickles = c->pickles();
  // A missing list is refused even when the count is 0. Every refusal comes before the first push,
  // so graphs is empty whenever this function returns false.
  if (!infos || infos->size() != n) {
    why = "the blob's graph count and its graph list differ";
    return false;
  }
  for (uint32_t i = 0; i < infos->size(); ++i) {
    const fb::GraphInfoV1* gi = infos->Get(i)->info_as_GraphInfoV1();
    GraphInfo g;
    // An entry that is not a GraphInfoV1 still produces a GraphInfo with default fields, which
    // keeps positions in graphs equal to positions in the blob's list.
    if (gi) {
      if (gi->name()) g.name = gi->name()->str();
      g.id = gi->id();
      if (gi->inputs())
        for (const fb::TensorEntry* e : *gi->inputs()) g.inputs.push_back(tensorOf(e));
      if (gi->outputs())
        for (const fb::TensorEntry* e : *gi->outputs()) g.outputs.push_back(tensorOf(e));
      if (gi->idNames())
        for (const fb::IdName* e : *gi->idNames())
          if (e->name()) g.opNames[e->id()] = e->name()->str();
    }
    // Pickles pair with graphs by index; a graph beyond the end of the pickle list keeps a null
    // pickle of size 0.
    if (pickles && i < pickles->size() && pickles->Get(i)->data()) {
      // This points into the caller's bytes, which must outlive the graph and must not be
      // reallocated.
      g.pickle = pickles->Get(i)->data()->data();
      g.pickleSize = pickles->Get(i)->data()->size();
    }
    graphs.push_back(std::move(g));
  }
  return true;
}

// Works in 32-bit words, so up to three trailing bytes of size are ignored. Keys are appended as
// they are read: after -1 the vector may hold those that came before the malformed one, so look at
// the result first.
int readOpClassKeys(const uint8_t* pickle, uint64_t size, std::vector<std::string>& keys) {
  keys.clear();
  const uint64_t words = size / 4;
  if (!pickle || words < 2 || word(pickle) != kPickleMagic) return -1;
  const uint64_t header = word(pickle + 4) & 0xFFFF;
  if (header < 2 || header > words) return -1;
  // Aux records from the header's end: tag word, payload length, payload.
  for (uint64_t at = header; at < words;) {
    const uint32_t tagWord = word(pickle + 4 * at);
    // The end word has to be tested before the tag check, which it would fail: 0xFA00 ^ 0xFFFF is
    // 0x05FF, not 0x00FA.
    if (tagWord == kAuxEnd) return 0;
    if (at + 1 >= words) return -1;
    const uint32_t tag = tagWord >> 16;
    // The low half must be the complement of the tag in the high half: for 0x6F43 it is 0x90BC,
    // making the word 0x6F4390BC.
    if ((tagWord & 0xFFFF) != (tag ^ 0xFFFF)) return -1;
    const uint64_t length = word(pickle + 4 * (at + 1));
    // Written as a subtraction so that a huge length cannot wrap; the test on at + 1 above keeps
    // words - at - 2 from going negative.
    if (length > words - at - 2) return -1;
    if (tag == kOpClassTag) {
      // N keys, W words of NUL-terminated keys from byte 8 of the body.
      const uint8_t* body = pickle + 4 * (at + 2);
      if (length < 2) return -1;
      const uint32_t n = word(body), w = word(body + 4);
      // The key text must lie inside the payload after its two leading words. The 64-bit product
      // keeps a large w from wrapping.
      if (w > length - 2 || n > 4 * uint64_t{w}) return -1;
      const char* text = reinterpret_cast<const char*>(body + 8);
      const uint64_t room = 4 * uint64_t{w};
      uint64_t pos = 0;
      for (uint32_t k = 0; k < n; ++k) {
        // The search is limited to the room left, so a last key without its NUL is malformed. For
        // "ab", "c" the positions go 0, 3, 5.
        const void* end = pos < room ? std::memchr(text + pos, 0, room - pos) : nullptr;
        if (!end) return -1;
        const uint64_t len = static_cast<const char*>(end) - (text + pos);
        if (len == 0) return -1;
        keys.emplace_back(text + pos, len);
        pos += len + 1;
      }
      return 1;
    }
    // Other records are skipped whole; the step is at least 2 words, so the walk ends.
    at += 2 + length;
  }
  return -1;  // no end word
}

HostSession::HostSession() = default;

HostSession::~HostSession() { stop(); }

uint32_t HostSession::start(const std::string& library, std::string& why) {
  if (uint32_t rc = client_.load(library)) {
    why = "the framework could not load " + library;
    return rc;
  }
  if (!client_.uri()) {
    why = "no remote-call skeleton in " + library;
    return 1;
  }
  // The URI is sent with its terminating NUL, and the length counts it.
  zp_test::Marshalled m = client_.openCall(std::string(client_.uri()) + '\0',
                                           static_cast<uint32_t>(std::strlen(client_.uri()) + 1));
  const zp_test::SkelReply r = client_.send(m);
  if (r.rc != 0) {
    why = "the skeleton's open failed";
    return r.rc;
  }
  handle_ = r.handle;
  // Set only once the open has succeeded, so stop() closes nothing that was never opened.
  open_ = true;
  return 0;
}

// Allocates, clears and maps one buffer. The clearing matters to prepare, which writes only the
// non-zero fields of its records. If the mapping fails, the memory is freed and b returns to its
// empty state, which unshare skips.
uint32_t HostSession::share(uint32_t size, bool dma, SharedBuffer& b) {
  void* host = nullptr;
  if (uint32_t rc = zapcall_shared_alloc(size, &b.fd, &host)) return rc;
  b.host = static_cast<uint8_t*>(host);
  b.size = size;
  std::memset(b.host, 0, size);
  zp_test::Marshalled m = dma ? client_.dmaHandlesCall(kMapMode, b.fd, 0) : client_.sharedBufferCall(kMapMode, b.fd, 0, size);
  const zp_test::SkelReply r = client_.send(m, handle_);
  if (r.rc != 0 || r.status != 0) {
    zapcall_shared_free(b.fd);
    b = {};
    return r.rc != 0 ? r.rc : r.status;
  }
  b.dsp = r.address;
  return 0;
}

void HostSession::unshare(SharedBuffer& b) {
  if (b.fd < 0) return;
  // The library's mapping is undone before the memory behind it is freed. Resetting b afterwards
  // makes a second call do nothing.
  if (b.dsp != 0) {
    zp_test::Marshalled m = client_.cleanDmaHandlesCall(kUnmapMode, b.fd, 0, b.size, b.dsp);
    client_.send(m, handle_);
  }
  zapcall_shared_free(b.fd);
  b = {};
}

void HostSession::unshareRequest() {
  for (SharedBuffer& b : inputs_) unshare(b);
  for (SharedBuffer& b : outputs_) unshare(b);
  inputs_.clear();
  outputs_.clear();
  unshare(request_);
  unshare(reply_);
  unshare(inout_);
  words_.clear();
  // The marshalled call names the buffers just unmapped; without it execute() returns 1004 instead
  // of sending stale addresses.
  call_.reset();
}

uint32_t HostSession::loadContext(const std::vector<uint8_t>& binary, const std::vector<GraphInfo>& graphs,
                                  uint64_t contextId) {
  return loadContext(binary, graphs, contextId, LoadEdit());
}

uint32_t HostSession::loadContext(const std::vector<uint8_t>& binary, const std::vector<GraphInfo>& graphs,
                                  uint64_t contextId, const LoadEdit& edit) {
  // The shared binary stays mapped after a load, because the message names weights by address
  // inside it; it goes at the next load, in freeContext or in stop.
  unshare(binary_);
  if (binary.empty()) return 1004;
  if (uint32_t rc = share(static_cast<uint32_t>(binary.size()), false, binary_)) return rc;
  std::memcpy(binary_.host, binary.data(), binary.size());
  contextId_ = contextId;
  // Refilled only when the load returns 0, so freeContext never names graphs of a load that
  // failed.
  graphIds_.clear();

  // The blob and, apart, each graph's pickle; the weights of each graph are
  // where the host placed its pickle (the shared copy of the binary).
  zp_test::FlatWriter w(15);
  LoadWords words;
  // The word the next field starts at.
  auto next = [&w] { return w.size() / 4; };
  w.u8(0).u8(0).u32(0);
  words.ids.push_back(next());
  words.ids.push_back(next() + 1);
  w.u64(contextId).u8(0);
  w.u64(kBlobTag);
  words.lengths.push_back(next());
  w.u64(binary.size()).raw(binary.data(), binary.size());
  words.lengths.push_back(next());
  w.u64(graphs.size());
  for (const GraphInfo& g : graphs) {
    w.u64(kBlobTag);
    words.lengths.push_back(next());
    w.u64(g.pickleSize).raw(g.pickle, g.pickleSize);
  }
  // From here on every word is a field (target, counts, sizes, flags), but
  // for the ids and addresses.
  const size_t tail = next();
  const uint32_t target[11] = {8192, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0x00010000};
  w.u32(0).raw(target, sizeof target).u8(1).u32(0).u8(0).u64(graphs.size());
  w.str(std::string(graphs.size(), '0'));
  // No shared-weights buffer: the empty record.
  w.u64(0).u32(1).u64(0).u64(0).i32(-1).u64(0).u32(255).u8(0);
  w.u8(0).u8(0).u8(0).u32(0).u32(1).u64(0);  // no reserved buffers, one core
  w.u64(0).u8(0);
  for (size_t i = 0; i < graphs.size(); ++i) w.u64(0).u64(0).u64(0).u64(0);  // no spill-fill buffers
  w.u64(0).u64(0).u32(0xFFFFFFFFu).u8(0).u8(0);
  w.u64(graphs.size()).u64(0);
  for (const GraphInfo& g : graphs) {
    // Moves the pickle's offset in the host's bytes onto the library's mapping: offset 0x400 in a
    // binary mapped at 0x10000000 gives 0x10000400. A graph without a pickle names the whole
    // binary.
    const uint64_t at = g.pickle ? binary_.dsp + static_cast<uint64_t>(g.pickle - binary.data()) : binary_.dsp;
    words.ids.push_back(next());
    words.ids.push_back(next() + 1);
    w.u64(g.id).u64(1);
    words.addresses.push_back(next());
    w.u64(at).u64(g.pickle ? g.pickleSize : binary.size()).u8(0);
  }
  // The tail's length words are found by exclusion, so each new id or address field there must be
  // pushed to its own list when it is written.
  for (size_t k = tail; k < next(); ++k)
    if (std::find(words.ids.begin(), words.ids.end(), k) == words.ids.end() &&
        std::find(words.addresses.begin(), words.addresses.end(), k) == words.addresses.end())
      words.lengths.push_back(k);
  // The load profile record (type 18), level 0: no profile.
  std::vector<uint8_t> record(32, 0);
  put32(record.data(), 32);
  put32(record.data() + 4, 18);
  std::vector<uint8_t> message = w.bytes();
  if (edit) edit(message, words);
  const uint32_t status = sendRun(client_, handle_, message, record);
  if (status == 0)
    for (const GraphInfo& g : graphs) graphIds_.push_back(g.id);
  return status;
}

uint32_t HostSession::freeContext() {
  // The execute buffers go first, while the handle is open; the binary is unmapped only after the
  // free message has been answered, whatever its status.
  unshareRequest();
  zp_test::FlatWriter w(2);
  w.u64(contextId_).u64(kFreeMagic).u64(graphIds_.size());
  for (uint64_t id : graphIds_) w.u64(id);
  w.u8(1);
  // The free profile record (type 20), level 0.
  std::vector<uint8_t> record(32, 0);
  put32(record.data(), 32);
  put32(record.data() + 4, 20);
  const uint32_t status = sendRun(client_, handle_, w.bytes(), record);
  graphIds_.clear();
  unshare(binary_);
  return status;
}

uint32_t HostSession::prepare(const GraphInfo& graph, uint32_t profileLevel) {
  unshareRequest();
  std::string why;
  // Every size below is cut to 32 bits: only what was checked is mapped.
  if (!checkGraphSizes({graph}, why)) return 1002;
  // Releases the buffers shared so far, so a failed prepare leaves no request behind.
  auto fail = [&](uint32_t rc) {
    unshareRequest();
    return rc;
  };
  // Data buffers through method 5, the request's own buffers through 9.
  for (const TensorInfo& t : graph.inputs) {
    // The slot is added before it is shared so that fail() reaches every earlier buffer; a slot
    // whose mapping failed is empty and is skipped.
    inputs_.emplace_back();
    if (uint32_t rc = share(static_cast<uint32_t>(std::max<uint64_t>(t.bytes(), 1)), true, inputs_.back())) return fail(rc);
  }
  for (const TensorInfo& t : graph.outputs) {
    outputs_.emplace_back();
    if (uint32_t rc = share(static_cast<uint32_t>(std::max<uint64_t>(t.bytes(), 1)), true, outputs_.back()))
      return fail(rc);
  }
  constexpr uint32_t kRecord = 88;
  // With two inputs this is 16 + 88 + 8 + 176 = 288 bytes; with one output the reply takes 16 + 88
  // = 104.
  const uint32_t requestBytes = 16 + 88 + 8 + kRecord * static_cast<uint32_t>(graph.inputs.size());
  const uint32_t replyBytes = 16 + kRecord * static_cast<uint32_t>(graph.outputs.size());
  if (uint32_t rc = share(requestBytes, false, request_)) return fail(rc);
  if (uint32_t rc = share(replyBytes, false, reply_)) return fail(rc);
  if (uint32_t rc = share(kProfileBytes, false, inout_)) return fail(rc);

  // One core, no I/O descriptors, the execute record, then the tensor records
  // (88-byte form) naming the shared data buffers.
  uint8_t* in = request_.host;
  put64(in, 1);
  uint8_t* rec = in + 16;
  put64(rec, contextId_);
  put64(rec + 8, graph.id);
  put64(rec + 24, 1);  // 88-byte tensor records
  put64(rec + 40, 1);  // one sequence
  auto tensors = [&](uint8_t* at, const std::vector<TensorInfo>& infos, const std::vector<SharedBuffer>& data) {
    put64(at, infos.size());
    at += 8;
    for (size_t i = 0; i < infos.size(); ++i, at += kRecord) {
      put32(at, 1);      // kind 1
      put32(at + 4, 1);  // external data
      // Copies all eight 4-byte dimensions; those past the rank are zero.
      std::memcpy(at + 24, infos[i].dims, 32);
      put32(at + 56, infos[i].rank);
      put32(at + 64, static_cast<uint32_t>(data[i].dsp));
      // The tensor's true size, which is 0 for an empty tensor although its buffer has one byte.
      put32(at + 72, static_cast<uint32_t>(infos[i].bytes()));
      put32(at + 76, static_cast<uint32_t>(infos[i].bytes()));
    }
  };
  tensors(in + 16 + 88, graph.inputs, inputs_);
  put64(reply_.host, 1);
  tensors(reply_.host + 8, graph.outputs, outputs_);

  // The execute profile record: type 19 at the level asked for, op values in
  // cycles with the input and output records reserved.
  uint8_t* p = inout_.host;
  put32(p, kProfileBytes);
  put32(p + 4, 19);
  put32(p + 8, profileLevel);
  put32(p + 12, profileLevel ? kOpSlots : 0);
  put32(p + 16, profileLevel ? kOpSlots : 0);
  put32(p + 20, 1);

  // Three address and length pairs fill words 1 to 6, in the order request, in-out, reply. They
  // can be filled only after all three buffers are mapped.
  words_.assign(9, 0);
  words_[1] = request_.dsp;
  words_[2] = request_.size;
  words_[3] = inout_.dsp;
  words_[4] = inout_.size;
  words_[5] = reply_.dsp;
  words_[6] = reply_.size;
  words_[8] = 100;
  call_ = std::make_unique<zp_test::Marshalled>(client_.executeCall(words_));
  return 0;
}

// Leaves the prepared call and its words as they are, so execute() can still follow.
uint32_t HostSession::executeWith(const std::vector<uint64_t>& words) {
  zp_test::Marshalled call = client_.executeCall(words);
  const zp_test::SkelReply r = client_.send(call, handle_);
  return r.rc != 0 ? r.rc : r.status;
}

uint32_t HostSession::execute(ExecuteProfile* profile) {
  if (!call_) return 1004;
  uint8_t* p = inout_.host;
  // The level is read back from the record prepare() wrote, so it holds for each repeated
  // execution.
  const uint32_t level = word(p + 8);
  if (level != 0) {
    // The writer's room for op records, and no values of an earlier run.
    put32(p + 16, kOpSlots);
    std::memset(p + 24, 0, kProfileBytes - 24);
  }
  const zp_test::SkelReply r = client_.send(*call_, handle_);
  if (r.rc != 0) return r.rc;
  if (profile && r.status == 0) {
    profile->total = word64(p + 48);
    profile->backend = word(p + 20);
    profile->ops.clear();
    // The records written, as the record's count says, within the slots given.
    const uint32_t records = std::min(word(p + 16), kOpSlots);
    for (uint32_t i = 0; i < records; ++i) {
      const uint64_t id = word64(p + kProfileOps + 16 * i);
      // Unfilled records (the reserved ones of a graph without ops 2 and 3) hold op id 0.
      if (id != 0) profile->ops.push_back({id, word64(p + kProfileOps + 16 * i + 8)});
    }
  }
  return r.status;
}

uint32_t HostSession::run(const std::vector<uint8_t>& message) {
  zp_test::Marshalled m = client_.runCall(message, nullptr, 0, 0, nullptr, 0, 0);
  const zp_test::SkelReply r = client_.send(m, handle_);
  return r.rc != 0 ? r.rc : r.status;
}

void HostSession::stop() {
  // Unmapping sends calls on the open handle, so it must come before the close. A repeated stop(),
  // as from the destructor, finds empty buffers and open_ false.
  unshareRequest();
  unshare(binary_);
  if (open_) {
    client_.close(handle_);
    open_ = false;
  }
}

}  // namespace zp_tools
