// The declared rules of the Studio part of the cloud schema, judged by the reference validator
// on a table of requests, each rule at its limit and one past it. Every message goes through its
// binary form first, as the cloud receives it, so floats are compared as float32. Each case
// names the message, its JSON form and the rule ids it must break (none: it keeps every rule).
import { test } from "node:test";
import assert from "node:assert/strict";
import { fromBinary, fromJson, toBinary } from "@bufbuild/protobuf";
import { createValidator } from "@bufbuild/protovalidate";
import { loadRegistry, messageDesc } from "./schema.mjs";

const registry = loadRegistry();
const validator = createValidator({ registry });

const ORG = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
const DS = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const ID = "0d9c8b7a-6f5e-4d3c-9b2a-1f0e9d8c7b6a";
const uuid = (i) => `00000000-0000-4000-8000-${i.toString(16).padStart(12, "0")}`;
const text = (n, ch = "a") => ch.repeat(n);
const times = (n, f) => Array.from({ length: n }, (_, i) => f(i));
const ids = (n) => times(n, uuid);
const box = { x: 1, y: 2, width: 3, height: 4 };
const run = { organizationId: ORG, datasetId: DS, labelIds: [ID], scope: 1 };
const page = { organizationId: ORG, datasetId: DS, assetId: ID };
const config = { computeProfile: 1, rfDetr: { epochs: 10, batchSize: 4, validationPercent: 20 } };
const start = { organizationId: ORG, trainingModelId: ID, datasetId: DS, snapshotId: uuid(9), config };
const { config: _, ...withoutConfig } = start;
const rfDetr = (over) => ({ ...start, config: { computeProfile: 1, rfDetr: { ...config.rfDetr, ...over } } });

