/*
 * Exercises the walk against real files, links and FIFOs built in temporary folders, and the path
 * and tally helpers against small sets of cases. Relative turns a Walk into short lines, so one
 * comparison covers order, filters and skip reasons. WalkUnprivileged runs FindFiles in a forked
 * child that has given up root, whom permission bits would not stop. Some tests rely on /proc,
 * /sys and /dev being mounted and on python3.
 */
#include "index/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "index/path_error.h"
#include "index/system_file.h"
#include "index/test_util_test.h"
#include "ingest/limits.h"

namespace ostrel::index {
namespace {

using testing::TempDir;
using testing::WriteFile;

// The folder flag counts: `x.tmp` is a system file while the folder `backup.tmp` is not.
// `DESKTOP.INI` and `shortcut.LNK` show that capitals do not hide a name.
TEST(SystemFileTest, NamesTheEntriesNoWalkLooksAt) {
  struct Case {
    const char* name;
    bool folder;
    bool system;
  } cases[] = {
      {".DS_Store", false, true},    {".git", true, true},         {"~$Report.docx", false, true},
      {"Thumbs.db", false, true},    {"DESKTOP.INI", false, true}, {"ehthumbs.db", false, true},
      {"shortcut.LNK", false, true}, {"x.tmp", false, true},       {"backup.tmp", true, false},
      {"report.docx", false, false}, {"tmp", false, false},        {"Documents", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SystemFile(c.name, c.folder), c.system) << c.name;
  }
}

TEST(SkippedTallyTest, CountsByReasonAndExtension) {
  SkippedTally tally("/root/docs");
  for (char c = 'a'; c <= 'g'; ++c)
    tally.Add(std::string("/root/docs/") + c + ".exe", "unsupported_type");
  // Joins the seven files above in the row `.exe`, since the extension is put in lower case: 7 + 1
  // = 8, while that row lists just five names.
  tally.Add("/root/docs/sub/h.EXE", "unsupported_type");
  // Eleven letters, a blank, and digits alone: none counts as an extension, so these three share
  // the row with the empty one.
  tally.Add("/root/docs/a.verylongext", "unsupported_type");
  tally.Add("/root/docs/b.has blank", "unsupported_type");
  tally.Add("/root/docs/c.2024", "unsupported_type");
  tally.Add("/root/docs/big.pdf", "too_large");
  tally.Add("/root/docs/big.txt", "too_large");
  tally.Add("/root/docs/big.docx", "too_large");
  std::vector<SkippedFiles> rows = tally.List();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(
      rows[0],
      (SkippedFiles{"unsupported_type", ".exe", 8, {"a.exe", "b.exe", "c.exe", "d.exe", "e.exe"}}));
  // Equal counts keep the order first met.
  EXPECT_EQ(rows[1],
            (SkippedFiles{"unsupported_type", "", 3, {"a.verylongext", "b.has blank", "c.2024"}}));
  EXPECT_EQ(rows[2], (SkippedFiles{"too_large", "", 3, {"big.pdf", "big.txt", "big.docx"}}));
}

// Eight characters after the dot are kept and nine are not: `.abcdefgh` stays, `.abcdefghi` goes.
// Digits alone are dropped, a dot in a folder's name is not looked at, and a name that starts with
// its only dot is all extension.
TEST(FileExtensionTest, KeepsOnlyExtensionsWorthARow) {
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {{"/a/b.EXE", ".exe"},   {"/a/b", ""},          {"/a.d/b", ""},
               {"/a/b.2024", ""},      {"/a/b.12345678", ""}, {"/a/b.abcdefgh", ".abcdefgh"},
               {"/a/b.abcdefghi", ""}, {"/a/b.m p", ""},      {"/a/.bashrc", ".bashrc"}};
  for (const Case& c : cases) EXPECT_EQ(FileExtension(c.path), c.ext) << c.path;
}

std::vector<std::string> Relative(const Walk& w, const std::string& root) {
  std::vector<std::string> out;
  for (const FoundFile& f : w.files) {
    out.push_back(f.path.substr(root.size() + 1) + (f.skipped.empty() ? "" : " " + f.skipped));
  }
  return out;
}

TEST(FindFilesTest, WalksInByteOrderDepthFirstWithItsFilters) {
  TempDir dir;
  std::string root = dir / "docs";
  WriteFile(root + "/b.txt", "b");
  WriteFile(root + "/B.txt", "B");
  WriteFile(root + "/a/x.md", "x");
  WriteFile(root + "/a/z/y.csv", "y");
  // An e with an acute accent in UTF-8; its first byte, 0xc3, is above all of ASCII, so the name
  // comes last.
  WriteFile(root + "/\xc3\xa9.txt", "e");
  WriteFile(root + "/empty.txt", "");
  WriteFile(root + "/tool.exe", "MZ");
  WriteFile(root + "/scan.pdf", "%PDF");
  WriteFile(root + "/.git/config.txt", "hidden");
  WriteFile(root + "/~$lock.docx", "lock");
  WriteFile(root + "/backup.tmp/kept.txt", "kept");
  // If links were followed, b.txt and the files of `a` would show up twice.
  std::filesystem::create_symlink(root + "/b.txt", root + "/link.txt");
  std::filesystem::create_directory_symlink(root + "/a", root + "/linked");
  // A supported name on something that is no regular file: the type has to rule it out.
  ASSERT_EQ(mkfifo((root + "/pipe.txt").c_str(), 0600), 0);
  // Exactly at the limit and one byte past it; sparse, so nothing is written.
  std::filesystem::resize_file((WriteFile(root + "/max.txt", "m"), root + "/max.txt"),
                               ingest::kMaxFileBytes);
  std::filesystem::resize_file((WriteFile(root + "/over.txt", "o"), root + "/over.txt"),
                               ingest::kMaxFileBytes + 1);

  Walk plain = FindFiles(root, false);
  ASSERT_FALSE(plain.error) << plain.error->Message();
  EXPECT_FALSE(plain.empty);
  EXPECT_TRUE(plain.unreached.empty());
  EXPECT_EQ(
      Relative(plain, root),
      (std::vector<std::string>{"B.txt", "a/x.md", "a/z/y.csv", "b.txt", "backup.tmp/kept.txt",
                                "max.txt", "over.txt too_large", "scan.pdf unsupported_type",
                                "tool.exe unsupported_type", "\xc3\xa9.txt"}));
  for (const FoundFile& f : plain.files) {
    if (f.skipped == kSkipUnsupported) {
      EXPECT_EQ(f.size, 0);
      EXPECT_EQ(f.modified, 0);
      EXPECT_EQ(f.Unread(), "unsupported format");
    } else if (f.skipped == kSkipTooLarge) {
      EXPECT_EQ(f.size, static_cast<int64_t>(ingest::kMaxFileBytes) + 1);
      EXPECT_EQ(f.Unread(), "the file has more than 1000 pages or 64 MB");
    } else {
      struct stat st;
      ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
      EXPECT_EQ(f.size, st.st_size);
      EXPECT_EQ(f.modified, st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
      EXPECT_EQ(f.Unread(), "");
    }
  }
  // With a converter a PDF is read.
  Walk converted = FindFiles(root, true);
  // Place 7 is the same as before, as the converter changes the skip reason and not the order; no
  // suffix means not skipped.
  EXPECT_EQ(Relative(converted, root)[7], "scan.pdf");
}

TEST(FindFilesTest, EmptyFolderAndMissingRoot) {
  TempDir dir;
  std::filesystem::create_directory(dir / "empty");
  Walk empty = FindFiles(dir / "empty", false);
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.empty);
  EXPECT_TRUE(empty.files.empty());
  // Only system entries: not empty, but nothing found.
  WriteFile(dir / "hidden/.DS_Store", "x");
  Walk hidden = FindFiles(dir / "hidden", false);
  EXPECT_FALSE(hidden.empty);
  EXPECT_TRUE(hidden.files.empty());
  Walk missing = FindFiles(dir / "missing", false);
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->Is(kErrNotExist)) << missing.error->Message();
}

// A root on a file system of the kernel's (a source stored before such roots were refused) is
// no folder to walk: one failure, not a failed file for each of its entries.
TEST(FindFilesTest, APseudoFileSystemRootFailsTheWalk) {
  // /proc and /sys are known by their magic numbers, /dev by the device mounted there.
  for (const char* root : {"/proc", "/sys", "/dev"}) {
    EXPECT_TRUE(PseudoFileSystem(root)) << root;
    Walk w = FindFiles(root, true);
    ASSERT_TRUE(w.error) << root;
    EXPECT_TRUE(w.files.empty()) << root;
  }
  TempDir dir;
  EXPECT_FALSE(PseudoFileSystem(dir / ""));
  EXPECT_FALSE(PseudoFileSystem("/"));
  EXPECT_FALSE(PseudoFileSystem("/nowhere"));
}

// A folder whose path is longer than the system takes cannot be listed, for a reason that is no
// permission: it is unreached, and so is everything under it.
TEST(FindFilesTest, FolderNotReachedIsKeptApart) {
  TempDir dir;
  std::string root = dir / "docs";
  std::string deep = root;
  // Each level adds 201 bytes, a slash and 200 letters: a root of 20 bytes needs 21 levels to pass
  // 4200, ending at 4241.
  std::string long_name(200, 'd');
  while (deep.size() < 4200) deep += "/" + long_name;
  // A path this long cannot be handed to mkdir whole, so the script makes one level at a time and
  // steps into it, using short relative names.
  std::string script = "import os\nos.makedirs('" + root + "')\nos.chdir('" + root + "')\n";
  script += "for i in range(" + std::to_string((deep.size() - root.size()) / 201) +
            "):\n  os.mkdir('" + long_name + "'); os.chdir('" + long_name + "')\n";
  script += "open('inside.txt', 'w').write('x')\n";
  testing::WriteFile(dir / "make.py", script);
  ASSERT_EQ(testing::Run("/usr/bin/python3 " + dir / "make.py").status, 0);
  WriteFile(root + "/top.txt", "t");

  Walk w = FindFiles(root, false);
  ASSERT_FALSE(w.error);
  EXPECT_EQ(Relative(w, root), std::vector<std::string>{"top.txt"});
  // The walk stops at the first folder whose path is too long and never learns of those below it,
  // hence one entry.
  ASSERT_EQ(w.unreached.folders.size(), 1u);
  std::string unreached = *w.unreached.folders.begin();
  // PATH_MAX counts the closing NUL, so the longest path opendir takes is one byte shorter.
  EXPECT_GT(unreached.size(), static_cast<size_t>(PATH_MAX) - 1);
  EXPECT_TRUE(w.unreached.Holds(unreached + "/" + long_name + "/inside.txt"));
  EXPECT_FALSE(w.unreached.Holds(root + "/top.txt"));
}

// Runs the walk as an unprivileged user (the tests may run as root, which no permission stops);
// the relative paths found, one a line, or "error".
std::string WalkUnprivileged(const std::string& root) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group goes first: once the user is no longer root, setgid would be refused. A failure
    // exits with 2, which the check in the parent catches.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    Walk w = FindFiles(root, false);
    std::string out = w.error ? "error" : "";
    for (const std::string& line : Relative(w, root)) out += line + "\n";
    // No line break follows `error`, so a failed walk with nothing found reads `errorunreached 0`.
    out += "unreached " + std::to_string(w.unreached.folders.size() + w.unreached.files.size());
    (void)!write(fds[1], out.data(), out.size());
    // Skips the exit handlers and stdio buffers copied from the parent, which would otherwise run
    // or be written twice.
    _exit(0);
  }
  // The read below reports the end only once every write end is closed, this copy included.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading: a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

