#!/usr/bin/env bash
# tevo-bench invoke takes its JSON arguments inline, from @FILE or from
# standard input ("-"), so a model larger than the command-line limit (128 KiB
# for one argument) still reaches the command; text that is not JSON is the
# command's answer, as in the window.
set -u
bench="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
failures=0

expect() {  # NAME EXPECTED-OUTPUT EXPECTED-STATUS COMMAND...
  local name="$1" want="$2" want_status="$3"
  shift 3
  local got status
  got="$("$@" 2>"$dir/stderr")"
  status=$?
  if [ "$got" != "$want" ] || [ "$status" != "$want_status" ]; then
    echo "FAIL $name: status $status, output: $got"
    cat "$dir/stderr"
    failures=$((failures + 1))
  fi
}

ok='{"ok":{"valid":true,"code":4326,"name":"WGS 84"}}'
# Past the kernel's limit for one command-line argument.
padding="$(head -c 200000 /dev/zero | tr '\0' 'x')"
printf '{"code":4326,"padding":"%s"}' "$padding" > "$dir/big.json"
printf '{"code":"\\ud800"}' > "$dir/surrogate.json"
# Nested far deeper than any command takes: refused while parsing, before
# anything follows the nesting on the stack.
python3 -c 'n = 105000; print("{\"code\":4326,\"x\":" + "[" * n + "]" * n + "}")' > "$dir/deep.json"

expect inline "$ok" 0 "$bench" invoke validate_epsg '{"code":4326}'
expect file "$ok" 0 "$bench" invoke validate_epsg "@$dir/big.json"
expect stdin "$ok" 0 sh -c '"$1" invoke validate_epsg - < "$2"' sh "$bench" "$dir/big.json"
expect not-json '{"err":"invalid args `code` for command `validate_epsg`: parse error at line 1, column 16: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '"'"'\"\\ud800\"'"'"'"}' 0 \
  "$bench" invoke validate_epsg "@$dir/surrogate.json"
expect deep '{"err":"invalid args `x` for command `validate_epsg`: recursion limit exceeded: arrays and objects nested more than 128 deep"}' 0 \
  "$bench" invoke validate_epsg "@$dir/deep.json"
expect missing-file "" 2 "$bench" invoke validate_epsg "@$dir/none.json"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "6 passed, 0 failed"
