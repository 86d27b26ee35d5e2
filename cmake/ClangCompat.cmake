# The clang builds (fuzz and real-time checks) read a copy of Debian 12's RapidJSON 1.1
# headers with two faults of that release mended, both fixed the same way in later releases:
# - clang 19 rejects the copy assignment of its string reference (it assigns const members
#   and can never be used): deleted;
# - its parse stack adds an offset to a null pointer before the first allocation, which
#   clang's undefined-behaviour checks report on every parse: compared by distance instead.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 19
   AND EXISTS /usr/include/rapidjson/document.h)
  set(_compat ${CMAKE_BINARY_DIR}/compat)
  file(COPY /usr/include/rapidjson DESTINATION ${_compat})
  function(_kelmor_mend file from to)
    file(READ ${_compat}/rapidjson/${file} text)
    string(FIND "${text}" "${from}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "rapidjson/${file}: the text to mend is not there")
    endif()
    string(REPLACE "${from}" "${to}" text "${text}")
    file(WRITE ${_compat}/rapidjson/${file} "${text}")
  endfunction()
  _kelmor_mend(document.h
    "GenericStringRef& operator=(const GenericStringRef& rhs) { s = rhs.s; length = rhs.length; }"
    "GenericStringRef& operator=(const GenericStringRef& rhs) = delete;")
  _kelmor_mend(internal/stack.h
    "if (RAPIDJSON_UNLIKELY(stackTop_ + sizeof(T) * count > stackEnd_))"
    "if (RAPIDJSON_UNLIKELY(static_cast<std::ptrdiff_t>(sizeof(T) * count) > (stackEnd_ - stackTop_)))")
  _kelmor_mend(internal/stack.h
    "RAPIDJSON_ASSERT(stackTop_ + sizeof(T) * count <= stackEnd_);"
    "RAPIDJSON_ASSERT(static_cast<std::ptrdiff_t>(sizeof(T) * count) <= (stackEnd_ - stackTop_));")
  include_directories(BEFORE SYSTEM ${_compat})
endif()
