// A connect-node client of the engine over its socket, acting also as the person's browser:
//   node account_client.mjs <socket> sign-in   signs in, chooses an organization, connectors
//   node account_client.mjs <socket> kept      after a restart: the sign-in and choice kept,
//                                              then signs out
// Exits 0 when every check held; prints what went wrong otherwise.
import assert from "node:assert/strict";
import { Code, ConnectError } from "@connectrpc/connect";
import { engineClients } from "./engine_peer.mjs";
import { ConnectorsService } from "./gen/ostrel/engine/v1/connectors_service_pb.js";

const [socketPath, phase, orgB, connectorId] = process.argv.slice(2);
const { client: connectors, accounts } = engineClients(socketPath, ConnectorsService, {
  useBinaryFormat: true,
});

async function expectError(fn, code) {
  try {
    const r = await fn();
    assert.fail(`expected ${Code[code]}, got ${JSON.stringify(r)}`);
  } catch (e) {
    if (e instanceof assert.AssertionError) throw e;
    const err = ConnectError.from(e);
    assert.equal(err.code, code, `code of ${err.message}`);
    return err;
  }
}

// The browser: the issuer agrees at once and sends the browser back to the engine.
async function browse(url) {
  const issuer = await fetch(url);
  assert.equal(issuer.status, 200);
  const back = await fetch(await issuer.text());
  assert.equal(back.status, 200);
}

if (phase === "sign-in") {
  const before = await accounts.getAccount({});
  assert.equal(before.account, undefined);
  assert.equal(before.consoleUrl, "https://console.test");

  const events = [];
  for await (const res of accounts.signIn({})) {
    events.push(res.event.case);
    if (res.event.case === "authorizationUrl") {
      // While a sign-in waits for the browser, another and a sign-out are refused.
      const again = await expectError(async () => {
        for await (const _ of accounts.signIn({})) {
        }
      }, Code.FailedPrecondition);
      assert.match(again.rawMessage, /^sign_in_running: /);
      await expectError(() => accounts.signOut({}), Code.FailedPrecondition);
      await browse(res.event.value);
    } else {
      const account = res.event.value;
      assert.equal(account.name, "Ada");
      // Three organizations, answered two per page by the cloud.
      assert.deepEqual(account.organizations.map((o) => o.name), ["Alpha", "Beta", "Gamma"]);
      assert.equal(account.organizationId, account.organizations[0].id);
    }
  }
  assert.deepEqual(events, ["authorizationUrl", "account"]);

  await expectError(() => accounts.setOrganization({ organizationId: "../x" }), Code.NotFound);
  const chosen = await accounts.setOrganization({ organizationId: orgB });
  assert.equal(chosen.account.organizationId, orgB);
  await accounts.updateSettings({ theme: "light" });
  await accounts.updateSettings({});
  await expectError(() => accounts.updateProfile({ about: "" }), Code.InvalidArgument);
  await accounts.updateProfile({ about: "x".repeat(500) });
  const usage = await accounts.getUsage({});
  assert.equal(usage.limitCreditUnits, 1000n);

  const listed = await connectors.listConnectors({});
  assert.deepEqual(listed.connectors.map((c) => c.id), [connectorId, connectorId.replace(/1$/, "2")]);
  assert.equal(listed.canAdd, false); // a member of Beta
  const signIn = await connectors.signIn({ connectorId, scopes: ["mail.send"] });
  const page = await fetch(signIn.authorizationUrl);
  assert.equal(page.status, 200);
} else if (phase === "kept") {
  const got = await accounts.getAccount({});
  assert.equal(got.account.name, "Ada");
  assert.equal(got.account.organizationId, orgB);
  await accounts.signOut({});
  const after = await accounts.getAccount({});
  assert.equal(after.account, undefined);
  await expectError(() => connectors.listConnectors({}), Code.Unauthenticated);
} else {
  assert.fail(`unknown phase ${phase}`);
}
console.log("ok");
