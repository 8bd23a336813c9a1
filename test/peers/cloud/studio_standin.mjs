// The Studio services of the stand-in cloud (datasets, exports, automation, training, the model
// catalog). Like the cloud, they judge every request by the schema's declared rules and refuse a
// breaking one with InvalidArgument and the violations as a detail, and they want the
// organization header: absent, the call is refused; present, it must name the request's
// organization when the request names one. Calls without a scripted answer below answer their
// empty response.
import { fromJson } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";
import { createValidator, violationsToProto } from "@bufbuild/protovalidate";
import { held } from "./held.mjs";

export const STUDIO_SERVICES = ["DatasetService", "ExportService", "AutomationService", "TrainingService", "ModelCatalogService"];

// Records with a particular answer.
const TAKEN_NAME = "Taken";
const PAGED_ASSET = "2b3c4d5e-6f70-4182-93a4-b5c6d7e8f901";
const NO_RUN_DATASET = "3c4d5e6f-7081-4293-a4b5-c6d7e8f90a12";
// A dataset of another organization, and one whose labels page on without end.
const FOREIGN_DATASET = "4d5e6f70-8192-43a4-b5c6-d7e8f90a1b23";
const ENDLESS_LABELS_DATASET = "5e6f7081-92a3-44b5-86d7-e8f90a1b2c34";
// The dataset that GetAsset names for every file but FOREIGN_ASSET, and one whose file list
// holds a file of another dataset.
const FILES_DATASET = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const MIXED_DATASET = "6f708192-a3b4-45c6-97e8-f90a1b2c3d45";
const FOREIGN_ASSET = "708192a3-b4c5-46d7-a8f9-0a1b2c3d4e56";
// A model of another organization, and a run that GetTrainingRun answers of another model.
const FOREIGN_MODEL = "8192a3b4-c5d6-47e8-b9fa-1b2c3d4e5f67";
const STRAY_RUN = "92a3b4c5-d6e7-48f9-8a0b-2c3d4e5f6078";
const RUNNING_EXPORT = "a3b4c5d6-e7f8-4901-8a1b-3c4d5e6f7081";
// A document dataset, a dataset version still being captured, a file whose text extraction
// answers no job, and an organization without a default chat model.
const DOCUMENT_DATASET = "b4c5d6e7-f809-4a1b-8c2d-4e5f60718294";
const RUNNING_SNAPSHOT = "c5d6e7f8-091a-4b2c-9d3e-5f6071829305";
const NO_JOB_ASSET = "d6e7f809-1a2b-4c3d-8e4f-607182930416";
const NO_CHAT_ORG = "e7f8091a-2b3c-4d4e-9f50-718293041527";
// A dataset whose labels, exports and latest run come in a particular shape, a label that is
// already gone when deleted, and a dataset that the cloud does not have.
const MANAGED_DATASET = "b4c5d6e7-f809-4a1b-9c2d-4e5f60718293";
const GONE_LABEL = "c5d6e7f8-091a-4b2c-8d3e-5f6071829304";
const MISSING_DATASET = "d6e7f809-1a2b-4c3d-9e4f-607182930415";
// A dataset whose GetDataset answer holds no dataset.
const ANSWERLESS_DATASET = "b1000000-0000-4000-8000-000000000005";

