/*
 * Compares the robots.txt rules with the robots-parser package over a grid of files and paths,
 * then checks how an HTTP status chooses between parsing, allowing and refusing. The grid goes to
 * a single node process as a flat list of [body, path] pairs, and the answers are matched up by
 * position. The status test uses a table of its own and no peer.
 */
#include "web/robots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/peer_test.h"

namespace ostrel::web {
namespace {

// isAllowed takes a full address, so each path is put behind the same host as the robots.txt; the
// agent name must be the one passed to Allowed below.
constexpr const char* kRobotsParser = R"(
import fs from 'node:fs';
import robotsParser from 'robots-parser';
const cases = JSON.parse(fs.readFileSync(0, 'utf8'));
const out = cases.map(([body, path]) =>
  robotsParser('https://site.example/robots.txt', body).isAllowed('https://site.example' + path, 'Ostrel'));
process.stdout.write(JSON.stringify(out));
)";

struct Case {
  std::string body;
  std::vector<std::string> paths;
};

TEST(RobotsTest, AgreesWithRobotsParser) {
  // Near misses sit beside the hits: "/privateer" shares the prefix "/private", "c.PDF" differs
  // from "c.pdf" only in case, and "/x%2fy" and "/x%2Fy" spell one escape in two ways.
  const std::vector<std::string> paths = {"/",
                                          "/private",
                                          "/private/x",
                                          "/private?q=1",
                                          "/privateer",
                                          "/public/page.html",
                                          "/a/b/c.pdf",
                                          "/a/b/c.PDF",
                                          "/search?q=cats",
                                          "/fish.php",
                                          "/fish.php?id=1",
                                          "/x%2fy",
                                          "/x%2Fy",
                                          "/%E2%82%AC/price",
                                          "/dir/",
                                          "/dir",
                                          "/page$"};
  // Each body isolates one reading of the format: line ends, merged or shared groups, empty
  // groups, or competing rules. In the last one, "/a/b/c.pdf" fits both patterns, and the 9-byte
  // Disallow beats the 4-byte Allow.
  const std::vector<std::string> bodies = {
      "",
      "User-agent: *\nDisallow: /",
      "User-agent: *\nDisallow:",
      "User-agent: Ostrel\nDisallow: /private\n",
      "user-agent: ostrel/2.1\ndisallow: /private\n",
      "User-agent: OtherBot\nDisallow: /\n\nUser-agent: *\nAllow: /\n",
      "User-agent: *\nDisallow: /\n\nUser-agent: Ostrel\nDisallow: /private\n",
      "User-agent: Ostrel\nUser-agent: Other\nDisallow: /a/\nAllow: /a/b/\n",
      "User-agent: *\nDisallow: /*.pdf$\n",
      "User-agent: *\nDisallow: /fish*.php\nAllow: /fish.php?id=*\n",
      "User-agent: *\nDisallow: /search\nAllow: /search?q=\n",
      "User-agent: *\nAllow: /dir/\nDisallow: /dir\n",
      "User-agent: *\nDisallow: /dir/\nAllow: /dir\n",
      "User-agent: *\nDisallow: /x%2fy\n",
      "User-agent: *\nDisallow: /\u20ac/\n",
      "User-agent: *\nDisallow: /page$\n",
      "User-agent: *\r\nDisallow: /private # no\r\nAllow: /  # yes\r\n",
      "User-agent: *\rDisallow: /a\rDisallow: /search\r",
      "Disallow: /\nUser-agent: *\nDisallow: /private\n",
      "User-agent: Ostrel\nCrawl-delay: 5\n\nUser-agent: *\nDisallow: /\n",
      "User-agent: Ostrel\n\nUser-agent: *\nDisallow: /\n",
      "User-agent: Ostrel\nSitemap: https://site.example/map.xml\nUser-agent: *\nDisallow: /\n",
      "User-agent: *\nDisallow: /private\nUser-agent: Ostrel\nDisallow: /public\n",
      "User-agent: ostrel\nDisallow: /private\n\nUser-agent: OSTREL\nDisallow: /a\n",
      "garbage line\nUser-agent: *\nnonsense\nDisallow: /\n",
      "User-agent: *\nDisallow: *\n",
      "User-agent: *\nDisallow: /**/c.pdf\nAllow: /a/*\n",
  };
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& body : bodies) {
    // Bodies outside, paths inside: the loop that checks the answers must nest the same way,
    // because only the running index i ties an answer to its case.
    for (const auto& path : paths) cases.push_back({body, path});
  }
  nlohmann::json want = testing::RunPeer("node", ".mjs", kRobotsParser, cases);
  ASSERT_TRUE(want.is_array()) << want.dump();
  ASSERT_EQ(want.size(), cases.size());
  size_t i = 0;
  for (const auto& body : bodies) {
    Robots robots = Robots::Parse(body);
    for (const auto& path : paths) {
      EXPECT_EQ(robots.Allowed("Ostrel", path), want[i].get<bool>()) << "robots.txt:\n"
                                                                     << body << "\npath: " << path;
      ++i;
    }
  }
}

TEST(RobotsTest, TheStatusDecidesWhenThereIsNoFileToRead) {
  const std::string body = "User-agent: *\nDisallow: /private\n";
  // Two paths tell the outcomes apart: parsed rules give false and true, allowing everything gives
  // true twice, refusing everything gives false twice.
  struct {
    int status;
    bool private_allowed;
    bool other_allowed;
  } cases[] = {
      {200, false, true},  {204, false, true}, {404, true, true},
      {401, true, true},   {403, true, true},  {500, false, false},
      {503, false, false}, {304, true, true},  {100, true, true},
  };
  for (const auto& c : cases) {
    // The same body is passed with each status, so the 404 and 500 rows also show that it is
    // ignored outside 2xx.
    Robots r = RobotsForStatus(c.status, body);
    EXPECT_EQ(r.Allowed("Ostrel", "/private"), c.private_allowed) << c.status;
    EXPECT_EQ(r.Allowed("Ostrel", "/other"), c.other_allowed) << c.status;
  }
}

}  // namespace
}  // namespace ostrel::web
