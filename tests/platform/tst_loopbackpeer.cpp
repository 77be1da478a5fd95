// The owner of a local link connection's far end, looked up in the system's
// socket table, also while other programs open and close sockets.

#include "loopbackpeer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Holds `count` other loopback connections open, and with `churn` keeps closing
// and opening them until told to stop, so that rows come and go in the socket
// table while it is read.
class OtherSockets {
public:
    OtherSockets(std::size_t count, bool churn) : m_count(count), m_churn(churn)
    {
        // Non-blocking, so that draining it stops when nothing waits.
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 4096) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_address = address;
        m_thread = std::thread([this] { run(); });
        while (!m_ready && m_thread.joinable())
            std::this_thread::yield();
    }
    ~OtherSockets()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }
    bool running() const { return m_thread.joinable(); }

private:
    void run()
    {
        std::vector<int> open;
        while (!m_stop) {
            if (open.size() < m_count) {
                const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (handle >= 0 &&
                    ::connect(handle, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) == 0)
                    open.push_back(handle);
                else if (handle >= 0)
                    ::close(handle);
                continue;
            }
            m_ready = true;
            if (!m_churn) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // Drop half, and what the listener took, so the table keeps changing.
            for (std::size_t i = 0; i < open.size() / 2; ++i)
                ::close(open[i]);
            open.erase(open.begin(), open.begin() + open.size() / 2);
            for (;;) {
                const int accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted < 0)
                    break;
                ::close(accepted);
            }
        }
        for (int handle : open)
            ::close(handle);
    }

    const std::size_t m_count;
    const bool m_churn;
    std::atomic<bool> m_ready{false};
    int m_listener = -1;
    sockaddr_in m_address{};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class TestLoopbackPeer : public QObject {
    Q_OBJECT

private slots:
    void ownerOfAConnection_data();
    void ownerOfAConnection();
};

void TestLoopbackPeer::ownerOfAConnection_data()
{
    QTest::addColumn<int>("others");
    QTest::addColumn<bool>("churn");
    QTest::newRow("alone") << 0 << false;
    // More rows than the table hands out in one read.
    QTest::newRow("many other connections") << 400 << false;
    QTest::newRow("other connections coming and going") << 400 << true;
}

void TestLoopbackPeer::ownerOfAConnection()
{
    QFETCH(int, others);
    QFETCH(bool, churn);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(5000));
    QVERIFY(server.waitForNewConnection(5000));

    // Ports nobody connected with are nobody's.
    QCOMPARE(loopbackPeerOwner(server.serverPort(), server.serverPort()), qint64(-1));

    std::unique_ptr<OtherSockets> other;
    if (others > 0) {
        other = std::make_unique<OtherSockets>(std::size_t(others), churn);
        QVERIFY(other->running());
    }
    int missed = 0;
    for (int i = 0; i < 100; ++i) {
        if (loopbackPeerOwner(server.serverPort(), client.localPort()) != qint64(::getuid()))
            ++missed;
    }
    QCOMPARE(missed, 0);
}

QTEST_GUILESS_MAIN(TestLoopbackPeer)
#include "tst_loopbackpeer.moc"
