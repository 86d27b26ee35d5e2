// Registry records: stores a record in a key of the current user's registry and reads it
// back, member by member, as each member's `registry` tag in the record's field table
// (fields.h) directs. What one version writes the next must read, so the forms below are a
// stored format. No state and no locks: a key handle is used by one task at a time, and
// callers that share records serialise their loads and saves.
//
// Registry form of a member by its type (omitempty: left out when empty; embed: a record
// member stored in the record's own key):
//   bool                        REG_DWORD 1/0; reads REG_DWORD or REG_QWORD, non-zero is true
//   int64_t, long               REG_QWORD (two's complement)
//   int8_t .. int32_t, enums    REG_DWORD, low 32 bits; reads either width, cut to the member
//   uint8_t .. uint32_t         REG_DWORD;  uint64_t, unsigned long: REG_QWORD
//   float, double               REG_SZ, shortest round-trip decimal without exponent
//   std::string and types derived from it   REG_SZ (REG_EXPAND_SZ read unexpanded)
//   a type with MarshalText/UnmarshalText   REG_SZ of its text; absent on load: zero value
//   a described record          a subkey of the member's name (or this key with "embed")
//   vector of records (or of unique_ptr/shared_ptr to records)
//                               a subkey with REG_DWORD "Count" and subkeys "0".."Count-1";
//                               other subkeys of it are deleted on save
//   vector or array of other types   REG_MULTI_SZ of the elements' texts
//   map of text-convertible keys to records (or pointers to records)
//                               a subkey with one subkey per entry, named by the key's text;
//                               other subkeys of it are deleted on save
//   unique_ptr/shared_ptr       as its target; a null pointer writes nothing
//   anything else               save writes "Type %s not handled" to stderr and goes on;
//                               load fails with "unhandled type %s"
// A value that is absent on load leaves the member as it was (except where said above).
#pragma once

#include <charconv>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/winregistry/fields.h"
#include "tools/base/error.h"
#include "tools/base/format.h"
#include "tools/base/strings.h"

