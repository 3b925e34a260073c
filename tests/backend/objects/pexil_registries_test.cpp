/*
 * Drives the context, graph and device registries and the objects they hand out. A create call
 * returns a handle, a pointer and a created flag; later calls go by handle, so much of the
 * checking is about when a handle is reused, refused or unknown. The restart sweep joins two
 * registries: a context yields the handles of its graphs, and each is looked up in the graph
 * registry before it is touched. The last tests cover a device's defaults and the core type read
 * from its platform block.
 */
#include "backend/objects/pexil_registries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/ormand_log_capture.h"

namespace pexil_registries_test {
namespace {

using zelto::PexilDeviceKey;
using zelto::pexil::ContextRegistry;
using zelto::pexil::DeviceRegistry;
using zelto::pexil::PexilGraphRegistry;
using zelto::pexil::object::PexilGraph;

uint32_t create(ContextRegistry& r) {
  // Starts at a value that no test here expects back, so a create call that leaves its
  // out-parameter untouched would show up.
  uint32_t h = 99;
  auto c = r.createContext(h);
  EXPECT_EQ(c.handle, h);
  EXPECT_EQ(c.created, c.object != nullptr);
  return h;
}

TEST(ContextRegistry, HandlesAreRecycledLowestFirstAndRestartWhenEmptied) {
  ContextRegistry r;
  EXPECT_EQ(create(r), 1u);
  EXPECT_EQ(create(r), 2u);
  EXPECT_EQ(create(r), 3u);
  EXPECT_EQ(r.deleteContext(2), 0u);
  // The released 2 is used before the counter moves on to 4.
  EXPECT_EQ(create(r), 2u);
  EXPECT_EQ(create(r), 4u);
  // Handles are released in the order 1 to 4 and the next one is 1. The graph's own keys behave
  // differently: there the last one released comes out first.
  for (uint32_t h : {1u, 2u, 3u, 4u}) EXPECT_EQ(r.deleteContext(h), 0u);
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(create(r), 1u);
}

TEST(ContextRegistry, TaggedHandlesAreUnknownAndUnknownDeletesChangeNothing) {
  zp_test::OrmandLogCapture log(5);
  ContextRegistry r;
  ASSERT_EQ(create(r), 1u);
  ASSERT_EQ(create(r), 2u);
  // The tagged values carry a live serial, 1 or 2, in their low 24 bits. They must not be cut down
  // to it, or deleting 0x01000001 would remove context 1.
  for (uint32_t h : {0x01000001u, 0x02000001u, 0x04000002u, 0x08000001u, 0x0F000002u, 7u, 0u}) {
    SCOPED_TRACE(h);
    log.clear();
    EXPECT_EQ(r.get(h), nullptr);
    EXPECT_FALSE(r.contains(h));
    EXPECT_EQ(r.deleteContext(h), 5000u);
    EXPECT_EQ(log.texts(), std::vector<std::string>{" <E> Unable to delete non-existent context handle " +
                                                    std::to_string(h) + "\n"});
    EXPECT_EQ(r.size(), 2u);
  }
  // Had a refused delete put its number back into circulation, that number would be drawn here
  // instead of 3.
  EXPECT_EQ(create(r), 3u) << "the refused deletes released nothing";
}

TEST(ContextRegistry, ImposedHandleMovesTheCounterAndBadOnesAreRefused) {
  ContextRegistry r;
  EXPECT_EQ(r.addWithHandle(10), 10u);
  // Registering 10 by hand moves the counter past it, so numbers 1 to 9 are not handed out next.
  EXPECT_EQ(create(r), 11u);
  auto* ten = r.get(10);
  EXPECT_EQ(r.addWithHandle(10), 10u) << "an existing handle keeps its object";
  EXPECT_EQ(r.get(10), ten);
  // 0, tagged handles and serials past the key space register nothing and leave the counter.
  for (uint32_t bad : {0u, 0x01000000u, 0x0100000Au, 0x0F000005u, 0x10000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(r.addWithHandle(bad), 0u);
    EXPECT_EQ(r.size(), 2u);
  }
  // The counter still stands right after 11, even though values far above it were tried.
  EXPECT_EQ(create(r), 12u);
  EXPECT_EQ(r.addWithHandle(0xFFFFFFu), 0xFFFFFFu) << "the last serial is a valid handle";
}

TEST(ContextRegistry, ExhaustionAfterTheLastSerial) {
  zp_test::OrmandLogCapture log(1);
  ContextRegistry r;
  ASSERT_EQ(create(r), 1u);
  // Moves the counter straight to 0xFFFFFF, which is 16777215, to avoid creating some 16 million
  // contexts.
  r.keyManager().presetNextKeyForTest(0xFFFFFF);
  EXPECT_EQ(create(r), 16777215u);
  log.clear();
  uint32_t h = 5;
  auto c = r.createContext(h);
  EXPECT_EQ(c.object, nullptr);
  EXPECT_FALSE(c.created);
  EXPECT_EQ(c.handle, 0u);
  // The out-parameter held 5 and is reset to 0 on failure, so a caller cannot mistake an old value
  // for a new handle.
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                " <E> BoundedRecyclingKeyManager: m_nextKey exceeds usable key space due to reserved bits.\n",
                " <E> No key available\n"}));
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r.deleteContext(1), 0u);
  // The counter is used up, but recycled handles do not need it.
  EXPECT_EQ(create(r), 1u) << "a released handle is drawn again";
}

