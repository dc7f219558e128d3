# Fails when the program named by PROGRAM holds a text only the test page mode uses.
foreach(text VEMORA_TEST_PAGE test_echo test_refuse test_emit test://report)
  file(STRINGS "${PROGRAM}" found LIMIT_COUNT 1 REGEX "${text}")
  if(found)
    message(FATAL_ERROR "${PROGRAM} holds the test text \"${text}\"")
  endif()
endforeach()
