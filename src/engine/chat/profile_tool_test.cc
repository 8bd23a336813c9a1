// The profile tool against the scripted cloud: who is offered which fields, what is saved
// where, and the refusals told to the model.
#include "engine/chat/profile_tool.h"

#include <gtest/gtest.h>

#include "engine/chat/chat_fixture_test.h"
#include "llm/model.h"
#include "toolcatalog/schema.h"

namespace ostrel::engine::chat {
namespace {

namespace cv1 = ostrel::v1;
using engine::testing::kOrgA;
using engine::testing::Org;
using testing::ChatTest;

// These repeat the wording of ProfileToolset by hand, so a change to the prompt there must be made
// here too. With both parts missing they are joined by ", and ".
constexpr char kAboutMissing[] = "what they do or use Ostrel for, in a line";
constexpr char kOrgMissing[] =
    "who their organization is: the name its documents give it, other names, its tax ID, and "
    "what it does, in a line";

// Drives the real ReadProfile and ProfileToolset against scripted cloud data, so a test goes
// through the same two steps as a turn: Set places the data, then Tool reads it and builds the
// toolset.
class ProfileToolTest : public ChatTest {
 protected:
  // The other name and tax ID are the same in each case, so the legal name is what tells a
  // described organization from one still to describe.
  void Set(cv1::BuyerType buyer, cv1::MembershipRole role, std::string legal_name,
           std::string about) {
    cv1::Organization org = Org(kOrgA, "Alpha", role, buyer, legal_name);
    org.mutable_profile()->add_other_names("ALP");
    org.mutable_profile()->set_tax_id("T-1");
    scripted_.SetOrganizations({org});
    // Starting from the scripted user keeps its other fields, such as the name that a later test
    // expects to survive a save.
    cv1::User user = scripted_.user();
    user.set_about(about);
    scripted_.SetUser(user);
    // Changed behind the engine's back: seen once the kept profiles are out of date.
    clock_->Advance(kKeptReadLifetime);
  }
  // The profile tool as a turn makes it.
  std::optional<agent::Toolset> Tool(bool sources = false) {
    KeptKey account = SignedIn();
    // `read` stays empty when the organization could not be read, and no toolset is built then. An
    // empty result can therefore mean that, or a profile with nothing missing.
    std::optional<cv1::Organization> read;
    index::Profile profile = ReadProfile(ctx_, *hub_, account, &read);
    if (!read) return std::nullopt;
    return ProfileToolset(hub_, account.organization, sources, profile, *read);
  }
  // Joins the names in the schema's order with a space after each, so the expected strings end in
  // a space too, as in "about " for a member.
  static std::string Properties(const agent::Toolset& ts) {
    std::string out;
    for (const auto& [name, s] : *ts.tools.at(0).definition.arguments->properties) {
      out += name + " ";
    }
    return out;
  }
};

// The organization fields need three things at once: a business, an owner or admin, and no legal
// name. The member, consumer and named rows each take one of these away, and the about text alone
// remains on offer.
TEST_F(ProfileToolTest, TheFieldsOfferedFollowWhatIsMissingAndWhoAsks) {
  struct Case {
    std::string name;
    cv1::BuyerType buyer;
    cv1::MembershipRole role;
    std::string legal_name, about;
    bool offered;
    std::string properties, missing;
  } cases[] = {
      {"business owner, nothing known", cv1::BUYER_TYPE_BUSINESS, cv1::MEMBERSHIP_ROLE_OWNER, "",
       "", true, "about description organization other_names tax_id ",
       std::string(kAboutMissing) + ", and " + kOrgMissing},
      {"business admin who said what they do", cv1::BUYER_TYPE_BUSINESS, cv1::MEMBERSHIP_ROLE_ADMIN,
       "", "I audit", true, "description organization other_names tax_id ", kOrgMissing},
      {"business member", cv1::BUYER_TYPE_BUSINESS, cv1::MEMBERSHIP_ROLE_MEMBER, "", "", true,
       "about ", kAboutMissing},
      {"consumer owner", cv1::BUYER_TYPE_CONSUMER, cv1::MEMBERSHIP_ROLE_OWNER, "", "", true,
       "about ", kAboutMissing},
      {"named business", cv1::BUYER_TYPE_BUSINESS, cv1::MEMBERSHIP_ROLE_OWNER, "Alpha GmbH", "",
       true, "about ", kAboutMissing},
      {"all known", cv1::BUYER_TYPE_BUSINESS, cv1::MEMBERSHIP_ROLE_OWNER, "Alpha GmbH", "I audit",
       false, "", ""},
      {"member who said what they do", cv1::BUYER_TYPE_BUSINESS, cv1::MEMBERSHIP_ROLE_MEMBER, "",
       "I audit", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set(c.buyer, c.role, c.legal_name, c.about);
    auto ts = Tool();
    ASSERT_EQ(ts.has_value(), c.offered);
    if (!ts) continue;
    ASSERT_EQ(ts->tools.size(), 1u);
    const auto& def = ts->tools[0].definition;
    EXPECT_EQ(def.name, "save_profile");
    EXPECT_EQ(def.title, "Save profile");
    EXPECT_EQ(ts->tools[0].stage, "analyzing");
    EXPECT_EQ(Properties(*ts), c.properties);
    // Nothing is required, so the model can pass just the values the user sent.
    EXPECT_TRUE(def.arguments->required.empty());
    EXPECT_EQ(ts->prompt, "# Profile\nThe user's profile lacks " + c.missing +
                              ". Fill it in only when the user asks to. Save values the user "
                              "already stated with save_profile; ask with ask_user fields only "
                              "for those still missing, after answering the request, each field "
                              "starting with what you already know.");
  }
  // The hint toward the documents comes only with the source tools and an organization to
  // describe.
  Set(cv1::BUYER_TYPE_BUSINESS, cv1::MEMBERSHIP_ROLE_OWNER, "", "");
  EXPECT_TRUE(Tool(true)->prompt.ends_with(
      "what you already know, such as the organization most of their recent documents name, "
      "which find_documents with no filter shows."));
  // Signed out: no tool.
  ASSERT_TRUE(hub_->cloud().SignOut(ctx_));
  // The scripted profile still lacks both parts, so the missing tool comes from the organization
  // not being read.
  EXPECT_FALSE(Tool().has_value());
}

TEST_F(ProfileToolTest, SavingSendsTheAboutTextAndTheOrganizationsProfileWithTheRestKept) {
  Set(cv1::BUYER_TYPE_BUSINESS, cv1::MEMBERSHIP_ROLE_OWNER, "", "");
  auto ts = Tool();
  ASSERT_TRUE(ts.has_value());
  // The call leaves out other_names and tax_id, so the checks below can tell that the update still
  // carries them from the profile read earlier.
  auto r = ts->tools[0].execute(
      ctx_, R"({"about":"I audit firms","organization":"Alpha GmbH","description":"Audits"})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->content, R"({"status":"saved"})");
  EXPECT_EQ(scripted_.user().about(), "I audit firms");
  EXPECT_EQ(scripted_.user().name(), "Ada");
  auto updates = cloud_.ReceivedOn("/ostrel.v1.OrganizationService/UpdateOrganization");
  ASSERT_EQ(updates.size(), 1u);
  auto sent = updates[0].Message<cv1::UpdateOrganizationRequest>();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->organization_id(), kOrgA);
  EXPECT_EQ(sent->profile().legal_name(), "Alpha GmbH");
  EXPECT_EQ(sent->profile().description(), "Audits");
  EXPECT_EQ(sent->profile().tax_id(), "T-1");  // kept
  ASSERT_EQ(sent->profile().other_names_size(), 1);

  // A member is offered the about text alone: organization fields sent anyway are dropped.
  Set(cv1::BUYER_TYPE_BUSINESS, cv1::MEMBERSHIP_ROLE_MEMBER, "", "");
  auto member = Tool();
  ASSERT_TRUE(member.has_value());
  auto dropped = member->tools[0].execute(ctx_, R"({"organization":"Taken Over Inc"})");
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->content, R"({"status":"saved"})");
  // The count is still the owner's one save from above, so the member's call sent no update.
  EXPECT_EQ(cloud_.CountOn("/ostrel.v1.OrganizationService/UpdateOrganization"), 1u);

  // An unknown field, a value that is not an object and a number where text belongs each fail to
  // decode. They end as an error, not as a not_saved result.
  for (std::string bad : {R"({"nickname":"x"})", "[]", R"({"about":1})"}) {
    auto refused = member->tools[0].execute(ctx_, bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(refused.error().Is(llm::kErrInvalidToolArguments)) << bad;
  }
}

TEST_F(ProfileToolTest, ARefusedSaveIsToldToTheModel) {
  // The about text is on record, so the organization fields are what is offered, and the tax ID
  // below goes to UpdateOrganization.
  Set(cv1::BUYER_TYPE_BUSINESS, cv1::MEMBERSHIP_ROLE_OWNER, "", "I audit");
  auto ts = Tool();
  ASSERT_TRUE(ts.has_value());
  struct Case {
    base::Code code;
    std::string content;
  } cases[] = {
      {base::Code::kPermissionDenied,
       R"({"error":"Not saved: only an owner or admin of the organization can change its profile."})"},
      {base::Code::kUnavailable,
       R"({"error":"Not saved: the profile cannot be saved right now; the user can try again later."})"},
  };
  for (const auto& c : cases) {
    // The cloud's own text, "no", must not show up in what the model reads; the code alone picks
    // the sentence.
    scripted_.FailUpdates(base::Error::Rpc(c.code, "no"));
    auto r = ts->tools[0].execute(ctx_, R"({"tax_id":"DE123"})");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->failure_code, "not_saved");
    EXPECT_EQ(r->content, c.content);
  }
}

}  // namespace
}  // namespace ostrel::engine::chat
