# Every tests/<area>/*_test.cpp becomes one GoogleTest executable labelled with its
# area; a file ending in _mt_test.cpp is also labelled `concurrency`, which is the set
# the ThreadSanitizer build runs.  New test files need no CMake edit.
function(kvat_area_tests area)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  if(support)
    add_library(${area}_test_support STATIC ${support})
    target_include_directories(${area}_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
    target_link_libraries(${area}_test_support PUBLIC ${A_LIBS} GTest::gtest)
    list(APPEND A_LIBS ${area}_test_support)
  endif()
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${area}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}
      PROPERTIES LABELS ${area} TIMEOUT 300
      DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    if(name MATCHES "_mt_test$")
      # gtest_discover_tests flattens list-valued properties, so the second label
      # is set by a script that ctest reads after the discovered tests.
      set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
      file(WRITE ${label_script}
        "if(${target}_TESTS)\n"
        "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${area};concurrency\")\n"
        "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
    endif()
  endforeach()
endfunction()
