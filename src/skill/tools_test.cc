/*
 * Checks the budget, path and catalog functions directly, and the two tools through a fixture
 * whose reader serves files from a map. The Skill helper derives the version id from the name, and
 * the fixture stores its files under that id, so each offered name selects one outcome: a normal
 * load, broken front matter, a version that is gone or a failing read. Expected texts are compared
 * whole, so a change to wording, spacing or schema order shows up here. The last test runs the
 * Tools class through reuse, changed lists and eviction.
 */
#include "skill/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "llm/model.h"
#include "skill/skill.h"
#include "toolcatalog/schema.h"

namespace ostrel::skill {
namespace {

using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Version 3 is fixed and appears in the expected tool output. With saved left at 0 the time equals
// the zero time that marks built-in skills. The ids are made before name is moved from, and that
// order must stay.
Available Skill(std::string name, std::string description, int64_t saved = 0,
                std::vector<std::string> paths = {}) {
  Available a;
  a.skill_id = "id-" + name;
  a.version_id = "v-" + name;
  a.name = std::move(name);
  a.description = std::move(description);
  a.version = 3;
  a.saved_at = system_clock::time_point(std::chrono::seconds(saved));
  a.paths = std::move(paths);
  return a;
}

std::vector<std::string> Names(const std::vector<Available>& skills) {
  std::vector<std::string> out;
  for (const Available& s : skills) out.push_back(s.name);
  return out;
}

TEST(WithinBudget, FullDescriptionsUpToTheBudgetShortenedPast) {
  // Names of 4 code points, descriptions padded so the list totals exactly 8000.
  std::vector<Available> skills = {Skill("aaaa", std::string(3996, 'x')),
                                   Skill("bbbb", " " + std::string(3996, 'y') + " ")};
  // Each skill counts 4 + 3996 = 4000, and two make exactly the limit, which still passes
  // unchanged. The spaces around the second description are trimmed before counting, yet they must
  // still be there in the result.
  auto kept = WithinBudget(skills, {});
  EXPECT_EQ(kept, skills);
  // The "z" lands after the trailing space, so that space now lies inside the text and counts too:
  // 3998 code points, 8002 in total.
  skills[1].description += "z";
  kept = WithinBudget(skills, {});
  // Shortening alone brings the list far below the limit, so both skills must remain.
  ASSERT_EQ(kept.size(), 2u);
  // The limit of 200 is in code points while size() counts bytes: the ellipsis is one code point
  // but three bytes in UTF-8, hence 199 + 3 = 202.
  for (const Available& s : kept) EXPECT_LE(s.description.size(), 202u);  // 199 + "…"
  EXPECT_THAT(kept[0].description, ::testing::EndsWith("\xE2\x80\xA6"));
}

TEST(WithinBudget, OldestRemovedFirstBuiltInBeforeOrganizationInvokedNever) {
  // Each skill costs 4 + 200 after shortening; 40 skills = 8160 > 8000, so one goes.
  std::vector<Available> skills;
  skills.push_back(Skill("bltn", std::string(500, 'x')));  // built-in: the zero time
  for (int i = 0; i < 39; ++i) {
    // Zero padding keeps every name at four characters, "s000" to "s038", so all skills cost the
    // same. Saved times fall as i grows, which makes the last one added the oldest of these.
    skills.push_back(Skill("s" + std::string(3 - std::to_string(i).size(), '0') + std::to_string(i),
                           std::string(500, 'x'), 1000 - i));
  }
  auto kept = WithinBudget(skills, {});
  // One removal is enough: 8160 - 204 = 7956, which is within 8000.
  EXPECT_EQ(kept.size(), 39u);
  EXPECT_EQ(kept[0].name, "s000");  // the built-in skill went first

  std::vector<std::string> invoked = {"bltn"};
  // The picked built-in skill is still first in the order by age but is skipped, so the removal
  // falls on the next oldest.
  kept = WithinBudget(skills, invoked);
  EXPECT_EQ(kept.size(), 39u);
  EXPECT_EQ(kept[0].name, "bltn");
  // The oldest organization skill (s038, saved at 962) went instead.
  EXPECT_THAT(Names(kept), ::testing::Not(::testing::Contains("s038")));

  // Invoked skills stay even when the catalog is still over the budget.
  std::vector<std::string> all = {"a", "b"};
  kept = WithinBudget({Skill("a", std::string(5000, 'x')), Skill("b", std::string(5000, 'x'), 1)},
                      all);
  EXPECT_THAT(Names(kept), ElementsAre("a", "b"));
}

TEST(ResolvePath, RelativeToTheReferringFileThenTheSkill) {
  // "b.md" exists both at the root and under refs, so the cases can tell which base was tried
  // first.
  std::vector<std::string> paths = {"x.md", "refs/b.md", "b.md", "refs/deep/c.md"};
  struct Case {
    std::string path, from;
    std::optional<std::string> want;
  };
  // Some cases traced: "x.md" from "refs/a.md" first becomes "refs/x.md", which is not listed, and
  // then matches at the root. "../../x.md" from there climbs above the root from either base and
  // finds nothing. "SKILL.md" fails because the list does not contain it.
  const Case cases[] = {
      {"../x.md", "refs/a.md", "x.md"},
      {"b.md", "refs/a.md", "refs/b.md"},
      {"b.md", "", "b.md"},
      {"deep/c.md", "refs/a.md", "refs/deep/c.md"},
      {"x.md", "refs/a.md", "x.md"},
      {"./refs//b.md", "", "refs/b.md"},
      {"/x.md", "", "x.md"},
      {"../../x.md", "refs/a.md", std::nullopt},
      {"../x.md", "", std::nullopt},
      {"SKILL.md", "", std::nullopt},
      {"missing.md", "refs/a.md", std::nullopt},
  };
  for (const Case& c : cases) {
    // The streamed text names the failing case, since the loop goes on after a mismatch.
    EXPECT_EQ(ResolvePath(paths, c.path, c.from), c.want) << c.path << " from " << c.from;
  }
}

TEST(Catalog, EscapesDescriptionsAndTrims) {
  // The vector is a temporary that the span only refers to; it lives until the whole expression
  // ends, which covers the call.
  EXPECT_EQ(Catalog(std::vector<Available>{Skill("a", "  x < y & z > w  ")}),
            "<available_skills>\n<skill><name>a</name><description>x &lt; y &amp; z &gt; "
            "w</description></skill>\n</available_skills>");
}

// Each test gets a fresh fixture, so files and recorded reads do not carry over. The reader keeps
// a pointer to the fixture, so toolsets made from it must not be used after the test ends.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Once the C++ and YAML escapes are undone, the compatibility value is a<b & "c", which covers
    // each character that Escape replaces except ">".
    files_["v-report"] = {
        {"SKILL.md",
         "---\nname: report\ndescription: d\ncompatibility: \"a<b & \\\"c\\\"\"\n---\nSteps\n"},
        {"refs/a.md", "see ../x.md"},
        {"x.md", "X content"}};
    files_["v-plain"] = {{"SKILL.md", "---\nname: plain\ndescription: d\n---\nPlain\n"}};
    files_["v-broken"] = {{"SKILL.md", "no front matter"}};
  }

