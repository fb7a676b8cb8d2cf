# kestro_grpc_proto(TARGET ROOT PROTO): a static library of the C++ messages and gRPC stubs that
# protoc and grpc_cpp_plugin generate from ROOT/PROTO. The headers keep PROTO's folder, so they are
# included as "<folder>/<name>.pb.h" and "<folder>/<name>.grpc.pb.h". They are heavy: only the
# sources that talk gRPC should include them.
find_program(KESTRO_PROTOC protoc REQUIRED)
find_program(KESTRO_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++ protobuf)

function(kestro_grpc_proto target root proto)
  get_filename_component(rel_dir ${proto} DIRECTORY)
  get_filename_component(stem ${proto} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(base ${out}/${rel_dir}/${stem})
  set(generated ${base}.pb.cc ${base}.pb.h ${base}.grpc.pb.cc ${base}.grpc.pb.h)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${KESTRO_PROTOC} --proto_path=${root} --cpp_out=${out} --grpc_out=${out}
            --plugin=protoc-gen-grpc=${KESTRO_GRPC_CPP_PLUGIN} ${root}/${proto}
    DEPENDS ${root}/${proto} ${KESTRO_PROTOC} ${KESTRO_GRPC_CPP_PLUGIN}
    COMMENT "Generating C++ and gRPC stubs from ${proto}"
    VERBATIM)
  add_library(${target} STATIC ${base}.pb.cc ${base}.grpc.pb.cc)
  # SYSTEM: warnings in generated code are not ours to fix.
  target_include_directories(${target} SYSTEM PUBLIC ${out})
  target_link_libraries(${target} PUBLIC PkgConfig::GRPCPP)
  target_compile_options(${target} PRIVATE -w)
endfunction()
