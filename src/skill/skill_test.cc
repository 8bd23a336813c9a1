/*
 * Exercises the skill functions through their public interface, mostly with tables of inputs and
 * expected results. A table's loop shares its assertions among the rows, so a label or path is
 * streamed into most of them to tell which row failed. Limits are tested in pairs, at the limit
 * and one past it. Error texts are compared whole, which fixes both the code and the path, and the
 * last test sends the output of Compose back through ParseFrontmatter and Body.
 */
#include "skill/skill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace ostrel::skill {
namespace {

using ::testing::ElementsAre;

// The front text must end with its own line feed, or the closing "---" would join its last line.
std::string Md(std::string_view front, std::string_view body = "Do it.\n") {
  return "---\n" + std::string(front) + "---\n" + std::string(body);
}

// What New makes of a SKILL.md alone: the error message, or the name and description.
struct Case {
  std::string label;
  std::string text;
  std::string error;  // empty: valid
  // Read only for rows without an error, so failing rows leave both out.
  std::string name = "";
  std::string description = "";
};

// The row with a colon in the description needs the second try with quoted values. The duplicate
// key and the open bracket fail both tries: quoting leaves two "name" keys in place, and a value
// that starts with "[" is not quoted at all. The row with a NUL gives its string an explicit
// length, as the literal would otherwise end at the NUL.
TEST(New, SkillFileEdgeCases) {
  std::string d1024(1024, 'd');
  const Case cases[] = {
      {"plain", Md("name: a-b\ndescription: Does things\n"), "", "a-b", "Does things"},
      {"closing line last without line feed", "---\nname: a\ndescription: x\n---", "", "a", "x"},
      {"bom and crlf", "\xEF\xBB\xBF---\r\nname: a\r\ndescription: x\r\n---\r\nBody\r\n", "", "a",
       "x"},
      {"delimiter with trailing blank", "--- \nname: a\ndescription: x\n---\t\n", "", "a", "x"},
      {"blank before the delimiter", " ---\nname: a\ndescription: x\n---\n",
       "skill_invalid_frontmatter: SKILL.md"},
      {"no closing line", "---\nname: a\ndescription: x\n", "skill_invalid_frontmatter: SKILL.md"},
      {"no line feed at all", "---", "skill_invalid_frontmatter: SKILL.md"},
      {"colon in an unquoted description", Md("name: a\ndescription: Use it: always\n"), "", "a",
       "Use it: always"},
      {"percent and at signs", Md("name: a\ndescription: %50 @home\n"), "", "a", "%50 @home"},
      {"duplicate key", Md("name: a\nname: b\ndescription: x\n"),
       "skill_invalid_frontmatter: SKILL.md"},
      {"broken flow value", Md("name: a\ndescription: [open\n"),
       "skill_invalid_frontmatter: SKILL.md"},
      {"unknown keys ignored", Md("name: a\ndescription: x\nwhatever: [1]\n"), "", "a", "x"},
      {"number as name is quoted back", Md("name: 123\ndescription: x\n"), "", "123", "x"},
      {"name of 64", Md("name: " + std::string(64, 'a') + "\ndescription: x\n"), "",
       std::string(64, 'a'), "x"},
      {"name of 65", Md("name: " + std::string(65, 'a') + "\ndescription: x\n"),
       "skill_invalid_name: SKILL.md"},
      {"capital letter", Md("name: aB\ndescription: x\n"), "skill_invalid_name: SKILL.md"},
      {"two hyphens", Md("name: a--b\ndescription: x\n"), "skill_invalid_name: SKILL.md"},
      {"leading hyphen", Md("name: -ab\ndescription: x\n"), "skill_invalid_name: SKILL.md"},
      {"trailing hyphen", Md("name: ab-\ndescription: x\n"), "skill_invalid_name: SKILL.md"},
      {"name with blank is not trimmed", Md("name: \" ab\"\ndescription: x\n"),
       "skill_invalid_name: SKILL.md"},
      {"description of 1024", Md("name: a\ndescription: " + d1024 + "\n"), "", "a", d1024},
      {"description of 1024 code points",
       Md("name: a\ndescription: " +
          [] {
            std::string s;
            // Two bytes per character, 2048 bytes in all: the row passes only because the limit
            // counts code points.
            for (int i = 0; i < 1024; ++i) s += "\xC3\xA9";
            return s;
          }() +
          "\n"),
       "", "a",
       [] {
         std::string s;
         // Builds the same text as the expected description; the two loops must keep the same
         // count.
         for (int i = 0; i < 1024; ++i) s += "\xC3\xA9";
         return s;
       }()},
      {"description of 1025", Md("name: a\ndescription: " + d1024 + "d\n"),
       "skill_invalid_description: SKILL.md"},
      {"blank description", Md("name: a\ndescription: \"   \"\n"),
       "skill_invalid_description: SKILL.md"},
      {"missing description", Md("name: a\n"), "skill_invalid_description: SKILL.md"},
      {"compatibility of 500",
       Md("name: a\ndescription: x\ncompatibility: " + std::string(500, 'c') + "\n"), "", "a", "x"},
      {"compatibility of 501",
       Md("name: a\ndescription: x\ncompatibility: " + std::string(501, 'c') + "\n"),
       "skill_invalid_frontmatter: SKILL.md"},
      {"NUL character", Md("name: a\ndescription: x\n", std::string("a\0b", 3)),
       "skill_invalid_text: SKILL.md"},
      {"invalid UTF-8", Md("name: a\ndescription: x\n", "\xFF"), "skill_invalid_text: SKILL.md"},
  };
  for (const Case& c : cases) {
    auto s = New(c.text, {});
    if (c.error.empty()) {
      // The assertion leaves the test at the first bad row, since the lines below read the value,
      // which a failed result does not have.
      ASSERT_TRUE(s.has_value()) << c.label << ": " << s.error().Message();
      EXPECT_EQ(s->name, c.name) << c.label;
      EXPECT_EQ(s->description, c.description) << c.label;
      ASSERT_EQ(s->files.size(), 1u) << c.label;
      // The file keeps the text byte for byte, with its byte order mark and CRLF line ends; only
      // the parsing looks past them.
      EXPECT_EQ(s->files[0], (File{"SKILL.md", c.text})) << c.label;
    } else {
      ASSERT_FALSE(s.has_value()) << c.label;
      EXPECT_EQ(s.error().Message(), c.error) << c.label;
      EXPECT_TRUE(IsInvalid(s.error())) << c.label;
    }
  }
}

TEST(New, SkillFileOfExactlyTheLimitPassesOneMoreFails) {
  std::string head = Md("name: a\ndescription: x\n", "");
  // The head takes 31 bytes, so 65505 more bring the text to exactly 65536. That is well below the
  // limit of the whole skill, so only the file limit is in play.
  std::string fit = head + std::string(kMaxFileBytes - head.size(), 'x');
  EXPECT_TRUE(New(fit, {}).has_value());
  EXPECT_EQ(New(fit + "x", {}).error().Message(), "skill_file_too_large: SKILL.md");
}

TEST(New, FurtherFiles) {
  std::string md = Md("name: a\ndescription: x\n");
  std::vector<File> files31;
  // Gives f100.md down to f70.md, the reverse of number order, so the result shows that New sorts.
  for (int i = 0; i < 31; ++i) files31.push_back({"f" + std::to_string(100 - i) + ".md", "x"});
  auto ok = New(md, files31);
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->files.size(), 32u);
  EXPECT_EQ(ok->files[0].path, "SKILL.md");
  // Byte order puts "f100.md" before "f70.md", because "1" is less than "7"; "f99.md" comes last.
  EXPECT_EQ(ok->files[1].path, "f100.md");  // sorted by bytes
  EXPECT_EQ(ok->files[31].path, "f99.md");

