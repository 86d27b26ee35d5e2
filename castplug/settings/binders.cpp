/*
 * Writes single settings fields as JSON members and reads them back with checks. Each kind of
 * field has one writing template, which passes a lambda to WriteMember or WriteList and serves
 * both a JsonValue tree and a JsonStream. Reading goes through ReadMember to a function that
 * checks type and range before it assigns, so a refused value leaves the field as it was. The
 * flags steer the work: kJsonTemplate lets an existing object decide which members are handled,
 * and kJsonStorage decides whether a secret is written in protected form or as a marker.
 */
#include "castplug/settings/binders.h"

#include <cfenv>
#include <cmath>
#include <limits>
#include <regex>

#include "castplug/settings/protect.h"
#include "tools/plog/log.h"

namespace castplug {

std::string InvalidObjectText(const JsonValue& value) {
  return "Invalid JSON syntax: waiting for an object but has " + JsonDescribe(value);
}

// Makes sure that members can be added to target. Null becomes an empty object; a value of another
// type is left alone and reported in result.
bool PrepareTarget(JsonValue& target, uint32_t& flags, CJsonResult& result) {
  if (target.IsNull()) {
    target.SetObject();
    // The new object has no members to act as a template. With the flag still set, TakeTemplate
    // would find no member and return false. The caller's own flags change, as they are passed by
    // reference.
    flags &= ~kJsonTemplate;
    return true;
  }
  if (target.IsObject()) return true;
  result.Fail(InvalidObjectText(target));
  return false;
}

// Returns false in one case only: the template flag is set and the template lacks this member. A
// null member asks for the whole value, so the flag is cleared and has_template stays false.
// Otherwise has_template becomes true, and with copy set value starts as a deep copy of the
// member.
bool TakeTemplate(JsonValue::MemberIterator it, JsonValue::MemberIterator end, uint32_t& flags,
                  bool copy, JsonValue& value, bool& has_template, JsonAlloc& alloc) {
  has_template = false;
  if (!(flags & kJsonTemplate)) return true;
  if (it == end) return false;
  if (it->value.IsNull()) {
    flags &= ~kJsonTemplate;
  } else {
    if (copy) value.CopyFrom(it->value, alloc);
    has_template = true;
  }
  return true;
}

// Puts a finished value into target; it has to be the result of the lookup of name in target.
// RapidJSON moves on assignment and in AddMember, so value is null afterwards when it was stored.
void StoreMember(JsonValue& target, JsonValue::MemberIterator it, bool has_template,
                 JsonValue& value, const char* name, JsonAlloc& alloc) {
  if (it == target.MemberEnd()) {
    // StringRef keeps the pointer and copies nothing, so name must live as long as the document; a
    // string literal does.
    target.AddMember(rapidjson::StringRef(name), value, alloc);
  } else if (has_template && (value.IsNull() || (value.IsObject() && value.MemberCount() == 0))) {
    // With a template, null or an empty object means that nothing was left to show, so the member
    // goes. RemoveMember fills the gap with the last member, which changes the order and what the
    // iterator points to.
    target.RemoveMember(it);
  } else {
    it->value = value;
  }
}

// With decimals 2 and scale 100, 3.14159 becomes 314.159, then 314, then 3.14. A tie goes to the
// even neighbour in the default rounding mode: 0.125 gives 12.5, then 12, then 0.12. Decimals of 0
// mean no rounding, not rounding to whole numbers. NaN fails the comparison and is returned
// unchanged.
double RoundToRange(double value, const DoubleRange& range) {
  // From 2^52 up a double has no fraction to round; scaling it could overflow to infinity,
  // which no JSON text can carry. It is taken as it is.
  if (range.decimals > 0 && std::fabs(value) < 0x1p52) {
    return std::nearbyint(value * range.scale) / range.scale;
  }
  return value;
}

namespace {

// The number a double field is written as: rounded to the range's decimals, a value that is
// not finite as its marker number.
double DoubleFieldValue(double field, const DoubleRange& range) {
  if (std::isfinite(field)) return RoundToRange(field, range);
  // The caller's floating-point environment is kept; flags raised here are added to it.
  std::fenv_t env;
  std::feholdexcept(&env);
  // JSON has no form for NaN or infinity, so each gets a finite number. NaN has to be tested
  // first: it is not greater than 0 and would otherwise get the negative marker. Reading does not
  // turn the markers back; they meet the range check like other numbers.
  const double out = std::isnan(field) ? 888880000.0 : (field > 0 ? 9999900000.0 : -9999900000.0);
  // Must come before feupdateenv, which raises the flags still set here again in the caller's
  // environment.
  std::feclearexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW);
  std::feupdateenv(&env);
  return out;
}

// The generic lambda lets one body fill the value for either kind of target. It ignores the flags
// it is given, because a bool is written the same way under all of them.
template <typename Target>
CJsonResult BoolTo(Target& target, uint32_t flags, const char* name, bool field, JsonAlloc& alloc) {
  return WriteMember(target, flags, name, alloc, [&](auto& v, uint32_t) {
    v.SetBool(field);
    return CJsonResult::Ok();
  });
}

template <typename Target>
CJsonResult IntTo(Target& target, uint32_t flags, const char* name, int32_t field,
                  JsonAlloc& alloc) {
  return WriteMember(target, flags, name, alloc, [&](auto& v, uint32_t) {
    v.SetInt(field);
    return CJsonResult::Ok();
  });
}

template <typename Target>
CJsonResult DoubleTo(Target& target, uint32_t flags, const char* name, double field,
                     const DoubleRange& range, JsonAlloc& alloc) {
  // The type of v picks the DoubleValueToJSON overload, for a tree or for a stream.
  return WriteMember(target, flags, name, alloc,
                     [&](auto& v, uint32_t) { return DoubleValueToJSON(v, field, range); });
}

template <typename Target>
CJsonResult StringTo(Target& target, uint32_t flags, const char* name, const std::string& field,
                     JsonAlloc& alloc) {
  return WriteMember(target, flags, name, alloc, [&](auto& v, uint32_t) {
    // The length is passed, so a NUL inside the text does not cut it short. In a JsonValue this
    // overload copies the text, and the document does not depend on the field afterwards.
    v.SetString(field.data(), static_cast<rapidjson::SizeType>(field.size()), alloc);
    return CJsonResult::Ok();
  });
}

template <typename Target>
CJsonResult HiddenTextTo(Target& target, uint32_t flags, const char* name, const std::string& field,
                         JsonAlloc& alloc) {
  // The order of the branches matters. An empty secret is written as empty, so a reader can tell
  // that none is set. A text already in protected form must be caught before ProtectText, or it
  // would be protected twice and no longer read back as the secret.
  return WriteMember(target, flags, name, alloc, [&](auto& v, uint32_t f) {
    if (field.empty()) {
      v.SetString("", 0, alloc);
    } else if (f & kJsonStorage && IsProtectedText(field)) {
      // A stored secret that did not decrypt here goes back to storage as it came.
      v.SetString(field.data(), static_cast<rapidjson::SizeType>(field.size()), alloc);
    } else if (f & kJsonStorage) {
      if (auto prot = ProtectText(field)) {
        v.SetString(prot->data(), static_cast<rapidjson::SizeType>(prot->size()), alloc);
      } else {
        // Never store the clear text: the marker keeps the stored secret on reading back.
        plog::Error("%s: can not protect the secret for storage", name);
        v.SetString(rapidjson::StringRef(kPasswordHidden));
      }
    } else {
      // Outside storage a secret that is set appears only as the marker, even one held in its
      // protected form.
      v.SetString(rapidjson::StringRef(kPasswordHidden));
    }
    return CJsonResult::Ok();
  });
}

template <typename Target>
CJsonResult StringListTo(Target& target, uint32_t flags, const char* name,
                         const std::vector<std::string>& list, JsonAlloc& alloc) {
  // WriteList gets the count and calls the lambda with an index, so the list must not change
  // during the call.
  return WriteList(
      target, flags, name, list.size(), "vector", alloc, [&](auto& v, size_t i, uint32_t) {
        v.SetString(list[i].data(), static_cast<rapidjson::SizeType>(list[i].size()), alloc);
        return CJsonResult::Ok();
      });
}

}  // namespace

