# ostrel_proto_library(NAME ROOT dir FILES a.proto ... [IMPORTS dir ...]): protoc's C++ and our
# Connect plugin's output for each file, compiled into one static library, and a descriptor set
# (NAME.binpb, imports included) for tools that read schemas (buf curl, the peers).
set(OSTREL_GEN_DIR ${PROJECT_BINARY_DIR}/gen)

function(ostrel_proto_library name)
  cmake_parse_arguments(P "" "ROOT" "FILES;IMPORTS;DEPS" ${ARGN})
  set(out ${OSTREL_GEN_DIR})
  file(MAKE_DIRECTORY ${out})
  set(include_args -I${P_ROOT} -I${PROJECT_SOURCE_DIR}/proto)
  foreach(dir ${P_IMPORTS})
    list(APPEND include_args -I${dir})
  endforeach()
  set(plugin_args)
  set(plugin_dep)
  if(TARGET protoc-gen-connect)
    set(plugin_args --plugin=protoc-gen-connect=$<TARGET_FILE:protoc-gen-connect> --connect_out=${out})
    set(plugin_dep protoc-gen-connect)
  endif()
  set(srcs)
  set(abs_files)
  foreach(f ${P_FILES})
    string(REGEX REPLACE "\\.proto$" "" stem ${f})
    set(gen ${out}/${stem}.pb.cc ${out}/${stem}.pb.h)
    if(plugin_dep)
      list(APPEND gen ${out}/${stem}.connect.cc ${out}/${stem}.connect.h)
    endif()
    add_custom_command(
      OUTPUT ${gen}
      # The plugin may be built with the sanitizers; protobuf's process-lifetime tables are
      # no leak of ours.
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
              $<TARGET_FILE:protobuf::protoc> ${include_args} --cpp_out=${out} ${plugin_args} ${f}
      WORKING_DIRECTORY ${P_ROOT}
      DEPENDS ${P_ROOT}/${f} ${plugin_dep} protobuf::protoc
      COMMENT "protoc ${f}")
    list(APPEND srcs ${gen})
    list(APPEND abs_files ${P_ROOT}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${out}/${name}.binpb
    COMMAND protobuf::protoc ${include_args} --include_imports --include_source_info
            --descriptor_set_out=${out}/${name}.binpb ${P_FILES}
    WORKING_DIRECTORY ${P_ROOT}
    DEPENDS ${abs_files}
    COMMENT "descriptor set ${name}")
  add_custom_target(${name}_descriptors ALL DEPENDS ${out}/${name}.binpb)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${out})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${P_DEPS})
  target_compile_options(${name} PRIVATE -Wno-unused-parameter)
  if(plugin_dep)
    target_link_libraries(${name} PUBLIC ostrel_rpc)
  endif()
endfunction()
