// Runs a fuzz target without libFuzzer: every input of its corpus folder once,
// then inputs mutated from them by a fixed-seed generator until the time is up,
// so a run is repeatable. The target aborts on a broken invariant; sanitizers
// report the rest.
//   fuzz_<target> <corpus folder> [seconds]   (default: ORVANE_FUZZ_SECONDS, else 60)
#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Pieces that mean something to the parsers under test.
const char* const kTokens[] = {"SOM",          "EOM", "|",  "&",   "{",       "}",       "[",    "]",
                               "\"",           ":",   ",",  "\\",  "\\u004F", "\\u0000", "null", "true",
                               "1e999",        "-",   "0",  "\n",  "\r",      "\xc3",    "\xa7", "\xff",
                               "\xef\xbb\xbf", "9| ", "5|", "12|", "CFe"};

void run(const QByteArray& input)
{
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.constData()), size_t(input.size()));
}

QByteArray mutate(const QByteArray& base, const std::vector<QByteArray>& corpus, std::mt19937& rng)
{
    QByteArray out = base;
    const int steps = 1 + int(rng() % 8);
    for (int s = 0; s < steps; ++s) {
        const int at = out.isEmpty() ? 0 : int(rng() % uint32_t(out.size() + 1));
        switch (rng() % 7) {
        case 0: // flip a byte
            if (!out.isEmpty())
                out[qMin(at, out.size() - 1)] = char(rng());
            break;
        case 1: // insert random bytes
            for (int n = int(rng() % 16); n > 0; --n)
                out.insert(at, char(rng()));
            break;
        case 2: // remove a range
            if (!out.isEmpty())
                out.remove(qMin(at, out.size() - 1), 1 + int(rng() % 32));
            break;
        case 3: // insert a token
            out.insert(at, kTokens[rng() % (sizeof kTokens / sizeof *kTokens)]);
            break;
        case 4: // repeat a piece
            if (!out.isEmpty()) {
                const int from = int(rng() % uint32_t(out.size()));
                out.insert(at, out.mid(from, 1 + int(rng() % 64)));
            }
            break;
        case 5: // splice another input
            if (!corpus.empty()) {
                const QByteArray& other = corpus[rng() % corpus.size()];
                out = out.left(at) + other.mid(int(rng() % uint32_t(other.size() + 1)));
            }
            break;
        default: // cut short
            out.truncate(at);
            break;
        }
    }
    if (out.size() > 64 * 1024)
        out.truncate(64 * 1024);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus folder> [seconds]\n", argv[0]);
        return 2;
    }
    int seconds = argc > 2 ? QByteArray(argv[2]).toInt() : 0;
    if (seconds <= 0)
        seconds = qEnvironmentVariableIsSet("ORVANE_FUZZ_SECONDS")
                      ? qEnvironmentVariableIntValue("ORVANE_FUZZ_SECONDS")
                      : 60;
    std::vector<QByteArray> corpus;
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    for (const QString& name : folder.entryList(QDir::Files, QDir::Name)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            corpus.push_back(file.readAll());
    }
    if (corpus.empty()) {
        std::fprintf(stderr, "no corpus in %s\n", argv[1]);
        return 2;
    }
    for (const QByteArray& input : corpus)
        run(input);

    std::mt19937 rng(0x15u);
    const QDeadlineTimer deadline(qint64(seconds) * 1000);
    long long runs = 0;
    QByteArray last = corpus.front();
    while (!deadline.hasExpired()) {
        // Half the time build on the last input, so mutations accumulate.
        const QByteArray& base = rng() % 2 ? last : corpus[rng() % corpus.size()];
        last = mutate(base, corpus, rng);
        run(last);
        ++runs;
    }
    std::printf("%lld inputs run in %d s, %zu corpus inputs\n", runs, seconds, corpus.size());
    return 0;
}
