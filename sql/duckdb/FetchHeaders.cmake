# cmake -D NPM=npm -D PACKAGE=duckdb@X.Y.Z -D DESTINATION=DIR -P FetchHeaders.cmake
# Puts duckdb.h and duckdb_extension.h of the npm package PACKAGE into DIR. npm checks the
# package's integrity against the registry's and keeps it in its cache for the next time.
set(work ${DESTINATION}.fetch)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
execute_process(COMMAND ${NPM} pack ${PACKAGE} --silent --pack-destination ${work}
    WORKING_DIRECTORY ${work} RESULT_VARIABLE status OUTPUT_VARIABLE tarball
    OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT EXISTS ${work}/${tarball})
    message(FATAL_ERROR "npm pack ${PACKAGE} failed (${status}): the DuckDB extension needs "
                        "DuckDB's headers from the npm registry; configure with "
                        "-DQUORBEL_BUILD_SQL=OFF to build without the SQL extensions")
endif()
set(inside package/src/duckdb/src/include)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xzf ${tarball} ${inside}/duckdb.h
                        ${inside}/duckdb_extension.h
    WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
file(COPY ${work}/${inside}/duckdb.h ${work}/${inside}/duckdb_extension.h
    DESTINATION ${DESTINATION})
file(REMOVE_RECURSE ${work})
