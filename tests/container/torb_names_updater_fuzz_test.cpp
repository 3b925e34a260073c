// The record-name parser and the updater over damaged input.
//
// Names: the table's names, aliases and priority prefixes, mutated (bytes
// flipped, cut, lengthened with boundary numbers as text or with bytes 0 and
// 0xFF, doubled, very long). A type found for a name is one whose name or
// alias starts it; the order of names is a strict weak order; made names
// follow their rule, and alignments theirs (0 and 1 become 8; 8, 4096, 8192,
// 16384 stay; others are refused unchanged).
//
// Updater: the sample archive damaged (mutateArchive) and opened from a file;
// records updated by damaged names with sizes up to the bytes given, saved
// and closed. Every call answers; the input file stays as it was.
//
// Seed and iteration count: ZP_FUZZ_SEED, ZP_FUZZ_ITERATIONS (graph_fuzz.h).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "container/torb_record_names.h"
#include "container/torb_updater.h"
#include "tests/container/archive_builder.h"
#include "tests/support/fuzz_limits.h"
#include "tests/support/graph_fuzz.h"

namespace torb_names_updater_fuzz_test {
namespace {

using zelto::TorbRecordType;

std::vector<std::string> seedNames() {
  std::vector<std::string> names;
  for (const auto& [type, d] : zelto::torbRecordTable()) {
    names.push_back(d.name);
    names.insert(names.end(), d.aliases.begin(), d.aliases.end());
  }
  for (const std::string& p : zelto::recordNamePriorityList()) names.push_back(p);
  names.push_back("");
  return names;
}

std::string mutateName(std::string s, std::mt19937& rng) {
  static const char* const kNumbers[] = {"0", "1", "2147483648", "4294967295", "4611686018427387904", "-1", ".0"};
  const unsigned edits = 1 + rng() % 3;
  for (unsigned e = 0; e < edits; ++e) {
    switch (rng() % 7) {
      case 0:
        if (!s.empty()) s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        s.resize(s.empty() ? 0 : rng() % s.size());
        break;
      case 2:
        s += kNumbers[rng() % std::size(kNumbers)];
        break;
      case 3:
        s.insert(s.empty() ? 0 : rng() % s.size(), 1, rng() % 2 ? '\0' : '\xFF');
        break;
      case 4:
        s += s;
        break;
      case 5:
        s.append(rng() % 2 ? 4096 : 70000, static_cast<char>('a' + rng() % 26));
        break;
      default:
        s += '.';
        break;
    }
  }
  return s;
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

TEST(RecordNamesFuzz, DamagedNames) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(20270102, 3000);
  std::mt19937 rng(plan.seed);
  const std::vector<std::string> seeds = seedNames();
  const auto& table = zelto::torbRecordTable();
  std::vector<std::string> recent;
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    SCOPED_TRACE(testing::Message() << "seed " << plan.seed << ", iteration " << i);
    zp_test::FuzzInput input;
    const std::string name = mutateName(seeds[rng() % seeds.size()], rng);
    const TorbRecordType type = zelto::recordTypeFromName(name);
    if (type != TorbRecordType::Invalid) {
      auto it = table.find(type);
      ASSERT_NE(it, table.end());
      bool prefixed = startsWith(name, it->second.name);
      for (const std::string& a : it->second.aliases) prefixed = prefixed || startsWith(name, a);
      EXPECT_TRUE(prefixed) << "type " << static_cast<int32_t>(type) << " for a name it does not start";
    }
    for (auto kind : {zelto::TorbRecordKind::Plain, zelto::TorbRecordKind::Cache, zelto::TorbRecordKind::Schematics,
                      zelto::TorbRecordKind::GraphMapping})
      zelto::isRecordKind(type, kind);
    zelto::recordNamePriority(name);
    // A strict weak order over the name and the last few.
    EXPECT_FALSE(zelto::recordNameLess(name, name));
    for (const std::string& b : recent) {
      const bool ab = zelto::recordNameLess(name, b), ba = zelto::recordNameLess(b, name);
      EXPECT_FALSE(ab && ba);
      for (const std::string& c : recent)
        if (ab && zelto::recordNameLess(b, c)) {
          EXPECT_TRUE(zelto::recordNameLess(name, c));
        }
    }
    recent.push_back(name.size() > 256 ? name.substr(0, 256) : name);
    if (recent.size() > 6) recent.erase(recent.begin());
    // Made names are free in the set they were made for.
    const std::set<std::string> existing(recent.begin(), recent.end());
    const int32_t types[] = {static_cast<int32_t>(rng() % 23), -1, 0x7FFFFFFF, int32_t(0x80000000u)};
    const std::string suffix = rng() % 2 ? "" : name.substr(0, 64);
    const int32_t t = types[rng() % 4];
    const std::string made = zelto::makeRecordName(suffix, t, existing);
    // No row: ""; a suffix: the row's name, "." and it; none: the row's name,
    // or for a row of several records a numbered name not taken yet.
    auto row = table.find(static_cast<TorbRecordType>(t));
    if (row == table.end()) {
      EXPECT_EQ(made, "");
    } else if (!suffix.empty()) {
      EXPECT_EQ(made, row->second.name + "." + suffix);
    } else if (!row->second.multiRecord) {
      EXPECT_EQ(made, row->second.name);
    } else if (!made.empty()) {
      EXPECT_EQ(existing.count(made), 0u) << made;
      EXPECT_TRUE(startsWith(made, row->second.name)) << made;
    }
    const std::string unique = zelto::makeUniqueRecordName(existing, name.substr(0, 64));
    if (!unique.empty()) {
      EXPECT_EQ(existing.count(unique), 0u);
      EXPECT_TRUE(startsWith(unique, name.substr(0, 64)));
    }
    const uint32_t alignments[] = {0, 1, 2, 8, 4096, 8192, 16384, 16385, 0x80000000u, 0xFFFFFFFFu, rng()};
    uint32_t a = alignments[rng() % std::size(alignments)];
    const uint32_t before = a;
    const bool kept = zelto::validateRecordAlignment(a);
    const bool good = before == 0 || before == 1 || before == 8 || before == 4096 || before == 8192 || before == 16384;
    EXPECT_EQ(kept, good) << before;
    EXPECT_EQ(a, before <= 1 ? 8u : before) << before;
    ASSERT_TRUE(input.within("the name"));
  }
}

TEST(UpdaterFuzz, DamagedContainersAndUpdates) {
  const zp_test::FuzzPlan plan = zp_test::fuzz_plan(20270103, 400);
  std::mt19937 rng(plan.seed);
  const container_test::Bytes sample = container_test::torbArchive(
      {{"model", container_test::pattern(40, 1), 8},
       {"model.params", container_test::pattern(24, 2), 8},
       {"model.encodings.bin", container_test::pattern(300, 3), 4096},
       {"torb.metadata", {'{', '}'}, 8}});
  const std::vector<std::string> seeds = seedNames();
  const container_test::TempDir dir;
  const std::vector<uint8_t> payload = container_test::pattern(512, 9);
  for (uint64_t i = 0; i < plan.iterations; ++i) {
    SCOPED_TRACE(testing::Message() << "seed " << plan.seed << ", iteration " << i);
    const std::vector<uint8_t> bytes = container_test::mutateArchive(sample, rng);
    const std::string in = dir.write("in.torb", bytes), out = dir.file("out.torb");
    zp_test::FuzzInput input;
    {
      TorbSerializationLite::TorbUpdater u(in, rng() % 2 ? out : "", "");
      for (int k = 0; k < 4; ++k) {
        const std::string name = rng() % 3 ? seeds[rng() % seeds.size()] : mutateName(seeds[rng() % seeds.size()], rng);
        const size_t sizes[] = {0, 1, 2, 3, 511, 512};
        u.hasRecord(name);
        u.updateRecord(name, rng() % 8 ? payload.data() : nullptr, sizes[rng() % std::size(sizes)]);
      }
      u.save(rng() % 2 ? "" : out);
      u.close();
    }
    EXPECT_EQ(container_test::fileBytes(in), bytes) << "the input file";
    ASSERT_TRUE(input.within("the update"));
  }
}

}  // namespace
}  // namespace torb_names_updater_fuzz_test
