// The remote-call skeleton through the framework stand-in only: the interface
// data, the checks of every method's marshalling, the CRC words and the
// transport configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/test_debug.h"
#include "tests/support/skel_client.h"

namespace skel_host_test {
namespace {

using zp_test::Marshalled;
using zp_test::SkelClient;
using zp_test::SkelReply;

constexpr uint32_t kBadParameter = 0x8000040Eu;
constexpr uint32_t kUnsupported = 0x80000414u;
constexpr const char* kUri = "file:///libzelto_2_51_0_skel.so?zelto_2_51_0_skel_handle_invoke&_modver=1.0";

// Statuses of the handlers that later work fills in.
constexpr uint32_t kNotSupported = 1000;  // message dispatch, execution, polling
constexpr uint32_t kSharedMemoryFailed = 8003;

class Skel : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    client_ = new SkelClient;
    ASSERT_EQ(client_->load(ZP_SKEL_PATH), 0u);
  }
  // The library stays loaded, as in a host process.
  static void TearDownTestSuite() {}
  void TearDown() override { setCrc(true); }

  static SkelReply config(const std::vector<uint8_t>& msg) {
    Marshalled m = client_->configCall(&msg, nullptr, 0);
    return client_->send(m);
  }
  static void setCrc(bool on) {
    zp_platform::debug_capture_begin();
    SkelReply r = config({1, 0, 0, 0, static_cast<uint8_t>(on ? 1 : 0)});
    zp_platform::debug_capture_end();
    ASSERT_EQ(r.rc, 0u);
    ASSERT_EQ(r.status, 0u);
  }
  static uint32_t zeroStatusCrc() {
    uint32_t zero = 0;
    return zp_test::table_crc32({{&zero, 4}});
  }
  static SkelClient* client_;
};
SkelClient* Skel::client_ = nullptr;

TEST_F(Skel, ExportsTheInterfaceTextAndVersion) {
  ASSERT_NE(client_->uri(), nullptr);
  EXPECT_STREQ(client_->uri(), kUri);
  EXPECT_EQ(client_->version(), 10049u);
}

TEST_F(Skel, OpenGivesHandleZeroAndCloseSucceeds) {
  uint64_t h = 77;
  EXPECT_EQ(client_->open(client_->uri(), &h), 0u);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(client_->close(h), 0u);
  Marshalled any = client_->openCall(std::string("any text", 9), 9);
  SkelReply r = client_->send(any);
  EXPECT_EQ(r.rc, 0u) << "the URI is not looked at";
  EXPECT_EQ(r.handle, 0u);
}

TEST_F(Skel, MethodsAbove9AreUnsupported) {
  zapcall_arg args[16] = {};
  for (uint32_t method = 10; method < 32; ++method) {
    for (uint32_t counts : {0u, 0x00010100u, 0x00ffffffu}) {
      uint32_t scalars = (method << 24) | counts;
      Marshalled m = client_->teardownCall();
      m.scalars = scalars;
      m.args.assign(args, args + 16);
      EXPECT_EQ(client_->send(m).rc, kUnsupported) << method;
    }
  }
  Marshalled high = client_->teardownCall();
  high.scalars |= 0xE0000000u;  // bits 29-31 are not looked at
  EXPECT_EQ(client_->send(high).rc, 0u);
}

// Every byte a refused call could have written: the call's own buffers, its
// argument slots and the host buffers it points at.
struct Snapshot {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<uint64_t> slots;
  std::vector<std::vector<uint8_t>> extra;
  static Snapshot of(const Marshalled& m, const std::vector<std::vector<uint8_t>*>& hostBuffers) {
    Snapshot s;
    for (const auto& b : m.storage) s.storage.push_back(b);
    for (const auto& a : m.args) s.slots.push_back(a.h);
    for (auto* b : hostBuffers) s.extra.push_back(*b);
    return s;
  }
  bool operator==(const Snapshot&) const = default;
};

