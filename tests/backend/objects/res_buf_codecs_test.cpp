#include "backend/objects/res_buf_codecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/support/flat_writer.h"

namespace res_buf_codecs_test {
namespace {

using namespace zelto::pexil;
using zp_test::FlatWriter;

template <class R, class W, class Rd>
void roundTrip(const R& rec, const FlatWriter& want, W write, Rd read, bool sw) {
  std::vector<uint8_t> bytes = want.bytes();
  zelto::BinaryBuffer counting(8);
  ASSERT_TRUE(write(counting, rec));
  ASSERT_EQ(counting.getBufferSize(), bytes.size());
  std::vector<uint8_t> mem(bytes.size(), 0);
  zelto::BinaryBuffer w(mem.size(), mem.data(), 8);
  ASSERT_TRUE(write(w, rec));
  EXPECT_TRUE(std::equal(mem.begin() + 8, mem.end(), bytes.begin() + 8));
  R back;
  zelto::BinaryBuffer r(bytes.size(), bytes.data(), 8);
  ASSERT_TRUE(read(r, back));
  EXPECT_EQ(back.firstValue, rec.firstValue);
  EXPECT_EQ(back.secondValue, rec.secondValue);
  EXPECT_EQ(back.addresses, rec.addresses);
  EXPECT_EQ(back.size, rec.size);
  EXPECT_EQ(back.fd, rec.fd);
  EXPECT_EQ(back.thirdValue, rec.thirdValue);
  EXPECT_EQ(back.mapMode, rec.mapMode);
  EXPECT_EQ(back.flags[0], rec.flags[0]);
  if (!sw) {
    EXPECT_EQ(back.flags[1], rec.flags[1]);
  }
  for (size_t len = 8; len < bytes.size(); len += 8) {
    R cut;
    zelto::BinaryBuffer rc(len, bytes.data(), 8);
    EXPECT_FALSE(read(rc, cut)) << len;
  }
}

TEST(ResBufCodecs, SharedAndNonSharedRecordsMatchTheFormat) {
  SwVaResBufMapInfo sw;
  sw.firstValue = 1;
  sw.secondValue = 2;
  sw.addresses = {0x10000, 0x20000};
  sw.size = 4096;
  sw.fd = 17;
  sw.thirdValue = 3;
  sw.mapMode = 6;
  sw.flags[0] = 1;
  FlatWriter w(0);
  w.u64(1).u32(2).u64(2).u64(0x10000).u64(0x20000).u64(4096).i32(17).u64(3).u32(6);
  FlatWriter wsw = w;
  wsw.u8(1);
  roundTrip(sw, wsw, writeSwVaResBufMapInfo, readSwVaResBufMapInfo, true);
  NswVaResBufMapInfo nsw;
  static_cast<VaResBufMapInfo&>(nsw) = static_cast<const VaResBufMapInfo&>(sw);
  nsw.flags[0] = 1;
  nsw.flags[1] = 9;
  FlatWriter wn = w;
  wn.u8(9).u8(1);
  roundTrip(nsw, wn, writeNswVaResBufMapInfo, readNswVaResBufMapInfo, false);
}

}  // namespace
}  // namespace res_buf_codecs_test