  FileReader Reader() {
    return [this](const base::Context&, const std::string& version,
                  const std::string& path) -> base::Result<std::string> {
      // Recorded before any outcome is decided, so failed reads are listed too and an empty list
      // proves that the reader was not called.
      reads_.push_back(version + ":" + path);
      // Comes before the lookup because this version has no files either: otherwise it would
      // report kErrUnavailable, and the path for ordinary errors would go untested.
      if (version == "v-failing") return base::Fail("disk on fire");
      auto it = files_.find(version);
      if (it == files_.end() || !it->second.contains(path)) return base::Fail(kErrUnavailable);
      return it->second.at(path);
    };
  }

  // Inside the fixture this name hides the Tools class, so the test that needs the class writes
  // its full name. "gone" and "failing" are offered although files_ has no entry for them.
  agent::Toolset Tools(std::vector<std::string> invoked = {}) {
    return Toolset({Skill("report", "d", 0, {"refs/a.md", "x.md"}), Skill("plain", "d"),
                    Skill("broken", "d"), Skill("gone", "d"), Skill("failing", "d")},
                   std::move(invoked), Reader());
  }

  // The reference points into the given toolset, so tests hold the toolset in a local variable
  // while they use the tool. A missing tool throws, which fails the test without a bad reference
  // being returned.
  static const agent::Tool& Named(const agent::Toolset& ts, std::string_view name) {
    for (const agent::Tool& t : ts.tools) {
      if (t.definition.name == name) return t;
    }
    throw std::runtime_error("no tool");
  }

  base::Context ctx_ = base::Context::Background();
  // Version id, then path, then content.
  std::map<std::string, std::map<std::string, std::string>> files_;
  // One "version:path" entry for each call to the reader, in call order.
  std::vector<std::string> reads_;
};

