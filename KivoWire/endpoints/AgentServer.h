#pragma once

#include "KivoWire/coding/Channel.h"
#include "KivoWire/coding/Date.h"
#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Text.h"
#include "KivoWire/pairing/PairedDevice.h"
#include "KivoWire/pairing/PairingLink.h"
#include "KivoWire/transport/WireConnection.h"

#include <QCoroTask>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class QThread;
class QTimer;

namespace KivoWire {

namespace detail {
class Listener;
}

// One authenticated phone connection. Services key their per-phone state by the link object itself:
// a phone that reconnects arrives with a new link. Every operation may be called from any thread.
class PeerLink {
public:
    PeerLink(QUuid deviceID, std::string deviceName, std::shared_ptr<WireConnection> wire)
        : deviceID(deviceID), deviceName(std::move(deviceName)), wire(std::move(wire))
    {
    }

    const QUuid deviceID;
    const std::string deviceName; // the name stored at pairing
    const std::shared_ptr<WireConnection> wire;

    // A binary frame (video, pty), counted in queuedBytes.
    void send(Frame frame) const { wire->send(std::move(frame)); }
    // A JSON message on `channel`; a message that cannot be encoded is dropped without a word.
    template <class Message>
    void send(const Message& message, Channel channel) const
    {
        if (auto frame = makeFrame(channel, message))
            wire->send(std::move(*frame));
    }
    // Bytes handed to the network and not yet taken by the phone.
    qint64 queuedBytes() const { return wire->queuedBytes(); }
    // Stops and resumes reading what the phone sends (counted; any thread): see WireConnection.
    void pauseReading() const { wire->pauseReading(); }
    void resumeReading() const { wire->resumeReading(); }
};

// The listening side of the wire protocol: the main listener for paired phones, the pairing listener
// of an open invitation, the handshake on every connection, pairing, and the list of paired and
// connected phones. Every service frame of an identified phone goes to onFrame with its PeerLink.
//
// All state lives on the thread the server was created on (the main thread), and every callback is
// invoked there. Listeners run their accept callbacks on a thread named "mackivo.agent.listener".
// The server never persists devices itself: onDevicesChanged tells its owner.
class AgentServer : public QObject {
    Q_OBJECT

public:
    struct Status {
        struct listening {
            std::uint16_t port = 0;
            bool operator==(const listening&) const = default;
        };
        struct failed {
            std::string message;
            bool operator==(const failed&) const = default;
        };
        struct stopped {
            bool operator==(const stopped&) const = default;
        };
        std::variant<stopped, listening, failed> value;
        bool operator==(const Status&) const = default;
    };

    struct ConnectedPeer {
        QUuid id;
        std::string name;
        Date since;
        bool operator==(const ConnectedPeer&) const = default;
    };

    // How an open invitation ended, and which one it was.
    struct PairingEnd {
        struct paired {
            PairedDevice device;
            bool operator==(const paired&) const = default;
        };
        struct withdrawn {
            bool operator==(const withdrawn&) const = default;
        };
        // A newer invitation took its place.
        struct replaced {
            bool operator==(const replaced&) const = default;
        };
        struct expired {
            bool operator==(const expired&) const = default;
        };
        PairingLink invitation;
        std::variant<paired, withdrawn, replaced, expired> value;
        bool operator==(const PairingEnd&) const = default;
    };
    using PairingEndReason = std::variant<PairingEnd::withdrawn, PairingEnd::replaced, PairingEnd::expired>;

    // Why a listener could not be made ready.
    struct Error {
        std::string message;
        const std::string& description() const { return message; }
        bool operator==(const Error&) const = default;
    };

    static constexpr std::chrono::milliseconds defaultHandshakeTimeout{10000};
    // Refused pairing handshakes are summed up in at most one log line per address this often.
    static constexpr std::chrono::milliseconds defaultRefusalSummaryInterval{10000};
    // Connections still in their TLS handshake: at most this many from one address, and in all.
    // Past either bound the oldest such connection (of that address, or of all) is closed, so a
    // flood costs a bounded number of descriptors and a phone arriving in it still gets through.
    static constexpr std::size_t maxHandshakesPerAddress = 32;
    static constexpr std::size_t maxHandshakes = 256;
    // The longest device name a pairing request may carry, in UTF-8 bytes.
    static constexpr std::size_t maxDeviceNameLength = 256;

    AgentServer(QUuid agentID, std::string agentName, std::uint16_t requestedPort, std::vector<PairedDevice> devices,
                std::chrono::milliseconds handshakeTimeout = defaultHandshakeTimeout,
                std::chrono::milliseconds refusalSummaryInterval = defaultRefusalSummaryInterval, QObject* parent = nullptr);
    ~AgentServer() override;

    // Starts the main listener, or rebuilds it with the current device keys. The first start asks for
    // the requested port (0: any); every later one for the port the first one got.
    //
    // Starts and stops run one at a time, in order. Requests that arrive while one runs are served
    // together by one more run: a start requested while another start is waiting to run shares its
    // result, so any number of overlapping requests costs at most two rebuilds.
    QCoro::Task<std::expected<void, Error>> start();
    // Withdraws the invitation, says goodbye to every identified phone and closes the main listener.
    QCoro::Task<> stop();
    // Opens a one-time pairing invitation on a fresh port, replacing any open one. The first pairing
    // request that completes uses it up: every other connection made with it is closed, and so is
    // each connection of an invitation that is withdrawn, expires or is replaced.
    QCoro::Task<std::expected<PairingLink, Error>> openPairing(std::string host);
    // Withdraws the open invitation, if any; pairingEnded says why.
    void closePairing(PairingEndReason reason = PairingEnd::withdrawn{});
    // Forgets a device, says goodbye to its live connection and rebuilds the main listener without its key.
    QCoro::Task<std::expected<void, Error>> removeDevice(QUuid id);

