# The default window icon: the 32 × 32 image of icons/icon.ico, decoded at
# build time into RGBA and compiled into the core.
add_executable(vostrel_icon_gen tools/icon_gen.cpp)
vostrel_warnings(vostrel_icon_gen)
set(VOSTREL_ICON_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/default_icon_data.cpp)
add_custom_command(
  OUTPUT ${VOSTREL_ICON_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND vostrel_icon_gen ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico ${VOSTREL_ICON_SOURCE}
  DEPENDS vostrel_icon_gen ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico
  COMMENT "Decoding the default window icon"
  VERBATIM)
target_sources(vostrel_core PRIVATE ${VOSTREL_ICON_SOURCE})
