#pragma once

#include "MacKivoAgent/AdvertisedAddress.h"

#include "KivoWire/pairing/PairingLink.h"

#include <QCoroTask>
#include <QDialog>
#include <QPointer>

#include <optional>

class QLabel;
class QPushButton;

namespace MacKivo {

class AgentModel;

// "Pair a Device": opening the window opens a one-time invitation and shows it as a QR code; the
// window switches to a confirmation once a new phone has paired, and closing it (its buttons, the
// window's close button, Escape) withdraws the invitation it opened.
//
// It shows one of three states: the invitation open (the code, the reachability hint, "Copy Link"
// and "Cancel"), "Paired with …" and "Done", or "Opening…" and "Close" while there is no
// invitation of its own (being opened, failed, expired or withdrawn elsewhere).
class PairingWindow : public QDialog {
    Q_OBJECT

public:
    enum class State { open, paired, opening };
    static constexpr int qrSide = 240;

    struct Options {
        // Where the reachability hint looks for this computer's addresses.
        InterfaceList interfaces = systemInterfaceAddresses;
    };

    explicit PairingWindow(AgentModel& model, QWidget* parent = nullptr);
    PairingWindow(AgentModel& model, Options options, QWidget* parent = nullptr);
    ~PairingWindow() override;

    State state() const { return m_state; }
    // The invitation this window opened, while it is open.
    std::optional<KivoWire::PairingLink> invitation() const;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QCoro::Task<> openInvitation();
    void withdraw();
    void copyLink();
    void refresh();
    void showInvitation(const KivoWire::PairingLink& link);

    QPointer<AgentModel> m_model;
    Options m_options;
    std::optional<KivoWire::PairingLink> m_invitation;
    std::size_t m_pairedCount = 0;
    bool m_started = false;
    State m_state = State::opening;
    // What the invitation's state is showing now, to draw the code only when it changes.
    std::optional<KivoWire::PairingLink> m_shown;

    QWidget* m_openPage;
    QLabel* m_code;
    QWidget* m_hintRow;
    QLabel* m_hintIcon;
    QLabel* m_hint;
    QWidget* m_pairedPage;
    QLabel* m_pairedText;
    QPushButton* m_done;
    QWidget* m_openingPage;
};

} // namespace MacKivo
