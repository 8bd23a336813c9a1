// What the page fetcher does with a page besides fetching it, each beside its baseline in the
// same run:
//   HtmlTitle, Links: a 1 MiB page of 5,000 links, beside the same RE2 scans bare.
//   Robots: a robots.txt of 10,000 rules parsed and asked for 100 paths, beside robots-parser in
//     node on the same table (its time per round is measured inside node and reported as the
//     counter peer_ns of BM_RobotsPeer).
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "web/page_text.h"
#include "web/robots.h"

namespace {

// Markdown as the converter gives it: prose with 5,000 links, absolute, relative, "http:" and
// "mailto:", about 1 MiB in all. Each web link's number is taken modulo `distinct`: 100 gives
// 80 web addresses written again and again (every link is scanned, none cut off by the 500
// kept), a large number gives distinct links (the first 500 are kept and the scan stops).
std::string MakePage(int distinct) {
  std::string page("<html><head><title>The &amp; big\n  page</title></head><body>\n");
  for (int i = 0; i < 5000; ++i) {
    page += "Some words about item " + std::to_string(i) + " and why it matters to the reader. ";
    switch (i % 5) {
      case 0:
        page += "[item](https://site.example/items/" + std::to_string(i % distinct) + ")";
        break;
      case 1:
        page += "[rel](../docs/page" + std::to_string(i % distinct) + ".html)";
        break;
      case 2:
        page += "<https://other.example/a/b?c=" + std::to_string(i % distinct) + ">";
        break;
      case 3:
        page += "[mail](mailto:someone" + std::to_string(i) + "@site.example)";
        break;
      default:
        page += "[plain](http://Plain.Example:80/x/" + std::to_string(i % distinct) + "#frag)";
        break;
    }
    page += " More text follows here to fill the line out a little further.\n\n";
  }
  while (page.size() < (1 << 20)) page += "Padding text of the page that holds no links at all.\n";
  return page;
}

const std::string& Page() {
  static const std::string* page = new std::string(MakePage(100));
  return *page;
}

// The same with every link distinct: the first 500 are kept and the scan stops there.
const std::string& DistinctPage() {
  static const std::string* page = new std::string(MakePage(1000000));
  return *page;
}

void BM_HtmlTitle(benchmark::State& state) {
  const std::string& page = Page();
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::web::HtmlTitle(page));
}
BENCHMARK(BM_HtmlTitle);

void BM_BareTitleScan(benchmark::State& state) {
  const std::string& page = Page();
  RE2 title("(?is)<title[^>]*>(.*?)</title>");
  for (auto _ : state) {
    re2::StringPiece m;
    re2::StringPiece head(page.data(), std::min<size_t>(page.size(), 65536));
    benchmark::DoNotOptimize(RE2::PartialMatch(head, title, &m));
  }
}
BENCHMARK(BM_BareTitleScan);

void BM_Links(benchmark::State& state) {
  const std::string& page = Page();
  auto base = boost::urls::parse_uri("https://site.example/docs/guide/index.html");
  size_t n = 0;
  for (auto _ : state) {
    auto links = ostrel::web::Links(*base, page);
    n = links.size();
    benchmark::DoNotOptimize(links);
  }
  state.counters["links"] = static_cast<double>(n);
}
BENCHMARK(BM_Links);

void BM_LinksDistinct(benchmark::State& state) {
  const std::string& page = DistinctPage();
  auto base = boost::urls::parse_uri("https://site.example/docs/guide/index.html");
  size_t n = 0;
  for (auto _ : state) {
    auto links = ostrel::web::Links(*base, page);
    n = links.size();
    benchmark::DoNotOptimize(links);
  }
  state.counters["links"] = static_cast<double>(n);
}
BENCHMARK(BM_LinksDistinct);

