# cmake -DMIGRATIONS_DIR=<dir> -DMIGRATION_FILES=<a.sql,b.sql,...> -DOUTPUT=<file.cpp> -P this
# Writes the C++ source of kestro::server::embedded_migrations(): one entry per file, in ascending
# version order, the SQL text byte for byte (the migration runner checksums it).
cmake_minimum_required(VERSION 3.25)

# Longest raw-string delimiter C++ allows is 16 characters; SQL never contains this closing.
set(delimiter "kestro_sql")

string(REPLACE "," ";" files "${MIGRATION_FILES}")
list(SORT files COMPARE NATURAL)

set(entries "")
set(count 0)
set(previous_version "")
foreach(name IN LISTS files)
  if(NOT name MATCHES "^([0-9]+)_([a-z0-9_]+)\\.sql$")
    message(FATAL_ERROR "migration file name must be <version>_<description>.sql: ${name}")
  endif()
  set(version "${CMAKE_MATCH_1}")
  string(REPLACE "_" " " description "${CMAKE_MATCH_2}")
  string(LENGTH "${version}" version_length)
  if(version_length GREATER 18)
    message(FATAL_ERROR "migration version does not fit in 64 bits: ${name}")
  endif()
  # Versions compare as numbers; a leading zero would make two spellings of one version.
  if(version MATCHES "^0" AND NOT version STREQUAL "0")
    message(FATAL_ERROR "migration version has a leading zero: ${name}")
  endif()
  if(version STREQUAL previous_version)
    message(FATAL_ERROR "two migrations share version ${version}")
  endif()
  set(previous_version "${version}")

  file(READ "${MIGRATIONS_DIR}/${name}" sql)
  string(FIND "${sql}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the raw-string delimiter )${delimiter}\"")
  endif()
  string(APPEND entries
         "    {${version}, \"${description}\",\n     R\"${delimiter}(${sql})${delimiter}\"},\n")
  math(EXPR count "${count} + 1")
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "no migrations in ${MIGRATIONS_DIR}")
endif()

set(source "// Generated from src/server/migrations by cmake/embed_migrations.cmake. Do not edit.

#include <array>

#include \"server/embedded_migrations.hpp\"

namespace kestro::server {
namespace {

constexpr std::array<EmbeddedMigration, ${count}> kMigrations{{
${entries}}};

}  // namespace

std::span<const EmbeddedMigration> embedded_migrations() { return kMigrations; }

}  // namespace kestro::server
")

# Leave the file untouched when nothing changed, so its object is not rebuilt.
file(WRITE "${OUTPUT}.tmp" "${source}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
