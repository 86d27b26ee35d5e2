# Project-wide compile settings and helpers for module CMakeLists.

add_library(kelmor_warnings INTERFACE)
target_compile_options(kelmor_warnings INTERFACE -Wall -Wextra
                       $<$<BOOL:${KELMOR_WERROR}>:-Werror>)
# g++ 12 at -O3 reports overlapping copies inside libstdc++'s own std::string operations
# (a known false positive of that compiler, fixed in 13), never in our code: off for it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kelmor_warnings INTERFACE -Wno-restrict)
endif()

# Strict mode: `.ci/run` sets KELMOR_CI=1. A tool a test needs that is missing is then a
# configure error, and a skipped test is a failure.
if(DEFINED ENV{KELMOR_CI} AND NOT "$ENV{KELMOR_CI}" STREQUAL "" AND NOT "$ENV{KELMOR_CI}" STREQUAL "0")
  set(KELMOR_CI ON)
else()
  set(KELMOR_CI OFF)
endif()

if(KELMOR_SANITIZE)
  string(REPLACE ";" "," _kelmor_san "${KELMOR_SANITIZE}")
  # A report ends the program: without this an undefined-behaviour report only prints.
  add_compile_options(-fsanitize=${_kelmor_san} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_kelmor_san} -fno-sanitize-recover=all)
endif()

# kelmor_find_tool(<var> <program> [NAMES ...] [PATHS ...] [FOR <what needs it>])
# Finds a program that tests need. Outside CI a missing tool leaves its tests out with a
# message; under KELMOR_CI it is a configure error.
function(kelmor_find_tool var program)
  cmake_parse_arguments(A "" "FOR" "PATHS" ${ARGN})
  if(A_PATHS)
    find_program(${var} ${program} PATHS ${A_PATHS} NO_DEFAULT_PATH)
  endif()
  find_program(${var} ${program})
  if(NOT ${var})
    kelmor_missing_tool("${program}" "${A_FOR}")
  endif()
endfunction()

# kelmor_missing_tool(<tool> <what needs it>): the one report of a missing test tool.
function(kelmor_missing_tool tool what)
  if(KELMOR_CI)
    message(FATAL_ERROR "KELMOR_CI: ${tool} is missing (needed by ${what}); "
                        "scripts/install-deps.sh installs it")
  else()
    message(STATUS "${tool} not found: ${what} will not run (left out or skipped)")
  endif()
endfunction()

# Skips. A GoogleTest program's skip is turned into a failure of the test by the test main
# (tools/testmain) when KELMOR_CI is set at run time: per-test discovery gives every test the
# skip pattern "[  SKIPPED ]", and CTest calls a matching test skipped whatever its exit
# code, so the program must not print a skip at all. Programs that are not GoogleTest
# programs skip with exit code 77, which is a skip outside CI and a failure under it.
if(KELMOR_CI)
  set(KELMOR_SKIP_CODE_PROPERTIES)
else()
  set(KELMOR_SKIP_CODE_PROPERTIES SKIP_RETURN_CODE 77)
endif()

# kelmor_output_test(<name> PASS <regex> COMMAND <program> [args...] [EXIT <code>]
#                    [PROPERTIES ...])
# A test that matches the program's output and also checks how it ended: a crash or an
# unexpected exit code after the expected text fails it, as does a sanitizer report.
function(kelmor_output_test name)
  cmake_parse_arguments(A "" "PASS;EXIT" "COMMAND;PROPERTIES" ${ARGN})
  if(NOT DEFINED A_EXIT)
    set(A_EXIT 0)
  endif()
  add_test(NAME ${name} COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/exitcheck.sh ${A_EXIT} ${A_COMMAND})
  set_tests_properties(${name} PROPERTIES
    PASS_REGULAR_EXPRESSION "${A_PASS}"
    FAIL_REGULAR_EXPRESSION "exitcheck: |runtime error|Sanitizer|Segmentation fault"
    ${A_PROPERTIES})
