# The embedded page: the asset packer turns every file under the repository's
# page/ (and the application icon) into the generated table compiled into
# talmor_assets, which the application layer links. The table is made again
# whenever a file under page/ changes, appears or goes.
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)

add_executable(asset_packer "${CMAKE_CURRENT_SOURCE_DIR}/tools/asset_packer.cpp")
target_compile_options(asset_packer PRIVATE ${_talmor_warnings})
target_link_libraries(asset_packer PRIVATE talmor_base PkgConfig::BROTLIENC PkgConfig::GDK_PIXBUF)

# talmor_pack_assets(<target> <page folder> <accessor> [<icon .ico>]): a static
# library with the packed folder behind the accessor function.
function(talmor_pack_assets target folder accessor)
    set(_icon "${ARGN}")
    file(GLOB_RECURSE _files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
    set(_icon_dep "")
    if(_icon)
        file(GLOB _icon_dep CONFIGURE_DEPENDS "${_icon}")
    endif()
    set(_out "${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp")
    add_custom_command(
        OUTPUT "${_out}"
        COMMAND asset_packer "${folder}" "${_out}" "${accessor}" ${_icon}
        DEPENDS asset_packer ${_files} ${_icon_dep}
        COMMENT "Packing ${folder}"
        VERBATIM)
    add_library(${target} STATIC "${_out}")
    target_include_directories(${target} PRIVATE
        "${CMAKE_CURRENT_SOURCE_DIR}/src" "${CMAKE_CURRENT_BINARY_DIR}/generated")
endfunction()

talmor_pack_assets(talmor_assets "${CMAKE_CURRENT_SOURCE_DIR}/../page" talmor::embedded_data
    "${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico")
target_link_libraries(talmor_app PUBLIC talmor_assets)

# The tests' own small page and icon, built only for the tests that link it.
talmor_pack_assets(talmor_fixture_assets "${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/site"
    talmor::testing::fixture_data "${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/icon.ico")
set_target_properties(talmor_fixture_assets PROPERTIES EXCLUDE_FROM_ALL TRUE)
function(_talmor_link_fixture_assets)
    if(TARGET talmor_test_support)
        target_link_libraries(talmor_test_support PUBLIC talmor_fixture_assets)
    endif()
endfunction()
cmake_language(DEFER CALL _talmor_link_fixture_assets)
