#include "floor_page.h"

#include "connections.h"
#include "core_access.h"
#include "metrics.h"
#include "outbox.h"
#include "page_hub.h"
#include "play_rules.h"
#include "regular_file.h"
#include "server_stats.h"
#include "settings.h"
#include "thread_handoff.h"
#include "websocket_transport.h"

#include <QDir>
#include <QHostAddress>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpSocket>

namespace zarvel {
namespace {

// Far beyond any certificate chain or key.
constexpr qint64 kMaxPemBytes = qint64{1} << 20;

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

PageHub::Play playSettings(const Settings& settings) {
    PageHub::Play play;
    play.enabled = settings.webPlay;
    play.origins = play::originList(settings.webOrigins);
    play.trustedProxies = settings.webTrustedProxies;
    play.hosts = play::hostList(settings.webHosts);
    return play;
}

// The certificate chain and the key of the settings, or an error in plain words.
std::optional<QSslConfiguration> tlsConfiguration(const Settings& settings, QString* error) {
    const QDir folder(settings.folder);
    const QString certificatePath = folder.absoluteFilePath(settings.webCertificate);
    const QString keyPath = folder.absoluteFilePath(
        settings.webKey.isEmpty() ? settings.webCertificate : settings.webKey);
    // Read as every file at start is, so that a FIFO or a device in their place holds nothing up.
    const FileRead certificate = readRegularFile(certificatePath, kMaxPemBytes);
    if (!certificate.read()) {
        *error = QStringLiteral("cannot read the certificate ") + certificatePath +
                 QStringLiteral(": ") + QString::fromLocal8Bit(certificate.why);
        return std::nullopt;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificate.content);
    if (chain.isEmpty()) {
        *error = QStringLiteral("no PEM certificate in ") + certificatePath;
        return std::nullopt;
    }
    const FileRead keyFile = readRegularFile(keyPath, kMaxPemBytes);
    if (!keyFile.read()) {
        *error = QStringLiteral("cannot read the key ") + keyPath + QStringLiteral(": ") +
                 QString::fromLocal8Bit(keyFile.why);
        return std::nullopt;
    }
    const QByteArray& pem = keyFile.content;
    QSslKey key;
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        key = QSslKey(pem, algorithm);
        if (!key.isNull()) {
            break;
        }
    }
    if (key.isNull()) {
        *error = QStringLiteral("no PEM private key (RSA, EC or DSA) in ") + keyPath;
        return std::nullopt;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    return tls;
}

} // namespace

FloorPage::FloorPage(WorldView& core, WorldEntry* entry, QObject* parent)
    : QObject(parent)
    , core_(core)
    , entry_(entry)
    , model_(core.settings().botName) {
    // The floor is who is here: what the timers go on announcing for users who are gone (after
    // a Stop too, when nobody is connected) draws nobody.
    model_.setPresence([this](const QByteArray& name) {
        const Outbox& out = core_.connections();
        for (Slot slot = kFirstSlot; slot <= kLastSlot; ++slot) {
            if (core_.slots()[slot].userName == name && out.isConnected(slot)) {
                return true;
            }
        }
        return false;
    });
    thread_.setObjectName(QStringLiteral("floor page"));
    anchor_.moveToThread(&thread_);
    thread_.start();
    // Made on its own thread, with everything the HTTP server makes inside it.
    runOn(&anchor_, [this] { hub_ = new PageHub; });
    setLimits(PageLimits(core_.settings()));
    setPlay(playSettings(core_.settings()));
    runOn(hub_, [this] {
        // The page's log lines go to the operator's log on the world's thread.
        hub_->setLog([this](const QByteArray& line) {
            queueTo(this, [this, line] { core_.logLine(line); });
        });
        // Asked for texts while the world sleeps: it makes them at once.
        hub_->setWake([this] { queueTo(this, [this] { flush(); }); });
        if (entry_ != nullptr) {
            hub_->setPlayGate(
                [this](const QHostAddress& address) { return gate_.isFull(address); });
            hub_->setHandOver([this](QTcpSocket* socket, const QHostAddress& counted,
                                     const QByteArray& early,
                                     bool secure) { handOver(socket, counted, early, secure); });
        }
    });
    connect(&core_.events(), &CoreEvents::settingsReloaded, this, [this](const Settings& settings) {
        setLimits(PageLimits(settings));
        setPlay(playSettings(settings));
        recountGate();
    });
    // The play gate is counted again whenever a connection of the world comes or goes.
    connect(&core_.events(), &CoreEvents::userIn, this, &FloorPage::recountGate);
    connect(&core_.events(), &CoreEvents::userOut, this, &FloorPage::recountGate);
    connect(&core_.events(), &CoreEvents::connectionRefused, this, &FloorPage::recountGate);

    flushTimer_.setInterval(kFlushInterval);
    connect(&flushTimer_, &Timer::timeout, this, &FloorPage::flush);
    flushTimer_.start();

    connect(&core_.events(), &CoreEvents::broadcastSent, this, &FloorPage::observe);
    connect(&core_.events(), &CoreEvents::startedChanged, this, [this](bool started) {
        if (started) {
            if (port_ != 0) {
                core_.logLine("Floor page on " + url());
                logCleartextWarning();
            }
        } else {
            // Stop cuts every connection without a leave: nobody is on the floor any more.
            model_.clear();
        }
        // The pages draw the floor afresh, and learn at once that the server stopped or started.
        resync_ = true;
        dirty_ = true;
        flush();
    });
    flush();
}

FloorPage::~FloorPage() {
    // Closed and deleted on its own thread, as everything it made there.
    runOn(&anchor_, [this] { delete std::exchange(hub_, nullptr); });
    thread_.quit();
    thread_.wait();
}

bool FloorPage::listen(const QByteArray& address, QString* error) {
    const qsizetype colon = address.lastIndexOf(':');
    bool portOk = false;
    const uint port = colon < 0 ? 0 : address.sliced(colon + 1).toUInt(&portOk);
    QByteArray host = colon < 0 ? QByteArray() : address.first(colon);
    if (host.startsWith('[') && host.endsWith(']')) {
        host = host.mid(1, host.size() - 2);
    }
    const QHostAddress bindAddress(QString::fromLatin1(host));
    if (!portOk || port > 65535 || bindAddress.isNull()) {
        *error = QStringLiteral("not an address:port: ") + QString::fromLatin1(address);
        return false;
    }
    std::optional<QSslConfiguration> tls;
    if (!core_.settings().webCertificate.isEmpty()) {
        tls = tlsConfiguration(core_.settings(), error);
        if (!tls) {
            return false; // never in the clear when TLS was asked for
        }
    }
    quint16 listened = 0;
    runOn(hub_, [&] {
        if (tls) {
            hub_->setTls(*tls);
        }
        listened = hub_->listen(bindAddress, static_cast<quint16>(port), error);
    });
    if (listened == 0) {
        return false;
    }
    port_ = listened;
    secure_ = tls.has_value();
    loopback_ = bindAddress.isLoopback();
    host_ = bindAddress.protocol() == QAbstractSocket::IPv6Protocol ? '[' + host + ']' : host;
    return true;
}

void FloorPage::logCleartextWarning() {
    if (!secure_ && !loopback_ && core_.settings().webPlay) {
        core_.logLine("Play page on " + url() +
                      "play without TLS: its passwords cross the network in the clear, as the "
                      "native protocol's do; a TLS proxy in front is the remedy (see the README)");
    }
}

void FloorPage::setPlay(const PageHub::Play& play) {
    runOn(hub_, [this, play] { hub_->setPlay(play); });
}

void FloorPage::handOver(QTcpSocket* socket, const QHostAddress& counted, const QByteArray& early,
                         bool secure) {
    // On the page's thread: the socket goes to the world's thread, whose connection layer takes
    // it as one more connection.
    socket->moveToThread(thread());
    queueTo(this, [this, flight = SocketInFlight(socket), counted, early, secure]() mutable {
        auto* transport = new WebSocketTransport(flight.take(), counted, early,
                                                 secure ? "wss" : "ws", Connections::kReadAhead,
                                                 core_.settings().webLimits.headerTimeout * 1000);
        std::erase_if(browsers_, [](const QPointer<QObject>& gone) { return gone.isNull(); });
        browsers_.emplace_back(transport);
        connect(transport, &QObject::destroyed, this, &FloorPage::recountGate);
        entry_->admit(transport);
        recountGate();
    });
}

void FloorPage::recountGate() {
    const Settings& settings = core_.settings();
    gate_.recount(core_.connections(), settings.limits.perAddress, settings.limits.exempt);
}

void FloorPage::setLimits(const PageLimits& limits) {
    runOn(hub_, [this, limits] { hub_->setLimits(limits); });
}

QByteArray FloorPage::url() const {
    return (secure_ ? "https://" : "http://") + host_ + ':' + QByteArray::number(port_) + '/';
}

int FloorPage::pageCount() const {
    return hub_->pageCount();
}

int FloorPage::connectionCount() const {
    return hub_->openCount();
}

QByteArray FloorPage::stateJson() const {
    return compact(model_.snapshot(core_.slots(), core_.connections(), core_.isStarted()));
}

QByteArray FloorPage::metrics() const {
    Gauges gauges;
    gauges.started = core_.isStarted();
    gauges.connectedClients = connectedCount(core_.connections());
    // Deleted transports may still be listed as null pointers until the next hand-over; they count
    // as 0, as do those no longer connected.
    for (const QPointer<QObject>& browser : browsers_) {
        const auto* transport = qobject_cast<const Transport*>(browser.data());
        gauges.browserClients += transport != nullptr && transport->isConnected() ? 1 : 0;
    }
    gauges.usersOnline = static_cast<int>(model_.online(core_.slots(), core_.connections()).size());
    gauges.floorPages = pageCount();
    return metricsText(core_.stats(), gauges);
}

void FloorPage::observe(const QByteArray& payload) {
    // Kept whether or not a page is open now: one that opens before the next flush starts from
    // the last snapshot and needs every change after it.
    if (model_.observe(payload)) {
        // The model has already kept the event; the flag only makes the next flush() publish it.
        dirty_ = true;
    }
}

void FloorPage::flush() {
    if (hub_->sleepIfUnwatched()) {
        // Nobody looks: the changes are kept with their numbers only until now, and nothing
        // is made of them; whoever opens the page next has a snapshot made for it, and the
        // next flush that has a page makes everything afresh.
        model_.takeEvents();
        dirty_ = true;
        resync_ = false;
        return;
    }
    hub_->setMetrics(metrics());
    const QJsonArray online = model_.online(core_.slots(), core_.connections());
    if (!dirty_ && online == lastOnline_) {
        return;
    }
    if (online != lastOnline_) {
        // Whoever is no longer online is off the floor, whatever was announced.
        QSet<QByteArray> names;
        for (const auto& user : online) {
            names.insert(user[QStringLiteral("name")].toString().toLatin1());
        }
        model_.keepOnly(names);
    }
    const QByteArray snapshot = stateJson();
    const QJsonArray events = model_.takeEvents();
    QByteArray changes;
    if (resync_) {
        changes = snapshot; // the pages draw the floor afresh
    } else if (!events.isEmpty() || online != lastOnline_) {
        QJsonObject message{{QStringLiteral("t"), QStringLiteral("changes")},
                            {QStringLiteral("events"), events}};
        if (online != lastOnline_) {
            message.insert(QStringLiteral("online"), online);
        }
        changes = compact(message);
    }
    lastOnline_ = online;
    dirty_ = false;
    resync_ = false;
    hub_->publish(changes, snapshot);
}

} // namespace zarvel