// The dataset screens' records: an image and a document dataset whose files the gateway
// (/files/ on this origin) serves, a dataset of 250 files, files that fail their batch or their
// lookup, and a label whose annotations cannot be made.
const IMAGES_DATASET = "b1000000-0000-4000-8000-000000000001";
const DOCS_DATASET = "b1000000-0000-4000-8000-000000000002";
const MANY_DATASET = "b1000000-0000-4000-8000-000000000003";
const FAILING_FILE = "b2000000-0000-4000-8000-000000000150";
// Files whose lookup the cloud refuses, and files it does not know: every id with these
// beginnings.
const REFUSED_FILES = "b2000000-0000-4000-8000-0000000000e";
const UNKNOWN_FILES = "b2000000-0000-4000-8000-0000000000f";
const FAILING_LABEL = "b3000000-0000-4000-8000-00000000000f";
// A dataset whose batch deletion holding HELD_FILE is never answered: it is held until its caller
// gives up.
const HELD_DATASET = "b1000000-0000-4000-8000-000000000004";
const HELD_FILE = "b2000000-0000-4000-8000-000000000160";
const EMPTY_SEGMENT_FILE = "b2000000-0000-4000-8000-000000000001";
const gatewayFiles = {
  "b4000000-0000-4000-8000-000000000001": { name: "a.png", mimeType: "image/png", path: "a.png" },
  "b4000000-0000-4000-8000-000000000002": { name: "b", mimeType: "image/jpeg", path: "gone", thumb: "b.jpg" },
  "b4000000-0000-4000-8000-000000000003": { name: "c.gif", mimeType: "image/gif", path: "c.gif" },
  "b4000000-0000-4000-8000-000000000004": { name: "d.webp", mimeType: "image/webp", path: "d.webp" },
  "b4000000-0000-4000-8000-000000000005": { name: "exact.png", mimeType: "image/png", path: "thumb-exact" },
  "b4000000-0000-4000-8000-000000000006": { name: "over.png", mimeType: "image/png", path: "thumb-over" },
  "b4000000-0000-4000-8000-000000000007": { name: "song.mp3", mimeType: "audio/mpeg", path: "a.png" },
  "b4000000-0000-4000-8000-000000000008": { name: "moved.png", mimeType: "image/png", path: "moved" },
  "b4000000-0000-4000-8000-000000000009": { name: "../../x", mimeType: "image/png", path: "a.png" },
  "b4000000-0000-4000-8000-00000000000a": { name: "big.png", mimeType: "image/png", path: "file-exact" },
  "b4000000-0000-4000-8000-00000000000b": { name: "bigger.png", mimeType: "image/png", path: "file-over" },
  "b4000000-0000-4000-8000-00000000000c": { name: "run", mimeType: "application/x-sh", path: "a.png" },
  "b4000000-0000-4000-8000-00000000000d": { name: "unready.png", mimeType: "image/png" },
};
const pageFiles = Object.keys(gatewayFiles).slice(0, 8);
const gatewayAsset = (id, host) => {
  const f = gatewayFiles[id];
  return {
    id, datasetId: IMAGES_DATASET, name: f.name, mimeType: f.mimeType, reviewStatus: 2, width: 40, height: 30,
    sizeBytes: 10n, pageCount: 1, textExtractionStatus: 3, uploadedAt: { seconds: 1767052800n, nanos: 250000000 },
    ...(f.path ? { url: `http://${host}/files/${f.path}` } : {}),
    ...(f.thumb ? { thumbnailUrl: `http://${host}/files/${f.thumb}` } : {}),
  };
};
// The first gateway file carries two annotations, a box by a person and a polygon by a model.
const fileAnnotations = (assetId) => (assetId === pageFiles[0]
  ? [
    { id: "b5000000-0000-4000-8000-000000000001", assetId, labelId: "b6000000-0000-4000-8000-000000000001", data: { case: "boundingBox", value: { x: 1, y: 2, width: 3, height: 4 } }, source: 1 },
    { id: "b5000000-0000-4000-8000-000000000002", assetId, labelId: "b6000000-0000-4000-8000-000000000001", data: { case: "polygon", value: { points: [0, 0, 5, 0, 5, 5] } }, source: 2, confidence: 0.5 },
  ]
  : []);

