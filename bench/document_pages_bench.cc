// Document writing: a chart picture beside python3-pil drawing the same shapes and texts; a
// 60-slide PDF deck beside the A4 PDF of its blocks; one code line of 60,000 characters beside
// one of 6,000; 64 KiB of tables as a workbook beside python3-openpyxl writing the same cells;
// the A4 PDF of 64 KiB of Markdown beside LibreOffice making a PDF of pandoc's DOCX of it.
// The peers time their own work (after their start-up) and report it as manual time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "document/blocks.h"
#include "document/chart.h"
#include "document/faces.h"
#include "document/pdf_slides.h"
#include "document/pdf_writer.h"
#include "document/xlsx.h"

namespace {

using namespace ostrel::document;

// One fixed creation time goes into each PDF render here, so the input does not change with the
// clock between iterations or runs.
const auto kCreated = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));

// Returns what the shell command wrote to standard output. Standard error is not captured and the
// exit status is dropped, so a caller learns the outcome from the text alone. A failed popen gives
// an empty string, the same as a command that prints nothing.
std::string Run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    // Exactly n bytes are appended, so zero bytes in the output survive; a count of 0 ends the
    // loop at end of output or on a read error.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The process id in the path keeps two runs at the same time apart; within one run the same name
// overwrites the earlier file. The stream is a temporary, flushed and closed at the end of its
// statement, so a child process can read the whole file once the path is returned.
std::string Scratch(const std::string& name, const std::string& content) {
  std::string path = "/tmp/document-bench-" + std::to_string(getpid()) + "-" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// A view without a copy: the characters behind `s` must outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

ostrel::agent::Chart SalesChart() {
  ostrel::agent::Chart c{.type = "line", .title = "Sales by quarter", .labels = {}, .series = {}};
  for (int i = 0; i < 12; ++i) c.labels.push_back("Month " + std::to_string(i + 1));
  for (int s = 0; s < 3; ++s) {
    ostrel::agent::ChartSeries series{.name = "Region " + std::to_string(s + 1), .values = {}};
    // The remainder less 10 keeps values between -10 and 39, so the chart has negative points. For
    // s = 1, i = 2: 74 + 11 = 85, remainder 35, value 25. The Pillow script repeats this formula
    // and must change with it.
    for (int i = 0; i < 12; ++i) series.values.push_back((i * 37 + s * 11) % 50 - 10);
    c.series.push_back(series);
  }
  return c;
}

void BM_ChartPng(benchmark::State& state) {
  auto chart = SalesChart();
  for (auto _ : state) {
    auto png = DrawChart(chart, kDefaultAccent, Bytes(Face("regular")), Bytes(Face("bold")));
    if (!png) state.SkipWithError("chart failed");
    // SkipWithError does not leave the loop body, so the size is read only when there is a
    // picture.
    state.counters["png_bytes"] = double(png ? png->size() : 0);
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_ChartPng)->Unit(benchmark::kMillisecond);

// The same picture's work with python3-pil: white 1800 x 900, grid bands, three lines of
// 5.6 pixels with dots, labels and title in the same faces, saved as PNG.
void BM_PilChartBaseline(benchmark::State& state) {
  // The script loads its fonts by path, so the faces held in memory are first written out as
  // files.
  std::string regular = Scratch("regular.ttf", std::string(Face("regular")));
  std::string bold = Scratch("bold.ttf", std::string(Face("bold")));
  // Here y = 823.5 stands for -10 and ten pixels for one unit. The script therefore leaves out the
  // "- 10": a remainder of 35 is drawn at 473.5, level with 25 on the grid. The clock starts after
  // the fonts are loaded, and the script prints the mean seconds per picture, then the last PNG's
  // size.
  std::string script = Scratch("chart.py", R"PY(
import io, sys, time
from PIL import Image, ImageDraw, ImageFont
regular, bold, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
text = ImageFont.truetype(regular, 27); title = ImageFont.truetype(bold, 36)
start = time.perf_counter()
for _ in range(n):
    im = Image.new("RGB", (1800, 900), "white"); d = ImageDraw.Draw(im)
    d.text((27, 27), "Sales by quarter", font=title, fill="#212121")
    for k in range(7):
        y = 823.5 - k * 100
        d.rectangle((90, y - 1.125, 1773, y + 1.125), fill="#E1E1E1")
        d.text((27, y - 18), str(k * 10 - 10), font=text, fill="#606060")
    slot = (1773 - 90) / 12
    for i in range(12):
        d.text((90 + i * slot, 840), "Month %d" % (i + 1), font=text, fill="#606060")
    for s, color in enumerate(["#2F6FDE", "#E07A1F", "#2E9E6A"]):
        pts = [(90 + (i + 0.5) * slot, 823.5 - ((i * 37 + s * 11) % 50) * 10) for i in range(12)]
        d.line(pts, fill=color, width=6, joint="curve")
        for x, y in pts:
            d.ellipse((x - 7.875, y - 7.875, x + 7.875, y + 7.875), fill=color)
    out = io.BytesIO(); im.save(out, "PNG")
print((time.perf_counter() - start) / n, len(out.getvalue()))
)PY");
  for (auto _ : state) {
    // The final argument is the number of pictures drawn per process; the script has already
    // divided its time by it.
    std::istringstream out(Run("/usr/bin/python3 " + script + " " + regular + " " + bold + " 5"));
    double seconds = 0, bytes = 0;
    out >> seconds >> bytes;
    state.SetIterationTime(seconds);
    state.counters["png_bytes"] = bytes;
  }
}
BENCHMARK(BM_PilChartBaseline)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

std::string DeckMarkdown() {
  std::string md;
  for (int i = 1; i <= 60; ++i) {
    md += "## Slide " + std::to_string(i) + "\n\nThe figures of quarter " + std::to_string(i) +
          " grew **strongly** against the year before, led by the northern region.\n\n"
          "- first point of the slide\n- second point with *emphasis*\n\n"
          "| Region | Sales | Share |\n|---|---|---|\n| North | 1,200 | 40% |\n| South | 900 | 30% "
          "|\n\n";
  }
  return md;
}

void BM_DeckPdf(benchmark::State& state) {
  // Parsing stays outside the loop, so rendering alone is timed. `auto` copies the blocks out of
  // the temporary parse result, which is gone after this statement.
  auto blocks = ParseDocument(DeckMarkdown())->blocks;
  for (auto _ : state) benchmark::DoNotOptimize(RenderSlidesPdf("Deck", blocks, kCreated, {}));
}
BENCHMARK(BM_DeckPdf)->Unit(benchmark::kMillisecond);

// Takes the same blocks, title and time as BM_DeckPdf, so the two differ only in the renderer
// called.
void BM_DeckBlocksA4Baseline(benchmark::State& state) {
  auto blocks = ParseDocument(DeckMarkdown())->blocks;
  for (auto _ : state) benchmark::DoNotOptimize(RenderPdf("Deck", blocks, kCreated, {}));
}
BENCHMARK(BM_DeckBlocksA4Baseline)->Unit(benchmark::kMillisecond);

void BM_CodeLine(benchmark::State& state) {
  // Grows as "value_0+", "value_8+", "value_16+", each number being the length so far. There is no
  // space or newline in it, so the renderer gets a single unbroken word.
  std::string line;
  while (line.size() < size_t(state.range(0))) line += "value_" + std::to_string(line.size()) + "+";
  // The last piece may overshoot, so the line is cut to the exact length asked for.
  line.resize(size_t(state.range(0)));
  auto blocks = ParseDocument("```\n" + line + "\n```\n")->blocks;
  for (auto _ : state) benchmark::DoNotOptimize(RenderPdf("", blocks, kCreated, {}));
  // Items are characters, so equal rates for both arguments mean that the time grows in step with
  // the length.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CodeLine)->Arg(6000)->Arg(60000)->Unit(benchmark::kMillisecond);

// 64 KiB of tables: rows of text, grouped numbers, decimals and percentages.
std::string TablesMarkdown() {
  std::string md;
  // Size is checked between tables, so the last one is complete and the text ends somewhat over
  // the limit.
  for (int t = 0; md.size() < 65536; ++t) {
    md += "| Region | Sales | Share | Note |\n|---|---|---|---|\n";
    for (int r = 0; r < 40; ++r) {
      // Row 2 reads "Region 2", "1074,102.5", "2%" and "note 0" in the first table: text, a number
      // with a comma, a percentage and text again.
      md += "| Region " + std::to_string(r) + " | " + std::to_string(1000 + r * 37) + "," +
            std::to_string(100 + r) + ".5 | " + std::to_string(r % 100) + "% | note " +
            std::to_string(t) + " |\n";
    }
    md += "\n";
  }
  return md;
}

void BM_TablesXlsx(benchmark::State& state) {
  auto blocks = ParseDocument(TablesMarkdown())->blocks;
  for (auto _ : state) {
    auto bytes = RenderXlsx("Tables", blocks);
    if (!bytes) state.SkipWithError("xlsx failed");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_TablesXlsx)->Unit(benchmark::kMillisecond);

// The same cells, typed as ours are, written by openpyxl into memory.
void BM_OpenpyxlTablesBaseline(benchmark::State& state) {
  auto blocks = ParseDocument(TablesMarkdown())->blocks;
  std::string cells;
  for (const Block& b : blocks) {
    if (b.kind != BlockKind::kTable) continue;
    // A line holding only "T" opens a table in the script. Rows cannot be mistaken for it, since
    // their four cells are joined by tabs; cell text must itself be free of tabs and newlines.
    cells += "T\n";
    for (const Row& row : b.rows) {
      for (size_t c = 0; c < row.size(); ++c) cells += (c ? "\t" : "") + PlainText(row[c]);
      cells += "\n";
    }
  }
  std::string data = Scratch("cells.txt", cells);
  // Reading the cells happens before the clock starts, while typing them is timed. "2%" becomes
  // 0.02 with a percent format, "1074,102.5" becomes 1074102.5, and text that float() rejects
  // stays text. The first row of each table is written bold as its header.
  std::string script = Scratch("openpyxl.py", R"PY(
import io, sys, time, openpyxl
from openpyxl.styles import Font
tables = []
for line in open(sys.argv[1], encoding="utf-8"):
    line = line.rstrip("\n")
    if line == "T": tables.append([]); continue
    tables[-1].append(line.split("\t"))
def value(t):
    try:
        if t.endswith("%"): return float(t[:-1]) / 100, "0%"
        return float(t.replace(",", "")), "#,##0.0"
    except ValueError:
        return t, None
start = time.perf_counter()
wb = openpyxl.Workbook(); bold = Font(bold=True)
for i, rows in enumerate(tables):
    ws = wb.active if i == 0 else wb.create_sheet()
    ws.title = "Table %d" % (i + 1)
    for r, row in enumerate(rows, 1):
        for c, t in enumerate(row, 1):
            if r == 1:
                ws.cell(r, c, t).font = bold
            else:
                v, f = value(t); cell = ws.cell(r, c, v)
                if f: cell.number_format = f
wb.save(io.BytesIO())
print(time.perf_counter() - start)
)PY");
  for (auto _ : state) {
    // std::stod throws on text without a leading number, so the script must print its seconds
    // first.
    state.SetIterationTime(std::stod(Run("/usr/bin/python3 " + script + " " + data)));
  }
}
BENCHMARK(BM_OpenpyxlTablesBaseline)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// 64 KiB of Markdown: headings, lists, 20 tables and code.
std::string ReportMarkdown() {
  std::string md = "# Annual report\n\n";
  for (int s = 0; md.size() < 65536; ++s) {
    md += "## Section " + std::to_string(s) + "\n\nThis section describes the results of the " +
          "period with **bold** and *italic* words, a `code` span and enough text to wrap over "
          "several lines of the page.\n\n- first item\n- second item\n  1. nested\n\n";
    // Only the first twenty sections carry a table; later ones fill the remaining size with text,
    // lists and code.
    if (s < 20)
      md +=
          "| Region | Sales | Share |\n|---|---|---|\n| North | 1,200 | 40% |\n| South | 900 | 30% "
          "|\n\n";
    md += "```\nfor (int i = 0; i < n; ++i) total += values[i];\n```\n\n";
  }
  return md;
}

void BM_ReportPdf(benchmark::State& state) {
  auto blocks = ParseDocument(ReportMarkdown())->blocks;
  for (auto _ : state) benchmark::DoNotOptimize(RenderPdf("Annual report", blocks, kCreated, {}));
}
BENCHMARK(BM_ReportPdf)->Unit(benchmark::kMillisecond);

// pandoc makes the DOCX once; LibreOffice headless converts it to PDF, timed whole.
void BM_LibreOfficeReportBaseline(benchmark::State& state) {
  std::string md = Scratch("report.md", ReportMarkdown());
  std::string dir = "/tmp/document-bench-" + std::to_string(getpid()) + "-lo";
  // Runs before the loop, so pandoc's work is not part of the reported time.
  Run("mkdir -p " + dir + " && pandoc -f gfm -o " + dir + "/report.docx " + md);
  for (auto _ : state) {
    // The clock sits in Python around the soffice process, so its start-up counts but the shell's
    // and Python's do not. The profile under `dir` keeps the run apart from the user's own
    // settings, and capture_output keeps soffice's messages out of the text parsed below.
    std::string out = Run("cd " + dir +
                          " && python3 -c 'import subprocess,time;s=time.perf_counter();"
                          "subprocess.run([\"soffice\",\"-env:UserInstallation=file://" +
                          dir +
                          "/profile\",\"--headless\",\"--convert-to\",\"pdf\",\"report.docx\"],"
                          "capture_output=True);print(time.perf_counter()-s)'");
    state.SetIterationTime(std::stod(out));
  }
}
BENCHMARK(BM_LibreOfficeReportBaseline)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it stands outside the namespaces. Each benchmark writes the scratch files it
// needs, so one can be run alone with --benchmark_filter.
BENCHMARK_MAIN();
