/*
 * Checks ExpandPaths on real trees built in a temporary folder of each test. One test compares the
 * walk with the system's find command under equal rules, and the others pin down the order, the
 * treatment of picked paths and how the walk goes on past a folder it cannot list. The fixture's
 * helpers create files and links together with their parent folders and return full paths, which
 * are the form the results are compared in.
 */
#include "engine/studio/expand_paths.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::engine::studio {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> Paths(const ExpandedPaths& found) { return found.files; }

// Runs a shell command and returns its output line by line. Text after the last newline is
// dropped, which loses nothing with find, as -print ends each path with a newline. A file name
// with a newline in it would be split in two.
std::vector<std::string> Lines(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string text;
  char chunk[4096];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe.get())) text.append(chunk, n);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

class ExpandPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name are part of the folder's name, so tests running side by
    // side do not share a tree. Leftovers under the same name are removed before the folder is
    // made.
    dir_ = fs::path(::testing::TempDir()) /
           ("expand_paths_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::system(("rm -rf '" + dir_.string() + "'").c_str());
    fs::create_directories(dir_);
  }
  // rm copes with trees deeper than a path can name.
  void TearDown() override { std::system(("rm -rf '" + dir_.string() + "'").c_str()); }

  // Creates a file below the test folder with its own relative path as the content, and returns
  // the full path.
  std::string File(const std::string& rel) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << rel;
    return p.string();
  }
  // The target is written into the link as given, so a relative one is resolved from the link's
  // own folder and may name nothing at all.
  std::string Link(const std::string& rel, const std::string& target) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
    return p.string();
  }
  std::string Path(const std::string& rel) { return (dir_ / rel).string(); }

  fs::path dir_;
};

