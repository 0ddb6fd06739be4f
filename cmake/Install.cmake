# What `cmake --install` puts in place, and what the Debian packages of Package.cmake hold: the
# tool, the libraries with their public headers, a CMake package (find_package(quorbel) giving
# quorbel::digest, quorbel::engines, quorbel::generic7 and quorbel::platform), pkg-config files
# and the man pages. Components: Runtime (the tool and shared libraries) and Manual (quorbel(1)),
# which make the package quorbel; Development (static libraries, link names, CMake and
# pkg-config files, quorbel-digest(3)) and Headers, which make libquorbel-dev. The header test
# installs Headers alone.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORBEL_LIBRARIES quorbel_platform generic7 quorbel_engines quorbel_digest)

# The targets declare $<INSTALL_INTERFACE:include/quorbel>; the headers keep their folders below
# it, since they include one another as "digest/...", "util/...", "platform/...".
set(QUORBEL_INCLUDE_DESTINATION include/quorbel)
set(QUORBEL_CMAKE_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorbel)

# While the major version is 0, a minor release may change the interface, so the shared
# libraries' ABI name and the package's compatibility rule both follow major.minor.
if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(QUORBEL_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
    set(QUORBEL_COMPATIBILITY SameMinorVersion)
else()
    set(QUORBEL_SOVERSION ${PROJECT_VERSION_MAJOR})
    set(QUORBEL_COMPATIBILITY SameMajorVersion)
endif()

set_target_properties(quorbel_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(generic7 PROPERTIES EXPORT_NAME generic7 OUTPUT_NAME quorbel_generic7)
set_target_properties(quorbel_engines PROPERTIES EXPORT_NAME engines)
set_target_properties(quorbel_digest PROPERTIES EXPORT_NAME digest)
set_target_properties(${QUORBEL_LIBRARIES} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${QUORBEL_SOVERSION})
foreach(library IN LISTS QUORBEL_LIBRARIES)
    # Position-independent code lets every call to a function with external linkage be
    # interposed, so the compiler stops inlining them; nothing here is meant to be interposed,
    # and the line tool ran about a fifth slower without this. Static archives stay
    # position-dependent for the same reason: configure with -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    # to link them into a shared object of your own.
    if(BUILD_SHARED_LIBS)
        target_compile_options(${library} PRIVATE -fno-semantic-interposition)
    endif()
    # Whoever includes the headers compiles them as C++20, the language they are written in.
    target_compile_features(${library} PUBLIC cxx_std_20)
    # A static library lists its private link items as $<LINK_ONLY:...> in its link interface.
    # quorbel_warnings carries only the project's own compile options and no link items, so the
    # entry adds nothing for a consumer; dropping it keeps that build-only target out of the
    # exported package.
    get_target_property(interface ${library} INTERFACE_LINK_LIBRARIES)
    if(interface)
        list(REMOVE_ITEM interface "$<LINK_ONLY:quorbel_warnings>")
        set_property(TARGET ${library} PROPERTY INTERFACE_LINK_LIBRARIES "${interface}")
    endif()
endforeach()

# Installed shared libraries find one another, and the tool finds them, relative to where they
# lie, wherever the prefix lands; a system library folder needs no search path.
if(BUILD_SHARED_LIBS AND NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    file(RELATIVE_PATH libraryFromBinary ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(quorbel quorbel-part quorbel-cluster PROPERTIES
        INSTALL_RPATH "$ORIGIN/${libraryFromBinary}")
    set_target_properties(${QUORBEL_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

# quorbel-part is what quorbel-cluster runs on the nodes.
install(TARGETS quorbel quorbel-part quorbel-cluster RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT Runtime)
install(TARGETS ${QUORBEL_LIBRARIES} EXPORT quorbelTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)

# Every header of the three library folders is public, except those listed as internal here; a
# public header must not include an internal one (the header test catches it).
set(QUORBEL_INTERNAL_HEADERS digest/FileDigest.h digest/Sha1Backends.h digest/HexText.h
    digest/LaneEngine.h digest/DigestConstants.h digest/CpuFeatures.h digest/CompilerHints.h
    util/Generic7Units.h platform/Paths.h platform/Processes.h platform/FileRanges.h
    platform/Folders.h)
foreach(folder IN ITEMS digest util platform)
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
        ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    list(REMOVE_ITEM headers ${QUORBEL_INTERNAL_HEADERS})
    list(TRANSFORM headers PREPEND ${PROJECT_SOURCE_DIR}/)
    install(FILES ${headers} DESTINATION ${QUORBEL_INCLUDE_DESTINATION}/${folder}
        COMPONENT Headers)
endforeach()

install(EXPORT quorbelTargets NAMESPACE quorbel:: DESTINATION ${QUORBEL_CMAKE_DESTINATION}
    COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quorbelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/quorbelConfig.cmake INSTALL_DESTINATION ${QUORBEL_CMAKE_DESTINATION})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorbelConfigVersion.cmake
    COMPATIBILITY ${QUORBEL_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/quorbelConfig.cmake
    ${PROJECT_BINARY_DIR}/quorbelConfigVersion.cmake
    DESTINATION ${QUORBEL_CMAKE_DESTINATION} COMPONENT Development)

# A .pc file for each library, and quorbel.pc for all of them at once. Each finds its prefix from
# where it lies, so that `cmake --install --prefix` and an unpacked package give correct paths
# without reconfiguring. A library's .pc names the libraries it calls in Requires, each at this
# version: a static library does not bring them, and `pkg-config --libs` without --static must
# link.
file(RELATIVE_PATH QUORBEL_PC_PREFIX_FROM_PCFILEDIR
    ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QUORBEL_PC_PREFIX_FROM_PCFILEDIR "${QUORBEL_PC_PREFIX_FROM_PCFILEDIR}")
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
    set(QUORBEL_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
else()
    set(QUORBEL_PC_LIBDIR \${prefix}/${CMAKE_INSTALL_LIBDIR})
endif()
foreach(module IN ITEMS quorbel quorbel-engines quorbel-platform quorbel-generic7
        quorbel-digest)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${module}.pc.in ${PROJECT_BINARY_DIR}/${module}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${module}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT Development)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/man/quorbel.1 ${PROJECT_SOURCE_DIR}/man/quorbel-cluster.1
    ${PROJECT_SOURCE_DIR}/man/quorbel-part.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Manual)
install(FILES ${PROJECT_SOURCE_DIR}/man/quorbel-digest.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
    COMPONENT Development)

include(${CMAKE_CURRENT_LIST_DIR}/Package.cmake)
