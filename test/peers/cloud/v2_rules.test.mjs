// The declared rules of the ostrel.v2 requests beyond inference, at each limit and one past it:
// the reference validator and ours (the driver) must both give the rule ids of the table, on
// the same fields.
//
//   OSTREL_DESCRIPTORS=... OSTREL_RULES_DRIVER=<driver> node --test v2_rules.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadRegistry } from "./schema.mjs";
import { ruleTable } from "./rule_table.mjs";

const registry = loadRegistry();

const ORG = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
const ID = "0d9c8b7a-6f5e-4d3c-9b2a-1f0e9d8c7b6a";
const HEX = "ab".repeat(32);
const uuid = (i) => `00000000-0000-4000-8000-${i.toString(16).padStart(12, "0")}`;
const hex = (i) => i.toString(16).padStart(64, "0");
const text = (n, ch = "a") => ch.repeat(n);
const bytes = (n) => Buffer.alloc(n, 7).toString("base64");
const times = (n, f) => Array.from({ length: n }, (_, i) => f(i));
const convert = (x) => ({ organizationId: ORG, mediaType: "application/pdf", data: "AA==", ...x });
const put = (x) => ({ organizationId: ORG, id: HEX, data: "AA==", objectId: HEX, ...x });
const call = (x) => ({ organizationId: ORG, connectorId: ID, tool: "t", ...x });
const search = (x) => ({ organizationId: ORG, query: "q", count: 8, ...x });
const write = (x) => ({ id: ID, type: "RECORD_TYPE_TURN", expectedVersion: "0", data: "AA==", ...x });
const puts = (records) => ({ organizationId: ORG, records });
const share = (userIds) => ({ organizationId: ORG, conversationId: ID, userIds });
const cloudSearch = (x) => ({ organizationId: ORG, query: "q", ...x });
const readPages = (pageIndices) => ({ organizationId: ORG, documentId: ID, pageIndices });
const files = (x) => ({ organizationId: ORG, sourceId: ID, ...x });
const authorize = (appRedirectUri) => ({ organizationId: ORG, provider: "CLOUD_PROVIDER_GOOGLE", appRedirectUri });

