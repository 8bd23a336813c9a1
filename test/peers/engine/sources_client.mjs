// The app's sources screen, as a connect-node client of the engine over its socket:
//   node sources_client.mjs <socket> <command> [arguments...]
// prints one JSON line with what the engine answered. Commands: signin; call <method> <json>
// (a unary SourcesService call: {"ok": answer} or {"code", "message"}); estimate <path> (the
// streamed messages); watch <source id> (lists the sources until its scan has run: the stages
// seen and the source at the end); validate <file> (EstimateFilesRequest with 0, 1, 1000 and
// 1001 copies of the path, through protovalidate and through the engine).
import { create, fromJson, toJson } from "@bufbuild/protobuf";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";
import { createValidator } from "@bufbuild/protovalidate";
import { AccountService } from "./gen/ostrel/engine/v1/account_service_pb.js";
import * as pb from "./gen/ostrel/engine/v1/sources_service_pb.js";

const [socketPath, command, ...args] = process.argv.slice(2);
const transport = createConnectTransport({
  baseUrl: "http://engine",
  httpVersion: "1.1",
  nodeOptions: { socketPath },
});
const sources = createClient(pb.SourcesService, transport);
const accounts = createClient(AccountService, transport);
const out = (value) => process.stdout.write(JSON.stringify(value) + "\n");

async function call(method, request) {
  const desc = pb.SourcesService.method[method];
  try {
    const resp = await sources[method](fromJson(desc.input, request));
    return { ok: toJson(desc.output, resp) };
  } catch (e) {
    const err = ConnectError.from(e);
    return { code: Code[err.code], message: err.rawMessage };
  }
}

async function main() {
  switch (command) {
    case "signin": {
      let account;
      for await (const m of accounts.signIn({})) {
        if (m.event.case === "authorizationUrl") {
          // The browser: the issuer sends it back to the engine's loopback address.
          const back = await (await fetch(m.event.value)).text();
          await (await fetch(back)).text();
        } else if (m.event.case === "account") {
          account = m.event.value;
        }
      }
      out({ email: account?.email ?? "" });
      break;
    }
    case "call":
      out(await call(args[0], JSON.parse(args[1])));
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
    case "watch": {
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
      out({ stages, source: last ? toJson(pb.SourceSchema, last) : null });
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