// Compares the set of files found with that of find, so the expected list is not written by hand.
// The names cover hidden entries, system files in mixed case, and names that only resemble them,
// such as "thumbs.db.png".
TEST_F(ExpandPathsTest, AFolderYieldsWhatFindListsWithTheSamePrunes) {
  for (const char* f : {"pick/a.png",
                        "pick/b.txt",
                        "pick/B upper.txt",
                        "pick/.hidden.png",
                        "pick/.hiddendir/x.png",
                        "pick/Thumbs.db",
                        "pick/sub/EHTHUMBS.DB",
                        "pick/Desktop.ini",
                        "pick/~$lock.docx",
                        "pick/short.lnk",
                        "pick/temp.TMP",
                        "pick/folder.tmp/c.png",
                        "pick/folder.lnk/g.png",
                        "pick/sub/d.png",
                        "pick/sub/deeper/e.png",
                        "pick/sub/.git/config",
                        "pick/a b.png",
                        "pick/a/x.png",
                        "pick/thumbs.db.png",
                        "outside/secret.txt"}) {
    File(f);
  }
  // Links inside the picked folder count as entries of their own. The links to folders are
  // expected as single paths with nothing below them, and the dangling one is expected as well.
  Link("pick/link_in", "a.png");
  Link("pick/link_out", "../outside/secret.txt");
  Link("pick/link_dir", "sub");
  Link("pick/link_dir_out", "../outside");
  Link("pick/dangling", "nowhere");
  Link("pick/.hidden_link", "a.png");
  // A named pipe is neither a folder nor a regular file. The walk lists it by name without opening
  // it, since opening a pipe without a writer would block; the hidden one must be left out.
  ASSERT_EQ(mkfifo(Path("pick/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(Path("pick/.fifo").c_str(), 0600), 0);

  ExpandedPaths found = ExpandPaths({Path("pick")});
  EXPECT_THAT(found.unreadable, IsEmpty());

  // -P keeps find from following links, and -mindepth 1 keeps the picked folder itself out of the
  // tests. The names are pruned for files and folders alike, except "*.lnk" and "*.tmp", which are
  // bound to non-folders: "temp.TMP" goes, while "folder.tmp/c.png" stays.
  std::vector<std::string> find = Lines(
      "find -P '" + Path("pick") +
      "' -mindepth 1 \\( -name '.*' -o -name '~$*' -o -iname thumbs.db -o -iname ehthumbs.db"
      " -o -iname desktop.ini -o \\( ! -type d \\( -iname '*.lnk' -o -iname '*.tmp' \\) \\) \\)"
      " -prune -o ! -type d -print");
  // If find failed or printed nothing, two empty lists could agree and the comparison would prove
  // nothing.
  ASSERT_FALSE(find.empty());
  std::vector<std::string> ours = Paths(found);
  // find prints in the order of the file system, so both lists are sorted first. The order of the
  // walk has its own test below.
  std::sort(find.begin(), find.end());
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, find);
}

// Here the results are compared unsorted. The files are created out of order, and "a" holds a
// subfolder between two files, which shows that a subfolder's content comes in its place among its
// siblings.
TEST_F(ExpandPathsTest, FoldersAreWalkedDepthFirstInNameOrder) {
  for (const char* f : {"pick/b.png", "pick/a b.png", "pick/a/y.png", "pick/a/x/z.png",
                        "pick/a/w.png", "pick/C.png"}) {
    File(f);
  }
  // A folder comes before a sibling whose name extends its own, and capitals sort first.
  EXPECT_THAT(Paths(ExpandPaths({Path("pick")})),
              ElementsAre(Path("pick/C.png"), Path("pick/a/w.png"), Path("pick/a/x/z.png"),
                          Path("pick/a/y.png"), Path("pick/a b.png"), Path("pick/b.png")));
}

TEST_F(ExpandPathsTest, PathsGivenDirectly) {
  std::string picture = File("pick/cover.png");
  std::string hidden = File("pick/.hidden.png");
  std::string thumbs = File("pick/Thumbs.db");
  File("pick/.hiddendir/inner.png");
  // The link stands beside the folder it names, so "pick" resolves within the test folder and both
  // spellings reach the same files.
  Link("linked", "pick");
  // Each case gives the paths picked and the two lists expected, both in exact order. The name is
  // printed when a case fails.
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> files;
    std::vector<std::string> unreadable;
  };
  std::vector<Case> cases = {
      {"a system file given directly is taken", {hidden, thumbs}, {hidden, thumbs}, {}},
      {"a file given and found by the walk goes once", {picture, Path("pick")}, {picture}, {}},
      {"the same folder twice goes once", {Path("pick"), Path("pick")}, {picture}, {}},
      {"a hidden folder given directly is walked",
       {Path("pick/.hiddendir")},
       {Path("pick/.hiddendir/inner.png")},
       {}},
      {"a trailing slash names entries below the clean folder",
       {Path("pick") + "/"},
       {picture},
       {}},
      {"a picked link to a folder is followed and named by the link",
       {Path("linked")},
       {Path("linked/cover.png")},
       {}},
      {"missing paths are unreadable, each time named",
       {Path("gone"), picture, Path("gone")},
       {picture},
       {Path("gone"), Path("gone")}},
  };
  for (const Case& c : cases) {
    ExpandedPaths found = ExpandPaths(c.paths);
    EXPECT_EQ(Paths(found), c.files) << c.name;
    EXPECT_EQ(found.unreadable, c.unreadable) << c.name;
  }
}

TEST_F(ExpandPathsTest, AFolderThatCannotBeListedIsUnreadableAndTheWalkGoesOn) {
  // Root reads every folder whatever its mode, so the listing fails by a path too long to
  // name: the walk names entries by their full path.
  std::string first = File("pick/a.png");
  std::string last = File("pick/z.png");
  // Each level adds 201 bytes with its slash, so 25 levels add 5025. Where PATH_MAX is 4096, as on
  // Linux, the limit is passed before the loop runs out.
  std::string component(200, 'd');
  int fd = open(Path("pick").c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string path = Path("pick");
  std::string too_long;
  std::vector<std::string> listed;
  for (int level = 0; level < 25; ++level) {
    // Folders are made relative to the parent's descriptor, because the full path grows too long
    // to be used in a call.
    ASSERT_EQ(mkdirat(fd, component.c_str(), 0700), 0) << level;
    int next = openat(fd, component.c_str(), O_DIRECTORY | O_RDONLY);
    // The parent is closed before the check of the new descriptor, so one descriptor is held at a
    // time, however deep the tree gets.
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    path += "/" + component;
    // PATH_MAX counts the closing null byte, so a path of exactly that length is already too long.
    // The loop stops at the first such folder and puts no file in it, as the walk could not find
    // one there.
    if (path.size() >= PATH_MAX) {
      too_long = path;
      break;
    }
    int file = openat(fd, "f.png", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    close(file);
    listed.push_back(path + "/f.png");
  }
  close(fd);
  // Makes sure that the tree really got deep enough; otherwise the test would pass no folder that
  // fails to list.
  ASSERT_FALSE(too_long.empty());

  ExpandedPaths found = ExpandPaths({Path("pick")});
  // Each level's folder sorts before its "f.png", so the deepest file comes first.
  std::vector<std::string> want = {first};
  // The files were noted from the top down and the walk reports them from the bottom up, hence the
  // reverse order. They stand between "a.png" and "z.png", because the folder named with the
  // letter d sorts there.
  want.insert(want.end(), listed.rbegin(), listed.rend());
  want.push_back(last);
  EXPECT_EQ(Paths(found), want);
  // Only the deepest folder is reported. That "z.png" is still found shows that the failure did
  // not end the walk.
  EXPECT_THAT(found.unreadable, ElementsAre(too_long));
}

}  // namespace
}  // namespace ostrel::engine::studio
