# Quillora.app, assembled from the built programs (macOS only):
#   Contents/Info.plist                  from cmake/Info.plist.in, version from project(),
#                                        names from the identity beside it
#   Contents/MacOS/quillora-desktop      the shell (its name is part of its identity)
#   Contents/MacOS/quillora-watchdog       its watchdog, found beside it
#   Contents/Resources/icon.icns
#   Contents/Resources/...               QUILLORA_BUNDLE_SERVICES, when set: a laid-out
#                                        resources directory (python/, app/, qdrant, ffmpeg, ...)
# The bundle is assembled rather than made with MACOSX_BUNDLE because the
# bundle's name (Quillora) and its executable's name differ.
set(QUILLORA_BUNDLE_SERVICES "" CACHE PATH "Resources directory copied into Quillora.app/Contents/Resources")

set(QUILLORA_APP ${PROJECT_BINARY_DIR}/${QUILLORA_APP_BUNDLE_NAME})
configure_file(${PROJECT_SOURCE_DIR}/cmake/Info.plist.in ${PROJECT_BINARY_DIR}/Info.plist @ONLY)

set(QUILLORA_APP_COPY_SERVICES)
if(QUILLORA_BUNDLE_SERVICES)
  set(QUILLORA_APP_COPY_SERVICES
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${QUILLORA_BUNDLE_SERVICES} ${QUILLORA_APP}/Contents/Resources)
endif()

add_custom_command(
  OUTPUT ${QUILLORA_APP}/Contents/Info.plist
         ${QUILLORA_APP}/Contents/MacOS/${QUILLORA_PACKAGE_NAME}
         ${QUILLORA_APP}/Contents/MacOS/quillora-watchdog
         ${QUILLORA_APP}/Contents/Resources/icon.icns
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILLORA_APP}/Contents/MacOS ${QUILLORA_APP}/Contents/Resources
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/Info.plist ${QUILLORA_APP}/Contents/Info.plist
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quillora-desktop> ${QUILLORA_APP}/Contents/MacOS/${QUILLORA_PACKAGE_NAME}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quillora-watchdog> ${QUILLORA_APP}/Contents/MacOS/quillora-watchdog
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/icons/icon.icns ${QUILLORA_APP}/Contents/Resources/icon.icns
  ${QUILLORA_APP_COPY_SERVICES}
  # Linking signs ad hoc; the copy above needs the same, over the whole bundle.
  COMMAND codesign --force --sign - ${QUILLORA_APP}/Contents/MacOS/quillora-watchdog
  COMMAND codesign --force --sign - ${QUILLORA_APP}
  DEPENDS quillora-desktop quillora-watchdog ${PROJECT_BINARY_DIR}/Info.plist ${PROJECT_SOURCE_DIR}/icons/icon.icns
  COMMENT "Assembling Quillora.app"
  VERBATIM)
add_custom_target(quillora_app ALL DEPENDS ${QUILLORA_APP}/Contents/MacOS/${QUILLORA_PACKAGE_NAME})