  // 32 further files fail before any path is looked at.
  std::vector<File> files32 = files31;
  // This path is too deep as well, so the error shows that the count is checked before it.
  files32.push_back({"a/b/c/d/e/f.md", "x"});
  EXPECT_EQ(New(md, files32).error().Message(), "skill_too_many_files");

  struct FileCase {
    File file;
    std::string error;
  };
  // "a/b/c/d.md" has four segments, the most allowed, and the next row has five.
  const FileCase cases[] = {
      {{"a/b/c/d.md", "x"}, ""},
      {{"a/b/c/d/e.md", "x"}, "skill_invalid_path: a/b/c/d/e.md"},
      {{"big.md", std::string(kMaxFileBytes, 'x')}, ""},
      {{"big.md", std::string(kMaxFileBytes + 1, 'x')}, "skill_file_too_large: big.md"},
      {{"bin.md", std::string("\0", 1)}, "skill_invalid_text: bin.md"},
  };
  for (const FileCase& c : cases) {
    auto s = New(md, {c.file});
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << c.file.path;
    } else {
      ASSERT_FALSE(s.has_value()) << c.file.path;
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
  // Every file under its limit, all together over the skill's.
  std::vector<File> five(5, File{"x.md", std::string(60000, 'x')});
  EXPECT_EQ(New(md, five).error().Message(), "skill_too_large");
}

// Covers how nodes of each shape become text. Quoted blanks around license and compatibility are
// trimmed.
TEST(ParseFrontmatter, MetadataAndAllowedTools) {
  auto f = ParseFrontmatter(
      Md("name: a\ndescription: x\nlicense: \" MIT \"\ncompatibility: \"  desktop \"\n"
         "metadata:\n  version: 1.0\n  tags: [b, 2, true]\n  nested: {z: 1, a: null}\n  empty:\n"
         "allowed-tools:\n  - read\n  - web fetch\n"));
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->license, "MIT");
  EXPECT_EQ(f->compatibility, "desktop");
  // Stays as written; going through a number could lose the ".0".
  EXPECT_EQ(f->metadata.at("version"), "1.0");
  // Inside a list the values keep their types: only "b" gets quotes.
  EXPECT_EQ(f->metadata.at("tags"), "[\"b\",2,true]");
  EXPECT_EQ(f->metadata.at("nested"), "{\"a\":null,\"z\":1}");
  // A key without a value is a null node, which gives empty text and still keeps its entry.
  EXPECT_EQ(f->metadata.at("empty"), "");
  // The item "web fetch" is one entry in the YAML and two in the result, as each item is split
  // into words.
  EXPECT_THAT(f->allowed_tools, ElementsAre("read", "web", "fetch"));

