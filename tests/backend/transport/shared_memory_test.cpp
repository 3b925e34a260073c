#include "backend/transport/shared_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "platform/test_loader.h"
#include "platform/test_sedu_mem.h"
#include "platform/zapcall.h"
#include "tests/support/ormand_log_capture.h"

namespace shared_memory_test {
namespace {

using zp_platform::SeduRange;

constexpr int32_t kFailed = 8003;
constexpr uint64_t kPage = 4096;

// A framework shared buffer whose first word is `tag`.
struct Buffer {
  explicit Buffer(uint32_t length = 2 * kPage, uint32_t tag = 0x5A5A0001u) {
    EXPECT_EQ(zapcall_shared_alloc(length, &fd, &host), 0u);
    std::memcpy(host, &tag, 4);
  }
  ~Buffer() { zapcall_shared_free(fd); }
  int32_t fd = -1;
  void* host = nullptr;
};

int32_t mod(int32_t mode, int32_t fd, uint64_t size, uint64_t* slot, uint64_t offset = 0, bool detachable = false) {
  return sharedMemoryMod(mode, fd, size, offset, {slot}, detachable);
}

uint64_t mapped() { return sharedMemoryMappedBytes.load(); }
uint64_t upper() { return sharedMemoryUpperMappedBytes.load(); }

bool isLive(const std::vector<SeduRange>& ranges, uint64_t address, uint64_t length) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const SeduRange& r) { return r.addr == address && r.length == length; });
}

uint32_t firstWord(uint64_t address) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), 4);
  return v;
}

TEST(SharedMemoryMod, UnknownModesFailWithTheirLine) {
  Buffer b;
  for (int32_t mode : {0, 10, 12, 21, 22, 24, -1, 1000}) {
    zp_test::OrmandLogCapture log(5);
    uint64_t slot = 0;
    EXPECT_EQ(mod(mode, b.fd, kPage, &slot), kFailed) << mode;
    EXPECT_TRUE(log.contains(" <E> sharedMemoryMod failed unknown mod " + std::to_string(mode) + "\n")) << mode;
    EXPECT_TRUE(log.contains(" <I> sharedMemoryMod mod: " + std::to_string(mode) + ", fd " + std::to_string(b.fd) +
                             "\n"));
  }
}

TEST(SharedMemoryMod, MapModesCountTheirBytesAndUnmapBringsThemBack) {
  struct Case {
    int32_t mode;
    uint32_t access;
  };
  const Case cases[] = {{1, 3}, {2, 0x23}, {7, 1}, {8, 0x21}, {16, 3}, {17, 3}, {18, 1}};
  Buffer b(2 * kPage, 0xC0FFEE01u);
  for (const Case& c : cases) {
    const uint64_t before = mapped(), upperBefore = upper();
    uint64_t slot = 0;
    ASSERT_EQ(mod(c.mode, b.fd, kPage, &slot), 0) << c.mode;
    Sedu_mem_request_t asked = zp_platform::sedu_mem_stats().last_request;
    EXPECT_EQ(asked.type, SEDU_MEM_MAP);
    EXPECT_EQ(asked.map.prot, c.access) << c.mode;
    EXPECT_EQ(asked.map.addr, 0u);
    ASSERT_NE(slot, 0u);
    EXPECT_EQ(firstWord(slot), 0xC0FFEE01u) << "the fd's bytes at the mapped address";
    EXPECT_EQ(mapped(), before + kPage);
    EXPECT_EQ(upper(), upperBefore);
    EXPECT_TRUE(isLive(zp_platform::sedu_mem_live_mappings(), slot, kPage));
    ASSERT_EQ(mod(3, b.fd, kPage, &slot), 0) << c.mode;
    EXPECT_EQ(mapped(), before);
    EXPECT_FALSE(isLive(zp_platform::sedu_mem_live_mappings(), slot, kPage));
  }
}

