/*
 * Converts a parsed JSON tree into a JSONValue by recursion, choosing the case from the parser's
 * type tag. A Failure thrown deep inside gains an index or key from each enclosing array or object
 * on its way up, so its path reads from the outermost container inwards.
 */
#include "KivoWire/coding/JSONValue.h"

namespace KivoWire::Json {

namespace {

JSONValue decodeValue(const Decoded& in, int depth)
{
    switch (in.type()) {
    case Decoded::value_t::null:
        return JSONValue{JSONValue::null{}};
    case Decoded::value_t::boolean:
        return JSONValue{JSONValue::bool_{in.get<bool>()}};
    case Decoded::value_t::number_integer:
    case Decoded::value_t::number_unsigned:
    case Decoded::value_t::number_float:
        // Integers become doubles too, so those beyond 2^53 can lose their lowest digits.
        return JSONValue{JSONValue::number{in.get<double>()}};
    case Decoded::value_t::string:
        return JSONValue{JSONValue::string{in.get_ref<const std::string&>()}};
    case Decoded::value_t::array:
    case Decoded::value_t::object:
        break;
    case Decoded::value_t::binary:
    case Decoded::value_t::discarded:
        typeMismatch("JSONValue", in);
    }
    // Only containers get here. The outermost has depth 0, so 512 nested ones pass and the 513th
    // fails.
    if (depth >= Coder<JSONValue>::maxDepth)
        fail(CodingError::Kind::dataCorrupted, "Too many nested arrays or dictionaries.");

    if (in.is_array()) {
        JSONValue::array array;
        array._0.reserve(in.size());
        std::size_t index = 0;
        try {
            for (const auto& element : in) {
                array._0.push_back(decodeValue(element, depth + 1));
                // Advanced only after a success, so the handler below names the element that
                // failed.
                ++index;
            }
        } catch (Failure& failure) {
            failure.prepend("Index " + std::to_string(index));
            throw;
        }
        return JSONValue{std::move(array)};
    }
    JSONValue::object object;
    for (const auto& [key, element] : in.items()) {
        try {
            object._0.emplace(key, decodeValue(element, depth + 1));
        } catch (Failure& failure) {
            failure.prepend(key);
            throw;
        }
    }
    return JSONValue{std::move(object)};
}

} // namespace

JSONValue Coder<JSONValue>::decode(const Decoded& in)
{
    return decodeValue(in, 0);
}

} // namespace KivoWire::Json
