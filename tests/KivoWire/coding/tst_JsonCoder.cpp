/*
 * Tests how C++ values map to JSON text and back, using small types declared here for the purpose.
 * Records list their fields, enums list raw values, and tagged types are written as an object with
 * one member named after the case. Tables of JSON text state what reading accepts, and the error
 * wording where that matters. The closing tests cover dates and the limits Json::parse places on
 * depth and number of values.
 */
#include "KivoWire/coding/JsonCoder.h"
#include "support/Printing.h"

#include <QTest>

#include <limits>

using namespace KivoWire;

// A vocabulary of test types that between them use every rule of the convention.
namespace {

enum class Fruit { apple, pear };
// The argument only selects the overload for the enum; its value is not read. The table gives the
// JSON text for each enumerator.
constexpr auto jsonRawValues(Fruit) { return std::array{std::pair{Fruit::apple, "apple"}, std::pair{Fruit::pear, "pear"}}; }

// The gap between 1 and 10 is useful: 2 lies inside the range but names no level, and
// readingRules_data expects it to be refused.
enum class Level : int { low = 1, high = 10 };
constexpr auto jsonRawValues(Level) { return std::array{std::pair{Level::low, 1}, std::pair{Level::high, 10}}; }

// One field per integer width, so each range limit can be tested by itself. None is optional, so
// leaving one out makes decoding fail.
struct Widths {
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    KIVO_FIELDS(Widths, u8, u16, u32, u64, i32, i64)
};

struct Everything {
    bool flag = false;
    double ratio = 0;
    std::string name;
    // An unset optional is left out when writing; when reading, both null and a missing member
    // give an empty one.
    std::optional<std::string> note;
    QUuid id;
    QByteArray blob;
    Date when;
    std::vector<std::int32_t> numbers;
    // A std::map is ordered by key, which makes the written text predictable: entries added as b,
    // a come out as a, b.
    std::map<std::string, Fruit> basket;
    Level level = Level::low;
    std::optional<Widths> widths;
    KIVO_FIELDS(Everything, flag, ratio, name, note, id, blob, when, numbers, basket, level, widths)
};

struct Shape {
    struct circle { double radius = 0; KIVO_CASE(circle, radius) };
    // Unlabelled values use their position as the key: "_0", then "_1".
    struct labelled { std::string _0; std::int64_t _1 = 0; KIVO_CASE(labelled, _0, _1) };
    struct empty { KIVO_CASE(empty) };
    // The vector may name Shape before Shape is complete, which a direct Shape member could not
    // do. This is what makes the type recursive.
    struct nested { std::vector<Shape> children; KIVO_CASE(nested, children) };
    // "delete" is reserved in C++ and cannot name a struct, so the JSON name is given separately.
    struct keyword { KIVO_CASE_NAMED(keyword, "delete") };
    KIVO_CASES(Shape, circle, labelled, empty, nested, keyword)
};

struct SnakeCase {
    std::string sessionID;
    std::optional<std::string> toolName;
    // Written by hand rather than with KIVO_FIELDS because the JSON keys differ from the member
    // names.
    static constexpr auto jsonFields()
    {
        return std::tuple{Json::field("session_id", &SnakeCase::sessionID), Json::field("tool_name", &SnakeCase::toolName)};
    }
};

// Returns empty bytes when encoding fails, after logging the reason. A comparison with expected
// text then fails instead of dereferencing a missing result.
template <class T>
QByteArray encoded(const T& value)
{
    auto text = encodeJSON(value);
    if (!text) {
        qWarning("encoding failed: %s", text.error().description().c_str());
        return {};
    }
    return *text;
}

} // namespace

