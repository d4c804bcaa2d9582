// Remote input on X11 through XTest: absolute motion on the root window, buttons, and keys found in
// the server's keyboard mapping. A character the mapping has no key for is typed through a spare
// keycode (one without keysyms) given that character's keysym for a while.
//
// Applications read a changed keyboard mapping lazily: they learn of it from a MappingNotify and
// fetch it when they get to that event, possibly after later changes were made. Giving one keycode
// a new keysym for every character would therefore let them read a press as a later character.
// So characters get a small pool of spare keycodes, one per distinct character; a keycode gets
// another character only when it has not been used for `settleTime`, and every spare keycode gets
// its empty mapping back once typing has been quiet for that long. The characters coming next get
// their keycodes together, in one change where the keycodes allow. Nothing here waits for a keycode
// to settle: the caller is told when to come back (readyAt), and a device that is let go while its
// last characters are being read stays until they are, then gives its spare keycodes back.
#include "MacKivoAgent/platform/InputDevice.h"

#include "MacKivoAgent/platform/linux/X11Connection.h"
#include "MacKivoAgent/screen/Logging.h"

#include <QTimer>

#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace MacKivo {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a client may take to read a changed mapping before its keycode changes again. Spare
// keycodes are rarely next to each other (19 of them, scattered, in Xvfb's default mapping), so a
// batch is one change per keycode, and a Qt application reloads its whole keymap for each: 100 ms
// was seen to be too short for a batch of 16 under load.
constexpr auto settleTime = 300ms;
// Spare keycodes used for characters at most.
constexpr std::size_t maximumSpareKeycodes = 16;
// After a failed connection, the next attempt waits this long.
constexpr auto reconnectDelay = 1s;

class XTestInputDevice final : public InputDevice {
public:
    XTestInputDevice()
    {
        m_restoreTimer.setSingleShot(true);
        QObject::connect(&m_restoreTimer, &QTimer::timeout, [this] {
            restoreSpareKeycodes(false);
            // A lingering device whose keycodes are all back goes, outside its own timer's signal.
            if (lingering.device == this && !m_restoreTimer.isActive())
                QTimer::singleShot(0, [] {
                    if (lingering.device && !lingering.device->m_restoreTimer.isActive())
                        delete std::exchange(lingering.device, nullptr);
                });
        });
    }

    ~XTestInputDevice() override
    {
        m_restoreTimer.stop();
        releaseAll();
        if (!m_x || m_x->failed())
            return;
        // Whatever has not settled yet goes back now too: the process is ending.
        restoreSpareKeycodes(true);
        // A round trip: the server has handled all of it before the connection closes.
        std::free(xcb_get_input_focus_reply(m_x->get(), xcb_get_input_focus(m_x->get()), nullptr));
    }

    // Nobody uses the device any more: the keys it holds go up, and it is deleted once its spare
    // keycodes have settled and gone back (at once when none waits; at the latest when the process
    // ends). Until then it is the lingering device, which inputDevice() hands out again.
    static void retire(XTestInputDevice* device)
    {
        device->releaseAll();
        device->restoreSpareKeycodes(false);
        if (device->m_restoreTimer.isActive())
            lingering.device = device;
        else
            delete device;
    }

    // The device let go while its spare keycodes settle.
    struct Lingering {
        XTestInputDevice* device; // static, so null at first
        ~Lingering() { delete std::exchange(device, nullptr); }
    };
    static inline Lingering lingering;

    void moveTo(int x, int y) override
    {
        if (!connected())
            return;
        xcb_test_fake_input(m_x->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_x->root(),
                            std::int16_t(std::clamp(x, -32768, 32767)), std::int16_t(std::clamp(y, -32768, 32767)), 0);
        xcb_flush(m_x->get());
    }