struct Malformed {
  std::string name;
  std::function<Marshalled(SkelClient&)> build;
  std::function<void(Marshalled&)> spoil;
};

// The host buffers of the run calls below.
std::vector<uint8_t> g_inout(64, 0x11), g_output(64, 0x22), g_inoutOut(64, 0x33);

Marshalled runDefault(SkelClient& c) { return c.runCall({8, 0, 0, 0, 200, 0, 0, 0}, g_inout.data(), 16, 32, g_output.data(), 8, 32); }

std::vector<Malformed> malformedCalls() {
  auto counts = [](uint32_t delta) { return [delta](Marshalled& m) { m.scalars += delta; }; };
  auto shortIn = [](Marshalled& m) { m.primaryIn().buf.nLen -= 1; };
  auto shortOut = [](Marshalled& m) { m.primaryOut().buf.nLen -= 1; };
  auto nullIn = [](Marshalled& m) { m.primaryIn().buf.pv = nullptr; };
  auto field = [](uint32_t offset, uint32_t add) {
    return [offset, add](Marshalled& m) {
      const uint8_t* p = m.primaryInBytes() + offset;
      uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
      m.setIn32(offset, v + add);
    };
  };
  auto open = [](SkelClient& c) { return c.openCall(std::string(kUri) + '\0', static_cast<uint32_t>(strlen(kUri) + 1)); };
  auto config = [](SkelClient& c) {
    static std::vector<uint8_t> msg = {1, 0, 0, 0, 1};
    static std::vector<uint8_t> reply(16, 0x44);
    return c.configCall(&msg, reply.data(), 16);
  };
  auto teardown = [](SkelClient& c) { return c.teardownCall(); };
  auto close = [](SkelClient& c) {
    Marshalled m = c.teardownCall();
    m.method = 1;
    m.nIn = m.nOut = 0;
    m.nInHandles = 1;
    m.scalars = ZAPCALL_SCALARS(1, 0, 0, 1, 0);
    m.args[0].h = 0;
    return m;
  };
  auto dma = [](SkelClient& c) {
    static int32_t fd = -1;
    if (fd < 0) {
      void* p = nullptr;
      zapcall_shared_alloc(4096, &fd, &p);
    }
    return c.dmaHandlesCall(3, fd, 0);
  };
  auto clean = [](SkelClient& c) { return c.cleanDmaHandlesCall(3, 5, 0, 4096, 0x1000); };
  auto exec = [](SkelClient& c) { return c.executeCall({1, 2, 3}); };
  auto poll = [](SkelClient& c) { return c.pollingCall(0, 1, 2, 100); };
  auto shared = [](SkelClient& c) { return c.sharedBufferCall(1, 5, 0, 4096); };

  std::vector<Malformed> v;
  struct Shape {
    const char* name;
    std::function<Marshalled(SkelClient&)> build;
    bool hasIn, hasOut;
  } shapes[] = {{"open", open, true, false},   {"close", close, false, false},   {"config", config, true, true},
                {"teardown", teardown, false, true}, {"run", runDefault, true, true}, {"dma", dma, true, true},
                {"clean", clean, true, true},  {"execute", exec, true, true},    {"polling", poll, true, true},
                {"shared", shared, true, true}};
  for (const Shape& s : shapes) {
    v.push_back({std::string(s.name) + " one in-buffer more", s.build, counts(0x010000)});
    v.push_back({std::string(s.name) + " one out-buffer more", s.build, counts(0x000100)});
    v.push_back({std::string(s.name) + " one in-handle more", s.build, counts(0x000010)});
    v.push_back({std::string(s.name) + " one out-handle more", s.build, counts(0x000001)});
    if (s.hasIn) v.push_back({std::string(s.name) + " short primary input", s.build, shortIn});
    if (s.hasIn) v.push_back({std::string(s.name) + " null primary input", s.build, nullIn});
    if (s.hasOut && std::string(s.name) != "open") v.push_back({std::string(s.name) + " short primary output", s.build, shortOut});
  }
  v.push_back({"open URI length above its slot", open, field(0, 1)});
  v.push_back({"open URI length 0", open, [](Marshalled& m) { m.setIn32(0, 0); }});
  v.push_back({"open URI not zero-terminated", open, field(0, static_cast<uint32_t>(-1))});
  v.push_back({"config message length above its slot", config, field(0, 1)});
  v.push_back({"config reply length above its slot", config, field(4, 1)});
  for (uint32_t off : {0u, 4u, 8u, 12u, 16u})
    v.push_back({"run len field at " + std::to_string(off) + " above its slot", runDefault, field(off, 64)});
  v.push_back({"run in-out in-len above its out-len", runDefault, [](Marshalled& m) {
                 m.args[5].buf.nLen = 8;
                 m.setIn32(8, 8);
               }});
  v.push_back({"run output in-len above its out-len", runDefault, [](Marshalled& m) {
                 m.args[6].buf.nLen = 4;
                 m.setIn32(16, 4);
               }});
  v.push_back({"execute count above the request buffer", exec, field(0, 1)});
  v.push_back({"dma unknown file descriptor", dma, [](Marshalled& m) { m.args[2].dma.fd = 987654; }});
  return v;
}