endfunction()

# Module include folders. A module is the folder of a CMakeLists.txt (with its sub-folders
# that have none). Its headers are linked into the build tree at their repository paths:
# all of them under modinc/<module>/all, its public ones under modinc/<module>/public. A
# target sees the whole set of its own module and the public sets of the libraries it links,
# never the repository root: a header of a module the target does not link, or a header
# another module keeps to itself, is not found.
# The public set is every header of the folder but those named *_internal.h and the test
# helpers (KELMOR_TEST_HEADER_REGEX), which only a module's `<module>_testing` part gives.
# HEADERS stages only the named headers of the folder, all of them public: an interface that
# a module shares with others without giving them the rest.
set(KELMOR_TEST_HEADER_REGEX
    "(^|/)test_[^/]*\\.h$|_test_[^/]*\\.h$|_fixture\\.h$|(^|/)testdata/"
    CACHE INTERNAL "Headers that are test helpers: never in a module's public set")
function(kelmor_module_stage all_var public_var)
  cmake_parse_arguments(A "" "DIR" "HEADERS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${A_DIR})
  string(MAKE_C_IDENTIFIER "${rel}" id)
  set(named FALSE)
  if(A_HEADERS OR "HEADERS" IN_LIST A_KEYWORDS_MISSING_VALUES)
    set(named TRUE)
    string(MAKE_C_IDENTIFIER "${id}__${A_HEADERS}" id)
  endif()
  set(base ${CMAKE_BINARY_DIR}/modinc/${id})
  get_property(staged GLOBAL PROPERTY KELMOR_STAGED_${id})
  if(NOT staged)
    file(REMOVE_RECURSE ${base})
    file(MAKE_DIRECTORY ${base}/all ${base}/public)
    if(named)
      set(headers ${A_HEADERS})
    else()
      file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${A_DIR} ${A_DIR}/*.h)
    endif()
    file(GLOB_RECURSE lists RELATIVE ${A_DIR} ${A_DIR}/*/CMakeLists.txt)
    set(nested)
    foreach(l IN LISTS lists)
      get_filename_component(d ${l} DIRECTORY)
      list(APPEND nested "${d}/")
    endforeach()
    foreach(h IN LISTS headers)
      set(own TRUE)
      foreach(d IN LISTS nested)
        string(FIND "${h}" "${d}" at)
        if(at EQUAL 0)
          set(own FALSE)
        endif()
      endforeach()
      if(NOT own OR h MATCHES "(^|/)(build|node_modules)/")
        continue()
      endif()
      get_filename_component(hdir ${rel}/${h} DIRECTORY)
      file(MAKE_DIRECTORY ${base}/all/${hdir})
      file(CREATE_LINK ${A_DIR}/${h} ${base}/all/${rel}/${h} SYMBOLIC)
      if(h MATCHES "_internal\\.h$" OR (NOT named AND h MATCHES "${KELMOR_TEST_HEADER_REGEX}"))
        continue()
      endif()
      file(MAKE_DIRECTORY ${base}/public/${hdir})
      file(CREATE_LINK ${A_DIR}/${h} ${base}/public/${rel}/${h} SYMBOLIC)
    endforeach()
    set_property(GLOBAL PROPERTY KELMOR_STAGED_${id} TRUE)
  endif()
  set(${all_var} ${base}/all PARENT_SCOPE)
  set(${public_var} ${base}/public PARENT_SCOPE)
endfunction()