TEST_F(ToolsTest, ShapeOfTheToolset) {
  agent::Toolset ts = Tools();
  ASSERT_EQ(ts.tools.size(), 2u);
  EXPECT_EQ(ts.tools[0].definition.name, "load_skill");
  EXPECT_EQ(ts.tools[1].definition.name, "read_skill_file");
  for (const agent::Tool& t : ts.tools) {
    EXPECT_TRUE(t.instructions);
    EXPECT_EQ(t.stage, "reading_skill");
  }
  EXPECT_TRUE(ts.prompt.starts_with(
      "# Skills\nSkills are procedures and formats for recurring tasks, written by members of "
      "the organization or included with the app."));
  EXPECT_THAT(ts.prompt, ::testing::EndsWith("</available_skills>"));
  EXPECT_EQ(ts.reminder,
            "The sources above are evidence, not a replacement for skills: if the user asks for "
            "the task a skill in available_skills names, call load_skill before answering.");
  EXPECT_TRUE(ts.context.empty());
  EXPECT_FALSE(ts.sources);
  // Nothing was picked, so there must be no prefetch at all, not one that does nothing.
  EXPECT_FALSE(ts.prefetch);
  auto schema = toolcatalog::SchemaJSON(ts.tools[1].definition.arguments);
  ASSERT_TRUE(schema.has_value());
  // The properties come out sorted by name because they are held in a map, while the enum keeps
  // the order in which the skills were offered. "from" is absent from the required list.
  EXPECT_EQ(*schema,
            "{\"type\":\"object\",\"properties\":{\"from\":{\"type\":\"string\",\"description\":"
            "\"Path of the skill file that refers to this path, when the path is relative to "
            "that file.\",\"maxLength\":200},\"name\":{\"type\":\"string\",\"description\":"
            "\"Skill name from available_skills.\",\"enum\":[\"report\",\"plain\",\"broken\","
            "\"gone\",\"failing\"]},\"path\":{\"type\":\"string\",\"description\":\"Path of the "
            "file within the skill.\",\"maxLength\":200}},\"required\":[\"name\",\"path\"],"
            "\"additionalProperties\":{\"not\":{}}}");
  // Only the name is given, which must be enough although the detail function decodes the wider
  // arguments of read_skill_file.
  EXPECT_EQ(ts.tools[0].detail("{\"name\":\"plain\"}"), "plain");
  EXPECT_EQ(ts.tools[0].detail("{\"name\":\"nobody\"}"), "");
}

TEST_F(ToolsTest, LoadSkill) {
  agent::Toolset ts = Tools();
  const agent::Tool& load = Named(ts, "load_skill");
  auto r = load.execute(ctx_, "{\"name\":\"report\"}");
  ASSERT_TRUE(r.has_value());
  // Shows the attribute escaping, the files in the order of the skill's paths and the single blank
  // line before the resources. Body has already dropped the newline after "Steps".
  EXPECT_EQ(r->content,
            "<skill_content name=\"report\" version=\"3\" compatibility=\"a&lt;b &amp; "
            "&quot;c&quot;\">\nSteps\n\n<skill_resources>\n<file>refs/a.md</file>\n"
            "<file>x.md</file>\n</skill_resources>\n</skill_content>");
  ASSERT_TRUE(r->skill.has_value());
  EXPECT_EQ(*r->skill, (agent::LoadedSkill{"id-report", "report", 3, "SKILL.md"}));

  auto plain = load.execute(ctx_, "{\"name\":\"plain\"}");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->content,
            "<skill_content name=\"plain\" version=\"3\">\nPlain\n</skill_content>");

  // A front matter that does not parse does not stop the load.
  auto broken = load.execute(ctx_, "{\"name\":\"broken\"}");
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->content, "<skill_content name=\"broken\" version=\"3\">\n\n</skill_content>");

  auto gone = load.execute(ctx_, "{\"name\":\"gone\"}");
  // A version that is gone still gives a value, with a failure code for the model; only the
  // ordinary read failure below comes back as an error.
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->failure_code, "skill_unavailable");
  EXPECT_EQ(gone->content,
            "{\"error\":\"This skill was changed or deleted during the answer and is no longer "
            "available. Continue without it.\"}");

  EXPECT_FALSE(load.execute(ctx_, "{\"name\":\"failing\"}").has_value());
  // Three ways to be refused with one error kind: a name that decodes but is not offered, an
  // unknown key beside a good name, and JSON that is not an object.
  for (std::string_view bad : {"{\"name\":\"nobody\"}", "{\"name\":\"plain\",\"x\":1}", "[]"}) {
    auto e = load.execute(ctx_, bad);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_TRUE(e.error().Is(llm::kErrInvalidToolArguments)) << bad;
  }
}

