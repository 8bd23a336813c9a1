// The models a person may chat with and the image test of a turn's model, read from the
// scripted cloud's model catalog.
#include "engine/chat/model_catalog.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "engine/chat/chat_fixture_test.h"
#include "engine/settings.h"

namespace ostrel::engine::chat {
namespace {

using engine::testing::kOrgA;
using engine::testing::kOrgB;
using engine::testing::Org;
using testing::ChatTest;

ostrel::v1::CatalogModel Model(std::string id, bool chat, std::vector<std::string> inputs,
                               int64_t in = 0, int64_t out = 0) {
  ostrel::v1::CatalogModel m;
  m.set_id(id);
  m.set_name("Model " + id);
  m.set_chat(chat);
  for (auto& i : inputs) m.add_input_modalities(i);
  m.set_input_units_per_million_tokens(in);
  m.set_output_units_per_million_tokens(out);
  return m;
}

// A catalog whose default is not for chat, a model for chat that reads pictures and one that
// reads only text.
ostrel::v1::ListCatalogModelsResponse Catalog() {
  ostrel::v1::ListCatalogModelsResponse c;
  *c.add_models() = Model("embed", false, {"text", "image"});
  *c.add_models() = Model("seer", true, {"text", "image"}, 300, 1200);
  *c.add_models() = Model("scribe", true, {"text"}, 100, 400);
  c.set_default_chat_model_id("embed");
  return c;
}

TEST_F(ChatTest, ListModelsGivesTheChatModelsInCatalogOrder) {
  catalog_.list_catalog_models.Answer(Catalog());
  auto listed = chat_->ListModels(ctx_, {});
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(listed->default_model_id(), "embed");
  ASSERT_EQ(listed->models_size(), 2);
  EXPECT_EQ(listed->models(0).id(), "seer");
  EXPECT_EQ(listed->models(0).name(), "Model seer");
  EXPECT_EQ(listed->models(0).input_units_per_million_tokens(), 300);
  EXPECT_EQ(listed->models(0).output_units_per_million_tokens(), 1200);
  EXPECT_EQ(listed->models(1).id(), "scribe");
  auto asked = cloud_.ReceivedOn("/ostrel.v1.ModelCatalogService/ListCatalogModels");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Message<ostrel::v1::ListCatalogModelsRequest>()->organization_id(), kOrgA);
}

TEST_F(ChatTest, ListModelsPassesTheCloudsRefusalAndIsEmptySignedOut) {
  catalog_.list_catalog_models.Fail(
      base::Error::Rpc(base::Code::kPermissionDenied, "no models for you"));
  auto refused = chat_->ListModels(ctx_, {});
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().FindRpc(), nullptr);
  EXPECT_EQ(refused.error().FindRpc()->code(), base::Code::kPermissionDenied);

  ASSERT_TRUE(hub_->cloud().SignOut(ctx_));
  size_t before = cloud_.CountOn("/ostrel.v1.ModelCatalogService/ListCatalogModels");
  auto signed_out = chat_->ListModels(ctx_, {});
  ASSERT_TRUE(signed_out.has_value()) << signed_out.error().Message();
  EXPECT_EQ(signed_out->models_size(), 0);
  EXPECT_EQ(signed_out->default_model_id(), "");
  EXPECT_EQ(cloud_.CountOn("/ostrel.v1.ModelCatalogService/ListCatalogModels"), before);
}

TEST_F(ChatTest, ReadsImagesOnlyForAModelThatListsThem) {
  struct Case {
    std::string model_id;
    std::string default_id;
    bool fails;
    bool reads;
  } cases[] = {
      {"seer", "embed", false, true},
      {"scribe", "seer", false, false},
      {"", "seer", false, true},  // the default chat model decides
      {"", "scribe", false, false},
      {"", "", false, false},
      {"unknown", "seer", false, false},
      {"seer", "seer", true, false},  // a catalog that cannot be read
  };
  for (const auto& c : cases) {
    auto catalog = Catalog();
    catalog.set_default_chat_model_id(c.default_id);
    catalog_.list_catalog_models.Answer(catalog);
    if (c.fails) {
      catalog_.list_catalog_models.Fail(base::Error::Rpc(base::Code::kUnavailable, "down"));
    }
    // A cache of its own for each case, so that each reads the catalog set for it.
    CatalogCache catalogs(kCatalogLifetime);
    EXPECT_EQ(catalogs.ReadsImages(ctx_, hub_->cloud(), SignedIn(), c.model_id), c.reads)
        << "model " << c.model_id << " default " << c.default_id;
  }
}

