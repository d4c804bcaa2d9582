#pragma once

#include <chrono>
#include <memory>

class QThread;

namespace KivoWire {

// The one network thread ("mackivo.wire") that does the socket work of every WireConnection, so a
// thousand connections cost one thread. It runs while anyone holds a handle: the first acquire
// starts it, releasing the last handle stops it (waiting for it to finish, so the last handle must
// not be released on the thread itself).
namespace WireThread {

inline constexpr const char* name = "mackivo.wire";

// How long the thread stays awake after work (see Wakefulness): sends are answered by the peer,
// and frames handed to a consumer by its sends, often within that time.
inline constexpr std::chrono::microseconds awakeAfterWork{250};

std::shared_ptr<QThread> acquire();

} // namespace WireThread
} // namespace KivoWire
