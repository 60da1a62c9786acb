#!/usr/bin/env bash
# Scale benchmark of the conversion: generated LAZ files (format 7) of several
# sizes converted end to end through convert_file on every core; at the sizes
# of ONE_CORE_SIZES also on one core (taskset); when REF_BENCH names another
# tevo-bench (an older build), that binary converts the same file in the same
# run, the two taking turns at going first. One decode of the input with our
# reader on every core (and on one core at ONE_CORE_SIZES) is the floor the
# conversion is measured against.
#
# Per size, medians of: wall time, Mpts/s, peak RSS, CPU time of all
# threads, bytes spilled (what the process wrote besides the output; on this
# path only the writer's spill file), and the phases of the conversion (scan
# of the input, placement of the points, close, verification). Ratios: one
# core / all cores, REF_BENCH / this build, and every size's rate per point
# against that of the first size, each binary against itself in this run.
#
#   bench/scale_bench.sh [BUILD_DIR]
#   env: SIZES ("10000000 100000000 300000000"; the first is the reference
#          of the per-point ratios), RUNS (3, or one count per size, such as
#          "5 3 2"), ONE_CORE_SIZES (the first size; "" for none: a one-core
#          run at 300 M takes long), CORE (0: the core of the one-core runs),
#          WORK (scratch dir; one outside the build folder keeps the inputs across
#          rebuilds), REF_BENCH (optional)
#
# Disk: the inputs stay in WORK (about 10 bytes a point: 3 GB at 300 M); while
# a conversion runs, its output takes as much again and the spill file up to
# 36 bytes a point beyond the writer's memory budget (9 GB at 300 M).
set -euo pipefail
. "$(dirname "$0")/lib.sh" "$@"
sizes="${SIZES:-10000000 100000000 300000000}"
read -r -a size_list <<<"$sizes"
first="${size_list[0]}"
read -r -a runs_list <<<"${RUNS:-3}"
one_core_sizes="${ONE_CORE_SIZES-$first}"
core="${CORE:-0}"
work="$(scratch_dir bench-scale)"
ref="${REF_BENCH:-}"

# get KEY: the number under KEY in the JSON line on stdin, empty without one.
get() { { grep -o "\"$1\":[0-9.]*" || true; } | head -1 | cut -d: -f2; }
med() { [ -z "$1" ] || tr ' ' '\n' <<<"$1" | grep . | median; }
load() { uptime | sed 's/.*load average: //'; }
declare -A rate_all rate_ref
wants_one_core() { [[ " $one_core_sizes " == *" $1 "* ]]; }