// The host names the range to undo: only what this side mapped, registered or
// reserved, at the size it was made with, reaches the platform.
TEST(SharedMemoryMod, UndoingARangeNotHeldIsRefusedAndLeavesItMapped) {
  Buffer b;
  uint64_t slot = 0;
  ASSERT_EQ(mod(1, b.fd, 2 * kPage, &slot), 0);
  const uint64_t address = slot, before = mapped();
  struct Case {
    int32_t mode;
    uint64_t address, size;
  };
  const Case cases[] = {{3, address, kPage},         {3, address + kPage, kPage}, {3, 0, 2 * kPage},
                        {3, address, 0},             {3, address, ~0ull},         {5, address, 2 * kPage},
                        {13, address, 2 * kPage},    {14, address, 2 * kPage},    {13, 0x10000, kPage},
                        {14, uint64_t{1} << 31, kPage}};
  for (const Case& c : cases) {
    zp_test::OrmandLogCapture log(5);
    uint64_t s = c.address;
    EXPECT_EQ(mod(c.mode, b.fd, c.size, &s), kFailed) << c.mode << " " << c.address << " " << c.size;
    EXPECT_EQ(mapped(), before);
    EXPECT_TRUE(isLive(zp_platform::sedu_mem_live_mappings(), address, 2 * kPage));
  }
  EXPECT_EQ(firstWord(address), 0x5A5A0001u);
  ASSERT_EQ(mod(3, b.fd, 2 * kPage, &slot), 0);
  // Twice is once too often.
  slot = address;
  EXPECT_EQ(mod(3, b.fd, 2 * kPage, &slot), kFailed);
}

TEST(SharedMemoryMod, MapThenRegisterUndoesTheMappingWhenTheRegistrationFails) {
  // An fd the framework never shared: it maps, but Sedu_mmap_get refuses it.
  int fd = memfd_create("not-shared", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kPage), 0);
  const uint64_t before = mapped();
  const size_t liveBefore = zp_platform::sedu_mem_live_mappings().size();
  zp_test::OrmandLogCapture log(5);
  uint64_t slot = 0;
  EXPECT_EQ(mod(4, fd, kPage, &slot), kFailed);
  EXPECT_TRUE(log.contains(" <E> Sedu_mmap_get failed, " + std::to_string(fd) + " is invalid\n"));
  EXPECT_TRUE(log.contains(" <E> sharedMemoryMod register " + std::to_string(fd) + " failed, unmap buffer\n"));
  EXPECT_EQ(mapped(), before);
  EXPECT_EQ(zp_platform::sedu_mem_live_mappings().size(), liveBefore);
  close(fd);
}

TEST(SharedMemoryMod, MapRegisterThenDeregisterDropsTheReferenceAndTheMapping) {
  Buffer b;
  const uint64_t before = mapped();
  uint64_t slot = 0;
  ASSERT_EQ(mod(4, b.fd, kPage, &slot), 0);
  EXPECT_EQ(mapped(), before + kPage);
  EXPECT_EQ(zp_platform::sedu_mmap_references(b.fd), 1u);
  // The registration gives the framework's own address of the buffer.
  EXPECT_EQ(slot, reinterpret_cast<uintptr_t>(b.host));
  zp_test::OrmandLogCapture log(5);
  ASSERT_EQ(mod(5, b.fd, kPage, &slot), 0);
  EXPECT_TRUE(log.contains(" <I> sharedMemoryDeregister " + std::to_string(b.fd) + "\n"));
  EXPECT_EQ(zp_platform::sedu_mmap_references(b.fd), 0u);
  EXPECT_EQ(mapped(), before);
  EXPECT_EQ(mod(5, b.fd, kPage, &slot), kFailed);

  // Mode 3 undoes the mapping of mode 4; the reference stays until mode 5.
  const size_t liveBefore = zp_platform::sedu_mem_live_mappings().size();
  ASSERT_EQ(mod(4, b.fd, kPage, &slot), 0);
  ASSERT_EQ(mod(3, b.fd, kPage, &slot), 0);
  EXPECT_EQ(mapped(), before);
  EXPECT_EQ(zp_platform::sedu_mem_live_mappings().size(), liveBefore);
  EXPECT_EQ(zp_platform::sedu_mmap_references(b.fd), 1u);
  EXPECT_EQ(mod(3, b.fd, kPage, &slot), kFailed);
  ASSERT_EQ(mod(5, b.fd, kPage, &slot), 0);
  EXPECT_EQ(zp_platform::sedu_mmap_references(b.fd), 0u);
  EXPECT_EQ(mapped(), before);
  EXPECT_EQ(firstWord(reinterpret_cast<uintptr_t>(b.host)), 0x5A5A0001u);
}

