#!/usr/bin/env bash
# CI step for installing and packaging. Installs quorbel into a temporary prefix, static and
# shared, and builds the example consumer against each through the CMake package and through
# pkg-config, and a small program through each library's .pc file, with plain `pkg-config --libs`
# (and, for static libraries, with --static too), checking their results on known files; builds
# the Debian packages quorbel and libquorbel-dev with cpack, checks their metadata, contents,
# permissions and documentation, runs lintian on them (any error fails the step), unpacks each
# alone and runs the tool from one and builds the consumers against the other; runs the packaged
# quorbel-cluster on this machine through GNU parallel and checks that its output equals one
# run's.
set -euo pipefail
cd "$(dirname "$0")/.."

.ci/install.sh cmake g++ make python3 parallel dpkg-dev pkg-config file groff-base lintian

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
# The static build is the one packaged, for /usr, with the compiler and linker flags of a Debian
# build, hardening included; the shared one stands for an install under a private prefix, where
# the tool and the libraries find theirs through a relative search path.
configure() {
    local kind=$1
    shift
    cmake -S . -B "$work/build-$kind" -DQUORBEL_BUILD_TESTS=OFF -DQUORBEL_BUILD_BENCH=OFF "$@" \
        >/dev/null
    cmake --build "$work/build-$kind" -j2 >/dev/null
    cmake --install "$work/build-$kind" --prefix "$work/$kind" >/dev/null
}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
configure static -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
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
for path in bin/quorbel bin/quorbel-cluster bin/quorbel-part include/quorbel/digest/Md5func7.h include/quorbel/digest/Sha1.h \
    include/quorbel/util/Generic7.h include/quorbel/platform/Files.h \
    "$libdir/libquorbel_digest.a" "$libdir/libquorbel_engines.a" \
    "$libdir/libquorbel_generic7.a" "$libdir/libquorbel_platform.a" \
    "$libdir/cmake/quorbel/quorbelConfig.cmake" "$libdir/cmake/quorbel/quorbelConfigVersion.cmake" \
    "$libdir/pkgconfig/quorbel.pc" "$libdir/pkgconfig/quorbel-digest.pc" \
    "$libdir/pkgconfig/quorbel-engines.pc" "$libdir/pkgconfig/quorbel-generic7.pc" \
    "$libdir/pkgconfig/quorbel-platform.pc" \
    share/man/man1/quorbel.1 share/man/man1/quorbel-cluster.1 share/man/man1/quorbel-part.1 \
    share/man/man3/quorbel-digest.3; do
    [[ -e $work/static/$path ]] || fail "$path is not installed"
done
[[ ! -e $work/static/include/quorbel/digest/FileDigest.h ]] || fail "an internal header is installed"
# Every installed library has a .pc file of its own, named after it, whose Libs link it.
for archive in "$work/static/$libdir"/libquorbel_*.a; do
    name=$(basename "$archive" .a)
    name=${name#lib}
    grep -Eqs -- "^Libs:.* -l$name( |$)" "$work/static/$libdir/pkgconfig/${name//_/-}.pc" ||
        fail "$name has no .pc file of its own that links it"
done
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
python3 - "$work/long" >"$work/long.digests" <<'EOF'
import hashlib, sys
data = open(sys.argv[1], "rb").read()
print("MD5 ", hashlib.md5(data).hexdigest().upper())
print("SHA1", hashlib.sha1(data).hexdigest().upper())
EOF

# A program for each library that the consumer does not use: each calls what it needs from its
# library alone, and what that library needs from others (the engines read no file; Generic7
# reads through the platform library and hands out its handles; the platform library needs
# none of the others).
mkdir -p "$work/probes"
cat >"$work/probes/engines.cpp" <<'EOF'
// engines FILE: the MD5 and SHA-1 of FILE, read with the standard library, from the engines.
#include "digest/Md5func7.h"
#include "digest/Sha1.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    std::ifstream file(argc == 2 ? argv[1] : "", std::ios::binary);
    if (!file) {
        return 1;
    }
    std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(file), {}};
    Md5Context md5{};
    Md5Init(&md5);
    Md5Update(&md5, data.data(), static_cast<std::uint32_t>(data.size()));
    Md5Final(&md5);
    // Sha1Update compresses whole blocks in place, so it goes last.
    Sha1Context sha1{};
    std::uint8_t sha1Digest[Sha1DigestLength];
    Sha1Init(&sha1);
    Sha1Update(&sha1, data.data(), static_cast<std::uint32_t>(data.size()));
    Sha1Final(sha1Digest, &sha1);
    std::printf("MD5  ");
    for (const std::uint8_t byte : md5.digest) {
        std::printf("%02X", byte);
    }
    std::printf("\nSHA1 ");
    for (const std::uint8_t byte : sha1Digest) {
        std::printf("%02X", byte);
    }
    std::printf("\n");
}
EOF
cat >"$work/probes/generic7.cpp" <<'EOF'
// generic7 FILE: the size of FILE, read through Generic7's file routines and written with its
// digit grouping; status 1 when it does not open.
#include "util/Generic7Files.h"
#include "util/Generic7Format.h"

