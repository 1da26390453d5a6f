/*
 * Checks the hub object the manager's parts send and receive signals through.
 * SignalManager::Instance() must return one object whose own signals, read from Qt's meta-object,
 * match kSignals in declaration order. Omitted requestUpdateNetworkProxy arguments must arrive as
 * empty, non-null text and zero. The AndroidMeta record and its list type must be registered with
 * Qt D-Bus and the meta-type system, iterate through a QVariant, and reach a queued receiver on
 * another thread intact.
 */
#include "AndroidMeta.h"
#include "SignalManager.h"

#include "EventTestSupport.h"
#include "QtPrinters.h"

#include <QDBusMetaType>
#include <QMetaMethod>
#include <QSequentialIterable>
#include <QSignalSpy>
#include <QThread>
#include <QVariant>

#include <gtest/gtest.h>

using namespace vexa::manager;

namespace {

// The manager connects requestLaunchApp by this text, and every emitter and
// receiver of a hub signal relies on these argument lists; the order is the
// signal index order.
const char *const kSignals[] = {
    "sendNotification(QString,QString,QString,int,bool)",
    "sendEventInfo(int,QString)",
    "sendLaunchInfo(QString,QString,bool,int,int,int,int,bool,bool,int)",
    "sendCloseInfo(QString)",
    "sendMultiplierSwitchInfo(QString,int,bool)",
    "requestLaunchApp(QString,bool,int,int,int)",
    "requestCloseApp(QString,QString)",
    "requestFocusWindow(int)",
    "sendClipboardInfo(QString)",
    "requestPauseAllAndroidApps()",
    "requestCloseAllApps()",
    "sendFocusWinId(int)",
    "sendInputMethodRequest(int,QString,bool,int,int)",
    "requestControlApp(int,QString,int,int)",
    "sendFilesList(int,AndroidMetaList,int)",
    "requestAddFileRecord(QString,QString)",
    "requestRemoveFileRecord(QString,QString)",
    "requestAllFiles(int)",
    "requestDragFile(QString,QString,int,bool)",
    "requestRotationChanged(int,QString,int,int,int)",
    "sendMediaPlayStatus(bool)",
    "sendAppMultipliersList(QString,bool)",
    "requestResponseInfo(int,QString,QString,int,QString)",
    "requestSetSystemProp(int,QString,QString)",
    "requestUpdatePackageStatus(QString,int,int)",
    "sendUpdateDDSSupportList(QStringList)",
    "containerEnvBooted(bool,QString)",
    "requestUpdateNetworkProxy(bool,QString,QString,int)",
    "requestUpdateDisplaySize(int,int,int)",
};

TEST(SignalHub, IsOneObjectWithTheSignalsInTheirIndexOrder)
{
    ASSERT_EQ(SignalManager::Instance(), SignalManager::Instance());
    // Read from the class's static meta-object, so the result depends only on the declarations and
    // not on the instance.
    const QMetaObject &meta = SignalManager::staticMetaObject;
    std::vector<std::string> declared;
    // Starting at methodOffset() skips the methods inherited from QObject, so only the hub's own
    // methods are compared.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        // Default arguments add cloned entries after their signal.
        if (method.methodType() == QMetaMethod::Signal && !(method.attributes() & QMetaMethod::Cloned))
            declared.push_back(method.methodSignature().toStdString());
    }
    // The comparison is of ordered vectors, so it fails on a reordered signal as well as on a
    // missing or extra one.
    EXPECT_EQ(declared, std::vector<std::string>(std::begin(kSignals), std::end(kSignals)));
}

TEST(SignalHub, NetworkProxyRequestFillsMissingArgumentsWithEmptyTextAndZero)
{
    SignalManager *hub = SignalManager::Instance();
    QSignalSpy spy(hub, &SignalManager::requestUpdateNetworkProxy);
    // Each emission passes one, two and then three arguments and leaves the rest to the signal's
    // default arguments; QSignalSpy records each as a QVariantList of all four.
    emit hub->requestUpdateNetworkProxy(true);
    emit hub->requestUpdateNetworkProxy(true, "http");
    emit hub->requestUpdateNetworkProxy(false, "socks", "proxy.local");
    ASSERT_EQ(spy.count(), 3);
    // Omitted text arrives as "" and the omitted port as 0, for example the one-argument call
    // gives {true, "", "", 0}.
    const QVariantList expected[] = {
        {true, QString(""), QString(""), 0},
        {true, QString("http"), QString(""), 0},
        {false, QString("socks"), QString("proxy.local"), 0},
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(spy.at(i), expected[i]) << "emission " << i;
        // "" rather than a null text: receivers pass it on to the container.
        EXPECT_FALSE(spy.at(i).at(1).toString().isNull()) << "emission " << i;
        EXPECT_FALSE(spy.at(i).at(2).toString().isNull()) << "emission " << i;
    }
}

