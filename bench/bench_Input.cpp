// Remote input's pointer latency on a private Xvfb with openbox: from InputInjector::post(move) to
// the MotionNotify another X client's window receives, beside the baseline measured in the same
// run: the same motion sent by this benchmark itself with xcb_test_fake_input on its own
// connection. The two alternate, move by move, so both see the same server and machine load.
// Per path: median and p99 in microseconds over NIMBREL_INPUT_BENCH_MOVES moves (default 500), and
// the ratio of ours to the baseline (goal: about 1, the injector adding nothing that counts).
// End to end: the same from a phone's `move` sent over loopback TLS to an agent whose screen
// service streams the display, to the MotionNotify, beside the same baseline; the event loop of
// this thread runs the agent and watches the window in both.
#include "bench/support/BenchAgent.h"
#include "bench/support/BenchRun.h"
#include "MacKivoAgent/screen/InputInjector.h"
#include "MacKivoAgent/screen/ScreenService.h"

#include "KivoWire/endpoints/PhoneClient.h"
#include "KivoWire/transport/SecureTransport.h"
#include "support/PrivateX11.h"

#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <xcb/xtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace KivoWire;
using namespace MacKivo;
using BenchRun::fail;

namespace {

constexpr int screenWidth = 1280;
constexpr int screenHeight = 720;

int moves()
{
    const int count = qEnvironmentVariableIntValue("NIMBREL_INPUT_BENCH_MOVES");
    return count > 0 ? count : 500;
}

// A window covering the screen that reports pointer motion, on a connection of its own.
struct Fixture {
    Fixture() : x(screenWidth, screenHeight)
    {
        if (!x.ready())
            fail(QStringLiteral("Xvfb with openbox did not come up"));
        receiver = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(receiver))
            fail(QStringLiteral("no second X connection"));
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(receiver)).data;
        window = xcb_generate_id(receiver);
        const std::uint32_t values[] = {0x304050, 1, XCB_EVENT_MASK_POINTER_MOTION};
        xcb_create_window(receiver, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screenWidth, screenHeight, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(receiver, window);
        std::free(xcb_get_input_focus_reply(receiver, xcb_get_input_focus(receiver), nullptr));
        sender = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(sender))
            fail(QStringLiteral("no third X connection"));
        senderRoot = xcb_setup_roots_iterator(xcb_get_setup(sender)).data->root;
    }
    ~Fixture()
    {
        xcb_disconnect(sender);
        xcb_disconnect(receiver);
    }

    // Nanoseconds from `send` until the window sees the pointer at (px, py). With `runEventLoop`,
    // this thread's event loop runs meanwhile (an agent on it must route the move); without, the wait
    // blocks on the X connection.
    qint64 measure(int px, int py, const std::function<void()>& send, bool runEventLoop)
    {
        QElapsedTimer timer;
        timer.start();
        send();
        while (true) {
            if (runEventLoop)
                QCoreApplication::processEvents();
            while (xcb_generic_event_t* event = runEventLoop ? xcb_poll_for_event(receiver) : xcb_wait_for_event(receiver)) {
                const bool arrived = (event->response_type & 0x7f) == XCB_MOTION_NOTIFY
                    && reinterpret_cast<xcb_motion_notify_event_t*>(event)->root_x == px
                    && reinterpret_cast<xcb_motion_notify_event_t*>(event)->root_y == py;
                std::free(event);
                if (arrived)
                    return timer.nsecsElapsed();
            }
            if (xcb_connection_has_error(receiver))
                fail(QStringLiteral("the X connection closed"));
            if (timer.elapsed() > 5000)
                fail(QStringLiteral("the pointer did not move"));
        }
    }

    X11Test::PrivateX11 x;
    xcb_connection_t* receiver = nullptr;
    xcb_connection_t* sender = nullptr;
    xcb_window_t window = 0;
    xcb_window_t senderRoot = 0;
};
Fixture* fixture = nullptr;

double percentile(std::vector<qint64> values, double p)
{
    std::sort(values.begin(), values.end());
    const auto index = std::size_t(std::clamp(p * double(values.size() - 1) + 0.5, 0.0, double(values.size() - 1)));
    return double(values[index]) / 1000.0;
}