  auto scalar = ParseFrontmatter(Md("name: a\ndescription: x\nallowed-tools: read write\n"));
  ASSERT_TRUE(scalar.has_value());
  EXPECT_THAT(scalar->allowed_tools, ElementsAre("read", "write"));

  // A list as metadata and a mapping as tools are passed over without an error.
  auto other = ParseFrontmatter(Md("name: a\ndescription: x\nmetadata: [1]\nallowed-tools: {}\n"));
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->metadata.empty());
  EXPECT_TRUE(other->allowed_tools.empty());
}

TEST(QuoteValues, QuotesOnlyPlainTopLevelValues) {
  // The first line is cut at its first colon. The nested line stays because its key begins with
  // blanks, the next two because their values open with a quote and a bracket, and the last two
  // because they have no colon or no value. The html line shows JSON's escapes, which a YAML
  // double-quoted string reads back as the same characters.
  EXPECT_EQ(QuoteValues("name: a: b\n  nested: c: d\ndescription: 'x: y'\nlist: [1]\n"
                        "html: <b>&\nbare\nempty:\n"),
            "name: \"a: b\"\n  nested: c: d\ndescription: 'x: y'\nlist: [1]\n"
            "html: \"\\u003cb\\u003e\\u0026\"\nbare\nempty:\n");
}

TEST(Body, TrimmedRestOrEmpty) {
  EXPECT_EQ(Body("---\nname: a\n---\n\n  Steps\n\n"), "Steps");
  // The closing line ends the text here, so the rest is empty.
  EXPECT_EQ(Body("---\nname: a\n---"), "");
  EXPECT_EQ(Body("no front matter"), "");
}

TEST(Compose, ReadsBackThroughTheParser) {
  // A body of blanks only adds nothing after the closing line, not even the blank line.
  EXPECT_EQ(Compose("weekly-report", "Weekly summary", "  \n"),
            "---\nname: weekly-report\ndescription: Weekly summary\n---\n");
  EXPECT_EQ(Compose("a", "x", "\n Steps \n"), "---\nname: a\ndescription: x\n---\n\nSteps\n");
  // Each would be misread or is refused as plain text: words and numbers of another type, leading
  // indicators, " #" and ": ", outer blanks, control characters and non-ASCII text. The literal
  // with the line separator is split in two because "b" is a hex digit and would be taken into the
  // escape before it.
  const std::string descriptions[] = {
      "Use it: always",
      "true",
      "123",
      "- dash",
      "# hash",
      "line one\nline two",
      "\"quoted\"",
      "back\\slash",
      " lead",
      "trail ",
      "tab\there",
      "caf\xC3\xA9 \xF0\x9F\x98\x80",
      "a #b",
      "[x]",
      "%x",
      "null",
      "~",
      "x\x01y",
      "a\xE2\x80\xA8"
      "b",
      "---",
  };
  for (const std::string& d : descriptions) {
    auto f = ParseFrontmatter(Compose("a", d, "b"));
    ASSERT_TRUE(f.has_value()) << d << ": " << f.error().Message();
    // Exact equality covers the outer blanks too, which the parser does not trim from a
    // description.
    EXPECT_EQ(f->description, d);
    // Shows that no description ends the block early: a line feed is written as an escape, and
    // "---" stands quoted on the line of its key.
    EXPECT_EQ(Body(Compose("a", d, "b")), "b");
  }
}

}  // namespace
}  // namespace ostrel::skill
