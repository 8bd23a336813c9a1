// What the app's screens share as connect-node clients of the engine over its socket: the
// transport, a unary call answered as {"ok": answer} or {"code", "message"}, the sign-in with
// the browser's part played by fetch, and one JSON line of output.
//   const { client, accounts } = engineClients(socketPath, pb.ScheduleService);
//   const { transport } = engineClients(socketPath, pb.SourcesService, { useBinaryFormat: true });
//   out(await unaryCall(pb.ScheduleService, client, method, request));
import { fromJson, toJson } from "@bufbuild/protobuf";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";
import { AccountService } from "./gen/ostrel/engine/v1/account_service_pb.js";

// `options` adds to the transport's, as useBinaryFormat for a client that speaks protobuf.
export function engineClients(socketPath, service, options = {}) {
  const transport = createConnectTransport({
    baseUrl: "http://engine",
    httpVersion: "1.1",
    nodeOptions: { socketPath },
    ...options,
  });
  return {
    transport,
    client: createClient(service, transport),
    accounts: createClient(AccountService, transport),
  };
}

export const out = (value) => process.stdout.write(JSON.stringify(value) + "\n");

export async function unaryCall(service, client, method, request, jsonOptions = {}) {
  const desc = service.method[method];
  try {
    const resp = await client[method](fromJson(desc.input, request));
    return { ok: toJson(desc.output, resp, jsonOptions) };
  } catch (e) {
    const err = ConnectError.from(e);
    return { code: Code[err.code], message: err.rawMessage };
  }
}

// Signs in; the issuer sends the browser back to the engine's loopback address.
export async function signIn(accounts) {
  let account;
  for await (const m of accounts.signIn({})) {
    if (m.event.case === "authorizationUrl") {
      const back = await (await fetch(m.event.value)).text();
      await (await fetch(back)).text();
    } else if (m.event.case === "account") {
      account = m.event.value;
    }
  }
  return { email: account?.email ?? "" };
}
