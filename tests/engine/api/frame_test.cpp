// Environments, the option text of ormand_nn_open, and the small functions of
// the interface frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/c_interface.h"
#include "engine/api/open_options.h"
#include "engine/os/ormand_env.h"
#include "ormand_nn.h"
#include "platform/test_thread.h"
#include "tests/support/log_capture.h"
#include "zeltodsp_log.h"

namespace frame_test {
namespace {

// Checks the option text parser against a table and a std::regex model, then opens real
// environments and tests the small interface functions on them. parse() runs the parser with two
// hooks that append to globals, and packs the flags, the hook calls and the result into a Parsed;
// reference() builds the same structure from the patterns, so the two compare as wholes. The later
// tests reach the object behind a handle through env_of and read messages from a LogCapture, which
// has to exist before the call whose lines it checks.
struct Injection {
  std::string name;
  int a, b, c;
  bool first;
  bool operator==(Injection const&) const = default;
};

// The recording hooks take no context argument, so what they see has to land in globals. parse()
// clears both before each run, and two threads must not call it at once.
std::vector<Injection> g_injections;
std::vector<std::string> g_prof;

void record_injection(const char* name, int a, int b, int c, bool first) {
  g_injections.push_back({name, a, b, c, first});
}
void record_prof(const char* name) { g_prof.push_back(name); }

// The defaults are also what a null or empty text yields, which lets reference() return an
// untouched object for an empty string.
struct Parsed {
  bool ok = true;
  bool create_threads = true;
  uint32_t priority = 0;
  std::vector<Injection> injections;
  std::vector<std::string> prof;
  bool operator==(Parsed const&) const = default;
};

// The fields are copied out even when the parser returns false. A refused text is therefore
// compared in full: its other options must still have been handled, and its priority must still be
// 0, as reference() leaves it.
Parsed parse(const char* text) {
  g_injections.clear();
  g_prof.clear();
  trisk::OpenOptions o;
  Parsed p;
  p.ok = trisk::parse_open_options(text, o, record_injection, record_prof);
  p.create_threads = o.create_threads;
  p.priority = o.priority;
  p.injections = g_injections;
  p.prof = g_prof;
  return p;
}

// The four patterns, as the option text is defined, through std::regex.
Parsed reference(std::string const& s) {
  Parsed p;
  if (s.empty()) return p;
  // The name must be followed by three integers, each with an optional minus sign; "x,7,8" has two
  // and does not match. Nothing anchors the end, so text after the third number is ignored.
  static const std::regex ei(R"(&_?ormnn_ei=([a-zA-Z0-9_]+),(\-?\d+),(\-?\d+),(\-?\d+))");
  // The value ends before the first "&", "=" or ",", so "/tmp/p.txt,x" yields "/tmp/p.txt".
  static const std::regex prof(R"(&_?ormnn_prof_out=([^&=,]+))");
  static const std::regex workers(R"(&_?ormnn_workers=(\d+))");
  static const std::regex prio(R"(&_?ormnn_env_priority=([0-9]+))");
  // Stays true until an injection has been stored, so one skipped for its range does not use up
  // the mark.
  bool first = true;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), ei); it != std::sregex_iterator(); ++it) {
    try {
      // All three numbers are converted before anything is stored. If one does not fit an int,
      // std::stoi throws, the whole injection is dropped and the loop goes on with the next match.
      Injection inj{(*it)[1].str(), std::stoi((*it)[2].str()), std::stoi((*it)[3].str()), std::stoi((*it)[4].str()),
                    first};
      p.injections.push_back(inj);
      first = false;
    } catch (std::out_of_range const&) {
    }
  }
  std::smatch m;
  // regex_search stops at the leftmost match, so of a repeated option the first valid one counts.
  if (std::regex_search(s, m, prof)) p.prof.push_back(m[1].str());
  // The digits are searched for a non-zero one instead of being converted, so a value of twenty
  // digits cannot overflow: "00" gives false, "99999999999999999999" gives true.
  if (std::regex_search(s, m, workers)) p.create_threads = m[1].str().find_first_not_of('0') != std::string::npos;
  if (std::regex_search(s, m, prio)) {
    std::string digits = m[1].str();
    // For a value of zeros alone find_first_not_of returns npos; std::min turns that into the
    // length, and the string becomes empty.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    // With leading zeros gone, more than ten digits cannot fit 32 bits, and ten or fewer cannot
    // overflow stoull. The "0" in front gives stoull a digit when the string is empty.
    // "00004294967295" shrinks to ten digits and is accepted; 4294967296 is one too many.
    if (digits.size() > 10 || std::stoull("0" + digits) > 0xFFFFFFFFull) {
      p.ok = false;
    } else {
      p.priority = static_cast<uint32_t>(std::stoull("0" + digits));
    }
  }
  return p;
}