// The restart handler's sweep over contexts and graphs.
TEST(RestartSweep, InvalidatesMatchingContextsAndTheirGraphs) {
  zp_test::OrmandLogCapture log(1);
  ContextRegistry contexts;
  PexilGraphRegistry graphs;
  const PexilDeviceKey failed{1, 0, 2};
  uint32_t ch = 0, other = 0;
  auto c = contexts.createContext(ch);
  auto o = contexts.createContext(other);
  // The failed key comes second, so the match has to look beyond a context's first device. The
  // other context differs from it in the last part alone and must be left untouched.
  c.object->setDeviceKeys({{0, 0, 0}, failed});
  o.object->setDeviceKeys({{1, 0, 3}});
  auto g1 = graphs.createGraph("a", 0, 0);
  auto g2 = graphs.createGraph("b", 0, 0);
  // The two graphs start in opposite states: this one has a node but is not finalized, the other
  // is finalized without a node.
  g1.object->recordNodeName(1, "n", 1);
  g2.object->settings().set(0, true, OVERRIDE, 2);  // finalized, no node
  c.object->addGraph(g1.handle);
  c.object->addGraph(g2.handle);

  for (uint32_t h : contexts.getHandles()) {
    auto* ctx = contexts.get(h);
    // Skipping contexts that are already invalid means a repeated sweep does no work on them.
    if (ctx->isInvalid() || !ctx->hasDeviceKey(failed)) continue;
    ctx->markInvalid();
    // A context may still list a graph that has since been deleted, so the lookup result is tested
    // for null before use.
    for (uint32_t gh : ctx->snapshotGraphMap())
      if (auto* g = graphs.get(gh); g && !g->isInvalid()) g->markInvalid();
  }
  EXPECT_EQ(c.object->checkCanAddGraph(ch), 1007u);
  EXPECT_EQ(o.object->checkCanAddGraph(other), 0u);
  EXPECT_TRUE(g1.object->isInvalid());
  EXPECT_EQ(g1.object->name(), "");

  int in = 0, out = 0;
  log.clear();
  EXPECT_EQ(g1.object->checkExecute(&in, 1, &out, 1), 6023u) << "not finalized comes before invalid";
  EXPECT_EQ(g1.object->checkFinalize(), 1007u);
  // This graph also has no nodes and is already finalized, yet the answer is 1007, so the invalid
  // check comes before both others.
  EXPECT_EQ(g2.object->checkFinalize(), 1007u);
  // The messages say graph 0 because setup was not called; the registry handles 1 and 2 are not
  // passed on to the objects by themselves.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{" <E> Graph 0 was not Finalized\n", " <E> graph 0 is invalid\n",
                                                   " <E> graph 0 is invalid\n"}));
  // Without the invalidation, zero nodes beat the finalized flag.
  auto g3 = graphs.createGraph("c", 0, 0);
  g3.object->settings().set(0, true, OVERRIDE, 2);
  log.clear();
  EXPECT_EQ(g3.object->checkFinalize(), 6022u);
  EXPECT_TRUE(log.contains(" <E> Graph has zero node. Unable to finalize\n"));
}

