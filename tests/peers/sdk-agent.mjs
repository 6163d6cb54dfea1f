#!/usr/bin/env node
// An ACP agent built on the official ACP SDK (pinned in package-lock.json), so the agents tests can
// prove that our client talks to an implementation of the protocol we did not write.
//
// It answers initialize, session/new and session/prompt. A prompt streams two
// agent_message_chunk updates around one session/request_permission, then ends the turn with
// "end_turn". When SDK_AGENT_LOG names a file, it appends one JSON line per message its handlers
// saw ({"what": method, "value": params or answer}), so a test can check what the SDK parsed.
import * as acp from "@agentclientprotocol/sdk";
import { appendFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";

const logPath = process.env.SDK_AGENT_LOG;
function note(what, value) {
  if (logPath) appendFileSync(logPath, JSON.stringify({ what, value }) + "\n");
}

let sessions = 0;

function chunk(sessionId, text) {
  return {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  };
}

const app = acp
  .agent()
  .onRequest(acp.methods.agent.initialize, ({ params }) => {
    note("initialize", params);
    return {
      protocolVersion: acp.PROTOCOL_VERSION,
      agentCapabilities: { loadSession: false, promptCapabilities: { embeddedContext: true } },
      authMethods: [],
      agentInfo: { name: "sdk-peer", version: "0.0.1" },
    };
  })
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    note("session/new", params);
    sessions += 1;
    return { sessionId: `sdk-session-${sessions}` };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    note("session/prompt", params);
    const { sessionId } = params;
    await client.notify(acp.methods.client.session.update, chunk(sessionId, "Hello "));
    const answer = await client.request(acp.methods.client.session.requestPermission, {
      sessionId,
      toolCall: { toolCallId: "call-1", title: "Write hello.txt", kind: "edit", status: "pending" },
      options: [
        { optionId: "reject", name: "Reject", kind: "reject_once" },
        { optionId: "allow", name: "Allow once", kind: "allow_once" },
      ],
    });
    note("permission", answer);
    const granted = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
    await client.notify(acp.methods.client.session.update, chunk(sessionId, `world (${granted})`));
    return { stopReason: "end_turn" };
  });

const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
