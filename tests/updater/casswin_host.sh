#!/bin/bash
# Runs casswin_host against a copy of libcasswin.so in a module folder of its
# own, with the HTTPS fixture server and replies encrypted by openssl.
# Usage: casswin_host.sh LIBRARY HOST_PROGRAM SOURCE_DIR
set -euo pipefail
lib=$1 host=$2 src=$3
work=$(mktemp -d /tmp/lk-casswin-XXXXXX)
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

bash "$src/tests/fixtures/foundation/make_test_ca.sh" "$work"
mkdir -p "$work/www" "$work/module/update" "$work/module/config"
chmod 700 "$work/module/update"
cp "$lib" "$work/module/libcasswin.so"

exports=$(nm -D --defined-only "$work/module/libcasswin.so" | awk '{print $3}' | sort | tr '\n' ' ')
expected="CheckVersion CleanUpdation DoUpdate GetNewVersionInfo HasNewVersionReady InstallUpdation "
if [ "$exports" != "$expected" ]; then
  echo "exports: $exports" >&2
  exit 1
fi

# Key material of this deployment only: the library must read it from its
# own folder's config/deployment.ini.
prefix=Tq3xZ9 seed=fixture-seed-0017 constant=0123456789abcdefFIXTUREIV
constant=${constant:0:24}
cat > "$work/module/config/deployment.ini" <<INI
[basic]
ca_bundle=$work/ca.pem
update_key_prefix=$prefix
update_key_seed=$seed
update_iv_constant=$constant
INI
unset LARKMOOR_DEPLOYMENT_FILE

python3 "$src/tests/fixtures/foundation/http_server.py" "$work/server.pem" "$work/server.key" "$work/ports" \
  "$work/www" &
server=$!
for _ in $(seq 200); do [ -s "$work/ports" ] && break; sleep 0.05; done
read -r _ port < "$work/ports"
base="https://127.0.0.1:$port"

printf '#!/bin/sh\nexit 0\n' > "$work/www/setup"
md5=$(md5sum "$work/www/setup" | cut -c1-32)
keytext=$prefix$(printf '%s' "$seed" | md5sum | cut -c1-32)
key=$(printf '%s' "${keytext:0:16}" | od -An -tx1 | tr -d ' \n')
iv=$(printf '%s' "${constant:8:16}" | od -An -tx1 | tr -d ' \n')
reply() {  # name version source
  local plain="{\"code\":0,\"data\":{\"releasetime\":\"2026-12-01\",\"version\":\"$2\",\"sourcecount\":1,\"filemd5\":\"$md5\",\"SHA1\":\"\",\"force_update\":0,\"casswin\":1,\"description\":\"notes\",\"source0\":\"$base$3\"}}"
  while [ $(( ${#plain} % 16 )) -ne 0 ]; do plain="$plain "; done
  printf '%s' "$plain" | openssl enc -aes-128-cbc -nopad -K "$key" -iv "$iv" | base64 -w0 > "$work/www/$1"
}
reply a 2.0 /files/setup
reply b 3.0 /hold/setup

"$host" "$work/module/libcasswin.so" "$base/files/a" "$base/files/b"