    void button(int number, bool down) override
    {
        if (!connected() || number < 1 || number > 255)
            return;
        fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, std::uint8_t(number));
        xcb_flush(m_x->get());
    }

    bool key(std::uint32_t keysym, bool down) override
    {
        if (!connected())
            return true;
        readMappingChanges();
        const bool posted = down ? press(keysym) : (release(keysym), true);
        xcb_flush(m_x->get());
        return posted;
    }

    std::size_t typeText(std::u32string_view text) override
    {
        if (!connected())
            return text.size();
        readMappingChanges();
        std::size_t typed = 0;
        for (; typed < text.size(); ++typed) {
            const char32_t c = text[typed];
            const std::uint32_t keysym = Keysym::forCharacter(c);
            if (const auto found = find(keysym)) {
                strike(found->keycode, found->shifted);
                continue;
            }
            bool settling = false;
            if (Spare* spare = spareFor(keysym, text.substr(typed), settling)) {
                strike(spare->keycode, false);
                spare->lastUsed = Clock::now();
            } else if (settling) {
                break;
            } else {
                qCDebug(lcScreen) << "no keycode to type" << Qt::hex << std::uint32_t(c);
            }
        }
        xcb_flush(m_x->get());
        scheduleRestore();
        return typed;
    }

    Clock::time_point readyAt() const override { return m_readyAt; }

