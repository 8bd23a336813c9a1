// The rules of the engine's Studio requests at each limit and one past it: the reference
// validator and ours (the rules driver) must both give the rule ids of the table, on the same
// fields.
//
//   OSTREL_DESCRIPTORS=... OSTREL_RULES_DRIVER=<driver> node --test studio_rules.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadRegistry } from "../cloud/schema.mjs";
import { ruleTable } from "../cloud/rule_table.mjs";

const registry = loadRegistry();

const ID = "0d9c8b7a-6f5e-4d3c-9b2a-1f0e9d8c7b6a";
const uuid = (i) => `00000000-0000-4000-8000-${i.toString(16).padStart(12, "0")}`;
const times = (n, f) => Array.from({ length: n }, (_, i) => f(i));
const text = (n, ch = "a") => ch.repeat(n);
// The float32 neighbours of the confidence limits, below 0.05 and above 0.95.
const f32 = (x) => Math.fround(x);
const below = (x) => { const a = new Float32Array([x]); new Uint32Array(a.buffer)[0] -= 1; return a[0]; };
const above = (x) => { const a = new Float32Array([x]); new Uint32Array(a.buffer)[0] += 1; return a[0]; };

const settings = (x) => ({ datasetId: ID, labelIds: [ID], scope: "AUTO_ANNOTATE_SCOPE_ALL", confidence: 0.5, ...x });
const box = (x) => ({ x: 0, y: 0, width: 1, height: 1, ...x });
const review = (x) => ({ datasetId: ID, fileId: ID, ...x });
const added = (geometry) => review({ added: [{ requestId: ID, labelId: ID, ...geometry }] });
const segment = (x) => ({ datasetId: ID, fileId: ID, requestId: ID, ...x });
const update = (x) => ({ datasetId: ID, action: "FILE_ACTION_DELETE", requestId: ID, ...x });
const training = (x) => ({ modelId: ID, datasetId: ID, datasetVersionId: ID, requestId: ID,
                           settings: { epochs: 10, batchSize: 4, validationPercent: 20 }, ...x });