// Does not fail: a field that is not finite reaches SetDouble as its marker number.
CJsonResult DoubleValueToJSON(JsonValue& value, double field, const DoubleRange& range) {
  value.SetDouble(DoubleFieldValue(field, range));
  return CJsonResult::Ok();
}

CJsonResult DoubleValueToJSON(JsonStream& value, double field, const DoubleRange& range) {
  value.SetDouble(DoubleFieldValue(field, range));
  return CJsonResult::Ok();
}

// The templates above are local to this file, so other files reach them through these pairs of
// overloads.
CJsonResult BoolToJSON(JsonValue& target, uint32_t flags, const char* name, bool field,
                       JsonAlloc& alloc) {
  return BoolTo(target, flags, name, field, alloc);
}
CJsonResult BoolToJSON(JsonStream& target, uint32_t flags, const char* name, bool field,
                       JsonAlloc& alloc) {
  return BoolTo(target, flags, name, field, alloc);
}

CJsonResult IntToJSON(JsonValue& target, uint32_t flags, const char* name, int32_t field,
                      JsonAlloc& alloc) {
  return IntTo(target, flags, name, field, alloc);
}
CJsonResult IntToJSON(JsonStream& target, uint32_t flags, const char* name, int32_t field,
                      JsonAlloc& alloc) {
  return IntTo(target, flags, name, field, alloc);
}

