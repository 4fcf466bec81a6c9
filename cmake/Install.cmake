# `cmake --install` lays out the program as a desktop application: the
# binary, its icons in the hicolor theme and a desktop entry named after the
# application identifier.
include(GNUInstallDirs)
install(TARGETS vostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(VOSTREL_APP_ID com.kardomine.vostrel)
set(VOSTREL_ICON_DIR ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES icons/32x32.png DESTINATION ${VOSTREL_ICON_DIR}/32x32/apps RENAME ${VOSTREL_APP_ID}.png)
install(FILES icons/128x128.png DESTINATION ${VOSTREL_ICON_DIR}/128x128/apps RENAME ${VOSTREL_APP_ID}.png)
install(FILES icons/128x128@2x.png DESTINATION ${VOSTREL_ICON_DIR}/256x256/apps RENAME ${VOSTREL_APP_ID}.png)
install(FILES packaging/${VOSTREL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