// [message, json, broken rules as "field.path rule_id"]
const cases = [
  // Conversion and the object store.
  ["ConvertFileRequest", convert({ mediaType: "application/vnd.oasis.opendocument.text", purpose: "READ_PURPOSE_ATTACHMENT" }), []],
  ["ConvertFileRequest", convert({ mediaType: "text/plain" }), ["media_type string.in"]],
  ["ConvertFileRequest", convert({ data: "" }), ["data bytes.min_len"]],
  ["ConvertFileRequest", convert({ organizationId: "" }), ["organization_id string.uuid_empty"]],
  ["ConvertFileRequest", convert({ pageIndices: times(1000, (i) => i) }), []],
  ["ConvertFileRequest", convert({ pageIndices: [...times(1000, (i) => i), 5] }), ["page_indices repeated.max_items", "page_indices repeated.unique"]],
  ["ConvertFileRequest", convert({ pageIndices: [0, 0] }), ["page_indices repeated.unique"]],
  ["ConvertFileRequest", convert({ pageIndices: [-1, 1000] }), ["page_indices[0] int32.gte_lte", "page_indices[1] int32.gte_lte"]],
  ["GetObjectRequest", { organizationId: ORG, id: HEX }, []],
  ["GetObjectRequest", { organizationId: ORG, id: HEX.toUpperCase() }, ["id string.pattern"]],
  ["PutObjectRequest", put({ data: bytes(7340032), pageCount: 100000, fileId: HEX }), []],
  ["PutObjectRequest", put({ data: bytes(7340033) }), ["data bytes.max_len"]],
  ["PutObjectRequest", put({ pageCount: 0 }), []],
  ["PutObjectRequest", put({ fileId: HEX, pageCount: 0 }), ["put_object.file_pages"]],
  ["PutObjectRequest", put({ fileId: HEX, pageCount: 1 }), []],
  ["PutObjectRequest", put({ pageCount: 100001, objectId: "", fileId: "x" }),
   ["page_count int32.gte_lte", "object_id string.pattern", "file_id string.pattern"]],
  ["PutObjectRequest", put({ pageCount: -1 }), ["page_count int32.gte_lte"]],
  ["TouchObjectsRequest", { organizationId: ORG, ids: times(1000, hex) }, []],
  ["TouchObjectsRequest", { organizationId: ORG, ids: times(1001, hex) }, ["ids repeated.max_items"]],
  ["TouchObjectsRequest", { organizationId: ORG }, ["ids repeated.min_items"]],
  ["TouchObjectsRequest", { organizationId: ORG, ids: [HEX, "ab"] }, ["ids[1] string.pattern"]],
  ["EstimateObjectsRequest", { organizationId: ORG, objects: [{ id: HEX, pages: 100000 }] }, []],
  ["EstimateObjectsRequest", { organizationId: ORG, objects: [{ id: HEX, pages: 100001, ocrPages: -1, audioMinutes: -1 }] },
   ["objects[0].pages int32.gte_lte", "objects[0].ocr_pages int32.gte", "objects[0].audio_minutes int32.gte"]],

  // Connector calls.
  ["CallConnectorToolRequest", call({ tool: text(128), arguments: text(65536) }), []],
  ["CallConnectorToolRequest", call({ tool: "" }), ["tool string.min_len"]],
  ["CallConnectorToolRequest", call({ tool: text(129), arguments: text(65537) }), ["tool string.max_len", "arguments string.max_len"]],
  ["CallConnectorToolRequest", call({ connectorId: "c1" }), ["connector_id string.uuid"]],
  ["CallConnectorToolRequest", call({ resume: { taskId: text(256), input: { key: text(256), requestState: text(65536), content: text(16384, "é") } } }), []],
  ["CallConnectorToolRequest", call({ resume: { taskId: text(257), input: { key: text(257), requestState: text(65537), content: text(16385) } } }),
   ["resume.task_id string.max_len", "resume.input.key string.max_len", "resume.input.request_state string.max_len", "resume.input.content string.max_len"]],

  // Web search.
  ["SearchRequest", search({ query: text(400, "ü"), language: text(16), count: 20 }), []],
  ["SearchRequest", search({ count: 1 }), []],
  ["SearchRequest", search({ query: "", count: 0 }), ["query string.min_len", "count int32.gte_lte"]],
  ["SearchRequest", search({ query: text(401), language: text(17), count: 21 }),
   ["query string.max_len", "language string.max_len", "count int32.gte_lte"]],

  // Records.
  ["PutRecordsRequest", puts(times(100, () => write({ conversationId: ID }))), []],
  ["PutRecordsRequest", puts([]), ["records repeated.min_items"]],
  ["PutRecordsRequest", puts(times(101, () => write())), ["records repeated.max_items"]],
  ["PutRecordsRequest", puts([write({ type: "RECORD_TYPE_UNSPECIFIED" })]), ["records[0].type enum.not_in"]],
  ["PutRecordsRequest", puts([write({ type: 5 })]), ["records[0].type enum.defined_only"]],
  ["PutRecordsRequest", puts([write({ id: "turn-1", conversationId: "c" })]), ["records[0].id string.uuid", "records[0].conversation_id string.uuid"]],
  ["PutRecordsRequest", puts([write({ data: "" }), write({ data: bytes(1048577) }), write({ data: bytes(1048576) })]),
   ["records[0].data bytes.min_len", "records[1].data bytes.max_len"]],
  ["PutRecordsRequest", puts([write({ expectedVersion: "-1" })]), ["records[0].expected_version int64.gte"]],
  ["DeleteRecordsRequest", { organizationId: ORG, records: [{ id: ID, expectedVersion: "1" }] }, []],
  ["DeleteRecordsRequest", { organizationId: ORG, records: [{ id: ID, expectedVersion: "0" }] }, ["records[0].expected_version int64.gt"]],
  ["ListChangesRequest", { organizationId: ORG, cursor: text(256), limit: 500 }, []],
  ["ListChangesRequest", { organizationId: ORG, cursor: text(257), limit: 501 }, ["cursor string.max_len", "limit int32.gte_lte"]],
  ["WatchChangesRequest", { organizationId: "x" }, ["organization_id string.uuid"]],
  ["ShareConversationRequest", share(times(100, uuid)), []],
  ["ShareConversationRequest", share(times(101, uuid)), ["user_ids repeated.max_items"]],
  ["ShareConversationRequest", share([ID, ID]), ["user_ids repeated.unique"]],
  ["RemoveParticipantsRequest", share([]), ["user_ids repeated.min_items"]],
  ["RemoveParticipantsRequest", share(["u1"]), ["user_ids[0] string.uuid"]],

  // Schedule runs.
  ["StartRunRequest", { scheduleId: ID, scheduledAt: "2025-01-01T08:00:00Z" }, []],
  ["StartRunRequest", { scheduleId: ID }, ["scheduled_at required"]],
  ["CompleteRunRequest", { runId: ID, failureCode: text(128) }, []],
  ["CompleteRunRequest", { runId: ID, failureCode: text(129) }, ["failure_code string.max_len"]],

  // Cloud search.
  ["SearchCloudRequest", cloudSearch({ dateFrom: "", dateTo: "2025-13-01", limit: 0 }), []],
  ["SearchCloudRequest", cloudSearch({ dateFrom: "2025-1-01", dateTo: "2025/01/01" }), ["date_from string.pattern", "date_to string.pattern"]],
  ["SearchCloudRequest", cloudSearch({ query: "" }), ["query string.min_len"]],
  ["SearchCloudRequest", cloudSearch({ query: text(2000, "日") }), []],
  ["SearchCloudRequest", cloudSearch({ query: text(2001) }), ["query string.max_len"]],
  ["SearchCloudRequest", cloudSearch({ sourceIds: times(100, uuid), limit: 50, folder: text(1024) }), []],
  ["SearchCloudRequest", cloudSearch({ sourceIds: times(101, uuid) }), ["source_ids repeated.max_items"]],
  ["SearchCloudRequest", cloudSearch({ sourceIds: [ID, ID] }), ["source_ids repeated.unique"]],
  ["SearchCloudRequest", cloudSearch({ sourceIds: [ID.replaceAll("-", "")] }), ["source_ids[0] string.uuid"]],
  ["SearchCloudRequest", cloudSearch({ limit: 51, folder: text(1025) }), ["folder string.max_len", "limit int32.gte_lte"]],
  ["ReadCloudPagesRequest", readPages(times(10, (i) => i)), []],
  ["ReadCloudPagesRequest", readPages([]), ["page_indices repeated.min_items"]],
  ["ReadCloudPagesRequest", readPages(times(11, (i) => i)), ["page_indices repeated.max_items"]],
  ["ReadCloudPagesRequest", readPages([3, 3]), ["page_indices repeated.unique"]],
  ["ReadCloudPagesRequest", readPages([-1]), ["page_indices[0] int32.gte"]],
  ["ListCloudFilesRequest", files({ offset: 100000, limit: 200 }), []],
  ["ListCloudFilesRequest", files({ offset: 100001, limit: 201 }), ["offset int32.gte_lte", "limit int32.gte_lte"]],
  ["FindCloudDocumentsRequest", { organizationId: ORG, type: text(64), partyRole: text(64), deadlineTo: "2025-02-30" }, []],
  ["FindCloudDocumentsRequest", { organizationId: ORG, type: text(65), party: text(201), partyRole: text(65), deadlineFrom: "20250101" },
   ["type string.max_len", "party string.max_len", "party_role string.max_len", "deadline_from string.pattern"]],
  ["GetCloudEntityRequest", { organizationId: ORG, name: text(201), sourceIds: ["x"] }, ["name string.max_len", "source_ids[0] string.uuid"]],
  ["GetCloudDocumentRequest", { organizationId: ORG }, ["document_id string.uuid_empty"]],

  // Cloud sources.
  ["StartCloudAccountAuthorizationRequest", authorize("http://[::1]:8080/cloud/Ab_9-x/y"), []],
  ["StartCloudAccountAuthorizationRequest", authorize("http://127.0.0.1:65535/cloud/" + text(483)), []],
  ["StartCloudAccountAuthorizationRequest", authorize("http://127.0.0.1:65535/cloud/" + text(484)), ["app_redirect_uri string.max_len"]],
  ["StartCloudAccountAuthorizationRequest", authorize("http://localhost:8080/cloud/x"), ["app_redirect_uri string.pattern"]],
  ["StartCloudAccountAuthorizationRequest", authorize("https://127.0.0.1:8080/cloud/x"), ["app_redirect_uri string.pattern"]],
  ["StartCloudAccountAuthorizationRequest", authorize("http://127.0.0.1:123456/cloud/x"), ["app_redirect_uri string.pattern"]],
  ["StartCloudAccountAuthorizationRequest", authorize("http://127.0.0.1:8080/cloud/x?a=b"), ["app_redirect_uri string.pattern"]],
  ["StartCloudAccountAuthorizationRequest", { ...authorize("http://127.0.0.1:1/"), provider: "CLOUD_PROVIDER_UNSPECIFIED" }, ["provider enum.not_in"]],
  ["StartCloudAccountAuthorizationRequest", { ...authorize("http://127.0.0.1:1/"), provider: 3 }, ["provider enum.defined_only"]],
  ["CompleteCloudAccountAuthorizationRequest", { organizationId: ORG, completion: text(32) }, []],
  ["CompleteCloudAccountAuthorizationRequest", { organizationId: ORG, completion: text(128) }, []],
  ["CompleteCloudAccountAuthorizationRequest", { organizationId: ORG, completion: text(31) }, ["completion string.min_len"]],
  ["CompleteCloudAccountAuthorizationRequest", { organizationId: ORG, completion: text(129) }, ["completion string.max_len"]],
  ["CreateCloudSourceRequest", { organizationId: ORG, accountId: ID, placeId: text(1024) }, []],
  ["CreateCloudSourceRequest", { organizationId: ORG, accountId: ID, placeId: "" }, ["place_id string.min_len"]],
  ["CreateCloudSourceRequest", { organizationId: ORG, accountId: ID, placeId: text(1025) }, ["place_id string.max_len"]],
  ["ListCloudFoldersRequest", { organizationId: ORG, accountId: ID, parentId: "", text: text(200) }, []],
  ["ListCloudFoldersRequest", { organizationId: ORG, accountId: ID, parentId: text(1025), text: text(201) },
   ["parent_id string.max_len", "text string.max_len"]],
  ["SetCloudSourcePausedRequest", { organizationId: ORG, sourceId: "cloud:" + ID, paused: true }, ["source_id string.uuid"]],
];

