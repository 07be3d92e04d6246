// What putting one 100-character block in front of the client's output costs, with a small
// output and with one at the box's cap, where every block pushes old lines out at the bottom.

#include "ui/newest_first_box.h"
#include "ui/twips.h"
#include "widget_benchmarks.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

namespace {
// 98 characters and CR LF, as a delivered transcript entry ends.
const QString Block = QString(98, QLatin1Char('x')) + QStringLiteral("\r\n");
constexpr qsizetype Kilobyte = 1024;
constexpr qsizetype SmallOutput = 10 * Kilobyte;

// The client window's output box, sized as there, holding about `characters` of earlier lines.
class OutputRig {
public:
    explicit OutputRig(qsizetype characters)
        : earlier(Block.repeated(qMax(qsizetype(1), characters / Block.size())))
    {
        window.resize(Twips::size(4320, 4350));
        box = new NewestFirstBox(&window);
        box->setGeometry(Twips::rect(120, 360, 4095, 2055));
        window.show();
        refill();
    }

    void refill()
    {
        box->setPlainText(earlier);
        QCoreApplication::processEvents();
    }

    const QString earlier;
    QWidget window;
    NewestFirstBox* box;
};

void BM_Prepend(benchmark::State& state)
{
    const qsizetype characters = state.range(0);
    OutputRig rig(characters);
    // Below the cap the output grows with every block: it is put back (untimed) before it has
    // grown by a tenth. At the cap it keeps its size by itself.
    const qint64 refillEvery = characters < NewestFirstBox::Capacity
                                   ? qMax(qsizetype(1), characters / 10 / Block.size())
                                   : 0;
    qint64 blocks = 0;
    for (auto _ : state) {
        rig.box->prepend(Block);
        if (refillEvery != 0 && ++blocks % refillEvery == 0) {
            state.PauseTiming();
            rig.refill();
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(state.iterations() * Block.size() * qint64(sizeof(QChar)));
}
} // namespace

BENCHMARK(BM_Prepend)
    ->ArgName("output_chars")
    ->Arg(SmallOutput)
    ->Arg(NewestFirstBox::Capacity)
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    return runWidgetBenchmarks(argc, argv);
}
