#pragma once
// The host side of the main job: what a host does to run a context binary on
// the library, through the remote-call skeleton only.
//
//   - readContextBinary: the graphs of a context blob (names, ids, tensors, op
//     names, pickles) with the blob schema's verifying readers;
//   - readOpClassKeys: the op class keys of a pickle's "Co" record, walking the
//     pickle's header and aux records itself;
//   - HostSession: open (method 0); shared buffers mapped with methods 9 and 5
//     (unmapped with 6); the context loaded by flat message 15 through the run
//     method (4); executions through method 7 with an execute request in
//     shared memory; the context freed by message 2; close (method 1).
//
// No engine code: the library is reached through the framework stand-in.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/skel_client.h"

namespace zp_tools {

struct TensorInfo {
  std::string name;
  uint32_t rank = 0;
  uint32_t dims[8] = {};
  uint32_t listedDims = 0;  // the blob's dimension count (rank keeps at most 8)
  uint32_t dataType = 0;  // the blob's code, 0x0232 float32
  uint32_t elementBytes() const;
  // Both saturate at UINT64_MAX; checkGraphSizes refuses any tensor whose
  // bytes do not fit the shared buffers.
  uint64_t elements() const;
  uint64_t bytes() const;
};

struct GraphInfo {
  std::string name;
  uint64_t id = 0;
  std::vector<TensorInfo> inputs, outputs;
  std::map<uint32_t, std::string> opNames;
  const uint8_t* pickle = nullptr;  // inside the binary; null when the blob carries none
  uint64_t pickleSize = 0;
};

// The graphs of a context blob; false, with the reason, for bytes the
// verifier refuses. The graphs point into `bytes`.
bool readContextBinary(const std::vector<uint8_t>& bytes, std::vector<GraphInfo>& graphs, std::string& why);

// The most bytes the shared buffers of one graph may take together: what a
// 32-bit host can map beside its own image.
constexpr uint64_t kMaxGraphBufferBytes = 0x7FFFFFFFu;

// Whether every tensor of every graph has at most 8 dimensions and all the
// buffers of each graph fit kMaxGraphBufferBytes; false, with the reason.
bool checkGraphSizes(const std::vector<GraphInfo>& graphs, std::string& why);

// The keys of the pickle's "Co" class-index record. 1: found; 0: the pickle
// has no such record; -1: the pickle's framing or the record is malformed.
// Every read stays within `size`.
int readOpClassKeys(const uint8_t* pickle, uint64_t size, std::vector<std::string>& keys);

// Data type names ("float32", ...) of the blob's codes.
const char* dataTypeName(uint32_t dataType);

// A buffer the host shares with the library: its file descriptor, the host's
// mapping and the address the library's side mapped it at.
struct SharedBuffer {
  int32_t fd = -1;
  uint8_t* host = nullptr;
  uint32_t size = 0;
  uint64_t dsp = 0;
};

// The execute profile's per-op record (detailed level): op id and value.
struct OpProfileRow {
  uint64_t opId;
  uint64_t value;
};
struct ExecuteProfile {
  uint64_t total = 0;  // event 3003
  uint32_t backend = 0;  // 1: values in cycles
  std::vector<OpProfileRow> ops;
};

class HostSession {
 public:
  HostSession();
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Loads the library through the framework and opens the skeleton. 0 or the
  // framework's error; `why` says which step failed.
  uint32_t start(const std::string& library, std::string& why);
  const char* uri() const { return client_.uri(); }

  // Loads the context binary (message 15): the binary goes into a shared
  // buffer, every graph's weights are named there. The load's status.
  uint32_t loadContext(const std::vector<uint8_t>& binary, const std::vector<GraphInfo>& graphs, uint64_t contextId);
  // The same with the message changed by `edit` before it is sent (a fuzzer's
  // damaged message), which is given the 32-bit word indices of the
  // message's length and count words, of the low words of the weight
  // addresses it names and of its context and graph ids.
  struct LoadWords {
    std::vector<size_t> lengths, addresses, ids;
  };
  using LoadEdit = std::function<void(std::vector<uint8_t>& message, const LoadWords& words)>;
  uint32_t loadContext(const std::vector<uint8_t>& binary, const std::vector<GraphInfo>& graphs, uint64_t contextId,
                       const LoadEdit& edit);
  // Frees the loaded graphs of the context (message 2); its status.
  uint32_t freeContext();

  // Prepares the execute request of one loaded graph: input, output and
  // in-out buffers in shared memory. `profileLevel` 0 (none) or 2 (detailed).
  // 0, 1002 for a graph checkGraphSizes refuses, or the failing mapping's
  // status.
  uint32_t prepare(const GraphInfo& graph, uint32_t profileLevel);
  // The input buffers to fill before execute(), and the outputs after.
  uint8_t* input(size_t i) { return inputs_.at(i).host; }
  const uint8_t* output(size_t i) const { return outputs_.at(i).host; }
  // One execution through method 7: the execution's status (or the
  // invocation's non-zero result). The profile is read back when asked for.
  uint32_t execute(ExecuteProfile* profile = nullptr);
  // The prepared method-7 words (buffer addresses and lengths), and one
  // execution with other words in their place (a host's wrong lengths).
  const std::vector<uint64_t>& executeWords() const { return words_; }
  uint32_t executeWith(const std::vector<uint64_t>& words);

  // Unmaps and frees every buffer, then closes the skeleton.
  void stop();

  // The prepared request's buffers, for a host that posts it on a request
  // queue rather than calling method 7.
  const SharedBuffer& requestBuffer() const { return request_; }
  const SharedBuffer& inoutBuffer() const { return inout_; }
  const SharedBuffer& replyBuffer() const { return reply_; }
  // One flat message through the run method, without in-out data: its status.
  uint32_t run(const std::vector<uint8_t>& message);
  // A zeroed shared buffer of `size` bytes mapped for the library (method 9),
  // for the host memory a message names by address: 0 or the mapping's
  // status. The caller unshares it before stop().
  uint32_t shareBuffer(uint32_t size, SharedBuffer& b) { return share(size, false, b); }
  void unshareBuffer(SharedBuffer& b) { unshare(b); }

 private:
  uint32_t share(uint32_t size, bool dma, SharedBuffer& b);
  void unshare(SharedBuffer& b);
  void unshareRequest();

  zp_test::SkelClient client_;
  uint64_t handle_ = 0;
  bool open_ = false;
  uint64_t contextId_ = 0;
  std::vector<uint64_t> graphIds_;
  SharedBuffer binary_;
  std::vector<SharedBuffer> inputs_, outputs_;
  SharedBuffer request_, reply_, inout_;
  std::vector<uint64_t> words_;
  // The execute call, marshalled once per prepared request.
  std::unique_ptr<zp_test::Marshalled> call_;
};

}  // namespace zp_tools
