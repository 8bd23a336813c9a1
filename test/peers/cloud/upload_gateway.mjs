// The stand-in cloud's dataset-file gateway (POST /v1/datasets/{id}/files), read by busboy. The
// file's name picks the answer, so one upload stream can meet every refusal:
//   "413-...", "415-...", "425-...", "507-...": that status; "409-...": AlreadyExists;
//   "422-<code>-...": 422 with the cloud's code; "503-...": busy with Retry-After 1, every time;
//   "hang-...": no answer until the engine gives up on the request; else 201 with an asset.
// It writes one JSON line per upload when it answers ({"upload", "status", "headers", ...}),
// one when a hanging upload has arrived ({"upload", "hanging": true}) and one when a request
// ends unanswered ({"upload", "aborted": true}).
import busboy from "busboy";
import { held } from "./held.mjs";

export const UPLOAD_PATH = /^\/v1\/datasets\/([^/]+)\/files$/;

let assets = 0;

export function upload(req, res, write) {
  const dataset = decodeURIComponent(UPLOAD_PATH.exec(req.url.split("?")[0])[1]);
  const record = { upload: "", dataset, headers: req.headers, size: 0 };
  let answered = false;
  const answer = (status, headers, body) => {
    answered = true;
    record.status = status;
    write(record);
    res.writeHead(status, { "content-type": "application/json", ...headers });
    res.end(body === undefined ? "" : JSON.stringify(body));
  };
  // The request has ended once its connection closes; the request's own close comes as soon as
  // its body has been read.
  res.on("close", () => {
    if (!answered) write({ upload: record.upload, dataset, aborted: true });
  });
  let bb;
  try {
    bb = busboy({ headers: req.headers, defParamCharset: "utf8" });
  } catch (e) {
    record.error = String(e);
    answer(400, {}, { code: "invalid_argument", message: "not a form" });
    return;
  }
  bb.on("file", (field, stream, info) => {
    record.field = field;
    record.upload = info.filename;
    record.mimeType = info.mimeType;
    if (info.filename.startsWith("hang-")) {
      write({ upload: info.filename, dataset, hanging: true });
      held.begin();
      res.on("close", held.end);
    }
    stream.on("data", (d) => {
      record.size += d.length;
    });
  });
  bb.on("close", () => {
    const name = record.upload;
    const [prefix, code] = name.split("-");
    switch (prefix) {
      case "hang":
        return;
      case "413":
      case "415":
      case "425":
      case "507":
        return answer(Number(prefix), {}, { code: "refused", message: "refused" });
      case "409":
        return answer(409, {}, { code: "already_exists", message: "the dataset has this file" });
      case "422":
        return answer(422, {}, { code, message: "cannot read" });
      case "503":
        return answer(503, { "retry-after": "1" }, { code: "unavailable", message: "busy" });
      default:
        assets += 1;
        return answer(201, {}, {
          asset: { id: `00000000-0000-4000-8000-${String(900000 + assets).padStart(12, "0")}`, datasetId: dataset, name, mimeType: record.mimeType },
        });
    }
  });
  req.pipe(bb);
}
