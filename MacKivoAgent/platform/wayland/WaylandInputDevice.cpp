// Remote input on a Wayland desktop: what the injector posts goes to the remote-desktop session of
// a running stream. Motion picks the session whose source holds the point (the newest one when
// none does) and is given relative to that source; buttons, the wheel and keys follow it.
//
// Keys are keysyms, which the compositor turns into key codes of the desktop's keymap with the
// modifiers their level needs; a keysym the keymap cannot produce is dropped by the compositor
// (press and release alike). Text is typed as the keysyms a keymap names its characters by, and
// which characters the keymap has is read from the desktop (once per session, as one of its
// clients), so the injector can leave out the others and say so. A session whose keyboard brings
// its own keymap (the compositor's virtual keyboard) types every character.
#include "MacKivoAgent/platform/wayland/WaylandScreen.h"
#include "MacKivoAgent/screen/Logging.h"

#include <algorithm>
#include <chrono>

namespace MacKivo::Wayland {

namespace {

std::vector<std::weak_ptr<RemoteDesktopSession>>& sessions()
{
    static std::vector<std::weak_ptr<RemoteDesktopSession>> list;
    return list;
}

bool contains(const ScreenRect& frame, double x, double y)
{
    return x >= frame.x && y >= frame.y && x < frame.x + frame.width && y < frame.y + frame.height;
}

// evdev's codes of the pointer buttons.
constexpr int buttonLeft = 0x110;
constexpr int buttonRight = 0x111;
constexpr int buttonMiddle = 0x112;

class SessionInputDevice final : public InputDevice {
public:
    void moveTo(int x, int y) override
    {
        const auto live = liveSessions();
        if (live.empty())
            return;
        auto chosen = std::find_if(live.rbegin(), live.rend(),
                                   [x, y](const auto& session) { return contains(session->frame(), x, y); });
        const auto& session = chosen != live.rend() ? *chosen : live.back();
        m_current = session;
        const ScreenRect frame = session->frame();
        session->pointerMotion(x - frame.x, y - frame.y);
    }

    void button(int number, bool down) override
    {
        const auto session = current();
        if (!session)
            return;
        switch (number) {
        case 1: return session->pointerButton(buttonLeft, down);
        case 2: return session->pointerButton(buttonMiddle, down);
        case 3: return session->pointerButton(buttonRight, down);
        default: break;
        }
        // A wheel button is one step, taken when pressed.
        if (!down)
            return;
        using Axis = RemoteDesktopSession::Axis;
        switch (number) {
        case 4: return session->pointerAxisDiscrete(Axis::vertical, -1);
        case 5: return session->pointerAxisDiscrete(Axis::vertical, 1);
        case 6: return session->pointerAxisDiscrete(Axis::horizontal, -1);
        case 7: return session->pointerAxisDiscrete(Axis::horizontal, 1);
        default: break;
        }
    }

    bool key(std::uint32_t keysym, bool down) override
    {
        if (const auto session = current())
            session->keyboardKeysym(keysym, down);
        return true;
    }

    std::size_t typeText(std::u32string_view text) override
    {
        const auto session = current();
        if (!session)
            return text.size();
        for (const char32_t c : text) {
            const std::uint32_t keysym = keysymForCharacter(c);
            session->keyboardKeysym(keysym, true);
            session->keyboardKeysym(keysym, false);
        }
        return text.size();
    }

    bool canType(char32_t c) override
    {
        const auto session = current();
        if (!session || session->typesAnyCharacter())
            return true;
        // Read once per session. While it cannot be read, again at the next character (a seat
        // without a keyboard has one from the session's first key on), unless the desktop was slow
        // to answer: then at most once a second.
        using Clock = std::chrono::steady_clock;
        const auto now = Clock::now();
        if (m_keymapSession.lock() != session) {
            m_keymapSession = session;
            m_keysyms.reset();
            m_nextRead = {};
        }
        if (!m_keysyms && now >= m_nextRead) {
            m_keysyms = keymapKeysyms();
            if (!m_keysyms && Clock::now() - now > std::chrono::milliseconds(50))
                m_nextRead = now + std::chrono::seconds(1);
        }
        return !m_keysyms || m_keysyms->contains(keysymForCharacter(c));
    }

private:
    // The session input goes to: the one motion went to last while it runs, else the newest.
    std::shared_ptr<RemoteDesktopSession> current()
    {
        const auto live = liveSessions();
        if (auto session = m_current.lock(); session && std::find(live.begin(), live.end(), session) != live.end())
            return session;
        return live.empty() ? nullptr : live.back();
    }

    std::weak_ptr<RemoteDesktopSession> m_current;
    std::weak_ptr<RemoteDesktopSession> m_keymapSession;
    std::optional<std::unordered_set<std::uint32_t>> m_keysyms;
    std::chrono::steady_clock::time_point m_nextRead;
};

} // namespace

void addLiveSession(const std::shared_ptr<RemoteDesktopSession>& session)
{
    auto& list = sessions();
    std::erase_if(list, [](const auto& entry) { return entry.expired(); });
    list.push_back(session);
    // A session the compositor ended takes no more input.
    QObject::connect(session.get(), &RemoteDesktopSession::closed, session.get(),
                     [raw = session.get()] {
                         std::erase_if(sessions(), [raw](const auto& entry) {
                             const auto held = entry.lock();
                             return !held || held.get() == raw;
                         });
                     });
}

std::vector<std::shared_ptr<RemoteDesktopSession>> liveSessions()
{
    std::vector<std::shared_ptr<RemoteDesktopSession>> live;
    for (const auto& entry : sessions())
        if (auto session = entry.lock())
            live.push_back(std::move(session));
    return live;
}

std::shared_ptr<InputDevice> inputDevice()
{
    static std::weak_ptr<InputDevice> current;
    if (auto device = current.lock())
        return device;
    auto device = std::make_shared<SessionInputDevice>();
    current = device;
    return device;
}

} // namespace MacKivo::Wayland
