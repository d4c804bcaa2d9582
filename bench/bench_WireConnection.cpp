// WireConnection against a bare QSslSocket with the same TLS settings, measured in the same run.
//
// Each comparison changes one end only: the other end is a bare QSslSocket peer on its own thread
// (a sink or an echo), so the ratio is the cost of WireConnection itself (framing, the
// hop between the consumer's thread and the network thread, the send accounting).
//   throughput: 1 GiB of 64 KiB frames sent by the end under test to a bare sink
//   latency:    10,000 round trips of a 32-byte frame echoed by the peer; median and 99th percentile,
//               and the CPU time of the whole process (both ends) per round trip
// For context, run `openssl speed -evp chacha20-poly1305` (one core): the cipher's own ceiling.
#include "KivoWire/transport/SecureTransport.h"
#include "KivoWire/transport/WireConnection.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace KivoWire;
using Clock = std::chrono::steady_clock;

namespace {

constexpr qint64 framePayload = 64 * 1024;
constexpr qint64 frameCount = 16 * 1024; // 1 GiB of payload
// Sinks count raw decrypted bytes, so the target includes a header for each frame: 16384 frames of
// 65536 payload bytes make exactly 1 GiB, plus 16384 headers.
constexpr qint64 totalBytes = frameCount * (framePayload + qint64(Frame::headerSize));
// Senders test their backlog against this before queuing a frame, so it can pass 8 MiB by less
// than one frame. It holds about 128 frames.
constexpr qint64 sendWindow = 8 * 1024 * 1024;
constexpr int roundTrips = 10000;
constexpr int smallPayload = 32;

const PreSharedKey benchKey{"BENCH", QByteArray(32, '\x42')};

// Each repetition appends one value under its series name. main looks the series up by the same
// strings, so a name changed in one place only makes its line vanish from the summary.
std::map<std::string, std::vector<double>> results;

// Takes a copy, so the stored order stays as it was. The values must not be empty; three give
// index 1, and an even count gives the upper of the two middle ones.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Header and payload in one buffer, so the bare socket puts the same bytes into TLS as the framed
// connection does.
QByteArray frameBytes(qint64 payload) { return Frame{Channel::video, QByteArray(payload, 'v')}.encoded(); }

// A bare TLS server on its own thread that sinks or echoes bytes.
class BarePeer : public QObject {
public:
    // A sink counts and drops bytes, then quits the waiter at totalBytes; an echo writes
    // everything back and never touches the waiter.
    enum Mode { sink, echo };

