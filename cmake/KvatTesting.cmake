# Every tests/<area>/*_test.cpp becomes one GoogleTest executable labelled with its
# area; a file ending in _mt_test.cpp is also labelled `concurrency`, which is the set
# the ThreadSanitizer build runs (target `concurrency_tests` builds just those).  New
# test files need no CMake edit.
#
# The driver is built twice, once per block-layer binding, and a test executable links
# one of the two.  LIBS link the 2.6 build; LIBS24, when given, link the 2.4 build:
# bind24_*_test.cpp files use them alone, and each file named in BOTH_KERNELS (without
# .cpp) is built a second time against them as <target>_24, with KVAT_TEST_KERNEL_24
# defined, so that the same test bodies run on both kernels.  The area's support/
# sources are built once per set of libraries, except the files named in SUPPORT26
# (2.6 build only) and SUPPORT24 (2.4 build only).
function(kvat_area_tests area)
  cmake_parse_arguments(A "" "" "LIBS;LIBS24;BOTH_KERNELS;SUPPORT26;SUPPORT24" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  set(support26 ${support})
  set(support24 ${support})
  foreach(file ${A_SUPPORT26})
    list(REMOVE_ITEM support24 ${CMAKE_CURRENT_SOURCE_DIR}/support/${file})
  endforeach()
  foreach(file ${A_SUPPORT24})
    list(REMOVE_ITEM support26 ${CMAKE_CURRENT_SOURCE_DIR}/support/${file})
  endforeach()
  if(support)
    add_library(${area}_test_support STATIC ${support26})
    target_include_directories(${area}_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
    target_link_libraries(${area}_test_support PUBLIC ${A_LIBS} GTest::gtest)
    list(APPEND A_LIBS ${area}_test_support)
    if(A_LIBS24)
      add_library(${area}_test_support24 STATIC ${support24})
      target_include_directories(${area}_test_support24 PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
      target_link_libraries(${area}_test_support24 PUBLIC ${A_LIBS24} GTest::gtest)
      target_compile_definitions(${area}_test_support24 PUBLIC KVAT_TEST_KERNEL_24=1)
      list(APPEND A_LIBS24 ${area}_test_support24)
    endif()
  endif()
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${area}_${name})
    set(libs ${A_LIBS})
    if(A_LIBS24 AND name MATCHES "^bind24_")
      set(libs ${A_LIBS24})
    endif()
    set(targets ${target})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main)
    if(A_LIBS24 AND name IN_LIST A_BOTH_KERNELS)
      add_executable(${target}_24 ${src})
      target_link_libraries(${target}_24 PRIVATE ${A_LIBS24} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${target}_24 PRIVATE KVAT_TEST_KERNEL_24=1)
      list(APPEND targets ${target}_24)
    endif()
    foreach(t ${targets})
      gtest_discover_tests(${t}
        PROPERTIES LABELS ${area} TIMEOUT 300
        DISCOVERY_TIMEOUT 60
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      if(name MATCHES "_mt_test$")
        # gtest_discover_tests flattens list-valued properties, so the second label
        # is set by a script that ctest reads after the discovered tests.
        set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${t}_labels.cmake)
        file(WRITE ${label_script}
          "if(${t}_TESTS)\n"
          "  set_tests_properties(\${${t}_TESTS} PROPERTIES LABELS \"${area};concurrency\")\n"
          "endif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
        set_property(GLOBAL APPEND PROPERTY KVAT_CONCURRENCY_TESTS ${t})
      endif()
    endforeach()
  endforeach()
endfunction()