CJsonResult DoubleToJSON(JsonValue& target, uint32_t flags, const char* name, double field,
                         const DoubleRange& range, JsonAlloc& alloc) {
  return DoubleTo(target, flags, name, field, range, alloc);
}
CJsonResult DoubleToJSON(JsonStream& target, uint32_t flags, const char* name, double field,
                         const DoubleRange& range, JsonAlloc& alloc) {
  return DoubleTo(target, flags, name, field, range, alloc);
}

CJsonResult StringToJSON(JsonValue& target, uint32_t flags, const char* name,
                         const std::string& field, JsonAlloc& alloc) {
  return StringTo(target, flags, name, field, alloc);
}
CJsonResult StringToJSON(JsonStream& target, uint32_t flags, const char* name,
                         const std::string& field, JsonAlloc& alloc) {
  return StringTo(target, flags, name, field, alloc);
}

CJsonResult HiddenTextToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const std::string& field, JsonAlloc& alloc) {
  return HiddenTextTo(target, flags, name, field, alloc);
}
CJsonResult HiddenTextToJSON(JsonStream& target, uint32_t flags, const char* name,
                             const std::string& field, JsonAlloc& alloc) {
  return HiddenTextTo(target, flags, name, field, alloc);
}

CJsonResult StringListToJSON(JsonValue& target, uint32_t flags, const char* name,
                             const std::vector<std::string>& list, JsonAlloc& alloc) {
  return StringListTo(target, flags, name, list, alloc);
}
CJsonResult StringListToJSON(JsonStream& target, uint32_t flags, const char* name,
                             const std::vector<std::string>& list, JsonAlloc& alloc) {
  return StringListTo(target, flags, name, list, alloc);
}

CJsonResult BoolValueFromJSON(const JsonValue& v, bool& field) {
  CJsonResult r = CJsonResult::Ok();
  if (!v.IsBool()) return r.Fail(" JSON is not a Bool but ", JsonDescribe(v));
  field = v.GetBool();
  return r;
}

CJsonResult IntValueFromJSON(const JsonValue& v, int32_t& field, const IntRange& range) {
  CJsonResult r = CJsonResult::Ok();
  // IsInt holds only for integers that fit 32 bits: 3.0 and 3000000000 are both refused here,
  // before the range check. Both limits of the range are allowed.
  if (!v.IsInt()) return r.Fail(" JSON is not a Int but ", JsonDescribe(v));
  const int32_t n = v.GetInt();
  if (n < range.min || n > range.max) {
    return r.Fail("JSON value ", n, ": ", "out of range[", range.min, ",", range.max, "]");
  }
  field = n;
  return r;
}

CJsonResult DoubleValueFromJSON(const JsonValue& v, double& field, const DoubleRange& range) {
  CJsonResult r = CJsonResult::Ok();
  if (!v.IsNumber()) return r.Fail(" JSON is not a Number but ", JsonDescribe(v));
  // Rounding comes before the range check, so a value just past a limit can still pass: with scale
  // 10 and a maximum of 1, 1.04 becomes 1.0 and is accepted. The field gets the rounded value.
  const double x = RoundToRange(v.GetDouble(), range);
  // Written as a negation so that NaN, for which both comparisons are false, is refused.
  if (!(x >= range.min && x <= range.max)) {
    return r.Fail("JSON value ", x, ": ", "out of range [", range.min, ",", range.max, "]");
  }
  field = x;
  return r;
}

