// The listing a toolset is made from: names made unique across many copies of an app, schemas
// read once and taken over from the listing before, and the cache that keeps the last one.
#include "connector/listing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "toolcatalog/schema.h"

namespace ostrel::connector {
namespace {

constexpr std::string_view kSchemaA = R"({"type":"object","properties":{"a":{"type":"string"}}})";
// Compared below with the writer's output as it stands, so it must keep the key order and spacing
// that SchemaJSON gives.
constexpr std::string_view kSchemaB = R"({"type":"object","properties":{"b":{"type":"integer"}}})";

// Unless told otherwise, tools of different apps carry the same schema text, which a listing then
// holds once.
Server App(std::string id, std::string name, std::vector<std::string> tools,
           std::string_view schema = kSchemaA) {
  Server s{.id = std::move(id), .name = std::move(name)};
  for (auto& t : tools) {
    s.tools.push_back(
        {.name = std::move(t), .description = "Does it.", .schema = std::string(schema)});
  }
  return s;
}

std::vector<std::string> Names(const Listing& listing) {
  std::vector<std::string> out;
  for (const ListedTool& t : listing.tools) out.push_back(t.definition.name);
  return out;
}

TEST(ListingTest, NamesOfManyCopiesAreThoseOfOneTakenSet) {
  // Copies of one app, with a tool of another whose name is a copy's name with a suffix, so the
  // next free suffix is not simply the one after the last.
  std::vector<Server> servers = {App("a", "CRM", {"find", "find"}), App("b", "crm", {"find_3"}),
                                 App("c", "CRM", {"find"}), App("d", "CRM!", {"find", "find_2"}),
                                 App("e", "CRM", {"find"})};
  // UniqueName tries suffixes from 2 each time, while MakeListing remembers where to go on for
  // each cut name; both must reach the same names.
  std::unordered_set<std::string> taken;
  std::vector<std::string> want;
  for (const Server& s : servers) {
    for (const Tool& t : s.tools) want.push_back(UniqueName(taken, s.name, t.name));
  }
  // After "crm_find_2" the next suffix to try is 3, but app b's own tool holds "crm_find_3", so
  // app c gets 4 and app d 5. App d's "find_2" collides as a base of its own and counts afresh,
  // giving "crm_find_2_2"; app e then goes on with 6.
  EXPECT_EQ(want, (std::vector<std::string>{"crm_find", "crm_find_2", "crm_find_3", "crm_find_4",
                                            "crm_find_5", "crm_find_2_2", "crm_find_6"}));
  EXPECT_EQ(Names(*MakeListing(servers)), want);
}

TEST(ListingTest, ToolsKeepTheirServerAndADetailLine) {
  Server s = App("c1", "Tracker", {"list", "create_issue"});
  // Only this tool has a title; "list" shows its own name in the detail line.
  s.tools[1].title = "Create issue";
  auto listing = MakeListing({s});
  ASSERT_EQ(listing->tools.size(), 2u);
  const ListedTool& created = listing->tools[1];
  EXPECT_EQ(created.server, 0u);
  EXPECT_EQ(created.tool, 1u);
  EXPECT_EQ(created.detail, "Tracker: Create issue");
  EXPECT_EQ(created.definition.description, "Tracker: Create issue. Does it.");
  EXPECT_EQ(listing->tools[0].detail, "Tracker: list");
}

TEST(ListingTest, SchemasAreReadOnceAndTakenFromTheListingBefore) {
  auto before = MakeListing({App("a", "CRM", {"x", "y"}), App("b", "Mail", {"z"})});
  ASSERT_EQ(before->tools.size(), 3u);
  EXPECT_EQ(before->schemas.size(), 1u);
  // Addresses are compared, not contents: tools of different apps hold one shared schema object.
  EXPECT_EQ(&*before->tools[0].definition.arguments, &*before->tools[2].definition.arguments);

  Server changed = App("b", "Mail", {"z", "w"});
  changed.tools[1].schema = std::string(kSchemaB);
  // The new listing takes the schema of the first text from `before` and reads only kSchemaB. Its
  // keys are views into its own servers, so it does not lean on the old listing's strings.
  auto after = MakeListing({App("a", "CRM", {"x"}), changed}, before.get());
  ASSERT_EQ(after->tools.size(), 3u);
  // The text read before is not read again; a new text is.
  EXPECT_EQ(&*after->tools[0].definition.arguments, &*before->tools[0].definition.arguments);
  EXPECT_EQ(toolcatalog::SchemaJSON(after->tools[2].definition.arguments).value_or(""), kSchemaB);
  EXPECT_EQ(after->schemas.size(), 2u);
}

TEST(ListingCacheTest, KeepsTheListingUntilItChanges) {
  ListingCache cache;
  std::vector<Server> servers = {App("a", "CRM", {"find"}), App("b", "Mail", {"send"})};
  auto first = cache.Get(servers);
  EXPECT_EQ(Names(*first), (std::vector<std::string>{"crm_find", "mail_send"}));
  // Equal shared pointers mean that the kept listing itself was returned.
  EXPECT_EQ(cache.Get(servers), first);

  // Each change makes the server lists unequal, even "asks now", which alters no name or
  // definition. A listing carries the whole Server, so a kept one would still hold the old flag.
  struct Case {
    std::string name;
    void (*change)(std::vector<Server>&);
    std::vector<std::string> names;
  } cases[] = {
      {"reworded",
       [](auto& s) { s[1].tools[0].description = "Sends mail now."; },
       {"crm_find", "mail_send"}},
      {"new schema",
       [](auto& s) { s[1].tools[0].schema = std::string(kSchemaB); },
       {"crm_find", "mail_send"}},
      {"renamed app", [](auto& s) { s[0].name = "Mail"; }, {"mail_find", "mail_send"}},
      {"one app fewer", [](auto& s) { s.pop_back(); }, {"crm_find"}},
      {"asks now", [](auto& s) { s[0].tools[0].ask = true; }, {"crm_find", "mail_send"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Server> changed = servers;
    c.change(changed);
    auto got = cache.Get(changed);
    // `first` keeps its listing alive, so a new one cannot have the same address.
    EXPECT_NE(got, first);
    EXPECT_EQ(got->servers, changed);
    EXPECT_EQ(Names(*got), c.names);
    EXPECT_EQ(cache.Get(changed), got);  // kept in the old one's place
    // The first listing comes back as a new one, as it was.
    auto again = cache.Get(servers);
    EXPECT_EQ(again->servers, servers);
    EXPECT_EQ(Names(*again), Names(*first));
    // The cache holds a single listing, so going back to `servers` made a new one; the next round
    // compares against that.
    first = again;
  }
}

// Get builds outside its lock, so two turns may build at once and the later store stays, yet each
// returns the listing it asked for.
TEST(ListingCacheTest, ConcurrentTurnsEachGetTheirOwnListing) {
  ListingCache cache;
  const std::vector<Server> one = {App("a", "CRM", {"find", "update"})};
  const std::vector<Server> other = {App("b", "Mail", {"send"}, kSchemaB)};
  std::atomic<int> wrong = 0;
  std::vector<std::thread> turns;
  for (int t = 0; t < 4; ++t) {
    turns.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Threads alternate between the two lists, half of them starting on the other one, so the
        // kept listing can be replaced at any time; `got` owns its share and stays valid.
        const auto& asked = (i + t) % 2 ? one : other;
        auto got = cache.Get(asked);
        if (got->servers != asked || got->tools.size() != asked[0].tools.size()) ++wrong;
      }
    });
  }
  for (auto& t : turns) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(ListingCacheTest, AToolsetFromAKeptListingEqualsOneMadeAfresh) {
  auto cache = std::make_shared<ListingCache>();
  Server s = App("c1", "CRM", {"find", "update"}, kSchemaB);
  s.tools[1].title = "Update a record";
  // The first turn fills the cache and the second finds its listing there.
  for (int turn = 0; turn < 2; ++turn) {
    agent::Toolset kept = Toolset({.servers = {s}, .listings = cache});
    agent::Toolset fresh = Toolset({.servers = {s}});
    ASSERT_EQ(kept.tools.size(), fresh.tools.size());
    for (size_t i = 0; i < kept.tools.size(); ++i) {
      const auto& k = kept.tools[i];
      const auto& f = fresh.tools[i];
      EXPECT_EQ(k.definition.name, f.definition.name);
      EXPECT_EQ(k.definition.title, f.definition.title);
      EXPECT_EQ(k.definition.description, f.definition.description);
      // Different fallbacks make two schemas that cannot be written compare unequal instead of
      // passing as equal.
      EXPECT_EQ(toolcatalog::SchemaJSON(k.definition.arguments).value_or("k"),
                toolcatalog::SchemaJSON(f.definition.arguments).value_or("f"));
      EXPECT_EQ(k.detail("{}"), f.detail("{}"));
      EXPECT_EQ(k.stage, f.stage);
    }
    EXPECT_EQ(kept.prompt, fresh.prompt);
  }
}

}  // namespace
}  // namespace ostrel::connector
