# velquin_flatbuffers(<target> <schema.fbs>...): generates <name>_generated.h with
# the installed flatc (its headers check the library version) into the build tree.
function(velquin_flatbuffers target)
  set(out_dir ${CMAKE_BINARY_DIR}/generated)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(headers)
  foreach(schema IN LISTS ARGN)
    get_filename_component(abs ${schema} ABSOLUTE)
    get_filename_component(name ${schema} NAME_WE)
    set(header ${out_dir}/${rel}/${name}_generated.h)
    add_custom_command(
      OUTPUT ${header}
      COMMAND ${FLATC_EXECUTABLE} --cpp --scoped-enums -o ${out_dir}/${rel} ${abs}
      DEPENDS ${abs}
      COMMENT "flatc ${rel}/${name}.fbs"
      VERBATIM)
    list(APPEND headers ${header})
  endforeach()
  set(gen_target ${target}_fbs_${rel})
  string(REPLACE "/" "_" gen_target ${gen_target})
  add_custom_target(${gen_target} DEPENDS ${headers})
  add_dependencies(${target} ${gen_target})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