ruleTable(registry, "ostrel.v2.", cases);

const procedures = (service) =>
  registry.getService(`ostrel.v2.${service}`).methods.map((m) => [m.name, m.methodKind, m.idempotency]);
const unary = (names) => names.map((n) => [n, "unary", 0]);

test("the services have their procedures in order, three of them server streams", () => {
  assert.deepEqual(procedures("IngestService"), [["ConvertFile", "server_streaming", 0],
    ...unary(["GetObject", "PutObject", "TouchObjects", "EstimateObjects"])]);
  assert.deepEqual(procedures("ConnectorService"), unary(["CallConnectorTool"]));
  assert.deepEqual(procedures("WebService"), unary(["Search"]));
  assert.deepEqual(procedures("RecordService"), [...unary(["PutRecords", "DeleteRecords", "ListChanges"]),
    ["WatchChanges", "server_streaming", 0], ...unary(["ShareConversation", "RemoveParticipants", "ListParticipants"])]);
  assert.deepEqual(procedures("ScheduleRunService"), unary(["ListSchedules", "StartRun", "RenewRun", "CompleteRun"]));
  assert.deepEqual(procedures("CloudSearchService"), unary(["ListCloudScope", "SearchCloud", "GetCloudDocument",
    "ReadCloudPages", "ListCloudFiles", "FindCloudDocuments", "GetCloudEntity"]));
  assert.deepEqual(procedures("CloudSourceService"), unary(["ListCloudAccounts", "StartCloudAccountAuthorization",
    "CompleteCloudAccountAuthorization", "DisconnectCloudAccount", "ListCloudFolders", "CreateCloudSource",
    "DeleteCloudSource", "GetCloudSource", "ListCloudSources", "StartCloudSourceIndexing", "SetCloudSourcePaused"]));
});

test("field numbers that stand out of order keep their numbers", () => {
  const numbers = (message) => registry.getMessage(`ostrel.v2.${message}`).fields.map((f) => [f.name, f.number]);
  assert.deepEqual(numbers("ScheduleContent").slice(7, 10), [["created_at", 8], ["runs_on", 11], ["computer_id", 9]]);
  assert.deepEqual(numbers("IndexEstimate").map(([, n]) => n), [1, 2, 3, 4, 5, 9, 10, 6, 7, 8]);
  assert.deepEqual(numbers("FindCloudDocumentsRequest").map(([, n]) => n), [1, 2, 3, 11, 4, 5, 6, 7, 8, 9, 10]);
  assert.deepEqual(numbers("CloudSource").slice(12).map(([, n]) => n), [13, 16, 17, 18, 19]);
});
