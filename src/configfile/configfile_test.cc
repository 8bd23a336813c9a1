/*
 * Pins what the YAML decoder leaves in a target struct and the exact text of the problems it
 * returns. Three documents carry the cases: Config with nested strings, Limits with scalars, lists
 * and an optional, and Loose, which skips unknown keys and keeps raw nodes. Passing one to Load or
 * DecodeData makes a Target, whose schema is built from the matching Describe function. Tests that
 * need files write them into the fixture's fresh directory, while the others hand text straight to
 * DecodeData. Messages are compared literally, so a wording change in the decoder has to be
 * matched here.
 */
#include "configfile/configfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

namespace ostrel::configfile {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The engine's own document.
struct CloudConfig {
  std::string issuer;
  std::string api;
  std::string console;
};
// Must stay in the struct's own namespace so that argument-dependent lookup finds it; otherwise
// the static_assert in MakeSchema fires. It sets no name, so messages call the struct by its key
// path, such as "config.cloud".
void Describe(Fields<CloudConfig>& f) {
  f.Field("issuer", &CloudConfig::issuer);
  f.Field("api", &CloudConfig::api);
  f.Field("console", &CloudConfig::console);
}
struct Config {
  CloudConfig cloud;
};
void Describe(Fields<Config>& f) {
  // Becomes the root of nested names too: a problem under cloud is reported against
  // "config.cloud".
  f.Name("config");
  f.Field("cloud", &Config::cloud);
}

// A document with every kind of field.
struct Limits {
  // The accepted range comes from the field's C++ type, so 3000000000 is a problem here although
  // it would fit the 64-bit budget.
  int32_t workers = 0;
  uint16_t port = 0;
  double ratio = 0;
  bool verbose = false;
  std::vector<std::string> hosts;
  // Tells an absent or null key (no value) apart from an explicit 0.
  std::optional<int64_t> budget;
  std::vector<CloudConfig> mirrors;
};
// Without a Name call the top-level struct is called "document" in messages, hence
// "document.mirrors" in a test below.
void Describe(Fields<Limits>& f) {
  f.Field("workers", &Limits::workers);
  f.Field("port", &Limits::port);
  f.Field("ratio", &Limits::ratio);
  f.Field("verbose", &Limits::verbose);
  f.Field("hosts", &Limits::hosts);
  f.Field("budget", &Limits::budget);
  f.Field("mirrors", &Limits::mirrors);
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "configfile-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a mutable buffer, and dir_ can be
    // taken from tmpl only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, std::string_view text) {
    std::string path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to the decoder. Binary mode keeps line endings as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST(Paths, SplitsTrimsAndDropsEmptyEntries) {
  struct Case {
    std::string_view list;
    std::vector<std::string> want;
  };
  // Blanks, including the tab, are trimmed at the ends of an entry but kept inside it, and the
  // entries are not sorted.
  const Case cases[] = {
      {"", {}},
      {"a.yaml", {"a.yaml"}},
      {"a.yaml, ,b.yaml", {"a.yaml", "b.yaml"}},
      {"  a.yaml\t,b.yaml  ,", {"a.yaml", "b.yaml"}},
      {",,", {}},
      {"b.yaml,a.yaml", {"b.yaml", "a.yaml"}},
      {"dir with blanks/c.yaml", {"dir with blanks/c.yaml"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Paths(c.list), c.want) << c.list;
}

TEST_F(ConfigFileTest, LaterFileOverridesKeysItNamesAndSkipsBlankEntries) {
  std::string a = Write("a.yaml",
                        "cloud:\n  issuer: https://id.example\n  api: https://api.one\n"
                        "  console: https://console.example\n");
  std::string b = Write("b.yaml", "cloud:\n  api: https://api.two\n");
  Config config;
  // The middle entry is nothing but blanks. It has to be dropped, since treating it as a path
  // would add a "cannot be read" problem.
  EXPECT_THAT(Load(a + ",   ," + b, "", "", config), IsEmpty());
  EXPECT_EQ(config.cloud.issuer, "https://id.example");
  // The second file names api alone, so merging happens key by key inside cloud rather than
  // replacing the whole struct.
  EXPECT_EQ(config.cloud.api, "https://api.two");
  EXPECT_EQ(config.cloud.console, "https://console.example");

  // The same two files in the opposite order: a.yaml now comes last and its api wins.
  Config reversed;
  EXPECT_THAT(Load(b + "," + a, "", "", reversed), IsEmpty());
  EXPECT_EQ(reversed.cloud.api, "https://api.one");
}

TEST_F(ConfigFileTest, UnknownKeyNamesFileLineAndField) {
  std::string a = Write("a.yaml", "cloud:\n  issuer: https://id.example\n");
  std::string b = Write("b.yaml", "# overrides\ncloud:\n  bogus: https://secret.example\n");
  Config config;
  std::vector<Problem> problems = Load(a + "," + b, "", "", config);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].where, b + ":3");
  EXPECT_EQ(problems[0].message, "field bogus not found in type config.cloud");
  EXPECT_EQ(problems[0].Text(), b + ":3 field bogus not found in type config.cloud");
  // A problem in the second file does not undo what the first one set.
  EXPECT_EQ(config.cloud.issuer, "https://id.example");
}

TEST_F(ConfigFileTest, UnknownTopLevelKey) {
  Config config;
  std::vector<Problem> problems = DecodeData("c.yaml", "cloud: {}\nproxy: x\n", config);
  EXPECT_THAT(problems, ElementsAre(Problem{"c.yaml:2", "field proxy not found in type config"}));
}

TEST_F(ConfigFileTest, WrongTypesSayTheValue) {
  struct Case {
    std::string_view yaml;
    Problem want;
  };
  const Case cases[] = {
      {"cloud:\n  api: 8080\n", {"f.yaml:2", "cannot unmarshal !!int the value into string"}},
      {"cloud:\n  api: true\n", {"f.yaml:2", "cannot unmarshal !!bool the value into string"}},
      {"cloud:\n  api: [a, b]\n", {"f.yaml:2", "cannot unmarshal !!seq into string"}},
      {"cloud:\n  api:\n    x: 1\n", {"f.yaml:3", "cannot unmarshal !!map into string"}},
      {"cloud: https://secret.example\n",
       {"f.yaml:1", "cannot unmarshal !!str the value into config.cloud"}},
      {"just text\n", {"f.yaml:1", "cannot unmarshal !!str the value into config"}},
      {"- a\n- b\n", {"f.yaml:1", "cannot unmarshal !!seq into config"}},
  };
  for (const Case& c : cases) {
    // A fresh document for each case, so a value stored by one row cannot hide or cause a failure
    // in the next.
    Config config;
    std::vector<Problem> problems = DecodeData("f.yaml", c.yaml, config);
    EXPECT_THAT(problems, ElementsAre(c.want)) << c.yaml;
    // The scalar must not be turned into text on the side: 8080 is refused, not stored as "8080".
    EXPECT_EQ(config.cloud.api, "") << c.yaml;
  }
}

TEST_F(ConfigFileTest, ValueNeverReachesTheMessage) {
  Config config;
  // An unquoted number in a string field is a type mismatch, the kind of problem where echoing the
  // offending text would be natural. Configuration values can be secrets, so the digits must not
  // show up.
  std::vector<Problem> problems = DecodeData("f.yaml", "cloud:\n  api: 31415926535\n", config);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_THAT(problems[0].Text(), Not(HasSubstr("31415926535")));
  EXPECT_THAT(problems[0].message, HasSubstr("the value"));
}

TEST_F(ConfigFileTest, QuotedAndTaggedScalarsAreStrings) {
  Config config;
  // Quotes or an explicit !!str tag settle the type before the digits are looked at; a bare 12 in
  // the same field is a type problem.
  EXPECT_THAT(DecodeData("f.yaml", "cloud:\n  api: \"8080\"\n  issuer: !!str 12\n", config),
              IsEmpty());
  EXPECT_EQ(config.cloud.api, "8080");
  EXPECT_EQ(config.cloud.issuer, "12");
}

TEST_F(ConfigFileTest, MissingOrUnreadableFileCannotBeRead) {
  std::string missing = (dir_ / "missing.yaml").string();
  std::string b = Write("b.yaml", "cloud:\n  api: https://api.example\n");
  Config config;
  // The second path is a directory: it exists but has no content to read, and gives the same
  // problem as a missing file. Neither has a line to report, so where is the bare path.
  std::vector<Problem> problems = Load(missing + "," + dir_.string() + "," + b, "", "", config);
  EXPECT_THAT(problems, ElementsAre(Problem{missing, "cannot be read"},
                                    Problem{dir_.string(), "cannot be read"}));
  EXPECT_EQ(problems[0].Text(), missing + " cannot be read");
  EXPECT_EQ(config.cloud.api, "https://api.example");  // the readable file still counts
}

TEST_F(ConfigFileTest, NoFilesAndEmptyDocumentsAreNoProblem) {
  std::string empty = Write("empty.yaml", "");
  // The "---" opens a document with nothing in it, which counts as empty just like a file of zero
  // bytes.
  std::string comments = Write("comments.yaml", "# nothing here\n\n---\n");
  std::string null_cloud = Write("null.yaml", "cloud:\n");
  Config config;
  // Set beforehand so that a decoder which reset the struct on null or empty input would be
  // caught.
  config.cloud.api = "kept";
  EXPECT_THAT(Load("", "", "", config), IsEmpty());
  EXPECT_THAT(Load(" , ", "", "", config), IsEmpty());
  EXPECT_THAT(Load(empty + "," + comments + "," + null_cloud, "", "", config), IsEmpty());
  EXPECT_EQ(config.cloud.api, "kept");
}

TEST_F(ConfigFileTest, DuplicateKeysAreRefusedAndTheMappingNotApplied) {
  Config config;
  std::vector<Problem> problems = DecodeData(
      "d.yaml", "cloud:\n  api: https://one\n  issuer: https://id\n  api: https://two\n", config);
  EXPECT_THAT(problems,
              ElementsAre(Problem{"d.yaml:4", "mapping key \"api\" already defined at line 2"}));
  EXPECT_EQ(config.cloud.api, "");
  // issuer appears once and is valid, yet it stays empty because the whole mapping around the
  // duplicate is skipped.
  EXPECT_EQ(config.cloud.issuer, "");

  // The rule also holds at the top level, and even when both values are empty mappings.
  problems = DecodeData("d.yaml", "cloud: {}\ncloud: {}\n", config);
  EXPECT_THAT(problems,
              ElementsAre(Problem{"d.yaml:2", "mapping key \"cloud\" already defined at line 1"}));
}

TEST_F(ConfigFileTest, EachTypeProblemIsOneProblemAndGoodKeysStillApply) {
  Config config;
  std::vector<Problem> problems = DecodeData("m.yaml",
                                             "cloud:\n"
                                             "  issuer: 12\n"
                                             "  api: https://api.example\n"
                                             "  console: [x]\n"
                                             "  extra: 1\n",
                                             config);
  // Problems come in document order, and a bad key costs only itself: api, between two bad
  // neighbours, is still stored.
  EXPECT_THAT(problems,
              ElementsAre(Problem{"m.yaml:2", "cannot unmarshal !!int the value into string"},
                          Problem{"m.yaml:4", "cannot unmarshal !!seq into string"},
                          Problem{"m.yaml:5", "field extra not found in type config.cloud"}));
  EXPECT_EQ(config.cloud.api, "https://api.example");
  EXPECT_EQ(config.cloud.issuer, "");
}

TEST_F(ConfigFileTest, SyntaxErrorIsOneProblemWithItsLine) {
  Config config;
  std::vector<Problem> problems =
      DecodeData("s.yaml", "cloud:\n  api: https://a\n  issuer: [unclosed\n", config);
  ASSERT_EQ(problems.size(), 1u);
  // Where a parser notices an unclosed bracket is its own affair, so just the label is checked.
  // The line number belongs in where, which is why the message must not repeat it.
  EXPECT_THAT(problems[0].where, ::testing::StartsWith("s.yaml:"));
  EXPECT_THAT(problems[0].message, Not(HasSubstr("line ")));
  EXPECT_EQ(config.cloud.api, "");  // nothing of a broken file is applied

  // After C++ unescaping the YAML holds \q, which is no valid escape in a double-quoted scalar.
  problems = DecodeData("s.yaml", "cloud:\n  api: \"bad \\q escape\"\n", config);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].where, "s.yaml:2");
  EXPECT_EQ(problems[0].message, "unknown escape character: the value");
}

