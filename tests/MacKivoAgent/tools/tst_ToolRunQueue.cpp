// The per-phone bound on tool runs: turns in the order asked, a full queue refusing at once, a
// closed queue refusing those still waiting.
#include "MacKivoAgent/tools/ToolRunQueue.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QTest>

#include <vector>

using namespace MacKivo;

namespace {

// One run: takes its turn, notes when it got it, and holds it until told to let go.
struct Run {
    std::optional<bool> granted; // whether it got a turn, once it knows
    bool letGo = false;
};

QCoro::Task<> take(ToolRunQueue queue, std::shared_ptr<Run> run, std::shared_ptr<std::vector<int>> order, int number)
{
    auto turn = co_await queue.turn();
    run->granted = turn.has_value();
    if (!turn)
        co_return;
    order->push_back(number);
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    while (!run->letGo)
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
}

} // namespace

class tst_ToolRunQueue : public QObject {
    Q_OBJECT

private slots:
    void turnsWaitAndPassOn()
    {
        ToolRunQueue queue(2, 2);
        auto order = std::make_shared<std::vector<int>>();
        std::vector<std::shared_ptr<Run>> runs;
        for (int i = 0; i < 5; ++i) {
            runs.push_back(std::make_shared<Run>());
            take(queue, runs.back(), order, i);
        }
        // Two run, two wait, the fifth is refused at once.
        QCOMPARE(runs[4]->granted, std::optional(false));
        QCOMPARE(queue.running(), 2);
        QCOMPARE(queue.waiting(), 2u);
        QCOMPARE(*order, (std::vector<int>{0, 1}));

        runs[1]->letGo = true;
        QTRY_COMPARE(*order, (std::vector<int>{0, 1, 2}));
        QCOMPARE(queue.running(), 2);
        runs[0]->letGo = true;
        QTRY_COMPARE(*order, (std::vector<int>{0, 1, 2, 3}));
        QCOMPARE(queue.waiting(), 0u);
        runs[2]->letGo = runs[3]->letGo = true;
        QTRY_COMPARE(queue.running(), 0);
    }

    void closingRefusesTheWaiting()
    {
        ToolRunQueue queue(1, 4);
        auto order = std::make_shared<std::vector<int>>();
        std::vector<std::shared_ptr<Run>> runs;
        for (int i = 0; i < 3; ++i) {
            runs.push_back(std::make_shared<Run>());
            take(queue, runs.back(), order, i);
        }
        queue.close();
        QTRY_COMPARE(runs[1]->granted, std::optional(false));
        QTRY_COMPARE(runs[2]->granted, std::optional(false));
        auto late = std::make_shared<Run>();
        take(queue, late, order, 9);
        QCOMPARE(late->granted, std::optional(false));
        runs[0]->letGo = true;
        QTRY_COMPARE(queue.running(), 0);
        QCOMPARE(*order, std::vector<int>{0});
    }
};

QTEST_GUILESS_MAIN(tst_ToolRunQueue)
#include "tst_ToolRunQueue.moc"
