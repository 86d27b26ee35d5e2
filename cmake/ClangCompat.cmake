# The clang builds (fuzz and real-time checks) read a copy of Debian 12's RapidJSON 1.1
# headers with two faults of that release mended, both fixed the same way in later releases:
# - clang 19 rejects the copy assignment of its string reference (it assigns const members
#   and can never be used): deleted;
# - its parse stack adds an offset to a null pointer before the first allocation, which
#   clang's undefined-behaviour checks report on every parse: compared by distance instead.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 19
   AND EXISTS /usr/include/rapidjson/document.h)
  set(_compat ${CMAKE_BINARY_DIR}/compat)
  # Files are replaced only when their text differs, so that configuring again rebuilds
  # nothing.
  set(_mended document.h internal/stack.h)
  file(GLOB_RECURSE _headers RELATIVE /usr/include/rapidjson /usr/include/rapidjson/*)
  list(REMOVE_ITEM _headers ${_mended})
  foreach(h IN LISTS _headers)
    get_filename_component(dir ${_compat}/rapidjson/${h} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(COPY_FILE /usr/include/rapidjson/${h} ${_compat}/rapidjson/${h} ONLY_IF_DIFFERENT)
  endforeach()
  function(_kelmor_mend file from to)
    if(EXISTS ${_compat}/mend/${file})
      file(READ ${_compat}/mend/${file} text)
    else()
      file(READ /usr/include/rapidjson/${file} text)
    endif()
    string(FIND "${text}" "${from}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "rapidjson/${file}: the text to mend is not there")
    endif()
    string(REPLACE "${from}" "${to}" text "${text}")
    file(WRITE ${_compat}/mend/${file} "${text}")
  endfunction()
  file(REMOVE_RECURSE ${_compat}/mend)
  _kelmor_mend(document.h
    "GenericStringRef& operator=(const GenericStringRef& rhs) { s = rhs.s; length = rhs.length; }"
    "GenericStringRef& operator=(const GenericStringRef& rhs) = delete;")
  _kelmor_mend(internal/stack.h
    "if (RAPIDJSON_UNLIKELY(stackTop_ + sizeof(T) * count > stackEnd_))"
    "if (RAPIDJSON_UNLIKELY(static_cast<std::ptrdiff_t>(sizeof(T) * count) > (stackEnd_ - stackTop_)))")
  _kelmor_mend(internal/stack.h
    "RAPIDJSON_ASSERT(stackTop_ + sizeof(T) * count <= stackEnd_);"
    "RAPIDJSON_ASSERT(static_cast<std::ptrdiff_t>(sizeof(T) * count) <= (stackEnd_ - stackTop_));")
  foreach(h IN LISTS _mended)
    get_filename_component(dir ${_compat}/rapidjson/${h} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(COPY_FILE ${_compat}/mend/${h} ${_compat}/rapidjson/${h} ONLY_IF_DIFFERENT)
  endforeach()
  include_directories(BEFORE SYSTEM ${_compat})
endif()