TEST_F(ConfigFileTest, InlineTextIsDecodedLastUnderItsLabel) {
  std::string a = Write("a.yaml", "cloud:\n  api: https://file\n  issuer: https://id\n");
  Config config;
  std::vector<Problem> problems =
      Load(a, "inline", "cloud:\n  api: https://inline\n  nope: 1\n", config);
  EXPECT_THAT(problems,
              ElementsAre(Problem{"inline:3", "field nope not found in type config.cloud"}));
  EXPECT_EQ(config.cloud.api, "https://inline");
  EXPECT_EQ(config.cloud.issuer, "https://id");
}

TEST(Join, OneProblemPerLine) {
  // No problems gives nullopt rather than an empty error, so has_value() alone tells success from
  // failure.
  EXPECT_FALSE(Join({}).has_value());
  std::vector<Problem> problems = {{"a.yaml:3", "field x not found in type config"},
                                   {"b.yaml", "cannot be read"}};
  std::optional<base::Error> err = Join(problems);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "a.yaml:3 field x not found in type config\nb.yaml cannot be read");
  EXPECT_TRUE(err->Is(kProblem));
  // A single problem has no trailing newline, as the newline stands between entries.
  EXPECT_EQ(Join(std::span(problems).first(1))->Message(),
            "a.yaml:3 field x not found in type config");
}