// [message, json, broken rule ids]
const cases = [
  // Datasets.
  ["CreateDatasetRequest", { organizationId: ORG, name: text(255, "é"), type: 2 }, []],
  ["CreateDatasetRequest", { organizationId: ORG, name: text(256, "é"), type: 1 }, ["string.max_len"]],
  ["CreateDatasetRequest", { organizationId: ORG, name: "", type: 1 }, ["string.min_len"]],
  ["CreateDatasetRequest", { organizationId: ORG, name: "Cats", type: 0 }, ["enum.not_in"]],
  ["CreateDatasetRequest", { organizationId: ORG, name: "Cats", type: 3 }, ["enum.defined_only"]],
  ["CreateDatasetRequest", { organizationId: ORG, name: "Cats", type: 1, description: text(2000), requestId: ID }, []],
  ["CreateDatasetRequest", { organizationId: ORG, name: "Cats", type: 1, description: text(2001) }, ["string.max_len"]],
  ["CreateDatasetRequest", { organizationId: ORG, name: "Cats", type: 1, requestId: "" }, ["string.uuid_empty"]],
  ["UpdateDatasetRequest", { organizationId: ORG, datasetId: DS, vocabulary: "" }, []],
  ["UpdateDatasetRequest", { organizationId: ORG, datasetId: DS, vocabulary: text(2001) }, ["string.max_len"]],
  ["UpdateDatasetRequest", { organizationId: ORG, datasetId: DS, name: "" }, ["string.min_len"]],
  ["GetDatasetRequest", { organizationId: ORG, datasetId: "dataset-1" }, ["string.uuid"]],
  ["ListDatasetsRequest", { organizationId: ORG, pagination: { limit: 101 } }, ["int32.gte_lte"]],

  // Dataset files.
  ["Asset", { id: ID, url: "", thumbnailUrl: "" }, []],
  ["Asset", { url: "https://files.example.com/a.png?sig=1", thumbnailUrl: "https://files.example.com/t/a.png" }, []],
  ["Asset", { url: "files/a.png" }, ["string.uri"]],
  ["Asset", { thumbnailUrl: "not a uri" }, ["string.uri"]],
  ["BatchUpdateAssetReviewStatusRequest", { organizationId: ORG, datasetId: DS, assetIds: ids(100), reviewStatus: 3 }, []],
  ["BatchUpdateAssetReviewStatusRequest", { organizationId: ORG, datasetId: DS, assetIds: [ID], reviewStatus: 0 }, ["enum.not_in"]],
  ["BatchUpdateAssetReviewStatusRequest", { organizationId: ORG, datasetId: DS, assetIds: [ID], reviewStatus: 5 }, ["enum.defined_only"]],
  ["BatchUpdateAssetReviewStatusRequest", { organizationId: ORG, datasetId: DS, reviewStatus: 3 }, ["repeated.min_items"]],
  ["BatchUpdateAssetReviewStatusRequest", { organizationId: ORG, datasetId: DS, assetIds: ids(101), reviewStatus: 3 }, ["repeated.max_items"]],
  ["BatchUpdateAssetReviewStatusRequest", { organizationId: ORG, datasetId: DS, assetIds: [ID, ID], reviewStatus: 3 }, ["repeated.unique"]],
  ["BatchUpdateAssetReviewStatusRequest", { organizationId: ORG, datasetId: DS, assetIds: ["file-1"], reviewStatus: 3 }, ["string.uuid"]],
  ["BatchDeleteAssetsRequest", { organizationId: ORG, datasetId: DS, assetIds: ids(100) }, []],
  ["BatchDeleteAssetsRequest", { organizationId: ORG, datasetId: DS, assetIds: [] }, ["repeated.min_items"]],
  ["BatchDeleteAssetsRequest", { organizationId: ORG, datasetId: DS, assetIds: ids(101) }, ["repeated.max_items"]],
  ["ListAssetsRequest", { organizationId: ORG, datasetId: DS, hasAnnotations: 0 }, []],
  ["ListAssetsRequest", { organizationId: ORG, datasetId: DS, reviewStatuses: times(10, (i) => 1 + (i % 4)), labelIds: ids(100), nameQuery: text(200, "é") }, []],
  ["ListAssetsRequest", { organizationId: ORG, datasetId: DS, reviewStatuses: times(11, () => 1) }, ["repeated.max_items"]],
  ["ListAssetsRequest", { organizationId: ORG, datasetId: DS, reviewStatuses: [7] }, ["enum.defined_only"]],
  ["ListAssetsRequest", { organizationId: ORG, datasetId: DS, labelIds: ids(101) }, ["repeated.max_items"]],
  ["ListAssetsRequest", { organizationId: ORG, datasetId: DS, nameQuery: text(201) }, ["string.max_len"]],
  ["GetAssetRequest", { assetId: "" }, ["string.uuid_empty"]],

  // Labels.
  ["CreateLabelRequest", { organizationId: ORG, datasetId: DS, name: "cat", color: "#abc" }, []],
  ["CreateLabelRequest", { organizationId: ORG, datasetId: DS, name: "cat", color: "#A1B2C3", requestId: ID }, []],
  ["CreateLabelRequest", { organizationId: ORG, datasetId: DS, name: "cat", color: "abc" }, ["string.min_len", "string.pattern"]],
  ["CreateLabelRequest", { organizationId: ORG, datasetId: DS, name: "cat", color: "#abcd" }, ["string.pattern"]],
  ["CreateLabelRequest", { organizationId: ORG, datasetId: DS, name: "cat", color: "#GGGGGG" }, ["string.pattern"]],
  ["CreateLabelRequest", { organizationId: ORG, datasetId: DS, name: "cat", color: "#abcdef0" }, ["string.max_len", "string.pattern"]],
  ["CreateLabelRequest", { organizationId: ORG, datasetId: DS, name: "", color: "#abc" }, ["string.min_len"]],
  ["CreateLabelRequest", { organizationId: ORG, datasetId: DS, name: text(255, "猫"), color: "#abc" }, []],
  ["CreateLabelRequest", { organizationId: ORG, datasetId: DS, name: text(256), color: "#abc" }, ["string.max_len"]],
  ["CreateLabelRequest", { organizationId: ORG, datasetId: DS, name: text(256, "猫"), color: "#abc" }, ["string.max_len"]],
  ["UpdateLabelRequest", { labelId: ID }, []],
  ["UpdateLabelRequest", { labelId: ID, name: "" }, ["string.min_len"]],
  ["UpdateLabelRequest", { labelId: ID, color: "#12345" }, ["string.pattern"]],
  ["DeleteLabelRequest", { labelId: ID }, []],
  ["DeleteLabelRequest", { labelId: ID, reassignToLabelId: "other" }, ["string.uuid"]],

  // Annotations.
  ["PolygonData", { points: times(6, (i) => i) }, []],
  ["PolygonData", { points: times(10000, (i) => i) }, []],
  // A vertex needs two numbers, but the rule counts numbers: an odd count passes.
  ["PolygonData", { points: times(7, (i) => i) }, []],
  ["PolygonData", { points: times(4, (i) => i) }, ["repeated.min_items"]],
  ["PolygonData", { points: times(10001, (i) => i) }, ["repeated.max_items"]],
  ["PolygonData", { points: [0, 0, 1, "NaN", 2, 2] }, ["float.finite"]],
  ["PolygonData", { points: [0, 0, 1, "Infinity", 2, 2] }, ["float.finite"]],
  ["BoundingBoxData", { x: -5, y: -1, width: 0.5, height: 1 }, []],
  ["BoundingBoxData", { x: 1, y: 1, width: 0, height: 1 }, ["float.gt"]],
  ["BoundingBoxData", { x: 1, y: 1, width: 1, height: -1 }, ["float.gt"]],
  ["BoundingBoxData", { x: "-Infinity", y: 1, width: 1, height: 1 }, ["float.finite"]],
  ["CreateAnnotationRequest", { assetId: ID, labelId: ID, boundingBox: box, source: 2 }, []],
  ["CreateAnnotationRequest", { assetId: ID, labelId: ID, polygon: { points: times(6, (i) => i) }, source: 1, confidence: 1, modelVersion: text(255), requestId: ID }, []],
  ["CreateAnnotationRequest", { assetId: ID, labelId: ID, boundingBox: box, source: 2, confidence: 0 }, []],
  ["CreateAnnotationRequest", { assetId: ID, labelId: ID, boundingBox: box, source: 0 }, ["enum.not_in"]],
  ["CreateAnnotationRequest", { assetId: ID, labelId: ID, boundingBox: box, source: 2, confidence: 1.5 }, ["float.gte_lte"]],
  ["CreateAnnotationRequest", { assetId: ID, labelId: ID, boundingBox: box, source: 2, confidence: -0.1 }, ["float.gte_lte"]],
  ["CreateAnnotationRequest", { assetId: ID, labelId: ID, boundingBox: box, source: 2, modelVersion: "" }, ["string.min_len"]],
  ["CreateAnnotationRequest", { assetId: ID, labelId: ID, boundingBox: box, source: 2, modelVersion: text(256) }, ["string.max_len"]],
  ["CreateAnnotationRequest", { assetId: ID, labelId: ID, boundingBox: { ...box, width: 0 }, source: 2 }, ["float.gt"]],
  ["UpdateAnnotationRequest", { annotationId: ID }, []],
  ["UpdateAnnotationRequest", { annotationId: ID, labelId: "", polygon: { points: [1, 2] } }, ["repeated.min_items", "string.uuid_empty"]],
  ["ListAnnotationsRequest", { assetId: ID, pagination: { limit: 100 } }, []],
  ["ListAssetAnnotationsRequest", { organizationId: ORG, datasetId: DS, assetIds: ids(100) }, []],
  ["ListAssetAnnotationsRequest", { organizationId: ORG, datasetId: DS, assetIds: ids(101) }, ["repeated.max_items"]],
  ["ListAssetAnnotationsRequest", { organizationId: ORG, datasetId: DS, assetIds: [ID, ID] }, ["repeated.unique"]],
  ["DeleteAnnotationRequest", { annotationId: "annotation-1" }, ["string.uuid"]],

  // Segmentation at a point.
  ["SegmentAtPointRequest", { ...page, points: [{ x: 1, y: 1, negative: true }, { x: 2, y: 2, negative: true }] }, ["segment_at_point.prompt"]],
  ["SegmentAtPointRequest", { ...page }, ["segment_at_point.prompt"]],
  ["SegmentAtPointRequest", { ...page, box }, []],
  ["SegmentAtPointRequest", { ...page, points: [{ x: 1, y: 1, negative: true }, { x: 2, y: 2 }] }, []],
  ["SegmentAtPointRequest", { ...page, points: times(32, (i) => ({ x: i, y: i })), requestId: ID }, []],
  ["SegmentAtPointRequest", { ...page, points: times(33, (i) => ({ x: i, y: i })) }, ["repeated.max_items"]],
  ["SegmentAtPointRequest", { ...page, points: [{ x: "NaN", y: 1 }] }, ["float.finite"]],

  // Dataset versions.
  ["CreateDatasetSnapshotRequest", { organizationId: ORG, datasetId: DS }, []],
  ["CreateDatasetSnapshotRequest", { organizationId: ORG, datasetId: DS, requestId: ID }, []],
  ["CreateDatasetSnapshotRequest", { organizationId: ORG, datasetId: DS, requestId: "request-1" }, ["string.uuid"]],
  ["CreateDatasetSnapshotRequest", { organizationId: ORG, datasetId: DS, requestId: "" }, ["string.uuid_empty"]],
  ["GetDatasetSnapshotRequest", { organizationId: ORG, datasetId: DS, snapshotId: "" }, ["string.uuid_empty"]],
  ["DeleteDatasetSnapshotRequest", { organizationId: ORG, datasetId: DS, snapshotId: ID.toUpperCase() }, []],

  // Exports.
  ["Export", { id: ID, downloadUrl: "" }, []],
  ["Export", { downloadUrl: "https://files.example.com/exports/e.zip?sig=abc" }, []],
  ["Export", { downloadUrl: "/exports/e.zip" }, ["string.uri"]],
  ["Export", { snapshotId: ID, snapshotVersion: 1 }, []],
  ["Export", { snapshotId: "", snapshotVersion: 0 }, ["int32.gt", "string.uuid_empty"]],
  ["CreateExportRequest", { organizationId: ORG, datasetId: DS, format: 1 }, []],
  ["CreateExportRequest", { organizationId: ORG, datasetId: DS, format: 3, requestId: ID, snapshotId: uuid(3) }, []],
  ["CreateExportRequest", { organizationId: ORG, datasetId: DS, format: 2, snapshotId: "v3" }, ["string.uuid"]],
  ["CreateExportRequest", { organizationId: ORG, datasetId: DS, format: 0 }, ["enum.not_in"]],
  ["CreateExportRequest", { organizationId: ORG, datasetId: DS, format: 4 }, ["enum.defined_only"]],
  ["GetExportRequest", { exportId: "" }, ["string.uuid_empty"]],

  // Automatic annotation.
  ["CreateAutoAnnotateRunRequest", { ...run }, []],
  ["CreateAutoAnnotateRunRequest", { ...run, labelIds: ids(100), conflictPolicy: 3, requestId: ID }, []],
  ["CreateAutoAnnotateRunRequest", { ...run, confidenceThreshold: 0.05 }, []],
  ["CreateAutoAnnotateRunRequest", { ...run, confidenceThreshold: 0.95 }, []],
  ["CreateAutoAnnotateRunRequest", { ...run, confidenceThreshold: 0.04 }, ["float.gte_lte"]],
  ["CreateAutoAnnotateRunRequest", { ...run, confidenceThreshold: 0.96 }, ["float.gte_lte"]],
  ["CreateAutoAnnotateRunRequest", { ...run, scope: 0 }, ["enum.not_in"]],
  ["CreateAutoAnnotateRunRequest", { ...run, labelIds: [] }, ["repeated.min_items"]],
  ["CreateAutoAnnotateRunRequest", { ...run, labelIds: ids(101) }, ["repeated.max_items"]],
  ["CreateAutoAnnotateRunRequest", { ...run, labelIds: [ID, ID] }, ["repeated.unique"]],
  ["CreateAutoAnnotateRunRequest", { ...run, conflictPolicy: 4 }, ["enum.defined_only"]],
  ["PreviewAutoAnnotateRunRequest", { ...run, conflictPolicy: 0 }, []],
  ["PreviewAutoAnnotateRunRequest", { ...run, scope: 0, labelIds: [] }, ["enum.not_in", "repeated.min_items"]],
  ["PreviewAutoAnnotateRunRequest", { ...run, labelIds: ids(101) }, ["repeated.max_items"]],
  ["GetAutoAnnotateRunForDatasetRequest", { organizationId: ORG, datasetId: "" }, ["string.uuid_empty"]],

  // Document pages and text extraction.
  ["UpdateDocumentPageRequest", { ...page, pageIndex: 0, markdown: text(1048576) }, []],
  ["UpdateDocumentPageRequest", { ...page, pageIndex: 0, markdown: text(524288, "é") }, []],
  ["UpdateDocumentPageRequest", { ...page, pageIndex: 0, markdown: text(1048577) }, ["string.max_bytes"]],
  ["UpdateDocumentPageRequest", { ...page, pageIndex: 0, markdown: text(524288, "é") + "a" }, ["string.max_bytes"]],
  ["UpdateDocumentPageRequest", { ...page, pageIndex: -1, markdown: "# Title" }, ["int32.gte"]],
  ["RetryOcrJobRequest", { ...page }, []],
  ["RetryOcrJobRequest", { ...page, pageIndices: times(1000, (i) => i), requestId: ID }, []],
  ["RetryOcrJobRequest", { ...page, pageIndices: [1000] }, ["int32.gte_lte"]],
  ["RetryOcrJobRequest", { ...page, pageIndices: [-1] }, ["int32.gte_lte"]],
  ["RetryOcrJobRequest", { ...page, pageIndices: [3, 4, 3] }, ["repeated.unique"]],
  ["RetryOcrJobRequest", { ...page, pageIndices: times(1001, (i) => i % 1000) }, ["repeated.max_items", "repeated.unique"]],
  ["PreviewRetryOcrRequest", { organizationId: ORG, datasetId: DS, assetIds: ids(1000), pageIndices: [0, 999] }, []],
  ["PreviewRetryOcrRequest", { organizationId: ORG, datasetId: DS }, ["repeated.min_items"]],
  ["PreviewRetryOcrRequest", { organizationId: ORG, datasetId: DS, assetIds: ids(1001) }, ["repeated.max_items"]],
  ["PreviewRetryOcrRequest", { organizationId: ORG, datasetId: DS, assetIds: [ID], pageIndices: [5, 5] }, ["repeated.unique"]],
  ["ListDocumentPagesRequest", { ...page, pagination: { cursor: "4", limit: 1 } }, []],
  ["GetOcrJobForAssetRequest", { organizationId: ORG, datasetId: DS, assetId: "" }, ["string.uuid_empty"]],
  // The declared rule of a page's picture holds always: an empty address breaks it.
  ["DocumentImage", { id: "i", url: "https://files.example.com/p/1.png" }, []],
  ["DocumentImage", { id: "i" }, ["string.uri_empty"]],
  ["DocumentImage", { id: "i", url: "p/1.png" }, ["string.uri"]],

  // Training.
  ["ListTrainingBaseModelsRequest", { organizationId: ORG, task: 1 }, []],
  ["ListTrainingBaseModelsRequest", { organizationId: ORG, task: 0 }, ["enum.const"]],
  ["CreateTrainingModelRequest", { organizationId: ORG, name: text(120, "é"), description: text(2000), task: 1, defaultBaseModelId: text(64) }, []],
  ["CreateTrainingModelRequest", { organizationId: ORG, name: "Detector", task: 1, requestId: ID }, []],
  ["CreateTrainingModelRequest", { organizationId: ORG, name: "Detector", task: 0 }, ["enum.const"]],
  ["CreateTrainingModelRequest", { organizationId: ORG, name: "Detector", task: 2 }, ["enum.const"]],
  ["CreateTrainingModelRequest", { organizationId: ORG, name: "", task: 1 }, ["string.min_len"]],
  ["CreateTrainingModelRequest", { organizationId: ORG, name: text(121), description: text(2001), task: 1, defaultBaseModelId: text(65) }, ["string.max_len", "string.max_len", "string.max_len"]],
  ["UpdateTrainingModelRequest", { organizationId: ORG, trainingModelId: ID, name: "Detector" }, []],
  ["UpdateTrainingModelRequest", { organizationId: ORG, trainingModelId: ID, name: "" }, ["string.min_len"]],
  ["StartTrainingRunRequest", { ...start }, []],
  ["StartTrainingRunRequest", { ...start, requestId: "" }, ["string.uuid_empty"]],
  ["StartTrainingRunRequest", withoutConfig, ["required"]],
  ["StartTrainingRunRequest", { ...start, config: { computeProfile: 1 } }, ["required"]],
  ["StartTrainingRunRequest", { ...start, config: { ...config, computeProfile: 0 } }, ["enum.const"]],
  ["StartTrainingRunRequest", rfDetr({ epochs: 1, batchSize: 1, validationPercent: 10, baseModelId: text(64), seed: 4294967295 }), []],
  ["StartTrainingRunRequest", rfDetr({ epochs: 100, batchSize: 16, validationPercent: 40 }), []],
  ["StartTrainingRunRequest", rfDetr({ epochs: 0 }), ["int32.gte_lte"]],
  ["StartTrainingRunRequest", rfDetr({ epochs: 101, batchSize: 17 }), ["int32.gte_lte", "int32.gte_lte"]],
  ["StartTrainingRunRequest", rfDetr({ validationPercent: 9 }), ["int32.gte_lte"]],
  ["StartTrainingRunRequest", rfDetr({ validationPercent: 41 }), ["int32.gte_lte"]],
  ["StartTrainingRunRequest", rfDetr({ baseModelId: text(65) }), ["string.max_len"]],
  ["TrainingConfig", {}, ["enum.const", "required"]],
  ["GetTrainingModelVersionDownloadResponse", { downloadUrl: "https://files.example.com/m/v1.zip?sig=1" }, []],
  ["GetTrainingModelVersionDownloadResponse", { downloadUrl: "/m/v1.zip" }, ["string.uri"]],
  ["GetTrainingModelVersionDownloadResponse", {}, ["string.uri_empty"]],
  ["CancelTrainingRunRequest", { organizationId: ORG, trainingModelId: ID, runId: "run-1" }, ["string.uuid"]],

  // Model catalog.
  ["ListCatalogModelsRequest", { organizationId: ORG }, []],
  ["ListCatalogModelsRequest", {}, ["string.uuid_empty"]],
  ["GetCatalogModelRequest", { organizationId: ORG, modelId: text(64) }, []],
  ["GetCatalogModelRequest", { organizationId: ORG, modelId: "" }, ["string.min_len"]],
  ["GetCatalogModelRequest", { organizationId: ORG, modelId: text(65) }, ["string.max_len"]],
];

for (const [name, json, want] of cases) {
  const label = `${name} ${JSON.stringify(json).slice(0, 120)}`;
  test(label, () => {
    const desc = messageDesc(registry, name);
    const message = fromBinary(desc, toBinary(desc, fromJson(desc, json, { registry })));
    const result = validator.validate(desc, message);
    assert.notEqual(result.kind, "error", result.error && String(result.error));
    const got = result.kind === "valid" ? [] : result.violations.map((v) => v.ruleId).sort();
    assert.deepEqual(got, [...want].sort());
  });
}

test("the threshold is judged as the float32 that the wire carries", () => {
  // Unrounded, 0.05 lies below the float32 limit of the rule; the wire's float32 keeps it.
  const desc = messageDesc(registry, "CreateAutoAnnotateRunRequest");
  const unrounded = fromJson(desc, { ...run, confidenceThreshold: 0.05 }, { registry });
  assert.equal(unrounded.confidenceThreshold, 0.05);
  const wire = fromBinary(desc, toBinary(desc, unrounded));
  assert.equal(wire.confidenceThreshold, Math.fround(0.05));
  assert.equal(validator.validate(desc, wire).kind, "valid");
});
