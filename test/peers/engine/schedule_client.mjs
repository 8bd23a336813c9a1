// The app's schedule screen, as a connect-node client of the engine over its socket:
//   node schedule_client.mjs <socket> <command> [arguments...]
// prints one JSON line with what the engine answered. Commands: signin; call <method> <json>
// (a unary ScheduleService call: {"ok": answer} or {"code", "message"}).
import { engineClients, out, signIn, unaryCall } from "./engine_peer.mjs";
import * as pb from "./gen/ostrel/engine/v1/schedule_service_pb.js";

const [socketPath, command, ...args] = process.argv.slice(2);
const { client, accounts } = engineClients(socketPath, pb.ScheduleService);

switch (command) {
  case "signin":
    out(await signIn(accounts));
    break;
  case "call":
    out(await unaryCall(pb.ScheduleService, client, args[0], JSON.parse(args[1])));
    break;
  default:
    out({ error: "unknown command " + command });
    process.exitCode = 2;
}
