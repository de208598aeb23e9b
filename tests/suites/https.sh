#!/usr/bin/env bash
# The update engine over HTTPS against nginx on 127.0.0.1, through the router
# exactly as the page calls it (build/release/invoke), with certificates from a
# throwaway CA (tools/tls/make-ca) that the launcher trusts through the system's
# CA bundle (tools/tls/trusting):
#   - HTTP/2 over TLS: the manifest and a whole game folder, every download of
#     the call multiplexed on one connection, a partial file resumed with a range
#   - HTTP/1.1 over TLS (a server without HTTP/2): the same folder
#   - a large file whose writes to the disk are held back (a preloaded shim):
#     the small files of the same call all arrive meanwhile, over HTTP/2
#   - a certificate the system does not trust: refused before any request
# Ends with the line "N passed, N failed". Logs stay under build/https/.
set -uo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
release="$root/build/release"
state="$root/build/https"

passed=0 failed=0
pass() { echo "  ok   $1"; passed=$((passed + 1)); }
fail() { echo "  FAIL $1"; shift; for line in "$@"; do echo "       $line"; done; failed=$((failed + 1)); }
finish() { echo "$passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit; }

for tool in invoke talmor-publish; do
  [ -x "$release/$tool" ] || { fail "setup" "$release/$tool is not built (scripts/build release)"; finish; }
done

source tools/lib/nginx.sh
rm -rf "$state"
mkdir -p "$state"
work="$(mktemp -d "${TMPDIR:-/tmp}/talmor-https.XXXXXX")"
chmod 755 "$work"  # nginx workers run as nobody
trap 'nginx_stop; rm -rf "$work"' EXIT

h2_port="$(nginx_free_port)"
h1_port="$(nginx_free_port)"

# The game folder: many small files (they share connections), one of 3 MB
# (resumed), names that need percent-encoding.
game="$work/game"
mkdir -p "$game/data/mapas" "$game/módulos/ação"
for i in $(seq 1 150); do
  head -c $(((i * 7919) % 60000 + 1)) /dev/urandom >"$game/data/mapas/m$i.otbm"
done
head -c 3000000 /dev/urandom >"$game/módulos/ação/grande arquivo.bin"
big="módulos/ação/grande arquivo.bin"

key="$root/tools/demo-key/DEMO-ONLY-secret-seed.hex"
publish() {  # publish NAME PORT
  "$release/talmor-publish" publish --key "$key" --src "$game" \
    --url "https://127.0.0.1:$2/$1/" --out "$work/www/$1" --manifest "$work/www/$1.json"
}
# A folder with one file large enough to be written past the page cache and
# many small ones.
held="$work/held"
mkdir -p "$held/data"
head -c 48000000 /dev/urandom >"$held/data/grande.bin"
for i in $(seq 1 120); do
  head -c $(((i * 7919) % 40000 + 1)) /dev/urandom >"$held/data/p$i.dat"
done
if ! publish h2 "$h2_port" >"$state/publish.log" 2>&1 || ! publish h1 "$h1_port" >>"$state/publish.log" 2>&1 ||
  ! "$release/talmor-publish" publish --key "$key" --src "$held" --url "https://127.0.0.1:$h2_port/held/" \
    --out "$work/www/held" --manifest "$work/www/held.json" >>"$state/publish.log" 2>&1 ||
  ! "$root/tools/tls/make-ca" "$work/tls" >>"$state/publish.log" 2>&1; then
  fail "setup" "could not publish the game folder or make the certificates: see $state/publish.log"
  finish
fi
chmod -R a+rX "$work/www"

nginx_conf "$state" 2 <<CONF
  log_format line '\$server_port \$server_protocol \$connection \$ssl_protocol \$status \$request_uri';
  access_log $state/logs/access.log line;
  types { application/json json; }
  default_type application/octet-stream;
  ssl_certificate $work/tls/server.pem;
  ssl_certificate_key $work/tls/server.key;
  ssl_protocols TLSv1.2 TLSv1.3;
  root $work/www;
  server { listen 127.0.0.1:$h2_port ssl http2; }
  server { listen 127.0.0.1:$h1_port ssl; }
CONF
if ! nginx_start "$state" "https://127.0.0.1:$h1_port/h1.json" --cacert "$work/tls/ca.pem" 2>"$state/start.err"; then
  fail "setup" "$(cat "$state/start.err")"
  finish
fi

# Whether this machine can run a command in a mount namespace of its own.
if "$root/tools/tls/trusting" "$work/tls/bundle.pem" true 2>"$state/trusting.err"; then
  can_trust=1
else
  can_trust=0
  echo "  skip the trusted cases: $(cat "$state/trusting.err")"
fi

# Runs one command of the router for NAME's manifest into GAME with the CA trusted
# (or not: TRUST=0); output in $state/NAME-COMMAND.out.
call() {  # call NAME PORT GAME COMMAND [ARGS]
  local name="$1" port="$2" dir="$3" command="$4"; shift 4
  local out="$state/$name-$command.out"
  local trust=()
  [ "${TRUST:-1}" = 1 ] && trust=("$root/tools/tls/trusting" "$work/tls/bundle.pem")
  TALMOR_MANIFEST_URL="https://127.0.0.1:$port/$name.json" TALMOR_GAME_DIR="$dir" \
    timeout 120 "${trust[@]}" "$release/invoke" "$command" "$@" >"$out" 2>&1
  grep -v '^event ' "$out"
}

# Installs the game folder from NAME's manifest into a new folder; prints nothing
# and returns 0 when the files there are the published ones.
install() {  # install NAME PORT DIR
  local name="$1" port="$2" dir="$3" answer files
  answer="$(call "$name" "$port" "$dir" check_updates)"
  case "$answer" in
    "ok "*) ;;
    *) echo "check_updates answered: $answer"; return 1 ;;
  esac
  files="$(printf '%s' "${answer#ok }" | python3 -c 'import json, sys; print(json.dumps({"files": json.load(sys.stdin)["files"]}))')"
  answer="$(call "$name" "$port" "$dir" apply_updates "$files")"
  [ "$answer" = "ok null" ] || { echo "apply_updates answered: $answer"; return 1; }
  diff -r -x launcher-check.json -x '*.part' "$game" "$dir" >/dev/null || { echo "the installed files differ from the published ones"; return 1; }
}