TEST(OpenOptions, TheCasesOfTheOptionText) {
  struct Case {
    const char* text;
    bool create_threads;
    uint32_t priority;
  };
  const Case cases[] = {
      {nullptr, true, 0},
      {"", true, 0},
      {"&ormnn_workers=0", false, 0},
      {"&_ormnn_workers=5", true, 0},
      {"&_ormnn_workers=0&ormnn_env_priority=192", false, 192},
      {"&ormnn_env_priority=192&ormnn_workers=00", false, 192},
      {"ormnn_workers=0 ormnn_env_priority=7", true, 0},  // without "&": not options
      {"&__ormnn_workers=0", true, 0},                    // one "_" at most
      {"xx&ormnn_workers=&ormnn_workers=0", false, 0},     // an empty value matches nothing
      {"&ormnn_env_priority=65541", true, 65541},
      {"&ormnn_workers=99999999999999999999", true, 0},  // any non-zero value
  };
  for (Case const& c : cases) {
    Parsed p = parse(c.text);
    EXPECT_TRUE(p.ok) << (c.text ? c.text : "(null)");
    EXPECT_EQ(p.create_threads, c.create_threads) << (c.text ? c.text : "(null)");
    EXPECT_EQ(p.priority, c.priority) << (c.text ? c.text : "(null)");
  }
}

TEST(OpenOptions, ErrorInjectionsCallTheHookOnceEachAndOnlyTheFirstIsFirst) {
  zp_test::LogCapture cap;
  // The third injection has two numbers instead of three: it neither reaches the hook nor logs a
  // line.
  Parsed p = parse("&ormnn_ei=alloc_fail,1,-2,3&_ormnn_workers=0&_ormnn_ei=dma,4,5,6&ormnn_ei=x,7,8");
  EXPECT_EQ(p.injections, (std::vector<Injection>{{"alloc_fail", 1, -2, 3, true}, {"dma", 4, 5, 6, false}}));
  EXPECT_FALSE(p.create_threads);
  EXPECT_TRUE(cap.messages().empty());
}

TEST(OpenOptions, AnInjectionCountBeyond32BitsIsLoggedAndSkipped) {
  zp_test::LogCapture cap;
  // 4294967296 is 2^32 and overflows an int, so injection "a" is dropped whole and "b" becomes the
  // first. The options after it must still take effect.
  Parsed p = parse("&ormnn_ei=a,1,2,4294967296&ormnn_ei=b,1,2,3&ormnn_env_priority=9&ormnn_prof_out=/tmp/p.txt,x");
  EXPECT_EQ(p.injections, (std::vector<Injection>{{"b", 1, 2, 3, true}})) << "the skipped one made no call";
  EXPECT_EQ(p.priority, 9u);
  EXPECT_EQ(p.prof, std::vector<std::string>{"/tmp/p.txt"});
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0].text, "c_interface:125::ERROR:Problem with error injection parameters: stoi\n");
}

TEST(OpenOptions, APriorityBeyond32BitsIsRefused) {
  zp_test::LogCapture cap;
  Parsed p = parse("&ormnn_env_priority=4294967296");
  EXPECT_FALSE(p.ok);
  EXPECT_TRUE(cap.contains("c_interface:150::ERROR:Environment priority 4294967296 does not fit in 32 bits"));
  EXPECT_TRUE(parse("&ormnn_env_priority=4294967295").ok);
}

TEST(OpenOptions, MatchesThePatternsOnRandomText) {
  // Texts made of option pieces and noise, against std::regex.
  const std::vector<std::string> pieces = {
      "&", "_", "ormnn_", "ei=", "workers=", "env_priority=", "prof_out=", "ormnn_ei=", "&_ormnn_workers=",
      "&ormnn_env_priority=", "&ormnn_prof_out=", "&ormnn_ei=", "abc,1,-2,3", ",-5", "q,4294967296,1,1", "abc", "Z_9", ",", "-", "0", "7", "12",
      "99999999999", "4294967296", "00004294967295", "=", "/tmp/f", " ", "x", "&&"};
  // The fixed seed gives the same 3000 texts on each run, so a failing one comes back.
  std::mt19937 rng(1234);
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    // Zero to eleven pieces; zero gives the empty text.
    int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) s += pieces[rng() % pieces.size()];
    Parsed want = reference(s);
    // Created after reference() and before parse(), it takes the error lines that out-of-range
    // numbers in the random text cause.
    zp_test::LogCapture quiet;
    EXPECT_EQ(parse(s.c_str()), want) << s;
  }
}