// The catalog whose default chat model reads pictures, or the one whose default does not.
ostrel::v1::ListCatalogModelsResponse DefaultReads(bool images) {
  auto c = Catalog();
  c.set_default_chat_model_id(images ? "seer" : "scribe");
  return c;
}

constexpr char kCatalogPath[] = "/ostrel.v1.ModelCatalogService/ListCatalogModels";

TEST_F(ChatTest, KeptCatalogAnswersWithinItsLifetimeOnly) {
  auto clock = std::make_shared<base::FakeClock>();
  CatalogCache catalogs(std::chrono::seconds(5), clock);
  catalog_.list_catalog_models.Answer(DefaultReads(true));
  size_t before = cloud_.CountOn(kCatalogPath);
  EXPECT_TRUE(catalogs.ReadsImages(ctx_, hub_->cloud(), SignedIn(), ""));
  catalog_.list_catalog_models.Answer(DefaultReads(false));
  clock->Advance(std::chrono::milliseconds(4999));
  EXPECT_TRUE(catalogs.ReadsImages(ctx_, hub_->cloud(), SignedIn(), ""));  // the kept catalog
  EXPECT_FALSE(catalogs.ReadsImages(ctx_, hub_->cloud(), SignedIn(), "scribe"));
  EXPECT_EQ(cloud_.CountOn(kCatalogPath), before + 1);
  clock->Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(catalogs.ReadsImages(ctx_, hub_->cloud(), SignedIn(), ""));  // read again
  EXPECT_EQ(cloud_.CountOn(kCatalogPath), before + 2);
}

TEST_F(ChatTest, KeptCatalogIsNeverAnotherOrganizationsNorSignedOut) {
  auto clock = std::make_shared<base::FakeClock>();
  CatalogCache catalogs(std::chrono::seconds(5), clock);
  scripted_.SetOrganizations({Org(kOrgA, "Alpha", ostrel::v1::MEMBERSHIP_ROLE_OWNER),
                              Org(kOrgB, "Beta", ostrel::v1::MEMBERSHIP_ROLE_OWNER)});
  catalog_.list_catalog_models.Answer(DefaultReads(true));
  ASSERT_TRUE(catalogs.ReadsImages(ctx_, hub_->cloud(), SignedIn(), ""));

  // Another organization gets its own catalog, asked for by its id.
  ASSERT_TRUE(SaveSetting(ctx_, *store_, kOrganizationSetting, kOrgB));
  catalog_.list_catalog_models.Answer(DefaultReads(false));
  EXPECT_FALSE(catalogs.ReadsImages(ctx_, hub_->cloud(), SignedIn(), ""));
  auto asked = cloud_.ReceivedOn(kCatalogPath);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().Message<ostrel::v1::ListCatalogModelsRequest>()->organization_id(), kOrgB);

  // Back in the first, its own catalog is still kept; signed out, nothing is answered from it.
  ASSERT_TRUE(SaveSetting(ctx_, *store_, kOrganizationSetting, kOrgA));
  EXPECT_TRUE(catalogs.ReadsImages(ctx_, hub_->cloud(), SignedIn(), ""));
  ASSERT_TRUE(hub_->cloud().SignOut(ctx_));
  size_t before = cloud_.CountOn(kCatalogPath);
  EXPECT_FALSE(catalogs.ReadsImages(ctx_, hub_->cloud(), SignedIn(), ""));
  EXPECT_EQ(cloud_.CountOn(kCatalogPath), before);
}

}  // namespace
}  // namespace ostrel::engine::chat