// Moves ours and the baseline's in turn, `moves()` of each, over points spread across the screen;
// each is timed from its send to its motion, with the event loop running when `runEventLoop`.
// Reports medians, p99s and their ratios as counters and a line.
void alternate(benchmark::State& state, const char* what, const std::function<void(int, int)>& oursSend,
               bool runEventLoop)
{
    const int count = moves();
    std::vector<qint64> ours, baseline;
    for (auto _ : state) {
        ours.clear();
        baseline.clear();
        int lastX = screenWidth / 2, lastY = screenHeight / 2;
        // Never the previous point: an unchanged position sends no event.
        const auto next = [&](int x, int y) {
            if (x == lastX && y == lastY)
                ++x;
            lastX = x;
            lastY = y;
            return std::pair{x, y};
        };
        for (int i = 0; i < count; ++i) {
            if (BenchRun::interrupted)
                fail(QStringLiteral("interrupted"));
            const auto [px, py] = next(10 + (i * 37) % (screenWidth - 20), 10 + (i * 23) % (screenHeight - 20));
            ours.push_back(fixture->measure(px, py, [&] { oursSend(px, py); }, runEventLoop));
            const auto [bx, by] = next(screenWidth - px, screenHeight - py);
            baseline.push_back(fixture->measure(bx, by, [&] {
                xcb_test_fake_input(fixture->sender, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, fixture->senderRoot,
                                    std::int16_t(bx), std::int16_t(by), 0);
                xcb_flush(fixture->sender);
            }, runEventLoop));
        }
    }
    const double oursMedian = percentile(ours, 0.5), oursP99 = percentile(ours, 0.99);
    const double baseMedian = percentile(baseline, 0.5), baseP99 = percentile(baseline, 0.99);
    state.counters["ours_median_us"] = oursMedian;
    state.counters["ours_p99_us"] = oursP99;
    state.counters["xtest_median_us"] = baseMedian;
    state.counters["xtest_p99_us"] = baseP99;
    state.counters["median_ratio"] = oursMedian / baseMedian;
    state.counters["p99_ratio"] = oursP99 / baseP99;
    std::printf("%s -> MotionNotify over %d moves: median %.1f us, p99 %.1f us; "
                "xcb_test_fake_input median %.1f us, p99 %.1f us; ratio median %.2f, p99 %.2f\n",
                what, count, oursMedian, oursP99, baseMedian, baseP99, oursMedian / baseMedian, oursP99 / baseP99);
}

void BM_MoveToMotion(benchmark::State& state)
{
    InputInjector injector({0, 0, double(screenWidth), double(screenHeight)});
    // Warm-up: the injector opens its connection on first use.
    injector.post({InputEvent::move{0.5, 0.5}});
    alternate(state, "InputInjector::post(move)", [&](int x, int y) {
        injector.post({InputEvent::move{double(x) / screenWidth, double(y) / screenHeight}});
    }, false);
}

void BM_PhoneMoveToMotion(benchmark::State& state)
{
    const PairedDevice device{QUuid::createUuid(), "Bench phone", SecureTransport::makeKey(), Date::now()};
    auto service = std::make_shared<ScreenService>();
    auto model = BenchRun::startAgent({device}, {service});
    PhoneClient client(device.id, device.name);
    BenchRun::connectPhone(client, *model, device);
    const auto sources = QCoro::waitFor(ScreenCapturer::sources());
    if (!sources || sources->displays.empty())
        fail(QStringLiteral("no display to share"));
    client.send(ScreenMessage{ScreenMessage::start{ScreenSource{ScreenSource::display{sources->displays.front().id}},
                                                    screenWidth, screenHeight, 30}},
                Channel::screen);
    BenchRun::runUntil([&] { return service->sessionCount() == 1; }, 15, QStringLiteral("the stream's start"));
    alternate(state, "a phone's move over the wire (display streaming)", [&](int x, int y) {
        client.send(InputEvent{InputEvent::move{double(x) / screenWidth, double(y) / screenHeight}}, Channel::input);
    }, true);
    client.disconnect();
    QCoro::waitFor(model->stop());
}

} // namespace

BENCHMARK(BM_MoveToMotion)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhoneMoveToMotion)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return BenchRun::main(argc, argv, "bench_Input", fixture); }
