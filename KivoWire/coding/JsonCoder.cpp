/*
 * Holds the shared parts of JSON coding: raising errors, the coders for UUIDs and byte arrays,
 * writing a tree as text and parsing text under limits. Decoders report errors by throwing a
 * Failure through fail, while parse returns its CodingError as a value.
 */
#include "KivoWire/coding/JsonCoder.h"

#include "KivoWire/coding/Uuid.h"

#include <array>

namespace KivoWire::Json {

// Never returns, and callers depend on that: the decoders below dereference their optional right
// after the check that calls it. The path starts empty, and enclosing decoders prepend to it.
void fail(CodingError::Kind kind, std::string message)
{
    throw Failure{CodingError{kind, {}, std::move(message)}};
}

const char* typeName(const Decoded& value)
{
    switch (value.type()) {
    case Decoded::value_t::null: return "null";
    case Decoded::value_t::object: return "a dictionary";
    case Decoded::value_t::array: return "an array";
    case Decoded::value_t::string: return "a string";
    case Decoded::value_t::boolean: return "a bool";
    case Decoded::value_t::number_integer:
    case Decoded::value_t::number_unsigned:
    case Decoded::value_t::number_float: return "a number";
    case Decoded::value_t::binary:
    case Decoded::value_t::discarded: break;
    }
    return "something else";
}

// Like fail, it never returns, so a decoder may read the value as a string straight after a failed
// type check.
void typeMismatch(const char* expected, const Decoded& found)
{
    fail(CodingError::Kind::typeMismatch,
         std::string("Expected to decode ") + expected + " but found " + typeName(found) + " instead.");
}

namespace {

// Gives -1 for anything outside the standard alphabet, including '=', white space and the URL-safe
// '-' and '_'.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Accepts whole groups of four characters, with '=' only as the last one or two. Empty text gives
// an empty array, not a failure.
std::optional<QByteArray> decodeBase64Strict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // The text is not empty and its length is a multiple of 4, so there are at least four
        // characters and size() - 2 is in range.
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    QByteArray out;
    out.reserve(qsizetype(text.size() / 4 * 3));
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::array<int, 4> v{};
        for (std::size_t k = 0; k < 4; ++k) {
            const bool isPad = last && k >= 4 - padding;
            // Padding counts as zero bits. A '=' anywhere else goes through base64Value, gets -1
            // and fails the whole text.
            v[k] = isPad ? 0 : base64Value(text[i + k]);
            if (v[k] < 0)
                return std::nullopt;
        }
        // Four 6-bit values make 24 bits, or three bytes. "TWE=" gives 19, 22, 4 and 0, so n is
        // 0x4D6100; with one padding character the last byte is dropped and "Ma" remains.
        const std::uint32_t n = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 | std::uint32_t(v[3]);
        out.append(char(n >> 16));
        if (!last || padding < 2)
            out.append(char(n >> 8 & 0xFF));
        if (!last || padding < 1)
            out.append(char(n & 0xFF));
    }
    return out;
}

} // namespace

void Coder<QUuid>::encode(const QUuid& value, Encoded& out)
{
    out = uuidText(value);
}

QUuid Coder<QUuid>::decode(const Decoded& in)
{
    if (!in.is_string())
        typeMismatch("UUID", in);
    const auto uuid = parseUuid(in.get_ref<const std::string&>());
    if (!uuid)
        fail(CodingError::Kind::dataCorrupted, "Attempted to decode UUID from invalid UUID string.");
    return *uuid;
}

void Coder<QByteArray>::encode(const QByteArray& value, Encoded& out)
{
    out = value.toBase64().toStdString();
}

QByteArray Coder<QByteArray>::decode(const Decoded& in)
{
    if (!in.is_string())
        typeMismatch("Data", in);
    auto bytes = decodeBase64Strict(in.get_ref<const std::string&>());
    if (!bytes)
        fail(CodingError::Kind::dataCorrupted, "Encountered Data is not valid Base64.");
    return std::move(*bytes);
}

QByteArray dump(const Encoded& json)
{
    // Compact output without indentation. Invalid UTF-8 in a string is written as the replacement
    // character; the library's default handler would throw instead.
    const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

namespace {

// nlohmann's own tree builder, stopped as soon as the text goes past the limits.
class LimitedTreeBuilder : public nlohmann::detail::json_sax_dom_parser<Decoded> {
    using Base = nlohmann::detail::json_sax_dom_parser<Decoded>;

public:
    // With exceptions off, the base class records a parse error and returns false, which parse
    // turns into a CodingError.
    LimitedTreeBuilder(Decoded& result, Limits limits) : Base(result, /*allow_exceptions=*/false), m_limits(limits) {}

    // Stays null unless a limit stopped the parse, which is how parse tells that case from
    // malformed text.
    const char* exceeded = nullptr;

    // These methods hide the base versions rather than override them; they are called because
    // sax_parse is a template that receives the builder under its own type. Returning false stops
    // the parser at once.
    bool null() { return counted() && Base::null(); }
    bool boolean(bool value) { return counted() && Base::boolean(value); }
    bool number_integer(Decoded::number_integer_t value) { return counted() && Base::number_integer(value); }
    bool number_unsigned(Decoded::number_unsigned_t value) { return counted() && Base::number_unsigned(value); }
    bool number_float(Decoded::number_float_t value, const Decoded::string_t& text) { return counted() && Base::number_float(value, text); }
    bool string(Decoded::string_t& value) { return counted() && Base::string(value); }
    bool binary(Decoded::binary_t& value) { return counted() && Base::binary(value); }
    // Keys count towards maxValues as well: {"a":1} uses three, for the object, the key and the
    // number.
    bool key(Decoded::string_t& value) { return counted() && Base::key(value); }
    bool start_object(std::size_t size) { return entered() && Base::start_object(size); }
    bool start_array(std::size_t size) { return entered() && Base::start_array(size); }
    // Gives the level back, so the limit applies to containers open at the same time: [[],[]]
    // reaches depth 2, not 3.
    bool end_object() { --m_depth; return Base::end_object(); }
    bool end_array() { --m_depth; return Base::end_array(); }

private:
    bool counted()
    {
        if (++m_values <= m_limits.maxValues)
            return true;
        exceeded = "Too many values.";
        return false;
    }
    // A container is counted as a value before its depth is checked, so the value limit is the one
    // reported when both are passed.
    bool entered()
    {
        if (!counted())
            return false;
        if (++m_depth <= m_limits.maxDepth)
            return true;
        exceeded = "Too many nested arrays or dictionaries.";
        return false;
    }

    Limits m_limits;
    std::size_t m_values = 0;
    std::size_t m_depth = 0;
};

} // namespace

std::expected<Decoded, CodingError> parse(QByteArrayView text, Limits limits)
{
    Decoded json;
    LimitedTreeBuilder builder(json, limits);
    // Text left over after the first complete value also fails here, as in "1 2". On failure the
    // partly built tree is discarded.
    if (!Decoded::sax_parse(text.begin(), text.end(), &builder) || builder.is_errored())
        return std::unexpected(CodingError{CodingError::Kind::dataCorrupted, {},
                                           builder.exceeded ? builder.exceeded : "The given data was not valid JSON."});
    return json;
}

} // namespace KivoWire::Json