namespace winregistry {

using registry::Key;

// Fixed errors, recognised with IsError.
const base::Error& ErrNeedPointer();         // "need a pointer"
const base::Error& ErrNotStruct();           // "interface is not a struct"
const base::Error& ErrInvalidStringValue();  // "invalid string value"
const base::Error& ErrUnmarshalType();       // cause of every UnmarshalTypeError
const base::Error& ErrUnhandledType();       // cause of "unhandled type %s"
const base::Error& ErrCountTooLarge();       // a list's "Count" above kMaxListCount
// A text-form type whose UnmarshalText fails with an error wrapping this one (a UUID text of
// the wrong length) is read as its zero value by stringunmarshal.
const base::Error& ErrInvalidUUIDLength();

// The most elements that a list of records read from a key may have: a damaged "Count" must
// not allocate without bound.
inline constexpr uint32_t kMaxListCount = 65536;

// A failed read. Its text begins "reg: cannot unmarshal ", then Value, then the record and
// field joined by a point (when set) and the target type.
struct UnmarshalTypeError {
  std::string Value;   // the kind of value expected ("bool", "int", ...), or the text
  std::string Type;    // the target type
  std::string Struct;  // the record type, or the map type for a map key
  std::string Field;   // the member's name, or "[key]" for a map key
  std::string Error() const;
  base::Error AsError() const;  // wraps ErrUnmarshalType()
};

struct tagOptions {
  std::string_view options;
  bool Contains(std::string_view word) const { return reflect::TagContains(options, word); }
};
inline std::pair<std::string_view, tagOptions> parseTag(std::string_view tag) {
  const reflect::Tag t = reflect::ParseTag(tag);
  return {t.name, tagOptions{t.options}};
}

// Deletes the subkey `name` of `key` with everything below it, depth first; a subkey that
// does not exist is no error. The first failure stops the walk.
base::Status recurseDeleteKey(const Key& key, std::string_view name);

// Number and float texts as the records store them.
std::string FormatFloat(double v);
base::Result<double> ParseFloat(std::string_view text);
base::Result<int64_t> ParseInt(std::string_view text);
base::Result<uint64_t> ParseUint(std::string_view text);
// A finite value whose magnitude a 32-bit float can not hold.
bool FloatOutOfRange(double v);

namespace detail {

template <typename T>
concept Text = std::derived_from<T, std::string>;

template <typename T>
concept TextForm = !Text<T> && requires(const T& c, T& m, std::string_view s) {
  { c.MarshalText() } -> std::same_as<base::Result<std::string>>;
  { m.UnmarshalText(s) } -> std::same_as<base::Status>;
};

template <typename T>
concept Record = !Text<T> && !TextForm<T> && reflect::Described<T>;

template <typename T>
concept SignedInt = std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>;
template <typename T>
concept UnsignedInt = std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

template <typename T>
struct PointerTarget {
  using type = void;
};
template <reflect::SmartPointer P>
struct PointerTarget<P> {
  using type = typename P::element_type;
};

// A list element or map value that is stored as a record of its own.
template <typename T>
concept RecordLike = Record<T> ||
    (reflect::SmartPointer<T>&& Record<typename PointerTarget<T>::type>);

template <typename T>
concept RecordList = reflect::Vector<T> && RecordLike<typename T::value_type>;
template <typename T>
concept RecordMap = reflect::Map<T> && RecordLike<typename T::mapped_type>;
template <typename T>
concept TextList = (reflect::Vector<T> || reflect::Array<T>)&&!RecordList<T>;

template <typename P>
P NewPointer() {
  using E = typename P::element_type;
  if constexpr (std::is_same_v<P, std::shared_ptr<E>>) {
    return std::make_shared<E>();
  } else {
    return std::make_unique<E>();
  }
}

inline void Strike(std::vector<std::string>& names, std::string_view name) {
  for (auto it = names.begin(); it != names.end(); ++it) {
    if (base::EqualFoldAscii(*it, name)) {
      names.erase(it);
      return;
    }
  }
}

inline bool NotFound(const base::Error& e) {
  return IsError(e, registry::ErrNotExist());
}

// Where a read failure is reported: the member's record and name.
struct Place {
  std::string_view record;
  std::string_view field;
};

// A failed value read: a damaged key is reported as such; anything else names the kind.
template <typename M>
base::Error ReadFailure(const base::Error& cause, std::string_view kind, const Place& at) {
  if (IsError(cause, registry::ErrDamaged())) return cause;
  return UnmarshalTypeError{std::string(kind), reflect::TypeName<M>(), std::string(at.record),
                            std::string(at.field)}
      .AsError();
}

}  // namespace detail

// The empty value that "omitempty" tests: false, zero, a null pointer, an empty text, list or
// map, an array of length 0. A record is never empty.
template <typename T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (reflect::SmartPointer<T> || std::is_pointer_v<T>) {
    return v == nullptr;
  } else if constexpr (detail::Text<T> || reflect::Vector<T> || reflect::Map<T>) {
    return v.empty();
  } else if constexpr (reflect::Array<T>) {
    return std::tuple_size_v<T> == 0;
  } else {
    return false;
  }
}

