# Shared by the demo service's scripts: repository paths and small helpers.
# Sourced, not run.
DEMO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
DEMO_BUILD="$DEMO_ROOT/build/demo"
DEMO_RELEASE="$DEMO_ROOT/build/release"
DEMO_KEY="$DEMO_ROOT/tools/demo-key/DEMO-ONLY-secret-seed.hex"
# The manifests are published with this placeholder as the host part of their
# download base; `serve` writes the real address in. The base ("url") is not part
# of the signed payload, so the signatures stay valid.
DEMO_BASE_PLACEHOLDER="@DEMO_BASE@"

demo_die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# A TCP port on 127.0.0.1 that nobody listens on at this moment.
demo_free_port() {
  node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close();})'
}
