# Runs the registered test TEST (from TESTFILE) in a ctest of its own with an empty search path,
# once as usual and once under CI=true: ctest must report it skipped, then failed.
# cmake -DCTEST=... -DTESTFILE=... -DTEST=... -DWORK=<scratch folder> -P check_skip.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/empty)
file(WRITE ${WORK}/CTestTestfile.cmake "include(\"${TESTFILE}\")\n")

function(run_hidden ci expect_rc expect_mark)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PATH=${WORK}/empty CI=${ci}
            ${CTEST} --test-dir ${WORK} -R "^${TEST}$" --output-on-failure
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT "${out}" MATCHES "${TEST} [.]+ *\\*\\*\\*${expect_mark}")
    message(FATAL_ERROR "with CI=${ci} ${TEST} was not reported ${expect_mark}:\n${out}${err}")
  endif()
  if((expect_rc EQUAL 0) AND NOT (rc EQUAL 0))
    message(FATAL_ERROR "with CI=${ci} ctest ended with ${rc}:\n${out}${err}")
  endif()
  if((NOT expect_rc EQUAL 0) AND (rc EQUAL 0))
    message(FATAL_ERROR "with CI=${ci} ctest passed:\n${out}${err}")
  endif()
endfunction()

run_hidden(false 0 Skipped)
run_hidden(true 1 Failed)
file(REMOVE_RECURSE ${WORK})