    // Adds devices that were paired earlier but could not be read when the server was made (a secret
    // store that failed for a moment), and rebuilds the main listener so that their keys work.
    // Devices already known are kept as they are. onDevicesChanged is not called: the caller has them.
    void restoreDevices(const std::vector<PairedDevice>& devices);

    std::optional<std::uint16_t> listeningPort() const;

    const QUuid& agentID() const { return m_agentID; }
    const std::string& agentName() const { return m_agentName; }
    const Status& status() const { return m_status; }
    const std::vector<PairedDevice>& devices() const { return m_devices; }
    const std::optional<PairingLink>& pairing() const { return m_pairing; }
    const std::vector<ConnectedPeer>& connected() const { return m_connected; }

    std::function<void(const std::shared_ptr<PeerLink>&, const Frame&)> onFrame;
    std::function<void(const std::shared_ptr<PeerLink>&)> onPeerGone;
    std::function<void(const std::vector<PairedDevice>&)> onDevicesChanged;
    // Where the server's log lines go; the server writes them in Text::LogLine's form, so outside
    // text in them (device names, addresses) is escaped and clipped.
    Text::LogSink log;

signals:
    void statusChanged();
    void devicesChanged();
    void pairingChanged();
    void connectedChanged();
    // An open invitation ended: a phone paired with it, or it was withdrawn, replaced or let expire.
    // Emitted after `pairing` has changed.
    void pairingEnded(const KivoWire::AgentServer::PairingEnd& end);

private:
    struct Session;
    struct ListenerJob;
    using StartResult = std::expected<void, Error>;

    QCoro::Task<std::expected<std::uint16_t, Error>> listen(detail::Listener* listener, std::uint16_t port);
    QCoro::Task<> cancelAndWait(detail::Listener* listener);
    detail::Listener* makeListener(std::vector<PreSharedKey> keys, std::uint64_t invitation);
    void dropPairingListener();
    void accept(qintptr descriptor, const SecureTransport::Parameters& parameters, std::uint64_t invitation);
    void admitHandshake(const std::shared_ptr<WireConnection>& wire, const QString& host);
    void handshakeDone(const WireConnection* wire);
    void handleFrame(const std::shared_ptr<Session>& session, const Frame& frame);
    void handleControl(const std::shared_ptr<Session>& session, const ControlMessage& message);
    void pair(const std::shared_ptr<Session>& session, const PairRequest& request);
    void ended(std::shared_ptr<Session> session, const std::optional<WireError>& error);
    void refusedPairing(const QString& host);
    void closeEndedInvitationConnections();
    QFuture<StartResult> requestListenerJob(bool stop);
    QCoro::Task<> runListenerJobs();
    QCoro::Task<StartResult> startListener();
    QCoro::Task<> stopListener();
    void setStatus(Status status);
    void setPairing(std::optional<PairingLink> pairing);
    void endPairing(decltype(PairingEnd::value) how);
    void removeConnected(const QUuid& id);
    void restartInBackground();
    void trimWhenQuiet();

    const QUuid m_agentID;
    const std::string m_agentName;
    const std::uint16_t m_requestedPort;
    const std::chrono::milliseconds m_handshakeTimeout;
    const std::chrono::milliseconds m_refusalSummaryInterval;

    Status m_status;
    std::vector<PairedDevice> m_devices;
    std::optional<PairingLink> m_pairing;
    std::vector<ConnectedPeer> m_connected;
    std::optional<std::uint16_t> m_boundPort;

    detail::Listener* m_mainListener = nullptr;
    detail::Listener* m_pairingListener = nullptr;
    std::map<QUuid, std::shared_ptr<WireConnection>> m_wires;
    QThread* m_listenerThread = nullptr;

    // Starts and stops waiting to run, in order; a request joins the last one when it is of its kind.
    std::deque<std::shared_ptr<ListenerJob>> m_listenerJobs;
    bool m_listenerJobsRunning = false;

    // Every invitation gets a number; connections remember the one they came through.
    std::uint64_t m_lastInvitation = 0;
    std::uint64_t m_openInvitation = 0; // 0: none open
    std::vector<std::weak_ptr<Session>> m_pairingSessions;

    // Connections in their TLS handshake, oldest first, and their remote addresses.
    std::deque<std::pair<std::weak_ptr<WireConnection>, QString>> m_handshakes;
    // Connections that have not (yet) said hello as a paired device.
    std::size_t m_unidentified = 0;
    bool m_trimScheduled = false;

    // Pairing handshakes refused for a wrong key since the last summary, by address.
    std::map<QString, int> m_refusedPairings;
    QTimer* m_refusalSummary = nullptr;
};

} // namespace KivoWire

Q_DECLARE_METATYPE(KivoWire::AgentServer::PairingEnd)
