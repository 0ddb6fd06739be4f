# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE of Package.cmake).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# The Debian revision comes from the changelog's latest entry, which must be the one of this
# version, so that the changelog each package carries speaks of the package it is in.
file(STRINGS ${CPACK_QUORBEL_DEBIAN_DIR}/changelog latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^quorbel \\(([^ ()]+)-([^- ()]+)\\) ")
    message(FATAL_ERROR "packaging/debian/changelog does not begin with an entry "
                        "'quorbel (VERSION-REVISION) ...': ${latest}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL CPACK_PACKAGE_VERSION)
    message(FATAL_ERROR "packaging/debian/changelog's latest entry is for ${CMAKE_MATCH_1}, the "
                        "project's version is ${CPACK_PACKAGE_VERSION}: add an entry for it")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})

# Each package's description begins with a summary of its own; CPackDeb would put this common one
# before it.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