// A registration only references the framework's mapping: deregistering drops
// the reference and neither unmaps nor counts anything.
TEST(SharedMemoryMod, RegisterThenDeregisterLeavesTheFrameworksMappingAndTheCounters) {
  Buffer b(kPage, 0x0BADF00Du);
  const uint64_t before = mapped();
  const size_t liveBefore = zp_platform::sedu_mem_live_mappings().size();
  uint64_t slot = 0xAB00000000000000ull;
  ASSERT_EQ(mod(6, b.fd, 56, &slot), 0);
  // A pointer-sized write: the upper half keeps the caller's value.
  EXPECT_EQ(static_cast<uint32_t>(slot), reinterpret_cast<uintptr_t>(b.host));
  EXPECT_EQ(slot >> 32, 0xAB000000u);
  EXPECT_EQ(zp_platform::sedu_mmap_references(b.fd), 1u);
  EXPECT_EQ(mapped(), before);
  ASSERT_EQ(mod(5, b.fd, 56, &slot), 0);
  EXPECT_EQ(zp_platform::sedu_mmap_references(b.fd), 0u);
  EXPECT_EQ(mapped(), before);
  EXPECT_EQ(zp_platform::sedu_mem_live_mappings().size(), liveBefore);
  EXPECT_EQ(firstWord(reinterpret_cast<uintptr_t>(b.host)), 0x0BADF00Du);
  // An fd the framework does not know.
  zp_test::OrmandLogCapture log(5);
  uint64_t other = 0;
  EXPECT_EQ(mod(6, 9999, 56, &other), kFailed);
  EXPECT_TRUE(log.contains(" <E> Sedu_mmap_get failed, 9999 is invalid\n"));
}

TEST(SharedMemoryMod, ReserveMapIntoUnmapKeepsTheReservationThenRelease) {
  struct Case {
    int32_t reserveMode, mapMode;
    uint32_t flags, access;
  };
  const Case cases[] = {{9, 15, 0, 3}, {9, 11, 0, 1}, {23, 19, 2, 0x21}, {23, 20, 2, 0x23}};
  Buffer b(kPage, 0xFEEDBEEFu);
  for (const Case& c : cases) {
    const uint64_t before = mapped();
    uint64_t reserved = 0;
    ASSERT_EQ(mod(c.reserveMode, -1, 4 * kPage, &reserved), 0);
    Sedu_mem_request_t asked = zp_platform::sedu_mem_stats().last_request;
    EXPECT_EQ(asked.type, SEDU_RESERVE_VA);
    EXPECT_EQ(asked.reserve_va.alignment_kind, 1u);
    EXPECT_EQ(asked.reserve_va.region_kind, c.flags);
    ASSERT_NE(reserved, 0u);
    EXPECT_TRUE(isLive(zp_platform::sedu_mem_live_reservations(), reserved, 4 * kPage));

    uint64_t at = reserved + kPage;
    ASSERT_EQ(mod(c.mapMode, b.fd, kPage, &at), 0) << c.mapMode;
    asked = zp_platform::sedu_mem_stats().last_request;
    EXPECT_EQ(asked.map.addr, reserved + kPage);
    EXPECT_EQ(asked.map.prot, c.access);
    EXPECT_EQ(firstWord(reserved + kPage), 0xFEEDBEEFu) << "the fd's bytes at the reserved address";
    // The same place twice, and a range reaching out of the reservation.
    uint64_t again = reserved + kPage, out = reserved + 3 * kPage;
    EXPECT_EQ(mod(c.mapMode, b.fd, kPage, &again), kFailed);
    EXPECT_EQ(mod(c.mapMode, b.fd, 2 * kPage, &out), kFailed);

    ASSERT_EQ(mod(13, b.fd, kPage, &at), 0);
    EXPECT_FALSE(isLive(zp_platform::sedu_mem_live_mappings(), reserved + kPage, kPage));
    EXPECT_TRUE(isLive(zp_platform::sedu_mem_live_reservations(), reserved, 4 * kPage));
    EXPECT_EQ(mod(13, b.fd, kPage, &at), kFailed);

    // A release takes what is still mapped inside with it.
    uint64_t last = reserved + 3 * kPage;
    ASSERT_EQ(mod(c.mapMode, b.fd, kPage, &last), 0);
    ASSERT_EQ(mod(14, -1, 4 * kPage, &reserved), 0);
    EXPECT_FALSE(isLive(zp_platform::sedu_mem_live_reservations(), reserved, 4 * kPage));
    EXPECT_FALSE(isLive(zp_platform::sedu_mem_live_mappings(), last, kPage));
    EXPECT_EQ(mod(13, b.fd, kPage, &last), kFailed);
    EXPECT_EQ(mod(14, -1, 4 * kPage, &reserved), kFailed);
    // None of it is counted.
    EXPECT_EQ(mapped(), before);
  }
}

