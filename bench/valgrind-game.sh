#!/usr/bin/env bash
# Runs the packed game under valgrind (memcheck) in a virtual display of its
# own for a game of at least a minute, the space bar pressed at a steady
# rhythm, following the exec chain: the Starter, then velmok with the game's
# modules loaded from memory. Prints what valgrind found in each process.
#
#   bench/valgrind-game.sh [--build DIR | --game FILE] [--static-starter]
#                          [--seconds N] [--logs DIR] [--gen-suppressions]
#
#   --build DIR          build the packed game with symbols (RelWithDebInfo) in
#                        DIR and run it (default: build-valgrind)
#   --static-starter     build it with the Starter linked statically, as it is
#                        delivered. By default the Starter is linked
#                        dynamically for this run: in a static program memcheck
#                        cannot replace the C library's malloc and string
#                        functions, so it checks no heap use of the Starter and
#                        reports glibc's word-at-a-time string reads as
#                        uninitialised values in the Starter's own frames
#                        (docs/robustness.md). The Starter's code is the same.
#   --game FILE          run this packed game instead; its runtime velmok is
#                        the one beside it
#   --seconds N          how long the space bar keeps the bird up (default 70)
#   --logs DIR           where the log, the game's output and the run folder
#                        go (default: a new folder under /tmp)
#   --gen-suppressions   also write a suppression for every error (to add
#                        entries for system libraries to tests/valgrind.supp)
#
# The rhythm, chosen so that the bird survives without the script seeing the
# game, whatever speed the game runs at under valgrind (at most 28 ticks a
# second): a space every 150 ms keeps the bird rising, and an "s" after every
# six spaces (about once a second, 29 ticks or fewer) starts a new world
# before the first pipe can reach the bird (35 ticks or more even with a
# few slow pick-ups running) and before it can climb off the scene. Every
# climb sweeps the bird through the pick-ups' heights, so some are picked up
# and the row of active ones is drawn. After N seconds a last "s" is pressed
# and the keys stop: the bird falls to the ground and the game ends with its
# final line.
#
# Exit status: 0 when valgrind reports no error (definite and indirect leaks
# count as errors) in any process, 1 otherwise, 2 when the run itself failed
# (no window, the game ended before the keys stopped, a tool missing).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

build=build-valgrind
game=
seconds=70
logs=
gen=()
static=OFF
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --game) game=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --logs) logs=$2; shift 2 ;;
    --gen-suppressions) gen=(--gen-suppressions=all); shift ;;
    --static-starter) static=ON; shift ;;
    --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "valgrind-game: unknown option $1 (try --help)" >&2; exit 2 ;;
  esac
done

for tool in valgrind Xvfb xdotool objcopy; do
  command -v "$tool" >/dev/null || { echo "valgrind-game: $tool is not installed" >&2; exit 2; }
done

if [[ -z "$game" ]]; then
  # Symbols for the Starter and velmok (the modules are stripped in every
  # build: they are loaded from memory). Other builds may share the machine.
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGAPBIRD_TESTS=OFF \
    -DGAPBIRD_BENCH=OFF -DVELM_STARTER_STATIC="$static" >/dev/null
  lock=()
  [[ -e /tmp/gapbird-build.lock ]] && command -v flock >/dev/null && lock=(flock /tmp/gapbird-build.lock)
  "${lock[@]}" cmake --build "$build" --target gapbird -j "$(nproc)" >/dev/null
  game=$build/bin/gapbird
fi
runtime=$(dirname "$game")/velmok
[[ -x "$game" && -x "$runtime" ]] || { echo "valgrind-game: no game and runtime at $game" >&2; exit 2; }
[[ -n "$logs" ]] || logs=$(mktemp -d /tmp/gapbird-valgrind.XXXXXX)
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)

# The run folder. velmok reads the program image from the file named by its
# argument zero, and valgrind, when it follows an exec, replaces argument
# zero by the path that was executed: under valgrind velmok is told to read
# its own file. So the velmok of the run folder is the runtime followed by
# the game's own bytes from the runtime's end onwards: an ELF file that runs
# as velmok (the loader maps only its segments) and holds the program image
# at the very offsets the Starter passes after -k. The runtime's debugging
# information goes to a file of its own so that it ends before the image.
run=$logs/run
rm -rf "$run"
mkdir -p "$run"
cp "$game" "$run/gapbird"
printf '#!/bin/sh\nshift_to_k() { while [ "$#" -gt 0 ] && [ "$1" != -k ]; do shift; done; echo "$2"; }\nshift_to_k "$@"\n' >"$run/velmok"
chmod +x "$run/velmok"
image=$("$run/gapbird")
objcopy --only-keep-debug "$runtime" "$run/velmok.debug"
objcopy --strip-debug --add-gnu-debuglink="$run/velmok.debug" "$runtime" "$run/velmok.elf"
elf_size=$(stat -c %s "$run/velmok.elf")
if ! [[ "$image" =~ ^[0-9]+$ ]] || (( elf_size > image )); then
  echo "valgrind-game: the runtime ($elf_size bytes) does not end before the image (offset $image)" >&2
  exit 2
fi
{ cat "$run/velmok.elf"; tail -c +"$(( elf_size + 1 ))" "$run/gapbird"; } >"$run/velmok"
rm "$run/velmok.elf"
chmod +x "$run/velmok"