#include <cstdio>

int main(int argc, char** argv) {
    const FileHandle handle = OpenForReading(argc == 2 ? argv[1] : "", 0);
    if (handle == InvalidFileHandle) {
        return 1;
    }
    char buffer[4096];
    std::int32_t total = 0;
    while (const std::uint32_t count = ReadBlock(handle, buffer, sizeof buffer)) {
        total += static_cast<std::int32_t>(count);
    }
    CloseFileHandle(handle);
    std::printf("%s bytes\n", IntWithCommas(total));
}
EOF

cat >"$work/probes/platform.cpp" <<'EOF'
// platform FILE: the size of FILE, from a handle of the platform library positioned at its end;
// status 1 when it does not open.
#include "platform/Files.h"

#include <cstdio>

int main(int argc, char** argv) {
    const FileHandle handle =
        OpenFileHandle(argc == 2 ? argv[1] : "", AccessRead, ShareRead, OpenExisting, 0);
    if (handle == InvalidFileHandle) {
        return 1;
    }
    const std::int64_t size = SetHandlePosition(handle, 0, 0, MoveFromEnd);
    CloseFileHandle(handle);
    std::printf("%lld bytes\n", static_cast<long long>(size));
}
EOF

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

# probe <module> <program> <its output for $work/long>: builds $work/probes/<program>.cpp
# through pkg-config <module> and runs it; uses the $out, $label and $static of build_consumers.
probe() {
    local flags
    flags=$(pkg-config --cflags --libs ${static:+"$static"} "$1") ||
        fail "$label: pkg-config $1 failed"
    # shellcheck disable=SC2086 # the flags are separate words
    c++ -std=c++20 -Wall -Wextra -Werror -o "$out/$2" "$work/probes/$2.cpp" $flags ||
        fail "$label: the program of $1 does not build with: $flags"
    output=$("$out/$2" "$work/long") || fail "$label, $1: status $?"
    [[ $output == "$3" ]] || fail "$label, $1: $output instead of $3"
    status=0
    "$out/$2" "$work/missing" >/dev/null 2>&1 || status=$?
    [[ $status == 1 ]] || fail "$label, $1: a missing file gave status $status"
    echo "ok      $label, the $2 program, pkg-config $1 $static"
}

# build_consumers <prefix> <library folder> <label> static|shared: the consumer through the
# CMake package, and through pkg-config with quorbel-digest.pc and with the all-in-one quorbel.pc;
# the program of each other library through its own .pc. Every one links with plain
# `pkg-config --libs`: a static library brings none of the libraries it needs, so this checks
# that each .pc names them in Requires, not only in Requires.private. Static libraries are linked
# with --static as well.
build_consumers() {
    local prefix=$1 libdir=$2 label=$3 kind=$4 out=$work/consumer-$3 static module output status
    local modes=('')
    [[ $kind == static ]] && modes+=(--static)
    cmake -S examples/consumer -B "$out/cmake" -DCMAKE_PREFIX_PATH="$prefix" >"$out.log" ||
        fail "$label: configuring the consumer failed: $(cat "$out.log")"
    grep -q "quorbel $version from $prefix/" "$out.log" || fail "$label: $(cat "$out.log")"
    cmake --build "$out/cmake" >/dev/null
    run_consumer "$out/cmake/range_digest" "$label, CMake package"

    # Shared libraries outside the system folders are found through LD_LIBRARY_PATH, as for any
    # program built with plain pkg-config flags.
    export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" LD_LIBRARY_PATH="$prefix/$libdir"
    for static in "${modes[@]}"; do
        for module in quorbel-digest quorbel; do
            mkdir -p "$out/$module$static"
            make -s -C "$out/$module$static" -f "$source/examples/consumer/Makefile" \
                QUORBEL_MODULE="$module" PKG_CONFIG_STATIC="$static" >/dev/null ||
                fail "$label: the consumer does not build through pkg-config $module $static"
            run_consumer "$out/$module$static/range_digest" "$label, pkg-config $module $static"
        done

        probe quorbel-engines engines "$(cat "$work/long.digests")"
        # A caller of Md5OfFile includes the engines' header and may call them: quorbel-digest
        # brings them as a public dependency.
        probe quorbel-digest engines "$(cat "$work/long.digests")"
        probe quorbel-generic7 generic7 "100,000 bytes"
        probe quorbel-platform platform "100000 bytes"
    done
    unset PKG_CONFIG_PATH LD_LIBRARY_PATH
}

