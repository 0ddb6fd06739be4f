# The Debian packages that `cpack -G DEB` makes from one static build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (which gives the multiarch library folder, lib/x86_64-linux-gnu):
#   quorbel         the tool and quorbel(1)                       components Runtime, Manual
#   libquorbel-dev  the headers, the static libraries, the CMake   components Development, Headers
#                   package, the .pc files and quorbel-digest(3)
# At cpack time, DebianPackages.cmake takes the Debian revision from packaging/debian/changelog,
# and DebianTrees.cmake finishes each package's tree as Debian lays one out: man pages and the
# changelog compressed, the copyright file, binaries stripped, plain permissions.
set(QUORBEL_PACKAGE_CONTACT "quorbel maintainers <maintainers@quorbel.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_NAME quorbel)
set(CPACK_PACKAGE_VENDOR quorbel)
set(CPACK_PACKAGE_CONTACT ${QUORBEL_PACKAGE_CONTACT})
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/DebianPackages.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianTrees.cmake)

# What the scripts above need from this configuration, under names CPack passes on.
set(CPACK_QUORBEL_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_QUORBEL_STRIP ${CMAKE_STRIP})
find_program(QUORBEL_GZIP gzip)
set(CPACK_QUORBEL_GZIP ${QUORBEL_GZIP})

# One package per component group.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Manual Development Headers)
set(CPACK_COMPONENT_RUNTIME_GROUP tool)
set(CPACK_COMPONENT_MANUAL_GROUP tool)
set(CPACK_COMPONENT_DEVELOPMENT_GROUP dev)
set(CPACK_COMPONENT_HEADERS_GROUP dev)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME quorbel)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
string(CONCAT CPACK_DEBIAN_TOOL_DESCRIPTION
    "MD5 and SHA-1 of every line of a text file, for spreadsheets\n"
    "quorbel reads a text file or standard input and writes, for every line that\n"
    "is not empty, the record TEXT|LEN|MD5|SHA1 to standard output, ready to\n"
    "import into a spreadsheet: the line, its length in bytes and its two\n"
    "digests in hexadecimal. A running count and the final totals go to standard\n"
    "error, so that they never mix with the records.\n"
    "\n"
    "It digests many lines at once in the SIMD lanes of the processor (AVX-512,\n"
    "AVX2) where it has them, on as many threads as there are processors.\n"
    "quorbel-cluster digests one large file on many machines, through GNU parallel\n"
    "over ssh or a Slurm array job, with the same output as one run.")
# quorbel-cluster runs its parts through one of these engines.
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS "parallel, openssh-client, slurm-client")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquorbel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
    "C++ libraries of quorbel: MD5 and SHA-1 engines, file digests, Generic7\n"
    "The static libraries and C++20 headers behind the line digest tool quorbel:\n"
    " - quorbel-engines: MD5 and SHA-1 engines, one message at a time or many in\n"
    "   lanes;\n"
    " - quorbel-digest: MD5 and SHA-1 of a whole file or of a byte range of it;\n"
    " - quorbel-generic7: the utility library Generic7 (files, formatting,\n"
    "   queries, diagnostics);\n"
    " - quorbel-platform: the Linux layer under them (files, terminal, file\n"
    "   systems, signals).\n"
    "\n"
    "It holds a CMake package (find_package(quorbel)), a pkg-config file for each\n"
    "library and the manual page quorbel-digest(3).")
include(CPack)
