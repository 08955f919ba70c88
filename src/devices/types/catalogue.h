#pragma once
// A driver class's command catalogue: each public operation is registered
// once, as a typed member-function pointer; its catalogue entry (argument and
// result types) and its JSON invoker are derived from that pointer's type.
//
//   static const Catalogue<VelmorT>& Commands() {
//     static const Catalogue<VelmorT> c = [] {
//       Catalogue<VelmorT> c;
//       base::AddBaseCommands(c);
//       c.Add("AmplitudeRequest", &VelmorT::AmplitudeRequest);
//       return c;
//     }();
//     return c;
//   }
//
// Results: an operation returning verrors::Error has the one result
// "error"; verrors::Result<T> has T's results then "error"; std::pair<T,
// verrors::Error> has T then "error" (a value that comes with its error);
// std::tuple<...> spreads into one result per element; void has none.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "devices/types/catalogue_type.h"
#include "devices/types/command_info.h"
#include "devices/types/json_number.h"
#include "util/json.h"
#include "verrors/verrors.h"

namespace velmor::devices::types {

// Names registered (so that they can be run) but left out of the listing.
inline bool HiddenFromCatalogue(std::string_view name) {
  return name == "Init" || name == "Type" || name == "Addr" || name == "Commands";
}

namespace detail {

struct Collected {
  std::vector<util::Json> values;
  verrors::Error err;
};

template <typename T>
void Put(Collected& c, const T& v) {
  // Interface-kind results (the link session, generic values) are dropped.
  if constexpr (CatalogueType<T>::kKind != Kind::kInterface) {
    c.values.push_back(CatalogueType<T>::ToJson(v));
  }
}

template <typename R>
struct Results {
  static void Describe(std::vector<ArgumentInfo>& out) { out.push_back(InfoOf<R>()); }
  static void Collect(const R& r, Collected& c) { Put(c, r); }
};

template <>
struct Results<void> {
  static void Describe(std::vector<ArgumentInfo>&) {}
};

template <>
struct Results<verrors::Error> {
  static void Describe(std::vector<ArgumentInfo>& out) { out.push_back(InfoOf<verrors::Error>()); }
  static void Collect(const verrors::Error& e, Collected& c) {
    if (e) c.err = e;
  }
};

template <typename... Ts>
struct Results<std::tuple<Ts...>> {
  static void Describe(std::vector<ArgumentInfo>& out) { (Results<Ts>::Describe(out), ...); }
  static void Collect(const std::tuple<Ts...>& t, Collected& c) {
    std::apply([&](const auto&... e) { (Results<std::decay_t<decltype(e)>>::Collect(e, c), ...); },
               t);
  }
};

template <typename T>
struct Results<verrors::Result<T>> {
  static void Describe(std::vector<ArgumentInfo>& out) {
    Results<T>::Describe(out);
    out.push_back(InfoOf<verrors::Error>());
  }
  static void Collect(const verrors::Result<T>& r, Collected& c) {
    if (!r) {
      c.err = r.error();
      return;
    }
    if constexpr (!std::is_void_v<T>) Results<T>::Collect(*r, c);
  }
};

template <typename T>
struct Results<std::pair<T, verrors::Error>> {
  static void Describe(std::vector<ArgumentInfo>& out) {
    Results<T>::Describe(out);
    out.push_back(InfoOf<verrors::Error>());
  }
  static void Collect(const std::pair<T, verrors::Error>& r, Collected& c) {
    if (r.second) {
      c.err = r.second;
      return;
    }
    Results<T>::Collect(r.first, c);
  }
};

// The parts of a member-function pointer type.
template <typename F>
struct MemberFn;
template <typename C, typename R, typename... A>
struct MemberFn<R (C::*)(A...)> {
  using Class = C;
  using Return = std::remove_cvref_t<R>;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A>
struct MemberFn<R (C::*)(A...) const> : MemberFn<R (C::*)(A...)> {};

template <typename Tuple>
struct DescribeArgs;
template <typename... A>
struct DescribeArgs<std::tuple<A...>> {
  static void Run(std::vector<ArgumentInfo>& out) { (out.push_back(InfoOf<A>()), ...); }
};

template <typename Tuple>
struct AllArguments;
template <typename... A>
struct AllArguments<std::tuple<A...>> : std::bool_constant<(ArgumentType<A> && ...)> {};

// Fills `values` from `args`: missing arguments are 0, extra ones ignored.
// False when a present argument is not a JSON number.
template <typename Tuple, std::size_t... I>
bool FillArgs(Tuple& values, const std::vector<util::Json>& args, std::index_sequence<I...>) {
  bool ok = true;
  auto fill = [&](auto& slot, std::size_t index) {
    using T = std::decay_t<decltype(slot)>;
    std::uint64_t bits = 0;
    if (index < args.size()) {
      auto n = JsonNumberBits(args[index]);
      if (!n) {
        ok = false;
        return;
      }
      bits = *n;
    }
    slot = CatalogueType<T>::FromBits(bits);
  };
  (fill(std::get<I>(values), I), ...);
  (void)fill;  // unused for operations without parameters
  return ok;
}

inline util::Json Pack(std::vector<util::Json> values) {
  if (values.empty()) return nullptr;
  if (values.size() == 1) return std::move(values.front());
  return util::Json(std::move(values));
}

}  // namespace detail

template <typename Self>
class Catalogue {
 public:
  using Invoker = std::function<verrors::Result<util::Json>(Self&, const std::vector<util::Json>&)>;

