// The Studio file resolver over a real local index of folders on disk: what it names, what it
// refuses, and where the sources' bounds lie once links are followed.
#include "engine/studio/studio_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace ostrel::engine::studio {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, since an ofstream does not make them and would fail here
// without a sign. The temporary stream closes at the end of the statement, so the text is on disk
// when this returns.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Gives each test its own folder tree and its own index, scanned while all files are still plain.
// Tests then change the disk and ask for files by the ids of that scan, so the index and the disk
// can be made to disagree.
class StudioFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/studio-files-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    // All five must be regular files now, or the scan would give them no id to ask for; the
    // refusal test later replaces or removes the last four.
    const char* names[] = {"plain.txt", "linked-out.txt", "to-root.txt", "fifo.txt", "gone.txt"};
    for (const char* n : names) Write(dir_ / "docs" / n, std::string("text of ") + n);
    Write(dir_ / "docs/sub/deep.md", "# deep\n");
    Write(dir_ / "real-other/other.txt", "other\n");
    // The last source is added through a link to its folder.
    fs::create_directory_symlink(dir_ / "real-other", dir_ / "other");
    // Lies beside the source folders and below none of them, so a link to it leads out of every
    // source.
    Write(dir_ / "outside.txt", "outside\n");
    Write(dir_ / "early/early.txt", "early\n");

    auto opened = index::Index::Open((dir_ / "index.sqlite").string(), nullptr, nullptr);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    index_ = *opened;
    // The order matters: "early" goes in before "docs", so that a test can delete a source that
    // comes ahead of the one holding its file.
    for (const char* folder : {"early", "docs", "other"}) {
      auto source = index_->AddSource(ctx_, (dir_ / folder).string());
      ASSERT_TRUE(source.has_value()) << source.error().Message();
      ASSERT_TRUE(index_->AcceptSource(ctx_, *source));
      auto scanned = index_->Scan(ctx_, *source);
      ASSERT_TRUE(scanned) << scanned.error().Message();
      auto files = index_->SourceFiles(ctx_, *source);
      ASSERT_TRUE(files.has_value());
      // Keyed by bare file name, so names must be unique over all three sources; a repeated one
      // would overwrite the earlier id.
      for (const auto& f : *files) ids_[f.name] = f.id;
    }
    // Five named files, deep.md, other.txt and early.txt make eight. outside.txt must not be among
    // them, and other.txt counts once although its folder can be reached by two paths.
    ASSERT_EQ(ids_.size(), 8u);
  }
  void TearDown() override {
    // Closed before the folder that holds its database is removed; still null when SetUp stopped
    // before opening it.
    if (index_) (void)index_->Close();
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup leaves the test's own
    // result alone.
    fs::remove_all(dir_, ec);
  }

  // The provider captures the fixture and counts how often the resolver asks for the index, which
  // is how a test sees whether an id was decided without it.
  StudioFiles Files() {
    return StudioFiles([this](const base::Context&) -> base::Result<std::shared_ptr<index::Index>> {
      ++index_reads_;
      return index_;
    });
  }

  base::Context ctx_ = base::Context::Background();
  fs::path dir_;
  std::shared_ptr<index::Index> index_;
  // Tests look names up with operator[], so a misspelled name yields an empty id rather than an
  // error.
  std::map<std::string, std::string> ids_;  // file name to index id
  std::atomic<int> index_reads_ = 0;
};

// The path must be the one with links followed, while the name is the last component alone:
// deep.md, not sub/deep.md.
TEST_F(StudioFilesTest, ResolvesAFileOfEitherSourceToItsRealPathAndName) {
  StudioFiles files = Files();
  struct Case {
    std::string name;
    fs::path real;
  } cases[] = {
      {"plain.txt", dir_ / "docs/plain.txt"},
      {"deep.md", dir_ / "docs/sub/deep.md"},
      // Indexed below the link; the real path is the folder it points at.
      {"other.txt", dir_ / "real-other/other.txt"},
  };
  for (const auto& c : cases) {
    auto resolved = files.Resolve(ctx_, ids_[c.name]);
    ASSERT_TRUE(resolved.has_value()) << c.name << ": " << resolved.error().Message();
    EXPECT_EQ(resolved->path, c.real.string());
    EXPECT_EQ(resolved->name, c.name);
    auto name = files.Name(ctx_, ids_[c.name]);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, c.name);
  }
}