echo "cores usable: $(nproc); load at start: $(load); free in $work: $(df -h --output=avail "$work" | tail -1 | tr -d ' ')"
for si in "${!size_list[@]}"; do
  n="${size_list[$si]}"
  runs="${runs_list[$si]:-${runs_list[0]}}"
  input="$work/gen-$n-f7.laz"
  output="$work/out-$n.copc.laz"
  [ -f "$input" ] || "$bench" gen --points "$n" --format 7 --out "$input" >&2
  declare -A s=() m=() c=() sp=() scan=() place=() close=() verify=()
  # measure CASE COMMAND...: one run, its figures kept under CASE.
  measure() {
    local k="$1" line
    shift
    line="$("$@" | grep '^{"what"' | tail -1)"
    s[$k]+="$(get seconds <<<"$line") "
    m[$k]+="$(get peakRssMiB <<<"$line") "
    if [[ $k == convert_* ]]; then
      local w cl
      w="$(get writeSeconds <<<"$line")"
      cl="$(get closeSeconds <<<"$line")"
      c[$k]+="$(get cpuSeconds <<<"$line") "
      sp[$k]+="$(get writtenBesideOutputBytes <<<"$line") "
      scan[$k]+="$(get scanSeconds <<<"$line") "
      verify[$k]+="$(get verifySeconds <<<"$line") "
      if [ -n "$w" ] && [ -n "$cl" ]; then
        place[$k]+="$(awk -v w="$w" -v c="$cl" 'BEGIN { print w - c }') "
        close[$k]+="$cl "
      fi
    fi
    printf '  run: %-12s %s\n' "$k" "$line"
  }
  echo "input: $n points, format 7 LAZ ($(stat -c %s "$input") bytes), $runs runs each; load at start: $(load)"
  for ((i = 1; i <= runs; i++)); do
    measure decode_all "$bench" convert-decode "$input" 0
    if wants_one_core "$n"; then measure decode_one taskset -c "$core" "$bench" convert-decode "$input" 0; fi
    # The two binaries take turns at going first, so that neither always
    # meets the page cache as the other left it. On a virtual machine the
    # first conversion after the decodes also meets memory the host has
    # taken back, and pays for every page of it (here up to 1.5 times the
    # time at 10 M): an untimed conversion of the first size's input takes
    # that, so that an odd run count does not put it on one binary more.
    "$bench" convert "$work/gen-$first-f7.laz" "$output" >/dev/null
    rm -f "$output"
    order=(new ref)
    ((i % 2)) || order=(ref new)
    for who in "${order[@]}"; do
      if [ "$who" = new ]; then
        measure convert_all "$bench" convert "$input" "$output"
      elif [ -n "$ref" ]; then
        measure convert_ref "$ref" convert "$input" "$output"
      fi
    done
    if wants_one_core "$n"; then measure convert_one taskset -c "$core" "$bench" convert "$input" "$output"; fi
  done
  rm -f "$output"
  echo "  medians:      wall s   Mpts/s   peak MiB    cpu s  spill GB  | scan s  place s  close s  verify s"
  for k in convert_all convert_one convert_ref decode_all decode_one; do
    [ -n "${s[$k]:-}" ] || continue
    awk -v k="$k" -v n="$n" -v t="$(med "${s[$k]}")" -v mem="$(med "${m[$k]}")" -v cpu="$(med "${c[$k]:-}")" \
      -v sp="$(med "${sp[$k]:-}")" -v sc="$(med "${scan[$k]:-}")" -v pl="$(med "${place[$k]:-}")" \
      -v cl="$(med "${close[$k]:-}")" -v ve="$(med "${verify[$k]:-}")" 'BEGIN {
      printf "  %-12s %8.2f  %7.2f  %9.1f  %7s  %8s  | %6s  %7s  %7s  %8s\n", k, t, n / t / 1e6, mem, f(cpu, 1, 1),
        f(sp, 1e9, 2), f(sc, 1, 2), f(pl, 1, 2), f(cl, 1, 2), f(ve, 1, 2)
    }
    # v / scale to `digits` decimals, "-" where the binary does not give v.
    function f(v, scale, digits) { return v == "" ? "-" : sprintf("%." digits "f", v / scale) }'
  done
  all=$(med "${s[convert_all]}")
  rate_all[$n]=$(awk -v n="$n" -v t="$all" 'BEGIN { print n / t / 1e6 }')
  awk -v t="$all" -v cpu="$(med "${c[convert_all]}")" -v da="$(med "${s[decode_all]}")" 'BEGIN {
    printf "  convert on all cores: %.2f cores busy on average; time %.2fx the decode on all cores\n", cpu / t, t / da
  }'
  if [ -n "${s[convert_one]:-}" ]; then
    awk -v a="$all" -v o="$(med "${s[convert_one]}")" -v da="$(med "${s[decode_all]}")" \
      -v do1="$(med "${s[decode_one]}")" 'BEGIN {
      printf "  ratio one core / all cores: convert %.2fx, decode %.2fx\n", o / a, do1 / da }'
  fi
  if [ -n "${s[convert_ref]:-}" ]; then
    r=$(med "${s[convert_ref]}")
    rate_ref[$n]=$(awk -v n="$n" -v t="$r" 'BEGIN { print n / t / 1e6 }')
    awk -v a="$all" -v r="$r" 'BEGIN { printf "  ratio REF_BENCH / this build (time): %.3fx\n", r / a }'
  fi
  unset s m c sp scan place close verify
done

echo "rate per point against $first points (medians, each binary against itself):"
for n in "${size_list[@]}"; do
  awk -v n="$n" -v a="${rate_all[$n]}" -v a0="${rate_all[$first]}" -v r="${rate_ref[$n]:-}" \
    -v r0="${rate_ref[$first]:-}" 'BEGIN {
    printf "  %10d points: this build %.2f Mpts/s, %.3fx", n, a, a / a0
    if (r != "" && r0 != "") printf "; REF_BENCH %.2f Mpts/s, %.3fx", r, r / r0
    printf "\n"
  }'
done
echo "targets on 8 cores: 300 M at >= 4 Mpts/s and >= 0.90x the 10 M rate, peak under 2560 MiB"
echo "load at end: $(load)"
