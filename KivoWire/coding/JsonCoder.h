#pragma once

// The one JSON coder for every message type.
//
// A type never writes its own JSON; it declares its shape and the coder does the rest:
//
//   struct PairRequest {                      // a record: one member per field, named as the field
//       QUuid deviceID;
//       std::string deviceName;
//       KIVO_FIELDS(PairRequest, deviceID, deviceName)
//   };
//
//   struct ControlMessage {                   // an enumeration with associated values
//       struct hello { Hello _0; KIVO_CASE(hello, _0) };   // {"hello":{"_0":{...}}}
//       struct ping { std::uint64_t id; KIVO_CASE(ping, id) };
//       struct stop { KIVO_CASE(stop) };                  // {"stop":{}}
//       KIVO_CASES(ControlMessage, hello, ping, stop)
//   };
//   ControlMessage message{ControlMessage::ping{7}};
//
//   enum class Role { phone, agent };         // an enumeration with raw values, found by ADL
//   constexpr auto jsonRawValues(Role) {
//       return std::array{std::pair{Role::phone, "phone"}, std::pair{Role::agent, "agent"}};
//   }
//
// A field whose JSON name is not a C++ name is declared by hand with `KivoWire::Json::field`:
//   static constexpr auto jsonFields() { return std::tuple{KivoWire::Json::field("tool_name", &T::toolName)}; }
// and a case whose name is a C++ keyword with KIVO_CASE_NAMED(delete_, "delete").
// A record that travels as the bare value of one member (a bit set as its number) declares it with
// KIVO_RAW_VALUE(Type, rawValue).
// A type with a layout of its own specialises `KivoWire::Json::Coder<T>` (see the primitives below).
//
// The rules: absent optionals are left out, and a missing or null member reads as absent; members
// the type does not declare are ignored; integers must be whole and fit their width exactly;
// non-finite floating-point values cannot be written; UUIDs are written upper-case and read in
// either case; byte buffers are standard base64; dates are seconds since 2001-01-01T00:00:00Z; a
// tagged value must hold exactly one member named after a case.

#include "KivoWire/coding/CodingError.h"
#include "KivoWire/coding/Date.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace KivoWire::Json {

using Encoded = nlohmann::ordered_json; // keeps members in declaration order when writing
using Decoded = nlohmann::json;

// Thrown inside the coder only; the entry points below turn it into a CodingError value.
struct Failure {
    CodingError error;
    void prepend(std::string_view segment)
    {
        error.path = error.path.empty() ? std::string(segment) : std::string(segment) + "." + error.path;
    }
};

[[noreturn]] void fail(CodingError::Kind kind, std::string message);
[[noreturn]] void typeMismatch(const char* expected, const Decoded& found);
const char* typeName(const Decoded& value);

template <class T>
struct Coder; // specialised for every codable type

template <class T>
void encode(const T& value, Encoded& out)
{
    Coder<T>::encode(value, out);
}

template <class T>
T decode(const Decoded& in)
{
    return Coder<T>::decode(in);
}

// ---- Declarations -----------------------------------------------------------------------------

template <class T, class M>
struct Field {
    std::string_view name;
    M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member)
{
    return {name, member};
}

template <class T>
concept Record = requires { T::jsonFields(); };

template <class T>
concept Case = Record<T> && requires {
    { T::jsonCase } -> std::convertible_to<std::string_view>;
};

template <class T>
concept Tagged = requires(T t) {
    typename T::Cases;
    { t.value } -> std::same_as<typename T::Cases&>;
};

