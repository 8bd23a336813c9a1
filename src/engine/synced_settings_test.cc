/*
 * Saves and reads settings through a real test store, checking both the decoded result and the raw
 * row behind it. The tests cover a setting never saved, a second save over the first, separation
 * between owners, and values that do not decode. The fixture supplies one fixed owner.
 */
#include "engine/synced_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/state_rows_test.h"

namespace ostrel::engine {
namespace {

using Clock = std::chrono::system_clock;

class SyncedSettingsTest : public ::testing::Test {
 protected:
  // The first row of a query.
  std::string Row(const std::string& sql) {
    // No rows gives an empty string, so a missing row shows up as a failed comparison.
    auto rows = temp_.Rows(sql);
    return rows.empty() ? "" : rows[0];
  }

  testing::TestStore temp_{"synced-settings"};
  // Initialised from temp_, so it has to stay declared after it.
  std::shared_ptr<Store> store_ = temp_.store;
  base::Context ctx_ = base::Context::Background();
  const Owner owner_{.user = "u-1", .organization = "o-1"};
};

TEST_F(SyncedSettingsTest, NothingSavedReadsAsNoSkillsOff) {
  auto off = BuiltInSkillsOff(ctx_, *store_, owner_);
  ASSERT_TRUE(off.has_value()) << off.error().Message();
  EXPECT_TRUE(off->empty());
}

TEST_F(SyncedSettingsTest, SavingTwiceKeepsOneRowOneMoreChangeAndSignals) {
  const auto first = Clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  const auto second = first + std::chrono::seconds(5);
  ASSERT_TRUE(SaveSetting(ctx_, *store_, owner_, kBuiltInSkillsOffSetting,
                          std::vector<std::string>{"a", "b"}, first));
  // Takes the first save's signal, so that the same check after the second save does not count it.
  EXPECT_TRUE(store_->changes().TryTake());
  // The insert names neither record_version nor dirty, so the 0 and 1 at the end are the table's
  // defaults.
  EXPECT_EQ(Row("SELECT id, organization_id, user_id, key, value, updated_at, record_version, "
                "dirty FROM synced_settings"),
            SettingId("u-1", "o-1", "built_in_skills_off") +
                "|o-1|u-1|built_in_skills_off|[\"a\",\"b\"]|1700000000123|0|1");
  // Pushed once at version 3 and then changed again: the row stays keyed and counts the change.
  ASSERT_TRUE(store_->db().Exec(ctx_, "UPDATE synced_settings SET record_version = 3"));
  ASSERT_TRUE(SaveSetting(ctx_, *store_, owner_, kBuiltInSkillsOffSetting,
                          std::vector<std::string>{"c"}, second));
  EXPECT_TRUE(store_->changes().TryTake());
  // Five seconds on 1700000000123 ms gives 1700000005123, dirty goes from 1 to 2, and version 3
  // survives the upsert.
  EXPECT_EQ(Row("SELECT count(*), value, updated_at, record_version, dirty FROM synced_settings"),
            "1|[\"c\"]|1700000005123|3|2");
  auto off = BuiltInSkillsOff(ctx_, *store_, owner_);
  ASSERT_TRUE(off.has_value()) << off.error().Message();
  EXPECT_EQ(*off, std::vector<std::string>{"c"});
}

TEST_F(SyncedSettingsTest, OwnersDoNotShareSettings) {
  ASSERT_TRUE(SaveSetting(ctx_, *store_, owner_, kBuiltInSkillsOffSetting,
                          std::vector<std::string>{"a"}, Clock::now()));
  // Each of these owners differs from owner_ in one field, so a query that ignored either the user
  // or the organization would return "a" here.
  for (const Owner& other : {Owner{"u-2", "o-1"}, Owner{"u-1", "o-2"}}) {
    auto off = BuiltInSkillsOff(ctx_, *store_, other);
    ASSERT_TRUE(off.has_value()) << off.error().Message();
    EXPECT_TRUE(off->empty()) << other.user << " " << other.organization;
  }
}

TEST_F(SyncedSettingsTest, AValueThatIsNotAListOfNamesIsAnError) {
  // SaveSettingJson stores the text unchecked, so the error must come from the read: an object, an
  // array of numbers, and text that is not JSON.
  for (const char* value : {"{\"a\":1}", "[1,2]", "not json"}) {
    ASSERT_TRUE(
        SaveSettingJson(ctx_, *store_, owner_, kBuiltInSkillsOffSetting, value, Clock::now()));
    EXPECT_FALSE(BuiltInSkillsOff(ctx_, *store_, owner_).has_value()) << value;
  }
}

}  // namespace
}  // namespace ostrel::engine