TEST(SharedMemoryMod, MappingIntoAnAddressNotReservedIsRefused) {
  Buffer b;
  uint64_t mappedHere = 0;
  ASSERT_EQ(mod(1, b.fd, kPage, &mappedHere), 0);
  for (uint64_t address : {uint64_t{0}, mappedHere, uint64_t{1} << 31, uint64_t{0xFFFFFFFF}, uint64_t{1} << 62}) {
    uint64_t slot = address;
    EXPECT_EQ(mod(15, b.fd, kPage, &slot), kFailed) << address;
  }
  EXPECT_EQ(firstWord(mappedHere), 0x5A5A0001u);
  ASSERT_EQ(mod(3, b.fd, kPage, &mappedHere), 0);
}

TEST(SharedMemoryMod, PlatformRefusalsOfTheReservationFamilyAre8003WithTheirStatus) {
  Buffer b;
  zp_test::OrmandLogCapture log(5);
  for (uint64_t size : {uint64_t{0}, uint64_t{1} << 32, uint64_t{1} << 62, ~0ull}) {
    uint64_t slot = 77;
    EXPECT_EQ(mod(9, -1, size, &slot), kFailed) << size;
    EXPECT_EQ(slot, 0u);
  }
  EXPECT_EQ(log.count(" <E> Reservation of DSP VA failed, err = 22\n"), 4u);
  uint64_t reserved = 0;
  ASSERT_EQ(mod(9, -1, 2 * kPage, &reserved), 0);
  uint64_t at = reserved;
  EXPECT_EQ(mod(15, -1, kPage, &at), kFailed);  // no such buffer
  EXPECT_TRUE(log.contains(" <E> Map reserved DSP VA failed, err = 9\n"));
  EXPECT_FALSE(isLive(zp_platform::sedu_mem_live_mappings(), reserved, kPage));
  ASSERT_EQ(mod(15, b.fd, kPage, &at), 0);
  ASSERT_EQ(mod(14, -1, 2 * kPage, &reserved), 0);
}

TEST(SharedMemoryMod, DetachableOnlyAddsTheWarning) {
  Buffer b;
  zp_test::OrmandLogCapture log(5);
  uint64_t slot = 0;
  EXPECT_EQ(mod(1, b.fd, kPage, &slot, 0, true), 0);
  EXPECT_TRUE(log.contains(" <W> Detachable is not supported on Skel side.\n"));
  EXPECT_EQ(mod(3, b.fd, kPage, &slot, 0, true), 0);
  EXPECT_EQ(mod(10, b.fd, kPage, &slot, 0, true), kFailed);
  EXPECT_EQ(log.count(" <W> Detachable is not supported on Skel side.\n"), 3u);
}