// Text of a list element or map key. Yes/no and other types: ErrInvalidStringValue().
template <typename T>
base::Result<std::string> stringmarshal(const T& v) {
  if constexpr (detail::Text<T>) {
    return std::string(v);
  } else if constexpr (std::is_enum_v<T>) {
    return stringmarshal(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (detail::SignedInt<T>) {
    return std::to_string(static_cast<int64_t>(v));
  } else if constexpr (detail::UnsignedInt<T>) {
    return std::to_string(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatFloat(static_cast<double>(v));
  } else if constexpr (detail::TextForm<T>) {
    auto text = v.MarshalText();
    return text ? std::move(*text) : std::string();
  } else {
    return base::Fail(ErrInvalidStringValue());
  }
}

// A fresh value of T from its text; failures are UnmarshalTypeErrors naming the text.
template <typename T>
base::Result<T> stringunmarshal(std::string_view text) {
  const auto refused = [&] {
    return base::Fail(
        UnmarshalTypeError{std::string(text), reflect::TypeName<T>(), "", ""}.AsError());
  };
  if constexpr (detail::TextForm<T>) {
    T v{};
    if (auto ok = v.UnmarshalText(text); !ok) {
      if (IsError(ok.error(), ErrInvalidUUIDLength())) return T{};
      return refused();
    }
    return v;
  } else if constexpr (detail::Text<T>) {
    return T(std::string(text));
  } else if constexpr (std::is_enum_v<T>) {
    auto n = stringunmarshal<std::underlying_type_t<T>>(text);
    if (!n) return refused();
    return static_cast<T>(*n);
  } else if constexpr (detail::SignedInt<T>) {
    auto n = ParseInt(text);
    if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
      return refused();
    }
    return static_cast<T>(*n);
  } else if constexpr (detail::UnsignedInt<T>) {
    auto n = ParseUint(text);
    if (!n || *n > std::numeric_limits<T>::max()) return refused();
    return static_cast<T>(*n);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto d = ParseFloat(text);
    if (!d) return refused();
    if constexpr (sizeof(T) < sizeof(double)) {
      if (FloatOutOfRange(*d)) return refused();
    }
    return static_cast<T>(*d);
  } else {
    return refused();
  }
}

template <typename T>
base::Status save(const Key& key, const T& record);
template <typename T>
base::Status load(const Key& key, T* record);

namespace detail {

template <typename M>
base::Status saveMember(const Key& key, std::string_view name, const tagOptions& opts, const M& v) {
  if constexpr (reflect::SmartPointer<M>) {
    if (!v) return {};
    return saveMember(key, name, opts, *v);
  } else {
    if (opts.Contains("omitempty") && isEmptyValue(v)) return {};
    if constexpr (std::is_same_v<M, bool>) {
      return key.SetDWordValue(name, v ? 1 : 0);
    } else if constexpr (std::is_enum_v<M>) {
      return saveMember(key, name, opts, static_cast<std::underlying_type_t<M>>(v));
    } else if constexpr (SignedInt<M>) {
      if constexpr (sizeof(M) >= 8) {
        return key.SetQWordValue(name, static_cast<uint64_t>(static_cast<int64_t>(v)));
      } else {
        return key.SetDWordValue(name, static_cast<uint32_t>(static_cast<int32_t>(v)));
      }
    } else if constexpr (UnsignedInt<M>) {
      if constexpr (sizeof(M) >= 8) {
        return key.SetQWordValue(name, static_cast<uint64_t>(v));
      } else {
        return key.SetDWordValue(name, static_cast<uint32_t>(v));
      }
    } else if constexpr (std::is_floating_point_v<M>) {
      return key.SetStringValue(name, FormatFloat(static_cast<double>(v)));
    } else if constexpr (Text<M>) {
      return key.SetStringValue(name, v);
    } else if constexpr (TextForm<M>) {
      auto text = v.MarshalText();
      if (!text) return {};
      return key.SetStringValue(name, *text);
    } else if constexpr (Record<M>) {
      if (opts.Contains("embed")) return save(key, v);
      auto sub = key.Create(name, registry::KEY_READ | registry::KEY_WRITE);
      if (!sub) return base::Fail(sub.error());
      return save(sub->key, v);
    } else if constexpr (RecordList<M>) {
      auto sub = key.Create(name, registry::KEY_READ | registry::KEY_WRITE);
      if (!sub) return base::Fail(sub.error());
      auto old = sub->key.ReadSubKeyNames();
      if (!old) return base::Fail(old.error());
      if (auto ok = sub->key.SetDWordValue("Count", static_cast<uint32_t>(v.size())); !ok) {
        return ok;
      }
      for (size_t i = 0; i < v.size(); ++i) {
        const std::string index = std::to_string(i);
        auto element = sub->key.Create(index, registry::KEY_READ | registry::KEY_WRITE);
        if (!element) return base::Fail(element.error());
        if (auto ok = save(element->key, v[i]); !ok) return ok;
        Strike(*old, index);
      }
      for (const std::string& stale : *old) {
        if (auto ok = recurseDeleteKey(sub->key, stale); !ok) return ok;
      }
      return {};
    } else if constexpr (RecordMap<M>) {
      auto sub = key.Create(name, registry::KEY_READ | registry::KEY_WRITE);
      if (!sub) return base::Fail(sub.error());
      auto old = sub->key.ReadSubKeyNames();
      if (!old) return base::Fail(old.error());
      for (const auto& [k, value] : v) {
        if constexpr (reflect::SmartPointer<typename M::mapped_type>) {
          if (!value) continue;
        }
        auto text = stringmarshal(k);
        if (!text) return base::Fail(text.error());
        auto entry = sub->key.Create(*text, registry::KEY_READ | registry::KEY_WRITE);
        if (!entry) return base::Fail(entry.error());
        if (auto ok = save(entry->key, value); !ok) return ok;
        Strike(*old, *text);
      }
      for (const std::string& stale : *old) {
        if (auto ok = recurseDeleteKey(sub->key, stale); !ok) return ok;
      }
      return {};
    } else if constexpr (TextList<M>) {
      std::vector<std::string> texts;
      texts.reserve(v.size());
      for (const auto& element : v) {
        auto text = stringmarshal(element);
        if (!text) return base::Fail(text.error());
        texts.push_back(std::move(*text));
      }
      return key.SetStringsValue(name, texts);
    } else {
      std::fprintf(stderr, "Type %s not handled\n", reflect::TypeName<M>().c_str());
      return {};
    }
  }
}

template <typename M>
base::Status loadInteger(const Key& key, std::string_view name, M& v, std::string_view kind,
                         const Place& at) {
  auto n = key.GetIntegerValue(name);
  if (!n)
    return NotFound(n.error()) ? base::Status() : base::Fail(ReadFailure<M>(n.error(), kind, at));
  if constexpr (std::is_same_v<M, bool>) {
    v = n->value != 0;
  } else {
    v = static_cast<M>(n->value);  // cut to the member's width
  }
  return {};
}

template <typename M>
base::Status loadMember(const Key& key, std::string_view name, const tagOptions& opts, M& v,
                        const Place& at) {
  if constexpr (reflect::SmartPointer<M>) {
    if (!v) v = NewPointer<M>();
    return loadMember(key, name, opts, *v, at);
  } else if constexpr (std::is_same_v<M, bool>) {
    return loadInteger(key, name, v, "bool", at);
  } else if constexpr (std::is_enum_v<M>) {
    auto n = static_cast<std::underlying_type_t<M>>(v);
    if (auto ok = loadMember(key, name, opts, n, at); !ok) return ok;
    v = static_cast<M>(n);
    return {};
  } else if constexpr (SignedInt<M>) {
    return loadInteger(key, name, v, "int", at);
  } else if constexpr (UnsignedInt<M>) {
    return loadInteger(key, name, v, "uint", at);
  } else if constexpr (std::is_floating_point_v<M>) {
    auto s = key.GetStringValue(name);
    if (!s)
      return NotFound(s.error()) ? base::Status()
                                 : base::Fail(ReadFailure<M>(s.error(), "float", at));
    auto d = ParseFloat(s->text);
    if (!d) return base::Fail(ReadFailure<M>(d.error(), "float", at));
    if constexpr (sizeof(M) < sizeof(double)) {
      if (FloatOutOfRange(*d)) return base::Fail(ReadFailure<M>(ErrUnmarshalType(), "float", at));
    }
    v = static_cast<M>(*d);
    return {};
  } else if constexpr (Text<M>) {
    auto s = key.GetStringValue(name);
    if (!s)
      return NotFound(s.error()) ? base::Status()
                                 : base::Fail(ReadFailure<M>(s.error(), "string", at));
    v = M(std::move(s->text));
    return {};
  } else if constexpr (TextForm<M>) {
    auto s = key.GetStringValue(name);
    if (!s) {
      if (!NotFound(s.error())) return base::Fail(ReadFailure<M>(s.error(), "string", at));
      v = M{};
      return {};
    }
    M fresh{};
    // The refused text is not put in the error: it may be a secret.
    if (!fresh.UnmarshalText(s->text))
      return base::Fail(ReadFailure<M>(ErrUnmarshalType(), "string", at));
    v = std::move(fresh);
    return {};
  } else if constexpr (Record<M>) {
    M fresh{};
    if (opts.Contains("embed")) {
      if (auto ok = load(key, &fresh); !ok) return ok;
    } else {
      auto sub = key.Open(name, registry::KEY_READ);
      if (!sub) return {};
      if (auto ok = load(*sub, &fresh); !ok) return ok;
    }
    v = std::move(fresh);
    return {};
  } else if constexpr (RecordList<M>) {
    using E = typename M::value_type;
    auto sub = key.Open(name, registry::KEY_READ);
    if (!sub)
      return NotFound(sub.error()) ? base::Status()
                                   : base::Fail(ReadFailure<M>(sub.error(), "slice", at));
    auto count = sub->GetIntegerValue("Count");
    if (!count || count->type != registry::REG_DWORD) return {};
    if (count->value > kMaxListCount) {
      return base::Fail(base::Error::Wrap(
          ErrCountTooLarge(), base::Format("reg: \"Count\" of %s.%s is %d, more than %d", at.record,
                                           at.field, count->value, kMaxListCount)));
    }
    M list(static_cast<size_t>(count->value));
    for (size_t i = 0; i < list.size(); ++i) {
      auto element = sub->Open(std::to_string(i), registry::KEY_READ);
      if (!element) continue;
      if constexpr (reflect::SmartPointer<E>) {
        E fresh = NewPointer<E>();
        if (load(*element, fresh.get())) list[i] = std::move(fresh);
      } else {
        E fresh{};
        if (load(*element, &fresh)) list[i] = std::move(fresh);
      }
    }
    v = std::move(list);
    return {};
  } else if constexpr (RecordMap<M>) {
    using K = typename M::key_type;
    using V = typename M::mapped_type;
    auto sub = key.Open(name, registry::KEY_READ);
    if (!sub)
      return NotFound(sub.error()) ? base::Status()
                                   : base::Fail(ReadFailure<M>(sub.error(), "map", at));
    v.clear();
    auto names = sub->ReadSubKeyNames();
    if (!names) return base::Fail(names.error());
    if (names->empty()) return {};
    M map;
    for (const std::string& entry_name : *names) {
      auto k = stringunmarshal<K>(entry_name);
      if (!k) {
        const std::string map_type = reflect::TypeName<M>();
        return base::Fail(UnmarshalTypeError{entry_name, map_type, map_type, "[key]"}.AsError());
      }
      auto entry = sub->Open(entry_name, registry::KEY_READ);
      if (!entry) continue;
      if constexpr (reflect::SmartPointer<V>) {
        V fresh = NewPointer<V>();
        if (load(*entry, fresh.get())) map.insert_or_assign(std::move(*k), std::move(fresh));
      } else {
        V fresh{};
        if (load(*entry, &fresh)) map.insert_or_assign(std::move(*k), std::move(fresh));
      }
    }
    v = std::move(map);
    return {};
  } else if constexpr (TextList<M>) {
    using E = typename M::value_type;
    auto texts = key.GetStringsValue(name);
    if (!texts) {
      if (NotFound(texts.error())) return {};
      if constexpr (TextForm<E>) return base::Fail(ReadFailure<M>(texts.error(), "string", at));
      return {};
    }
    M list{};
    if constexpr (reflect::Vector<M>) list.resize(texts->size());
    for (size_t i = 0; i < texts->size() && i < list.size(); ++i) {
      auto element = stringunmarshal<E>((*texts)[i]);
      if (!element) return base::Fail(ReadFailure<M>(element.error(), "string", at));
      list[i] = std::move(*element);
    }
    v = std::move(list);
    return {};
  } else {
    return base::Fail(base::Error::Wrap(ErrUnhandledType(),
                                        base::Format("unhandled type %s", reflect::TypeName<M>())));
  }
}

}  // namespace detail

// Writes the record's members into the open key. A null pointer writes nothing; a value that
// is not a described record fails with "interface is not a struct". The first failure ends
// the save; members written before it stay written, and no value is ever deleted.
template <typename T>
base::Status save(const Key& key, const T& record) {
  if constexpr (std::is_pointer_v<T> || reflect::SmartPointer<T>) {
    if (record == nullptr) return {};
    return save(key, *record);
  } else if constexpr (detail::Record<T>) {
    const auto& table = reflect::Describe<T>::Fields();
    return reflect::ForEachField(table, [&](const auto& field) -> base::Status {
      const std::string_view tag = field.RegistryTag();
      if (tag == "-") return {};
      auto [name, opts] = parseTag(tag);
      return detail::saveMember(key, name.empty() ? field.Name() : name, opts, field.Get(record));
    });
  } else {
    return base::Fail(ErrNotStruct());
  }
}

// Fills the record from the open key. The first failure ends the load and may leave the
// record partly filled.
template <typename T>
base::Status load(const Key& key, T* record) {
  if (record == nullptr) return base::Fail(ErrNeedPointer());
  if constexpr (detail::Record<T>) {
    const auto& table = reflect::Describe<T>::Fields();
    return reflect::ForEachField(table, [&](const auto& field) -> base::Status {
      const std::string_view tag = field.RegistryTag();
      if (tag == "-") return {};
      auto [name, opts] = parseTag(tag);
      return detail::loadMember(key, name.empty() ? field.Name() : name, opts, field.Get(*record),
                                detail::Place{table.name, field.Name()});
    });
  } else {
    return base::Fail(ErrNotStruct());
  }
}

template <typename T>
requires(!std::is_pointer_v<T>) base::Status load(const Key&, const T&) {
  return base::Fail(ErrNeedPointer());
}

// Opens the subkey `path` for reading (an absent subkey is an error) and fills the record.
template <typename T>
base::Status Load(const Key& key, std::string_view path, T* record) {
  auto sub = key.Open(path, registry::KEY_READ);
  if (!sub) return base::Fail(sub.error());
  return load(*sub, record);
}

// Opens or creates the subkey `path` for reading and writing and writes the record.
template <typename T>
base::Status Save(const Key& key, std::string_view path, const T& record) {
  auto sub = key.Create(path, registry::KEY_READ | registry::KEY_WRITE);
  if (!sub) return base::Fail(sub.error());
  return save(sub->key, record);
}

}  // namespace winregistry