TEST_F(Skel, MalformedCallsAreRefusedAndWriteNothing) {
  zp_platform::debug_capture_begin();
  for (const Malformed& c : malformedCalls()) {
    Marshalled m = c.build(*client_);
    c.spoil(m);
    std::vector<std::vector<uint8_t>*> host = {&g_inout, &g_output, &g_inoutOut};
    Snapshot before = Snapshot::of(m, host);
    EXPECT_EQ(client_->send(m).rc, kBadParameter) << c.name;
    EXPECT_TRUE(Snapshot::of(m, host) == before) << c.name << ": an output byte changed";
  }
  EXPECT_TRUE(zp_platform::debug_capture_end().empty()) << "no stub ran";
}

// Both in-out pairs are checked before either is copied.
TEST_F(Skel, ARunRefusedOnItsSecondPairCopiesNotTheFirst) {
  Marshalled m = runDefault(*client_);
  m.args[5].buf = {g_inoutOut.data(), 32};  // the first pair now has its own out slot
  m.args[6].buf.nLen = 4;
  m.setIn32(16, 4);  // output in-len 8 above out-len 4
  std::vector<uint8_t> before = g_inoutOut;
  EXPECT_EQ(client_->send(m).rc, kBadParameter);
  EXPECT_EQ(g_inoutOut, before);
}

TEST_F(Skel, ARunCopiesTheInLenBytesToASeparateOutSlot) {
  std::vector<uint8_t> in(32, 0xAB), out(32, 0x00), output(8, 0);
  // The host's crcTx covers the out slot as the stub sees it, after the copy.
  std::memset(out.data(), 0xAB, 5);
  Marshalled m = client_->runCall({8, 0, 0, 0, 200, 0, 0, 0}, out.data(), 5, 32, output.data(), 0, 8);
  std::memset(out.data(), 0x00, 5);
  m.args[2].buf = {in.data(), 5};  // the in slot of the in-out pair
  SkelReply r = client_->send(m);
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.status, kNotSupported);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], 0xAB) << i;
  EXPECT_EQ(out[5], 0x00);
}

TEST_F(Skel, ARightCrcReachesTheHandlerAndAWrongOneGives12) {
  // The first message initializes the provider, which has its own lines.
  Marshalled first = runDefault(*client_);
  ASSERT_EQ(client_->send(first).rc, 0u);
  zp_platform::debug_capture_begin();
  Marshalled good = runDefault(*client_);
  SkelReply r = client_->send(good);
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.status, kNotSupported);
  EXPECT_EQ(r.crcRx, 0u) << "no out-CRC for a failed handler";
  Marshalled bad = runDefault(*client_);
  bad.setIn32(20, 0x12345678);
  r = client_->send(bad);
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.status, 12u);
  EXPECT_EQ(r.crcRx, 0u);
  auto recs = zp_platform::debug_capture_end();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].text, "[1]  <E> zelto_2_51_0_transport_run crc check failure   crcTx:12345678\n");
}

