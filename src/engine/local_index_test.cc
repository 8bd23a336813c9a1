// The registry opening real index files, each wired to its organization's cloud, against the
// scripted cloud.
#include "engine/local_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "cloud/cloud_fixture_test.h"
#include "engine/conversation_files.h"
#include "engine/conversations.h"
#include "engine/store.h"
#include "fakecloud/v2_cloud.h"
#include "index/schema.h"
#include "index/test_util_test.h"
#include "ingest/embed.h"
#include "ostrel/v2/inference_service.connect.h"

namespace ostrel::engine {
namespace {

using index::testing::Sqlite;
using index::testing::TempDir;
using index::testing::WriteFile;
using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::Not;

// kOrg is the organization current after set-up; kOther stands for a second one, with an index
// file of its own.
constexpr char kOrg[] = "0a000000-0000-4000-8000-00000000000a";
constexpr char kOther[] = "0b000000-0000-4000-8000-00000000000b";

// Embeds every input as the same unit vector; no completion is scripted, so cards fail.
class Inference : public v2::InferenceServiceHandler {
 public:
  base::Result<v2::EmbedResponse> Embed(const base::Context&,
                                        const v2::EmbedRequest& request) override {
    v2::EmbedResponse resp;
    resp.set_model("m");
    resp.set_dimensions(ingest::kEmbeddingDimensions);
    // The answer holds one vector for each input, with kEmbeddingDimensions values. Two inputs
    // give two vectors of 1, 0, 0 and so on, each of length 1.
    for (int n = 0; n < request.inputs_size(); ++n) {
      v2::Vector* v = resp.add_vectors();
      for (int i = 0; i < ingest::kEmbeddingDimensions; ++i) v->add_values(i == 0 ? 1 : 0);
    }
    return resp;
  }
  base::Status Complete(const base::Context&, const v2::CompleteRequest&,
                        rpc::ServerStream<v2::CompleteResponse>&) override {
    // The call fails, yet the fake cloud has recorded the request by then, which is what the scan
    // test reads to see who asked and for which model.
    return base::Fail(base::Error::Rpc(base::Code::kUnavailable, "not scripted"));
  }
  base::Result<v2::RerankResponse> Rerank(const base::Context&, const v2::RerankRequest&) override {
    return base::Fail("not scripted");
  }
};

class LocalIndexTest : public ::testing::Test {
 protected:
  // The order matters: the client needs the address of a started cloud, and the registry needs
  // both the client and the store that its opened callback reads.
  void SetUp() override {
    v2::Register(cloud_.rpc(), inference_);
    v2cloud_.Register(cloud_.rpc());
    // Accepts every upload with an empty answer; the requests stay readable through
    // put_object.requests().
    v2cloud_.ingest.put_object.Set([](const base::Context&, const v2::PutObjectRequest&) {
      return base::Result<v2::PutObjectResponse>(v2::PutObjectResponse());
    });
    ASSERT_TRUE(cloud_.Start());
    // Signed in: a refresh token the scripted cloud takes.
    auto client = cloud::New({.api = cloud_.url(),
                              .issuer = cloud_.issuer(),
                              .client_id = "ostrel-desktop",
                              .store = std::make_shared<cloud::testing::MemoryStore>("refresh-0")});
    ASSERT_TRUE(client.has_value());
    client_.emplace(*client);
    auto store = OpenStore(dir_ / "state.sqlite");
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = *store;
    indexes_.emplace(ctx_, dir_.path(), *client_, OpenLocalIndex,
                     [this](const base::Context&) -> base::Result<std::string> {
                       // The registry asks for the organization through this callback, so a test
                       // that changes current_ takes mu_ as well.
                       std::lock_guard lock(mu_);
                       return current_;
                     });
    // As at start-up.
    indexes_->SetOpened(
        [this](const std::shared_ptr<Index>& index) { ForgetAttachments(ctx_, *store_, *index); });
  }
  void TearDown() override {
    // The registry goes first, since its opened callback uses the store.
    indexes_->Close();
    (void)store_->Close();
  }

