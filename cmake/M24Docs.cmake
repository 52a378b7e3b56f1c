# Manual pages, the programs' help texts and documentation, installed with the Runtime
# component (and the packages' copyright files and changelog with both components).
#
# Manual pages: docs/man/<name>.<section>.scd, one per program (m24-<program>.1), one for
# the m24 command (m24.1) and one for the simulated module (m24sim.7), turned into
# <name>.<section>.gz at build time by scdoc (target `man`, part of the default build when
# scdoc is installed; scripts/deps.sh installs it).
if(WIN32)
  return()
endif()

set(m24_doc_out ${PROJECT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${m24_doc_out}/man)

find_program(M24_SCDOC scdoc)
file(GLOB m24_man_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.scd)
list(SORT m24_man_sources)
if(M24_SCDOC)
  set(m24_man_pages)
  foreach(source ${m24_man_sources})
    get_filename_component(page ${source} NAME_WLE)          # m24-desc_dump.1
    string(REGEX MATCH "[0-9]$" section ${page})
    set(out ${m24_doc_out}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND sh -c "'${M24_SCDOC}' <'${source}' | gzip -9n >'${out}.tmp' && mv '${out}.tmp' '${out}'"
      DEPENDS ${source}
      COMMENT "Manual page ${page}"
      VERBATIM)
    list(APPEND m24_man_pages ${out})
    # Section 3 documents the C library, for the development package.
    set(component Runtime)
    if(section STREQUAL "3")
      set(component Development)
    endif()
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  endforeach()
  add_custom_target(man ALL DEPENDS ${m24_man_pages})
else()
  message(WARNING "scdoc not found: the manual pages are not built (scripts/deps.sh installs it)")
  add_custom_target(man)
endif()

# The programs' help texts (`m24 <program> --help`): the name line, synopsis, options and
# keys of each program's manual page as plain text, made with awk, so they exist wherever
# the tools are built, with or without scdoc and man.
find_program(M24_AWK NAMES awk mawk gawk REQUIRED)
file(MAKE_DIRECTORY ${m24_doc_out}/help)
set(m24_help_texts)
foreach(source ${m24_man_sources})
  get_filename_component(page ${source} NAME_WLE)          # m24-desc_dump.1
  if(NOT page MATCHES "^(m24-(.+))\\.1$")
    continue()
  endif()
  set(page ${CMAKE_MATCH_1})
  set(out ${m24_doc_out}/help/${CMAKE_MATCH_2})
  add_custom_command(OUTPUT ${out}
    COMMAND sh -c "'${M24_AWK}' -v page='${page}' -f '${PROJECT_SOURCE_DIR}/packaging/help.awk' '${source}' >'${out}.tmp' && mv '${out}.tmp' '${out}'"
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/packaging/help.awk
    COMMENT "Help text of ${page}"
    VERBATIM)
  list(APPEND m24_help_texts ${out})
endforeach()
add_custom_target(helptexts ALL DEPENDS ${m24_help_texts})
install(FILES ${m24_help_texts} DESTINATION ${M24_HELP_DIR} COMPONENT Runtime)

# The changelog, in the Debian format, with the project's version.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${m24_doc_out}/changelog @ONLY)
add_custom_command(OUTPUT ${m24_doc_out}/changelog.gz
  COMMAND sh -c "gzip -9n <'${m24_doc_out}/changelog' >'${m24_doc_out}/changelog.gz'"
  DEPENDS ${m24_doc_out}/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${m24_doc_out}/changelog.gz)
add_dependencies(man changelog)

foreach(component Runtime Development)
  if(component STREQUAL "Runtime")
    set(docdir ${CMAKE_INSTALL_DOCDIR})
  else()
    get_filename_component(docdir ${CMAKE_INSTALL_DOCDIR} DIRECTORY)
    set(docdir ${docdir}/m24-tools-dev)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${m24_doc_out}/changelog.gz
          DESTINATION ${docdir} COMPONENT ${component})
endforeach()
# The user's README (installing, the m24 command, the simulated module, the data files), not
# the developer's one of the source tree; and examples/ as it stands, every file of it.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT Runtime PATTERN ".*" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/simulator/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME simulated-module.md COMPONENT Runtime)
# What lintian reports and the packages mean to keep, each with its reason.
foreach(package m24-tools:Runtime m24-tools-dev:Development)
  string(REPLACE ":" ";" package ${package})
  list(GET package 0 name)
  list(GET package 1 component)
  if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/lintian/${name})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/${name}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
  endif()
endforeach()
