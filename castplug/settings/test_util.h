// Helpers of the settings tests: JSON text in, JSON text out.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "castplug/settings/json_util.h"

namespace castplug::testing {

inline JsonDocument Parse(const std::string& text) {
  JsonDocument doc;
  std::string error;
  EXPECT_TRUE(JsonParse(text, doc, &error)) << error << " in " << text;
  return doc;
}

inline std::string Text(const JsonValue& v) {
  return JsonToString(v);
}

}  // namespace castplug::testing
