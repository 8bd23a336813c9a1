// A connect-node server of the test service on a Unix socket: node server.mjs <socket path>.
// Prints "ready" once listening; ends when its standard input closes.
import fs from "node:fs";
import http from "node:http";
import { Code, ConnectError } from "@connectrpc/connect";
import { compressionGzip, connectNodeAdapter } from "@connectrpc/connect-node";
import { create } from "@bufbuild/protobuf";
import { FailDetailSchema, TestService } from "./gen/connecttest/v1/test_service_pb.js";

const socketPath = process.argv[2];
const codeOf = (name) => Code[name.split("_").map((w) => w[0].toUpperCase() + w.slice(1)).join("")];

const adapter = connectNodeAdapter({
  acceptCompression: [compressionGzip],
  routes(router) {
    router.service(TestService, {
      async echo(req, ctx) {
        ctx.responseHeader.set("x-peer", "node");
        ctx.responseTrailer.set("x-trailer", "t");
        return { text: req.text, number: req.number, payload: req.payload };
      },
      async *count(req, ctx) {
        ctx.responseTrailer.set("x-count", String(req.count));
        for (let i = 0; i < req.count; i++) {
          if (req.failAfter && i === req.failAfter) throw new ConnectError("stopped", Code.Aborted);
          yield { index: i, text: req.text };
        }
      },
      async fail(req) {
        throw new ConnectError(req.message, codeOf(req.code), undefined, [
          { desc: FailDetailSchema, value: create(FailDetailSchema, { reason: req.reason, attempt: 3 }) },
        ]);
      },
    });
  },
});

const server = http.createServer((req, res) => {
  if (req.url === "/connecttest.v1.TestService/Plain") {
    res.writeHead(502, { "content-type": "text/plain" });
    res.end("no gateway here");
    return;
  }
  adapter(req, res);
});
try {
  fs.unlinkSync(socketPath);
} catch {}
server.listen(socketPath, () => console.log("ready"));
process.stdin.resume();
process.stdin.on("end", () => process.exit(0));
