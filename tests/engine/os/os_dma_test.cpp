/*
 * Checks how a host buffer, given as a file descriptor, is mapped and unmapped, and how extended
 * address space is reserved and given back. The fixture makes a memfd with a known string in it,
 * so a test can prove a mapping by reading through the returned address. The platform side records
 * the calls it receives: a test resets the statistics, makes a call and compares the recorded
 * arguments. The mapping call chosen depends on the mode and on nn_dma_probe_platform, which has
 * to run again whenever optional calls are switched off or restored.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/os/os_dma.h"
#include "os_api.h"
#include "platform/test_control.h"
#include "platform/test_sedu_mem.h"
#include "tests/support/log_capture.h"

namespace os_dma_test {
namespace {

constexpr size_t kLen = 65536;

class OsDma : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = memfd_create("dma_buffer", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    // A new memfd has length zero, and touching a mapping beyond the end of the file raises
    // SIGBUS, so it gets its size first.
    ASSERT_EQ(ftruncate(fd_, kLen), 0);
    // What the host wrote into its buffer, visible through any mapping of it.
    ASSERT_EQ(pwrite(fd_, "host data", 9, 100), 9);
    zp_platform::sedu_mem_stats_reset();
  }
  void TearDown() override {
    close(fd_);
    zp_test_restore_optionals();
    // The probe comes after the restore, because it has to see the optional calls present again;
    // the other order would leave the next test on the plain mapping.
    nn_dma_probe_platform();
  }
  int fd_ = -1;
};

TEST_F(OsDma, ProtectionAndPathFollowTheMode) {
  // Only modes 4 and 5 go through a memory request. The values outside 1 to 5 get the protection
  // of mode 5, 0x23, but take the Sedu_mmap2 path.
  struct Case {
    int32_t mode;
    uint32_t prot;
    const char* via;  // the mapping call, or "request"
  } cases[] = {
      {1, 0x11, "Sedu_mmap2"}, {2, 0x11, "Sedu_mmap2"}, {3, 0x13, "Sedu_mmap2"}, {4, 0x21, "request"},
      {5, 0x23, "request"},    {0, 0x23, "Sedu_mmap2"}, {6, 0x23, "Sedu_mmap2"}, {-1, 0x23, "Sedu_mmap2"},
  };
  for (const Case& c : cases) {
    // The unmap that ends the previous pass is itself a request, so without this reset a
    // Sedu_mmap2 mode would not find the request count at 0.
    zp_platform::sedu_mem_stats_reset();
    uint64_t va = nn_dma_mmap(fd_, kLen, c.mode, false);
    ASSERT_NE(va, 0u) << c.mode;
    auto st = zp_platform::sedu_mem_stats();
    if (std::string(c.via) == "request") {
      EXPECT_EQ(st.mmap_calls, 0u) << c.mode;
      ASSERT_EQ(st.requests, 1u) << c.mode;
      const Sedu_mem_request_t& r = st.last_request;
      EXPECT_EQ(r.type, SEDU_MEM_MAP);
      EXPECT_EQ(r.map.addr, 0u);
      EXPECT_EQ(r.map.length, kLen);
      EXPECT_EQ(r.map.prot, c.prot) << c.mode;
      EXPECT_EQ(r.map.flags, 0u);
      EXPECT_EQ(r.map.fd, fd_);
      EXPECT_EQ(r.map.offset, 0u);
    } else {
      EXPECT_EQ(st.requests, 0u) << c.mode;
      ASSERT_EQ(st.mmap_calls, 1u) << c.mode;
      EXPECT_EQ(st.last_mmap.via, c.via) << c.mode;
      EXPECT_EQ(st.last_mmap.prot, static_cast<int>(c.prot)) << c.mode;
      EXPECT_EQ(st.last_mmap.flags, 0);
      EXPECT_EQ(st.last_mmap.fd, fd_);
      EXPECT_EQ(st.last_mmap.length, kLen);
    }
    // A real mapping of the host buffer.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(static_cast<uintptr_t>(va)) + 100, "host data", 9), 0);
    nn_dma_munmap(va, kLen);
  }
}

TEST_F(OsDma, WithoutTheSecondGenerationCallsThePlainMappingIsUsed) {
  // Losing either call of the pair is enough to move mapping to Sedu_mmap, even when Sedu_mmap2
  // itself is still present. The restore at the top of each pass keeps just one of them absent at
  // a time.
  for (const char* absent : {"Sedu_mmap2", "Sedu_munmap2"}) {
    zp_test_restore_optionals();
    ASSERT_EQ(zp_test_set_optional_present(absent, 0), 0);
    nn_dma_probe_platform();
    zp_platform::sedu_mem_stats_reset();
    uint64_t va = nn_dma_mmap(fd_, kLen, 3, false);
    ASSERT_NE(va, 0u) << absent;
    EXPECT_EQ(zp_platform::sedu_mem_stats().last_mmap.via, "Sedu_mmap") << absent;
    EXPECT_EQ(zp_platform::sedu_mem_stats().last_mmap.prot, 0x13);
    nn_dma_munmap(va, kLen);
  }
}

TEST_F(OsDma, ASuccessfulMappingIsReportedAsAWarning) {
  zp_test::LogCapture cap(1);
  uint64_t va = nn_dma_mmap(fd_, kLen, 1, false);
  ASSERT_NE(va, 0u);
  auto m = cap.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].level, 1);
  EXPECT_EQ(m[0].format, "%s:1716:WARNING:kelvo mmap for FD %d [%llu B] fenro_va 0x%llx\n");
  char expect[128];
  std::snprintf(expect, sizeof expect, "os_fenro:1716:WARNING:kelvo mmap for FD %d [65536 B] fenro_va 0x%llx\n", fd_,
                static_cast<unsigned long long>(va));
  EXPECT_EQ(m[0].text, expect);
  cap.clear();
  nn_dma_munmap(va, kLen);
  m = cap.messages();
  ASSERT_EQ(m.size(), 1u);
  std::snprintf(expect, sizeof expect, "os_fenro:1722:WARNING:kelvo munmap for [65536 B] fenro_va 0x%llx\n",
                static_cast<unsigned long long>(va));
  EXPECT_EQ(m[0].text, expect);
  // Unmapping goes out as a memory request although mode 1 was mapped through Sedu_mmap2, so it is
  // found in last_request.
  auto st = zp_platform::sedu_mem_stats();
  EXPECT_EQ(st.last_request.type, SEDU_MEM_UNMAP);
  EXPECT_EQ(st.last_request.unmap.addr, va);
  EXPECT_EQ(st.last_request.unmap.length, kLen);
}

TEST_F(OsDma, FailuresGiveZeroAndSayWhy) {
  struct Case {
    const char* what;
    int fd;
    // 1 << 32 is 4294967296, one more than the largest length accepted, which is the largest
    // 32-bit value.
    uint64_t length;
    int32_t mode;
    bool combined;
    std::string error;  // the error text, "" for none
    // False where the arguments are turned down before any platform call; descriptor 3 in those
    // rows is therefore never used and need not be open.
    bool platform_asked;
  } cases[] = {
      {"combined aperture", 3, kLen, 1, true,
       "os_fenro:1642::ERROR:Combined aperture feature currently not supported on V79 and above\n", false},
      {"length of 4 GiB", 3, 1ull << 32, 1, false,
       "os_fenro:1695::ERROR:Desired mmap length 4294967296 exceeds supported maximum length 4294967295\n", false},
      {"request refused", -1, kLen, 4, false,
       "os_fenro:1682::ERROR:Failed to mmap, retval=" + std::to_string(EBADF) + ". fd=-1 len=65536 prot=0x21\n", true},
      {"mapping refused", -1, kLen, 3, false, "", true},
  };
  for (const Case& c : cases) {
    zp_platform::sedu_mem_stats_reset();
    // Level 0 keeps errors only. The "mapping refused" row thus sees no message, while its warning
    // at level 1 is checked in the next test.
    zp_test::LogCapture cap(0);
    EXPECT_EQ(nn_dma_mmap(c.fd, c.length, c.mode, c.combined), 0u) << c.what;
    auto m = cap.messages();
    if (c.error.empty()) {
      EXPECT_TRUE(m.empty()) << c.what;
    } else {
      ASSERT_EQ(m.size(), 1u) << c.what;
      EXPECT_EQ(m[0].text, c.error);
    }
    auto st = zp_platform::sedu_mem_stats();
    // The sum covers both paths: mode 4 fails in a request, mode 3 in a mapping call.
    EXPECT_EQ(st.mmap_calls + st.requests > 0, c.platform_asked) << c.what;
  }
}

TEST_F(OsDma, AFailedMappingStillReportsItsAttempt) {
  zp_test::LogCapture cap(1);
  // A refused mapping gives the same warning as a successful one; only the address 0x0 tells them
  // apart.
  EXPECT_EQ(nn_dma_mmap(-1, kLen, 3, false), 0u);
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0].text, "os_fenro:1716:WARNING:kelvo mmap for FD -1 [65536 B] fenro_va 0x0\n");
}

TEST_F(OsDma, AFailedUnmapIsLogged) {
  zp_test::LogCapture cap(0);
  nn_dma_munmap(0x1001, 4096);  // not page aligned
  ASSERT_EQ(cap.messages().size(), 1u);
  // dsp_va is printed in hexadecimal without a prefix, so 0x1001 reads 1001, while len is decimal.
  EXPECT_EQ(cap.messages()[0].text,
            "os_fenro:1732::ERROR:Failed to munmap, retval=" + std::to_string(EINVAL) + ". dsp_va=1001 len=4096\n");
}

TEST_F(OsDma, ExtendedAddressSpaceIsReservedAndGivenBack) {
  zp_test::LogCapture cap(1);
  const uint64_t len = 1 << 20;
  uint64_t va = nn_dma_reserve_extended_va(len);
  ASSERT_NE(va, 0u);
  auto st = zp_platform::sedu_mem_stats();
  EXPECT_EQ(st.last_request.type, SEDU_RESERVE_VA);
  EXPECT_EQ(st.last_request.reserve_va.length, len);
  EXPECT_EQ(st.last_request.reserve_va.alignment_kind, 1u);
  EXPECT_EQ(st.last_request.reserve_va.region_kind, 2u);
  // The record holds 0 here although va is not 0, so it shows the request as it was passed in,
  // before an address was filled in.
  EXPECT_EQ(st.last_request.reserve_va.out_addr, 0u);
  ASSERT_EQ(cap.messages().size(), 1u);
  char expect[128];
  std::snprintf(expect, sizeof expect, "os_fenro:1774:WARNING:reserved extended VA: 0x%llx len=1048576\n",
                static_cast<unsigned long long>(va));
  EXPECT_EQ(cap.messages()[0].text, expect);
  cap.clear();
  nn_dma_unreserve_va(va, len);
  // Unlike nn_dma_munmap, a successful unreserve logs nothing at level 1.
  EXPECT_TRUE(cap.messages().empty());
  st = zp_platform::sedu_mem_stats();
  EXPECT_EQ(st.last_request.type, SEDU_UNRESERVE_VA);
  EXPECT_EQ(st.last_request.unreserve_va.addr, va);
  EXPECT_EQ(st.last_request.unreserve_va.length, len);
}

TEST_F(OsDma, ReservationFailuresAreLogged) {
  zp_test::LogCapture cap(0);
  // A length of zero is not caught early: the platform refuses it with EINVAL, which ends up in
  // the message, and the caller gets 0.
  EXPECT_EQ(nn_dma_reserve_extended_va(0), 0u);
  nn_dma_unreserve_va(0x1001, 4096);
  auto m = cap.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].text, "os_fenro:1771::ERROR:SEDU_RESERVE_VA failed: ret=" + std::to_string(EINVAL) + " len=0\n");
  EXPECT_EQ(m[1].text, "os_fenro:1792::ERROR:SEDU_UNRESERVE_VA failed: ret=" + std::to_string(EINVAL) +
                           " va=0x1001 len=4096\n");
}

}  // namespace
}  // namespace os_dma_test
