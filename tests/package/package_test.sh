#!/usr/bin/env bash
# Builds the Debian package from the build tree, unpacks it into a scratch root and runs the
# unpacked tool; lintian must find no errors and the manual page must render cleanly.
#   package_test.sh BUILD_DIR VENDOR_ID (the modules' USB vendor, for example 0x2F5A)
set -euo pipefail
build=$1
vendor=$(echo "${2#0[xX]}" | tr 'A-F' 'a-f')
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack could not build the package"; }
deb=$(ls "$scratch"/out/updater_*.deb)
echo "package: $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libusb-1.0-0 libcurl4 libczmq4 zlib1g libc6; do
    [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib"
done

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/Updater usr/share/man/man1/Updater.1.gz \
    usr/share/bash-completion/completions/Updater \
    usr/lib/udev/rules.d/70-corvantis.rules usr/share/doc/updater/copyright; do
    [ -e "$root/$f" ] || fail "the package lacks $f"
done

version=$("$root/usr/bin/Updater" --version)
[[ "$version" =~ ^Updater\ \(Version:\ 2\.12\.4\ [A-Z][a-z][a-z]\ [\ 0-9][0-9]\ [0-9]{4}\)$ ]] ||
    fail "--version printed [$version]"
set +e
"$root/usr/bin/Updater" -h >"$scratch/help.out" 2>"$scratch/help.err"
code=$?
set -e
[ $code -eq 0 ] || fail "-h exited with $code"
grep -q "Application Usage:" "$scratch/help.err" || fail "-h printed no usage"
grep -q " Sample usage:" "$scratch/help.err" || fail "-h printed no samples"

rules="$root/usr/lib/udev/rules.d/70-corvantis.rules"
grep -q "ATTR{idVendor}==\"$vendor\"," "$rules" || fail "no rule for the modules' vendor $vendor"
grep -q 'ATTR{idVendor}=="1fc9", ATTR{idProduct}=="0130"' "$rules" || fail "no boot ROM rule"
grep -q 'KERNEL=="hidraw\*"' "$rules" || fail "no hidraw rule"
[ "$(grep -c 'TAG+="uaccess"' "$rules")" -ge 3 ] || fail "rules without uaccess"
[ "$(grep -c 'GROUP="plugdev"' "$rules")" -ge 3 ] || fail "rules without a group"

lintian --fail-on error "$deb" >"$scratch/lintian.out" 2>&1 ||
    { cat "$scratch/lintian.out" >&2; fail "lintian reports errors"; }
cat "$scratch/lintian.out"
# The information tags too: none of them may say that the build lacks the hardening flags.
lintian -I "$deb" >"$scratch/lintian-info.out" 2>&1 || true
if grep -q "hardening-" "$scratch/lintian-info.out"; then
    cat "$scratch/lintian-info.out" >&2
    fail "lintian finds the package built without hardening"
fi

man --warnings -E UTF-8 -l "$root/usr/share/man/man1/Updater.1.gz" >"$scratch/man.out" \
    2>"$scratch/man.err" || fail "man -l failed"
[ ! -s "$scratch/man.err" ] || { cat "$scratch/man.err" >&2; fail "man -l warns"; }
for word in EXIT STATUS FILES EXAMPLES --json --version -OVERRIDE; do
    grep -q -- "$word" "$scratch/man.out" || fail "the manual page lacks $word"
done
echo "package test passed"