  std::string IndexFile(const std::string& organization) const {
    return dir_ / ("index-" + organization + ".sqlite");
  }
  // The cast holds because OpenLocalIndex is the opener given to indexes_, and it makes LocalIndex
  // objects. The reference is good only while something still holds the index.
  static index::Index& Local(const std::shared_ptr<Index>& index) {
    return *static_cast<LocalIndex&>(*index).local();
  }

  // Members are destroyed in reverse order, so the registry goes before the store, context and
  // client it was built with, and the cloud goes before the handlers registered with it.
  Inference inference_;
  fakecloud::V2Cloud v2cloud_;
  fakecloud::FakeCloud cloud_;
  std::optional<cloud::Client> client_;
  TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<Store> store_;
  std::mutex mu_;
  std::string current_ = kOrg;
  std::optional<Indexes> indexes_;
};

TEST_F(LocalIndexTest, OpensTheOrganizationsFileOnceAndClosesItAtSignOut) {
  // Setting up the registry opens nothing; the file appears with the first call of Current or Of.
  ASSERT_FALSE(std::filesystem::exists(IndexFile(kOrg)));
  auto first = indexes_->Current(ctx_);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The file is the index's own: its schema version and tables.
  ASSERT_TRUE(std::filesystem::exists(IndexFile(kOrg)));
  EXPECT_EQ(Sqlite(IndexFile(kOrg), "PRAGMA user_version;"),
            std::to_string(index::kSchemaVersion) + "\n");
  // A new index already has one source, the one for attachments.
  EXPECT_EQ(Sqlite(IndexFile(kOrg), "SELECT id FROM sources;"), "attachments\n");
  auto again = indexes_->Of(kOrg);
  ASSERT_TRUE(again.has_value());
  // Current and Of lead to the same open object while kOrg is the current organization.
  EXPECT_EQ(again->get(), first->get());
  EXPECT_TRUE(Local(*first).Sources(ctx_).has_value());

  // Another organization has a file of its own.
  ASSERT_TRUE(indexes_->Of(kOther).has_value());
  EXPECT_TRUE(std::filesystem::exists(IndexFile(kOther)));
  EXPECT_EQ(indexes_->All().size(), 2u);

  indexes_->SignOut();
  EXPECT_TRUE(indexes_->All().empty());
  // `first` still holds the object after the sign-out, but it is closed, so its calls fail instead
  // of reading the file.
  EXPECT_FALSE(Local(*first).Sources(ctx_).has_value());
  // The file stays; the next request opens it afresh.
  auto reopened = indexes_->Current(ctx_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
  // Comparing addresses is sound here: `first` keeps the old object alive, so the new one cannot
  // be given the same address.
  EXPECT_NE(reopened->get(), first->get());
  EXPECT_TRUE(Local(*reopened).Sources(ctx_).has_value());
}

TEST_F(LocalIndexTest, AFileTheIndexCannotOpenKeepsNothing) {
  WriteFile(IndexFile(kOrg), "not a database, but a note the person left here");
  auto index = indexes_->Of(kOrg);
  ASSERT_FALSE(index.has_value());
  EXPECT_TRUE(indexes_->All().empty());
  // The file is left as it was, and a later request tries again.
  EXPECT_EQ(index::testing::Run("cat " + index::testing::Quote(IndexFile(kOrg))).out,
            "not a database, but a note the person left here");
  EXPECT_FALSE(indexes_->Of(kOrg).has_value());
}

TEST_F(LocalIndexTest, AnOpenedIndexForgetsTheAttachmentsNoConversationKeeps) {
  WriteFile(dir_ / "kept.txt", "Il contratto scade a marzo.\n");
  WriteFile(dir_ / "dropped.txt", "Una nota che nessuno tiene.\n");
  std::string kept_id;
  {
    // Attaching these text files needs neither embedder nor converter, so both are null. The index
    // is closed at the end of the block, before the registry opens the same file.
    auto earlier = index::Index::Open(IndexFile(kOrg), nullptr, nullptr);
    ASSERT_TRUE(earlier.has_value()) << earlier.error().Message();
    auto kept = (*earlier)->Attach(ctx_, dir_ / "kept.txt");
    auto dropped = (*earlier)->Attach(ctx_, dir_ / "dropped.txt");
    ASSERT_TRUE(kept.has_value() && dropped.has_value());
    kept_id = kept->id;
    ASSERT_TRUE((*earlier)->Close());
  }
  const Owner ada{"u-ada", kOrg};
  auto conversation = CreateConversation(ctx_, *store_, ada, "Contratto");
  ASSERT_TRUE(conversation.has_value());
  auto turn = AddTurn(ctx_, *store_, ada, *conversation, {.question = "quando scade?"});
  ASSERT_TRUE(turn.has_value());
  // Only kept.txt is tied to a turn, under the id Attach gave it. Nothing in the store mentions
  // dropped.txt, which makes it the one to forget.
  ASSERT_TRUE(
      AddFiles(ctx_, *store_, ada, *conversation, *turn, {{dir_ / "kept.txt", kept_id, 1}}));

  // The callback from SetUp runs as part of this opening, so the file can be queried straight
  // after it without waiting.
  ASSERT_TRUE(indexes_->Of(kOrg).has_value());
  EXPECT_EQ(Sqlite(IndexFile(kOrg), "SELECT id, name FROM files;"), kept_id + "|kept.txt\n");
}

TEST_F(LocalIndexTest, AScanUnderTheScanContextUsesTheCloudOfItsOwnOrganization) {
  WriteFile(dir_ / "docs/lettera.txt", "Gentile cliente, la fattura e' allegata.\n");
  auto index = indexes_->Of(kOrg);
  ASSERT_TRUE(index.has_value());
  // The organization the person works for changes; the index still pays with its own.
  {
    std::lock_guard lock(mu_);
    // Of(kOrg) has already opened the index, so from here on a call that looked up the current
    // organization would carry kOther and fail the check below.
    current_ = kOther;
  }
  auto source = Local(*index).AddSource(ctx_, dir_ / "docs");
  ASSERT_TRUE(source.has_value()) << source.error().Message();
  ASSERT_TRUE(Local(*index).AcceptSource(ctx_, *source));
  base::Status scanned = (*index)->Scan(indexes_->ScanContext(), *source);
  ASSERT_TRUE(scanned) << scanned.error().Message();

  auto files = Local(*index).SourceFiles(ctx_, *source);
  ASSERT_TRUE(files.has_value() && files->size() == 1);
  EXPECT_EQ((*files)[0].name, "lettera.txt");
  std::vector<std::string> organizations;
  // Embeddings, uploads to the shared store and completions are gathered in one list, so a single
  // check covers the three ways the scan reaches the cloud.
  for (const auto& r : cloud_.ReceivedOn("/ostrel.v2.InferenceService/Embed"))
    organizations.push_back(r.Message<v2::EmbedRequest>()->organization_id());
  for (const auto& r : v2cloud_.ingest.put_object.requests())
    organizations.push_back(r.organization_id());
  std::vector<std::string> models;
  for (const auto& r : cloud_.ReceivedOn("/ostrel.v2.InferenceService/Complete")) {
    // A streamed call: the request in one enveloped message.
    v2::CompleteRequest complete;
    // The envelope starts with one flag byte and four length bytes, so the message begins at byte
    // 5.
    ASSERT_TRUE(r.body.size() > 5 && complete.ParseFromString(r.body.substr(5)));
    organizations.push_back(complete.organization_id());
    models.push_back(complete.model_id());
    EXPECT_EQ(complete.reasoning(), v2::REASONING_NONE);
  }
  // Vectors embedded and shared, and a card asked of the describer.
  ASSERT_THAT(organizations, Not(IsEmpty()));
  // Each also matches an empty list, which is why the list is first checked to hold something.
  EXPECT_THAT(organizations, Each(std::string(kOrg)));
  ASSERT_THAT(models, Not(IsEmpty()));
  EXPECT_THAT(models, Each(std::string(kDescriberModel)));

  // Sign-out cancels the scans' context and closes the index under them.
  base::Context scans = indexes_->ScanContext();
  indexes_->SignOut();
  // This copy was taken before the sign-out, so it is the context a running scan would hold, and
  // it sees the cancellation.
  EXPECT_TRUE(scans.Done());
  EXPECT_FALSE((*index)->Scan(scans, *source));
}

}  // namespace
}  // namespace ostrel::engine
