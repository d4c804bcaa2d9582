#pragma once

#include "KivoWire/coding/JsonCoder.h"

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace KivoWire {

// Any JSON value, as read from outside input whose shape is not fixed (a tool's input in a hook
// event). Decode-only. Equality is deep: same case and equal contents, objects as unordered maps,
// numbers as floating point.
struct JSONValue {
    struct string { std::string _0; bool operator==(const string&) const = default; };
    struct number { double _0; bool operator==(const number&) const = default; };
    struct bool_ { bool _0; bool operator==(const bool_&) const = default; };
    // (compared once JSONValue is complete, below)
    struct array { std::vector<JSONValue> _0; bool operator==(const array&) const; };
    struct object { std::map<std::string, JSONValue> _0; bool operator==(const object&) const; };
    struct null { bool operator==(const null&) const = default; };
    using Cases = std::variant<string, number, bool_, array, object, null>;

    Cases value;

    bool operator==(const JSONValue&) const = default;
};

inline bool JSONValue::array::operator==(const array&) const = default;
inline bool JSONValue::object::operator==(const object&) const = default;

namespace Json {

// A JSONValue is the JSON value itself, not a tagged object: null gives `null`, then the first of
// bool, number, string, array and object that fits. Nesting deeper than `maxDepth` arrays and
// objects fails, so that hostile input cannot exhaust the stack.
template <>
struct Coder<JSONValue> {
    static constexpr int maxDepth = 512;
    static JSONValue decode(const Decoded& in);
};

} // namespace Json

} // namespace KivoWire
