# An include root that shows only the named top-level folders of the source tree (as
# links in the build tree), so that a target given this root instead of the whole
# tree cannot include the other folders by accident.  Sets <out_var> to the root.
function(kvat_include_view out_var name)
  set(root ${PROJECT_BINARY_DIR}/include-views/${name})
  file(MAKE_DIRECTORY ${root})
  foreach(dir ${ARGN})
    if(NOT EXISTS ${root}/${dir})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir} ${root}/${dir} SYMBOLIC)
    endif()
  endforeach()
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()
