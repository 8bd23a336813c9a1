// A stand-in cloud for the three server streams of ostrel.v2 (Complete, ConvertFile,
// WatchChanges), served by the Connect peer from the descriptor set (OSTREL_DESCRIPTORS). The
// request's organization_id names the behaviour: "ok", "error:<code>" (one event, then that
// Connect error), "ping:<code>" and "empty:<code>" (WatchChanges only: a ping, or a cursor event
// with an empty cursor, then that error), "cut" (two events, then the connection is dropped
// mid-stream), "slow" (one event, then nothing until the client gives up), "drip" (an event
// every 20 ms until the client cancels). Prints {"port": N}, then one line {"procedure", "mode",
// "aborted"} per stream as it ends; ends when its standard input closes.
import { createServer } from "node:http";
import { create } from "@bufbuild/protobuf";
import { Code, ConnectError, createContextKey, createContextValues } from "@connectrpc/connect";
import { connectNodeAdapter } from "@connectrpc/connect-node";
import { loadRegistry } from "./schema.mjs";

const registry = loadRegistry();
const rawRequest = createContextKey(undefined);
const sleep = (ms, signal) =>
  new Promise((resolve) => {
    const t = setTimeout(resolve, ms);
    signal?.addEventListener("abort", () => {
      clearTimeout(t);
      resolve();
    });
  });

// The events of each stream: [first, second, ...rest of a full answer].
const events = {
  Complete: (i) => ({ event: { case: "text", value: `part${i} ` } }),
  ConvertFile: (i) =>
    i === 0
      ? { event: { case: "pageCount", value: 3 } }
      : { event: { case: "page", value: { index: i - 1, markdown: `page ${i - 1}`, source: 1 } } },
  WatchChanges: (i) =>
    i % 2 === 0 ? { event: { case: "cursor", value: `c${i}` } } : { event: { case: "ping", value: {} } },
};
const finals = {
  Complete: () => [{ event: { case: "message", value: { role: 3, content: "done" } } }],
  ConvertFile: () => [events.ConvertFile(2), events.ConvertFile(3)],
  WatchChanges: () => [events.WatchChanges(2)],
};

function log(procedure, mode, signal) {
  process.stdout.write(JSON.stringify({ procedure, mode, aborted: signal.aborted }) + "\n");
}

function streamOf(procedure) {
  return async function* (req, ctx) {
    const mode = req.organizationId;
    const output = registry.getService(`ostrel.v2.${procedure === "Complete" ? "InferenceService" : procedure === "ConvertFile" ? "IngestService" : "RecordService"}`)
      .methods.find((m) => m.name === procedure).output;
    const make = (e) => create(output, e);
    try {
      if (mode === "ok") {
        yield make(events[procedure](0));
        yield make(events[procedure](1));
        for (const e of finals[procedure]()) yield make(e);
        return;
      }
      if (mode.startsWith("error:")) {
        yield make(events[procedure](0));
        throw new ConnectError("refused by the stand-in", Code[mode.slice(6)]);
      }
      if (mode.startsWith("ping:") || mode.startsWith("empty:")) {
        // Nothing that announces a change, then the refusal.
        yield make(mode.startsWith("ping:") ? { event: { case: "ping", value: {} } }
                                            : { event: { case: "cursor", value: "" } });
        throw new ConnectError("refused by the stand-in", Code[mode.slice(mode.indexOf(":") + 1)]);
      }
      if (mode === "cut") {
        yield make(events[procedure](0));
        yield make(events[procedure](1));
        await sleep(50);
        ctx.values.get(rawRequest).socket.destroy();
        await sleep(1000, ctx.signal);
        return;
      }
      if (mode === "slow") {
        yield make(events[procedure](0));
        await sleep(30000, ctx.signal);
        // Past the call's deadline the stream ends as a server that keeps it does: with
        // deadline_exceeded, never as a whole answer.
        ctx.signal.throwIfAborted();
        return;
      }
      if (mode === "drip") {
        for (let i = 0; !ctx.signal.aborted && i < 1000; i++) {
          yield make(events[procedure](i % 2));
          await sleep(20, ctx.signal);
        }
        return;
      }
      throw new ConnectError(`unknown mode ${mode}`, Code.InvalidArgument);
    } finally {
      log(procedure, mode, ctx.signal);
    }
  };
}

const adapter = connectNodeAdapter({
  contextValues: (req) => createContextValues().set(rawRequest, req),
  routes: (router) => {
    router.service(registry.getService("ostrel.v2.InferenceService"), { complete: streamOf("Complete") });
    router.service(registry.getService("ostrel.v2.IngestService"), { convertFile: streamOf("ConvertFile") });
    router.service(registry.getService("ostrel.v2.RecordService"), { watchChanges: streamOf("WatchChanges") });
  },
});

const server = createServer(adapter);
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + "\n");
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