    // Returns only when the server is listening, so port() is valid at once. The waiter must
    // outlive the peer, which is why the benchmarks declare the loop first. Blocking calls onto
    // m_thread would deadlock if made from that thread itself.
    BarePeer(Mode mode, QEventLoop* waiter) : m_mode(mode), m_waiter(waiter)
    {
        m_thread.setObjectName("bench.peer");
        moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(this, [this] { setUp(); }, Qt::BlockingQueuedConnection);
    }
    ~BarePeer() override
    {
        // The sockets belong to the peer's thread and must be deleted there, while its event loop
        // still runs. Only then can the thread quit, and it must have ended before m_thread is
        // destroyed. Without a client m_socket is null, and deleting it does nothing.
        QMetaObject::invokeMethod(this, [this] { delete m_socket; delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    quint16 port() const { return m_port; }
    Clock::time_point started() const { return m_started; }
    // Read after the waiter's loop has ended: the time is written before the quit is posted, so
    // the benchmark's thread sees the final value.
    Clock::time_point finished() const { return m_finished; }

private:
    void setUp()
    {
        // Created here rather than in the constructor so that the server, and the socket accepted
        // later, live on the peer's thread.
        m_server = new QTcpServer;
        // Port 0 lets the system pick a free one, which is read back on the next line.
        m_server->listen(QHostAddress::LocalHost, 0);
        m_port = m_server->serverPort();
        QObject::connect(m_server, &QTcpServer::newConnection, this, [this] {
            m_socket = new QSslSocket;
            QTcpSocket* plain = m_server->nextPendingConnection();
            // The pending QTcpSocket closes its descriptor when deleted; the duplicate keeps the
            // TCP connection open for the QSslSocket that takes over.
            const qintptr fd = ::dup(int(plain->socketDescriptor()));
            delete plain;
            m_socket->setSocketDescriptor(fd);
            SecureTransport::parameters({benchKey}).applyTo(*m_socket);
            SecureTransport::applySocketOptions(*m_socket);
            m_buffer.resize(256 * 1024);
            QObject::connect(m_socket, &QSslSocket::readyRead, this, [this] { onRead(); });
            QObject::connect(m_socket, &QSslSocket::encrypted, this, [this] { onEncrypted(); });
            m_socket->startServerEncryption();
        });
    }
    void onEncrypted() { m_started = Clock::now(); }
    void onRead()
    {
        if (m_mode == echo) {
            // Returns whatever chunk has arrived, with no regard to frame boundaries, so a bare
            // client has to gather its reply itself.
            m_socket->write(m_socket->readAll());
            return;
        }
        qint64 n;
        // Drains all that is available through one reused buffer, so the sink allocates nothing
        // per frame here.
        while ((n = m_socket->read(m_buffer.data(), m_buffer.size())) > 0)
            m_received += n;
        if (m_mode == sink && m_received >= totalBytes && m_finished == Clock::time_point{}) {
            m_finished = Clock::now();
            // Queued because the loop belongs to another thread and may not be running yet: the
            // framed sender enters exec() only after its last send. A posted quit waits for that,
            // while a direct call before exec() would be lost.
            QMetaObject::invokeMethod(m_waiter, &QEventLoop::quit, Qt::QueuedConnection);
        }
    }

    Mode m_mode;
    QEventLoop* m_waiter;
    QThread m_thread;
    QTcpServer* m_server = nullptr;
    QSslSocket* m_socket = nullptr;
    quint16 m_port = 0;
    QByteArray m_buffer;
    qint64 m_received = 0;
    Clock::time_point m_started, m_finished;
};

// Returns before the connection is made. The handshake goes on in the caller's event loop, which
// leaves time to connect to encrypted first.
std::unique_ptr<QSslSocket> bareClient(quint16 port)
{
    auto socket = std::make_unique<QSslSocket>();
    SecureTransport::parameters({benchKey}).applyTo(*socket);
    // Socket options need an open descriptor, which exists only once the TCP connection is up.
    QObject::connect(socket.get(), &QAbstractSocket::connected, socket.get(),
                     [s = socket.get()] { SecureTransport::applySocketOptions(*s); });
    socket->connectToHostEncrypted("127.0.0.1", port);
    return socket;
}

// Runs a local event loop until ready is emitted, so callers start their clocks after the
// handshake. The signal is connected before start() so that it can't be missed.
std::shared_ptr<WireConnection> readyClient(quint16 port)
{
    auto connection = WireConnection::create("127.0.0.1", port, benchKey);
    QEventLoop loop;
    QObject::connect(connection.get(), &WireConnection::ready, &loop, &QEventLoop::quit);
    connection->start();
    loop.exec();
    return connection;
}

void report(benchmark::State& state, const std::string& name, double seconds)
{
    // Headers count as data here: 2 seconds give slightly more than 512 MiB/s.
    const double mibPerSecond = double(totalBytes) / seconds / (1024.0 * 1024.0);
    results[name].push_back(mibPerSecond);
    // The benchmarks are registered with UseManualTime, so this is the time the library reports.
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(totalBytes);
    state.counters["MiB/s"] = mibPerSecond;
}

void BM_SendBareSocket(benchmark::State& state)
{
    for (auto _ : state) {
        QEventLoop loop;
        BarePeer peer(BarePeer::sink, &loop);
        auto socket = bareClient(peer.port());
        const QByteArray frame = frameBytes(framePayload);
        qint64 sent = 0;
        auto topUp = [&] {
            // Both backlogs count: plaintext not yet encrypted and ciphertext not yet taken by the
            // socket. totalBytes is a whole number of frames, so the sender stops exactly where
            // the sink does.
            while (sent < totalBytes && socket->bytesToWrite() + socket->encryptedBytesToWrite() < sendWindow) {
                socket->write(frame);
                sent += frame.size();
            }
        };
        Clock::time_point start;
        QObject::connect(socket.get(), &QSslSocket::encrypted, [&] { start = Clock::now(); topUp(); });
        // Plaintext is encrypted at once; what frees the window is the socket taking the ciphertext.
        QObject::connect(socket.get(), &QSslSocket::bytesWritten, topUp);
        QObject::connect(socket.get(), &QSslSocket::encryptedBytesWritten, topUp);
        loop.exec();
        // The two ends of the interval come from different threads, which works because
        // steady_clock is one clock for the whole process.
        report(state, "send bare", std::chrono::duration<double>(peer.finished() - start).count());
    }
}

void BM_SendWireConnection(benchmark::State& state)
{
    for (auto _ : state) {
        QEventLoop loop;
        BarePeer peer(BarePeer::sink, &loop);
        auto connection = readyClient(peer.port());
        const QByteArray payload(framePayload, 'v');
        const auto start = Clock::now();
        // A producer holding back by queuedBytes, as the screen service does.
        for (qint64 i = 0; i < frameCount;) {
            // This thread runs no event loop while producing, so the queue has to drain on the
            // network thread. The index moves only after a send, so waiting skips no frame.
            if (connection->queuedBytes() < sendWindow) {
                connection->send(Frame{Channel::video, payload});
                ++i;
            } else {
                ::usleep(100);
            }
        }
        loop.exec();
        report(state, "send wire", std::chrono::duration<double>(peer.finished() - start).count());
    }
}

// The CPU time of this process so far (every thread), in microseconds.
double processCpuMicros()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    // System time is included because socket calls spend their time in the kernel.
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Sorts the caller's samples in place and needs at least one. With 10,000 samples the median is
// index 5000 and the 99th percentile index 9900, which leaves 99 samples above it.
void reportLatency(benchmark::State& state, const std::string& name, std::vector<double>& micros, double cpuMicros)
{
    // For example, 500,000 us of CPU time over 10,000 trips is 50 us per trip.
    const double cpuPerTrip = cpuMicros / double(micros.size());
    results[name + " cpu"].push_back(cpuPerTrip);
    state.counters["cpu_us_per_trip"] = cpuPerTrip;
    std::sort(micros.begin(), micros.end());
    const double median = micros[micros.size() / 2];
    const double p99 = micros[std::size_t(double(micros.size()) * 0.99)];
    results[name + " median"].push_back(median);
    results[name + " p99"].push_back(p99);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
}

void BM_EchoBareSocket(benchmark::State& state)
{
    for (auto _ : state) {
        // Only fills the constructor's waiter argument; the client's own loop below ends the run.
        QEventLoop dummy;
        BarePeer peer(BarePeer::echo, &dummy);
        auto socket = bareClient(peer.port());
        const QByteArray frame = Frame{Channel::input, QByteArray(smallPayload, 'e')}.encoded();
        std::vector<double> micros;
        // Reserved up front so that no reallocation falls inside a measured trip.
        micros.reserve(roundTrips);
        QEventLoop loop;
        Clock::time_point sent;
        qint64 got = 0;
        // One frame is in flight at a time: the next goes out only when the whole reply to the
        // last is back.
        auto next = [&] {
            got = 0;
            sent = Clock::now();
            socket->write(frame);
        };
        QObject::connect(socket.get(), &QSslSocket::encrypted, next);
        QObject::connect(socket.get(), &QSslSocket::readyRead, [&] {
            // TLS data is a stream, so a reply may come in pieces; the trip ends when a full
            // frame's bytes have arrived.
            got += socket->readAll().size();
            if (got < frame.size())
                return;
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            if (int(micros.size()) == roundTrips)
                loop.quit();
            else
                next();
        });
        const auto start = Clock::now();
        const double cpuBefore = processCpuMicros();
        loop.exec();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        reportLatency(state, "echo bare", micros, processCpuMicros() - cpuBefore);
    }
}

void BM_EchoWireConnection(benchmark::State& state)
{
    for (auto _ : state) {
        QEventLoop dummy;
        BarePeer peer(BarePeer::echo, &dummy);
        auto connection = readyClient(peer.port());
        const Frame frame{Channel::input, QByteArray(smallPayload, 'e')};
        std::vector<double> micros;
        micros.reserve(roundTrips);
        QEventLoop loop;
        Clock::time_point sent;
        // The signal carries a decoded frame, so unlike the bare client this needs no byte count.
        QObject::connect(connection.get(), &WireConnection::frame, [&](const Frame&) {
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            if (int(micros.size()) == roundTrips) {
                loop.quit();
                return;
            }
            sent = Clock::now();
            connection->send(frame);
        });
        const auto start = Clock::now();
        const double cpuBefore = processCpuMicros();
        // The connection is already ready, so the first trip is started by hand; the handler
        // starts the rest.
        sent = Clock::now();
        connection->send(frame);
        loop.exec();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        reportLatency(state, "echo wire", micros, processCpuMicros() - cpuBefore);
    }
}

// Both ends WireConnections in one process (their sockets share the one network thread): for context.
void BM_WireToWire(benchmark::State& state)
{
    class Listener : public QTcpServer {
    public:
        std::shared_ptr<WireConnection> accepted;
        std::function<void(WireConnection&)> onAccept;
    protected:
        // Overriding this hands over the raw descriptor before Qt makes a QTcpSocket, so no
        // duplicate is needed as in BarePeer.
        void incomingConnection(qintptr fd) override
        {
            accepted = WireConnection::create(fd, SecureTransport::parameters({benchKey}));
            // Runs before start() so that the frame handler is in place before data flows.
            // onAccept must be set before a client connects, since calling an empty std::function
            // throws.
            onAccept(*accepted);
            accepted->start();
        }
    };
    for (auto _ : state) {
        QEventLoop loop;
        Listener listener;
        listener.listen(QHostAddress::LocalHost, 0);
        qint64 received = 0;
        Clock::time_point end;
        listener.onAccept = [&](WireConnection& c) {
            QObject::connect(&c, &WireConnection::frame, [&](const Frame& f) {
                // The payload excludes the header, so it is added back to reach the same
                // totalBytes as the other throughput runs.
                received += f.payload.size() + qint64(Frame::headerSize);
                if (received >= totalBytes) {
                    end = Clock::now();
                    loop.quit();
                }
            });
        };
        // The event loop inside readyClient also serves the listener, which lives on this thread,
        // so the accept happens during this call.
        auto connection = readyClient(listener.serverPort());
        const QByteArray payload(framePayload, 'v');
        qint64 sent = 0;
        // A zero-interval timer refills the window on each pass of the event loop, so this thread
        // can handle other events between refills, which a sleeping producer would hold up.
        QTimer producer;
        QObject::connect(&producer, &QTimer::timeout, [&] {
            while (sent < frameCount && connection->queuedBytes() < sendWindow) {
                connection->send(Frame{Channel::video, payload});
                ++sent;
            }
            if (sent == frameCount)
                producer.stop();
        });
        const auto start = Clock::now();
        producer.start(0);
        loop.exec();
        report(state, "wire to wire", std::chrono::duration<double>(end - start).count());
    }
}

} // namespace

// One iteration is a full transfer, so the count is fixed rather than chosen by the library; three
// repetitions give the summary a middle value.
BENCHMARK(BM_SendBareSocket)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendWireConnection)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoBareSocket)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoWireConnection)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WireToWire)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Must exist before the benchmarks run, as their event loops and sockets depend on it.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Ratios of the medians over the repetitions of each pair.
    auto ratio = [](const char* name, const std::string& wire, const std::string& bare) {
        // A filtered run may lack one side of a pair, and its line is then left out. Checking
        // first also keeps operator[] from inserting an empty series, which median can't take.
        if (results.count(wire) && results.count(bare)) {
            const double w = median(results[wire]), b = median(results[bare]);
            std::printf("%-34s %8.2f / %8.2f = %.2f\n", name, w, b, w / b);
        }
    };
    std::printf("\nWireConnection against bare QSslSocket (same run)\n");
    // Higher is better here, so 900 against 1000 MiB/s gives 0.90 and just meets the goal; for the
    // times below lower is better, and 50 against 40 us gives 1.25.
    ratio("send MiB/s (goal >= 0.9)", "send wire", "send bare");
    ratio("echo median us (goal <= 1.25)", "echo wire median", "echo bare median");
    ratio("echo p99 us", "echo wire p99", "echo bare p99");
    ratio("echo CPU us per round trip", "echo wire cpu", "echo bare cpu");
    if (results.count("wire to wire"))
        std::printf("%-34s %8.2f MiB/s\n", "wire to wire (one network thread)", median(results["wire to wire"]));
    return 0;
}
