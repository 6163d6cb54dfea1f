#!/usr/bin/env node
// Drives an MCP server with the official MCP SDK's client while one tool call waits: checks that
// the server answers beside it and that cancelling it ends it.
//
// Usage: mcp-concurrent.mjs <server program> [<server argument>...]
// MCP_SERVER_ENV: a JSON object of variables for the server (see mcp-client.mjs).
// MCP_SLOW_CALL: the {"name", "arguments"} of a tool call that waits.
// MCP_QUICK_CALL: the {"name", "arguments"} of a tool call that answers at once.
//
// It starts the slow call, then while it waits makes the quick call, a ping, a request nested 200
// levels deep and a request of over 5 MiB; then cancels the slow call and closes the connection.
// It prints one JSON object on standard output:
// {"quick": {"ms", "result", "slow_waits"}, "ping": {"ms", "slow_waits"}, "deep": {"ms", "result" | "thrown", "code"},
//  "large": {...the same}, "slow": {"thrown"} | {"result"}, "exit": {"code", "signal", "ms"}}
// where "slow_waits" says whether the slow call still waited when the answer came, and "exit" is
// how the server's process ended after the client closed its input, and how long that took (the
// SDK's transport sends SIGTERM to a server still running after 2 s).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, ...args] = process.argv.slice(2);
const env = JSON.parse(process.env.MCP_SERVER_ENV ?? "{}");
const slowCall = JSON.parse(process.env.MCP_SLOW_CALL);
const quickCall = JSON.parse(process.env.MCP_QUICK_CALL);
// Every request but the slow one gets an answer at once from a server that is not held; the
// bound only keeps a held server from stalling the run.
const quick = { timeout: 120000 };

const transport = new StdioClientTransport({ command, args, env, stderr: "inherit" });
const client = new Client({ name: "talvo-tests", version: "0.0.1" });

// Runs `request`, timing it; the result or what it threw.
async function timed(request) {
  const start = performance.now();
  try {
    const result = await request();
    return { ms: performance.now() - start, result };
  } catch (e) {
    return { ms: performance.now() - start, thrown: String(e?.message ?? e), code: e?.code ?? null };
  }
}

function nested(depth) {
  let value = [];
  for (let i = 1; i < depth; ++i) value = [value];
  return value;
}

try {
  await client.connect(transport);
  const child = transport._process;
  const abort = new AbortController();
  let slowSettled = false;
  const slow = client
    .callTool(slowCall, undefined, { signal: abort.signal, timeout: 600000 })
    .then((result) => ({ result }), (e) => ({ thrown: String(e?.message ?? e) }))
    .finally(() => {
      slowSettled = true;
    });

  const quickResult = await timed(() => client.callTool(quickCall, undefined, quick));
  quickResult.slow_waits = !slowSettled;
  const ping = await timed(() => client.ping(quick));
  ping.slow_waits = !slowSettled;
  const deep = await timed(() =>
    client.callTool({ name: "task", arguments: { action: "show", x: nested(200) } }, undefined, quick),
  );
  const large = await timed(() =>
    client.callTool(
      { name: "task", arguments: { action: "new", title: "big", brief: "x".repeat(5 * 1024 * 1024) } },
      undefined,
      quick,
    ),
  );

  abort.abort("the test is done with it");
  const slowOutcome = await slow;

  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const closing = performance.now();
  await client.close();
  const exit = { ...(await exited), ms: performance.now() - closing };

  process.stdout.write(
    JSON.stringify({ quick: quickResult, ping: { ms: ping.ms, thrown: ping.thrown, slow_waits: ping.slow_waits }, deep, large, slow: slowOutcome, exit }) +
      "\n",
  );
} catch (e) {
  process.stderr.write(`mcp-concurrent: ${e?.stack ?? e}\n`);
  process.exit(1);
}
