// HTTP post throughput: event posts to the loopback stub, plain and over TLS,
// one caller thread, printing posts per second.
//   build/bin/bench_http [posts]
#include "httpstub.h"
#include "networking.h"
#include "testpki.h"
#include "util.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

static void run(const char* name, testkit::HttpStub& stub, int posts)
{
    stub.setRoute("/weblog", testkit::HttpRoute());
    const QString url = stub.url(QStringLiteral("/weblog"));
    const QStringList keys{QStringLiteral("VAL"), QStringLiteral("SRE"), QStringLiteral("TME")};
    int failures = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < posts; ++i) {
        const QStringList values{QStringLiteral("Bateria baixa"), QStringLiteral("900001234"),
                                 QString::number(i)};
        if (!postFields(keys, values, url))
            ++failures;
    }
    const double seconds = clock.nsecsElapsed() / 1e9;
    std::printf("%s posts=%d failures=%d seconds=%.3f posts_per_second=%.0f\n", name, posts, failures, seconds,
                posts / seconds);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int posts = argc > 1 ? std::atoi(argv[1]) : 1000;
    QTemporaryDir dir;
    qputenv("ORVANE_COMMON_APPDATA", dir.path().toUtf8());
    qputenv("QT_LOGGING_RULES", "default.debug=false");
    initFilePaths();

    testkit::HttpStub plain;
    run("http", plain, posts);

    const testkit::TestPki pki;
    if (!pki.isValid()) {
        std::fprintf(stderr, "test CA: %s\n", qPrintable(pki.error()));
        return 1;
    }
    pki.trustTestCa();
    testkit::HttpStub tls(&pki.server());
    run("https", tls, posts);
    return 0;
}
