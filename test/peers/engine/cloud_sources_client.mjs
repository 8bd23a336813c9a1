// The app's side of cloud storage, as a connect-node client of the engine over its socket:
//   node cloud_sources_client.mjs <socket> signin
//   node cloud_sources_client.mjs <socket> call <SourcesService method> <request JSON>
// prints one JSON line: {"email"} after the sign-in (the client plays the browser), else the
// answer as {"ok": <response JSON>} or the refusal as {"code": "not_found", "message": "..."}.
import { fromJson, toJson } from "@bufbuild/protobuf";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";
import { AccountService } from "./gen/ostrel/engine/v1/account_service_pb.js";
import { SourcesService } from "./gen/ostrel/engine/v1/sources_service_pb.js";

const [socketPath, command, ...args] = process.argv.slice(2);
const transport = createConnectTransport({
  baseUrl: "http://engine",
  httpVersion: "1.1",
  useBinaryFormat: true,
  nodeOptions: { socketPath },
});
const out = (value) => process.stdout.write(JSON.stringify(value) + "\n");
// "NOT_FOUND" -> "not_found", as the Connect protocol names codes.
const codeName = (code) =>
  Code[code].replace(/([a-z])([A-Z])/g, "$1_$2").toLowerCase();

async function main() {
  switch (command) {
    case "signin": {
      const accounts = createClient(AccountService, transport);
      let account;
      for await (const m of accounts.signIn({})) {
        if (m.event.case === "authorizationUrl") {
          const back = await (await fetch(m.event.value)).text();
          await (await fetch(back)).text();
        } else if (m.event.case === "account") {
          account = m.event.value;
        }
      }
      out({ email: account?.email ?? "" });
      break;
    }
    case "call": {
      const [name, body] = args;
      const method = SourcesService.method[name[0].toLowerCase() + name.slice(1)];
      if (!method) throw new Error(`no method ${name}`);
      const sources = createClient(SourcesService, transport);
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