TEST_F(ConfigFileTest, EveryFieldKind) {
  Limits limits;
  // Old content that must be gone afterwards; appending would give three hosts.
  limits.hosts = {"old"};
  EXPECT_THAT(DecodeData("l.yaml",
                         "workers: -4\nport: 0x1F90\nratio: 5\nverbose: true\n"
                         "hosts: [a, b]\nbudget: 12\n"
                         "mirrors:\n  - api: https://m1\n  - issuer: https://m2\n",
                         limits),
              IsEmpty());
  EXPECT_EQ(limits.workers, -4);
  // Hexadecimal 0x1F90 is 4096 + 3840 + 144 = 8080.
  EXPECT_EQ(limits.port, 8080);
  // Written as the integer 5, which a floating-point field accepts; the reverse, 1.5 into workers,
  // is a problem.
  EXPECT_EQ(limits.ratio, 5.0);
  EXPECT_TRUE(limits.verbose);
  EXPECT_THAT(limits.hosts, ElementsAre("a", "b"));  // a list is replaced whole
  EXPECT_EQ(limits.budget, 12);
  ASSERT_EQ(limits.mirrors.size(), 2u);
  EXPECT_EQ(limits.mirrors[1].issuer, "https://m2");

  // Null empties lists and optionals, and leaves scalars.
  EXPECT_THAT(DecodeData("l.yaml", "hosts: ~\nbudget: null\nworkers:\n", limits), IsEmpty());
  EXPECT_THAT(limits.hosts, IsEmpty());
  EXPECT_FALSE(limits.budget.has_value());
  // Still the -4 from the first decode: a key without a value does not reset the number to 0.
  EXPECT_EQ(limits.workers, -4);
}

