# Installation of the C library libm24 (target `m24`, libm24.so.1, and `m24_static`,
# libm24.a), in its own components:
#   Library      libm24.so.1 with the two shared libraries it runs on, the Win32 layer
#                (libm24win.so.1) and the simulated device library (libqusbapi.so.1), which
#                cmake/M24Install.cmake puts in this component; the Debian package libm24-1
#                (cmake/M24Package.cmake, packaging/NOTES.md);
#   Development  <m24/m24.h>, libm24.a, the link name libm24.so, the targets M24::m24 and
#                M24::m24_static in the CMake package (find_package(M24)), libm24.pc for
#                `pkg-config --cflags --libs libm24`, and the manual pages of section 3
#                (docs/man/m24*.3.scd, built by cmake/M24Docs.cmake), each call's name a
#                link to the page of its group, so that `man m24_adc_start` finds it.
#
# On Windows the build makes m24.dll (bin/) with its import library libm24.dll.a and a
# module-definition file m24.def (lib/), from which other compilers' tools make their own
# import library; scripts/win-package.sh packs them with the header. The DLL loads the
# module's Qusbapi.dll when the first module is listed or opened; it needs no other DLL.
if(NOT TARGET m24)
  return()
endif()
if(WIN32)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
  set_target_properties(m24 PROPERTIES PREFIX "" IMPORT_PREFIX "lib"
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
  target_link_options(m24 PRIVATE LINKER:--output-def,${PROJECT_BINARY_DIR}/lib/m24.def)
  return()
endif()

set(M24_LIBRARY_HEADER ${PROJECT_SOURCE_DIR}/libm24/include/m24/m24.h)

# libm24.so.1 finds libm24win.so.1 and libqusbapi.so.1 beside itself, so that an installed
# tree can be moved.
set_target_properties(m24 PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS m24 EXPORT M24Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Library NAMELINK_COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# libm24.a: the static library with the module adapters it is built on merged in, so that
# a program links it and the Win32 layer alone; M24Config.cmake declares M24::m24_static
# for it (the adapters are no target of the CMake package).
if(TARGET m24_static AND TARGET clock_adapters)
  set(m24_static_archive ${PROJECT_BINARY_DIR}/libm24-static/libm24.a)
  set(m24_static_script ${PROJECT_BINARY_DIR}/libm24-static/libm24.mri)
  file(GENERATE OUTPUT ${m24_static_script} CONTENT
"create ${m24_static_archive}
addlib $<TARGET_FILE:m24_static>
addlib $<TARGET_FILE:clock_adapters>
save
end
")
  add_custom_command(OUTPUT ${m24_static_archive}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${m24_static_archive}
    COMMAND sh -c "'${CMAKE_AR}' -M <'${m24_static_script}'"
    DEPENDS m24_static clock_adapters ${m24_static_script}
    COMMENT "Static library libm24.a with the module adapters"
    VERBATIM)
  add_custom_target(m24_static_archive ALL DEPENDS ${m24_static_archive})
  install(FILES ${m24_static_archive} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  set(M24_HAS_STATIC_LIBRARY TRUE)
endif()
install(FILES ${M24_LIBRARY_HEADER} DESTINATION ${M24_INCLUDE_SUBDIR} COMPONENT Development)

# libm24.pc, beside m24.pc, relative to its own folder like it.
set(M24_LIBRARY_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/libm24.pc.in ${CMAKE_CURRENT_BINARY_DIR}/libm24.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/libm24.pc DESTINATION ${M24_PC_DIR} COMPONENT Development)

# The library package's copyright file and changelog.
get_filename_component(m24_doc_root ${CMAKE_INSTALL_DOCDIR} DIRECTORY)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${m24_doc_root}/libm24-1 COMPONENT Library)

# Section 3: a link per call named in a page's NAME section ("m24_adc_configure,
# m24_adc_start, ... - what they do") to that page.
if(M24_SCDOC)
  file(GLOB m24_man3_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/m24_*.3.scd)
  foreach(source ${m24_man3_sources})
    get_filename_component(page ${source} NAME_WLE)           # m24_adc_read.3
    file(READ ${source} text)
    string(REGEX MATCH "# NAME\n\n([^-]*) -" names "${text}")
    string(REGEX REPLACE "[ \n]" "" names "${CMAKE_MATCH_1}")
    string(REPLACE "," ";" names "${names}")
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/doc/man3-links)
    foreach(name ${names})
      if(NOT "${name}.3" STREQUAL page)
        set(link ${PROJECT_BINARY_DIR}/doc/man3-links/${name}.3.gz)
        file(CREATE_LINK ${page}.gz ${link} SYMBOLIC)
        install(FILES ${link} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT Development)
      endif()
    endforeach()
  endforeach()
endif()
