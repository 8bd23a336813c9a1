// The Studio services of the stand-in cloud (datasets, exports, automation, training, the model
// catalog). Like the cloud, they judge every request by the schema's declared rules and refuse a
// breaking one with InvalidArgument and the violations as a detail, and they want the
// organization header: absent, the call is refused; present, it must name the request's
// organization when the request names one. Calls without a scripted answer below answer their
// empty response.
import { Code, ConnectError } from "@connectrpc/connect";
import { createValidator, violationsToProto } from "@bufbuild/protovalidate";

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
// A document dataset; image files of FILES_DATASET with an address; a file the cloud does not
// know; files whose read fails.
const DOCUMENT_DATASET = "b5c6d7e8-f90a-4b1c-8d2e-3f4051627384";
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
      getDataset: (req, ctx) => ({
        dataset: {
          id: req.datasetId,
          organizationId: req.datasetId === FOREIGN_DATASET ? uuid(99) : ctx.requestHeader.get("ostrel-organization"),
          name: req.datasetId === DOCUMENT_DATASET ? "Scans" : "Cars <&>",
          type: req.datasetId === DOCUMENT_DATASET ? 2 : 1,
          assetCounts: { total: 12, pendingReview: 3 },
        },
      }),
      listLabels: (req) => {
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
      createLabel: (req) => ({ label: { id: uuid(50), datasetId: req.datasetId, name: req.name, color: req.color } }),
      updateLabel: (req) => ({ label: { id: req.labelId, name: req.name ?? "unset", color: req.color ?? "unset" } }),
      getDatasetSnapshot: (req) => ({ snapshot: { id: req.snapshotId, datasetId: req.datasetId, version: 3, status: 3 } }),
      createDatasetSnapshot: (req) => ({ snapshot: { id: uuid(51), datasetId: req.datasetId, version: 2, status: 1 } }),
      // Echoes which fields arrived: "unset" for an absent one.
      updateDataset: (req) => ({
        dataset: { id: req.datasetId, name: req.name ?? "unset", description: req.description ?? "unset", vocabulary: req.vocabulary ?? "unset" },
      }),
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
      createAutoAnnotateRun: (req) => ({
        run: { id: uuid(6), datasetId: req.datasetId, status: 1, scope: req.scope, labelIds: req.labelIds, conflictPolicy: req.conflictPolicy, confidenceThreshold: req.confidenceThreshold },
      }),
    },
    ExportService: {
      listExports: (req) => ({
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
      getTrainingModelVersionDownload: () => ({ downloadUrl: "https://files.example.com/m/v1.zip" }),
    },
    ModelCatalogService: {
      listCatalogModels: () => ({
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
      out[name][method.localName] = (req, ctx) => {
        check(method, req, ctx);
        return fn(req, ctx);
      };
    }
  }
  return out;
}