TEST_F(ConfigFileTest, FieldKindTypeProblems) {
  struct Case {
    std::string_view yaml;
    Problem want;
  };
  // Integer types are named without their width, and an optional by its element, so budget reads
  // as int. The bare word yes is a string in the core schema, not a bool. An !!int tag does not
  // make abc a number, and a custom tag is shown with its single "!".
  const Case cases[] = {
      {"workers: 1.5", {"l.yaml:1", "cannot unmarshal !!float the value into int"}},
      {"workers: 3000000000", {"l.yaml:1", "cannot unmarshal !!int the value into int"}},
      {"port: 70000", {"l.yaml:1", "cannot unmarshal !!int the value into uint"}},
      {"port: -1", {"l.yaml:1", "cannot unmarshal !!int the value into uint"}},
      {"ratio: fast", {"l.yaml:1", "cannot unmarshal !!str the value into float"}},
      {"verbose: yes", {"l.yaml:1", "cannot unmarshal !!str the value into bool"}},
      {"hosts: a", {"l.yaml:1", "cannot unmarshal !!str the value into []string"}},
      {"budget: [1]", {"l.yaml:1", "cannot unmarshal !!seq into int"}},
      {"mirrors: [{bogus: 1}]", {"l.yaml:1", "field bogus not found in type document.mirrors"}},
      {"workers: !!int abc", {"l.yaml:1", "cannot unmarshal !!int the value into int"}},
      {"workers: !custom 3", {"l.yaml:1", "cannot unmarshal !custom the value into int"}},
  };
  for (const Case& c : cases) {
    Limits limits;
    EXPECT_THAT(DecodeData("l.yaml", c.yaml, limits), ElementsAre(c.want)) << c.yaml;
  }
}

