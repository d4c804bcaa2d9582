#pragma once

#include <string>

namespace KivoWire {

// Why a value could not be written as JSON or read from it.
struct CodingError {
    enum class Kind {
        invalidValue,  // encoding: the value cannot be represented (a non-finite number)
        dataCorrupted, // not JSON at all, or a value of the right type in the wrong form
        typeMismatch,  // a value of another JSON type, or a tagged value without exactly one case
        keyNotFound,   // a required member is missing
        valueNotFound, // a required value is null
    };

    Kind kind = Kind::dataCorrupted;
    // Where in the document, as member names and indices joined by dots ("hello._0.role").
    std::string path;
    std::string message;

    // The user-facing text: the message alone, as peers and tests expect it.
    const std::string& description() const { return message; }

    bool operator==(const CodingError&) const = default;
};

} // namespace KivoWire
