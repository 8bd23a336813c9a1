// The app's skills screen, as a connect-node client of the engine over its socket:
//   node skills_client.mjs <socket> <command> [arguments...]
// prints one JSON line with what the engine answered. Commands: signin; call <method> <json>
// (a unary SkillsService call: {"ok": answer} or {"code", "message"}).
import { engineClients, out, signIn, unaryCall } from "./engine_peer.mjs";
import * as pb from "./gen/ostrel/engine/v1/skills_service_pb.js";

const [socketPath, command, ...args] = process.argv.slice(2);
const { client, accounts } = engineClients(socketPath, pb.SkillsService);

async function main() {
  switch (command) {
    case "signin":
      out(await signIn(accounts));
      break;
    case "call":
      out(await unaryCall(pb.SkillsService, client, args[0], JSON.parse(args[1]),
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
