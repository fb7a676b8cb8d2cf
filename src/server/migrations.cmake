# Compiles the schema migrations (src/server/migrations/<version>_<description>.sql) into
# kestro_server_lib as kestro::server::embedded_migrations(). The glob is re-checked on every
# build, so an added or removed file re-runs configure; the file list is part of the generator's
# command line, so any change to it, or to a file's contents, regenerates the source.
set(_migrations_dir ${CMAKE_CURRENT_LIST_DIR}/migrations)
file(GLOB _migration_files CONFIGURE_DEPENDS ${_migrations_dir}/*.sql)

set(_migration_names "")
foreach(_file IN LISTS _migration_files)
  get_filename_component(_name ${_file} NAME)
  if(NOT _name MATCHES "^[0-9]+_[a-z0-9_]+\\.sql$")
    message(FATAL_ERROR "migration file name must be <version>_<description>.sql: ${_name}")
  endif()
  list(APPEND _migration_names ${_name})
endforeach()
# The names hold no commas, so a comma list survives the command line as one argument.
list(JOIN _migration_names "," _migration_names_arg)

set(_migrations_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_migrations.cpp)
set(_migrations_gen ${PROJECT_SOURCE_DIR}/cmake/embed_migrations.cmake)
add_custom_command(
  OUTPUT ${_migrations_cpp}
  COMMAND ${CMAKE_COMMAND} -DMIGRATIONS_DIR=${_migrations_dir}
          -DMIGRATION_FILES=${_migration_names_arg} -DOUTPUT=${_migrations_cpp}
          -P ${_migrations_gen}
  DEPENDS ${_migration_files} ${_migrations_gen}
  COMMENT "Embedding schema migrations"
  VERBATIM)
target_sources(kestro_server_lib PRIVATE ${_migrations_cpp})
