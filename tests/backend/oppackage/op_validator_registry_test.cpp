/*
 * Checks how a registry keyed by package name picks validators for an op configuration and merges
 * their answers. Small functions with fixed return codes serve as validators, so the status from
 * validate shows which of them decided. Each test fills its own registry, and the log capture
 * shows refusals and misses that the status alone does not explain.
 */
#include "backend/oppackage/op_validator_registry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/ormand_log_capture.h"

namespace op_validator_registry_test {
namespace {

using zelto::pexil::OpValidatorRegistry;

// Zero means acceptance; 7 and 9 differ so that a result can be traced to one validator.
uint64_t accept(OpConfig) { return 0; }
uint64_t refuse7(OpConfig) { return 7; }
uint64_t refuse9(OpConfig) { return 9; }
// Accepts only a configuration that arrived whole.
uint64_t wholeCopy(OpConfig c) { return c.typeName && std::strcmp(c.typeName, "T") == 0 && c.numOfParams == 3 ? 0 : 5; }

// The type name T and the count 3 are the values wholeCopy looks for, so change them together.
OpConfig config(uint32_t version, const char* package) {
  OpConfig c{};
  c.version = version;
  c.name = "node";
  c.packageName = package;
  c.typeName = "T";
  c.numOfParams = 3;
  return c;
}

TEST(OpValidatorRegistry, AnyAcceptanceWinsElseTheLastRefusal) {
  zp_test::OrmandLogCapture log(5);
  OpValidatorRegistry r;
  ASSERT_EQ(r.registerOpValidator("pkg", refuse7), 0u);
  ASSERT_EQ(r.registerOpValidator("pkg", accept), 0u);
  OpConfig c = config(1, "pkg");
  EXPECT_EQ(r.validate(&c), 0u);
  // The refusal was logged although the overall answer is 0, so the refusing validator did run
  // before the accepting one.
  EXPECT_EQ(log.count("registered validator failed"), 1u);

  OpValidatorRegistry both;
  both.registerOpValidator("pkg", refuse7);
  both.registerOpValidator("pkg", refuse9);
  EXPECT_EQ(both.validate(&c), 9u);

  OpValidatorRegistry whole;
  whole.registerOpValidator("pkg", wholeCopy);
  EXPECT_EQ(whole.validate(&c), 0u);
}

TEST(OpValidatorRegistry, KeysAndMisses) {
  zp_test::OrmandLogCapture log(5);
  OpValidatorRegistry r;
  r.registerOpValidator("pkg", refuse7);
  OpConfig other = config(1, "other");
  EXPECT_EQ(r.validate(&other), 4005u);
  EXPECT_TRUE(log.contains(" <E> Op package other validator function not found\n"));
  // Version 2 and a null package name are looked up under the empty name.
  OpConfig v2 = config(2, "pkg");
  OpConfig unnamed = config(1, nullptr);
  EXPECT_EQ(r.validate(&v2), 4005u);
  EXPECT_EQ(r.validate(&unnamed), 4005u);
  r.registerOpValidator("", accept);
  EXPECT_EQ(r.validate(&v2), 0u);
  EXPECT_EQ(r.validate(&unnamed), 0u);
}

// A null validator is turned down with 4007 and nothing is stored, though the call is still traced
// first.
TEST(OpValidatorRegistry, NullValidatorAndClearing) {
  zp_test::OrmandLogCapture log(5);
  OpValidatorRegistry r;
  EXPECT_EQ(r.registerOpValidator("pkg", nullptr), 4007u);
  EXPECT_TRUE(log.contains(" <V> OpValidatorRegistry::registerOpValidator pkg\n\n"));
  EXPECT_TRUE(log.contains(" <E> validateOpConfig is NULL\n"));
  EXPECT_EQ(r.size(), 0u);
  r.registerOpValidator("morv.nnops", accept);
  r.registerOpValidator("morv.nnops", accept);  // both kept
  r.registerOpValidator("pkg", accept);
  EXPECT_EQ(r.count("morv.nnops"), 2u);
  // Removes both entries under the default package name and leaves the one for pkg.
  r.removeDefaultPackageValidators();
  EXPECT_EQ(r.count("morv.nnops"), 0u);
  EXPECT_EQ(r.size(), 1u);
  r.clear();
  EXPECT_EQ(r.size(), 0u);
}

}  // namespace
}  // namespace op_validator_registry_test