template <class T>
concept RawEnum = std::is_enum_v<T> && requires(T t) { jsonRawValues(t); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- Primitives -------------------------------------------------------------------------------

template <>
struct Coder<bool> {
    static void encode(bool value, Encoded& out) { out = value; }
    static bool decode(const Decoded& in)
    {
        if (!in.is_boolean())
            typeMismatch("Bool", in);
        return in.get<bool>();
    }
};

template <class T>
constexpr const char* integerName()
{
    if constexpr (std::is_same_v<T, std::uint8_t>) return "UInt8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "UInt16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "UInt32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "UInt64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "Int8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "Int16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "Int32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "Int64";
    else return "integer";
}

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct Coder<T> {
    static void encode(T value, Encoded& out)
    {
        if constexpr (std::is_signed_v<T>)
            out = static_cast<std::int64_t>(value);
        else
            out = static_cast<std::uint64_t>(value);
    }
    static T decode(const Decoded& in)
    {
        using Limits = std::numeric_limits<T>;
        if (in.is_number_unsigned()) {
            const auto v = in.get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(Limits::max()))
                return static_cast<T>(v);
        } else if (in.is_number_integer()) {
            const auto v = in.get<std::int64_t>();
            if (v >= static_cast<std::int64_t>(Limits::min())
                && (v < 0 || static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(Limits::max())))
                return static_cast<T>(v);
        } else if (in.is_number_float()) {
            // A whole number written with a fraction or an exponent (7.0, 1e2) still counts.
            const double v = in.get<double>();
            if (std::isfinite(v) && v == std::trunc(v) && v >= static_cast<double>(Limits::min())
                && v < static_cast<double>(Limits::max()) + 1.0)
                return static_cast<T>(v);
        } else {
            typeMismatch(integerName<T>(), in);
        }
        fail(CodingError::Kind::dataCorrupted,
             "Parsed JSON number <" + in.dump() + "> does not fit in " + integerName<T>() + ".");
    }
};

template <std::floating_point T>
struct Coder<T> {
    static void encode(T value, Encoded& out)
    {
        if (!std::isfinite(value))
            fail(CodingError::Kind::invalidValue,
                 std::string("Unable to encode ") + (std::isnan(value) ? "nan" : "an infinite number") + " in JSON.");
        out = static_cast<double>(value);
    }
    static T decode(const Decoded& in)
    {
        if (!in.is_number())
            typeMismatch("Double", in);
        return static_cast<T>(in.get<double>());
    }
};

template <>
struct Coder<std::string> {
    static void encode(const std::string& value, Encoded& out) { out = value; }
    static std::string decode(const Decoded& in)
    {
        if (!in.is_string())
            typeMismatch("String", in);
        return in.get_ref<const std::string&>();
    }
};

template <>
struct Coder<QString> {
    static void encode(const QString& value, Encoded& out) { out = value.toStdString(); }
    static QString decode(const Decoded& in) { return QString::fromStdString(Coder<std::string>::decode(in)); }
};

// Canonical 8-4-4-4-12 text, upper-case when written; either case when read, nothing else.
template <>
struct Coder<QUuid> {
    static void encode(const QUuid& value, Encoded& out);
    static QUuid decode(const Decoded& in);
};

// Standard base64 with padding; reading is strict (no white space, no missing padding).
template <>
struct Coder<QByteArray> {
    static void encode(const QByteArray& value, Encoded& out);
    static QByteArray decode(const Decoded& in);
};

template <>
struct Coder<Date> {
    static void encode(const Date& value, Encoded& out) { Coder<double>::encode(value.secondsSinceReference, out); }
    static Date decode(const Decoded& in) { return Date{Coder<double>::decode(in)}; }
};

// Any JSON value, kept as it is.
template <>
struct Coder<Decoded> {
    static void encode(const Decoded& value, Encoded& out) { out = Encoded(value); }
    static Decoded decode(const Decoded& in) { return in; }
};

// ---- Containers -------------------------------------------------------------------------------

template <class T>
struct Coder<std::optional<T>> {
    static void encode(const std::optional<T>& value, Encoded& out)
    {
        if (value)
            Json::encode(*value, out);
        else
            out = nullptr;
    }
    static std::optional<T> decode(const Decoded& in)
    {
        if (in.is_null())
            return std::nullopt;
        return Json::decode<T>(in);
    }
};

