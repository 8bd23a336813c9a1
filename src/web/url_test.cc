#include "web/url.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <string>
#include <vector>

#include "web/peer_test.h"

namespace ostrel::web {
namespace {

// The address rules applied to Node's WHATWG parse of the same text: null when invalid.
constexpr const char* kNodeNormalize = R"(
import fs from 'node:fs';
function normalize(u) {
  if (u.protocol === 'http:') { u.protocol = 'https:'; if (u.port === '80') u.port = ''; }
  if (u.port === '443') u.port = '';
  u.hash = '';
  if (u.protocol !== 'https:' || u.hostname === '' || u.username !== '' || u.password !== '' ||
      u.port !== '') return null;
  return u.href;
}
const cases = JSON.parse(fs.readFileSync(0, 'utf8'));
const out = cases.map(([base, text]) => {
  if (Buffer.byteLength(text) > 2048) return null;
  try { return normalize(base ? new URL(text, base) : new URL(text.trim())); } catch { return null; }
});
process.stdout.write(JSON.stringify(out));
)";

TEST(NormalizeURLTest, AgreesWithWhatwgURL) {
  std::vector<std::string> inputs = {
      "http://Example.COM:80/Path?Q=A#frag",
      "https://example.com:443",
      "https://example.com",
      "  https://example.com/a/b?c=d  ",
      "HTTPS://EXAMPLE.com/UPPER/Path",
      "https://example.com/a%20b?x=%41",
      "https://example.com/?",
      "https://example.com/#",
      "https://sub.example.co.uk/deep/path/file.html?q=1&r=2",
      "https://example.com/caf%C3%A9",
      "https://example.com/a b",
      "https://example.com/é",
      "https://[2606:4700::1]/",
      "https://8.8.8.8/x",
      "ftp://example.com/",
      "https://example.com:8080/",
      "https://example.com:80/",
      "http://example.com:443/",
      "https://user@example.com/",
      "https://user:pass@example.com/",
      "mailto:someone@example.com",
      "/relative/path",
      "example.com/path",
      "",
      "   ",
      std::string(2049, 'a'),
      "https://example.com/" + std::string(2028, 'a'),
      "https://example.com/" + std::string(2029, 'a'),
      "https://example.com/" + std::string(2010, 'a') + std::string(20, ' '),
  };
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& in : inputs) cases.push_back({"", in});
  nlohmann::json want = testing::RunPeer("node", ".mjs", kNodeNormalize, cases);
  ASSERT_TRUE(want.is_array()) << want.dump();
  ASSERT_EQ(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto got = NormalizeURL(inputs[i]);
    if (want[i].is_null()) {
      ASSERT_FALSE(got) << inputs[i] << " gave " << got->buffer();
      EXPECT_EQ(got.error(), Failed(kInvalidURL));
    } else {
      ASSERT_TRUE(got) << inputs[i];
      EXPECT_EQ(std::string(got->buffer()), want[i].get<std::string>()) << inputs[i];
    }
  }
}

TEST(NormalizeURLTest, LengthCountsBlanksBeforeTrimming) {
  std::string padded = "https://example.com/" + std::string(2029, ' ');
  ASSERT_EQ(padded.size(), 2049u);
  EXPECT_FALSE(NormalizeURL(padded));
  EXPECT_TRUE(NormalizeURL(padded.substr(0, 2048)));
}

TEST(ResolveLinkTest, AgreesWithWhatwgURL) {
  const std::string base = "https://example.com/docs/guide/index.html?x=1";
  std::vector<std::string> targets = {
      "page.html",
      "../up.html",
      "/root",
      "//other.example/p",
      "?q=2",
      "#part",
      "http://plain.example/x",
      "https://secure.example:443/y",
      "./a/./b/../c",
      "mailto:a@example.com",
      "ftp://files.example/f",
      "https://example.com:8443/z",
      "../../../../too-far",
      "HTTP://Mixed.Example/Case",
  };
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& t : targets) cases.push_back({base, t});
  nlohmann::json want = testing::RunPeer("node", ".mjs", kNodeNormalize, cases);
  ASSERT_TRUE(want.is_array()) << want.dump();
  auto b = boost::urls::parse_uri(base);
  for (size_t i = 0; i < targets.size(); ++i) {
    std::optional<std::string> got;
    if (auto n = NormalizeLink(*b, targets[i])) got = std::string(n->buffer());
    if (want[i].is_null()) {
      EXPECT_FALSE(got) << targets[i] << " gave " << *got;
    } else {
      ASSERT_TRUE(got) << targets[i];
      EXPECT_EQ(*got, want[i].get<std::string>()) << targets[i];
    }
  }
}

}  // namespace
}  // namespace ostrel::web
