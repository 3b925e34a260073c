/*
 * Exercises the registries of profile handles and events: creating, finding, resetting, removing
 * and freeing them. Handles are looked up by address and events by id, and both registries are
 * shared by the whole process, so a test has to give back what it creates or it disturbs the next
 * one. Events form a tree under a handle, and a reset must take the whole tree out of the event
 * registry.
 */
#include "backend/profiling/profile_objects.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/ormand_log_capture.h"

namespace profile_objects_test {
namespace {

using namespace zelto::pexil;

TEST(ProfileObjects, HandlesAndEventIdsRecycleSmallestFirst) {
  zp_test::OrmandLogCapture log(2);
  ProfileObject* a = nullptr;
  ProfileObject* b = nullptr;
  ASSERT_EQ(createProfile(&a, 7, 2), 0u);
  ASSERT_EQ(createProfile(&b, 8, 7001), 0u);
  EXPECT_EQ(a->ownerWord, 7u);
  EXPECT_EQ(b->level, 7001u);
  std::vector<ProfileObject*> all;
  ASSERT_EQ(getAllProfileHandles(all), 0u);
  // Holds only while no other handle is registered, so tests that ran earlier must have released
  // theirs.
  EXPECT_EQ(all, (std::vector<ProfileObject*>{a, b}));
  // The vector still holds two handles and is refused as it is, neither cleared nor extended.
  EXPECT_EQ(getAllProfileHandles(all), 1004u);
  EXPECT_TRUE(log.contains(" <E> output vector for getting all profile handles is not empty!\n"));
  EXPECT_EQ(all.size(), 2u);

  uint64_t ids[4];
  // With a null name the event takes its name from the code, as the checks on 3002 below show.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(createProfileEvent(&a, nullptr, 3002 + i, &ids[i]), 0u);
  const uint64_t first = ids[0];
  for (int i = 1; i < 4; ++i) EXPECT_GT(ids[i], ids[i - 1]);
  ProfileRecord* r = nullptr;
  ASSERT_EQ(getProfileEventRecord(ids[0], &r), 0u);
  EXPECT_EQ(r->name, "ZELTO accelerator (execute) time");
  EXPECT_EQ(r->identifier, "DSP");
  EXPECT_EQ(r->valueType, 0x0164u);
  EXPECT_EQ(r->unit, 1u);
  EXPECT_EQ(r->opWord, ~0ull);
  EXPECT_EQ(getEventOwnerProfile(ids[0]), a);

  EXPECT_EQ(zeltoProfileReset(a), 0u);
  // Both outputs start with values that cannot be right, so the checks prove that the call sets
  // them for a handle without events.
  const uint64_t* list = reinterpret_cast<const uint64_t*>(1);
  uint64_t count = 9;
  ASSERT_EQ(getProfileEvents(&a, &list, &count), 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0u);
  uint64_t again = 0;
  // The id was released by a and is handed out again under b, so the ids are shared between
  // handles.
  ASSERT_EQ(createProfileEvent(&b, nullptr, 3004, &again), 0u);
  EXPECT_EQ(again, first) << "the smallest released id comes back first";

  // Freed: lookups fail and name the handle.
  ProfileObject* freed = a;
  // Freeing clears the caller's pointer, which is why the address was saved first. The lookup has
  // to fail before c is created, as a new object may get the same address.
  ASSERT_EQ(freeProfile(&a), 0u);
  EXPECT_EQ(a, nullptr);
  ProfileObject* out = nullptr;
  EXPECT_EQ(getProfileObject(&out, freed), 12000u);
  EXPECT_TRUE(log.contains(" <W> fail to find profile handle "));
  ProfileObject* c = nullptr;
  ASSERT_EQ(createProfile(&c, 0, 2), 0u);
  EXPECT_EQ(getProfileObject(&out, c), 0u);

  // Removed: the object lives on, unknown to the registry.
  EXPECT_EQ(removeProfile(b), 0u);
  EXPECT_EQ(getProfileObject(&out, b), 12000u);
  // Removing an unknown handle still returns 0 and leaves just a warning.
  EXPECT_EQ(removeProfile(b), 0u);
  EXPECT_TRUE(log.contains(" <W> Profile handle not found during remove\n"));
  {
    // The reset of an unknown handle logs the lookup's warning, then its own line.
    zp_test::OrmandLogCapture reset(4);
    char text[64];
    std::snprintf(text, sizeof text, "%p", static_cast<void*>(b));
    EXPECT_EQ(zeltoProfileReset(b), 0u);
    EXPECT_EQ(reset.texts(), (std::vector<std::string>{std::string(" <W> fail to find profile handle ") + text + "\n",
                                                        std::string(" <V> zeltoProfileReset ") + text + "\n"}));
  }
  // No longer in the registry, b now belongs to the test, which releases its events before
  // deleting it.
  resetProfileEvents(&b);
  delete b;
  EXPECT_EQ(freeProfile(&c), 0u);
  // Null is an error for remove and free but is accepted by reset.
  EXPECT_EQ(removeProfile(nullptr), 12000u);
  EXPECT_EQ(freeProfile(nullptr), 12000u);
  EXPECT_EQ(zeltoProfileReset(nullptr), 0u);
}

// A reset removes the whole tree below each top-level event; AddressSanitizer's leak check sees the rest.
TEST(ProfileObjects, ResetRemovesThreeLevels) {
  ProfileObject* p = nullptr;
  ASSERT_EQ(createProfile(&p, 0, 2), 0u);
  // Counted after the handle exists, so the difference is due to events alone.
  const size_t before = getProfileEventRegistry().size();
  uint64_t top = 0;
  ASSERT_EQ(createProfileEvent(&p, "top", 1, &top), 0u);
  ProfileRecord* topRecord = nullptr;
  ASSERT_EQ(getProfileEventRecord(top, &topRecord), 0u);
  std::vector<uint64_t> grandchildren;
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<ProfileRecord> child;
    makeProfileRecord(child, 2, "child");
    // The raw pointer is taken before the record is handed over, because the next level needs it
    // as its parent.
    ProfileRecord* childRaw = child.get();
    const uint64_t childId = addProfileSubEvent(&topRecord, child);
    // An id of 0 would mean that the sub-event was not added.
    ASSERT_NE(childId, 0u);
    for (int j = 0; j < 3; ++j) {
      std::unique_ptr<ProfileRecord> g;
      makeProfileRecord(g, 3, "grandchild");
      grandchildren.push_back(addProfileSubEvent(&childRaw, g));
    }
  }
  // A grandchild leads back to the handle through both of its parents.
  EXPECT_EQ(getEventOwnerProfile(grandchildren.back()), p);
  const uint64_t* subs = nullptr;
  uint64_t n = 0;
  ASSERT_EQ(getProfileSubEvents(top, &subs, &n), 0u);
  EXPECT_EQ(n, 2u);
  // One top event, two children and six grandchildren make 9.
  EXPECT_EQ(getProfileEventRegistry().size(), before + 9);
  resetProfileEvents(&p);
  EXPECT_EQ(getProfileEventRegistry().size(), before);
  zp_test::OrmandLogCapture log(1);
  for (uint64_t id : grandchildren) EXPECT_EQ(getEventOwnerProfile(id), nullptr);
  // The earlier call left subs pointing into a record that is now gone, so the failing call has to
  // clear both outputs.
  EXPECT_EQ(getProfileSubEvents(top, &subs, &n), 1004u);
  EXPECT_EQ(subs, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(log.contains(" eventId "));
  ASSERT_EQ(freeProfile(&p), 0u);
}

TEST(ProfileObjects, OptraceFlagAndRegistration) {
  ProfileObject object;
  ProfileObject* slot = &object;
  EXPECT_EQ(setProfileOptraceEnabled(&slot, 3), 0u);
  // Any non-zero value is stored as 1; here 3 was passed.
  EXPECT_EQ(object.optraceFlag, 1u);
  EXPECT_EQ(setProfileOptraceEnabled(nullptr, 1), 12000u);
  EXPECT_EQ(registerProfile(nullptr), 12000u);
  EXPECT_EQ(registerProfile(&object), 0u);
  ProfileObject* out = nullptr;
  EXPECT_EQ(getProfileObject(&out, &object), 0u);
  // The object is a local variable, so this must unregister it without deleting it. It also has to
  // happen before the function ends, or the registry would keep a dangling address.
  EXPECT_EQ(removeAllProfiles(), 0u);
  zp_test::OrmandLogCapture log(2);
  EXPECT_EQ(getProfileObject(&out, &object), 12000u);
}

}  // namespace
}  // namespace profile_objects_test
