#!/usr/bin/env bash
# Builds the Debian packages from the build tree (the tool, the device library's runtime
# package and its development package), unpacks them into a scratch root and runs the
# unpacked tool on the unpacked library; lintian must find no errors and the manual page must
# render cleanly.
#   package_test.sh BUILD_DIR VENDOR_ID (the modules' USB vendor, for example 0x2F5A)
set -euo pipefail
build=$1
vendor=$(echo "${2#0[xX]}" | tr 'A-F' 'a-f')
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack could not build the packages"; }
deb=$(ls "$scratch"/out/updater_*.deb)
lib_deb=$(ls "$scratch"/out/libcorvantis2_*.deb)
dev_deb=$(ls "$scratch"/out/libcorvantis-dev_*.deb)
[ "$(ls "$scratch"/out/*.deb | wc -l)" -eq 3 ] || fail "not exactly three packages"
for d in "$deb" "$lib_deb" "$dev_deb"; do
    echo "package: $(basename "$d")"
    dpkg-deb -c "$d" | awk '{print "    " $6 ($7 ? " " $7 " " $8 : "")}'
done

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends ($(basename "$deb")): $depends"
for lib in "libcorvantis2 (= 2.12.4)" libcurl4 zlib1g libc6; do
    [[ "$depends" == *"$lib"* ]] || fail "the tool's Depends lacks $lib"
done
lib_depends=$(dpkg-deb -f "$lib_deb" Depends)
echo "Depends ($(basename "$lib_deb")): $lib_depends"
for lib in libusb-1.0-0 libczmq4 libzmq5 libc6 libstdc++6; do
    [[ "$lib_depends" == *"$lib"* ]] || fail "the library's Depends lacks $lib"
done
dev_depends=$(dpkg-deb -f "$dev_deb" Depends)
[[ "$dev_depends" == *"libcorvantis2 (= 2.12.4)"* ]] || fail "the -dev package's Depends: $dev_depends"
[ "$(dpkg-deb -f "$lib_deb" Section)" = libs ] || fail "the library is not in section libs"
# The runtime package declares its library for dpkg-shlibdeps of other packages.
dpkg-deb -e "$lib_deb" "$scratch/lib-control"
grep -qx "libcorvantis 2 libcorvantis2 (= 2.12.4)" "$scratch/lib-control/shlibs" ||
    fail "no shlibs entry: $(cat "$scratch/lib-control/shlibs" 2>/dev/null)"

root="$scratch/root"
for d in "$deb" "$lib_deb" "$dev_deb"; do
    dpkg-deb -x "$d" "$root"
done
libdir=$(dirname "$(find "$root" -name 'libcorvantis.so.2' | head -1)")
[ -n "$libdir" ] && [ -L "$libdir/libcorvantis.so.2" ] || fail "no libcorvantis.so.2"
# The link name and the static library are in the -dev package only.
lib_files=$(dpkg-deb -c "$lib_deb")
[[ "$lib_files" == *"/libcorvantis.so.2.12.4"* ]] || fail "the library package lacks the library"
[[ "$lib_files" != *"/libcorvantis.so -> "* ]] || fail "the library package has the link name"
[[ "$lib_files" != *"/libcorvantis.a"* ]] || fail "the library package has the static library"
for f in libcorvantis.so libcorvantis.a pkgconfig/corvantis.pc cmake/Corvantis/CorvantisConfig.cmake; do
    [ -e "$libdir/$f" ] || fail "the -dev package lacks $f"
done
[ -f "$root/usr/include/Corvantis2/objects/Module.h" ] || fail "the -dev package lacks the headers"
[ ! -e "$root/usr/include/Corvantis2/objects/LinkImpl.h" ] || fail "a private header is installed"
[ -f "$root/usr/share/doc/libcorvantis-dev/examples/stream_value.cpp" ] ||
    fail "the -dev package lacks the examples"
# A program links the packaged static library (stripped packages keep its symbols) with the
# packaged pkg-config file. Not for a sanitizer build, whose library needs the sanitizer.
# (The symbols are read whole first: grep -q ending the pipe early would fail it under
# pipefail.)
undefined=$(nm -u "$libdir/libcorvantis.a" 2>/dev/null || true)
if grep -q -E '__(asan|tsan|ubsan)_' <<<"$undefined"; then
    echo "static link: not tried (a sanitizer build)"
else
    source_dir=$(cd "$(dirname "$0")/../.." && pwd)
    PKG_CONFIG_PATH="$libdir/pkgconfig" c++ -std=c++17 "$source_dir/examples/stream_value.cpp" \
        -o "$scratch/stream_value" -Wl,-Bstatic -lcorvantis -Wl,-Bdynamic \
        $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --static --libs-only-other \
          --libs-only-L corvantis) -lczmq -lzmq -lusb-1.0 -pthread >"$scratch/cc.out" 2>&1 ||
        { cat "$scratch/cc.out" >&2; fail "no program links the packaged static library"; }
    ! ldd "$scratch/stream_value" | grep -q libcorvantis || fail "the static link loads libcorvantis"
fi

# The unpacked tool runs on the unpacked library, not on the build tree's.
export LD_LIBRARY_PATH="$libdir"
ldd "$root/usr/bin/Updater" | grep -q "libcorvantis.so.2 => $libdir/" ||
    fail "the tool does not load the packaged library: $(ldd "$root/usr/bin/Updater" | grep corvantis)"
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

lintian --fail-on error "$deb" "$lib_deb" "$dev_deb" >"$scratch/lintian.out" 2>&1 ||
    { cat "$scratch/lintian.out" >&2; fail "lintian reports errors"; }
echo "lintian: $(wc -l <"$scratch/lintian.out") findings"
cat "$scratch/lintian.out"
# The information tags too: none of them may say that the build lacks the hardening flags.
# (A sanitizer build leaves the fortified calls out on purpose.)
lintian -I "$deb" >"$scratch/lintian-info.out" 2>&1 || true
if grep -q '^UPDATER_SANITIZE:STRING=$' "$build/CMakeCache.txt" &&
    grep -q "hardening-" "$scratch/lintian-info.out"; then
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
