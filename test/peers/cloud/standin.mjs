// A stand-in cloud: the ostrel.v1 services that the engine calls, served by the Connect peer
// from the descriptor set that the build makes (OSTREL_DESCRIPTORS). It listens on 127.0.0.1 at a
// free port, prints {"port": N} as its first line, then one JSON line per request it answered
// (procedure, request headers, the request in JSON, response status and encoding) or whose
// caller gave up before the answer (the same with "aborted": true), and ends when its standard
// input closes. Dataset-file uploads go to the gateway of upload_gateway.mjs.
import { createServer, request as httpRequest } from "node:http";
import { create, toJson } from "@bufbuild/protobuf";
import { timestampFromDate } from "@bufbuild/protobuf/wkt";
import { Code, ConnectError, createContextKey, createContextValues } from "@connectrpc/connect";
import { compressionGzip, connectNodeAdapter } from "@connectrpc/connect-node";
import { loadRegistry, messageDesc, serviceDesc } from "./schema.mjs";
import { whenHeld } from "./held.mjs";
import { STUDIO_SERVICES, queueAnswers, queuedAnswer, studio } from "./studio_standin.mjs";
import { UPLOAD_PATH, upload } from "./upload_gateway.mjs";

const registry = loadRegistry();
export const USER_ID = "3b6c1f9e-8a2d-4c7b-9e1f-5a4b3c2d1e0f";
// Organizations whose lists behave in a particular way.
const PAGED_ORG = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
const LOOPING_ORG = "7a1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";
// An item whose sharing the cloud refuses to show, with a detail attached, and one whose
// sharing it refuses to change.
const DENIED_ITEM = "9e8d7c6b-5a49-4382-b716-05f4e3d2c1b0";
const FROZEN_ITEM = "5d4c3b2a-1908-4f7e-a6d5-c4b3a2918070";
// An item whose sharing answer comes without its state.
const BLANK_ITEM = "4c3b2a19-0807-4e6d-95c4-b3a291807f6e";

const record = createContextKey(undefined);

function page(items, cursor, pages) {
  const index = cursor === "" ? 0 : pages.indexOf(cursor) + 1;
  if (index < 0 || index > pages.length) throw new ConnectError(`unknown cursor "${cursor}"`, Code.InvalidArgument);
  const size = Math.ceil(items.length / (pages.length + 1));
  return {
    items: items.slice(index * size, (index + 1) * size),
    pagination: { nextCursor: index < pages.length ? pages[index] : "", totalCount: items.length, hasTotalCount: true },
  };
}

function note(ctx, method, req) {
  const rec = ctx.values.get(record);
  if (rec) rec.request = toJson(method.input, req, { registry });
}

