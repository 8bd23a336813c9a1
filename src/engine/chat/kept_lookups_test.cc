// The cloud lookups every turn repeats, kept a few seconds by the services that change them:
// the profile (the person's about text and the organization's), the connectors, the
// organization's skills and the cloud sources. Each is read through its real service against
// the fake cloud, on a fake clock.
#include <gtest/gtest.h>

#include "engine/chat/chat_fixture_test.h"
#include "engine/chat/profile_tool.h"
#include "engine/connectors/connectors_service.h"
#include "engine/settings.h"
#include "engine/skills/skills_service.h"
#include "engine/sources/cloud_sources.h"
#include "fakecloud/skills.h"
#include "fakecloud/v2_cloud.h"
#include "ostrel/v1/skill_service.connect.h"

namespace ostrel::engine::chat {
namespace {

namespace cv1 = ostrel::v1;
using engine::testing::kConnector;
using engine::testing::kOrgA;
using engine::testing::kOrgB;
using engine::testing::Org;
using testing::ChatTest;

// The id as the cloud lists it; the engine's request to remove the source puts "cloud:" before it.
constexpr char kCloudSource[] = "cs-1";
constexpr char kSkill[] = "51000000-0000-4000-8000-000000000001";

// One kept lookup: how the cloud's answer is changed behind the engine's back, what a turn
// reads of it (as text), the cloud procedure that read calls, and a change made through the
// engine that sets the cloud's answer to `value`.
struct Lookup {
  // The full procedure path, by which the fake cloud counts the calls that reached it.
  std::string path;
  // Changes the fake cloud alone. The engine is not told, so a kept read goes on answering with
  // the old value.
  std::function<void(const std::string& value)> set;
  // Gives an empty string when the read fails or finds nothing, which is also what the test
  // expects after signing out.
  std::function<std::string()> read;
  std::function<void(const std::string& value)> write;
};

// The parameter is a lookup's name and not a Lookup, because the functions of a Lookup capture the
// fixture and can be made only once it exists.
class KeptLookupsTest : public ChatTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The cloud's services beyond the fixture's, before the fake cloud starts.
  KeptLookupsTest() {
    v2::Register(cloud_.rpc(), cloud_search_);
    v2::Register(cloud_.rpc(), cloud_source_service_);
    cv1::Register(cloud_.rpc(), skills_cloud_);
  }

  void SetUp() override {
    ChatTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // services below would be built on a fixture that is half set up.
    if (HasFatalFailure()) return;
    // The person belongs to both organizations, so the test can switch to the second and back.
    scripted_.SetOrganizations({Org(kOrgA, "Alpha", cv1::MEMBERSHIP_ROLE_OWNER),
                                Org(kOrgB, "Beta", cv1::MEMBERSHIP_ROLE_OWNER)});
    scripted_.SetTools({Tool()});
    // The services share the fixture's clock, so one Advance ages what each of them keeps.
    connectors_ = std::make_shared<connectors::ConnectorsService>(hub_, clock_);
    cloud_sources_ = std::make_shared<sources::CloudSources>(
        sources::CloudSourcesOptions{.cloud = *client_, .accounts = hub_, .clock = clock_});
    // The callables hold their own copy of hub_, but the clock goes in as a plain pointer that
    // owns nothing. skills_ belongs to this class and clock_ to a base, so skills_ is released
    // first when the fixture is destroyed.
    auto skills = skills::SkillsService::New({
        .store = store_,
        .owner = [hub = hub_](const base::Context& c) { return hub->CurrentOwner(c); },
        .organization = [hub = hub_](const base::Context& c) { return hub->Skills(c); },
        .clients = [hub = hub_](std::string o) { return hub->SkillsOf(std::move(o)); },
        .clock = clock_.get(),
    });
    ASSERT_TRUE(skills.has_value()) << skills.error().Message();
    skills_ = *skills;
    // Every version of the skill holds its SKILL.md, named as listed.
    skills_cloud_.get_skill.Set([this](const base::Context&, const cv1::GetSkillRequest&) {
      cv1::GetSkillResponse r;
      *r.mutable_skill() = Skill(skill_name_);
      auto* f = r.add_files();
      f->set_path("SKILL.md");
      f->set_content("---\nname: " + skill_name_ + "\ndescription: Does it\n---\n\nSteps\n");
      return base::Result<cv1::GetSkillResponse>(r);
    });
  }

  static cv1::ConnectorTool Tool() {
    cv1::ConnectorTool t;
    t.set_name("lookup");
    t.set_description("Looks up.");
    t.set_permission(cv1::CONNECTOR_TOOL_PERMISSION_ALLOW);
    t.set_input_schema(R"({"type":"object"})");
    return t;
  }
  // Each value is a version of its own, so its files are fetched anew.
  cv1::Skill Skill(const std::string& name) {
    cv1::Skill s;
    s.set_id(kSkill);
    s.set_name(name);
    s.set_description("Does it");
    // The version is the character code of the first letter: "a" gives 97 and "b" gives 98. Two
    // values that start with the same letter would share a version.
    s.set_version(static_cast<int32_t>(name[0]));
    s.set_latest_version(s.version());
    s.set_access(cv1::ACCESS_LEVEL_OWNER);
    return s;
  }

