# lq_embed_directory(TARGET name DIR path PREFIX /prefix [DEPENDS ...])
#
# Builds an OBJECT library `name` holding every file under DIR as a GResource
# at PREFIX/<relative path>. The file list is taken at build time, so DIR may
# be produced by another build step (name that step's output in DEPENDS).
# The resource registers itself when the program starts; an OBJECT library is
# used so the linker cannot drop the unreferenced registration.
function(lq_embed_directory)
  cmake_parse_arguments(E "" "TARGET;DIR;PREFIX" "DEPENDS" ${ARGN})
  set(LQ_EMBED_SCRIPT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_manifest.cmake)
  find_program(LQ_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET})
  set(xml ${out}/resources.gresource.xml)
  set(source ${out}/resources.c)
  # A directory kept in the source tree is its own dependency list; one that
  # a build step produces is tracked through that step's output (DEPENDS),
  # since its file names change with every build.
  set(present "")
  if(NOT E_DEPENDS)
    file(GLOB_RECURSE present CONFIGURE_DEPENDS ${E_DIR}/*)
  endif()
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DPREFIX=${E_PREFIX} -DOUT=${xml} -P ${LQ_EMBED_SCRIPT}
    COMMAND ${LQ_GLIB_COMPILE_RESOURCES} --sourcedir=${E_DIR} --generate-source
            --c-name=${E_TARGET} --target=${source} ${xml}
    DEPENDS ${E_DEPENDS} ${present} ${LQ_EMBED_SCRIPT}
    COMMENT "Embedding ${E_DIR} as ${E_PREFIX}"
    VERBATIM)
  add_library(${E_TARGET} OBJECT ${source})
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LQ_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  target_link_libraries(${E_TARGET} PUBLIC PkgConfig::LQ_GIO)
endfunction()