// Answers for those records; undefined leaves a call to the answers below.
const fileScripted = {
  DatasetService: {
    getDataset: (req, ctx) => (req.datasetId === DOCS_DATASET
      ? { dataset: { id: req.datasetId, organizationId: ctx.requestHeader.get("ostrel-organization"), name: "Docs", type: 2 } }
      : undefined),
    listAssets: (req, ctx) => {
      const host = ctx.requestHeader.get("host");
      if (req.datasetId === IMAGES_DATASET) return { assets: pageFiles.map((id) => gatewayAsset(id, host)), pagination: { nextCursor: "p2" } };
      if (req.datasetId === DOCS_DATASET) {
        return { assets: [{ id: uuid(60), datasetId: req.datasetId, name: "scan.pdf", mimeType: "application/pdf; charset=binary", pageCount: 3, textExtractionStatus: 5, url: `http://${host}/files/a.png` }] };
      }
      if (req.datasetId !== MANY_DATASET) return undefined;
      const from = Number(req.pagination?.cursor || "0");
      const to = Math.min(250, from + req.pagination.limit);
      return {
        assets: Array.from({ length: to - from }, (_, i) => ({ id: uuid(3000 + from + i), datasetId: req.datasetId, name: `f${from + i}` })),
        pagination: { nextCursor: to < 250 ? String(to) : "", totalCount: 250, hasTotalCount: true },
      };
    },
    listAssetAnnotations: (req) => ({
      annotations: [...req.assetIds.flatMap(fileAnnotations), { id: uuid(70), assetId: uuid(71), labelId: uuid(7), source: 1 }],
    }),
    getAsset: (req, ctx) => {
      if (req.assetId.startsWith(UNKNOWN_FILES)) throw new ConnectError("asset_not_found: no such file", Code.NotFound);
      if (req.assetId.startsWith(REFUSED_FILES)) throw new ConnectError(`asset_locked: the file ${req.assetId.slice(-2)} is locked`, Code.PermissionDenied);
      return gatewayFiles[req.assetId] ? { asset: gatewayAsset(req.assetId, ctx.requestHeader.get("host")) } : undefined;
    },
    listAnnotations: (req) => (gatewayFiles[req.assetId] ? { annotations: fileAnnotations(req.assetId), pagination: {} } : undefined),
    batchDeleteAssets: (req, ctx) => {
      if (req.assetIds.includes(FAILING_FILE)) throw new ConnectError("busy: try later", Code.Unavailable);
      if (req.datasetId === HELD_DATASET && req.assetIds.includes(HELD_FILE)) return hold(ctx);
      return undefined;
    },
    batchUpdateAssetReviewStatus: (req) => {
      if (req.assetIds.includes(FAILING_FILE)) throw new ConnectError("busy: try later", Code.Unavailable);
      return undefined;
    },
    createAnnotation: (req) => {
      if (!gatewayFiles[req.assetId] && req.labelId !== FAILING_LABEL) return undefined;
      if (req.labelId === FAILING_LABEL) throw new ConnectError("label_archived: the label is archived", Code.FailedPrecondition);
      return { annotation: { id: uuid(80), assetId: req.assetId, labelId: req.labelId, source: req.source } };
    },
  },
  AutomationService: {
    retryOcrJob: (req) => {
      if (req.assetId === FAILING_FILE) throw new ConnectError("ocr_busy: try later", Code.ResourceExhausted);
      return undefined;
    },
    previewRetryOcr: (req) => ([DOCS_DATASET, IMAGES_DATASET, MANY_DATASET].includes(req.datasetId)
      ? { assetCount: req.assetIds.length, estimatedCreditUnits: BigInt(3 * req.assetIds.length) }
      : undefined),
    segmentAtPoint: (req) => (req.assetId === EMPTY_SEGMENT_FILE
      ? {}
      : { object: { polygon: { points: [1, 2, 3, 4, 5, 6] }, confidence: 0.875 } }),
    updateDocumentPage: (req) => ({ page: { assetId: req.assetId, pageIndex: req.pageIndex, markdown: `saved: ${req.markdown}` } }),
  },
};

// Never answers: rejects once the caller has given up on the request.
function hold(ctx) {
  held.begin();
  return new Promise((_, reject) => {
    const giveUp = () => {
      held.end();
      reject(new ConnectError("the caller gave up", Code.Canceled));
    };
    if (ctx.signal.aborted) giveUp();
    else ctx.signal.addEventListener("abort", giveUp, { once: true });
  });
}

// Answers that a test queued for one procedure ("DatasetService/ListDatasets"), each taken by
// one request, in order (for the Studio services after the request passed the checks): {"ok":
// response in JSON} or {"error": {"code": "NotFound", "message": ...}}. An empty queue answers
// as scripted.
const queued = new Map();

export function queueAnswers({ procedure, answers }) {
  if (procedure === undefined) queued.clear();
  else queued.set(procedure, [...(answers ?? [])]);
}

