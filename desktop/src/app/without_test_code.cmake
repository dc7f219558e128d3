# Fails when the program named by PROGRAM, or a library of the build folder BUILD_DIR that it
# loads, holds a text only the test page mode uses.
set(files "${PROGRAM}")
file(GET_RUNTIME_DEPENDENCIES EXECUTABLES "${PROGRAM}" RESOLVED_DEPENDENCIES_VAR libs
  UNRESOLVED_DEPENDENCIES_VAR unresolved
  POST_INCLUDE_REGEXES "^${BUILD_DIR}/" POST_EXCLUDE_REGEXES ".*")
list(APPEND files ${libs})
foreach(f ${files})
  file(STRINGS "${f}" found LIMIT_COUNT 1
    REGEX "VEMORA_TEST_PAGE|test_echo|test_refuse|test_emit|test://report")
  if(found)
    message(FATAL_ERROR "${f} holds a test text: \"${found}\"")
  endif()
endforeach()
