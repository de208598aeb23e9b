# The Unicode tables of the URL parser's domain-to-ASCII step, generated from the npm
# package tr46 (installed by scripts/setup from package-lock.json) and this machine's
# Node.js by tools/unicode_tables.js, and compiled into talmor_base.
find_program(TALMOR_NODE node REQUIRED)
set(_tr46 "${CMAKE_CURRENT_SOURCE_DIR}/../node_modules/tr46")
if(NOT EXISTS "${_tr46}/lib/mappingTable.json")
    message(FATAL_ERROR "${_tr46} is missing: run scripts/setup to install the npm packages")
endif()
set(_unicode_tables "${CMAKE_CURRENT_BINARY_DIR}/generated/talmor/url_unicode_tables.inc")
add_custom_command(
    OUTPUT "${_unicode_tables}"
    COMMAND "${TALMOR_NODE}" "${CMAKE_CURRENT_SOURCE_DIR}/tools/unicode_tables.js" "${_tr46}"
            "${_unicode_tables}"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tools/unicode_tables.js" "${_tr46}/package.json"
            "${_tr46}/lib/mappingTable.json" "${_tr46}/lib/regexes.js"
            "${_tr46}/lib/statusMapping.js" "${TALMOR_NODE}"
    COMMENT "Generating the URL parser's Unicode tables"
    VERBATIM)
target_sources(talmor_base PRIVATE "${_unicode_tables}")