template <class T>
struct Coder<std::vector<T>> {
    static void encode(const std::vector<T>& value, Encoded& out)
    {
        out = Encoded::array();
        auto& array = out.get_ref<Encoded::array_t&>();
        array.reserve(value.size());
        for (const auto& element : value) {
            try {
                Json::encode(element, array.emplace_back());
            } catch (Failure& failure) {
                failure.prepend("Index " + std::to_string(array.size() - 1));
                throw;
            }
        }
    }
    static std::vector<T> decode(const Decoded& in)
    {
        if (!in.is_array())
            typeMismatch("Array", in);
        std::vector<T> result;
        result.reserve(in.size());
        std::size_t index = 0;
        try {
            for (const auto& element : in) {
                result.push_back(Json::decode<T>(element));
                ++index;
            }
        } catch (Failure& failure) {
            failure.prepend("Index " + std::to_string(index));
            throw;
        }
        return result;
    }
};

template <class T>
struct Coder<std::map<std::string, T>> {
    static void encode(const std::map<std::string, T>& value, Encoded& out)
    {
        out = Encoded::object();
        for (const auto& [key, element] : value)
            Json::encode(element, out[key]);
    }
    static std::map<std::string, T> decode(const Decoded& in)
    {
        if (!in.is_object())
            typeMismatch("Dictionary", in);
        std::map<std::string, T> result;
        for (const auto& [key, element] : in.items()) {
            try {
                result.emplace(key, Json::decode<T>(element));
            } catch (Failure& failure) {
                failure.prepend(key);
                throw;
            }
        }
        return result;
    }
};

// ---- Raw-value enumerations -------------------------------------------------------------------

// The raw value of an enumeration value ("build" for JobAction::build); nothing for a value its
// table leaves out.
template <RawEnum T>
auto rawValue(T value) -> std::optional<decltype(jsonRawValues(value)[0].second)>
{
    for (const auto& [candidate, raw] : jsonRawValues(value))
        if (candidate == value)
            return raw;
    return std::nullopt;
}

template <RawEnum T>
struct Coder<T> {
    static void encode(T value, Encoded& out)
    {
        if (const auto raw = rawValue(value))
            return Json::encode(rawType(*raw), out);
        fail(CodingError::Kind::invalidValue, "Value has no raw value.");
    }
    static T decode(const Decoded& in)
    {
        const auto values = jsonRawValues(T{});
        using Raw = decltype(rawType(values[0].second));
        const Raw raw = Json::decode<Raw>(in);
        for (const auto& [candidate, candidateRaw] : values) {
            if (rawType(candidateRaw) == raw)
                return candidate;
        }
        fail(CodingError::Kind::dataCorrupted, "Cannot initialize enumeration from invalid raw value " + in.dump() + ".");
    }

private:
    template <class R>
    static auto rawType(const R& raw)
    {
        if constexpr (std::is_convertible_v<R, std::string_view>)
            return std::string(raw);
        else
            return raw;
    }
};

// ---- Single raw values ------------------------------------------------------------------------

// A record that travels as the bare value of one of its members (a bit set as its number, say),
// declared with KIVO_RAW_VALUE(Type, member). Errors of the member's coder pass through unchanged.
template <class T>
concept SingleValue = requires { T::jsonRawValue(); };

template <SingleValue T>
struct Coder<T> {
    static void encode(const T& value, Encoded& out) { Json::encode(value.*T::jsonRawValue(), out); }
    static T decode(const Decoded& in)
    {
        using M = std::remove_cvref_t<decltype(std::declval<const T&>().*T::jsonRawValue())>;
        T value{};
        value.*T::jsonRawValue() = Json::decode<M>(in);
        return value;
    }
};

// ---- Records and tagged values ----------------------------------------------------------------

template <Record T>
struct Coder<T> {
    static void encode(const T& value, Encoded& out)
    {
        out = Encoded::object();
        std::apply([&](const auto&... fields) { (encodeField(value, fields, out), ...); }, T::jsonFields());
    }
    static T decode(const Decoded& in)
    {
        if (!in.is_object())
            typeMismatch("Dictionary", in);
        T value{};
        std::apply([&](const auto&... fields) { (decodeField(in, fields, value), ...); }, T::jsonFields());
        return value;
    }

private:
    template <class M>
    static void encodeField(const T& value, const Field<T, M>& field, Encoded& out)
    {
        const M& member = value.*field.member;
        try {
            if constexpr (IsOptional<M>::value) {
                if (member)
                    Json::encode(*member, out[std::string(field.name)]);
            } else {
                Json::encode(member, out[std::string(field.name)]);
            }
        } catch (Failure& failure) {
            failure.prepend(field.name);
            throw;
        }
    }

