// What one transcript entry and one read of the newest kilobyte cost as the transcript grows,
// beside the plain QString prepend that copies the whole transcript every time.

#include "chat/newest_first_text.h"
#include "chat/protocol_texts.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <malloc.h>

namespace {
// A typical chat entry as the server makes it: handle, separator, line; 40 characters.
const QString Entry = QStringLiteral("harbourmaster:: the ferry leaves at noon");
constexpr qsizetype NewestKilobyte = 1024;

// A growing server writes into pages it has never touched, and the kernel's first touch of a
// page costs as much as the rest of an add here. Freed pages are handed back before each rebuild
// so that every size pays that alike; otherwise a small transcript would reuse the pages of the
// one before it and look cheaper than a growing one is.
void giveBackFreedMemory()
{
    malloc_trim(0);
}

// A transcript as the server's adds make it (the program's AddIncoming is one such add).
void fillTranscript(NewestFirstText& transcript, qsizetype entries)
{
    transcript = NewestFirstText();
    giveBackFreedMemory();
    for (qsizetype i = 0; i < entries; ++i)
        transcript.add(Entry);
}

void fillPlainTranscript(QString& text, qsizetype entries)
{
    text = QString();
    giveBackFreedMemory();
    text = (Entry + Protocol::LineEnd).repeated(entries);
}

// Adding entries makes the transcript grow, so it is rebuilt (untimed) before it has grown by a
// tenth: the figure stays the one for the size asked for.
qsizetype resetEvery(qsizetype entries)
{
    return qMax(qsizetype(100), entries / 10);
}

void BM_AddIncoming(benchmark::State& state)
{
    const qsizetype entries = state.range(0);
    const qsizetype batch = resetEvery(entries);
    NewestFirstText transcript;
    fillTranscript(transcript, entries);
    qsizetype added = 0;
    for (auto _ : state) {
        transcript.add(Entry);
        if (++added == batch) {
            state.PauseTiming();
            fillTranscript(transcript, entries);
            added = 0;
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(transcript.length());
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainPrepend(benchmark::State& state)
{
    const qsizetype entries = state.range(0);
    const qsizetype batch = resetEvery(entries);
    QString text;
    fillPlainTranscript(text, entries);
    qsizetype added = 0;
    for (auto _ : state) {
        text = Entry + Protocol::LineEnd + text;
        if (++added == batch) {
            state.PauseTiming();
            fillPlainTranscript(text, entries);
            added = 0;
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(text.size());
    state.SetItemsProcessed(state.iterations());
}

void BM_ReadNewestKilobyte(benchmark::State& state)
{
    NewestFirstText transcript;
    fillTranscript(transcript, state.range(0));
    for (auto _ : state) {
        QString newest = transcript.leading(NewestKilobyte);
        benchmark::DoNotOptimize(newest.constData());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainReadNewestKilobyte(benchmark::State& state)
{
    QString text;
    fillPlainTranscript(text, state.range(0));
    for (auto _ : state) {
        QString newest = text.left(NewestKilobyte);
        benchmark::DoNotOptimize(newest.constData());
    }
    state.SetItemsProcessed(state.iterations());
}

// Repeated, and the median taken, since a shared machine's neighbours disturb single runs.
void sizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgName("entries")->Arg(1'000)->Arg(100'000)->Arg(1'000'000);
    benchmark->Repetitions(5)->ReportAggregatesOnly(true);
}
} // namespace

BENCHMARK(BM_AddIncoming)->Apply(sizes);
BENCHMARK(BM_PlainPrepend)->ArgName("entries")->Arg(1'000)->Arg(100'000);
// Each prepend copies some 80 MB here: a handful is enough to see it.
BENCHMARK(BM_PlainPrepend)->ArgName("entries")->Arg(1'000'000)->Iterations(20);
BENCHMARK(BM_ReadNewestKilobyte)->Apply(sizes);
BENCHMARK(BM_PlainReadNewestKilobyte)->Apply(sizes);

BENCHMARK_MAIN();
