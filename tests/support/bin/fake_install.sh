# Shared part of the stand-ins for the install tools (pnpm, npm, yarn, bun, go, cargo, uv),
# sourced after they set fake_tool to their name and fake_upper to it in capitals.
#
# Each start appends one line to $FAKE_INSTALL_LOG (when set): the working folder, a tab, the
# tool's name and its arguments joined by blanks. FAKE_<TOOL>_INSTALL chooses the answer:
#   ok (default)  a line of progress, exit 0
#   fail          FAKE_INSTALL_TEXT (or "<tool>: install failed") on standard error, exit 1
#   big           1,000 bytes of output: "BEGIN", "x" filler, "END"; exit 1
#   hang          waits (60 s) unless it is ended first
#   env           writes its environment to $FAKE_INSTALL_LOG.<tool>.env, exit 0
if [ -n "$FAKE_INSTALL_LOG" ]; then
  printf '%s\t%s %s\n' "$(pwd)" "$fake_tool" "$*" >>"$FAKE_INSTALL_LOG"
fi
mode=$(eval "printf '%s' \"\${FAKE_${fake_upper}_INSTALL:-ok}\"")
case "$mode" in
fail)
  printf '%s\n' "${FAKE_INSTALL_TEXT:-$fake_tool: install failed}" >&2
  exit 1
  ;;
big)
  printf 'BEGIN'
  head -c 992 /dev/zero | tr '\0' 'x'
  printf 'END'
  exit 1
  ;;
hang) exec sleep 60 ;;
env)
  env >"$FAKE_INSTALL_LOG.$fake_tool.env"
  ;;
esac
echo "$fake_tool: done"
exit 0
