// A file server that answers every GET /<name> after a fixed latency with a PNG of a fixed size
// (its signature and header chunk, then filler), as a cloud file gateway far away would.
// Environment: LATENCY_MS (default 20), FILE_BYTES (default 32768). Prints {"port": N} as its
// first line and ends when its standard input closes.
import { createServer } from "node:http";

const latency = Number(process.env.LATENCY_MS ?? 20);
const size = Number(process.env.FILE_BYTES ?? 32768);
const body = Buffer.alloc(size, 0x5a);
Buffer.from("89504e470d0a1a0a0000000d49484452", "hex").copy(body);

const server = createServer((req, res) => {
  setTimeout(() => {
    res.writeHead(200, { "content-type": "image/png", "content-length": body.length });
    res.end(body);
  }, latency);
});
server.keepAliveTimeout = 60_000;
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + "\n");
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
