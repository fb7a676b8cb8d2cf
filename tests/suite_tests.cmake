# Registers one ctest entry per GoogleTest suite of a test executable, at ctest time like
# gtest_discover_tests' PRE_TEST mode: each entry runs `exe --gtest_filter=Suite.*`, so a suite
# pays the process start (and a PostgreSQL test its database) once instead of once per case.
#
# Included by the file kestro_add_suite_tests writes for each executable; the executable's list of
# suites is kept in a file beside it and read again only when the executable changes.

# kestro_list_suites(EXE OUT_FILE): writes OUT_FILE with the suites of EXE and their case counts.
function(kestro_list_suites exe out_file)
  execute_process(COMMAND "${exe}" --gtest_list_tests
                  WORKING_DIRECTORY "${KESTRO_SUITE_WORKING_DIR}"
                  TIMEOUT 60
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${exe} failed (${result}):\n${listing}\n${errors}")
  endif()
  set(suites "")
  set(counts "")
  set(count 0)
  # Semicolons would split CMake lists; gtest names never hold one, parameter texts may.
  string(REPLACE ";" "," listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      if(suites)
        list(APPEND counts ${count})
      endif()
      list(APPEND suites "${CMAKE_MATCH_1}")
      set(count 0)
    elseif(line MATCHES "^  [^ ]" AND NOT line MATCHES "^  DISABLED_")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(suites)
    list(APPEND counts ${count})
  endif()
  file(WRITE "${out_file}" "set(_kestro_suites [==[${suites}]==])\nset(_kestro_counts [==[${counts}]==])\n")
endfunction()

# kestro_register_suites(EXE LABEL WEIGHT LIST_FILE): adds the entries. A suite name already
# taken by another executable gets the executable's name after it. WEIGHT is a case's expected
# cost: ctest runs the costliest entries first until a run has left real timings behind.
macro(kestro_register_suites exe label weight list_file)
  include("${list_file}")
  get_filename_component(_kestro_exe_name "${exe}" NAME)
  set(_kestro_i 0)
  foreach(_kestro_suite IN LISTS _kestro_suites)
    list(GET _kestro_counts ${_kestro_i} _kestro_cases)
    math(EXPR _kestro_i "${_kestro_i} + 1")
    if(_kestro_cases EQUAL 0)
      continue()
    endif()
    set(_kestro_name "${_kestro_suite}")
    # ctest reads these files without a cmake_minimum_required, so no IN_LIST.
    list(FIND _kestro_taken_names "${_kestro_name}" _kestro_at)
    if(NOT _kestro_at EQUAL -1)
      set(_kestro_name "${_kestro_suite}@${_kestro_exe_name}")
    endif()
    list(APPEND _kestro_taken_names "${_kestro_name}")
    add_test("${_kestro_name}" "${exe}" "--gtest_filter=${_kestro_suite}.*")
    math(EXPR _kestro_cost "${_kestro_cases} * ${weight}")
    # Room for loaded machines and sanitized builds (a suite of server-process cases took 20 s a
    # case beside other builds), and still a stop for a hung case.
    math(EXPR _kestro_timeout "300 + 3 * ${_kestro_cost}")
    set_tests_properties("${_kestro_name}" PROPERTIES
      LABELS "${label}" WORKING_DIRECTORY "${KESTRO_SUITE_WORKING_DIR}"
      COST ${_kestro_cost} TIMEOUT ${_kestro_timeout})
  endforeach()
endmacro()
