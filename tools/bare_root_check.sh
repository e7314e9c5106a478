#!/usr/bin/env bash
# Proves that the release wheel installs and runs on a bare machine: a
# minimal Debian root (debootstrap --variant=minbase) with python3 and
# python3-venv, and no compiler, no -dev package and no libcurl. The wheel
# is installed there with pip into a venv (offline: it has no
# dependencies), then, inside the root, examples/quickstart.py runs
# against its local scripted provider and tests/wheel/bare_root_e2e.py runs
# a two-turn tool run, a streamed answer, a cancellation and an
# out-of-memory case against a provider on 127.0.0.1.
#
#     tools/bare_root_check.sh WHEEL
#
# The root is made once and kept (ORVALIN_BARE_ROOT_CACHE, by default
# orvalin-bare-root in the user's cache folder, outside the checkout, so a
# fresh clone on the same machine finds it); a stamp beside it names what
# it was made with, and a root whose stamp differs is made again. The
# release is the machine's own (VERSION_CODENAME of the os-release file) and
# the mirror is the one the machine's apt sources name for it, read at run
# time (one-line sources.list files and deb822 .sources files), so nothing
# here names a mirror.
#
# When the root cannot be made (not Linux, not root, no debootstrap, no apt
# source for the release, the mirror unreachable) it prints
# "test: bare-root check skipped: <reason>" and exits 0; anything that fails
# once the root can be made exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
cache=${ORVALIN_BARE_ROOT_CACHE:-${XDG_CACHE_HOME:-$home/.cache}/orvalin-bare-root}
# What the root holds. A change here makes the cached root again.
packages=python3,python3-venv
recipe="minbase;$packages;1"

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: tools/bare_root_check.sh WHEEL (tools/build_wheel.sh makes it)" >&2
  exit 2
fi
wheel=$1

skip() {
  echo "test: bare-root check skipped: $*"
  exit 0
}

[ "$(uname -s)" = Linux ] || skip "not Linux"
[ "$(id -u)" -eq 0 ] || skip "not root (debootstrap, mount and chroot need root)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (./setup.sh installs it)"
command -v dpkg >/dev/null || skip "no dpkg: not a Debian-like machine"
arch=$(dpkg --print-architecture)

# The suite, mirror and keyring from the machine's apt sources: the first
# "deb" entry for the machine's release that has the main component.
source_line=$("$PYTHON" - <<'EOF'
import glob
import os
import re


def release():
    try:
        with open("/etc/os-release") as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError:
        return ""
    return fields.get("VERSION_CODENAME", "").strip('"')


def one_line_entries(text):
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        options = {}
        match = re.match(r"^(deb|deb-src)\s+\[([^\]]*)\]\s+(.*)$", line)
        if match:
            kind, rest = match.group(1), match.group(3)
            for option in match.group(2).split():
                if "=" in option:
                    key, value = option.split("=", 1)
                    options[key.lower()] = value
        else:
            words = line.split(None, 1)
            if len(words) < 2:
                continue
            kind, rest = words
        words = rest.split()
        if len(words) >= 2:
            yield {"types": [kind], "uris": [words[0]], "suites": [words[1]], "components": words[2:],
                   "signed-by": options.get("signed-by", ""), "enabled": "yes"}


def deb822_entries(text):
    stanza, key = {}, None
    for line in text.splitlines() + [""]:
        if line.startswith("#"):
            continue
        if not line.strip():
            if stanza:
                yield {"types": stanza.get("types", "").split(), "uris": stanza.get("uris", "").split(),
                       "suites": stanza.get("suites", "").split(),
                       "components": stanza.get("components", "").split(),
                       "signed-by": stanza.get("signed-by", "").strip(),
                       "enabled": stanza.get("enabled", "yes").strip().lower()}
            stanza, key = {}, None
        elif line[0] in " \t" and key:
            stanza[key] += "\n" + line.strip()
        elif ":" in line:
            key, value = line.split(":", 1)
            key = key.strip().lower()
            stanza[key] = value.strip()


entries = []
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        continue
    if path.endswith(".sources"):
        entries += deb822_entries(text)
    elif path.endswith(".list"):
        entries += one_line_entries(text)

suite = release()
for entry in entries:
    if entry["enabled"] == "no" or "deb" not in entry["types"] or not entry["uris"]:
        continue
    if "main" not in entry["components"]:
        continue
    if not suite and entry["suites"] and not re.search(r"-(updates|security|backports)$", entry["suites"][0]):
        suite = entry["suites"][0]
    if suite in entry["suites"]:
        keyring = entry["signed-by"] if os.path.isfile(entry["signed-by"]) else "-"
        print(entry["uris"][0], suite, keyring)
        break
EOF
)
[ -n "$source_line" ] || skip "no apt source names this machine's release with its main component"
read -r mirror suite keyring <<<"$source_line"

