# hm_embed(TARGET <target> NAMESPACE <ns> FUNCTION <fn> FILES <abs paths>... | LIST <file>
#          [BASE <dir>] [GZIP] [DEPENDS <targets or files>...])
#
# Builds the files into <target> as read-only data: at build time hm_embedgen
# writes a .cpp that defines `const hollowmark::platform::embed::Bundle& <ns>::<fn>()`.
# A file's path in the bundle is its path below BASE, or its name without BASE.
# GZIP keeps a gzip copy of each compressible file when that is smaller.
# LIST is a file of absolute paths, one a line, written by a build step
# (named in DEPENDS) whose outputs are known only when it runs.
# DEPENDS names what produces generated inputs. Nothing is read at run time;
# the consumer declares the function itself.
function(hm_embed)
  cmake_parse_arguments(A "GZIP" "TARGET;NAMESPACE;FUNCTION;BASE;LIST" "FILES;DEPENDS" ${ARGN})
  if(NOT A_TARGET OR NOT A_NAMESPACE OR NOT A_FUNCTION OR (NOT A_FILES AND NOT A_LIST))
    message(FATAL_ERROR "hm_embed needs TARGET, NAMESPACE, FUNCTION and FILES or LIST")
  endif()
  foreach(f ${A_FILES})
    if(NOT IS_ABSOLUTE "${f}")
      message(FATAL_ERROR "hm_embed: ${f} is not an absolute path")
    endif()
  endforeach()
  string(REPLACE "::" "_" ns_part "${A_NAMESPACE}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${ns_part}_${A_FUNCTION}.cpp")
  set(args --output "${out}" --namespace "${A_NAMESPACE}" --function "${A_FUNCTION}")
  if(A_BASE)
    list(APPEND args --base "${A_BASE}")
  endif()
  if(A_GZIP)
    list(APPEND args --gzip)
  endif()
  if(A_LIST)
    list(APPEND args --list "${A_LIST}")
  endif()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND hm_embedgen ${args} ${A_FILES}
    DEPENDS hm_embedgen ${A_FILES} ${A_LIST} ${A_DEPENDS}
    COMMENT "Embedding ${A_NAMESPACE}::${A_FUNCTION}"
    VERBATIM)
  target_sources(${A_TARGET} PRIVATE "${out}")
  target_link_libraries(${A_TARGET} PUBLIC hm_embed)
endfunction()
