// Field tables: the one description of a record type's members that the registry records
// (winregistry.h) and the JSON binders walk. A record type lists its members once, in
// declaration order, each with its name, member pointer, optional `registry` and `json` tags
// and an optional default:
//
//   struct Parameters {
//     std::string SSLCertificate;
//     bool IsInstalled = false;
//     bool StartupCheckUpdate = true;
//     static const auto& Fields() {
//       static const auto table = reflect::MakeTable<Parameters>(
//           "Parameters",
//           reflect::Field("SSLCertificate", &Parameters::SSLCertificate),
//           reflect::Field("IsInstalled", &Parameters::IsInstalled).Registry("-"),
//           reflect::Field("StartupCheckUpdate", &Parameters::StartupCheckUpdate).Default(true));
//       return table;
//     }
//   };
//
// A type that can not hold the function is described by specialising reflect::Describe<T>.
// A tag is a name followed by options, separated by commas ("Name,omitempty"); an empty name
// means the member's own name, and the tag "-" keeps the member out. Tables are built once
// and only read afterwards: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/base/error.h"

namespace reflect {

template <typename Record, typename Member>
class Field {
 public:
  using record_type = Record;
  using member_type = Member;

  Field(std::string_view name, Member Record::*member) : name_(name), member_(member) {}

  Field Registry(std::string_view tag) const {
    Field f = *this;
    f.registry_ = tag;
    return f;
  }
  Field Json(std::string_view tag) const {
    Field f = *this;
    f.json_ = tag;
    return f;
  }
  Field Default(Member value) const {
    Field f = *this;
    f.default_ = std::make_shared<const Member>(std::move(value));
    return f;
  }

  std::string_view Name() const { return name_; }
  std::string_view RegistryTag() const { return registry_; }
  std::string_view JsonTag() const { return json_; }
  // The default, or null when the table gives none.
  const Member* DefaultValue() const { return default_.get(); }

  Member& Get(Record& r) const { return r.*member_; }
  const Member& Get(const Record& r) const { return r.*member_; }

 private:
  std::string_view name_;
  Member Record::*member_;
  std::string_view registry_;
  std::string_view json_;
  std::shared_ptr<const Member> default_;
};

template <typename Record, typename... Fields>
struct Table {
  using record_type = Record;
  std::string_view name;  // the record type's name, for messages
  std::tuple<Fields...> fields;
};

template <typename Record, typename... Fields>
Table<Record, Fields...> MakeTable(std::string_view name, Fields... fields) {
  static_assert((std::is_same_v<typename Fields::record_type, Record> && ...),
                "every field must belong to the record (use a member pointer of the record)");
  return {name, std::tuple<Fields...>(std::move(fields)...)};
}

// The table of T: T::Fields() unless specialised.
template <typename T>
struct Describe;

template <typename T>
requires requires {
  T::Fields();
}
struct Describe<T> {
  static const auto& Fields() { return T::Fields(); }
};

template <typename T>
concept Described = requires {
  Describe<std::remove_cvref_t<T>>::Fields();
};

// Calls f(field) for each field in order; stops at the first error and returns it.
template <typename TableT, typename F>
base::Status ForEachField(const TableT& table, F&& f) {
  base::Status result;
  std::apply([&](const auto&... field) { ((result = result ? f(field) : result), ...); },
             table.fields);
  return result;
}

// Sets every member that has a default in the table to it.
template <Described T>
void ApplyDefaults(T& record) {
  (void)ForEachField(Describe<T>::Fields(), [&](const auto& field) -> base::Status {
    using M = typename std::remove_cvref_t<decltype(field)>::member_type;
    if constexpr (std::is_copy_assignable_v<M>) {
      if (const M* d = field.DefaultValue()) field.Get(record) = *d;
    }
    return {};
  });
}

// A tag cut at its first comma into the name and the options.
struct Tag {
  std::string_view name;
  std::string_view options;
};
inline Tag ParseTag(std::string_view tag) {
  const size_t comma = tag.find(',');
  if (comma == std::string_view::npos) return {tag, {}};
  return {tag.substr(0, comma), tag.substr(comma + 1)};
}
// Whether the comma-separated options hold exactly `word`.
inline bool TagContains(std::string_view options, std::string_view word) {
  while (!options.empty()) {
    const size_t comma = options.find(',');
    if (options.substr(0, comma) == word) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

// Shapes of member types that the walkers tell apart.
template <typename T>
struct IsSmartPointer : std::false_type {};
template <typename T>
struct IsSmartPointer<std::unique_ptr<T>> : std::true_type {};
template <typename T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T>
concept SmartPointer = IsSmartPointer<std::remove_cv_t<T>>::value;

template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <typename T>
concept Vector = IsVector<T>::value;

template <typename T>
struct IsArray : std::false_type {};
template <typename E, size_t N>
struct IsArray<std::array<E, N>> : std::true_type {};
template <typename T>
concept Array = IsArray<T>::value;

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <typename T>
concept Map = IsMap<T>::value;

namespace detail {
template <typename T>
constexpr std::string_view RawTypeName() {
  std::string_view p = __PRETTY_FUNCTION__;
  const size_t start = p.find("T = ") + 4;
  return p.substr(start, p.find_first_of(";]", start) - start);
}
}  // namespace detail

// A readable name of T for messages: the table's name for described records, fixed-width
// names for integers, "std::string", and compositions of these.
template <typename T>
std::string TypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<U>) {
    return std::string(std::is_signed_v<U> ? "int" : "uint") + std::to_string(8 * sizeof(U)) + "_t";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float";
  } else if constexpr (std::is_same_v<U, double>) {
    return "double";
  } else if constexpr (std::is_same_v<U, std::string>) {
    return "std::string";
  } else if constexpr (Described<U>) {
    return std::string(Describe<U>::Fields().name);
  } else if constexpr (SmartPointer<U>) {
    return TypeName<typename U::element_type>() + "*";
  } else if constexpr (Vector<U>) {
    return "std::vector<" + TypeName<typename U::value_type>() + ">";
  } else if constexpr (Array<U>) {
    return "std::array<" + TypeName<typename U::value_type>() + ", " +
           std::to_string(std::tuple_size_v<U>) + ">";
  } else if constexpr (Map<U>) {
    return "std::map<" + TypeName<typename U::key_type>() + ", " +
           TypeName<typename U::mapped_type>() + ">";
  } else {
    return std::string(detail::RawTypeName<U>());
  }
}

}  // namespace reflect