class tst_JsonCoder : public QObject {
    Q_OBJECT

private slots:
    void recordRoundTripAndShape()
    {
        Everything value;
        value.flag = true;
        value.ratio = 0.5;
        // One accented letter is typed directly and one is an escape. Both must come out as plain
        // UTF-8, and the slash must stay unescaped.
        value.name = "Zoë says \u00e9 / ok";
        value.id = QUuid("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}");
        value.blob = QByteArray::fromHex("00FF10");
        value.when = Date{1.5};
        value.numbers = {-1, 0, 2147483647};
        value.basket = {{"b", Fruit::pear}, {"a", Fruit::apple}};
        value.level = Level::high;

        const QByteArray text = encoded(value);
        // Members follow the order of the field list. note and widths are unset, so they are
        // absent here rather than null.
        const QByteArray expected(R"({"flag":true,"ratio":0.5,"name":"Zoë says é / ok",)"
                                  R"("id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","blob":"AP8Q","when":1.5,)"
                                  R"("numbers":[-1,0,2147483647],"basket":{"a":"apple","b":"pear"},"level":10})");
        QCOMPARE(text, expected);
        const auto back = decodeJSON<Everything>(text);
        QVERIFY(back.has_value());
        QCOMPARE(*back, value);

        value.note = "here";
        // Each field is at a limit of its range. The int32 minimum is written as a subtraction
        // because 2147483648 does not fit in an int.
        value.widths = Widths{255, 65535, 4294967295u, std::numeric_limits<std::uint64_t>::max(), -2147483647 - 1,
                              std::numeric_limits<std::int64_t>::min()};
        const QByteArray full = encoded(value);
        // The text is checked as well as the round trip, so a rounded or exponent form of the
        // largest numbers would show up.
        QVERIFY(full.contains("\"u64\":18446744073709551615"));
        QVERIFY(full.contains("\"i64\":-9223372036854775808"));
        QCOMPARE(*decodeJSON<Everything>(full), value);
    }

    void readingRules_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("ok");
        // Holds the required members without the outer braces. It must be valid on its own, which
        // the "minimal" row confirms; otherwise rows that expect a failure would pass for the
        // wrong reason.
        const QByteArray base = R"("flag":false,"ratio":1,"name":"n","id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
                                R"("blob":"","when":-3.25,"numbers":[],"basket":{},"level":1)";
        // The extra text is appended directly after the base, so it has to bring its own leading
        // comma.
        auto row = [&](const char* name, const QByteArray& extra, bool ok) {
            QTest::newRow(name) << "{" + base + extra + "}" << ok;
        };
        row("minimal, lower-case uuid", "", true);
        row("null optional is absent", R"(,"note":null,"widths":null)", true);
        row("unknown members ignored", R"(,"colour":[1,{"x":null}],"extra":"yes")", true);
        // The value counts, not the spelling: 2.0 is 2, 1e2 is 100 and -0.0 is 0, so all of them
        // fit an integer field.
        row("whole float in an integer", R"(,"widths":{"u8":2.0,"u16":1e2,"u32":0,"u64":0,"i32":-0.0,"i64":0})", true);
        row("fraction in an integer", R"(,"widths":{"u8":2.5,"u16":0,"u32":0,"u64":0,"i32":0,"i64":0})", false);
        row("uint8 256", R"(,"widths":{"u8":256,"u16":0,"u32":0,"u64":0,"i32":0,"i64":0})", false);
        row("uint16 65536", R"(,"widths":{"u8":0,"u16":65536,"u32":0,"u64":0,"i32":0,"i64":0})", false);
        row("negative unsigned", R"(,"widths":{"u8":0,"u16":0,"u32":-1,"u64":0,"i32":0,"i64":0})", false);
        row("uint64 past the top", R"(,"widths":{"u8":0,"u16":0,"u32":0,"u64":18446744073709551616,"i32":0,"i64":0})", false);
        row("int32 past the top", R"(,"widths":{"u8":0,"u16":0,"u32":0,"u64":0,"i32":2147483648,"i64":0})", false);
        row("string for a number", R"(,"widths":{"u8":"1","u16":0,"u32":0,"u64":0,"i32":0,"i64":0})", false);
        row("bool for a number", R"(,"widths":{"u8":true,"u16":0,"u32":0,"u64":0,"i32":0,"i64":0})", false);
        row("missing required in nested", R"(,"widths":{"u8":0})", false);
        row("unknown raw string", R"(,"basket":{"x":"plum"})", false);