// ---- ormand_nn_open and ormand_nn_close ----

OrmandEnvImpl* impl(uint64_t h) { return dynamic_cast<OrmandEnvImpl*>(trisk::api::env_of(h)); }

TEST(Open, CreatesTheEnvironmentTheOptionsAskFor) {
  struct Case {
    const char* text;
    bool threads;
    unsigned priority;
    const char* logged;
  };
  // The log prints the priority in hexadecimal, so 192 appears as c0. 65541 is 65536 + 5: the
  // parser passes it through unchanged, but the environment reports and logs 5.
  const Case cases[] = {
      {nullptr, true, 0, "Create-threads: 1, Priority: 0,"},
      {"&_ormnn_workers=0&ormnn_env_priority=192", false, 192, "Create-threads: 0, Priority: c0,"},
      {"&ormnn_workers=0&ormnn_env_priority=65541", false, 5, "Create-threads: 0, Priority: 5,"},
  };
  for (Case const& c : cases) {
    zp_test::LogCapture cap(3);
    uint64_t h = 0xDEAD;
    ASSERT_EQ(ormand_nn_open(c.text, &h), 0);
    // A handle has to fit in the low 32 bits.
    EXPECT_EQ(h >> 32, 0u);
    ASSERT_NE(impl(h), nullptr);
    EXPECT_EQ(impl(h)->launches_threads(), c.threads);
    EXPECT_EQ(impl(h)->thread_priority(), c.priority);
    // A null option text is logged as an empty pair of parentheses.
    std::string opening = std::string("c_interface:156:Creating environment (") + (c.text ? c.text : "") + "): ";
    EXPECT_TRUE(cap.contains(opening + c.logged + " ormnn version: ormnn_ver_v2.51.0.260929181845.\n"));
    char env_line[64];
    std::snprintf(env_line, sizeof env_line, "c_interface:166:New env: %p\n", static_cast<void*>(impl(h)));
    EXPECT_TRUE(cap.contains(env_line));
    EXPECT_EQ(ormand_nn_close(h), 0);
  }
}

TEST(Open, AFailedEnvironmentLeavesTheHandleAlone) {
  zp_test::LogCapture cap;
  // Set before the open, whose "workers=1" asks for threads, so that the creation of the
  // environment runs into the failure.
  zp_platform::thread_fail_next_create(-1);
  uint64_t h = 77;
  EXPECT_EQ(ormand_nn_open("&ormnn_workers=1", &h), -1);
  EXPECT_EQ(h, 77u);
  EXPECT_TRUE(cap.contains("c_interface:163::ERROR:Error creating environment\n"));
  // Here the option text itself is refused, and the handle must keep its 77 on this path too.
  EXPECT_EQ(ormand_nn_open("&ormnn_env_priority=4294967296", &h), -1);
  EXPECT_EQ(h, 77u);
  EXPECT_EQ(ormand_nn_open("", nullptr), -1);
}

TEST(Close, AZeroHandleIsLoggedAndSucceeds) {
  zp_test::LogCapture cap(3);
  EXPECT_EQ(ormand_nn_close(0), 0);
  // "(nil)" is how glibc prints a null pointer with %p.
  EXPECT_TRUE(cap.contains("c_interface:232:Closing environment: (nil)\n"));
}

// ---- the small functions ----

class Frame : public testing::Test {
 protected:
  // A failed open leaves env_ at 0. gtest still runs TearDown then, and closing a zero handle
  // succeeds.
  void SetUp() override { ASSERT_EQ(ormand_nn_open("&ormnn_workers=0", &env_), 0); }
  void TearDown() override { ormand_nn_close(env_); }
  uint64_t env_ = 0;
};