// [message, json, broken rules as "field.path rule_id"]
const cases = [
  // Confidence from 0.05 to 0.95, as float32.
  ["PreviewAutoAnnotateRequest", { settings: settings({ confidence: f32(0.05) }) }, []],
  ["PreviewAutoAnnotateRequest", { settings: settings({ confidence: f32(0.95) }) }, []],
  ["PreviewAutoAnnotateRequest", { settings: settings({ confidence: below(0.05) }) }, ["settings.confidence float.gte_lte"]],
  ["PreviewAutoAnnotateRequest", { settings: settings({ confidence: above(0.95) }) }, ["settings.confidence float.gte_lte"]],
  ["PreviewAutoAnnotateRequest", { settings: settings({ confidence: 0 }) }, ["settings.confidence float.gte_lte"]],
  ["PreviewAutoAnnotateRequest", {}, ["settings required"]],
  ["PreviewAutoAnnotateRequest", { settings: settings({ scope: 0, existing: 9, labelIds: [] }) },
   ["settings.scope enum.not_in", "settings.existing enum.defined_only", "settings.label_ids repeated.min_items"]],
  // The same label twice is the cloud's to judge.
  ["StartAutoAnnotateRequest", { settings: settings({ labelIds: [ID, ID] }), requestId: ID }, []],
  ["StartAutoAnnotateRequest", { settings: settings({ labelIds: times(101, uuid) }) },
   ["settings.label_ids repeated.max_items", "request_id string.uuid_empty"]],

  // Polygons of 6 to 20,000 numbers, boxes inside the image.
  ["SaveReviewRequest", added({ polygon: { points: times(5, (i) => i) } }), ["added[0].polygon.points repeated.min_items"]],
  ["SaveReviewRequest", added({ polygon: { points: times(6, (i) => i) } }), []],
  ["SaveReviewRequest", added({ polygon: { points: times(20000, (i) => i) } }), []],
  ["SaveReviewRequest", added({ polygon: { points: times(20001, (i) => i) } }), ["added[0].polygon.points repeated.max_items"]],
  ["SaveReviewRequest", added({ box: box({ x: -1, width: 0 }) }), ["added[0].box.x float.gte", "added[0].box.width float.gt"]],
  ["SaveReviewRequest", added({ box: box({ y: "NaN", height: "Infinity" }) }),
   ["added[0].box.y float.finite", "added[0].box.y float.gte", "added[0].box.height float.finite"]],
  ["SaveReviewRequest", added({}), []],
  ["SaveReviewRequest", review({ status: "REVIEW_STATUS_PENDING" }), ["status enum.in"]],
  ["SaveReviewRequest", review({ status: "REVIEW_STATUS_UNANNOTATED" }), ["status enum.in"]],
  ["SaveReviewRequest", review({ status: "REVIEW_STATUS_REJECTED", deleted: [ID, ID] }), ["deleted repeated.unique"]],
  ["SaveReviewRequest", review({ changed: [{ id: ID, labelId: "" }] }), ["changed[0].label_id string.uuid_empty"]],

  // Segmentation needs a click on the object or a box.
  ["SegmentAtPointRequest", segment({ clicks: [{ x: 1, y: 1, negative: true }] }), ["segment_at_point.prompt"]],
  ["SegmentAtPointRequest", segment({}), ["segment_at_point.prompt"]],
  ["SegmentAtPointRequest", segment({ clicks: [{ x: 1, y: 1, negative: true }, { x: 2, y: 2 }] }), []],
  ["SegmentAtPointRequest", segment({ box: box({}) }), []],
  ["SegmentAtPointRequest", segment({ clicks: times(32, () => ({ x: 1, y: 1 })) }), []],
  ["SegmentAtPointRequest", segment({ clicks: times(33, () => ({ x: 1, y: 1 })) }), ["clicks repeated.max_items"]],
  ["SegmentAtPointRequest", segment({ clicks: [{ x: "NaN", y: 1 }] }), ["clicks[0].x float.finite"]],

  // File selections: 1 to 10,000 distinct ids.
  ["UpdateDatasetFilesRequest", update({ ids: { ids: times(10000, uuid) } }), []],
  ["UpdateDatasetFilesRequest", update({ ids: { ids: times(10001, uuid) } }), ["ids.ids repeated.max_items"]],
  ["UpdateDatasetFilesRequest", update({ ids: { ids: [ID, ID] } }), ["ids.ids repeated.unique"]],
  ["UpdateDatasetFilesRequest", update({ ids: { ids: [] }, action: 0, requestId: "" }),
   ["ids.ids repeated.min_items", "action enum.not_in", "request_id string.uuid_empty"]],
  ["UpdateDatasetFilesRequest", update({ filter: { statuses: [0, "REVIEW_STATUS_APPROVED"], nameQuery: text(201) } }),
   ["filter.statuses[0] enum.not_in", "filter.name_query string.max_len"]],
  ["PreviewRetryReadingRequest", { datasetId: ID, filter: { labelIds: [ID, "x"], annotations: 3 } },
   ["filter.label_ids[1] string.uuid", "filter.annotations enum.defined_only"]],

  // Local paths: 1 to 1,000 distinct, each 1 to 4,096 characters.
  ["AddDatasetFilesRequest", { datasetId: ID, paths: times(1000, (i) => `/p/${i}`) }, []],
  ["AddDatasetFilesRequest", { datasetId: ID, paths: times(1001, (i) => `/p/${i}`) }, ["paths repeated.max_items"]],
  ["AddDatasetFilesRequest", { datasetId: ID, paths: [] }, ["paths repeated.min_items"]],
  ["AddDatasetFilesRequest", { datasetId: ID, paths: ["/a", "/a"] }, ["paths repeated.unique"]],
  ["AddDatasetFilesRequest", { datasetId: ID, paths: [text(4096, "é")] }, []],
  ["AddDatasetFilesRequest", { datasetId: ID, paths: [text(4097), ""] }, ["paths[0] string.max_len", "paths[1] string.min_len"]],

  // Document pages.
  ["UpdateDocumentPageRequest", { datasetId: ID, fileId: ID, markdown: text(1048576) }, []],
  ["UpdateDocumentPageRequest", { datasetId: ID, fileId: ID, index: -1, markdown: text(524288, "é") + "a" },
   ["index int32.gte", "markdown string.max_bytes"]],

  // Saving datasets and labels: the id may be empty, the request id may not.
  ["SaveDatasetRequest", { name: "Cars", requestId: ID }, []],
  ["SaveDatasetRequest", { id: "x", name: text(256), description: text(2001), kind: 5 },
   ["id string.uuid", "name string.max_len", "description string.max_len", "kind enum.defined_only",
    "request_id string.uuid_empty"]],
  ["SaveLabelRequest", { datasetId: ID, name: "car", color: "#aBc", requestId: ID }, []],
  ["SaveLabelRequest", { datasetId: ID, name: "car", color: "#a0b1c2", requestId: ID }, []],
  ["SaveLabelRequest", { datasetId: ID, id: ID, name: "", color: "#abcd", requestId: ID },
   ["name string.min_len", "color string.pattern"]],
  ["DeleteLabelsRequest", { datasetId: ID, ids: [ID], reassignToLabelId: "" }, ["reassign_to_label_id string.uuid_empty"]],
  ["CreateExportRequest", { datasetId: ID, format: 0, requestId: ID, versionId: "x" }, ["format enum.not_in"]],
  ["GetReviewRequest", { datasetId: ID, fileIds: times(51, uuid) }, ["file_ids repeated.max_items"]],

  // Training.
  ["StartTrainingRequest", training({ settings: { epochs: 100, batchSize: 16, validationPercent: 40, baseModelId: text(64) } }), []],
  ["StartTrainingRequest", training({ settings: { epochs: 1, batchSize: 1, validationPercent: 10 } }), []],
  ["StartTrainingRequest", training({ settings: { epochs: 101, batchSize: 17, validationPercent: 9, baseModelId: text(65) } }),
   ["settings.epochs int32.gte_lte", "settings.batch_size int32.gte_lte", "settings.validation_percent int32.gte_lte",
    "settings.base_model_id string.max_len"]],
  ["StartTrainingRequest", { modelId: ID, datasetId: ID, datasetVersionId: ID, requestId: ID }, ["settings required"]],
  ["SaveTrainedModelRequest", { name: text(120), requestId: ID }, []],
  ["SaveTrainedModelRequest", { id: "not checked", name: text(121), requestId: ID }, ["name string.max_len"]],
  ["GetTrainingRunRequest", { modelId: ID, id: "x" }, ["id string.uuid"]],
];

ruleTable(registry, "ostrel.engine.v1.", cases);

test("the service has its 37 procedures in order, two of them server streams", () => {
  const methods = registry.getService("ostrel.engine.v1.StudioService").methods;
  assert.equal(methods.length, 37);
  const streams = methods.filter((m) => m.methodKind === "server_streaming").map((m) => m.name);
  assert.deepEqual(streams, ["AddDatasetFiles", "UpdateDatasetFiles"]);
  assert.deepEqual(methods.slice(0, 3).map((m) => m.name), ["ListDatasets", "GetDataset", "SaveDataset"]);
  assert.equal(methods[36].name, "SaveReview");
});
