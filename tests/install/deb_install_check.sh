#!/bin/sh
# The Debian package as a user gets it: made with cpack from the build, installed with
# dpkg -i, its vezpack packs a self-extracting file with the stub installed beside it (and
# finds its manual pages), the file extracts, and dpkg -r takes it all away again.
# Usage: deb_install_check.sh CPACK BUILD_DIR. Skipped (status 77) where it cannot install.
set -eu
cpack=$1
build=$2
if [ "$(id -u)" != 0 ]; then
    echo "skipped: installing a package needs root"
    exit 77
fi
for tool in dpkg dpkg-deb flock; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is not installed"
        exit 77
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vez-deb.XXXXXX")
installed=no
cleanup() {
    if [ "$installed" = yes ]; then dpkg -r vez >/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# One package in the system at a time, whichever build's test installs it.
exec 9>/tmp/vez-deb-install.lock
flock 9
if dpkg-query -W -f='${Status}' vez 2>/dev/null | grep -q "install ok installed"; then
    echo "a vez package is installed already; not replacing it" >&2
    exit 1
fi

(cd "$build" && "$cpack" -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log" >&2
    exit 1
}
package=$(ls "$work"/package/vez_*.deb)
dpkg -i "$package" >/dev/null
installed=yes

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
[ -x /usr/bin/vezpack ] || fail "no /usr/bin/vezpack"
[ -x /usr/libexec/vez/vezsfx ] || fail "no /usr/libexec/vez/vezsfx"
for page in vezpack vezsfx; do
    [ -f "/usr/share/man/man1/$page.1.gz" ] || fail "no manual page $page(1)"
    gzip -dc "/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH $(echo $page | tr a-z A-Z) 1" || fail "$page.1.gz"
done

mkdir -p "$work/src/docs" "$work/out"
printf 'installed\n' >"$work/src/readme.txt"
seq 1 5000 >"$work/src/docs/numbers.txt"
cd "$work"
report=$(/usr/bin/vezpack sfx -v -z "From the package." tree.sfx -C src .)
echo "$report"
echo "$report" | grep -qx "Stub: /usr/libexec/vez/vezsfx" || fail "the installed stub was not used"
/usr/bin/vezpack test tree.sfx >/dev/null || fail "vezpack test"
(cd out && ../tree.sfx) >"$work/run.log" || fail "the self-extracting file: $(cat "$work/run.log")"
grep -q "From the package." "$work/run.log" || fail "no comment in: $(cat "$work/run.log")"
diff -r src out || fail "the extracted tree differs"

dpkg -r vez >/dev/null
installed=no
[ ! -e /usr/bin/vezpack ] && [ ! -e /usr/libexec/vez ] || fail "dpkg -r left files behind"
echo "the package installed, packed, extracted and went away again"