# kelmor_module_includes(<target> PUBLIC|PRIVATE|INTERFACE [DIR <folder>] [HEADERS ...]
#                        [PUBLIC_HEADERS ...])
# The target's own module on its include path; PUBLIC and INTERFACE also give the module's
# public set to what links the target: PUBLIC_HEADERS names that set instead (given with no
# names, the target gives no headers at all).
function(kelmor_module_includes target scope)
  cmake_parse_arguments(A "" "DIR" "HEADERS;PUBLIC_HEADERS" ${ARGN})
  set(where)
  if(A_DIR)
    set(where DIR ${A_DIR})
  endif()
  if(A_HEADERS OR "HEADERS" IN_LIST A_KEYWORDS_MISSING_VALUES)
    kelmor_module_stage(all public ${where} HEADERS ${A_HEADERS})
  else()
    kelmor_module_stage(all public ${where})
  endif()
  if(A_PUBLIC_HEADERS OR "PUBLIC_HEADERS" IN_LIST A_KEYWORDS_MISSING_VALUES)
    kelmor_module_stage(unused public ${where} HEADERS ${A_PUBLIC_HEADERS})
  endif()
  if(scope STREQUAL "INTERFACE")
    target_include_directories(${target} INTERFACE ${public})
  elseif(scope STREQUAL "PUBLIC")
    target_include_directories(${target} PRIVATE ${all} INTERFACE ${public})
  else()
    target_include_directories(${target} PRIVATE ${all})
  endif()
endfunction()

# kelmor_library(<name> [SHARED|STATIC|MODULE] SOURCES ... [PUBLIC_HEADERS ...]
#                [PUBLIC_LIBS ...] [LIBS ...] [PRIVATE_LIBS ...])
# A library of project code: warnings on, its module's headers on the include path, its
# public headers (PUBLIC_HEADERS, or the module's public set) for what links it. LIBS (and
# PRIVATE_LIBS, the same) are the library's own; PUBLIC_LIBS are those its public headers
# include, which what links the library gets with it. A target that includes a header of a
# library links that library itself: the include check (scripts/check-includes.py) refuses
# a header found only through a library passed on.
function(kelmor_library name)
  cmake_parse_arguments(A "SHARED;STATIC;MODULE;INTERFACE" ""
                        "SOURCES;PUBLIC_HEADERS;PUBLIC_LIBS;LIBS;PRIVATE_LIBS" ${ARGN})
  set(kind STATIC)
  if(A_SHARED)
    set(kind SHARED)
  elseif(A_MODULE)
    set(kind MODULE)
  endif()
  add_library(${name} ${kind} ${A_SOURCES})
  if(A_MODULE)
    # Loaded at run time, never linked: it gives no headers.
    kelmor_module_includes(${name} PRIVATE)
  elseif(A_PUBLIC_HEADERS OR "PUBLIC_HEADERS" IN_LIST A_KEYWORDS_MISSING_VALUES)
    kelmor_module_includes(${name} PUBLIC PUBLIC_HEADERS ${A_PUBLIC_HEADERS})
  else()
    kelmor_module_includes(${name} PUBLIC)
  endif()
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS}
                        PRIVATE kelmor_warnings ${A_LIBS} ${A_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES KELMOR_KIND library)
endfunction()

# kelmor_testing(<module>_testing HEADERS ... [SOURCES ...] [LIBS ...])
# A module's test helpers: the named headers (and the sources behind them), given only to
# the test targets that link this part; the include check refuses it to every other target.
function(kelmor_testing name)
  cmake_parse_arguments(A "" "" "HEADERS;SOURCES;LIBS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    kelmor_module_includes(${name} PUBLIC PUBLIC_HEADERS ${A_HEADERS})
    target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE kelmor_warnings)
  else()
    add_library(${name} INTERFACE)
    kelmor_module_includes(${name} INTERFACE HEADERS ${A_HEADERS})
    target_link_libraries(${name} INTERFACE ${A_LIBS})
  endif()
  set_target_properties(${name} PROPERTIES KELMOR_KIND testing)
endfunction()

# The floors: cmake/floors.json gives each folder its floor (see ARCHITECTURE.md, drawn from
# it by scripts/floors.py). A module of a folder whose modules have inner floors is named
# there itself; every other target takes its folder's floor. A probe of tests/ci that
# stands in for a target of another folder names it with the property KELMOR_FLOOR_OF.
file(READ ${CMAKE_SOURCE_DIR}/cmake/floors.json KELMOR_FLOORS_JSON)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/cmake/floors.json)