function skill(i) {
  return { id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`, name: `skill-${i}`, version: i, description: "d".repeat(200) };
}

const implementations = {
  ...studio(registry),
  AccountService: {
    getMe: () => ({
      user: {
        id: USER_ID, email: "ada@example.com", name: "Ada Lovelace", termsAccepted: true,
        onboardedAt: timestampFromDate(new Date(Date.UTC(2025, 0, 2, 3, 4, 5))), language: "it", theme: "dark",
      },
    }),
    // Echoes which settings arrived, so presence can be seen from the client: "unset" for absent.
    updateUserSettings: (req) => ({ user: { language: req.language ?? "unset", theme: req.theme ?? "unset" } }),
    updateUserProfile: (req) => ({ user: { name: req.name, about: req.about ?? "unset" } }),
  },
  OrganizationService: {
    listOrganizations: () => ({
      organizations: [{ id: PAGED_ORG, name: "Acme", callerRole: 1, buyerType: 2 }],
    }),
    listMemberships: (req) => {
      const all = Array.from({ length: 5 }, (_, i) => ({ id: `m${i}`, userId: `u${i}`, name: `Member ${i}` }));
      const { items, pagination } = page(all, req.pagination?.cursor ?? "", ["m-2", "m-3"]);
      return { memberships: items, pagination };
    },
  },
  SkillService: {
    // Three pages of two, two and one skills; a looping organization answers its cursor back.
    listSkills: (req) => {
      const cursor = req.pagination?.cursor ?? "";
      if (req.organizationId === LOOPING_ORG) {
        return { skills: [skill(1)], pagination: { nextCursor: "again" } };
      }
      const { items, pagination } = page([1, 2, 3, 4, 5].map(skill), cursor, ["page-2", "page-3"]);
      return { skills: items, pagination };
    },
    getSkill: (req) => ({
      skill: { ...skill(1), id: req.skillId, version: req.version ?? 7 },
      files: [{ path: "SKILL.md", content: "---\nname: skill-1\n---\n" + "Instructions. ".repeat(400) }],
    }),
  },
  SharingService: {
    getSharing: (req) => {
      if (req.item?.item.case === "skillId" && req.item.item.value === DENIED_ITEM) {
        throw new ConnectError("sharing_denied: only the owner may share this item", Code.PermissionDenied, undefined, [
          { desc: messageDesc(registry, "ItemOwner"), value: { userId: USER_ID, name: "Ada Lovelace" } },
        ]);
      }
      if (req.item?.item.value === BLANK_ITEM) return {};
      return {
        sharing: {
          owner: { userId: USER_ID, name: "Ada Lovelace" },
          organizationAccess: 2,
          access: 3,
          shares: [
            { grantee: { case: "userId", value: "11111111-1111-4111-8111-111111111111" }, level: 2, name: "Bob" },
            { grantee: { case: "groupId", value: "22222222-2222-4222-8222-222222222222" }, level: 1, name: "Finance" },
          ],
          sharedVersion: 3,
        },
      };
    },
    updateSharing: (req) => {
      if (req.item?.item.value === FROZEN_ITEM) {
        throw new ConnectError("sharing_policy: only admins may share with the organization", Code.FailedPrecondition);
      }
      return {
        sharing: { organizationAccess: req.organizationAccess, shares: req.shares, sharedVersion: req.sharedVersion },
      };
    },
  },
  BillingService: {
    getBillingCatalog: () => ({ catalog: { actionCosts: { ocrPageUnits: 3n, audioMinuteUnits: 20n, trainingPerMinuteUnits: 25n, magicSelectUnits: 1n } } }),
    getUsageAllowance: () => ({ limitCreditUnits: 1000n, usedCreditUnits: 250n, seatType: 2 }),
  },
  ConnectorService: {
    listConnectors: (req) => {
      const all = Array.from({ length: 3 }, (_, i) => ({ id: `c${i}`, name: `Connector ${i}`, connected: true }));
      const { items, pagination } = page(all, req.pagination?.cursor ?? "", ["c-2", "c-3"]);
      return { connectors: items, pagination };
    },
    startConnectorAuthorization: (req) => ({
      authorizationUrl: "https://auth.example.com/authorize?redirect_uri=" + encodeURIComponent(req.appRedirectUri),
    }),
    completeConnectorAuthorization: (req) => {
      if (req.completion.length < 32) throw new ConnectError("completion too short", Code.InvalidArgument);
      return {};
    },
  },
};

const adapter = connectNodeAdapter({
  acceptCompression: [compressionGzip],
  compressMinBytes: 0,
  contextValues: (req) => createContextValues().set(record, req.record),
  routes: (router) => {
    for (const [name, impl] of Object.entries(implementations)) {
      const service = serviceDesc(registry, name);
      const wrapped = {};
      for (const method of service.methods) {
        const fn = impl[method.localName];
        if (!fn) continue;
        // The Studio services take their queued answers after their own checks.
        const own = STUDIO_SERVICES.includes(name);
        wrapped[method.localName] = async (req, ctx) => {
          note(ctx, method, req);
          const next = own ? undefined : queuedAnswer(registry, name, method);
          return create(method.output, next ?? (await fn(req, ctx)));
        };
      }
      router.service(service, wrapped);
    }
  },
});

// The file gateway: GET /files/<name> is answered by the server at OSTREL_FILES_ORIGIN, its
// status, headers and body passed on unchanged.
function gateway(req, res) {
  const origin = process.env.OSTREL_FILES_ORIGIN;
  if (!origin) {
    res.writeHead(404).end();
    return;
  }
  const upstream = httpRequest(origin + req.url.slice("/files".length), { method: "GET" }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  upstream.on("error", () => res.writeHead(502).end());
  upstream.end();
}

// POST /test/answers {"procedure", "answers"} queues the answers of one procedure; {} clears
// every queue. Not recorded.
async function testAnswers(req, res) {
  let body = "";
  for await (const chunk of req) body += chunk;
  queueAnswers(JSON.parse(body || "{}"));
  res.writeHead(204).end();
}

// GET /test/held?n=N answers once N requests (1 without n) are held unanswered. Not recorded.
async function testHeld(req, res) {
  const n = Number(new URL(req.url, "http://stand-in").searchParams.get("n") ?? "1");
  await whenHeld(n);
  res.writeHead(204).end();
}

const server = createServer((req, res) => {
  if (req.method === "POST" && req.url === "/test/answers") return void testAnswers(req, res);
  if (req.method === "GET" && req.url.split("?")[0] === "/test/held") return void testHeld(req, res);
  if (req.method === "POST" && UPLOAD_PATH.test(req.url.split("?")[0])) {
    upload(req, res, (line) => process.stdout.write(JSON.stringify(line) + "\n"));
    return;
  }
  req.record = { procedure: req.url, method: req.method, headers: req.headers };
  if (req.url.startsWith("/files/")) {
    res.on("finish", () => process.stdout.write(JSON.stringify({ ...req.record, status: res.statusCode }) + "\n"));
    gateway(req, res);
    return;
  }
  let encoding = "";
  const writeHead = res.writeHead.bind(res);
  res.writeHead = (status, ...rest) => {
    for (const h of rest) {
      if (Array.isArray(h)) {
        for (let i = 0; i + 1 < h.length; i += 2) if (String(h[i]).toLowerCase() === "content-encoding") encoding = String(h[i + 1]);
      } else if (h && typeof h === "object") {
        for (const [k, v] of Object.entries(h)) if (k.toLowerCase() === "content-encoding") encoding = String(v);
      }
    }
    return writeHead(status, ...rest);
  };
  let written = false;
  res.on("finish", () => {
    if (written) return;
    written = true;
    req.record.status = res.statusCode;
    req.record.responseEncoding = String(res.getHeader("content-encoding") ?? encoding);
    process.stdout.write(JSON.stringify(req.record) + "\n");
  });
  res.on("close", () => {
    if (!written) process.stdout.write(JSON.stringify({ ...req.record, aborted: true }) + "\n");
    written = true;
  });
  adapter(req, res);
});
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + "\n");
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
