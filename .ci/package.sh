#!/usr/bin/env bash
# CI step for installing and packaging. Installs quorbel into a temporary prefix, static and
# shared, and builds the example consumer against each through the CMake package and through
# pkg-config, checking its digests of known files; builds the Debian package with cpack, checks
# its metadata and contents, unpacks it and runs the tool and the consumer from it; runs the GNU
# parallel recipe of the README on a small input and checks that its records equal one run's.
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install.sh cmake g++ make python3 parallel dpkg-dev pkg-config file groff-base

source=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step() { printf '\n== %s\n' "$*"; }
fail() {
    echo "package.sh: $*" >&2
    exit 1
}
# expect_lines <file> <pattern>...: every extended regular expression matches a whole line.
expect_lines() {
    local file=$1 pattern
    shift
    for pattern in "$@"; do
        grep -Eqx -- "$pattern" "$file" || fail "no line matching '$pattern' in $file"
    done
}

step "build: static (the default) and shared, libraries and tool only"
# The static build is the one packaged, for /usr; the shared one stands for an install under a
# private prefix, where the tool and the libraries find theirs through a relative search path.
configure() {
    local kind=$1
    shift
    cmake -S . -B "$work/build-$kind" -DQUORBEL_BUILD_TESTS=OFF -DQUORBEL_BUILD_BENCH=OFF "$@" \
        >/dev/null
    cmake --build "$work/build-$kind" -j2 >/dev/null
    cmake --install "$work/build-$kind" --prefix "$work/$kind" >/dev/null
}
configure static -DCMAKE_INSTALL_PREFIX=/usr
configure shared -DCMAKE_INSTALL_PREFIX="$work/shared" -DBUILD_SHARED_LIBS=ON
# cached <kind> <variable>: a value of that build's configuration.
cached() { sed -n "s/^$2:[A-Z]*=//p" "$work/build-$1/CMakeCache.txt"; }
build=$work/build-static
version=$(cached static CMAKE_PROJECT_VERSION)
libdir=$(cached static CMAKE_INSTALL_LIBDIR)
shared_libdir=$(cached shared CMAKE_INSTALL_LIBDIR)
[[ -n $version && -n $libdir && -n $shared_libdir ]] || fail "no version or library folder cached"
echo "quorbel $version, libraries in $libdir (static, for /usr) and $shared_libdir (shared)"

step "installed tree"
for path in bin/quorbel include/quorbel/digest/Md5func7.h include/quorbel/digest/Sha1.h \
    include/quorbel/util/Generic7.h include/quorbel/platform/Files.h \
    "$libdir/libquorbel_digest.a" "$libdir/libquorbel_engines.a" \
    "$libdir/libquorbel_generic7.a" "$libdir/libquorbel_platform.a" \
    "$libdir/cmake/quorbel/quorbelConfig.cmake" "$libdir/cmake/quorbel/quorbelConfigVersion.cmake" \
    "$libdir/pkgconfig/quorbel.pc" share/man/man1/quorbel.1 share/man/man3/quorbel-digest.3; do
    [[ -e $work/static/$path ]] || fail "$path is not installed"
done
[[ ! -e $work/static/include/quorbel/digest/FileDigest.h ]] || fail "an internal header is installed"
ls "$work/shared/$shared_libdir"/libquorbel_digest.so.* >/dev/null || fail "no shared libquorbel_digest"
for page in "$work/static/share/man/man1/quorbel.1" "$work/static/share/man/man3/quorbel-digest.3"; do
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [[ -z $warnings ]] || fail "$page: $warnings"
done
echo "ok"

step "known files for the consumer"
printf 'abc' >"$work/abc"
printf 'abcd' >"$work/abcd"
# 100,000 bytes of i % 251: the range 0..70,000 ends inside the second 65,536-byte piece.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range(100000)))' >"$work/long"
{
    printf 'abc\n900150983CD24FB0D6963F7D28E17F72\nA9993E364706816ABA3E25717850C26C9CD0D89D\n'
    printf 'abcd 1 3\n5360AF35BDE9EBD8F01F492DC059593C\n5B2505039AC5AF9E197F5DAD04113906A9CF9A2A\n'
    printf 'abcd 4\nD41D8CD98F00B204E9800998ECF8427E\nDA39A3EE5E6B4B0D3255BFEF95601890AFD80709\n'
    python3 - "$work/long" <<'EOF'
import hashlib, sys
data = open(sys.argv[1], "rb").read()
for start, end in ((0, 70000), (65535, 65537), (99999, 0)):
    part = data[start:end or len(data)]
    print(f"long {start} {end}")
    print(hashlib.md5(part).hexdigest().upper())
    print(hashlib.sha1(part).hexdigest().upper())
EOF
} >"$work/cases"

