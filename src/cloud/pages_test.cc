/*
 * Tests how AllPages walks a list: where it stops, what it asks for and which errors it returns.
 * Most tests script the answers by cursor in a ScriptedList, pass its Func() to AllPages, and then
 * check both the gathered names and the cursors asked, which show that no extra call was made. Two
 * tests use their own lambda to shape the pagination answer directly.
 */
#include "cloud/pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ostrel/v1/membership.pb.h"

namespace ostrel::cloud {
namespace {

using ::testing::ElementsAre;

// A scripted list: for each cursor asked, the names on that page and the next cursor.
struct ScriptedList {
  struct Answer {
    std::vector<std::string> names;
    std::string next;
  };
  // Keyed by the cursor asked; the first page is under the empty string.
  std::map<std::string, Answer> pages;
  // Looked up before `pages`, so a failing cursor needs no page.
  std::map<std::string, base::Error> failures;
  std::vector<std::string> cursors_asked;
  std::vector<int> limits_asked;

  // The returned function holds `this`, so the list must outlive it and stay in place.
  ListFunc<v1::Membership> Func() {
    return [this](const v1::PaginationRequest& req) -> base::Result<Page<v1::Membership>> {
      // Recorded before any failure is returned, so failing calls count as asked too.
      cursors_asked.push_back(req.cursor());
      limits_asked.push_back(req.limit());
      if (auto f = failures.find(req.cursor()); f != failures.end()) return base::Fail(f->second);
      // at() throws for a cursor that was not scripted, so a stray request can't pass as an empty
      // page.
      const Answer& a = pages.at(req.cursor());
      v1::ListMembershipsResponse resp;
      for (const auto& n : a.names) resp.add_memberships()->set_name(n);
      resp.mutable_pagination()->set_next_cursor(a.next);
      return Page<v1::Membership>::Take(resp.mutable_memberships(), resp.pagination());
    };
  }
};

std::vector<std::string> Names(const std::vector<v1::Membership>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.name());
  return out;
}

TEST(AllPagesTest, FollowsCursorsUntilEmpty) {
  ScriptedList list;
  list.pages = {{"", {{"a", "b"}, "c2"}}, {"c2", {{"c", "d"}, "c3"}}, {"c3", {{"e"}, ""}}};
  auto all = AllPages<v1::Membership>(0, list.Func());
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_THAT(Names(*all), ElementsAre("a", "b", "c", "d", "e"));
  EXPECT_THAT(list.cursors_asked, ElementsAre("", "c2", "c3"));
  // The request's limit is kPageSize, not the limit given to AllPages, which is 0 here.
  EXPECT_THAT(list.limits_asked, ElementsAre(100, 100, 100));
}

TEST(AllPagesTest, EmptyCursorEndsEvenWhenTheTotalPromisesMore) {
  ScriptedList list;
  auto func = [&](const v1::PaginationRequest& req) -> base::Result<Page<v1::Membership>> {
    list.cursors_asked.push_back(req.cursor());
    v1::ListMembershipsResponse resp;
    resp.add_memberships()->set_name("only");
    // next_cursor is never set and so reads as empty; the total of 40 against one item must not
    // cause a second call.
    resp.mutable_pagination()->set_total_count(40);
    resp.mutable_pagination()->set_has_total_count(true);
    return Page<v1::Membership>::Take(resp.mutable_memberships(), resp.pagination());
  };
  auto all = AllPages<v1::Membership>(0, func);
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(Names(*all), ElementsAre("only"));
  EXPECT_THAT(list.cursors_asked, ElementsAre(""));
}

TEST(AllPagesTest, AbsentPaginationEndsAfterThatPage) {
  int calls = 0;
  auto func = [&](const v1::PaginationRequest&) -> base::Result<Page<v1::Membership>> {
    ++calls;
    v1::ListMembershipsResponse resp;  // no pagination at all
    resp.add_memberships()->set_name("m");
    // Reading the unset pagination gives protobuf's default message, whose next_cursor is empty,
    // so the walk ends.
    return Page<v1::Membership>::Take(resp.mutable_memberships(), resp.pagination());
  };
  auto all = AllPages<v1::Membership>(0, func);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 1u);
  EXPECT_EQ(calls, 1);
}

TEST(AllPagesTest, StopsOnceTheLimitIsReachedWithoutCuttingThePage) {
  ScriptedList list;
  list.pages = {{"", {{"a", "b"}, "c2"}}, {"c2", {{"c", "d"}, "c3"}}, {"c3", {{"e"}, ""}}};
  // Two items after the first page are below 3, so c2 is asked; its page brings the count to 4,
  // and "d" is kept although it exceeds the limit.
  auto all = AllPages<v1::Membership>(3, list.Func());
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(Names(*all), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(list.cursors_asked, ElementsAre("", "c2"));

  ScriptedList exact;
  exact.pages = list.pages;
  // The first page already holds 2 items, so the walk stops without asking for c2, though a next
  // cursor was given.
  auto two = AllPages<v1::Membership>(2, exact.Func());
  ASSERT_TRUE(two.has_value());
  EXPECT_THAT(Names(*two), ElementsAre("a", "b"));
  EXPECT_THAT(exact.cursors_asked, ElementsAre(""));
}

TEST(AllPagesTest, FirstErrorIsTheResultAndNothingIsKept) {
  ScriptedList list;
  // c2 has no page because its failure is answered first; c3 must not be reached.
  list.pages = {{"", {{"a", "b"}, "c2"}}, {"c3", {{"e"}, ""}}};
  list.failures.emplace("c2",
                        base::Error::Rpc(base::Code::kUnavailable, "cloud down").MarkRemote());
  auto all = AllPages<v1::Membership>(0, list.Func());
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().code(), base::Code::kUnavailable);
  EXPECT_TRUE(all.error().remote());
  EXPECT_EQ(all.error().rpc_message(), "cloud down");
  EXPECT_THAT(list.cursors_asked, ElementsAre("", "c2"));
}

// A cursor is remembered when it is followed, so the repeat is caught before it is asked again. In
// the cycle, x and y are followed once each, then y's page answers x and the walk fails after
// three calls.
TEST(AllPagesTest, RepeatedCursorIsAnErrorNotAnEndlessWalk) {
  struct Case {
    const char* name;
    std::map<std::string, ScriptedList::Answer> pages;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"the same cursor back", {{"", {{"a"}, "x"}}, {"x", {{"b"}, "x"}}}, {"", "x"}},
      {"a cycle of two",
       {{"", {{"a"}, "x"}}, {"x", {{"b"}, "y"}}, {"y", {{"c"}, "x"}}},
       {"", "x", "y"}},
  };
  for (const auto& c : cases) {
    ScriptedList list;
    list.pages = c.pages;
    auto all = AllPages<v1::Membership>(0, list.Func());
    ASSERT_FALSE(all.has_value()) << c.name;
    EXPECT_TRUE(all.error().Is(kRepeatedCursor)) << c.name << ": " << all.error().Message();
    EXPECT_EQ(list.cursors_asked, c.asked) << c.name;
  }
}

TEST(AllPagesTest, LimitReachedBeforeARepeatEndsQuietly) {
  ScriptedList list;
  list.pages = {{"", {{"a", "b"}, "x"}}, {"x", {{"c"}, "x"}}};
  // The second page brings the count to 3 and repeats x. AllPages tests the limit before the
  // repeat, so the walk succeeds; with limit 0 the same pages would give kRepeatedCursor.
  auto all = AllPages<v1::Membership>(3, list.Func());
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(Names(*all), ElementsAre("a", "b", "c"));
}

}  // namespace
}  // namespace ostrel::cloud