// An empty buffer with an address contributes nothing to the CRC.
TEST_F(Skel, ARunWithAnEmptyInOutBufferPassesItsInCheck) {
  std::vector<uint8_t> none(8);
  Marshalled m = client_->runCall({8, 0, 0, 0, 200, 0, 0, 0}, none.data(), 0, 0, g_output.data(), 0, 0);
  SkelReply r = client_->send(m);
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.status, kNotSupported);
}

struct CrcCase {
  const char* name;
  std::function<Marshalled(SkelClient&)> build;
  uint32_t crcOffset;
  uint32_t handlerStatus;
  const char* failureText;
};

TEST_F(Skel, EveryCheckedMethodRefusesAWrongCrcTx) {
  static int32_t fd = -1;
  if (fd < 0) {
    void* p = nullptr;
    ASSERT_EQ(zapcall_shared_alloc(8192, &fd, &p), 0u);
  }
  const CrcCase cases[] = {
      {"dma", [](SkelClient& c) { return c.dmaHandlesCall(3, fd, 0); }, 4, kSharedMemoryFailed,
       " <E> zelto_2_51_0_transport_dmahandles crc check failure   crcTx:1\n"},
      {"clean", [](SkelClient& c) { return c.cleanDmaHandlesCall(3, fd, 0, 8192, 0x1000); }, 32, kSharedMemoryFailed,
       " <E> zelto_2_51_0_transport_clean_dmahandles crc check failure\n"},
      // The execute handler refuses a request of fewer than nine words.
      {"execute", [](SkelClient& c) { return c.executeCall({1, 2, 3}); }, 4, 1004,
       " <E> zelto_2_51_0_transport_execute_dmahandles crc check failure  crcTx:1\n"},
      // Request 0 with an fd that names no shared buffer: the start fails.
      {"polling", [](SkelClient& c) { return c.pollingCall(0, 1, 2, 100); }, 20, 0xFFFFFFFFu,
       " <E> zelto_2_51_0_transport_execute_fasterIpc_start_polling crc check failure, errCode:222, crcTx:1\n"},
      {"shared", [](SkelClient& c) { return c.sharedBufferCall(10, fd, 0, 8192); }, 24, kSharedMemoryFailed,
       " <E> zelto_2_51_0_transport_shared_buffer crc check failure  crcTx:1\n"},
      {"execute, no words", [](SkelClient& c) { return c.executeCall({}); }, 4, 1004,
       " <E> zelto_2_51_0_transport_execute_dmahandles crc check failure  crcTx:1\n"},
  };
  for (const CrcCase& c : cases) {
    Marshalled good = c.build(*client_);
    SkelReply r = client_->send(good);
    ASSERT_EQ(r.rc, 0u) << c.name;
    EXPECT_EQ(r.status, c.handlerStatus) << c.name;
    EXPECT_EQ(r.crcRx, 0u) << c.name;
    zp_platform::debug_capture_begin();
    Marshalled bad = c.build(*client_);
    bad.setIn32(c.crcOffset, 1);
    r = client_->send(bad);
    auto recs = zp_platform::debug_capture_end();
    ASSERT_EQ(r.rc, 0u) << c.name;
    EXPECT_EQ(r.status, 12u) << c.name;
    EXPECT_EQ(r.crcRx, 0u) << c.name;
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0].text, std::string("[1] ") + c.failureText) << c.name;
  }
}