# The requests nginx logged on PORT for the files of NAME: "protocol connection ssl status uri".
requests() { awk -v p="$1" -v n="/$2/" '$1 == p && index($6, n) == 1 { print $2, $3, $4, $5, $6 }' "$state/logs/access.log"; }

if [ "$can_trust" = 1 ]; then
  # HTTP/2: a fresh install, with the big file half there from an earlier run.
  dir="$work/out-h2"
  mkdir -p "$dir/módulos/ação"
  head -c 1000000 "$game/$big" >"$dir/$big.part"
  if why="$(install h2 "$h2_port" "$dir")"; then
    pass "HTTP/2 over TLS: the whole folder installed and verified"
  else
    fail "HTTP/2 over TLS: the whole folder installed and verified" "$why" "output: $state/h2-*.out"
  fi
  reqs="$(requests "$h2_port" h2)"
  count="$(printf '%s\n' "$reqs" | grep -c .)"
  protocols="$(printf '%s\n' "$reqs" | awk '{ print $1, $3 }' | sort -u | tr '\n' ' ')"
  connections="$(printf '%s\n' "$reqs" | awk '{ print $2 }' | sort -u | grep -c .)"
  if [ "$count" -eq 151 ] && [ "$connections" -eq 1 ] &&
    [ "$protocols" = "HTTP/2.0 TLSv1.3 " ]; then
    pass "HTTP/2 over TLS: 151 downloads multiplexed on one TLS 1.3 connection"
  else
    fail "HTTP/2 over TLS: 151 downloads multiplexed on one TLS 1.3 connection" \
      "$count requests, $connections connections, protocols: $protocols"
  fi
  resumed="$(printf '%s\n' "$reqs" | awk '$4 == 206' | wc -l)"
  if [ "$resumed" -eq 1 ] && printf '%s\n' "$reqs" | awk '$4 == 206' | grep -q 'grande%20arquivo.bin$'; then
    pass "HTTP/2 over TLS: the partial file resumed with a range (206)"
  else
    fail "HTTP/2 over TLS: the partial file resumed with a range (206)" "$resumed answers 206"
  fi

  # HTTP/1.1: the server offers no HTTP/2, the client falls back at the handshake.
  dir="$work/out-h1"
  if why="$(install h1 "$h1_port" "$dir")"; then
    protocols="$(requests "$h1_port" h1 | awk '{ print $1 }' | sort -u | tr '\n' ' ')"
    if [ "$protocols" = "HTTP/1.1 " ]; then
      pass "HTTP/1.1 over TLS: the whole folder installed and verified"
    else
      fail "HTTP/1.1 over TLS: the whole folder installed and verified" "protocols: $protocols"
    fi
  else
    fail "HTTP/1.1 over TLS: the whole folder installed and verified" "$why" "output: $state/h1-*.out"
  fi
