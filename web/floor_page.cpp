#include "floor_page.h"

#include "core_access.h"
#include "metrics.h"
#include "outbox.h"
#include "page_hub.h"
#include "server_stats.h"
#include "settings.h"

#include <QHostAddress>
#include <QJsonDocument>

namespace zarvel {
namespace {

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

PageLimits pageLimits(const Settings& settings) {
    PageLimits limits;
    limits.connections = settings.webLimits.connections;
    limits.perAddress = settings.webLimits.perAddress;
    limits.exempt = AddressList(settings.limits.exempt);
    limits.timeouts.header = settings.webLimits.headerTimeout * 1000;
    limits.timeouts.keepAlive = settings.webLimits.keepAliveTimeout * 1000;
    return limits;
}

} // namespace

FloorPage::FloorPage(WorldView& core, QObject* parent)
    : QObject(parent)
    , core_(core)
    , model_(core.settings().botName) {
    thread_.setObjectName(QStringLiteral("floor page"));
    anchor_.moveToThread(&thread_);
    thread_.start();
    // Made on its own thread, with everything the HTTP server makes inside it.
    QMetaObject::invokeMethod(
        &anchor_, [this] { hub_ = new PageHub; }, Qt::BlockingQueuedConnection);
    setLimits(pageLimits(core_.settings()));
    // The page's log lines go to the operator's log on the world's thread.
    QMetaObject::invokeMethod(
        hub_,
        [this] {
            hub_->setLog([this](const QByteArray& line) {
                QMetaObject::invokeMethod(
                    this, [this, line] { core_.logLine(line); }, Qt::QueuedConnection);
            });
        },
        Qt::BlockingQueuedConnection);
    connect(&core_.events(), &CoreEvents::settingsReloaded, this,
            [this](const Settings& settings) { setLimits(pageLimits(settings)); });

    flushTimer_.setInterval(kFlushInterval);
    connect(&flushTimer_, &QTimer::timeout, this, &FloorPage::flush);
    flushTimer_.start();

    connect(&core_.events(), &CoreEvents::broadcastSent, this, &FloorPage::observe);
    connect(&core_.events(), &CoreEvents::startedChanged, this, [this](bool started) {
        if (started) {
            if (port_ != 0) {
                core_.logLine("Floor page on " + url());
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
    QMetaObject::invokeMethod(
        hub_, [this] { hub_->close(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    delete hub_;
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
    quint16 listened = 0;
    QMetaObject::invokeMethod(
        hub_, [&] { listened = hub_->listen(bindAddress, static_cast<quint16>(port), error); },
        Qt::BlockingQueuedConnection);
    if (listened == 0) {
        return false;
    }
    port_ = listened;
    host_ = bindAddress.protocol() == QAbstractSocket::IPv6Protocol ? '[' + host + ']' : host;
    return true;
}

void FloorPage::setLimits(const PageLimits& limits) {
    QMetaObject::invokeMethod(
        hub_, [this, limits] { hub_->setLimits(limits); }, Qt::BlockingQueuedConnection);
}

QByteArray FloorPage::url() const {
    return "http://" + host_ + ':' + QByteArray::number(port_) + '/';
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
    gauges.usersOnline = static_cast<int>(model_.online(core_.slots(), core_.connections()).size());
    gauges.floorPages = pageCount();
    return metricsText(core_.stats(), gauges);
}

void FloorPage::observe(const QByteArray& payload) {
    // Kept whether or not a page is open now: one that opens before the next flush starts from
    // the last snapshot and needs every change after it.
    if (model_.observe(payload)) {
        dirty_ = true;
    }
}

void FloorPage::flush() {
    hub_->setMetrics(metrics());
    const QJsonArray online = model_.online(core_.slots(), core_.connections());
    if (!dirty_ && online == lastOnline_) {
        return;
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
