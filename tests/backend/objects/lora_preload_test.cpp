#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "backend/objects/pexil_context.h"
#include "tests/support/ormand_log_capture.h"

namespace lora_preload_test {
namespace {

using zelto::LoraPreloadBufferGroup;
using zelto::LoraPreloadBufferGroups;
using zelto::pexil::object::PexilContext;

// Names of exactly the given bytes, with or without a terminating NUL, in
// blocks of their own size so that a read past them is caught.
struct Name {
  std::unique_ptr<char[]> bytes;
  static Name of(const std::string& s, bool terminated = true) {
    Name n;
    n.bytes.reset(new char[s.size() + (terminated ? 1 : 0)]);
    std::memcpy(n.bytes.get(), s.data(), s.size());
    if (terminated) n.bytes[s.size()] = '\0';
    return n;
  }
};

TEST(LoraPreload, DescriptorValidation) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> groups;  // "\x01" marks a null name pointer
    bool nullNames;                                // first group: null graphNames with names counted
    bool unterminatedLast;                         // the last name has no NUL
    uint64_t code;
    const char* line;
    const char* printed;
  };
  const std::string n4096(4096, 'x'), n4097(4097, 'y');
  const std::vector<Case> cases = {
      {"two groups and an empty one", {{"a", "b"}, {}, {"c"}}, false, false, 0, nullptr, "[a, b]; []; [c]"},
      {"one empty group", {{}}, false, false, 0, nullptr, "[]"},
      {"4096 characters", {{n4096}}, false, false, 0, nullptr, nullptr},
      {"4097 characters without a NUL",
       {{"a"}, {n4097}},
       false,
       true,
       5010,
       " <E> Lora preload buffer group 1 graph 0 is malformed: graph name is empty or unterminated\n",
       nullptr},
      {"empty name",
       {{"a", ""}},
       false,
       false,
       5010,
       " <E> Lora preload buffer group 0 graph 1 is malformed: graph name is empty or unterminated\n",
       nullptr},
      {"null name",
       {{"a"}, {"b", "\x01"}},
       false,
       false,
       5010,
       " <E> Lora preload buffer group 1 graph 1 is malformed: graph name pointer is null\n",
       nullptr},
      {"null names array",
       {{"a"}},
       true,
       false,
       5010,
       " <E> Lora preload buffer group 0 is malformed: graphNames pointer is null\n",
       nullptr},
      {"duplicate across groups",
       {{"a", "b"}, {"c", "a"}},
       false,
       false,
       5010,
       " <E> Lora preload buffer groups is invalid: duplicate graph name a\n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zp_test::OrmandLogCapture log;
    PexilContext ctx;
    // Configured groups from before must not survive a failure.
    const char* keep[] = {"old"};
    LoraPreloadBufferGroup old{keep, 1};
    ASSERT_EQ(ctx.setLoraPreloadBufferGroups({&old, 1}), 0u);
    std::vector<Name> storage;
    std::vector<std::vector<const char*>> ptrs;
    for (size_t g = 0; g < c.groups.size(); ++g) {
      ptrs.emplace_back();
      for (size_t j = 0; j < c.groups[g].size(); ++j) {
        const std::string& s = c.groups[g][j];
        if (s == "\x01") {
          ptrs.back().push_back(nullptr);
          continue;
        }
        const bool last = g + 1 == c.groups.size() && j + 1 == c.groups[g].size();
        storage.push_back(Name::of(s, !(last && c.unterminatedLast)));
        ptrs.back().push_back(storage.back().bytes.get());
      }
    }
    std::vector<LoraPreloadBufferGroup> groups;
    for (auto& p : ptrs) groups.push_back({p.empty() ? reinterpret_cast<const char* const*>(&c) : p.data(),
                                           static_cast<uint32_t>(p.size())});
    if (c.nullNames) groups[0].graphNames = nullptr;
    log.clear();
    EXPECT_EQ(ctx.setLoraPreloadBufferGroups({groups.data(), static_cast<uint32_t>(groups.size())}), c.code);
    if (c.code != 0) {
      EXPECT_TRUE(ctx.getLoraPreloadBufferGroups().empty());
      EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
    } else {
      EXPECT_EQ(ctx.getLoraPreloadBufferGroups(), c.groups);
      if (c.printed) {
        EXPECT_TRUE(log.contains(std::string(" <V> Loaded lora preload buffer groups: ") + c.printed + "\n"));
      }
    }
  }
}

TEST(LoraPreload, GroupsPointerAgainstCount) {
  zp_test::OrmandLogCapture log;
  PexilContext ctx;
  EXPECT_EQ(ctx.setLoraPreloadBufferGroups({nullptr, 0}), 0u);
  EXPECT_TRUE(log.texts().empty());
  LoraPreloadBufferGroup g{nullptr, 0};
  EXPECT_EQ(ctx.setLoraPreloadBufferGroups({&g, 0}), 5010u);
  EXPECT_TRUE(log.contains(
      " <E> Lora preload buffer groups is malformed: groups pointer must be null when numGroups is 0\n"));
  EXPECT_EQ(ctx.setLoraPreloadBufferGroups({nullptr, 2}), 5010u);
  EXPECT_TRUE(log.contains(" <E> Lora preload buffer groups is malformed: groups pointer is null\n"));
}

void configureGroups(PexilContext& ctx, uint32_t n) {
  static const char* names[] = {"g0", "g1", "g2", "g3"};
  std::vector<LoraPreloadBufferGroup> groups;
  for (uint32_t i = 0; i < n; ++i) groups.push_back({&names[i], 1});
  ASSERT_EQ(ctx.setLoraPreloadBufferGroups({groups.data(), n}), 0u);
}

TEST(LoraPreload, TrackingAndEviction) {
  zp_test::OrmandLogCapture log;
  PexilContext ctx;
  // Without preloading only the latest graph is tracked.
  ctx.trackLoraAdapterAppliedGraph(5);
  ctx.trackLoraAdapterAppliedGraph(7);
  EXPECT_EQ(ctx.getTrackedLoraGraphIds(), (std::unordered_set<uint32_t>{7}));
  EXPECT_TRUE(log.contains(
      " <V> LoRA adapter applied graph tracked. graphId=7 graphName=<empty> preload=false idSetSize=1 nameSetSize=0\n"));

  ctx.setSetting<bool>(31, true);
  configureGroups(ctx, 2);
  ctx.assignGraphToPreloadGroup(5, 0);
  ctx.assignGraphToPreloadGroup(7, 0);
  ctx.assignGraphToPreloadGroup(9, 1);
  ctx.trackLoraAdapterAppliedGraph(5, "five");
  ctx.trackLoraAdapterAppliedGraph(9);
  ctx.trackLoraAdapterAppliedGraph(7);
  EXPECT_EQ(ctx.getTrackedLoraGraphIds(), (std::unordered_set<uint32_t>{7, 9}));
  EXPECT_FALSE(ctx.isLoraAdapterAppliedGraph(5, "five"));  // its name went with it
  ctx.trackLoraAdapterAppliedGraph(9);  // group 1 has one member: nothing evicted
  EXPECT_EQ(ctx.getTrackedLoraGraphIds(), (std::unordered_set<uint32_t>{7, 9}));

  // A name, then none: the handle stays tracked, the name goes.
  ctx.trackLoraAdapterAppliedGraph(9, "nine");
  EXPECT_TRUE(ctx.isLoraAdapterAppliedGraph(1234, "nine"));
  ctx.trackLoraAdapterAppliedGraph(9);
  EXPECT_FALSE(ctx.isLoraAdapterAppliedGraph(1234, "nine"));
  EXPECT_TRUE(ctx.isLoraAdapterAppliedGraph(9, ""));
  EXPECT_FALSE(ctx.isLoraAdapterAppliedGraph(1234, ""));
}

TEST(LoraPreload, GroupAssignment) {
  zp_test::OrmandLogCapture log;
  PexilContext ctx;
  configureGroups(ctx, 3);
  ctx.assignGraphToPreloadGroup(5, 0);
  ctx.assignGraphToPreloadGroup(5, 2);
  EXPECT_EQ(ctx.preloadGroupMemberLists(), 3u);
  EXPECT_FALSE(ctx.isInPreloadGroup(5, 0));
  EXPECT_TRUE(ctx.isInPreloadGroup(5, 2));
  // Indices outside the configured groups are refused and change nothing.
  for (uint32_t bad : {3u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    log.clear();
    ctx.assignGraphToPreloadGroup(6, bad);
    EXPECT_EQ(log.texts().size(), 1u) << bad;
    EXPECT_EQ(ctx.preloadGroupMemberLists(), 3u);
  }
  EXPECT_TRUE(log.contains(" <E> Lora preload buffer group index 4294967295 out of range (3 groups) for graph 6\n"));
  ctx.clearPreloadGroupAssignments();
  EXPECT_EQ(ctx.preloadGroupMemberLists(), 0u);
  EXPECT_FALSE(ctx.isInPreloadGroup(5, 2));
}

// The reset to defaults empties the preload groups, the group of each graph,
// the group members and the name of each tracked graph; the tracked graphs and
// the tracked names themselves stay.
TEST(LoraPreload, ResetKeepsTheTrackedGraphsAndNames) {
  zp_test::OrmandLogCapture log;
  PexilContext ctx;
  ctx.setSetting<bool>(31, true);
  configureGroups(ctx, 2);
  ctx.assignGraphToPreloadGroup(5, 0);
  ctx.assignGraphToPreloadGroup(7, 1);
  ctx.trackLoraAdapterAppliedGraph(5, "five");
  ctx.trackLoraAdapterAppliedGraph(7, "seven");
  ctx.setApiVersion(5, 51, 0);
  ctx.resetToDefaults();
  EXPECT_TRUE(ctx.getLoraPreloadBufferGroups().empty());
  EXPECT_EQ(ctx.preloadGroupMemberLists(), 0u);
  EXPECT_FALSE(ctx.isInPreloadGroup(5, 0));
  EXPECT_EQ(ctx.getTrackedLoraGraphIds(), (std::unordered_set<uint32_t>{5, 7}));
  EXPECT_TRUE(ctx.isLoraAdapterAppliedGraph(1234, "five"));
  EXPECT_TRUE(ctx.isLoraAdapterAppliedGraph(1234, "seven"));
  const auto v = ctx.getApiVersion();
  EXPECT_EQ(v.major, 0u);
  EXPECT_EQ(v.minor, 0u);
  EXPECT_EQ(v.patch, 0u);
  // Graph 5 no longer has its name on record: tracking it again without a
  // name leaves "five" among the tracked names.
  ctx.trackLoraAdapterAppliedGraph(5);
  EXPECT_TRUE(ctx.isLoraAdapterAppliedGraph(1234, "five"));
}

}  // namespace
}  // namespace lora_preload_test
