// The baseline of rpc_bench: connect-node serving the same procedures on a Unix socket.
// node rpc_node_server.mjs <socket path>; prints "ready"; ends when standard input closes.
import fs from "node:fs";
import http from "node:http";
import { connectNodeAdapter } from "@connectrpc/connect-node";
import { EngineService } from "./gen/ostrel/engine/v1/engine_service_pb.js";
import { TestService } from "./gen/connecttest/v1/test_service_pb.js";

const socketPath = process.argv[2];
const adapter = connectNodeAdapter({
  routes(router) {
    router.service(EngineService, {
      getHealth() {
        return { version: "bench" };
      },
    });
    router.service(TestService, {
      async *count(req, ctx) {
        for (let i = 0; i < req.count; i++) yield { index: i, text: req.text };
        if (req.hold) await new Promise((resolve) => ctx.signal.addEventListener("abort", resolve));
      },
    });
  },
});
const server = http.createServer(adapter);
server.keepAliveTimeout = 60000;
try {
  fs.unlinkSync(socketPath);
} catch {}
server.listen(socketPath, () => console.log("ready"));
process.stdin.resume();
process.stdin.on("end", () => process.exit(0));
