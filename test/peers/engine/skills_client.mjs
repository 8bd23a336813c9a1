// The app's skills screen, as a connect-node client of the engine over its socket:
//   node skills_client.mjs <socket> <command> [arguments...]
// prints one JSON line with what the engine answered. Commands: signin; call <method> <json>
// (a unary SkillsService call: {"ok": answer} or {"code", "message"}).
import { fromJson, toJson } from "@bufbuild/protobuf";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";
import { AccountService } from "./gen/ostrel/engine/v1/account_service_pb.js";
import * as pb from "./gen/ostrel/engine/v1/skills_service_pb.js";

const [socketPath, command, ...args] = process.argv.slice(2);
const transport = createConnectTransport({
  baseUrl: "http://engine",
  httpVersion: "1.1",
  nodeOptions: { socketPath },
});
const skills = createClient(pb.SkillsService, transport);
const accounts = createClient(AccountService, transport);
const out = (value) => process.stdout.write(JSON.stringify(value) + "\n");

async function call(method, request) {
  const desc = pb.SkillsService.method[method];
  try {
    const resp = await skills[method](fromJson(desc.input, request));
    return { ok: toJson(desc.output, resp, { alwaysEmitImplicit: true }) };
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
      throw new Error(`unknown command ${command}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