    template <class M>
    static void decodeField(const Decoded& in, const Field<T, M>& field, T& value)
    {
        const auto found = in.find(field.name);
        if (found == in.end() || found->is_null()) {
            if constexpr (IsOptional<M>::value) {
                value.*field.member = std::nullopt;
                return;
            } else {
                Failure failure{{found == in.end() ? CodingError::Kind::keyNotFound : CodingError::Kind::valueNotFound,
                                 {},
                                 found == in.end() ? "No value associated with key \"" + std::string(field.name) + "\"."
                                                   : "Expected a value for key \"" + std::string(field.name)
                                                         + "\" but found null instead."}};
                failure.prepend(field.name);
                throw failure;
            }
        }
        try {
            value.*field.member = Json::decode<M>(*found);
        } catch (Failure& failure) {
            failure.prepend(field.name);
            throw;
        }
    }
};

inline constexpr const char* invalidNumberOfKeys = "Invalid number of keys found, expected one.";

template <Tagged T>
struct Coder<T> {
    using Cases = typename T::Cases;

    static void encode(const T& value, Encoded& out)
    {
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                static_assert(Case<C>, "every case of a tagged value declares itself with KIVO_CASE");
                out = Encoded::object();
                const std::string name(C::jsonCase);
                try {
                    Json::encode(c, out[name]);
                } catch (Failure& failure) {
                    failure.prepend(name);
                    throw;
                }
            },
            value.value);
    }

    static T decode(const Decoded& in)
    {
        if (!in.is_object())
            typeMismatch("Dictionary", in);
        std::optional<Cases> result;
        int found = 0;
        findCases(in, result, found, std::make_index_sequence<std::variant_size_v<Cases>>{});
        if (found != 1)
            fail(CodingError::Kind::typeMismatch, invalidNumberOfKeys);
        return T{std::move(*result)};
    }

private:
    template <std::size_t... I>
    static void findCases(const Decoded& in, std::optional<Cases>& result, int& found, std::index_sequence<I...>)
    {
        // Count first, so that two case members fail the same way whichever one is malformed.
        found = (int(in.contains(std::variant_alternative_t<I, Cases>::jsonCase)) + ...);
        if (found != 1)
            return;
        (tryCase<std::variant_alternative_t<I, Cases>>(in, result), ...);
    }

    template <class C>
    static void tryCase(const Decoded& in, std::optional<Cases>& result)
    {
        const auto member = in.find(C::jsonCase);
        if (member == in.end())
            return;
        try {
            result.emplace(std::in_place_type<C>, Json::decode<C>(*member));
        } catch (Failure& failure) {
            failure.prepend(C::jsonCase);
            throw;
        }
    }
};

// ---- Entry points -----------------------------------------------------------------------------

// The value as a JSON tree (for embedding into larger documents).
template <class T>
std::expected<Encoded, CodingError> toJson(const T& value)
{
    try {
        Encoded out;
        Json::encode(value, out);
        return out;
    } catch (Failure& failure) {
        return std::unexpected(std::move(failure.error));
    }
}

// A value read from a JSON tree.
template <class T>
std::expected<T, CodingError> fromJson(const Decoded& in)
{
    try {
        return Json::decode<T>(in);
    } catch (Failure& failure) {
        return std::unexpected(std::move(failure.error));
    }
}

// Compact UTF-8 text; invalid UTF-8 inside strings is replaced by U+FFFD rather than failing.
QByteArray dump(const Encoded& json);

// How much tree a text may build. Checked while parsing, so a small text that would expand into a
// huge or deep tree is refused before the tree exists. Far above any message or file of ours.
struct Limits {
    std::size_t maxDepth = 512;        // nested arrays and dictionaries
    std::size_t maxValues = 200000;   // values of any kind, containers and members' keys included
};
std::expected<Decoded, CodingError> parse(QByteArrayView text, Limits limits = {});

} // namespace KivoWire::Json