TEST(FindFilesTest, PermissionRefusalsAreSkippedSilently) {
  TempDir dir;
  std::string root = dir / "docs";
  WriteFile(root + "/a.txt", "a");
  WriteFile(root + "/closed/b.txt", "b");
  WriteFile(root + "/shut.txt", "c");
  WriteFile(root + "/sealed/unlisted.txt", "d");
  // The unprivileged user must be able to pass through both folders to reach the files, whatever
  // mode they were made with.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(root, std::filesystem::perms(0755));
  std::filesystem::permissions(root + "/a.txt", std::filesystem::perms(0644));
  std::filesystem::permissions(root + "/shut.txt", std::filesystem::perms(0000));
  std::filesystem::permissions(root + "/closed", std::filesystem::perms(0000));
  // Listable but not searchable: its entries cannot be looked at.
  std::filesystem::permissions(root + "/sealed", std::filesystem::perms(0644));
  // A file without read permission is still found: only reading it fails.
  EXPECT_EQ(WalkUnprivileged(root), "a.txt\nshut.txt\nunreached 0");
  // A root that cannot be listed ends the walk.
  std::filesystem::permissions(root, std::filesystem::perms(0000));
  EXPECT_EQ(WalkUnprivileged(root), "errorunreached 0");
}

TEST(UnderTest, TellsWhetherAPathLiesInAFolder) {
  struct Case {
    const char* path;
    const char* folder;
    bool under;
  } cases[] = {
      {"/a/b/c.txt", "/a/b", true},
      {"/a/b", "/a/b", true},
      {"/a", "/a/", true},
      {"/a/b/c", "/a", true},
      {"/a/bc", "/a/b", false},
      {"/ab", "/a", false},
      {"/a", "/a/b", false},
      {"/a/b/../c", "/a/b", false},
      {"/a/../b", "/a", false},
      {"/x/..y", "/x", true},
      {"/a/./b", "/a", true},
      {"/x", "/", true},
      // A relative folder holds no absolute path.
      {"/a/b", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Under(c.path, c.folder), c.under) << c.path << " in " << c.folder;
  }
}

