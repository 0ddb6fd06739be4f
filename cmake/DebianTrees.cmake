# Run by cpack once it has installed the files of each package into a tree of its own, before it
# packs them (CPACK_PRE_BUILD_SCRIPTS of Package.cmake). Finishes every tree the way a Debian
# package lays its files out, the work that dh_installdocs, dh_installchangelogs, dh_compress,
# dh_strip and dh_fixperms do for a Debian source package.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

# run(<command>...): runs the command and stops cpack when it fails.
function(run)
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        string(REPLACE ";" " " command "${ARGV}")
        message(FATAL_ERROR "${command}: ${status}")
    endif()
endfunction()

foreach(group IN ITEMS tool dev)
    string(TOUPPER ${group} upper)
    set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    set(root ${CPACK_TEMPORARY_DIRECTORY}/${group})
    set(usr ${root}${CPACK_PACKAGING_INSTALL_PREFIX})
    if(NOT IS_DIRECTORY ${usr})
        message(FATAL_ERROR "cpack has installed no ${usr} for the package ${package}")
    endif()

    # Shared libraries would need a package of their own, named after their ABI, that both of
    # these depend on.
    file(GLOB_RECURSE shared ${root}/*.so ${root}/*.so.*)
    if(shared)
        list(TRANSFORM shared REPLACE ".*/" "")
        list(JOIN shared ", " shared)
        message(FATAL_ERROR "${package} would hold the shared libraries ${shared}: make the Debian "
                            "packages from a build without BUILD_SHARED_LIBS")
    endif()

    # Debian keeps debugging information in packages of its own, and the .comment and .note
    # sections only name the tools that made the file. Archives keep their symbol tables; anything
    # in bin/ that is not ELF has nothing to strip.
    file(GLOB programs ${usr}/bin/*)
    foreach(program IN LISTS programs)
        file(READ ${program} magic LIMIT 4 HEX)
        if(magic STREQUAL "7f454c46")
            run(${CPACK_QUORBEL_STRIP} --remove-section=.comment --remove-section=.note ${program})
        endif()
    endforeach()
    file(GLOB_RECURSE archives ${root}/*.a)
    foreach(archive IN LISTS archives)
        run(${CPACK_QUORBEL_STRIP} --strip-debug --remove-section=.comment --remove-section=.note
            --enable-deterministic-archives ${archive})
    endforeach()

    # Compressed without the name and time stamp of the file, so that the result depends on its
    # bytes alone.
    file(GLOB_RECURSE pages ${usr}/share/man/*)
    list(FILTER pages EXCLUDE REGEX "\\.gz$")
    foreach(page IN LISTS pages)
        run(${CPACK_QUORBEL_GZIP} -9n ${page})
    endforeach()

    set(doc ${usr}/share/doc/${package})
    file(MAKE_DIRECTORY ${doc})
    file(COPY_FILE ${CPACK_QUORBEL_DEBIAN_DIR}/copyright ${doc}/copyright)
    execute_process(COMMAND ${CPACK_QUORBEL_GZIP} -9nc ${CPACK_QUORBEL_DEBIAN_DIR}/changelog
        OUTPUT_FILE ${doc}/changelog.Debian.gz RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip of ${CPACK_QUORBEL_DEBIAN_DIR}/changelog: ${status}")
    endif()

    # Whatever the umask of the build: folders and programs rwxr-xr-x, every other file rw-r--r--.
    file(CHMOD_RECURSE ${root}
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
            WORLD_READ WORLD_EXECUTE)
    if(programs)
        file(CHMOD ${programs} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
            GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
endforeach()
