#!/usr/bin/env node
// An MCP client built on the official MCP SDK (pinned in package-lock.json), so the MCP tests can
// prove that our server talks to an implementation of the protocol we did not write.
//
// Usage: mcp-client.mjs <server program> [<server argument>...]
// MCP_SERVER_ENV: a JSON object of variables for the server. The SDK's stdio transport passes the
//   child only HOME, LOGNAME, PATH, SHELL, TERM and USER of its own environment, so everything the
//   server needs beyond those (VESK_SOCK, VESK_AGENT_ID, ...) has to be named here.
// MCP_CALLS: a JSON array of {"name", "arguments"} tool calls, made one after another.
//
// It connects, lists the tools, makes the calls and prints one JSON object on standard output:
// {"protocolVersion", "serverInfo", "instructions", "tools": [names], "results": [each call's
// result as the SDK parsed it, or {"thrown": message}]}. Any failure to connect exits 1 with the
// message on standard error.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, ...args] = process.argv.slice(2);
const env = JSON.parse(process.env.MCP_SERVER_ENV ?? "{}");
const calls = JSON.parse(process.env.MCP_CALLS ?? "[]");

const transport = new StdioClientTransport({ command, args, env, stderr: "inherit" });
// The version the client settled on, as the SDK hands it to its transport.
let protocolVersion = null;
transport.setProtocolVersion = (version) => {
  protocolVersion = version;
};

const client = new Client({ name: "talvo-tests", version: "0.0.1" });
try {
  await client.connect(transport);
  const { tools } = await client.listTools();
  const results = [];
  for (const call of calls) {
    try {
      results.push(await client.callTool({ name: call.name, arguments: call.arguments ?? {} }));
    } catch (e) {
      results.push({ thrown: String(e?.message ?? e) });
    }
  }
  process.stdout.write(
    JSON.stringify({
      protocolVersion,
      serverInfo: client.getServerVersion(),
      instructions: client.getInstructions(),
      tools: tools.map((t) => t.name),
      results,
    }) + "\n",
  );
  await client.close();
} catch (e) {
  process.stderr.write(`mcp-client: ${e?.stack ?? e}\n`);
  process.exit(1);
}
