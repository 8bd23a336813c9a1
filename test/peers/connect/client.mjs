// A connect-node client of our server: node client.mjs <socket path>. Exits 0 when every
// check held; prints what went wrong otherwise.
import assert from "node:assert/strict";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { compressionGzip, createConnectTransport } from "@connectrpc/connect-node";
import { FailDetailSchema, TestService } from "./gen/connecttest/v1/test_service_pb.js";

const socketPath = process.argv[2];

async function expectError(promiseOrIter, code) {
  try {
    const r = await promiseOrIter();
    assert.fail(`expected ${Code[code]}, got ${JSON.stringify(r)}`);
  } catch (e) {
    if (e instanceof assert.AssertionError) throw e;
    const err = ConnectError.from(e);
    assert.equal(err.code, code, `code of ${err.message}`);
    return err;
  }
}

for (const useBinaryFormat of [true, false]) {
  for (const gzip of [false, true]) {
    const transport = createConnectTransport({
      baseUrl: "http://localhost",
      httpVersion: "1.1",
      useBinaryFormat,
      nodeOptions: { socketPath },
      ...(gzip ? { sendCompression: compressionGzip, acceptCompression: [compressionGzip],
                   compressMinBytes: 10 } : {}),
    });
    const client = createClient(TestService, transport);
    const label = `${useBinaryFormat ? "binary" : "json"}${gzip ? "+gzip" : ""}`;

    // Unary, with 64-bit numbers, bytes and text beyond ASCII.
    const text = gzip ? "é".repeat(5000) : "héllo";
    const echo = await client.echo({ text, number: 12345678901234n, payload: new Uint8Array([0, 255]) });
    assert.equal(echo.text, text, label);
    assert.equal(echo.number, 12345678901234n, label);
    assert.deepEqual([...echo.payload], [0, 255], label);

    // A server stream.
    const got = [];
    for await (const m of client.count({ count: 20, text: "s" })) got.push(m.index);
    assert.deepEqual(got, [...Array(20).keys()], label);

    // A stream that ends in an error after some messages.
    let seen = 0;
    await expectError(async () => {
      for await (const m of client.count({ count: 10, failAfter: 3 })) seen++;
    }, Code.Aborted);
    assert.equal(seen, 3, label);

    // A stream refused before anything is sent (the server's check interceptor).
    seen = 0;
    await expectError(async () => {
      for await (const m of client.count({ count: 10, text: "bad" })) seen++;
    }, Code.InvalidArgument);
    assert.equal(seen, 0, label);

    // An error with details.
    const err = await expectError(() => client.fail({ code: "not_found", message: "nope", reason: "why" }),
                                  Code.NotFound);
    assert.equal(err.rawMessage, "nope", label);
    const details = err.findDetails(FailDetailSchema);
    assert.equal(details.length, 1, label);
    assert.equal(details[0].reason, "why", label);
    assert.equal(details[0].attempt, 3, label);

    // A handler failure that is no RPC error.
    const unknown = await expectError(() => client.fail({ message: "plain failure" }), Code.Unknown);
    assert.equal(unknown.rawMessage, "plain failure", label);

    // The client's timeout reaches the handler.
    await expectError(() => client.echo({ delayMs: 30000 }, { timeoutMs: 100 }), Code.DeadlineExceeded);
  }
}
console.log("ok");