TEST_F(Frame, VersionIsThree) {
  int32_t v = 0;
  EXPECT_EQ(ormand_nn_version(env_, &v), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(ormand_nn_version(0, &v), 0) << "the environment is not used";
  EXPECT_EQ(ormand_nn_version(env_, nullptr), -1);
}

TEST_F(Frame, ThreadCountsByKind) {
  OrmandNNEnv* env = trisk::api::env_of(env_);
  // Kinds 0, 1 and 2 stand for the sarn, tolm and dreb counts in this order; the loop below relies
  // on it.
  const uint32_t before[3] = {env->sarn_threads(), env->tolm_threads(), env->dreb_threads()};
  for (uint32_t kind = 0; kind < 3; ++kind) {
    uint32_t n = 99;
    EXPECT_EQ(ormand_nn_get_thread_count(env_, kind, &n), 0);
    EXPECT_EQ(n, before[kind]);
  }
  EXPECT_EQ(ormand_nn_set_thread_count(env_, 0, 1), 0);
  EXPECT_EQ(env->sarn_threads(), 1u);
  EXPECT_EQ(ormand_nn_set_thread_count(env_, 1, 2), -1) << "more than the platform has is refused";
  EXPECT_EQ(ormand_nn_set_thread_count(env_, 1, 0), 0);
  EXPECT_EQ(env->tolm_threads(), 0u);

  uint32_t n = 1234;
  // Kind 3 is the first value out of range. Both calls must refuse it and touch neither n nor the
  // counts set above.
  EXPECT_EQ(ormand_nn_set_thread_count(env_, 3, 1), -1);
  EXPECT_EQ(ormand_nn_get_thread_count(env_, 3, &n), -1);
  EXPECT_EQ(n, 1234u);
  EXPECT_EQ(env->sarn_threads(), 1u);
  EXPECT_EQ(env->tolm_threads(), 0u);
}

TEST_F(Frame, AZeroEnvironmentIsRefusedNotFollowed) {
  zp_test::LogCapture cap;
  uint32_t n = 5;
  EXPECT_EQ(ormand_nn_set_thread_count(0, 0, 1), -1);
  EXPECT_EQ(ormand_nn_get_thread_count(0, 0, &n), -1);
  EXPECT_EQ(n, 5u);
  EXPECT_TRUE(cap.contains("::ERROR:No environment specified.\n"));
}

// More environments than are looked up without the lock, opened and closed in
// turns: each is found while open (slot holders and the others alike, and the
// ones opened into freed slots) and refused once closed.
TEST(Open, EveryOpenEnvironmentIsFoundAndEveryClosedOneRefused) {
  zp_test::LogCapture cap;
  std::vector<uint64_t> open, closed;
  // A handle counts as found when a call that has to look up its environment returns 0.
  auto found = [](uint64_t h) {
    uint32_t n = 0;
    return ormand_nn_get_thread_count(h, 0, &n) == 0;
  };
  auto check = [&] {
    for (uint64_t h : open) EXPECT_TRUE(found(h)) << std::hex << h;
    // A closed environment's address may be taken again by an open one.
    for (uint64_t h : closed)
      if (std::find(open.begin(), open.end(), h) == open.end()) {
        EXPECT_FALSE(found(h)) << std::hex << h;
      }
  };
  // ASSERT_EQ inside a lambda returns from the lambda alone, so after a failure the test body
  // carries on.
  auto open_some = [&](int n) {
    for (int i = 0; i < n; ++i) {
      uint64_t h = 0;
      ASSERT_EQ(ormand_nn_open("&ormnn_workers=0", &h), 0);
      open.push_back(h);
    }
  };
  auto close_at = [&](size_t i) {
    ASSERT_EQ(ormand_nn_close(open[i]), 0);
    // Has to come before the erase, after which open[i] is another handle or past the end.
    closed.push_back(open[i]);
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
  };
  open_some(20);
  check();
  // Walks from the end, so an erase never shifts an index still to be visited. Of 20 handles it
  // closes 18, 15 and so on down to 0, seven in all, and leaves 13.
  for (size_t i = open.size(); i-- > 0;)
    if (i % 3 == 0) close_at(i);
  check();
  open_some(5);
  check();
  close_at(0);
  close_at(open.size() - 1);
  check();
  while (!open.empty()) close_at(open.size() - 1);
  check();
}

// Threads calling with their own environments while another thread opens and
// closes others: theirs are found on every call.
TEST(Open, EnvironmentsOpenedAndClosedMeanwhileLeaveTheOthersFound) {
  zp_test::LogCapture cap;
  constexpr int kThreads = 4, kCalls = 3000;
  std::vector<uint64_t> own(kThreads);
  for (auto& h : own) ASSERT_EQ(ormand_nn_open("&ormnn_workers=0", &h), 0);
  std::atomic<int> missed{0}, rounds{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&, t] {
      // At least a few rounds of the other thread run meanwhile.
      for (int i = 0; i < kCalls || rounds.load() < 20; ++i) {
        uint32_t n = 0;
        // Misses are counted in an atomic and checked once by the main thread after the joins.
        if (ormand_nn_get_thread_count(own[t], 0, &n) != 0) ++missed;
      }
    });
  std::thread churn([&] {
    while (!done.load()) {
      // With the four of the callers, up to sixteen environments are open at a time.
      uint64_t hs[12];
      for (auto& h : hs) ASSERT_EQ(ormand_nn_open("&ormnn_workers=0", &h), 0);
      for (auto h : hs) ASSERT_EQ(ormand_nn_close(h), 0);
      ++rounds;
    }
  });
  // The callers are joined before done is set, because they wait for 20 rounds of the other
  // thread; stopping it earlier could leave them looping for ever.
  for (auto& c : callers) c.join();
  done = true;
  churn.join();
  EXPECT_EQ(missed.load(), 0);
  for (auto h : own) {
    EXPECT_EQ(ormand_nn_close(h), 0);
    uint32_t n = 0;
    EXPECT_EQ(ormand_nn_get_thread_count(h, 0, &n), -1);
  }
}

