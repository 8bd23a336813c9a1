// The app's Studio screens, as a connect-node client of the engine over its socket:
//   node studio_client.mjs <socket> <command> [arguments...]
// prints one JSON line with what the engine answered. Commands: signin <issuer> (the issuer's
// test browser plays the person's); call <method> <json> (a unary StudioService call: {"ok":
// answer} or {"code", "message"}).
import { engineClients, out, unaryCall } from "./engine_peer.mjs";
import * as pb from "./gen/ostrel/engine/v1/studio_service_pb.js";

const [socketPath, command, ...args] = process.argv.slice(2);
const { client, accounts } = engineClients(socketPath, pb.StudioService);

async function signIn(issuer) {
  let email = "";
  for await (const m of accounts.signIn({})) {
    if (m.event.case === "authorizationUrl") {
      await (await fetch(`${issuer}/test/browse?url=${encodeURIComponent(m.event.value)}`)).text();
    } else if (m.event.case === "account") {
      email = m.event.value.email;
    }
  }
  return { email };
}

async function main() {
  switch (command) {
    case "signin":
      out(await signIn(args[0]));
      break;
    case "call":
      out(await unaryCall(pb.StudioService, client, args[0], JSON.parse(args[1]),
                          { alwaysEmitImplicit: true }));
      break;
    default:
      throw new Error(`unknown command ${command}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
