// Typed reading on top of json::Reader: records declared once, and the standard
// containers, with the rules and error texts listed below.
//
// A record is a plain struct with a declaration found by argument-dependent lookup:
//
//   struct Notice { std::string level, title, text; };
//   constexpr auto json_record(const Notice*) {
//       using json::Presence;
//       return json::record<Notice>("Notice",
//           json::field<&Notice::level>("level", Presence::kDefault),
//           json::field<&Notice::title>("title", Presence::kDefault),
//           json::field<&Notice::text>("text"));
//   }
//
// A record is read from either form:
// - an object: keys matched exactly after unescaping; unknown keys read as a value and
//   ignored; a declared key given twice → "duplicate field `{key}`" (also after a null); a
//   required key missing → "missing field `{key}`" (the first missing one in field order);
// - an array of the fields in order: when it ends early, fields with a default keep it and
//   the first required one gives "invalid length {i}, expected struct {Name} with {N}
//   elements"; more elements than fields → "trailing characters";
// - anything else → "invalid type: {found}, expected struct {Name}".
// A `kDefault` field that is absent keeps the value the struct was built with.
//
// Member types and what they read (null is refused except by std::optional):
//   std::string                            a string             ("a string")
//   std::uint64_t                          0 … 2^64-1           ("u64")
//   bool                                   true / false         ("a boolean")
//   std::optional<V>                       null → nullopt, else V
//   std::vector<V>                         an array             ("a sequence")
//   std::vector<std::pair<std::string, V>> an object's members in order, repeats kept ("a map")
//   std::unordered_map<std::string, V,…>   an object; a repeated key replaces ("a map")
//   std::map<std::string, V>               likewise
//   std::tuple<V…>                         an array of exactly that many ("a tuple of size N";
//                                          short → "invalid length {n}, expected a tuple of
//                                          size N"; long → "trailing characters")
//   any declared record                    as above
//   a type with `read_json(Reader&)`      read by that member (a container
//                                          with its own layout)
//
// `read_document<T>(text)` reads one whole JSON text as T (only white space may follow).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_reader.h"

namespace talmor::json {

enum class Presence {
    kRequired,  // absent → "missing field"; in a short array → "invalid length"
    kDefault,   // absent or cut off by a short array → keeps its initial value
};

template <class T>
struct Field {
    std::string_view key;
    Presence presence;
    ReadResult<void> (*read)(Reader&, T&);
};

template <class T, std::size_t N>
struct RecordDef {
    std::string_view name;
    std::array<Field<T>, N> fields;
};

template <class T, class... F>
constexpr RecordDef<T, sizeof...(F)> record(std::string_view name, F... fields) {
    return {name, {fields...}};
}

template <class V>
ReadResult<void> read_into(Reader& r, V& out);

namespace detail {
template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
    using Class = C;
    using Value = V;
};
}  // namespace detail

template <auto Member>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Class> field(
    std::string_view key, Presence presence = Presence::kRequired) {
    using C = typename detail::MemberOf<decltype(Member)>::Class;
    return {key, presence, [](Reader& r, C& obj) { return read_into(r, obj.*Member); }};
}

