# zel_module(<name> SOURCES <files>... [DEPENDS <targets>...]): the static
# library zel_<name> of the folder src/<name>.
#
# Each library sees headers only as "<module>/<file>.h" through an include root
# of its own, build/include/<name>, that holds one link to its folder. A
# library gets another module's root only by linking that module, so a lower
# layer that includes a higher one does not compile: the link lists are the
# layering.
function(zel_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(zel_${name} STATIC ${ARG_SOURCES})
  set(root "${PROJECT_BINARY_DIR}/include/${name}")
  file(MAKE_DIRECTORY "${root}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${root}/${name}" SYMBOLIC)
  target_include_directories(zel_${name} PUBLIC "${root}")
  target_link_libraries(zel_${name} PUBLIC ${ARG_DEPENDS})
endfunction()
