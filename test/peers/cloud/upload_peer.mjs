// A dataset upload gateway read by busboy: it listens on 127.0.0.1 at a free port, prints
// {"port": N}, then for each upload one JSON line of what busboy read (fields, files with their
// names, types, sizes and SHA-256 digests, the request's headers) and answers 201 with the asset.
// Ends when its standard input closes.
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import busboy from "busboy";

const server = createServer((req, res) => {
  const record = { method: req.method, url: req.url, headers: req.headers, fields: [], files: [] };
  let bb;
  try {
    bb = busboy({ headers: req.headers, defParamCharset: "utf8" });
  } catch (e) {
    record.error = String(e);
    process.stdout.write(JSON.stringify(record) + "\n");
    res.writeHead(400).end();
    return;
  }
  bb.on("field", (name, value) => record.fields.push({ name, value }));
  bb.on("file", (name, stream, info) => {
    const hash = createHash("sha256");
    let size = 0;
    stream.on("data", (d) => {
      hash.update(d);
      size += d.length;
    });
    stream.on("end", () =>
      record.files.push({ name, filename: info.filename, mimeType: info.mimeType, size, sha256: hash.digest("hex") }),
    );
  });
  bb.on("error", (e) => {
    record.error = String(e);
  });
  bb.on("close", () => {
    process.stdout.write(JSON.stringify(record) + "\n");
    const file = record.files[0] ?? {};
    res.writeHead(201, { "content-type": "application/json" });
    res.end(JSON.stringify({ asset: { id: "asset-1", name: file.filename ?? "", mimeType: file.mimeType ?? "" } }));
  });
  req.pipe(bb);
});
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + "\n");
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