TEST(AndroidMetaRecord, IsRegisteredForDBusAndIterableAsAList)
{
    // The types must be registered before the signatures and names below can be looked up.
    registerAndroidMetaTypes();
    registerAndroidMetaTypes(); // a second call is harmless

    // In D-Bus signature syntax (sss) is a struct of three strings, one per field of the record,
    // and a(sss) is an array of such structs.
    EXPECT_STREQ(QDBusMetaType::typeToSignature(qMetaTypeId<AndroidMeta>()), "(sss)");
    EXPECT_STREQ(QDBusMetaType::typeToSignature(qMetaTypeId<AndroidMetaList>()), "a(sss)");
    // Lookup by name must give the same id, because the hub's signal text names the type as
    // AndroidMetaList, as kSignals shows.
    EXPECT_EQ(QMetaType::type("AndroidMetaList"), qMetaTypeId<AndroidMetaList>());
    EXPECT_EQ(QMetaType::type("AndroidMeta"), qMetaTypeId<AndroidMeta>());

    const AndroidMetaList list{{"/a.mp3", "audio/mpeg", "com.music"}, {"/b.txt", "text/plain", ""}};
    const QVariant value = QVariant::fromValue(list);
    // Conversion to QVariantList is possible only when the list type is known to Qt as a
    // sequential container.
    ASSERT_TRUE(value.canConvert<QVariantList>());
    QStringList paths;
    // Each element comes back as a QVariant that converts back to AndroidMeta, so the paths are
    // read in list order.
    for (const QVariant &item : value.value<QSequentialIterable>())
        paths << item.value<AndroidMeta>().path;
    EXPECT_EQ(paths, (QStringList{"/a.mp3", "/b.txt"}));
}

// The files list is emitted on the event-loop thread and received on the
// main thread: the list must survive the queued crossing whole.
TEST(AndroidMetaRecord, CrossesThreadsInTheFilesListSignal)
{
    // Queued delivery needs an application and its event queue on the receiving thread, which is
    // pumped by processEvents below.
    ensureCoreApplication();
    registerAndroidMetaTypes();
    SignalManager *hub = SignalManager::Instance();
    // receiver lives on the test's thread, so a queued connection delivers there even though the
    // signal is emitted elsewhere.
    QObject receiver;
    AndroidMetaList received;
    // -1 marks "not yet delivered", since the emitted type is 1 and the total 7.
    int receivedType = -1;
    int receivedTotal = -1;
    QObject::connect(hub, &SignalManager::sendFilesList, &receiver,
                     [&](int type, AndroidMetaList metas, int total) {
                         receivedType = type;
                         received = metas;
                         receivedTotal = total;
                     },
                     Qt::QueuedConnection);

    const AndroidMetaList sent{{"/storage/emulated/0/Movies/v.mp4", "video/mp4", "com.video"},
                               {"/storage/emulated/0/Download/d.pdf", "application/pdf", ""}};
    // Emitting from a separate thread makes the queued connection copy the list into an event
    // instead of calling the lambda directly.
    QThread *emitter = QThread::create([&] { emit hub->sendFilesList(1, sent, 7); });
    emitter->start();
    // Joined before deletion; the lambda still cannot run until this thread processes events.
    emitter->wait();
    delete emitter;

    // Each check pumps pending events once, so delivery happens inside the wait rather than in a
    // later event loop.
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::processEvents();
        return receivedType != -1;
    }));
    EXPECT_EQ(receivedType, 1);
    EXPECT_EQ(receivedTotal, 7);
    ASSERT_EQ(received.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(received[i].path, sent[i].path);
        EXPECT_EQ(received[i].mime_type, sent[i].mime_type);
        EXPECT_EQ(received[i].package_name, sent[i].package_name);
    }
}

} // namespace