        QTest::newRow("required null") << QByteArray(R"({"flag":null})") << false;
        QTest::newRow("not an object") << QByteArray("[1]") << false;
        QTest::newRow("not JSON") << QByteArray("{") << false;
        QTest::newRow("trailing bytes") << "{" + base + "} x" << false;
        // C3 opens a two-byte sequence, but 28 is not a continuation byte. Reading refuses such
        // text, whereas writing replaces the bad byte.
        QTest::newRow("invalid UTF-8") << "{" + base + ",\"note\":\"\xC3\x28\"}" << false;
        QTest::newRow("unknown raw number") << QByteArray("{" + QByteArray(base).replace("\"level\":1", "\"level\":2") + "}") << false;
        // The first hyphen is moved rather than removed, so the text keeps its 36 characters and a
        // check of the length alone would miss it.
        QTest::newRow("uuid without hyphens") << QByteArray("{" + QByteArray(base).replace("6ba7b810-9dad", "6ba7b8109dad-") + "}") << false;
        QTest::newRow("uuid in braces") << QByteArray("{" + QByteArray(base).replace("\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"", "\"{6ba7b810-9dad-11d1-80b4-00c04fd430c}\"") + "}") << false;
        // AP8 carries two bytes and needs one "=" to fill its group of four.
        QTest::newRow("base64 without padding") << QByteArray("{" + QByteArray(base).replace("\"blob\":\"\"", "\"blob\":\"AP8\"") + "}") << false;
        // The doubled backslash leaves a JSON escape in the text, so the decoded string has a real
        // newline between two valid groups. A lenient base64 reader would skip it.
        QTest::newRow("base64 with a newline") << QByteArray("{" + QByteArray(base).replace("\"blob\":\"\"", "\"blob\":\"AP8Q\\nAP8Q\"") + "}") << false;
        // "_" and "-" replace "/" and "+" in the URL alphabet, which is not accepted here.
        QTest::newRow("base64 url alphabet") << QByteArray("{" + QByteArray(base).replace("\"blob\":\"\"", "\"blob\":\"_-8Q\"") + "}") << false;
    }
    void readingRules()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, ok);
        const auto result = decodeJSON<Everything>(json);
        // The warning only helps to diagnose a failing row; the comparison below decides the
        // result.
        if (ok && !result)
            qWarning("unexpected failure: %s at %s", result.error().description().c_str(), result.error().path.c_str());
        QCOMPARE(result.has_value(), ok);
    }

    void taggedValues_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("error"); // empty: decodes and encodes back to `json`
        QTest::newRow("labelled case") << QByteArray(R"({"circle":{"radius":2.5}})") << QByteArray();
        QTest::newRow("unlabelled values") << QByteArray(R"({"labelled":{"_0":"a","_1":-4}})") << QByteArray();
        QTest::newRow("no values") << QByteArray(R"({"empty":{}})") << QByteArray();
        QTest::newRow("keyword case") << QByteArray(R"({"delete":{}})") << QByteArray();
        QTest::newRow("recursive") << QByteArray(R"({"nested":{"children":[{"empty":{}},{"nested":{"children":[]}}]}})")
                                   << QByteArray();
        const QByteArray keys = "Invalid number of keys found, expected one.";
        QTest::newRow("no member") << QByteArray("{}") << keys;
        // Unknown names are not counted, so this object has no case at all, just like an empty
        // one.
        QTest::newRow("only foreign members") << QByteArray(R"({"square":{}})") << keys;
        QTest::newRow("two cases") << QByteArray(R"({"empty":{},"circle":{"radius":1}})") << keys;
        // The error is about the number of keys although 7 is no valid case value, so the keys are
        // counted before any case is read.
        QTest::newRow("two cases, one malformed") << QByteArray(R"({"empty":{},"circle":7})") << keys;
        QTest::newRow("nested two cases") << QByteArray(R"({"nested":{"children":[{}]}})") << keys;
        QTest::newRow("case value not an object") << QByteArray(R"({"empty":true})")
                                                   << QByteArray("Expected to decode Dictionary but found a bool instead.");
        QTest::newRow("missing value") << QByteArray(R"({"circle":{}})") << QByteArray("No value associated with key \"radius\".");
    }
    void taggedValues()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, error);
        const auto result = decodeJSON<Shape>(json);
        if (error.isEmpty()) {
            QVERIFY2(result.has_value(), result ? "" : result.error().description().c_str());
            // The rows are written exactly as the encoder would write them, so one text serves as
            // both input and expected output.
            QCOMPARE(encoded(*result), json);
        } else {
            QVERIFY(!result.has_value());
            QCOMPARE(QByteArray::fromStdString(result.error().description()), error);
        }
    }

    void foreignMemberBesideCaseIsIgnored()
    {
        // Unknown members appear both inside the case and beside it, and neither may disturb the
        // result.
        const QByteArray input(R"({"circle":{"radius":1,"colour":"red"},"note":"x"})");
        const auto result = decodeJSON<Shape>(input);
        QVERIFY(result.has_value());
        QCOMPARE(*result, Shape{Shape::circle{1}});
    }

    void nonFiniteFailsTheWholeEncode()
    {
        for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
            // The bad number sits in the second child, after one that encodes well. JSON cannot
            // express NaN or infinity, so the call must return an error instead of the part
            // already written. The path counts from 0, hence "Index 1".
            const auto result = encodeJSON(Shape{Shape::nested{{Shape{Shape::empty{}}, Shape{Shape::circle{bad}}}}});
            QVERIFY(!result.has_value());
            QCOMPARE(result.error().kind, CodingError::Kind::invalidValue);
            QCOMPARE(QByteArray::fromStdString(result.error().path), QByteArray("nested.children.Index 1.circle.radius"));
        }
    }

    void renamedFields()
    {
        // "sessionID" is the C++ name and not a JSON key here, so its value must not replace "s1".
        const QByteArray input(R"({"session_id":"s1","tool_name":null,"sessionID":"no"})");
        const QByteArray output(R"({"session_id":"s2","tool_name":"Bash"})");
        const auto value = decodeJSON<SnakeCase>(input);
        QVERIFY(value.has_value());
        QCOMPARE(value->sessionID, std::string("s1"));
        QVERIFY(!value->toolName);
        QCOMPARE(*encodeJSON(SnakeCase{"s2", "Bash"}), output);
    }

    void invalidUtf8IsReplacedWhenWriting()
    {
        // FF never occurs in UTF-8 and becomes U+FFFD, written EF BF BD. The literal is split
        // because "b" would otherwise be read as another hex digit of the escape.
        SnakeCase value{"a\xFF" "b", std::nullopt};
        QCOMPARE(*encodeJSON(value), QByteArray("{\"session_id\":\"a\xEF\xBF\xBD" "b\"}"));
    }

    void datesCountFrom2001()
    {
        // 978307200 is the Unix time of 2001-01-01 00:00 UTC, the zero point of Date.
        QCOMPARE(Date::fromUnixSeconds(978307200.0).secondsSinceReference, 0.0);
        QCOMPARE(Date{0}.toDateTime(), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
        // One day and 1.5 seconds after the reference: 86400 + 1.5 = 86401.5.
        QCOMPARE(*encodeJSON(Date::fromDateTime(QDateTime(QDate(2001, 1, 2), QTime(0, 0, 1, 500), Qt::UTC))),
                 QByteArray("86401.5"));
    }

    // Text that would build a huge or deep tree is refused while it is read, and says why.
    void treeLimits_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("error");
        const auto repeated = [](const char* part, int times) {
            QByteArray text;
            for (int i = 0; i < times; ++i)
                text += part;
            return text;
        };
        QTest::newRow("512 deep") << repeated("[", 512) + repeated("]", 512) << QByteArray();
        QTest::newRow("513 deep") << repeated("[", 513) + repeated("]", 513) << QByteArray("Too many nested arrays or dictionaries.");
        // The brackets are never closed, yet the error is about depth. Parsing must therefore stop
        // at the limit rather than read on to the end.
        QTest::newRow("16 MiB of [") << QByteArray(16 * 1024 * 1024, '[') << QByteArray("Too many nested arrays or dictionaries.");
        // The outer array counts as well: 199,998 repeated objects, the last one and the array
        // make exactly 200,000 values. The next row has one more.
        QTest::newRow("199,999 empty objects") << "[" + repeated("{},", 199'998) + "{}]" << QByteArray();
        QTest::newRow("200,000 empty objects") << "[" + repeated("{},", 199'999) + "{}]" << QByteArray("Too many values.");
        // Shows that keys are counted: 100,001 members give 200,002 keys and numbers, plus the
        // object. Without the keys the total would be 100,002 and would pass. Repeating the same
        // key does not lower the count.
        QTest::newRow("keys count") << "{" + repeated("\"k\":0,", 100'000) + "\"k\":0}" << QByteArray("Too many values.");
        QTest::newRow("not JSON") << QByteArray("[1,") << QByteArray("The given data was not valid JSON.");
        QTest::newRow("trailing text") << QByteArray("[1] 2") << QByteArray("The given data was not valid JSON.");
    }
    void treeLimits()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, error);
        const auto parsed = Json::parse(text);
        // An empty error column means that the text must parse.
        QCOMPARE(parsed.has_value(), error.isEmpty());
        if (!parsed)
            QCOMPARE(QByteArray::fromStdString(parsed.error().description()), error);
    }
};

QTEST_APPLESS_MAIN(tst_JsonCoder)
#include "tst_JsonCoder.moc"