TEST(SharedMemoryMod, AMissingSlotOrAFailedMappingIs8003) {
  Buffer b;
  zp_test::OrmandLogCapture log(5);
  EXPECT_EQ(sharedMemoryMod(1, b.fd, kPage, 0, {}, false), kFailed);
  EXPECT_EQ(sharedMemoryMod(1, b.fd, kPage, 0, {nullptr}, false), kFailed);
  EXPECT_TRUE(log.contains(" <E> Error: dspVA points to nullptr\n"));
  const uint64_t before = mapped();
  uint64_t slot = 0;
  for (uint64_t size : {uint64_t{0}, uint64_t{1} << 32, ~0ull, uint64_t{1} << 62}) {
    EXPECT_EQ(mod(1, b.fd, size, &slot), kFailed) << size;
    EXPECT_EQ(mapped(), before);
  }
  EXPECT_EQ(mod(1, -1, kPage, &slot), kFailed);
  EXPECT_TRUE(log.contains(" <E> Sedu map failed.\n"));
  EXPECT_TRUE(log.contains(" <E> sharedMemoryMmap failed for fd -1 size 4096\n"));
}

// The look-up answers, after every kind of change, what a walk over the
// ranges the test itself knows to be held answers: the room to the end of the
// first one holding the address, and nothing for an address in none (a
// reservation's own addresses and a range let go included).
TEST(SharedMemoryMod, RoomsFollowEveryMappingRegistrationAndReservation) {
  Buffer a(2 * kPage, 1), b(kPage, 2), c(kPage, 3), d(kPage, 4);
  struct Range {
    uint64_t base, size;
  };
  std::vector<Range> held;  // in the order they were made
  std::vector<uint64_t> probes;
  auto add = [&](uint64_t base, uint64_t size) {
    held.push_back({base, size});
    for (uint64_t p : {base - 1, base, base + 1, base + size - 1, base + size, base + size / 2}) probes.push_back(p);
  };
  auto drop = [&](uint64_t base) {
    held.erase(std::remove_if(held.begin(), held.end(), [&](const Range& r) { return r.base == base; }), held.end());
  };
  auto check = [&](const char* step) {
    for (uint64_t p : probes) {
      bool want = false;
      uint64_t wantRoom = 0;
      for (const Range& r : held)
        if (p >= r.base && p < r.base + r.size) {
          want = true;
          wantRoom = r.base + r.size - p;
          break;
        }
      uint64_t room = 0xDEAD;
      EXPECT_EQ(sharedMemoryRoomAt(p, room), want) << step << " at 0x" << std::hex << p;
      if (want) {
        EXPECT_EQ(room, wantRoom) << step << " at 0x" << std::hex << p;
      }
      // Several in a row under one hold answer alike.
      const SharedMemoryRooms rooms;
      uint64_t again = 0xDEAD;
      EXPECT_EQ(rooms.at(p, again), want) << step;
      if (want) {
        EXPECT_EQ(again, wantRoom) << step;
      }
    }
  };
  check("nothing held");
  uint64_t sa = 0;
  ASSERT_EQ(mod(1, a.fd, 2 * kPage, &sa), 0);
  add(sa, 2 * kPage);
  check("mapped");
  uint64_t sb = 0;
  ASSERT_EQ(mod(6, b.fd, 56, &sb), 0);
  add(sb, 56);
  check("registered");
  const std::vector<SeduRange> liveBefore = zp_platform::sedu_mem_live_mappings();
  uint64_t sc = 0;
  ASSERT_EQ(mod(4, c.fd, kPage, &sc), 0);
  add(sc, kPage);
  // The mapping mode 4 made is held too, after the registered address.
  uint64_t scMapped = 0;
  for (const SeduRange& r : zp_platform::sedu_mem_live_mappings())
    if (!isLive(liveBefore, r.addr, r.length)) scMapped = r.addr;
  ASSERT_NE(scMapped, 0u);
  add(scMapped, kPage);
  check("mapped and registered");
  uint64_t reserved = 0;
  ASSERT_EQ(mod(9, -1, 4 * kPage, &reserved), 0);
  for (uint64_t p : {reserved, reserved + kPage, reserved + 4 * kPage - 1}) probes.push_back(p);
  check("reserved: its own addresses are no room");
  uint64_t inside = reserved + kPage;
  ASSERT_EQ(mod(15, d.fd, kPage, &inside), 0);
  add(reserved + kPage, kPage);
  check("mapped inside the reservation");
  // Mode 3 on mode 4's registration undoes the mapping, the address stays registered.
  ASSERT_EQ(mod(3, c.fd, kPage, &sc), 0);
  drop(scMapped);
  check("mapping of the registration undone");
  ASSERT_EQ(mod(5, c.fd, kPage, &sc), 0);
  drop(sc);
  check("deregistered");
  EXPECT_EQ(mod(3, a.fd, 3 * kPage, &sa), kFailed);  // a refused change keeps every range
  check("refused unmap");
  ASSERT_EQ(mod(3, a.fd, 2 * kPage, &sa), 0);
  drop(sa);
  check("unmapped");
  ASSERT_EQ(mod(14, -1, 4 * kPage, &reserved), 0);
  drop(reserved + kPage);
  check("reservation released with its mapping");
  ASSERT_EQ(mod(5, b.fd, 56, &sb), 0);
  drop(sb);
  check("nothing held again");
}

