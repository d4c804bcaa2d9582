/*
 * Hashes a screen source for both Qt and standard containers, chaining the case number and the
 * identifier through one seed.
 */
#include "KivoWire/screen/ScreenMessage.h"

namespace KivoWire {

std::size_t hashValue(const ScreenSource& source, std::size_t seed)
{
    // Mixing in the case first makes display 5 and window 5 hash from different seeds.
    seed = qHashMulti(seed, source.value.index());
    return std::visit(
        [seed](const auto& c) -> std::size_t {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ScreenSource::app>)
                return qHashMulti(seed, QByteArrayView(c.bundleID.data(), qsizetype(c.bundleID.size())));
            else
                return qHashMulti(seed, c.id);
        },
        source.value);
}

} // namespace KivoWire
