#!/usr/bin/env bash
# The Starter's start cost: packs an executable whose runtime is a trivial
# program (it exits at once) and starts it many times, interleaved with
# starting that trivial program directly and the floor (an empty static
# program with no C library). Prints the median time of each, their
# difference (the Starter's own cost, from its exec to the runtime's exec),
# its ratio to the direct start and to the floor.
#
#   bench/starter/run.sh [--runs N] [--bin DIR] [--starter FILE]...
#
# --bin names the folder holding velm-pack and velm-starter (default:
# build/bin). Each --starter adds a Starter to compare (a static and a
# dynamic link, say); without one, DIR/velm-starter is measured.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin="$here/../../build/bin"
runs=2000
starters=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --starter) starters+=("$2"); shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
[[ ${#starters[@]} -gt 0 ]] || starters=("$bin/velm-starter")
for program in "$bin/velm-pack" "${starters[@]}"; do
  [[ -x "$program" ]] || { echo "run.sh: $program not found; build it first" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The trivial runtime: an ordinary dynamically linked C program, as the real
# runtime is.
printf 'int main(void) { return 0; }\n' | cc -O2 -x c - -o "$work/trivial"

# The floor of any exec on this machine: a static program with no C library
# that exits at once. The Starter is one such exec plus its own work.
cat > "$work/empty.c" <<'C'
void _start(void)
{
    __asm__ volatile("mov $60, %eax\n\txor %edi, %edi\n\tsyscall");
}
C
cc -O2 -static -nostdlib "$work/empty.c" -o "$work/empty"

# The timer starts each command with posix_spawn and waits for it, one run of
# each command in turn, so that a slow spell of the machine hits all alike.
cat > "$work/spawn_timer.c" <<'C'
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
extern char** environ;
static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}
static int by_value(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}
int main(int argc, char** argv)
{
    int runs = atoi(argv[1]);
    int commands = argc - 2;
    double* times = malloc(sizeof(double) * (size_t)runs * (size_t)commands);
    for (int i = 0; i < runs; ++i) {
        for (int c = 0; c < commands; ++c) {
            char* args[] = {argv[2 + c], NULL};
            double start = now_us();
            pid_t pid;
            int status;
            if (posix_spawn(&pid, argv[2 + c], NULL, NULL, args, environ) != 0
                || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)
                || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "spawn_timer: %s did not run cleanly\n", argv[2 + c]);
                return 1;
            }
            times[(size_t)c * (size_t)runs + (size_t)i] = now_us() - start;
        }
    }
    for (int c = 0; c < commands; ++c) {
        double* t = times + (size_t)c * (size_t)runs;
        qsort(t, (size_t)runs, sizeof(double), by_value);
        printf("%s %.1f %.1f\n", argv[2 + c], t[runs / 2], t[runs / 10]);
    }
    return 0;
}
C
cc -O2 "$work/spawn_timer.c" -o "$work/spawn_timer"

packed=()
for i in "${!starters[@]}"; do
  "$bin/velm-pack" -o "$work/packed$i" --starter "${starters[$i]}" --runtime trivial \
    --config-dir etc -- -U --
  packed+=("$work/packed$i")
done

echo "runs: $runs of each, interleaved; times per start, from spawn to exit"
"$work/spawn_timer" "$runs" "$work/trivial" "$work/empty" "${packed[@]}" > "$work/times"
read -r _ direct direct_p10 < <(sed -n 1p "$work/times")
read -r _ empty empty_p10 < <(sed -n 2p "$work/times")
printf '%-44s median %8.1f us  (p10 %8.1f)\n' "trivial runtime started directly" "$direct" "$direct_p10"
printf '%-44s median %8.1f us  (p10 %8.1f)\n' "floor: an empty static program, no C library" "$empty" "$empty_p10"
for i in "${!starters[@]}"; do
  read -r _ median p10 < <(sed -n "$((i + 3))p" "$work/times")
  size=$(stat -c %s "${starters[$i]}")
  printf '%-44s median %8.1f us  (p10 %8.1f)\n' "through ${starters[$i]##*/} ($size bytes)" "$median" "$p10"
  awk -v m="$median" -v d="$direct" -v f="$empty" \
    'BEGIN { printf "  Starter cost %.1f us (target < 1000); ratio %.3f (target <= 1.2)\n", m - d, m / d;
             printf "  Starter cost against the floor: %.2fx (target <= 1.0)\n", (m - d) / f }'
done