root=$cache/$suite-$arch
stamp=$root.stamp
mkdir -p "$cache"
# One run at a time uses or makes the root.
exec 9>"$cache/lock"
flock 9

# Unmounts what this run mounted inside the root and removes its scratch
# folder, also when a step fails or the run is interrupted.
mounted=()
work=/opt/orvalin-check
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  mounted=()
  if [ -d "$root$work" ]; then rm -rf --one-file-system "$root$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Unmounts what a run that was killed left mounted in a root.
unmount_stale() {
  local m
  for m in "$1/dev" "$1/proc" "$1/sys"; do
    while mountpoint -q "$m" 2>/dev/null; do umount "$m" 2>/dev/null || umount -l "$m"; done
  done
}

# Removes a root, refusing to cross into anything still mounted in it.
remove_root() {
  unmount_stale "$1"
  rm -rf --one-file-system "$1"
}

started=$SECONDS
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$recipe" ] || [ ! -x "$root/usr/bin/python3" ]; then
  # Made only when the mirror answers: no network is a reason to skip, a
  # failing debootstrap with a reachable mirror is not.
  if ! "$PYTHON" -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=20).read(1)' \
    "$mirror/dists/$suite/Release" 2>/dev/null; then
    skip "the apt mirror $mirror cannot be reached for $suite"
  fi
  echo "bare root: making $root ($suite, $arch, from $mirror)"
  rm -f "$stamp"
  remove_root "$root.new"
  remove_root "$root"
  keyring_option=()
  if [ "$keyring" != "-" ]; then keyring_option=(--keyring="$keyring"); fi
  if ! debootstrap --variant=minbase --include="$packages" --components=main \
    ${keyring_option[@]+"${keyring_option[@]}"} "$suite" "$root.new" "$mirror" >"$cache/debootstrap.log" 2>&1; then
    tail -n 30 "$cache/debootstrap.log"
    echo "bare root: debootstrap failed ($cache/debootstrap.log)" >&2
    exit 1
  fi
  mv "$root.new" "$root"
  echo "$recipe" >"$stamp"
  echo "bare root: made in $((SECONDS - started)) s"
fi

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work" LANG=C.UTF-8 "$@"
}

unmount_stale "$root"
mount -t proc proc "$root/proc"
mounted+=("$root/proc")
mount --bind /dev "$root/dev"
mounted+=("$root/dev")

# Bare, as a deployment host is: no compiler, no -dev package, no libcurl,
# neither as a package nor as a file.
forbidden=$(in_root dpkg-query -W -f='${Package}\n' |
  grep -E -- '-dev$|^libcurl|^(gcc|g\+\+|cpp|clang|tcc|binutils)(-[0-9.]+)?$|^build-essential$' || true)
if [ -n "$forbidden" ]; then
  echo "bare root: the root holds packages a bare machine has not: $forbidden" >&2
  exit 1
fi
for tool in cc c++ gcc g++ clang ld; do
  if in_root sh -c "command -v $tool" >/dev/null; then
    echo "bare root: the root has a $tool" >&2
    exit 1
  fi
done
libraries=$(find "$root" -xdev -name 'libcurl*.so*' -print)
if [ -n "$libraries" ]; then
  echo "bare root: the root has $libraries" >&2
  exit 1
fi

rm -rf --one-file-system "$root$work"
mkdir -p "$root$work"
cp "$wheel" "$root$work/"
cp -r examples "$root$work/examples"
cp tests/wheel/bare_root_e2e.py "$root$work/"
in_root python3 -m venv "$work/venv"
in_root "$work/venv/bin/pip" install -q --no-index --no-cache-dir --disable-pip-version-check \
  "$work/$(basename "$wheel")"

# The quickstart: no OPENAI_API_KEY (env -i above), so the local provider.
out=$(in_root sh -c "cd $work && venv/bin/python examples/quickstart.py")
echo "$out" | sed 's/^/bare root: quickstart: /'
for expected in "No OPENAI_API_KEY set: using the local scripted provider at http://127.0.0.1:" \
  "In Paris it is sunny and 21 degrees." 'tool call: get_weather {"city":"Paris"}' "session: 2 turns"; do
  if ! grep -qF -- "$expected" <<<"$out"; then
    echo "bare root: the quickstart did not print: $expected" >&2
    exit 1
  fi
done

in_root sh -c "cd $work && venv/bin/python bare_root_e2e.py"
echo "bare root: passed in $((SECONDS - started)) s"