// The next queued answer of the method as its response message; undefined when none is queued.
export function queuedAnswer(registry, service, method) {
  const next = queued.get(`${service}/${method.name}`)?.shift();
  if (next?.error) throw new ConnectError(next.error.message, Code[next.error.code]);
  return next ? fromJson(method.output, next.ok, { registry }) : undefined;
}
// A document dataset named "Scans"; image files of FILES_DATASET with an address; a file the cloud does not
// know; files whose read fails.
const SCANS_DATASET = "b5c6d7e8-f90a-4b1c-8d2e-3f4051627384";
const IMAGE_ASSET_PREFIX = "c6d7e8f9-0a1b-4c2d-9e3f-";
const MISSING_ASSET = "e8f90a1b-2c3d-4e4f-8051-62738495a6b7";
const UNAVAILABLE_ASSET = "f90a1b2c-3d4e-4f50-9162-738495a6b7c8";
const FORBIDDEN_ASSET = "0a1b2c3d-4e5f-4061-a273-8495a6b7c8d9";

const uuid = (i) => `00000000-0000-4000-8000-${i.toString(16).padStart(12, "0")}`;

export function studio(registry) {
  const validator = createValidator({ registry });

  function check(method, req, ctx) {
    const org = ctx.requestHeader.get("ostrel-organization");
    if (!org) throw new ConnectError("organization_required: the call names no organization", Code.FailedPrecondition);
    if (req.organizationId !== undefined && req.organizationId !== "" && req.organizationId !== org) {
      throw new ConnectError("organization_mismatch: the header names another organization", Code.PermissionDenied);
    }
    const verdict = validator.validate(method.input, req);
    if (verdict.kind === "error") throw verdict.error;
    if (verdict.kind === "invalid") {
      const [violations, desc] = violationsToProto(verdict.violations);
      throw new ConnectError("invalid_request: the request breaks the schema's rules", Code.InvalidArgument, undefined, [
        { desc, value: violations },
      ]);
    }
  }

  const annotation = (i) => ({
    id: uuid(1000 + i),
    assetId: PAGED_ASSET,
    labelId: uuid(7),
    data: i % 2 === 0
      ? { case: "boundingBox", value: { x: i, y: i, width: 10, height: 20 } }
      : { case: "polygon", value: { points: [0, 0, i, 0, i, i] } },
    source: 2,
    ...(i === 0 ? { confidence: 0.75, modelVersion: "detector-3" } : {}),
  });
  const pages = ["page-2", "page-3"];

  const scripted = {
    DatasetService: {
      listDatasets: (req) => ({
        datasets: [
          { id: uuid(1), organizationId: req.organizationId, name: "No counts", type: 1 },
          { id: uuid(2), organizationId: req.organizationId, name: "Empty", type: 2, assetCounts: {}, description: "" },
        ],
        pagination: {},
      }),
      createDataset: (req) => {
        if (req.name === TAKEN_NAME) {
          throw new ConnectError("dataset_name_taken: a dataset has this name", Code.AlreadyExists, undefined, [
            { desc: registry.getMessage("ostrel.v1.Dataset"), value: { id: uuid(3), name: TAKEN_NAME, type: req.type } },
          ]);
        }
        return { dataset: { id: uuid(4), organizationId: req.organizationId, name: req.name, type: req.type, description: req.description } };
      },
      getDataset: (req, ctx) => (req.datasetId === ANSWERLESS_DATASET ? {} : {
        dataset: {
          id: req.datasetId,
          organizationId: req.datasetId === FOREIGN_DATASET ? uuid(99) : ctx.requestHeader.get("ostrel-organization"),
          name: req.datasetId === SCANS_DATASET ? "Scans" : "Cars <&>",
          type: req.datasetId === DOCUMENT_DATASET || req.datasetId === SCANS_DATASET ? 2 : 1,
          assetCounts: { total: 12, pendingReview: 3 },
        },
      }),
      listLabels: (req) => {
        if (req.datasetId === MANAGED_DATASET) {
          return req.pagination?.cursor === "labels-2"
            ? { labels: [{ id: GONE_LABEL, datasetId: req.datasetId, name: "gone", color: "#000", usageCount: 2 }], pagination: {} }
            : { labels: [{ id: uuid(7), datasetId: req.datasetId, name: "car", color: "#e6194b", usageCount: 40 }], pagination: { nextCursor: "labels-2" } };
        }
        if (req.datasetId === ENDLESS_LABELS_DATASET) {
          const page = Number(req.pagination?.cursor || "0");
          return {
            labels: Array.from({ length: req.pagination.limit }, (_, i) => ({ id: uuid(2000 + page * 1000 + i), name: `l${i}`, color: "#000000" })),
            pagination: { nextCursor: String(page + 1) },
          };
        }
        return { labels: [{ id: uuid(7), datasetId: req.datasetId, name: "car", color: "#e6194b", usageCount: 40 }], pagination: {} };
      },
      listDatasetSnapshots: (req) => ({
        snapshots: [{ id: uuid(8), datasetId: req.datasetId, version: 1, status: 3, assetCount: 12, capturedAt: { seconds: 1767052800n, nanos: 0 } }],
        pagination: { nextCursor: "more" },
      }),
      listAssets: (req) => ({
        assets: [
          { id: uuid(20), datasetId: req.datasetId, name: "a.png", mimeType: "image/png", reviewStatus: 2, url: "https://files.example.com/a.png" },
          ...(req.datasetId === MIXED_DATASET ? [{ id: uuid(21), datasetId: uuid(98), name: "b.png", mimeType: "image/png" }] : []),
        ],
        pagination: req.nameQuery === "counted" ? { totalCount: 0, hasTotalCount: true } : { nextCursor: "next", totalCount: 7 },
      }),
      getAsset: (req) => {
        if (req.assetId === MISSING_ASSET) throw new ConnectError("asset_not_found: no such file", Code.NotFound);
        if (req.assetId === UNAVAILABLE_ASSET) throw new ConnectError("storage is down", Code.Unavailable);
        if (req.assetId === FORBIDDEN_ASSET) throw new ConnectError("not yours", Code.PermissionDenied);
        if (req.assetId.startsWith(IMAGE_ASSET_PREFIX)) {
          return { asset: { id: req.assetId, datasetId: FILES_DATASET, name: "car.png", mimeType: "image/png", url: `https://files.example.com/${req.assetId}.png` } };
        }
        return { asset: {
          id: req.assetId,
          datasetId: req.assetId === FOREIGN_ASSET ? uuid(98) : FILES_DATASET,
          name: "scan.pdf",
          mimeType: "application/pdf",
          reviewStatus: 1,
          pageCount: 2,
        } };
      },
      batchUpdateAssetReviewStatus: (req) => ({ updatedCount: req.assetIds.length, reviewStatus: req.reviewStatus }),
      deleteLabel: (req) => {
        if (req.labelId === GONE_LABEL) throw new ConnectError("label_not_found: the label is gone", Code.NotFound);
        return {};
      },
      deleteDataset: (req) => {
        if (req.datasetId === MISSING_DATASET) throw new ConnectError("dataset_not_found: no such dataset", Code.NotFound);
        return {};
      },
      createLabel: (req) => ({ label: { id: uuid(50), datasetId: req.datasetId, name: req.name, color: req.color } }),
      updateLabel: (req) => ({ label: { id: req.labelId, name: req.name ?? "unset", color: req.color ?? "unset" } }),
      getDatasetSnapshot: (req) => ({ snapshot: { id: req.snapshotId, datasetId: req.datasetId, version: 3, status: req.snapshotId === RUNNING_SNAPSHOT ? 2 : 3 } }),
      createDatasetSnapshot: (req) => ({ snapshot: { id: uuid(51), datasetId: req.datasetId, version: 2, status: 1 } }),
      // Echoes which fields arrived: "unset" for an absent one.
      updateDataset: (req) => ({
        dataset: { id: req.datasetId, name: req.name ?? "unset", description: req.description ?? "unset", vocabulary: req.vocabulary ?? "unset" },
      }),
      // A new annotation's id is its request id, so each creation can be told apart.
      createAnnotation: (req) => ({ annotation: { id: req.requestId, assetId: req.assetId, labelId: req.labelId, data: req.data, source: req.source } }),
      updateAnnotation: (req) => ({ annotation: { id: req.annotationId, labelId: req.labelId ?? "", data: req.data } }),
      listAnnotations: (req) => {
        const cursor = req.pagination?.cursor ?? "";
        const index = cursor === "" ? 0 : pages.indexOf(cursor) + 1;
        if (req.assetId !== PAGED_ASSET || index < 0) return { annotations: [], pagination: {} };
        const sizes = [3, 3, 2];
        const first = sizes.slice(0, index).reduce((a, b) => a + b, 0);
        return {
          annotations: Array.from({ length: sizes[index] }, (_, i) => annotation(first + i)),
          pagination: { nextCursor: index < pages.length ? pages[index] : "", totalCount: 8, hasTotalCount: true },
        };
      },
    },
    AutomationService: {
      getAutoAnnotateRunForDataset: (req) => (req.datasetId === NO_RUN_DATASET
        ? {}
        : req.datasetId === MANAGED_DATASET
        ? { run: { id: uuid(5), datasetId: req.datasetId, status: 3, assetProcessed: 9, annotationCount: 30, completedAt: { seconds: 1767052800n, nanos: 500999999 } } }
        : { run: { id: uuid(5), datasetId: req.datasetId, status: 2, scope: 1, labelIds: [uuid(7)], assetProcessed: 4, confidenceThreshold: 0.5 } }),
      getOcrJobForAsset: (req) => (req.assetId === PAGED_ASSET
        ? { job: { id: uuid(30), assetId: req.assetId, status: 5, processedPageCount: 1, totalPageCount: 2, failedPageCount: 1, pages: [{ pageIndex: 0, status: 3 }, { pageIndex: 1, status: 4, error: "blank" }] } }
        : {}),
      // Page n of a document holds 40,000 code points of "é"; page 6 answers page 7.
      listDocumentPages: (req) => {
        const cursor = req.pagination?.cursor ?? "";
        const index = cursor === "" ? 0 : Number(cursor) + 1;
        return {
          pages: [{ assetId: req.assetId, pageIndex: index === 6 ? 7 : index, markdown: `${index}`.padEnd(40000, "é") }],
          pagination: { nextCursor: String(index) },
        };
      },
      updateDocumentPage: (req) => ({ page: { assetId: req.assetId, pageIndex: req.pageIndex, markdown: req.markdown } }),
      previewRetryOcr: (req) => ({ assetCount: req.assetIds.length, estimatedCreditUnits: 6n }),
      retryOcrJob: (req) => (req.assetId === NO_JOB_ASSET
        ? {}
        : { job: { id: uuid(31), assetId: req.assetId, status: 2, processedPageCount: 1, totalPageCount: 2, pages: [{ pageIndex: 0, status: 3 }, { pageIndex: 1, status: 2 }] } }),
      previewAutoAnnotateRun: (req) => (req.datasetId === MANAGED_DATASET
        ? { assetCount: 10n, conflictingAssetCount: 3n, estimatedCreditUnits: 25n, billableAssetCount: 7n }
        : { assetCount: 12n, conflictingAssetCount: 5n, estimatedCreditUnits: 45n, billableAssetCount: 7n }),
      createAutoAnnotateRun: (req) => ({
        run: { id: uuid(6), datasetId: req.datasetId, status: 1, scope: req.scope, labelIds: req.labelIds, conflictPolicy: req.conflictPolicy, confidenceThreshold: req.confidenceThreshold },
      }),
    },
    ExportService: {
      listExports: (req) => (req.datasetId === MANAGED_DATASET
        ? (req.pagination?.cursor === "exports-2"
          ? { exports: [{ id: uuid(62), datasetId: req.datasetId, format: 3, status: 4, snapshotVersion: 2, assetCount: 12, archiveBytes: 3000n, createdAt: { seconds: 200n, nanos: 999999999 } }], pagination: {} }
          : { exports: [
            { id: uuid(61), datasetId: req.datasetId, format: 1, status: 1, createdAt: { seconds: 100n, nanos: 0 } },
            { id: uuid(63), datasetId: req.datasetId, format: 2, status: 5, createdAt: { seconds: 300n, nanos: 0 }, expiresAt: { seconds: 400n, nanos: 0 } },
          ], pagination: { nextCursor: "exports-2" } })
        : {
          exports: [{ id: uuid(9), datasetId: req.datasetId, format: 1, status: 3, downloadUrl: "https://files.example.com/e.zip", expiresAt: { seconds: 1767139200n, nanos: 0 } }],
          pagination: {},
        }),
      createExport: (req) => ({ export: { id: uuid(52), datasetId: req.datasetId, format: req.format, status: 1, snapshotId: req.snapshotId } }),
      getExport: (req) => (req.exportId === RUNNING_EXPORT ? { export: { id: req.exportId, datasetId: uuid(2), format: 1, status: 2 } } : { export: { id: req.exportId, datasetId: uuid(2), format: 1, status: 3, downloadUrl: "https://files.example.com/e.zip", assetCount: 0 } }),
    },
    TrainingService: {
      listTrainingModels: () => ({
        trainingModels: [{ id: uuid(40), name: "Cars", task: 1, latestRun: { id: uuid(41), status: 4 }, versionCount: 1 }],
        pagination: { nextCursor: "models-2" },
      }),
      listTrainingBaseModels: () => ({ baseModels: [{ id: "base-s", name: "Small", task: 1 }], defaultBaseModelId: "base-s" }),
      getTrainingModel: (req, ctx) => ({
        trainingModel: {
          id: req.trainingModelId,
          organizationId: req.trainingModelId === FOREIGN_MODEL ? uuid(99) : ctx.requestHeader.get("ostrel-organization"),
          name: "Cars",
          task: 1,
        },
      }),
      listTrainingModelVersions: (req) => ({
        versions: [
          { id: uuid(42), runId: uuid(41), version: 1, baseModelId: "base-s", metrics: { step: 9, values: { map50: 0.5, loss: 0.25 } }, archiveBytes: 100n },
          { id: uuid(43), runId: uuid(44), version: 2 },
        ],
        pagination: {},
      }),
      listTrainingRuns: (req) => ({
        runs: [{ id: uuid(41), trainingModelId: req.trainingModelId, datasetId: uuid(2), snapshotId: uuid(8), snapshotVersion: 1, status: 4, step: 9, chargedCreditUnits: 45n,
                 config: { computeProfile: 1, trainer: { case: "rfDetr", value: { epochs: 10, batchSize: 4, validationPercent: 20 } } } }],
        pagination: { nextCursor: "runs-2" },
      }),
      getTrainingRun: (req) => ({
        run: { id: req.runId, trainingModelId: req.runId === STRAY_RUN ? uuid(98) : req.trainingModelId, datasetId: uuid(2), snapshotId: uuid(8), snapshotVersion: 1, status: 2, phase: 3, step: 5,
               config: { computeProfile: 1, trainer: { case: "rfDetr", value: { epochs: 10, batchSize: 4, seed: 7, validationPercent: 20, baseModelId: "base-s" } } } },
        metrics: [{ step: 4, values: { loss: 0.5 } }, { step: 5, values: { loss: 0.25, b: 1, a: 2 } }],
      }),
      createTrainingModel: (req) => ({ trainingModel: { id: uuid(61), organizationId: req.organizationId, name: req.name, task: req.task } }),
      startTrainingRun: (req) => ({
        run: { id: uuid(62), trainingModelId: req.trainingModelId, datasetId: req.datasetId, snapshotId: req.snapshotId, snapshotVersion: 3, status: 1, config: req.config },
      }),
      getTrainingModelVersionDownload: () => ({ downloadUrl: "https://files.example.com/m/v1.zip" }),
    },
    ModelCatalogService: {
      listCatalogModels: (req) => (req.organizationId === NO_CHAT_ORG ? { models: [] } : {
        models: [
          { id: "chat-large", name: "Chat Large", inputModalities: ["text", "image"], chat: true, inputUnitsPerMillionTokens: 30n },
          { id: "embedder", name: "Embedder", inputModalities: ["text"], chat: false },
        ],
        defaultChatModelId: "chat-large",
      }),
    },
  };

  const out = {};
  for (const name of STUDIO_SERVICES) {
    const service = registry.getService(`ostrel.v1.${name}`);
    out[name] = {};
    for (const method of service.methods) {
      const fn = scripted[name]?.[method.localName] ?? (() => ({}));
      const files = fileScripted[name]?.[method.localName] ?? (() => undefined);
      out[name][method.localName] = (req, ctx) => {
        check(method, req, ctx);
        return queuedAnswer(registry, name, method) ?? files(req, ctx) ?? fn(req, ctx);
      };
    }
  }
  return out;
}