TEST(PexilGraphRegistry, CreateDuplicateDeleteCollect) {
  zp_test::OrmandLogCapture log(1);
  PexilGraphRegistry r;
  auto a = r.createGraph("alpha", 7, 0);
  auto b = r.createGraph("beta", 0, 3);
  ASSERT_TRUE(a.created && b.created);
  EXPECT_EQ(a.handle, 1u);
  EXPECT_EQ(b.handle, 2u);
  EXPECT_EQ(a.object->coreHandle(), 7u);
  // A depth of 3 gives the second graph a wait pool.
  ASSERT_NE(b.object->waitPool(), nullptr);

  // The name is compared and printed by its length: no terminator is read.
  const char unterminated[] = {'b', 'e', 't', 'a', 'X'};
  log.clear();
  // Handle 9 is not registered. It is passed over without a log line, as the exact comparison
  // below confirms.
  EXPECT_EQ(r.isGraphNameDuplicate({1, 2, 9}, unterminated, 4), 6003u);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{" <E> Graph name is a duplicate. Aborting creation of graph beta\n"});
  // With length 5 the name is "betaX", which matches nothing. The prefix "bet" does not match
  // either, so lengths have to agree.
  EXPECT_EQ(r.isGraphNameDuplicate({1, 2}, unterminated, 5), 0u);
  EXPECT_EQ(r.isGraphNameDuplicate({1, 2}, "bet", 3), 0u);
  // The search covers just the handles passed in, so an empty list finds no duplicate although
  // "alpha" exists.
  EXPECT_EQ(r.isGraphNameDuplicate({}, "alpha", 5), 0u);
  a.object->markInvalid();
  EXPECT_EQ(r.isGraphNameDuplicate({1, 2}, "alpha", 5), 0u) << "an invalid graph's name is gone";

  a.object->setup("alpha", 5, 0, 1, 0, 0, 0, 111, 0);
  b.object->setup("beta", 6, 0, 2, 0, 0, 0, 222, 0);
  a.object->settings().set(5, true, OVERRIDE, 2);  // from a binary
  std::vector<uint64_t> ids;
  // A graph is ready when it came from a binary or is finalized. The second graph is neither at
  // this point and is left out without an error.
  EXPECT_EQ(r.collectReadyGraphIds({1, 2}, ids), 0u);
  EXPECT_EQ(ids, std::vector<uint64_t>{111});
  b.object->settings().set(0, true, OVERRIDE, 2);  // finalized
  ids.clear();
  log.clear();
  EXPECT_EQ(r.collectReadyGraphIds({1, 2, 5}, ids), 6000u);
  // The missing handle turns the result into 6000, but the ids collected before it stay in the
  // output.
  EXPECT_EQ(ids, (std::vector<uint64_t>{111, 222}));
  EXPECT_EQ(log.texts(), std::vector<std::string>{" <E> Graph 5 not found in the registry\n"});

  EXPECT_EQ(r.deleteGraph(2), 0u);
  log.clear();
  EXPECT_EQ(r.deleteGraph(2), 6000u);
  EXPECT_EQ(log.texts(), std::vector<std::string>{" <E> Unable to delete non-existent graph handle 2\n"});
  EXPECT_EQ(r.size(), 1u);
}

TEST(DeviceRegistry, CreateDeleteContextsAndKeys) {
  zp_test::OrmandLogCapture log(2);
  DeviceRegistry r;
  uint32_t ha = 0, hb = 0;
  auto a = r.createDevice(ha);
  auto b = r.createDevice(hb);
  ASSERT_TRUE(a.created && b.created);
  EXPECT_EQ(ha, 1u);
  EXPECT_EQ(hb, 2u);
  EXPECT_EQ(zelto::pexil::object::getPexilDeviceCoreType(*a.object), 0u);

  EXPECT_EQ(r.addContextToDevice(ha, 5), 0u);
  // A context added twice is held twice. Each removal takes out one entry, and a third removal
  // logs a warning but still returns 0.
  EXPECT_EQ(r.addContextToDevice(ha, 5), 0u);
  EXPECT_EQ(r.removeContextFromDevice(ha, 5), 0u);
  EXPECT_EQ(a.object->contexts(), std::vector<uint32_t>{5});
  EXPECT_EQ(r.removeContextFromDevice(ha, 5), 0u);
  log.clear();
  EXPECT_EQ(r.removeContextFromDevice(ha, 5), 0u);
  EXPECT_EQ(log.texts(), std::vector<std::string>{" <W> Context 5 is already deregistered from this device\n"});
  log.clear();
  EXPECT_EQ(r.addContextToDevice(9, 5), 14000u);
  EXPECT_EQ(r.removeContextFromDevice(9, 5), 14000u);
  EXPECT_EQ(log.count(" <E> Failed to find device 9 from registry\n"), 2u);

  const PexilDeviceKey k{0, 0, 1}, ka{0, 1, 1}, kb{1, 0, 1};
  a.object->addDeviceKey(ka);
  a.object->addDeviceKey(k);
  a.object->addDeviceKey(k);
  b.object->addDeviceKey(k);
  b.object->addDeviceKey(kb);
  std::vector<PexilDeviceKey> keys;
  log.clear();
  r.collectDeviceKeys({ha, hb, 77}, keys);
  // The two devices hold five keys between them, counting repeats, and three distinct ones are
  // expected. The loop counts each key rather than checking positions, so the order is left open.
  EXPECT_EQ(keys.size(), 3u);
  for (const auto& want : {k, ka, kb}) EXPECT_EQ(std::count(keys.begin(), keys.end(), want), 1);
  // The unknown device 77 costs one log line and does not discard the keys already gathered.
  EXPECT_EQ(log.count(" not found in registry\n"), 1u);

  EXPECT_EQ(r.deleteDevice(ha), 0u);
  log.clear();
  EXPECT_EQ(r.deleteDevice(ha), 1004u);
  EXPECT_EQ(log.texts(), std::vector<std::string>{" <E> Unable to delete non-existent device handle 1\n"});
}