private:
    struct Found {
        xcb_keycode_t keycode = 0;
        bool shifted = false;
    };
    struct Spare {
        xcb_keycode_t keycode = 0;
        std::uint32_t keysym = 0; // 0: its own empty mapping
        Clock::time_point lastUsed;
        bool held = false;
    };
    struct Held {
        std::uint32_t keysym = 0;
        xcb_keycode_t keycode = 0;
    };

    // Lets go of every key this device holds.
    void releaseAll()
    {
        if (m_x && !m_x->failed()) {
            for (const Held& held : m_heldKeys)
                fake(XCB_KEY_RELEASE, held.keycode);
            xcb_flush(m_x->get());
        }
        m_heldKeys.clear();
        for (Spare& spare : m_spares)
            spare.held = false;
    }

    // Opens the display on first use (and again after it failed, at most once per reconnectDelay).
    bool connected()
    {
        if (m_x && !m_x->failed())
            return true;
        if (m_x) {
            qCDebug(lcScreen) << "lost the X connection for input";
            m_x.reset();
            m_heldKeys.clear();
            m_spares.clear();
        }
        const Clock::time_point now = Clock::now();
        if (m_lastAttempt && now - *m_lastAttempt < reconnectDelay)
            return false;
        m_lastAttempt = now;
        auto opened = X11::Connection::open();
        if (!opened) {
            qCDebug(lcScreen) << "no display for input";
            return false;
        }
        const xcb_query_extension_reply_t* xtest = xcb_get_extension_data((*opened)->get(), &xcb_test_id);
        if (!xtest || !xtest->present) {
            qCWarning(lcScreen) << "the X server has no XTest extension: remote input is off";
            return false;
        }
        m_x = std::move(*opened);
        m_lastAttempt.reset();
        loadMapping(true);
        return true;
    }

    void fake(std::uint8_t type, std::uint8_t detail)
    {
        xcb_test_fake_input(m_x->get(), type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }

    // The server's keyboard mapping; the first time also the spare keycodes.
    void loadMapping(bool chooseSpares)
    {
        xcb_connection_t* c = m_x->get();
        const xcb_setup_t* setup = xcb_get_setup(c);
        m_minKeycode = setup->min_keycode;
        m_maxKeycode = setup->max_keycode;
        auto reply = X11::own(xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, m_minKeycode, std::uint8_t(m_maxKeycode - m_minKeycode + 1)), nullptr));
        m_keysyms.clear();
        m_perKeycode = 0;
        if (!reply)
            return;
        m_perKeycode = reply->keysyms_per_keycode;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
        m_keysyms.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
        if (!chooseSpares)
            return;
        m_spares.clear();
        // From the top: the highest keycodes are the least likely to be on a real keyboard.
        for (int keycode = m_maxKeycode; keycode >= m_minKeycode && m_spares.size() < maximumSpareKeycodes; --keycode) {
            const auto begin = m_keysyms.begin() + std::ptrdiff_t(keycode - m_minKeycode) * m_perKeycode;
            if (std::all_of(begin, begin + m_perKeycode, [](xcb_keysym_t keysym) { return keysym == 0; }))
                m_spares.push_back({xcb_keycode_t(keycode), 0, {}, false});
        }
        if (m_spares.empty())
            qCDebug(lcScreen) << "the keyboard mapping has no spare keycode: characters without a key are left out";
    }

    // Another client (or this one) changed the mapping: read it again before looking keys up.
    void readMappingChanges()
    {
        bool changed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_x->get())) {
            if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY
                && reinterpret_cast<xcb_mapping_notify_event_t*>(event)->request == XCB_MAPPING_KEYBOARD)
                changed = true;
            std::free(event);
        }
        if (changed)
            loadMapping(false);
    }

    bool isSpare(xcb_keycode_t keycode) const
    {
        return std::any_of(m_spares.begin(), m_spares.end(), [&](const Spare& spare) { return spare.keycode == keycode; });
    }

    // The key typing a keysym without modifiers (first column) or with Shift (second column).
    std::optional<Found> find(std::uint32_t keysym) const
    {
        if (m_perKeycode == 0 || keysym == 0)
            return std::nullopt;
        for (int column = 0; column < std::min(m_perKeycode, 2); ++column) {
            for (int keycode = m_minKeycode; keycode <= m_maxKeycode; ++keycode) {
                if (m_keysyms[std::size_t(keycode - m_minKeycode) * m_perKeycode + column] == keysym && !isSpare(xcb_keycode_t(keycode)))
                    return Found{xcb_keycode_t(keycode), column == 1};
            }
        }
        return std::nullopt;
    }

    bool shiftHeld() const
    {
        return std::any_of(m_heldKeys.begin(), m_heldKeys.end(),
                           [](const Held& held) { return held.keysym == Keysym::Shift_L || held.keysym == Keysym::Shift_R; });
    }

    // Presses a keycode, with Shift around the press when the keysym is on the shifted level and
    // Shift is not held already.
    void pressKeycode(xcb_keycode_t keycode, bool shifted)
    {
        const auto shift = shifted && !shiftHeld() ? find(Keysym::Shift_L) : std::nullopt;
        if (shift)
            fake(XCB_KEY_PRESS, shift->keycode);
        fake(XCB_KEY_PRESS, keycode);
        if (shift)
            fake(XCB_KEY_RELEASE, shift->keycode);
    }

    void strike(xcb_keycode_t keycode, bool shifted)
    {
        pressKeycode(keycode, shifted);
        fake(XCB_KEY_RELEASE, keycode);
    }

    // False when the spare keycode the keysym needs has not settled yet (nothing is posted then).
    bool press(std::uint32_t keysym)
    {
        const auto found = find(keysym);
        bool settling = false;
        Spare* spare = found ? nullptr : spareFor(keysym, {}, settling);
        if (settling)
            return false;
        if (std::any_of(m_heldKeys.begin(), m_heldKeys.end(), [&](const Held& held) { return held.keysym == keysym; }))
            release(keysym); // pressed again without a release: the key goes up first
        if (found) {
            pressKeycode(found->keycode, found->shifted);
            m_heldKeys.push_back({keysym, found->keycode});
        } else if (spare) {
            fake(XCB_KEY_PRESS, spare->keycode);
            spare->held = true;
            m_heldKeys.push_back({keysym, spare->keycode});
        }
        return true;
    }

    void release(std::uint32_t keysym)
    {
        const auto held = std::find_if(m_heldKeys.begin(), m_heldKeys.end(), [&](const Held& h) { return h.keysym == keysym; });
        if (held == m_heldKeys.end())
            return; // not pressed here
        fake(XCB_KEY_RELEASE, held->keycode);
        for (Spare& spare : m_spares) {
            if (spare.keycode == held->keycode) {
                spare.held = false;
                spare.lastUsed = Clock::now();
                scheduleRestore();
            }
        }
        m_heldKeys.erase(held);
    }

    // Gives spare keycodes new keysyms (0: their empty mapping back), one request per run of
    // consecutive keycodes, so that clients read the change once.
    void setMappings(std::vector<std::pair<Spare*, std::uint32_t>> changes)
    {
        std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.first->keycode < b.first->keycode; });
        for (std::size_t first = 0; first < changes.size();) {
            std::size_t last = first;
            while (last + 1 < changes.size() && changes[last + 1].first->keycode == changes[last].first->keycode + 1)
                ++last;
            std::vector<xcb_keysym_t> keysyms;
            for (std::size_t i = first; i <= last; ++i) {
                keysyms.insert(keysyms.end(), 2, changes[i].second);
                changes[i].first->keysym = changes[i].second;
            }
            xcb_change_keyboard_mapping(m_x->get(), std::uint8_t(last - first + 1), changes[first].first->keycode, 2, keysyms.data());
            first = last + 1;
        }
    }

    // The spare keycode typing this keysym. Without one, the keysyms without a key that come next
    // in `upcoming` (this one first) get spare keycodes together: free ones, then those unused for
    // longest, once they have settled. Nothing while those have not settled yet (`settling` is
    // set, and readyAt() says when they will have), or when no spare keycode is left.
    Spare* spareFor(std::uint32_t keysym, std::u32string_view upcoming, bool& settling)
    {
        const auto holding = [&](std::uint32_t wanted) -> Spare* {
            for (Spare& spare : m_spares)
                if (spare.keysym == wanted)
                    return &spare;
            return nullptr;
        };
        if (Spare* spare = holding(keysym))
            return spare;
        std::vector<std::uint32_t> wanted{keysym};
        std::vector<Spare*> keep; // already typing one of the keysyms coming next
        for (const char32_t c : upcoming) {
            if (wanted.size() + keep.size() >= m_spares.size())
                break;
            const std::uint32_t next = Keysym::forCharacter(c);
            if (std::find(wanted.begin(), wanted.end(), next) != wanted.end() || find(next))
                continue;
            if (Spare* spare = holding(next)) {
                if (std::find(keep.begin(), keep.end(), spare) == keep.end())
                    keep.push_back(spare);
                continue;
            }
            wanted.push_back(next);
        }
        std::vector<Spare*> candidates;
        for (Spare& spare : m_spares)
            if (!spare.held && std::find(keep.begin(), keep.end(), &spare) == keep.end())
                candidates.push_back(&spare);
        // Free ones first, then the least recently used.
        std::sort(candidates.begin(), candidates.end(), [](const Spare* a, const Spare* b) {
            if ((a->keysym == 0) != (b->keysym == 0))
                return a->keysym == 0;
            return a->lastUsed < b->lastUsed;
        });
        if (candidates.empty())
            return nullptr;
        candidates.resize(std::min(candidates.size(), wanted.size()));
        wanted.resize(candidates.size());
        if (const auto settled = settledAt(candidates); settled > Clock::now()) {
            xcb_flush(m_x->get());
            m_readyAt = settled;
            settling = true;
            return nullptr;
        }
        std::vector<std::pair<Spare*, std::uint32_t>> changes;
        for (std::size_t i = 0; i < candidates.size(); ++i)
            changes.emplace_back(candidates[i], wanted[i]);
        setMappings(std::move(changes));
        return holding(keysym);
    }

    // When the last use of any of these keycodes with a character is `settleTime` past, so that its
    // clients have read their mapping before it changes (the distant past when none has one).
    static Clock::time_point settledAt(const std::vector<Spare*>& spares)
    {
        Clock::time_point latest{};
        for (const Spare* spare : spares)
            if (spare->keysym != 0)
                latest = std::max(latest, spare->lastUsed);
        return latest == Clock::time_point{} ? latest : latest + settleTime;
    }

    void scheduleRestore()
    {
        m_restoreTimer.start(std::chrono::duration_cast<std::chrono::milliseconds>(settleTime * 2));
    }

    // Gives the spare keycodes their empty mapping back: those that have settled, or all of them.
    void restoreSpareKeycodes(bool all)
    {
        if (!m_x || m_x->failed())
            return;
        const Clock::time_point now = Clock::now();
        bool pending = false;
        std::vector<std::pair<Spare*, std::uint32_t>> changes;
        for (Spare& spare : m_spares) {
            if (spare.keysym == 0 || spare.held)
                continue;
            if (!all && now - spare.lastUsed < settleTime) {
                pending = true;
                continue;
            }
            changes.emplace_back(&spare, 0);
        }
        setMappings(std::move(changes));
        xcb_flush(m_x->get());
        if (pending && !all)
            scheduleRestore();
    }

    std::unique_ptr<X11::Connection> m_x;
    std::optional<Clock::time_point> m_lastAttempt;
    int m_minKeycode = 8;
    int m_maxKeycode = 255;
    int m_perKeycode = 0;
    std::vector<xcb_keysym_t> m_keysyms;
    std::vector<Spare> m_spares;
    std::vector<Held> m_heldKeys;
    QTimer m_restoreTimer;
    Clock::time_point m_readyAt;
};

} // namespace

std::shared_ptr<InputDevice> X11::inputDevice()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return nullptr;
    static std::weak_ptr<InputDevice> current;
    if (auto device = current.lock())
        return device;
    XTestInputDevice* made = std::exchange(XTestInputDevice::lingering.device, nullptr);
    if (!made)
        made = new XTestInputDevice;
    auto device = std::shared_ptr<XTestInputDevice>(made, &XTestInputDevice::retire);
    current = device;
    return device;
}

} // namespace MacKivo