  // Joins the names without a separator. The lookups list one item each, so the result is that
  // item's name, or empty for an empty list.
  template <typename Items>
  static std::string Names(const Items& items) {
    std::string names;
    for (const auto& i : items) names += i.name;
    return names;
  }

  // Builds the lookup for a parameter of the suite. A name that matches no branch gets the cloud
  // sources at the end, so a new lookup needs a branch of its own above them.
  Lookup Of(const std::string& name) {
    if (name == "the person's about text") {
      return {.path = "/ostrel.v1.AccountService/GetMe",
              .set =
                  [this](const std::string& v) {
                    // Starts from the scripted user, so that only the about text changes and the
                    // rest of the account stays as it was.
                    cv1::User user = scripted_.user();
                    user.set_about(v);
                    scripted_.SetUser(user);
                  },
              .read = [this] { return ReadProfile(ctx_, *hub_, SignedIn(), nullptr).about; },
              .write = [this](const std::string& v) { ASSERT_TRUE(hub_->SaveAbout(ctx_, v)); }};
    }
    if (name == "the organization's profile") {
      // Both organizations get the same value, so the value read tells when the cloud was asked,
      // whichever organization is current.
      auto named = [](const std::string& v) {
        std::vector<cv1::Organization> orgs;
        for (const char* id : {kOrgA, kOrgB}) {
          orgs.push_back(Org(id, "Org", cv1::MEMBERSHIP_ROLE_OWNER, cv1::BUYER_TYPE_BUSINESS, v));
        }
        return orgs;
      };
      return {.path = "/ostrel.v1.OrganizationService/GetOrganization",
              .set = [this, named](const std::string& v) { scripted_.SetOrganizations(named(v)); },
              .read = [this] { return ReadProfile(ctx_, *hub_, SignedIn(), nullptr).organization; },
              .write =
                  [this](const std::string& v) {
                    cv1::UpdateOrganizationRequest req;
                    // Names the first organization, which is the current one again by the time the
                    // test writes.
                    req.set_organization_id(kOrgA);
                    req.mutable_profile()->set_legal_name(v);
                    // A failed ASSERT_TRUE leaves only this lambda, which must therefore return
                    // void; the test goes on to its next read.
                    ASSERT_TRUE(hub_->UpdateOrganization(ctx_, req));
                  }};
    }
    if (name == "the connectors") {
      auto set = [this](const std::string& v) {
        cv1::Connector c;
        c.set_id(kConnector);
        c.set_name(v);
        c.set_connected(true);
        scripted_.SetConnectors({c});
      };
      return {.path = "/ostrel.v1.ConnectorService/ListConnectors",
              .set = set,
              .read =
                  [this] {
                    auto read = connectors_->Servers(ctx_, SignedIn());
                    return read ? Names((*read)->servers) : std::string();
                  },
              .write =
                  [this, set](const std::string& v) {
                    set(v);
                    // The request carries no name, only the switch, so the new name is set in the
                    // cloud first. The engine's change then has to make the next read fetch it.
                    // The skills and the cloud sources are written in the same way.
                    v1::SetConnectorEnabledRequest req;
                    req.set_connector_id(kConnector);
                    req.set_enabled(true);
                    ASSERT_TRUE(connectors_->SetConnectorEnabled(ctx_, req));
                  }};
    }
    if (name == "the organization's skills") {
      auto set = [this](const std::string& v) {
        // Set before the list is built, so that the listed skill and the SKILL.md fetched for it
        // agree on the name.
        skill_name_ = v;
        cv1::ListSkillsResponse listed;
        *listed.add_skills() = Skill(v);
        skills_cloud_.list_skills.Answer(listed);
      };
      return {.path = "/ostrel.v1.SkillService/ListSkills",
              .set = set,
              .read =
                  [this] {
                    auto ts = skills_->Toolset(ctx_, owner_, SignedIn(), {});
                    if (!ts || ts->empty()) return std::string();
                    // The name is found by searching the prompt for each value the test uses, such
                    // as "<name>a</name>". A further value in the test must be added here, or the
                    // read gives an empty string.
                    for (const std::string v : {"a", "b", "c", "d"}) {
                      if ((*ts)[0].prompt.find("<name>" + v + "</name>") != std::string::npos) {
                        return v;
                      }
                    }
                    return std::string();
                  },
              .write =
                  [this, set](const std::string& v) {
                    set(v);
                    v1::SetSkillEnabledRequest req;
                    req.set_id(kSkill);
                    req.set_enabled(true);
                    ASSERT_TRUE(skills_->SetSkillEnabled(ctx_, req));
                  }};
    }
    // The cloud sources.
    auto set = [this](const std::string& v) {
      v2::ListCloudScopeResponse scope;
      auto* s = scope.add_sources();
      s->set_id(kCloudSource);
      s->set_name(v);
      cloud_search_.list_cloud_scope.Answer(scope);
    };
    return {.path = "/ostrel.v2.CloudSearchService/ListCloudScope",
            .set = set,
            .read =
                [this] {
                  auto read = cloud_sources_->Scope(ctx_, SignedIn());
                  return read ? Names(**read) : std::string();
                },
            .write =
                [this, set](const std::string& v) {
                  set(v);
                  // The scripted scope still lists the source after the removal, so the next read
                  // gives the new name and not an empty list.
                  v1::RemoveCloudSourceRequest req;
                  req.set_id(std::string("cloud:") + kCloudSource);
                  ASSERT_TRUE(cloud_sources_->RemoveCloudSource(ctx_, req));
                }};
  }