TEST(PexilDevice, DefaultsAndFeatureNames) {
  zelto::pexil::object::PexilDevice d;
  for (size_t e = 0; e < 13; ++e) {
    // Six of the 13 entries are declared, and their default is read as an unsigned long.
    const bool declared = e == 0 || e == 1 || e == 2 || e == 6 || e == 9 || e == 12;
    EXPECT_EQ(d.settings().getStatus(e), declared ? 1u : 0u) << e;
    if (declared) {
      EXPECT_EQ(d.settings().get<unsigned long>(e), 0ul);
    }
  }
  EXPECT_EQ(d.getPlatformInfo(), nullptr);
  const char* names[] = {"arch", "vtcm size", "fp16 enable", "trevo enable", "trevo weights enable",
                         "sparse weights compression enable", "num cores", "slc allocator enable", "bf16 enable"};
  for (uint32_t i = 0; i < 9; ++i) EXPECT_STREQ(zelto::pexil::getPexilFeatureName(i), names[i]);
  zp_test::OrmandLogCapture log(1);
  // The names cover indexes 0 to 8. Past the end the result is an empty string and not null, so it
  // can be compared or printed directly.
  EXPECT_STREQ(zelto::pexil::getPexilFeatureName(9), "");
  EXPECT_EQ(log.texts(), std::vector<std::string>{" <E> Unsupported feature 9 by PEXIL backend\n"});
}

// A block of one device with one core of the given type, laid out word by
// word: header, device record, extension, core record (addresses absolute).
zelto::pexil::PlatformInfo oneCoreBlock(uint32_t coreType) {
  zelto::pexil::PlatformInfo info;
  // The sizes are 3, 6, 5 and 4 words of 4 bytes, 72 bytes in total, which the static_assert below
  // ties to the word table.
  info.size = 12 + 24 + 20 + 16;
  info.bytes = std::make_unique<uint8_t[]>(info.size);
  const uint32_t base = uint32_t(reinterpret_cast<uintptr_t>(info.bytes.get()));
  // The header fills bytes 0 to 11, the device record 12 to 35, the extension 36 to 55 and the
  // core record 56 to 71. That is where the offsets 12, 36 and 56 come from; resizing one part
  // shifts those after it.
  const uint32_t words[] = {1, 1, base + 12,                       // header
                            1, 0, 0, 1, base + 56, base + 36,      // device 0: one core, its extension
                            0, 8, 30, 1, 73,                       // extension
                            1, 0, coreType, 0};                    // core 0
  static_assert(sizeof(words) == 72);
  std::memcpy(info.bytes.get(), words, sizeof(words));
  // Returning info hands over the heap block without moving its bytes, so the addresses written
  // into it still match.
  return info;
}

// The core type of the first core of the first device; 2 and more are
// unknown and read as the Tesk type with a warning.
TEST(PexilDevice, CoreTypeOfTheFirstCore) {
  zp_test::OrmandLogCapture log(2);
  struct Case { uint32_t stored, answered; bool warns; };
  for (const Case c : {Case{0, 0, false}, Case{1, 1, false}, Case{2, 0, true}, Case{0xFFFFFFFFu, 0, true}}) {
    zelto::pexil::object::PexilDevice d;
    d.setPlatformInfo(oneCoreBlock(c.stored));
    log.clear();
    EXPECT_EQ(zelto::pexil::object::getPexilDeviceCoreType(d), c.answered) << c.stored;
    // The stored value is printed as unsigned, so 0xFFFFFFFF has to appear as 4294967295 and not
    // as -1.
    const std::string line = " <W> Unknown core type " + std::to_string(c.stored) +
                             " of pexilDevice; returning default core type 0(ZELTO_PEXIL_CORE_TYPE_TESK)\n";
    EXPECT_EQ(log.texts(), c.warns ? std::vector<std::string>{line} : std::vector<std::string>{}) << c.stored;
  }
}

}  // namespace
}  // namespace pexil_registries_test
