// The reference MCP server for the client tests: the package's own server object behind a
// transport of this file, which carries one JSON-RPC message per POST and sends back the server's
// answer to that id as application/json (notifications and requests of the server are dropped).
// The package's Streamable HTTP endpoint wants an initialized session and an event-stream Accept,
// which the client does not speak; here the SDK still does all the answering.
//
//   node serve.mjs [--tls CERT_PEM_FILE KEY_PEM_FILE]
//
// Listens on 127.0.0.1 at a port the kernel picks and prints that port on a line of its own. A
// request whose target has the query parameter "chunked" is answered with chunked framing (a
// head written before the body), any other with a Content-Length.
import { readFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import { createServer } from "@modelcontextprotocol/server-everything/dist/server/index.js";

const waiting = new Map(); // request id -> the response that carries its answer
const transport = {
  async start() {},
  async close() {},
  async send(message) {
    const res = "id" in message && !("method" in message) ? waiting.get(message.id) : undefined;
    if (!res) return;
    waiting.delete(message.id);
    const body = JSON.stringify(message);
    if (new URL(res.req.url, "http://x").searchParams.has("chunked")) {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.write(body);
      res.end();
    } else {
      res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
      res.end(body);
    }
  },
};
await createServer().server.connect(transport);

function handle(req, res) {
  const parts = [];
  req.on("data", (part) => parts.push(part));
  req.on("end", () => {
    let message;
    try {
      message = JSON.parse(Buffer.concat(parts).toString("utf8"));
    } catch {
      message = undefined;
    }
    if (req.method !== "POST" || typeof message !== "object" || message === null || Array.isArray(message)) {
      res.writeHead(req.method === "POST" ? 400 : 405).end();
      return;
    }
    if ("id" in message) waiting.set(message.id, res);
    else res.writeHead(202).end();
    transport.onmessage?.(message);
  });
}

const tls = process.argv[2] === "--tls";
const server = tls
  ? https.createServer({ cert: readFileSync(process.argv[3]), key: readFileSync(process.argv[4]) }, handle)
  : http.createServer(handle);
server.listen(0, "127.0.0.1", () => process.stdout.write(`${server.address().port}\n`));
