// Helpers for the tests that hand document files to peer programs: a file in the test's
// temporary folder, a command's standard output, a Markdown text's blocks, and a PDF's words
// with their boxes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "document/blocks.h"
#include "document/pdf_font.h"
#include "index/test_util_test.h"

namespace ostrel::document {

// Writes the bytes to a fresh file of the temporary folder and returns its path.
inline std::string WriteTemp(std::string_view name, std::string_view bytes) {
  static int counter = 0;
  std::string path =
      ::testing::TempDir() + "/" + std::to_string(counter++) + "-" + std::string(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The standard output of a shell command; `status` receives its exit status.
inline std::string Capture(const std::string& command, int* status = nullptr) {
  index::testing::CommandResult r = index::testing::Run(command);
  if (status != nullptr) *status = r.status;
  return r.out;
}

// The blocks of a Markdown text, failing the test when it does not read.
inline std::vector<Block> TestBlocks(std::string_view markdown) {
  auto parsed = ParseDocument(markdown);
  EXPECT_TRUE(parsed) << parsed.error().Message();
  return parsed ? parsed->blocks : std::vector<Block>{};
}

// The creation time of the documents the tests write.
inline const auto kTestCreated =
    std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));

struct Word {
  int page;
  double x_min, y_min, x_max, y_max;
  std::string text;
};

// The words of a PDF with their boxes, as pdftotext -bbox gives them.
inline std::vector<Word> Words(const std::string& pdf) {
  std::string path = WriteTemp("words.pdf", pdf);
  std::string html = Capture("pdftotext -bbox " + path + " -");
  std::vector<Word> words;
  int page = 0;
  for (size_t at = 0; at < html.size();) {
    size_t p = html.find("<page ", at), w = html.find("<word ", at);
    if (w == std::string::npos) break;
    if (p != std::string::npos && p < w) {
      ++page;
      at = p + 1;
      continue;
    }
    Word word{.page = page};
    std::sscanf(html.c_str() + w, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">",
                &word.x_min, &word.y_min, &word.x_max, &word.y_max);
    size_t open = html.find('>', w) + 1, close = html.find("</word>", open);
    word.text = html.substr(open, close - open);
    words.push_back(word);
    at = close;
  }
  return words;
}

// The top of a word's text cell of that size: its box (the face's descent to ascent) is centred
// in the cell.
inline double CellTop(const Word& w, double size) { return (w.y_min + w.y_max) / 2 - size / 2; }

// The height of a word's box: the face's ascent less its descent, times the size.
inline double BoxHeight(std::string_view face, double size) {
  auto font = PdfFont::Open(face);
  return (font->ascent() - font->descent()) * size / 1000;
}

inline const Word* Find(const std::vector<Word>& words, std::string_view text) {
  for (const Word& w : words) {
    if (w.text == text) return &w;
  }
  return nullptr;
}

// The first image's size in points, from pdfimages' pixels per inch.
inline std::pair<double, double> DrawnSize(const std::string& pdf, int row = 0) {
  std::istringstream list(Capture("pdfimages -list " + WriteTemp("img.pdf", pdf)));
  int seen = 0;
  for (std::string line; std::getline(list, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
    if (f.size() < 14 || !std::isdigit(static_cast<unsigned char>(f[0][0]))) continue;
    if (seen++ < row) continue;
    return {std::stod(f[3]) * 72 / std::stod(f[12]), std::stod(f[4]) * 72 / std::stod(f[13])};
  }
  return {0, 0};
}

}  // namespace ostrel::document
