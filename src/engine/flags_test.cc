/*
 * Runs ParseFlags on literal argument lists and checks the action, the exit status and the start
 * of the output, then checks the order of the flags in Usage.
 */
#include "engine/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Covers a value in the next argument and a value after "=", each with one dash and with two.
TEST(Flags, FormsOfValues) {
  auto out = ParseFlags(
      {"-socket", "/s", "--data=/d", "-temp=/t", "--config", "a.yaml,b.yaml", "-proxy", "/p"});
  ASSERT_EQ(out.action, FlagsOutcome::Action::kRun);
  EXPECT_EQ(out.flags.socket, "/s");
  EXPECT_EQ(out.flags.data, "/d");
  EXPECT_EQ(out.flags.temp, "/t");
  EXPECT_EQ(out.flags.config, "a.yaml,b.yaml");
  EXPECT_EQ(out.flags.proxy, "/p");
}

// The unknown "-bogus" is the probe: it would give status 2 if parsing went on past "rest" or
// "--".
TEST(Flags, LaterValueWinsAndParsingStopsAtNonFlag) {
  auto out = ParseFlags(
      {"-socket", "/a", "-socket", "/b", "-data", "/d", "-temp", "/t", "rest", "-bogus"});
  ASSERT_EQ(out.action, FlagsOutcome::Action::kRun);
  EXPECT_EQ(out.flags.socket, "/b");
  out = ParseFlags({"-socket", "/s", "-data", "/d", "-temp", "/t", "--", "-bogus"});
  EXPECT_EQ(out.action, FlagsOutcome::Action::kRun);
}

TEST(Flags, Refusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string starts;
  } cases[] = {
      {{}, 2, "ostrel-engine: -socket, -data, and -temp are required\n"},
      {{"-socket", "", "-data", "/d", "-temp", "/t"}, 2, "ostrel-engine: -socket, -data"},
      {{"-x"}, 2, "flag provided but not defined: -x\nUsage of ostrel-engine:"},
      {{"-data"}, 2, "flag needs an argument: -data\n"},
      {{"---data", "/d"}, 2, "bad flag syntax: ---data\n"},
      {{"-h"}, 0, "Usage of ostrel-engine:\n"},
      {{"--help"}, 0, "Usage of ostrel-engine:\n"},
  };
  for (const auto& c : cases) {
    auto out = ParseFlags(c.args);
    EXPECT_EQ(out.action, FlagsOutcome::Action::kExit);
    EXPECT_EQ(out.exit_status, c.status);
    EXPECT_THAT(out.output, StartsWith(c.starts));
  }
  // Compares the whole text, since StartsWith above would also accept usage lines after it.
  EXPECT_EQ(ParseFlags({}).output, "ostrel-engine: -socket, -data, and -temp are required\n");
}

TEST(Flags, UsageListsEveryFlagInNameOrder) {
  std::string usage = Usage();
  size_t config = usage.find("-config string"), data = usage.find("-data string"),
         proxy = usage.find("-proxy string"), socket = usage.find("-socket string"),
         temp = usage.find("-temp string");
  // npos is the largest size_t, so a missing earlier flag fails its own comparison below; temp
  // stands only on the right-hand side, where npos would pass unnoticed.
  ASSERT_NE(temp, std::string::npos);
  EXPECT_LT(config, data);
  EXPECT_LT(data, proxy);
  EXPECT_LT(proxy, socket);
  EXPECT_LT(socket, temp);
  EXPECT_THAT(usage, HasSubstr("Comma-separated configuration files; later ones override"));
}

}  // namespace
}  // namespace ostrel::engine
