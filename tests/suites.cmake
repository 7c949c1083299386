# Run by CTest when it loads the tests (see wvx_add_suite_tests): one test per
# GoogleTest suite of `program`, named after the suite. The program starts once
# per suite rather than once per test; a failing suite's output names each
# failed test ("[  FAILED  ] Suite.Test").
if(NOT EXISTS "${program}")
  add_test("${target}_NOT_BUILT" "${program}")
  return()
endif()
execute_process(COMMAND ${runner} "${program}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  add_test("${target}_LIST_FAILED" ${runner} "${program}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite line: "Suite." or "Prefix/Suite/0.  # TypeParam = ...".
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    add_test("${suite}" ${runner} "${program}" "--gtest_filter=${suite}.*")
    if(environment)
      set_tests_properties("${suite}" PROPERTIES ENVIRONMENT "${environment}")
    endif()
  endif()
endforeach()