TEST_F(Skel, ConfigAndTeardownAnswerTheCrcOfAZeroStatus) {
  SkelReply r = config({1, 0, 0, 0, 1});
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.crcRx, zeroStatusCrc());
  Marshalled t = client_->teardownCall();
  r = client_->send(t);
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.crcRx, zeroStatusCrc());
  std::vector<uint8_t> reply(16, 0x5C);
  std::vector<uint8_t> msg = {1, 0, 0, 0, 1};
  Marshalled withReply = client_->configCall(&msg, reply.data(), 16);
  r = client_->send(withReply);
  EXPECT_EQ(r.status, 0u) << "the reply buffer is part of the in-CRC";
  EXPECT_EQ(reply, std::vector<uint8_t>(16, 0x5C)) << "and is not written";
}

TEST_F(Skel, BcsEnablementSwitchesTheCheckingAsSeenFromTheRunMethod) {
  zp_platform::debug_capture_begin();
  auto wrongRun = [] {
    Marshalled m = runDefault(*client_);
    m.setIn32(20, 0xBAD);
    return client_->send(m).status;
  };
  EXPECT_EQ(wrongRun(), 12u);
  EXPECT_EQ(config({1, 0, 0, 0, 0}).status, 0u);
  EXPECT_EQ(wrongRun(), kNotSupported) << "checking is off: the message runs";
  Marshalled t = client_->teardownCall();
  SkelReply r = client_->send(t);
  EXPECT_EQ(r.crcRx, 0u) << "teardown makes no CRC while off";
  EXPECT_EQ(config({1, 0, 0, 0}).status, 0u);
  EXPECT_EQ(wrongRun(), kNotSupported) << "4 bytes change nothing";
  EXPECT_EQ(config({1, 0, 0, 0, 0, 1}).status, 0u);
  EXPECT_EQ(wrongRun(), kNotSupported) << "6 bytes change nothing";
  EXPECT_EQ(config({1, 0, 0, 0, 1}).status, 0u);
  EXPECT_EQ(wrongRun(), 12u);
  zp_platform::debug_capture_end();
}

TEST_F(Skel, UnknownConfigTypesAreLoggedAndAnswered0) {
  zp_platform::debug_capture_begin();
  SkelReply r = config({2, 0, 0, 0, 0});
  auto recs = zp_platform::debug_capture_end();
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.status, 0u);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].text, "[1]  <E> Transport config unknow msg type\n");
  zp_platform::debug_capture_begin();
  config({1, 0, 0, 0, 0, 1});
  recs = zp_platform::debug_capture_end();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].text, "[1]  <E> Transport config for BCS_ENABLEMENT without msg data\n");
}

TEST_F(Skel, AWrongConfigCrcIsRefusedInBothStates) {
  for (bool on : {true, false}) {
    setCrc(on);
    std::vector<uint8_t> msg = {1, 0, 0, 0, static_cast<uint8_t>(on ? 0 : 1)};  // would switch
    Marshalled m = client_->configCall(&msg, nullptr, 0);
    m.setIn32(8, 0xFEED);
    zp_platform::debug_capture_begin();
    SkelReply r = client_->send(m);
    auto recs = zp_platform::debug_capture_end();
    EXPECT_EQ(r.status, 12u) << on;
    EXPECT_EQ(r.crcRx, 0u) << on;
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "[1]  <E> Skel: zelto_2_51_0_transport_config crc check failure  crcTX:feed\n");
    zp_platform::debug_capture_begin();
    Marshalled run = runDefault(*client_);
    run.setIn32(20, 0xBAD);
    EXPECT_EQ(client_->send(run).status, on ? 12u : kNotSupported) << "the switch stayed";
    zp_platform::debug_capture_end();
  }
}

TEST_F(Skel, ANullConfigMessageIsIgnored) {
  Marshalled m = client_->configCall(nullptr, nullptr, 0);
  SkelReply r = client_->send(m);
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.crcRx, zeroStatusCrc());
}

}  // namespace
}  // namespace skel_host_test