void BM_BareLinkScan(benchmark::State& state) {
  const std::string& page = Page();
  RE2 links("\\]\\(\\s*<?([^)\\s>]+)|<(https?://[^>\\s]+)>");
  size_t n = 0;
  for (auto _ : state) {
    re2::StringPiece input(page);
    re2::StringPiece a, b;
    n = 0;
    while (RE2::FindAndConsume(&input, links, &a, &b)) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.counters["matches"] = static_cast<double>(n);
}
BENCHMARK(BM_BareLinkScan);

// 10,000 rules over a few groups, with wildcards and end anchors, and 100 paths to ask for.
const std::string& RobotsFile() {
  static const std::string* file = [] {
    auto* s = new std::string("User-agent: OtherBot\nDisallow: /\n\nUser-agent: Ostrel\n");
    for (int i = 0; i < 10000; ++i) {
      switch (i % 4) {
        case 0:
          *s += "Disallow: /section" + std::to_string(i) + "/\n";
          break;
        case 1:
          *s += "Allow: /section" + std::to_string(i - 1) + "/public\n";
          break;
        case 2:
          *s += "Disallow: /*/draft" + std::to_string(i) + "*.html$\n";
          break;
        default:
          *s += "Disallow: /files/" + std::to_string(i) + "/*.pdf\n";
          break;
      }
    }
    return s;
  }();
  return *file;
}

const std::vector<std::string>& RobotsPaths() {
  static const std::vector<std::string>* paths = [] {
    auto* v = new std::vector<std::string>;
    for (int i = 0; i < 100; ++i) {
      switch (i % 4) {
        case 0:
          v->push_back("/section" + std::to_string(i * 40) + "/page?x=1");
          break;
        case 1:
          v->push_back("/section" + std::to_string((i - 1) * 40) + "/public/a");
          break;
        case 2:
          v->push_back("/blog/draft" + std::to_string(i * 40 + 2) + "-v2.html");
          break;
        default:
          v->push_back("/files/" + std::to_string(i * 40 + 3) + "/report.pdf");
          break;
      }
    }
    return v;
  }();
  return *paths;
}

void BM_Robots(benchmark::State& state) {
  for (auto _ : state) {
    ostrel::web::Robots r = ostrel::web::Robots::Parse(RobotsFile());
    int allowed = 0;
    for (const auto& p : RobotsPaths()) allowed += r.Allowed("Ostrel", p);
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_Robots)->Unit(benchmark::kMillisecond);

// robots-parser on the same file and paths, timed inside node (best of its rounds).
void BM_RobotsPeer(benchmark::State& state) {
  std::string dir = OSTREL_SOURCE_DIR "/test/peers";
  std::string data = "/tmp/web-bench-robots-" + std::to_string(getpid());
  {
    std::ofstream(data + ".txt") << RobotsFile();
    std::ofstream paths(data + ".paths");
    for (const auto& p : RobotsPaths()) paths << p << "\n";
  }
  std::string script = dir + "/.web-bench-robots-" + std::to_string(getpid()) + ".mjs";
  std::ofstream(script) << R"(
import fs from 'node:fs';
import robotsParser from 'robots-parser';
const [file, pathsFile, rounds] = process.argv.slice(2);
const body = fs.readFileSync(file, 'utf8');
const paths = fs.readFileSync(pathsFile, 'utf8').split('\n').filter(Boolean);
let best = Infinity, allowed = 0;
for (let r = 0; r < Number(rounds); r++) {
  const t = process.hrtime.bigint();
  const robots = robotsParser('https://site.example/robots.txt', body);
  allowed = 0;
  for (const p of paths) allowed += robots.isAllowed('https://site.example' + p, 'Ostrel') ? 1 : 0;
  best = Math.min(best, Number(process.hrtime.bigint() - t));
}
console.log(best, allowed);
)";
  double peer_ns = 0;
  int peer_allowed = -1;
  for (auto _ : state) {
    std::string cmd =
        "cd " + dir + " && node " + script + " " + data + ".txt " + data + ".paths 20";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr || fscanf(p, "%lf %d", &peer_ns, &peer_allowed) != 2) {
      state.SkipWithError("node robots-parser did not run");
    }
    if (p) pclose(p);
  }
  ostrel::web::Robots r = ostrel::web::Robots::Parse(RobotsFile());
  int ours = 0;
  for (const auto& path : RobotsPaths()) ours += r.Allowed("Ostrel", path);
  if (ours != peer_allowed) state.SkipWithError("robots-parser gives other verdicts");
  state.counters["peer_ms"] = peer_ns / 1e6;
  state.counters["allowed"] = ours;
  std::remove(script.c_str());
  std::remove((data + ".txt").c_str());
  std::remove((data + ".paths").c_str());
}
BENCHMARK(BM_RobotsPeer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