TEST(RealPathTest, FollowsEveryLinkAndFailsForWhatIsNotThere) {
  TempDir dir;
  // The temporary folder may itself lie behind a link.
  const std::optional<std::string> root = RealPath(dir.path());
  ASSERT_TRUE(root.has_value());
  WriteFile(*root + "/in/a.txt", "a");
  WriteFile(*root + "/out/b.txt", "b");
  std::filesystem::create_directory_symlink(*root + "/in", *root + "/linked-in");
  std::filesystem::create_symlink(*root + "/out/b.txt", *root + "/in/linked-out.txt");
  ASSERT_EQ(::mkfifo((*root + "/in/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::optional<std::string> real;
  } cases[] = {
      {*root + "/in/a.txt", *root + "/in/a.txt"},
      {*root + "/linked-in/a.txt", *root + "/in/a.txt"},
      {*root + "/in/../out/./b.txt", *root + "/out/b.txt"},
      // A link inside the folder to a file outside it resolves outside.
      {*root + "/in/linked-out.txt", *root + "/out/b.txt"},
      // Any kind of entry has a real path; what it is, is for the caller to check.
      {*root + "/linked-in/fifo", *root + "/in/fifo"},
      {*root + "/in/gone.txt", std::nullopt},
      {*root + "/gone/../in/a.txt", std::nullopt},
  };
  // `/gone/../in/a.txt` fails because realpath looks up each part in turn; cleaning the text first
  // would have hidden the missing folder.
  for (const Case& c : cases) {
    EXPECT_EQ(RealPath(c.path), c.real) << c.path;
  }
  // By its text the link is inside `/in`; only the resolved path shows that the file is not, so
  // RealPath has to come before Under.
  EXPECT_FALSE(Under(*RealPath(*root + "/in/linked-out.txt"), *root + "/in"));
}

}  // namespace
}  // namespace ostrel::index
