// The app's side of cloud storage, as a connect-node client of the engine over its socket:
//   node cloud_sources_client.mjs <socket> signin
//   node cloud_sources_client.mjs <socket> call <SourcesService method> <request JSON>
// prints one JSON line: {"email"} after the sign-in (the client plays the browser), else the
// answer as {"ok": <response JSON>} or the refusal as {"code": "not_found", "message": "..."}.
import { fromJson, toJson } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";
import { engineClients, out, signIn } from "./engine_peer.mjs";
import { SourcesService } from "./gen/ostrel/engine/v1/sources_service_pb.js";

const [socketPath, command, ...args] = process.argv.slice(2);
const { client: sources, accounts } = engineClients(socketPath, SourcesService, {
  useBinaryFormat: true,
});
// "NOT_FOUND" -> "not_found", as the Connect protocol names codes.
const codeName = (code) =>
  Code[code].replace(/([a-z])([A-Z])/g, "$1_$2").toLowerCase();

async function main() {
  switch (command) {
    case "signin":
      out(await signIn(accounts));
      break;
    case "call": {
      const [name, body] = args;
      const method = SourcesService.method[name[0].toLowerCase() + name.slice(1)];
      if (!method) throw new Error(`no method ${name}`);
      try {
        const resp = await sources[method.localName](fromJson(method.input, JSON.parse(body)));
        out({ ok: toJson(method.output, resp) });
      } catch (e) {
        const err = ConnectError.from(e);
        out({ code: codeName(err.code), message: err.rawMessage });
      }
      break;
    }
    default:
      throw new Error(`unknown command ${command}`);
  }
}

await main();