step "consumer against the installed trees"
build_consumers "$work/static" "$libdir" static static
build_consumers "$work/shared" "$shared_libdir" shared shared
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

step "Debian packages"
(cd "$build" && cpack -G DEB >/dev/null)
arch=$(dpkg --print-architecture)
# The project's version and the revision of the latest entry of the packages' changelog.
deb_version=$(dpkg-parsechangelog -l packaging/debian/changelog -SVersion)
[[ $deb_version == "$version"-* ]] || fail "packaging/debian/changelog is at $deb_version"
tool_deb=$build/quorbel_${deb_version}_${arch}.deb
dev_deb=$build/libquorbel-dev_${deb_version}_${arch}.deb
debs=$(find "$build" -maxdepth 1 -name '*.deb' | sort)
[[ $debs == "$dev_deb"$'\n'"$tool_deb" ]] || fail "cpack made other packages: $debs"

dpkg-deb --info "$tool_deb" | tee "$work/info-quorbel"
expect_lines "$work/info-quorbel" " Package: quorbel" " Version: $deb_version" \
    " Architecture: $arch" " Section: utils" " Priority: optional" " Maintainer: .+ <.+@.+>" \
    " Depends: .*libc6 .*" " Depends: .*libstdc\+\+6 .*" " Description: MD5 and SHA-1 .+" \
    "  .*TEXT\|LEN\|MD5\|SHA1.*" "  \."
dpkg-deb --info "$dev_deb" | tee "$work/info-libquorbel-dev"
expect_lines "$work/info-libquorbel-dev" " Package: libquorbel-dev" " Version: $deb_version" \
    " Architecture: $arch" " Section: libdevel" " Priority: optional" " Maintainer: .+ <.+@.+>" \
    " Description: C\+\+ libraries .+" "  .*quorbel-generic7: .*Generic7.*" "  \."

# expected_files <package> <folder of the static install tree>...: the files the package holds:
# those of the folders, man pages compressed, and its copyright file and changelog.
expected_files() {
    local package=$1
    shift
    {
        (cd "$work/static" && find "$@" -type f) | sed -E 's,^,./usr/,; s,^(\./usr/share/man/.*),\1.gz,'
        printf './usr/share/doc/%s/%s\n' "$package" changelog.Debian.gz "$package" copyright
    } | sort
}
tool_folders=(bin share/man/man1)
dev_folders=(include lib share/man/man3)
(cd "$work/static" && diff <(find "${tool_folders[@]}" "${dev_folders[@]}" -type f | sort) \
    <(find . -type f | sed 's,^\./,,' | sort)) || fail "the packages leave out installed files"