// The line an undo of a range in use logs, written out from its words.
std::string inUseLine(int32_t mode, uint64_t address, uint64_t size) {
  char line[160];
  std::snprintf(line, sizeof line, " <E> sharedMemoryMod mod %d: 0x%llx (%llu bytes) is in use by a graph or a request here\n",
                mode, static_cast<unsigned long long>(address), static_cast<unsigned long long>(size));
  return line;
}

// Each kind of range this side holds, used, and each undo of it: refused with
// 8003, the in-use line and the mode's own failure line, the platform's
// mapping (or reservation, or reference) as it was and its bytes readable.
// The use given back, the same undo goes through.
TEST(SharedMemoryPins, EachUndoOfARangeInUseIsRefusedUntilTheUseGoesBack) {
  struct Case {
    const char* what;
    int32_t makeMode;  // 1 map, 4 map and register, 6 register, 15 map into a reservation, 9 reserve
    int32_t undoMode;
    const char* failLine;  // the mode's own line after the in-use one, %d the fd; or none
  };
  const Case cases[] = {
      {"a mapping, unmapped", 1, 3, " <E> sharedMemoryMod munmap %d failed\n"},
      {"a mapped registration, unmapped", 4, 3, " <E> sharedMemoryMod munmap %d failed\n"},
      {"a mapped registration, deregistered", 4, 5, " <E> sharedMemoryMod deregister fd %d failed\n"},
      {"a registration, deregistered", 6, 5, " <E> sharedMemoryMod deregister fd %d failed\n"},
      {"a mapping inside a reservation, unmapped", 15, 13, nullptr},
      {"a mapping inside a reservation, its reservation released", 15, 14, nullptr},
      {"a reservation, released", 9, 14, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Buffer b(kPage, 0xCAFE0001u);
    const uint64_t size = c.makeMode == 6 ? 56 : kPage;
    uint64_t reserved = 0;
    uint64_t slot = 0;
    if (c.makeMode == 15 || c.makeMode == 9) {
      ASSERT_EQ(mod(9, -1, 2 * kPage, &reserved), 0);
      slot = reserved + kPage;
      if (c.makeMode == 15) {
        ASSERT_EQ(mod(15, b.fd, kPage, &slot), 0);
      }
    } else {
      ASSERT_EQ(mod(c.makeMode, b.fd, size, &slot), 0);
    }
    const uint32_t references = zp_platform::sedu_mmap_references(b.fd);
    const size_t mappings = zp_platform::sedu_mem_live_mappings().size();
    const uint64_t before = mapped();
    SharedMemoryPins pins;
    if (c.makeMode == 9) {
      ASSERT_TRUE(sharedMemoryPinReservation(reserved + 16, 32, pins));
    } else if (c.makeMode == 15) {
      ASSERT_TRUE(sharedMemoryPinInner(slot, kPage, pins));
    } else {
      ASSERT_TRUE(sharedMemoryPinMapped(slot + 8, 16, pins));
    }
    EXPECT_EQ(pins.size(), 1u);
    // What the undo names: the range itself (a reservation for mode 14).
    const uint64_t undoAddress = c.undoMode == 14 ? reserved : slot;
    const uint64_t undoSize = c.undoMode == 14 ? 2 * kPage : size;
    {
      zp_test::OrmandLogCapture log(5);
      uint64_t s = undoAddress;
      EXPECT_EQ(mod(c.undoMode, c.undoMode == 14 ? -1 : b.fd, undoSize, &s), kFailed);
      EXPECT_TRUE(log.contains(inUseLine(c.undoMode, undoAddress, undoSize))) << ::testing::PrintToString(log.texts());
      if (c.failLine) {
        char line[96];
        std::snprintf(line, sizeof line, c.failLine, b.fd);
        EXPECT_TRUE(log.contains(line));
      }
      EXPECT_FALSE(log.contains("Sedu_mmap_put")) << "the reference is not given back";
    }
    EXPECT_EQ(zp_platform::sedu_mmap_references(b.fd), references);
    EXPECT_EQ(zp_platform::sedu_mem_live_mappings().size(), mappings);
    EXPECT_EQ(mapped(), before);
    if (reserved) {
      EXPECT_TRUE(isLive(zp_platform::sedu_mem_live_reservations(), reserved, 2 * kPage));
    }
    if (c.makeMode != 9) {
      EXPECT_EQ(firstWord(slot), 0xCAFE0001u);
    }
    pins.release();
    EXPECT_EQ(pins.size(), 0u);
    uint64_t s = undoAddress;
    EXPECT_EQ(mod(c.undoMode, c.undoMode == 14 ? -1 : b.fd, undoSize, &s), 0);
    // What is left of the range goes as well.
    if (c.makeMode == 4) {
      s = slot;
      EXPECT_EQ(mod(c.undoMode == 3 ? 5 : 3, b.fd, size, &s), c.undoMode == 3 ? 0 : kFailed);
    }
    if (c.undoMode == 13) {
      s = reserved;
      EXPECT_EQ(mod(14, -1, 2 * kPage, &s), 0);
    }
    EXPECT_EQ(zp_platform::sedu_mmap_references(b.fd), 0u);
    if (reserved) {
      EXPECT_FALSE(isLive(zp_platform::sedu_mem_live_reservations(), reserved, 2 * kPage));
    }
  }
}

// Uses are counted per holder, one per range however often it is found;
// every holder must give its use back before the undo goes through. A look-up
// that does not fit takes no use; moved uses stay uses.
TEST(SharedMemoryPins, UsesAreCountedPerHolderOncePerRange) {
  Buffer a(2 * kPage), b(kPage);
  uint64_t sa = 0, sb = 0;
  ASSERT_EQ(mod(1, a.fd, 2 * kPage, &sa), 0);
  ASSERT_EQ(mod(1, b.fd, kPage, &sb), 0);
  auto unmapA = [&] {
    uint64_t s = sa;
    return mod(3, a.fd, 2 * kPage, &s);
  };
  SharedMemoryPins first, second;
  // Found three times by the same holder, and once through a hold of the table.
  ASSERT_TRUE(sharedMemoryPinMapped(sa, 1, first));
  ASSERT_TRUE(sharedMemoryPinMapped(sa + kPage, kPage, first));
  {
    const SharedMemoryRooms rooms;
    uint64_t room = 0;
    ASSERT_TRUE(rooms.at(sa + 100, room, &first));
    EXPECT_EQ(room, 2 * kPage - 100);
    ASSERT_TRUE(rooms.at(sb, room, &first));
  }
  EXPECT_EQ(first.size(), 2u);
  ASSERT_TRUE(sharedMemoryPinMapped(sa, 2 * kPage, second));
  // Too long, or in nothing held: no use taken.
  EXPECT_FALSE(sharedMemoryPinMapped(sb, kPage + 1, second));
  EXPECT_FALSE(sharedMemoryPinMapped(0xDEAD0000u, 1, second));
  EXPECT_FALSE(sharedMemoryPinReservation(sa, 1, second));
  EXPECT_FALSE(sharedMemoryPinInner(sa, 2 * kPage, second));
  EXPECT_EQ(second.size(), 1u);
  first.release();
  EXPECT_EQ(unmapA(), kFailed) << "the second holder still uses it";
  {
    uint64_t s = sb;
    EXPECT_EQ(mod(3, b.fd, kPage, &s), 0) << "the first holder's use of b went back";
  }
  // Moved, the use goes with it; the moved-from holder gives back nothing.
  SharedMemoryPins moved(std::move(second));
  EXPECT_EQ(second.size(), 0u);
  second.release();
  EXPECT_EQ(unmapA(), kFailed);
  SharedMemoryPins assigned;
  assigned = std::move(moved);
  EXPECT_EQ(unmapA(), kFailed);
  assigned.release();
  assigned.release();
  EXPECT_EQ(unmapA(), 0);
  EXPECT_EQ(unmapA(), kFailed) << "twice is once too often";
}

// A holder with more ranges than it keeps inline, and one destroyed without
// a release: every use goes back.
TEST(SharedMemoryPins, ManyRangesAndADestroyedHolder) {
  std::vector<std::unique_ptr<Buffer>> buffers;
  std::vector<uint64_t> slots;
  for (int i = 0; i < 9; ++i) {
    buffers.push_back(std::make_unique<Buffer>(kPage, 0x100u + i));
    uint64_t s = 0;
    ASSERT_EQ(mod(1, buffers.back()->fd, kPage, &s), 0);
    slots.push_back(s);
  }
  {
    SharedMemoryPins pins;
    for (uint64_t s : slots) ASSERT_TRUE(sharedMemoryPinMapped(s, kPage, pins));
    EXPECT_EQ(pins.size(), slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
      uint64_t s = slots[i];
      EXPECT_EQ(mod(3, buffers[i]->fd, kPage, &s), kFailed) << i;
      EXPECT_EQ(firstWord(slots[i]), 0x100u + i);
    }
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    uint64_t s = slots[i];
    EXPECT_EQ(mod(3, buffers[i]->fd, kPage, &s), 0) << i;
  }
}

// The entry point is looked up once per process: these run in a child process
// of their own.
class NoMemRequest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(NoMemRequest, ReservationModesAnswerWithoutAnEntryPoint) {
  EXPECT_EXIT(
      {
        zp_test_loader_hide_symbol("Sedu_mem_request", 1);
        zp_test::OrmandLogCapture log(5);
        Buffer b;
        uint64_t slot = 0x10000;
        bool ok = mod(13, b.fd, kPage, &slot) == 0;  // nothing can be mapped into a reservation
        ok &= mod(14, -1, kPage, &slot) == 0;
        uint64_t reserved = 0;
        ok &= mod(9, -1, kPage, &reserved) == kFailed && reserved == 0;
        ok &= mod(23, -1, kPage, &reserved) == kFailed;
        for (int32_t mode : {11, 15, 19, 20}) {
          uint64_t at = 0x10000;
          ok &= mod(mode, b.fd, kPage, &at) == kFailed;  // nothing mapped is no success
        }
        ok &= log.count(" <I> Sedu_mem_request not supported on this platform\n") == 1;
        ok &= !isMemRequestAvailable() && getMemRequestEntry().entry == nullptr;
        // Plain mappings do not depend on the lookup.
        uint64_t plain = 0;
        ok &= mod(1, b.fd, kPage, &plain) == 0 && mod(3, b.fd, kPage, &plain) == 0;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(NoMemRequest, TheLookupFindsTheEntryPointOnce) {
  EXPECT_EXIT(
      {
        zp_test::OrmandLogCapture log(5);
        bool ok = isMemRequestAvailable() && getMemRequestEntry().looked;
        // Hidden later, it stays found.
        zp_test_loader_hide_symbol("Sedu_mem_request", 1);
        ok &= isMemRequestAvailable();
        ok &= !log.contains("not supported");
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace shared_memory_test
