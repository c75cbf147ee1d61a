#!/usr/bin/env bash
# Generates the API reference of the device library into a scratch folder and fails on any
# Doxygen warning: a public name without documentation, or a broken reference.
#   api_doc_test.sh DOXYGEN DOXYFILE
set -euo pipefail
doxygen=$1
doxyfile=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The configured Doxyfile with the output (and its warning log) redirected.
{ cat "$doxyfile"; echo "OUTPUT_DIRECTORY = $scratch"; echo "WARN_LOGFILE = $scratch/warnings.log"; } \
    >"$scratch/Doxyfile"
"$doxygen" "$scratch/Doxyfile" >"$scratch/doxygen.out" 2>&1 ||
    { cat "$scratch/doxygen.out" >&2; echo "FAIL: doxygen failed" >&2; exit 1; }
[ -f "$scratch/html/index.html" ] || { echo "FAIL: no HTML reference" >&2; exit 1; }
if [ -s "$scratch/warnings.log" ]; then
    cat "$scratch/warnings.log" >&2
    echo "FAIL: $(wc -l <"$scratch/warnings.log") Doxygen warnings" >&2
    exit 1
fi
for page in classVeltrona_1_1Corvantis_1_1Module.html classVeltrona_1_1Corvantis_1_1Link.html; do
    [ -f "$scratch/html/$page" ] || { echo "FAIL: the reference lacks $page" >&2; exit 1; }
done
echo "API reference: $(ls "$scratch/html" | wc -l) files, no warnings"
