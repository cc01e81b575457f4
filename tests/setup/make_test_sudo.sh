#!/usr/bin/env bash
# `make test` [SOURCE] as a user who uses sudo with a password asks for it
# once, at its start, though the tests outlast sudo's ticket (a rule of the
# user's own: one minute), and the build folder is the user's again at the
# end, but for what the program wrote there as root under `make run` (its
# saved config.ini, log/, temp/, update/: root's still). The tests are a
# stand-in that takes 70 s and leaves a file of root's (a CTest file of one
# test);
# the build is taken as made (`make -o build`). On a terminal of its own
# (sudo asks there), the password typed at each prompt, the prompts
# counted. In a mount namespace of its own with a throw-away /etc and an
# empty /run (tests/setup/lib/world.sh), where the user and its rule are
# made. Needs root.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root: the user is made in a namespace of its own" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
src=$(realpath "${1:-$here/../..}")
# shellcheck source=lib/world.sh
. "$here/lib/world.sh"
[ -n "${LK_IN_WORLD:-}" ] || in_own_world lk-make-test "$0" "$src"
throwaway_world "$W"
user=lk-make-tester
useradd --no-create-home --shell /bin/bash "$user"
echo "$user:pass-$RANDOM$RANDOM" > "$W/password"
chpasswd < "$W/password"
printf 'Defaults:%s timestamp_timeout=1, lecture=never\n%s ALL=(ALL) ALL\n' "$user" "$user" > "/etc/sudoers.d/$user"
chmod 0440 "/etc/sudoers.d/$user"

chmod 755 "$W"
mkdir "$W/tree" "$W/tree/build"
cp "$src/Makefile" "$W/tree/"
echo 'add_test(standin "/bin/sh" "-c" "sleep 70 && touch made-by-the-tests")' > "$W/tree/build/CTestTestfile.cmake"
mkdir -p "$W/tree/build/bin/config"
chown -R "$user:" "$W/tree"
# What root's program of `make run` saved beside itself.
saved=(bin/config/config.ini bin/log bin/log/larkmoor.log bin/temp bin/update)
for f in "${saved[@]}"; do
    case $f in *.*) touch "$W/tree/build/$f" ;; *) mkdir "$W/tree/build/$f" ;; esac
done

# On a pty as the user: each "password for" prompt answered and counted.
# Prints "PROMPTS STATUS"; the output goes to $W/make.out.
out=$(/usr/bin/python3 - "$W" "$user" << 'EOF'
import os, pty, select, sys, time
w, user = sys.argv[1], sys.argv[2]
password = open(f"{w}/password").read().split(":", 1)[1].strip().encode()
pid, fd = pty.fork()
if pid == 0:
    os.chdir(f"{w}/tree")
    os.execvp("setpriv", ["setpriv", "--reuid", user, "--regid", user, "--init-groups", "env", "-i",
                          "PATH=/usr/bin:/bin", "HOME=" + w, "make", "-o", "build", "test", "JOBS=1"])
prompts, line, until = 0, b"", time.monotonic() + 240
with open(f"{w}/make.out", "wb") as log:
    while time.monotonic() < until:
        if not select.select([fd], [], [], 1)[0]:
            continue
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        log.write(data)
        line = (line + data).rsplit(b"\n", 1)[-1]
        if b"password for" in line and line.rstrip().endswith(b":"):
            prompts += 1
            line = b""
            os.write(fd, password + b"\n")
    else:
        os.kill(pid, 9)
_, status = os.waitpid(pid, 0)
print(prompts, os.waitstatus_to_exitcode(status))
EOF
)
read -r prompts status <<< "$out"
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
[ "$prompts" = 1 ] || fail "make test asked for the password $prompts times, not once: $(cat "$W/make.out")"
[ "$status" = 0 ] || fail "make test ended with $status: $(cat "$W/make.out")"
roots=$(cd "$W/tree/build" && find "${saved[@]}" -maxdepth 0 -user root)
[ "$roots" = "$(printf '%s\n' "${saved[@]}")" ] ||
    fail "what root's program saved is not root's any more; root's: $roots"
[ "$(stat -c %U "$W/tree/build/made-by-the-tests" 2>&1)" = "$user" ] ||
    fail "the tests' file is not given back to the user: $(stat -c %U "$W/tree/build/made-by-the-tests" 2>&1)"
others=$(cd "$W/tree/build" && find . \( -path ./bin/log -o -path ./bin/temp -o -path ./bin/update \) -prune -o \
    \! -path ./bin/config/config.ini \! -user "$user" -print | sed -n 1,3p)
[ -z "$others" ] || fail "the build folder is not given back to the user: $others"
[ "$fails" -eq 0 ] || exit 1
echo "make test as a user through sudo: one password, though the tests outlast the ticket; the build the user's but what root's program saved"