# run_consumer <binary> <label>: every case of $work/cases gives its two digests, status 0; a
# missing file gives the error texts and status 1.
run_consumer() {
    local binary=$1 label=$2 args md5 sha1 output status
    while read -r args && read -r md5 && read -r sha1; do
        # shellcheck disable=SC2086 # the file name and offsets are separate words
        set -- $args
        output=$("$binary" "$work/$1" "${@:2}") || fail "$label: $args: status $?"
        [[ $output == "MD5  $md5"$'\n'"SHA1 $sha1" ]] || fail "$label: $args gave: $output"
    done <"$work/cases"
    status=0
    output=$("$binary" "$work/missing") || status=$?
    [[ $status == 1 && $output == *"- ERROR - FILE POSSIBLY LOCKED -"* ]] ||
        fail "$label: a missing file gave status $status: $output"
    echo "ok      $label"
}

# build_consumers <prefix> <library folder> <label>: the consumer through the CMake package and
# through pkg-config.
build_consumers() {
    local prefix=$1 libdir=$2 label=$3 out=$work/consumer-$3
    cmake -S examples/consumer -B "$out/cmake" -DCMAKE_PREFIX_PATH="$prefix" >"$out.log" ||
        fail "$label: configuring the consumer failed: $(cat "$out.log")"
    grep -q "quorbel $version from $prefix/" "$out.log" || fail "$label: $(cat "$out.log")"
    cmake --build "$out/cmake" >/dev/null
    run_consumer "$out/cmake/range_digest" "$label, CMake package"
    mkdir -p "$out/pkg-config"
    PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" \
        make -s -f "$source/examples/consumer/Makefile" -C "$out/pkg-config" >/dev/null
    # Shared libraries outside the system folders are found through LD_LIBRARY_PATH, as for any
    # program built with plain pkg-config flags.
    LD_LIBRARY_PATH="$prefix/$libdir" run_consumer "$out/pkg-config/range_digest" \
        "$label, pkg-config"
}

step "consumer against the installed trees"
build_consumers "$work/static" "$libdir" static
build_consumers "$work/shared" "$shared_libdir" shared
# loads <binary> <library> <folder>: the dynamic linker takes the library from that folder.
loads() {
    local found
    found=$(ldd "$1" | awk -v name="$2" '$1 ~ "^" name "\\.so" { print $3 }')
    [[ -n $found && $(realpath "$found") == "$(realpath "$3")"/"$2".so.* ]]
}
loads "$work/consumer-shared/cmake/range_digest" libquorbel_digest "$work/shared/$shared_libdir" ||
    fail "the shared consumer does not load the installed libquorbel_digest"
loads "$work/shared/bin/quorbel" libquorbel_engines "$work/shared/$shared_libdir" ||
    fail "the installed tool does not load the installed libquorbel_engines"
"$work/shared/bin/quorbel" examples/sample.txt >"$work/sample.shared.csv" 2>/dev/null ||
    fail "the tool installed with shared libraries ended with status $?"
echo "ok      the installed shared tool runs"

step "version file"
mkdir -p "$work/probe"
cat >"$work/probe/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(probe LANGUAGES CXX)
find_package(quorbel ${WANTED} REQUIRED)
EOF
cmake -S "$work/probe" -B "$work/probe/same" -DWANTED="$version" -DCMAKE_PREFIX_PATH="$work/static" \
    >/dev/null || fail "find_package(quorbel $version) failed"
if cmake -S "$work/probe" -B "$work/probe/next" -DWANTED="99.0" -DCMAKE_PREFIX_PATH="$work/static" \
    >/dev/null 2>&1; then
    fail "find_package(quorbel 99.0) accepted version $version"
fi
echo "ok"

step "Debian package"
(cd "$build" && cpack -G DEB >/dev/null)
arch=$(dpkg --print-architecture)
deb=$build/quorbel_${version}_${arch}.deb
[[ -f $deb ]] || fail "cpack made no $(basename "$deb"): $(ls "$build"/*.deb 2>&1)"
dpkg-deb --info "$deb" | tee "$work/info"
expect_lines "$work/info" " Package: quorbel" " Version: $version" " Architecture: $arch" \
    " Section: utils" " Maintainer: .+" " Depends: .*libc6.*" " Depends: .*libstdc\+\+6.*" \
    " Description: .+" "  .*Generic7.*"
dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's,/$,,' >"$work/contents"
expect_lines "$work/contents" ./usr/bin/quorbel ./usr/include/quorbel/digest/Md5func7.h \
    ./usr/include/quorbel/util/Generic7Query.h "./usr/$libdir/libquorbel_digest.a" \
    "./usr/$libdir/cmake/quorbel/quorbelTargets.cmake" "./usr/$libdir/pkgconfig/quorbel.pc" \
    ./usr/share/man/man1/quorbel.1 ./usr/share/man/man3/quorbel-digest.3
! grep -q FileDigest "$work/contents" || fail "the package holds an internal header"
echo "contents: $(wc -l <"$work/contents") entries"

step "the unpacked package"
dpkg -x "$deb" "$work/deb"
tool=$work/deb/usr/bin/quorbel
file "$tool" | tee "$work/file"
grep -q 'ELF 64-bit .*, stripped' "$work/file" || fail "the packaged tool is not a stripped ELF executable"
"$tool" examples/sample.txt >"$work/sample.deb.csv" 2>"$work/sample.deb.err" ||
    fail "the packaged tool ended with status $?"
"$build/tool/quorbel" examples/sample.txt >"$work/sample.build.csv" 2>/dev/null
cmp "$work/sample.deb.csv" "$work/sample.build.csv" || fail "the packaged tool writes other records"
cmp "$work/sample.deb.csv" "$work/sample.shared.csv" || fail "the shared tool writes other records"
records=$(($(wc -l <"$work/sample.deb.csv") - 1))
grep -q "Final lines processed:= $records, " "$work/sample.deb.err" ||
    fail "the totals do not count $records records: $(tr '\r' '\n' <"$work/sample.deb.err" | tail -2)"
printf 'ABCD\r\n' | "$tool" 2>/dev/null >"$work/abcd.csv"
printf 'TEXT|LEN|MD5|SHA1\r\nABCD|4|CB08CA4A7BB5F9683C19133A84872CA7|FB2F85C88567F3C8CE9B799C7C54642D0C7B41F6\r\n' |
    cmp - "$work/abcd.csv" || fail "the packaged tool's record of ABCD differs"
echo "ok      $records records of examples/sample.txt, the same as the built tool's"
build_consumers "$work/deb/usr" "$libdir" unpacked-package

step "GNU parallel recipe"
# Lines of every kind the tool treats specially, apart from Ctrl-Z, which ends only the part it
# lies in: CR LF and LF ends, empty and one-byte lines, NULs, bytes above 0x7F, '|' inside a
# line, a CR CR LF end, a line of 40,000 bytes that the tool reads in two pieces, and a last
# line without a line end.
python3 - >"$work/input" <<'EOF'
import sys
out = sys.stdout.buffer
for i in range(3000):
    kind = i % 11
    if kind == 0:
        out.write(b"line %d\r\n" % i)
    elif kind == 1:
        out.write(b"\n")
    elif kind == 2:
        out.write(b"x\r\n")
    elif kind == 3:
        out.write(b"nul %d\0after\n" % i)
    elif kind == 4:
        out.write(b"\0starts with NUL\n")
    elif kind == 5:
        out.write("caf\u00e9 \u00fcber %d\n".encode() % i)
    elif kind == 6:
        out.write(b"a|b|c %d\n" % i)
    elif kind == 7:
        out.write(b"keeps a CR %d\r\r\n" % i)
    elif i == 2990:  # late: parallel grows its block to a line this long and keeps it grown
        out.write(bytes(65 + j % 26 for j in range(40000)) + b"\n")
    else:
        out.write(b"%d %s\n" % (i, b"w" * (i % 97)))
out.write(b"no line end")
EOF
PATH=$(dirname "$tool"):$PATH
quorbel <"$work/input" >"$work/single.csv" 2>/dev/null
parallel --pipe --keep-order --block 4k -j2 quorbel <"$work/input" 2>"$work/parts.err" |
    awk 'NR == 1 || $0 != "TEXT|LEN|MD5|SHA1\r"' >"$work/split.csv"
parts=$(tr '\r' '\n' <"$work/parts.err" | grep -c '^Final lines processed' || true)
((parts > 1)) || fail "parallel ran $parts part(s); the input was not split"
cmp "$work/single.csv" "$work/split.csv" || fail "the records of $parts parts differ from one run's"
echo "ok      $(($(wc -l <"$work/single.csv") - 1)) records from $parts parts equal one run's"

step "package.sh passed"
