// The declared rules of the cloud's InferenceService requests, judged by the reference
// validator on a table of requests: each case names the message, its JSON form and the rule
// ids it must break (none: the message keeps every rule).
import { test } from "node:test";
import assert from "node:assert/strict";
import { fromJson } from "@bufbuild/protobuf";
import { createValidator } from "@bufbuild/protovalidate";
import { loadRegistry } from "./schema.mjs";

const registry = loadRegistry();
const validator = createValidator({ registry });

const ORG = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
const HEX = "ab".repeat(32);
const text = (n, ch = "a") => ch.repeat(n);
const base64Bytes = (n) => Buffer.alloc(n, 7).toString("base64");
const times = (n, f) => Array.from({ length: n }, (_, i) => f(i));
const user = { role: "ROLE_USER", content: "hi" };
const complete = (extra) => ({ organizationId: ORG, messages: [user], ...extra });
const file = (extra) => ({ id: HEX, pageCount: 1, pageKey: HEX, ...extra });

// [message, json, broken rule ids]
const cases = [
  // Messages.
  ["Message", user, []],
  ["Message", { role: "ROLE_UNSPECIFIED" }, ["enum.not_in"]],
  ["Message", { role: 9 }, ["enum.defined_only"]],
  ["Message", { role: "ROLE_TOOL", content: text(1000000, "é"), toolCallId: text(256) }, []],
  ["Message", { role: "ROLE_USER", content: text(1000001) }, ["string.max_len"]],
  ["Message", { role: "ROLE_TOOL", toolCallId: text(257) }, ["string.max_len"]],
  ["Message", { role: "ROLE_USER", images: times(17, () => ({ mediaType: "image/png", data: "AA==" })) },
   ["repeated.max_items"]],
  ["Message", { role: "ROLE_ASSISTANT", toolCalls: times(16, () => ({ name: "f" })) }, []],
  ["Message", { role: "ROLE_ASSISTANT", toolCalls: times(17, () => ({ name: "f" })) },
   ["repeated.max_items"]],
  ["Image", { mediaType: "image/webp", data: base64Bytes(8388608) }, []],
  ["Image", { mediaType: "image/jpeg", data: base64Bytes(8388609) }, ["bytes.max_len"]],
  ["Image", { mediaType: "image/png" }, ["bytes.min_len"]],
  ["Image", { mediaType: "image/gif", data: "AA==" }, ["string.in"]],
  ["ToolCall", { id: text(256), name: text(128), arguments: text(1000000) }, []],
  ["ToolCall", { id: text(257), name: "" }, ["string.max_len", "string.min_len"]],
  ["ToolCall", { name: text(129), arguments: text(1000001) }, ["string.max_len", "string.max_len"]],
  ["Tool", { name: "search", description: text(16384), parameters: "{}" }, []],
  ["Tool", { name: "", parameters: "{" }, ["string.min_len", "string.min_len"]],
  ["Tool", { name: text(129), description: text(16385), parameters: text(65537) },
   ["string.max_len", "string.max_len", "string.max_len"]],

  // Completion.
  ["CompleteRequest", complete({}), []],
  ["CompleteRequest", complete({ modelId: text(128), toolsOptional: true, reasoning: "REASONING_LOW",
                                 fileId: HEX, tools: times(64, () => ({ name: "t", parameters: "{}" })) }), []],
  ["CompleteRequest", { organizationId: ORG }, ["repeated.min_items"]],
  ["CompleteRequest", complete({ messages: times(513, () => user) }), ["repeated.max_items"]],
  ["CompleteRequest", complete({ tools: times(65, () => ({ name: "t", parameters: "{}" })) }),
   ["repeated.max_items"]],
  ["CompleteRequest", complete({ organizationId: "" }), ["string.uuid_empty"]],
  ["CompleteRequest", complete({ organizationId: "org-1" }), ["string.uuid"]],
  ["CompleteRequest", complete({ modelId: text(129) }), ["string.max_len"]],
  ["CompleteRequest", complete({ fileId: HEX.toUpperCase() }), ["string.pattern"]],
  ["CompleteRequest", complete({ fileId: HEX.slice(1) }), ["string.pattern"]],
  ["CompleteRequest", complete({ messages: [{ role: "ROLE_UNSPECIFIED" }] }), ["enum.not_in"]],

  // Embedding.
  ["EmbedRequest", { organizationId: ORG, inputs: times(16, () => text(32768)) }, []],
  ["EmbedRequest", { organizationId: ORG, inputs: ["a", "b"], files: [file(), file({ pageCount: 100000 })] }, []],
  ["EmbedRequest", { organizationId: ORG }, ["repeated.min_items"]],
  ["EmbedRequest", { organizationId: ORG, inputs: times(17, () => "a") }, ["repeated.max_items"]],
  ["EmbedRequest", { organizationId: ORG, inputs: ["", text(32769)] }, ["string.min_len", "string.max_len"]],
  ["EmbedRequest", { organizationId: ORG, inputs: ["a", "b"], files: [file()] }, ["embed.files"]],
  ["EmbedRequest", { organizationId: ORG, inputs: ["a"], files: [file({ pageCount: 0 })] }, ["int32.gte_lte"]],
  ["EmbedRequest", { organizationId: ORG, inputs: ["a"], files: [file({ pageCount: 100001 })] }, ["int32.gte_lte"]],
  ["EmbedRequest", { organizationId: ORG, inputs: ["a"], files: [file({ id: "", pageKey: HEX + "0" })] },
   ["string.pattern", "string.pattern"]],

  // Reranking.
  ["RerankRequest", { organizationId: ORG, query: text(2000, "é"), passages: times(64, () => text(32768)) }, []],
  ["RerankRequest", { organizationId: ORG, query: "", passages: [] }, ["string.min_len", "repeated.min_items"]],
  ["RerankRequest", { organizationId: ORG, query: text(2001), passages: ["a"] }, ["string.max_len"]],
  ["RerankRequest", { organizationId: ORG, query: "q", passages: times(65, () => "a") }, ["repeated.max_items"]],
  ["RerankRequest", { organizationId: ORG, query: "q", passages: [""] }, ["string.min_len"]],
];

for (const [name, json, want] of cases) {
  const label = `${name} ${JSON.stringify(json).slice(0, 120)}`;
  test(label, () => {
    const desc = registry.getMessage(`ostrel.v2.${name}`);
    assert.ok(desc, `no message ostrel.v2.${name}`);
    const message = fromJson(desc, json, { registry });
    const result = validator.validate(desc, message);
    assert.notEqual(result.kind, "error", result.error && String(result.error));
    const got = result.kind === "valid" ? [] : result.violations.map((v) => v.ruleId).sort();
    assert.deepEqual(got, [...want].sort());
  });
}

test("InferenceService has its three procedures, Complete a server stream", () => {
  const service = registry.getService("ostrel.v2.InferenceService");
  assert.ok(service);
  const methods = service.methods.map((m) => [m.name, m.methodKind, m.idempotency]);
  assert.deepEqual(methods, [
    ["Complete", "server_streaming", 0],
    ["Embed", "unary", 0],
    ["Rerank", "unary", 0],
  ]);
});
