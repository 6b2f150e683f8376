# Install layout and the Debian package.
#
#   bin/dravik-zudev                          the program
#   lib/dravik-zudev/libdz_window.so          the window, loaded only in window mode
#   share/dravik-zudev/templates, static      the front end; the program finds them at
#                                             ../share/dravik-zudev from its own folder
#   share/dravik-zudev/ffmpeg_bin/ffmpeg      only when DZ_BUNDLED_FFMPEG names one
#   share/applications/dravik-zudev.desktop   the launcher entry
#   share/icons/hicolor/*/apps/dravik-zudev.* the icon, SVG and the PNG sizes launchers ask for
#   share/man/man1/dravik-zudev.1.gz          the manual page
#
# bin/ and share/ are fixed (not GNUInstallDirs) because the program looks for its resources by
# that relative path.

set(DZ_RESOURCE_DIR share/dravik-zudev)
set(DZ_BUNDLED_FFMPEG "" CACHE FILEPATH
    "An ffmpeg executable to ship with the program; empty to use the system's ffmpeg")

install(TARGETS dravik-zudev RUNTIME DESTINATION bin)
install(TARGETS dz_window LIBRARY DESTINATION lib/dravik-zudev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/templates ${PROJECT_SOURCE_DIR}/static
        DESTINATION ${DZ_RESOURCE_DIR}
        PATTERN ".*" EXCLUDE)
if(DZ_BUNDLED_FFMPEG)
  install(PROGRAMS ${DZ_BUNDLED_FFMPEG} DESTINATION ${DZ_RESOURCE_DIR}/ffmpeg_bin RENAME ffmpeg)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/dravik-zudev.desktop DESTINATION share/applications)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/icons/hicolor DESTINATION share/icons)

# The manual page goes in compressed, as Debian's manual pages are; -n keeps the name and time
# out of the archive so that the same page always gives the same bytes.
find_program(DZ_GZIP gzip REQUIRED)
set(dz_man_page ${CMAKE_CURRENT_BINARY_DIR}/man/dravik-zudev.1)
add_custom_command(OUTPUT ${dz_man_page}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/dravik-zudev.1 ${dz_man_page}
  COMMAND ${DZ_GZIP} -9nf ${dz_man_page}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/dravik-zudev.1
  VERBATIM)
add_custom_target(dz_man_page ALL DEPENDS ${dz_man_page}.gz)
install(FILES ${dz_man_page}.gz DESTINATION share/man/man1)

# Run from the build tree, the program is in no icon theme: the window also searches the hicolor
# tree in icons/ under its resource folder, so the icon is linked there beside the program.
add_custom_command(TARGET dravik-zudev POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${PROJECT_SOURCE_DIR}/packaging/icons $<TARGET_FILE_DIR:dravik-zudev>/icons
  VERBATIM)

# ---- Debian package (tools/build-deb) ----

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dravik-zudev)
set(CPACK_PACKAGE_VENDOR "Dravik Zudev")
set(CPACK_PACKAGE_CONTACT "Dravik Zudev developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Library and player for the video courses on your own disks")
set(CPACK_PACKAGE_DESCRIPTION "Point it at a downloaded course folder: sub-folders become sections and
media files become lessons with clean names in natural order. Lessons play in
the application's window and resume where they were left; progress, watched
time and notes pinned to moments of a video are kept per lesson. Courses can
be reorganised without touching the files, and re-scanned without losing
anything.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The libraries the program links (WebKitGTK 4.1, GTK 3, SQLite, ICU, cpp-httplib, the C++
# runtime) come from dpkg-shlibdeps with their versions; the list names what it needs beyond
# them: GStreamer plugins that play H.264 and AAC in the web view, ffmpeg and ffprobe for
# durations and thumbnails, xdg-open for opening files and the browser fallback.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(dz_depends gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav xdg-utils)
# yt-dlp downloads video links; everything else works without it.
set(dz_recommends yt-dlp)
if(DZ_BUNDLED_FFMPEG)
  list(APPEND dz_recommends ffmpeg)  # for ffprobe; the shipped ffmpeg does the rest
else()
  list(APPEND dz_depends ffmpeg)
endif()
list(JOIN dz_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
list(JOIN dz_recommends ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)

include(CPack)