// Gives the callback test an address to set and compare, and drops messages while it is installed.
void quiet_cb(int, const char*, va_list) {}

TEST_F(Frame, LogLevelAndCallbackAreProcessWide) {
  // Both settings outlive the environment, so they are saved here and put back at the end for the
  // tests that follow.
  int32_t saved = GetLogPriorityLevel();
  ormand_nn_log_callback_t saved_cb = ormand_nn_get_log_callback();
  EXPECT_EQ(ormand_nn_set_log_level(env_, 7), 0);
  int32_t level = 0;
  // Asked with a zero environment, the call returns the level set through env_.
  EXPECT_EQ(ormand_nn_get_log_level(0, &level), 0);
  EXPECT_EQ(level, 7);
  EXPECT_EQ(GetLogPriorityLevel(), 7);
  EXPECT_EQ(ormand_nn_set_log_callback(&quiet_cb), 0);
  EXPECT_EQ(ormand_nn_get_log_callback(), &quiet_cb);
  EXPECT_EQ(GetLogCallbackFunc(), &quiet_cb);
  ormand_nn_set_log_callback(saved_cb);
  ormand_nn_set_log_level(env_, saved);
}

TEST_F(Frame, PlatformQueries) {
  zp_test::LogCapture cap(3);
  uint32_t support = 9;
  EXPECT_EQ(ormand_nn_preemption_support(env_, &support), 0);
  EXPECT_EQ(support, 0u);
  EXPECT_TRUE(cap.contains("c_interface:253:Preemption support: 0\n"));
  uint8_t scheme = 9;
  EXPECT_EQ(ormand_nn_device_preemption_support(env_, &scheme), 0);
  EXPECT_EQ(scheme, 3) << "the stand-in's resource manager yields in order";
  uint32_t l2 = 0;
  EXPECT_EQ(ormand_nn_device_query_l2tcm_size(env_, &l2), 0);
  EXPECT_EQ(l2, 131072u);
  EXPECT_EQ(ormand_nn_set_prof_filename(env_, "/tmp/prof"), 0);
  EXPECT_EQ(ormand_nn_write_prof_data(env_), 0);
}

TEST_F(Frame, TheDualBarrierLetsTwoExecutionsStartTogether) {
  zp_test::LogCapture cap(3);
  ASSERT_EQ(ormand_nn_use_dual_barrier(env_, 1), 0);
  // Each wait needs a partner, hence two threads per round. Repeating it shows that the barrier
  // can be used again after a release.
  for (int round = 0; round < 3; ++round) {
    std::thread a([] { trisk::api::wait_dual_graph_barrier(); });
    std::thread b([] { trisk::api::wait_dual_graph_barrier(); });
    a.join();
    b.join();
  }
  EXPECT_TRUE(cap.contains("c_interface:1171:Waiting on dual-graph barrier.\n"));
  // Must be off before the wait below, which has no second thread to release it.
  ASSERT_EQ(ormand_nn_use_dual_barrier(env_, 0), 0);
  // Drops the lines of the rounds above, which would otherwise make the last check fail.
  cap.clear();
  trisk::api::wait_dual_graph_barrier();  // alone, without waiting
  EXPECT_FALSE(cap.contains("dual-graph"));
}

}  // namespace
}  // namespace frame_test
