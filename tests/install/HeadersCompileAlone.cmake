# cmake -D BUILD_DIR=... -D PREFIX=... -D WORK_DIR=... -D CXX=... -P HeadersCompileAlone.cmake
#
# Installs the Headers component into PREFIX and compiles one translation unit per installed
# header, holding nothing but that header included twice, with the project's warnings as errors
# and PREFIX/include/quorbel as the only include folder. So a public header that leans on an
# uninstalled one, forgets a standard header it uses, or cannot be included twice fails here.
cmake_minimum_required(VERSION 3.25)

foreach(variable IN ITEMS BUILD_DIR PREFIX WORK_DIR CXX)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "${variable} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE ${PREFIX} ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(
    COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component Headers
    OUTPUT_QUIET
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "installing the headers failed: ${status}")
endif()

set(includeDir ${PREFIX}/include/quorbel)
file(GLOB_RECURSE headers RELATIVE ${includeDir} ${includeDir}/*)
list(SORT headers)

# The headers a consumer of the file digests starts from; an install rule that loses them, or
# installs them elsewhere, must not pass as an empty set compiling cleanly.
foreach(expected IN ITEMS digest/Md5func7.h digest/Sha1.h util/Generic7.h)
    if(NOT expected IN_LIST headers)
        message(FATAL_ERROR "${expected} is not installed under ${includeDir}: ${headers}")
    endif()
endforeach()

set(failed "")
foreach(header IN LISTS headers)
    string(MAKE_C_IDENTIFIER ${header} unit)
    set(source ${WORK_DIR}/${unit}.cpp)
    file(WRITE ${source} "#include \"${header}\"\n#include \"${header}\"\n")
    execute_process(
        COMMAND ${CXX} -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only
                -I${includeDir} ${source}
        RESULT_VARIABLE status
        ERROR_VARIABLE errors)
    if(status EQUAL 0)
        message(STATUS "ok      ${header}")
    else()
        message(STATUS "FAILED  ${header}\n${errors}")
        list(APPEND failed ${header})
    endif()
endforeach()

list(LENGTH headers total)
if(failed)
    list(LENGTH failed count)
    message(FATAL_ERROR "${count} of ${total} installed headers do not compile alone: ${failed}")
endif()
message(STATUS "all ${total} installed headers compile alone")