// The ids come from SetUp's scan, so the index still answers for each file and only the check
// against the disk can refuse it. Each old file is removed first because creating a link or FIFO
// fails where a path already exists.
TEST_F(StudioFilesTest, RefusesWhatIsNotARegularFileOfTheSources) {
  // Changed on disk since the scan, while the index still holds them.
  fs::remove(dir_ / "docs/linked-out.txt");
  fs::create_symlink(dir_ / "outside.txt", dir_ / "docs/linked-out.txt");
  fs::remove(dir_ / "docs/to-root.txt");
  // A link to its own parent folder: its target passes the bounds check, so the refusal has to
  // come from the check for a regular file.
  fs::create_directory_symlink(dir_ / "docs", dir_ / "docs/to-root.txt");
  fs::remove(dir_ / "docs/fifo.txt");
  // Opening a FIFO for reading normally blocks until a writer comes, so the type has to be found
  // out without a plain open.
  ASSERT_EQ(::mkfifo((dir_ / "docs/fifo.txt").c_str(), 0600), 0);
  fs::remove(dir_ / "docs/gone.txt");

  StudioFiles files = Files();
  struct Case {
    std::string what;
    std::string id;
    const base::ErrorKind* refusal;
    std::string text;
  } cases[] = {
      {"an id of cloud storage", "cloud:0b1c", &kErrCloudFile,
       "This file is in cloud storage, not on this computer: it cannot be uploaded."},
      {"an id the index does not hold", "no-such-id", &kErrUnknownFile,
       "This is not a file of the organization's sources on this computer."},
      {"a link out of the source", ids_["linked-out.txt"], &kErrOutsideSource,
       "This file is outside the organization's sources on this computer."},
      // The link leads to the source folder itself, which lies within: refused as no file.
      {"the source folder", ids_["to-root.txt"], &kErrUnreadable,
       "This is not a file Ostrel can read."},
      {"a FIFO", ids_["fifo.txt"], &kErrUnreadable, "This is not a file Ostrel can read."},
      {"a file gone since the scan", ids_["gone.txt"], &kErrUnreadable,
       "This is not a file Ostrel can read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto resolved = files.Resolve(ctx_, c.id);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_TRUE(resolved.error().Is(*c.refusal));
    EXPECT_EQ(resolved.error().Message(), c.text);
    // These refusals carry a kind and a text but no RPC code.
    EXPECT_FALSE(resolved.error().code().has_value());
    // Name must refuse the same ids with the same text as Resolve, so a file that cannot be used
    // is not named either.
    auto name = files.Name(ctx_, c.id);
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().Message(), c.text);
  }
}

TEST_F(StudioFilesTest, ACloudIdNeverReadsTheIndexAndNoIndexKnowsNoFile) {
  StudioFiles files = Files();
  EXPECT_FALSE(files.Resolve(ctx_, "cloud:x").has_value());
  // Still zero, so the id's "cloud:" prefix settled the matter before the index was asked for.
  EXPECT_EQ(index_reads_, 0);
  EXPECT_TRUE(files.Resolve(ctx_, ids_["plain.txt"]).has_value());
  // One Resolve asks for the index exactly once.
  EXPECT_EQ(index_reads_, 1);

  // The id used below is a real one, so the refusal can come only from the missing index. The
  // provider's own "not signed in" does not reach the caller; the unknown-file error takes its
  // place.
  StudioFiles without([](const base::Context&) -> base::Result<std::shared_ptr<index::Index>> {
    return base::Fail("not signed in");
  });
  auto resolved = without.Resolve(ctx_, ids_["plain.txt"]);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_TRUE(resolved.error().Is(kErrUnknownFile));
}

// "early" was added first, so the resolver meets the missing folder before it reaches "docs" and
// must go on instead of failing.
TEST_F(StudioFilesTest, ASourceWhoseFolderIsGoneIsPassedOver) {
  // The first source's folder no longer resolves; the sources after it still decide.
  fs::remove_all(dir_ / "early");
  auto resolved = Files().Resolve(ctx_, ids_["plain.txt"]);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().Message();
  EXPECT_EQ(resolved->path, (dir_ / "docs/plain.txt").string());
}

}  // namespace
}  // namespace ostrel::engine::studio