namespace KivoWire {

// The compact JSON text of one value.
template <class T>
std::expected<QByteArray, CodingError> encodeJSON(const T& value)
{
    auto json = Json::toJson(value);
    if (!json)
        return std::unexpected(std::move(json.error()));
    return Json::dump(*json);
}

// One value read from the JSON text; the text must hold exactly one JSON value.
template <class T>
std::expected<T, CodingError> decodeJSON(QByteArrayView text)
{
    auto json = Json::parse(text);
    if (!json)
        return std::unexpected(std::move(json.error()));
    return Json::fromJson<T>(*json);
}

} // namespace KivoWire

// ---- Declaration macros -------------------------------------------------------------------------

#ifdef Q_MOC_RUN
// moc's preprocessor does not know __VA_OPT__; it only needs to see these as nothing.
#define KIVO_FIELDS(...)
#define KIVO_CASES(...)
#define KIVO_CASE(...)
#define KIVO_CASE_NAMED(...)
#define KIVO_RAW_VALUE(...)
#else

#define KIVO_JSON_PARENS ()
#define KIVO_JSON_EXPAND(...) KIVO_JSON_EXPAND3(KIVO_JSON_EXPAND3(KIVO_JSON_EXPAND3(KIVO_JSON_EXPAND3(__VA_ARGS__))))
#define KIVO_JSON_EXPAND3(...) KIVO_JSON_EXPAND2(KIVO_JSON_EXPAND2(KIVO_JSON_EXPAND2(KIVO_JSON_EXPAND2(__VA_ARGS__))))
#define KIVO_JSON_EXPAND2(...) KIVO_JSON_EXPAND1(KIVO_JSON_EXPAND1(KIVO_JSON_EXPAND1(KIVO_JSON_EXPAND1(__VA_ARGS__))))
#define KIVO_JSON_EXPAND1(...) __VA_ARGS__
#define KIVO_JSON_FOR_EACH(Type, ...) __VA_OPT__(KIVO_JSON_EXPAND(KIVO_JSON_FOR_EACH_STEP(Type, __VA_ARGS__)))
#define KIVO_JSON_FOR_EACH_STEP(Type, member, ...)                                                                \
    ::KivoWire::Json::field(#member, &Type::member) __VA_OPT__(, KIVO_JSON_FOR_EACH_AGAIN KIVO_JSON_PARENS(Type, __VA_ARGS__))
#define KIVO_JSON_FOR_EACH_AGAIN() KIVO_JSON_FOR_EACH_STEP

// Declares a record's fields, in order; each is written under its own name.
#define KIVO_FIELDS(Type, ...)                                                                                    \
    static constexpr auto jsonFields() { return std::tuple{KIVO_JSON_FOR_EACH(Type, __VA_ARGS__)}; }            \
    bool operator==(const Type&) const = default;

// Declares a record written as the bare JSON value of its one member.
#define KIVO_RAW_VALUE(Type, member)                                                                              \
    static constexpr auto jsonRawValue() { return &Type::member; }                                                \
    bool operator==(const Type&) const = default;

// Declares the cases of a tagged value, in order, and the member holding the current one.
#define KIVO_CASES(Type, ...)                                                                                     \
    using Cases = std::variant<__VA_ARGS__>;                                                                      \
    Cases value;                                                                                                  \
    bool operator==(const Type&) const = default;

// Declares one case of a tagged value: its JSON name is the struct's name.
#define KIVO_CASE(Type, ...) KIVO_CASE_NAMED(Type, #Type __VA_OPT__(, ) __VA_ARGS__)

// Declares one case whose JSON name differs from the struct's name (a C++ keyword, say).
#define KIVO_CASE_NAMED(Type, name, ...)                                                                          \
    static constexpr const char* jsonCase = name;                                                                 \
    KIVO_FIELDS(Type __VA_OPT__(, ) __VA_ARGS__)
#endif