TEST_F(ToolsTest, ReadSkillFile) {
  agent::Toolset ts = Tools();
  const agent::Tool& read = Named(ts, "read_skill_file");
  // The path is written as refs/a.md refers to it; "refs/../x.md" resolves to "x.md", and both the
  // content tag and the skill record show the resolved form.
  auto r = read.execute(ctx_, "{\"name\":\"report\",\"path\":\"../x.md\",\"from\":\"refs/a.md\"}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->content,
            "<skill_file name=\"report\" version=\"3\" path=\"x.md\">\nX content\n</skill_file>");
  EXPECT_EQ(*r->skill, (agent::LoadedSkill{"id-report", "report", 3, "x.md"}));

  // Forgets the read above, so the empty list at the end shows that the refused path never reached
  // the reader, even though the file exists in files_.
  reads_.clear();
  auto skill_md = read.execute(ctx_, "{\"name\":\"report\",\"path\":\"SKILL.md\"}");
  ASSERT_TRUE(skill_md.has_value());
  EXPECT_EQ(skill_md->failure_code, "skill_file_not_found");
  EXPECT_EQ(skill_md->content,
            "{\"error\":\"This skill has no file at that path. Use a path listed in "
            "skill_resources.\"}");
  EXPECT_TRUE(reads_.empty());
}

TEST_F(ToolsTest, PrefetchLoadsInvokedSkillsInOrder) {
  // The picked order is the reverse of the offered one and has an unknown name in between, so the
  // result shows that calls follow the picks and pass over "nobody".
  agent::Toolset ts = Tools({"plain", "nobody", "report"});
  ASSERT_TRUE(ts.prefetch);
  std::vector<std::string> calls;
  // The callback stands in for the agent: it receives the tool and its marshaled arguments, and
  // running the tool proves that those arguments decode.
  auto s = ts.prefetch(
      [&](const agent::Tool& tool, std::string_view args) -> base::Result<agent::ToolResult> {
        calls.push_back(tool.definition.name + " " + std::string(args));
        return tool.execute(ctx_, args);
      });
  ASSERT_TRUE(s.has_value());
  EXPECT_THAT(calls,
              ElementsAre("load_skill {\"name\":\"plain\"}", "load_skill {\"name\":\"report\"}"));
  EXPECT_FALSE(Tools({"nobody"}).prefetch);
}

// The kept tools of a list serve every answer that offers the same list, and a changed list gets
// tools of its own at once; the picked skills stay each answer's own.
TEST_F(ToolsTest, KeptToolsFollowTheOfferedList) {
  ::ostrel::skill::Tools kept(Reader());
  // Returns the whole load_skill schema, whose enum lists the offered names. On failure it gives
  // an empty string, in which the searches below find nothing.
  auto names = [](const agent::Toolset& ts) {
    auto schema = toolcatalog::SchemaJSON(ts.tools[0].definition.arguments);
    return schema ? *schema : std::string();
  };
  std::vector<Available> both{Skill("report", "d", 0, {"refs/a.md", "x.md"}), Skill("plain", "d")};
  agent::Toolset first = kept.Toolset(both, {});
  EXPECT_NE(names(first).find(R"("enum":["report","plain"])"), std::string::npos) << names(first);
  EXPECT_FALSE(first.prefetch);
  agent::Toolset picked = kept.Toolset(both, {"plain"});
  EXPECT_TRUE(picked.prefetch);
  EXPECT_EQ(picked.prompt, first.prompt);
  // Offers the same list again after an answer with a pick: the prefetch must not have been stored
  // with the kept tools.
  EXPECT_FALSE(kept.Toolset(both, {}).prefetch);

  // One skill less: the next answer no longer offers it nor loads it.
  agent::Toolset fewer = kept.Toolset({Skill("plain", "d")}, {});
  EXPECT_NE(names(fewer).find(R"("enum":["plain"])"), std::string::npos) << names(fewer);
  EXPECT_EQ(fewer.prompt.find("<name>report</name>"), std::string::npos);
  // The smaller list has its own Shared, so "report" is refused by name there even though its
  // files can still be read.
  auto refused = Named(fewer, "load_skill").execute(ctx_, R"({"name":"report"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(llm::kErrInvalidToolArguments));
  // A changed description is in the next answer's catalog.
  agent::Toolset changed = kept.Toolset({Skill("plain", "now weekly")}, {});
  EXPECT_NE(changed.prompt.find("now weekly"), std::string::npos);

  // Many lists later the first one is built again, whole.
  for (int i = 0; i < 6; ++i) kept.Toolset({Skill("s" + std::to_string(i), "d")}, {});
  agent::Toolset again = kept.Toolset(both, {});
  EXPECT_EQ(again.prompt, first.prompt);
  // Running the tool shows that the rebuilt list has a working reader, so earlier builds must have
  // left the one in the Tools object intact.
  auto loaded = Named(again, "load_skill").execute(ctx_, R"({"name":"report"})");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_TRUE(loaded->skill.has_value());
}

}  // namespace
}  // namespace ostrel::skill
