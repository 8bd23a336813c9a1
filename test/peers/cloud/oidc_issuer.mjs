// An OpenID Connect issuer for the sign-in tests: npm oidc-provider on 127.0.0.1 at a free
// port, with the desktop's public client (PKCE, loopback redirect), refresh tokens rotated on
// every use, and revocation. Its interaction signs the person in and grants the scopes at once.
// For the tests it also acts as the browser: GET /test/browse?url=<authorization address>
// follows the issuer's redirects with cookies until the loopback redirect, then calls it
// ("tamper=state" changes the state on the way) and answers with what the loopback said.
// Prints {"port": N}, then one line per token or revocation request; ends with its stdin.
import { createServer } from "node:http";
import Provider from "oidc-provider";

// Standard output carries the records only: the provider's notices go to standard error.
console.log = console.info = (...args) => process.stderr.write(args.join(" ") + "\n");

const server = createServer();
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const port = server.address().port;
const issuer = `http://127.0.0.1:${port}`;

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: "ostrel-desktop",
      application_type: "native",
      token_endpoint_auth_method: "none",
      redirect_uris: ["http://127.0.0.1/callback"],
      grant_types: ["authorization_code", "refresh_token"],
      response_types: ["code"],
    },
  ],
  scopes: ["openid", "profile", "email", "offline_access"],
  claims: { profile: ["name"], email: ["email"] },
  features: {
    revocation: { enabled: true, allowedPolicy: async () => true },
    devInteractions: { enabled: false },
  },
  findAccount: (ctx, id) => ({ accountId: id, claims: () => ({ sub: id, name: "Ada", email: "ada@example.com" }) }),
  issueRefreshToken: async (ctx, client, code) => client.grantTypeAllowed("refresh_token"),
  rotateRefreshToken: () => true,
  ttl: { AccessToken: 3600, RefreshToken: 86400, IdToken: 3600, Interaction: 600, Session: 86400, Grant: 86400 },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  pkce: { required: () => true },
});
provider.proxy = false;

// Every interaction ends at once: signed in as "ada", every asked scope granted.
async function interaction(req, res) {
  const details = await provider.interactionDetails(req, res);
  const accountId = "ada";
  if (details.prompt.name === "login") {
    return provider.interactionFinished(req, res, { login: { accountId } }, { mergeWithLastSubmission: false });
  }
  const grant = details.grantId
    ? await provider.Grant.find(details.grantId)
    : new provider.Grant({ accountId, clientId: details.params.client_id });
  if (details.prompt.details.missingOIDCScope) grant.addOIDCScope(details.prompt.details.missingOIDCScope.join(" "));
  if (details.prompt.details.missingOIDCClaims) grant.addOIDCClaims(details.prompt.details.missingOIDCClaims);
  const grantId = await grant.save();
  return provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
}

// The browser: redirects followed by hand, cookies kept, until the loopback callback.
async function browse(start, tamper) {
  const jar = new Map();
  let url = start;
  for (let hop = 0; hop < 20; hop++) {
    if (url.startsWith("http://127.0.0.1:") && new URL(url).pathname === "/callback" && !url.startsWith(issuer)) {
      const target = new URL(url);
      if (tamper === "state") target.searchParams.set("state", "not-the-state");
      const answer = await fetch(target, { redirect: "manual" });
      return { status: answer.status, body: await answer.text(), callback: target.search };
    }
    const cookie = [...jar].map(([k, v]) => `${k}=${v}`).join("; ");
    const answer = await fetch(url, { redirect: "manual", headers: cookie ? { cookie } : {} });
    for (const c of answer.headers.getSetCookie()) {
      const [pair] = c.split(";");
      const at = pair.indexOf("=");
      jar.set(pair.slice(0, at), pair.slice(at + 1));
    }
    const location = answer.headers.get("location");
    if (!location) return { status: 0, body: `the issuer stopped at ${answer.status}: ${await answer.text()}` };
    url = new URL(location, url).toString();
  }
  return { status: 0, body: "too many redirects" };
}

const callback = provider.callback();
server.on("request", async (req, res) => {
  try {
    const url = new URL(req.url, issuer);
    if (url.pathname.startsWith("/interaction/")) return await interaction(req, res);
    if (url.pathname === "/test/browse") {
      const out = await browse(url.searchParams.get("url"), url.searchParams.get("tamper"));
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify(out));
    }
    if (url.pathname === "/token" || url.pathname === "/token/revocation") {
      res.on("finish", () => process.stdout.write(JSON.stringify({ path: url.pathname, status: res.statusCode }) + "\n"));
    }
    return callback(req, res);
  } catch (e) {
    res.writeHead(500).end(String(e));
  }
});

process.stdout.write(JSON.stringify({ port }) + "\n");
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
