# Embedding a folder of files into a target as a C++ table, regenerated at
# build time whenever the folder's stamp file (or one of the listed files)
# changes:
#
#   vantry_embed_assets(<target> DIR <folder> SYMBOL <function>
#                       HEADER <include> TYPE <entry type>
#                       [STAMP <file>] [DEPENDS <targets or files>...])
#
# The generated source defines `std::span<const TYPE> SYMBOL()`, one entry
# {path, bytes} per file below DIR, paths relative to DIR with "/".
#
# An executable with such a table:
#
#   vantry_embedded_executable(<name> SOURCES <files>... [LIBS <libraries>...]
#                              DIR ... SYMBOL ... HEADER ... TYPE ...
#                              [STAMP <file>] [DEPENDS <targets or files>...])
set(VANTRY_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_generate.cmake)

function(vantry_embed_assets target)
  cmake_parse_arguments(ARG "" "DIR;SYMBOL;HEADER;TYPE;STAMP" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${ARG_SYMBOL}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${ARG_DIR} -DOUT=${out} -DSYMBOL=${ARG_SYMBOL}
            -DHEADER=${ARG_HEADER} -DTYPE=${ARG_TYPE} -P ${VANTRY_EMBED_SCRIPT}
    DEPENDS ${VANTRY_EMBED_SCRIPT} ${ARG_STAMP} ${ARG_DEPENDS}
    COMMENT "Embedding ${ARG_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

function(vantry_embedded_executable name)
  cmake_parse_arguments(ARG "" "DIR;SYMBOL;HEADER;TYPE;STAMP" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  vantry_embed_assets(${name} DIR ${ARG_DIR} SYMBOL ${ARG_SYMBOL} HEADER ${ARG_HEADER} TYPE ${ARG_TYPE}
                      STAMP "${ARG_STAMP}" DEPENDS ${ARG_DEPENDS})
endfunction()
