// The app's sources screen, as a connect-node client of the engine over its socket:
//   node sources_client.mjs <socket> <command> [arguments...]
// prints one JSON line with what the engine answered. Commands: signin; call <method> <json>
// (a unary SourcesService call: {"ok": answer} or {"code", "message"}); estimate <path> (the
// streamed messages); accept-and-watch <source id> (accepts the source, then lists the sources
// until the scan that starts has run: the acceptance's answer, the stages seen and the source at
// the end; the client is up before the scan starts, as the app's screen is); validate <file>
// (EstimateFilesRequest with 0, 1, 1000 and 1001 copies of the path, through protovalidate and
// through the engine).
import { create, toJson } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";
import { createValidator } from "@bufbuild/protovalidate";
import { engineClients, out, signIn, unaryCall } from "./engine_peer.mjs";
import * as pb from "./gen/ostrel/engine/v1/sources_service_pb.js";

const [socketPath, command, ...args] = process.argv.slice(2);
const { client: sources, accounts } = engineClients(socketPath, pb.SourcesService);

async function main() {
  switch (command) {
    case "signin":
      out(await signIn(accounts));
      break;
    case "call":
      out(await unaryCall(pb.SourcesService, sources, args[0], JSON.parse(args[1])));
      break;
    case "estimate": {
      const messages = [];
      try {
        for await (const m of sources.estimateFolder({ path: args[0] })) {
          messages.push(toJson(pb.EstimateFolderResponseSchema, m));
        }
        out({ messages });
      } catch (e) {
        const err = ConnectError.from(e);
        out({ messages, code: Code[err.code], message: err.rawMessage });
      }
      break;
    }
    case "accept-and-watch": {
      const accepted = await unaryCall(pb.SourcesService, sources, "acceptSource", { id: args[0] });
      const stages = [];
      let seen = false;
      let last;
      const end = Date.now() + 60_000;
      while (Date.now() < end) {
        const listed = await sources.listSources({});
        last = listed.sources.find((s) => s.id === args[0]);
        if (last?.scanning) {
          seen = true;
          const stage = pb.ScanStage[last.scanStage];
          if (stages[stages.length - 1] !== stage) stages.push(stage);
        } else if (seen) {
          break;
        }
        await new Promise((r) => setTimeout(r, 10));
      }
      out({ accepted, stages, source: last ? toJson(pb.SourceSchema, last) : null });
      break;
    }
    case "validate": {
      const validator = createValidator();
      const results = [];
      for (const n of [0, 1, 1000, 1001]) {
        const req = create(pb.EstimateFilesRequestSchema, { paths: Array(n).fill(args[0]) });
        const checked = validator.validate(pb.EstimateFilesRequestSchema, req);
        let engine = "ok";
        try {
          await sources.estimateFiles(req);
        } catch (e) {
          engine = Code[ConnectError.from(e).code];
        }
        results.push({ n, protovalidate: checked.kind, engine });
      }
      out({ results });
      break;
    }
    default:
      throw new Error(`unknown command ${command}`);
  }
}

main().catch((e) => {
  out({ error: String(e?.stack ?? e) });
  process.exit(1);
});
