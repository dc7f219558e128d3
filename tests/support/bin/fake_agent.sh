# Shared part of the stand-ins for the agent tools, sourced by claude, codex, agy, gemini and grok
# after they set fake_tool to their name and fake_upper to it in capitals. Nothing here starts a
# process before the tool's own work: some tests give the tools little time.
#
# Every start appends "<tool> <args...>" to $FAKE_AGENT_DIR/starts, so tests can count starts.
# The answer of each operation is chosen by FAKE_<TOOL>_<OP> (TOOL: CLAUDE CODEX AGY GEMINI GROK;
# OP: VERSION STATUS LOGIN LOGOUT WORK):
#   ok (default)  answers as the tool does when all is well
#   fail          a line on standard error, exit 1
#   silent        no output, exit 1
#   big           5,000 bytes of output ending in "END", exit 1
#   quota         a rate-limit error on standard error, exit 1
#   hang          waits (60 s) unless it is ended first
#   longline      one line of 9 MiB, then waits (30 s) unless it is ended first
#   warn          (STATUS) the normal answer plus a warning on standard error
# FAKE_<TOOL>_REFUSE names a flag the tool refuses as unknown. A FIFO at $FAKE_AGENT_DIR/gate
# makes "claude --version" read one line from it first, so tests can hold a probe open; one at
# $FAKE_AGENT_DIR/<tool>.<op>.gate (op in lower case) holds that operation the same way.
# Work and chat forms record args (one per line, and NUL-separated as argv), prompt, cwd and env
# in $FAKE_AGENT_DIR as the lane-mode stand-ins do; the other operations record env as
# $FAKE_AGENT_DIR/<tool>.<op>.env.

rec="$FAKE_AGENT_DIR"
if [ -n "$rec" ]; then
  printf '%s %s\n' "$fake_tool" "$*" >>"$rec/starts"
fi

# The mode of an operation: fake_mode STATUS
fake_mode() {
  eval "printf '%s' \"\${FAKE_${fake_upper}_$1:-ok}\""
}

fake_record_env() {
  if [ -n "$rec" ]; then env >"$rec/$fake_tool.$1.env"; fi
}

# Applies a failing mode and exits; returns for ok and warn.
fake_behave() {
  op="$1"
  gate="$rec/$fake_tool.$(printf '%s' "$op" | tr 'A-Z' 'a-z').gate"
  if [ -n "$rec" ] && [ -p "$gate" ]; then read -r _ <"$gate"; fi
  mode=$(fake_mode "$op")
  case "$mode" in
  fail)
    echo "fake $fake_tool: $(printf '%s' "$op" | tr 'A-Z' 'a-z') failed" >&2
    exit 1
    ;;
  silent) exit 1 ;;
  big)
    head -c 4997 /dev/zero | tr '\0' 'x'
    echo "END"
    exit 1
    ;;
  quota)
    echo "Error: 429 Too Many Requests: usage limit reached, try again later" >&2
    exit 1
    ;;
  hang) exec sleep 60 ;;
  longline)
    head -c 9437184 /dev/zero | tr '\0' 'a'
    echo
    exec sleep 30
    ;;
  esac
}

# Refuses the flag named by FAKE_<TOOL>_REFUSE when it is among the arguments.
fake_refuse() {
  eval "refused=\"\${FAKE_${fake_upper}_REFUSE:-}\""
  [ -n "$refused" ] || return 0
  for a in "$@"; do
    if [ "$a" = "$refused" ]; then
      echo "error: unknown option '$refused'" >&2
      exit 1
    fi
  done
}

# Records a work or chat run.
fake_record_run() {
  if [ -n "$rec" ]; then
    printf '%s\n' "$@" >"$rec/args"
    printf '%s\0' "$@" >"$rec/argv"
    printf '%s' "$fake_prompt" >"$rec/prompt"
    pwd >"$rec/cwd"
    env >"$rec/env"
  fi
}

# The value after the flag $1 among the remaining arguments.
fake_arg_after() {
  flag="$1"
  shift
  while [ $# -gt 0 ]; do
    if [ "$1" = "$flag" ]; then
      printf '%s' "$2"
      return 0
    fi
    shift
  done
  return 1
}

# A plain-text reply, wrapped in a json fence when the WORK mode is "fence".
fake_plain_reply() {
  reply="$1"
  if [ "$(fake_mode WORK)" = "fence" ]; then
    printf '```json\n%s\n```\n' "$reply"
  else
    printf '%s\n' "$reply"
  fi
}
