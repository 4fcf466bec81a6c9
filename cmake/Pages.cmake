# The page-file table: every file of pages/dist, Brotli-compressed on its own
# at build time and compiled into the Linux platform library (which decodes
# it). The build fails unless pages/dist holds exactly the expected files.
pkg_check_modules(VOSTREL_BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)

add_executable(vostrel_page_table_gen tools/page_table_gen.cpp)
target_link_libraries(vostrel_page_table_gen PRIVATE vostrel_core PkgConfig::VOSTREL_BROTLI_ENC)
vostrel_warnings(vostrel_page_table_gen)

set(VOSTREL_PAGES_DIST ${CMAKE_CURRENT_SOURCE_DIR}/pages/dist)
# Re-globbed on every build: the built file names carry content hashes.
file(GLOB_RECURSE VOSTREL_PAGE_FILES CONFIGURE_DEPENDS ${VOSTREL_PAGES_DIST}/*)
set(VOSTREL_PAGE_TABLE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/page_table_data.cpp)
add_custom_command(
  OUTPUT ${VOSTREL_PAGE_TABLE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND vostrel_page_table_gen ${VOSTREL_PAGES_DIST} ${VOSTREL_PAGE_TABLE_SOURCE}
  DEPENDS vostrel_page_table_gen ${VOSTREL_PAGE_FILES}
  COMMENT "Building the page-file table from pages/dist"
  VERBATIM)
target_sources(vostrel_platform_linux PRIVATE ${VOSTREL_PAGE_TABLE_SOURCE})

if(TARGET integration_tests)
  target_compile_definitions(integration_tests PRIVATE VOSTREL_PAGES_DIST="${VOSTREL_PAGES_DIST}")
endif()
