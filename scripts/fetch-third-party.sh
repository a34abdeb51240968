#!/usr/bin/env bash
# Fetches the sources of zlib, cJSON and libqrencode for the device tree's Arm build: Debian's
# source packages of the versions pinned below, downloaded through the machine's own apt source
# (its deb entries taken as deb-src, in a private apt folder: the machine's apt set-up is left
# alone), checked against the pinned SHA-256 sums and unpacked into DIR/src.
#
# scripts/fetch-third-party.sh [DIR]     (default: build-third-party beside the repository's files)
#
# Nothing is fetched when DIR/src already holds the pinned versions. The sources stay out of git.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build-third-party}"

if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

# Source package, version, unpacked folder; then the files and their SHA-256 sums.
packages=("zlib 1:1.2.13.dfsg-1 zlib-1.2.13.dfsg"
  "cjson 1.7.15-1+deb12u4 cjson-1.7.15"
  "qrencode 4.1.1-1 qrencode-4.1.1")
sums="3fa1e6b2fc525062aa88207dda52fed8e045373c809d362fe8a2bfbf7cf515a8  zlib_1.2.13.dfsg-1.dsc
71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1  zlib_1.2.13.dfsg.orig.tar.bz2
f66cf3d4f2d7defcd4d1fd1fb0a11ee39f1e01b42ec7d059c9dc5c1695133c44  zlib_1.2.13.dfsg-1.debian.tar.xz
764c2de141d680f4fb4cada30c526dacaa30ead061b9b9c34f2b81e2df0f8439  cjson_1.7.15-1+deb12u4.dsc
5308fd4bd90cef7aa060558514de6a1a4a0819974a26e6ed13973c5f624c24b2  cjson_1.7.15.orig.tar.gz
afd19a970966cf534ff1e9ec077d710a5e7e78eb4ec9b499c8bdc32e55da12cb  cjson_1.7.15-1+deb12u4.debian.tar.xz
97439930171a11d0dbbdc18ba3c2cbea9bb974a08638e01a7c8fd6f09962dfc2  qrencode_4.1.1-1.dsc
e455d9732f8041cf5b9c388e345a641fd15707860f928e94507b1961256a6923  qrencode_4.1.1.orig.tar.bz2"

stamp="$dir/src/.fetched"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sums" ]; then
  echo "fetch-third-party: zlib, cJSON and libqrencode sources are in $dir/src"
  exit 0
fi

for tool in apt-get dpkg-source sha256sum tar; do
  command -v "$tool" >/dev/null ||
    { echo "fetch-third-party: $tool is missing (a Debian machine's apt and dpkg-dev are needed)" >&2; exit 1; }
done

# The private apt folder: the machine's deb entries as deb-src entries.
apt_dir="$dir/apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$dir/download"
found=0
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed -E 's/^Types:.*$/Types: deb-src/' "$f" >"$apt_dir/$(basename "$f")"
  found=1
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -nE 's/^deb(\s)/deb-src\1/p' "$f" >"$apt_dir/$(basename "$f")"
  found=1
done
[ "$found" = 1 ] ||
  { echo "fetch-third-party: no apt source on this machine to take the source packages from" >&2; exit 1; }
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
# As root, apt would hand the download to its own user, who cannot write into this folder.
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o APT::Sandbox::User=root)
echo "fetch-third-party: reading the source package lists"
apt-get "${apt_opts[@]}" -q update >"$apt_dir/update.log" 2>&1 ||
  { cat "$apt_dir/update.log" >&2; echo "fetch-third-party: apt-get update failed" >&2; exit 1; }

cd "$dir/download"
for p in "${packages[@]}"; do
  read -r name version _ <<<"$p"
  # A package's files that are here and match their sum are not fetched again.
  if grep " ${name}_" <<<"$sums" | sha256sum --check --status 2>/dev/null; then
    continue
  fi
  echo "fetch-third-party: fetching $name $version"
  # apt-get fails when any file of the package is missing on the mirror; what counts is that the
  # files used below arrived intact, which the sums decide.
  apt-get "${apt_opts[@]}" -q source --download-only "$name=$version" >"$apt_dir/$name.log" 2>&1 || true
done
if ! sha256sum --check --quiet <<<"$sums"; then
  echo "fetch-third-party: a source file is missing or does not match its pinned SHA-256 (logs in $apt_dir)" >&2
  exit 1
fi

# Unpacked afresh: dpkg-source checks the files against the .dsc and applies Debian's patches
# (security fixes among them). qrencode is built from its upstream archive (whose sum its .dsc
# lists too) as it is: its Debian part is not needed, and not every mirror keeps it.
rm -rf "$dir/src"
mkdir -p "$dir/src"
for p in "${packages[@]}"; do
  read -r name version folder <<<"$p"
  plain="${version#*:}"
  if [ "$name" = qrencode ]; then
    tar -xjf "qrencode_${plain%-*}.orig.tar.bz2" -C "$dir/src"
  else
    dpkg-source --no-copy -x "${name}_${plain}.dsc" "$dir/src/$folder" >"$apt_dir/$name.unpack.log" 2>&1 ||
      { cat "$apt_dir/$name.unpack.log" >&2; echo "fetch-third-party: unpacking $name failed" >&2; exit 1; }
  fi
  [ -d "$dir/src/$folder" ] || { echo "fetch-third-party: $name did not unpack into $folder" >&2; exit 1; }
done
printf '%s' "$sums" >"$stamp"
echo "fetch-third-party: zlib, cJSON and libqrencode sources unpacked into $dir/src"
