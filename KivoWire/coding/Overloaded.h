#pragma once

namespace KivoWire {

// One visitor made of several lambdas, one per case of a variant: with std::visit, a case that none
// of them takes does not compile.
//   std::visit(overloaded{[](const A&) { ... }, [](const B&) { ... }}, value);
template <class... Lambdas>
struct overloaded : Lambdas... {
    using Lambdas::operator()...;
};

} // namespace KivoWire