# A display of our own.
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 800x1000x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
game_pid=
typist=
cleanup() {
  if [[ -n "$typist" ]]; then kill "$typist" 2>/dev/null || true; fi
  if [[ -n "$game_pid" ]]; then kill "$game_pid" 2>/dev/null || true; fi
  kill "$xvfb" 2>/dev/null || true
  rm -f "$fifo"
}
trap cleanup EXIT
read -r -t 20 number <"$fifo" || { echo "valgrind-game: Xvfb did not start" >&2; exit 2; }
export DISPLAY=":$number"

# One log for the whole chain: the valgrind that follows the exec writes to
# the same descriptor after the Starter's part. Markers around every error
# let each process's errors be counted.
log=$logs/memcheck.log
# A child that libdbus forks (and that exits without an exec) would repeat
# the parent's leak report: it stays silent.
valgrind --tool=memcheck --trace-children=yes --child-silent-after-fork=yes \
  --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
  --num-callers=40 --error-markers=ERROR-BEGIN,ERROR-END \
  --suppressions="$repo/tests/valgrind.supp" "${gen[@]}" --log-fd=9 \
  "$run/gapbird" >"$logs/stdout" 2>"$logs/stderr" 9>"$log" &
game_pid=$!

# The window appears once velmok has loaded the modules and drawn the first
# frame: slow under valgrind.
if ! wid=$(timeout 300 xdotool search --sync --name '^World$' 2>/dev/null | head -n 1) || [[ -z "$wid" ]]; then
  echo "valgrind-game: no game window within 5 minutes; the game said:" >&2
  cat "$logs/stderr" >&2
  exit 2
fi
started=$(date +%s)
echo "valgrind-game: window $wid on $DISPLAY; keeping the bird up for $seconds s (logs in $logs)"

# The whole run as one typing run: a space every 150 ms, an "s" after every
# six spaces, and a last "s" after which the bird falls.
keys=()
presses=$(( seconds * 1000 / 150 ))
for (( i = 1; i <= presses; i++ )); do
  if (( i % 7 == 0 )); then keys+=(s); else keys+=(space); fi
done
keys+=(s)
xdotool windowfocus --sync "$wid" key --delay 150 "${keys[@]}" 2>"$logs/xdotool.err" &
typist=$!

status=0
while kill -0 "$typist" 2>/dev/null; do
  if ! kill -0 "$game_pid" 2>/dev/null; then
    echo "valgrind-game: the game ended after $(( $(date +%s) - started )) s, before the keys stopped" >&2
    status=2
    break
  fi
  sleep 1
done
typist=
stopped=$(date +%s)
# Falling from a new world to the ground takes 21 ticks; valgrind then
# checks for leaks.
for (( i = 0; i < 600; i++ )); do
  kill -0 "$game_pid" 2>/dev/null || break
  sleep 1
done
if kill -0 "$game_pid" 2>/dev/null; then
  echo "valgrind-game: the game did not end within 10 minutes after the keys stopped" >&2
  kill "$game_pid" 2>/dev/null || true
  status=2
fi
game_status=0
wait "$game_pid" || game_status=$?
game_pid=
ended=$(date +%s)

echo "valgrind-game: keys for $(( stopped - started )) s, the game ended $(( ended - stopped )) s later" \
     "with status $game_status"
echo "valgrind-game: final line: $(head -c 400 "$logs/stdout")"
if [[ -s "$logs/stderr" ]]; then
  echo "valgrind-game: the game said on standard error:"
  head -n 20 "$logs/stderr"
fi

# Each process image of the chain starts a "Command:" section of the log.
awk '
  /^==[0-9]+== Command: / { n++; sub(/^==[0-9]+== Command: /, ""); cmd[n] = $0 }
  /^ERROR-BEGIN/ { errors[n]++ }
  /^==[0-9]+== ERROR SUMMARY:/ { sub(/^==[0-9]+== /, ""); summary[n] = $0 }
  /^==[0-9]+== +definitely lost:/ { sub(/^==[0-9]+== +/, ""); definite[n] = $0 }
  /^==[0-9]+== +indirectly lost:/ { sub(/^==[0-9]+== +/, ""); indirect[n] = $0 }
  /^==[0-9]+== +suppressed:/ { sub(/^==[0-9]+== +/, ""); suppressed[n] = $0 }
  END {
    for (i = 1; i <= n; i++) {
      printf "process %d: %s\n", i, substr(cmd[i], 1, 100)
      printf "  errors shown: %d\n", errors[i] + 0
      if (summary[i] != "") printf "  %s\n", summary[i]
      else printf "  (no summary: this image was replaced by exec)\n"
      if (definite[i] != "") printf "  %s\n", definite[i]
      if (indirect[i] != "") printf "  %s\n", indirect[i]
      if (suppressed[i] != "") printf "  %s\n", suppressed[i]
    }
  }' "$log"
shown=$(grep -c '^ERROR-BEGIN' "$log" || true)
if (( shown > 0 )); then
  echo "valgrind-game: $shown error(s); see $log"
  (( status == 0 )) && status=1
fi
(( game_status == 0 )) || status=2
exit "$status"
