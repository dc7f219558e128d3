# Sourced by the benchmark scripts: the row that bench/run gathers into its table (see
# bench/support/verdict.h), and the verdict of a benchmark that cannot run.

# bench_row NAME FIGURE PEER RATIO GOAL MET|MISSED
bench_row() {
  printf 'bench-row\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@"
}

# cannot_run NAME WHY: a missing tool or build is a failure of the run, never a pass.
cannot_run() {
  bench_row "$1" - - - "$2" "CANNOT RUN"
  exit 1
}
