// An index filled row by row, for the tests of the local retrieval.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "index/index.h"
#include "index/local.h"
#include "index/stems.h"
#include "index/test_util_test.h"
#include "ingest/embed.h"

namespace ostrel::index::testing {

// Gives every text the vector `query`, or fails with `failure` when it is set.
class FixedEmbedder : public llm::Embedder {
 public:
  // Records the texts before it looks at `failure`, so a failing call shows in `inputs` too. On
  // success it returns one copy of `query` per text: three texts give three equal vectors.
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context&,
                                                      std::span<const std::string> texts,
                                                      int) override {
    inputs.insert(inputs.end(), texts.begin(), texts.end());
    if (!failure.empty()) return base::Fail(failure);
    return std::vector<std::vector<float>>(texts.size(), query);
  }
  // Left empty, it gives each text a vector of length zero.
  std::vector<float> query;
  std::string failure;
  // Grows over all calls and is not cleared here, so a test that counts calls must allow for
  // earlier ones.
  std::vector<std::string> inputs;
};

struct TestFile {
  std::string id;
  std::string source = "s1";
  std::string name;
  std::string folder;
  std::vector<std::string> pages;
  std::string content_hash;
  // In milliseconds since the Unix epoch.
  int64_t modified = 1700000000000;  // 2023-11-14
  std::string error;
  std::string card;  // card JSON, empty for none
  // Type and date are stored only together with a card: AddFile writes no documents row when
  // `card` is empty.
  std::string type;
  std::optional<int64_t> date;
};

class RetrievalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    embedder_ = std::make_shared<FixedEmbedder>();
    auto opened = Index::Open(path(), embedder_, nullptr);
    ASSERT_TRUE(opened) << opened.error().Message();
    index_ = *opened;
    // Needs index_ already set, as AddSource writes through its database. TestFile's default
    // source is this "s1".
    AddSource("s1", dir_ / "docs");
    AddSource("s2", dir_ / "other");
  }
  void TearDown() override { ASSERT_TRUE(index_->Close()); }

  std::string path() const { return dir_ / "index.sqlite"; }

  // A failed ASSERT leaves only this helper; the calling test is marked failed but goes on.
  void Exec(const std::string& sql) {
    auto s = index_->database().Exec(ctx_, sql);
    ASSERT_TRUE(s) << s.error().Message() << "\n" << sql;
  }
  void AddSource(const std::string& id, const std::string& folder, bool estimated = false) {
    auto s = index_->database().WithConnection(ctx_, [&](db::Conn& c) {
      // The time added comes from the id's length and last character: "s1" gives 2 + 49 = 51 and
      // "s2" gives 52, so s2 counts as added later. The id must not be empty, since back() needs a
      // character.
      return c.Run("INSERT INTO sources (id, path, added_at, estimated) VALUES (?, ?, ?, ?)", id,
                   folder, static_cast<int64_t>(id.size() + id.back()), estimated);
    });
    ASSERT_TRUE(s) << s.error().Message();
  }
  // The ids of the file's pages, in page order.
  std::vector<int64_t> AddFile(const TestFile& f) {
    std::vector<int64_t> ids;
    auto s = index_->database().Write(ctx_, [&](db::Conn& c) -> base::Status {
      // The id at the end of the path keeps paths distinct when two files share folder and name.
      // The page count follows from `pages`, while the error is stored as given, so a file may
      // have both.
      auto n = c.Run(
          "INSERT INTO files (id, source_id, path, name, size, modified, folder, content_hash, "
          "page_count, error) VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?, ?)",
          f.id, f.source, f.folder + "/" + f.name + "#" + f.id, f.name, f.modified, f.folder,
          f.content_hash, static_cast<int64_t>(f.pages.size()), f.error);
      if (!n) return base::Fail(n.error());
      for (size_t i = 0; i < f.pages.size(); ++i) {
        // Numbers pages from 0. The text hash is put together from file id and page number, not
        // computed from the text, so equal texts in different files do not normally share it.
        auto p = c.Run(
            "INSERT INTO pages (file_id, number, text, stems, text_hash) VALUES (?, ?, ?, ?, ?)",
            f.id, static_cast<int64_t>(i), f.pages[i], PageStems(f.pages[i]),
            f.id + std::to_string(i));
        if (!p) return base::Fail(p.error());
        // Taken before the full-text insert, which may change the connection's last rowid. That
        // insert then reuses it, so both rows carry the same id.
        ids.push_back(c.LastInsertRowid());
        // The page's full-text row, as the index writes it beside the page.
        auto t = c.Run("INSERT INTO pages_fts (rowid, text, stems) VALUES (?, ?, ?)", ids.back(),
                       f.pages[i], PageStems(f.pages[i]));
        if (!t) return base::Fail(t.error());
      }
      if (!f.card.empty()) {
        auto d = c.Run(
            "INSERT INTO documents (file_id, card, type, date, pipeline) VALUES (?, ?, ?, ?, 'p')",
            f.id, f.card, f.type, f.date);
        if (!d) return base::Fail(d.error());
      }
      return {};
    });
    EXPECT_TRUE(s) << s.error().Message();
    return ids;
  }
  void AddChunk(int64_t page, int64_t number, const std::vector<float>& v) {
    auto s = index_->database().WithConnection(ctx_, [&](db::Conn& c) {
      std::string bytes = ingest::EncodeVector(v);
      return c.Run("INSERT INTO chunks (page_id, number, embedding) VALUES (?, ?, ?)", page, number,
                   db::Blob{bytes});
    });
    ASSERT_TRUE(s) << s.error().Message();
    // The chunk went in by SQL, past the index, so this has to follow the insert for vectors the
    // index already holds not to hide the new row.
    index_->DropVectors();
  }
  // Each call makes a new Local over the same index, so one test can compare several choices of
  // source and attachments.
  Local Bound(std::string source = "", std::vector<std::string> attached = {}) {
    return Local(index_, std::move(source), std::move(attached));
  }

  base::Context ctx_ = base::Context::Background();
  // Members are destroyed in reverse order, so the fixture lets go of index_ before the folder
  // that holds its database file.
  TempDir dir_;
  std::shared_ptr<FixedEmbedder> embedder_;
  std::shared_ptr<Index> index_;
};

}  // namespace ostrel::index::testing