# kelmor_floor_of(<floor var> <uses var> <folder>): the floor of a module folder (relative to
# the source root, "." for the root) and the folders its folder alone may depend on (empty:
# any folder below it). A folder without a floor is a configure error.
function(kelmor_floor_of floor_var uses_var folder)
  if(folder STREQUAL ".")
    set(house ".")
  else()
    string(REGEX REPLACE "/.*" "" house "${folder}")
  endif()
  set(house_floor "")
  set(uses)
  string(JSON count LENGTH "${KELMOR_FLOORS_JSON}" houses)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON f GET "${KELMOR_FLOORS_JSON}" houses ${i} folder)
    if(f STREQUAL house)
      string(JSON house_floor GET "${KELMOR_FLOORS_JSON}" houses ${i} floor)
      string(JSON n ERROR_VARIABLE no_uses LENGTH "${KELMOR_FLOORS_JSON}" houses ${i} uses)
      if(NOT no_uses AND n GREATER 0)
        math(EXPR n "${n} - 1")
        foreach(u RANGE ${n})
          string(JSON used GET "${KELMOR_FLOORS_JSON}" houses ${i} uses ${u})
          list(APPEND uses ${used})
        endforeach()
      endif()
    endif()
  endforeach()
  if(house_floor STREQUAL "")
    message(FATAL_ERROR "${folder}: the folder ${house}/ has no floor in cmake/floors.json")
  endif()
  string(JSON floor ERROR_VARIABLE not_named GET "${KELMOR_FLOORS_JSON}" modules "${folder}")
  if(not_named)
    set(floor ${house_floor})
    string(JSON count LENGTH "${KELMOR_FLOORS_JSON}" modules)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON m MEMBER "${KELMOR_FLOORS_JSON}" modules ${i})
      if(NOT house STREQUAL "." AND (m STREQUAL house OR m MATCHES "^${house}/"))
        message(FATAL_ERROR "${folder}: the modules of ${house}/ stand on inner floors; "
                            "name its floor in cmake/floors.json (\"modules\")")
      endif()
    endforeach()
  endif()
  set(${floor_var} ${floor} PARENT_SCOPE)
  set(${uses_var} ${uses} PARENT_SCOPE)
endfunction()

# The record the include check reads: every target of the tree with its folder, floor,
# sources, direct links and include folders, written once the whole tree is configured.
function(kelmor_json_list out)
  set(items)
  foreach(v IN LISTS ARGN)
    string(REPLACE "\\" "\\\\" v "${v}")
    string(REPLACE "\"" "\\\"" v "${v}")
    list(APPEND items "\"${v}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

function(kelmor_collect_targets dir out)
  get_property(here DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kelmor_collect_targets(${sub} below)
    list(APPEND here ${below})
  endforeach()
  set(${out} ${here} PARENT_SCOPE)
endfunction()

function(kelmor_write_targets)
  kelmor_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(entries)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(kind ${t} KELMOR_KIND)
    get_target_property(ilinks ${t} INTERFACE_LINK_LIBRARIES)
    get_target_property(iincs ${t} INTERFACE_INCLUDE_DIRECTORIES)
    set(sources)
    set(links)
    set(incs)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(sources ${t} SOURCES)
      get_target_property(links ${t} LINK_LIBRARIES)
      get_target_property(incs ${t} INCLUDE_DIRECTORIES)
    endif()
    foreach(v sources links incs ilinks iincs)
      if(NOT ${v})
        set(${v})
      endif()
    endforeach()
    if(NOT kind)
      set(kind "")
    endif()
    get_target_property(floor_of ${t} KELMOR_FLOOR_OF)
    if(NOT floor_of)
      file(RELATIVE_PATH floor_of ${CMAKE_SOURCE_DIR} ${dir})
      if(floor_of STREQUAL "")
        set(floor_of ".")
      endif()
    endif()
    kelmor_floor_of(floor uses ${floor_of})
    kelmor_json_list(j_uses ${uses})
    kelmor_json_list(j_sources ${sources})
    kelmor_json_list(j_links ${links} ${ilinks})
    kelmor_json_list(j_ilinks ${ilinks})
    kelmor_json_list(j_incs ${incs})
    kelmor_json_list(j_iincs ${iincs})
    list(APPEND entries "  \"${t}\": {\"type\": \"${type}\", \"kind\": \"${kind}\", \"dir\": \"${dir}\",\n    \"floor\": \"${floor}\", \"floor_of\": \"${floor_of}\", \"uses\": ${j_uses},\n    \"sources\": ${j_sources},\n    \"links\": ${j_links},\n    \"interface_links\": ${j_ilinks},\n    \"includes\": ${j_incs},\n    \"interface_includes\": ${j_iincs}}")
  endforeach()
  list(JOIN entries ",\n" body)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/kelmor_targets.json CONTENT "{\n${body}\n}\n"
       @ONLY)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kelmor_write_targets)

