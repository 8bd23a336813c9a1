// The app's schedule screen, as a connect-node client of the engine over its socket:
//   node schedule_client.mjs <socket> <command> [arguments...]
// prints one JSON line with what the engine answered. Commands: signin; call <method> <json>
// (a unary ScheduleService call: {"ok": answer} or {"code", "message"}).
import { fromJson, toJson } from "@bufbuild/protobuf";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";
import { AccountService } from "./gen/ostrel/engine/v1/account_service_pb.js";
import * as pb from "./gen/ostrel/engine/v1/schedule_service_pb.js";

const [socketPath, command, ...args] = process.argv.slice(2);
const transport = createConnectTransport({
  baseUrl: "http://engine",
  httpVersion: "1.1",
  nodeOptions: { socketPath },
});
const schedules = createClient(pb.ScheduleService, transport);
const accounts = createClient(AccountService, transport);
const out = (value) => process.stdout.write(JSON.stringify(value) + "\n");

async function call(method, request) {
  const desc = pb.ScheduleService.method[method];
  try {
    const resp = await schedules[method](fromJson(desc.input, request));
    return { ok: toJson(desc.output, resp) };
  } catch (e) {
    const err = ConnectError.from(e);
    return { code: Code[err.code], message: err.rawMessage };
  }
}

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
  default:
    out({ error: "unknown command " + command });
    process.exitCode = 2;
}
