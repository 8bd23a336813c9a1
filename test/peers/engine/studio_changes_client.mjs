// The app's Studio screens that change datasets and upload files, as a connect-node client of
// the engine over its socket:
//   node studio_changes_client.mjs <socket> <command> [arguments...]
// prints one JSON line with what the engine answered. Commands: signin; call <method> <json>
// (a unary StudioService call: {"ok": answer} or {"code", "message"}); upload <json> (the
// AddDatasetFiles stream read to its end: {"events": [...]} with "code" and "message" when it
// failed); upload-cancel <json> <url> (the same stream, abandoned once two files are added, four
// "hang-" files are uploading and a GET of url has been answered).
import { fromJson, toJson } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";
import { engineClients, out, signIn, unaryCall } from "./engine_peer.mjs";
import * as pb from "./gen/ostrel/engine/v1/studio_service_pb.js";

const [socketPath, command, ...args] = process.argv.slice(2);
const { client, accounts } = engineClients(socketPath, pb.StudioService);

async function upload(request, cancelWhen, cancelOnce) {
  const desc = pb.StudioService.method.addDatasetFiles;
  const abort = new AbortController();
  const events = [];
  try {
    for await (const e of client.addDatasetFiles(fromJson(desc.input, request), { signal: abort.signal })) {
      events.push(toJson(desc.output, e, { alwaysEmitImplicit: true }));
      if (cancelWhen?.(events)) {
        if (cancelOnce) await fetch(cancelOnce);
        abort.abort();
        break;
      }
    }
    return { events };
  } catch (e) {
    const err = ConnectError.from(e);
    return { events, code: Code[err.code], message: err.rawMessage };
  }
}

const inFlight = (events) =>
  events.filter((e) => e.state === "UPLOAD_STATE_ADDED").length === 2 &&
  events.filter((e) => e.state === "UPLOAD_STATE_UPLOADING" && e.name.startsWith("hang-")).length === 4;

async function main() {
  switch (command) {
    case "signin":
      out(await signIn(accounts));
      break;
    case "call":
      out(await unaryCall(pb.StudioService, client, args[0], JSON.parse(args[1]), { alwaysEmitImplicit: true }));
      break;
    case "upload":
      out(await upload(JSON.parse(args[0])));
      break;
    case "upload-cancel":
      out(await upload(JSON.parse(args[0]), inFlight, args[1]));
      break;
    default:
      throw new Error(`unknown command ${command}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
