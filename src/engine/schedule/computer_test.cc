/*
 * Checks that the id survives a second call on the same store, that a failed read is an error, and
 * that the name stops at the first dot.
 */
#include "engine/schedule/computer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/uuid.h"
#include "engine/schedule/schedule_fixture_test.h"
#include "engine/settings.h"

namespace ostrel::engine::schedule {
namespace {

class ComputerTest : public testing::ScheduleTest {};

TEST_F(ComputerTest, TheIdIsMadeOnceAndKept) {
  auto first = ThisComputer(ctx_, *hub_, *store_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(base::Uuid::Parse(first->id));
  EXPECT_EQ(*LoadSetting(ctx_, *store_, "computer_id"), first->id);
  auto again = ThisComputer(ctx_, *hub_, *store_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->name, first->name);
}

TEST_F(ComputerTest, AStoreThatCannotBeReadFailsTheStart) {
  (void)store_->Close();
  // The closed store fails with something other than kNoRows, so no new id is made up.
  EXPECT_FALSE(ThisComputer(ctx_, *hub_, *store_));
}

TEST(ComputerName, IsTheHostNameBeforeItsFirstDot) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  std::string want(host);
  want = want.substr(0, want.find('.'));
  // The input is the test machine's own host name, so the expected value is worked out from it,
  // fallback included.
  EXPECT_EQ(ComputerName("Computer"), want.empty() ? "Computer" : want);
  EXPECT_EQ(ComputerName("Computer").find('.'), std::string::npos);
}

}  // namespace
}  // namespace ostrel::engine::schedule