for package in quorbel libquorbel-dev; do
    deb=$build/${package}_${deb_version}_${arch}.deb
    # Owner root, folders and programs rwxr-xr-x, every other file rw-r--r--.
    dpkg-deb --contents "$deb" | awk -v files="$work/$package.files" '
        { path = $6; sub("/$", "", path)
          want = $1 ~ /^d/ ? "drwxr-xr-x" : path ~ "^\\./usr/bin/" ? "-rwxr-xr-x" : "-rw-r--r--"
          if ($1 != want || $2 != "root/root") { print "wrong owner or mode: " $0; wrong = 1 }
          if ($1 !~ /^d/) print path >files }
        END { exit wrong }' || fail "$package: entries with a wrong owner or mode"
    if [[ $package == quorbel ]]; then
        expected_files "$package" "${tool_folders[@]}" >"$work/$package.expected"
    else
        expected_files "$package" "${dev_folders[@]}" >"$work/$package.expected"
    fi
    sort "$work/$package.files" | diff "$work/$package.expected" - ||
        fail "$package holds other files than expected"

    dpkg -x "$deb" "$work/deb-$package"
    dpkg-deb --control "$deb" "$work/control-$package"
    (cd "$work/deb-$package" && md5sum --quiet -c "$work/control-$package/md5sums") ||
        fail "$package: md5sums does not match the files"
    [[ $(wc -l <"$work/control-$package/md5sums") == $(wc -l <"$work/$package.files") ]] ||
        fail "$package: md5sums does not list every file"

    doc=$work/deb-$package/usr/share/doc/$package
    cmp "$doc/copyright" packaging/debian/copyright || fail "$package: another copyright file"
    [[ $(zcat "$doc/changelog.Debian.gz" | dpkg-parsechangelog -l- -SVersion) == "$deb_version" ]] ||
        fail "$package: the changelog is not that of $deb_version"
    zcat "$doc/changelog.Debian.gz" | cmp - packaging/debian/changelog ||
        fail "$package: another changelog"
    # gzip -n: no file name (flag bit 3) and no time stamp (bytes 4 to 7) in the header.
    while read -r compressed; do
        [[ $(od -An -tx1 -j3 -N5 "$compressed" | tr -d ' ') == 0000000000 ]] ||
            fail "$compressed keeps a name or a time stamp"
    done < <(find "$work/deb-$package" -name '*.gz')
    echo "ok      $package: $(wc -l <"$work/$package.files") files"
done
zcat "$work/deb-quorbel/usr/share/man/man1/quorbel.1.gz" | cmp - man/quorbel.1 ||
    fail "the packaged quorbel(1) differs"
zcat "$work/deb-libquorbel-dev/usr/share/man/man3/quorbel-digest.3.gz" |
    cmp - man/quorbel-digest.3 || fail "the packaged quorbel-digest(3) differs"
# The copyright file carries LICENSE's holder and text.
holder=$(sed -n 's/^Copyright (c) //p' LICENSE)
expect_lines packaging/debian/copyright "Copyright: $holder" "License: Expat"
awk '/^License: Expat$/ && ++seen == 2 { text = 1; next }
     text { sub(/^ /, ""); if ($0 == ".") $0 = ""; print }' packaging/debian/copyright |
    cmp - <(sed -n '/^Permission is hereby granted/,$p' LICENSE) ||
    fail "the licence in packaging/debian/copyright is not LICENSE's"
echo "ok      man pages, copyright and changelog"

step "lintian"
# Any error fails the step; warnings and notes are printed for a reader to judge.
lintian --fail-on none --pedantic --display-info --display-experimental "$tool_deb" "$dev_deb" \
    >"$work/lintian" 2>"$work/lintian.err" || fail "lintian failed: $(cat "$work/lintian.err")"
if [[ -s $work/lintian ]]; then cat "$work/lintian"; else echo "no tags"; fi
! grep -q '^E: ' "$work/lintian" || fail "lintian reports errors"

step "the unpacked packages, each alone"
tool=$work/deb-quorbel/usr/bin/quorbel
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
build_consumers "$work/deb-libquorbel-dev/usr" "$libdir" unpacked-libquorbel-dev static

step "quorbel-cluster from the package"
# Lines of every kind the tool treats specially: CR LF and LF ends, empty and one-byte lines, NULs, bytes above 0x7F, '|' inside a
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
    elif i == 2990:
        out.write(bytes(65 + j % 26 for j in range(40000)) + b"\n")
    else:
        out.write(b"%d %s\n" % (i, b"w" * (i % 97)))
out.write(b"no line end")
EOF
PATH=$(dirname "$tool"):$PATH
quorbel "$work/input" >"$work/single.csv" 2>/dev/null
(cd "$work" && quorbel-cluster --hosts : --parts 7 input >"$work/split.csv" 2>"$work/split.err") ||
    fail "quorbel-cluster failed: $(tail -c 500 "$work/split.err")"
cmp "$work/single.csv" "$work/split.csv" || fail "quorbel-cluster's records differ from one run's"
[[ ! -e $work/input.quorbel-cluster ]] || fail "quorbel-cluster left its work folder"
echo "ok      $(($(wc -l <"$work/single.csv") - 1)) records from 7 parts equal one run's"

step "package.sh passed"
