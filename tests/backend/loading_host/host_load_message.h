#pragma once
// Message 14 as the host lays it out: weights regions (unused word, address,
// size) of 0, the graph record, the graph blob (tag, length, bytes) and its
// context id, the intermediate VA.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/flat_writer.h"
#include "tests/support/sample_graph.h"
#include "tests/support/skel_client.h"

namespace load_host {

inline std::vector<uint8_t> loadMessage(uint64_t contextId, uint64_t graphId,
                                        const std::vector<uint8_t>& blob = zp_test::write_sample_graph()) {
  zp_test::FlatWriter w(14);
  w.u64(0).u64(0).u64(0).u64(0).u64(0).u64(0);
  w.u64(contextId).u64(0xBE600012).u64(graphId).str("host");
  w.u32(100).u64(2).u64(1001).u32(0).u32(0);
  w.u8(0).u8(0).u8(0).u8(1).u32(0).u8(0).u8(0).u32(0).u32(0);
  w.u64(0xBE990032).u64(blob.size()).raw(blob.data(), blob.size()).u64(contextId);
  w.u64(0);
  return w.bytes();
}

// Sends `msg` through the skeleton's run method with a record of `type` and
// level 0 (no profiling) in the in-out buffer; the reply in `out`. The status.
inline uint32_t run(zp_test::SkelClient& client, const std::vector<uint8_t>& msg, std::vector<uint8_t>* out = nullptr,
                    uint32_t recordType = 18) {
  std::vector<uint8_t> record(32, 0);
  const uint32_t words[3] = {32, recordType, 0};
  std::memcpy(record.data(), words, sizeof words);
  void* o = out ? out->data() : nullptr;
  const uint32_t n = out ? uint32_t(out->size()) : 0;
  zp_test::Marshalled m = client.runCall(msg, record.data(), 32, 32, o, n, n);
  zp_test::SkelReply r = client.send(m);
  EXPECT_EQ(r.rc, 0u);
  return r.status;
}

}  // namespace load_host
