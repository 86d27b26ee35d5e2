// The JSON caller of a bound page function: the page's request is a JSON array of
// arguments, decoded into the function's parameter types; the function's result is
// encoded as JSON (null when it gives none) or its error becomes the call's error.
//
// What a bound function may return:
//   void, std::tuple<>                    no result (null)
//   base::Status, std::optional<Error>    an error or nothing (null)
//   base::Result<T>                       a value and an error
//   std::tuple<T, E>                      a value and an error; E must be an error type
//   any other T                           a value
// A last parameter of type Variadic<T> takes every remaining argument.
// Made on any thread; a caller runs on the thread that calls it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/window/json.h"
#include "tools/base/error.h"

namespace webview {

// Every argument from its position on, each decoded into T.
template <typename T>
struct Variadic {
  std::vector<T> values;
};

// Runs one call: the request text (a JSON array) in, the encoded result out.
using Caller = std::function<base::Result<std::string>(std::string_view request)>;

const base::Error& ErrNotFunction();        // "only functions can be bound"
const base::Error& ErrTooManyResults();     // "function may only return a value or a value+error"
const base::Error& ErrArgumentsMismatch();  // "function arguments mismatch"
const base::Error& ErrSecondNotError();     // "second return value must be an error"

namespace detail {

template <typename T>
struct IsVariadic : std::false_type {};
template <typename T>
struct IsVariadic<Variadic<T>> : std::true_type {};

template <typename T>
struct IsTuple : std::false_type {};
template <typename... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<base::Result<T>> : std::true_type {};

template <typename T>
inline constexpr bool kIsErrorType =
    std::is_same_v<T, base::Status> || std::is_same_v<T, std::optional<base::Error>>;

// The number of results a return type stands for.
template <typename R>
constexpr size_t ResultCount() {
  if constexpr (std::is_void_v<R>) {
    return 0;
  } else if constexpr (IsTuple<R>::value) {
    return std::tuple_size_v<R>;
  } else if constexpr (IsResult<R>::value && !std::is_same_v<R, base::Status>) {
    return 2;
  } else {
    return 1;
  }
}

template <typename F>
struct Signature {
  static constexpr bool kFunction = false;
};
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  static constexpr bool kFunction = true;
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R (*)(A...)> {};
template <typename R, typename... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};

template <typename F>
concept HasCallOperator = requires {
  &F::operator();
};

template <typename F>
struct CallableOf : Signature<F> {};
template <HasCallOperator F>
struct CallableOf<F> : Signature<decltype(&F::operator())> {};

template <typename Args, size_t... I>
base::Status DecodeArgs(const json::Value& array, Args& args, std::index_sequence<I...>) {
  base::Status st;
  size_t next = 0;
  auto one = [&](auto& slot) {
    if (!st) return;
    using P = std::decay_t<decltype(slot)>;
    if constexpr (IsVariadic<P>::value) {
      for (; next < array.Size(); ++next) {
        typename decltype(P::values)::value_type v{};
        if (st = json::Read(array[static_cast<rapidjson::SizeType>(next)], v); !st) return;
        slot.values.push_back(std::move(v));
      }
    } else {
      st = json::Read(array[static_cast<rapidjson::SizeType>(next++)], slot);
    }
  };
  (one(std::get<I>(args)), ...);
  (void)one;
  (void)array;
  return st;
}

// An error result: set gives the error, absent gives null.
inline base::Result<std::string> FromError(const base::Status& e) {
  if (!e) return base::Fail(e.error());
  return std::string("null");
}
inline base::Result<std::string> FromError(const std::optional<base::Error>& e) {
  if (e) return base::Fail(*e);
  return std::string("null");
}

template <typename R>
base::Result<std::string> EncodeResult(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (kIsErrorType<T>) {
    return FromError(r);
  } else if constexpr (IsResult<T>::value) {
    if (!r) return base::Fail(r.error());
    return json::Encode(*r);
  } else if constexpr (IsTuple<T>::value) {
    if constexpr (std::tuple_size_v<T> == 0) {
      return std::string("null");
    } else if constexpr (std::tuple_size_v<T> == 1) {
      return EncodeResult(std::get<0>(std::forward<R>(r)));
    } else {
      using E = std::decay_t<std::tuple_element_t<1, T>>;
      if constexpr (!kIsErrorType<E>) {
        return base::Fail(ErrSecondNotError());
      } else {
        if (auto e = FromError(std::get<1>(r)); !e) return base::Fail(e.error());
        return json::Encode(std::get<0>(r));
      }
    }
  } else {
    return json::Encode(r);
  }
}

}  // namespace detail

// The caller of `f`, or the reason it can not be bound.
template <typename F>
base::Result<Caller> MakeCaller(F f) {
  using Sig = detail::CallableOf<std::decay_t<F>>;
  if constexpr (!Sig::kFunction) {
    return base::Fail(ErrNotFunction());
  } else {
    using Ret = typename Sig::Ret;
    using Args = typename Sig::Args;
    if constexpr (detail::ResultCount<Ret>() > 2) {
      return base::Fail(ErrTooManyResults());
    } else {
      constexpr size_t count = std::tuple_size_v<Args>;
      constexpr bool variadic = [] {
        if constexpr (count == 0) {
          return false;
        } else {
          return detail::IsVariadic<std::tuple_element_t<count - 1, Args>>::value;
        }
      }();
      return Caller(
          [f = std::move(f)](std::string_view request) mutable -> base::Result<std::string> {
            rapidjson::Document doc;
            if (auto st = json::Parse(request, doc); !st) return base::Fail(st.error());
            if (!doc.IsArray()) return base::Fail(json::DecodeError(doc, "argument list"));
            const size_t n = doc.Size();
            if ((!variadic && n != count) || (variadic && n + 1 < count))
              return base::Fail(ErrArgumentsMismatch());
            Args args{};
            if (auto st = detail::DecodeArgs(doc, args, std::make_index_sequence<count>{}); !st)
              return base::Fail(st.error());
            if constexpr (std::is_void_v<Ret>) {
              std::apply(f, std::move(args));
              return std::string("null");
            } else {
              return detail::EncodeResult(std::apply(f, std::move(args)));
            }
          });
    }
  }
}

}  // namespace webview