  // Registers one operation of Self (or of a base class of Self).
  template <typename F>
  Catalogue& Add(std::string name, F fn) {
    using M = detail::MemberFn<F>;
    static_assert(std::is_base_of_v<typename M::Class, Self>, "operation of another class");
    CommandInfo info;
    info.Name = name;
    detail::DescribeArgs<typename M::Args>::Run(info.ArgumentsIn);
    detail::Results<typename M::Return>::Describe(info.ArgumentsOut);
    if (entries_.contains(name)) {
      // A programming error caught by the first test that builds the catalogue.
      std::fprintf(stderr, "catalogue: operation %s registered twice\n", name.c_str());
      std::abort();
    }
    if (!HiddenFromCatalogue(name)) listed_.emplace(name, info);
    entries_.emplace(name, Entry{std::move(info), MakeInvoker(name, fn)});
    return *this;
  }

  // The listing: every registered operation but the four hidden names.
  const CommandTable& Infos() const { return listed_; }

  // Runs an operation by its exact name with JSON arguments. The result is
  // null when the operation has no result to show, the value itself when it
  // has one, and a list when it has several.
  verrors::Result<util::Json> Run(Self& self, std::string_view name,
                                  const std::vector<util::Json>& args) const {
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      return std::unexpected(
          verrors::Error(verrors::VelmorError::New(self)
                             .Type(verrors::kWrongDeviceCommand)
                             .Messagef("command '%s' not found for device", name)));
    }
    return it->second.invoke(self, args);
  }

 private:
  struct Entry {
    CommandInfo info;
    Invoker invoke;
  };

  static verrors::Error Unsupported(Self& self, std::string_view name) {
    return verrors::VelmorError::New(self)
        .Type(verrors::kWrongDeviceCommand)
        .Messagef("command '%s'. Argument type not supported", name);
  }

  template <typename F>
  static Invoker MakeInvoker(std::string name, F fn) {
    using M = detail::MemberFn<F>;
    using Args = typename M::Args;
    using R = typename M::Return;
    return [name = std::move(name), fn](
               Self& self, const std::vector<util::Json>& args) -> verrors::Result<util::Json> {
      if constexpr (!detail::AllArguments<Args>::value) {
        // Such an operation cannot be run by name, whatever is given.
        (void)args;
        return std::unexpected(Unsupported(self, name));
      } else {
        Args values{};
        if (!detail::FillArgs(values, args, std::make_index_sequence<std::tuple_size_v<Args>>{})) {
          return std::unexpected(Unsupported(self, name));
        }
        if constexpr (std::is_void_v<R>) {
          std::apply([&](auto&... v) { (self.*fn)(v...); }, values);
          return util::Json(nullptr);
        } else {
          detail::Collected c;
          detail::Results<R>::Collect(
              std::apply([&](auto&... v) { return (self.*fn)(v...); }, values), c);
          if (c.err) return std::unexpected(c.err);
          return detail::Pack(std::move(c.values));
        }
      }
    };
  }

  std::map<std::string, Entry, std::less<>> entries_;
  CommandTable listed_;
};

}  // namespace velmor::devices::types
