// The app's Studio screens as a connect-node client of the engine: reads a JSON list of calls
// ({method, request}) from the file named by its second argument, signs in first when asked,
// and prints one JSON line per call: {"ok": answer}, {"events": [...]} for a stream (with the
// code and message when it failed), or {"code", "message"}. Pictures are printed as their
// size and SHA-256, not their bytes. A stream call with "cancel": {"after": n, "once": url} is
// abandoned after its n-th event, as soon as a GET of url has been answered.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { fromJson, toJson } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";
import { StudioService } from "./gen/ostrel/engine/v1/studio_service_pb.js";
import { engineClients, out, signIn } from "./engine_peer.mjs";

const [socketPath, script] = process.argv.slice(2);
const { signIn: wantSignIn, calls } = JSON.parse(readFileSync(script, "utf8"));
const { client: studio, accounts } = engineClients(socketPath, StudioService, {
  useBinaryFormat: true,
});
if (wantSignIn) await signIn(accounts);

const digest = (bytes) => ({ size: bytes.length, sha256: createHash("sha256").update(bytes).digest("hex") });

function printable(desc, resp) {
  const pictures = {};
  if (resp.image) {
    pictures.image = digest(resp.image);
    resp.image = new Uint8Array(0);
  }
  for (const [i, f] of (resp.files ?? []).entries()) {
    if (f.thumbnail?.length) {
      pictures[`thumbnail${i}`] = digest(f.thumbnail);
      f.thumbnail = new Uint8Array(0);
    }
  }
  return { ...toJson(desc.output, resp), ...(Object.keys(pictures).length ? { pictures } : {}) };
}

for (const { method: name, request, cancel } of calls) {
  const method = name[0].toLowerCase() + name.slice(1);
  const desc = StudioService.method[method];
  const req = fromJson(desc.input, request);
  if (desc.methodKind === "server_streaming") {
    const events = [];
    const abort = new AbortController();
    try {
      for await (const e of studio[method](req, { signal: abort.signal })) {
        events.push(toJson(desc.output, e, { alwaysEmitImplicit: true }));
        if (cancel && events.length === cancel.after) {
          await fetch(cancel.once);
          abort.abort();
        }
      }
      out({ events });
    } catch (e) {
      const err = ConnectError.from(e);
      out({ events, code: Code[err.code], message: err.rawMessage });
    }
    continue;
  }
  try {
    out({ ok: printable(desc, await studio[method](req)) });
  } catch (e) {
    const err = ConnectError.from(e);
    out({ code: Code[err.code], message: err.rawMessage });
  }
}
