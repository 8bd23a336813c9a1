// Test helpers of the index: temporary folders, files and commands run through the shell.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "index/index.h"

namespace ostrel::index::testing {

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/index-test-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    // Folders a test made unreadable are opened again so they can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command; its standard output and exit status.
inline CommandResult Run(const std::string& command) {
  CommandResult r;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

// Quotes text for the shell.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Runs SQL with the sqlite3 program on the database file; its output. It waits out a lock that
// a process still writing the file holds for a moment (opening it, or starting its log), as the
// index's own connections do.
inline std::string Sqlite(const std::string& db, const std::string& sql) {
  CommandResult r =
      Run("sqlite3 -batch -cmd '.timeout 10000' " + Quote(db) + " " + Quote(sql) + " 2>&1");
  EXPECT_EQ(r.status, 0) << sql << "\n" << r.out;
  return r.out;
}

// The database file holds together: SQLite's checks and both full-text indexes' own.
inline void ExpectSound(const std::string& db) {
  EXPECT_EQ(Sqlite(db, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(Sqlite(db, "PRAGMA foreign_key_check;"), "");
  EXPECT_EQ(Sqlite(db,
                   "INSERT INTO pages_fts (pages_fts, rank) VALUES ('integrity-check', 1);"
                   "INSERT INTO files_fts (files_fts, rank) VALUES ('integrity-check', 1);"
                   "SELECT 'checked';"),
            "checked\n");
}

// The status counts of a source's files `f`, summed from their rows, for a query that groups
// by source.
inline std::string CountsOfFileRows() {
  return R"sql(COUNT(f.id), COALESCE(SUM(f.page_count), 0), COALESCE(SUM(f.pages_without_text), 0),
  COUNT(CASE WHEN f.error != '' AND instr(f.error, 'index_capacity') = 0
                  AND instr(f.error, 'storage_limit') = 0
                  AND instr(f.error, 'no_connection') = 0 THEN 1 END),
  COUNT(CASE WHEN instr(f.error, 'index_capacity') > 0 THEN 1 END),
  COUNT(CASE WHEN instr(f.error, 'storage_limit') > 0 THEN 1 END),
  COUNT(CASE WHEN instr(f.error, 'no_connection') > 0 THEN 1 END),
  COALESCE(SUM((SELECT COUNT(*) FROM pages p WHERE p.file_id = f.id AND p.text != ''
                AND NOT EXISTS (SELECT 1 FROM chunks c WHERE c.page_id = p.id))), 0))sql";
}

// The status counts the index keeps for every source, one line a source; and the same counts
// made from the rows they count.
inline constexpr char kKeptCounts[] = R"sql(
SELECT source_id, files, pages, pages_without_text, failed_files, files_past_capacity,
  files_without_storage, files_without_connection, pages_without_vectors
FROM source_counts ORDER BY source_id;
SELECT 'cards', source_id, pipeline, files FROM card_counts WHERE files != 0
ORDER BY source_id, pipeline;
SELECT 'waits', page_id, source_id FROM vector_waits ORDER BY page_id;)sql";
inline std::string CountsOfRows() {
  return "SELECT s.id, " + CountsOfFileRows() +
         " FROM sources s LEFT JOIN files f ON f.source_id = s.id GROUP BY s.id ORDER BY s.id;" +
         R"sql(
SELECT 'cards', f.source_id, COALESCE(d.pipeline, ''), COUNT(*)
FROM files f LEFT JOIN documents d ON d.file_id = f.id
WHERE f.error = '' AND f.pages_without_text = 0
  AND EXISTS (SELECT 1 FROM pages p WHERE p.file_id = f.id)
GROUP BY f.source_id, COALESCE(d.pipeline, '') ORDER BY f.source_id, COALESCE(d.pipeline, '');
SELECT 'waits', p.id, f.source_id FROM pages p JOIN files f ON f.id = p.file_id
WHERE p.text != '' AND NOT EXISTS (SELECT 1 FROM chunks c WHERE c.page_id = p.id)
ORDER BY p.id;)sql";
}

// The kept counts equal those made from the rows, read by SQLite's own program.
inline void ExpectCountsOfTheRows(const std::string& db) {
  EXPECT_EQ(Sqlite(db, kKeptCounts), Sqlite(db, CountsOfRows()));
}

// The sources as the index lists them, one line a source: its id, folder and counts.
inline std::string Listed(const std::vector<Source>& sources) {
  std::string out;
  for (const Source& s : sources) {
    out += s.id + "|" + s.path;
    for (int64_t n : {s.files, s.pages, s.pages_without_text, s.failed_files, s.files_past_capacity,
                      s.files_without_storage, s.files_without_connection, s.pages_without_vectors,
                      s.files_without_card}) {
      out += "|" + std::to_string(n);
    }
    out += "\n";
  }
  return out;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// PDFs LibreOffice made from python-docx documents of 3 and 7 pages, made once per test program
// (LibreOffice takes seconds to start); empty paths when a tool failed.
struct OfficePdfs {
  std::string three;
  std::string seven;
};

inline const OfficePdfs& LibreOfficePdfs() {
  static TempDir dir;
  static const OfficePdfs pdfs = [] {
    WriteFile(dir / "make.py",
              "import sys, docx\n"
              "from docx.enum.text import WD_BREAK\n"
              "for name, n in (('three', 3), ('seven', 7)):\n"
              "  d = docx.Document()\n"
              "  for i in range(n):\n"
              "    d.add_paragraph('Pagina %d della relazione' % (i + 1))\n"
              "    if i < n - 1: d.add_paragraph().add_run().add_break(WD_BREAK.PAGE)\n"
              "  d.save(sys.argv[1] + '/' + name + '.docx')\n");
    std::string d = Quote(dir.path());
    CommandResult made =
        Run("/usr/bin/python3 " + d + "/make.py " + d + " && timeout 240 soffice " +
            Quote("-env:UserInstallation=file://" + dir / "profile") +
            " --headless --norestore --convert-to pdf --outdir " + d + "/out " + d +
            "/three.docx " + d + "/seven.docx >/dev/null 2>&1");
    if (made.status != 0 || !std::filesystem::exists(dir / "out/seven.pdf")) return OfficePdfs{};
    return OfficePdfs{dir / "out/three.pdf", dir / "out/seven.pdf"};
  }();
  return pdfs;
}

}  // namespace ostrel::index::testing