  // Writes the setting straight to the store. The test switches organization and user this way
  // between reads.
  void Use(std::string_view key, const std::string& value) {
    ASSERT_TRUE(SaveSetting(ctx_, *store_, key, value));
  }

  fakecloud::CloudSearchService cloud_search_;
  fakecloud::CloudSourceService cloud_source_service_;
  fakecloud::SkillService skills_cloud_;
  // The name in the skill list and in SKILL.md; the skills lookup's set writes it and the
  // get_skill handler reads it.
  std::string skill_name_;
  std::shared_ptr<connectors::ConnectorsService> connectors_;
  std::shared_ptr<sources::CloudSources> cloud_sources_;
  std::shared_ptr<skills::SkillsService> skills_;
};

// One sequence serves every lookup. The value in the cloud moves from "a" to "d", and each read
// shows by its text and by the call count whether the cloud or a kept answer gave it.
TEST_P(KeptLookupsTest, KeptWithinItsLifetimeForItsOwnOrganizationAndUserUntilTheEngineChangesIt) {
  Lookup lookup = Of(GetParam());
  auto reads = [&] { return cloud_.CountOn(lookup.path); };
  lookup.set("a");
  EXPECT_EQ(lookup.read(), "a");
  // Calls may have been made on this path before, so the later counts are taken relative to this
  // one.
  size_t first = reads();
  ASSERT_GE(first, 1u);

  // Changed behind the engine's back: the kept read answers until its lifetime is over.
  lookup.set("b");
  // One millisecond short of the lifetime the old answer still holds; at exactly the lifetime the
  // next step reads again. The clock then stands still, so that "b" stays kept to the end of the
  // organization and user steps.
  clock_->Advance(kKeptReadLifetime - std::chrono::milliseconds(1));
  EXPECT_EQ(lookup.read(), "a");
  EXPECT_EQ(reads(), first);
  clock_->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(lookup.read(), "b");
  EXPECT_EQ(reads(), first + 1);

  // Another organization, and another user, are never answered from it.
  lookup.set("c");
  Use(kOrganizationSetting, kOrgB);
  // The first organization's "b" is still within its lifetime here, so "c" can only come from a
  // call of its own.
  EXPECT_EQ(lookup.read(), "c");
  EXPECT_EQ(reads(), first + 2);
  Use(kOrganizationSetting, kOrgA);
  EXPECT_EQ(lookup.read(), "b");  // its own is still kept
  // The organization is the first one again, so only the user differs from the kept read.
  Use(kUserSetting, "u-2");
  EXPECT_EQ(lookup.read(), "c");
  EXPECT_EQ(reads(), first + 3);
  Use(kUserSetting, owner_.user);
  EXPECT_EQ(lookup.read(), "b");
  // Going back costs no call: the answers for other users and organizations are kept beside the
  // first and do not push it out.
  EXPECT_EQ(reads(), first + 3);

  // A change through the engine is seen by the next turn at once.
  lookup.write("d");
  EXPECT_EQ(lookup.read(), "d");

  // Signed out, nothing kept is answered.
  ASSERT_TRUE(hub_->cloud().SignOut(ctx_));
  EXPECT_EQ(lookup.read(), "");
}

INSTANTIATE_TEST_SUITE_P(Lookups, KeptLookupsTest,
                         ::testing::Values("the person's about text", "the organization's profile",
                                           "the connectors", "the organization's skills",
                                           "the cloud sources"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // GoogleTest does not allow spaces or apostrophes in test names, so
                           // only letters and digits stay: "the person's about text" becomes
                           // "thepersonsabouttext". The shortened names must still differ from
                           // each other.
                           std::string name;
                           for (char c : info.param) {
                             // The cast is needed because std::isalnum is undefined for negative
                             // values, which a plain char may hold.
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace ostrel::engine::chat