template <class T>
concept DeclaredRecord = requires {
    json_record(static_cast<const T*>(nullptr));
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class V, class A>
struct IsVector<std::vector<V, A>> : std::true_type {};

template <class T>
struct IsMembers : std::false_type {};
template <class V, class A>
struct IsMembers<std::vector<std::pair<std::string, V>, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class V, class H, class E, class A>
struct IsMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
template <class... V>
struct IsTuple<std::tuple<V...>> : std::true_type {};

template <class Tuple, std::size_t... I>
ReadResult<void> read_tuple(Reader& r, Tuple& out, std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    const std::string what = "a tuple of size " + std::to_string(n);
    if (auto s = r.begin_array(what); !s) return s;
    ReadResult<void> status;
    auto one = [&](auto index, auto& element) -> bool {
        auto more = r.next_element();
        if (!more) {
            status = err(std::move(more).error());
            return false;
        }
        if (!*more) {
            status = err(r.fail_in_array("invalid length " + std::to_string(index.value) +
                                         ", expected " + what));
            return false;
        }
        status = read_into(r, element);
        return status.ok();
    };
    const bool all = (one(std::integral_constant<std::size_t, I>{}, std::get<I>(out)) && ...);
    if (!all) return status;
    return r.end_array();
}

template <class T>
ReadResult<void> read_record(Reader& r, T& out) {
    static constexpr auto def = json_record(static_cast<const T*>(nullptr));
    constexpr std::size_t n = def.fields.size();
    auto c = r.peek_value();
    if (!c) return pass_on(c);
    if (*c == '[') {
        if (auto s = r.begin_array(""); !s) return s;
        for (std::size_t i = 0; i < n; ++i) {
            auto more = r.next_element();
            if (!more) return pass_on(more);
            if (!*more) {
                if (def.fields[i].presence == Presence::kDefault) continue;
                return err(r.fail_in_array("invalid length " + std::to_string(i) +
                                           ", expected struct " + std::string(def.name) + " with " +
                                           std::to_string(n) + " elements"));
            }
            if (auto s = def.fields[i].read(r, out); !s) return s;
        }
        return r.end_array();
    }
    if (*c == '{') {
        if (auto s = r.begin_object(""); !s) return s;
        std::array<bool, n> seen{};
        while (true) {
            auto key = r.next_key();
            if (!key) return pass_on(key);
            if (!*key) break;
            std::size_t i = 0;
            while (i < n && def.fields[i].key != **key) ++i;
            if (i == n) {
                if (auto s = r.skip(); !s) return pass_on(s);
                continue;
            }
            if (seen[i]) return err(r.fail_in_object("duplicate field `" + **key + "`"));
            seen[i] = true;
            if (auto s = def.fields[i].read(r, out); !s) return s;
        }
        if (auto s = r.end_object(); !s) return s;
        for (std::size_t i = 0; i < n; ++i) {
            if (!seen[i] && def.fields[i].presence == Presence::kRequired) {
                return err(r.fail_here("missing field `" + std::string(def.fields[i].key) + "`"));
            }
        }
        return {};
    }
    return err(r.invalid_type("struct " + std::string(def.name)));
}

// Stores the value a reader call gave in `out`, or passes its error on.
template <class T, class U>
ReadResult<void> take(ReadResult<U> value, T& out) {
    if (!value) return pass_on(value);
    out = std::move(*value);
    return {};
}

// null → `out` empty; anything else is read into it.
template <class V>
ReadResult<void> read_optional(Reader& r, std::optional<V>& out) {
    auto is_null = r.null();
    if (!is_null) return pass_on(is_null);
    if (*is_null) {
        out.reset();
        return {};
    }
    return read_into(r, out.emplace());
}

// Reads an object ("a map"): `read_member(key)` reads each member's value,
// its key given in order as read.
template <class F>
ReadResult<void> read_object(Reader& r, F&& read_member) {
    if (auto s = r.begin_object("a map"); !s) return s;
    while (true) {
        auto key = r.next_key();
        if (!key) return pass_on(key);
        if (!*key) break;
        if (auto s = read_member(std::move(**key)); !s) return s;
    }
    return r.end_object();
}

// An object's members appended to `out` as (key, value) pairs, in order and
// with repeated keys kept.
template <class V>
ReadResult<void> read_members(Reader& r, V& out) {
    return read_object(r, [&](std::string key) {
        auto& member = out.emplace_back(std::move(key), typename V::value_type::second_type{});
        return read_into(r, member.second);
    });
}

// An array's elements appended to `out`.
template <class V>
ReadResult<void> read_sequence(Reader& r, V& out) {
    if (auto s = r.begin_array("a sequence"); !s) return s;
    while (true) {
        auto more = r.next_element();
        if (!more) return pass_on(more);
        if (!*more) break;
        if (auto s = read_into(r, out.emplace_back()); !s) return s;
    }
    return r.end_array();
}

// An object's members put in the map `out`; a repeated key replaces.
template <class V>
ReadResult<void> read_map(Reader& r, V& out) {
    return read_object(r, [&](std::string key) -> ReadResult<void> {
        typename V::mapped_type value{};
        if (auto s = read_into(r, value); !s) return s;
        out.insert_or_assign(std::move(key), std::move(value));
        return {};
    });
}

}  // namespace detail

// Reads the next value into `out` by its type, as the table above says.
template <class V>
ReadResult<void> read_into(Reader& r, V& out) {
    if constexpr (std::is_same_v<V, std::string>) {
        return detail::take(r.string(), out);
    } else if constexpr (std::is_same_v<V, std::uint64_t>) {
        return detail::take(r.u64(), out);
    } else if constexpr (std::is_same_v<V, bool>) {
        return detail::take(r.boolean(), out);
    } else if constexpr (detail::IsOptional<V>::value) {
        return detail::read_optional(r, out);
    } else if constexpr (detail::IsMembers<V>::value) {
        return detail::read_members(r, out);
    } else if constexpr (detail::IsVector<V>::value) {
        return detail::read_sequence(r, out);
    } else if constexpr (detail::IsMap<V>::value) {
        return detail::read_map(r, out);
    } else if constexpr (detail::IsTuple<V>::value) {
        return detail::read_tuple(r, out, std::make_index_sequence<std::tuple_size_v<V>>{});
    } else if constexpr (requires { out.read_json(r); }) {
        return out.read_json(r);
    } else if constexpr (DeclaredRecord<V>) {
        return detail::read_record(r, out);
    } else {
        static_assert(DeclaredRecord<V>, "json::read_into: unsupported type (declare json_record)");
        return {};
    }
}

// Reads one whole JSON text as T; only white space may follow it.
template <class T>
ReadResult<T> read_document(std::string_view text) {
    Reader r(text);
    T value{};
    if (auto s = read_into(r, value); !s) return pass_on(s);
    if (auto s = r.finish(); !s) return pass_on(s);
    return value;
}

}  // namespace talmor::json
