#!/usr/bin/env bash
# Runs the shell blocks of the README's "First steps on Linux" as they stand, in a new home with
# the runtime started on its default data root, a git repository at ~/src/app and the scriptable
# test agent as `my-agent`; then checks that each step did what the section says.
#
# Usage: tests/scripts/readme_test.sh <talvo> <talvo-cli> <fake-acp-agent> <README.md>
set -euo pipefail

talvo=$1 cli=$2 agent_bin=$3 readme=$4
work=$(mktemp -d)
runtime=
cleanup() {
  if [ -n "$runtime" ]; then
    kill "$runtime" 2>/dev/null || true
    wait "$runtime" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "readme_test: $*" >&2
  echo "--- what the section's lines printed:" >&2
  cat "$work/out" >&2 || true
  echo "--- the runtime's log:" >&2
  tail -n 40 "$work/runtime.log" >&2 || true
  exit 1
}

export HOME=$work/home
unset TALVO_HOME XDG_CONFIG_HOME TALVO_WORKTREES TALVO_TASKS TALVO_PROJECTS
export TALVO_NO_TRAY=1
mkdir -p "$HOME/.local/bin" "$HOME/src/app"
ln -s "$cli" "$HOME/.local/bin/vesk"
# The test agent answers every prompt with one line of text, with the scenario the README names.
cp "$(dirname "$readme")/tests/fixtures/fake-acp-agent/hello.json" "$work/agent.json"
printf '#!/bin/sh\nexec "%s" "%s"\n' "$agent_bin" "$work/agent.json" > "$HOME/.local/bin/my-agent"
chmod +x "$HOME/.local/bin/my-agent"
export PATH="$HOME/.local/bin:$PATH"
git -C "$HOME/src/app" init -q
git -C "$HOME/src/app" -c user.name=Test -c user.email=test@example.invalid commit -q --allow-empty -m start

"$talvo" 2> "$work/runtime.log" &
runtime=$!
sock="$HOME/.config/talvo/runtime.sock"
for _ in $(seq 600); do
  [ -S "$sock" ] && break
  kill -0 "$runtime" 2>/dev/null || fail "the runtime ended at its start"
  sleep 0.1
done
[ -S "$sock" ] || fail "no socket at $sock after a minute"

# The section's shell blocks, in order, as one script.
awk '/^## First steps on Linux$/ { section = 1; next }
     section && /^## / { exit }
     section && /^```sh$/ { code = 1; next }
     section && /^```$/ { code = 0; next }
     section && code' "$readme" > "$work/steps.sh"
[ -s "$work/steps.sh" ] || fail "the README has no shell lines under \"First steps on Linux\""
(cd "$HOME" && bash -euo pipefail "$work/steps.sh") > "$work/out" 2>&1 || fail "the section's lines failed"

grep -q '"project_id"' "$work/out" || fail "import_project answered no project"
grep -q '"custom_backends":\[{"args":\["--acp"\]' "$work/out" || fail "set_settings did not keep the backend"
grep -Eq '^my-agent +My agent +installed' "$work/out" || fail "vesk backends does not show my-agent installed"
[ "$(grep -c '^Hello from the test agent\.$' "$work/out")" -eq 2 ] || fail "vesk read does not show both answers"
grep -q 'Try the runtime' "$work/out" || fail "the task is not listed"
grep -q '^saved · greet · rev 1$' "$work/out" || fail "vesk flow put did not save the definition"
grep -q '^emitted · topic=greet.asked' "$work/out" || fail "vesk emit did not emit"
# The emitted event starts a run of the enabled definition, which ends once its agent answered.
for _ in $(seq 600); do
  vesk flow list > "$work/flows" 2>&1 || true
  grep -Eq '^  run r[0-9a-f]+  done' "$work/flows" && exit 0
  sleep 0.1
done
cat "$work/flows" >> "$work/out"
fail "the event started no run that finished within a minute"
