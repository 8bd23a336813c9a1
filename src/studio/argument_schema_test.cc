// The argument schemas of the Studio tools as a JSON Schema validator nobody here wrote (ajv,
// strict) reads them: every schema compiles, and calls are judged as the tools expect them.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ingest/python_test.h"
#include "studio/toolset.h"

namespace ostrel::studio {
namespace {

using json = nlohmann::json;

// Gives the client the credentials it is built with. The test reads only the tools' definitions
// and executes none of them.
class FixedToken : public cloud::Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return "t"; }
};

// One JSON line per check, {"schema": ..., "arguments": ...}; ajv answers ok or bad per line.
constexpr char kAjvScript[] = R"py(
import os, subprocess, sys
ajv = sys.stdin.readline().strip()
js = r'''
const Ajv = require(process.env.AJV);
const fs = require('fs');
const ajv = new Ajv({strict: true, allErrors: true});
for (const line of fs.readFileSync(0, 'utf8').split('\n').filter(Boolean)) {
  const c = JSON.parse(line);
  try { console.log(ajv.compile(c.schema)(c.arguments) ? 'ok' : 'bad'); }
  catch (e) { console.log('schema: ' + e.message); }
}
'''
out = subprocess.run(['node', '-e', js], input=sys.stdin.read(), capture_output=True, text=True,
                     env=dict(os.environ, AJV=ajv))
sys.stdout.write(out.stdout or ('ERR ' + out.stderr))
)py";

// Builds the script's input and the expected output side by side, one line of each per check, and
// compares the whole output at the end. A check added to one string without the other shifts every
// later line.
TEST(ArgumentSchemas, AjvCompilesEveryToolsSchemaAndJudgesCalls) {
  auto client = cloud::New({.api = "http://127.0.0.1:9",
                            .credentials = std::make_shared<FixedToken>(),
                            .desktop_version = "1"});
  ASSERT_TRUE(client.has_value());
  agent::Toolset set = Toolset({.cloud = *client, .organization = "org"});
  // Keyed by tool name, so the cases below can look up a schema by the name a call would use.
  std::map<std::string, json> schemas;
  for (const auto& tool : set.deferred) {
    auto text = toolcatalog::SchemaJSON(tool.definition.arguments);
    // Must stop the test here, because the next line dereferences the result.
    ASSERT_TRUE(text.has_value()) << tool.definition.name;
    schemas[tool.definition.name] = json::parse(*text);
  }
  struct Case {
    std::string tool;
    std::string arguments;
    bool valid;
  };
  // Calls on both sides of the limits. Page indices 0, 3 and 999 pass while -1 and 1000 fail, and
  // a confidence threshold of 0.5 passes while 0.99 fails. Others leave out a field such as a
  // box's height, or use a value outside the allowed set, such as the scope "some".
  const Case cases[] = {
      {"save_annotations",
       R"({"dataset_id":"d","file_id":"f","create":[{"label_id":"l","bounding_box":{"x":1,"y":2,)"
       R"("width":3,"height":4}},{"label_id":"l","polygon":[0,0,1,0,1,1]}],)"
       R"("update":[{"id":"a","label_id":"l"}],"delete":["b"]})",
       true},
      {"save_annotations", R"({"dataset_id":"d","file_id":"f","create":[{"polygon":[0,0]}]})",
       false},
      {"save_annotations",
       R"({"dataset_id":"d","file_id":"f","create":[{"label_id":"l","bounding_box":{"x":1,)"
       R"("y":2,"width":3}}]})",
       false},
      {"save_annotations", R"({"dataset_id":"d","file_id":"f","update":[{"id":"a","color":1}]})",
       false},
      {"update_document_page", R"({"dataset_id":"d","file_id":"f","page_index":3,"markdown":""})",
       true},
      {"update_document_page",
       R"({"dataset_id":"d","file_id":"f","page_index":1000,)"
       R"("markdown":""})",
       false},
      {"retry_ocr", R"({"dataset_id":"d","file_id":"f","page_indices":[0,999]})", true},
      {"retry_ocr", R"({"dataset_id":"d","file_id":"f","page_indices":[-1]})", false},
      {"auto_annotate",
       R"({"dataset_id":"d","label_ids":["l"],"scope":"all","conflict":"overwrite",)"
       R"("confidence_threshold":0.5,"start":true})",
       true},
      {"auto_annotate", R"({"dataset_id":"d","label_ids":["l"],"scope":"some"})", false},
      {"auto_annotate",
       R"({"dataset_id":"d","label_ids":["l"],"scope":"all",)"
       R"("confidence_threshold":0.99})",
       false},
      {"train_model",
       R"({"dataset_id":"d","version_id":"v","name":"n","base_model_id":"b","epochs":100,)"
       R"("batch_size":16,"validation_percent":10})",
       true},
      {"train_model", R"({"dataset_id":"d","version_id":"v","name":"n"})", false},
      {"train_model", R"({"dataset_id":"d","version_id":"v","epochs":1,"batch_size":17})", false},
  };
  // The script takes this first line as the path of ajv and hands the rest of its input to node.
  std::string input = std::string(OSTREL_SOURCE_DIR) + "/test/peers/node_modules/ajv\n";
  std::string want;
  // Every tool's schema compiles, and its own empty call is judged without an error.
  for (const auto& [name, schema] : schemas) {
    // The default dump is compact and escapes line breaks inside strings, so each check stays on
    // one line, as the script's split on line breaks needs.
    input += json{{"schema", schema}, {"arguments", json::object()}}.dump() + "\n";
    // An empty call is wrong exactly when the schema requires something. Only the key's presence
    // is tested, which relies on a schema leaving "required" out when nothing is required. A
    // schema that ajv cannot compile prints "schema: ..." and so matches neither word.
    want += (schema.contains("required") ? "bad" : "ok") + std::string("\n");
  }
  for (const Case& c : cases) {
    // Guards the lookup below: operator[] on the map would quietly add a null schema for a
    // misspelled tool name.
    ASSERT_TRUE(schemas.contains(c.tool)) << c.tool;
    input +=
        json{{"schema", schemas[c.tool]}, {"arguments", json::parse(c.arguments)}}.dump() + "\n";
    want += std::string(c.valid ? "ok" : "bad") + "\n";
  }
  // When node prints nothing, the script answers "ERR" and node's error output instead, so a
  // missing node module shows up in the failed comparison.
  EXPECT_EQ(ingest::testing::RunPython(kAjvScript, input), want);
}

}  // namespace
}  // namespace ostrel::studio