CJsonResult BoolFromJSON(const JsonValue& source, uint32_t flags, const char* name, bool& field) {
  return ReadMember(source, flags, name,
                    [&](const JsonValue& v) { return BoolValueFromJSON(v, field); });
}

CJsonResult IntFromJSON(const JsonValue& source, uint32_t flags, const char* name, int32_t& field,
                        const IntRange& range) {
  return ReadMember(source, flags, name,
                    [&](const JsonValue& v) { return IntValueFromJSON(v, field, range); });
}

CJsonResult DoubleFromJSON(const JsonValue& source, uint32_t flags, const char* name, double& field,
                           const DoubleRange& range) {
  return ReadMember(source, flags, name,
                    [&](const JsonValue& v) { return DoubleValueFromJSON(v, field, range); });
}

// An empty pattern accepts any string. The error for a mismatch quotes the whole text.
CJsonResult StringValueFromJSON(const JsonValue& value, std::string& field, StringPattern pattern) {
  CJsonResult r = CJsonResult::Ok();
  if (!value.IsString()) return r.Fail(" JSON is not a String but ", JsonDescribe(value));
  if (pattern.empty()) {
    field.assign(value.GetString(), value.GetStringLength());
    return r;
  }
  std::string text(value.GetString(), value.GetStringLength());
  // regex_match needs the whole text to match, not a part of it. The expression is built on each
  // call, and std::regex throws if the pattern is malformed.
  if (!std::regex_match(text, std::regex(std::string(pattern), std::regex::ECMAScript))) {
    return r.Fail("JSON value `", text, "`: ", "Illegal string content");
  }
  field = std::move(text);
  return r;
}

CJsonResult StringFromJSON(const JsonValue& source, uint32_t flags, const char* name,
                           std::string& field) {
  return ReadMember(source, flags, name,
                    [&](const JsonValue& v) { return StringValueFromJSON(v, field, {}); });
}

// Reads a secret in one of three forms: the marker, the protected form, or clear text. The marker
// is tested first and returns success without touching the field, so that word itself cannot be
// set as a secret.
CJsonResult HiddenTextValueFromJSON(const JsonValue& v, uint32_t flags, const char* name,
                                    std::string& field) {
  CJsonResult r = CJsonResult::Ok();
  if (!v.IsString()) return r.Fail(" JSON is not a String but ", JsonDescribeSecret(v));
  const std::string_view text(v.GetString(), v.GetStringLength());
  if (text == kPasswordHidden) return r;  // a displayed document sent back keeps the secret
  // The protected form belongs to the state file; a command never sets a secret with it.
  if (IsProtectedText(text) && (flags & kJsonStorage) == 0) {
    return r.Fail(" JSON is a text in the protected storage form, which a command can not set");
  }
  if (IsProtectedText(text)) {
    if (auto clear = UnprotectText(text)) {
      field = std::move(*clear);
    } else if (flags & kJsonStorage) {
      // Kept in its protected form, so that the next save stores it unchanged; it stays
      // until the operator sets a new one (or the key comes back).
      plog::Warning(
          "%s: stored secret can not be decrypted for this user; kept in its stored form until "
          "a new one is set",
          name);
      // HiddenTextTo recognises this form in the field and writes it out as it is.
      field.assign(text);
    } else {
      plog::Warning("%s: stored secret can not be decrypted for this user; kept unchanged", name);
    }
    return r;
  }
  // Clear text is accepted from storage as well; the next save to storage passes it to
  // ProtectText.
  field.assign(text);
  return r;
}

CJsonResult HiddenTextFromJSON(const JsonValue& source, uint32_t flags, const char* name,
                               std::string& field) {
  // The lambda hands on flags and name, since the value reader needs the storage bit and names the
  // field in its warnings.
  return ReadMember(source, flags, name, [&](const JsonValue& v) {
    return HiddenTextValueFromJSON(v, flags, name, field);
  });
}

}  // namespace castplug
