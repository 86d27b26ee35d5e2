# Project-wide compile settings and helpers for module CMakeLists.

add_library(kelmor_warnings INTERFACE)
target_compile_options(kelmor_warnings INTERFACE -Wall -Wextra
                       $<$<BOOL:${KELMOR_WERROR}>:-Werror>)

if(KELMOR_SANITIZE)
  string(REPLACE ";" "," _kelmor_san "${KELMOR_SANITIZE}")
  add_compile_options(-fsanitize=${_kelmor_san} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_kelmor_san})
endif()

# kelmor_library(<name> [SHARED|STATIC|MODULE] SOURCES ... LIBS ... [INCLUDE_PUBLIC])
# A library of project code: warnings on, the repository root on the include path.
function(kelmor_library name)
  cmake_parse_arguments(A "SHARED;STATIC;MODULE;INTERFACE" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  set(kind STATIC)
  if(A_SHARED)
    set(kind SHARED)
  elseif(A_MODULE)
    set(kind MODULE)
  endif()
  add_library(${name} ${kind} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE kelmor_warnings ${A_PRIVATE_LIBS})
endfunction()

add_custom_target(kelmor_tsan_tests)

# kelmor_test(<name> SOURCES ... LIBS ...)
# A GoogleTest program registered with CTest, test by test.
function(kelmor_test name)
  cmake_parse_arguments(A "TSAN" "TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                        kelmor_warnings)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(label_props)
  if(A_TSAN)
    # Marked tests also run in the ThreadSanitizer pass of CI.
    set(label_props LABELS tsan)
    add_dependencies(kelmor_tsan_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${A_TIMEOUT} ${label_props} ${A_PROPERTIES})
endfunction()

# kelmor_program(<name> SOURCES ... LIBS ...)
function(kelmor_program name)
  cmake_parse_arguments(A "EXPORTS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} kelmor_warnings)
  if(A_EXPORTS)
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  endif()
endfunction()