fi

if [ "$can_trust" = 1 ]; then
  # The large file's writes wait (the shim) until every small file of the call
  # is in place, or until the wait below gives up; the call then ends normally.
  name="holding back a file whose disk is slow stops no other file on its HTTP/2 connection"
  dir="$work/out-held" release_file="$work/held.release"
  shim="$release/libtalmor_held_writes_shim.so"
  answer="$(call held "$h2_port" "$dir" check_updates)"
  files="$(printf '%s' "${answer#ok }" | python3 -c 'import json, sys; print(json.dumps({"files": json.load(sys.stdin)["files"]}))' 2>/dev/null)"
  if [ ! -f "$shim" ] || [ -z "$files" ]; then
    fail "$name" "shim: $shim; check_updates answered: $answer"
  else
    LD_PRELOAD="$shim" TALMOR_HELD_WRITES_UNTIL="$release_file" \
      call held "$h2_port" "$dir" apply_updates "$files" >"$state/held-answer" &
    applying=$!
    arrived=0
    for _ in $(seq 600); do  # at most 60 s
      arrived="$(find "$dir/data" -name 'p*.dat' 2>/dev/null | wc -l)"
      [ "$arrived" -eq 120 ] && break
      sleep 0.1
    done
    big_done="$([ -f "$dir/data/grande.bin" ] && echo yes || echo no)"
    touch "$release_file"
    wait "$applying"
    answer="$(cat "$state/held-answer")"
    small="$(requests "$h2_port" held | awk '$5 ~ /\/p[0-9]+\.dat$/ { print $1, $2 }' | sort -u)"
    if [ "$arrived" -eq 120 ] && [ "$big_done" = no ] && [ "$answer" = "ok null" ] &&
      diff -r -x launcher-check.json -x '*.part' "$held" "$dir" >/dev/null &&
      [ "$(printf '%s\n' "$small" | grep -c .)" -eq 1 ] && [ "${small%% *}" = HTTP/2.0 ]; then
      pass "$name"
    else
      fail "$name" "$arrived of 120 small files arrived while the large one was held (large file placed by then: $big_done)" \
        "answer: $answer; protocol and connections of the small files: $(printf '%s' "$small" | tr '\n' ' ')"
    fi
  fi
fi

# A certificate from a CA the system does not trust: the client refuses it at the
# handshake (nginx hears "unknown ca"), so no request is made at all; the page gets
# the manifest failure.
lines() { wc -l <"$state/logs/$1"; }
requests_before="$(lines access.log)" errors_before="$(lines error.log)"
answer="$(TRUST=0 call h2 "$h2_port" "$work/out-untrusted" check_updates)"
refusals="$(tail -n +"$((errors_before + 1))" "$state/logs/error.log" | grep -c 'alert unknown ca')"
new_requests="$(($(lines access.log) - requests_before))"
case "$answer" in
  "err nao consegui falar com o servidor: "*)
    if [ "$new_requests" -eq 0 ] && [ "$refusals" -ge 1 ]; then
      pass "an untrusted certificate is refused before any request"
    else
      fail "an untrusted certificate is refused before any request" \
        "$new_requests requests reached nginx, $refusals handshakes refused for an unknown CA"
    fi ;;
  *) fail "an untrusted certificate is refused before any request" "check_updates answered: $answer" ;;
esac

finish
