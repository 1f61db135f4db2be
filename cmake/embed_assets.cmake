# ordovane_embed_assets(<target> <folder> <namespace> <function>): compiles every file under
# <folder> into <target>, brotli-compressed, as `ordovane::framework::AssetTable <namespace>::<function>()`.
# Adding, removing or changing a file in the folder regenerates the table.
function(ordovane_embed_assets target folder namespace function)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${function}.cpp)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
  # The list itself is a dependency, so a removed file regenerates the table too; file(CONFIGURE)
  # touches it only when the list changes.
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_${function}.files)
  string(REPLACE ";" "\n" listing "${files}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${listing}\n")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ordovane-embed-assets ${folder} ${out} ${namespace} ${function}
    DEPENDS ordovane-embed-assets ${files} ${list_file}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