TEST_F(ConfigFileTest, IntegersInEveryBaseUpToTheirLimits) {
  struct Case {
    std::string_view yaml;
    std::optional<int64_t> budget;
    uint16_t port;
  };
  // The rows sit on the edges of int64_t and uint16_t. In octal 0o17 is 8 + 7 = 15, and the field
  // a row does not mention keeps its default.
  const Case cases[] = {
      {"budget: -9223372036854775808", std::numeric_limits<int64_t>::min(), 0},
      {"budget: 9223372036854775807", std::numeric_limits<int64_t>::max(), 0},
      {"budget: 0x7FFFFFFFFFFFFFFF", std::numeric_limits<int64_t>::max(), 0},
      {"budget: 0o17", 15, 0},
      {"budget: !!int -0x10", -16, 0},  // a sign before a base only where the tag says int
      {"port: 0o17", std::nullopt, 15},
      {"port: 0xFFFF", std::nullopt, 65535},
      {"port: +65535", std::nullopt, 65535},
  };
  for (const Case& c : cases) {
    Limits limits;
    EXPECT_THAT(DecodeData("l.yaml", c.yaml, limits), IsEmpty()) << c.yaml;
    EXPECT_EQ(limits.budget, c.budget) << c.yaml;
    EXPECT_EQ(limits.port, c.port) << c.yaml;
  }
  // One step past each limit, then malformed text: 0x has no digits and 0x1G has a stray letter.
  // 0x8000000000000000 is 2^63, which must be refused rather than wrap to a negative number.
  // Untagged -0x10 is no integer at all.
  for (std::string_view yaml :
       {"budget: 9223372036854775808", "budget: -9223372036854775809", "budget: 0x8000000000000000",
        "budget: 18446744073709551616", "budget: -0x10", "budget: !!int 0x", "budget: !!int 0x1G",
        "port: !!int -0x1", "port: 0x10000"}) {
    Limits limits;
    EXPECT_THAT(DecodeData("l.yaml", yaml, limits), Not(IsEmpty())) << yaml;
    // Casting before the range check would turn -0x1 into 65535 here.
    EXPECT_EQ(limits.port, 0) << yaml;
  }
}

TEST_F(ConfigFileTest, BadListItemsAreDroppedOthersKept) {
  Limits limits;
  std::vector<Problem> problems = DecodeData("l.yaml", "hosts:\n  - a\n  - [b]\n  - c\n", limits);
  EXPECT_THAT(problems, ElementsAre(Problem{"l.yaml:3", "cannot unmarshal !!seq into string"}));
  // The refused item leaves no empty string between its neighbours, so later items move up.
  EXPECT_THAT(limits.hosts, ElementsAre("a", "c"));
}

// A document that skips keys it does not know and keeps two values as written.
struct Loose {
  std::string name;
  Node extra;
  // Despite its name it receives a scalar in the test below: a Node takes whatever shape the file
  // has.
  Node list;
};
void Describe(Fields<Loose>& f) {
  // Covers undeclared keys of this struct; its declared keys are still checked.
  f.IgnoreUnknown();
  f.Field("name", &Loose::name);
  f.Field("extra", &Loose::extra);
  f.Field("list", &Loose::list);
}

TEST(Loose, UnknownKeysAreSkippedAndNodesKeptAsWritten) {
  Loose loose;
  std::vector<Problem> problems = DecodeData(
      "l.yaml", "other: [1, 2]\nname: x\nextra: {a: 1, b: [t, \"q\"]}\nlist: 0x1F\n", loose);
  EXPECT_THAT(problems, IsEmpty());
  EXPECT_EQ(loose.name, "x");
  ASSERT_EQ(loose.extra.kind, Node::Kind::kMapping);
  // Keys and values alternate: "a" at 0, 1 at 1, "b" at 2 and the sequence at 3, so two pairs make
  // four items.
  ASSERT_EQ(loose.extra.items.size(), 4u);
  EXPECT_EQ(loose.extra.items[0].text, "a");
  EXPECT_EQ(loose.extra.items[1].tag, "int");
  ASSERT_EQ(loose.extra.items[3].kind, Node::Kind::kSequence);
  EXPECT_EQ(loose.extra.items[3].items[1].tag, "str");
  EXPECT_EQ(loose.list.kind, Node::Kind::kScalar);
  // The hexadecimal spelling survives; a node is tagged as an integer but not converted to 31.
  EXPECT_EQ(loose.list.text, "0x1F");
  EXPECT_EQ(loose.list.tag, "int");
}

TEST(Loose, DuplicateKeysAreStillRefused) {
  Loose loose;
  // Skipping unknown keys does not relax this, because name is declared and simply given twice.
  std::vector<Problem> problems = DecodeData("l.yaml", "name: a\nname: b\n", loose);
  EXPECT_THAT(problems,
              ElementsAre(Problem{"l.yaml:2", "mapping key \"name\" already defined at line 1"}));
}

}  // namespace
}  // namespace ostrel::configfile
