# Wayland protocol bindings for the desktop backends: wayland-scanner turns a
# protocol's XML into a client header and its interface tables, generated in
# the build folder (nothing generated is kept in the tree).
#
#   vantrel_wayland_protocol(TARGET XML)
#
# compiles the tables into TARGET and makes the header
# "wayland-protocols/NAME-client-protocol.h" (NAME: the XML file's name
# without ".xml") reachable from every target that includes
# ${CMAKE_BINARY_DIR}/generated, as vantrel_core's users all do. The header is
# generated before TARGET's own sources are compiled.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VANTREL_WAYLAND_SCANNER REQUIRED wayland-scanner)
pkg_get_variable(VANTREL_WAYLAND_SCANNER_PROGRAM wayland-scanner wayland_scanner)
# Where Debian's wayland-protocols and plasma-wayland-protocols keep their XML.
pkg_check_modules(VANTREL_WAYLAND_PROTOCOLS REQUIRED wayland-protocols)
pkg_get_variable(VANTREL_WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
find_package(PlasmaWaylandProtocols REQUIRED CONFIG)

function(vantrel_wayland_protocol target xml)
  get_filename_component(name "${xml}" NAME_WE)
  set(dir ${CMAKE_BINARY_DIR}/generated/wayland-protocols)
  set(header ${dir}/${name}-client-protocol.h)
  set(code ${dir}/${name}-protocol.c)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${VANTREL_WAYLAND_SCANNER_PROGRAM} client-header ${xml} ${header}
    DEPENDS ${xml} VERBATIM)
  add_custom_command(OUTPUT ${code}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${VANTREL_WAYLAND_SCANNER_PROGRAM} private-code ${xml} ${code}
    DEPENDS ${xml} VERBATIM)
  # The scanner's C is not ours to keep free of warnings.
  set_source_files_properties(${code} PROPERTIES COMPILE_OPTIONS "-w")
  target_sources(${target} PRIVATE ${header} ${code})
endfunction()