add_custom_target(kelmor_tsan_tests)

# The helpers every test program may use (tests/support: peer processes, ports, HTTP GET).
add_library(kelmor_test_support INTERFACE)
kelmor_module_includes(kelmor_test_support INTERFACE DIR ${CMAKE_SOURCE_DIR}/tests/support)
set_target_properties(kelmor_test_support PROPERTIES KELMOR_KIND testing)

# kelmor_test(<name> SOURCES ... LIBS ... [NO_TSAN] [TIMEOUT s] [PROPERTIES ...])
# A GoogleTest program registered with CTest, test by test. Every test program also runs in
# the ThreadSanitizer pass of CI (label "tsan") unless NO_TSAN says why it cannot; TSAN is
# accepted and means the default.
function(kelmor_test name)
  cmake_parse_arguments(A "TSAN;NO_TSAN" "TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kelmor_module_includes(${name} PRIVATE)
  target_link_libraries(${name} PRIVATE ${A_LIBS} kelmor_testmain kelmor_test_support
                        GTest::gtest GTest::gmock kelmor_warnings)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(label_props)
  if(NOT A_NO_TSAN)
    set(label_props LABELS tsan)
    add_dependencies(kelmor_tsan_tests ${name})
  endif()
  set_target_properties(${name} PROPERTIES KELMOR_KIND test)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${A_TIMEOUT} ${label_props}
                                  ${A_PROPERTIES})
endfunction()

# kelmor_program(<name> SOURCES ... LIBS ...)
function(kelmor_program name)
  cmake_parse_arguments(A "EXPORTS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kelmor_module_includes(${name} PRIVATE)
  target_link_libraries(${name} PRIVATE ${A_LIBS} kelmor_warnings)
  set_target_properties(${name} PROPERTIES KELMOR_KIND program)
  if(A_EXPORTS)
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  endif()
endfunction()

# kelmor_find_python3(<var> MODULES <module>... FOR <what needs it>)
# The system interpreter (Debian's python3 packages) with the modules the tests import.
# Missing interpreter or module: as kelmor_find_tool.
function(kelmor_find_python3 var)
  cmake_parse_arguments(A "" "FOR" "MODULES" ${ARGN})
  kelmor_find_tool(${var} python3 PATHS /usr/bin FOR "${A_FOR}")
  if(NOT ${var})
    return()
  endif()
  foreach(m IN LISTS A_MODULES)
    execute_process(COMMAND ${${var}} -c "import ${m}" RESULT_VARIABLE rc OUTPUT_QUIET
                    ERROR_QUIET)
    if(NOT rc EQUAL 0)
      kelmor_missing_tool("python3 module ${m}" "${A_FOR}")
      set(${var} "${var}-NOTFOUND" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()
