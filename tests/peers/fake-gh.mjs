#!/usr/bin/env node
// A stand-in for the GitHub command-line program in tests. Every run appends its arguments and
// folder to $FAKE_GH_LOG (one JSON line) and answers from the JSON state file $FAKE_GH_STATE:
//
//   repo     "owner/name", or null for a folder without a GitHub repository
//   mode     "" normally; "sleep" (hangs), "background" (exits, a child keeps stdout open),
//            "signed_out", "silent" (fails without a word), "bad_json", "no_state_reason" (an
//            older program without that field), "status_500" (the incremental list fails),
//            "page_2_fails" (every list's second page fails)
//   items    [{number, kind: "issue"|"pr", title, state: "open"|"closed", state_reason, merged,
//             updated_at, body, labels, author, head_ref, base_ref, fork: {owner, clone_url,
//             ssh_url}, head_owner}]
//   merge    the repository's merge settings; auth: the hosts answer (null: signed out)
//   clock    counts the edits this program makes (merges, closes), each a new updated_at
//
// Lists come in pages of 100; the incremental list ("--include") answers with a status line and an
// ETag, and 304 when If-None-Match names the tag of the same answer.
//
// What hangs ("sleep" and the child of "background") hangs while the test program whose process
// id is $FAKE_GH_TEST_PID runs, else 30 s: never longer than the test that started it.
import { spawn } from 'node:child_process';
import { appendFileSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';

const args = process.argv.slice(2);
const statePath = process.env.FAKE_GH_STATE;
if (process.env.FAKE_GH_LOG) {
  appendFileSync(process.env.FAKE_GH_LOG, JSON.stringify({ args, cwd: process.cwd() }) + '\n');
}
const state = statePath ? JSON.parse(readFileSync(statePath, 'utf8')) : {};
const items = state.items ?? [];
const repo = state.repo;
const owner = repo ? repo.split('/')[0] : '';
const PER_PAGE = 100;

function save() {
  writeFileSync(statePath + '.tmp', JSON.stringify(state));
  renameSync(statePath + '.tmp', statePath);
}
function out(value) {
  process.stdout.write(typeof value === 'string' ? value : JSON.stringify(value));
}
function failWith(text, code = 1) {
  if (text) process.stderr.write(text + '\n');
  process.exit(code);
}
function tick() {
  state.clock = (state.clock ?? 0) + 1;
  return new Date(Date.UTC(2030, 0, 1) + state.clock * 1000).toISOString().replace('.000', '');
}
function find(n) {
  return items.find((i) => String(i.number) === String(n));
}
function url(i) {
  return `https://github.com/${repo}/${i.kind === 'pr' ? 'pull' : 'issues'}/${i.number}`;
}
function headRepo(i) {
  if (!i.fork) return { owner: { login: owner }, fork: false };
  return { owner: { login: i.fork.owner }, fork: true, clone_url: i.fork.clone_url, ssh_url: i.fork.ssh_url };
}
function issueObject(i) {
  const o = {
    number: i.number, title: i.title ?? '', html_url: url(i), user: { login: i.author ?? 'ana' },
    updated_at: i.updated_at, state: i.state, state_reason: i.state_reason ?? null,
    labels: (i.labels ?? []).map((name) => ({ name })), assignees: [], body: i.body ?? null,
  };
  if (i.kind === 'pr') o.pull_request = { merged_at: i.merged ? i.updated_at : null };
  return o;
}
function pullObject(i) {
  return {
    number: i.number, title: i.title ?? '', html_url: url(i), user: { login: i.author ?? 'ana' },
    updated_at: i.updated_at, state: i.state, merged_at: i.merged ? i.updated_at : null,
    labels: (i.labels ?? []).map((name) => ({ name })), assignees: [], requested_reviewers: [],
    body: i.body ?? null, head: { ref: i.head_ref ?? null, repo: headRepo(i) },
    base: { ref: i.base_ref ?? 'main', repo: { owner: { login: owner } } },
  };
}
function page(list, query) {
  const n = Number(query.get('page') ?? '1');
  return list.slice((n - 1) * PER_PAGE, n * PER_PAGE);
}
function byUpdate(a, b) {
  return a.updated_at < b.updated_at ? -1 : a.updated_at > b.updated_at ? 1 : a.number - b.number;
}
function pick(obj, fields) {
  const o = {};
  for (const f of fields) if (f in obj) o[f] = obj[f];
  return o;
}

function api(path, rest) {
  const [route, qs] = path.split('?');
  const query = new URLSearchParams(qs ?? '');
  const parts = route.split('/');  // repos, owner, name, kind, [n]
  const kind = parts[3];
  const n = parts[4];
  if (state.mode === 'page_2_fails' && query.get('page') === '2') failWith('gh: Bad Gateway (HTTP 502)');
  if (query.get('state') === 'all') {
    if (state.mode === 'status_500') return out('HTTP/2.0 500 Internal Server Error\r\n\r\n{}');
    const since = query.get('since');
    const list = items.filter((i) => !since || i.updated_at >= since).sort(byUpdate);
    const body = JSON.stringify(page(list, query).map(issueObject));
    if (!rest.includes('--include')) return out(body);
    const tag = 'W/"' + createHash('sha1').update(body).digest('hex') + '"';
    const h = rest.indexOf('-H');
    const wanted = h >= 0 ? rest[h + 1].replace(/^If-None-Match: /, '') : null;
    if (wanted === tag) {
      out(`HTTP/2.0 304 Not Modified\r\nEtag: ${tag}\r\n\r\n`);
      process.exit(1);
    }
    return out(`HTTP/2.0 200 OK\r\nContent-Type: application/json\r\nEtag: ${tag}\r\n\r\n${body}`);
  }
  if (n !== undefined) {
    const i = find(n);
    if (!i || (kind === 'pulls' && i.kind !== 'pr')) failWith('gh: Not Found (HTTP 404)');
    return out(kind === 'pulls' ? pullObject(i) : issueObject(i));
  }
  const open = items.filter((i) => i.state === 'open');
  if (kind === 'pulls') return out(page(open.filter((i) => i.kind === 'pr'), query).map(pullObject));
  return out(page(open, query).map(issueObject));
}

function view(kind, n, fields) {
  const i = find(n);
  if (!i || i.kind !== kind) failWith(`GraphQL: Could not resolve to an issue or pull request with the number of ${n}.`);
  const wanted = fields.split(',');
  if (state.mode === 'no_state_reason' && wanted.includes('stateReason')) {
    failWith('Unknown JSON field: "stateReason"\nAvailable fields:\n  number\n  title');
  }
  const o = {
    number: i.number, title: i.title ?? '', url: url(i), author: { login: i.author ?? 'ana' },
    updatedAt: i.updated_at, labels: (i.labels ?? []).map((name) => ({ name })),
    stateReason: (i.state_reason ?? '').toUpperCase(), body: i.body ?? '',
    comments: (i.comments ?? []).map((c) => ({ author: { login: c.author }, body: c.body, createdAt: c.created_at })),
    headRefName: i.head_ref ?? '', baseRefName: i.base_ref ?? 'main', isCrossRepository: !!i.fork,
    maintainerCanModify: false, headRepository: { name: repo ? repo.split('/')[1] : '' },
  };
  if (i.head_owner !== null) o.headRepositoryOwner = { login: i.head_owner ?? (i.fork ? i.fork.owner : owner) };
  out(pick(o, wanted));
}

function main() {
  const testPid = process.env.FAKE_GH_TEST_PID;
  if (state.mode === 'sleep') {
    if (testPid) {
      setInterval(() => {
        try {
          process.kill(Number(testPid), 0);
        } catch {
          process.exit(0);
        }
      }, 100);
    } else {
      setTimeout(() => {}, 30000);
    }
    return;
  }
  if (state.mode === 'background') {
    const hang = testPid ? ['-c', `while kill -0 ${testPid} 2>/dev/null; do sleep 0.1; done`] : ['-c', 'sleep 30'];
    spawn('sh', hang, { stdio: ['ignore', 'inherit', 'ignore'] }).unref();
    return;
  }
  if (state.mode === 'silent') failWith('');
  if (state.mode === 'bad_json') return out('{nope');
  const [cmd, sub] = args;
  if (cmd === 'auth') {
    if (!state.auth || state.mode === 'signed_out') failWith('You are not logged into any GitHub hosts. To log in, run: gh auth login');
    return out(args.includes('--json') ? { hosts: state.auth } : 'github.com\n  ✓ Logged in to github.com account ana (keyring)\n');
  }
  if (state.mode === 'signed_out') failWith('You are not logged into any GitHub hosts. To log in, run: gh auth login');
  if (cmd === 'repo' && sub === 'view') {
    if (!repo) failWith('no git remotes found');
    const fields = args[args.indexOf('--json') + 1].split(',');
    if (fields.includes('nameWithOwner')) return out({ nameWithOwner: repo });
    return out(pick(state.merge ?? {}, fields));
  }
  if (cmd === 'api') return api(args[1], args.slice(2));
  if ((cmd === 'issue' || cmd === 'pr') && sub === 'view') return view(cmd, args[2], args[args.indexOf('--json') + 1]);
  if (cmd === 'pr' && sub === 'merge') {
    const i = find(args[2]);
    if (!i || i.state !== 'open') failWith('Pull request is not open');
    Object.assign(i, { state: 'closed', merged: true, updated_at: tick() });
    save();
    return out(`✓ Merged pull request #${i.number}\n`);
  }
  if ((cmd === 'issue' || cmd === 'pr') && sub === 'close') {
    const i = find(args[2]);
    if (!i) failWith('Not Found');
    Object.assign(i, { state: 'closed', state_reason: cmd === 'issue' ? 'completed' : null, updated_at: tick() });
    save();
    return out(`✓ Closed #${i.number}\n`);
  }
  failWith(`unknown command ${args.join(' ')}`);
}

main();
